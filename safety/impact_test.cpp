/*
 * Fills a test cluster with small objects, runs one action on it and compares the reported items
 * by severity, text and the object they point to. Expected lists put danger before warning before
 * info and keep the rules' own order within a severity, so they often differ from the order of the
 * add calls. The Shop and Drain fixtures put a starting scene in SetUp, which their tests then
 * extend. Other tests build their own scene, and a few call podFacts, podsOfBudget, fitsSelector
 * or workload directly to reach cases that are hard to see in the item texts.
 */
#include "safety/impact.h"

#include "safety/impact_testing.h"

namespace tw::testing_impact {
namespace {

// A function, not a macro, so a braced list with commas can be passed as an argument. A failure is
// reported at this line, not at the caller's.
void same(const Items& got, const Items& want) { EXPECT_EQ(got, want); }
void same(const ImpactItem& got, const ImpactItem& want) { EXPECT_EQ(got, want); }

// The key from which managedBy takes the release name, so it has to stay the same as the one
// there.
const char* kHelmAnn = "meta.helm.sh/release-name";

// The shop: deployment web (Helm release web) with 3 pods behind service web, which
// ingress web routes shop.test/ to; autoscaler web keeps it at 2-10 replicas.
class Shop : public ImpactTest {
 protected:
  void SetUp() override {
    ImpactTest::SetUp();
    // The hash is part of what the deployment selects but not of what service web selects. A pod
    // with app=web alone is therefore behind the service without belonging to the deployment,
    // which AServiceThatKeepsAnotherPod uses.
    Json d = deployment("web", {{"app", "web"}, {"pod-template-hash", "5d4f8c9b7"}});
    // managedBy needs this label to recognise Helm. The annotation on the next line only supplies
    // the release name for the text.
    d["metadata"]["labels"] = {{"app.kubernetes.io/managed-by", "Helm"}};
    d["metadata"]["annotations"] = {{kHelmAnn, "web"}};
    put(d);
    for (auto n : {"web-5d4f8c9b7-a", "web-5d4f8c9b7-b", "web-5d4f8c9b7-c"})
      put(pod(n, {{"app", "web"}, {"pod-template-hash", "5d4f8c9b7"}}, "web-5d4f8c9b7"));
    // Selects by app alone, so it takes in the three pods above and others with that label.
    put(service("web", {{"app", "web"}}));
    put(ingress("web", Json::array({rule("shop.test", {{"/", "web"}})})));
    put(autoscaler("web", "Deployment", "web", 2, 10));
  }
};

// Follows one delete through the whole chain: the pods go, so service web has none left, so
// ingress web stops. The Helm item is added before the service item but comes after it here,
// because warnings follow dangers.
TEST_F(Shop, DeletingTheDeployment) {
  Items want = {
      {"danger", "3 pods are deleted", "", "", ""},
      {"danger", "Service web loses all its endpoints", "Service", "shop", "web"},
      {"danger", "Ingress web stops working for shop.test/", "Ingress", "shop", "web"},
      {"warning", "Helm manages it (release web): the release will be out of sync", "", "", ""},
      {"warning", "Autoscaler web is left without a target (it keeps 2\u201310 replicas)", "HorizontalPodAutoscaler", "shop", "web"},
  };
  EXPECT_EQ(items("delete", "Deployment", "shop", "web"), want);
}

TEST_F(Shop, AServiceThatKeepsAnotherPod) {
  // Not selected by the deployment, as it lacks the hash label. Service web now has 3 pods leaving
  // and 1 staying.
  put(pod("other", {{"app", "web"}}, "other-1"));
  // No ingress item is expected: the service keeps a pod, so it never enters the set handed to
  // ingressesUsing.
  Items want = {
      {"danger", "3 pods are deleted", "", "", ""},
      {"warning", "Helm manages it (release web): the release will be out of sync", "", "", ""},
      {"warning", "Autoscaler web is left without a target (it keeps 2\u201310 replicas)", "HorizontalPodAutoscaler", "shop", "web"},
      {"info", "Service web keeps 1 other pod", "Service", "shop", "web"},
  };
  EXPECT_EQ(items("delete", "Deployment", "shop", "web"), want);
}

// Covers an unchanged count, a stop and a shrink from 3 replicas. The unchanged case has no
// autoscaler item because scale returns before that rule. Scaling to 1 has no service item, since
// two of three pods leave.
TEST_F(Shop, Scaling) {
  struct Case {
    int64_t replicas;
    Items want;
  } cases[] = {
      {3, {{"info", "It already has 3 replicas", "", "", ""}}},
      {0,
       {{"danger", "All 3 pods stop", "", "", ""},
        {"danger", "Service web loses all its endpoints", "Service", "shop", "web"},
        {"danger", "Ingress web stops working for shop.test/", "Ingress", "shop", "web"},
        {"warning", "Autoscaler web will set the replicas back (it keeps 2\u201310 replicas)", "HorizontalPodAutoscaler",
         "shop", "web"}}},
      {1,
       {{"warning", "2 pods are removed", "", "", ""},
        {"warning", "Autoscaler web will set the replicas back (it keeps 2\u201310 replicas)", "HorizontalPodAutoscaler",
         "shop", "web"}}},
      // Only the low 32 bits count: 2^32 + 3 is 3.
      {(int64_t(1) << 32) + 3, {{"info", "It already has 3 replicas", "", "", ""}}},
  };
  // The replicas are printed on failure to tell the cases of the table apart.
  for (const auto& c : cases) EXPECT_EQ(items("scale", "Deployment", "shop", "web", c.replicas), c.want) << c.replicas;
  // A kind that can't be scaled gives no items and no error.
  same(items("scale", "CronJob", "shop", "web", 5), Items{});
}

// Checks the minimum on both sides of its limit: 2 replicas against a minimum of 3, then against a
// minimum of 2.
TEST_F(ImpactTest, ScaleDownAgainstMinAvailable) {
  put(deployment("web", {{"app", "web"}}, 5));
  for (int i = 0; i < 5; ++i) put(pod("web-x-" + std::to_string(i), {{"app", "web"}}, "web-x"));
  // 50% of 5 pods is 2.5, rounded up to 3, so 2 replicas are too few. The 1 is the disruptions
  // allowed now, which scaling doesn't look at.
  put(budget("web", {{"matchLabels", {{"app", "web"}}}}, 1, "50%"));
  Items want = {{"warning", "3 pods are removed", "", "", ""},
                {"warning", "Disruption budget web asks for at least 3 available pods", "PodDisruptionBudget", "shop", "web"}};
  EXPECT_EQ(items("scale", "Deployment", "shop", "web", 2), want);
  // The first budget goes before the second is put, so the second run sees the plain number alone.
  ASSERT_TRUE(cluster_->remove({"policy", "v1", "poddisruptionbudgets"}, "shop", "web").ok());
  put(budget("web", {{"matchLabels", {{"app", "web"}}}}, 1, 2));
  // Exactly the minimum is enough: 2 replicas against 2 give no budget item.
  same(items("scale", "Deployment", "shop", "web", 2), Items{{"warning", "3 pods are removed", "", "", ""}});
}

// Checks which nodes and pods count toward free capacity. The extra nodes and the finished pods
// are large, so counting one by mistake would change the numbers in the text.
TEST_F(ImpactTest, ScaleUpAgainstCapacity) {
  put(deployment("web", {{"app", "web"}}, 1));
  put(onNode(pod("web-x-1", {{"app", "web"}}, "web-x"), "n1", "500m", "256Mi"));
  // 3.5 CPU and 4352Mi allocatable on n1 less the pod's request: 3 CPU and 4Gi free.
  put(node("n1", "3500m", "4352Mi"));
  // Ready but unschedulable. The three nodes after it are schedulable but have a Ready condition
  // that is False, Unknown or missing.
  put(node("cordoned", "64", "64Gi", "True", true));
  put(node("notready", "64", "64Gi", "False"));
  put(node("unknown", "64", "64Gi", "Unknown"));
  put(node("noconditions", "64", "64Gi", nullptr));
  // This pod is taken out again below and put back as Succeeded. Together with the Failed one it
  // would use 20 CPU of a node that has 3.5, if finished pods counted.
  put(onNode(pod("done", {{"x", "y"}}), "n1", "10", "10Gi"));
  {
    Json p = onNode(pod("failed", {{"x", "y"}}), "n1", "10", "10Gi");
    p["status"]["phase"] = "Failed";
    put(p);
    ASSERT_TRUE(cluster_->remove({"", "v1", "pods"}, "shop", "done").ok());
    Json s = onNode(pod("done", {{"x", "y"}}), "n1", "10", "10Gi");
    s["status"]["phase"] = "Succeeded";
    put(s);
  }
  // Going from 1 to 3 adds 2 pods of 500m and 256Mi each, so 1 CPU and 512Mi.
  same(items("scale", "Deployment", "shop", "web", 3),
            Items{{"info", "2 more pods fit: they ask for 1 CPU and 512Mi memory of the 3 CPU and 4.0Gi memory free", "", "", ""}});
  same(items("scale", "Deployment", "shop", "web", 2),
            Items{{"info", "1 more pods fit: they ask for 500m CPU and 256Mi memory of the 3 CPU and 4.0Gi memory free", "", "", ""}});
  // A busy node: 800m free.
  put(onNode(pod("busy", {{"x", "y"}}), "n1", "2200m"));
  same(items("scale", "Deployment", "shop", "web", 3),
            Items{{"warning", "2 more pods ask for 1 CPU and 512Mi memory; the nodes have 800m CPU and 4.0Gi memory "
                              "free: some may stay pending",
                   "", "", ""}});
}

// Checks both ends of the arithmetic: pods that ask for nothing, which fit by definition, and
// amounts near the limits of 64 bits.
TEST_F(ImpactTest, ScaleUpWithoutRequestsAndHugeNumbers) {
  put(deployment("web", {{"app", "web"}}, 1));
  put(onNode(pod("web-x-1", {{"app", "web"}}, "web-x"), "n1"));
  put(node("n1", "3", "4Gi"));
  // Three pods with no requests need 0 of each, and no request lowers the node's 3 CPU and 4Gi.
  same(items("scale", "Deployment", "shop", "web", 4),
            Items{{"info", "3 more pods fit: they ask for 0 CPU and 0Ki memory of the 3 CPU and 4.0Gi memory free", "", "", ""}});
  // Requests and capacities at the int64 edge: no wrapped sign.
  ASSERT_TRUE(cluster_->remove({"", "v1", "pods"}, "shop", "web-x-1").ok());
  // The first pod is the model for the new ones, so its huge requests are multiplied by the number
  // added.
  put(onNode(pod("web-x-1", {{"app", "web"}}, "web-x"), "n1", "9e18", "8Ei"));
  put(node("n2", "1e30", "1e30"));
  put(node("n3", "1e30", "1e30"));
  // The largest int32, so the value passes the 32-bit cut in scale unchanged. One replica exists,
  // which leaves 2147483646 to add.
  auto got = items("scale", "Deployment", "shop", "web", 2147483647);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].severity, "warning");
  EXPECT_EQ(got[0].text.find("2147483646 more pods ask for "), 0u) << got[0].text;
  // A sum that wrapped around would show up as a negative amount, so no minus sign may be anywhere
  // in the text. The amounts themselves are not checked.
  EXPECT_EQ(got[0].text.find("-"), std::string::npos) << got[0].text;
}

