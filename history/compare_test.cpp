/*
 * Tests the comparison at three levels: single objects reduced to fields, field maps joined into
 * rows, and whole requests against clusters. The first two levels work on JSON text and hand-made
 * maps and need no cluster. The CompareClusters tests create an object on the KubeTest cluster,
 * export the namespace shop to a file and open that file as a second cluster. The live object is
 * patched only after the export, so the live column and the snapshot column hold two states of the
 * same object.
 */
#include "history/compare.h"

#include <gtest/gtest.h>

#include "core/kube_testing.h"
#include "history/snapshots.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"

namespace tw {
namespace {

using testing_kube::KubeTest;

FieldMap fields(const std::string& json) { return compareFields(Json::parse(json)); }

// Each case compares the whole field map, so an unexpected extra field fails it just like a
// missing or wrong one.
TEST(CompareFields, ByKind) {
  struct Case {
    std::string name, object;
    FieldMap want;
  };
  // 130 characters are longer than a shown value may be: the expected text keeps the first 120 and
  // ends in an ellipsis.
  std::string longValue(130, 'v');
  // The expected texts fix the wording per kind. Volumes and node selector entries are sorted by
  // name, and blanks around an env value are trimmed. A line break is shown as a visible sign so
  // that a value stays on one line. An ingress rule without a host is shown with *, one without a
  // path with /. The CronJob goes through the generic fields, which name the full path with array
  // indexes and leave its labels out.
  std::vector<Case> cases = {
      {"deployment",
       R"({"kind":"Deployment","metadata":{"labels":{"app":"web"}},"spec":{"replicas":3,"strategy":{"type":"RollingUpdate"},
         "template":{"spec":{"serviceAccountName":"sa","nodeSelector":{"b":"2","a":"1"},
         "initContainers":[{"name":"init","image":"busybox","command":["sh","-c"],"args":["echo hi"]}],
         "containers":[{"name":"web","image":"nginx:1.27","ports":[{"containerPort":80,"protocol":"TCP"}],
           "resources":{"requests":{"cpu":"100m"}},
           "env":[{"name":"A","value":"  x  "},{"name":"S","valueFrom":{"secretKeyRef":{"name":"db","key":"pw"}}},
                  {"name":"C","valueFrom":{"configMapKeyRef":{"name":"cm","key":"k"}}},
                  {"name":"F","valueFrom":{"fieldRef":{"fieldPath":"metadata.name"}}},
                  {"name":"R","valueFrom":{"resourceFieldRef":{"resource":"limits.cpu"}}}],
           "envFrom":[{"secretRef":{"name":"all"}},{"configMapRef":{"name":"cfg"}}]}],
         "volumes":[{"name":"z","emptyDir":{}},{"name":"c","configMap":{"name":"cm"}},{"name":"s","secret":{"secretName":"db"}},
                    {"name":"p","persistentVolumeClaim":{"claimName":"data"}},{"name":"q","projected":{}},{"name":"h","hostPath":{}}]}}}})",
       {{"replicas", "3"},
        {"strategy", "RollingUpdate"},
        {"init: image", "busybox"},
        {"init: resources", "none"},
        {"init: command", "sh -c echo hi"},
        {"web: image", "nginx:1.27"},
        {"web: resources", "requests cpu 100m"},
        {"web: ports", "80/TCP"},
        {"web: env A", "x"},
        {"web: env S", "from secret db/pw"},
        {"web: env C", "from config map cm/k"},
        {"web: env F", "from field metadata.name"},
        {"web: env R", "from a resource"},
        {"web: env from secret all", "yes"},
        {"web: env from config map cfg", "yes"},
        {"service account", "sa"},
        {"node selector", "a=1, b=2"},
        {"volumes", "c\u2190config map cm, h\u2190other, p\u2190claim data, q\u2190projected, s\u2190secret db, z\u2190emptyDir"},
        {"label app", "web"}}},
      {"configmap",
       R"({"kind":"ConfigMap","data":{"two":"a\nb\n","long":")" + longValue + R"("},"binaryData":{"bin":"AAEC"}})",
       {{"key two", "a\u23ceb\u23ce"}, {"key long", std::string(120, 'v') + "\u2026"}, {"key bin", "binary, 3 bytes"}}},
      {"service",
       R"({"kind":"Service","spec":{"type":"ClusterIP","selector":{"app":"web"},"ports":[
         {"name":"http","port":80,"targetPort":8080,"protocol":"TCP"},{"name":"metrics","port":9090,"targetPort":9090,"protocol":"TCP"}]}})",
       {{"type", "ClusterIP"}, {"ports", "http 80\u21928080/TCP, metrics 9090\u21929090/TCP"}, {"selector", "app=web"}}},
      {"ingress",
       R"({"kind":"Ingress","spec":{"ingressClassName":"nginx","rules":[{"http":{"paths":[{"path":"/api","backend":{"service":{"name":"web","port":{"number":80}}}}]}},
         {"host":"a.example","http":{"paths":[{"backend":{"service":{"name":"ui","port":{"name":"http"}}}}]}}],
         "tls":[{"hosts":["a.example","b.example"],"secretName":"tls"}]}})",
       {{"class", "nginx"}, {"rule */api", "web:80"}, {"rule a.example/", "ui:http"}, {"tls", "a.example,b.example \u2190 tls"}}},
      {"cronjob", R"({"kind":"CronJob","metadata":{"labels":{"x":"y"}},"spec":{"schedule":"* * * * *","suspend":false,
         "jobTemplate":{"spec":{"template":{"spec":{"containers":[{"image":"busybox"}]}}}}}})",
       {{"spec.schedule", "* * * * *"},
        {"spec.suspend", "false"},
        {"spec.jobTemplate.spec.template.spec.containers[0].image", "busybox"}}},
      // A wrong type falls back to the generic fields.
      {"broken-service", R"({"kind":"Service","spec":{"type":5}})", {{"spec.type", "5"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(fields(c.object), c.want) << c.name;

  // a and a2 hold the same value and b another one, so the digest must be stable for equal input
  // and must tell different input apart.
  FieldMap a = fields(R"({"kind":"Secret","type":"Opaque","data":{"pw":"aHVudGVyMg=="}})");
  FieldMap b = fields(R"({"kind":"Secret","type":"Opaque","data":{"pw":"aHVudGVyMw=="}})");
  FieldMap a2 = fields(R"({"kind":"Secret","type":"Opaque","data":{"pw":"aHVudGVyMg=="}})");
  EXPECT_EQ(a["type"], "Opaque");
  // The text is the word secret, a space and 12 digest characters, 19 in all.
  EXPECT_EQ(a["key pw"].size(), std::string("secret ").size() + 12);
  EXPECT_NE(a["key pw"], b["key pw"]);
  EXPECT_EQ(a["key pw"], a2["key pw"]);
  // The plain value must not appear in a single field, whatever field names the Secret produces.
  for (const auto& [k, v] : a) EXPECT_EQ(v.find("hunter"), std::string::npos);

  // A kind without fields of its own goes through the generic path, which has to stop early: of
  // these 400 spec fields at most 301 entries may come back.
  Json big = {{"kind", "Thing"}, {"spec", Json::object()}};
  for (int i = 0; i < 400; i++) big["spec"]["f" + std::to_string(i)] = i;
  EXPECT_LE(compareFields(big).size(), 301u);
}

TEST(CompareRows, RanksReferenceAndDashes) {
  // A lower rank sorts earlier. The container prefix, the variable name and the key name are no
  // obstacle to finding the rank, while labels sit far down at 100.
  EXPECT_EQ(fieldRank("web: image"), 1);
  EXPECT_EQ(fieldRank("web: env LOG_LEVEL"), 4);
  EXPECT_EQ(fieldRank("key config.yaml"), 5);
  EXPECT_EQ(fieldRank("label app"), 100);
  // Column 0 stands for a cluster without the object. The field named only exists in the last
  // column alone, and replicas is equal in both found columns.
  std::vector<FieldMap> maps = {{}, {{"web: image", "nginx:1.27"}, {"replicas", "2"}, {"label a", "1"}},
                                {{"web: image", "nginx:1.28"}, {"replicas", "2"}, {"only", "x"}, {"label a", "1"}}};
  auto rows = compareRows(maps, {false, true, true});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].field, "replicas");
  EXPECT_FALSE(rows[0].differs);
  // The empty text of the column without an object is no value, so "", "2", "2" still counts as
  // equal.
  EXPECT_EQ(rows[0].values, (std::vector<std::string>{"", "2", "2"}));
  EXPECT_EQ(rows[1].field, "web: image");
  EXPECT_TRUE(rows[1].differs);
  EXPECT_EQ(rows[2].field, "label a");
  EXPECT_EQ(rows[3].field, "only");
  // A found object that lacks the field shows a dash, which does count as a difference. That keeps
  // it apart from the empty text of a column with no object.
  EXPECT_EQ(rows[3].values[1], "\u2014");
  EXPECT_TRUE(rows[3].differs);
}

