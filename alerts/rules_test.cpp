/*
 * Checks the alert rules on literal JSON objects, with no cluster and a fixed current time. Small
 * helpers assemble pod texts, a table pairs each text with the exact alerts it must give, and one
 * loop runs evaluate over the table. Separate tests cover the kind hint, the trimming of messages,
 * damaged text and the JSON form of an alert. The time stamps in the texts have meaning only
 * relative to kNow, so moving it shifts the cases that sit on a time limit.
 */
#include "alerts/rules.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace std::chrono_literals;

// Pods from the pod() helper are created at 19:00, one hour earlier, and so are well past the 2
// minute limit for unschedulable pods.
const SysTime kNow = *parseRFC3339("2026-12-15T20:00:00Z");
const std::string kC = "0123456789abcdef";

// The function returns a value, so it cannot use a fatal assertion. Bad text is recorded as a
// failure and an empty object is returned in its place.
kube::KubeObject obj(const std::string& text) {
  auto o = kube::KubeObject::parse(text);
  EXPECT_TRUE(o.ok()) << text;
  return o ? *o : kube::KubeObject();
}

// Both arguments are raw JSON pieces. The first is a top-level member such as "status":{...}
// without outer braces. The second continues the metadata object and must therefore begin with a
// comma when it is not empty.
std::string pod(const std::string& statusAndMeta, const std::string& meta = "") {
  return R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-7d9c","namespace":"shop",)"
         R"("creationTimestamp":"2026-12-15T19:00:00Z")" +
         meta + "}," + statusAndMeta + "}";
}
// The message is inserted unescaped, so a caller can pass JSON escapes through to the parser. last
// is a complete terminated object, and when it is empty the container has no lastState at all,
// which leads the crash loop rule to the waiting message.
std::string waiting(const std::string& reason, const std::string& message, const std::string& last = "",
                    int restarts = 3) {
  return R"("status":{"phase":"Running","containerStatuses":[{"name":"app","restartCount":)" +
         std::to_string(restarts) + R"(,"state":{"waiting":{"reason":")" + reason + R"(","message":")" + message +
         R"("}})" + (last.empty() ? "" : R"(,"lastState":{"terminated":)" + last + "}") + "}]}";
}

// An empty want list means that the object is known to the rules but must raise nothing.
struct Case {
  const char* name;
  std::string text;
  // id suffix after the cluster id | reason | severity | message, one per alert
  std::vector<std::vector<std::string>> want;
};