// Checks how workload finds the replica count and the pods for each kind, since the delete and
// scale rules build on both.
TEST_F(ImpactTest, Workloads) {
  // No replicas are set, and the expected count is 1, the Kubernetes default.
  Json d = deployment("web", {{"app", "web"}}, std::nullopt);
  put(d);
  put(pod("web-1", {{"app", "web"}}, "web-1x"));
  Json dying = pod("web-2", {{"app", "web"}}, "web-1x");
  // A finalizer keeps the object in place after the remove below, which is how a terminating pod
  // is made here.
  dying["metadata"]["finalizers"] = Json::array({"x/y"});
  put(dying);
  ASSERT_TRUE(cluster_->remove({"", "v1", "pods"}, "shop", "web-2").ok());  // held: deletionTimestamp set
  // A daemon set has no replicas field, so its count comes from the status: 7.
  put({{"apiVersion", "apps/v1"}, {"kind", "DaemonSet"}, {"metadata", {{"name", "agent"}, {"namespace", "shop"}}},
       {"spec", {{"selector", {{"matchLabels", {{"app", "agent"}}}}}}}, {"status", {{"desiredNumberScheduled", 7}}}});
  // A job has no replicas either and no count in its status here, so 0 is expected.
  put({{"apiVersion", "batch/v1"}, {"kind", "Job"}, {"metadata", {{"name", "migrate"}, {"namespace", "shop"}}},
       {"spec", {{"selector", {{"matchLabels", {{"job", "m"}}}}}}}});
  // Has replicas but no selector. It must select no pods, and not those of the whole namespace.
  put({{"apiVersion", "apps/v1"}, {"kind", "ReplicaSet"}, {"metadata", {{"name", "none"}, {"namespace", "shop"}}},
       {"spec", {{"replicas", 2}}}});
  safety::Impact a(CallContext::background(), *client_);
  auto w = a.workload("Deployment", "shop", "web");
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_EQ(w->replicas, 1);
  ASSERT_EQ(w->pods.size(), 1u);  // the terminating pod is not counted
  EXPECT_EQ(w->pods[0]->name, "web-1");
  EXPECT_EQ(a.workload("DaemonSet", "shop", "agent")->replicas, 7);
  EXPECT_EQ(a.workload("Job", "shop", "migrate")->replicas, 0);
  auto none = a.workload("ReplicaSet", "shop", "none");  // no selector: no pods
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->pods.empty());
  // A kind without replicas gives a good result with no object, whereas a missing deployment,
  // below, is an error. scale depends on this difference to stay silent on the first and fail on
  // the second.
  EXPECT_FALSE(a.workload("CronJob", "shop", "x")->object.has_value());
  EXPECT_FALSE(a.workload("Deployment", "shop", "gone").ok());
}

