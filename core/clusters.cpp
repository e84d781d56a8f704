// The settings record, its file format and the JSON of the registry's records.
#include "core/clusters.h"

#include <algorithm>
#include <cstring>

#include "core/clusters_internal.h"
#include "platform/base/encoding.h"

namespace tw {
namespace clusters_detail {

// Works on UTF-8 bytes and cuts whole sequences only, so a character that merely shares a byte
// with one of these spaces stays intact. A no-break space, a blank, "prod" and a newline come out
// as "prod".
std::string trimSpace(std::string_view s) {
  // ASCII white space plus the Unicode spaces that show up in pasted text.
  static const char* const kUnicodeSpaces[] = {
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
      "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",
      "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
      "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  // Removes one space per round from the chosen end until none matches, so ASCII and Unicode
  // spaces may be mixed. Only the view shrinks; the text is copied once, at the return.
  auto strip = [&](bool front) {
    for (;;) {
      if (s.empty()) return;
      char c = front ? s.front() : s.back();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
        s = front ? s.substr(1) : s.substr(0, s.size() - 1);
        continue;
      }
      bool cut = false;
      for (const char* u : kUnicodeSpaces) {
        size_t n = std::strlen(u);
        // The length test has to come first: with fewer than n bytes left, s.size() - n would wrap
        // round and substr would throw.
        if (s.size() >= n && (front ? s.substr(0, n) : s.substr(s.size() - n)) == u) {
          s = front ? s.substr(n) : s.substr(0, s.size() - n);
          cut = true;
          break;
        }
      }
      if (!cut) return;
    }
  };
  strip(true);
  strip(false);
  return std::string(s);
}

// Only A to Z are folded, so "ReadOnly" equals "readonly"; bytes outside ASCII must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Empty counts as valid because it means no choice is stored. The comparison minds case, so "Read"
// is refused.
bool validAgentAccess(std::string_view a) { return a.empty() || a == "read" || a == "write"; }

}  // namespace clusters_detail

using namespace clusters_detail;

namespace {

// Rebuilds the value level by level for the other JSON type; the keys of an object come out in the
// order j yields them.
OrderedJson toOrdered(const Json& j) {
  if (j.is_object()) {
    OrderedJson o = OrderedJson::object();
    for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = toOrdered(it.value());
    return o;
  }
  if (j.is_array()) {
    OrderedJson a = OrderedJson::array();
    for (const auto& x : j) a.push_back(toOrdered(x));
    return a;
  }
  return OrderedJson(j);  // scalars convert directly
}

// The way back from toOrdered. Together they carry a plugin's settings between the file and memory
// without knowing what is in them.
Json toSorted(const OrderedJson& j) {
  if (j.is_object()) {
    Json o = Json::object();
    for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = toSorted(it.value());
    return o;
  }
  if (j.is_array()) {
    Json a = Json::array();
    for (const auto& x : j) a.push_back(toSorted(x));
    return a;
  }
  return Json(j);
}

// An empty vector gives [] and not null; encodeStore relies on this to tell an empty list from one
// that was never set.
OrderedJson stringList(const std::vector<std::string>& v) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The map yields its keys sorted, so equal contents are written as equal text.
OrderedJson stringMap(const std::map<std::string, std::string>& m) {
  OrderedJson o = OrderedJson::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// ---- decoding, Go's way: a value of the wrong type is a fault; null leaves a scalar
// or record as it is and resets a list or map. Messages name keys, never values.

using OJ = OrderedJson;

// The key serves only for the message. On a fault out keeps the value it had.
Status decString(const OJ& v, std::string& out, std::string_view key) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Err(std::string(key) + ": want a text");
  out = v.get<std::string>();
  return Ok();
}

Status decBool(const OJ& v, bool& out, std::string_view key) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return Err(std::string(key) + ": want true or false");
  out = v.get<bool>();
  return Ok();
}

Status decInt(const OJ& v, int64_t& out, std::string_view key) {
  if (v.is_null()) return Ok();
  // A number written with a fraction or exponent is refused even when its value is whole: 8080.0
  // is not accepted for 8080.
  if (v.is_number_integer()) {
    // The parser may hold a non-negative number as unsigned. One above INT64_MAX, such as
    // 9223372036854775808, would turn negative in the conversion below.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))
      return Err(std::string(key) + ": number out of range");
    out = v.get<int64_t>();
    return Ok();
  }
  return Err(std::string(key) + ": want a whole number");
}

Status decStrings(const OJ& v, std::vector<std::string>& out, std::string_view key) {
  out.clear();
  if (v.is_null()) return Ok();
  if (!v.is_array()) return Err(std::string(key) + ": want a list");
  for (const auto& x : v) {
    // The element is added before it is decoded, so a null in the list becomes an empty text:
    // ["a", null] gives "a" and "".
    out.emplace_back();
    TW_TRY(decString(x, out.back(), key));
  }
  return Ok();
}

Status decOptStrings(const OJ& v, std::optional<std::vector<std::string>>& out,
                     std::string_view key) {
  // Keeps three cases apart: null means not set, [] means set and empty, and anything else is the
  // list itself.
  if (v.is_null()) {
    out.reset();
    return Ok();
  }
  out.emplace();
  return decStrings(v, *out, key);
}

template <typename T, typename F>
Status decMap(const OJ& v, std::map<std::string, T>& out, std::string_view key, F decValue) {
  out.clear();
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Err(std::string(key) + ": want a map");
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Creates the entry with default values first, so a key whose value is null still appears in
    // the map.
    T& slot = out[it.key()];
    TW_TRY(decValue(it.value(), slot, key));
  }
  return Ok();
}

