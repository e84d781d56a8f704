// Manifest decoding and the server-side apply of stack objects.
#include <algorithm>
#include <optional>
#include <thread>

#include "platform/base/task.h"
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
  auto it = o.find("kind");
  if (it == o.end() || !it->is_string()) return 2;
  const std::string& kind = it->get_ref<const std::string&>();
  if (kind == "Namespace") return 0;
  if (kind == "CustomResourceDefinition") return 1;
  return 2;
}

}  // namespace

namespace {

// What one document gave: its objects, or the error that fails the manifest.
struct Decoded {
  std::vector<Json> objects;
  std::optional<std::string> error;
  bool incomplete = false;
};

void decodeOne(std::string_view doc, bool json, size_t n, Decoded& out) {
  auto v = json ? parseJson(doc) : parseYaml(doc);
  // Half a manifest must not be applied: a document that is not an object fails it all.
  if (!v) {
    out.error = "document " + std::to_string(n) + " of the manifest: " + v.error().text();
    return;
  }
  if (v->is_null()) return;
  if (!v->is_object()) {
    out.error = "document " + std::to_string(n) + " of the manifest is not an object";
    return;
  }
  if (v->empty()) return;
  if (auto items = v->find("items"); items != v->end() && items->is_array()) {
    size_t i = 0;
    for (auto& item : *items) {
      ++i;
      if (!item.is_object()) {
        out.error = "item " + std::to_string(i) + " of document " + std::to_string(n) +
                    " of the manifest is not an object";
        return;
      }
      out.objects.push_back(std::move(item));
    }
    return;
  }
  if (textOf(*v, {"kind"}).empty() || textOf(*v, {"apiVersion"}).empty()) out.incomplete = true;
  out.objects.push_back(std::move(*v));
}

}  // namespace

Result<std::vector<Json>> decodeManifest(std::string_view text) {
  bool json = false;
  std::vector<std::string_view> docs = manifestDocuments(text, json);
  std::vector<Decoded> decoded(docs.size());
  // Documents are independent: a big manifest is read on several threads.
  size_t threads = text.size() < (4u << 20) ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  if (threads <= 1) {
    for (size_t i = 0; i < docs.size(); ++i) decodeOne(docs[i], json, i + 1, decoded[i]);
  } else {
    TaskGroup g(static_cast<int>(threads));
    size_t per = (docs.size() + threads - 1) / threads;
    for (size_t from = 0; from < docs.size(); from += per) {
      size_t to = std::min(docs.size(), from + per);
      g.run([&, from, to] {
        for (size_t i = from; i < to; ++i) decodeOne(docs[i], json, i + 1, decoded[i]);
      });
    }
    g.wait();
  }
  bool incomplete = false;
  std::vector<Json> out;
  std::vector<Json> definitions, rest;
  for (auto& d : decoded) {
    if (d.error) return Err(*d.error);
    incomplete = incomplete || d.incomplete;
    for (auto& o : d.objects) {
      int r = rank(o);
      (r == 0 ? out : r == 1 ? definitions : rest).push_back(std::move(o));
    }
  }
  if (incomplete) return Err("every object needs apiVersion and kind");
  // Namespaces, then definitions, then the rest, each in text order.
  out.reserve(out.size() + definitions.size() + rest.size());
  for (auto* part : {&definitions, &rest})
    for (auto& o : *part) out.push_back(std::move(o));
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
