/*
 * Checks the behaviour of the in-memory cluster, first through its own methods and at the end
 * through MemoryClient, which wraps a shared cluster in the client interface. Fixture tests each
 * start from a fresh cluster that insists on existing namespaces and holds a and b; the standalone
 * tests build clusters with other options. Objects go in as JSON and come back as text, which the
 * helpers parse or reduce to short strings for comparison. Within a test the steps build on one
 * another: versions saved early are meant to be stale later, so reordering writes changes what is
 * being tested.
 */
#include "platform/kube/memory.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/kube/client.h"
#include "platform/kube/memory_client.h"

namespace tw::kube {
namespace {

const GVR kPods{"", "v1", "pods"};
const GVR kNodes{"", "v1", "nodes"};
const GVR kNamespaces{"", "v1", "namespaces"};
const GVR kDeployments{"apps", "v1", "deployments"};
const GVR kReplicaSets{"apps", "v1", "replicasets"};
const GVR kConfigMaps{"", "v1", "configmaps"};

// Gives a running pod with a single container named app. The labels default to an empty object,
// and the node is a parameter so that field selectors have something to tell pods apart by.
Json pod(const std::string& name, Json labels = Json::object(), const std::string& node = "n1") {
  // Json reads a brace list as an object only if every element is a pair starting with a string.
  // The extra braces around the container therefore make containers an array of one object.
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", name}, {"labels", labels}}},
          {"spec", {{"nodeName", node}, {"containers", {{{"name", "app"}, {"image", "nginx"}}}}}},
          {"status", {{"phase", "Running"}}}};
}

// A failed result is reported but does not stop the test: the caller gets a null Json, and its own
// expectations then fail as well. The inner conditional keeps error() from being called on a good
// result.
Json parsed(const Result<std::string>& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? Json::parse(*r) : Json();
}

// Reduces a list to namespace/name strings in list order, so one comparison checks both content
// and sorting. An object without a namespace comes out with a leading slash, such as /reader.
std::vector<std::string> names(const MemoryList& l) {
  std::vector<std::string> out;
  for (const auto& i : l.items) {
    auto j = Json::parse(*i);
    out.push_back(j["metadata"].value("namespace", "") + "/" + j["metadata"]["name"].get<std::string>());
  }
  return out;
}

// GoogleTest constructs a new fixture for every test, so no objects, versions or history carry
// over from one test to the next.
class MemoryTest : public ::testing::Test {
 protected:
  // With requireNamespaces set, creating an object in an unknown namespace fails, so a and b have
  // to exist before a test body runs. EXPECT is used because the ASSERT macros return from the
  // function, which a constructor does not allow.
  MemoryTest() : c(MemoryCluster::Options{.requireNamespaces = true}) {
    for (const char* ns : {"a", "b"}) EXPECT_TRUE(c.create(kNamespaces, "", {{"metadata", {{"name", ns}}}}).ok());
  }
  MemoryCluster c;
};

TEST_F(MemoryTest, CreateSetsWhatTheServerOwns) {
  Json p = pod("web");
  // Both values are sent by the caller and must be replaced: the expectations below look for a
  // different uid and for the cluster's own version.
  p["metadata"]["uid"] = "mine";
  p["metadata"]["resourceVersion"] = "999999";
  Json o = parsed(c.create(kPods, "a", p, {.fieldManager = "kubectl-create"}));
  EXPECT_EQ(o["kind"], "Pod");
  EXPECT_EQ(o["apiVersion"], "v1");
  EXPECT_EQ(o["metadata"]["namespace"], "a");
  EXPECT_NE(o["metadata"]["uid"], "mine");
  EXPECT_EQ(o["metadata"]["uid"].get<std::string>().size(), 36u);
  EXPECT_EQ(o["metadata"]["generation"], 1);
  // Holds because this create was the latest write: the object carries the version the cluster
  // reached with it. Another write in between would break the equality.
  EXPECT_EQ(o["metadata"]["resourceVersion"], c.resourceVersion());
  EXPECT_EQ(o["metadata"]["creationTimestamp"].get<std::string>().back(), 'Z');
  ASSERT_EQ(o["metadata"]["managedFields"].size(), 1u);
  const Json& mf = o["metadata"]["managedFields"][0];
  EXPECT_EQ(mf["manager"], "kubectl-create");
  EXPECT_EQ(mf["operation"], "Update");
  EXPECT_EQ(mf["fieldsType"], "FieldsV1");
  // Field names in FieldsV1 carry the prefix f:, so the path spec.nodeName appears as f:spec
  // holding f:nodeName.
  EXPECT_TRUE(mf["fieldsV1"]["f:spec"].contains("f:nodeName"));
  // The uid was in the request, yet it is not recorded as the manager's field, since the server
  // owns it.
  EXPECT_FALSE(mf["fieldsV1"]["f:metadata"].contains("f:uid"));

  // The first create left web in place, so the same name in the same namespace is a conflict, not
  // an overwrite.
  auto again = c.create(kPods, "a", pod("web"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().reason(), "AlreadyExists");
  EXPECT_EQ(again.error().code(), 409);
  EXPECT_EQ(again.error().text(), "pods \"web\" already exists");

  auto noNs = c.create(kPods, "missing", pod("web"));
  ASSERT_FALSE(noNs.ok());
  EXPECT_EQ(noNs.error().text(), "namespaces \"missing\" not found");

  // The name has to be erased, not left empty, so that generateName alone decides it.
  Json g = pod("");
  g["metadata"].erase("name");
  g["metadata"]["generateName"] = "web-";
  Json made = parsed(c.create(kPods, "a", g));
  EXPECT_EQ(made["metadata"]["name"].get<std::string>().rfind("web-", 0), 0u);
  // The prefix web- has 4 characters and the generated suffix adds 5, which makes 9.
  EXPECT_EQ(made["metadata"]["name"].get<std::string>().size(), 9u);

  // The body says b while the call says a. The mismatch is refused as a bad request; neither side
  // silently wins.
  auto wrongNs = c.create(kPods, "a", [] { Json x = pod("x"); x["metadata"]["namespace"] = "b"; return x; }());
  ASSERT_FALSE(wrongNs.ok());
  EXPECT_EQ(wrongNs.error().code(), 400);
}

// Names that could escape a path, cut a string short or add a line must be refused by create, get
// and update alike, and must leave nothing behind.
TEST_F(MemoryTest, HostileNamesAreRefusedWithoutHarm) {
  // The explicit length 3 keeps the embedded zero byte; without it the string would end there and
  // become x, an ordinary name.
  for (const std::string& bad : std::vector<std::string>{"", "a/b", "..", ".", std::string("x\0y", 3), "x\ny", "%2F"}) {
    Json p = pod("placeholder");
    p["metadata"]["name"] = bad;
    auto r = c.create(kPods, "a", p);
    EXPECT_FALSE(r.ok()) << bad;
    auto g = c.get(kPods, "a", bad);
    EXPECT_FALSE(g.ok());
    auto u = c.update(kPods, "a", bad, p);
    EXPECT_FALSE(u.ok());
  }
  for (std::string badNs : {"a/b", "..", "x\ny"}) EXPECT_FALSE(c.create(kPods, badNs, pod("ok")).ok()) << badNs;
  EXPECT_FALSE(c.create(kPods, "a", Json::array()).ok());
  EXPECT_FALSE(c.create(kPods, "a", Json("text")).ok());
  EXPECT_FALSE(c.get({"", "v1", "nosuch"}, "a", "x").ok());
  // Listing across all namespaces shows that none of the refused creates stored an object.
  MemoryList l = *c.list(kPods, "");
  EXPECT_TRUE(l.items.empty());
}

// Four pods are created out of order, and one table of selectors is run against them; the same
// pods then serve for the malformed selectors, the list text and the paging.
TEST_F(MemoryTest, ListsInNamespaceAndNameOrderWithSelectors) {
  for (auto [ns, name, app, node] : std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"b", "zeta", "web", "n1"}, {"a", "beta", "db", "n2"}, {"a", "alpha", "web", "n2"}, {"b", "eta", "", "n1"}}) {
    // Only zeta gets gen 3, and eta gets no labels at all, which lets the cases below tell a
    // different value from a missing key.
    Json labels = app.empty() ? Json::object() : Json{{"app", app}, {"gen", name == "zeta" ? "3" : "1"}};
    ASSERT_TRUE(c.create(kPods, ns, pod(name, labels, node)).ok());
  }
  struct Case {
    std::string ns, labels, fields;
    std::vector<std::string> want;
  };
  // A missing key satisfies != and notin, so eta appears under app!=web, but it does not satisfy a
  // comparison: gen>2 finds only zeta. Each expected list is sorted by namespace and then name,
  // whatever the order of creation.
  std::vector<Case> cases = {
      {"", "", "", {"a/alpha", "a/beta", "b/eta", "b/zeta"}},
      {"a", "", "", {"a/alpha", "a/beta"}},
      {"", "app=web", "", {"a/alpha", "b/zeta"}},
      {"", "app==web", "", {"a/alpha", "b/zeta"}},
      {"", "app!=web", "", {"a/beta", "b/eta"}},
      {"", "app in (db, web)", "", {"a/alpha", "a/beta", "b/zeta"}},
      {"", "app notin (web)", "", {"a/beta", "b/eta"}},
      {"", "app", "", {"a/alpha", "a/beta", "b/zeta"}},
      {"", "!app", "", {"b/eta"}},
      {"", "gen>2", "", {"b/zeta"}},
      {"", "app=web,gen<2", "", {"a/alpha"}},
      {"", "", "spec.nodeName=n2", {"a/alpha", "a/beta"}},
      {"", "", "spec.nodeName!=n2", {"b/eta", "b/zeta"}},
      {"", "", "metadata.name=eta", {"b/eta"}},
      {"b", "app=web", "spec.nodeName=n1", {"b/zeta"}},
      {"", "", "status.phase=Running,metadata.namespace=a", {"a/alpha", "a/beta"}},
  };
  for (const auto& tc : cases) {
    auto l = c.list(kPods, tc.ns, {.labelSelector = tc.labels, .fieldSelector = tc.fields});
    ASSERT_TRUE(l.ok()) << tc.labels << " " << tc.fields << ": " << l.error().text();
    EXPECT_EQ(names(*l), tc.want) << tc.labels << " / " << tc.fields;
    EXPECT_EQ(l->kind, "PodList");
    // No write happens inside the loop, so every list carries the cluster's current version.
    EXPECT_EQ(l->resourceVersion, c.resourceVersion());
  }
  // Each text breaks the label selector syntax in its own way, such as an unclosed list, a missing
  // key or a comparison with something that is not a number. All must give 400, not an empty list.
  for (std::string bad : {"app in (a", "=x", "a b", "app=(x)", "Bad Key=1", "gen>x"}) {
    auto l = c.list(kPods, "", {.labelSelector = bad});
    ASSERT_FALSE(l.ok()) << bad;
    EXPECT_EQ(l.error().code(), 400) << bad;
  }
  // spec.image is not among the selectable fields of pods, so the selector is refused even though
  // its syntax is fine.
  auto unsupported = c.list(kPods, "", {.fieldSelector = "spec.image=nginx"});
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().text(), "field label not supported: spec.image");

  // Items are sent without kind and apiVersion, as a server sends them.
  auto text = Json::parse(c.list(kPods, "a")->text());
  EXPECT_EQ(text["kind"], "PodList");
  EXPECT_FALSE(text["items"][0].contains("kind"));
  EXPECT_FALSE(text["items"][0].contains("apiVersion"));

  // Pages.
  std::vector<std::string> seen;
  std::string token;
  int pages = 0;
  // Four pods at a limit of 3 make a page of three and a page of one, and the last page has an
  // empty token. The bound of 10 stops the loop if the token never runs out.
  do {
    auto l = c.list(kPods, "", {.limit = 3, .continueToken = token});
    ASSERT_TRUE(l.ok());
    for (auto& n : names(*l)) seen.push_back(n);
    token = l->continueToken;
    ++pages;
  } while (!token.empty() && pages < 10);
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"a/alpha", "a/beta", "b/eta", "b/zeta"}));
  // A continue token that the cluster did not hand out is an error, not a restart from the first
  // page.
  EXPECT_FALSE(c.list(kPods, "", {.continueToken = "zz"}).ok());
}

