/*
 * Runs one text query over several clusters at once and hands the hits to a callback, one batch
 * per cluster. The text is parsed into filters once; then a thread per cluster walks the table of
 * kinds, takes a compact list of each wanted kind from the cache, and tests its items one by one.
 * Lists are built from JSON by simdjson into records whose strings sit in one arena and are named
 * by offset and length, so batches read in parallel can be joined by shifting numbers. Threads
 * share the cache and the callback, each behind a mutex; JSON parsers are per thread.
 */
#include "core/search.h"

#include <simdjson.h>

#include <algorithm>
#include <set>
#include <thread>

#include "core/kube.h"
#include "platform/base/log.h"

namespace tw {

namespace {

using simdjson::dom::element;

// Changes A to Z only. Bytes of UTF-8 sequences pass through, so the length stays the same and
// other letters keep their case.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `lowerNeedle` is a substring of `hay` taken in lower case.
bool containsFold(std::string_view hay, std::string_view lowerNeedle) {
  // An empty term is found in any text, so "img:" keeps the objects that have at least one image.
  if (lowerNeedle.empty()) return true;
  if (lowerNeedle.size() > hay.size()) return false;
  for (size_t i = 0; i + lowerNeedle.size() <= hay.size(); i++) {
    size_t j = 0;
    while (j < lowerNeedle.size() && lowerChar(hay[i + j]) == lowerNeedle[j]) j++;
    if (j == lowerNeedle.size()) return true;
  }
  return false;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Folds both sides, unlike containsFold, which needs its needle in lower case already.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lowerChar(a[i]) != lowerChar(b[i])) return false;
  return true;
}

// One body for both JSON types, called by the two from_json overloads. A missing or null field
// leaves the query's own value in place.
template <typename J>
void readQuery(const J& j, SearchQuery& q) {
  // Thrown as the library's own type error, so it reaches callers like any other wrong type.
  // Without it a number or string would pass as an empty query, since find on a non-object finds
  // nothing.
  if (!j.is_object()) throw Json::type_error::create(302, "a search query must be an object", nullptr);
  if (auto it = j.find("text"); it != j.end() && !it->is_null()) q.text = it->template get<std::string>();
  if (auto it = j.find("clusters"); it != j.end() && !it->is_null())
    q.clusters = it->template get<std::vector<std::string>>();
}

// ---- field reads on one parsed object --------------------------------------------

enum class Got { Absent, Ok, Bad };

// A null value counts as absent. `out` may be used only when the result is Ok.
Got field(element obj, const char* key, element& out) {
  if (!obj.is_object()) return Got::Bad;
  if (obj[key].get(out) != simdjson::SUCCESS) return Got::Absent;
  return out.is_null() ? Got::Absent : Got::Ok;
}

// The view points into the parser's buffer and lasts until the next parse on this thread. When the
// key is absent `out` keeps its old value, so a caller that reuses a variable must clear it first.
Got str(element obj, const char* key, std::string_view& out) {
  element v;
  Got g = field(obj, key, v);
  if (g != Got::Ok) return g;
  if (v.get_string().get(out) != simdjson::SUCCESS) return Got::Bad;
  return Got::Ok;
}

// An optional object; Bad when present but not an object.
Got object(element obj, const char* key, element& out) {
  Got g = field(obj, key, out);
  if (g == Got::Ok && !out.is_object()) return Got::Bad;
  return g;
}

Got array(element obj, const char* key, element& out) {
  Got g = field(obj, key, out);
  if (g == Got::Ok && !out.is_array()) return Got::Bad;
  return g;
}

// By value: ranging over a temporary result's value would outlive it. Callers have
// checked the type; a mismatch gives an empty range.
simdjson::dom::array arrayOf(element e) {
  simdjson::dom::array a;
  if (e.get(a) != simdjson::SUCCESS) return {};
  return a;
}
simdjson::dom::object objectOf(element e) {
  simdjson::dom::object o;
  if (e.get(o) != simdjson::SUCCESS) return {};
  return o;
}

Error badField(const char* what) { return Error(std::string("cannot read the pod: ") + what + " has the wrong type"); }

// Adds one entry per container. A missing list is fine, but one field of the wrong type fails the
// whole pod.
Status readStatuses(element status, const char* key, std::vector<Pod::ContainerStatus>& out) {
  element list;
  Got g = array(status, key, list);
  if (g == Got::Bad) return badField(key);
  if (g == Got::Absent) return Ok();
  for (element cs : arrayOf(list)) {
    if (!cs.is_object()) return badField(key);
    Pod::ContainerStatus s;
    element state;
    g = object(cs, "state", state);
    if (g == Got::Bad) return badField("state");
    if (g == Got::Ok) {
      element w, t;
      g = object(state, "waiting", w);
      if (g == Got::Bad) return badField("state.waiting");
      if (g == Got::Ok) {
        std::string_view r;
        if (str(w, "reason", r) == Got::Bad) return badField("state.waiting.reason");
        // Set even when the waiting state gives no reason: podReason tells a waiting container by
        // this being set at all.
        s.waitingReason = std::string(r);
      }
      g = object(state, "terminated", t);
      if (g == Got::Bad) return badField("state.terminated");
      if (g == Got::Ok) {
        s.terminated = true;
        element code;
        // A missing exit code keeps the default; one that is present must be an integer.
        if (field(t, "exitCode", code) == Got::Ok) {
          if (code.get_int64().get(s.exitCode) != simdjson::SUCCESS) return badField("state.terminated.exitCode");
        }
        std::string_view r;
        if (str(t, "reason", r) == Got::Bad) return badField("state.terminated.reason");
        s.terminatedReason = std::string(r);
      }
    }
    out.push_back(std::move(s));
  }
  return Ok();
}

// Missing parts leave the Pod's defaults, wrong types are errors. Strings are copied out, so the
// Pod outlives the parsed document.
Result<Pod> podFrom(element root) {
  if (!root.is_object()) return Err("cannot read the pod: not an object");
  Pod p;
  element meta, spec, status;
  Got g = object(root, "metadata", meta);
  if (g == Got::Bad) return badField("metadata");
  if (g == Got::Ok) {
    std::string_view d;
    g = str(meta, "deletionTimestamp", d);
    if (g == Got::Bad) return badField("metadata.deletionTimestamp");
    // The presence of the timestamp is what marks the deletion; its value is not looked at.
    p.deleting = g == Got::Ok;
  }
  g = object(root, "spec", spec);
  if (g == Got::Bad) return badField("spec");
  if (g == Got::Ok) {
    std::string_view n;
    if (str(spec, "nodeName", n) == Got::Bad) return badField("spec.nodeName");
    p.nodeName = std::string(n);
  }
  g = object(root, "status", status);
  if (g == Got::Bad) return badField("status");
  if (g == Got::Ok) {
    std::string_view v;
    if (str(status, "phase", v) == Got::Bad) return badField("status.phase");
    p.phase = std::string(v);
    // Needed because str leaves `v` alone when the key is absent: a pod with phase "Running" and
    // no reason would otherwise get "Running" as its reason.
    v = {};
    if (str(status, "reason", v) == Got::Bad) return badField("status.reason");
    p.reason = std::string(v);
    TW_TRY(readStatuses(status, "initContainerStatuses", p.initContainerStatuses));
    TW_TRY(readStatuses(status, "containerStatuses", p.containerStatuses));
    element conds;
    g = array(status, "conditions", conds);
    if (g == Got::Bad) return badField("status.conditions");
    if (g == Got::Ok) {
      for (element c : arrayOf(conds)) {
        if (!c.is_object()) return badField("status.conditions");
        Pod::Condition pc;
        // Declared inside the loop, so a field missing here is empty and not left over from the
        // previous condition.
        std::string_view t, s, r;
        if (str(c, "type", t) == Got::Bad || str(c, "status", s) == Got::Bad ||
            str(c, "reason", r) == Got::Bad)
          return badField("status.conditions");
        pc.type = std::string(t);
        pc.status = std::string(s);
        pc.reason = std::string(r);
        p.conditions.push_back(std::move(pc));
      }
    }
  }
  return p;
}

// The pod template's path of a kind; empty for kinds without images.
std::vector<const char*> templatePath(std::string_view kind) {
  if (kind == "Pod") return {"spec"};
  if (kind == "Deployment" || kind == "StatefulSet" || kind == "DaemonSet")
    return {"spec", "template", "spec"};
  // A CronJob wraps a job around the pod template, hence two steps more than a Deployment.
  if (kind == "CronJob") return {"spec", "jobTemplate", "spec", "template", "spec"};
  return {};
}

// Calls `add` with a view that lasts until the next parse, so callers copy or intern it. Unlike
// podFrom it passes over wrong types silently.
template <typename Add>
void imagesFrom(std::string_view kind, element root, Add add) {
  auto path = templatePath(kind);
  if (path.empty()) return;
  element at = root;
  for (const char* step : path) {
    element next;
    if (object(at, step, next) != Got::Ok) return;
    at = next;
  }
  // Init containers come first, and an image used twice is reported twice.
  for (const char* key : {"initContainers", "containers"}) {
    element list;
    if (array(at, key, list) != Got::Ok) continue;
    for (element c : arrayOf(list)) {
      if (!c.is_object()) continue;
      std::string_view image;
      if (str(c, "image", image) == Got::Ok) add(image);
    }
  }
}

// A simdjson parser owns the document it parsed, and the next parse overwrites it. No element or
// view may be kept across a second parse on the same thread; other threads have their own parser.
simdjson::dom::parser& parser() {
  thread_local simdjson::dom::parser p;
  return p;
}

std::string joined(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Accepts exactly 16 lower-case hex digits; upper case is refused.
bool validClusterID(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

void from_json(const Json& j, SearchQuery& q) { readQuery(j, q); }
void from_json(const OrderedJson& j, SearchQuery& q) { readQuery(j, q); }

void to_json(OrderedJson& j, const SearchHit& h) {
  j = OrderedJson::object();
  j["cluster"] = h.cluster;
  j["clusterName"] = h.clusterName;
  j["gvr"] = OrderedJson{{"group", h.gvr.group}, {"version", h.gvr.version}, {"resource", h.gvr.resource}};
  j["kind"] = h.kind;
  j["namespace"] = h.ns;
  j["name"] = h.name;
  // Detail and error are left out when empty; the other fields are present in each hit, blank or
  // not.
  if (!h.detail.empty()) j["detail"] = h.detail;
  if (!h.error.empty()) j["error"] = h.error;
}

// ---- the query ---------------------------------------------------------------------

parsedQuery parseQuery(std::string_view text) {
  // For example, "Web k:Deploy app=api" gives the word "web", the kind "deploy" and the label app
  // with value "api".
  parsedQuery q;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) i++;
    size_t b = i;
    while (i < text.size() && !isSpace(text[i])) i++;
    // Blanks at the end of the text leave no token, and the loop stops here instead of adding an
    // empty word.
    if (b == i) break;
    std::string_view tok = text.substr(b, i - b);
    // Colons are tried before "=", so "l:app=web" is a label filter. Only the first colon splits:
    // "img:repo/app:1.2" has the value "repo/app:1.2".
    if (size_t colon = tok.find(':'); colon != std::string_view::npos) {
      std::string key = lowerASCII(tok.substr(0, colon));
      std::string_view value = tok.substr(colon + 1);
      if (key == "k" || key == "kind") {
        q.kinds.push_back(lowerASCII(value));
      } else if (key == "l" || key == "label") {
        // "l:app=web" asks for that value, "l:app" only for the label to be there; matchObject
        // reads a label without a value that way.
        size_t eq = value.find('=');
        if (eq == std::string_view::npos)
          q.labels[std::string(value)] = "";
        else
          q.labels[std::string(value.substr(0, eq))] = std::string(value.substr(eq + 1));
      } else if (key == "is") {
        // The value is compared as typed. One that is not listed here adds no filter, and the
        // token is not searched as a word either.
        if (value == "failing" || value == "broken" || value == "unhealthy") q.failing = true;
        if (value == "crashloop" || value == "crashing") q.status = "crashloop";
      } else if (key == "ns" || key == "namespace") {
        // Kept in its case because matchObject compares namespaces exactly. A second "ns:"
        // replaces the first, while kinds and images add up.
        q.ns = std::string(value);
      } else if (key == "img" || key == "image") {
        q.images.push_back(lowerASCII(value));
      } else if (key == "node") {
        q.node = lowerASCII(value);
      } else if (key == "status") {
        q.status = lowerASCII(value);
      } else {
        // An unknown key is no error: the whole token, colon included, becomes a word to look for.
        q.words.push_back(lowerASCII(tok));
      }
      continue;
    }
    // A token that starts with "=" has no label key and is treated as a word.
    if (size_t eq = tok.find('='); eq != std::string_view::npos && eq > 0) {
      q.labels[std::string(tok.substr(0, eq))] = std::string(tok.substr(eq + 1));
      continue;
    }
    q.words.push_back(lowerASCII(tok));
  }
  return q;
}

// Kinds named in the query decide alone, whatever the other filters say. They are in lower case
// from parseQuery, as the short names in searchKinds are.
bool parsedQuery::wantsKind(std::string_view kind, const std::vector<std::string>& shortNames) const {
  if (!kinds.empty()) {
    for (const auto& k : kinds) {
      if (std::find(shortNames.begin(), shortNames.end(), k) != shortNames.end()) return true;
      if (equalFold(k, kind)) return true;
    }
    return false;
  }
  // matchObject tests these filters on pods only; another kind let through here would ignore them
  // and match too much.
  if (failing || !status.empty() || !node.empty()) return kind == "Pod";
  if (images.empty()) return true;
  // These are the kinds templatePath knows. Keep the two in step, or an image search will skip a
  // kind or fetch one that has no images.
  return kind == "Pod" || kind == "Deployment" || kind == "StatefulSet" || kind == "DaemonSet" ||
         kind == "CronJob";
}

// The order matters: a cluster is searched in this order and stops at its hit limit, so earlier
// rows get their hits in first. SearchCache::list also uses the table to find the kind of a
// resource.
const std::vector<SearchKind>& searchKinds() {
  static const std::vector<SearchKind> kinds = {
      {{"", "v1", "pods"}, "Pod", {"pod", "pods", "po"}},
      {{"apps", "v1", "deployments"}, "Deployment", {"deployment", "deployments", "deploy"}},
      {{"apps", "v1", "statefulsets"}, "StatefulSet", {"statefulset", "statefulsets", "sts"}},
      {{"apps", "v1", "daemonsets"}, "DaemonSet", {"daemonset", "daemonsets", "ds"}},
      {{"batch", "v1", "cronjobs"}, "CronJob", {"cronjob", "cronjobs", "cj"}},
      {{"", "v1", "services"}, "Service", {"service", "services", "svc"}},
      {{"networking.k8s.io", "v1", "ingresses"}, "Ingress", {"ingress", "ingresses", "ing"}},
      {{"", "v1", "configmaps"}, "ConfigMap", {"configmap", "configmaps", "cm"}},
      {{"", "v1", "nodes"}, "Node", {"node", "nodes", "no"}},
      {{"", "v1", "namespaces"}, "Namespace", {"namespace", "namespaces", "ns"}},
  };
  return kinds;
}

bool badWaitingReason(std::string_view r) {
  // std::less<> allows a lookup by string_view without building a string.
  static const std::set<std::string, std::less<>> bad = {
      "CrashLoopBackOff", "ImagePullBackOff",         "ErrImagePull",     "InvalidImageName",
      "CreateContainerConfigError", "CreateContainerError", "RunContainerError"};
  return bad.count(r) > 0;
}

// ---- pods and images ---------------------------------------------------------------

Result<Pod> podOf(std::string_view json) {
  // simdjson reads a few bytes past the end of its input, so the text is copied into a buffer with
  // that padding.
  simdjson::padded_string text(json);
  element root;
  if (parser().parse(text).get(root) != simdjson::SUCCESS) return Err("cannot read the pod: not JSON");
  return podFrom(root);
}

Result<Pod> podOf(const kube::KubeObject& o) { return podOf(o.text()); }

// Returns a short state and whether it counts as failing. The first finding wins: deletion, init
// containers, containers, then the phase. A pod in phase Running with a container waiting in
// CrashLoopBackOff gives {"CrashLoopBackOff", true}.
std::pair<std::string, bool> podReason(const Pod& pod) {
  // Comes before the containers, so their exit codes do not make a pod that is being deleted count
  // as failing.
  if (pod.deleting) return {"Terminating", false};
  for (const auto* list : {&pod.initContainerStatuses, &pod.containerStatuses}) {
    for (const auto& s : *list) {
      // PodInitializing only says that the init containers are not done yet, so the search goes on
      // for a more telling state.
      if (s.waitingReason && *s.waitingReason != "PodInitializing")
        return {*s.waitingReason, badWaitingReason(*s.waitingReason)};
      if (s.terminated && s.exitCode != 0 && pod.phase != "Succeeded") {
        if (!s.terminatedReason.empty()) return {s.terminatedReason, true};
        // With no reason given, exit code 137 reads "ExitCode:137".
        return {"ExitCode:" + std::to_string(s.exitCode), true};
      }
    }
  }
  if (pod.phase == "Failed") return {pod.reason.empty() ? "Failed" : pod.reason, true};
  if (pod.phase == "Pending") {
    for (const auto& c : pod.conditions)
      if (c.type == "PodScheduled" && c.reason == "Unschedulable") return {"Unschedulable", true};
    return {"Pending", false};
  }
  if (pod.phase == "Running") {
    // The first Ready condition decides. A running pod without one is reported as not ready.
    for (const auto& c : pod.conditions)
      if (c.type == "Ready") return c.status == "True" ? std::pair<std::string, bool>{"Running", false}
                                                       : std::pair<std::string, bool>{"Running, not ready", true};
    return {"Running, not ready", true};
  }
  return {pod.phase, false};
}

// The same walk as imagesFrom on the other JSON type; both must list images in the same order.
std::vector<std::string> imagesOf(std::string_view kind, const Json& object) {
  std::vector<std::string> out;
  auto path = templatePath(kind);
  if (path.empty() || !object.is_object()) return out;
  const Json* at = &object;
  for (const char* step : path) {
    auto it = at->find(step);
    if (it == at->end() || !it->is_object()) return out;
    at = &*it;
  }
  for (const char* key : {"initContainers", "containers"}) {
    auto it = at->find(key);
    if (it == at->end() || !it->is_array()) continue;
    for (const auto& c : *it) {
      if (!c.is_object()) continue;
      auto im = c.find("image");
      if (im != c.end() && im->is_string()) out.push_back(im->get<std::string>());
    }
  }
  return out;
}

std::vector<std::string> imagesOf(std::string_view kind, const kube::KubeObject& object) {
  std::vector<std::string> out;
  // Kinds without images return before the cost of copying and parsing the text.
  if (templatePath(kind).empty()) return out;
  simdjson::padded_string text(object.text());
  element root;
  if (parser().parse(text).get(root) != simdjson::SUCCESS) return out;
  imagesFrom(kind, root, [&](std::string_view s) { out.emplace_back(s); });
  return out;
}

// ---- the cache's records -----------------------------------------------------------

searchItems::Str searchItems::append(std::string_view s) {
  // The offset is taken before the text is added. Offsets stay right when the arena grows and
  // moves, which pointers would not; being 32 bits wide, they need the arena to stay below 4 GiB.
  Str r{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(s.size())};
  arena_.append(s);
  return r;
}

// Stores a repeated text once: a thousand pods in namespace "shop" share four bytes. Names go
// through append, as they seldom repeat. The pool keeps its own copy of each key because the arena
// may move.
searchItems::Str searchItems::intern(std::string_view s) {
  if (s.empty()) return {};
  if (auto it = pool_.find(s); it != pool_.end()) return it->second;
  Str r = append(s);
  pool_.emplace(std::string(s), r);
  return r;
}

void searchItems::add(std::string_view kind, const kube::KubeObject& o) {
  simdjson::padded_string text(o.text());
  element root;
  // An object that does not parse still gets an item, so the caller's index holds and it can be
  // found by name and namespace.
  if (parser().parse(text).get(root) != simdjson::SUCCESS) {
    Item it;
    it.name = append(o.name());
    it.ns = intern(o.namespace_());
    // Equal start and end make an empty range.
    it.labels = it.labelsEnd = static_cast<uint32_t>(labelPairs_.size());
    it.images = it.imagesEnd = static_cast<uint32_t>(imageList_.size());
    items_.push_back(it);
    return;
  }
  addParsed(kind, o.name(), o.namespace_(), root);
}

// Parses in place without a copy, so the caller must leave kListItemPadding readable bytes behind
// the text. What is kept is copied into the arena before returning.
Status searchItems::addItem(std::string_view kind, std::string_view text) {
  static_assert(kube::kListItemPadding >= simdjson::SIMDJSON_PADDING);
  element root;
  if (auto e = parser().parse(text.data(), text.size(), false).get(root))
    return Error(std::string("invalid list item: ") + simdjson::error_message(e));
  if (!root.is_object()) return Err("invalid list item: not an object");
  // The name and namespace as the list's objects have them: a later key wins, and a
  // value that is not a string counts as none.
  std::string_view name, ns;
  element meta;
  if (object(root, "metadata", meta) == Got::Ok) {
    // A loop instead of str(), because simdjson's lookup by key stops at the first match.
    for (auto kv : objectOf(meta)) {
      std::string_view* dst = kv.key == "name" ? &name : kv.key == "namespace" ? &ns : nullptr;
      if (!dst) continue;
      if (kv.value.get_string().get(*dst) != simdjson::SUCCESS) *dst = {};
    }
  }
  addParsed(kind, name, ns, root);
  return Ok();
}

void searchItems::addParsed(std::string_view kind, std::string_view name, std::string_view ns,
                            const element& root) {
  Item it;
  it.name = append(name);
  it.ns = intern(ns);
  // An item's labels are the range from `labels` up to `labelsEnd` in one shared vector. If that
  // holds 5 pairs and this object has 2, the range is 5 to 7. Images work the same way.
  it.labels = static_cast<uint32_t>(labelPairs_.size());
  element meta, labels;
  if (object(root, "metadata", meta) == Got::Ok && object(meta, "labels", labels) == Got::Ok) {
    for (auto kv : objectOf(labels)) {
      std::string_view v;
      // A label whose value is not a string is skipped and the others are kept.
      if (kv.value.get_string().get(v) != simdjson::SUCCESS) continue;
      labelPairs_.emplace_back(intern(kv.key), intern(v));
    }
  }
  it.labelsEnd = static_cast<uint32_t>(labelPairs_.size());
  it.images = static_cast<uint32_t>(imageList_.size());
  imagesFrom(kind, root, [&](std::string_view s) { imageList_.push_back(intern(s)); });
  it.imagesEnd = static_cast<uint32_t>(imageList_.size());
  // The pod's state is worked out now, because the object itself is not kept. A pod that cannot be
  // read stays in the list without the pod mark, and matchObject then passes it over.
  if (kind == "Pod") {
    auto pod = podFrom(root);
    if (pod) {
      auto [reason, failing] = podReason(*pod);
      it.pod = true;
      it.failing = failing;
      it.reason = intern(reason);
      it.node = intern(pod->nodeName);
    }
  }
  items_.push_back(it);
}

void searchItems::append(const searchItems& other) {
  // The other's strings go over as one block; only their offsets move.
  auto off = static_cast<uint32_t>(arena_.size());
  auto pairs = static_cast<uint32_t>(labelPairs_.size()), images = static_cast<uint32_t>(imageList_.size());
  // With 100 bytes already in the arena, a string at offset 7 moves to 107. An empty one keeps the
  // default form, as intern gives it.
  auto moved = [off](Str s) { return s.len ? Str{s.off + off, s.len} : Str{}; };
  arena_.append(other.arena_);
  for (const auto& [k, v] : other.labelPairs_) labelPairs_.emplace_back(moved(k), moved(v));
  for (Str s : other.imageList_) imageList_.push_back(moved(s));
  for (Item it : other.items_) {
    it.name = moved(it.name);
    it.ns = moved(it.ns);
    it.reason = moved(it.reason);
    it.node = moved(it.node);
    // Ranges shift by the number of pairs and images held before the other list was added, so
    // those counts are taken before anything is copied.
    it.labels += pairs;
    it.labelsEnd += pairs;
    it.images += images;
    it.imagesEnd += images;
    items_.push_back(it);
  }
}

searchItems searchItems::joined(const std::vector<const searchItems*>& parts) {
  searchItems all;
  // Sizes are added up first so that each buffer is allocated once and not regrown for each part.
  size_t arena = 0, items = 0, pairs = 0, images = 0;
  for (const auto* p : parts) {
    arena += p->arena_.size();
    items += p->items_.size();
    pairs += p->labelPairs_.size();
    images += p->imageList_.size();
  }
  all.arena_.reserve(arena);
  all.items_.reserve(items);
  all.labelPairs_.reserve(pairs);
  all.imageList_.reserve(images);
  for (const auto* p : parts) all.append(*p);
  return all;
}

// Call this after the last add. The pool only serves to find repeats while adding, and its copies
// of the strings are dropped here; the items stay readable.
void searchItems::shrink() {
  pool_.clear();
  arena_.shrink_to_fit();
  items_.shrink_to_fit();
  labelPairs_.shrink_to_fit();
  imageList_.shrink_to_fit();
}

// The views point into the arena, so they last only while the list lives and nothing is added to
// it.
std::vector<std::pair<std::string_view, std::string_view>> searchItems::labels(const Item& it) const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (uint32_t i = it.labels; i < it.labelsEnd; i++)
    out.emplace_back(str(labelPairs_[i].first), str(labelPairs_[i].second));
  return out;
}

