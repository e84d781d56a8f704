#include "agents/internal/read_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "agents/agents_testing.h"
#include "platform/base/encoding.h"
#include "platform/base/yaml.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing_agents::AgentsTest;

TEST(ListAge, RoundsToTheMinute) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0s, "0s"},           {29s, "0s"},          {30s, "1m0s"},         {29999ms, "0s"},
      {89s, "1m0s"},        {90s, "2m0s"},        {26h + 3min + 10s, "26h3m0s"}, {-30s, "-1m0s"},
      {-29s, "0s"},         {5min, "5m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(listAge(c.d), c.want) << c.d.count();
}

class ReadTools : public AgentsTest {
 protected:
  void SetUp() override {
    AgentsTest::SetUp();
    if (HasFatalFailure()) return;
    share(id_, "read");
    cluster().setClock([this] { return stamp_; });
  }

  // Objects created from now on carry this creation time.
  void createdAgo(std::chrono::nanoseconds d) { stamp_ = clock_->now() - d; }

  std::string call(const std::string& tool, toolArgs args) {
    if (args.cluster.empty() && tool != "search" && tool != "compare") args.cluster = id_;
    return run(tool, args);
  }

  Json rowsOf(const std::string& text) {
    auto j = parseJson(text.substr(0, text.find("\n(")));
    EXPECT_TRUE(j.ok()) << text;
    return j ? *j : Json();
  }

  void makePods(const std::string& ns, int n) {
    for (int i = 0; i < n; i++)
      create(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p)" + std::to_string(100 + i) +
             R"(","namespace":")" + ns + R"("},"spec":{"containers":[{"name":"app","image":"nginx"}]}})");
  }

  SysTime stamp_ = testing_kube::fixedTime();
};

