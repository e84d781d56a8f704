// Apply plans, the comparable form and Secret masking.
#include "core/kube_testing.h"

namespace tw::testing_kube {
namespace {

// The empty group is the core API group. The last test lists Secrets through the client with this,
// without going through a plan.
const kube::GVR kSecrets{"", "v1", "secrets"};

// Gives the first 12 hex digits that the system's sha256sum prints, so expected digests come from
// a second implementation and not from the code under test. The process id in the file name keeps
// test processes that run side by side from overwriting each other's input.
std::string sha256sum12(const std::string& text) {
  std::string path = "/tmp/tw-plan-digest-" + std::to_string(::getpid());
  testing_clusters::put(path, text);
  auto r = sh("sha256sum " + shellQuote(path));
  std::remove(path.c_str());
  return r.out.substr(0, 12);
}

TEST(Masking, DigestsMatchSha256sumAndOnlySecretsAreMasked) {
  Json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", {{"name", "s"}}},
                 {"data", {{"password", "aHVudGVyMg=="}, {"other", "b3RoZXI="}, {"num", 5}}},
                 {"stringData", {{"short", "abc"}, {"utf8", "\xc3\xa9t\xc3\xa9"}}}};
  Json copy = secret;
  // maskSecret edits its argument in place, so it gets a copy; the unmasked original is needed
  // again for comparableYAML below.
  maskSecret(copy);
  // The digest is taken over the value as it is written in `data`, still in its base64 form.
  EXPECT_EQ(copy["data"]["password"], "<secret " + sha256sum12("aHVudGVyMg==") + ">");
  EXPECT_EQ(copy["data"]["other"], "<secret " + sha256sum12("b3RoZXI=") + ">");
  // A value that is not a string is hashed by its JSON text, so the number 5 gives the digest of
  // "5".
  EXPECT_EQ(copy["data"]["num"], "<secret " + sha256sum12("5") + ">");
  EXPECT_EQ(copy["stringData"]["short"], "<secret, 3 characters>");
  // The length counts bytes: three letters, two of them two bytes long in UTF-8, make 2 + 1 + 2 =
  // 5.
  EXPECT_EQ(copy["stringData"]["utf8"], "<secret, 5 characters>");
  EXPECT_NE(copy["data"]["password"], copy["data"]["other"]);

  // hashes gives the bare 12 digits for each key, without the "<secret ...>" wrapping that
  // maskSecret adds.
  auto h = hashes({{"a", "hunter2"}, {"b", ""}});
  EXPECT_EQ(h["a"], sha256sum12("hunter2"));
  EXPECT_EQ(h["b"], sha256sum12(""));
  EXPECT_TRUE(hashes({}).empty());

  // The object's kind decides, not the key: a ConfigMap entry called "password" stays readable.
  Json cm = {{"kind", "ConfigMap"}, {"data", {{"password", "plain"}}}};
  Json cmCopy = cm;
  maskSecret(cmCopy);
  EXPECT_EQ(cmCopy, cm);
  // The kind is compared with its case, so "secret" does not count as a Secret.
  Json lower = {{"kind", "secret"}, {"data", {{"k", "dg=="}}}};
  maskSecret(lower);
  EXPECT_EQ(lower["data"]["k"], "dg==");

  // comparableYAML masks by itself, on its own copy: the output hides the value while the argument
  // keeps it.
  std::string yaml = comparableYAML(secret);
  EXPECT_EQ(yaml.find("aHVudGVyMg=="), std::string::npos) << yaml;
  EXPECT_EQ(secret["data"]["password"], "aHVudGVyMg==") << "comparableYAML changed its argument";
}

TEST(Masking, ComparableFormDropsBookkeeping) {
  Json live = Json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"name":"web","namespace":"shop","uid":"u","resourceVersion":"9","generation":4,
      "creationTimestamp":"2026-01-01T00:00:00Z","selfLink":"/x","managedFields":[{"manager":"m"}],
      "labels":{"app":"web"},
      "annotations":{"deployment.kubernetes.io/revision":"3","kubectl.kubernetes.io/last-applied-configuration":"{}"}},
    "spec":{"replicas":2},"status":{"replicas":2}})");
  std::string y = comparableYAML(live);
  // Both annotations are dropped, and the map they leave empty goes too. Keys come out in
  // alphabetical order, which is why labels stand before name.
  EXPECT_EQ(y,
            "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  labels:\n    app: web\n  name: web\n"
            "  namespace: shop\nspec:\n  replicas: 2\n");
  // One annotation outside the dropped ones brings the map back. The quotes keep YAML readers from
  // taking yes as a boolean.
  live["metadata"]["annotations"]["keep"] = "yes";
  EXPECT_NE(comparableYAML(live).find("annotations:\n    keep: \"yes\""), std::string::npos) << comparableYAML(live);
}