std::vector<std::string_view> searchItems::images(const Item& it) const {
  std::vector<std::string_view> out;
  for (uint32_t i = it.images; i < it.imagesEnd; i++) out.push_back(str(imageList_[i]));
  return out;
}

// Counts reserved capacity, which is what the memory really costs. The pool is left out; it is
// empty in a list made by joined.
size_t searchItems::bytes() const {
  return sizeof(*this) + arena_.capacity() + items_.capacity() * sizeof(Item) +
         labelPairs_.capacity() * sizeof(labelPairs_[0]) + imageList_.capacity() * sizeof(Str);
}

// ---- matching ----------------------------------------------------------------------

std::pair<std::string, bool> matchObject(std::string_view kind, const searchItems& items, size_t i,
                                         const parsedQuery& q) {
  const auto& it = items.item(i);
  std::string_view name = items.str(it.name), ns = items.str(it.ns);
  // Each word must appear in the name or the namespace, so "web shop" finds web in namespace shop.
  // Filters are combined with and: the first that fails ends the test.
  for (const auto& w : q.words)
    if (!containsFold(name, w) && !containsFold(ns, w)) return {"", false};
  if (!q.ns.empty() && ns != q.ns) return {"", false};
  if (!q.labels.empty()) {
    auto labels = items.labels(it);
    for (const auto& [k, v] : q.labels) {
      // Label keys and values are compared exactly, with their case.
      auto found = std::find_if(labels.begin(), labels.end(), [&](const auto& p) { return p.first == k; });
      if (found == labels.end()) return {"", false};
      if (!v.empty() && found->second != v) return {"", false};
    }
  }
  auto images = items.images(it);
  for (const auto& term : q.images) {
    // Each image term needs some image that contains it, but two terms may be met by two different
    // containers.
    bool any = std::any_of(images.begin(), images.end(), [&](std::string_view im) { return containsFold(im, term); });
    if (!any) return {"", false};
  }
  if (kind == "Pod") {
    if (!it.pod) return {"", false};
    std::string_view node = items.str(it.node), reason = items.str(it.reason);
    if (!q.node.empty() && !containsFold(node, q.node)) return {"", false};
    if (q.failing && !it.failing) return {"", false};
    if (!q.status.empty()) {
      // "crashloop" stands for exactly one reason. Other statuses match part of it: "status:image"
      // finds both ErrImagePull and ImagePullBackOff.
      if (q.status == "crashloop") {
        if (lowerASCII(reason) != "crashloopbackoff") return {"", false};
      } else if (!containsFold(reason, q.status)) {
        return {"", false};
      }
    }
    // Reads like "Running · node-1"; images follow only when the query asked for one.
    std::string detail(reason);
    if (!node.empty()) detail += " · " + std::string(node);
    if (!q.images.empty()) detail += " · " + joined(images, ", ");
    return {detail, true};
  }
  if (kind == "Deployment" || kind == "StatefulSet" || kind == "DaemonSet" || kind == "CronJob")
    return {joined(images, ", "), true};
  return {"", true};
}

