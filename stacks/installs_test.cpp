/*
 * Runs the stack service through planning, installing, cancelling and uninstalling, and checks
 * each outcome from several sides. A typical test writes a stack definition, starts a job, waits
 * for it to end, then compares the job's steps and output with the record kept in the namespace
 * and with what kubectl finds. Time comes from a test clock, so a test has to see the job asleep
 * before it changes the cluster and advances the clock. Failures are provoked by forbidding a
 * resource, by hiding helm from PATH or by making helm sleep. The last tests check time zones and
 * the same calls made through the bridge.
 */
#include <signal.h>

#include "platform/http/http.h"
#include "safety/helm.h"
#include "stacks/installs_testing.h"
#include "testing/fakeapi/certs.h"

namespace tw {
namespace {

using testing_installs::demoStack;
using testing_installs::eventually;
using testing_installs::InstallsTest;
using testing_stacks::readText;
using testing_stacks::writeText;
using namespace std::chrono_literals;

// Two Helm components; web goes into a namespace of its own.
const char* kChartsStack =
    "id: charts\n"
    "name: Charts\n"
    "category: Other\n"
    "namespace: charts\n"
    "description: Two charts.\n"
    "components:\n"
    "- name: web\n"
    "  title: Web\n"
    "  namespace: shared\n"
    "  helm:\n"
    "    chart: oci://registry.example.com/web\n"
    "    version: 1.0.0\n"
    "- name: db\n"
    "  title: Database\n"
    "  helm:\n"
    "    chart: oci://registry.example.com/db\n";

// The four leading spaces let the text sit inside a block of the stack's YAML; without them the
// manifest would end that block.
std::string configMap(const std::string& name) {
  return "    apiVersion: v1\n    kind: ConfigMap\n    metadata:\n      name: " + name + "\n";
}
// A ClusterRole has no namespace, so installs in two namespaces share this one object. The pruning
// test depends on that.
const char* kClusterRole =
    "    apiVersion: rbac.authorization.k8s.io/v1\n    kind: ClusterRole\n    metadata:\n      name: demo-reader\n";
// The separator goes before each part that follows earlier text, so docs({a, b}) gives a, an
// indented "---", then b, with none at either end. It has the same indent as the parts.
std::string docs(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "    ---\n") + p;
  return out;
}

// Joins name and status, as in "config:done", so that one comparison covers the number of steps,
// their order and their states.
std::vector<std::string> stepStates(const StackJob& j) {
  std::vector<std::string> out;
  for (const auto& s : j.steps) out.push_back(s.name + ":" + s.status);
  return out;
}
// Compares whole lines: a line that merely contains the text does not count.
bool hasLine(const StackJob& j, const std::string& line) {
  return std::find(j.output.begin(), j.output.end(), line) != j.output.end();
}
// Keeps the order of the record, which the tests compare too. A component without "objects", such
// as a Helm one, gives an empty list.
std::vector<std::string> objectNames(const Json& component) {
  std::vector<std::string> out;
  for (const auto& o : component.value("objects", Json::array())) out.push_back(o.value("kind", "") + " " + o.value("name", ""));
  return out;
}

class PlanTest : public InstallsTest {};

// Follows where a plan's values come from: a given value first, then the recorded one of an
// installed stack, then what a new install would get.
TEST_F(PlanTest, NamespacesValuesAndTheInstalledStack) {
  writeStack("demo", demoStack());
  // No namespace: the stack's.
  auto plan = stacks_->Plan(ctx, id_, request("demo", "  "));
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  EXPECT_TRUE(plan->fieldErrors.empty());
  ASSERT_EQ(plan->components.size(), 2u);
  EXPECT_EQ(plan->components[0].ns, "demo");
  EXPECT_EQ(plan->values.at("msg"), "hello");
  // No password was given, so the plan brings one of its own; just its length is checked.
  EXPECT_EQ(plan->values.at("pass").size(), 20u);
  EXPECT_FALSE(plan->installed.has_value());
  EXPECT_FALSE(plan->helmMissing);

  // The 12-character password cannot be mistaken for the 20-character one of a new plan, so
  // finding it later shows that it came from the record.
  ASSERT_EQ(run(request("demo", "shop", {{"msg", "recorded"}, {"pass", "s3cret-Pass1"}})).state, "done");
  // Capitals: the namespace's field error, and nothing looked up.
  plan = stacks_->Plan(ctx, id_, request("demo", "Shop"));
  ASSERT_TRUE(plan.ok());
  // Comparing the whole map also shows that no other field was reported.
  EXPECT_EQ(plan->fieldErrors, (FieldErrors{{"namespace", "lowercase letters, digits and dashes"}}));
  EXPECT_FALSE(plan->installed.has_value());

  // The first plan of an installed stack: its recorded values, the password included.
  plan = stacks_->Plan(ctx, id_, request("demo", "shop"));
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->values.at("msg"), "recorded");
  EXPECT_EQ(plan->values.at("pass"), "s3cret-Pass1");
  ASSERT_TRUE(plan->installed.has_value());
  EXPECT_EQ((*plan->installed)["status"], "installed");
  EXPECT_EQ((*plan->installed)["namespace"], "shop");
  EXPECT_EQ((*plan->installed)["inCatalog"], true);
  // Given values win over recorded ones.
  plan = stacks_->Plan(ctx, id_, request("demo", "shop", {{"msg", "new"}}));
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->values.at("msg"), "new");
  // Values are merged key by key: giving msg does not discard the recorded pass.
  EXPECT_EQ(plan->values.at("pass"), "s3cret-Pass1");

  EXPECT_EQ(stacks_->Plan(ctx, id_, request("nope", "shop")).error().text(), "there is no stack \"nope\"");
  EXPECT_FALSE(stacks_->Plan(ctx, "no-such-cluster", request("demo", "shop")).ok());
}

