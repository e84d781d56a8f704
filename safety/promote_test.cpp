/*
 * Runs promotions from the base fixture's cluster to a second fake API server and checks the
 * manifests, the plans and what reached the target. SetUp starts that server, lists both
 * kubeconfigs in KUBECONFIG, installs the hooks and fills the source with a Deployment and the
 * objects it uses. Tests build a request with req, then call promoteManifest directly or go
 * through Kube, and look at the target with otherKubectl or the server's request log. Golden files
 * hold the expected YAML. The last test needs no cluster and checks the cleaning functions alone.
 */
#include "safety/promote.h"

#include <fstream>

#include "core/kube_testing.h"
#include "platform/base/yaml.h"

namespace tw {
namespace {

using testing_clusters::shellQuote;
using testing_clusters::sh;

// The golden file's text; with TW_UPDATE_GOLDEN set, `got` is written as the golden.
std::string golden(const std::string& name, const std::string& got) {
  std::string path = std::string(TW_TESTDATA) + "/" + name;
  // The temporary stream closes at the end of this statement, so the read below sees the whole
  // file. With the variable set, the comparison is therefore between the text and itself.
  if (std::getenv("TW_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << got;
  // A missing file reads as empty text, so the caller's comparison fails instead of passing
  // unnoticed.
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Built so that one object covers many cases: an init container and a container share the name
// "web", the extra ConfigMap and the regcred Secret are not created in the source, web-token is a
// token Secret, and kube-root-ca.crt must be ignored.
const char* kDeployment = R"({
  "apiVersion": "apps/v1", "kind": "Deployment",
  "metadata": {"name": "web", "namespace": "shop", "labels": {"app": "web"}, "generation": 4,
    "annotations": {"deployment.kubernetes.io/revision": "3", "team": "shop",
      "kubectl.kubernetes.io/last-applied-configuration": "{}"}},
  "spec": {"replicas": 2, "selector": {"matchLabels": {"app": "web"}},
    "template": {"metadata": {"labels": {"app": "web", "pod-template-hash": "5d9f"}},
      "spec": {
        "initContainers": [{"name": "web", "image": "busybox:1"}],
        "containers": [
          {"name": "web", "image": "nginx:1", "envFrom": [{"configMapRef": {"name": "web-config"}}],
           "env": [{"name": "P", "valueFrom": {"secretKeyRef": {"name": "web-creds", "key": "p"}}},
                   {"name": "T", "valueFrom": {"secretKeyRef": {"name": "web-token", "key": "token"}}}]},
          {"name": "side", "image": "envoy:1"}],
        "imagePullSecrets": [{"name": "regcred"}],
        "volumes": [{"name": "ca", "projected": {"sources": [{"configMap": {"name": "kube-root-ca.crt"}},
                                                               {"configMap": {"name": "extra"}}]}}]}}},
  "status": {"replicas": 2, "readyReplicas": 2}
})";

class PromoteTest : public testing_kube::KubeTest {
 protected:
  void SetUp() override {
    KubeTest::SetUp();
    auto other = fakeapi::FakeApiServer::start();
    ASSERT_TRUE(other.ok());
    other_ = std::move(*other);
    // The target gets a kubeconfig of its own, which lets otherKubectl reach that cluster alone.
    otherConfig_ = root_ + "/other";
    fakeapi::KubeconfigOptions ko;
    ko.context = "other";
    ASSERT_TRUE(other_->writeKubeconfig(otherConfig_, ko).ok());
    // The target already has "shop", so only a promotion to another namespace has to create one.
    ASSERT_TRUE(other_->cluster().create({"", "v1", "namespaces"}, "", Json{{"metadata", {{"name", "shop"}}}}).ok());
    ::setenv("KUBECONFIG", (kubeconfig_ + ":" + otherConfig_).c_str(), 1);
    to_ = clusterID("~default", "other");
    installPromotion(*kube_);
    create(kDeployment);
    // The uid and the sole annotation must both vanish, leaving no annotations key in the golden
    // YAML.
    create(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"web-config","namespace":"shop",
               "uid":"x","annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{}"}},"data":{"mode":"prod"}})");
    create(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"web-creds","namespace":"shop"},
               "type":"Opaque","data":{"p":"aHVudGVyMg=="}})");
    // The type is what makes this a token Secret; the Deployment refers to it by name like any
    // other.
    create(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"web-token","namespace":"shop",
               "annotations":{"kubernetes.io/service-account.name":"default"}},
               "type":"kubernetes.io/service-account-token","data":{"token":"dG9r"}})");
  }
  void TearDown() override {
    other_.reset();
    KubeTest::TearDown();
  }

  // The version is fixed at v1, which fits the core, apps and batch resources used here. Target
  // namespace, images and the config and secret switches keep their defaults unless a test sets
  // them.
  PromoteRequest req(const std::string& resource, const std::string& group, const std::string& kind,
                     const std::string& name, const std::string& ns = "shop") {
    PromoteRequest r;
    r.from = id_;
    r.to = to_;
    r.gvr = {group, "v1", resource};
    r.kind = kind;
    r.ns = ns;
    r.name = name;
    return r;
  }

  testing_clusters::CmdResult otherKubectl(const std::string& args) {
    return sh("env KUBECONFIG=" + shellQuote(otherConfig_) + " kubectl " + args);
  }

  std::unique_ptr<fakeapi::FakeApiServer> other_;
  std::string otherConfig_, to_;
};