// Sets a pod with a controller against one without, and a budget that is in the way against one
// that is not.
TEST_F(ImpactTest, DeletingPods) {
  put(pod("web-5d4f8c9b7-a", {{"app", "web"}}, "web-5d4f8c9b7"));
  Json bare = pod("debug", {{"app", "dbg"}});
  // The emptyDir volume gives the bare pod its second item.
  bare["spec"]["volumes"] = Json::array({{{"name", "scratch"}, {"emptyDir", Json::object()}}});
  put(bare);
  // Allows 0, which is less than the 1 pod deleted, so the delete reports it.
  put(budget("web", {{"matchLabels", {{"app", "web"}}}}, 0));
  // Selects both pods but allows 5, so it appears in neither list.
  put(budget("all", Json::object(), 5));
  same(items("delete", "Pod", "shop", "web-5d4f8c9b7-a"),
            (Items{{"warning", "Deleting bypasses disruption budget web, which allows 0 disruptions now",
                    "PodDisruptionBudget", "shop", "web"},
                   {"info", "ReplicaSet web-5d4f8c9b7 makes a new pod to replace it", "ReplicaSet", "shop", "web-5d4f8c9b7"}}));
  same(items("delete", "Pod", "shop", "debug"),
            (Items{{"danger", "No controller owns this pod: once deleted, it does not come back", "", "", ""},
                   {"warning", "1 pod keep data in emptyDir volumes, which is lost", "", "", ""}}));
}