TEST_F(PlanTest, OverridesReplaceContentAndAreReadAsYAML) {
  writeStack("demo", demoStack());
  // error is the expected beginning of the message, and empty means no error. content is compared
  // just for the cases with overridden set.
  struct Case {
    std::string name;
    std::map<std::string, std::string> overrides;
    std::string content, error;
    bool overridden;
  };
  const std::vector<Case> cases = {
      {"none", {}, "", "", false},
      {"a manifest", {{"config", "kind: ConfigMap\n"}}, "kind: ConfigMap\n", "", true},
      {"broken YAML", {{"config", "a: [\n"}}, "a: [\n", "invalid YAML: ", true},
      {"a second document broken", {{"config", "a: 1\n---\nb: [\n"}}, "a: 1\n---\nb: [\n", "invalid YAML: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = stacks_->Plan(ctx, id_, request("demo", "shop", {}, c.overrides));
    ASSERT_TRUE(plan.ok());
    const PlannedComponent& p = plan->components[0];
    EXPECT_EQ(p.overridden, c.overridden);
    if (c.overridden) EXPECT_EQ(p.content, c.content);
    else EXPECT_NE(p.content.find("name: demo-a"), std::string::npos);
    // Just the beginning is compared, as the rest is the parser's own wording. An empty
    // expectation would match any text here, so the next check settles whether there is an error
    // at all.
    EXPECT_EQ(p.error.substr(0, c.error.size()), c.error);
    EXPECT_EQ(p.error.empty(), c.error.empty()) << p.error;
  }
}

TEST_F(PlanTest, HelmReleasesNamedLikeComponentsWarnUntilARecordExists) {
  writeStack("charts", kChartsStack);
  helmRelease("shop", "web", "1.2.3");
  // No component is called other, so this release must not add a warning.
  helmRelease("shop", "other", "2.0.0");
  helmRelease("team", "db", "3.0.0");  // another namespace: not looked at
  auto plan = stacks_->Plan(ctx, id_, request("charts", "shop"));
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  EXPECT_EQ(plan->warnings, (std::vector<std::string>{
                                "Namespace shop already has the Helm release web (webapp 1.2.3): it will be upgraded "
                                "with this stack's chart and values."}));
  // The record is saved directly, without running an install. The releases are still there, so it
  // is the record alone that silences the warning.
  StackRecord r;
  r.stack = "charts";
  r.name = "Charts";
  r.status = "installed";
  ASSERT_TRUE(saveRecord(ctx, *conn_, "shop", {}, r).ok());
  plan = stacks_->Plan(ctx, id_, request("charts", "shop"));
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->warnings.empty());
  EXPECT_TRUE(plan->installed.has_value());
}

TEST_F(PlanTest, HelmMissingOnlyForStacksThatNeedIt) {
  writeStack("charts", kChartsStack);
  writeStack("demo", demoStack());
  EXPECT_FALSE(stacks_->Plan(ctx, id_, request("charts", "shop"))->helmMissing);
  ::setenv("PATH", (root_ + "/empty").c_str(), 1);
  // These calls run while PATH leads to no helm, and their results are checked after PATH is
  // restored. A failing ASSERT leaves the test at once, and earlier it would leave the later tests
  // without helm.
  auto charts = stacks_->Plan(ctx, id_, request("charts", "shop"));
  auto demo = stacks_->Plan(ctx, id_, request("demo", "shop"));
  auto refused = stacks_->Install(ctx, id_, request("charts", "shop"));
  auto advice = helmCommand();
  ::setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
  ASSERT_TRUE(charts.ok() && demo.ok());
  EXPECT_TRUE(charts->helmMissing);
  EXPECT_FALSE(demo->helmMissing);
  ASSERT_FALSE(refused.ok());
  ASSERT_FALSE(advice.ok());
  // The refusal has to be the very advice helmCommand gives, so the test does not repeat its
  // wording.
  EXPECT_EQ(refused.error().text(), advice.error().text());
  // The refusal comes before a job is created, so the list stays empty.
  EXPECT_TRUE(stacks_->Jobs(ctx).empty());
}

TEST_F(PlanTest, ARecordThatCannotBeReadIsAWarning) {
  writeStack("demo", demoStack());
  // Part of the record is a ConfigMap, so this makes reading it fail. The plan still succeeds and
  // reports the problem as a warning.
  api_->forbid("configmaps");
  auto plan = stacks_->Plan(ctx, id_, request("demo", "shop"));
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->warnings.size(), 1u);
  // rfind with position 0 can match just at the start, so this is a prefix test; the cause that
  // follows is left open.
  EXPECT_EQ(plan->warnings[0].rfind("Could not check what the namespace has: ", 0), 0u) << plan->warnings[0];
}

class InstallTest : public InstallsTest {};

