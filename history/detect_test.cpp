/*
 * Builds small Kubernetes objects as JSON and checks the exact wording, warning flag and compared
 * form that the detection functions give for them. Spec edits run through tables of before/after
 * pairs: the builders return plain JSON, `edit` turns both sides into objects and returns the
 * summary of specChange, so a row fails when a line, its order or its punctuation differs. Pod and
 * node status go through podChanges and nodeChanges, which return a list that may be empty.
 * Variants are copied from a base object and then altered, so an expected line can be traced to
 * one edit.
 */
#include "history/detect.h"

#include <gtest/gtest.h>

#include "platform/base/yaml.h"

namespace tw {
namespace {

using kube::KubeObject;
using Lines = std::vector<std::string>;

KubeObject obj(const Json& j) { return KubeObject::fromJson(j); }

// Takes the whole spec so that a case can alter fields beside the template, such as replicas. Name
// and namespace stay fixed, which makes two results versions of one object.
Json deployment(Json spec) {
  return Json{{"apiVersion", "apps/v1"},
              {"kind", "Deployment"},
              {"metadata", {{"name", "web"}, {"namespace", "shop"}}},
              {"spec", std::move(spec)}};
}

// Gives a Deployment's spec (selector and template), not a bare pod spec. The annotations land on
// the template's metadata, where an edit is reported; the Deployment's own annotations are not
// compared.
Json podSpec(Json containers, Json annotations = Json::object()) {
  return Json{{"selector", {{"matchLabels", {{"app", "web"}}}}},
              {"template",
               {{"metadata", {{"labels", {{"app", "web"}}}, {"annotations", annotations}}},
                {"spec", {{"containers", containers}}}}}};
}

// `extra` is merged key by key at the top level, so it adds fields such as env or resources and
// would replace the image if it named one.
Json container(const std::string& name, const std::string& image, Json extra = Json::object()) {
  Json c = {{"name", name}, {"image", image}};
  c.update(extra);
  return c;
}

Lines edit(const Json& a, const Json& b) {
  auto c = specChange("0123456789abcdef", obj(a), obj(b));
  return c ? c->summary : Lines{"<none>"};
}

TEST(Detect, EditWording) {
  Json base = deployment(podSpec(Json::array({container("web", "a:1")})));
  Json labelled = base;
  labelled["metadata"]["labels"] = {{"x", "y"}};
  labelled["metadata"]["annotations"] = {{"note", "1"}};
  Json templAnno = deployment(podSpec(Json::array({container("web", "a:1")}), {{"team", "x"}}));
  // The base sets no replicas, and the row expects "replicas 1 → 3": an unset count is worded as
  // 1, the Kubernetes default.
  Json scaled = base;
  scaled["spec"]["replicas"] = 3;
  // Two edits at once. The restartedAt annotation is the one `kubectl rollout restart` sets, so it
  // gets its own wording instead of the path line that the "team" annotation gets.
  Json imageRestart =
      deployment(podSpec(Json::array({container("web", "a:2")}), {{"kubectl.kubernetes.io/restartedAt", "now"}}));
  // A GPU limit counts as a difference, but the wording covers cpu and memory alone, so both sides
  // read "none".
  Json gpu = deployment(podSpec(Json::array({container("web", "a:1", {{"resources", {{"limits", {{"nvidia.com/gpu", "1"}}}}}})})));
  // This object and the next request the same memory in two spellings: 131072Ki / 1024 = 128Mi.
  // The next one also asks for 0.5 cpu, worded as 500m, and gives its cpu limit as a JSON number
  // rather than a string.
  Json res = deployment(podSpec(Json::array({container(
      "web", "a:1", {{"resources", {{"requests", {{"cpu", "100m"}, {"memory", "128Mi"}}}, {"limits", {{"memory", "256Mi"}}}}}})})));
  // As a user may write them: a fraction of a core, bytes in another unit, a number.
  Json odd = deployment(podSpec(Json::array({container(
      "web", "a:1", {{"resources", {{"requests", {{"cpu", "0.5"}, {"memory", "131072Ki"}}}, {"limits", {{"cpu", 2}, {"memory", "1Gi"}}}}}})})));
  Json envA = deployment(podSpec(Json::array({container("web", "a:1", {{"env", {{{"name", "LOG_LEVEL"}, {"value", "info"}}}}})})));
  // LOG_LEVEL stands first in the list, yet the line for NEW is expected first: additions come
  // before changes. The lines name the variables and leave their values out.
  Json envB = deployment(podSpec(Json::array({container("web", "a:1", {{"env", {{{"name", "LOG_LEVEL"}, {"value", "debug"}}, {{"name", "NEW"}, {"value", "1"}}}}})})));
  // The empty list has to survive into the compared form; dropping empty values there would make
  // this object equal to the base.
  Json cmd = deployment(podSpec(Json::array({container("web", "a:1", {{"command", Json::array()}})})));
  Json more = deployment(podSpec(Json::array({container("web", "a:1"), container("side", "b:1")})));
  // Compared with `more`, the container "side" moves from second place to first, and the one
  // expected line is the removal of "web". Containers are therefore matched by name, not by
  // position.
  Json swapped = deployment(podSpec(Json::array({container("side", "b:1")})));

  struct Case {
    const char* what;
    Json a, b;
    Lines want;
  } cases[] = {
      {"labels and annotations only", base, labelled, {"<none>"}},
      {"template annotation", base, templAnno, {"template.metadata.annotations.team changed"}},
      {"replicas unset to 3", base, scaled, {"replicas 1 → 3"}},
      {"image and restart", base, imageRestart, {"image web: a:1 → a:2", "rollout restart"}},
      {"gpu only", base, gpu, {"resources of web: none → none"}},
      {"requests and limits", base, res, {"resources of web: none → requests cpu 100m, mem 128Mi / limits mem 256Mi"}},
      {"quantities in their canonical form", base, odd,
       {"resources of web: none → requests cpu 500m, mem 128Mi / limits cpu 2, mem 1Gi"}},
      {"env", envA, envB, {"env NEW added in web", "env LOG_LEVEL changed in web"}},
      {"empty command is not a missing one", base, cmd, {"command of web changed"}},
      {"container added, removed", more, swapped, {"container web removed"}},
      {"container added", base, more, {"container side added (b:1)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(edit(c.a, c.b), c.want) << c.what;
}

// A null `binary` leaves the binaryData key out altogether, while an empty object would add it.
Json configMap(Json data, Json binary = Json()) {
  Json j = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "cfg"}, {"namespace", "shop"}}}, {"data", data}};
  if (!binary.is_null()) j["binaryData"] = binary;
  return j;
}

TEST(Detect, KindWording) {
  Json eight = Json::object();
  // Six of the eight names are listed and the rest counted: 8 - 6 gives "+2 more".
  for (int i = 1; i <= 8; i++) eight["k" + std::to_string(i)] = "v";
  Json cron = {{"apiVersion", "batch/v1"}, {"kind", "CronJob"}, {"metadata", {{"name", "c"}, {"namespace", "shop"}}},
               {"spec", {{"schedule", "*/5 * * * *"}}}};
  Json cron2 = cron;
  // The quotes inside the new schedule check that they are escaped in the summary, which puts the
  // schedule itself in quotes.
  cron2["spec"]["schedule"] = "0 \"1\" *";
  cron2["spec"]["suspend"] = true;
  Json hpa = {{"apiVersion", "autoscaling/v2"}, {"kind", "HorizontalPodAutoscaler"},
              {"metadata", {{"name", "h"}, {"namespace", "shop"}}}, {"spec", {{"maxReplicas", 5}}}};
  Json hpa2 = hpa;
  // The first object has no minReplicas, and the expected "1–5" shows that an unset minimum reads
  // as 1. Both bounds share one line even if both change.
  hpa2["spec"]["minReplicas"] = 2;
  hpa2["spec"]["maxReplicas"] = 8;
  Json svc = {{"apiVersion", "v1"}, {"kind", "Service"}, {"metadata", {{"name", "s"}, {"namespace", "shop"}}},
              {"spec", {{"clusterIP", "10.0.0.1"}, {"clusterIPs", {"10.0.0.1"}}, {"a", 1}, {"selector", {{"app", "web"}}}}}};
  // Both cluster IP fields change and no change is expected, so the compared form has to leave
  // them out.
  Json svcIP = svc;
  svcIP["spec"]["clusterIP"] = "10.0.0.9";
  svcIP["spec"]["clusterIPs"] = {"10.0.0.9"};
  Json svc7 = svc;
  // Six new fields and the altered "a" make seven changed paths. They come in key order, the first
  // six are named, and the seventh is covered by "and more", without a count.
  for (auto k : {"b", "c", "d", "e", "f", "g"}) svc7["spec"][k] = 1;
  svc7["spec"]["a"] = 2;
  Json svcPorts = svc;
  // A list is reported as a whole ("ports changed"), whereas a map is followed down to the key
  // that differs ("selector.app changed").
  svcPorts["spec"]["ports"] = {{{"port", 80}}};
  svcPorts["spec"]["selector"] = {{"app", "x"}};
  Json sec = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "s"}, {"namespace", "shop"}}},
              {"type", "Opaque"}, {"data", {{"config", "YQ=="}}}};
  Json sec2 = sec;
  // Only the value differs, so the edit must be noticed even though the compared form may not
  // contain the value.
  sec2["data"]["config"] = "Yg==";
  Json sts = {{"apiVersion", "apps/v1"}, {"kind", "StatefulSet"}, {"metadata", {{"name", "db"}, {"namespace", "shop"}}},
              {"spec", {{"replicas", 2}}}};
  Json sts2 = sts;
  sts2["spec"]["replicas"] = 1;

  // ConfigMap lines come in the order added, changed, removed, and two or more names turn "key"
  // into "keys". For binaryData a new key is reported, but a new value under the same key is not.
  struct Case {
    const char* what;
    Json a, b;
    Lines want;
  } cases[] = {
      {"eight keys", configMap(Json::object()), configMap(eight), {"keys k1, k2, k3, k4, k5, k6, +2 more added"}},
      {"one key", configMap(Json::object()), configMap({{"k1", "v"}}), {"key k1 added"}},
      {"three groups", configMap({{"LOG_LEVEL", "a"}, {"c", "x"}}), configMap({{"LOG_LEVEL", "b"}, {"a", "1"}, {"b", "2"}}),
       {"keys a, b added", "key LOG_LEVEL changed", "key c removed"}},
      {"binaryData only", configMap(Json::object()), configMap(Json::object(), {{"bin", "AA=="}}), {"binaryData changed"}},
      {"binaryData values are not compared", configMap(Json::object(), {{"bin", "AA=="}}),
       configMap(Json::object(), {{"bin", "AQ=="}}), {"<none>"}},
      {"cron", cron, cron2, {"schedule \"*/5 * * * *\" → \"0 \\\"1\\\" *\"", "suspended"}},
      {"hpa", hpa, hpa2, {"min/max replicas 1–5 → 2–8"}},
      {"service cluster IP only", svc, svcIP, {"<none>"}},
      {"service seven fields", svc, svc7,
       {"a changed", "b changed", "c changed", "d changed", "e changed", "f changed", "and more"}},
      {"service ports and selector", svc, svcPorts, {"ports changed", "selector.app changed"}},
      {"secret", sec, sec2, {"key config changed"}},
      {"statefulset replicas", sts, sts2, {"replicas 2 → 1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(edit(c.a, c.b), c.want) << c.what;

  auto s = specChange("0123456789abcdef", obj(sec), obj(sec2));
  ASSERT_TRUE(s.has_value());
  // No YAML is kept for a Secret, so the change carries its summary but neither side's text.
  EXPECT_TRUE(s->before.empty());
  EXPECT_TRUE(s->after.empty());
  // A Secret's values never appear, in the form or anywhere else.
  EXPECT_EQ(dump(trackedOf(obj(sec)).form).find("YQ=="), std::string::npos);
  EXPECT_FALSE(trackedOf(obj({{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", "p"}}}})).tracked);
}

TEST(Detect, YamlOfTheComparedFormReadsBackTheSame) {
  // Several of these strings would be read as a boolean, null or number if written bare. The YAML
  // writer has to quote them, or the parsed result would differ in type from the form.
  Json data = {{"yes", "yes"}, {"null", "null"}, {"octal", "0123"}, {"true", "true"}, {"empty", ""}, {"num", "1e3"}};
  Tracked t = trackedOf(obj(configMap(data)));
  ASSERT_TRUE(t.tracked);
  std::string y = yamlOf(t);
  auto back = parseYaml(y);
  ASSERT_TRUE(back.ok()) << y;
  EXPECT_EQ(*back, t.form) << y;
  // The new map alters "yes" and drops the other keys. `before` must still hold the whole old
  // form, not just the parts that differ.
  auto before = specChange("0123456789abcdef", obj(configMap(data)), obj(configMap({{"yes", "no"}})));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(*parseYaml(before->before), t.form);
  EXPECT_EQ(fingerprint(t).size(), 16u);
  // The second digest comes from an object built afresh, so it has to depend on content alone.
  EXPECT_EQ(fingerprint(t), fingerprint(trackedOf(obj(configMap(data)))));
}

// Null `owners` leaves ownerReferences out, which gives a pod without a controller.
Json pod(Json status, Json owners = Json()) {
  Json p = {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", "p"}, {"namespace", "shop"}}}, {"status", status}};
  if (!owners.is_null()) p["metadata"]["ownerReferences"] = owners;
  return p;
}

TEST(Detect, PodAndNodeStatusWording) {
  Json ready = {{"phase", "Running"}, {"conditions", {{{"type", "Ready"}, {"status", "True"}}}}};
  Json crashed = ready;
  // The terminated state gives an exit code but no reason, and the row expects the word "Error" in
  // its place.
  crashed["containerStatuses"] = {{{"name", "api"}, {"restartCount", 3},
                                    {"lastState", {{"terminated", {{"exitCode", 1}}}}}}};
  // ContainerCreating is part of a normal start and yields nothing; ErrImagePull means failure and
  // yields a warning.
  Json waiting = {{"containerStatuses", {{{"name", "web"}, {"state", {{"waiting", {{"reason", "ContainerCreating"}}}}}}}}};
  Json pull = {{"containerStatuses", {{{"name", "web"}, {"state", {{"waiting", {{"reason", "ErrImagePull"}}}}}}}}};
  struct Case {
    const char* what;
    Json a, b;
    Lines want;
    bool warning;
  } cases[] = {
      {"pending to running", {{"phase", "Pending"}}, ready, {"phase Pending → Running", "became ready"}, false},
      {"phase unset", Json::object(), {{"phase", "Pending"}}, {"phase none → Pending"}, false},
      {"restart", ready, crashed, {"container api restarted (3): Error, exit code 1"}, true},
      {"bad waiting", waiting, pull, {"container web: ErrImagePull"}, true},
      {"creating is fine", Json::object(), waiting, {}, false},
      {"failed", ready, {{"phase", "Failed"}}, {"phase Running → Failed"}, true},
  };
  for (const auto& c : cases) {
    auto got = podChanges("0123456789abcdef", obj(pod(c.a)), obj(pod(c.b)));
    // An empty `want` means no Change at all, so the row's warning flag is not looked at.
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << c.what;
      continue;
    }
    // The lines of one update share a single Change, as in "pending to running" with its phase and
    // readiness lines. The assertion must stop the test here because got[0] is read next.
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].summary, c.want) << c.what;
    EXPECT_EQ(got[0].warning, c.warning) << c.what;
    EXPECT_EQ(got[0].type, "status");
  }
  EXPECT_TRUE(hasController(obj(pod(ready, {{{"kind", "ReplicaSet"}, {"controller", true}}}))));
  EXPECT_FALSE(hasController(obj(pod(ready, {{{"kind", "ReplicaSet"}}}))));

  // Readiness is passed as text because a node condition has three states: True, False and
  // Unknown.
  auto node = [](const char* ready, bool cordoned) {
    return obj(Json{{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", "n1"}}},
                    {"spec", {{"unschedulable", cordoned}}},
                    {"status", {{"conditions", {{{"type", "Ready"}, {"status", ready}}}}}}});
  };
  // Unknown is what the control plane sets once a node's kubelet stops reporting, hence its own
  // wording and the warning.
  auto gone = nodeChanges("0123456789abcdef", node("True", false), node("Unknown", false));
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].summary, Lines{"stopped reporting (unreachable)"});
  EXPECT_TRUE(gone[0].warning);
  auto cordon = nodeChanges("0123456789abcdef", node("True", false), node("True", true));
  ASSERT_EQ(cordon.size(), 1u);
  EXPECT_EQ(cordon[0].summary, Lines{"cordoned"});
  EXPECT_FALSE(cordon[0].warning);
  // A node cordoned on both sides gives nothing: the transition is reported, not the state.
  EXPECT_TRUE(nodeChanges("0123456789abcdef", node("True", true), node("True", true)).empty());
}

TEST(Detect, ActorIsTheLatestNonStatusManager) {
  // The 12:00 entry is the newest but wrote the status, so it is passed over. Two entries share
  // 11:00, and the first listed wins; a later one would have to be strictly newer.
  auto o = KubeObject::parse(R"({"kind":"Deployment","apiVersion":"apps/v1","metadata":{"name":"w","managedFields":[
    {"manager":"kubectl-create","operation":"Update","time":"2026-12-15T10:00:00Z"},
    {"manager":"kube-controller-manager","operation":"Update","time":"2026-12-15T12:00:00Z","subresource":"status"},
    {"manager":"kubectl-edit","operation":"Update","time":"2026-12-15T11:00:00Z"},
    {"manager":"later-same-time","operation":"Update","time":"2026-12-15T11:00:00Z"}]}})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(actorOf(*o), "kubectl-edit");
  EXPECT_EQ(o->lastManagedTime(), "2026-12-15T11:00:00Z");
  // The object's text leaves managedFields out, although the actor and time taken from them can
  // still be read.
  EXPECT_EQ(o->text().find("managedFields"), std::string::npos);
}

}  // namespace
}  // namespace tw