// Follows one deployment through metadata, spec, status and scale writes. Each step starts from
// the object the previous write returned, because an update with an older resourceVersion is
// refused.
TEST_F(MemoryTest, UpdatesCheckVersionsAndKeepServerFields) {
  Json d = {{"metadata", {{"name", "web"}}},
            {"spec", {{"replicas", 2}, {"selector", {{"matchLabels", {{"app", "web"}}}}}}},
            {"status", {{"replicas", 2}}}};
  Json created = parsed(c.create(kDeployments, "a", d));
  std::string rv1 = created["metadata"]["resourceVersion"];

  // Only metadata changes: generation stays.
  Json m = created;
  // m is a copy of the created object and so still holds its version, which is current for this
  // first update.
  m["metadata"]["labels"]["team"] = "x";
  Json u1 = parsed(c.update(kDeployments, "a", "web", m, {.fieldManager = "labeller"}));
  EXPECT_EQ(u1["metadata"]["generation"], 1);
  EXPECT_EQ(u1["metadata"]["uid"], created["metadata"]["uid"]);
  EXPECT_NE(u1["metadata"]["resourceVersion"], rv1);

  // A stale version conflicts.
  auto stale = c.update(kDeployments, "a", "web", m);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().reason(), "Conflict");
  EXPECT_EQ(stale.error().code(), 409);
  EXPECT_NE(stale.error().text().find("the object has been modified"), std::string::npos);

  // A spec change bumps generation; status given on the main resource is ignored.
  Json s = u1;
  // Built from u1, the latest state, so the version check passes and the test sees only how the
  // fields are treated.
  s["spec"]["replicas"] = 5;
  s["status"]["replicas"] = 99;
  s["metadata"]["uid"] = "changed";
  Json u2 = parsed(c.update(kDeployments, "a", "web", s));
  EXPECT_EQ(u2["metadata"]["generation"], 2);
  // The status is still the 2 given at creation, not the 99 sent with this update.
  EXPECT_EQ(u2["status"]["replicas"], 2);
  EXPECT_EQ(u2["metadata"]["uid"], created["metadata"]["uid"]);
  // Both managers are recorded.
  std::set<std::string> managers;
  // The update just above names no manager, so the check looks only for labeller, whose entry has
  // to survive a later write by someone else.
  for (const auto& e : u2["metadata"]["managedFields"]) managers.insert(e["manager"]);
  EXPECT_TRUE(managers.count("labeller"));

  // The status subresource changes only status.
  Json st = u2;
  // Both halves are changed on purpose: status must take the 5, while spec must keep its 5 and
  // ignore the 1.
  st["status"]["replicas"] = 5;
  st["spec"]["replicas"] = 1;
  Json u3 = parsed(c.updateSubresource(kDeployments, "a", "web", "status", st));
  EXPECT_EQ(u3["status"]["replicas"], 5);
  EXPECT_EQ(u3["spec"]["replicas"], 5);

  // Scale.
  Json scale = parsed(c.getSubresource(kDeployments, "a", "web", "scale"));
  EXPECT_EQ(scale["kind"], "Scale");
  EXPECT_EQ(scale["apiVersion"], "autoscaling/v1");
  EXPECT_EQ(scale["spec"]["replicas"], 5);
  EXPECT_EQ(scale["status"]["replicas"], 5);
  EXPECT_EQ(scale["status"]["selector"], "app=web");
  scale["spec"]["replicas"] = 7;
  Json scaled = parsed(c.updateSubresource(kDeployments, "a", "web", "scale", scale));
  EXPECT_EQ(scaled["spec"]["replicas"], 7);
  // Reading the deployment itself proves that the write to the view reached the stored object.
  EXPECT_EQ(parsed(c.get(kDeployments, "a", "web"))["spec"]["replicas"], 7);
  // A negative replica count is refused even when it arrives through a patch.
  auto neg = c.patchSubresource(kDeployments, "a", "web", "scale", "merge", {{"spec", {{"replicas", -1}}}});
  EXPECT_FALSE(neg.ok());
  // configmaps has no scale subresource in the built-in table, so there is nothing to read.
  EXPECT_FALSE(c.getSubresource(kConfigMaps, "a", "web", "scale").ok());

  // The message names the resource as plural.group, deployments.apps, whereas a core resource such
  // as pods appears without a group.
  auto missing = c.update(kDeployments, "a", "nosuch", {{"metadata", {{"name", "nosuch"}}}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "deployments.apps \"nosuch\" not found");
  // An update cannot rename: the name in the body has to agree with the one in the call.
  auto renamed = c.update(kDeployments, "a", "web", {{"metadata", {{"name", "other"}}}});
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().code(), 400);
}