std::pair<std::string, bool> matchObject(std::string_view kind, const kube::KubeObject& o,
                                         const parsedQuery& q) {
  // Builds a list of one, so a single object is judged by the same rules as a cached list.
  searchItems one;
  one.add(kind, o);
  return matchObject(kind, one, 0, q);
}

// ---- the cache ---------------------------------------------------------------------

Result<std::shared_ptr<const searchItems>> SearchCache::list(const CallContext& ctx, Kube& kube,
                                                             const std::string& id,
                                                             const kube::GVR& gvr) {
  // The version is not part of the key. Pods give "<id>|/pods", as their group is empty.
  std::string key = id + "|" + gvr.group + "/" + gvr.resource;
  {
    // The lock covers the lookup and not the listing below, so a slow cluster does not hold up
    // searches of others. The shared pointer keeps a list alive for its readers after the entry is
    // replaced.
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && kube.clock().now() - it->second.at < kFresh) return it->second.items;
  }
  // Stays empty for a resource outside the table; such items get names and labels but no images or
  // pod state.
  std::string kind;
  for (const auto& k : searchKinds())
    if (k.gvr.group == gvr.group && k.gvr.resource == gvr.resource) kind = k.kind;
  TW_ASSIGN(ConnPtr c, kube.connections().conn(id));
  auto items = std::make_shared<searchItems>();
  // The items are read where the list reader finds them, a batch per worker, so no
  // object is written and no text parsed twice; the batches join in list order.
  std::mutex partsMu;
  std::vector<std::pair<size_t, searchItems>> parts;
  kube::ListOptions opts;
  opts.onItems = [&](size_t first, const std::vector<std::string_view>& texts) -> Status {
    // Each batch fills its own list without the lock, which is held only to hand it over. One item
    // that cannot be read fails the batch.
    searchItems part;
    for (auto t : texts) TW_TRY(part.addItem(kind, t));
    part.shrink();
    std::lock_guard lk(partsMu);
    parts.emplace_back(first, std::move(part));
    return Ok();
  };
  auto l = c->dyn->list(ctx, gvr, "", opts);
  if (!l) {
    // An opened snapshot knows only the kinds its file lists: the others are empty.
    if (!(c->isSnapshot() && kube::isNotFound(l.error()))) return l.error();
  } else {
    // Workers finish in any order, so batches are sorted by the index of their first item.
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const searchItems*> inOrder;
    size_t next = 0;
    for (const auto& [first, part] : parts) {
      // Each batch must start where the one before ended: after a batch at 0 with 500 items the
      // next must start at 500, or part of the list is missing.
      if (first != next) return Err("invalid list: items were lost");
      next += part.size();
      inOrder.push_back(&part);
    }
    *items = searchItems::joined(inOrder);
  }
  std::shared_ptr<const searchItems> out = items;
  std::lock_guard lk(mu_);
  // Freshness counts from the end of the listing. Failures have returned earlier and are not
  // stored, so the next search tries again.
  entries_[key] = cachedList{kube.clock().now(), out};
  return out;
}