// Fields of a record, matched without regard to case, in the order the file has them.
template <typename F>
Status decRecord(const OJ& v, std::string_view key, F field) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Err(std::string(key) + ": want a map");
  // The first fault ends the loop, and fields decoded before it stay changed. If two keys differ
  // only in case, both are applied and the later one wins.
  for (auto it = v.begin(); it != v.end(); ++it) TW_TRY(field(it.key(), it.value()));
  return Ok();
}

// A key that matches none of the names is passed over without a fault, so a file with additional
// settings still loads.
Status decPrefs(const OJ& v, ClusterPrefs& p, std::string_view key) {
  return decRecord(v, key, [&](const std::string& k, const OJ& x) -> Status {
    if (equalFoldASCII(k, "alias")) return decString(x, p.alias, "prefs.alias");
    if (equalFoldASCII(k, "color")) return decString(x, p.color, "prefs.color");
    if (equalFoldASCII(k, "hidden")) return decBool(x, p.hidden, "prefs.hidden");
    if (equalFoldASCII(k, "production")) return decBool(x, p.production, "prefs.production");
    if (equalFoldASCII(k, "readOnly")) return decBool(x, p.readOnly, "prefs.readOnly");
    if (equalFoldASCII(k, "agent")) return decString(x, p.agent, "prefs.agent");
    return Ok();
  });
}

Status decWatch(const OJ& v, std::vector<WatchTarget>& out, std::string_view key) {
  out.clear();
  if (v.is_null()) return Ok();
  if (!v.is_array()) return Err(std::string(key) + ": want a list");
  for (const auto& x : v) {
    // Each entry starts as an empty target, and a field that is absent or null stays empty. The
    // list keeps the file's order, duplicates included.
    out.emplace_back();
    WatchTarget& w = out.back();
    TW_TRY(decRecord(x, key, [&](const std::string& k, const OJ& y) -> Status {
      if (equalFoldASCII(k, "cluster")) return decString(y, w.cluster, "watch.cluster");
      if (equalFoldASCII(k, "namespace")) return decString(y, w.ns, "watch.namespace");
      return Ok();
    }));
  }
  return Ok();
}

// Only keys present in the file are written, so the others keep the values a came with.
Status decAgents(const OJ& v, AgentSettings& a) {
  return decRecord(v, "agents", [&](const std::string& k, const OJ& x) -> Status {
    if (equalFoldASCII(k, "enabled")) return decBool(x, a.enabled, "agents.enabled");
    if (equalFoldASCII(k, "port")) return decInt(x, a.port, "agents.port");
    if (equalFoldASCII(k, "token")) return decString(x, a.token, "agents.token");
    return Ok();
  });
}

Status decAssistant(const OJ& v, AssistantSettings& a) {
  return decRecord(v, "assistant", [&](const std::string& k, const OJ& x) -> Status {
    // All seven settings are texts, so a table pairs each name with its field. The message uses
    // the table's spelling, not the file's.
    struct F {
      const char* name;
      std::string* field;
    } fields[] = {{"provider", &a.provider}, {"endpoint", &a.endpoint},
                  {"deployment", &a.deployment}, {"fallback", &a.fallback},
                  {"effort", &a.effort},     {"project", &a.project},
                  {"region", &a.region}};
    for (const auto& f : fields)
      if (equalFoldASCII(k, f.name)) return decString(x, *f.field, std::string("assistant.") + f.name);
    return Ok();
  });
}