// Each way of writing, namely create, update, merge patch and apply, sends a namespace for a
// cluster-scoped kind, and each time it has to be dropped.
TEST_F(MemoryTest, ClusterScopedObjectsNeverKeepANamespace) {
  const GVR kRoles{"rbac.authorization.k8s.io", "v1", "clusterroles"};
  Json role = {{"metadata", {{"name", "reader"}, {"namespace", "a"}}}, {"rules", Json::array()}};
  auto md = [](const Result<std::string>& r) { return parsed(r)["metadata"]; };
  EXPECT_FALSE(md(c.create(kRoles, "", role)).contains("namespace"));
  Json live = parsed(c.get(kRoles, "", "reader"));
  live["metadata"]["namespace"] = "b";
  EXPECT_FALSE(md(c.update(kRoles, "", "reader", live)).contains("namespace"));
  EXPECT_FALSE(md(c.patch(kRoles, "", "reader", "merge", {{"metadata", {{"namespace", "a"}}}})).contains("namespace"));
  Json cfg = {{"apiVersion", "rbac.authorization.k8s.io/v1"}, {"kind", "ClusterRole"},
              {"metadata", {{"name", "reader"}, {"namespace", "a"}}}};
  EXPECT_FALSE(md(c.apply(kRoles, "", "reader", cfg, {.fieldManager = "me", .force = true})).contains("namespace"));
  // Still one object, under no namespace.
  auto l = c.list(kRoles, "");
  ASSERT_TRUE(l.ok());
  // One entry without a namespace means that the writes all hit the same object and none stored a
  // second copy under a or b.
  EXPECT_EQ(names(*l), (std::vector<std::string>{"/reader"}));
}

