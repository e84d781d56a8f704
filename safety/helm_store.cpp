/*
 * Reads Helm's release records out of Secrets and ConfigMaps and turns them into lists, details
 * and masked manifests. helmStore finds the records by label and storedOf keeps what the labels
 * tell; the payload stays encoded until HelmStored::data and decodeHelmRelease undo its layers.
 * releaseOf then joins the two, so a release whose payload cannot be read is still listed. The
 * manifest helpers split text into documents, walk the objects and mask Secrets, while
 * coalesceValues lays user values over chart defaults. Nothing is cached here: each listing asks
 * the cluster again, and pointers into the stored records last only for one call.
 */
#include "safety/helm_store.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "core/connections.h"
#include "core/plan.h"
#include "platform/base/encoding.h"
#include "platform/base/yaml.h"

namespace tw {

void to_json(OrderedJson& j, const HelmRelease& r) {
  j = OrderedJson::object();
  j["name"] = r.name;
  j["namespace"] = r.ns;
  j["revision"] = r.revision;
  j["status"] = r.status;
  j["chart"] = r.chart;
  j["chartVersion"] = r.chartVersion;
  j["appVersion"] = r.appVersion;
  j["updated"] = r.updated;
  j["description"] = r.description;
  // Left out when empty, unlike the fields above, which are written even when blank.
  if (!r.icon.empty()) j["icon"] = r.icon;
}

void to_json(OrderedJson& j, const HelmRevision& r) {
  j = OrderedJson{{"revision", r.revision},         {"status", r.status},
                  {"chartVersion", r.chartVersion}, {"appVersion", r.appVersion},
                  {"updated", r.updated},           {"description", r.description}};
}

void to_json(OrderedJson& j, const HelmObject& o) {
  j = OrderedJson{{"apiVersion", o.apiVersion}, {"kind", o.kind}, {"namespace", o.ns}, {"name", o.name}};
}

void to_json(OrderedJson& j, const HelmReleaseDetail& d) {
  // Has to come first because it resets j; the release's fields then sit flat beside those added
  // below. d.config is not written out.
  to_json(j, d.release);
  j["values"] = d.values;
  j["allValues"] = d.allValues;
  j["manifest"] = d.manifest;
  j["notes"] = d.notes;
  j["objects"] = OrderedJson::array();
  for (const auto& o : d.objects) j["objects"].push_back(o);
  j["history"] = OrderedJson::array();
  for (const auto& h : d.history) j["history"].push_back(h);
}

namespace {

bool dnsLabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Labels of lower-case letters, digits and "-", starting and ending alphanumeric,
// joined by "." when dots are allowed.
bool dnsName(std::string_view s, bool dots) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t end = dots ? s.find('.', start) : std::string_view::npos;
    std::string_view label = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!dnsLabelChar(c)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// from_chars takes no leading "+", so one is removed first. The whole text must be used up: "12x"
// gives nullopt, as does a number too big for 64 bits.
std::optional<int64_t> parseDecimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A missing key, a non-object on the way and a non-string at the end all give "", so callers
// cannot tell these cases apart.
std::string textAt(const Json& j, std::initializer_list<const char*> path) {
  const Json* cur = &j;
  for (const char* k : path) {
    if (!cur->is_object()) return "";
    auto it = cur->find(k);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  return cur->is_string() ? cur->get<std::string>() : "";
}

// Works from the labels: without a numeric version or a name the object is refused, and helmStore
// then drops it. The payload is not looked at here.
Result<HelmStored> storedOf(const kube::KubeObject& o, bool secret) {
  auto labels = o.labels();
  HelmStored s;
  auto ver = parseDecimal(labels["version"]);
  s.name = labels["name"];
  if (!ver || s.name.empty()) return Err("not a release record");
  s.revision = *ver;
  s.ns = o.namespace_();
  s.status = labels["status"];
  const std::string& mod = labels["modifiedAt"];
  if (!mod.empty()) {
    // A number is taken as seconds since 1970, and other text is kept as it stands. Without the
    // label, the object's creation time stands in.
    if (auto secs = parseDecimal(mod))
      s.modified = formatRFC3339(SysTime(std::chrono::seconds(*secs)));
    else
      s.modified = mod;
  } else if (auto created = o.string({"metadata", "creationTimestamp"})) {
    auto t = parseRFC3339(*created);
    s.modified = t ? formatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(*t)) : *created;
  }
  s.object = o;
  s.secret = secret;
  return s;
}

// The records of one stream split at YAML separator lines or between JSON values; a
// text that is neither ends the split at the bad piece.
std::vector<std::string_view> splitDocuments(std::string_view text, bool& json) {
  std::vector<std::string_view> out;
  size_t first = text.find_first_not_of(" \t\r\n");
  json = first != std::string_view::npos && first < 4096 && text[first] == '{';
  if (json) {
    size_t pos = first;
    while (pos < text.size()) {
      if (text[pos] != '{') {
        out.push_back(text.substr(pos));  // not a JSON object: fails to decode
        break;
      }
      int depth = 0;
      // Brackets inside strings must not count: {"a": "}"} {"b": 1} splits correctly only because
      // the first "}" is read as text. Whether "{" is closed by "}" or "]" is not checked here but
      // left to the parser.
      bool inStr = false, esc = false;
      size_t i = pos;
      for (; i < text.size(); i++) {
        char c = text[i];
        if (inStr) {
          if (esc) esc = false;
          else if (c == '\\') esc = true;
          else if (c == '"') inStr = false;
        } else if (c == '"') {
          inStr = true;
        } else if (c == '{' || c == '[') {
          depth++;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) break;
        }
      }
      // The object was not closed, so the rest goes out as one piece for the parser to refuse.
      if (i >= text.size()) {
        out.push_back(text.substr(pos));
        break;
      }
      out.push_back(text.substr(pos, i + 1 - pos));
      pos = text.find_first_not_of(" \t\r\n", i + 1);
      if (pos == std::string_view::npos) break;
    }
    return out;
  }
  size_t pos = 0, start = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, next - pos);
    if (line.substr(0, 3) == "---") {
      size_t k = line.find_first_not_of(" \t\r\n", 3);
      // "---" and "--- # note" separate documents; "--- a: 1" and "---x" stay part of the current
      // one.
      if (k == std::string_view::npos || line[k] == '#') {
        out.push_back(text.substr(start, pos - start));
        start = next;
      }
    }
    pos = next;
  }
  out.push_back(text.substr(start));
  return out;
}

}  // namespace

