// Writes against the fake API server; kubectl reads what we wrote.
#include <regex>

#include "core/kube_testing.h"

namespace tw::testing_kube {
namespace {

// An empty group is the core API group, whose objects carry a bare "v1" as apiVersion, while the
// others read group/version, as in "apps/v1".
const kube::GVR kConfigMaps{"", "v1", "configmaps"};
const kube::GVR kDeployments{"apps", "v1", "deployments"};
const kube::GVR kJobs{"batch", "v1", "jobs"};
const kube::GVR kNodes{"", "v1", "nodes"};
const kube::GVR kPods{"", "v1", "pods"};

// The tests edit this text by searching for exact pieces of it: "replicas: 2", "  namespace:
// shop\n" with its two leading spaces, and the first "name: web". Keep those pieces when changing
// it: a failed find makes insert or replace throw std::out_of_range, and a regex that no longer
// matches leaves the text unchanged without a word.
const char* kWeb =
    "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\n  namespace: shop\n"
    "spec:\n  replicas: 2\n  selector:\n    matchLabels: {app: web}\n  template:\n"
    "    metadata:\n      labels: {app: web}\n    spec:\n      containers:\n"
    "      - name: c\n        image: nginx:1.27\n";

// Applies the deployment alone, then the same text again with a ConfigMap behind it. An object
// that already exists is reported as configured even though its text is the same, and the result
// has one line per object in the order of the text.
TEST_F(KubeTest, ApplyCreatesAndConfiguresInTextOrder) {
  auto first = kube_->Apply(ctx, id_, kWeb, "");
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, std::vector<std::string>{"deployment/web created"});

  // The middle document holds just a comment. It must be skipped without a result line and without
  // an error, so three documents give two lines.
  std::string text = std::string(kWeb) +
                     "---\n# a comment\n---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cfg\n"
                     "data:\n  flag: \"true\"\n";
  // The field manager travels in the context, so it holds for this call and leaves the first Apply
  // under the default name.
  auto lines = kube_->Apply(ctx.withFieldManager("tarnwick-promote"), id_, text, "");
  ASSERT_TRUE(lines.ok()) << lines.error().text();
  EXPECT_EQ(*lines, (std::vector<std::string>{"deployment/web configured", "configmap/cfg created"}));

