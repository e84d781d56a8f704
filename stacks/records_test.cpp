/*
 * Checks the install records from their JSON text up to the cluster. The first tests work on text
 * alone: exact output, tolerant reading and refused input. The fixture tests save records through
 * saveRecord and read them back with loadRecord, the installed listing and sharedParts, using
 * kubectl to plant objects that saveRecord would not write. Forbidding configmaps comes last in
 * the tests that do it, since the cluster reads after it are meant to fail.
 */
#include "stacks/installs_testing.h"

namespace tw {
namespace {

using testing_installs::demoStack;
using testing_installs::InstallsTest;

// The value holds <, > and & so that escaping shows in the written text. The components cover one
// with objects, one of them without a namespace, and one with neither objects nor a namespace.
StackRecord sampleRecord(const std::string& stack, const std::string& name) {
  StackRecord r;
  r.stack = stack;
  r.name = name;
  r.status = "installed";
  r.installed = "2026-12-15T21:00:00+01:00";
  r.updated = "2026-12-15T21:05:00+01:00";
  r.values = {{"msg", "<b>&</b>"}};
  r.components = {{"config", "manifest", "manifest", "", {{"v1", "ConfigMap", "shop", "demo-a"},
                                                            {"rbac.authorization.k8s.io/v1", "ClusterRole", "", "reader"}}},
                  {"web", "helm", "https://charts.example.com web 1.0.0", "", {}}};
  return r;
}

TEST(RecordJsonTest, DeclaredOrderEscapedAndReadBackInAnyCase) {
  StackRecord r = sampleRecord("demo", "Demo");
  // With a namespace set here and none on "config", the expected text shows the key both written
  // and left out.
  r.components[1].ns = "web";
  std::string text = dumpEscaped(OrderedJson(r));
  EXPECT_EQ(text,
            "{\"stack\":\"demo\",\"name\":\"Demo\",\"status\":\"installed\",\"installed\":\"2026-12-15T21:00:00+01:00\","
            "\"updated\":\"2026-12-15T21:05:00+01:00\",\"values\":{\"msg\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"},"
            "\"components\":[{\"name\":\"config\",\"kind\":\"manifest\",\"source\":\"manifest\",\"objects\":["
            "{\"apiVersion\":\"v1\",\"kind\":\"ConfigMap\",\"namespace\":\"shop\",\"name\":\"demo-a\"},"
            "{\"apiVersion\":\"rbac.authorization.k8s.io/v1\",\"kind\":\"ClusterRole\",\"name\":\"reader\"}]},"
            "{\"name\":\"web\",\"kind\":\"helm\",\"source\":\"https://charts.example.com web 1.0.0\",\"namespace\":\"web\"}]}");
  // Another version's record: other key cases and keys this one does not know.
  auto other = recordFromText(
      R"({"STACK":"demo","Name":"Demo","status":"failed","Error":"boom","future":1,"values":{"msg":"hi"},
          "components":[{"NAME":"config","kind":"manifest","Objects":[{"Kind":"ConfigMap","name":"a","extra":true}]}]})");
  // Stops here on failure, because the lines below reach into the decoded record.
  ASSERT_TRUE(other.ok()) << other.error().text();
  EXPECT_EQ(other->stack, "demo");
  EXPECT_EQ(other->error, "boom");
  ASSERT_EQ(other->components.size(), 1u);
  EXPECT_EQ(other->components[0].name, "config");
  ASSERT_EQ(other->components[0].objects.size(), 1u);
  // Without a namespace the text form has no slash, and the missing apiVersion does not matter to
  // it.
  EXPECT_EQ(other->components[0].objects[0].String(), "ConfigMap a");
  // A record written here reads back as it was.
  auto back = recordFromText(text);
  ASSERT_TRUE(back.ok());
  // Both sides are compared in JSON form, so this covers the fields that to_json writes.
  EXPECT_EQ(OrderedJson(*back), OrderedJson(r));
  // In turn: a number as a value, a number as a text field, an object where a list belongs, a list
  // at the top, cut-off text and no text.
  for (auto bad : {R"({"stack":"demo","values":{"msg":2}})", R"({"stack":3})", R"({"components":[{"objects":{}}]})",
                   R"([])", "{", ""})
    EXPECT_FALSE(recordFromText(bad).ok()) << bad;
  // Null is treated like an absent key, both for a text field and for the values object.
  EXPECT_TRUE(recordFromText(R"({"stack":null,"values":null})").ok());
}