TEST(Evaluate, Table) {
  // Finished 10 minutes before kNow, so it is inside the 15 minute window. It gives a critical
  // alert in a crash loop and a warning when the container is running or initializing.
  const std::string oomTerm = R"({"reason":"OOMKilled","exitCode":137,"finishedAt":"2026-12-15T19:50:00Z"})";
  // Several cases sit on an edge. The kill at 19:45 is exactly 15 minutes old and the pod from
  // 19:58 exactly 2 minutes, and both give nothing because the limits are strict. A failed pod is
  // reported when a ReplicaSet owns it but not when a Job does. Where two alerts are expected
  // their order counts: init containers come before the others, and conditions keep the order of
  // the object, so DiskPressure precedes NodeUnreachable.
  const std::vector<Case> cases = {
      {"crash loop after an OOM kill",
       pod(waiting("CrashLoopBackOff", "back-off", oomTerm, 7)),
       {{"|Pod|shop|web-7d9c|app|OOMKilled", "OOMKilled", "critical",
         "container app ran out of memory and keeps restarting (7 restarts)"}}},
      {"crash loop with an exit code and no reason",
       pod(waiting("CrashLoopBackOff", "back-off", R"({"exitCode":1})")),
       {{"|Pod|shop|web-7d9c|app|CrashLoopBackOff", "CrashLoopBackOff", "critical",
         "container app exited with code 1 (Error), 3 restarts"}}},
      {"crash loop with a named termination",
       pod(waiting("CrashLoopBackOff", "x", R"({"exitCode":2,"reason":"Completed"})", 4)),
       {{"|Pod|shop|web-7d9c|app|CrashLoopBackOff", "CrashLoopBackOff", "critical",
         "container app exited with code 2 (Completed), 4 restarts"}}},
      {"crash loop without a last state keeps its message, trimmed",
       pod(waiting("CrashLoopBackOff", "  back-off 5m0s restarting  ")),
       {{"|Pod|shop|web-7d9c|app|CrashLoopBackOff", "CrashLoopBackOff", "critical", "back-off 5m0s restarting"}}},
      {"image pull",
       pod(waiting("ErrImagePull", "pull access denied")),
       {{"|Pod|shop|web-7d9c|app|ErrImagePull", "ErrImagePull", "critical", "pull access denied"}}},
      {"image pull back-off", pod(waiting("ImagePullBackOff", "")),
       {{"|Pod|shop|web-7d9c|app|ImagePullBackOff", "ImagePullBackOff", "critical", ""}}},
      {"config error", pod(waiting("CreateContainerConfigError", "secret x not found")),
       {{"|Pod|shop|web-7d9c|app|CreateContainerConfigError", "CreateContainerConfigError", "critical",
         "secret x not found"}}},
      {"creating is no problem", pod(waiting("ContainerCreating", "")), {}},
      {"initializing with a recent OOM kill gives the warning", pod(waiting("PodInitializing", "", oomTerm)),
       {{"|Pod|shop|web-7d9c|app|OOMKilled", "OOMKilled", "warning",
         "container app was killed for using too much memory and restarted"}}},
      {"running after a recent OOM kill",
       pod(R"("status":{"phase":"Running","containerStatuses":[{"name":"app","state":{"running":{}},)"
           R"("lastState":{"terminated":)" + oomTerm + "}}]}"),
       {{"|Pod|shop|web-7d9c|app|OOMKilled", "OOMKilled", "warning",
         "container app was killed for using too much memory and restarted"}}},
      {"an OOM kill 15 minutes ago is forgotten",
       pod(R"("status":{"phase":"Running","containerStatuses":[{"name":"app","state":{"running":{}},)"
           R"("lastState":{"terminated":{"reason":"OOMKilled","finishedAt":"2026-12-15T19:45:00Z"}}}]})"),
       {}},
      {"init containers come first",
       pod(R"("status":{"phase":"Pending","initContainerStatuses":[{"name":"init","state":{"waiting":{"reason":"ErrImagePull"}}}],)"
           R"("containerStatuses":[{"name":"app","state":{"waiting":{"reason":"RunContainerError"}}}]})"),
       {{"|Pod|shop|web-7d9c|init|ErrImagePull", "ErrImagePull", "critical", ""},
        {"|Pod|shop|web-7d9c|app|RunContainerError", "RunContainerError", "critical", ""}}},
      {"failed pod without owner", pod(R"("status":{"phase":"Failed","reason":"Evicted"})"),
       {{"|Pod|shop|web-7d9c||Failed", "Failed", "critical", "Evicted"}}},
      {"failed pod of a ReplicaSet keeps its message",
       pod(R"("status":{"phase":"Failed","reason":"Evicted","message":"low on memory"})",
           R"(,"ownerReferences":[{"kind":"ReplicaSet","name":"web","uid":"1","apiVersion":"apps/v1"}])"),
       {{"|Pod|shop|web-7d9c||Failed", "Failed", "critical", "low on memory"}}},
      {"failed pod of a Job",
       pod(R"("status":{"phase":"Failed"})",
           R"(,"ownerReferences":[{"kind":"Job","name":"j","uid":"1","apiVersion":"batch/v1"}])"),
       {}},
      {"unschedulable for an hour",
       pod(R"("status":{"phase":"Pending","conditions":[{"type":"PodScheduled","status":"False",)"
           R"("reason":"Unschedulable","message":"0/3 nodes are available"}]})"),
       {{"|Pod|shop|web-7d9c||Unschedulable", "Unschedulable", "warning", "0/3 nodes are available"}}},
      {"unschedulable for exactly 2 minutes",
       R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p","namespace":"shop","creationTimestamp":"2026-12-15T19:58:00Z"},)"
       R"("status":{"phase":"Pending","conditions":[{"type":"PodScheduled","status":"False","reason":"Unschedulable"}]}})",
       {}},
      {"a pod being deleted has no alerts",
       pod(waiting("CrashLoopBackOff", "x"), R"(,"deletionTimestamp":"2026-12-15T19:59:00Z")"), {}},
      {"rollout stuck",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop"},"status":{"conditions":[)"
       R"({"type":"Progressing","status":"False","reason":"ProgressDeadlineExceeded","message":"ReplicaSet \"web-1\" has timed out progressing."},)"
       R"({"type":"ReplicaFailure","status":"True","reason":"FailedCreate","message":"quota"}]}})",
       {{"|Deployment|shop|web||RolloutStuck", "RolloutStuck", "critical", "ReplicaSet \"web-1\" has timed out progressing."},
        {"|Deployment|shop|web||ReplicaFailure", "ReplicaFailure", "warning", "quota"}}},
      {"a progressing rollout",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop"},"status":{"conditions":[)"
       R"({"type":"Progressing","status":"True","reason":"NewReplicaSetAvailable"}]}})",
       {}},
      {"node unreachable with disk pressure",
       R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"node-2"},"status":{"conditions":[)"
       R"({"type":"DiskPressure","status":"True","message":"disk full"},)"
       R"({"type":"Ready","status":"Unknown","message":"Kubelet stopped posting node status."},)"
       R"({"type":"MemoryPressure","status":"False"}]}})",
       {{"|Node||node-2||DiskPressure", "DiskPressure", "warning", "disk full"},
        {"|Node||node-2||NodeUnreachable", "NodeUnreachable", "critical", "Kubelet stopped posting node status."}}},
      {"node not ready",
       R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"node-2"},"status":{"conditions":[{"type":"Ready","status":"False"}]}})",
       {{"|Node||node-2||NotReady", "NotReady", "critical", ""}}},
  };
  for (const auto& c : cases) {
    // Adds the case name to each failure, since the checks below are shared by the whole table.
    SCOPED_TRACE(c.name);
    auto e = evaluate(kC, "prod", obj(c.text), kNow);
    // Holds for healthy objects too: the prefix depends on the kind, not on whether there are
    // alerts.
    ASSERT_FALSE(e.prefix.empty());
    // Fatal, because the loop below indexes both lists by the same i and would read past the end
    // of the shorter one.
    ASSERT_EQ(e.alerts.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) {
      const Alert& a = e.alerts[i];
      EXPECT_EQ(a.id, kC + c.want[i][0]);
      // Tests that the id begins with the prefix, which is how a caller finds the alerts belonging
      // to one object.
      EXPECT_EQ(a.id.rfind(e.prefix, 0), 0u);
      EXPECT_EQ(a.reason, c.want[i][1]);
      EXPECT_EQ(a.severity, c.want[i][2]);
      EXPECT_EQ(a.message, c.want[i][3]);
      EXPECT_EQ(a.clusterName, "prod");
      EXPECT_EQ(a.cluster, kC);
    }
  }
}