  // kubectl sees what we wrote: the namespace defaulted, the value still a string,
  // our field manager on the server.
  auto r = kubectl("get configmap cfg -n default -o json --show-managed-fields");
  ASSERT_EQ(r.rc, 0);
  Json cm = Json::parse(r.out);
  EXPECT_EQ(cm["data"]["flag"], "true");
  // The ConfigMap has been written once, so its first managedFields entry belongs to that write.
  EXPECT_EQ(cm["metadata"]["managedFields"][0]["manager"], "tarnwick-promote");
  r = kubectl("get deployment web -n shop -o json --show-managed-fields");
  ASSERT_EQ(r.rc, 0);
  Json dep = Json::parse(r.out);
  // The deployment was written under two manager names, so the names are collected first and the
  // check does not depend on the order of the entries. "tarnwick" comes from the first Apply,
  // which named no manager.
  std::set<std::string> managers;
  for (auto& m : dep["metadata"]["managedFields"]) managers.insert(m["manager"]);
  EXPECT_TRUE(managers.count("tarnwick")) << dep["metadata"]["managedFields"].dump();
}

// Each text must be refused with a message that begins with want. Comparing the start leaves room
// for what follows, such as the YAML parser's own detail after "invalid YAML: ".
TEST_F(KubeTest, ApplyRefusals) {
  struct Case {
    std::string text, want;
    // Names of ConfigMaps that must exist in spite of the error. In the List case the first
    // document is already on the server when the second is refused, so a refusal does not undo
    // earlier writes.
    std::vector<std::string> written;
  } cases[] = {
      {"", "the document has no objects", {}},
      {"---\n# nothing\n---\n", "the document has no objects", {}},
      {"kind: ConfigMap\nmetadata: {name: a}\n", "every object needs apiVersion and kind", {}},
      {"apiVersion: v1\nkind: ConfigMap\nmetadata: {name: first}\n---\napiVersion: v1\nkind: List\nitems: []\n",
       "lists are not supported: put each object in its own document", {"first"}},
      {"apiVersion: v1\nkind: ConfigMap\nmetadata: {namespace: default}\n",
       "configmap/: resource name may not be empty", {}},
      {"apiVersion: v1\nkind: ConfigMap\nmetadata: {name: ../x}\n",
       "configmap/../x: invalid name \"../x\": must be a single path segment", {}},
      {"a: [1, 2\n", "invalid YAML: ", {}},
  };
  for (const auto& c : cases) {
    auto r = kube_->Apply(ctx, id_, c.text, "");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
    for (const auto& name : c.written) EXPECT_FALSE(getJson(kConfigMaps, "default", name).is_null()) << name;
  }
}


// A failure part way through leaves the earlier objects written: the error names them and the
// objects never tried, and kubectl finds exactly the ones it says were written.
TEST_F(KubeTest, ApplyFailingPartWayNamesWhatWasWrittenAndWhatWasNotTried) {
  // The deployment has to exist beforehand, so that the second case below reports it as configured
  // and not as created.
  ASSERT_TRUE(kube_->Apply(ctx, id_, kWeb, "").ok());
  const std::string web2 = std::regex_replace(kWeb, std::regex("replicas: 2"), "replicas: 3");
  auto cm = [](const std::string& name, const std::string& ns = "shop") {
    return "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + name + "\n  namespace: " + ns + "\n";
  };
  // The namespace "nope" does not exist, so the server turns down the object placed there, and its
  // position decides the rest of the message. In first place nothing was written and the others
  // are listed as not tried; in last place nothing is left to try; alone, the message has no
  // bracketed part at all.
  struct Case {
    std::string text, want;
    // Names looked up in namespace shop after the call: exist must be there, absent must not.
    std::vector<std::string> exist, absent;
  } cases[] = {
      {cm("cm-c") + "---\n" + cm("cm-d", "nope") + "---\n" + cm("cm-e"),
       "configmap/cm-d: namespaces \"nope\" not found (created configmap/cm-c; not tried: configmap/cm-e)",
       {"cm-c"}, {"cm-e"}},
      {cm("cm-f") + "---\n" + web2 + "---\n" + cm("cm-g") + "---\n" + cm("cm-x", "nope"),
       "configmap/cm-x: namespaces \"nope\" not found (created configmap/cm-f, configmap/cm-g; "
       "configured deployment/web)",
       {"cm-f", "cm-g"}, {}},
      {cm("cm-y", "nope") + "---\n" + cm("cm-h") + "---\napiVersion: v1\nmetadata: {name: q}\n---\n" +
           "apiVersion: v1\nkind: Secret\nmetadata: {name: s1}\n",
       "configmap/cm-y: namespaces \"nope\" not found (not tried: configmap/cm-h, a document without a kind, "
       "secret/s1)",
       {}, {"cm-h"}},
      {cm("cm-z", "nope"), "configmap/cm-z: namespaces \"nope\" not found", {}, {}},
  };
  // The cases share one cluster and nothing is removed between them, so each uses ConfigMap names
  // of its own. A reused name would turn "created" into "configured".
  for (const auto& c : cases) {
    auto r = kube_->Apply(ctx, id_, c.text, "");
    ASSERT_FALSE(r.ok()) << c.text;
    // The whole text is compared, so the grouping counts too: names are gathered by action, not by
    // position. In the second case the order written is cm-f, web, cm-g, yet the message lists
    // both ConfigMaps as created before web as configured.
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_TRUE(kube::isNotFound(r.error())) << "the server's reason is kept";
    auto k = kubectl("get configmaps -n shop -o name");
    ASSERT_EQ(k.rc, 0);
    // The newline in the search string ends the name, so cm-c would not be found inside a longer
    // name such as cm-c2.
    for (const auto& name : c.exist) EXPECT_NE(k.out.find("configmap/" + name + "\n"), std::string::npos) << name;
    for (const auto& name : c.absent) EXPECT_EQ(k.out.find("configmap/" + name + "\n"), std::string::npos) << name;
  }
  // The second case set the replicas to 3 before it failed on cm-x. Reading 3 here shows that
  // neither that failure nor the later cases rolled the change back.
  auto dep = kubectl("get deployment web -n shop -o jsonpath={.spec.replicas}");
  ASSERT_EQ(dep.rc, 0);
  EXPECT_EQ(dep.out, "3") << "the configured deployment stays configured";

  // A conflict part way keeps its reason.
  std::string stale = std::string(kWeb);
  // Puts the version inside metadata, just ahead of the namespace line. The deployment has been
  // written twice by now, so "1" is not its current version.
  stale.insert(stale.find("  namespace: shop\n"), "  resourceVersion: \"1\"\n");
  auto r = kube_->Apply(ctx, id_, cm("cm-k") + "---\n" + stale, "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(kube::isConflict(r.error())) << r.error().text();
  // Just the end is compared, because the server's conflict message stands between the object's
  // name and the list of what was written.
  EXPECT_TRUE(r.error().text().ends_with(" (created configmap/cm-k)")) << r.error().text();
}
// A resourceVersion in the text makes the write conditional on the live object still having that
// version.
TEST_F(KubeTest, ApplyWithAStaleVersionGivesTheConflict) {
  ASSERT_TRUE(kube_->Apply(ctx, id_, kWeb, "").ok());
  Json live = getJson(kDeployments, "shop", "web");
  std::string old = live["metadata"]["resourceVersion"];
  // This write changes the live version after it was read, which makes the remembered one stale.
  ASSERT_TRUE(kube_->Scale(ctx, id_, kDeployments, "shop", "web", 5).ok());
  std::string stale = std::string(kWeb) + "";
  stale.insert(stale.find("  namespace: shop\n"), "  resourceVersion: \"" + old + "\"\n");
  auto r = kube_->Apply(ctx, id_, stale, "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(kube::isConflict(r.error())) << r.error().text();
  EXPECT_TRUE(r.error().text().starts_with("deployment/web: Operation cannot be fulfilled")) << r.error().text();
  // Without a version the text replaces the live object.
  auto ok = kube_->Apply(ctx, id_, kWeb, "");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  // Scale had set 5 and the text says 2, so the text wins when it carries no version.
  EXPECT_EQ(getJson(kDeployments, "shop", "web")["spec"]["replicas"], 2);
}

// Apply has to find a kind that its cached discovery does not know yet. If the cached answer were
// final, a custom resource installed while the app runs could not be applied.
TEST_F(KubeTest, ApplyOfAKindAddedAfterDiscovery) {
  ASSERT_TRUE(kube_->Apply(ctx, id_, kWeb, "").ok());  // discovery is cached now
  kube::MemoryResource crd;
  crd.group = "example.com";
  crd.version = "v1";
  crd.resource = "widgets";
  crd.kind = "Widget";
  crd.singular = "widget";
  cluster().addResource(crd);
  // The object names no namespace, so it goes to the one passed as the last argument, "team". An
  // empty argument, as in the first test, leads to "default".
  auto r = kube_->Apply(ctx, id_, "apiVersion: example.com/v1\nkind: Widget\nmetadata: {name: w}\nspec: {size: 3}\n", "team");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, std::vector<std::string>{"widget/w created"});
  EXPECT_FALSE(getJson(crd.gvr(), "team", "w").is_null());
}

// Runs the write calls against a read-only cluster and expects the same error from each, with no
// traffic to the server. The deployment is applied before the switch, and the request log is
// cleared after it, so that the log covers just the refused calls.
TEST_F(KubeTest, EveryWriteIsRefusedOnAReadOnlyClusterWithoutARequest) {
  ASSERT_TRUE(kube_->Apply(ctx, id_, kWeb, "").ok());
  setReadOnly();
  api_->clearRequests();
  const std::string want = errReadOnly().text();
  EXPECT_EQ(want, "this cluster is read-only in Tarnwick: turn it off in the cluster's settings to make changes");
  std::vector<std::pair<std::string, Status>> writes;
  // Some writes return a value and some a plain Status. This drops the value so that both kinds
  // fit in one list.
  auto asStatus = [](auto r) -> Status { return r.ok() ? Ok() : Status(r.error()); };
  writes.emplace_back("Apply", asStatus(kube_->Apply(ctx, id_, kWeb, "")));
  writes.emplace_back("Delete", kube_->Delete(ctx, id_, kDeployments, "shop", "web", true));
  writes.emplace_back("Scale", kube_->Scale(ctx, id_, kDeployments, "shop", "web", 1));
  writes.emplace_back("Restart", kube_->Restart(ctx, id_, kDeployments, "shop", "web"));
  // The test creates neither this cron job nor the node n1. The refusal comes before any lookup,
  // so a missing object does not change the answer.
  writes.emplace_back("SetSuspended", kube_->SetSuspended(ctx, id_, "shop", "nightly", true));
  writes.emplace_back("TriggerCronJob", asStatus(kube_->TriggerCronJob(ctx, id_, "shop", "nightly")));
  writes.emplace_back("Cordon", kube_->Cordon(ctx, id_, "n1", true));
  writes.emplace_back("Drain", asStatus(kube_->Drain(ctx, id_, "n1")));
  for (auto& [name, st] : writes) {
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(st.error().text(), want) << name;
  }
  // The replica count is checked ahead of the read-only rule: -1 gives its own message, while 1
  // above gave the read-only one.
  auto neg = kube_->Scale(ctx, id_, kDeployments, "shop", "web", -1);
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().text(), "replicas cannot be negative");
  // The text after << is evaluated just when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(api_->requests().empty()) << api_->requests().front().target;
  // Plans still work on a read-only cluster.
  auto plan = kube_->PlanApply(ctx, id_, kWeb, "");
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  // Planning compares the text with the live object, and that is still what the Apply at the top
  // wrote.
  EXPECT_EQ((*plan)[0].action, "unchanged");
}

TEST_F(KubeTest, ScaleDeleteAndPatches) {
  ASSERT_TRUE(kube_->Apply(ctx, id_, kWeb, "").ok());
  // Zero is a valid count and must be written as a number, not treated as if no value were given.
  ASSERT_TRUE(kube_->Scale(ctx, id_, kDeployments, "shop", "web", 0).ok());
  EXPECT_EQ(getJson(kDeployments, "shop", "web")["spec"]["replicas"], 0);
  auto reqs = api_->requests();
  // The checks look at the last request, so the write has to be the final thing Scale sends.
  EXPECT_EQ(reqs.back().method, "PATCH");
  EXPECT_EQ(reqs.back().contentType, "application/merge-patch+json");
  // A merge patch changes the fields it names and leaves the rest. Sending more than the replicas
  // could overwrite what someone else changed meanwhile.
  EXPECT_EQ(Json::parse(reqs.back().body), Json::parse(R"({"spec":{"replicas":0}})"));
  EXPECT_NE(reqs.back().target.find("fieldManager=tarnwick"), std::string::npos) << reqs.back().target;

  // Nodes belong to no namespace, hence the empty namespace in the lookups below.
  create(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n1"}})");
  ASSERT_TRUE(kube_->Cordon(ctx, id_, "n1", true).ok());
  EXPECT_EQ(getJson(kNodes, "", "n1")["spec"]["unschedulable"], true);
  ASSERT_TRUE(kube_->Cordon(ctx, id_, "n1", false).ok());
  // Uncordoning writes an explicit false and does not remove the field.
  EXPECT_EQ(getJson(kNodes, "", "n1")["spec"]["unschedulable"], false);

  // The last argument decides about the grace period: true sends 0 for immediate deletion, false
  // leaves the field out so that the object's own default applies. Both send Background, which
  // removes the owner first and its dependents afterwards.
  ASSERT_TRUE(kube_->Delete(ctx, id_, kDeployments, "shop", "web", true).ok());
  reqs = api_->requests();
  EXPECT_EQ(reqs.back().method, "DELETE");
  Json opts = Json::parse(reqs.back().body);
  EXPECT_EQ(opts["propagationPolicy"], "Background");
  EXPECT_EQ(opts["gracePeriodSeconds"], 0);
  create(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c","namespace":"default"}})");
  ASSERT_TRUE(kube_->Delete(ctx, id_, kConfigMaps, "default", "c", false).ok());
  opts = Json::parse(api_->requests().back().body);
  EXPECT_EQ(opts["propagationPolicy"], "Background");
  EXPECT_FALSE(opts.contains("gracePeriodSeconds"));
}

// Restarts one deployment through our code and a twin through kubectl, then compares the
// annotation each leaves on the pod template. The time zone is process-wide state, so it is set
// before both restarts and put back at the end.
TEST_F(KubeTest, RestartWritesWhatKubectlRolloutRestartWrites) {
  const char* old = std::getenv("TZ");
  // The value is copied because setenv can invalidate the pointer that getenv returned.
  std::string oldTz = old ? old : "";
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  ASSERT_TRUE(kube_->Apply(ctx, id_, kWeb, "").ok());
  std::string other = kWeb;
  // The first "name: web" is the one under metadata, and 9 is its length. The app labels stay
  // "web" in both deployments.
  other.replace(other.find("name: web"), 9, "name: api");
  ASSERT_TRUE(kube_->Apply(ctx, id_, other, "").ok());
  ASSERT_TRUE(kube_->Restart(ctx, id_, kDeployments, "shop", "web").ok());
  auto r = kubectl("rollout restart deployment/api -n shop");
  ASSERT_EQ(r.rc, 0) << r.out;
  auto ours = getJson(kDeployments, "shop", "web")["spec"]["template"]["metadata"]["annotations"];
  auto theirs = getJson(kDeployments, "shop", "api")["spec"]["template"]["metadata"]["annotations"];
  // Exactly one annotation each, so comparing the first keys compares everything that was added.
  ASSERT_EQ(ours.size(), 1u);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(ours.begin().key(), theirs.begin().key());
  std::string a = ours["kubectl.kubernetes.io/restartedAt"], b = theirs["kubectl.kubernetes.io/restartedAt"];
  // Seconds without a fraction, followed by a numeric offset. The half-hour zone tells local time
  // from UTC and from an offset cut to whole hours.
  std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+05:30)");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  // The same moment is 2026-12-15T20:00:00 in UTC; adding 5:30 moves it past midnight into the
  // next day. The stamp from kubectl is checked for its form alone.
  EXPECT_EQ(a, "2026-12-16T01:30:00+05:30");  // the driven clock's time, local
  // A variable that was unset must be unset again, since an empty TZ is not the same as none.
  if (old) ::setenv("TZ", oldTz.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

// The job name is the cron job's name, "-manual-" and the Unix time modulo 100000. 1797321234
// gives 21234; 1797300042 gives 42, without leading zeros.
TEST_F(KubeTest, TriggerCronJobNamesTheJobByTheClock) {
  auto cron = [](const std::string& name) {
    return R"({"apiVersion":"batch/v1","kind":"CronJob","metadata":{"name":")" + name +
           R"(","namespace":"ops"},"spec":{"schedule":"0 3 * * *","jobTemplate":{"metadata":{"labels":{"team":"ops"},
           "annotations":{"cronjob.kubernetes.io/instantiate":"template","note":"n"}},"spec":{"template":{"spec":
           {"restartPolicy":"Never","containers":[{"name":"c","image":"busybox"}]}}}}}})";
  };
  // With 52 characters the name has to be cut to 50, because "-manual-" takes 8 and the number up
  // to 5: 50 + 8 + 5 = 63.
  const std::string longName(52, 'x');
  create(cron("nightly-backup"));
  create(cron(longName));
  struct Case {
    int64_t unix;
    std::string cron, want;
  } cases[] = {
      {1797321234, "nightly-backup", "nightly-backup-manual-21234"},
      {1797300042, "nightly-backup", "nightly-backup-manual-42"},
      {1797321234, longName, std::string(50, 'x') + "-manual-21234"},
  };
  for (const auto& c : cases) {
    // Each case builds its own Kube around a clock fixed at its time, while clusters, connections
    // and access are shared with the fixture.
    ManualClock clock(fixedTime(c.unix));
    Kube k(*clusters_, *conns_, clock, access_);
    auto name = k.TriggerCronJob(ctx, id_, "ops", c.cron);
    ASSERT_TRUE(name.ok()) << name.error().text();
    EXPECT_EQ(*name, c.want);
    EXPECT_LE(name->size(), 63u);
    Json job = getJson(kJobs, "ops", *name);
    ASSERT_FALSE(job.is_null());
    EXPECT_EQ(job["metadata"]["labels"]["team"], "ops");
    // Labels and annotations come from the job template, and the template's value for this key
    // must survive in the job.
    EXPECT_EQ(job["metadata"]["annotations"]["cronjob.kubernetes.io/instantiate"], "template");
    EXPECT_EQ(job["metadata"]["annotations"]["note"], "n");
    // The controller reference ties the job to its cron job, so the cluster treats it like one the
    // schedule started.
    auto& ref = job["metadata"]["ownerReferences"][0];
    EXPECT_EQ(ref["kind"], "CronJob");
    EXPECT_EQ(ref["name"], c.cron);
    EXPECT_EQ(ref["controller"], true);
    EXPECT_EQ(job["spec"]["template"]["spec"]["restartPolicy"], "Never");
  }
}

