/*
 * Checks manifest decoding by itself and then the apply of whole manifests against a fake API
 * server. The decoding tests compare kinds and names in order, or the exact error. ApplyTest wraps
 * each apply in a job, as applyManifest logs to one, and collects the applied refs, so tests can
 * compare refs, log lines and cluster contents. kubectl serves as the reference, both for reading
 * objects back and for a parallel apply on a second server. The retry tests run the apply on its
 * own thread while the test moves a fake clock.
 */
#include <thread>

#include "platform/kube/discovery.h"
#include "stacks/stacks_testing.h"

namespace tw {
namespace {

using testing_stacks::StacksTest;
using testing_stacks::writeText;
using namespace std::chrono_literals;

// Shortens each object to "Kind/name", which keeps the order visible. A missing kind or name
// becomes an empty string instead of throwing.
std::vector<std::string> kindsAndNames(const std::vector<DecodedObject>& objs) {
  std::vector<std::string> out;
  for (const auto& d : objs) {
    Json o = *d.toJson();
    out.push_back(o.value("kind", "") + "/" + o["metadata"].value("name", ""));
  }
  return out;
}

const char* kDeployment = R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: web
spec:
  replicas: 2
  selector:
    matchLabels: {app: web}
  template:
    metadata:
      labels: {app: web}
    spec:
      containers:
      - name: web
        image: nginx:1.27
)";

// The schema keeps unknown fields, so a Widget may carry a spec such as {size: 3} without the
// definition describing it.
const char* kCRD = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: widgets.example.com
spec:
  group: example.com
  scope: Namespaced
  names: {plural: widgets, singular: widget, kind: Widget}
  versions:
  - name: v1
    served: true
    storage: true
    schema:
      openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}
)";

TEST(DecodeManifestTest, OrdersNamespacesAndDefinitionsFirstAndOpensLists) {
  struct Case {
    std::string name, text;
    std::vector<std::string> want;
    std::string error{};
  };
  const std::string ns = "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: monitoring\n";
  const std::string cm = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: ";
  // In "ranks" the namespace comes last in the text and must come out first, while the two
  // Deployments keep their text order, web before api. The replace changes the first "name: web",
  // which is the object's own name, and leaves the container's. The JSON stream has two objects
  // with no separator but a space. A scalar document fails the whole manifest even though valid
  // ones surround it.
  const std::vector<Case> cases = {
      {"ranks", std::string(kDeployment) + "---\n" + kCRD + "---\n" + ns + "---\n" +
                    std::string(kDeployment).replace(std::string(kDeployment).find("name: web"), 9, "name: api"),
       {"Namespace/monitoring", "CustomResourceDefinition/widgets.example.com", "Deployment/web", "Deployment/api"}, ""},
      {"list", "apiVersion: v1\nkind: List\nitems:\n- " + std::string("{apiVersion: v1, kind: ConfigMap, metadata: {name: a}}") +
                   "\n- {apiVersion: v1, kind: ConfigMap, metadata: {name: b}}\n- {apiVersion: v1, kind: Secret, metadata: {name: c}}\n",
       {"ConfigMap/a", "ConfigMap/b", "Secret/c"}, ""},
      {"empty list", "apiVersion: v1\nkind: List\nitems: []\n---\n" + cm + "x\n", {"ConfigMap/x"}, ""},
      {"only an empty list", "apiVersion: v1\nkind: List\nitems: []\n", {}, ""},
      {"separators and comments", "---\n# nothing\n---\n\n--- # still nothing\n", {}, ""},
      {"json stream", R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"j1"}} {"apiVersion":"v1","kind":"Namespace","metadata":{"name":"j2"}})",
       {"Namespace/j2", "ConfigMap/j1"}, ""},
      {"last lacks apiVersion", cm + "a\n---\nkind: ConfigMap\nmetadata:\n  name: b\n", {}, "every object needs apiVersion and kind"},
      {"lacks kind", "apiVersion: v1\nmetadata:\n  name: b\n", {}, "every object needs apiVersion and kind"},
      {"a scalar document", cm + "a\n---\njust text\n---\n" + cm + "c\n", {}, "document 2 of the manifest is not an object"},
      {"a list item that is no map", "apiVersion: v1\nkind: List\nitems:\n- 3\n", {},
       "item 1 of document 1 of the manifest is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeManifest(c.text);
    // A case with an error expects no objects, so its want list is not looked at.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(kindsAndNames(*r), c.want);
  }
  auto broken = decodeManifest(cm + "a\n---\nkey: [unclosed\n");
  ASSERT_FALSE(broken.ok());
  // Only the prefix is fixed, because the rest is the YAML parser's own wording.
  EXPECT_EQ(broken.error().text().rfind("document 2 of the manifest: ", 0), 0u) << broken.error().text();
}

