/*
 * Works out what else an action on one cluster object affects, and serves that analysis to the
 * page and to incident reports. impactOf checks the request, then hands it to one rule set of a
 * fresh Impact and returns the findings sorted. The rule sets draw on podsIn, which lists a
 * namespace once and reduces each pod through podFacts, and on workload, which picks the pods a
 * selector matches. Pods are passed around as pointers into the cache of that Impact, so they must
 * not outlive it. Optional reads that fail are collected in unread and become one closing finding.
 */
#include "safety/impact.h"

#include <algorithm>

#include <simdjson.h>

#include "platform/kube/quantity.h"

namespace tw {

namespace safety {
namespace {

namespace dom = simdjson::dom;

const kube::GVR kPods{"", "v1", "pods"};

// simdjson's get() returns an error code, so a true condition means failure throughout these
// helpers. A missing key, a value that is no string and an element that is no object all give "".
// The text is copied because the view points into the parser's buffers, which the next parse
// reuses.
std::string str(dom::element e, const char* key) {
  std::string_view s;
  if (e[key].get_string().get(s)) return "";
  return std::string(s);
}

// Reads a name one level down, such as configMapRef.name; a missing outer object gives "", which
// callers treat as no reference.
std::string str2(dom::element e, const char* a, const char* b) {
  dom::element x;
  if (e[a].get(x)) return "";
  return str(x, b);
}

// Entries whose value is not a string are dropped and the rest kept; anything but an object gives
// an empty map.
kube::Labels stringMap(dom::element e) {
  kube::Labels out;
  dom::object o;
  if (e.get_object().get(o)) return out;
  for (auto [k, v] : o) {
    std::string_view s;
    if (v.get_string().get(s)) continue;
    out.emplace(std::string(k), std::string(s));
  }
  return out;
}

// A quantity at e[key] (a text, or a plain number) scaled: -3 millis, 0 units.
__int128 quantityAt(dom::element e, const char* key, int exp10) {
  // With exp10 = -3 the text "250m" gives 250 and "2" gives 2000; with exp10 = 0 "1Ki" gives 1024.
  // A missing or unparsable quantity counts as 0, so it adds nothing to the pod's sum.
  dom::element v;
  if (e[key].get(v)) return 0;
  std::string text;
  std::string_view s;
  if (!v.get_string().get(s)) text = s;
  else if (v.is_int64()) text = std::to_string(int64_t(v));
  else if (v.is_uint64()) text = std::to_string(uint64_t(v));
  else return 0;
  auto q = kube::Quantity::parse(text);
  return q ? q->scaledValue(exp10) : 0;
}

// Adds the ConfigMaps and Secrets that one container list takes its environment from: envFrom
// names whole objects, env names single keys through valueFrom. The targets are sets, so a name
// used by several containers or volumes is held once.
void containerRefs(dom::element spec, const char* list, Pod& p) {
  dom::array cs;
  if (spec[list].get_array().get(cs)) return;
  for (dom::element c : cs) {
    dom::array ef;
    if (!c["envFrom"].get_array().get(ef))
      for (dom::element e : ef) {
        if (auto n = str2(e, "configMapRef", "name"); !n.empty()) p.configMaps.insert(n);
        if (auto n = str2(e, "secretRef", "name"); !n.empty()) p.secrets.insert(n);
      }
    dom::array env;
    if (!c["env"].get_array().get(env))
      for (dom::element e : env) {
        dom::element vf;
        // A variable with a literal value has no valueFrom and refers to nothing.
        if (e["valueFrom"].get(vf)) continue;
        if (auto n = str2(vf, "configMapKeyRef", "name"); !n.empty()) p.configMaps.insert(n);
        if (auto n = str2(vf, "secretKeyRef", "name"); !n.empty()) p.secrets.insert(n);
      }
  }
}

}  // namespace

// Each section is read on its own, so a missing or malformed part leaves its fields at their
// defaults and the others are still filled.
Pod podFacts(const kube::KubeObject& o) {
  Pod p;
  p.ns = o.namespace_();
  p.name = o.name();
  // One parser per thread reuses its buffers across a long pod list. The next parse on the thread
  // invalidates doc, so whatever goes into p has to be an owned copy.
  thread_local dom::parser parser;
  dom::element doc;
  // Unreadable text (never sent by a server) leaves only the identity.
  if (parser.parse(o.text()).get(doc)) return p;
  dom::element md, spec, status;
  if (!doc["metadata"].get(md)) {
    dom::element x;
    if (!md["labels"].get(x)) p.labels = stringMap(x);
    if (!md["annotations"].get(x)) {
      dom::object a;
      if (!x.get_object().get(a)) {
        dom::element m;
        // Only the presence of the annotation counts; its value is not looked at.
        p.mirror = !a["kubernetes.io/config.mirror"].get(m);
      }
    }
    if (!md["deletionTimestamp"].get(x)) p.deleting = !x.is_null();
    dom::array refs;
    if (!md["ownerReferences"].get_array().get(refs))
      for (dom::element r : refs) {
        bool c = false;
        // Owners without controller: true are passed over and the first one that has it wins. With
        // no such owner both controller fields stay unset, which differs from being empty.
        if (r["controller"].get_bool().get(c) || !c) continue;
        p.controllerKind = str(r, "kind");
        p.controllerName = str(r, "name");
        break;
      }
  }
  if (!doc["spec"].get(spec)) {
    p.nodeName = str(spec, "nodeName");
    dom::element x;
    if (!spec["nodeSelector"].get(x)) p.nodeSelector = stringMap(x);
    dom::array vols;
    if (!spec["volumes"].get_array().get(vols))
      for (dom::element v : vols) {
        dom::element t;
        if (!v["emptyDir"].get(t)) p.emptyDir = true;
        if (!v["persistentVolumeClaim"].get(t)) p.claims.push_back(str(t, "claimName"));
        if (auto n = str2(v, "configMap", "name"); !n.empty()) p.configMaps.insert(n);
        // A plain secret volume names its object in secretName, while a secret inside a projected
        // volume uses name.
        if (auto n = str2(v, "secret", "secretName"); !n.empty()) p.secrets.insert(n);
        dom::array srcs;
        // The chained lookup carries an error along, so a volume without projected fails here just
        // like one without sources.
        if (!v["projected"]["sources"].get_array().get(srcs))
          for (dom::element s : srcs) {
            if (auto n = str2(s, "configMap", "name"); !n.empty()) p.configMaps.insert(n);
            if (auto n = str2(s, "secret", "name"); !n.empty()) p.secrets.insert(n);
          }
      }
    dom::array ips;
    if (!spec["imagePullSecrets"].get_array().get(ips))
      for (dom::element s : ips)
        if (auto n = str(s, "name"); !n.empty()) p.secrets.insert(n);
    // Init containers count for references, but the request sums below take spec.containers alone.
    containerRefs(spec, "initContainers", p);
    containerRefs(spec, "containers", p);
    dom::array cs;
    if (!spec["containers"].get_array().get(cs))
      for (dom::element c : cs) {
        dom::element req;
        if (c["resources"]["requests"].get(req)) continue;
        // Containers add up: requests of 250m and 500m CPU make p.cpu 750.
        p.cpu += quantityAt(req, "cpu", -3);
        p.mem += quantityAt(req, "memory", 0);
      }
  }
  if (!doc["status"].get(status)) p.phase = str(status, "phase");
  return p;
}

std::pair<__int128, __int128> requestsOf(const Pod& pod) { return {pod.cpu, pod.mem}; }

int64_t podsOfBudget(const Json& budget, const Pods& pods) {
  const Json* sel = nullptr;
  if (budget.contains("spec") && budget["spec"].is_object() && budget["spec"].contains("selector"))
    sel = &budget["spec"]["selector"];
  // Kept apart from the empty selector: an absent one stops here with 0, while {} goes on and
  // matches every pod of the namespace.
  if (!sel) return 0;
  auto s = kube::selectorFromObject(*sel);
  if (!s || s->selectsNothing()) return 0;
  std::string ns;
  if (budget.contains("metadata") && budget["metadata"].is_object())
    ns = budget["metadata"].value("namespace", "");
  int64_t n = 0;
  for (const Pod* p : pods)
    if (p->ns == ns && s->matches(p->labels)) n++;
  return n;
}

// Each selector pair must be on the node with exactly the same value: disk=ssd fails on a node
// with disk=hdd or with no disk label. Extra node labels do not matter.
bool fitsSelector(const Pod& pod, const std::optional<kube::Labels>& nodeLabels) {
  if (pod.nodeSelector.empty() || !nodeLabels) return true;
  for (const auto& [k, v] : pod.nodeSelector) {
    auto it = nodeLabels->find(k);
    if (it == nodeLabels->end() || it->second != v) return false;
  }
  return true;
}

void Impact::add(std::string severity, std::string text, std::string kind, std::string ns,
                 std::string name) {
  items.push_back({std::move(severity), std::move(text), std::move(kind), std::move(ns), std::move(name)});
}

// The returned pointer stays good as further namespaces are read, because std::map does not move
// its elements on insertion. The cache goes by the exact key: a list held under "" does not answer
// a later call for "shop". A failed list is not cached.
Result<const std::vector<Pod>*> Impact::podsIn(const std::string& ns) {
  if (auto it = pods_.find(ns); it != pods_.end()) return &it->second;
  TW_ASSIGN(kube::ObjectList list, cs_.list(ctx_, kPods, ns));
  std::vector<Pod> pods;
  pods.reserve(list.items.size());
  // The facts are taken before the move below empties list.items. Both vectors keep list order,
  // and workload relies on that to pair them by index.
  for (const auto& o : list.items) pods.push_back(podFacts(o));
  if (keepObjects) objects_[ns] = std::move(list.items);
  return &(pods_[ns] = std::move(pods));
}

Result<Workload> Impact::workload(const std::string& kind, const std::string& ns,
                                  const std::string& name) {
  static const std::map<std::string, kube::GVR> kKinds = {
      {"Deployment", {"apps", "v1", "deployments"}},
      {"StatefulSet", {"apps", "v1", "statefulsets"}},
      {"ReplicaSet", {"apps", "v1", "replicasets"}},
      {"DaemonSet", {"apps", "v1", "daemonsets"}},
      {"Job", {"batch", "v1", "jobs"}},
  };
  Workload w;
  auto k = kKinds.find(kind);
  // An unknown kind is no error: the result has no object, and nothing is read from the cluster.
  if (k == kKinds.end()) return w;
  TW_ASSIGN(kube::KubeObject obj, cs_.get(ctx_, k->second, ns, name));
  TW_ASSIGN(Json j, obj.toJson());
  // One branch is a temporary, so the conditional yields a copy of the spec, which the const
  // reference keeps alive to the end of the function.
  const Json& spec = j.contains("spec") && j["spec"].is_object() ? j["spec"] : Json::object();
  // The default applies only when the key is missing or not an integer; a Deployment with
  // replicas: 0 gives 0, not 1.
  auto int32At = [](const Json& parent, const char* key, int64_t dflt) -> int64_t {
    auto it = parent.find(key);
    if (it == parent.end() || !it->is_number_integer()) return dflt;
    return it->get<int64_t>();
  };
  // A DaemonSet has no replica count in its spec, so the number of nodes it should run on comes
  // from status. A Job matches neither branch and keeps 0.
  if (kind == "DaemonSet") {
    const Json& st = j.contains("status") && j["status"].is_object() ? j["status"] : Json::object();
    w.replicas = int32At(st, "desiredNumberScheduled", 0);
  } else if (kind != "Job") {
    w.replicas = int32At(spec, "replicas", 1);
  }
  auto selIt = spec.find("selector");
  auto sel = kube::selectorFromObject(selIt == spec.end() ? Json() : *selIt);
  if (!sel) return wrap("invalid selector of " + kind + " " + ns + "/" + name, sel.error());
  w.selector = std::move(*sel);
  TW_ASSIGN(const std::vector<Pod>* pods, podsIn(ns));
  // Must follow podsIn, which fills objects_[ns]; the pointer is null unless the analysis keeps
  // objects.
  const auto* objects = keepObjects ? &objects_[ns] : nullptr;
  for (size_t i = 0; i < pods->size(); i++) {
    const Pod& p = (*pods)[i];
    if (p.deleting || !w.selector.matches(p.labels)) continue;
    // Points into pods_, so w.pods is valid only while this Impact lives; the objects on the next
    // line are copies and may outlive it.
    w.pods.push_back(&p);
    if (objects && i < objects->size()) w.objects.push_back((*objects)[i]);
  }
  w.object = std::move(obj);
  return w;
}

// Records the resource name once, however many namespaces or objects of it failed, so the closing
// note does not repeat itself.
void Impact::noteUnread(const kube::GVR& gvr, const Error& e) {
  (void)e;
  std::string what = gvr.resource;
  if (std::find(unread.begin(), unread.end(), what) == unread.end()) unread.push_back(what);
}

std::vector<Json> Impact::optionalList(const kube::GVR& gvr, const std::string& ns) {
  std::vector<Json> out;
  auto list = cs_.list(ctx_, gvr, ns);
  if (!list) {
    // A cluster without the API has none of them.
    if (!kube::isNotFound(list.error())) noteUnread(gvr, list.error());
    return out;
  }
  out.reserve(list->items.size());
  for (const auto& o : list->items) {
    auto j = o.toJson();
    if (!j) continue;
    Json v = std::move(*j);
    // Items without a namespace of their own get the one the object reports. podsOfBudget compares
    // namespaces, and a blank one would match no namespaced pod.
    if (v.contains("metadata") && v["metadata"].is_object() && !v["metadata"].contains("namespace"))
      v["metadata"]["namespace"] = o.namespace_();
    out.push_back(std::move(v));
  }
  return out;
}

std::optional<Json> Impact::optionalGet(const kube::GVR& gvr, const std::string& ns,
                                        const std::string& name) {
  auto o = cs_.get(ctx_, gvr, ns, name);
  if (!o) {
    // NotFound is a real answer, that the object does not exist, so it adds nothing to the closing
    // note.
    if (!kube::isNotFound(o.error())) noteUnread(gvr, o.error());
    return std::nullopt;
  }
  auto j = o->toJson();
  if (!j) return std::nullopt;
  return std::move(*j);
}

std::string unreadText(const std::vector<std::string>& resources) {
  std::string list;
  for (size_t i = 0; i < resources.size(); ++i) list += (i ? ", " : "") + resources[i];
  return "Some related objects could not be read (" + list + "): there may be more that this affects";
}

namespace {

// Lower sorts first. Any severity other than "warning" or "info" ranks with "danger" at the top.
int rank(const std::string& severity) {
  if (severity == "warning") return 1;
  if (severity == "info") return 2;
  return 0;
}

// Kinds whose rules read in the object's namespace.
bool needsNamespace(const std::string& kind) {
  // Kinds outside this set, such as Node, are let through with an empty namespace.
  static const std::set<std::string> kinds = {"Pod", "Secret", "ConfigMap", "Ingress", "Service",
                                              "PersistentVolumeClaim", "Deployment", "StatefulSet",
                                              "DaemonSet", "ReplicaSet", "Job"};
  return kinds.count(kind) != 0;
}

}  // namespace

// An unknown action returns no findings and sets no error. Names are checked before the Impact is
// built, so a bad request fails without reading the cluster.
ImpactOutcome impactOf(const CallContext& ctx, kube::Client& cs, const std::string& action,
                       const std::string& kind, const std::string& ns, const std::string& name,
                       int64_t replicas) {
  ImpactOutcome out;
  bool known = action == "delete" || action == "scale" || action == "cordon" || action == "drain" ||
               action == "restart";
  if (!known) return out;
  if (auto st = kube::validateSegment("name", name); !st.ok()) {
    out.status = st;
    return out;
  }
  // For these two actions name is the node; kind and ns are neither checked nor passed on.
  bool nodeAction = action == "cordon" || action == "drain";
  // An empty namespace means all namespaces to podsIn, so letting it through would widen the rules
  // to the whole cluster.
  if (!nodeAction && ns.empty() && needsNamespace(kind)) {
    out.status = Err("a namespace is needed for a " + kind);
    return out;
  }
  if (!nodeAction && !ns.empty()) {
    if (auto st = kube::validateSegment("namespace", ns); !st.ok()) {
      out.status = st;
      return out;
    }
  }
  Impact a(ctx, cs);
  if (action == "delete") out.status = a.remove(kind, ns, name);
  else if (action == "scale") out.status = a.scale(kind, ns, name, replicas);
  else if (action == "cordon") out.status = a.drain(name, false);
  else if (action == "drain") out.status = a.drain(name, true);
  else out.status = a.restart(kind, ns, name);
  // The stable sort keeps findings of equal severity in the order the rules added them: info,
  // danger A, warning, danger B becomes danger A, danger B, warning, info.
  std::stable_sort(a.items.begin(), a.items.end(),
                   [](const ImpactItem& x, const ImpactItem& y) { return rank(x.severity) < rank(y.severity); });
  // Added after the sort so that it stays last, behind the other info findings.
  if (!a.unread.empty()) a.add("info", unreadText(a.unread));
  out.items = std::move(a.items);
  return out;
}

void installImpact(Kube& kube) {
  // The callback holds kube by reference and is stored inside it, so the Kube object must stay at
  // its address while the callback can be called.
  kube.analyses.impact = [&kube](const CallContext& ctx, const std::string& id,
                                 const ImpactRequest& req) -> Result<std::vector<ImpactItem>> {
    TW_ASSIGN(ConnPtr c, kube.connections().conn(id));
    auto out = impactOf(ctx, *c->cs, req.action, req.kind, req.ns, req.name, req.replicas);
    if (!out.status.ok()) return Err("could not work out the impact: " + friendlyError(out.status.error()));
    return std::move(out.items);
  };
}

ReportAnalyses reportAnalyses() {
  ReportAnalyses r;
  r.workload = [](const CallContext& ctx, kube::Client& cs, const std::string& kind, const std::string& ns,
                  const std::string& name) -> Result<ReportWorkload> {
    Impact a(ctx, cs);
    // This Impact ends with the call, so only the object, the count and the copied pod objects are
    // returned, not w.pods, which would dangle.
    a.keepObjects = true;
    TW_ASSIGN(Workload w, a.workload(kind, ns, name));
    return ReportWorkload{std::move(w.object), w.replicas, std::move(w.objects)};
  };
  r.dependents = [](const CallContext& ctx, kube::Client& cs, const std::string& kind, const std::string& ns,
                    const std::string& name) -> Result<std::vector<std::string>> {
    // The trailing 0 is the replica count, which a delete does not use.
    auto out = impactOf(ctx, cs, "delete", kind, ns, name, 0);
    if (!out.status.ok()) return Err(out.status.error());
    std::vector<std::string> texts;
    // Severity is dropped but its order remains, and a note about unreadable objects comes through
    // as the last text.
    for (auto& f : out.items) texts.push_back(std::move(f.text));
    return texts;
  };
  return r;
}

}  // namespace safety
}  // namespace tw