// The stored object keeps stringData here (the in-memory store does not fold it into
// data): a changed value of the same length masks alike and must still plan as a change.
TEST_F(KubeTest, PlanTellsChangedSecretValuesOfOneLengthApart) {
  create(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"db","namespace":"default"},
    "stringData":{"password":"hunter2-old"}})");
  struct Case {
    std::string value, action;
  };
  // Both values are 11 characters long, so they mask to the same text; only a comparison of the
  // unmasked objects can tell update from unchanged.
  for (const Case& c : std::vector<Case>{{"hunter2-new", "update"}, {"hunter2-old", "unchanged"}}) {
    SCOPED_TRACE(c.value);
    auto plan = kube_->PlanApply(ctx, id_,
                                 "apiVersion: v1\nkind: Secret\nmetadata: {name: db}\nstringData:\n  password: " +
                                     c.value + "\n",
                                 "");
    ASSERT_TRUE(plan) << plan.error().text();
    ASSERT_EQ(plan->size(), 1u);
    EXPECT_EQ((*plan)[0].action, c.action);
    // Holds for the update case as well, so a caller must go by `action` and not by comparing the
    // two texts.
    EXPECT_EQ((*plan)[0].before, (*plan)[0].after);
    EXPECT_NE((*plan)[0].after.find("<secret, 11 characters>"), std::string::npos) << (*plan)[0].after;
    EXPECT_EQ((*plan)[0].after.find("hunter2"), std::string::npos);
  }
}

TEST_F(KubeTest, PlanShowsCreateUpdateAndUnchangedInTextOrder) {
  create(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"default",
    "labels":{"app":"web"},"annotations":{"deployment.kubernetes.io/revision":"7"}},
    "spec":{"replicas":2,"selector":{"matchLabels":{"app":"web"}},"template":{"metadata":{"labels":{"app":"web"}},
    "spec":{"containers":[{"name":"c","image":"nginx"}]}}},"status":{"replicas":2}})");
  // Status, resource version, generation and managed fields all differ on the server.
  ASSERT_TRUE(cluster().patch({"apps", "v1", "deployments"}, "default", "web", "merge",
                              Json{{"metadata", {{"labels", {{"app", "web"}}}}}}, {.fieldManager = "other"}).ok());
  // Describes the stored Deployment again, with an annotation the live one lacks and without its
  // revision annotation and status. Those differences are bookkeeping and must not count as a
  // change.
  const std::string same =
      "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\n  labels: {app: web}\n"
      "  annotations:\n    kubectl.kubernetes.io/last-applied-configuration: '{}'\n"
      "spec:\n  replicas: 2\n  selector:\n    matchLabels: {app: web}\n  template:\n    metadata:\n"
      "      labels: {app: web}\n    spec:\n      containers:\n      - name: c\n        image: nginx\n";
  std::string text = same + "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: new}\n"
                            "---\napiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata: {name: viewer}\nrules: []\n";
  // Forgets the requests made by the setup above; the create and patch would otherwise fail the
  // check that a plan sends nothing but GET.
  api_->clearRequests();
  auto plan = kube_->PlanApply(ctx, id_, text, "");
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  ASSERT_EQ(plan->size(), 3u);
  EXPECT_EQ((*plan)[0].action, "unchanged") << (*plan)[0].before << "----\n" << (*plan)[0].after;
  EXPECT_EQ((*plan)[0].before, (*plan)[0].after);
  EXPECT_EQ((*plan)[0].before.find("annotations"), std::string::npos);
  EXPECT_EQ((*plan)[1].action, "create");
  // Neither the text nor the argument names a namespace, so a namespaced kind falls back to
  // "default", while the ClusterRole below keeps none.
  EXPECT_EQ((*plan)[1].ns, "default");
  EXPECT_EQ((*plan)[1].before, "");
  EXPECT_EQ((*plan)[2].kind, "ClusterRole");
  EXPECT_EQ((*plan)[2].ns, "");
  for (auto& r : api_->requests()) EXPECT_EQ(r.method, "GET") << r.target;

  std::string changed = same;
  // "replicas: 2" is 11 characters long, so the replacement swaps exactly that text and leaves the
  // rest of the document alone.
  changed.replace(changed.find("replicas: 2"), 11, "replicas: 3");
  auto upd = kube_->PlanApply(ctx, id_, changed, "");
  ASSERT_TRUE(upd.ok());
  EXPECT_EQ((*upd)[0].action, "update");

  // OrderedJson keeps insertion order, so this pins the field names and their order as well as the
  // values; `ns` is written as "namespace".
  OrderedJson j = (*plan)[1];
  EXPECT_EQ(dump(j), R"({"kind":"ConfigMap","namespace":"default","name":"new","action":"create","before":"","after":)" +
                         dump(Json((*plan)[1].after)) + "}");
}

