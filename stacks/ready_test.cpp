/*
 * Tests the readiness rules on plain JSON, and the waiting and deleting against the fixture's API
 * server. The wait tests run waitReady on a second thread and move a test clock by hand: they let
 * the waiter fall asleep, advance the clock by one pause, and join before looking at the result.
 * Log lines are compared as whole lists, so an extra or repeated line fails too.
 */
#include <thread>

#include "stacks/stacks_testing.h"

namespace tw {
namespace {

using testing_stacks::StacksTest;
using namespace std::chrono_literals;

// One row for each rule or precedence between rules. Both halves of the pair are compared, so a
// ready object must also have an empty reason.
TEST(ReadinessTest, RulesByKindAndStatus) {
  struct Case {
    std::string name;
    Json object;
    std::chrono::seconds since;
    bool ready;
    std::string reason;
  };
  // The generation defaults to 1; rows about a lagging controller pass a higher one than the
  // status has observed.
  auto dep = [](Json spec, Json status, int gen = 1) {
    return Json{{"kind", "Deployment"}, {"metadata", {{"generation", gen}}}, {"spec", spec}, {"status", status}};
  };
  // A null argument leaves the status out altogether, which differs from an empty object; both
  // cases have rows.
  auto cr = [](Json status) {
    Json o = {{"kind", "Widget"}, {"metadata", {{"name", "w"}}}};
    if (!status.is_null()) o["status"] = status;
    return o;
  };
  // Puts an unrelated condition and a bare number before the wanted one, so the lookup must step
  // over both to find it.
  auto conds = [](std::string type, std::string status) {
    return Json::array({{{"type", "Other"}, {"status", "False"}}, 7, {{"type", type}, {"status", status}}});
  };
  // The rows at 120 and 121 seconds pin the two sides of the grace period. The lagging rows have
  // counts that would pass by themselves, which proves that the generation is checked first.
  const std::vector<Case> cases = {
      {"deployment without replicas wants one", dep(Json::object(), {{"availableReplicas", 0}}), 0s, false, "0/1 ready"},
      {"deployment with one available", dep(Json::object(), {{"availableReplicas", 1}, {"updatedReplicas", 1}}), 0s, true, ""},
      {"deployment not updated", dep({{"replicas", 2}}, {{"availableReplicas", 2}, {"updatedReplicas", 1}}), 0s, false,
       "2/2 ready"},
      {"deployment of zero", dep({{"replicas", 0}}, Json::object()), 0s, true, ""},
      {"deployment of zero lagging", dep({{"replicas", 0}}, {{"observedGeneration", 1}}, 2), 0s, false, "being updated"},
      {"lagging whatever its counts", dep({{"replicas", 1}}, {{"observedGeneration", 3}, {"availableReplicas", 1},
                                                               {"updatedReplicas", 1}}, 4),
       0s, false, "being updated"},
      {"statefulset counts ready replicas",
       {{"kind", "StatefulSet"}, {"spec", {{"replicas", 3}}}, {"status", {{"readyReplicas", 2}, {"updatedReplicas", 3},
                                                                           {"availableReplicas", 3}}}},
       0s, false, "2/3 ready"},
      {"daemonset", {{"kind", "DaemonSet"}, {"status", {{"desiredNumberScheduled", 4}, {"numberReady", 3},
                                                        {"updatedNumberScheduled", 4}}}},
       0s, false, "3/4 ready"},
      {"daemonset done", {{"kind", "DaemonSet"}, {"status", {{"desiredNumberScheduled", 2}, {"numberReady", 2},
                                                             {"updatedNumberScheduled", 2}}}},
       0s, true, ""},
      {"job running", {{"kind", "Job"}, {"status", {{"active", 1}}}}, 0s, false, "running"},
      {"job succeeded", {{"kind", "Job"}, {"status", {{"succeeded", 1}}}}, 0s, true, ""},
      {"a failed job ends the wait", {{"kind", "Job"}, {"status", {{"conditions", conds("Failed", "True")}}}}, 0s, true, ""},
      {"crd", {{"kind", "CustomResourceDefinition"}, {"status", {{"conditions", conds("Established", "False")}}}}, 0s,
       false, "not established yet"},
      {"crd established", {{"kind", "CustomResourceDefinition"}, {"status", {{"conditions", conds("Established", "True")}}}},
       0s, true, ""},
      {"no status", cr(nullptr), 0s, false, "waiting for its operator"},
      {"empty status at 120 s", cr(Json::object()), 120s, false, "waiting for its operator"},
      {"no status after 120 s", cr(nullptr), 121s, true, ""},
      {"status that is no map", cr("odd"), 0s, false, "waiting for its operator"},
      {"phase pending", cr({{"phase", "Pending"}}), 0s, false, "Pending"},
      {"phase in any case", cr({{"phase", "RUNNING"}}), 0s, true, ""},
      {"ready false beats phase", cr({{"phase", "Running"}, {"conditions", conds("Ready", "False")}}), 0s, false, "not ready"},
      {"ready true", cr({{"conditions", conds("Ready", "True")}}), 0s, true, ""},
      {"health", cr({{"health", "Red"}}), 0s, false, "health red"},
      {"health yellow", cr({{"health", "YELLOW"}}), 0s, true, ""},
      {"other status", cr({{"replicas", 1}}), 0s, true, ""},
      {"a ready condition without a status", cr({{"conditions", Json::array({{{"type", "Ready"}}})}, {"phase", "Bound"}}),
       0s, true, ""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the expectations are shared by all of them.
    SCOPED_TRACE(c.name);
    auto [ready, reason] = readiness(c.object, c.since);
    EXPECT_EQ(ready, c.ready);
    EXPECT_EQ(reason, c.reason);
  }
}

// Covers an entry that is no object, a repeated type, an absent type and a status that is plain
// text.
TEST(ReadinessTest, ConditionLookup) {
  Json o = {{"status",
             {{"conditions",
               Json::array({"skip", {{"type", "A"}, {"status", "True"}}, {{"type", "B"}, {"status", 1}},
                            {{"type", "B"}, {"status", "True"}}})}}}};
  EXPECT_EQ(cond(o, "A"), "True");
  EXPECT_EQ(cond(o, "B"), "");  // the first B has no text status: the lookup ends there
  EXPECT_EQ(cond(o, "C"), "");
  EXPECT_EQ(cond(Json{{"status", "x"}}, "A"), "");
}

// Gives each test a job to log to and a helper that creates deployments in the shop namespace.
class ReadyTest : public StacksTest {
 protected:
  void SetUp() override {
    StacksTest::SetUp();
    // j_id takes the last job in the list, so a test that starts another job would read the wrong
    // output.
    j_ = job();
  }
  void deployment(const std::string& name, Json spec = Json::object()) {
    // The API server refuses a deployment whose selector does not match its template's labels, so
    // both use the name.
    spec["selector"] = {{"matchLabels", {{"app", name}}}};
    spec["template"] = {{"metadata", {{"labels", {{"app", name}}}}},
                        {"spec", {{"containers", {{{"name", "c"}, {"image", "nginx"}}}}}}};
    create(Json{{"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"metadata", {{"name", name}, {"namespace", "shop"}}},
                {"spec", spec}}.dump());
  }
  std::vector<std::string> lines() { return output(j_id()); }
  std::string j_id() { return stacks_->Jobs(ctx).back().id; }
  Stacks::JobPtr j_;
};

// The objects do not exist, so a kind that is reported ready cannot have been looked up.
TEST_F(ReadyTest, BuiltInKindsAreReadyWithoutAReadButWorkloadsAreRead) {
  // Requests made during the set-up must not count in the check for an empty list below.
  api_->clearRequests();
  for (auto [apiVersion, kind] : std::vector<std::pair<std::string, std::string>>{
           {"v1", "ConfigMap"}, {"v1", "Service"}, {"v1", "Pod"}, {"v1", "PersistentVolumeClaim"},
           {"batch/v1", "CronJob"}, {"rbac.authorization.k8s.io/v1", "Role"}}) {
    auto [ready, reason] = stacks_->objectReady(ctx, *conn_, 0s, apiVersion, kind, "shop", "missing");
    EXPECT_TRUE(ready) << kind;
  }
  EXPECT_TRUE(api_->requests().empty());
  auto dep = stacks_->objectReady(ctx, *conn_, 0s, "apps/v1", "Deployment", "shop", "missing");
  EXPECT_FALSE(dep.first);
  // The server's message comes through as the reason, which shows that a Deployment is read
  // although its group is built in.
  EXPECT_EQ(dep.second, "deployments.apps \"missing\" not found");
  auto job = stacks_->objectReady(ctx, *conn_, 0s, "batch/v1", "Job", "shop", "missing");
  EXPECT_FALSE(job.first);
  // No definition serves this kind, so the mapping fails before a read is tried.
  auto unserved = stacks_->objectReady(ctx, *conn_, 0s, "example.com/v1", "Widget", "shop", "w");
  EXPECT_EQ(unserved, std::make_pair(false, std::string("its kind is not served yet")));
}

// Statuses are set with kubectl while the wait runs; each reason is logged once.
TEST_F(ReadyTest, WaitsUntilReadyLoggingEachReasonOnce) {
  // Two replicas allow a middle state, 1/2, between the first reason and success.
  deployment("web", {{"replicas", 2}});
  std::vector<ObjectRef> refs = {{"v1", "ConfigMap", "shop", "cfg"}, {"apps/v1", "Deployment", "shop", "web"}};
  // Starts as an error so that only a return from waitReady can make the test pass.
  Status result = Err("not returned");
  std::thread wait([&] { result = stacks_->waitReady(jobCtx_, j_, *conn_, refs, 15min); });
  auto patch = [&](const std::string& status) {
    // Patches the status subresource, because a change to status through the main resource is
    // ignored for deployments.
    auto r = kubectl("patch deployment web -n shop --subresource=status --type=merge -p '{\"status\":" + status + "}'");
    ASSERT_EQ(r.rc, 0) << r.out;
  };
  // The waiter has to be asleep before the clock moves; otherwise it would work out its pause from
  // the new time and miss the step.
  ASSERT_TRUE(clock_->waitForSleepersAhead(1));
  clock_->advance(3s);  // same reason: not logged again
  ASSERT_TRUE(clock_->waitForSleepersAhead(1));
  // The waiter is asleep here, so the next pass is the first to see the new counts.
  patch(R"({"availableReplicas":1,"updatedReplicas":2})");
  clock_->advance(3s);
  ASSERT_TRUE(clock_->waitForSleepersAhead(1));
  patch(R"({"availableReplicas":2,"updatedReplicas":2})");
  clock_->advance(3s);
  // result is written by the other thread and may be read only after the join.
  wait.join();
  ASSERT_TRUE(result.ok()) << result.error().text();
  // Three passes found the object pending, but the first two gave the same reason, hence two
  // lines.
  EXPECT_EQ(lines(), (std::vector<std::string>{"Waiting for deployment/web: 0/2 ready",
                                               "Waiting for deployment/web: 1/2 ready"}));
}

// The error must give the limit, the object's full name and the last reason.
TEST_F(ReadyTest, ATimeOutNamesWhatIsStillPending) {
  deployment("web");
  std::vector<ObjectRef> refs = {{"apps/v1", "Deployment", "shop", "web"}};
  Status result = Ok();
  std::thread wait([&] { result = stacks_->waitReady(jobCtx_, j_, *conn_, refs, 1min); });
  // Twenty steps of three seconds make exactly the one-minute limit. The waiter sleeps once after
  // each pass, from second 0 to second 57, and the last step reaches the deadline.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(clock_->waitForSleepersAhead(1));
    clock_->advance(3s);
  }
  wait.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "not ready after 1m0s: Deployment shop/web: 0/1 ready");
}

// A cancelled wait must return the cancellation, not the time-out text with its list of pending
// objects.
TEST_F(ReadyTest, CancellingEndsTheWaitWithTheCancellation) {
  deployment("web");
  Status result = Ok();
  std::thread wait([&] {
    result = stacks_->waitReady(jobCtx_, j_, *conn_, {{"apps/v1", "Deployment", "shop", "web"}}, 15min);
  });
  // Cancelling while the waiter sleeps shows that the sleep itself is interrupted: the test does
  // not advance the clock here.
  ASSERT_TRUE(clock_->waitForSleepers(1));
  ASSERT_TRUE(stacks_->Cancel(ctx, j_id()).ok());
  wait.join();
  EXPECT_EQ(result.error().text(), "context canceled");
}

// The list mixes kinds that are kept, an object already gone, a kind that is not served and two
// that can be deleted, to show that none of them stops the walk.
TEST_F(ReadyTest, DeletesFromTheLastKeepingDefinitionsAndNamespaces) {
  deployment("web");
  create(R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"web","namespace":"shop"},"spec":{"ports":[{"port":80}]}})");
  create(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cfg","namespace":"shop"}})");
  // Read from the bottom up, this is the order of the log lines below.
  std::vector<ObjectRef> refs = {{"v1", "Namespace", "", "shop"},
                                 {"apiextensions.k8s.io/v1", "CustomResourceDefinition", "", "widgets.example.com"},
                                 {"v1", "ConfigMap", "shop", "gone-already"},
                                 {"example.com/v1", "Widget", "shop", "w"},
                                 {"apps/v1", "Deployment", "shop", "web"},
                                 {"v1", "Service", "shop", "web"}};
  api_->clearRequests();
  ASSERT_TRUE(stacks_->deleteObjects(jobCtx_, j_, *conn_, refs).ok());
  // The missing ConfigMap leaves no line, so five lines stand for six references.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "service/web deleted", "deployment/web deleted",
                         "Skipping Widget shop/w: no matches for kind \"Widget\" in version \"example.com/v1\"",
                         "Keeping CustomResourceDefinition widgets.example.com: deleting it would delete every object of its kind",
                         "Keeping Namespace shop"}));
  size_t deletes = 0;
  for (const auto& r : api_->requests()) {
    // Requests with other methods, such as discovery reads, may be mixed in and are passed over.
    if (r.method != "DELETE") continue;
    ++deletes;
    EXPECT_NE(r.body.find("\"propagationPolicy\":\"Background\""), std::string::npos) << r.body;
  }
  EXPECT_EQ(deletes, 3u);  // the Service, the Deployment and the ConfigMap that was gone
  // The namespace was in the list and must survive; cfg was not in it and must be untouched.
  EXPECT_TRUE(cluster().get({"", "v1", "namespaces"}, "", "shop").ok());
  EXPECT_TRUE(cluster().get({"", "v1", "configmaps"}, "shop", "cfg").ok());

  api_->forbid("configmaps");
  // The ConfigMap comes last in the list and is therefore tried first. Its refusal ends the call
  // before the Service is reached.
  auto refused = stacks_->deleteObjects(jobCtx_, j_, *conn_, {{"v1", "Service", "shop", "x"}, {"v1", "ConfigMap", "shop", "cfg"}});
  ASSERT_FALSE(refused.ok());
  // Searching backwards from position 0 matches only at the start, so this compares the prefix and
  // leaves the rest of the server's message open.
  EXPECT_EQ(refused.error().text().rfind("ConfigMap shop/cfg: configmaps \"cfg\" is forbidden", 0), 0u)
      << refused.error().text();
}

}  // namespace
}  // namespace tw
