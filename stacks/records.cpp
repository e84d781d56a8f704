// The install records in the cluster: reading, writing, listing and what other
// installs claim.
#include "stacks/records.h"

#include <simdjson.h>

#include <algorithm>
#include <cctype>

#include "platform/base/encoding.h"
#include "platform/kube/client.h"
#include "stacks/stacks.h"

namespace tw {
namespace {

// Group, version and resource name as the API addresses them; the core group has an empty group
// name.
const kube::GVR kConfigMaps{"", "v1", "configmaps"};
const kube::GVR kSecrets{"", "v1", "secrets"};
// saveRecord writes the record text under this key and readRecord looks it up there, so changing
// it would make records already stored in a cluster unreadable.
constexpr std::string_view kRecordKey = "record.json";

namespace dom = simdjson::dom;

// Records are read in bulk (every record of a cluster on each listing), so they are
// decoded straight from their text; keys match in any case, unknown keys are skipped.
bool keyIs(std::string_view key, std::string_view want) {
  // Equal lengths let the loop below index both texts with one counter.
  if (key.size() != want.size()) return false;
  // The casts matter: std::tolower is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  for (size_t i = 0; i < key.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(key[i])) != std::tolower(static_cast<unsigned char>(want[i])))
      return false;
  return true;
}

// A text field; null counts as absent.
Status text(dom::element v, std::string_view key, std::string& out) {
  // On null, out keeps what it held, so {"stack":null} decodes without error and leaves the field
  // at its default.
  if (v.is_null()) return Ok();
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return Err(std::string(key) + ": want text");
  // The view points into the parser's own buffers, which the next parse on the same thread reuses,
  // so the characters must be copied.
  out.assign(s);
  return Ok();
}

// Missing fields are no error: {"kind":"ConfigMap","name":"a"} gives a reference with empty
// apiVersion and ns. Only a non-object or a non-text field fails.
Status readRef(dom::element v, ObjectRef& ref) {
  dom::object o;
  if (v.get_object().get(o) != simdjson::SUCCESS) return Err("an object reference is an object");
  for (auto [key, value] : o) {
    if (keyIs(key, "apiVersion")) TW_TRY(text(value, key, ref.apiVersion));
    else if (keyIs(key, "kind")) TW_TRY(text(value, key, ref.kind));
    else if (keyIs(key, "namespace")) TW_TRY(text(value, key, ref.ns));
    else if (keyIs(key, "name")) TW_TRY(text(value, key, ref.name));
  }
  return Ok();
}

Status readComponent(dom::element v, RecordComponent& c) {
  dom::object o;
  if (v.get_object().get(o) != simdjson::SUCCESS) return Err("a record component is an object");
  for (auto [key, value] : o) {
    if (keyIs(key, "name")) TW_TRY(text(value, key, c.name));
    else if (keyIs(key, "kind")) TW_TRY(text(value, key, c.kind));
    else if (keyIs(key, "source")) TW_TRY(text(value, key, c.source));
    else if (keyIs(key, "namespace")) TW_TRY(text(value, key, c.ns));
    else if (keyIs(key, "objects") && !value.is_null()) {
      dom::array objs;
      if (value.get_array().get(objs) != simdjson::SUCCESS) return Err("objects: want a list");
      // The key may occur twice, for example as "objects" and "Objects"; clearing makes the last
      // list win instead of joining the two.
      c.objects.clear();
      c.objects.reserve(objs.size());
      // The reference from emplace_back is used for this one call only, before the vector can grow
      // again.
      for (dom::element e : objs) TW_TRY(readRef(e, c.objects.emplace_back()));
    }
  }
  return Ok();
}

// Stops at the first wrong type and may leave rec half filled; recordFromText then drops it and
// returns the error alone.
Status readRecordObject(dom::element root, StackRecord& rec) {
  dom::object o;
  if (root.get_object().get(o) != simdjson::SUCCESS) return Err("a record is an object");
  for (auto [key, value] : o) {
    if (keyIs(key, "stack")) TW_TRY(text(value, key, rec.stack));
    else if (keyIs(key, "name")) TW_TRY(text(value, key, rec.name));
    else if (keyIs(key, "status")) TW_TRY(text(value, key, rec.status));
    else if (keyIs(key, "error")) TW_TRY(text(value, key, rec.error));
    else if (keyIs(key, "installed")) TW_TRY(text(value, key, rec.installed));
    else if (keyIs(key, "updated")) TW_TRY(text(value, key, rec.updated));
    else if (keyIs(key, "values") && !value.is_null()) {
      dom::object vals;
      if (value.get_object().get(vals) != simdjson::SUCCESS) return Err("values: want an object of texts");
      rec.values.clear();
      for (auto [k, v] : vals) {
        std::string_view s;
        // Null is refused for a single value, although null for the whole "values" key is skipped
        // above.
        if (v.get_string().get(s) != simdjson::SUCCESS) return Err("values." + std::string(k) + ": want text");
        rec.values[std::string(k)] = std::string(s);
      }
    } else if (keyIs(key, "components") && !value.is_null()) {
      dom::array cs;
      if (value.get_array().get(cs) != simdjson::SUCCESS) return Err("components: want a list");
      rec.components.clear();
      for (dom::element e : cs) TW_TRY(readComponent(e, rec.components.emplace_back()));
    }
  }
  return Ok();
}

// Both record objects carry these labels. recordConfigMaps selects by kStackLabel and readRecord
// demands a value for it, so a record saved without that label would be lost to listing and
// loading.
Json labelsOf(const std::string& stackId) {
  return Json{{"app.kubernetes.io/managed-by", "tarnwick"}, {std::string(kStackLabel), stackId}};
}

}  // namespace

std::string recordName(const std::string& stackId) { return "tarnwick-stack-" + stackId; }

void to_json(OrderedJson& j, const RecordComponent& c) {
  j = OrderedJson::object();
  j["name"] = c.name;
  j["kind"] = c.kind;
  j["source"] = c.source;
  // Left out when empty, which stands for the install namespace; sharedParts fills it in again
  // from the ConfigMap's namespace.
  if (!c.ns.empty()) j["namespace"] = c.ns;
  if (!c.objects.empty()) j["objects"] = c.objects;
}

// Keys appear in the order they are assigned here. "error" is written only when set, while
// "values" and "components" are written even when empty, as {} and [].
void to_json(OrderedJson& j, const StackRecord& r) {
  j = OrderedJson::object();
  j["stack"] = r.stack;
  j["name"] = r.name;
  j["status"] = r.status;
  if (!r.error.empty()) j["error"] = r.error;
  j["installed"] = r.installed;
  j["updated"] = r.updated;
  j["values"] = r.values.empty() ? OrderedJson::object() : OrderedJson(r.values);
  j["components"] = r.components.empty() ? OrderedJson::array() : OrderedJson(r.components);
}

Result<StackRecord> recordFromText(std::string_view text) {
  // Nesting is checked before the parser sees the text, so input that is too deep is refused with
  // an error first.
  TW_TRY(checkJsonDepth(text));
  // One parser per thread keeps its buffers between calls, which pays off when many records are
  // listed. Each parse replaces the previous document, so no dom element may outlive this call;
  // rec holds copies only.
  thread_local dom::parser parser;
  // simdjson may read some bytes past the end of its input, so the text is copied into a buffer
  // with the padding it needs.
  simdjson::padded_string padded(text);
  dom::element root;
  if (auto e = parser.parse(padded).get(root); e != simdjson::SUCCESS) return Err(simdjson::error_message(e));
  StackRecord rec;
  TW_TRY(readRecordObject(root, rec));
  return rec;
}

void to_json(OrderedJson& j, const InstalledComponent& c) {
  j = OrderedJson::object();
  j["name"] = c.name;
  j["kind"] = c.kind;
  j["source"] = c.source;
  // A number here, unlike in RecordComponent, where the same key holds the list of references.
  j["objects"] = c.objects;
}

void to_json(OrderedJson& j, const InstalledStack& s) {
  j = OrderedJson::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["namespace"] = s.ns;
  j["status"] = s.status;
  if (!s.error.empty()) j["error"] = s.error;
  j["installed"] = s.installed;
  j["updated"] = s.updated;
  j["components"] = s.components.empty() ? OrderedJson::array() : OrderedJson(s.components);
  j["values"] = s.values.empty() ? OrderedJson::object() : OrderedJson(s.values);
  j["inCatalog"] = s.inCatalog;
  j["access"] = s.access.empty() ? OrderedJson::array() : OrderedJson(s.access);
  j["links"] = s.links.empty() ? OrderedJson::array() : OrderedJson(s.links);
}

// Reading is forgiving so that one damaged record does not spoil a whole listing. The label is
// only tested for a value; the stack id that callers use comes from the decoded text.
std::optional<StackRecord> readRecord(const kube::KubeObject& configMap) {
  auto labels = configMap.labels();
  auto it = labels.find(std::string(kStackLabel));
  if (it == labels.end() || it->second.empty()) return std::nullopt;
  // A missing key and text that does not decode both end as no record, and the decode error is
  // dropped.
  auto rec = recordFromText(configMap.string({"data", kRecordKey}).value_or(""));
  if (!rec) return std::nullopt;
  return std::move(rec).value();
}

Result<LoadedRecord> loadRecord(const CallContext& ctx, const Conn& c, const std::string& ns,
                                const std::string& stackId) {
  LoadedRecord out;
  const std::string name = recordName(stackId);
  auto cm = c.cs->get(ctx, kConfigMaps, ns, name);
  if (!cm) {
    // Not found is an ordinary answer: success with an empty record. Other failures, such as a
    // refused read, come back as errors, so callers can tell "not installed" from "could not
    // look".
    if (kube::isNotFound(cm.error())) return out;
    return Err(friendlyError(cm.error()));
  }
  out.record = readRecord(*cm);
  // An undecodable ConfigMap also loads as no record, and its Secret is then not fetched.
  if (!out.record) return out;
  // The passwords are a bonus: a record without its Secret still plans and lists.
  if (auto secret = c.cs->get(ctx, kSecrets, ns, name)) {
    if (auto data = secret->field({"data"}); data && data->is_object()) {
      // Entries that are not text or do not convert are skipped one by one, so a bad entry costs
      // only its own password.
      for (auto it = data->begin(); it != data->end(); ++it) {
        if (!it->is_string()) continue;
        if (auto bytes = bytesFromJson(*it)) out.passwords[it.key()] = std::move(bytes).value();
      }
    }
  }
  return out;
}

// Takes the target namespace from the object's own metadata, or leaves it empty if there is none,
// and passes on just the status half of applyObject's result.
Status applyTyped(const CallContext& ctx, const Conn& c, const Json& object) {
  std::string ns;
  if (auto md = object.find("metadata"); md != object.end() && md->is_object())
    if (auto n = md->find("namespace"); n != md->end() && n->is_string()) ns = n->get<std::string>();
  return applyObject(ctx, c, object, ns).second;
}

Status saveRecord(const CallContext& ctx, const Conn& c, const std::string& ns, const StackValues& passwords,
                  const StackRecord& record) {
  const std::string name = recordName(record.stack);
  // The ConfigMap and the Secret share name, namespace and labels; loadRecord relies on the shared
  // name to find the second from the first.
  Json metadata{{"name", name}, {"namespace", ns}, {"labels", labelsOf(record.stack)}};
  Json cm{{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", metadata},
          {"data", {{std::string(kRecordKey), dumpEscaped(OrderedJson(record))}}}};
  // If this fails, the Secret is not touched. If the Secret fails afterwards, the new ConfigMap is
  // already in the cluster although the caller gets an error.
  TW_TRY(applyTyped(ctx, c, cm));
  // An earlier run's Secret stays when this run has no passwords to keep.
  if (passwords.empty()) return Ok();
  // As data rather than stringData: the same Secret, and no server-side conversion to
  // rely on.
  Json data = Json::object();
  // Secret data must be base64 text, and loadRecord turns it back.
  for (const auto& [k, v] : passwords) data[k] = base64Encode(v);
  Json secret{{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", metadata}, {"type", "Opaque"}, {"data", data}};
  return applyTyped(ctx, c, secret);
}

// Joins a stored record with the catalog. Name, status and values come from the record, so an
// install whose stack has left the catalog still lists in full, only without access and links.
InstalledStack installedOf(const std::string& ns, const CatalogIndex& catalog, const StackRecord& record) {
  InstalledStack s;
  s.id = record.stack;
  s.name = record.name;
  s.ns = ns;
  s.status = record.status;
  s.error = record.error;
  s.installed = record.installed;
  s.updated = record.updated;
  s.values = record.values;
  for (const auto& c : record.components)
    s.components.push_back({c.name, c.kind, c.source, static_cast<int64_t>(c.objects.size())});
  // An id that maps to a null pointer counts as not in the catalog.
  if (auto it = catalog.find(record.stack); it != catalog.end() && it->second) {
    s.inCatalog = true;
    s.access = it->second->access;
    s.links = stackLinks(record.values, *it->second);
  }
  return s;
}

Result<std::vector<kube::KubeObject>> recordConfigMaps(const CallContext& ctx, const Conn& c) {
  kube::ListOptions opts;
  // A bare key selects objects that have the label with whatever value, even an empty one;
  // readRecord weeds those out later.
  opts.labelSelector = std::string(kStackLabel);
  auto list = c.cs->list(ctx, kConfigMaps, "", opts);
  if (!list) return Err(friendlyError(list.error()));
  return std::move(list->items);
}

// Walks the records whatever their status, so failed installs claim their parts too. For "Demo" in
// team with a helm component "web" and no namespace of its own, the entry is "helm/team/web"
// mapped to "Demo in team". If two installs claim one key, the one listed later is kept.
Result<std::map<std::string, std::string>> sharedParts(const CallContext& ctx, const Conn& c,
                                                       const std::string& ns, const std::string& stackId) {
  TW_ASSIGN(auto items, recordConfigMaps(ctx, c));
  std::map<std::string, std::string> claimed;
  for (const auto& cm : items) {
    auto rec = readRecord(cm);
    if (!rec) continue;
    const std::string& cmNs = cm.namespace_();
    // Only the same stack in the same namespace is the asking install. The same stack elsewhere is
    // a different install and its claims count.
    if (cmNs == ns && rec->stack == stackId) continue;
    const std::string owner = rec->name + " in " + cmNs;
    for (const auto& comp : rec->components) {
      const std::string& compNs = comp.ns.empty() ? cmNs : comp.ns;
      if (comp.kind == "helm") claimed["helm/" + compNs + "/" + comp.name] = owner;
      for (const auto& o : comp.objects) claimed[o.String()] = owner;
    }
  }
  return claimed;
}

}  // namespace tw
