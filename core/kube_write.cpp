/*
 * Carries out the changes a user makes to a cluster: applying a text of objects, deleting,
 * patching, starting a job from a cron job and draining a node. The public calls first ask the
 * registry whether the cluster may be written, then take its connection and check name and
 * namespace before sending a request; the small patch calls share Kube::patch for this. Apply and
 * Drain work through many objects and can fail part way, so their inner forms fill a list the
 * caller owns, which still tells what was done when an error is returned.
 */
#include <algorithm>
#include <cctype>

#include "core/kube.h"
#include "core/kube_internal.h"
#include "platform/base/yaml.h"

namespace tw {

namespace kubeimpl {

// Empty documents and `{}` are dropped, while a list or a plain value fails the whole text. A text
// of nothing but separators gives an empty vector and no error, which Kube::apply turns into one
// later.
Result<std::vector<Json>> documents(std::string_view text) {
  auto docs = parseDocuments(text);
  if (!docs) return wrap("invalid YAML", docs.error());
  std::vector<Json> out;
  for (auto& d : *docs) {
    if (d.is_null() || (d.is_object() && d.empty())) continue;
    if (!d.is_object()) return Err("invalid YAML: a document must hold an object");
    out.push_back(std::move(d));
  }
  return out;
}

std::string manager(const CallContext& ctx) {
  std::string m = ctx.fieldManager();
  return m.empty() ? "tarnwick" : m;
}

Status checkName(const std::string& name) {
  if (name.empty()) return Err("resource name may not be empty");
  return kube::validateSegment("name", name);
}

// Empty is accepted because it stands for a cluster-scoped object or, in Apply, for no default
// namespace given.
Status checkNs(const std::string& ns) {
  if (ns.empty()) return Ok();
  return kube::validateSegment("namespace", ns);
}

namespace {

// Gives "" for a missing key, for a step through something that isn't an object and for a value
// that isn't a string. `name: 5` is therefore treated like no name at all.
std::string textAt(const Json& obj, std::initializer_list<const char*> path) {
  const Json* cur = &obj;
  for (const char* k : path) {
    if (!cur->is_object()) return "";
    auto it = cur->find(k);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  return cur->is_string() ? cur->get<std::string>() : "";
}

}  // namespace

Result<Target> target(const CallContext& ctx, const Conn& c, Json obj, const std::string& defaultNs,
                      bool refuseList) {
  Target t;
  std::string apiVersion = textAt(obj, {"apiVersion"});
  t.kind = textAt(obj, {"kind"});
  auto [group, version] = kube::splitAPIVersion(apiVersion);
  // An empty group is fine, since core kinds have the plain apiVersion "v1". Without a version or
  // a kind there is nothing to map.
  if (version.empty() || t.kind.empty()) return Err("every object needs apiVersion and kind");
  if (refuseList && t.kind == "List")
    return Err("lists are not supported: put each object in its own document");
  kube::GVK gvk{group, version, t.kind};
  auto m = c.mapper->mapping(ctx, gvk);
  if (!m) {
    // A kind added moments ago (a new custom resource) needs fresh discovery.
    c.mapper->reset();
    m = c.mapper->mapping(ctx, gvk);
    if (!m) return m.error();
  }
  t.gvr = m->resource;
  t.namespaced = m->namespaced;
  // Anything but an object under metadata is replaced by an empty one, so the lookups below have
  // something to work on. The name then reads as "" and applyOne refuses the object in checkName.
  if (!obj["metadata"].is_object()) obj["metadata"] = Json::object();
  Json& md = obj["metadata"];
  // Null passes and counts as missing, so it gets the default below. A number or a list is refused
  // instead of being silently overwritten.
  if (auto n = md.find("namespace"); n != md.end() && !n->is_string() && !n->is_null())
    return Err("metadata.namespace must be a string");
  // The object's own namespace wins, then the call's, then "default", and the choice is written
  // back so that body and address agree. For a cluster-scoped kind t.ns stays empty, whatever the
  // text holds.
  if (t.namespaced) {
    std::string ns = textAt(md, {"namespace"});
    if (ns.empty()) {
      ns = defaultNs.empty() ? "default" : defaultNs;
      md["namespace"] = ns;
    }
    t.ns = ns;
  }
  // Has to come before the move, because md refers into obj. The name is taken as it stands, and
  // applyOne checks it.
  t.name = textAt(md, {"name"});
  t.obj = std::move(obj);
  return t;
}

}  // namespace kubeimpl

using namespace kubeimpl;

namespace {

std::string lower(std::string s) {
  // The lambda takes an unsigned char because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}

// The label of a document not yet read as an object.
std::string docLabel(const Json& doc) {
  auto text = [&](const Json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string kind = text(doc, "kind");
  if (kind.empty()) return "a document without a kind";
  auto md = doc.find("metadata");
  // Built from the raw text, before mapping, so it exists even for objects that are not reached. A
  // config map without a name gives "configmap/".
  return lower(kind) + "/" + (md != doc.end() && md->is_object() ? text(*md, "name") : "");
}

std::string joined(const std::vector<std::string>& v, const char* sep) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : sep) + x;
  return s;
}

// A failure part way through a text leaves the earlier objects written: the error says which,
// and which objects were never tried, so the user knows what the cluster has now.
Error appliedBefore(const Error& err, const std::vector<std::string>& created,
                    const std::vector<std::string>& configured, const std::vector<std::string>& rest) {
  // With one object created, the second failing and a third left, the text becomes "... (created
  // configmap/a; not tried: configmap/c)". The failed object is in neither list, as the error
  // itself is about it.
  std::vector<std::string> parts;
  if (!created.empty()) parts.push_back("created " + joined(created, ", "));
  if (!configured.empty()) parts.push_back("configured " + joined(configured, ", "));
  if (!rest.empty()) parts.push_back("not tried: " + joined(rest, ", "));
  if (parts.empty()) return err;
  // Reason and code are carried over, so that callers can still test for a conflict or a missing
  // object after the text has grown.
  return Error(err.text() + " (" + joined(parts, "; ") + ")", err.reason(), err.code());
}

// `created` is false when the object existed and was replaced, which Apply reports as configured.
struct Applied {
  std::string label;
  bool created = false;
};

// Creates or replaces one object of the text.
Result<Applied> applyOne(const CallContext& ctx, const Conn& c, Json doc, const std::string& ns) {
  kube::WriteOptions wo{.fieldManager = manager(ctx)};
  TW_ASSIGN(Target t, target(ctx, c, std::move(doc), ns, true));
  const std::string label = lower(t.kind) + "/" + t.name;
  if (auto st = checkName(t.name); !st) return wrap(label, st.error());
  if (auto st = checkNs(t.ns); !st) return wrap(label, st.error());
  auto live = c.dyn->get(ctx, t.gvr, t.ns, t.name);
  if (!live) {
    // Only a clear "not found" leads to a create. After a refused or failed read it isn't known
    // whether the object exists, so the call stops here.
    if (!kube::isNotFound(live.error())) return wrap(label, live.error());
    auto made = c.dyn->create(ctx, t.gvr, t.ns, t.obj, wo);
    if (!made) return wrap(label, made.error());
    return Applied{label, true};
  }
  Json& md = t.obj["metadata"];
  auto rv = md.find("resourceVersion");
  // A version given in the text is kept, so the server refuses the update if the object has moved
  // on since. Without one the version just read is used, which guards the time between this read
  // and the update.
  if (rv == md.end() || rv->is_null() || (rv->is_string() && rv->get<std::string>().empty()))
    md["resourceVersion"] = live->resourceVersion();
  auto upd = c.dyn->update(ctx, t.gvr, t.ns, t.obj, wo);
  if (!upd) return wrap(label, upd.error());
  return Applied{label, false};
}

const GVR kCronJobs{"batch", "v1", "cronjobs"};
const GVR kJobs{"batch", "v1", "jobs"};
const GVR kNodes{"", "v1", "nodes"};
const GVR kPods{"", "v1", "pods"};

}  // namespace

Result<std::vector<std::string>> Kube::Apply(const CallContext& ctx, std::string id,
                                             std::string text, std::string ns) {
  // On failure the lines collected so far are dropped here; the error text names the objects
  // already written.
  std::vector<std::string> lines;
  TW_TRY(apply(ctx, id, text, ns, lines));
  return lines;
}

// Adds a line to `done` right after each object is written, so after an error the list still holds
// the finished ones.
Status Kube::apply(const CallContext& ctx, const std::string& id, std::string_view text,
                   const std::string& ns, std::vector<std::string>& done) {
  TW_TRY(clusters_.writable(id));
  TW_ASSIGN(ConnPtr c, conns_.conn(id));
  TW_TRY(checkNs(ns));
  // The whole text is read before anything is written: a broken document anywhere
  // fails the call with nothing changed.
  TW_ASSIGN(auto docs, documents(text));
  // The labels are taken up front because the loop moves each document away, and a failure has to
  // name the ones behind it.
  std::vector<std::string> labels;
  for (const auto& d : docs) labels.push_back(docLabel(d));
  std::vector<std::string> created, configured;
  for (size_t i = 0; i < docs.size(); ++i) {
    auto a = applyOne(ctx, *c, std::move(docs[i]), ns);
    if (!a) {
      // Starts one past the failed document: with three documents and a failure at i = 1, just the
      // third is listed as not tried.
      std::vector<std::string> rest(labels.begin() + static_cast<std::ptrdiff_t>(i) + 1, labels.end());
      return appliedBefore(a.error(), created, configured, rest);
    }
    (a->created ? created : configured).push_back(a->label);
    done.push_back(a->label + (a->created ? " created" : " configured"));
  }
  if (docs.empty()) return Err("the document has no objects");
  return Ok();
}

Status Kube::Delete(const CallContext& ctx, std::string id, GVR gvr, std::string ns,
                    std::string name, bool force) {
  TW_TRY(clusters_.writable(id));
  TW_ASSIGN(ConnPtr c, conns_.conn(id));
  TW_TRY(checkName(name));
  TW_TRY(checkNs(ns));
  kube::DeleteOptions o;
  // Background lets the server remove the object at once and its dependents afterwards. The grace
  // period is set only when forced, to 0; otherwise it is left to the server.
  o.propagationPolicy = "Background";
  if (force) o.gracePeriodSeconds = 0;
  return c->dyn->remove(ctx, gvr, ns, name, o);
}

// The shared path for small changes. A merge patch touches only the fields in the body, so callers
// send just the one they want changed and need not read the object first.
Status Kube::patch(const CallContext& ctx, const std::string& id, const std::string& ns,
                   const std::string& name, const GVR& gvr, const Json& body) {
  TW_TRY(clusters_.writable(id));
  TW_ASSIGN(ConnPtr c, conns_.conn(id));
  TW_TRY(checkName(name));
  TW_TRY(checkNs(ns));
  auto r = c->dyn->mergePatch(ctx, gvr, ns, name, dump(body), {.fieldManager = manager(ctx)});
  if (!r) return r.error();
  return Ok();
}

Status Kube::Scale(const CallContext& ctx, std::string id, GVR gvr, std::string ns,
                   std::string name, int64_t replicas) {
  // Zero is allowed and stops the workload's pods. The sign is checked before anything else, even
  // before the cluster is asked for.
  if (replicas < 0) return Err("replicas cannot be negative");
  return patch(ctx, id, ns, name, gvr, Json{{"spec", {{"replicas", replicas}}}});
}

Status Kube::Restart(const CallContext& ctx, std::string id, GVR gvr, std::string ns,
                     std::string name) {
  // The annotation sits in the pod template, not on the object itself: a changed template is what
  // makes the controller replace its pods.
  Json body = {{"spec",
                {{"template",
                  {{"metadata",
                    {{"annotations",
                      {{"kubectl.kubernetes.io/restartedAt", localRFC3339(clock_.now())}}}}}}}}}};
  return patch(ctx, id, ns, name, gvr, body);
}

Status Kube::SetSuspended(const CallContext& ctx, std::string id, std::string ns, std::string name,
                          bool suspend) {
  return patch(ctx, id, ns, name, kCronJobs, Json{{"spec", {{"suspend", suspend}}}});
}

Status Kube::Cordon(const CallContext& ctx, std::string id, std::string node, bool unschedulable) {
  // Nodes are cluster-scoped, so the namespace is empty, which checkNs lets through.
  return patch(ctx, id, "", node, kNodes, Json{{"spec", {{"unschedulable", unschedulable}}}});
}

Result<std::string> Kube::TriggerCronJob(const CallContext& ctx, std::string id, std::string ns,
                                         std::string name) {
  TW_TRY(clusters_.writable(id));
  TW_ASSIGN(ConnPtr c, conns_.conn(id));
  TW_TRY(checkName(name));
  TW_TRY(checkNs(ns));
  TW_ASSIGN(auto cj, c->cs->get(ctx, kCronJobs, ns, name));
  TW_ASSIGN(Json cron, cj.toJson());

  int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  // The suffix is the clock's seconds modulo 100000: 1797364800 gives 64800, so a cron job
  // "backup" gets "backup-manual-64800".
  std::string jobName = cj.name() + "-manual-" + std::to_string(unix % 100000);
  // Cuts from the front so that the suffix, which tells the runs apart, survives. With
  // "-manual-64800" taking 13 characters, cron job names of up to 50 stay whole.
  if (jobName.size() > 63) jobName = jobName.substr(jobName.size() - 63);

  Json tmpl = Json::object();
  if (auto s = cron.find("spec"); s != cron.end() && s->is_object())
    if (auto t = s->find("jobTemplate"); t != s->end() && t->is_object()) tmpl = *t;
  Json tmd = tmpl.contains("metadata") && tmpl["metadata"].is_object() ? tmpl["metadata"] : Json::object();

  // Set first, so an annotation of the same key in the job template replaces it in the loop below.
  Json annotations = {{"cronjob.kubernetes.io/instantiate", "manual"}};
  if (tmd.contains("annotations") && tmd["annotations"].is_object())
    for (auto it = tmd["annotations"].begin(); it != tmd["annotations"].end(); ++it)
      annotations[it.key()] = it.value();
  Json md = {{"name", jobName}, {"namespace", cj.namespace_()}, {"annotations", annotations}};
  if (tmd.contains("labels") && tmd["labels"].is_object()) md["labels"] = tmd["labels"];
  // Names the cron job as the controlling owner, so the job is counted as its own and is garbage
  // collected with it. The uid ties it to this very object and not to a later one of the same
  // name.
  md["ownerReferences"] = Json::array({{{"apiVersion", "batch/v1"},
                                        {"kind", "CronJob"},
                                        {"name", cj.name()},
                                        {"uid", cj.uid()},
                                        {"controller", true}}});
  Json job = {{"apiVersion", "batch/v1"}, {"kind", "Job"}, {"metadata", md}};
  job["spec"] = tmpl.contains("spec") ? tmpl["spec"] : Json::object();
  TW_ASSIGN(auto made, c->cs->create(ctx, kJobs, cj.namespace_(), job, {.fieldManager = manager(ctx)}));
  return made.name();
}

Result<std::vector<std::string>> Kube::Drain(const CallContext& ctx, std::string id,
                                             std::string node) {
  std::vector<std::string> evicted;
  // As in Apply, the list is lost on failure; the inner drain leaves it with its caller.
  TW_TRY(drain(ctx, id, node, evicted));
  return evicted;
}

Status Kube::drain(const CallContext& ctx, const std::string& id, const std::string& node,
                   std::vector<std::string>& evicted) {
  TW_TRY(clusters_.writable(id));
  TW_ASSIGN(ConnPtr c, conns_.conn(id));
  TW_TRY(checkName(node));
  // The name goes into a field selector: nothing in it may read as selector syntax.
  if (node.find_first_of(",=!\\ ()") != std::string::npos)
    return Err("invalid node name " + quote(node));
  // The node is closed to new pods before the listing. The other way round, a pod scheduled in
  // between would be missed.
  TW_TRY(patch(ctx, id, "", node, kNodes, Json{{"spec", {{"unschedulable", true}}}}));
  TW_ASSIGN(auto pods, c->cs->list(ctx, kPods, "", {.fieldSelector = "spec.nodeName=" + node}));
  std::vector<std::string> failures;
  for (const auto& p : pods.items) {
    // A mirror pod only reflects a static pod that the kubelet runs from a file on the node, so
    // evicting it would not stop anything.
    if (p.annotations().count("kubernetes.io/config.mirror")) continue;
    bool daemon = false;
    if (auto refs = p.field({"metadata", "ownerReferences"}); refs && refs->is_array())
      for (const auto& r : *refs)
        if (r.is_object() && r.value("controller", false) && r.value("kind", "") == "DaemonSet")
          daemon = true;
    if (daemon) continue;
    auto phase = p.string({"status", "phase"}).value_or("");
    // Finished pods run nothing any more and don't stand in the way of emptying the node.
    if (phase == "Succeeded" || phase == "Failed") continue;
    // One refusal, for example from a disruption budget, doesn't stop the loop: the other pods are
    // still tried and the failures are gathered. Each pod is asked for once, and the call doesn't
    // wait until it is gone.
    auto st = c->cs->evict(ctx, p.namespace_(), p.name());
    if (st) {
      evicted.push_back(p.namespace_() + "/" + p.name());
    } else {
      failures.push_back(p.namespace_() + "/" + p.name() + ": " + st.error().text());
    }
  }
  if (failures.empty()) return Ok();
  // The node stays closed and the successful evictions stand, even though the call reports an
  // error with one line for each pod that was refused.
  std::string msg = "some pods could not be evicted:\n";
  for (size_t i = 0; i < failures.size(); i++) msg += (i ? "\n" : "") + failures[i];
  return Err(msg);
}

}  // namespace tw