TEST_F(PromoteTest, DeploymentToANewNamespaceWithItsConfigMap) {
  auto r = req("deployments", "apps", "Deployment", "web");
  r.targetNamespace = "stage";
  r.withConfig = true;
  // One override to trim, one blank that must keep envoy:1, and one for a container that does not
  // exist and must be ignored.
  r.images = {{"web", " nginx:2 "}, {"side", "  "}, {"nobody", "x:1"}};
  auto m = promoteManifest(ctx, *kube_, r);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->text, golden("promote-deployment.yaml", m->text));
  // "extra" comes from the projected volume and "web-config" from envFrom; sorting puts them in
  // this order.
  EXPECT_EQ(m->plan.configMaps, (std::vector<std::string>{"extra", "web-config"}));
  EXPECT_EQ(m->plan.secrets, (std::vector<std::string>{"regcred", "web-creds", "web-token"}));
  ASSERT_EQ(m->plan.containers.size(), 2u);
  // The plan reports the source image, although the manifest already carries nginx:2.
  EXPECT_EQ(m->plan.containers[0].image, "nginx:1");
  EXPECT_EQ(m->plan.notes, (std::vector<std::string>{
                               "Namespace stage does not exist in the target cluster: it will be created",
                               "ConfigMap extra is not in the source cluster"}));

  auto plan = kube_->PlanPromote(ctx, r);
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  // Namespace, web-config and Deployment make three. "extra" is missing from the source, so it
  // yields a note and no diff.
  ASSERT_EQ(plan->diffs.size(), 3u);
  for (auto& d : plan->diffs) EXPECT_EQ(d.action, "create");
  // planPromote adds this note after those from the manifest, hence back(). The namespace is new,
  // so all three Secrets are lacking.
  EXPECT_EQ(plan->notes.back(), "The target cluster lacks secrets the pods need: regcred, web-creds, web-token");
  OrderedJson j = *plan;
  EXPECT_TRUE(j["secrets"].is_array());

  auto lines = kube_->Promote(ctx, r);
  ASSERT_TRUE(lines.ok()) << lines.error().text();
  EXPECT_EQ(*lines, (std::vector<std::string>{"namespace/stage created", "configmap/web-config created",
                                              "deployment/web created"}));
  // The target saw the promotion's field manager on every write.
  size_t writes = 0;
  for (auto& q : other_->requests()) {
    if (q.method != "POST") continue;
    writes++;
    EXPECT_NE(q.target.find("fieldManager=tarnwick-promote"), std::string::npos) << q.target;
  }
  // The loop counts POSTs over the whole request log, so one sent by the planning above would also
  // break this number.
  EXPECT_EQ(writes, 3u);
  auto back = otherKubectl("get deployment web -n stage -o json");
  ASSERT_EQ(back.rc, 0) << back.out;
  Json d = Json::parse(back.out);
  EXPECT_EQ(d["spec"]["template"]["spec"]["containers"][0]["image"], "nginx:2");
  EXPECT_EQ(d["spec"]["template"]["spec"]["containers"][1]["image"], "envoy:1");
  // The override reaches the init container as well, because it has the same name.
  EXPECT_EQ(d["spec"]["template"]["spec"]["initContainers"][0]["image"], "nginx:2");
  EXPECT_FALSE(d["spec"]["template"]["metadata"]["labels"].contains("pod-template-hash"));
  EXPECT_EQ(otherKubectl("get configmap web-config -n stage -o jsonpath={.data.mode}").out, "prod");

  // Promoting again changes nothing.
  auto again = kube_->PlanPromote(ctx, r);
  // The namespace now exists, so the manifest no longer includes it. The other two must match what
  // the target stored, which would fail if a source-assigned field had slipped through.
  ASSERT_TRUE(again.ok());
  for (auto& d2 : again->diffs) EXPECT_EQ(d2.action, "unchanged") << d2.kind << "\n" << d2.before << d2.after;
}