TEST(Evaluate, KindsAndPrefixes) {
  // The text has no kind, as with items of a list, so the hint decides which rules apply. The
  // prefix is complete even though there is no status.
  auto e = evaluate(kC, "prod", obj(R"({"metadata":{"name":"web","namespace":"shop"}})"), kNow, "Pod");
  EXPECT_EQ(e.kind, "Pod");
  EXPECT_EQ(e.prefix, kC + "|Pod|shop|web|");
  // A kind without rules leaves the whole result empty, and the empty prefix sets it apart from a
  // healthy object.
  e = evaluate(kC, "prod", obj(R"({"kind":"ConfigMap","apiVersion":"v1","metadata":{"name":"x","namespace":"shop"}})"), kNow);
  EXPECT_EQ(e.kind, "");
  EXPECT_EQ(e.prefix, "");
  EXPECT_TRUE(e.alerts.empty());
}

TEST(Evaluate, MessagesAreTrimmedAndCutAtCharacters) {
  // Exactly 300 bytes still fit. One more byte brings the cut and the "…", which is not counted in
  // the 300.
  EXPECT_EQ(trimCut(std::string(300, 'a'), 300), std::string(300, 'a'));
  EXPECT_EQ(trimCut(std::string(301, 'a'), 300), std::string(300, 'a') + "…");
  // The text is 304 bytes long but 300 after trimming. Trimming comes first, so nothing is cut.
  EXPECT_EQ(trimCut("  " + std::string(300, 'a') + "\n ", 300), std::string(300, 'a'));
  // "é" is two bytes: the cut backs off to the character before it
  EXPECT_EQ(trimCut(std::string(298, 'a') + "é", 300), std::string(298, 'a') + "é");
  // 299 + 2 = 301 bytes is one too many, and a cut at 300 would split the "é". Only the 299
  // letters before it stay. In the check above, 298 + 2 = 300 fits whole.
  EXPECT_EQ(trimCut(std::string(299, 'a') + "é", 300), std::string(299, 'a') + "…");
  EXPECT_EQ(trimCut("   ", 300), "");
}

// A waiting message a server sent with bytes that are not UTF-8 and a lone surrogate
// still raises its alert, with U+FFFD in their places.
TEST(Evaluate, BadTextStillRaisesTheAlert) {
  auto e = evaluate(kC, "prod", obj(pod(waiting("CrashLoopBackOff", "back-off \xff restarting \\ud800 app"))), kNow);
  ASSERT_EQ(e.alerts.size(), 1u);
  EXPECT_EQ(e.alerts[0].reason, "CrashLoopBackOff");
  // EF BF BD is U+FFFD in UTF-8. The space after the last escape is needed, as the "a" of "app"
  // would otherwise be read as another hex digit.
  EXPECT_EQ(e.alerts[0].message, "back-off \xEF\xBF\xBD restarting \xEF\xBF\xBD app");
}

TEST(Evaluate, AlertJsonKeys) {
  // The values follow the field order of Alert, so a field added in the middle of the struct would
  // shift them. Container and message are empty here.
  Alert a{"i", "c", "prod", "Pod", "shop", "p", "", "Failed", "", "critical", kNow};
  OrderedJson j = a;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Compares the order as well as the names. The two empty fields are absent, which leaves 9 of
  // the 11 possible keys. Only the presence of since is checked, as its value is written in local
  // time.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "cluster", "clusterName", "kind", "namespace", "name", "reason",
                                            "severity", "since"}));
  a.container = "app";
  a.message = "m";
  // Converting again starts from a fresh object, so both optional keys appear once their fields
  // are filled.
  j = a;
  EXPECT_EQ(j["container"], "app");
  EXPECT_EQ(j["message"], "m");
}

}  // namespace
}  // namespace tw
