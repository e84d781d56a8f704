// Incident reports over the fake API server: golden documents for a pod and a
// Deployment, the table and file-name safety rules and the redaction count.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core/kube_testing.h"
#include "history/report.h"
#include "platform/base/encoding.h"
#include "safety/impact.h"

namespace tw::testing_kube {
namespace {

std::string at(int64_t secondsBefore) { return formatRFC3339(fixedTime() - std::chrono::seconds(secondsBefore)); }

std::string pod(const std::string& name, bool failing, int restarts, const std::string& waitMessage = "") {
  Json p = Json::parse(R"({"apiVersion":"v1","kind":"Pod","metadata":{"namespace":"shop","labels":{"app":"web"},
    "ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"web-7d9f","uid":"rs1","controller":true}]},
    "spec":{"nodeName":"n1","containers":[{"name":"app","image":"shop/web:1.4",
      "resources":{"requests":{"cpu":"100m","memory":"64Mi"}}}]}})");
  p["metadata"]["name"] = name;
  Json cs = {{"name", "app"}, {"restartCount", restarts}, {"ready", !failing}};
  if (failing) {
    cs["state"] = {{"waiting", {{"reason", "CrashLoopBackOff"}, {"message", waitMessage}}}};
  } else {
    cs["state"] = {{"running", {{"startedAt", at(3600)}}}};
  }
  if (restarts > 0)
    cs["lastState"] = {{"terminated", {{"reason", ""}, {"exitCode", 137}, {"finishedAt", at(125)}}}};
  p["status"] = {{"phase", "Running"},
                 {"conditions", Json::array({{{"type", "Ready"}, {"status", failing ? "False" : "True"}}})},
                 {"containerStatuses", Json::array({cs})}};
  if (failing) p["status"]["conditions"][0]["message"] = "containers with unready status: [app]";
  if (failing) p["status"]["conditions"][0]["reason"] = "ContainersNotReady";
  return p.dump();
}

std::string event(const std::string& name, const std::string& kind, const std::string& obj, int64_t ago,
                  const std::string& reason, const std::string& message, int64_t count = 1,
                  const std::string& type = "Warning") {
  Json e = {{"apiVersion", "v1"},
            {"kind", "Event"},
            {"metadata", {{"name", name}, {"namespace", "shop"}}},
            {"involvedObject", {{"kind", kind}, {"name", obj}, {"namespace", "shop"}}},
            {"reason", reason},
            {"message", message},
            {"type", type},
            {"count", count},
            {"lastTimestamp", at(ago)}};
  return e.dump();
}

// Log lines carry the fake server's wall-clock stamps: the golden file has "TS".
std::string stableStamps(const std::string& md) {
  std::istringstream in(md);
  std::string out, l;
  while (std::getline(in, l)) {
    if (l.size() > 20 && l.compare(0, 2, "20") == 0 && l[10] == 'T') {
      auto sp = l.find(' ');
      if (sp != std::string::npos && l[sp - 1] == 'Z') l = "TS" + l.substr(sp);
    }
    out += l + "\n";
  }
  return out;
}

void expectGolden(const std::string& file, const std::string& got) {
  std::string path = std::string(TW_TESTDATA) + "/" + file;
  if (std::getenv("TW_UPDATE_GOLDEN")) {
    std::ofstream(path) << got;
    return;
  }
  std::ifstream in(path);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << file;
}

class ReportTest : public KubeTest {
 protected:
  void SetUp() override {
    KubeTest::SetUp();
    oldTZ_ = std::getenv("TZ") ? std::getenv("TZ") : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    installReports(*kube_, nullptr, safety::reportAnalyses());
    create(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n1"},"spec":{"unschedulable":true},
      "status":{"conditions":[{"type":"MemoryPressure","status":"True"},{"type":"Ready","status":"True"}]}})");
  }
  void TearDown() override {
    if (oldTZ_.empty()) ::unsetenv("TZ");
    else ::setenv("TZ", oldTZ_.c_str(), 1);
    ::tzset();
    KubeTest::TearDown();
  }
  std::string oldTZ_;
};