// An empty budget selector selects every pod of its namespace, as policy/v1 does.
TEST_F(ImpactTest, EmptyBudgetSelectorSelectsTheNamespace) {
  // The pod's labels have nothing in common with the empty selector, so only the rule for empty
  // selectors can bring the budget into the result.
  put(pod("a", {{"app", "web"}}, "rs-1"));
  put(budget("all", Json::object(), 0));
  same(items("delete", "Pod", "shop", "a"),
            (Items{{"warning", "Deleting bypasses disruption budget all, which allows 0 disruptions now",
                    "PodDisruptionBudget", "shop", "all"},
                   {"info", "ReplicaSet rs-1 makes a new pod to replace it", "ReplicaSet", "shop", "rs-1"}}));
  // podsOfBudget compares namespaces itself: the budget is in shop, so a pod elsewhere doesn't
  // count although the selector would take it.
  safety::Pod other;
  other.ns = "elsewhere";
  Json b = budget("all", Json::object(), 0);
  EXPECT_EQ(safety::podsOfBudget(b, {&other}), 0);
  // A missing selector is the opposite of an empty one. The pod used here is in the budget's own
  // namespace, so the selector alone decides.
  b["spec"].erase("selector");
  safety::Pod here;
  here.ns = "shop";
  EXPECT_EQ(safety::podsOfBudget(b, {&here}), 0);  // absent: none
  // An operator Kubernetes doesn't know makes the selector unusable, and the budget then counts no
  // pods instead of failing the rule.
  b["spec"]["selector"] = {{"matchExpressions", Json::array({{{"key", "a"}, {"operator", "Bad"}}})}};
  EXPECT_EQ(safety::podsOfBudget(b, {&here}), 0);  // invalid: ignored
}

TEST_F(ImpactTest, NodesServicesIngresses) {
  // No node n1 was ever put: the rule counts pods by node name and doesn't read the node.
  same(items("delete", "Node", "", "n1"),
            Items{{"warning", "The 0 pods on it lose their node; drain it first to move them in order", "", "", ""}});
  put(onNode(pod("p", {{"a", "b"}}), "n1"));
  same(items("delete", "Node", "", "n1"),
            Items{{"warning", "The 1 pods on it lose their node; drain it first to move them in order", "", "", ""}});
  // The service appears twice, once behind an empty path, shown as "/", and once as the default
  // backend, which comes after the rules. No service object exists, as the rule goes by the name.
  put(ingress("web", Json::array({rule("shop.test", {{"", "web"}})}), "web"));
  same(items("delete", "Service", "shop", "web"),
            Items{{"danger", "Ingress web loses its backend for shop.test/, default backend", "Ingress", "shop", "web"}});
  // Six paths lead to s and one to another service. Four are shown and "+2 more" stands for the
  // rest, so /7 must not be counted.
  put(ingress("many", Json::array({rule("a.test", {{"/1", "s"}, {"/2", "s"}, {"/3", "s"}}),
                                    rule("", {{"/4", "s"}, {"/5", "s"}, {"/6", "s"}, {"/7", "other"}})})));
  same(items("delete", "Service", "shop", "s"),
            Items{{"danger", "Ingress many loses its backend for a.test/1, a.test/2, a.test/3, */4, +2 more", "Ingress",
                   "shop", "many"}});
  // One entry per rule and not per path: two hosts, the second of them empty and so shown as "*".
  same(items("delete", "Ingress", "shop", "many"), Items{{"danger", "Requests to a.test, * are no longer routed", "", "", ""}});
  // With no rules there are no hosts to name, so deleting it reports nothing.
  put(ingress("default-only", nullptr, "web"));
  same(items("delete", "Ingress", "shop", "default-only"), Items{});
}