// Runs the patch types one after another on the same pod, so each one starts from the result of
// the last.
TEST_F(MemoryTest, PatchKinds) {
  ASSERT_TRUE(c.create(kPods, "a", pod("p", {{"app", "web"}, {"old", "1"}})).ok());
  // In a merge patch null deletes a key, so old goes, new is added, and app stays because the
  // patch does not mention it.
  Json m = parsed(c.patch(kPods, "a", "p", "merge", {{"metadata", {{"labels", {{"old", nullptr}, {"new", "2"}}}}}}));
  EXPECT_EQ(m["metadata"]["labels"], (Json{{"app", "web"}, {"new", "2"}}));

  // Strategic: containers merge by name.
  Json s = parsed(c.patch(kPods, "a", "p", "strategic",
                          {{"spec", {{"containers", {{{"name", "app"}, {"image", "nginx:2"}}, {{"name", "side"}, {"image", "busybox"}}}}}}}));
  ASSERT_EQ(s["spec"]["containers"].size(), 2u);
  EXPECT_EQ(s["spec"]["containers"][0]["image"], "nginx:2");
  EXPECT_EQ(s["spec"]["containers"][1]["name"], "side");
  // The $patch directive turns the entry into an order to remove the container of that name, so
  // only app is left.
  Json del = parsed(c.patch(kPods, "a", "p", "strategic",
                            {{"spec", {{"containers", {{{"name", "side"}, {"$patch", "delete"}}}}}}}));
  EXPECT_EQ(del["spec"]["containers"].size(), 1u);

  // A JSON patch is a list of operations and not a partial object, hence the explicit array.
  Json j = parsed(c.patch(kPods, "a", "p", "json", Json::array({{{"op", "replace"}, {"path", "/spec/nodeName"}, {"value", "n9"}}})));
  EXPECT_EQ(j["spec"]["nodeName"], "n9");
  // The parent /nope does not exist, so the remove has no target and the whole patch fails.
  auto badJson = c.patch(kPods, "a", "p", "json", Json::array({{{"op", "remove"}, {"path", "/nope/x"}}}));
  EXPECT_FALSE(badJson.ok());
  // A resourceVersion inside a patch works as a precondition. The pod has moved past version 1, so
  // the patch conflicts; a patch without one skips the check.
  auto stale = c.patch(kPods, "a", "p", "merge", {{"metadata", {{"resourceVersion", "1"}}}});
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().reason(), "Conflict");
  EXPECT_FALSE(c.patch(kPods, "a", "p", "yaml", Json::object()).ok());
}

// Two managers, alice and bob, apply to one config map. The order matters, since what each of them
// may change or drop depends on what was applied before.
TEST_F(MemoryTest, ServerSideApplyOwnsFieldsAndReportsConflicts) {
  Json cfg = {{"apiVersion", "v1"},
              {"kind", "ConfigMap"},
              {"metadata", {{"name", "cfg"}, {"labels", {{"owner", "a"}}}}},
              {"data", {{"x", "1"}, {"y", "2"}}}};
  // Ownership is recorded per manager, so an apply that names none is refused as a bad request.
  auto noManager = c.apply(kConfigMaps, "a", "cfg", cfg, {});
  ASSERT_FALSE(noManager.ok());
  EXPECT_EQ(noManager.error().code(), 400);

  Json first = parsed(c.apply(kConfigMaps, "a", "cfg", cfg, {.fieldManager = "alice"}));
  EXPECT_EQ(first["data"]["x"], "1");
  ASSERT_EQ(first["metadata"]["managedFields"].size(), 1u);
  EXPECT_EQ(first["metadata"]["managedFields"][0]["operation"], "Apply");

  // Applying the same again changes nothing, not even the version.
  Json same = parsed(c.apply(kConfigMaps, "a", "cfg", cfg, {.fieldManager = "alice"}));
  EXPECT_EQ(same["metadata"]["resourceVersion"], first["metadata"]["resourceVersion"]);

  // Another manager setting x to another value conflicts, unless forced.
  Json bob = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "cfg"}}}, {"data", {{"x", "9"}}}};
  // alice applied x as 1 and bob wants 9. The error names the current owner and the dotted path,
  // so the caller can see what a forced apply would take over.
  auto conflict = c.apply(kConfigMaps, "a", "cfg", bob, {.fieldManager = "bob"});
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().reason(), "Conflict");
  EXPECT_NE(conflict.error().text().find("conflict with \"alice\": .data.x"), std::string::npos);
  Json forced = parsed(c.apply(kConfigMaps, "a", "cfg", bob, {.fieldManager = "bob", .force = true}));
  EXPECT_EQ(forced["data"]["x"], "9");

  // Alice drops y from her configuration: it goes; x now belongs to bob and stays.
  Json alice2 = cfg;
  // x is set to the value that bob forced, so the two agree and no force is needed. y is left out
  // and had no other owner, so it is removed.
  alice2["data"] = {{"x", "9"}};
  Json dropped = parsed(c.apply(kConfigMaps, "a", "cfg", alice2, {.fieldManager = "alice"}));
  EXPECT_FALSE(dropped["data"].contains("y"));
  EXPECT_EQ(dropped["data"]["x"], "9");
  Json alice3 = cfg;
  // Without any data alice gives up her claim to x too, but a field that another manager still
  // owns stays in the object.
  alice3.erase("data");
  Json after = parsed(c.apply(kConfigMaps, "a", "cfg", alice3, {.fieldManager = "alice"}));
  EXPECT_EQ(after["data"]["x"], "9");  // still bob's

  // The body's kind has to match the resource in the call; a Secret cannot be applied to
  // configmaps.
  auto wrongKind = c.apply(kConfigMaps, "a", "cfg", {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "cfg"}}}},
                           {.fieldManager = "alice"});
  EXPECT_FALSE(wrongKind.ok());
}