TEST(RecordJsonTest, DemoParses) {
  // Other tests write this stack to the catalog, so a mistake in it shows up here under its own
  // name.
  auto s = parseStack(testing_installs::demoStack());
  EXPECT_TRUE(s.ok()) << s.error().text();
}

TEST(RecordJsonTest, TextFormsOfObjects) {
  // sharedParts uses these forms as its map keys, so a change to them changes which claims match.
  EXPECT_EQ((ObjectRef{"v1", "ConfigMap", "shop", "a"}).String(), "ConfigMap shop/a");
  EXPECT_EQ((ObjectRef{"rbac.authorization.k8s.io/v1", "ClusterRole", "", "reader"}).String(), "ClusterRole reader");
}

class RecordsTest : public InstallsTest {};

// Saves the same install three times, without, with and again without passwords, and looks at both
// objects after the saves.
TEST_F(RecordsTest, SaveWritesTheSecretOnlyWithPasswordsAndLeavesAnEarlierOne) {
  StackRecord r = sampleRecord("demo", "Demo");
  // No password fields: no Secret.
  ASSERT_TRUE(saveRecord(ctx, *conn_, "shop", {}, r).ok());
  auto objs = recordObjects("shop", "demo");
  ASSERT_EQ(objs.count("ConfigMap"), 1u);
  EXPECT_EQ(objs.count("Secret"), 0u);
  const Json& cm = objs["ConfigMap"];
  // Compared as a whole, so an extra label would fail the test as well.
  EXPECT_EQ(cm["metadata"]["labels"], (Json{{"app.kubernetes.io/managed-by", "tarnwick"}, {"tarnwick.dev/stack", "demo"}}));
  Json rec = recordJson("shop", "demo");
  // Reads as the plain characters again, since the escapes are part of the JSON text and not of
  // the value.
  EXPECT_EQ(rec["values"]["msg"], "<b>&</b>");
  // The cluster-wide object has no "namespace" key at all, rather than an empty one.
  EXPECT_EQ(rec["components"][0]["objects"][1], (Json{{"apiVersion", "rbac.authorization.k8s.io/v1"},
                                                     {"kind", "ClusterRole"}, {"name", "reader"}}));
  auto loaded = loadRecord(ctx, *conn_, "shop", "demo");
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  ASSERT_TRUE(loaded->record.has_value());
  // The absent Secret gives an empty map and no error.
  EXPECT_TRUE(loaded->passwords.empty());
  EXPECT_EQ(OrderedJson(*loaded->record), OrderedJson(r));

  ASSERT_TRUE(saveRecord(ctx, *conn_, "shop", {{"pass", "s3cret"}}, r).ok());
  objs = recordObjects("shop", "demo");
  ASSERT_EQ(objs.count("Secret"), 1u);
  EXPECT_EQ(objs["Secret"]["type"], "Opaque");
  EXPECT_EQ(objs["Secret"]["metadata"]["labels"]["tarnwick.dev/stack"], "demo");
  // The stored form is base64, so it is decoded before comparing.
  EXPECT_EQ(base64Decode(objs["Secret"]["data"]["pass"].get<std::string>()).value_or(""), "s3cret");
  // The values of record.json never hold a password.
  EXPECT_FALSE(recordJson("shop", "demo")["values"].contains("pass"));

  // A later run without passwords leaves the Secret as it is.
  r.status = "failed";
  ASSERT_TRUE(saveRecord(ctx, *conn_, "shop", {}, r).ok());
  loaded = loadRecord(ctx, *conn_, "shop", "demo");
  ASSERT_TRUE(loaded.ok());
  // The new status comes from the ConfigMap just written, while the password below still comes
  // from the Secret of the second save.
  EXPECT_EQ(loaded->record->status, "failed");
  EXPECT_EQ(loaded->passwords, (StackValues{{"pass", "s3cret"}}));
}