// Uses the objects in different ways, through envFrom, a projected volume, an init container's
// variable and a TLS entry, to check that each is found.
TEST_F(ImpactTest, ConfigMapsAndSecrets) {
  same(items("delete", "ConfigMap", "shop", "cfg"), Items{{"info", "No pod in shop uses it", "", "", ""}});
  // Two pods of one replica set, so they must be merged into a single item with a count of 2.
  for (auto n : {"web-5d4f8c9b7-a", "web-5d4f8c9b7-b"}) {
    Json p = pod(n, {{"app", "web"}}, "web-5d4f8c9b7");
    p["spec"]["containers"][0]["envFrom"] = Json::array({{{"secretRef", {{"name", "creds"}}}}});
    put(p);
  }
  Json db = pod("db-0", {{"app", "db"}}, "db", "StatefulSet");
  // The secret is one source inside a projected volume, a level deeper than in an ordinary secret
  // volume.
  db["spec"]["volumes"] = Json::array({{{"name", "s"}, {"projected", {{"sources", Json::array({{{"secret", {{"name", "creds"}}}}})}}}}});
  put(db);
  Json bare = pod("debug", {{"x", "y"}});
  // Only an init container refers to the config map, and the pod has no controller. It is
  // therefore reported under its own name, as "pod debug".
  bare["spec"]["initContainers"] = Json::array(
      {{{"name", "i"}, {"image", "x"}, {"env", Json::array({{{"name", "A"}, {"valueFrom", {{"configMapKeyRef", {{"name", "cfg"}, {"key", "k"}}}}}}})}}});
  put(bare);
  put(ingress("web", Json::array({rule("shop.test", {{"/", "web"}})}), nullptr,
              Json::array({{{"hosts", {"shop.test", "www.shop.test"}}, {"secretName", "creds"}}})));
  // Groups are sorted by their text, so "replicaset web" comes before "statefulset db". The hash
  // is gone from the replica set's name. The ingress item follows because that rule runs after the
  // pods.
  same(items("delete", "Secret", "shop", "creds"),
            (Items{{"danger", "Used by 2 pods of replicaset web: they keep running, but fail to start again", "", "", ""},
                   {"danger", "Used by 1 pod of statefulset db: they keep running, but fail to start again", "", "", ""},
                   {"danger", "Ingress web uses it as the TLS certificate of shop.test, www.shop.test", "Ingress", "shop", "web"}}));
  same(items("delete", "ConfigMap", "shop", "cfg"),
            Items{{"danger", "Used by 1 pod of pod debug: they keep running, but fail to start again", "", "", ""}});
  // Used by an ingress and by no pod, so both the certificate item and "No pod in shop uses it"
  // are expected.
  put(ingress("tls-only", nullptr, nullptr, Json::array({{{"hosts", {"t.test"}}, {"secretName", "cert"}}})));
  same(items("delete", "Secret", "shop", "cert"),
            (Items{{"danger", "Ingress tls-only uses it as the TLS certificate of t.test", "Ingress", "shop", "tls-only"},
                   {"info", "No pod in shop uses it", "", "", ""}}));
}

// Two claims differ only in the reclaim policy of their volume. Retain keeps the data and Delete
// loses it.
TEST_F(ImpactTest, ClaimsAndVolumes) {
  for (auto [pv, policy] : {std::pair{"pv-data", "Retain"}, std::pair{"pv-tmp", "Delete"}}) {
    put({{"apiVersion", "v1"}, {"kind", "PersistentVolume"}, {"metadata", {{"name", pv}}},
         {"spec", {{"persistentVolumeReclaimPolicy", policy}, {"capacity", {{"storage", "1Gi"}}}}}});
    // Drops the "pv-" prefix, so volume pv-data belongs to claim data and pv-tmp to tmp.
    std::string claim = std::string(pv).substr(3);
    put({{"apiVersion", "v1"}, {"kind", "PersistentVolumeClaim"}, {"metadata", {{"name", claim}, {"namespace", "shop"}}},
         {"spec", {{"volumeName", pv}}}});
  }
  // Two volumes of the pod mount the same claim, so the same warning is expected twice below.
  Json p = pod("db-0", {{"app", "db"}}, "db", "StatefulSet");
  p["spec"]["volumes"] = Json::array({{{"name", "a"}, {"persistentVolumeClaim", {{"claimName", "data"}}}},
                                      {{"name", "b"}, {"persistentVolumeClaim", {{"claimName", "data"}}}}});
  put(p);
  same(items("delete", "PersistentVolumeClaim", "shop", "data"),
            (Items{{"warning", "Pod db-0 mounts it: the claim is deleted once the pod is gone", "Pod", "shop", "db-0"},
                   {"warning", "Pod db-0 mounts it: the claim is deleted once the pod is gone", "Pod", "shop", "db-0"},
                   {"info", "Its volume pv-data is kept (reclaim policy Retain)", "PersistentVolume", "", "pv-data"}}));
  same(items("delete", "PersistentVolumeClaim", "shop", "tmp"),
            Items{{"danger", "Its volume pv-tmp is deleted with it (reclaim policy Delete): the data is gone",
                   "PersistentVolume", "", "pv-tmp"}});
  // Adds one service, so the summary of the namespace has a third kind to list.
  put(service("db", {{"app", "db"}}));
  // Claim data is counted among the 2 but has no item of its own, as its volume is retained. Kinds
  // with none, such as deployments and secrets, are absent from the sentence.
  same(items("delete", "Namespace", "", "shop"),
            (Items{{"danger", "The data of tmp is deleted (reclaim policy Delete)", "PersistentVolumeClaim", "shop", "tmp"},
                   {"danger", "Everything in it is deleted: 1 pod, 1 service, 2 volume claims", "", "", ""}}));
  // Nothing was ever put in this namespace, and the namespace object doesn't exist either. The
  // rule lists contents and doesn't fail.
  same(items("delete", "Namespace", "", "empty"),
            Items{{"info", "It holds no pods, workloads, services, secrets or volumes", "", "", ""}});
}