TEST_F(PromoteTest, ServicesAndJobsLoseWhatTheClusterAssigned) {
  // The type, traffic policy, selector and targetPort are the user's choices and must survive,
  // while the addresses and node ports must go.
  create(R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"web","namespace":"shop"},
             "spec":{"type":"LoadBalancer","clusterIP":"10.0.0.7","clusterIPs":["10.0.0.7"],
               "healthCheckNodePort":31000,"externalTrafficPolicy":"Local","selector":{"app":"web"},
               "ports":[{"name":"http","port":80,"targetPort":8080,"nodePort":30080}]}})");
  // The counterpart: here clusterIP and clusterIPs have to stay, or the Service would be given an
  // address.
  create(R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"db","namespace":"shop"},
             "spec":{"clusterIP":"None","clusterIPs":["None"],"selector":{"app":"db"},"ports":[{"port":5432}]}})");
  // The template mixes four controller labels with "app", which has to remain. The Job's own
  // job-name label also stays, since only the template's labels are cleaned.
  create(R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"migrate","namespace":"shop",
               "labels":{"job-name":"migrate"}},
             "spec":{"manualSelector":false,"selector":{"matchLabels":{"batch.kubernetes.io/controller-uid":"u1"}},
               "template":{"metadata":{"creationTimestamp":null,"labels":{"controller-uid":"u1",
                 "batch.kubernetes.io/controller-uid":"u1","job-name":"migrate","batch.kubernetes.io/job-name":"migrate",
                 "app":"migrate"}},
                 "spec":{"restartPolicy":"Never","containers":[{"name":"m","image":"migrate:1"}]}}}})");
  struct Case {
    std::string resource, group, kind, name, goldenFile;
  };
  for (const auto& c : std::vector<Case>{{"services", "", "Service", "web", "promote-service.yaml"},
                                         {"services", "", "Service", "db", "promote-headless.yaml"},
                                         {"jobs", "batch", "Job", "migrate", "promote-job.yaml"}}) {
    auto m = promoteManifest(ctx, *kube_, req(c.resource, c.group, c.kind, c.name));
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().text();
    EXPECT_EQ(m->text, golden(c.goldenFile, m->text)) << c.name;
  }
  // Applies the headless Service for real, to see that "None" reaches the target and not just the
  // YAML.
  ASSERT_TRUE(kube_->Promote(ctx, req("services", "", "Service", "db")).ok());
  EXPECT_EQ(otherKubectl("get service db -n shop -o jsonpath={.spec.clusterIP}").out, "None");
}