// Covers what happens around a delete: preconditions, dependents, orphaning, finalizers and the
// emptying of a namespace.
TEST_F(MemoryTest, DeletionHonoursFinalizersAndCascades) {
  Json rs = parsed(c.create(kReplicaSets, "a", {{"metadata", {{"name", "rs"}}}, {"spec", {{"replicas", 1}}}}));
  // Owner references point to an owner by uid, so the uid the cluster assigned has to be read back
  // before the pods can refer to it.
  std::string uid = rs["metadata"]["uid"];
  for (const char* n : {"p1", "p2"}) {
    Json p = pod(n);
    p["metadata"]["ownerReferences"] = {{{"apiVersion", "apps/v1"}, {"kind", "ReplicaSet"}, {"name", "rs"}, {"uid", uid}}};
    ASSERT_TRUE(c.create(kPods, "a", p).ok());
  }
  // This pod has no owner and shows that the cascade takes only dependents, not everything in the
  // namespace.
  ASSERT_TRUE(c.create(kPods, "a", pod("free")).ok());
  // A uid that does not match stops the delete, so the replica set is still there for the real
  // removal below.
  auto pre = c.remove(kReplicaSets, "a", "rs", {.preconditionUID = "other"});
  ASSERT_FALSE(pre.ok());
  EXPECT_EQ(pre.error().reason(), "Conflict");
  ASSERT_TRUE(c.remove(kReplicaSets, "a", "rs").ok());
  // The list is taken right after the delete, so the dependents have to be gone by the time remove
  // returns.
  EXPECT_EQ(names(*c.list(kPods, "a")), std::vector<std::string>{"a/free"});

  // Orphan keeps dependents and drops the owner reference.
  Json rs2 = parsed(c.create(kReplicaSets, "a", {{"metadata", {{"name", "rs2"}}}}));
  Json p = pod("kept");
  p["metadata"]["ownerReferences"] = {{{"apiVersion", "apps/v1"}, {"kind", "ReplicaSet"}, {"name", "rs2"}, {"uid", rs2["metadata"]["uid"]}}};
  ASSERT_TRUE(c.create(kPods, "a", p).ok());
  ASSERT_TRUE(c.remove(kReplicaSets, "a", "rs2", {.propagationPolicy = "Orphan"}).ok());
  Json kept = parsed(c.get(kPods, "a", "kept"));
  // The reference to rs2 was the only one, so the whole ownerReferences key is gone, not left as
  // an empty list.
  EXPECT_FALSE(kept["metadata"].contains("ownerReferences"));
  // An unknown propagation policy is an error and does not fall back to a default.
  EXPECT_FALSE(c.remove(kPods, "a", "kept", {.propagationPolicy = "Sideways"}).ok());

  // Finalizers hold the object with a deletionTimestamp until they are removed.
  Json cm = {{"metadata", {{"name", "held"}, {"finalizers", {"example.com/hold"}}}}};
  ASSERT_TRUE(c.create(kConfigMaps, "a", cm).ok());
  // With a finalizer present, remove succeeds but only marks the object, and returns it in that
  // state.
  Json held = parsed(c.remove(kConfigMaps, "a", "held"));
  EXPECT_TRUE(held["metadata"].contains("deletionTimestamp"));
  EXPECT_TRUE(c.get(kConfigMaps, "a", "held").ok());
  // Clearing the finalizers of an object already marked for deletion completes the delete, so no
  // second remove is needed before the get below fails.
  EXPECT_TRUE(c.patch(kConfigMaps, "a", "held", "merge", {{"metadata", {{"finalizers", nullptr}}}}).ok());
  EXPECT_FALSE(c.get(kConfigMaps, "a", "held").ok());

  // Deleting a namespace deletes what is in it.
  ASSERT_TRUE(c.remove(kNamespaces, "", "a").ok());
  EXPECT_TRUE(c.list(kPods, "a")->items.empty());
  // The fixture requires namespaces, so after the delete nothing new can be put into a.
  EXPECT_FALSE(c.create(kPods, "a", pod("late")).ok());
  auto gone = c.remove(kPods, "b", "nosuch");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code(), 404);
}

// Collects up to n events as type and name, leaving bookmarks out of the count. The context is
// created once, so the limit covers the whole call and not each event. If the watch ends or time
// runs out, the result is merely shorter, and a missing event shows up as a failed comparison
// instead of a hang.
std::vector<std::string> drain(MemoryWatch& w, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::vector<std::string> out;
  auto ctx = CallContext::background().withTimeout(limit);
  while (out.size() < n) {
    auto ev = w.next(ctx);
    if (!ev) break;
    if (ev->type == "BOOKMARK") continue;
    auto j = Json::parse(ev->object);
    out.push_back(ev->type + " " + j["metadata"]["name"].get<std::string>());
  }
  return out;
}

// Opens several watches from one saved version, then makes four writes, and checks what each watch
// sees of them.
TEST_F(MemoryTest, WatchesReplayFilterAndExpire) {
  ASSERT_TRUE(c.create(kPods, "a", pod("before", {{"app", "web"}})).ok());
  // Taken after the pod named before was created, so a watch from this version starts behind it
  // and reports only later writes.
  std::string rv = c.list(kPods, "a")->resourceVersion;

  // Without a version the watch first reports the existing objects as ADDED.
  auto initial = c.watch(kPods, "a", {});
  ASSERT_TRUE(initial.ok());
  EXPECT_EQ(drain(**initial, 1), std::vector<std::string>{"ADDED before"});

  auto fromRV = c.watch(kPods, "a", {.resourceVersion = rv});
  auto selected = c.watch(kPods, "", {.resourceVersion = rv, .labelSelector = "app=web"});
  auto other = c.watch(kPods, "b", {.resourceVersion = rv});
  ASSERT_TRUE(fromRV.ok() && selected.ok() && other.ok());

  // x starts outside the selector, is relabelled into it, is relabelled out again and is then
  // deleted. An unfiltered watch sees four events from this.
  ASSERT_TRUE(c.create(kPods, "a", pod("x", {{"app", "db"}})).ok());
  ASSERT_TRUE(c.patch(kPods, "a", "x", "merge", {{"metadata", {{"labels", {{"app", "web"}}}}}}).ok());
  ASSERT_TRUE(c.patch(kPods, "a", "x", "merge", {{"metadata", {{"labels", {{"app", "db"}}}}}}).ok());
  ASSERT_TRUE(c.remove(kPods, "a", "x").ok());

  EXPECT_EQ(drain(**fromRV, 4), (std::vector<std::string>{"ADDED x", "MODIFIED x", "MODIFIED x", "DELETED x"}));
  // Moving into and out of the selector reads as ADDED and DELETED.
  EXPECT_EQ(drain(**selected, 2), (std::vector<std::string>{"ADDED x", "DELETED x"}));
  // Nothing is expected in namespace b, so the call always waits out its limit; 300 ms keeps the
  // test short.
  EXPECT_TRUE(drain(**other, 1, std::chrono::milliseconds(300)).empty());

  // A later watch from the same version replays the same history.
  auto replay = c.watch(kPods, "a", {.resourceVersion = rv});
  EXPECT_EQ(drain(**replay, 4).size(), 4u);

  // After compaction the old version is gone.
  c.compact();
  auto expired = c.watch(kPods, "a", {.resourceVersion = rv});
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().code(), 410);
  EXPECT_EQ(expired.error().reason(), "Expired");
  EXPECT_EQ(expired.error().text().rfind("too old resource version: " + rv, 0), 0u);
  // A version that is not a number is rejected when the watch is opened.
  EXPECT_FALSE(c.watch(kPods, "a", {.resourceVersion = "abc"}).ok());

  // Stop ends a blocked reader.
  auto blocked = c.watch(kPods, "a", {.resourceVersion = c.resourceVersion()});
  // The delay gives the main thread time to block in next. The lambda holds blocked by reference,
  // so the thread has to be joined before that variable goes out of scope.
  std::thread t([&] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); (*blocked)->stop(); });
  auto start = std::chrono::steady_clock::now();
  // The background context has no deadline, so the stop from the other thread is what ends this
  // call, and it has to come back without an event.
  EXPECT_FALSE((*blocked)->next(CallContext::background()).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  t.join();
}