std::vector<std::string_view> manifestDocuments(std::string_view text, bool& json) {
  return splitDocuments(text, json);
}

// Kubernetes puts Secret data in base64 of its own, which ConfigMap data lacks. With that taken
// off, both kinds hold text still in Helm's base64, which decodeHelmRelease removes. A missing or
// broken payload gives "".
std::string HelmStored::data() const {
  auto v = object.string({"data", "release"});
  if (!v) return "";
  if (!secret) return *v;
  auto bytes = base64Decode(*v);
  return bytes ? *bytes : std::string();
}

// The name ends up in a label selector and on helm's command line. The allowed characters rule out
// ",", "=" and a leading "-", which would be read as syntax there.
Status checkReleaseName(std::string_view name) {
  if (name.size() > 53 || !dnsName(name, true))
    return Err("invalid release name " + quote(name) +
               ": Helm names are lower-case letters, digits, \"-\" and \".\", at most 53 characters");
  return Ok();
}

// Empty passes and means that no namespace was chosen.
Status checkReleaseNamespace(std::string_view ns) {
  if (ns.empty()) return Ok();
  if (ns.size() > 63 || !dnsName(ns, false))
    return Err("invalid namespace " + quote(ns) + ": a namespace is lower-case letters, digits and \"-\"");
  return Ok();
}

// The Secrets must be readable, while a failed ConfigMap list only leaves those records out.
// Secret records come first, and that order decides ties in helmReleases and helmRelease: if both
// kinds hold the same revision, the Secret's record is used.
Result<std::vector<HelmStored>> helmStore(const CallContext& ctx, kube::Client& client,
                                          const std::string& ns, const std::string& name) {
  TW_TRY(checkReleaseNamespace(ns));
  std::string sel = "owner=helm";
  if (!name.empty()) {
    TW_TRY(checkReleaseName(name));
    sel += ",name=" + name;
  }
  auto secrets = client.list(ctx, {"", "v1", "secrets"}, ns, {.labelSelector = sel});
  if (!secrets) {
    if (kube::isForbidden(secrets.error()))
      return Err("reading Helm releases needs access to Secrets, where Helm keeps them: " +
                 secrets.error().text());
    return Err(friendlyError(secrets.error()));
  }
  std::vector<HelmStored> out;
  for (const auto& o : secrets->items) {
    // Labels can be put on other Secrets too, so the type has to match as well.
    if (o.string({"type"}).value_or("") != "helm.sh/release.v1") continue;
    if (auto s = storedOf(o, true)) out.push_back(std::move(*s));
  }
  auto maps = client.list(ctx, {"", "v1", "configmaps"}, ns, {.labelSelector = sel});
  if (maps) {
    for (const auto& o : maps->items)
      if (auto s = storedOf(o, false)) out.push_back(std::move(*s));
  }
  return out;
}