class ApplyTest : public StacksTest {
 protected:
  std::vector<ObjectRef> applied;

  // Runs one manifest as a complete job: applied is emptied first, so that it shows this run
  // alone, and the job is finished with the run's status. Waiting for readiness is off unless
  // asked for, as these tests look at the apply step.
  Status apply(const std::string& text, bool wait = false) {
    applied.clear();
    auto j = stacks_->newJob(id_, "shop", "install", "web", "Web", {});
    if (!j) return j.error();
    job_ = j->job;
    Status s = stacks_->applyManifest(j->ctx, j->job, *conn_, text, "shop", "web", wait, 15min, applied);
    stacks_->finish(j->job, s);
    return s;
  }
  std::vector<std::string> log() { return stacks_->Jobs(ctx).empty() ? std::vector<std::string>{} : lastOutput(); }
  std::vector<std::string> lastOutput() { return output(stacks_->Jobs(ctx)[0].id); }

  Stacks::JobPtr job_;
};

TEST_F(ApplyTest, AppliesInRankOrderWithTheStackLabelAndLogsShortNames) {
  // The text order differs from the expected one on purpose. The ConfigMap names its own
  // namespace, which must win over the default "shop", and the ClusterRole names one that must
  // disappear because the kind is cluster-wide.
  const std::string text = std::string(kDeployment) + "---\n" +
                           "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: own\n  namespace: ops\ndata: {a: b}\n---\n" +
                           "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata:\n  name: reader\n  namespace: shop\nrules: []\n---\n" +
                           "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: monitoring\n";
  ASSERT_TRUE(apply(text).ok());
  std::vector<ObjectRef> want = {{"v1", "Namespace", "", "monitoring"},
                                 {"apps/v1", "Deployment", "shop", "web"},
                                 {"v1", "ConfigMap", "ops", "own"},
                                 {"rbac.authorization.k8s.io/v1", "ClusterRole", "", "reader"}};
  EXPECT_EQ(applied, want);
  EXPECT_EQ(lastOutput(), (std::vector<std::string>{"namespace/monitoring applied", "deployment/web applied",
                                                     "configmap/own applied", "clusterrole/reader applied"}));
  // kubectl reads what was applied: the stack label, and our manager's Apply entry.
  auto r = kubectl("get deployment web -n shop -o json --show-managed-fields");
  ASSERT_EQ(r.rc, 0) << r.out;
  Json d = Json::parse(r.out);
  EXPECT_EQ(d["metadata"]["labels"]["tarnwick.dev/stack"], "web");
  ASSERT_EQ(d["metadata"]["managedFields"].size(), 1u);
  EXPECT_EQ(d["metadata"]["managedFields"][0]["manager"], "tarnwick");
  EXPECT_EQ(d["metadata"]["managedFields"][0]["operation"], "Apply");
  // The label key has a dot in it, which jsonpath would read as a step into a field, hence the
  // backslash.
  EXPECT_EQ(kubectl("get configmap own -n ops -o 'jsonpath={.metadata.labels.tarnwick\\.dev/stack}'").out, "web");
  EXPECT_EQ(kubectl("get clusterrole reader -o jsonpath={.metadata.namespace}").out, "");
}