TEST_F(ReportTest, PodGolden) {
  create(pod("web-0", false, 1));
  create(event("e1", "Pod", "web-0", 30, "BackOff", "Back-off | restarting\nfailed container", 7));
  create(event("e2", "Pod", "web-0", 600, "Pulled", "Container image pulled", 1, "Normal"));
  create(event("e3", "Pod", "other", 10, "Pulled", "not ours", 1, "Normal"));
  create(event("e4", "Pod", "web-0", 20, "Unhealthy", "probe sent Bearer abcdefghijklmnop1234"));
  cluster().setLogs("shop", "web-0", "app", "starting\nAuthorization: Bearer abcdefghijklmnop1234\n\n");
  cluster().setLogs("shop", "web-0", "app", "killed\n", true);
  Timeline tl(*clock_);
  ASSERT_TRUE(tl.init(root_ + "/tl").ok());
  tl.add({Change{.time = fixedTime() - std::chrono::minutes(5), .cluster = id_, .kind = "Deployment",
                 .namespace_ = "shop", .name = "web", .type = "updated", .summary = {"image shop/web:1.3 → 1.4", "replicas 2 → 3"},
                 .actor = "kubectl"}});
  installReports(*kube_, &tl, safety::reportAnalyses());

  auto r = kube_->Report(ctx, id_, "Pod", "shop", "web-0");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->title, "Pod shop/web-0");
  EXPECT_EQ(r->redacted, 1);
  EXPECT_NE(r->markdown.find("Bearer [redacted]"), std::string::npos);
  // Only the logs are redacted: the event keeps its text.
  EXPECT_NE(r->markdown.find("| probe sent Bearer abcdefghijklmnop1234 |"), std::string::npos);
  EXPECT_EQ(r->markdown.find("Bearer abcdefghijklmnop1234\n"), std::string::npos);
  EXPECT_EQ(r->markdown.find("What depends on it"), std::string::npos);
  EXPECT_EQ(r->markdown.find("**Pods:**"), std::string::npos);
  expectGolden("report_pod.md", stableStamps(r->markdown));
}

TEST_F(ReportTest, DeploymentOfFiveWithTwoFailing) {
  create(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop"},
    "spec":{"replicas":5,"selector":{"matchLabels":{"app":"web"}},
      "template":{"metadata":{"labels":{"app":"web"}},"spec":{"containers":[{"name":"app","image":"shop/web:1.4"}]}}},
    "status":{"conditions":[{"type":"Available","status":"False","reason":"MinimumReplicasUnavailable",
      "message":"Deployment does not have minimum availability. "}]}})");
  create(R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"web","namespace":"shop"},
    "spec":{"selector":{"app":"web"},"ports":[{"port":80}]}})");
  std::string longMessage = "back-off | restarting " + std::string(300, 'x');
  for (auto [n, failing] : std::vector<std::pair<std::string, bool>>{
           {"web-7d9f-a", false}, {"web-7d9f-b", true}, {"web-7d9f-c", false}, {"web-7d9f-d", true}, {"web-7d9f-e", false}})
    create(pod(n, failing, failing ? 4 : 0, longMessage));
  for (auto n : {"web-7d9f-a", "web-7d9f-b", "web-7d9f-d"}) {
    cluster().setLogs("shop", n, "app", std::string("hello from ") + n + "\n");
    cluster().setLogs("shop", n, "app", "panic: db password=hunter22\n", true);
  }
  create(event("e1", "ReplicaSet", "web-7d9f", 90, "SuccessfulCreate", "Created pod: web-7d9f-e", 1, "Normal"));
  create(event("e2", "Pod", "web-7d9f-b", 20, "BackOff", "Back-off restarting failed container", 12));
  create(event("e3", "Deployment", "webshop", 5, "ScalingReplicaSet", "not ours", 1, "Normal"));

  auto r = kube_->Report(ctx, id_, "Deployment", "shop", "web");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::string& md = r->markdown;
  EXPECT_NE(md.find("- **Pods:** 3 ready of 5 (5 wanted)"), std::string::npos);
  EXPECT_NE(md.find("\n_2 more pods are left out._"), std::string::npos);
  // Failing pods first, both with logs; the third (healthy) without.
  auto b = md.find("## Pod web-7d9f-b"), d = md.find("## Pod web-7d9f-d"), a = md.find("## Pod web-7d9f-a");
  ASSERT_LT(b, d);
  ASSERT_LT(d, a);
  EXPECT_NE(md.find("hello from web-7d9f-d"), std::string::npos);
  EXPECT_EQ(md.find("hello from web-7d9f-a"), std::string::npos);
  EXPECT_EQ(md.find("hunter22"), std::string::npos);
  EXPECT_EQ(r->redacted, 2);
  EXPECT_NE(md.find("## What depends on it"), std::string::npos);
  expectGolden("report_deployment.md", stableStamps(md));
}