// Undoes base64, then gzip if its two leading bytes are there, and parses the result as JSON.
// kMaxHelmPayload is the limit for plain records and is handed to gunzip for compressed ones.
// Missing strings end up empty, while values or config of the wrong type fail the record.
Result<HelmRecord> decodeHelmRelease(std::string_view payload) {
  while (!payload.empty() && std::isspace(static_cast<unsigned char>(payload.front()))) payload.remove_prefix(1);
  while (!payload.empty() && std::isspace(static_cast<unsigned char>(payload.back()))) payload.remove_suffix(1);
  auto bytes = base64Decode(payload);
  if (!bytes) return wrap("not a Helm release", bytes.error());
  std::string text;
  if (bytes->size() > 2 && (unsigned char)(*bytes)[0] == 0x1F && (unsigned char)(*bytes)[1] == 0x8B) {
    TW_ASSIGN(text, gunzip(*bytes, kMaxHelmPayload));
  } else {
    if (bytes->size() > kMaxHelmPayload) return Err("not a Helm release: the record is larger than 64 MiB");
    text = std::move(*bytes);
  }
  auto j = parseJson(text);
  if (!j) return wrap("not a Helm release", j.error());
  if (!j->is_object()) return Err("not a Helm release: the record is not a JSON object");
  HelmRecord r;
  // Absent and null both leave `out` as it was. Another type is an error, since coalesceValues and
  // yamlOf would quietly treat it as no values.
  auto mapAt = [&](const Json& parent, const char* key, Json& out) -> Status {
    if (!parent.is_object()) return Ok();
    auto it = parent.find(key);
    if (it == parent.end() || it->is_null()) return Ok();
    if (!it->is_object()) return Err(std::string("not a Helm release: ") + key + " is not a map");
    out = *it;
    return Ok();
  };
  r.name = textAt(*j, {"name"});
  r.lastDeployed = textAt(*j, {"info", "last_deployed"});
  r.description = textAt(*j, {"info", "description"});
  r.status = textAt(*j, {"info", "status"});
  r.notes = textAt(*j, {"info", "notes"});
  r.chart = textAt(*j, {"chart", "metadata", "name"});
  r.chartVersion = textAt(*j, {"chart", "metadata", "version"});
  r.appVersion = textAt(*j, {"chart", "metadata", "appVersion"});
  r.icon = textAt(*j, {"chart", "metadata", "icon"});
  r.manifest = textAt(*j, {"manifest"});
  r.ns = textAt(*j, {"namespace"});
  if (auto it = j->find("version"); it != j->end() && it->is_number_integer()) r.version = it->get<int64_t>();
  if (auto it = j->find("chart"); it != j->end()) TW_TRY(mapAt(*it, "values", r.chartValues));
  TW_TRY(mapAt(*j, "config", r.config));
  return r;
}

// rec is null when the payload could not be decoded; status and time then fall back to the stored
// object and the chart fields stay empty. Name, namespace and revision come from the stored object
// in either case.
HelmRelease releaseOf(const HelmRecord* rec, const HelmStored& s) {
  HelmRelease r;
  r.name = s.name;
  r.ns = s.ns;
  r.revision = s.revision;
  r.status = rec && !rec->status.empty() ? rec->status : s.status;
  r.updated = rec && !rec->lastDeployed.empty() ? rec->lastDeployed : s.modified;
  if (rec) {
    r.chart = rec->chart;
    r.chartVersion = rec->chartVersion;
    r.appVersion = rec->appVersion;
    r.description = rec->description;
    r.icon = rec->icon;
  }
  return r;
}