TEST_F(ReadTools, ListResourcesStates) {
  createdAgo(29s);
  create(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"run","namespace":"team"},
    "spec":{"nodeName":"n1","containers":[{"name":"a","image":"x"},{"name":"b","image":"y"}]},
    "status":{"phase":"Running","conditions":[{"type":"Ready","status":"True"}],
      "containerStatuses":[{"name":"a","ready":true,"restartCount":1},{"name":"b","ready":true,"restartCount":3}]}})");
  createdAgo(30s);
  create(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"unready","namespace":"team"},
    "spec":{"nodeName":"n2","containers":[{"name":"a","image":"x"}]},
    "status":{"phase":"Running","conditions":[{"type":"Ready","status":"False"}],
      "containerStatuses":[{"name":"a","ready":false,"restartCount":0}]}})");
  createdAgo(26h + 3min + 20s);
  create(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"waiting","namespace":"team"},
    "spec":{"containers":[{"name":"a","image":"x"}]},"status":{"phase":"Pending"}})");
  create(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n1"},"spec":{"unschedulable":true},
    "status":{"conditions":[{"type":"MemoryPressure","status":"False"},{"type":"Ready","status":"True"}]}})");
  create(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n2"}})");
  create(R"({"apiVersion":"apps/v1","kind":"DaemonSet","metadata":{"name":"agent","namespace":"team"},
    "spec":{"selector":{"matchLabels":{"a":"b"}},"template":{"metadata":{"labels":{"a":"b"}},"spec":{"containers":[{"name":"c","image":"agent:1"}]}}},
    "status":{"numberReady":2,"desiredNumberScheduled":3}})");
  create(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"team"},
    "spec":{"replicas":3,"selector":{"matchLabels":{"a":"w"}},"template":{"metadata":{"labels":{"a":"w"}},
      "spec":{"initContainers":[{"name":"init","image":"busybox"}],
              "containers":[{"name":"c","image":"nginx:1.27"},{"name":"s","image":"nginx:1.27"}]}}},
    "status":{"readyReplicas":2}})");
  create(R"({"apiVersion":"apps/v1","kind":"ReplicaSet","metadata":{"name":"web-1","namespace":"team"},
    "spec":{"replicas":3,"selector":{"matchLabels":{"a":"w"}},"template":{"metadata":{"labels":{"a":"w"}},
      "spec":{"containers":[{"name":"c","image":"nginx:1.27"}]}}},"status":{"readyReplicas":2}})");
  create(R"({"apiVersion":"apps/v1","kind":"StatefulSet","metadata":{"name":"db","namespace":"team"},
    "spec":{"selector":{"matchLabels":{"a":"d"}},"template":{"metadata":{"labels":{"a":"d"}},
      "spec":{"containers":[{"name":"c","image":"postgres:17"}]}}}})");

  struct Case {
    const char* kind;
    std::string want;
  };
  const Case cases[] = {
      {"po",
       R"([{"name":"run","namespace":"team","state":"Running, 2/2 ready, 4 restarts, node n1","age":"0s"},)"
       R"({"name":"unready","namespace":"team","state":"Running, not ready, 0/1 ready, 0 restarts, node n2","age":"1m0s"},)"
       R"({"name":"waiting","namespace":"team","state":"Pending, 0/1 ready, 0 restarts, node none","age":"26h3m0s"}])"},
      {"nodes", R"([{"name":"n1","state":"Ready, cordoned","age":"26h3m0s"},{"name":"n2","state":"NotReady","age":"26h3m0s"}])"},
      {"ds", R"([{"name":"agent","namespace":"team","state":"2/3 ready","age":"26h3m0s"}])"},
      {"deploy", R"([{"name":"web","namespace":"team","state":"2/3 ready, busybox, nginx:1.27, nginx:1.27","age":"26h3m0s"}])"},
      {"rs", R"([{"name":"web-1","namespace":"team","state":"2/3 ready, nginx:1.27","age":"26h3m0s"}])"},
      {"StatefulSets", R"([{"name":"db","namespace":"team","state":"0/0 ready, postgres:17","age":"26h3m0s"}])"},
      {"cm", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string out = call("list_resources", {.kind = c.kind, .ns = c.kind == std::string("cm") ? "ops" : "team"});
    EXPECT_EQ(dump(rowsOf(out)), dump(Json::parse(c.want)));
  }
  // The text is indented and escapes markup characters.
  EXPECT_EQ(call("list_resources", {.kind = "cm", .ns = "ops"}), "[]");
  std::string ds = call("list_resources", {.kind = "ds", .ns = "team"});
  EXPECT_EQ(ds.substr(0, 8), "[\n  {\n  ");
  // A selector narrows the listing on the server.
  EXPECT_EQ(dump(rowsOf(call("list_resources", {.kind = "pods", .labelSelector = "missing=yes"}))), "[]");
}

