/*
 * Builds synthetic Kubernetes pods in bulk and loads them into an in-memory cluster. One JSON
 * template is serialized once and cut at its placeholders; each pod is then the literal pieces
 * joined with values computed from its index, so no JSON tree is built per pod. There is no random
 * input, so equal arguments give equal pods. Loading creates the namespaces first, then numbers
 * the pods onward from the cluster's current resource version.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/kube/memory_fields.h"
#include "testing/fakeapi/fakeapi.h"

namespace tw::fakeapi {
namespace {

// A pod of a three-replica web deployment as a 1.32 cluster stores it, with
// placeholders ("@NAME@") for what differs between pods.
Json podTemplate() {
  // The name, image and mount here repeat what the web container spec below declares, so change
  // both together. The "@" before sha256 is not a placeholder, because a lower-case letter follows
  // it.
  Json containerStatus = {
      {"containerID", "containerd://@CID@"},
      {"image", "registry.example.com/shop/web:1.27.3"},
      {"imageID", "registry.example.com/shop/web@sha256:4f8a1c2b3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8"},
      {"lastState", Json::object()},
      {"name", "web"},
      {"ready", true},
      {"restartCount", 0},
      {"started", true},
      {"state", {{"running", {{"startedAt", "2026-12-01T08:00:05Z"}}}}},
      {"volumeMounts",
       {{{"mountPath", "/var/run/secrets/kubernetes.io/serviceaccount"},
         {"name", "kube-api-access-@VOL@"},
         {"readOnly", true},
         {"recursiveReadOnly", "Disabled"}}}}};
  Json probe = {{"failureThreshold", 3},
                {"httpGet", {{"path", "/healthz"}, {"port", 8080}, {"scheme", "HTTP"}}},
                {"initialDelaySeconds", 5},
                {"periodSeconds", 10},
                {"successThreshold", 1},
                {"timeoutSeconds", 1}};
  // Requests lower than limits (cpu 100m against 500m) are what make a pod Burstable, so qosClass
  // in the status has to change if these are made equal. The mount shares @VOL@ with the volume of
  // the same name in the pod spec.
  Json web = {{"name", "web"},
              {"image", "registry.example.com/shop/web:1.27.3"},
              {"imagePullPolicy", "IfNotPresent"},
              {"env",
               {{{"name", "POD_NAME"}, {"valueFrom", {{"fieldRef", {{"apiVersion", "v1"}, {"fieldPath", "metadata.name"}}}}}},
                {{"name", "POD_NAMESPACE"},
                 {"valueFrom", {{"fieldRef", {{"apiVersion", "v1"}, {"fieldPath", "metadata.namespace"}}}}}},
                {{"name", "LOG_LEVEL"}, {"value", "info"}}}},
              {"ports", {{{"containerPort", 8080}, {"name", "http"}, {"protocol", "TCP"}}}},
              {"livenessProbe", probe},
              {"resources", {{"limits", {{"cpu", "500m"}, {"memory", "256Mi"}}}, {"requests", {{"cpu", "100m"}, {"memory", "128Mi"}}}}},
              {"terminationMessagePath", "/dev/termination-log"},
              {"terminationMessagePolicy", "File"},
              {"volumeMounts",
               {{{"mountPath", "/var/run/secrets/kubernetes.io/serviceaccount"}, {"name", "kube-api-access-@VOL@"}, {"readOnly", true}}}}};
  // The lambda is called on the spot, so this is a Json value and not a function. Its type is
  // overwritten in each copy made by the loop below.
  Json condition = [](const char* type) {
    return Json{{"lastProbeTime", nullptr}, {"lastTransitionTime", "2026-12-01T08:00:06Z"}, {"status", "True"}, {"type", type}};
  }("Ready");
  Json conditions = Json::array();
  for (const char* t : {"PodReadyToStartContainers", "Initialized", "Ready", "ContainersReady", "PodScheduled"}) {
    Json c = condition;
    c["type"] = t;
    conditions.push_back(c);
  }
  // In FieldsV1 keys, "f:" names a field, "k:" picks a list item by its key and "." stands for the
  // item itself. The owner uid is embedded in such a key, so it uses the same slot as
  // ownerReferences and the two agree in every pod.
  Json specFields = {{"f:spec",
                      {{"f:containers",
                        {{"k:{\"name\":\"web\"}",
                          {{".", Json::object()},
                           {"f:env", Json::object()},
                           {"f:image", Json::object()},
                           {"f:imagePullPolicy", Json::object()},
                           {"f:livenessProbe", Json::object()},
                           {"f:name", Json::object()},
                           {"f:ports", Json::object()},
                           {"f:resources", Json::object()}}},
}},
                       {"f:dnsPolicy", Json::object()},
                       {"f:enableServiceLinks", Json::object()},
                       {"f:restartPolicy", Json::object()},
                       {"f:schedulerName", Json::object()},
                       {"f:securityContext", Json::object()},
                       {"f:terminationGracePeriodSeconds", Json::object()}}},
                     {"f:metadata",
                      {{"f:generateName", Json::object()},
                       {"f:labels", {{".", Json::object()}, {"f:app", Json::object()}, {"f:pod-template-hash", Json::object()}}},
                       {"f:ownerReferences", {{".", Json::object()}, {"k:{\"uid\":\"@OWNER@\"}", Json::object()}}}}}};
  Json statusFields = {{"f:status",
                        {{"f:conditions", Json::object()},
                         {"f:containerStatuses", Json::object()},
                         {"f:hostIP", Json::object()},
                         {"f:hostIPs", Json::object()},
                         {"f:phase", Json::object()},
                         {"f:podIP", Json::object()},
                         {"f:podIPs", {{".", Json::object()}, {"k:{\"ip\":\"@IP@\"}", {{".", Json::object()}, {"f:ip", Json::object()}}}}},
                         {"f:startTime", Json::object()}}}};
  // Each placeholder sits inside a JSON string, so whatever replaces it stays a string, as
  // resourceVersion and label values must be. A slot may appear many times, and each occurrence in
  // one pod gets the same value.
  return {
      {"metadata",
       {{"name", "@NAME@"},
        {"generateName", "web-@HASH@-"},
        {"namespace", "@NS@"},
        {"uid", "@UID@"},
        {"resourceVersion", "@RV@"},
        {"creationTimestamp", "2026-12-01T08:00:00Z"},
        {"labels", {{"app", "web"}, {"pod-template-hash", "@HASH@"}, {"tier", "frontend"}, {"shard", "@SHARD@"}}},
        {"annotations", {{"prometheus.io/scrape", "true"}}},
        {"ownerReferences",
         {{{"apiVersion", "apps/v1"},
           {"kind", "ReplicaSet"},
           {"name", "web-@HASH@"},
           {"uid", "@OWNER@"},
           {"controller", true},
           {"blockOwnerDeletion", true}}}},
        {"managedFields",
         {{{"manager", "kube-controller-manager"},
           {"operation", "Update"},
           {"apiVersion", "v1"},
           {"time", "2026-12-01T08:00:00Z"},
           {"fieldsType", "FieldsV1"},
           {"fieldsV1", specFields}},
          {{"manager", "kubelet"},
           {"operation", "Update"},
           {"apiVersion", "v1"},
           {"time", "2026-12-01T08:00:06Z"},
           {"fieldsType", "FieldsV1"},
           {"fieldsV1", statusFields},
           {"subresource", "status"}}}}}},
      {"spec",
       {{"containers", {web}},
        {"dnsPolicy", "ClusterFirst"},
        {"enableServiceLinks", true},
        {"nodeName", "@NODE@"},
        {"preemptionPolicy", "PreemptLowerPriority"},
        {"priority", 0},
        {"restartPolicy", "Always"},
        {"schedulerName", "default-scheduler"},
        {"securityContext", Json::object()},
        {"serviceAccount", "default"},
        {"serviceAccountName", "default"},
        {"terminationGracePeriodSeconds", 30},
        {"tolerations",
         {{{"effect", "NoExecute"}, {"key", "node.kubernetes.io/unreachable"}, {"operator", "Exists"}, {"tolerationSeconds", 300}}}},
        {"volumes",
         {{{"name", "kube-api-access-@VOL@"},
           {"projected",
            {{"defaultMode", 420},
             {"sources",
              {{{"serviceAccountToken", {{"expirationSeconds", 3607}, {"path", "token"}}}},
               {{"configMap", {{"items", {{{"key", "ca.crt"}, {"path", "ca.crt"}}}}, {"name", "kube-root-ca.crt"}}}},
               {{"downwardAPI",
                 {{"items",
                   {{{"fieldRef", {{"apiVersion", "v1"}, {"fieldPath", "metadata.namespace"}}}, {"path", "namespace"}}}}}}}}}}}}}}}},
      {"status",
       {{"conditions", conditions},
        {"containerStatuses", {containerStatus}},
        {"hostIP", "10.0.@NODEIP@"},
        {"hostIPs", {{{"ip", "10.0.@NODEIP@"}}}},
        {"phase", "Running"},
        {"podIP", "@IP@"},
        {"podIPs", {{{"ip", "@IP@"}}}},
        {"qosClass", "Burstable"},
        {"startTime", "2026-12-01T08:00:00Z"}}}};
}

// Literal text plus the slot to fill after it; joining the pieces in order rebuilds the template.
struct Piece {
  std::string text;
  std::string slot;  // placeholder that follows the text ("" at the end)
};

// A placeholder is "@" and upper-case letters or digits and "@"; any other "@" (an
// image digest's) is text.
std::vector<Piece> split(const std::string& t) {
  std::vector<Piece> out;
  std::string text;
  size_t i = 0;
  while (i < t.size()) {
    size_t a = t.find('@', i);
    if (a == std::string::npos) break;
    size_t b = a + 1;
    // The casts matter because isupper and isdigit are undefined for negative char values, which
    // non-ASCII bytes can be.
    while (b < t.size() && (std::isupper(static_cast<unsigned char>(t[b])) || std::isdigit(static_cast<unsigned char>(t[b]))))
      ++b;
    // "@@" is refused too, since an empty slot is reserved for the last piece. Only the first "@"
    // is consumed, so the one that ended a failed match can still open a real placeholder.
    if (b == a + 1 || b >= t.size() || t[b] != '@') {
      text += t.substr(i, a + 1 - i);
      i = a + 1;
      continue;
    }
    text += t.substr(i, a - i);
    out.push_back({std::move(text), t.substr(a + 1, b - a - 1)});
    // A moved-from string has unspecified contents, so it must be cleared before reuse.
    text.clear();
    i = b + 1;
  }
  text += t.substr(std::min(i, t.size()));
  out.push_back({std::move(text), ""});
  return out;
}

// Pads with zeros to width, and cuts a longer value to its leading digits, not its low ones:
// 0x12345 at width 3 gives "123". Callers that need the low digits mask first. The buffer holds
// any 64-bit value at the widths used here, 16 at most.
std::string hex(uint64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llx", width, static_cast<unsigned long long>(v));
  return std::string(buf).substr(0, static_cast<size_t>(width));
}

}  // namespace

std::vector<std::string> generatePods(size_t n, size_t namespaces, uint64_t firstRV, size_t nodes) {
  // Both counts are used as divisors below, so zero is treated as one.
  if (namespaces == 0) namespaces = 1;
  if (nodes == 0) nodes = 1;
  // Values are later inserted into serialized text without escaping, so they must not contain
  // quotes, backslashes or control characters.
  auto pieces = split(kube::memory::dumpCompact(podTemplate()));
  std::vector<std::string> out;
  out.reserve(n);
  uint64_t mix = 0x9e3779b97f4a7c15ULL;
  for (size_t i = 0; i < n; ++i) {
    // Counting from i + 1 keeps pod 0 from getting an all-zero h. The odd multiplier and the
    // xor-shift are both reversible, so different indexes give different h.
    uint64_t h = (i + 1) * mix;
    h ^= h >> 29;
    size_t nsIndex = i % namespaces;
    std::string hash = hex(h % 0xffffffffffULL, 10);
    // Pods are dealt to namespaces in turn, and every three in a row within one namespace share a
    // replica set. With two namespaces, pods 0, 2 and 4 are replica set 0 of bench-0, pods 1, 3
    // and 5 that of bench-1, and pod 6 starts number 1.
    size_t rs = (i / namespaces) / 3;
    // The mask keeps the value within ten digits so hex cuts nothing off. Adding nsIndex separates
    // equal rs values across namespaces: rs 1 gives 009e3779b1 in bench-0 and 009e3779b2 in
    // bench-1.
    hash = hex((rs * 2654435761ULL + nsIndex) & 0xffffffffffULL, 10);
    // The multiplier is odd, so it permutes the 20-bit values instead of colliding; index 1 gives
    // 9e3b5 and index 2 gives 3c76a.
    std::string name = "web-" + hash + "-" + hex((i * 0x9E3B5ULL) & 0xFFFFFULL, 5);  // unique below 2^20
    size_t node = i % nodes;
    std::string nodeIdx = std::to_string(node);
    auto value = [&](const std::string& slot) -> std::string {
      if (slot == "NAME") return name;
      if (slot == "NS") return "bench-" + std::to_string(nsIndex);
      if (slot == "HASH") return hash;
      // Laid out 8-4-4-4-12 with the fixed 4 and 8 marking a version 4 UUID.
      if (slot == "UID") return hex(h, 8) + "-" + hex(i & 0xffff, 4) + "-4" + hex(h >> 8, 3) + "-8" + hex(h >> 20, 3) + "-" + hex(i * 7919 + h, 12);
      // The last group carries rs because the first can coincide: rs 1 in namespace 0 and rs 0 in
      // namespace 31 both give 31 there.
      if (slot == "OWNER") return hex(rs * 31 + nsIndex, 8) + "-0000-4000-8000-" + hex(rs, 12);
      if (slot == "RV") return std::to_string(firstRV + i);
      if (slot == "NODE") return "node-" + nodeIdx;
      if (slot == "NODEIP") return std::to_string(node / 250) + "." + std::to_string(node % 250 + 1);  // one per node
      // The last octet runs from 2 to 251, and addresses repeat after 64,000 pods.
      if (slot == "IP") return "10.244." + std::to_string((i / 250) % 256) + "." + std::to_string(i % 250 + 2);
      if (slot == "CID") return hex(h, 16) + hex(h * 3, 16) + hex(h * 5, 16) + hex(h * 7, 16);
      if (slot == "CID2") return hex(h * 11, 16) + hex(h * 13, 16) + hex(h * 17, 16) + hex(h * 19, 16);
      if (slot == "VOL") return hex(h >> 12, 5);
      if (slot == "SHARD") return std::to_string(i % 16);
      // An unknown slot comes out as its bare name without the "@" signs, so a new placeholder in
      // the template needs a case above.
      return slot;
    };
    std::string s;
    s.reserve(4608);
    for (const auto& p : pieces) {
      s += p.text;
      if (!p.slot.empty()) s += value(p.slot);
    }
    out.push_back(std::move(s));
  }
  return out;
}

Status loadPods(kube::MemoryCluster& cluster, size_t n, size_t namespaces, size_t nodes) {
  if (namespaces == 0) namespaces = 1;
  for (size_t i = 0; i < namespaces; ++i) {
    // These names must match what generatePods writes for the NS slot, which is also why zero
    // becomes one here as well.
    std::string ns = "bench-" + std::to_string(i);
    if (cluster.get({"", "v1", "namespaces"}, "", ns)) continue;
    TW_TRY(cluster.create({"", "v1", "namespaces"}, "", Json{{"metadata", {{"name", ns}}}}));
  }
  // Read after the namespaces are created, so any versions those creates used are already counted.
  // stoull throws if the version is not numeric.
  uint64_t first = std::stoull(cluster.resourceVersion()) + 1;
  return cluster.load({"", "v1", "pods"}, generatePods(n, namespaces, first, nodes));
}

}  // namespace tw::fakeapi