// A missing ConfigMap and the undecodable ones below load successfully with no record; only the
// refused read at the end is an error.
TEST_F(RecordsTest, LoadTellsNoRecordFromAnUnreadableOne) {
  auto none = loadRecord(ctx, *conn_, "shop", "demo");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->record.has_value());
  struct Case {
    std::string name, label, data;
  };
  // Each case breaks one condition of readRecord: the first has good text but an empty label, the
  // others a good label but absent or bad text.
  const std::vector<Case> cases = {
      {"no label value", "", R"({"stack":"demo"})"},
      {"no record.json", "demo", ""},
      {"not JSON", "demo", "{"},
      {"a wrong type", "demo", R"({"stack":"demo","components":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)kubectl("delete cm tarnwick-stack-demo -n shop --ignore-not-found");
    // Built by hand because saveRecord cannot produce these states. The name must be the one
    // recordName gives for "demo", or loadRecord would find nothing and the case would pass for
    // the wrong reason.
    Json cm{{"apiVersion", "v1"},
            {"kind", "ConfigMap"},
            {"metadata", {{"name", "tarnwick-stack-demo"}, {"namespace", "shop"}, {"labels", {{"tarnwick.dev/stack", c.label}}}}}};
    // An empty data text stands for leaving the key out altogether.
    if (!c.data.empty()) cm["data"] = {{"record.json", c.data}};
    testing_stacks::writeText(root_ + "/cm.json", cm.dump());
    auto r = kubectl("create -f " + root_ + "/cm.json");
    ASSERT_EQ(r.rc, 0) << r.out;
    auto got = loadRecord(ctx, *conn_, "shop", "demo");
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_FALSE(got->record.has_value());
  }
  // From here on reads of ConfigMaps are refused, which must not look like "not installed".
  api_->forbid("configmaps");
  auto refused = loadRecord(ctx, *conn_, "shop", "demo");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("forbidden"), std::string::npos) << refused.error().text();
}