// Drains a node that holds one pod of each sort a drain has to tell apart. One refused eviction
// must not stop the others, and it has to be reported by pod.
TEST_F(KubeTest, DrainEvictsOnlyOrdinaryPodsAndListsRefusals) {
  create(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n1"}})");
  // extraMeta is pasted directly behind the labels inside metadata, so it must be empty or begin
  // with a comma.
  auto pod = [](const std::string& name, const std::string& extraMeta, const std::string& phase,
                const std::string& node = "n1") {
    return R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")" + name +
           R"(","namespace":"shop","labels":{"app":")" + name + "\"}" + extraMeta +
           R"(},"spec":{"nodeName":")" + node + R"(","containers":[{"name":"c","image":"i"}]},"status":{"phase":")" +
           phase + R"("}})";
  };
  // A DaemonSet would put its pod straight back on the node, a mirror pod merely reflects a static
  // pod of the kubelet, and a finished pod has nothing left to move. All three must stay.
  create(pod("daemon", R"(,"ownerReferences":[{"apiVersion":"apps/v1","kind":"DaemonSet","name":"d","uid":"u1","controller":true}])", "Running"));
  create(pod("mirror", R"(,"annotations":{"kubernetes.io/config.mirror":"x"})", "Running"));
  create(pod("done", "", "Succeeded"));
  create(pod("a", "", "Running"));
  create(pod("b", "", "Running"));
  create(pod("elsewhere", "", "Running", "n2"));
  // A budget that allows no disruption of pod b.
  create(R"({"apiVersion":"policy/v1","kind":"PodDisruptionBudget","metadata":{"name":"keep-b","namespace":"shop"},
             "spec":{"maxUnavailable":0,"selector":{"matchLabels":{"app":"b"}}}})");
  // Filled while the drain goes on, so the caller learns which pods are gone even when the call
  // ends in an error.
  std::vector<std::string> evicted;
  auto st = kube_->drain(ctx, id_, "n1", evicted);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(evicted, std::vector<std::string>{"shop/a"});
  EXPECT_EQ(st.error().text(),
            "some pods could not be evicted:\nshop/b: Cannot evict pod as it would violate the pod's disruption budget.");
  // The node stays cordoned after the incomplete drain, so no new pods are scheduled onto it.
  EXPECT_EQ(getJson(kNodes, "", "n1")["spec"]["unschedulable"], true);
  for (auto name : {"daemon", "mirror", "done", "b", "elsewhere"})
    EXPECT_FALSE(getJson(kPods, "shop", name).is_null()) << name;
  EXPECT_TRUE(getJson(kPods, "shop", "a").is_null());

  // In a field selector a comma starts another condition, so a node name containing one has to be
  // refused as a name.
  auto bad = kube_->Drain(ctx, id_, "n1,metadata.namespace=x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "invalid node name \"n1,metadata.namespace=x\"");
}