TEST_F(ReadTools, ListResourcesLimits) {
  makePods("team", 10);
  struct Case {
    int64_t limit;
    size_t rows;
    std::string note;
  };
  const Case cases[] = {{0, 10, ""}, {-5, 10, ""}, {1001, 10, ""}, {1000, 10, ""}, {3, 3, "\n(3 of 10 shown)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    std::string out = call("list_resources", {.kind = "pods", .ns = "team", .limit = c.limit});
    Json rows = rowsOf(out);
    ASSERT_EQ(rows.size(), c.rows);
    EXPECT_EQ(rows[0]["name"], "p100");
    size_t cut = out.find("\n(");
    EXPECT_EQ(cut == std::string::npos ? "" : out.substr(cut), c.note);
  }
  // Past 200 objects the default shows 200 and counts them all; 1000 shows them all.
  makePods("x", 250);
  std::string out = call("list_resources", {.kind = "pods", .ns = "x", .limit = 1001});
  EXPECT_EQ(rowsOf(out).size(), 200u);
  EXPECT_EQ(out.substr(out.find("\n(")), "\n(200 of 250 shown)");
  EXPECT_EQ(rowsOf(call("list_resources", {.kind = "pods", .ns = "x", .limit = 1000})).size(), 250u);
  // All namespaces when none is given.
  EXPECT_EQ(call("list_resources", {.kind = "pods", .limit = 1000}).find("shown"), std::string::npos);
}

TEST_F(ReadTools, GetResourceIsWhatKubectlSeesMasked) {
  testing_clusters::put(root_ + "/secret.yaml",
                        "apiVersion: v1\nkind: Secret\nmetadata:\n  name: db\n  namespace: shop\n"
                        "data:\n  password: aHVudGVyMg==\nstringData:\n  token: s3cr3t<&>\n");
  auto applied = kubectl("apply --validate=false -f " + testing_clusters::shellQuote(root_ + "/secret.yaml"));
  ASSERT_EQ(applied.rc, 0) << applied.out;
  create(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop","annotations":{"note":"<b>&"}},
    "spec":{"replicas":1,"selector":{"matchLabels":{"a":"w"}},"template":{"metadata":{"labels":{"a":"w"}},
      "spec":{"containers":[{"name":"c","image":"nginx"}]}}},"status":{"readyReplicas":1}})");
  struct Case {
    const char* kind;
    const char* resource;
  };
  for (const Case& c : {Case{"secret", "secret"}, Case{"deployments.apps", "deployment"}}) {
    SCOPED_TRACE(c.kind);
    std::string name = c.resource == std::string("secret") ? "db" : "web";
    std::string yaml = call("get_resource", {.kind = c.kind, .ns = "shop", .name = name});
    auto got = parseYaml(yaml);
    ASSERT_TRUE(got.ok()) << yaml;
    auto k = kubectl(std::string("get ") + c.resource + " -n shop " + name + " -o json");
    ASSERT_EQ(k.rc, 0);
    Json want = Json::parse(k.out);
    want["metadata"].erase("managedFields");
    EXPECT_EQ(yaml.find("managedFields"), std::string::npos);
    if (want["kind"] == "Secret") {
      // The stored values, never in the clear, also not in kubectl's own annotation.
      std::string pw = want["data"]["password"];
      EXPECT_EQ(got->at("data").at("password"), "<secret " + sha256Hex(pw).substr(0, 12) + ">");
      std::string lastApplied = want["metadata"]["annotations"]["kubectl.kubernetes.io/last-applied-configuration"];
      EXPECT_NE(lastApplied.find("aHVudGVyMg=="), std::string::npos);
      EXPECT_EQ(got->at("metadata").at("annotations").at("kubectl.kubernetes.io/last-applied-configuration"),
                "<secret, " + std::to_string(lastApplied.size()) + " characters>");
      EXPECT_EQ(yaml.find("aHVudGVyMg=="), std::string::npos);
      EXPECT_EQ(yaml.find("s3cr3t"), std::string::npos);
      for (const char* k2 : {"data", "stringData"}) want.erase(k2), got->erase(k2);
      want["metadata"]["annotations"].erase("kubectl.kubernetes.io/last-applied-configuration");
      got->at("metadata").at("annotations").erase("kubectl.kubernetes.io/last-applied-configuration");
    }
    EXPECT_EQ(dump(*got), dump(want));
  }
  // A missing object fails with the server's text.
  EXPECT_EQ(call("get_resource", {.kind = "secret", .ns = "shop", .name = "gone"}),
            "error: secrets \"gone\" not found");
}