// Checks the Flux and Argo CD signs that Shop doesn't cover, the note on kept claims, and the
// restart rules for each kind.
TEST_F(ImpactTest, StatefulSetsManagersAndRestarts) {
  // There are no pods, so deleting it gives neither a pod count nor a service item. The claims
  // note depends on the templates and is still expected.
  Json s = {{"apiVersion", "apps/v1"}, {"kind", "StatefulSet"},
            {"metadata", {{"name", "db"}, {"namespace", "shop"}, {"labels", {{"kustomize.toolkit.fluxcd.io/name", "apps"}}}}},
            {"spec", {{"replicas", 1}, {"selector", {{"matchLabels", {{"app", "db"}}}}},
                      {"volumeClaimTemplates", Json::array({{{"metadata", {{"name", "data"}}}}})}}}};
  put(s);
  same(items("delete", "StatefulSet", "shop", "db"),
            (Items{{"warning", "Flux manages it: it will put it back", "", "", ""},
                   {"info", "Its persistent volume claims are kept: delete them to free their storage", "", "", ""}}));
  Json argo = deployment("argo", {{"app", "argo"}});
  // Carries signs of both Argo CD and Helm. Only the first manager found is reported, and Argo CD
  // is checked before Helm.
  argo["metadata"]["annotations"] = {{"argocd.argoproj.io/tracking-id", "x"}};
  argo["metadata"]["labels"] = {{"app.kubernetes.io/managed-by", "Helm"}};
  argo["spec"]["strategy"] = {{"type", "Recreate"}};
  put(argo);
  same(items("delete", "Deployment", "shop", "argo"),
            Items{{"warning", "Argo CD manages it: it may recreate it, or mark the app out of sync", "", "", ""}});
  // The daemon set and the cron job are never put. Their cases pass because restart reads only
  // deployments and stateful sets.
  struct Case {
    std::string kind, name;
    Items want;
  } cases[] = {
      {"StatefulSet", "db", {{"warning", "It has a single replica: it is down while its pod restarts", "", "", ""}}},
      {"Deployment", "argo",
       {{"danger", "Its strategy is Recreate: all pods stop before new ones start, so it is down for a while", "", "", ""}}},
      {"DaemonSet", "agent", {{"info", "The pod of each node restarts in turn", "", "", ""}}},
      {"CronJob", "nightly", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(items("restart", c.kind, "shop", c.name), c.want) << c.kind;
  put(deployment("web", {{"app", "web"}}));
  same(items("restart", "Deployment", "shop", "web"),
            Items{{"info", "Pods are replaced a few at a time; the old ones stop once new ones are ready", "", "", ""}});
  // A copy with 3 replicas, which moves it from the single-replica warning to the one-at-a-time
  // item.
  Json s3 = s;
  s3["metadata"]["name"] = "db3";
  s3["spec"]["replicas"] = 3;
  put(s3);
  same(items("restart", "StatefulSet", "shop", "db3"), Items{{"info", "Pods restart one at a time, from the last one", "", "", ""}});
}

// A node with a mirror pod, two daemon set pods and two pods of a replica set.
class Drain : public ImpactTest {
 protected:
  void SetUp() override {
    ImpactTest::SetUp();
    put(node("n1", "4", "8Gi"));
    // Owned by the node itself. The annotation set below is what marks it as a mirror pod, so it
    // counts as running on n1 but not as evicted.
    Json mirror = onNode(pod("etcd-n1", {{"c", "etcd"}}, "n1", "Node"), "n1");
    mirror["metadata"]["annotations"] = {{"kubernetes.io/config.mirror", ""}};
    put(mirror);
    put(onNode(pod("agent-a", {{"app", "agent"}}, "agent", "DaemonSet"), "n1"));
    put(onNode(pod("proxy-a", {{"app", "proxy"}}, "proxy", "DaemonSet"), "n1"));
    // The two web pods ask for different amounts of CPU, 2 and 1. This fixes the order in which
    // drain places them.
    put(onNode(pod("web-a", {{"app", "web"}}, "web-1"), "n1", "2", "1Gi"));
    put(onNode(pod("web-b", {{"app", "web"}}, "web-1"), "n1", "1", "1Gi"));
  }
};

// One mirror pod, two daemon set pods and two web pods make 5. The kind and namespace given here
// are nonsense on purpose: a cordon goes by the node name alone.
TEST_F(Drain, Cordon) {
  same(items("cordon", "Ignored", "ignored", "n1"),
            Items{{"info", "Its 5 pods keep running; no new pods are scheduled on it", "", "", ""}});
}

// The drained node is left out of the free capacity, so no room remains at all. This ends the rule
// before any pod is placed, hence no list of pods that don't fit.
TEST_F(Drain, OnlyNode) {
  same(items("drain", "", "", "n1"),
            (Items{{"danger", "No other node is ready and schedulable: the evicted pods stay pending", "", "", ""},
                   {"info", "2 pods are evicted, and their controllers start them on other nodes", "", "", ""},
                   {"info", "2 daemon set pods stay", "", "", ""}}));
}

// The scene has room on n2: the web pods ask for 3 CPU together of its 4, and debug asks for
// nothing.
TEST_F(Drain, FitsAndBudgets) {
  put(node("n2", "4", "8Gi"));
  // Allows 1 while 2 of its pods are on n1. The room item is still expected, since budgets and
  // capacity are checked independently.
  put(budget("web", {{"matchLabels", {{"app", "web"}}}}, 1));
  // Has no controller, so it is evicted like the rest, making 3, but is also reported as lost for
  // good.
  put(onNode(pod("debug", {{"x", "y"}}), "n1"));
  same(items("drain", "", "", "n1"),
            (Items{{"danger", "Pod shop/debug has no controller: evicting it deletes it for good", "Pod", "shop", "debug"},
                   {"danger", "Disruption budget shop/web allows 1 disruption, and 2 of its pods are here: the drain "
                              "will stop at them",
                    "PodDisruptionBudget", "shop", "web"},
                   {"info", "3 pods are evicted, and their controllers start them on other nodes", "", "", ""},
                   {"info", "2 daemon set pods stay", "", "", ""},
                   {"info", "The other 1 node have room for them, by their requests", "", "", ""}}));
}

// The drain stops at a budget only when it allows fewer disruptions than it has pods
// here: allowing exactly as many lets them all go.
TEST_F(Drain, BudgetsAtAndAroundTheirLimit) {
  // A second node with enough room, so that capacity plays no part.
  put(node("n2", "4", "8Gi"));
  struct Row {
    int64_t allowed;
    bool stops;
  };
  // The budget has 2 pods on n1, so 0 and 1 stop the drain while 2 and 3 do not.
  for (Row row : {Row{0, true}, Row{1, true}, Row{2, false}, Row{3, false}}) {
    SCOPED_TRACE("allowed " + std::to_string(row.allowed));
    put(budget("web", {{"matchLabels", {{"app", "web"}}}}, row.allowed));
    Items found;
    // Keeps the budget items alone, so the test doesn't depend on what other rules say.
    for (const auto& i : items("drain", "", "", "n1"))
      if (i.kind == "PodDisruptionBudget") found.push_back(i);
    Items want;
    if (row.stops)
      want.push_back({"danger",
                      "Disruption budget shop/web allows " + std::to_string(row.allowed) + " disruption" +
                          (row.allowed == 1 ? "" : "s") + ", and 2 of its pods are here: the drain will stop at them",
                      "PodDisruptionBudget", "shop", "web"});
    same(found, want);
    // Removed so the next row starts without a budget from this one.
    ASSERT_TRUE(cluster_->remove({"policy", "v1", "poddisruptionbudgets"}, "shop", "web").ok());
  }
}

// Placement starts with web-a, which asks for 2 CPU and fills n2. One of the two pods asking for 1
// then takes n3, and the other finds no room.
TEST_F(Drain, PodsThatFitNowhere) {
  put(onNode(pod("web-c", {{"app", "web"}}, "web-1"), "n1", "1", "1Gi"));
  put(node("n2", "2", "8Gi"));
  put(node("n3", "1", "8Gi"));
  auto got = items("drain", "", "", "n1");
  // The item on the pod that doesn't fit, the evicted pods and the daemon set pods.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].severity, "danger");
  // web-b and web-c ask for the same CPU, so which of them is left over depends on the order of
  // the pod list. Either is accepted.
  bool b = got[0].text == "1 pod may not fit on the other nodes and stay pending: shop/web-b";
  bool c = got[0].text == "1 pod may not fit on the other nodes and stay pending: shop/web-c";
  EXPECT_TRUE(b || c) << got[0].text;
}

// Checks the shortened list of names, then a pod kept off a node by its selector and not by its
// size.
TEST_F(ImpactTest, SevenUnplacedAndNodeSelectors) {
  put(node("n1", "100", "100Gi"));
  put(node("n2", "1", "1Gi", "True", false, {{"disk", "hdd"}}));
  // Each pod asks for 2 CPU and n2 has 1, so none of the seven fits. Five are named and two are
  // counted.
  for (int i = 0; i < 7; ++i) put(onNode(pod("p" + std::to_string(i), {{"a", "b"}}, "rs-1"), "n1", "2"));
  auto got = items("drain", "", "", "n1");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].text.find("7 pods may not fit on the other nodes and stay pending: "), 0u) << got[0].text;
  EXPECT_NE(got[0].text.find(", +2 more"), std::string::npos) << got[0].text;
  // Room is ample, but the node selector holds nowhere.
  ImpactTest::SetUp();
  // The base SetUp is run again before this, so the pods of the first part don't mix with the
  // second.
  put(node("n1", "100", "100Gi"));
  put(node("n2", "100", "100Gi", "True", false, {{"disk", "hdd"}}));
  // Asks for no CPU or memory, so the selector alone can keep it off n2, which is labelled hdd.
  Json p = onNode(pod("ssd", {{"a", "b"}}, "rs-1"), "n1");
  p["spec"]["nodeSelector"] = {{"disk", "ssd"}};
  put(p);
  same(items("drain", "", "", "n1")[0],
            (ImpactItem{"danger", "1 pod may not fit on the other nodes and stay pending: shop/ssd", "", "", ""}));
  // A node that cannot be read counts as a fit.
  safety::Pod sp;
  sp.nodeSelector = {{"disk", "ssd"}};
  // No labels known means a fit, so a failed read doesn't turn into a false report that a pod
  // can't be placed.
  EXPECT_TRUE(safety::fitsSelector(sp, std::nullopt));
  EXPECT_FALSE(safety::fitsSelector(sp, kube::Labels{{"disk", "hdd"}}));
  // Labels beyond those in the selector don't prevent a fit.
  EXPECT_TRUE(safety::fitsSelector(sp, kube::Labels{{"disk", "ssd"}, {"x", "y"}}));
}

