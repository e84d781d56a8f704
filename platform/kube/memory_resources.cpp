/*
 * Builds the table of resource kinds an in-memory cluster starts with, and answers which
 * subresources and verbs an entry supports. builtinResources works in two passes: a helper fills
 * one entry per kind from positional arguments, then a loop over the finished table adds the
 * exceptions, matched by kind or resource name. An entry without a verb list is complete, because
 * allVerbs reads an empty list as the full set. The table is returned by value, so a caller may
 * extend or change its copy freely.
 */
#include <algorithm>

#include "platform/kube/memory.h"

namespace tw::kube {

// The match is exact and case-sensitive, so has("status") is true only if that very text is in the
// entry's list.
bool MemoryResource::has(std::string_view sub) const {
  return std::find(subresources.begin(), subresources.end(), sub) != subresources.end();
}

// An empty list stands for all eight verbs, so a kind that must be restricted needs at least one
// verb listed; clearing the list widens it instead.
std::vector<std::string> MemoryResource::allVerbs() const {
  if (!verbs.empty()) return verbs;
  return {"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"};
}

std::vector<MemoryResource> builtinResources() {
  using V = std::vector<std::string>;
  // The three trailing lists are positional, so a kind with subresources but no short names passes
  // an empty list first, as jobs and volumeattachments do.
  auto r = [](std::string group, std::string version, std::string resource, std::string kind,
              bool namespaced, V shortNames = {}, V subs = {}, V categories = {}) {
    MemoryResource m;
    m.group = std::move(group);
    m.version = std::move(version);
    m.resource = std::move(resource);
    m.kind = std::move(kind);
    // Copied from m.kind, not from the parameter, which the move above has already emptied.
    m.singular = m.kind;
    // The singular is the kind in lower case, such as cronjob for CronJob. The lambda takes
    // unsigned char because tolower is undefined for negative values other than EOF.
    std::transform(m.singular.begin(), m.singular.end(), m.singular.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    m.namespaced = namespaced;
    m.shortNames = std::move(shortNames);
    m.subresources = std::move(subs);
    m.categories = std::move(categories);
    return m;
  };
  // Only the kinds given this list belong to the category; configmaps, secrets and ingresses, for
  // instance, stay outside it.
  const V all = {"all"};
  std::vector<MemoryResource> out = {
      r("", "v1", "bindings", "Binding", true),
      r("", "v1", "componentstatuses", "ComponentStatus", false, {"cs"}),
      r("", "v1", "configmaps", "ConfigMap", true, {"cm"}),
      r("", "v1", "endpoints", "Endpoints", true, {"ep"}),
      r("", "v1", "events", "Event", true, {"ev"}),
      r("", "v1", "limitranges", "LimitRange", true, {"limits"}),
      r("", "v1", "namespaces", "Namespace", false, {"ns"}, {"finalize", "status"}),
      r("", "v1", "nodes", "Node", false, {"no"}, {"proxy", "status"}),
      r("", "v1", "persistentvolumeclaims", "PersistentVolumeClaim", true, {"pvc"}, {"status"}),
      r("", "v1", "persistentvolumes", "PersistentVolume", false, {"pv"}, {"status"}),
      r("", "v1", "pods", "Pod", true, {"po"},
        {"attach", "binding", "ephemeralcontainers", "eviction", "exec", "log", "portforward",
         "proxy", "status"},
        all),
      r("", "v1", "podtemplates", "PodTemplate", true),
      r("", "v1", "replicationcontrollers", "ReplicationController", true, {"rc"},
        {"scale", "status"}, all),
      r("", "v1", "resourcequotas", "ResourceQuota", true, {"quota"}, {"status"}),
      r("", "v1", "secrets", "Secret", true),
      r("", "v1", "serviceaccounts", "ServiceAccount", true, {"sa"}, {"token"}),
      r("", "v1", "services", "Service", true, {"svc"}, {"proxy", "status"}, all),
      r("apps", "v1", "controllerrevisions", "ControllerRevision", true),
      r("apps", "v1", "daemonsets", "DaemonSet", true, {"ds"}, {"status"}, all),
      r("apps", "v1", "deployments", "Deployment", true, {"deploy"}, {"scale", "status"}, all),
      r("apps", "v1", "replicasets", "ReplicaSet", true, {"rs"}, {"scale", "status"}, all),
      r("apps", "v1", "statefulsets", "StatefulSet", true, {"sts"}, {"scale", "status"}, all),
      r("authorization.k8s.io", "v1", "selfsubjectaccessreviews", "SelfSubjectAccessReview", false),
      r("authorization.k8s.io", "v1", "selfsubjectrulesreviews", "SelfSubjectRulesReview", true),
      r("authorization.k8s.io", "v1", "subjectaccessreviews", "SubjectAccessReview", false),
      r("autoscaling", "v2", "horizontalpodautoscalers", "HorizontalPodAutoscaler", true, {"hpa"},
        {"status"}, all),
      r("batch", "v1", "cronjobs", "CronJob", true, {"cj"}, {"status"}, all),
      r("batch", "v1", "jobs", "Job", true, {}, {"status"}, all),
      r("coordination.k8s.io", "v1", "leases", "Lease", true),
      r("discovery.k8s.io", "v1", "endpointslices", "EndpointSlice", true),
      r("events.k8s.io", "v1", "events", "Event", true, {"ev"}),
      r("networking.k8s.io", "v1", "ingressclasses", "IngressClass", false),
      r("networking.k8s.io", "v1", "ingresses", "Ingress", true, {"ing"}, {"status"}),
      r("networking.k8s.io", "v1", "networkpolicies", "NetworkPolicy", true, {"netpol"}),
      r("policy", "v1", "poddisruptionbudgets", "PodDisruptionBudget", true, {"pdb"}, {"status"}),
      r("rbac.authorization.k8s.io", "v1", "clusterrolebindings", "ClusterRoleBinding", false),
      r("rbac.authorization.k8s.io", "v1", "clusterroles", "ClusterRole", false),
      r("rbac.authorization.k8s.io", "v1", "rolebindings", "RoleBinding", true),
      r("rbac.authorization.k8s.io", "v1", "roles", "Role", true),
      r("scheduling.k8s.io", "v1", "priorityclasses", "PriorityClass", false, {"pc"}),
      r("storage.k8s.io", "v1", "csidrivers", "CSIDriver", false),
      r("storage.k8s.io", "v1", "storageclasses", "StorageClass", false, {"sc"}),
      r("storage.k8s.io", "v1", "volumeattachments", "VolumeAttachment", false, {}, {"status"}),
      r("apiextensions.k8s.io", "v1", "customresourcedefinitions", "CustomResourceDefinition", false,
        {"crd", "crds"}, {"status"}),
  };
  // The exceptions are keyed by name alone, without the group, so a new entry that reuses a
  // resource name picks up the settings made here for that name.
  for (auto& m : out) {
    if (m.kind == "Binding") m.verbs = {"create"};
    if (m.kind == "ComponentStatus") m.verbs = {"get", "list"};
    // A substring test covers selfsubjectaccessreviews and subjectaccessreviews together; the
    // second one catches selfsubjectrulesreviews. These kinds can only be created, not read back.
    if (m.resource.find("accessreviews") != std::string::npos ||
        m.resource.find("rulesreviews") != std::string::npos)
      m.verbs = {"create"};
    // This is the full set less deletecollection, so namespaces have to be deleted one at a time.
    if (m.resource == "namespaces")
      m.verbs = {"create", "delete", "get", "list", "patch", "update", "watch"};
    // A field selector on a field outside the kind's list is refused, so adding a path here is
    // what makes it usable, as spec.nodeName is for pods.
    if (m.resource == "pods")
      m.selectableFields = {"spec.nodeName", "spec.restartPolicy", "spec.schedulerName",
                            "spec.serviceAccountName", "spec.hostNetwork", "status.phase",
                            "status.podIP", "status.nominatedNodeName"};
    // Matches two entries, the core events and those of events.k8s.io, so both accept the same
    // fields.
    if (m.resource == "events")
      m.selectableFields = {"involvedObject.kind", "involvedObject.namespace", "involvedObject.name",
                            "involvedObject.uid", "involvedObject.apiVersion",
                            "involvedObject.resourceVersion", "involvedObject.fieldPath",
                            "reason", "reportingComponent", "source", "type"};
    if (m.resource == "nodes") m.selectableFields = {"spec.unschedulable"};
    if (m.resource == "namespaces") m.selectableFields = {"status.phase"};
    if (m.resource == "secrets") m.selectableFields = {"type"};
    // replicasets is matched again below for its selector path; the two blocks set different
    // members, so neither undoes the other.
    if (m.resource == "replicationcontrollers" || m.resource == "replicasets")
      m.selectableFields = {"status.replicas"};
    if (m.resource == "jobs") m.selectableFields = {"status.successful"};
    // The four kinds named here are exactly those with a scale subresource in the table, and the
    // path tells where the object keeps its label selector.
    if (m.resource == "deployments" || m.resource == "replicasets" || m.resource == "statefulsets" ||
        m.resource == "replicationcontrollers")
      m.labelSelectorPath = m.resource == "replicationcontrollers" ? "" : ".spec.selector";
  }
  return out;
}

}  // namespace tw::kube