TEST_F(ReadTools, GetLogs) {
  create(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web","namespace":"shop"},
    "spec":{"containers":[{"name":"app","image":"x"},{"name":"side","image":"y"}]}})");
  cluster().setLogs("shop", "web", "app", "starting\nAuthorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789\nready\n");
  cluster().setLogs("shop", "web", "app", "crashed before\n", true);
  cluster().setLogs("shop", "web", "side", "");

  std::string out = call("get_logs", {.ns = "shop", .pod = "web"});
  EXPECT_NE(out.find(" starting\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[redacted]"), std::string::npos) << out;
  EXPECT_EQ(out.find("abcdefghijklmnop"), std::string::npos) << out;
  // Every line starts with the time the cluster recorded.
  EXPECT_EQ(out.substr(0, 4), "2026") << out;
  EXPECT_EQ(call("get_logs", {.ns = "shop", .pod = "web", .container = "side"}), "(no lines)");
  EXPECT_NE(call("get_logs", {.ns = "shop", .pod = "web", .previous = true}).find("crashed before"), std::string::npos);

  struct Case {
    int64_t tail;
    const char* sent;
  };
  for (const Case& c : {Case{0, "tailLines=200"}, Case{-3, "tailLines=200"}, Case{5000, "tailLines=2000"},
                        Case{7, "tailLines=7"}}) {
    api_->clearRequests();
    call("get_logs", {.ns = "shop", .pod = "web", .tailLines = c.tail});
    EXPECT_EQ(requestsTo(c.sent), 1u) << c.tail;
    EXPECT_EQ(requestsTo("container=app"), 1u);
  }
  // At most 1 MiB of text, cut on a character boundary; invalid bytes are replaced.
  std::string line;
  while (line.size() < 1000) line += "héllo wörld ";
  std::string big;
  for (int i = 0; i < 1500; i++) big += line + "\xff\n";
  cluster().setLogs("shop", "web", "app", big);
  out = call("get_logs", {.ns = "shop", .pod = "web", .tailLines = 2000});
  // Each replaced byte grows by two; a line is about a kilobyte.
  EXPECT_LE(out.size(), (1u << 20) + 2 * 1100);
  EXPECT_GT(out.size(), (1u << 20) - 1100);
  EXPECT_EQ(validUTF8(out), out);
  EXPECT_EQ(call("get_logs", {.ns = "shop", .pod = "nope"}).substr(0, 7), "error: ");
}

TEST_F(ReadTools, GetEvents) {
  for (int i = 0; i < 30; i++) {
    createdAgo(std::chrono::minutes(30 - i));
    std::string obj = i % 2 ? "web-1" : "db";
    create(R"({"apiVersion":"v1","kind":"Event","metadata":{"name":"e)" + std::to_string(i) +
           R"(","namespace":"shop"},"involvedObject":{"kind":"Pod","name":")" + obj + R"("},
           "type":"Warning","reason":"R)" + std::to_string(i) + R"(","message":"m <b>"})");
  }
  std::string all = call("get_events", {.ns = "shop"});
  EXPECT_EQ(all.substr(0, 12), "\n## Events\n\n");
  // The newest 25, newest first.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3 + 2 + 25);
  EXPECT_LT(all.find("| R29 |"), all.find("| R28 |"));
  EXPECT_EQ(all.find("| R4 |"), std::string::npos);
  std::string web = call("get_events", {.ns = "shop", .name = "web"});
  EXPECT_NE(web.find("pod/web-1"), std::string::npos);
  EXPECT_EQ(web.find("pod/db"), std::string::npos);
  EXPECT_EQ(call("get_events", {.ns = "ops"}), "No events.");
  api_->forbid("events");
  EXPECT_EQ(call("get_events", {.ns = "shop"}), "No events.");
}

TEST_F(ReadTools, GetChangesFromTheTimeline) {
  ASSERT_TRUE(timeline_->init(root_ + "/data").ok());
  auto at = [&](std::chrono::minutes ago, std::string name, std::string actor) {
    Change c;
    c.time = clock_->now() - ago;
    c.zone = 0;
    c.cluster = id_;
    c.kind = "Deployment";
    c.namespace_ = "shop";
    c.name = std::move(name);
    c.type = "updated";
    c.summary = {"image nginx:1 → nginx:2", "replicas 2 → 3"};
    c.actor = std::move(actor);
    return c;
  };
  timeline_->add({at(400min, "old", ""), at(300min, "web", "kubectl"), at(5min, "api", "")});
  EXPECT_EQ(call("get_changes", {}),
            "2026-12-15T19:55:00Z Deployment shop/api updated: image nginx:1 → nginx:2; replicas 2 → 3\n"
            "2026-12-15T15:00:00Z Deployment shop/web updated by kubectl: image nginx:1 → nginx:2; replicas 2 → 3\n");
  EXPECT_NE(call("get_changes", {.sinceMinutes = 500}).find("shop/old"), std::string::npos);
  EXPECT_EQ(call("get_changes", {.kind = "Deployment", .name = "web", .sinceMinutes = 10}),
            "No changes recorded. Tarnwick records changes in the namespaces the user watches, while it runs.");
  EXPECT_EQ(call("get_changes", {.ns = "ops"}).substr(0, 20), "No changes recorded.");
}