// With nothing to evict there is neither a room item nor a pending item, even though n2 is free.
// The evicted count is still reported, as 0.
TEST_F(ImpactTest, DrainWithOnlyDaemonSetPods) {
  put(node("n1", "4", "8Gi"));
  put(node("n2", "4", "8Gi"));
  for (auto n : {"a", "b", "c"}) put(onNode(pod(n, {{"app", "agent"}}, "agent", "DaemonSet"), "n1"));
  same(items("drain", "", "", "n1"),
            (Items{{"info", "0 pods are evicted, and their controllers start them on other nodes", "", "", ""},
                   {"info", "3 daemon set pods stay", "", "", ""}}));
}

// Covers input at the edges: unknown actions and kinds, missing objects, malformed names, bytes
// that are not UTF-8, and the JSON form of an item.
TEST_F(ImpactTest, FrameEdges) {
  put(deployment("web", {{"app", "web"}}));
  same(items("Delete", "Deployment", "shop", "web"), Items{});  // actions are case-sensitive
  // A known action on a kind without delete rules gives no items, although a deployment of that
  // name exists.
  same(items("delete", "CronJob", "shop", "web"), Items{});
  // Uses run instead of items to get at the status. The error must still be recognisable as
  // NotFound.
  auto gone = run("delete", "Deployment", "shop", "gone");
  ASSERT_FALSE(gone.status.ok());
  EXPECT_TRUE(kube::isNotFound(gone.status.error()));
  // A slash, a "..", an empty name and an empty namespace. Each must give an error, as such parts
  // could otherwise change which path of the API is asked for.
  for (auto [ns, name] : {std::pair{"shop", "a/b"}, std::pair{"..", "web"}, std::pair{"shop", ""}, std::pair{"", "web"}}) {
    auto bad = run("delete", "Deployment", ns, name);
    EXPECT_FALSE(bad.status.ok()) << ns << " " << name;
  }
  // Invalid UTF-8 in labels and annotations never crashes the rules.
  Json p = pod("odd", {{"app", "web"}}, "rs-1");
  std::string bad = "\xff\xfe";
  // Built from raw text because the bad bytes have to be in the stored JSON. The name is also
  // passed separately.
  kube::KubeObject o = kube::KubeObject::fromParts(
      R"({"metadata":{"name":"odd","labels":{"app":")" + bad + R"("},"annotations":{")" + bad + R"(":"x"}}})",
      {"Pod", "v1", "shop", "odd", "u", "1"});
  auto facts = safety::podFacts(o);
  // The name is still known although the labels can't be read, and the labels come out empty.
  EXPECT_EQ(facts.name, "odd");
  EXPECT_TRUE(facts.labels.empty());
  kube::Selector sel = *kube::parseLabelSelector("app=web");
  // The selector is given the bad bytes as a label value. It must answer no match.
  EXPECT_FALSE(sel.matches({{"app", bad}}));
  OrderedJson j = ImpactItem{"danger", "x", "", "", ""};
  // Empty kind, namespace and name are left out of the JSON, so an item that points to no object
  // has just two fields. The ordered type keeps the fields in this order.
  EXPECT_EQ(j.dump(), R"({"severity":"danger","text":"x"})");
  j = ImpactItem{"info", "y", "Service", "shop", "web"};
  EXPECT_EQ(j.dump(), R"({"severity":"info","text":"y","kind":"Service","namespace":"shop","name":"web"})");
}