// A value kept masked (as an opened snapshot keeps a Secret's) counts only as present.
TEST(CompareRows, MaskedValuesAreNotComparedButTheirAbsenceIs) {
  // The mask carries 12 hex digits. The value under odd has only 4, so it is handled as an
  // ordinary value and gets a digest.
  const std::string masked = "<secret 0123456789ab>";
  FieldSet uncompared;
  FieldMap m = compareFields(Json::parse(R"({"kind":"Secret","type":"Opaque","data":{"pw":")" + masked +
                                         R"(","odd":"<secret 0123>"}})"),
                             &uncompared);
  EXPECT_EQ(m["key pw"], kNotCompared);
  EXPECT_EQ(m["key odd"].rfind("secret ", 0), 0u) << "only the mask's own form is taken for one";
  EXPECT_EQ(uncompared, FieldSet{"key pw"});

  // One row for a single field, given as one cell per column. Where masked is true the loop below
  // stores kNotCompared instead of the cell's text, so "x" and "m" mean the same there.
  struct Case {
    std::string name;
    std::vector<std::string> values;  // "" = no field in that column
    std::vector<bool> masked;
    bool differs, notCompared;
  };
  // A difference needs two unmasked values that disagree, or a column that lacks the key. So m, x,
  // y differs because of x and y, while x, m, x does not. Both flags can be true at once, as when
  // a masked value meets a missing key.
  const std::vector<Case> cases = {
      {"masked against a value", {"x", "m"}, {false, true}, false, true},
      {"masked first", {"m", "x"}, {true, false}, false, true},
      {"masked against a missing key", {"x", ""}, {true, false}, true, true},
      {"a missing key against masked", {"", "x"}, {false, true}, true, true},
      {"two values differ beside a masked one", {"m", "x", "y"}, {true, false, false}, true, true},
      {"two equal values beside a masked one", {"x", "m", "x"}, {false, true, false}, false, true},
      {"no mask", {"x", "y"}, {false, false}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FieldMap> maps(c.values.size());
    std::vector<FieldSet> un(c.values.size());
    for (size_t i = 0; i < c.values.size(); i++) {
      // The column still counts as found below, so skipping the cell makes an object without this
      // key and not a missing object.
      if (c.values[i].empty()) continue;
      maps[i]["key pw"] = c.masked[i] ? kNotCompared : c.values[i];
      if (c.masked[i]) un[i].insert("key pw");
    }
    auto rows = compareRows(maps, std::vector<bool>(c.values.size(), true), un);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].differs, c.differs);
    EXPECT_EQ(rows[0].notCompared, c.notCompared);
  }
}

