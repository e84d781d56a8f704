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

// Pause between two tries of an object whose kind the server does not serve yet.
constexpr std::chrono::seconds kRetryPause{2};

// Follows the keys without copying. A missing key, a non-object on the way and a non-string at the
// end all give "", so callers handle them alike.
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

// The result is also an index into the three-element arrays of decodeManifest, so it must stay
// within 0 to 2.
int rank(const Json& o) {
  auto it = o.find("kind");
  if (it == o.end() || !it->is_string()) return 2;
  const std::string& kind = it->get_ref<const std::string&>();
  if (kind == "Namespace") return 0;
  if (kind == "CustomResourceDefinition") return 1;
  return 2;
}

// What a run of documents gave, in text order: their objects, or the error of the
// first that fails the manifest.
struct Decoded {
  std::vector<std::pair<int, DecodedObject>> objects;  // with their rank
  std::optional<std::string> error;
  // Kept apart from error because it does not stop the reading: a later document that fails to
  // parse is reported in preference to it.
  bool incomplete = false;
};

// Compact JSON text in a string of its own size: a big manifest holds hundreds of
// thousands of them, and a grown string keeps up to twice its text.
DecodedObject decoded(const Json& v) {
  // The buffer keeps its capacity between calls on the same thread; the copy returned below is
  // allocated for its own length. Invalid UTF-8 is replaced instead of throwing.
  thread_local std::string buf;
  buf.clear();
  nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char>(buf), ' ',
                                       nlohmann::detail::error_handler_t::replace);
  s.dump(v, false, false, 0);
  return DecodedObject{std::string(buf)};
}

void decodeOne(std::string_view doc, bool json, size_t n, Decoded& out) {
  auto v = json ? parseJson(doc) : parseYaml(doc);
  // Half a manifest must not be applied: a document that is not an object fails it all.
  if (!v) {
    out.error = "document " + std::to_string(n) + " of the manifest: " + v.error().text();
    return;
  }
  // Empty documents, such as a comment between two separators, add nothing and are no error.
  if (v->is_null()) return;
  if (!v->is_object()) {
    out.error = "document " + std::to_string(n) + " of the manifest is not an object";
    return;
  }
  if (v->empty()) return;
  // A list is recognised by its "items" array, whatever its kind, and its members take its place.
  // An empty list adds no objects.
  if (auto items = v->find("items"); items != v->end() && items->is_array()) {
    size_t i = 0;
    for (auto& item : *items) {
      ++i;
      if (!item.is_object()) {
        out.error = "item " + std::to_string(i) + " of document " + std::to_string(n) +
                    " of the manifest is not an object";
        return;
      }
      out.objects.emplace_back(rank(item), decoded(item));
    }
    return;
  }
  if (textOf(*v, {"kind"}).empty() || textOf(*v, {"apiVersion"}).empty()) out.incomplete = true;
  out.objects.emplace_back(rank(*v), decoded(*v));
}

}  // namespace

Result<std::vector<DecodedObject>> decodeManifest(std::string_view text) {
  bool json = false;
  std::vector<std::string_view> docs = manifestDocuments(text, json);
  // Documents are independent: a big manifest is read on several threads, each taking
  // one run of them.
  size_t threads = text.size() < (4u << 20) ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  // Rounds up: 10 documents on 4 threads give runs of 3, 3, 3 and 1. With no documents there are
  // no parts, and neither branch below runs.
  size_t per = std::max<size_t>(1, (docs.size() + threads - 1) / threads);
  std::vector<Decoded> parts((docs.size() + per - 1) / per);
  // Each call writes to its own element of parts, so no lock is needed. Exceptions become an error
  // here and do not leave the task.
  auto readPart = [&](size_t part) {
    Decoded& d = parts[part];
    size_t from = part * per, to = std::min(docs.size(), from + per);
    d.objects.reserve(to - from);
    try {
      for (size_t i = from; i < to && !d.error; ++i) decodeOne(docs[i], json, i + 1, d);
    } catch (const std::exception& e) {
      d.error = std::string("could not decode the manifest: ") + e.what();
    }
  };
  if (parts.size() == 1) {
    readPart(0);
  } else if (parts.size() > 1) {
    TaskGroup g(static_cast<int>(threads));
    for (size_t p = 0; p < parts.size(); ++p) g.run([&, p] { readPart(p); });
    g.wait();
  }
  bool incomplete = false;
  size_t counts[3] = {0, 0, 0};
  // The parts are in text order, so the error returned is the earliest one in the manifest,
  // whichever thread finished first.
  for (const auto& d : parts) {
    if (d.error) return Err(*d.error);
    incomplete = incomplete || d.incomplete;
    for (const auto& o : d.objects) counts[o.first]++;
  }
  if (incomplete) return Err("every object needs apiVersion and kind");
  // Namespaces, then definitions, then the rest, each in text order.
  std::vector<DecodedObject> out(counts[0] + counts[1] + counts[2]);
  // Start position of each rank in out. One namespace, one definition and two others give 0, 1 and
  // 2; every move then advances its own rank's position.
  size_t at[3] = {0, counts[0], counts[0] + counts[1]};
  for (auto& d : parts)
    for (auto& [r, o] : d.objects) out[at[r]++] = std::move(o);
  return out;
}

// Takes the object by value because it edits the metadata before sending. The ref is returned on
// failure too, so the caller can name the object in its message.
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
    // A cluster-wide object has no namespace, so one written in the manifest is dropped from both
    // the object and the ref.
    md.erase("namespace");
    ref.ns.clear();
  }
  // Server-side apply refuses an object that carries managedFields, and an old resourceVersion
  // would cause a conflict.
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
  // The whole manifest is decoded before the first object is sent, so a bad document at the end
  // leaves the cluster untouched.
  TW_ASSIGN(std::vector<DecodedObject> objects, decodeManifest(text));
  if (objects.empty()) return Err("the manifest has no objects");
  for (const DecodedObject& o : objects) {
    TW_ASSIGN(Json obj, o.toJson());
    Json& md = obj["metadata"];
    if (!md.is_object()) md = Json::object();
    if (!md.contains("labels") || !md["labels"].is_object()) md["labels"] = Json::object();
    md["labels"][std::string(kStackLabel)] = stackId;
    // The time limit starts anew for every object, not once for the manifest.
    auto deadline = clk().steady() + unservedKindWait;
    for (;;) {
      auto [ref, st] = applyObject(ctx, c, obj, ns);
      if (st.ok()) {
        applied.push_back(ref);
        logf(job, "%s applied", ref.shortForm());
        break;
      }
      // Just an unserved kind is worth another try; other errors end the run. With a limit of 10 s
      // the tries come at 0, 2, 4, 6, 8 and 10 s, and the last one fails. Objects applied earlier
      // stay in applied.
      if (!kube::isNoMatch(st.error()) || clk().steady() >= deadline)
        return Err(ref.kind + " " + ref.name + ": " + friendlyError(st.error()));
      // The sleep gives false when the job is cancelled, and the cancellation is returned without
      // an object's name.
      if (!clk().sleep(ctx, kRetryPause)) return ctx.err();
    }
  }
  if (!wait) return Ok();
  return waitReady(ctx, job, c, applied, timeout);
}

}  // namespace tw