size_t SearchCache::bytes() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [k, e] : entries_) n += k.size() + (e.items ? e.items->bytes() : 0);
  return n;
}

SearchCache& searchCache() {
  static SearchCache* cache = new SearchCache();  // lives to the end of the process
  return *cache;
}

// ---- the search --------------------------------------------------------------------

std::vector<SearchHit> Kube::searchCluster(const CallContext& ctx, const std::string& id,
                                           const parsedQuery& q) {
  // The limit is per cluster, not for the whole search.
  constexpr size_t kMaxHits = 300;
  std::string name = clusters_.name(id);
  // One time limit covers all kinds of this cluster together.
  auto dctx = ctx.withTimeout(searchTimeout);
  SearchCache& cache = testSearchCache ? *testSearchCache : searchCache();
  std::vector<SearchHit> hits;
  std::optional<Error> failure;
  for (const auto& row : searchKinds()) {
    if (!q.wantsKind(row.kind, row.shortNames)) continue;
    auto items = cache.list(dctx, *this, id, row.gvr);
    if (!items) {
      // Keeps the first failure only. A kind the user may not list is passed over without an
      // error, so limited rights still give the hits they allow.
      if (!failure && items.error().text().find("forbidden") == std::string::npos) failure = items.error();
      // Once the context is over, the remaining kinds could not be listed either.
      if (dctx.cancelled()) break;
      continue;
    }
    const searchItems& list = **items;
    for (size_t i = 0; i < list.size(); i++) {
      auto [detail, matched] = matchObject(row.kind, list, i, q);
      if (!matched) continue;
      const auto& it = list.item(i);
      hits.push_back(SearchHit{id, name, row.gvr, row.kind, std::string(list.str(it.ns)),
                               std::string(list.str(it.name)), std::move(detail), ""});
      if (hits.size() == kMaxHits) return hits;
    }
  }
  // Hits win over a failure: the error is reported only when there is nothing else to show for
  // this cluster.
  if (!hits.empty() || !failure) return hits;
  SearchHit err;
  err.cluster = id;
  err.clusterName = name;
  err.error = friendlyError(*failure);
  return {err};
}

