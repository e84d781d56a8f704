// The install records in the cluster: reading, writing, listing and what other
// installs claim.
#include "stacks/records.h"

#include <algorithm>

#include "platform/base/encoding.h"
#include "platform/kube/client.h"
#include "stacks/stacks.h"

namespace tw {
namespace {

const kube::GVR kConfigMaps{"", "v1", "configmaps"};
const kube::GVR kSecrets{"", "v1", "secrets"};
constexpr std::string_view kRecordKey = "record.json";

Result<std::string> textField(const Reader& r, std::string_view key) {
  TW_ASSIGN(auto v, r.optionalString(key));
  return v.value_or("");
}

Result<ObjectRef> refFromJson(const Json& j) {
  if (!j.is_object()) return Err("an object reference is an object");
  Reader r(j, true);
  ObjectRef ref;
  TW_ASSIGN(ref.apiVersion, textField(r, "apiVersion"));
  TW_ASSIGN(ref.kind, textField(r, "kind"));
  TW_ASSIGN(ref.ns, textField(r, "namespace"));
  TW_ASSIGN(ref.name, textField(r, "name"));
  return ref;
}

Result<RecordComponent> componentFromJson(const Json& j) {
  if (!j.is_object()) return Err("a record component is an object");
  Reader r(j, true);
  RecordComponent c;
  TW_ASSIGN(c.name, textField(r, "name"));
  TW_ASSIGN(c.kind, textField(r, "kind"));
  TW_ASSIGN(c.source, textField(r, "source"));
  TW_ASSIGN(c.ns, textField(r, "namespace"));
  if (const Json* objs = r.find("objects"); objs && !objs->is_null()) {
    if (!objs->is_array()) return Err("objects: want a list");
    for (const auto& o : *objs) {
      TW_ASSIGN(ObjectRef ref, refFromJson(o));
      c.objects.push_back(std::move(ref));
    }
  }
  return c;
}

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
  if (!c.ns.empty()) j["namespace"] = c.ns;
  if (!c.objects.empty()) j["objects"] = c.objects;
}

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

Result<StackRecord> recordFromJson(const Json& j) {
  if (!j.is_object()) return Err("a record is an object");
  Reader r(j, true);
  StackRecord rec;
  TW_ASSIGN(rec.stack, textField(r, "stack"));
  TW_ASSIGN(rec.name, textField(r, "name"));
  TW_ASSIGN(rec.status, textField(r, "status"));
  TW_ASSIGN(rec.error, textField(r, "error"));
  TW_ASSIGN(rec.installed, textField(r, "installed"));
  TW_ASSIGN(rec.updated, textField(r, "updated"));
  if (const Json* v = r.find("values"); v && !v->is_null()) {
    if (!v->is_object()) return Err("values: want an object of texts");
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it->is_string()) return Err("values." + it.key() + ": want text");
      rec.values[it.key()] = it->get<std::string>();
    }
  }
  if (const Json* cs = r.find("components"); cs && !cs->is_null()) {
    if (!cs->is_array()) return Err("components: want a list");
    for (const auto& c : *cs) {
      TW_ASSIGN(RecordComponent rc, componentFromJson(c));
      rec.components.push_back(std::move(rc));
    }
  }
  return rec;
}

void to_json(OrderedJson& j, const InstalledComponent& c) {
  j = OrderedJson::object();
  j["name"] = c.name;
  j["kind"] = c.kind;
  j["source"] = c.source;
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

std::optional<StackRecord> readRecord(const kube::KubeObject& configMap) {
  auto labels = configMap.labels();
  auto it = labels.find(std::string(kStackLabel));
  if (it == labels.end() || it->second.empty()) return std::nullopt;
  std::string text = configMap.string({"data", kRecordKey}).value_or("");
  auto j = parseJson(text);
  if (!j) return std::nullopt;
  auto rec = recordFromJson(*j);
  if (!rec) return std::nullopt;
  return std::move(rec).value();
}

Result<LoadedRecord> loadRecord(const CallContext& ctx, const Conn& c, const std::string& ns,
                                const std::string& stackId) {
  LoadedRecord out;
  const std::string name = recordName(stackId);
  auto cm = c.cs->get(ctx, kConfigMaps, ns, name);
  if (!cm) {
    if (kube::isNotFound(cm.error())) return out;
    return Err(friendlyError(cm.error()));
  }
  out.record = readRecord(*cm);
  if (!out.record) return out;
  // The passwords are a bonus: a record without its Secret still plans and lists.
  if (auto secret = c.cs->get(ctx, kSecrets, ns, name)) {
    if (auto data = secret->field({"data"}); data && data->is_object()) {
      for (auto it = data->begin(); it != data->end(); ++it) {
        if (!it->is_string()) continue;
        if (auto bytes = bytesFromJson(*it)) out.passwords[it.key()] = std::move(bytes).value();
      }
    }
  }
  return out;
}

Status applyTyped(const CallContext& ctx, const Conn& c, const Json& object) {
  std::string ns;
  if (auto md = object.find("metadata"); md != object.end() && md->is_object())
    if (auto n = md->find("namespace"); n != md->end() && n->is_string()) ns = n->get<std::string>();
  return applyObject(ctx, c, object, ns).second;
}

Status saveRecord(const CallContext& ctx, const Conn& c, const std::string& ns, const StackValues& passwords,
                  const StackRecord& record) {
  const std::string name = recordName(record.stack);
  Json metadata{{"name", name}, {"namespace", ns}, {"labels", labelsOf(record.stack)}};
  Json cm{{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", metadata},
          {"data", {{std::string(kRecordKey), dumpEscaped(OrderedJson(record))}}}};
  TW_TRY(applyTyped(ctx, c, cm));
  // An earlier run's Secret stays when this run has no passwords to keep.
  if (passwords.empty()) return Ok();
  // As data rather than stringData: the same Secret, and no server-side conversion to
  // rely on.
  Json data = Json::object();
  for (const auto& [k, v] : passwords) data[k] = base64Encode(v);
  Json secret{{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", metadata}, {"type", "Opaque"}, {"data", data}};
  return applyTyped(ctx, c, secret);
}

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
  if (auto it = catalog.find(record.stack); it != catalog.end() && it->second) {
    s.inCatalog = true;
    s.access = it->second->access;
    s.links = stackLinks(record.values, *it->second);
  }
  return s;
}

Result<std::vector<kube::KubeObject>> recordConfigMaps(const CallContext& ctx, const Conn& c) {
  kube::ListOptions opts;
  opts.labelSelector = std::string(kStackLabel);
  auto list = c.cs->list(ctx, kConfigMaps, "", opts);
  if (!list) return Err(friendlyError(list.error()));
  return std::move(list->items);
}

Result<std::map<std::string, std::string>> sharedParts(const CallContext& ctx, const Conn& c,
                                                       const std::string& ns, const std::string& stackId) {
  TW_ASSIGN(auto items, recordConfigMaps(ctx, c));
  std::map<std::string, std::string> claimed;
  for (const auto& cm : items) {
    auto rec = readRecord(cm);
    if (!rec) continue;
    const std::string& cmNs = cm.namespace_();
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