TEST_F(ReportTest, TwentySixEventsGiveTwentyFiveRows) {
  create(pod("web-0", false, 0));
  for (int i = 0; i < 26; i++)
    create(event("e" + std::to_string(i), "Pod", "web-0", 10 * (i + 1), "R" + std::to_string(i), "m"));
  // kubectl sees the same 26 events the report reads.
  auto k = kubectl("get events -n shop --no-headers -o name");
  ASSERT_EQ(k.rc, 0) << k.out;
  EXPECT_EQ(std::count(k.out.begin(), k.out.end(), '\n'), 26) << k.out;
  auto r = kube_->Report(ctx, id_, "Pod", "shop", "web-0");
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto from = r->markdown.find("## Events");
  ASSERT_NE(from, std::string::npos);
  std::istringstream in(r->markdown.substr(from));
  std::string l;
  int rows = 0;
  while (std::getline(in, l) && (l.empty() || l[0] == '|' || l[0] == '#'))
    if (l.rfind("| ", 0) == 0 && l.find("| When") != 0) rows++;
  EXPECT_EQ(rows, 25);
  EXPECT_NE(r->markdown.find("| R0 |"), std::string::npos);   // newest kept
  EXPECT_EQ(r->markdown.find("| R25 |"), std::string::npos);  // oldest left out
}

TEST_F(ReportTest, Errors) {
  auto cron = kube_->Report(ctx, id_, "CronJob", "shop", "nightly");
  ASSERT_FALSE(cron.ok());
  EXPECT_EQ(cron.error().text(), "reports cover pods and workloads, not CronJob");
  auto missing = kube_->Report(ctx, id_, "Pod", "shop", "nosuch");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("not found"), std::string::npos) << missing.error().text();
  EXPECT_FALSE(kube_->Report(ctx, "0000000000000000", "Pod", "shop", "x").ok());
}

TEST_F(ReportTest, JobWantsNoneAndUnscheduledPodHasNoLogs) {
  create(R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"once","namespace":"shop"},
    "spec":{"selector":{"matchLabels":{"job":"once"}},"template":{"metadata":{"labels":{"job":"once"}},
      "spec":{"restartPolicy":"Never","containers":[{"name":"c","image":"x"}]}}}})");
  create(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"once-1","namespace":"shop","labels":{"job":"once"}},
    "spec":{"containers":[{"name":"c","image":"x"}]},"status":{"phase":"Pending"}})");
  auto r = kube_->Report(ctx, id_, "Job", "shop", "once");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_NE(r->markdown.find("- **Pods:** 0 ready of 1 (0 wanted)"), std::string::npos);
  EXPECT_NE(r->markdown.find("- **Node:** not scheduled"), std::string::npos);
  EXPECT_NE(r->markdown.find("| c | `x` | not started | 0 | — |"), std::string::npos);
  EXPECT_EQ(r->markdown.find("**Logs of"), std::string::npos);
  EXPECT_EQ(r->markdown.find("Node `"), std::string::npos);
}

TEST(ReportTextTest, Cells) {
  EXPECT_EQ(mdCell("a|b\nc"), "a\\|b c");
  EXPECT_EQ(mdCell(""), "");
}

TEST(ReportTextTest, Durations) {
  using namespace std::chrono;
  struct Case { nanoseconds d; const char* want; };
  for (auto c : std::vector<Case>{{hours(2) + minutes(3) + seconds(4), "2h3m4s"}, {hours(1), "1h0m0s"},
                                  {minutes(5), "5m0s"}, {seconds(45), "45s"}, {milliseconds(400), "0s"},
                                  {milliseconds(1600), "2s"}, {-minutes(1), "-1m0s"}})
    EXPECT_EQ(shortDuration(c.d), c.want);
}

TEST(ReportTextTest, FileNames) {
  SysTime t = fixedTime() + std::chrono::minutes(4) + std::chrono::seconds(59);
  EXPECT_EQ(reportFileName("Deployment", "web", t), "deployment-web-2026-12-152004.md");
  EXPECT_EQ(reportFileName("Pod", "../../etc/x\n\x01y", t), "pod-.._.._etc_x__y-2026-12-152004.md");
  EXPECT_EQ(reportFileName("Pod", "..", t), "pod-object-2026-12-152004.md");
}

TEST(ReportTextTest, WorkloadConditions) {
  auto o = kube::KubeObject::parse(R"({"kind":"Deployment","metadata":{"name":"w"},"status":{"conditions":[
    {"type":"Available","status":"True","reason":"MinimumReplicasAvailable","message":" ok "},
    {"type":"Progressing","status":"True"}]}})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(workloadConditions(*o),
            (std::vector<std::string>{"Available=True MinimumReplicasAvailable  ok", "Progressing=True"}));
  auto cm = kube::KubeObject::parse(R"({"kind":"ConfigMap","status":{"conditions":[{"type":"A"}]}})");
  EXPECT_TRUE(workloadConditions(*cm).empty());
}

}  // namespace
}  // namespace tw::testing_kube
