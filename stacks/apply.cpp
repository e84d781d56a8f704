// Manifest decoding and the server-side apply of stack objects.
#include <algorithm>

#include "platform/base/yaml.h"
#include "platform/kube/discovery.h"
#include "safety/helm_store.h"
#include "stacks/stacks.h"

namespace tw {

namespace {

constexpr std::chrono::seconds kRetryPause{2};

std::string textOf(const Json& o, std::initializer_list<const char*> path) {
  const Json* v = &o;
  for (const char* k : path) {
    if (!v->is_object()) return "";
    auto it = v->find(k);
    if (it == v->end()) return "";
    v = &*it;
  }
  return v->is_string() ? v->get<std::string>() : "";
}

int rank(const Json& o) {
  std::string kind = textOf(o, {"kind"});
  if (kind == "Namespace") return 0;
  if (kind == "CustomResourceDefinition") return 1;
  return 2;
}

}  // namespace

Result<std::vector<Json>> decodeManifest(std::string_view text) {
  std::vector<Json> out;
  bool json = false;
  bool incomplete = false;
  int n = 0;
  for (std::string_view doc : manifestDocuments(text, json)) {
    ++n;
    auto v = json ? parseJson(doc) : parseYaml(doc);
    // Half a manifest must not be applied: a document that is not an object fails it all.
    if (!v) return Err("document " + std::to_string(n) + " of the manifest: " + v.error().text());
    if (v->is_null()) continue;
    if (!v->is_object()) return Err("document " + std::to_string(n) + " of the manifest is not an object");
    if (v->empty()) continue;
    if (auto items = v->find("items"); items != v->end() && items->is_array()) {
      int i = 0;
      for (auto& item : *items) {
        ++i;
        if (!item.is_object())
          return Err("item " + std::to_string(i) + " of document " + std::to_string(n) +
                     " of the manifest is not an object");
        out.push_back(std::move(item));
      }
      continue;
    }
    if (textOf(*v, {"kind"}).empty() || textOf(*v, {"apiVersion"}).empty()) incomplete = true;
    out.push_back(std::move(*v));
  }
  if (incomplete) return Err("every object needs apiVersion and kind");
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) { return rank(a) < rank(b); });
  return out;
}

std::pair<ObjectRef, Status> applyObject(const CallContext& ctx, const Conn& c, Json object, const std::string& ns) {
  ObjectRef ref;
  ref.apiVersion = textOf(object, {"apiVersion"});
  ref.kind = textOf(object, {"kind"});
  if (!object.contains("metadata") || !object["metadata"].is_object()) object["metadata"] = Json::object();
  Json& md = object["metadata"];
  ref.name = textOf(md, {"name"});
  ref.ns = textOf(md, {"namespace"});
  auto [group, version] = kube::splitAPIVersion(ref.apiVersion);
  kube::GVK gvk{group, version, ref.kind};
  auto m = c.mapper->mapping(ctx, gvk);
  if (!m) {
    // A definition applied a moment ago needs fresh discovery.
    c.mapper->reset();
    m = c.mapper->mapping(ctx, gvk);
    if (!m) return {ref, m.error()};
  }
  if (m->namespaced) {
    if (ref.ns.empty()) {
      ref.ns = ns;
      md["namespace"] = ns;
    }
  } else {
    md.erase("namespace");
    ref.ns.clear();
  }
  md.erase("resourceVersion");
  md.erase("managedFields");
  kube::ApplyOptions opts{.fieldManager = std::string(kStackManager), .force = true};
  auto r = c.dyn->apply(ctx, m->resource, ref.ns, ref.name, dump(object), opts);
  if (!r) return {ref, r.error()};
  return {ref, Ok()};
}

Status Stacks::applyManifest(const CallContext& ctx, const JobPtr& job, const Conn& c, std::string_view text,
                             const std::string& ns, const std::string& stackId, bool wait,
                             std::chrono::nanoseconds timeout, std::vector<ObjectRef>& applied) {
  TW_ASSIGN(std::vector<Json> objects, decodeManifest(text));
  if (objects.empty()) return Err("the manifest has no objects");
  for (Json& obj : objects) {
    Json& md = obj["metadata"];
    if (!md.is_object()) md = Json::object();
    if (!md.contains("labels") || !md["labels"].is_object()) md["labels"] = Json::object();
    md["labels"][std::string(kStackLabel)] = stackId;
    auto deadline = clk().steady() + unservedKindWait;
    for (;;) {
      auto [ref, st] = applyObject(ctx, c, obj, ns);
      if (st.ok()) {
        applied.push_back(ref);
        logf(job, "%s applied", ref.shortForm());
        break;
      }
      if (!kube::isNoMatch(st.error()) || clk().steady() >= deadline)
        return Err(ref.kind + " " + ref.name + ": " + friendlyError(st.error()));
      if (!clk().sleep(ctx, kRetryPause)) return ctx.err();
    }
  }
  if (!wait) return Ok();
  return waitReady(ctx, job, c, applied, timeout);
}

}  // namespace tw