// The same manifest applied by kubectl's server-side apply to a second server gives the
// same objects, and our requests look like kubectl's.
TEST_F(ApplyTest, MatchesKubectlServerSideApply) {
  // The ConfigMap carries a resourceVersion and managedFields, as an exported object would, to
  // check that both are removed before sending.
  const std::string text = std::string(kDeployment) + "---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cfg\n"
                           "  resourceVersion: \"12\"\n  managedFields:\n  - manager: old\n    operation: Update\ndata: {k: v}\n";
  api_->clearRequests();
  ASSERT_TRUE(apply(text).ok());
  auto ours = api_->requests();

  // A second, empty server lets kubectl create the same objects from nothing; on the first server
  // they exist already.
  auto other = fakeapi::FakeApiServer::start();
  ASSERT_TRUE(other.ok());
  // The objects go into "shop", which has to exist on this server before kubectl applies them.
  ASSERT_TRUE((*other)->cluster().create({"", "v1", "namespaces"}, "", Json{{"metadata", {{"name", "shop"}}}}).ok());
  std::string kc = root_ + "/other-config";
  ASSERT_TRUE((*other)->writeKubeconfig(kc).ok());
  // kubectl gets the objects as we sent them: labelled, in the namespace.
  std::string labelled;
  auto objects = decodeManifest(text);
  ASSERT_TRUE(objects.ok());
  for (const auto& d : *objects) {
    Json o = *d.toJson();
    o["metadata"]["labels"]["tarnwick.dev/stack"] = "web";
    o["metadata"]["namespace"] = "shop";
    o["metadata"].erase("resourceVersion");
    o["metadata"].erase("managedFields");
    labelled += o.dump() + "\n";
  }
  writeText(root_ + "/m.json", labelled);
  (*other)->clearRequests();
  // The options mirror our own call: the same field manager, and conflicts forced in our favour.
  auto r = testing_clusters::sh("env KUBECONFIG=" + kc + " kubectl apply --server-side --force-conflicts "
                                "--field-manager=tarnwick -f " + root_ + "/m.json");
  ASSERT_EQ(r.rc, 0) << r.out;
  auto theirs = (*other)->requests();

  // Keeps just the apply requests, since discovery and other reads may differ between the two
  // clients.
  auto patches = [](const std::vector<fakeapi::LoggedRequest>& reqs) {
    std::vector<fakeapi::LoggedRequest> out;
    for (const auto& q : reqs)
      if (q.method == "PATCH") out.push_back(q);
    return out;
  };
  auto a = patches(ours), b = patches(theirs);
  // The counts must hold before the loop indexes both lists, and request i on one side is compared
  // with request i on the other.
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(a[i].path, b[i].path);
    EXPECT_EQ(a[i].contentType, b[i].contentType);
    // Splits the query at "&" and sorts it, so the order of parameters does not matter.
    // fieldValidation is left out of the comparison: a=1&fieldValidation=Strict&b=2 becomes a=1
    // and b=2. After the last part p is one past the end, which stops the loop.
    auto params = [](const std::string& target) {
      std::string q = target.substr(target.find('?') + 1);
      std::vector<std::string> out;
      for (size_t p = 0; p <= q.size();) {
        size_t amp = q.find('&', p);
        if (amp == std::string::npos) amp = q.size();
        std::string kv = q.substr(p, amp - p);
        if (kv.rfind("fieldValidation=", 0) != 0) out.push_back(kv);
        p = amp + 1;
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(params(a[i].target), params(b[i].target)) << a[i].target << " vs " << b[i].target;
    // The version and another manager's fields are never sent.
    EXPECT_EQ(a[i].body.find("resourceVersion"), std::string::npos) << a[i].body;
    EXPECT_EQ(a[i].body.find("managedFields"), std::string::npos) << a[i].body;
  }
  for (const auto& [gvr, name] : std::vector<std::pair<GVR, std::string>>{{{"apps", "v1", "deployments"}, "web"},
                                                                         {{"", "v1", "configmaps"}, "cfg"}}) {
    Json mine = Json::parse(*cluster().get(gvr, "shop", name));
    Json kubectls = Json::parse(*(*other)->cluster().get(gvr, "shop", name));
    for (auto* o : {&mine, &kubectls}) {
      // These values, and the times in managedFields, belong to one server and moment, so they are
      // removed before the rest is compared exactly.
      for (const char* k : {"uid", "creationTimestamp", "resourceVersion"}) (*o)["metadata"].erase(k);
      for (auto& mf : (*o)["metadata"]["managedFields"]) mf.erase("time");
    }
    EXPECT_EQ(mine.dump(), kubectls.dump());
  }
}

TEST_F(ApplyTest, NothingIsSentForAManifestThatDoesNotDecode) {
  api_->clearRequests();
  // The Deployment is valid and comes first, yet it must not be sent either, because the second
  // document fails the manifest.
  auto s = apply(std::string(kDeployment) + "---\nkind: ConfigMap\nmetadata:\n  name: b\n");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "every object needs apiVersion and kind");
  EXPECT_EQ(apply("---\n# only a comment\n").error().text(), "the manifest has no objects");
  EXPECT_EQ(apply("apiVersion: v1\nkind: List\nitems: []\n").error().text(), "the manifest has no objects");
  // Other requests are allowed; it is the PATCH, the apply itself, that must not happen.
  for (const auto& r : api_->requests()) EXPECT_NE(r.method, "PATCH") << r.target;
  EXPECT_TRUE(applied.empty());
}