Status decPlugin(const OJ& v, PluginPrefs& p, std::string_view key) {
  return decRecord(v, key, [&](const std::string& k, const OJ& x) -> Status {
    if (equalFoldASCII(k, "enabled")) return decBool(x, p.enabled, "plugins.enabled");
    if (equalFoldASCII(k, "settings")) {
      if (x.is_null()) {
        p.settings = Json::object();
        return Ok();
      }
      if (!x.is_object()) return Err("plugins.settings: want a map");
      // Only the outer shape is checked; what the map holds is kept as it stands.
      p.settings = toSorted(x);
    }
    return Ok();
  });
}

}  // namespace

// ---------------------------------------------------------------------------

Theme themeOf(std::string_view stored) {
  // Only these two exact spellings count. Empty, unknown or differently cased text, such as
  // "Dark", gives "system".
  if (stored == "light" || stored == "dark") return std::string(stored);
  return "system";
}

std::string encodeStore(const ClusterStore& s) {
  // The ordered type keeps keys as they are added, so the order of the statements below is the
  // order of the keys in the file.
  OrderedJson j = OrderedJson::object();
  // Unset is written as null and an empty list as [], the two forms decOptStrings reads back as
  // different states.
  j["files"] = s.files ? stringList(*s.files) : OrderedJson(nullptr);
  OrderedJson prefs = OrderedJson::object();
  // The record's own to_json leaves out defaults, so a cluster with nothing set appears as {}.
  for (const auto& [id, p] : s.prefs) prefs[id] = p;
  j["prefs"] = std::move(prefs);
  j["order"] = s.order ? stringList(*s.order) : OrderedJson(nullptr);
  j["active"] = s.active;
  j["namespaces"] = stringMap(s.namespaces);
  if (!s.theme.empty()) j["theme"] = s.theme;
  if (!s.watch.empty()) {
    OrderedJson w = OrderedJson::array();
    for (const auto& t : s.watch) w.push_back(t);
    j["watch"] = std::move(w);
  }
  j["agents"] = s.agents;
  j["assistant"] = s.assistant;
  if (!s.runbookDir.empty()) j["runbookDir"] = s.runbookDir;
  if (!s.lastSeen.empty()) j["lastSeen"] = stringMap(s.lastSeen);
  if (!s.plugins.empty()) {
    OrderedJson pl = OrderedJson::object();
    for (const auto& [id, p] : s.plugins) {
      OrderedJson e = OrderedJson::object();
      if (p.enabled) e["enabled"] = true;
      if (p.settings.is_object() && !p.settings.empty()) e["settings"] = toOrdered(p.settings);
      // Written even when both parts were left out, so a plugin with only default values keeps its
      // id in the file.
      pl[id] = std::move(e);
    }
    j["plugins"] = std::move(pl);
  }
  if (!s.pluginDevDirs.empty()) j["pluginDevDirs"] = stringList(s.pluginDevDirs);
  return dump(j, 2);
}