// Uses its own cluster with a history of three events and a short bookmark interval. Namespaces
// are not required here, so default need not be created.
TEST(MemoryWatchTest, HistoryLimitAndBookmarks) {
  MemoryCluster c({.historyLimit = 3, .bookmarkInterval = std::chrono::milliseconds(50)});
  std::string rv = c.resourceVersion();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.create(kConfigMaps, "default", {{"metadata", {{"name", "c" + std::to_string(i)}}}}).ok());
  // Five creates follow rv but only three events are kept, so a watch from rv would miss two. It
  // has to fail with 410 instead of skipping them.
  auto old = c.watch(kConfigMaps, "default", {.resourceVersion = rv});
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().code(), 410);
  // Starting at the current version leaves no event to deliver, so the first thing to arrive is a
  // bookmark, due after 50 ms and well within the 2 s limit.
  auto w = c.watch(kConfigMaps, "default", {.resourceVersion = c.resourceVersion(), .allowBookmarks = true});
  ASSERT_TRUE(w.ok());
  auto ev = (*w)->next(CallContext::background().withTimeout(std::chrono::seconds(2)));
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, "BOOKMARK");
  auto bm = Json::parse(ev->object);
  EXPECT_EQ(bm["kind"], "ConfigMap");
  // A bookmark carries the watched kind and the version reached, which is what a client needs to
  // resume from there.
  EXPECT_EQ(bm["metadata"]["resourceVersion"], c.resourceVersion());
  // The watch's own timeout of 100 ms ends it, even though the context passed to next never
  // expires.
  auto timed = c.watch(kConfigMaps, "default", {.resourceVersion = c.resourceVersion(), .timeout = std::chrono::milliseconds(100)});
  EXPECT_FALSE((*timed)->next(CallContext::background()).has_value());
}

// The same eviction is tried with and without a budget in place, so the budget alone accounts for
// the different outcome.
TEST_F(MemoryTest, EvictionRespectsDisruptionBudgets) {
  for (const char* n : {"w1", "w2"}) ASSERT_TRUE(c.create(kPods, "a", pod(n, {{"app", "web"}})).ok());
  Json ev = {{"apiVersion", "policy/v1"}, {"kind", "Eviction"}, {"metadata", {{"name", "w1"}, {"namespace", "a"}}}};
  // Two pods match and minAvailable is 2, so evicting either would leave 1 and is refused with
  // 429.
  ASSERT_TRUE(c.create({"policy", "v1", "poddisruptionbudgets"}, "a",
                       {{"metadata", {{"name", "pdb"}}},
                        {"spec", {{"minAvailable", 2}, {"selector", {{"matchLabels", {{"app", "web"}}}}}}}})
                  .ok());
  auto refused = c.evict("a", "w1", ev);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), 429);
  EXPECT_EQ(refused.error().reason(), "TooManyRequests");
  // A refused eviction must leave the pod in place.
  EXPECT_TRUE(c.get(kPods, "a", "w1").ok());
  ASSERT_TRUE(c.remove({"policy", "v1", "poddisruptionbudgets"}, "a", "pdb").ok());
  auto ok = c.evict("a", "w1", ev);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ((*ok)["status"], "Success");
  EXPECT_FALSE(c.get(kPods, "a", "w1").ok());
  EXPECT_FALSE(c.evict("a", "w2", ev).ok());  // the body names another pod
  // The body names no pod, so there is no mismatch to report, and the 404 comes from the missing
  // pod itself.
  EXPECT_EQ(c.evict("a", "nosuch", {{"metadata", Json::object()}}).error().code(), 404);
}

// Covers reading stored log text with its limits and container choice, then following a log while
// another thread writes to it.
TEST_F(MemoryTest, LogsFromStoredText) {
  Json two = pod("two");
  // A second container makes the choice ambiguous for this pod, while the pod named one can be
  // read without naming a container.
  two["spec"]["containers"].push_back({{"name", "side"}, {"image", "busybox"}});
  ASSERT_TRUE(c.create(kPods, "a", two).ok());
  ASSERT_TRUE(c.create(kPods, "a", pod("one")).ok());
  c.setLogs("a", "one", "app", "l1\nl2\nl3\n");
  c.setLogs("a", "two", "side", "side says hi\n");
  // Joins chunks until the stream ends. Each read gets a fresh 2 s deadline, unlike drain, where
  // one deadline covers everything.
  auto readAll = [](MemoryLogStream& s) {
    std::string out;
    while (auto chunk = s.read(CallContext::background().withTimeout(std::chrono::seconds(2)))) out += *chunk;
    return out;
  };
  EXPECT_EQ(readAll(**c.logs("a", "one", {})), "l1\nl2\nl3\n");
  EXPECT_EQ(readAll(**c.logs("a", "one", {.tailLines = 2})), "l2\nl3\n");
  // The limit counts bytes and may cut a line: l, 1, the newline and the next l make 4.
  EXPECT_EQ(readAll(**c.logs("a", "one", {.limitBytes = 4})), "l1\nl");
  EXPECT_EQ(readAll(**c.logs("a", "two", {.container = "side"})), "side says hi\n");
  // The stamp goes in front of the line, so the text still ends in l3, and the character at index
  // 4 is the hyphen after a four-digit year.
  std::string stamped = readAll(**c.logs("a", "one", {.timestamps = true, .tailLines = 1}));
  EXPECT_EQ(stamped.substr(stamped.size() - 3), "l3\n");
  EXPECT_EQ(stamped[4], '-');
  auto needs = c.logs("a", "two", {});
  ASSERT_FALSE(needs.ok());
  EXPECT_EQ(needs.error().text(), "a container name must be specified for pod two, choose one of: [app side]");
  EXPECT_FALSE(c.logs("a", "one", {.container = "nosuch"}).ok());
  // Asking for the log of a previous container run fails, as only current text was stored for this
  // pod.
  EXPECT_FALSE(c.logs("a", "one", {.previous = true}).ok());
  EXPECT_EQ(c.logs("a", "ghost", {}).error().code(), 404);

  // Following: appended lines arrive; deleting the pod ends the stream.
  auto f = c.logs("a", "one", {.follow = true, .tailLines = 0});
  ASSERT_TRUE(f.ok());
  // The pauses let the reader start waiting before each step. The removal matters as much as the
  // append, since the end of the pod ends the stream and lets readAll return.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.appendLogs("a", "one", "app", "l4\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(c.remove(kPods, "a", "one").ok());
  });
  EXPECT_EQ(readAll(**f), "l4\n");
  writer.join();
}

