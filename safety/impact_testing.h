// Test fixture of the impact rules: an in-memory cluster, builders of the objects the
// rules read, and golden finding lists.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/base/json.h"
#include "platform/kube/memory.h"
#include "platform/kube/memory_client.h"
#include "safety/impact.h"

namespace tw {
// Tests build Kubernetes objects as Json with the static builders, store them through put, then
// call run or items, which hand the client over the same cluster to safety::impactOf. The builders
// touch no fixture state, so a result can be wrapped by another builder or edited freely until it
// is put. Optional parts that are left empty or null are omitted from the object rather than
// written as blanks, which lets a test tell an absent field from a zero one. The stream operator
// prints a finding field by field in failure messages.
inline std::ostream& operator<<(std::ostream& os, const ImpactItem& i) {
  return os << "{" << i.severity << ", \"" << i.text << "\", " << i.kind << ", " << i.ns << ", " << i.name << "}";
}
}  // namespace tw

namespace tw::testing_impact {

using Items = std::vector<ImpactItem>;

class ImpactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtest makes a new fixture for each test, so objects from one test never reach the next. The
    // client is given this same cluster, which is how a run sees what put stored.
    cluster_ = std::make_shared<kube::MemoryCluster>();
    client_ = std::make_shared<kube::MemoryClient>(cluster_);
  }

  // The object must carry apiVersion, kind and metadata, because they are read from a const Json,
  // where a lookup cannot add a missing key. A failed ASSERT returns from put only; the calling
  // test goes on.
  void put(const Json& obj) {
    auto res = cluster_->resourceForKind(obj["apiVersion"].get<std::string>(), obj["kind"].get<std::string>());
    ASSERT_TRUE(res.has_value()) << obj.dump();
    // A Pod with no namespace lands in "shop", one that names "team" stays there, and a
    // cluster-scoped kind such as Node gets an empty namespace.
    std::string ns = res->namespaced ? obj["metadata"].value("namespace", "shop") : "";
    Json o = obj;
    if (res->namespaced) o["metadata"]["namespace"] = ns;
    auto r = cluster_->create(res->gvr(), ns, o);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Status is what controllers write; the store keeps it from create as given.
  }

  // With owner "web-1" the pod gets one controlling ReplicaSet reference with uid "u-web-1". With
  // an empty owner it is a bare pod and ownerKind has no effect.
  static Json pod(const std::string& name, Json labels, const std::string& owner = "",
                  const std::string& ownerKind = "ReplicaSet", const std::string& ns = "shop") {
    Json p = {{"apiVersion", "v1"}, {"kind", "Pod"},
              {"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels}}},
              {"spec", {{"containers", Json::array({{{"name", "c"}, {"image", "x"}}})}}},
              {"status", {{"phase", "Running"}}}};
    if (!owner.empty())
      p["metadata"]["ownerReferences"] = Json::array(
          {{{"apiVersion", "apps/v1"}, {"kind", ownerKind}, {"name", owner}, {"uid", "u-" + owner}, {"controller", true}}});
    return p;
  }
  // Takes the pod by value and returns the changed copy, so it can wrap a pod() call directly.
  static Json onNode(Json p, const std::string& node, const std::string& cpu = "", const std::string& mem = "") {
    p["spec"]["nodeName"] = node;
    // Only the first container gets requests, and an empty string leaves that request unset, not
    // zero. The non-const lookups create the missing resources and requests objects on the way.
    if (!cpu.empty()) p["spec"]["containers"][0]["resources"]["requests"]["cpu"] = cpu;
    if (!mem.empty()) p["spec"]["containers"][0]["resources"]["requests"]["memory"] = mem;
    return p;
  }
  // The same labels serve as selector and template labels, so the two always agree. Passing
  // std::nullopt leaves spec.replicas out, which is not the same as 0.
  static Json deployment(const std::string& name, Json matchLabels, std::optional<int64_t> replicas = 3) {
    Json d = {{"apiVersion", "apps/v1"}, {"kind", "Deployment"},
              {"metadata", {{"name", name}, {"namespace", "shop"}}},
              {"spec", {{"selector", {{"matchLabels", matchLabels}}},
                        {"template", {{"metadata", {{"labels", matchLabels}}},
                                      {"spec", {{"containers", Json::array({{{"name", "c"}, {"image", "x"}}})}}}}}}}};
    if (replicas) d["spec"]["replicas"] = *replicas;
    return d;
  }
  static Json service(const std::string& name, Json selector) {
    return {{"apiVersion", "v1"}, {"kind", "Service"},
            {"metadata", {{"name", name}, {"namespace", "shop"}}},
            {"spec", {{"selector", selector}, {"ports", Json::array({{{"port", 80}}})}}}};
  }
  // The selector is stored as given, so it must be the full form, such as {"matchLabels": {"app":
  // "web"}}, whereas service() takes the flat label map. Since minAvailable is Json, it can be a
  // count or a percentage string.
  static Json budget(const std::string& name, Json selector, int64_t allowed, Json minAvailable = nullptr) {
    Json b = {{"apiVersion", "policy/v1"}, {"kind", "PodDisruptionBudget"},
              {"metadata", {{"name", name}, {"namespace", "shop"}}},
              {"spec", {{"selector", selector}}},
              {"status", {{"disruptionsAllowed", allowed}}}};
    if (!minAvailable.is_null()) b["spec"]["minAvailable"] = minAvailable;
    return b;
  }
  // A scaleTargetRef has no namespace field, so the target is meant in the autoscaler's own
  // namespace, "shop".
  static Json autoscaler(const std::string& name, const std::string& kind, const std::string& target, int min, int max) {
    return {{"apiVersion", "autoscaling/v2"}, {"kind", "HorizontalPodAutoscaler"},
            {"metadata", {{"name", name}, {"namespace", "shop"}}},
            {"spec", {{"scaleTargetRef", {{"apiVersion", "apps/v1"}, {"kind", kind}, {"name", target}}},
                      {"minReplicas", min}, {"maxReplicas", max}}}};
  }
  // Here rules is an array of rule() results, while defaultBackend is just a Service name that
  // gets wrapped with port 80.
  static Json ingress(const std::string& name, Json rules, Json defaultBackend = nullptr, Json tls = nullptr) {
    Json i = {{"apiVersion", "networking.k8s.io/v1"}, {"kind", "Ingress"},
              {"metadata", {{"name", name}, {"namespace", "shop"}}}, {"spec", Json::object()}};
    if (!rules.is_null()) i["spec"]["rules"] = rules;
    if (!defaultBackend.is_null()) i["spec"]["defaultBackend"] = {{"service", {{"name", defaultBackend}, {"port", {{"number", 80}}}}}};
    if (!tls.is_null()) i["spec"]["tls"] = tls;
    return i;
  }
  // Each pair is a path and the Service behind it. An empty path or host drops its key; an Ingress
  // rule without a host applies to every host.
  static Json rule(const std::string& host, std::vector<std::pair<std::string, std::string>> paths) {
    Json ps = Json::array();
    for (auto& [path, svc] : paths) {
      Json p = {{"pathType", "Prefix"}, {"backend", {{"service", {{"name", svc}, {"port", {{"number", 80}}}}}}}};
      if (!path.empty()) p["path"] = path;
      ps.push_back(p);
    }
    Json r = {{"http", {{"paths", ps}}}};
    if (!host.empty()) r["host"] = host;
    return r;
  }
  static Json node(const std::string& name, const std::string& cpu, const std::string& mem, Json ready = "True",
                   bool unschedulable = false, Json labels = Json::object()) {
    Json n = {{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", name}, {"labels", labels}}},
              {"spec", Json::object()},
              {"status", {{"allocatable", {{"cpu", cpu}, {"memory", mem}}}}}};
    // The ready value is the condition's status string, so "False" and "Unknown" work too. Null
    // leaves the node with no conditions at all.
    if (!ready.is_null()) n["status"]["conditions"] = Json::array({{{"type", "Ready"}, {"status", ready}}});
    if (unschedulable) n["spec"]["unschedulable"] = true;
    return n;
  }

  // Returns the whole outcome, status included, so tests that expect a failure use this and not
  // items.
  safety::ImpactOutcome run(const std::string& action, const std::string& kind, const std::string& ns,
                            const std::string& name, int64_t replicas = 0) {
    return safety::impactOf(CallContext::background(), *client_, action, kind, ns, name, replicas);
  }
  // The findings of a run that must succeed.
  Items items(const std::string& action, const std::string& kind, const std::string& ns, const std::string& name,
              int64_t replicas = 0) {
    auto out = run(action, kind, ns, name, replicas);
    // EXPECT is needed here because ASSERT can only be used in functions that return void. After a
    // failure the caller still receives whatever items the outcome holds.
    EXPECT_TRUE(out.status.ok()) << out.status.error().text();
    return out.items;
  }

  std::shared_ptr<kube::MemoryCluster> cluster_;
  std::shared_ptr<kube::MemoryClient> client_;
};

}  // namespace tw::testing_impact