TEST_F(InstallTest, RefusalsBeforeAJob) {
  writeStack("demo", demoStack());
  struct Case {
    std::string name;
    StackRequest req;
    std::string error;
  };
  // The plan gives the wording of the msg error, which the expected refusal below is built from.
  // The empty msg and the capital in "Bad" make the two field errors.
  auto bad = stacks_->Plan(ctx, id_, request("demo", "Bad", {{"msg", ""}}));
  ASSERT_TRUE(bad.ok());
  ASSERT_EQ(bad->fieldErrors.size(), 2u);
  const std::vector<Case> cases = {
      {"settings", request("demo", "Bad", {{"msg", ""}}),
       "check the settings: msg: " + bad->fieldErrors["msg"] + ", namespace: lowercase letters, digits and dashes"},
      {"a component", request("demo", "shop", {}, {{"config", "a: [\n"}}), "Config: invalid YAML: "},
      {"unknown stack", request("nope", "shop"), "there is no stack \"nope\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = stacks_->Install(ctx, id_, c.req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error);
  }
  EXPECT_TRUE(stacks_->Jobs(ctx).empty());
  // Set after the table of cases, so that none of those refusals can be the read-only one.
  setReadOnly();
  auto ro = stacks_->Install(ctx, id_, request("demo", "shop"));
  ASSERT_FALSE(ro.ok());
  EXPECT_NE(ro.error().text().find("read-only"), std::string::npos) << ro.error().text();
}

TEST_F(InstallTest, ValkeyIsInstalledOnceItsStatefulSetIsReady) {
  // The empty namespace stands for the stack's own, which is cache. The password is given so that
  // its exact text can be looked for in the output and in the Secret.
  auto id = stacks_->Install(ctx, id_, request("valkey", "", {{"password", "Valkey-pass-1"}}));
  ASSERT_TRUE(id.ok()) << id.error().text();
  // The run waits for the StatefulSet; it becomes ready while it waits.
  ASSERT_TRUE(clock_->waitForSleepersAhead(1, 20000ms));
  // The status is written by hand through the status subresource. The job is asleep on the clock
  // at this point, so it finds the replica ready at its next look.
  auto patched = kubectl("patch statefulset valkey -n cache --subresource=status --type=merge -p "
                         "'{\"status\":{\"replicas\":1,\"readyReplicas\":1,\"updatedReplicas\":1,\"availableReplicas\":1}}'");
  ASSERT_EQ(patched.rc, 0) << patched.out;
  // This has to follow the patch. A job woken earlier would find the StatefulSet unready and sleep
  // again, with nobody left to move the clock.
  clock_->advance(3s);
  StackJob j = waitJob(*id);
  ASSERT_EQ(j.state, "done") << j.error;
  EXPECT_EQ(stepStates(j), (std::vector<std::string>{"namespace:done", "valkey:done"}));
  EXPECT_TRUE(hasLine(j, "✓ Valkey (Redis) is running in cache"));
  EXPECT_FALSE(j.notes.empty());
  // The password must not reach the job's output in any line, the commands it prints included.
  for (const auto& line : j.output) EXPECT_EQ(line.find("Valkey-pass-1"), std::string::npos) << line;

  Json rec = recordJson("cache", "valkey");
  EXPECT_EQ(rec["status"], "installed");
  // installed is the time before the 3 s advance and updated the time after it.
  EXPECT_EQ(rec["installed"], localRFC3339(testing_kube::fixedTime()));
  EXPECT_EQ(rec["updated"], localRFC3339(clock_->now()));
  // The readable part of the record leaves the password out; the Secret beside it holds it, as
  // checked below.
  EXPECT_FALSE(rec["values"].contains("password"));
  EXPECT_EQ(rec["values"]["maxMemory"], "256Mi");
  ASSERT_EQ(rec["components"].size(), 1u);
  EXPECT_EQ(objectNames(rec["components"][0]),
            (std::vector<std::string>{"Secret valkey", "Service valkey", "StatefulSet valkey"}));
  auto objs = recordObjects("cache", "valkey");
  // A Secret's data is base64. Text that cannot be decoded becomes an empty string and fails the
  // comparison.
  EXPECT_EQ(base64Decode(objs["Secret"]["data"]["password"].get<std::string>()).value_or(""), "Valkey-pass-1");
  // Everything it made carries the stack label, the namespace included.
  EXPECT_EQ(labelled("secret", "valkey", "cache"), (std::vector<std::string>{"tarnwick-stack-valkey", "valkey"}));
  EXPECT_EQ(labelled("service", "valkey", "cache"), (std::vector<std::string>{"valkey"}));
  EXPECT_EQ(labelled("statefulset", "valkey", "cache"), (std::vector<std::string>{"valkey"}));
  EXPECT_EQ(labelled("namespace", "valkey"), (std::vector<std::string>{"cache"}));

  auto listed = stacks_->Installed(ctx, id_);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, "valkey");
  EXPECT_EQ((*listed)[0].status, "installed");
}