// Rules are tried in order and the first match decides, so the narrow denials have to come before
// the general allow.
TEST_F(MemoryTest, AccessRulesFirstMatchWins) {
  // Fields left unset in a rule match anything: the second rule covers every verb and resource in
  // b, and the third covers whatever else jane does.
  c.setAccessRules({{.user = "jane", .verb = "delete", .resource = "pods", .allowed = false, .reason = "no deleting"},
                    {.user = "jane", .namespace_ = "b", .allowed = false},
                    {.user = "jane", .allowed = true}});
  std::string why;
  EXPECT_FALSE(c.allowed({.user = "jane", .verb = "delete", .resource = "pods", .namespace_ = "a"}, &why));
  EXPECT_EQ(why, "no deleting");
  EXPECT_TRUE(c.allowed({.user = "jane", .verb = "get", .resource = "pods", .namespace_ = "a"}));
  EXPECT_FALSE(c.allowed({.user = "jane", .verb = "get", .resource = "pods", .namespace_ = "b"}));
  // No rule mentions bob, and a request that matches no rule is allowed.
  EXPECT_TRUE(c.allowed({.user = "bob", .verb = "delete", .resource = "pods", .namespace_ = "a"}));
}

// Creating a definition makes a new resource available, and deleting the definition takes it away
// again.
TEST_F(MemoryTest, CustomResourceDefinitionsServeTheirResource) {
  Json crd = {{"metadata", {{"name", "widgets.example.com"}}},
              {"spec",
               {{"group", "example.com"},
                {"scope", "Namespaced"},
                {"names", {{"plural", "widgets"}, {"singular", "widget"}, {"kind", "Widget"}, {"shortNames", {"wd"}}}},
                {"versions",
                 {{{"name", "v1"}, {"served", true}, {"storage", true}, {"subresources", {{"status", Json::object()}}}}}}}}};
  ASSERT_TRUE(c.create({"apiextensions.k8s.io", "v1", "customresourcedefinitions"}, "", crd).ok());
  GVR widgets{"example.com", "v1", "widgets"};
  auto r = c.resource(widgets);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, "Widget");
  // The status subresource comes from the version entry of the definition, not from a built-in
  // list.
  EXPECT_TRUE(r->has("status"));
  Json w = parsed(c.create(widgets, "a", {{"metadata", {{"name", "w1"}}}, {"spec", {{"size", 3}}}}));
  // The object was sent without an apiVersion; the cluster fills it in from the group and version
  // of the resource.
  EXPECT_EQ(w["apiVersion"], "example.com/v1");
  ASSERT_TRUE(c.remove({"apiextensions.k8s.io", "v1", "customresourcedefinitions"}, "", "widgets.example.com").ok());
  EXPECT_FALSE(c.resource(widgets).has_value());
}

// A definition is Established once its kind is served; held kinds wait for the switch.
TEST_F(MemoryTest, NewKindsAreEstablishedWhenServedAndCanBeHeldBack) {
  const GVR crds{"apiextensions.k8s.io", "v1", "customresourcedefinitions"};
  // Builds a minimal definition whose name is plural.group. It gives no singular, no short names
  // and no subresources.
  auto crd = [](const std::string& plural, const std::string& kind) {
    return Json{{"metadata", {{"name", plural + ".example.com"}}},
                {"spec",
                 {{"group", "example.com"},
                  {"scope", "Namespaced"},
                  {"names", {{"plural", plural}, {"kind", kind}}},
                  {"versions", {{{"name", "v1"}, {"served", true}, {"storage", true}}}}}}};
  };
  // Gives the status of the Established condition, or an empty string if the definition has no
  // status or no such condition.
  auto established = [&](const std::string& name) {
    Json o = parsed(c.get(crds, "", name));
    if (!o.contains("status")) return std::string();
    for (const auto& cnd : o["status"].value("conditions", Json::array()))
      if (cnd["type"] == "Established") return cnd["status"].get<std::string>();
    return std::string();
  };
  ASSERT_TRUE(c.create(crds, "", crd("widgets", "Widget")).ok());
  EXPECT_TRUE(c.resource({"example.com", "v1", "widgets"}).has_value());
  EXPECT_EQ(established("widgets.example.com"), "True");

  // From here on a new definition is stored but its kind is not served, so a test can look at the
  // state in between.
  c.holdNewKinds(true);
  // The lambda adds apiVersion and kind, which the plain creates above leave out, because apply
  // gets the full configuration.
  ASSERT_TRUE(c.apply(crds, "", "gadgets.example.com",
                      [&] { Json j = crd("gadgets", "Gadget"); j["apiVersion"] = "apiextensions.k8s.io/v1";
                            j["kind"] = "CustomResourceDefinition"; return j; }(),
                      {.fieldManager = "me"})
                  .ok());
  EXPECT_FALSE(c.resource({"example.com", "v1", "gadgets"}).has_value());
  EXPECT_EQ(established("gadgets.example.com"), "");
  // Lifting the hold serves the waiting kinds at once: the checks below follow directly, without a
  // wait or another write.
  c.holdNewKinds(false);
  EXPECT_TRUE(c.resource({"example.com", "v1", "gadgets"}).has_value());
  EXPECT_EQ(established("gadgets.example.com"), "True");
}

// The pod in b is the control: deleting a must not reach into another namespace.
TEST_F(MemoryTest, ANamespaceTakesItsObjectsWithIt) {
  ASSERT_TRUE(c.create(kPods, "a", pod("p")).ok());
  ASSERT_TRUE(c.create(kPods, "b", pod("q")).ok());
  ASSERT_TRUE(c.remove(kNamespaces, "", "a").ok());
  EXPECT_FALSE(c.get(kPods, "a", "p").ok());
  EXPECT_TRUE(c.get(kPods, "b", "q").ok());
}