Status Kube::search(const CallContext& ctx, const std::string& text, std::vector<std::string> ids,
                    const std::function<void(std::vector<SearchHit>)>& send) {
  // Without ids, the clusters that are not hidden are searched. A hidden one has to be named.
  if (ids.empty()) {
    auto listed = clusters_.List(ctx);
    if (listed)
      for (const auto& c : listed->clusters)
        if (!c.hidden) ids.push_back(c.id);
  }
  // One task, and one batch, per cluster.
  std::vector<std::string> unique;
  // Drops repeats and keeps the first of each, so a cluster named twice is neither searched nor
  // reported twice.
  for (auto& id : ids)
    if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(std::move(id));
  parsedQuery q = parseQuery(text);
  std::mutex sendMu;
  // Threads call `send` one at a time, so it needs no lock of its own. Empty batches and those
  // ready after a cancel are dropped.
  auto deliver = [&](std::vector<SearchHit> hits) {
    std::lock_guard lk(sendMu);
    if (!hits.empty() && !ctx.cancelled()) send(std::move(hits));
  };
  std::vector<std::thread> tasks;
  tasks.reserve(unique.size());
  for (const auto& id : unique) {
    if (!validClusterID(id)) {
      // A malformed id answers with an error hit in place of a name, and the other clusters are
      // still searched.
      deliver({SearchHit{id, id, {}, "", "", "", "", quote(id) + " is not a cluster id"}});
      continue;
    }
    // The id is copied into the task; the rest is taken by reference and relies on the join below.
    tasks.emplace_back([&, id] {
      // An exception that left a thread would end the whole process, so it is logged and costs
      // only this cluster's hits.
      try {
        deliver(searchCluster(ctx, id, q));
      } catch (const std::exception& e) {
        logLine("search", e.what());
      }
    });
  }
  // The tasks use the query, the mutex and `deliver` from this frame, so it must not return before
  // they end.
  for (auto& t : tasks) t.join();
  return Ok();
}

Status Kube::Search(const CallContext& ctx, SearchQuery query,
                    ChannelPtr<std::vector<SearchHit>> out) {
  // Returns when all clusters are done. The result of a channel send is ignored, so a failed send
  // does not stop the search.
  return search(ctx, query.text, std::move(query.clusters),
                [&](std::vector<SearchHit> hits) { (void)out->send(ctx, std::move(hits)); });
}

}  // namespace tw