// Adds an opened snapshot as a second cluster to the KubeTest setup. Snapshots receives a raw
// pointer to the Timeline, so it is destroyed first, and both go before the base class is torn
// down because they were built from its clock, clusters and connections. A test that takes no
// snapshot leaves both pointers null, and resetting them is harmless.
class CompareClusters : public KubeTest {
 protected:
  void TearDown() override {
    snaps_.reset();
    timeline_.reset();
    KubeTest::TearDown();
  }
  // Exports shop to a snapshot file and opens it: the opened snapshot's id, or "".
  std::string snapshotOfShop() {
    timeline_ = std::make_unique<Timeline>(*clock_);
    snaps_ = std::make_unique<Snapshots>(*clusters_, *conns_, timeline_.get());
    std::string file = root_ + "/s.tarnwick";
    // Answers the save dialog with a fixed path, so the export needs no user and the file opened
    // below is the one just written.
    snaps_->saveDialog = [file](const CallContext&, const SaveDialogOptions&) -> Result<std::string> { return file; };
    snaps_->install();
    // A failed export and a failed opening both end in "", which the callers turn into a test
    // failure by asserting that the id is not empty.
    if (!snaps_->ExportSnapshot(ctx, id_, "shop", {})) return "";
    auto sc = snaps_->addSnapshot(file);
    return sc ? sc->id : "";
  }
  std::unique_ptr<Timeline> timeline_;
  std::unique_ptr<Snapshots> snaps_;
};