TEST_F(InstallTest, AnUpdateRemovesWhatItLeavesOutAndPrunesUnclaimedObjects) {
  writeStack("demo", demoStack(docs({configMap("demo-a"), configMap("demo-b"), kClusterRole})));
  // An existing namespace is used as it is.
  ASSERT_EQ(run(request("demo", "shop")).state, "done");
  EXPECT_TRUE(labelled("namespace", "demo").empty());
  // The second install lays a second claim to the cluster-wide demo-reader. It has to exist before
  // shop is updated, or that update would delete the role.
  ASSERT_EQ(run(request("demo", "team")).state, "done");
  Json first = recordJson("shop", "demo");
  EXPECT_EQ(objectNames(first["components"][0]),
            (std::vector<std::string>{"ConfigMap demo-a", "ConfigMap demo-b", "ClusterRole demo-reader"}));
  EXPECT_EQ(objectNames(first["components"][1]), (std::vector<std::string>{"ConfigMap demo-extra"}));

  // The bool off skips extra; demo-b and the ClusterRole are gone from the template.
  writeStack("demo", demoStack(docs({configMap("demo-a")})));
  // Without the advance both runs would be saved with the same time, and updated could not be seen
  // to change.
  clock_->advance(60s);
  StackJob j = run(request("demo", "shop", {{"extra", "false"}}));
  ASSERT_EQ(j.state, "done") << j.error;
  EXPECT_EQ(stepStates(j), (std::vector<std::string>{"namespace:done", "config:done", "extra:skipped"}));
  EXPECT_TRUE(hasLine(j, "Removing extra, which this run leaves out"));
  // Two removals show here: demo-extra went with its whole component, and demo-b was pruned from a
  // component that stayed. What is left is demo-a and the record itself.
  EXPECT_EQ(labelled("configmap", "demo", "shop"), (std::vector<std::string>{"demo-a", "tarnwick-stack-demo"}));
  // The team install claims the ClusterRole: it stays, and pruning says nothing of it.
  EXPECT_EQ(kubectl("get clusterrole demo-reader -o name").rc, 0);
  for (const auto& line : j.output) EXPECT_EQ(line.find("demo-reader"), std::string::npos) << line;
  Json second = recordJson("shop", "demo");
  // An update keeps the time of the first install and renews just updated.
  EXPECT_EQ(second["installed"], first["installed"]);
  EXPECT_NE(second["updated"], first["updated"]);
  // A skipped component leaves the record, so a later uninstall has nothing to look for there.
  ASSERT_EQ(second["components"].size(), 1u);
  EXPECT_EQ(objectNames(second["components"][0]), (std::vector<std::string>{"ConfigMap demo-a"}));

  // A component dropped from the template goes with the next run.
  writeStack("demo", demoStack(docs({configMap("demo-a")}), false));
  // Makes sure the service already sees the new definition; with the old one the run below would
  // prove nothing.
  ASSERT_EQ(stacks_->find("demo")->components.size(), 1u);
  j = run(request("demo", "team"));
  ASSERT_EQ(j.state, "done") << j.error;
  EXPECT_TRUE(hasLine(j, "Removing extra, which this run leaves out"));
  EXPECT_EQ(labelled("configmap", "demo", "team"), (std::vector<std::string>{"demo-a", "tarnwick-stack-demo"}));
  // No other install claims the ClusterRole now.
  EXPECT_NE(kubectl("get clusterrole demo-reader -o name").rc, 0);
}

TEST_F(InstallTest, AFailureAfterSomeObjectsRecordsThemAndThePreviousOnes) {
  writeStack("demo", demoStack());
  ASSERT_EQ(run(request("demo", "shop")).state, "done");
  const char* service = "    apiVersion: v1\n    kind: Service\n    metadata:\n      name: demo-svc\n";
  // The order matters: demo-a and demo-c are applied, the forbidden Service fails, and demo-d is
  // not reached.
  writeStack("demo", demoStack(docs({configMap("demo-a"), configMap("demo-c"), service, configMap("demo-d")})));
  api_->forbid("services");
  StackJob j = run(request("demo", "shop"));
  ASSERT_EQ(j.state, "failed");
  EXPECT_EQ(stepStates(j), (std::vector<std::string>{"namespace:done", "config:failed", "extra:waiting"}));
  EXPECT_EQ(j.steps[1].detail, j.error);
  Json rec = recordJson("shop", "demo");
  EXPECT_EQ(rec["status"], "failed");
  EXPECT_EQ(rec["error"], j.error);
  // The objects this run applied come first, a and c, then those the previous record had and this
  // run did not reach, here demo-b. Dropping demo-b from the record would leave it in the cluster
  // with no install claiming it. demo-d was not made, so it is missing.
  EXPECT_EQ(objectNames(rec["components"][0]),
            (std::vector<std::string>{"ConfigMap demo-a", "ConfigMap demo-c", "ConfigMap demo-b"}));
  // extra did not run this time, yet its objects from the earlier run stay recorded.
  EXPECT_EQ(objectNames(rec["components"][1]), (std::vector<std::string>{"ConfigMap demo-extra"}));
}

TEST_F(InstallTest, AFailedFirstStepLeavesNoRecord) {
  writeStack("demo", demoStack());
  api_->forbid("namespaces");
  StackJob j = run(request("demo", "fresh"));
  ASSERT_EQ(j.state, "failed");
  EXPECT_EQ(stepStates(j), (std::vector<std::string>{"namespace:failed", "config:waiting", "extra:waiting"}));
  EXPECT_FALSE(j.steps[0].detail.empty());
  // Lifted before the record is looked for, so that an empty answer means there is none and not
  // that access was refused.
  api_->forbid("namespaces", false);
  EXPECT_TRUE(recordObjects("fresh", "demo").empty());
}

TEST_F(InstallTest, HelmComponentsAndCancellingDuringHelm) {
  writeStack("charts", kChartsStack);
  StackJob j = run(request("charts", "shop"));
  ASSERT_EQ(j.state, "done") << j.error;
  std::vector<std::string> commands;
  // Cut before --values, whose path is not compared. This also drops the flags behind it.
  for (const auto& l : j.output)
    if (l.rfind("$ helm ", 0) == 0) commands.push_back(l.substr(0, l.find(" --values")));
  EXPECT_EQ(commands, (std::vector<std::string>{
                          "$ helm upgrade --install web oci://registry.example.com/web --namespace shared --create-namespace",
                          "$ helm upgrade --install db oci://registry.example.com/db --namespace shop --create-namespace"}));
  Json rec = recordJson("shop", "charts");
  // web names a namespace of its own and the record keeps it. db names none, so it goes into the
  // install's namespace and has no such field.
  EXPECT_EQ(rec["components"][0]["namespace"], "shared");
  EXPECT_FALSE(rec["components"][1].contains("namespace"));
  EXPECT_FALSE(rec["components"][0].contains("objects"));

  // Keeps the next helm run going long enough to be cancelled in the middle.
  setHelm("sleep", "30");
  auto id = stacks_->Install(ctx, id_, request("charts", "shop"));
  ASSERT_TRUE(id.ok());
  // The pid file shows that helm has really started. A cancel sent earlier could stop the job
  // before web and would not test ending a running command.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(bin_ + "/pid"); }));
  ASSERT_TRUE(stacks_->Cancel(ctx, *id).ok());
  j = waitJob(*id);
  EXPECT_EQ(j.state, "cancelled");
  EXPECT_EQ(j.error, "Cancelled");
  // The job counts as cancelled, but the step that was cut short is failed, as is the record, and
  // db is not started.
  EXPECT_EQ(stepStates(j), (std::vector<std::string>{"namespace:done", "web:failed", "db:waiting"}));
  rec = recordJson("shop", "charts");
  EXPECT_EQ(rec["status"], "failed");
  EXPECT_FALSE(rec.value("error", "").empty());
}