TEST_F(RecordsTest, InstalledListsReadableRecordsSortedByNamespaceFirst) {
  writeStack("demo", demoStack());
  auto empty = stacks_->Installed(ctx, id_);
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_TRUE(empty->empty());
  // No installs must serialise as an empty list, not as null.
  EXPECT_EQ(dump(OrderedJson(*empty)), "[]");

  StackRecord demo = sampleRecord("demo", "Demo");
  // Only "demo" was written to the catalog, so this record is the one expected to carry access
  // entries; the other two are unknown to it.
  demo.values = {{"msg", "hi"}, {"extra", "true"}};
  ASSERT_TRUE(saveRecord(ctx, *conn_, "team", {}, demo).ok());
  ASSERT_TRUE(saveRecord(ctx, *conn_, "shop", {}, sampleRecord("zeta", "Zeta")).ok());
  ASSERT_TRUE(saveRecord(ctx, *conn_, "ops", {}, sampleRecord("alpha", "Alpha")).ok());
  // A record whose name was made from one id while its label holds another.
  auto r = kubectl("get cm tarnwick-stack-alpha -n ops -o json");
  ASSERT_EQ(r.rc, 0);
  Json moved = Json::parse(r.out);
  // Replacing the metadata drops the resourceVersion, which the API refuses on create, and keeps
  // the label that says alpha.
  moved["metadata"] = {{"name", "tarnwick-stack-other"}, {"namespace", "x"}, {"labels", moved["metadata"]["labels"]}};
  testing_stacks::writeText(root_ + "/moved.json", moved.dump());
  ASSERT_EQ(kubectl("create -f " + root_ + "/moved.json").rc, 0);

  auto list = stacks_->Installed(ctx, id_);
  ASSERT_TRUE(list.ok()) << list.error().text();
  std::vector<std::string> order;
  for (const auto& s : *list) order.push_back(s.ns + "/" + s.id);
  // By id alone, team/demo would come before shop/zeta, so this order shows the namespace decides
  // first. The record in x, whose name does not fit its id, is not listed.
  EXPECT_EQ(order, (std::vector<std::string>{"ops/alpha", "shop/zeta", "team/demo"}));
  const InstalledStack& zeta = (*list)[1];
  EXPECT_FALSE(zeta.inCatalog);
  OrderedJson zj = zeta;
  EXPECT_EQ(zj["access"], OrderedJson::array());
  EXPECT_EQ(zj["links"], OrderedJson::array());
  // The listing gives a count: two objects for "config" and none for "web".
  EXPECT_EQ(zj["components"][0]["objects"], 2);
  EXPECT_EQ(zj["components"][1]["objects"], 0);
  EXPECT_EQ(zj["values"]["msg"], "<b>&</b>");
  const InstalledStack& d = (*list)[2];
  EXPECT_TRUE(d.inCatalog);
  EXPECT_EQ(d.access.size(), 3u);
  EXPECT_EQ(OrderedJson(d)["links"], OrderedJson::array());

  // sharedParts counts the record whatever its name.
  auto shared = sharedParts(ctx, *conn_, "shop", "zeta");
  ASSERT_TRUE(shared.ok()) << shared.error().text();
  // The "web" component names no namespace, so the ConfigMap's own is used: x for the moved copy
  // and ops for the original.
  EXPECT_EQ(shared->at("helm/x/web"), "Alpha in x");
  EXPECT_EQ(shared->at("helm/ops/web"), "Alpha in ops");
  EXPECT_EQ(shared->count("helm/shop/web"), 0u);  // the asking install's own

  api_->forbid("configmaps");
  auto refused = stacks_->Installed(ctx, id_);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(sharedParts(ctx, *conn_, "shop", "zeta").ok());
}

// One stack in two namespaces is two installs, and each must see the other's claims but not its
// own.
TEST_F(RecordsTest, SharedPartsOfOneStackInTwoNamespaces) {
  StackRecord a = sampleRecord("demo", "Demo");
  a.components = {{"config", "manifest", "manifest", "", {{"v1", "ConfigMap", "shop", "demo-a"},
                                                            {"rbac.authorization.k8s.io/v1", "ClusterRole", "", "reader"}}},
                  {"web", "helm", "chart", "", {}}};
  StackRecord b = a;
  // Only the ConfigMap moves to team; both records still name the same ClusterRole.
  b.components[0].objects[0].ns = "team";
  ASSERT_TRUE(saveRecord(ctx, *conn_, "shop", {}, a).ok());
  ASSERT_TRUE(saveRecord(ctx, *conn_, "team", {}, b).ok());
  auto fromShop = sharedParts(ctx, *conn_, "shop", "demo");
  ASSERT_TRUE(fromShop.ok());
  // Comparing the whole map proves nothing of shop's own is in it. The ClusterRole is claimed by
  // both, and the owner given is the other install.
  EXPECT_EQ(*fromShop, (std::map<std::string, std::string>{{"ClusterRole reader", "Demo in team"},
                                                           {"ConfigMap team/demo-a", "Demo in team"},
                                                           {"helm/team/web", "Demo in team"}}));
  // The same question from the other side gives the mirrored answer.
  auto fromTeam = sharedParts(ctx, *conn_, "team", "demo");
  ASSERT_TRUE(fromTeam.ok());
  EXPECT_EQ(fromTeam->at("ConfigMap shop/demo-a"), "Demo in shop");
  EXPECT_EQ(fromTeam->at("helm/shop/web"), "Demo in shop");
}

}  // namespace
}  // namespace tw