TEST_F(ApplyTest, AFailingObjectStopsTheRunAndKeepsWhatWasApplied) {
  // Object b names a namespace that does not exist, so a is applied, b fails and c is not tried.
  // There is no rollback: a stays in the applied list.
  auto s = apply("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a\n---\n"
                 "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: b\n  namespace: nowhere\n---\n"
                 "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c\n");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "ConfigMap b: namespaces \"nowhere\" not found");
  EXPECT_EQ(applied, (std::vector<ObjectRef>{{"v1", "ConfigMap", "shop", "a"}}));
  EXPECT_FALSE(cluster().get({"", "v1", "configmaps"}, "shop", "c").ok());
}

// A custom resource in the manifest of its definition is tried again every 2 s until
// the server serves the kind; one never served fails after the retry time.
TEST_F(ApplyTest, ACustomResourceWaitsForItsDefinitionToBeServed) {
  // The Widget stands before its definition in the text, so decoding has to swap them before the
  // retry can help.
  const std::string widget = "apiVersion: example.com/v1\nkind: Widget\nmetadata:\n  name: w1\nspec: {size: 3}\n";
  cluster().holdNewKinds(true);
  Status result = Err("not returned");
  // The apply blocks in its pause until the fake clock moves, so it needs a thread of its own. Its
  // result is read after the join.
  std::thread run([&] { result = apply(widget + "---\n" + kCRD); });
  // Two tries after the first, then the kind is served while the third pause runs.
  for (int i = 0; i < 3; ++i) {
    // Waiting for the sleeper first makes sure the apply has begun its pause; advancing earlier
    // would move the clock before there was anything to wake.
    ASSERT_TRUE(clock_->waitForSleepersAhead(1));
    if (i == 2) cluster().holdNewKinds(false);
    clock_->advance(2s);
  }
  run.join();
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(applied.size(), 2u);
  EXPECT_TRUE(cluster().get({"example.com", "v1", "widgets"}, "shop", "w1").ok());

  // Shortened so that five pauses of 2 s reach the limit.
  stacks_->unservedKindWait = 10s;
  cluster().holdNewKinds(true);
  // Widget is served by now, so a kind the server has not seen is needed. The definition is
  // renamed in its plural, singular and kind; no replacement contains the text it replaces, so
  // each loop ends.
  const std::string gadgetCRD = [&] {
    std::string t = kCRD;
    for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"widgets", "gadgets"}, {"widget,", "gadget,"}, {"Widget", "Gadget"}})
      for (size_t p; (p = t.find(from)) != std::string::npos;) t.replace(p, from.size(), to);
    return t;
  }();
  std::thread never([&] {
    result = apply(gadgetCRD + "---\napiVersion: example.com/v1\nkind: Gadget\nmetadata:\n  name: g1\n");
  });
  // Five steps bring the clock to 10 s. The sixth try then finds the limit reached and returns the
  // error instead of sleeping again.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock_->waitForSleepersAhead(1));
    clock_->advance(2s);
  }
  never.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "Gadget g1: no matches for kind \"Gadget\" in version \"example.com/v1\"");
  // The definition itself was applied and stays in the list, although its custom resource failed.
  EXPECT_EQ(applied, (std::vector<ObjectRef>{{"apiextensions.k8s.io/v1", "CustomResourceDefinition", "", "gadgets.example.com"}}));
  cluster().holdNewKinds(false);
}

TEST_F(ApplyTest, CancellingDuringTheRetryPauseReturnsTheCancellation) {
  cluster().holdNewKinds(true);
  auto j = stacks_->newJob(id_, "shop", "install", "web", "Web", {});
  ASSERT_TRUE(j.ok());
  Status result = Err("not returned");
  std::thread run([&] {
    result = stacks_->applyManifest(j->ctx, j->job, *conn_, std::string(kCRD) +
                                    "---\napiVersion: example.com/v1\nkind: Widget\nmetadata:\n  name: w1\n",
                                    "shop", "web", false, 15min, applied);
  });
  // A sleeper means that the definition is applied and the Widget's first try has failed. The
  // clock is not moved in this test, so the cancellation is what ends the pause.
  ASSERT_TRUE(clock_->waitForSleepers(1));
  ASSERT_TRUE(stacks_->Cancel(ctx, j->id).ok());
  run.join();
  ASSERT_FALSE(result.ok());
  // The plain context error, without the "Widget w1:" prefix that a failed object would get.
  EXPECT_EQ(result.error().text(), "context canceled");
  // The one entry is the definition, applied before the pause began.
  EXPECT_EQ(applied.size(), 1u);
  cluster().holdNewKinds(false);
}

}  // namespace
}  // namespace tw