// Uses several items of the same severity to show that sorting by severity doesn't reorder them.
TEST_F(ImpactTest, SeverityOrderIsStable) {
  safety::Impact a(CallContext::background(), *client_);
  (void)a;
  // Through a real rule set: danger, warning and info from one run keep rule order.
  put(deployment("web", {{"app", "web"}}));
  Json p = pod("web-1-a", {{"app", "web"}}, "web-1");
  // Gives the delete a warning, which localData adds before the services are looked at.
  p["spec"]["volumes"] = Json::array({{{"name", "s"}, {"emptyDir", Json::object()}}});
  put(p);
  // Both services select the one pod, so each yields a danger item.
  put(service("a", {{"app", "web"}}));
  put(service("b", {{"app", "web"}}));
  auto got = items("delete", "Deployment", "shop", "web");
  std::vector<std::string> texts;
  for (auto& i : got) texts.push_back(i.text);
  // The emptyDir warning is added second but comes last, while the three dangers keep their order:
  // the pod count, then service a, then service b.
  EXPECT_EQ(texts, (std::vector<std::string>{"1 pod is deleted", "Service a loses all its endpoints",
                                             "Service b loses all its endpoints",
                                             "1 pod keep data in emptyDir volumes, which is lost"}));
}

}  // namespace
}  // namespace tw::testing_impact