TEST_F(CompareClusters, ColumnsFoundMissingFailingAndSlow) {
  create(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop"},
    "spec":{"replicas":2,"selector":{"matchLabels":{"app":"web"}},"template":{"metadata":{"labels":{"app":"web"}},
    "spec":{"containers":[{"name":"web","image":"nginx:1.27"}]}}}})");
  // A snapshot of shop, then the live object changes.
  std::string sc = snapshotOfShop();
  ASSERT_FALSE(sc.empty());
  // A merge patch replaces an array as a whole, so the container has to repeat its name next to
  // the new image. Without the name the row would no longer be called web: image.
  ASSERT_TRUE(cluster().patch({"apps", "v1", "deployments"}, "shop", "web", "merge",
                              Json::parse(R"({"spec":{"template":{"spec":{"containers":[{"name":"web","image":"nginx:1.28"}]}}}})")));
  Comparer cmp(*clusters_, *conns_);
  // The id nope belongs to no cluster. It comes first to show that its error stays in its own
  // column and the later ones are still read.
  CompareRequest req{{"apps", "v1", "deployments"}, "Deployment", "shop", "web", {"nope", id_, sc}};
  auto r = cmp.Compare(ctx, req);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->columns.size(), 3u);
  EXPECT_FALSE(r->columns[0].found);
  EXPECT_FALSE(r->columns[0].error.empty());
  EXPECT_TRUE(r->columns[1].found);
  EXPECT_TRUE(r->columns[2].found);
  // Leaves the exact display name open: it only has to mention the namespace or the word snapshot.
  EXPECT_EQ(r->columns[2].clusterName.find("shop") != std::string::npos ||
                r->columns[2].clusterName.find("snapshot") != std::string::npos,
            true);
  EXPECT_NE(r->columns[1].yaml.find("nginx:1.28"), std::string::npos);
  // Without this flag the loop would also pass when no image row came back at all.
  bool sawImage = false;
  for (const auto& row : r->rows) {
    if (row.field != "web: image") continue;
    sawImage = true;
    EXPECT_TRUE(row.differs);
    EXPECT_EQ(row.values, (std::vector<std::string>{"", "nginx:1.28", "nginx:1.27"}));
  }
  EXPECT_TRUE(sawImage);

  // Absent in one cluster: not found without an error.
  req.name = "other";
  req.clusters = {id_};
  auto absent = cmp.Compare(ctx, req);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->columns[0].found);
  EXPECT_TRUE(absent->columns[0].error.empty());
  EXPECT_TRUE(absent->rows.empty());

  // A slow cluster runs into the read limit and says so.
  req.name = "web";
  // The answer is held back for 3 s against a limit of 200 ms, so the read ends by the limit. The
  // call itself still succeeds and the reason lands in the column.
  cmp.readLimit = std::chrono::milliseconds(200);
  api_->delayNext(1, std::chrono::seconds(3));
  auto slow = cmp.Compare(ctx, req);
  ASSERT_TRUE(slow);
  EXPECT_FALSE(slow->columns[0].found);
  EXPECT_FALSE(slow->columns[0].error.empty());

  // A request without clusters is no error: it gives a result with neither columns nor rows.
  auto none = cmp.Compare(ctx, CompareRequest{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->columns.empty());
  EXPECT_TRUE(none->rows.empty());
}

// The snapshot keeps the Secret's values masked with its own key: they are shown as not
// compared, never as differing, while a key that only one side has still differs.
TEST_F(CompareClusters, ASnapshotsMaskedSecretIsNotComparedWithALiveOne) {
  create(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"db","namespace":"shop"},"type":"Opaque",
    "data":{"password":"aHVudGVyMg==","user":"YWRtaW4="}})");
  std::string sc = snapshotOfShop();
  ASSERT_FALSE(sc.empty());
  // The key token is added after the export, so only the live column has it.
  ASSERT_TRUE(cluster().patch({"", "v1", "secrets"}, "shop", "db", "merge",
                              Json::parse(R"({"data":{"token":"dDA="}})")));
  Comparer cmp(*clusters_, *conns_);
  auto r = cmp.Compare(ctx, {{"", "v1", "secrets"}, "Secret", "shop", "db", {id_, sc}});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->columns[0].found && r->columns[1].found);
  std::map<std::string, CompareRow> rows;
  for (const auto& row : r->rows) rows[row.field] = row;
  // Checked before any use of rows[key], since operator[] would quietly insert an empty row for a
  // missing field and reading its values would then run past the end.
  ASSERT_TRUE(rows.count("key password") && rows.count("key user") && rows.count("key token"));
  for (const char* key : {"key password", "key user"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(rows[key].differs);
    EXPECT_TRUE(rows[key].notCompared);
    // The live side keeps its digest even though the row is not compared; only the snapshot's cell
    // carries the kNotCompared text.
    EXPECT_EQ(rows[key].values[0].rfind("secret ", 0), 0u);
    EXPECT_EQ(rows[key].values[1], kNotCompared);
  }
  EXPECT_TRUE(rows["key token"].differs);
  EXPECT_EQ(rows["key token"].values[1], "\u2014");
  EXPECT_FALSE(rows["type"].differs);
  EXPECT_FALSE(rows["type"].notCompared);
  const std::string json = dump(OrderedJson(rows["key user"]));
  // Looks for the two members side by side, so it also fixes their order in the output.
  EXPECT_NE(json.find(R"("differs":false,"notCompared":true)"), std::string::npos) << json;
  EXPECT_EQ(dump(OrderedJson(rows["type"])).find("notCompared"), std::string::npos);
  // The encoded password must not reach the YAML of the live column either, not only that of the
  // snapshot.
  for (const auto& col : r->columns) EXPECT_EQ(col.yaml.find("aHVudGVyMg=="), std::string::npos);
}

}  // namespace
}  // namespace tw