// The service going away (the application closing) stops a running job and waits for its
// thread, which uses the service to its last line.
TEST_F(InstallTest, GoingAwayStopsARunningJobAndWaitsForIt) {
  writeStack("charts", kChartsStack);
  setHelm("sleep", "30");
  auto id = stacks_->Install(ctx, id_, request("charts", "shop"));
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(bin_ + "/pid"); }));
  // Read now, while helm is known to run; it is the handle for checking the process afterwards.
  const pid_t helm = std::stoi(helmFile("pid"));
  stacks_.reset();
  // Signal 0 sends nothing and just asks whether the process exists. An ended child that nobody
  // has waited for still exists, so this also requires that it was waited for.
  EXPECT_NE(::kill(helm, 0), 0) << "helm still runs after the service went away";
}

TEST_F(InstallTest, TheIngressStacksHelmCommandLines) {
  // The cluster has to know the ClusterIssuer type before the stack can apply its issuers.
  cluster().addResource({"cert-manager.io", "v1", "clusterissuers", "ClusterIssuer", "clusterissuer", false});
  auto id = stacks_->Install(ctx, id_, request("ingress", "", {{"email", "ops@example.com"}}));
  ASSERT_TRUE(id.ok()) << id.error().text();
  // The issuers have no operator here: the wait lets them pass after its grace time.
  ASSERT_TRUE(clock_->waitForSleepersAhead(1, 20000ms));
  clock_->advance(121s);
  StackJob j = waitJob(*id);
  ASSERT_EQ(j.state, "done") << j.error;
  std::vector<std::vector<std::string>> commands;
  for (const auto& l : j.output) {
    if (l.rfind("$ helm ", 0) != 0) continue;
    std::vector<std::string> words;
    // Starts behind the "$ " and cuts at each space; the last word ends at the end of the line.
    size_t p = 2;
    while (p < l.size()) {
      size_t sp = l.find(' ', p);
      if (sp == std::string::npos) sp = l.size();
      words.push_back(l.substr(p, sp - p));
      p = sp + 1;
    }
    // Guards the two steps below: index 9 must exist, and a shorter list would make size() - 2
    // wrap around.
    ASSERT_GE(words.size(), 10u) << l;
    // The word after --values is a file path that can differ between runs. Counting from helm as
    // 0, --values is word 8 and its path word 9.
    words[9] = "VALUES";
    words.resize(words.size() - 2);  // --kube-context and the context
    commands.push_back(words);
  }
  using V = std::vector<std::string>;
  // The order is part of the check: cert-manager comes before traefik.
  EXPECT_EQ(commands, (std::vector<V>{
                          V{"helm", "upgrade", "--install", "cert-manager", "cert-manager", "--namespace", "cert-manager",
                            "--create-namespace", "--values", "VALUES", "--repo", "https://charts.jetstack.io",
                            "--version", "v1.21.3", "--wait", "--timeout", "15m0s"},
                          V{"helm", "upgrade", "--install", "traefik", "traefik", "--namespace", "ingress",
                            "--create-namespace", "--values", "VALUES", "--repo", "https://traefik.github.io/charts",
                            "--version", "42.3.0", "--wait", "--timeout", "15m0s"}}));
  // The issuer was applied although it did not become ready.
  EXPECT_EQ(kubectl("get clusterissuer letsencrypt -o name").rc, 0);
  EXPECT_NE(j.notes.find("letsencrypt"), std::string::npos);
}

TEST_F(InstallTest, AFailingFinalSaveFailsTheJob) {
  const char* deployment =
      "    apiVersion: apps/v1\n    kind: Deployment\n    metadata:\n      name: web\n    spec:\n"
      "      selector:\n        matchLabels: {app: web}\n      template:\n        metadata:\n"
      "          labels: {app: web}\n        spec:\n          containers:\n          - name: web\n"
      "            image: nginx\n";
  // The Deployment makes the job wait, which gives the test a moment between the first save and
  // the last.
  writeStack("demo", demoStack(docs({configMap("demo-a"), deployment})));
  auto id = stacks_->Install(ctx, id_, request("demo", "shop", {{"extra", "false"}}));
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(clock_->waitForSleepersAhead(1, 20000ms));
  // Has to come while the job sleeps. Earlier, the stack's own ConfigMap would be refused and the
  // step would fail, not the final save.
  api_->forbid("configmaps");
  ASSERT_EQ(kubectl("patch deployment web -n shop --subresource=status --type=merge -p "
                    "'{\"status\":{\"availableReplicas\":1,\"updatedReplicas\":1}}'")
                .rc,
            0);
  clock_->advance(3s);
  StackJob j = waitJob(*id);
  EXPECT_EQ(j.state, "failed");
  EXPECT_NE(j.error.find("forbidden"), std::string::npos) << j.error;
  // No step failed; the error comes from saving the record after the last one.
  EXPECT_EQ(stepStates(j), (std::vector<std::string>{"namespace:done", "config:done", "extra:skipped"}));
  api_->forbid("configmaps", false);
  // The record still says what was saved before the wait, as the final save did not get through.
  EXPECT_EQ(recordJson("shop", "demo")["status"], "installing");
}