// Fills s in place, key by key, so after a fault it already holds what came before the fault.
// Settings the file does not mention keep the values s was passed in with.
Status decodeStore(std::string_view text, ClusterStore& s) {
  auto parsed = parseOrderedJson(text);
  // Gives no detail of where the text broke, in keeping with the rule that messages carry no
  // values from the file.
  if (!parsed) return Err("the settings file is not valid JSON");
  const OJ& root = *parsed;
  if (root.is_null()) return Ok();
  if (!root.is_object()) return Err("the settings file does not hold a JSON object");
  // A key without a branch here is dropped and will be absent from the next encodeStore. A new
  // setting therefore needs a branch here and a line there, under the same name.
  for (auto it = root.begin(); it != root.end(); ++it) {
    const std::string& k = it.key();
    const OJ& v = it.value();
    if (equalFoldASCII(k, "files")) {
      TW_TRY(decOptStrings(v, s.files, "files"));
    } else if (equalFoldASCII(k, "prefs")) {
      // decMap calls its decoder with the value, the slot and the key, so decPrefs, decString and
      // decPlugin all share that shape.
      TW_TRY(decMap(v, s.prefs, "prefs", decPrefs));
    } else if (equalFoldASCII(k, "order")) {
      TW_TRY(decOptStrings(v, s.order, "order"));
    } else if (equalFoldASCII(k, "active")) {
      TW_TRY(decString(v, s.active, "active"));
    } else if (equalFoldASCII(k, "namespaces")) {
      TW_TRY(decMap(v, s.namespaces, "namespaces", decString));
    } else if (equalFoldASCII(k, "theme")) {
      TW_TRY(decString(v, s.theme, "theme"));
    } else if (equalFoldASCII(k, "watch")) {
      TW_TRY(decWatch(v, s.watch, "watch"));
    } else if (equalFoldASCII(k, "agents")) {
      TW_TRY(decAgents(v, s.agents));
    } else if (equalFoldASCII(k, "assistant")) {
      TW_TRY(decAssistant(v, s.assistant));
    } else if (equalFoldASCII(k, "runbookDir")) {
      TW_TRY(decString(v, s.runbookDir, "runbookDir"));
    } else if (equalFoldASCII(k, "lastSeen")) {
      TW_TRY(decMap(v, s.lastSeen, "lastSeen", decString));
    } else if (equalFoldASCII(k, "plugins")) {
      TW_TRY(decMap(v, s.plugins, "plugins", decPlugin));
    } else if (equalFoldASCII(k, "pluginDevDirs")) {
      TW_TRY(decStrings(v, s.pluginDevDirs, "pluginDevDirs"));
    }
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// JSON of the records

void to_json(OrderedJson& j, const ClusterPrefs& p) {
  j = OrderedJson::object();
  // The settings file uses this form too. Leaving out empty texts and false flags loses nothing,
  // because the readers leave a field alone when its key is absent.
  if (!p.alias.empty()) j["alias"] = p.alias;
  if (!p.color.empty()) j["color"] = p.color;
  if (p.hidden) j["hidden"] = true;
  if (p.production) j["production"] = true;
  if (p.readOnly) j["readOnly"] = true;
  if (!p.agent.empty()) j["agent"] = p.agent;
}

void to_json(OrderedJson& j, const Cluster& c) {
  j = OrderedJson::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["context"] = c.context;
  j["server"] = c.server;
  j["namespace"] = c.ns;
  j["source"] = c.source;
  j["sourceKind"] = c.sourceKind;
  if (!c.color.empty()) j["color"] = c.color;
  // Unlike the stored preferences, the flags are written here even when false, so a reader finds
  // them in every record; only an empty color is left out.
  j["hidden"] = c.hidden;
  j["production"] = c.production;
  j["readOnly"] = c.readOnly;
  j["agent"] = c.agent;
  j["current"] = c.current;
}

void to_json(OrderedJson& j, const SourceError& e) {
  j = OrderedJson::object();
  j["source"] = e.source;
  j["error"] = e.error;
}

void to_json(OrderedJson& j, const ClusterList& l) {
  j = OrderedJson::object();
  // Both lists start as arrays, so with no clusters or no errors the page gets [] and not null.
  OrderedJson cs = OrderedJson::array();
  for (const auto& c : l.clusters) cs.push_back(c);
  OrderedJson es = OrderedJson::array();
  for (const auto& e : l.errors) es.push_back(e);
  j["clusters"] = std::move(cs);
  j["errors"] = std::move(es);
}

void to_json(OrderedJson& j, const AppState& s) {
  j = OrderedJson::object();
  j["active"] = s.active;
  j["namespaces"] = stringMap(s.namespaces);
  j["theme"] = s.theme;
}

void to_json(OrderedJson& j, const KubeconfigCandidate& c) {
  j = OrderedJson::object();
  j["path"] = c.path;
  j["contexts"] = stringList(c.contexts);
}

void to_json(OrderedJson& j, const WatchTarget& w) {
  j = OrderedJson::object();
  // encodeStore writes the watch list through this function, so these names must stay the ones
  // decWatch reads.
  j["cluster"] = w.cluster;
  j["namespace"] = w.ns;
}

void to_json(OrderedJson& j, const AgentSettings& a) {
  j = OrderedJson::object();
  j["enabled"] = a.enabled;
  j["port"] = a.port;
  if (!a.token.empty()) j["token"] = a.token;
}

void to_json(OrderedJson& j, const AssistantSettings& a) {
  j = OrderedJson::object();
  j["provider"] = a.provider;
  j["endpoint"] = a.endpoint;
  j["deployment"] = a.deployment;
  j["fallback"] = a.fallback;
  j["effort"] = a.effort;
  // Project and region appear only when set, while the five settings above are written even when
  // empty.
  if (!a.project.empty()) j["project"] = a.project;
  if (!a.region.empty()) j["region"] = a.region;
}

namespace {

template <typename J>
void getString(const J& j, std::string_view key, std::string& out) {
  // An absent or null key leaves out as it was. A wrong type throws from get, unlike the settings
  // decoders above, which return a fault.
  if (const J* v = findKey(j, key); v && !v->is_null()) out = v->template get<std::string>();
}
template <typename J>
void getBool(const J& j, std::string_view key, bool& out) {
  if (const J* v = findKey(j, key); v && !v->is_null()) out = v->template get<bool>();
}

template <typename J>
void checkObject(const J& j) {
  // Null gets through here, and the callers return right after it with the record unchanged.
  // Lists, texts and numbers are refused.
  if (!j.is_object() && !j.is_null())
    throw nlohmann::json::type_error::create(302, "type must be object", nullptr);
}

template <typename J>
void prefsFrom(const J& j, ClusterPrefs& p) {
  // Written once as a template for both JSON types; the overloads further down choose which.
  checkObject(j);
  if (j.is_null()) return;
  getString(j, "alias", p.alias);
  getString(j, "color", p.color);
  getBool(j, "hidden", p.hidden);
  getBool(j, "production", p.production);
  getBool(j, "readOnly", p.readOnly);
  getString(j, "agent", p.agent);
}

template <typename J>
void manualFrom(const J& j, ManualCluster& m) {
  checkObject(j);
  if (j.is_null()) return;
  getString(j, "name", m.name);
  getString(j, "server", m.server);
  getString(j, "token", m.token);
  getString(j, "caData", m.caData);
  getBool(j, "insecure", m.insecure);
  getString(j, "namespace", m.ns);
}

template <typename J>
void stringsFrom(const J& j, NullableStrings& l) {
  // The same three cases as decOptStrings: null for not set, [] for set and empty, or a list.
  if (j.is_null()) {
    l.value.reset();
    return;
  }
  if (!j.is_array()) throw nlohmann::json::type_error::create(302, "type must be array", nullptr);
  l.value.emplace();
  // A null element throws here, whereas decStrings takes it as an empty text.
  for (const auto& x : j) l.value->push_back(x.template get<std::string>());
}

}  // namespace

// The JSON library finds these overloads by argument type, so each record needs one for Json and
// one for OrderedJson to be readable from both.
void from_json(const Json& j, ClusterPrefs& p) { prefsFrom(j, p); }
void from_json(const Json& j, ManualCluster& m) { manualFrom(j, m); }
void from_json(const Json& j, NullableStrings& l) { stringsFrom(j, l); }
void from_json(const OrderedJson& j, ClusterPrefs& p) { prefsFrom(j, p); }
void from_json(const OrderedJson& j, ManualCluster& m) { manualFrom(j, m); }
void from_json(const OrderedJson& j, NullableStrings& l) { stringsFrom(j, l); }

// ---------------------------------------------------------------------------

std::string clusterID(std::string_view key, std::string_view context) {
  std::string in;
  in.reserve(key.size() + 1 + context.size());
  in.append(key);
  // The zero byte keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would both
  // hash "abc" and share an id.
  in.push_back('\0');
  in.append(context);
  // The first 8 bytes of the hash make 16 hex digits. Equal inputs give the same id in every run,
  // which lets preferences stored under the id find their cluster again.
  return hexEncode(sha1(in).substr(0, 8));
}

const Error& errReadOnly() {
  // Built on the first call and kept until the process ends, so the returned reference stays good
  // for callers that hold it.
  static const Error e(
      "this cluster is read-only in Tarnwick: turn it off in the cluster's settings to make "
      "changes");
  return e;
}

const Error& errSnapshot() {
  static const Error e("this is a snapshot of a namespace: it cannot be changed, and has no live pods");
  return e;
}

std::string Source::label() const {
  // Only the default source is named by its files, joined in order: "a" and "b" give "a;b", and no
  // files give an empty label. Other kinds show their key.
  if (kind != "default") return key;
  std::string out;
  for (size_t i = 0; i < files.size(); ++i) {
    if (i) out += ';';
    out += files[i];
  }
  return out;
}

}  // namespace tw