TEST_F(KubeTest, PlanErrorsAndSecretsFromListsWithoutKinds) {
  auto empty = kube_->PlanApply(ctx, id_, "---\n# c\n", "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "the document has no objects");
  // Calls plan directly because PlanApply returns no list on failure. The first object is finished
  // before the second is found to lack a kind, so `done` keeps one entry.
  std::vector<ObjectDiff> done;
  auto st = kube_->plan(ctx, id_, "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: a}\n---\napiVersion: v1\nmetadata: {name: b}\n", "x", done);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "every object needs apiVersion and kind");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].ns, "x");

  // A namespace that is not a text is refused clearly, for either scope.
  for (const char* doc : {"apiVersion: v1\nkind: ConfigMap\nmetadata: {name: a, namespace: 5}\n",
                          "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata: {name: r, namespace: [x]}\n"}) {
    auto bad = kube_->PlanApply(ctx, id_, doc, "");
    ASSERT_FALSE(bad.ok()) << doc;
    EXPECT_EQ(bad.error().text(), "metadata.namespace must be a string") << doc;
  }
  // The namespace argument applies to namespaced kinds only; a cluster-scoped object plans without
  // it.
  auto role = kube_->PlanApply(ctx, id_, "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata: {name: r}\n", "x");
  ASSERT_TRUE(role.ok()) << role.error().text();
  EXPECT_EQ((*role)[0].ns, "");

  // The server leaves kinds off list items; the client fills them from the list, so
  // masking by kind still works on listed Secrets.
  create(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"db","namespace":"default"},"data":{"password":"aHVudGVyMg=="}})");
  // Checks the precondition first: if the server did send item kinds, the masking below would
  // prove nothing about the client filling them in.
  auto raw = kubectl("get --raw /api/v1/namespaces/default/secrets");
  ASSERT_EQ(raw.rc, 0);
  EXPECT_FALSE(Json::parse(raw.out)["items"][0].contains("kind")) << "the fake should leave item kinds off";
  auto c = conns_->conn(id_);
  ASSERT_TRUE(c.ok());
  auto list = (*c)->dyn->list(ctx, kSecrets, "default");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->items.size(), 1u);
  auto item = list->items[0].toJson();
  ASSERT_TRUE(item.ok());
  std::string y = comparableYAML(*item);
  EXPECT_NE(y.find("password: <secret " + sha256sum12("aHVudGVyMg==") + ">"), std::string::npos) << y;
  EXPECT_EQ(y.find("aHVudGVyMg=="), std::string::npos) << y;
}

}  // namespace
}  // namespace tw::testing_kube