Result<std::vector<HelmRelease>> helmReleases(const CallContext& ctx, kube::Client& client,
                                              const std::string& ns) {
  TW_ASSIGN(auto stored, helmStore(ctx, client, ns, ""));
  // Picking the newest first means one decode per release: of web's revisions 1 to 3, only 3 is
  // unpacked and parsed. The pointers lead into stored, which must stay unchanged.
  std::map<std::string, const HelmStored*> newest;
  for (const auto& s : stored) {
    auto [it, added] = newest.emplace(s.ns + "/" + s.name, &s);
    if (!added && s.revision > it->second->revision) it->second = &s;
  }
  std::vector<HelmRelease> out;
  out.reserve(newest.size());
  for (const auto& [key, s] : newest) {
    auto rec = decodeHelmRelease(s->data());
    out.push_back(releaseOf(rec ? &*rec : nullptr, *s));
  }
  // The map's key order would not do: "-" sorts before "/", so "a-b/x" comes ahead of "a/x"
  // although namespace "a" belongs first.
  std::sort(out.begin(), out.end(), [](const HelmRelease& a, const HelmRelease& b) {
    return a.ns != b.ns ? a.ns < b.ns : a.name < b.name;
  });
  return out;
}

// Decodes each matching revision, because the history's chart version and description are inside
// the payload. An unreadable record still gets a history line but fails the call if it is the one
// to show. A revision of 0 or less means the newest.
Result<HelmReleaseDetail> helmRelease(const CallContext& ctx, kube::Client& client,
                                      const std::string& ns, const std::string& name,
                                      int64_t revision) {
  TW_ASSIGN(auto stored, helmStore(ctx, client, ns, name));
  std::vector<const HelmStored*> recs;
  for (const auto& s : stored)
    if (ns.empty() || s.ns == ns) recs.push_back(&s);
  if (recs.empty()) return Err("no Helm release " + name + " in namespace " + ns);
  // Newest first puts the history in order and the default revision at the front. The sort is
  // stable, so Secrets stay ahead of ConfigMaps on a tie.
  std::stable_sort(recs.begin(), recs.end(),
                   [](const HelmStored* a, const HelmStored* b) { return a->revision > b->revision; });
  int64_t shown = recs.front()->revision;
  if (revision > 0) {
    bool found = std::any_of(recs.begin(), recs.end(), [&](const HelmStored* s) { return s->revision == revision; });
    if (!found) return Err("release " + name + " has no revision " + std::to_string(revision));
    shown = revision;
  }
  HelmReleaseDetail d;
  bool filled = false;
  for (const HelmStored* s : recs) {
    auto rec = decodeHelmRelease(s->data());
    HelmRelease r = releaseOf(rec ? &*rec : nullptr, *s);
    d.history.push_back({r.revision, r.status, r.chartVersion, r.appVersion, r.updated, r.description});
    // Two records of one revision both enter the history, but only the first fills the detail.
    if (s->revision != shown || filled) continue;
    if (!rec) return Err("revision " + std::to_string(shown) + " of " + name + " cannot be read");
    filled = true;
    d.release = r;
    d.values = yamlOf(rec->config);
    d.allValues = yamlOf(coalesceValues(rec->chartValues, rec->config));
    d.manifest = maskManifest(rec->manifest);
    d.notes = rec->notes;
    d.objects = manifestObjects(rec->manifest, ns);
    // Kept as JSON beside the YAML text so that helmSummary can mask it by key.
    d.config = rec->config;
  }
  return d;
}

// Values that are empty, not an object or refused by toYaml give "", which helmSummary prints as
// "(none)".
std::string yamlOf(const Json& values) {
  if (!values.is_object() || values.empty()) return "";
  try {
    return toYaml(values);
  } catch (const std::exception&) {
    return "";
  }
}

// Maps merge key by key, a null in `over` removes the key, and anything else, arrays included,
// replaces the old value whole. {"a": 1, "b": {"x": 1, "y": 2}} under {"a": null, "b": {"y": 3}}
// gives {"b": {"x": 1, "y": 3}}.
Json coalesceValues(const Json& base, const Json& over) {
  Json out = base.is_object() ? base : Json::object();
  if (!over.is_object()) return out;
  for (auto it = over.begin(); it != over.end(); ++it) {
    if (it->is_null()) {
      out.erase(it.key());
      continue;
    }
    auto cur = out.find(it.key());
    if (cur != out.end() && cur->is_object() && it->is_object())
      *cur = coalesceValues(*cur, *it);
    else
      out[it.key()] = *it;
  }
  return out;
}