TEST_F(PromoteTest, SecretsTravelOnlyWhenAskedAndTokensNever) {
  // Asked for directly, a token is an error; referred to by a pod, as below, it is left out of the
  // manifest.
  EXPECT_EQ(promoteManifest(ctx, *kube_, req("secrets", "", "Secret", "web-token")).error().text(),
            "service account tokens belong to their cluster: they cannot be promoted");
  auto r = req("deployments", "apps", "Deployment", "web");
  r.withSecrets = true;
  auto m = promoteManifest(ctx, *kube_, r);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->text, golden("promote-with-secrets.yaml", m->text));
  // Only regcred is reported. web-token exists in the source but is skipped without a note.
  EXPECT_EQ(m->plan.notes, (std::vector<std::string>{"Secret regcred is not in the source cluster"}));
  auto plan = kube_->PlanPromote(ctx, r);
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  // The Secret's encoded value must not show in the diffs, although the manifest text is what gets
  // planned.
  for (auto& d : plan->diffs) EXPECT_EQ(d.after.find("aHVudGVyMg=="), std::string::npos);
  // With Secrets brought along, planPromote skips its check for lacking ones, even though regcred
  // and web-token will be absent.
  for (auto& n : plan->notes) EXPECT_EQ(n.find("lacks"), std::string::npos);
}

TEST_F(PromoteTest, RefusalsSendNothing) {
  auto same = req("deployments", "apps", "Deployment", "web");
  same.to = id_;
  EXPECT_EQ(kube_->Promote(ctx, same).error().text(), "choose another cluster to promote to");
  ClusterPrefs p;
  p.readOnly = true;
  ASSERT_TRUE(clusters_->Update(ctx, to_, p).ok());
  // Clears what earlier steps logged, so the emptiness check below speaks only for the refused
  // promotion.
  other_->clearRequests();
  EXPECT_EQ(kube_->Promote(ctx, req("deployments", "apps", "Deployment", "web")).error().text(),
            errReadOnly().text());
  EXPECT_TRUE(other_->requests().empty());
  // Planning still works on a read-only target.
  EXPECT_TRUE(kube_->PlanPromote(ctx, req("deployments", "apps", "Deployment", "web")).ok());
  // The failed read of the source object surfaces through the plan as a readable error.
  auto missing = kube_->PlanPromote(ctx, req("deployments", "apps", "Deployment", "nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("not found"), std::string::npos) << missing.error().text();
}

TEST(Promotable, ClusterScopedObjectKeepsNoNamespaceAndInputStays) {
  Json role = Json::parse(R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRole",
    "metadata":{"name":"r","uid":"u","finalizers":["x"],"ownerReferences":[{}],"annotations":{"pv.kubernetes.io/x":"1"}}})");
  // Kept to prove that promotable works on a copy.
  Json before = role;
  Json c = promotable(role, "");
  EXPECT_EQ(role, before);
  // Its only annotation is a bookkeeping one, so the whole annotations key disappears, and the
  // empty ns adds no namespace.
  EXPECT_EQ(c.dump(), R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRole","metadata":{"name":"r"}})");
  EXPECT_FALSE(templateOf(role).has_value());
  Json cron = Json::parse(R"({"kind":"CronJob","spec":{"jobTemplate":{"spec":{"template":{"spec":{
    "containers":[{"name":"c","image":"i","envFrom":[{"secretRef":{"name":"s"}}]}]}}}}}})");
  auto t = templateOf(cron);
  ASSERT_TRUE(t.has_value());
  // The five keys are spec, jobTemplate, spec, template, spec.
  EXPECT_EQ(t->path.size(), 5u);
  EXPECT_EQ(podSpecRefs(t->spec).second, (std::vector<std::string>{"s"}));
}

}  // namespace
}  // namespace tw