// A component of downloaded manifests from a local HTTPS server.
TEST_F(InstallTest, AddressesAreDownloadedAndApplied) {
  auto ca = fakeapi::makeCA("downloads-ca");
  ASSERT_TRUE(ca.ok());
  // Covers the name and the address, so the certificate fits whichever of them the server's URL
  // uses.
  auto cert = fakeapi::makeCert({.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}, .server = true}, *ca);
  ASSERT_TRUE(cert.ok());
  // SSL_CERT_FILE names this file as the trusted authorities, so the download accepts the server's
  // certificate. It is unset right after the run, before an ASSERT can leave the test.
  writeText(root_ + "/ca.pem", ca->certPem);
  ::setenv("SSL_CERT_FILE", (root_ + "/ca.pem").c_str(), 1);
  http::ServerConfig cfg;
  cfg.certPem = cert->certPem;
  cfg.keyPem = cert->keyPem;
  cfg.handler = [](const http::ServerRequest& r, http::ResponseWriter& w) {
    // Just /app.yaml has a body; any other path gives an empty one, and with it a 404 of length 0.
    std::string body = r.path == "/app.yaml" ? "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: remote-a\n" : "";
    w.setStatus(body.empty() ? 404 : 200);
    w.setHeader("Content-Length", std::to_string(body.size()));
    w.write(body);
  };
  auto server = http::Server::start(cfg);
  ASSERT_TRUE(server.ok());
  // The definition contains the server's address, so the server has to be running before it is
  // written.
  writeStack("remote", "id: remote\nname: Remote\ncategory: Other\nnamespace: remote\ndescription: From the web.\n"
                       "components:\n- name: app\n  title: App\n  namespace: remote-app\n  urls:\n  - " +
                           (*server)->url() + "/app.yaml\n");
  StackJob j = run(request("remote", "shop"));
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_EQ(j.state, "done") << j.error;
  // The object goes into the component's namespace, while the record, read below, is in shop,
  // where the stack was installed.
  EXPECT_EQ(labelled("configmap", "remote", "remote-app"), (std::vector<std::string>{"remote-a"}));
  EXPECT_EQ(labelled("namespace", "remote"), (std::vector<std::string>{"remote-app"}));
  Json rec = recordJson("shop", "remote");
  EXPECT_EQ(rec["components"][0]["kind"], "urls");
  EXPECT_EQ(rec["components"][0]["source"], (*server)->url() + "/app.yaml");
  EXPECT_EQ(rec["components"][0]["namespace"], "remote-app");
}

