// The delete rules: what is lost, what stops working and who fights the deletion.
#include <algorithm>

#include "platform/kube/owner.h"
#include "platform/kube/quantity.h"
#include "safety/impact.h"
#include "safety/internal/json_at.h"

namespace tw::safety {
namespace {

using internal::at;
using internal::intAt;
using internal::strAt;
using kube::isAre;
using kube::plural;

// An empty group is the core Kubernetes API group. The autoscalers, budgets and ingresses below
// are served from named groups.
const kube::GVR kServices{"", "v1", "services"};
const kube::GVR kIngresses{"networking.k8s.io", "v1", "ingresses"};
const kube::GVR kAutoscalers{"autoscaling", "v2", "horizontalpodautoscalers"};
const kube::GVR kBudgets{"policy", "v1", "poddisruptionbudgets"};
const kube::GVR kClaims{"", "v1", "persistentvolumeclaims"};
const kube::GVR kVolumes{"", "v1", "persistentvolumes"};

std::string n(int64_t v) { return std::to_string(v); }


std::string nameOf(const Json& obj) { return strAt(at(obj, "metadata"), "name"); }


// Joins at most keep parts and counts the rest. Six routes with keep 4 give "a, b, c, d, +2 more".
// A caller that passes parts.size() as keep gets the full list, as the host lists do.
std::string joinLimited(const std::vector<std::string>& parts, size_t keep) {
  std::string out;
  size_t shown = std::min(parts.size(), keep);
  for (size_t i = 0; i < shown; ++i) out += (i ? ", " : "") + parts[i];
  if (parts.size() > keep) out += ", +" + n(static_cast<int64_t>(parts.size() - keep)) + " more";
  return out;
}

// Reads service.name from an ingress backend. ingressesUsing looks the result up in its set of
// affected services, for both path backends and the default backend.
std::string serviceBackend(const Json& backend) { return strAt(at(backend, "service"), "name"); }

}  // namespace

// Picks the delete rules by kind. Findings go out through add, so the returned Status carries only
// failures of the reads a rule can't do without, such as the deleted object itself. A kind with no
// branch here, such as CronJob, ends in Ok with no items.
Status Impact::remove(const std::string& kind, const std::string& ns, const std::string& name) {
  if (kind == "Pod") {
    TW_ASSIGN(kube::KubeObject obj, cs_.get(ctx_, {"", "v1", "pods"}, ns, name));
    Pod pod = podFacts(obj);
    // controllerName is dereferenced under a check of controllerKind alone, so the two have to be
    // set together.
    if (pod.controllerKind)
      add("info", *pod.controllerKind + " " + *pod.controllerName + " makes a new pod to replace it",
          *pod.controllerKind, ns, *pod.controllerName);
    else
      add("danger", "No controller owns this pod: once deleted, it does not come back");
    // The shared rules take a list of pod pointers. This one points at the local pod, which lives
    // until the branch returns.
    Pods one{&pod};
    localData(one);
    // Disruption budgets guard evictions, not plain deletes, so the item reports what the delete
    // ignores instead of saying that it would be refused.
    budgetsFor(ns, one, "Deleting bypasses");
    return endpointsLost(ns, one);
  }
  if (kind == "Node") {
    // An empty namespace asks for the pods of the whole cluster, since a node runs pods of many
    // namespaces.
    TW_ASSIGN(const std::vector<Pod>* pods, podsIn(""));
    int64_t count = std::count_if(pods->begin(), pods->end(), [&](const Pod& p) { return p.nodeName == name; });
    add("warning", "The " + n(count) + " pods on it lose their node; drain it first to move them in order");
    return Ok();
  }
  if (kind == "Secret" || kind == "ConfigMap") return podsUsing(kind, ns, name);
  if (kind == "Ingress") {
    TW_ASSIGN(kube::KubeObject obj, cs_.get(ctx_, kIngresses, ns, name));
    TW_ASSIGN(Json ing, obj.toJson());
    std::vector<std::string> hosts;
    const Json& rules = at(at(ing, "spec"), "rules");
    if (rules.is_array())
      for (const auto& r : rules) {
        // A rule without a host matches any host, which is shown as "*".
        std::string h = strAt(r, "host");
        hosts.push_back(h.empty() ? "*" : h);
      }
    // An ingress that has only a default backend leaves hosts empty and gets no item.
    if (!hosts.empty()) add("danger", "Requests to " + joinLimited(hosts, hosts.size()) + " are no longer routed");
    return Ok();
  }
  if (kind == "Service") {
    // Only the name matters here: ingresses refer to a service by name, so the service itself is
    // not read.
    ingressesUsing(ns, {name}, "loses its backend");
    return Ok();
  }
  if (kind == "Namespace") return namespace_(name);
  if (kind == "PersistentVolumeClaim") return claim(ns, name);
  if (kind == "Deployment" || kind == "StatefulSet" || kind == "DaemonSet" || kind == "ReplicaSet" ||
      kind == "Job") {
    TW_ASSIGN(Workload w, workload(kind, ns, name));
    int64_t count = static_cast<int64_t>(w.pods.size());
    // Counts the pods found, not the replicas asked for. A workload with no pods gets no such
    // item, but the rules below still run for it.
    if (count >= 1) add("danger", n(count) + " pod" + plural(count) + " " + isAre(count) + " deleted");
    managedBy(*w.object);
    localData(w.pods);
    // A failed read of services or pods ends the rule here, before the autoscalers are looked at.
    // Items added up to this point stay added.
    TW_TRY(endpointsLost(ns, w.pods));
    autoscalersOf(kind, ns, name, "is left without a target");
    if (kind == "StatefulSet") {
      auto templates = w.object->field({"spec", "volumeClaimTemplates"});
      // The claims made from these templates are separate objects, so the hint depends on the
      // template list being present and not empty.
      if (templates && templates->is_array() && !templates->empty())
        add("info", "Its persistent volume claims are kept: delete them to free their storage");
    }
    return Ok();
  }
  return Ok();
}

// Reports at most one manager, taking the first match in the order Argo CD, Helm, Flux. The order
// matters because an app that Argo CD renders from a chart can also carry the label
// managed-by=Helm. Such an object is reported as managed by Argo CD.
void Impact::managedBy(const kube::KubeObject& object) {
  if (object.empty()) return;
  auto labels = object.labels();
  auto annotations = object.annotations();
  // Returns an empty string for a missing key, so a missing label and an empty one count alike in
  // the tests below.
  auto get = [](const kube::Labels& m, const char* k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  // The tracking annotation is enough alone. The label app.kubernetes.io/instance is common on
  // objects Argo CD has nothing to do with, so it counts only together with Argo CD's own instance
  // label.
  if (!get(annotations, "argocd.argoproj.io/tracking-id").empty() ||
      (!get(labels, "app.kubernetes.io/instance").empty() && !get(labels, "argocd.argoproj.io/instance").empty())) {
    add("warning", "Argo CD manages it: it may recreate it, or mark the app out of sync");
    return;
  }
  if (get(labels, "app.kubernetes.io/managed-by") == "Helm") {
    add("warning", "Helm manages it (release " + get(annotations, "meta.helm.sh/release-name") +
                       "): the release will be out of sync");
    return;
  }
  if (!get(labels, "kustomize.toolkit.fluxcd.io/name").empty() || !get(labels, "helm.toolkit.fluxcd.io/name").empty())
    add("warning", "Flux manages it: it will put it back");
}

// An emptyDir volume lives as long as its pod, so its data goes even when a controller makes a
// replacement.
void Impact::localData(const Pods& pods) {
  int64_t count = std::count_if(pods.begin(), pods.end(), [](const Pod* p) { return p->emptyDir; });
  if (count >= 1) add("warning", n(count) + " pod" + plural(count) + " keep data in emptyDir volumes, which is lost");
}

// Sorts the pods behind each service of ns into those about to go (the given pods) and those that
// stay. A service with none staying is reported and handed on to ingressesUsing, which finds the
// routes that break with it. Pods must all be from ns, as they are matched by name alone.
Status Impact::endpointsLost(const std::string& ns, const Pods& pods) {
  if (pods.empty()) return Ok();
  std::set<std::string> leavingNames;
  for (const Pod* p : pods) leavingNames.insert(p->name);
  TW_ASSIGN(kube::ObjectList services, cs_.list(ctx_, kServices, ns));
  TW_ASSIGN(const std::vector<Pod>* all, podsIn(ns));
  std::set<std::string> lost;
  for (const auto& svc : services.items) {
    auto sel = svc.field({"spec", "selector"});
    // A service without a selector has its endpoints managed elsewhere. Without this check its
    // empty selector would match all pods in the all_of below.
    if (!sel || !sel->is_object() || sel->empty()) continue;
    kube::Labels want;
    // Selector values should be strings. Another JSON type is compared by its JSON text, so the
    // number 1 matches the label "1".
    for (auto it = sel->begin(); it != sel->end(); ++it)
      want[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
    int64_t leaving = 0, staying = 0;
    for (const Pod& p : *all) {
      // A pod already terminating is on its way out, so it neither saves the service nor counts as
      // lost by this action.
      if (p.deleting) continue;
      // All selector pairs must be among the pod's labels. Further labels on the pod don't matter.
      bool match = std::all_of(want.begin(), want.end(), [&](const auto& kv) {
        auto l = p.labels.find(kv.first);
        return l != p.labels.end() && l->second == kv.second;
      });
      if (!match) continue;
      (leavingNames.count(p.name) ? leaving : staying)++;
    }
    // With three pods leaving and none staying the service is lost. With one more matching pod it
    // is 3 and 1, which gives the info item below. A service that matches none of the leaving pods
    // gets no item.
    if (leaving >= 1 && staying == 0) {
      add("danger", "Service " + svc.name() + " loses all its endpoints", "Service", ns, svc.name());
      lost.insert(svc.name());
    } else if (leaving >= 1) {
      add("info", "Service " + svc.name() + " keeps " + n(staying) + " other pod" + plural(staying), "Service", ns,
          svc.name());
    }
  }
  // The set is empty when each service keeps a pod, and ingressesUsing then returns without
  // listing ingresses.
  ingressesUsing(ns, lost, "stops working");
  return Ok();
}

// Adds one item per ingress that routes to one of the services, naming the routes and not the
// services. The verb completes the sentence, so a deleted service and a service without endpoints
// share this code.
void Impact::ingressesUsing(const std::string& ns, const std::set<std::string>& services,
                            const std::string& verb) {
  if (services.empty()) return;
  for (const Json& ing : optionalList(kIngresses, ns)) {
    std::vector<std::string> routes;
    const Json& spec = at(ing, "spec");
    const Json& rules = at(spec, "rules");
    if (rules.is_array())
      for (const auto& r : rules) {
        const Json& paths = at(at(r, "http"), "paths");
        if (!paths.is_array()) continue;
        std::string host = strAt(r, "host");
        for (const auto& p : paths) {
          if (!services.count(serviceBackend(at(p, "backend")))) continue;
          std::string path = strAt(p, "path");
          routes.push_back((host.empty() ? "*" : host) + (path.empty() ? "/" : path));
        }
      }
    const Json& def = at(spec, "defaultBackend");
    // The default backend takes requests that match no rule, so it has no host or path to show and
    // comes last in the list.
    if (def.is_object() && services.count(serviceBackend(def))) routes.push_back("default backend");
    if (routes.empty()) continue;
    std::string name = nameOf(ing);
    add("danger", "Ingress " + name + " " + verb + " for " + joinLimited(routes, 4), "Ingress", ns, name);
  }
}

// Finds autoscalers by the kind and name of their target. The group of the target is not compared.
// Deleting and scaling share this rule and differ in the verb.
void Impact::autoscalersOf(const std::string& kind, const std::string& ns, const std::string& name,
                           const std::string& verb) {
  for (const Json& hpa : optionalList(kAutoscalers, ns)) {
    const Json& spec = at(hpa, "spec");
    const Json& ref = at(spec, "scaleTargetRef");
    if (strAt(ref, "kind") != kind || strAt(ref, "name") != name) continue;
    std::string hn = nameOf(hpa);
    // minReplicas is optional in Kubernetes and defaults to 1, hence the fallback.
    add("warning",
        "Autoscaler " + hn + " " + verb + " (it keeps " + n(intAt(spec, "minReplicas", 1)) + "\u2013" +
            n(intAt(spec, "maxReplicas", 0)) + " replicas)",
        "HorizontalPodAutoscaler", ns, hn);
  }
}

// Warns about each budget that allows fewer disruptions now than it has pods among the given ones.
// For one pod, a budget allowing 0 is reported and one allowing 5 is not. A missing status counts
// as 0 allowed.
void Impact::budgetsFor(const std::string& ns, const Pods& pods, const std::string& prefix) {
  for (const Json& pdb : optionalList(kBudgets, ns)) {
    int64_t count = podsOfBudget(pdb, pods);
    int64_t allowed = intAt(at(pdb, "status"), "disruptionsAllowed", 0);
    if (count < 1 || allowed >= count) continue;
    std::string bn = nameOf(pdb);
    add("warning",
        prefix + " disruption budget " + bn + ", which allows " + n(allowed) + " disruption" + plural(allowed) + " now",
        "PodDisruptionBudget", strAt(at(pdb, "metadata"), "namespace"), bn);
  }
}

// Groups the pods that refer to the object by their controller, so a deployment with many pods
// gives one item. For a Secret it then looks for ingresses that use it for TLS.
Status Impact::podsUsing(const std::string& kind, const std::string& ns, const std::string& name) {
  TW_ASSIGN(const std::vector<Pod>* pods, podsIn(ns));
  std::map<std::string, int64_t> groups;  // byte order of the group texts
  for (const Pod& p : *pods) {
    bool uses = kind == "ConfigMap" ? p.configMaps.count(name) != 0 : p.secrets.count(name) != 0;
    if (!uses) continue;
    std::string group;
    if (p.controllerKind) {
      group = *p.controllerKind;
      // Lowers ASCII letters by hand, so the result does not depend on the locale: ReplicaSet
      // becomes replicaset.
      std::transform(group.begin(), group.end(), group.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      });
      // ownerName gives the name people know: replica set web-5d4f8c9b7 is reported as "replicaset
      // web". Pods of an old and a new replica set with the same owner name thus share one count.
      group += " " + kube::ownerName(*p.controllerKind, *p.controllerName);
    } else {
      group = "pod " + p.name;
    }
    groups[group]++;
  }
  // No early return here: a Secret that no pod uses can still hold the certificate of an ingress,
  // and then both items are reported.
  if (groups.empty()) add("info", "No pod in " + ns + " uses it");
  for (const auto& [group, count] : groups)
    add("danger", "Used by " + n(count) + " pod" + plural(count) + " of " + group +
                      ": they keep running, but fail to start again");
  if (kind != "Secret") return Ok();
  for (const Json& ing : optionalList(kIngresses, ns)) {
    const Json& tls = at(at(ing, "spec"), "tls");
    if (!tls.is_array()) continue;
    for (const auto& t : tls) {
      // One item per matching tls entry, so an ingress that lists the secret twice gets two, each
      // with its own hosts.
      if (strAt(t, "secretName") != name) continue;
      std::vector<std::string> hosts;
      const Json& hs = at(t, "hosts");
      if (hs.is_array())
        for (const auto& h : hs)
          if (h.is_string()) hosts.push_back(h.get<std::string>());
      std::string in = nameOf(ing);
      add("danger", "Ingress " + in + " uses it as the TLS certificate of " + joinLimited(hosts, hosts.size()),
          "Ingress", ns, in);
    }
  }
  return Ok();
}

// Reports the pods that hold the claim back, then what becomes of the data, which depends on the
// reclaim policy of the bound volume.
Status Impact::claim(const std::string& ns, const std::string& name) {
  TW_ASSIGN(kube::KubeObject pvc, cs_.get(ctx_, kClaims, ns, name));
  TW_ASSIGN(const std::vector<Pod>* pods, podsIn(ns));
  // A pod gets one item per volume that mounts the claim, so two volumes on the same claim give
  // two equal items.
  for (const Pod& p : *pods)
    for (const auto& c : p.claims)
      if (c == name) add("warning", "Pod " + p.name + " mounts it: the claim is deleted once the pod is gone", "Pod", ns, p.name);
  std::string volume = pvc.string({"spec", "volumeName"}).value_or("");
  // A claim not yet bound has no volume, so no data is at stake.
  if (volume.empty()) return Ok();
  // Persistent volumes belong to no namespace, hence the empty one. If the volume can't be had,
  // nothing is said about the data.
  auto pv = optionalGet(kVolumes, "", volume);
  if (!pv) return Ok();
  std::string policy = strAt(at(*pv, "spec"), "persistentVolumeReclaimPolicy");
  if (policy == "Delete")
    add("danger", "Its volume " + volume + " is deleted with it (reclaim policy Delete): the data is gone",
        "PersistentVolume", "", volume);
  else
    add("info", "Its volume " + volume + " is kept (reclaim policy " + policy + ")", "PersistentVolume", "", volume);
  return Ok();
}

// Adds up what the namespace holds, and names each claim whose data goes with it. The Namespace
// object itself is not read, so a namespace that doesn't exist looks like an empty one.
Status Impact::namespace_(const std::string& name) {
  TW_ASSIGN(const std::vector<Pod>* pods, podsIn(name));
  std::vector<std::string> parts;
  auto part = [&](int64_t count, const std::string& noun) {
    // Kinds with a count of zero are left out, so the summary names only what is there.
    if (count >= 1) parts.push_back(n(count) + " " + noun + plural(count));
  };
  // Counted from the list without building a tree of each object.
  auto count = [&](const kube::GVR& gvr) -> int64_t {
    auto list = cs_.list(ctx_, gvr, name);
    if (!list) {
      // A kind that can't be listed counts as 0 and the rule goes on. The failure is noted, except
      // for NotFound, where there is nothing of that kind to miss.
      if (!kube::isNotFound(list.error())) noteUnread(gvr, list.error());
      return 0;
    }
    return static_cast<int64_t>(list->items.size());
  };
  part(static_cast<int64_t>(pods->size()), "pod");
  part(count({"apps", "v1", "deployments"}), "deployment");
  part(count({"apps", "v1", "statefulsets"}), "stateful set");
  part(count(kServices), "service");
  part(count({"", "v1", "secrets"}), "secret");
  // Claims are read as JSON, unlike the kinds above, because volumeName is needed from each.
  std::vector<Json> claims = optionalList(kClaims, name);
  part(static_cast<int64_t>(claims.size()), "volume claim");
  for (const Json& c : claims) {
    std::string volume = strAt(at(c, "spec"), "volumeName");
    if (volume.empty()) continue;
    auto pv = optionalGet(kVolumes, "", volume);
    // Volumes with another policy outlive the claim, so they get no item.
    if (pv && strAt(at(*pv, "spec"), "persistentVolumeReclaimPolicy") == "Delete")
      add("danger", "The data of " + nameOf(c) + " is deleted (reclaim policy Delete)", "PersistentVolumeClaim", name,
          nameOf(c));
  }
  if (!parts.empty()) add("danger", "Everything in it is deleted: " + joinLimited(parts, parts.size()));
  else add("info", "It holds no pods, workloads, services, secrets or volumes");
  return Ok();
}

}  // namespace tw::safety