// Follows how long permission answers are reused by counting the review requests, one per check.
// The answers end with their lifetime of 120 seconds or with a reconnect, whichever comes first.
TEST_F(KubeTest, ReconnectDropsTheAccessAnswers) {
  // Each entry reads verb, group, resource, subresource, namespace. An empty namespace asks about
  // all namespaces.
  std::vector<AccessCheck> checks = {{"delete", "apps", "deployments", "", "shop"},
                                     {"create", "", "pods", "exec", "shop"},
                                     {"get", "", "pods", "log", ""}};
  auto reviews = [&] { return requestsTo("selfsubjectaccessreviews"); };
  auto r = kube_->Can(ctx, id_, checks);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, std::vector<bool>({true, true, true}));
  EXPECT_EQ(reviews(), 3u);
  ASSERT_TRUE(kube_->Can(ctx, id_, checks).ok());
  EXPECT_EQ(reviews(), 3u);
  clock_->advance(119s);
  ASSERT_TRUE(kube_->Can(ctx, id_, checks).ok());
  EXPECT_EQ(reviews(), 3u);
  // This completes 120 seconds since the first answers. The call at 119 seconds was served from
  // them without extending their life; otherwise the count would still be 3 here.
  clock_->advance(1s);
  ASSERT_TRUE(kube_->Can(ctx, id_, checks).ok());
  EXPECT_EQ(reviews(), 6u);
  // The clock has not moved since the last reviews, so the rise from 6 to 9 is due to the
  // reconnect.
  ASSERT_TRUE(conns_->Reconnect(ctx, id_).ok());
  ASSERT_TRUE(kube_->Can(ctx, id_, checks).ok());
  EXPECT_EQ(reviews(), 9u);
  auto gone = kube_->Can(ctx, "0000000000000000", checks);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), "this cluster is no longer in its kubeconfig");
}

}  // namespace
}  // namespace tw::testing_kube