// Stops without an error at the first piece that does not parse or is not a map; the objects
// before it have been handed over by then. Null and empty documents are passed over. fn may change
// the object, as eachRendered does, but must not keep the reference, which ends with the loop
// turn.
void eachManifestObject(std::string_view text, const std::function<void(Json&)>& fn) {
  bool json = false;
  for (std::string_view doc : splitDocuments(text, json)) {
    auto v = json ? parseJson(doc) : parseYaml(doc);
    if (!v) return;
    if (v->is_null()) continue;
    if (!v->is_object()) return;
    if (v->empty()) continue;
    fn(*v);
  }
}

std::vector<HelmObject> manifestObjects(std::string_view manifest, const std::string& ns) {
  std::vector<HelmObject> out;
  eachManifestObject(manifest, [&](Json& o) {
    HelmObject h;
    h.apiVersion = textAt(o, {"apiVersion"});
    h.kind = textAt(o, {"kind"});
    h.name = textAt(o, {"metadata", "name"});
    h.ns = textAt(o, {"metadata", "namespace"});
    // Cluster-scoped objects get the release's namespace too when their manifest names none.
    if (h.ns.empty()) h.ns = ns;
    out.push_back(std::move(h));
  });
  return out;
}

// Cuts at "\n---" and joins with the same characters, so a part that needs no masking comes back
// byte for byte, comments included: "a: 1\n---\nb: 2" is handled as "a: 1" and "\nb: 2". Parts
// with a document of kind Secret are written anew from the parsed values.
std::string maskManifest(std::string_view manifest) {
  std::vector<std::string_view> parts;
  for (size_t pos = 0;;) {
    size_t at = manifest.find("\n---", pos);
    if (at == std::string_view::npos) {
      parts.push_back(manifest.substr(pos));
      break;
    }
    parts.push_back(manifest.substr(pos, at - pos));
    pos = at + 4;
  }
  std::string out;
  out.reserve(manifest.size());
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += "\n---";
    std::string_view part = parts[i];
    auto docs = parseDocuments(part);
    if (!docs) {
      // A flow-style YAML mapping starts with "{" too but is no JSON.
      if (auto one = parseYaml(part)) docs = std::vector<Json>{std::move(*one)};
    }
    if (!docs) {
      // Text that does not parse cannot be masked field by field, so the word alone decides: a
      // mention such as "secretRef" is enough to drop the part.
      if (part.find("Secret") != std::string_view::npos || part.find("secret") != std::string_view::npos)
        out += "\n# A document that could not be read was left out here: it may hold Secret values.\n";
      else
        out += part;
      continue;
    }
    bool anySecret = false;
    for (const auto& d : *docs)
      if (d.is_object() && textAt(d, {"kind"}) == "Secret") anySecret = true;
    if (!anySecret) {
      out += part;
      continue;
    }
    // Comments do not survive parsing, so the first "# Source:" line, where Helm names the
    // template, is picked out here and put back on top.
    std::string source;
    for (size_t p = 0; p < part.size();) {
      size_t nl = part.find('\n', p);
      std::string_view line = part.substr(p, nl == std::string_view::npos ? std::string_view::npos : nl - p);
      size_t k = line.find_first_not_of(" \t\r");
      if (k != std::string_view::npos && line.substr(k).starts_with("# Source:")) {
        source = std::string(line) + "\n";
        break;
      }
      if (nl == std::string_view::npos) break;
      p = nl + 1;
    }
    std::string yaml;
    for (size_t d = 0; d < docs->size(); d++) {
      Json obj = (*docs)[d];
      maskSecret(obj);
      // A part that parsed into several documents needs separators between them once they are
      // YAML.
      if (d) yaml += "---\n";
      yaml += toYaml(obj);
    }
    while (!yaml.empty() && yaml.back() == '\n') yaml.pop_back();
    // The leading line break ends the "---" line before this part. Trailing ones were removed
    // because the next separator brings its own.
    out += "\n" + source + yaml;
  }
  return out;
}

}  // namespace tw