TEST_F(ReadTools, RunbooksStopPast40000Bytes) {
  std::string dir = clusters_->dir() + "/runbooks";
  for (const char* name : {"a", "b", "c"})
    testing_clusters::put(dir + "/" + name + ".md", std::string("---\ntitle: T") + name +
                                                        "\ntargets:\n- kind: Deployment\n  name: web\n---\n" +
                                                        std::string(30000, name[0]) + "\n");
  std::string out = call("get_runbooks", {.kind = "deploy", .ns = "shop", .name = "web"});
  EXPECT_EQ(out.substr(0, 26), "# Runbook: Ta (a.md)\n\naaaa");
  EXPECT_NE(out.find("# Runbook: Tb (b.md)\n\nbbbb"), std::string::npos);
  EXPECT_EQ(out.find("Tc"), std::string::npos);
  EXPECT_EQ(out.size(), 2 * (std::string("# Runbook: Ta (a.md)\n\n").size() + 30000 + 2));
  EXPECT_EQ(call("get_runbooks", {.kind = "Pod", .ns = "shop", .name = "web"}),
            "No runbook covers this. The user can write one in Tarnwick, under Runbooks.");
  // One of 50,000 bytes comes whole.
  testing_clusters::put(dir + "/big.md", "---\ntitle: Big\ntargets:\n- kind: Node\n---\n" + std::string(50000, 'z'));
  EXPECT_EQ(call("get_runbooks", {.kind = "no", .name = "n1"}).size(),
            std::string("# Runbook: Big (big.md)\n\n").size() + 50000 + 2);
}

class ReadToolsTwo : public ReadTools {
 protected:
  std::vector<std::string> moreContexts() const override { return {"b", "c"}; }
};

TEST_F(ReadToolsTwo, SearchKeepsThe300First) {
  share(idOf("b"), "read");
  EXPECT_EQ(call("search", {.query = "hit"}), "null");
  for (int i = 0; i < 450; i++)
    create(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"hit-)" + std::to_string(i) +
           R"(","namespace":"shop"}})");
  clock_->advance(SearchCache::kFresh + 1s);
  // Both clusters find all 450 (the same server): 300 are kept in all.
  auto hits = parseJson(call("search", {.query = "hit"}));
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 300u);
  EXPECT_EQ((*hits)[0]["kind"], "ConfigMap");
  std::set<std::string> clusters;
  for (const auto& h : *hits) clusters.insert(h["cluster"].get<std::string>());
  EXPECT_LE(clusters.size(), 2u);
  share(id_, "");
  share(idOf("b"), "");
  EXPECT_EQ(call("search", {.query = "hit"}), "error: no cluster is shared with agents");
}