// The same create succeeds on a default cluster and fails on a strict one, so the option alone
// decides.
TEST(MemoryNamespaceTest, LenientByDefault) {
  MemoryCluster c;
  EXPECT_TRUE(c.create(kPods, "nowhere", pod("p")).ok());
  MemoryCluster strict(MemoryCluster::Options{.requireNamespaces = true});
  EXPECT_FALSE(strict.create(kPods, "nowhere", pod("p")).ok());
}

// Loads fifty ready-made texts in one call and checks counts, versions and selectors on the
// result.
TEST(MemoryLoadTest, BulkLoadedObjectsListAndSelect) {
  MemoryCluster c;
  std::vector<std::string> texts;
  for (int i = 0; i < 50; ++i) {
    // Starting at 100 keeps all names equally long, p100 to p149, so text order is number order. i
    // % 5 gives five shards of 10 pods, and i % 2 puts 25 pods on each node.
    Json p = pod("p" + std::to_string(100 + i), {{"shard", std::to_string(i % 5)}}, "n" + std::to_string(i % 2));
    // The texts lack kind and apiVersion, as list items do; the get further down shows that the
    // cluster supplies them when it returns an object.
    p.erase("kind");
    p.erase("apiVersion");
    p["metadata"]["namespace"] = "default";
    p["metadata"]["uid"] = "u" + std::to_string(i);
    p["metadata"]["resourceVersion"] = std::to_string(5000 + i);
    texts.push_back(p.dump());
  }
  ASSERT_TRUE(c.load(kPods, texts).ok());
  EXPECT_EQ(c.count(kPods), 50u);
  // Loaded objects keep their versions, 5000 to 5049, and the cluster moves on to the highest, so
  // later writes come after all of them.
  EXPECT_EQ(c.resourceVersion(), "5049");
  EXPECT_EQ(c.list(kPods, "default", {.labelSelector = "shard=3"})->items.size(), 10u);
  EXPECT_EQ(c.list(kPods, "", {.fieldSelector = "spec.nodeName=n1"})->items.size(), 25u);
  EXPECT_EQ(Json::parse(*c.get(kPods, "default", "p100"))["kind"], "Pod");
  // A pod text with nothing but a name is refused, and so is text that does not parse.
  EXPECT_FALSE(c.load(kPods, {"{\"metadata\":{\"name\":\"x\"}}"}).ok());
  EXPECT_FALSE(c.load(kPods, {"not json"}).ok());
}

// Drives one cluster through the client interface. The test holds the cluster too, so it can look
// behind the client and compact the history under it.
TEST(MemoryClientTest, ServesTheClientInterface) {
  auto cluster = std::make_shared<MemoryCluster>();
  MemoryClient client(cluster);
  // The manager name travels in the context and not in the call options; the check below finds it
  // in the stored object.
  auto ctx = CallContext::background().withFieldManager("tester");
  auto made = client.create(ctx, kPods, "default", pod("web", {{"app", "web"}}));
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(made->name(), "web");
  // The client leaves managedFields out of what it returns, so the next step reads them from the
  // cluster directly.
  EXPECT_EQ(made->text().find("managedFields"), std::string::npos);
  auto managers = Json::parse(*cluster->get(kPods, "default", "web"))["metadata"]["managedFields"];
  EXPECT_EQ(managers[0]["manager"], "tester");

  auto list = client.list(ctx, kPods, "", {.labelSelector = "app=web"});
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->items[0].kind(), "Pod");

  auto patched = client.mergePatch(ctx, kPods, "default", "web", R"({"metadata":{"labels":{"x":"1"}}})");
  ASSERT_TRUE(patched.ok());
  EXPECT_EQ(patched->labels().at("x"), "1");
  // Apply takes the configuration as text, here YAML, and the result is read back by its path.
  auto applied = client.apply(ctx, kConfigMaps, "default", "cfg",
                              "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cfg\ndata:\n  a: \"1\"\n", {});
  ASSERT_TRUE(applied.ok()) << applied.error().text();
  EXPECT_EQ(applied->string({"data", "a"}), "1");

  // Names and namespaces that would alter a request path are refused by the client as well.
  auto bad = client.get(ctx, kPods, "default", "../x");
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(client.get(ctx, kPods, "a/b", "x").ok());

  // A too old version arrives as an ERROR event, as from a server.
  std::string rv = list->resourceVersion;
  cluster->compact();
  // The cluster itself fails a watch from a compacted version right away. Through the client the
  // call succeeds, and the failure comes as the first event.
  auto w = client.watch(ctx, kPods, "default", {.resourceVersion = rv});
  ASSERT_TRUE(w.ok());
  auto ev = (*w)->next(ctx.withTimeout(std::chrono::seconds(2)));
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, WatchEventType::Error);
  EXPECT_TRUE(isGone(ev->error));

  // Opened at the current version and before the remove, so the deletion is the first event to
  // arrive.
  auto w2 = client.watch(ctx, kPods, "default", {.resourceVersion = cluster->resourceVersion()});
  ASSERT_TRUE(w2.ok());
  ASSERT_TRUE(client.remove(ctx, kPods, "default", "web").ok());
  auto del = (*w2)->next(ctx.withTimeout(std::chrono::seconds(2)));
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(del->type, WatchEventType::Deleted);
  EXPECT_EQ(del->object.name(), "web");

  auto v = client.serverVersion(ctx);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->gitVersion, "v1.32.4");
  auto groups = client.serverGroups(ctx);
  ASSERT_TRUE(groups.ok());
  EXPECT_EQ((*groups)[0].name, "");
  auto core = client.serverResources(ctx, "v1");
  ASSERT_TRUE(core.ok());
  // Stays false if the entry is missing, so one check covers both its presence and its group and
  // kind.
  bool eviction = false;
  for (const auto& r : core->resources)
    if (r.name == "pods/eviction") eviction = r.group == "policy" && r.kind == "Eviction";
  EXPECT_TRUE(eviction);
  // Only paths on the server are accepted, so a full address with a host is refused while an API
  // path works.
  EXPECT_FALSE(client.rawGet(ctx, "https://evil/x").ok());
  EXPECT_TRUE(client.rawGet(ctx, "/apis/apps/v1").ok());

  // A second client on the same cluster, this time read-only: its create is answered as forbidden,
  // and its list still works.
  MemoryClient ro(cluster, {.readOnly = true});
  auto refused = ro.create(ctx, kPods, "default", pod("no"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(isForbidden(refused.error()));
  EXPECT_TRUE(ro.list(ctx, kPods, "").ok());
}

}  // namespace
}  // namespace tw::kube