TEST_F(InstallTest, ASecondRunOfOneStackInOneNamespaceIsRefused) {
  writeStack("charts", kChartsStack);
  // The first job stays busy in helm, so the calls below meet it still running.
  setHelm("sleep", "30");
  auto first = stacks_->Install(ctx, id_, request("charts", "shop"));
  ASSERT_TRUE(first.ok());
  auto second = stacks_->Install(ctx, id_, request("charts", "shop"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "Charts is already being changed in shop");
  auto un = stacks_->Uninstall(ctx, id_, "shop", "charts", false);
  // No record yet, or the record of the first save: either way no second job starts.
  EXPECT_FALSE(un.ok());
  // Ends the job now, so the test need not sit through helm's sleep.
  ASSERT_TRUE(stacks_->Cancel(ctx, *first).ok());
  EXPECT_EQ(waitJob(*first).state, "cancelled");
}

class UninstallTest : public InstallsTest {};

TEST_F(UninstallTest, ComponentsGoLastFirstThenTheRecord) {
  writeStack("demo", demoStack());
  ASSERT_EQ(run(request("demo", "shop", {{"pass", "Uninstall-pass-1"}})).state, "done");
  // The last argument says whether the namespace goes too; with false it stays, as checked below.
  auto id = stacks_->Uninstall(ctx, id_, "shop", "demo", false);
  ASSERT_TRUE(id.ok()) << id.error().text();
  StackJob j = waitJob(*id);
  ASSERT_EQ(j.state, "done") << j.error;
  EXPECT_EQ(j.action, "uninstall");
  EXPECT_EQ(stepStates(j), (std::vector<std::string>{"extra:done", "config:done", "record:done"}));
  EXPECT_EQ(j.steps[2].title, "Record of the stack");
  // Deletion runs last object first, the last component first.
  std::vector<std::string> deleted;
  // " deleted" has 8 characters. The size is tested first because a shorter line would make size()
  // - 8 wrap around and substr throw.
  for (const auto& l : j.output)
    if (l.size() > 8 && l.substr(l.size() - 8) == " deleted") deleted.push_back(l);
  EXPECT_EQ(deleted, (std::vector<std::string>{"configmap/demo-extra deleted", "configmap/demo-b deleted",
                                               "configmap/demo-a deleted"}));
  EXPECT_TRUE(hasLine(j, "✓ Demo was removed from shop"));
  EXPECT_TRUE(recordObjects("shop", "demo").empty());
  EXPECT_TRUE(labelled("configmap", "demo", "shop").empty());
  EXPECT_EQ(kubectl("get ns shop -o name").rc, 0);

  auto again = stacks_->Uninstall(ctx, id_, "shop", "demo", false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "namespace shop has no stack demo");
}

TEST_F(UninstallTest, ASharedHelmReleaseStaysAndAMissingSecretIsNoError) {
  writeStack("charts", kChartsStack);
  ASSERT_EQ(run(request("charts", "shop")).state, "done");
  // Both installs put web into the namespace shared, so they claim one release, while each has a
  // db of its own.
  ASSERT_EQ(run(request("charts", "team")).state, "done");
  auto id = stacks_->Uninstall(ctx, id_, "shop", "charts", false);
  ASSERT_TRUE(id.ok()) << id.error().text();
  StackJob j = waitJob(*id);
  ASSERT_EQ(j.state, "done") << j.error;
  EXPECT_EQ(stepStates(j), (std::vector<std::string>{"db:done", "web:done", "record:done"}));
  EXPECT_TRUE(hasLine(j, "Keeping the Helm release shared/web: Charts in team has it too"));
  std::vector<std::string> commands;
  for (const auto& l : j.output)
    if (l.rfind("$ helm ", 0) == 0) commands.push_back(l.substr(0, l.find(" --kube-context")));
  // web was kept, so its uninstall must not appear among the commands.
  EXPECT_EQ(commands, (std::vector<std::string>{"$ helm uninstall db --namespace shop --ignore-not-found"}));

  // Without helm a stack of charts cannot be removed.
  ::setenv("PATH", (root_ + "/empty").c_str(), 1);
  auto noHelm = stacks_->Uninstall(ctx, id_, "team", "charts", false);
  ::setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
  ASSERT_FALSE(noHelm.ok());
  EXPECT_NE(noHelm.error().text().find("this needs the helm command"), std::string::npos);

  // The last install of the release removes it.
  id = stacks_->Uninstall(ctx, id_, "team", "charts", false);
  ASSERT_TRUE(id.ok());
  j = waitJob(*id);
  ASSERT_EQ(j.state, "done") << j.error;
  EXPECT_TRUE(hasLine(j, "$ helm uninstall web --namespace shared --ignore-not-found --kube-context " +
                             conn_->cluster.context));
}

TEST_F(UninstallTest, AFailedRecordWithoutSecretAndTheNamespaceFlag) {
  writeStack("demo", demoStack());
  ASSERT_EQ(run(request("demo", "shop")).state, "done");
  // Makes the second run fail after demo-c, so the record is a failed one that lists demo-c along
  // with the earlier demo-a and demo-b.
  api_->forbid("services");
  const char* service = "    apiVersion: v1\n    kind: Service\n    metadata:\n      name: demo-svc\n";
  writeStack("demo", demoStack(docs({configMap("demo-c"), service})));
  ASSERT_EQ(run(request("demo", "shop")).state, "failed");
  api_->forbid("services", false);
  // Takes away the record's Secret. The uninstall has to manage with the ConfigMap, which lists
  // the objects.
  ASSERT_EQ(kubectl("delete secret tarnwick-stack-demo -n shop").rc, 0);
  auto id = stacks_->Uninstall(ctx, id_, "shop", "demo", true);
  ASSERT_TRUE(id.ok()) << id.error().text();
  StackJob j = waitJob(*id);
  ASSERT_EQ(j.state, "done") << j.error;
  EXPECT_EQ(j.steps.back().name, "record");
  // The last step keeps the name record, but its title tells that the whole namespace goes.
  EXPECT_EQ(j.steps.back().title, "Namespace shop");
  EXPECT_TRUE(hasLine(j, "Deleting namespace shop"));
  // The objects are deleted one by one even though the namespace is deleted as well.
  for (auto name : {"configmap/demo-c deleted", "configmap/demo-a deleted", "configmap/demo-b deleted"})
    EXPECT_TRUE(hasLine(j, name)) << name;
  EXPECT_NE(kubectl("get ns shop -o name").rc, 0);
}

TEST_F(UninstallTest, ARecordWithoutComponentsHasOneStep) {
  // The test writes no definition for this stack, so the uninstall works from the record alone,
  // the display name included.
  StackRecord r;
  r.stack = "gone";
  r.name = "Gone";
  r.status = "installing";
  ASSERT_TRUE(saveRecord(ctx, *conn_, "shop", {}, r).ok());
  auto id = stacks_->Uninstall(ctx, id_, "shop", "gone", false);
  ASSERT_TRUE(id.ok()) << id.error().text();
  StackJob j = waitJob(*id);
  ASSERT_EQ(j.state, "done") << j.error;
  EXPECT_EQ(stepStates(j), (std::vector<std::string>{"record:done"}));
  EXPECT_EQ(j.name, "Gone");
  setReadOnly();
  EXPECT_FALSE(stacks_->Uninstall(ctx, id_, "shop", "gone", false).ok());
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// The times of records and jobs are the local time with its offset, as GNU date writes it.
TEST_F(InstallTest, RecordAndJobTimesAreLocal) {
  writeStack("demo", demoStack());
  const char* old = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer getenv returned. Afterwards
  // old serves just to tell whether TZ was set at all.
  const std::string saved = old ? old : "";
  // Besides UTC these have offsets that are not whole hours, such as +05:30 in Kolkata, and one
  // west of Greenwich, so a lost sign or lost minutes would show.
  for (std::string tz : {"UTC", "Asia/Kolkata", "America/St_Johns", "Pacific/Chatham"}) {
    SCOPED_TRACE(tz);
    ::setenv("TZ", tz.c_str(), 1);
    ::tzset();
    // The C library had to reread TZ first, or the old zone would stay in use. The hour gives each
    // round a time of its own.
    clock_->advance(1h);
    StackJob j = run(request("demo", "shop"));
    ASSERT_EQ(j.state, "done") << j.error;
    int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
    // date gets the zone in its own environment and works out the expected text independently of
    // the code under test. %:z writes the offset with a colon, as in +05:30.
    std::string want = testing_installs::sh("TZ=" + tz + " date -d @" + std::to_string(unix) + " +%Y-%m-%dT%H:%M:%S%:z").out;
    while (!want.empty() && want.back() == '\n') want.pop_back();
    // UTC is written as Z in the records: "10:00:00+00:00" becomes "10:00:00Z". Other offsets stay
    // as they are.
    if (want.size() > 6 && want.substr(want.size() - 6) == "+00:00") want = want.substr(0, want.size() - 6) + "Z";
    Json rec = recordJson("shop", "demo");
    EXPECT_EQ(rec["updated"], want);
    // The clock does not move during the run, so start, end and the record's update share one
    // time.
    EXPECT_EQ(j.started, want);
    EXPECT_EQ(j.finished, want);
  }
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// The page's side of the bridge: the results and errors it was sent, by call id.
struct Page {
  // Guards answers, which the bridge's callback fills and call() reads, possibly on different
  // threads.
  std::mutex mu;
  std::condition_variable cv;
  // Keyed by call id, so each call needs an id of its own; a reused one would find the old answer
  // at once.
  std::map<int, Json> answers;
  std::shared_ptr<BridgePeer> peer;

  explicit Page(Bridge& b) {
    // The callback keeps this, so the Page has to stay where it is and outlive any delivery. A
    // batch is an array of messages, and those that are neither result nor error are dropped.
    peer = b.connect("main", [this](std::string batch) {
      std::lock_guard g(mu);
      for (auto& m : Json::parse(batch))
        if (m["t"] == "result" || m["t"] == "error") answers[m["id"].get<int>()] = m;
      cv.notify_all();
      return true;
    });
    peer->receive(R"({"t":"hello"})");
  }
  Json call(int id, const std::string& method, Json args) {
    // Sent before mu is taken: an answer delivered within receive() locks mu itself and would
    // deadlock. One that arrives before the wait is not lost, as the condition looks in the map
    // first.
    peer->receive(Json{{"t", "call"}, {"id", id}, {"method", method}, {"args", std::move(args)}}.dump());
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return answers.count(id) > 0; });
    // After 30 s without an answer this is null, so the caller's check of "t" fails and the test
    // does not hang.
    return answers.count(id) ? answers[id] : Json();
  }
};

TEST_F(InstallTest, ThePageCallsThroughTheBridge) {
  writeStack("demo", demoStack());
  Bridge bridge;
  stacks_->bindTo(bridge);
  Page page(bridge);
  Json plan = page.call(1, "Stacks.Plan", Json::array({id_, {{"stack", "demo"}, {"namespace", "shop"}, {"values", {{"msg", "hi"}}}}}));
  ASSERT_EQ(plan["t"], "result") << plan.dump();
  // With nothing installed the member installed is left out and not sent as null, hence five.
  EXPECT_EQ(plan["result"].size(), 5u);  // values, fieldErrors, components, warnings, helmMissing
  EXPECT_EQ(plan["result"]["values"]["msg"], "hi");
  EXPECT_EQ(plan["result"]["components"][1]["name"], "extra");

  Json started = page.call(2, "Stacks.Install", Json::array({id_, {{"stack", "demo"}, {"namespace", "shop"}}}));
  ASSERT_EQ(started["t"], "result") << started.dump();
  ASSERT_TRUE(started["result"].is_string());
  // The call returns the job's id while the job may still run; the calls below need its record to
  // be complete.
  EXPECT_EQ(waitJob(started["result"].get<std::string>()).state, "done");

  Json installed = page.call(3, "Stacks.Installed", Json::array({id_}));
  ASSERT_EQ(installed["t"], "result");
  ASSERT_EQ(installed["result"].size(), 1u);
  EXPECT_EQ(installed["result"][0]["namespace"], "shop");
  // The page gets the number of objects, 2 for demo-a and demo-b, where the record holds their
  // list.
  EXPECT_EQ(installed["result"][0]["components"][0], (Json{{"kind", "manifest"}, {"name", "config"}, {"objects", 2}, {"source", "manifest"}}));

  Json password = page.call(4, "Stacks.Password", Json::array({id_, "shop", "demo", 0}));
  ASSERT_EQ(password["t"], "result");
  // Install was given no password, so this is the 20-character one made for it.
  EXPECT_EQ(password["result"].get<std::string>().size(), 20u);
  EXPECT_EQ(page.call(5, "Stacks.Open", Json::array({id_, "shop", "demo", -1}))["error"], "no such page");
  Json options = page.call(6, "Stacks.ClusterOptions", Json::array({id_}));
  ASSERT_EQ(options["t"], "result");
  // Having no issuers gives an empty array and not null, so the page can loop over it.
  EXPECT_EQ(options["result"]["clusterIssuers"], Json::array());

  Json removed = page.call(7, "Stacks.Uninstall", Json::array({id_, "shop", "demo", false}));
  ASSERT_EQ(removed["t"], "result") << removed.dump();
  EXPECT_EQ(waitJob(removed["result"].get<std::string>()).state, "done");
  EXPECT_EQ(page.call(8, "Stacks.Uninstall", Json::array({id_, "shop", "demo", "yes"}))["t"], "error");
}

}  // namespace
}  // namespace tw