TEST_F(ReadToolsTwo, CompareAndListClusters) {
  share(idOf("b"), "write");
  prefs(idOf("c"), prefsOf("write", true));
  create(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cfg","namespace":"shop"},"data":{"k":"v"}})");
  auto r = parseJson(call("compare", {.kind = "cm", .ns = "shop", .name = "cfg"}));
  ASSERT_TRUE(r.ok());
  // Every shared cluster that is not hidden, without the YAML texts.
  ASSERT_EQ((*r)["columns"].size(), 2u);
  std::set<std::string> ids;
  for (const auto& col : (*r)["columns"]) {
    ids.insert(col["cluster"].get<std::string>());
    EXPECT_TRUE(col["found"].get<bool>());
    EXPECT_FALSE(col.contains("yaml"));
  }
  EXPECT_EQ(ids, (std::set<std::string>{id_, idOf("b")}));
  // A hidden cluster can still be named.
  r = parseJson(call("compare", {.kind = "cm", .ns = "shop", .name = "cfg", .clusters = {idOf("c")}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["columns"].size(), 1u);
  const std::string unshared = "00000000000000aa";
  EXPECT_EQ(call("compare", {.kind = "cm", .name = "cfg", .clusters = {idOf("b"), unshared}}),
            "error: " + unshared +
                ": this cluster is not shared with agents: the user can share it in Tarnwick, under AI agents");

  auto rows = parseJson(call("list_clusters", {}));
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& row : *rows) {
    EXPECT_EQ(row["access"], row["id"] == id_ ? "read" : "write");
    EXPECT_EQ(row["server"], api_->url());
  }
  auto asst = agents_->dispatch(ctx, "Tarnwick assistant", "list_clusters", {}, agents_->assistantPolicy());
  auto arows = parseJson(asst.text);
  ASSERT_TRUE(arows.ok());
  for (const auto& row : *arows) EXPECT_EQ(row["access"], "write");
  share(id_, "");
  share(idOf("b"), "");
  EXPECT_EQ(call("list_clusters", {}),
            "No cluster is shared with agents. The user can share clusters in Tarnwick, under AI agents.");
  EXPECT_EQ(call("compare", {.kind = "cm", .name = "cfg"}), "error: no cluster is shared with agents");
}

TEST_F(ReadTools, PreviewImpactAndReports) {
  create(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n1"}})");
  create(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-0","namespace":"shop","labels":{"a":"w"}},
    "spec":{"nodeName":"n1","containers":[{"name":"c","image":"nginx"}]},"status":{"phase":"Running"}})");
  struct Case {
    const char* action;
    const char* kind;
    const char* ns;
    const char* name;
  };
  for (const Case& c : {Case{"cordon", "no", "", "n1"}, Case{"drain", "nodes", "", "n1"},
                        Case{"launch", "no", "", "n1"}, Case{"delete", "po", "shop", "web-0"}}) {
    SCOPED_TRACE(c.action);
    auto direct = kube_->Impact(ctx, id_, {c.action, canonicalKind(c.kind), c.ns, c.name, 0});
    ASSERT_TRUE(direct.ok());
    std::string want = direct->empty() ? "Nothing else depends on it." : dumpEscaped(OrderedJson(*direct), 2);
    EXPECT_EQ(call("preview_impact", {.kind = c.kind, .ns = c.ns, .name = c.name, .action = c.action}), want);
    if (c.action == std::string("cordon")) {
      EXPECT_FALSE(direct->empty());
    }
    if (c.action == std::string("launch")) {
      EXPECT_TRUE(direct->empty());
    }
  }
  auto report = kube_->Report(ctx, id_, "Pod", "shop", "web-0");
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(call("incident_report", {.kind = "pods", .ns = "shop", .name = "web-0"}), report->markdown);
  EXPECT_EQ(call("helm_releases", {}), "No Helm releases.");
  EXPECT_EQ(call("helm_releases", {.name = "x"}), "error: give the namespace of the release");
}

TEST_F(ReadTools, ACallThatWentAwayListsNothing) {
  makePods("team", 3);
  ASSERT_TRUE(agents_->resolve(ctx, id_, "pods"));  // discovery cached
  auto gone = ctx.withCancel();
  gone.cancel();
  api_->clearRequests();
  for (const char* tool : {"list_resources", "cluster_overview", "get_logs"}) {
    SCOPED_TRACE(tool);
    toolArgs args{.cluster = id_, .kind = "pods", .ns = "team", .pod = "p100"};
    auto r = agents_->dispatch(gone, "a", tool, args, agents_->mcpPolicy());
    EXPECT_TRUE(r.error.has_value()) << r.text.substr(0, 200);
  }
  EXPECT_EQ(requestsTo("/pods"), 0u);
}

}  // namespace
}  // namespace tw
