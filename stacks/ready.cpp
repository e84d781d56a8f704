// Readiness waits on applied objects, and their deletion.
#include <algorithm>
#include <map>
#include <set>

#include "platform/base/encoding.h"
#include "platform/kube/client.h"
#include "platform/kube/discovery.h"
#include "stacks/stacks.h"

namespace tw {

namespace {

// Decides when applied objects are ready, waits for them, and deletes them again. waitReady polls
// its references through objectReady, which answers at once for most built-in kinds and otherwise
// reads the object and hands its JSON to readiness. The answer is a pair: ready or not, and the
// reason when not, which waitReady logs and puts in its time-out error. deleteObjects walks such a
// list backwards.
constexpr std::chrono::seconds kPollPause{3};
// How long an object without a usable status is waited for. The comparison is strict: at exactly
// 120 seconds it is still pending.
constexpr std::chrono::seconds kOperatorGrace{120};

// The empty name is the core group, whose apiVersion is plain "v1". Adding a group here makes its
// kinds count as ready without a read, unless alwaysWaitedKinds names them.
const std::set<std::string, std::less<>>& builtinAPIGroups() {
  static const std::set<std::string, std::less<>> groups = {
      "",           "apps",           "batch",       "rbac.authorization.k8s.io",    "networking.k8s.io",
      "policy",     "storage.k8s.io", "autoscaling", "admissionregistration.k8s.io", "apiextensions.k8s.io",
      "scheduling.k8s.io", "coordination.k8s.io", "discovery.k8s.io", "apiregistration.k8s.io",
      "certificates.k8s.io"};
  return groups;
}

// These kinds are read even though their groups are built in. They are matched by kind alone.
const std::set<std::string, std::less<>>& alwaysWaitedKinds() {
  static const std::set<std::string, std::less<>> kinds = {"Deployment", "StatefulSet", "DaemonSet",
                                                           "CustomResourceDefinition", "Job"};
  return kinds;
}

// Follows the keys down and returns null as soon as one is missing or its parent is no object. The
// pointer refers into o and must not outlive it.
const Json* at(const Json& o, std::initializer_list<const char*> path) {
  const Json* v = &o;
  for (const char* k : path) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(k);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

// A missing or non-numeric count is 0.
int64_t num(const Json& o, std::initializer_list<const char*> path) {
  const Json* v = at(o, path);
  if (!v || !v->is_number()) return 0;
  if (v->is_number_float()) return static_cast<int64_t>(v->get<double>());
  // Unsigned values above the signed maximum are capped, so they cannot turn negative.
  if (v->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), INT64_MAX));
  return v->get<int64_t>();
}

// A missing value and one that is not text both read as empty.
std::string text(const Json& o, std::initializer_list<const char*> path) {
  const Json* v = at(o, path);
  return v && v->is_string() ? v->get<std::string>() : "";
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string counts(int64_t have, int64_t want) { return std::to_string(have) + "/" + std::to_string(want) + " ready"; }

}  // namespace

// The first condition of the given type decides, even if its status is missing or not text; the
// result is then empty, as for an absent condition. Entries that are no objects are passed over.
std::string cond(const Json& object, std::string_view type) {
  const Json* conds = at(object, {"status", "conditions"});
  if (!conds || !conds->is_array()) return "";
  for (const auto& c : *conds) {
    if (!c.is_object()) continue;
    auto t = c.find("type");
    if (t == c.end() || !t->is_string() || t->get_ref<const std::string&>() != type) continue;
    auto s = c.find("status");
    return s != c.end() && s->is_string() ? s->get<std::string>() : "";
  }
  return "";
}

std::pair<bool, std::string> readiness(const Json& object, std::chrono::nanoseconds since) {
  int64_t generation = num(object, {"metadata", "generation"});
  int64_t observed = num(object, {"status", "observedGeneration"});
  // Counts in the status belong to the observed generation, so this must come before they are
  // looked at: with generation 4 and observed 3 they describe the previous spec. If either number
  // is absent the check is left out.
  if (generation > 0 && observed > 0 && observed < generation) return {false, "being updated"};
  std::string kind = text(object, {"kind"});
  if (kind == "Job") {
    // A failed job also ends the wait, since it would otherwise be polled until the time-out.
    if (num(object, {"status", "succeeded"}) > 0 || cond(object, "Failed") == "True") return {true, ""};
    return {false, "running"};
  }
  if (kind == "DaemonSet") {
    int64_t desired = num(object, {"status", "desiredNumberScheduled"});
    int64_t ready = num(object, {"status", "numberReady"});
    if (ready >= desired && num(object, {"status", "updatedNumberScheduled"}) >= desired) return {true, ""};
    return {false, counts(ready, desired)};
  }
  if (kind == "Deployment" || kind == "StatefulSet") {
    const Json* replicas = at(object, {"spec", "replicas"});
    // An absent replicas field means one, as in Kubernetes, while an explicit 0 means none. num
    // alone would give 0 for both.
    int64_t wanted = replicas && replicas->is_number() ? num(object, {"spec", "replicas"}) : 1;
    int64_t have = num(object, {"status", kind == "Deployment" ? "availableReplicas" : "readyReplicas"});
    // Updated replicas are required as well, so the reason can read "2/2 ready" while old pods are
    // still being replaced.
    if (have >= wanted && num(object, {"status", "updatedReplicas"}) >= wanted) return {true, ""};
    return {false, counts(have, wanted)};
  }
  if (kind == "CustomResourceDefinition") {
    if (cond(object, "Established") == "True") return {true, ""};
    return {false, "not established yet"};
  }
  const Json* status = at(object, {"status"});
  if (status && status->is_object() && !status->empty()) {
    // The Ready condition outranks health, and health outranks phase. An empty result means there
    // is no such condition to go by, and the next sign is tried.
    std::string ready = cond(object, "Ready");
    if (!ready.empty()) return {ready == "True", ready == "True" ? "" : "not ready"};
    if (std::string health = text(object, {"status", "health"}); !health.empty()) {
      health = lower(health);
      if (health == "green" || health == "yellow") return {true, ""};
      return {false, "health " + health};
    }
    if (std::string phase = text(object, {"status", "phase"}); !phase.empty()) {
      static const std::set<std::string, std::less<>> good = {"bound",   "ready",     "active",   "healthy",
                                                              "running", "available", "succeeded"};
      if (good.count(lower(phase))) return {true, ""};
      // The phase is compared in lower case but reported as the object spells it.
      return {false, phase};
    }
    // A status with none of these signs still shows that something has written it, and that is
    // enough.
    return {true, ""};
  }
  if (since > kOperatorGrace) return {true, ""};
  return {false, "waiting for its operator"};
}

std::pair<bool, std::string> Stacks::objectReady(const CallContext& ctx, const Conn& c, std::chrono::nanoseconds since,
                                                 const std::string& apiVersion, const std::string& kind,
                                                 const std::string& ns, const std::string& name) {
  auto [group, version] = kube::splitAPIVersion(apiVersion);
  if (builtinAPIGroups().count(group) && !alwaysWaitedKinds().count(kind)) return {true, ""};
  auto m = c.mapper->mapping(ctx, {group, version, kind});
  // A definition applied moments ago may not be served yet, so this is a reason to keep polling
  // and not an error.
  if (!m) return {false, "its kind is not served yet"};
  auto o = c.dyn->get(ctx, m->resource, ns, name);
  // A failed read also counts as not ready; waitReady tries again on its next pass.
  if (!o) return {false, friendlyError(o.error())};
  auto j = o->toJson();
  if (!j) return {false, j.error().text()};
  return readiness(*j, since);
}

Status Stacks::waitReady(const CallContext& ctx, const JobPtr& job, const Conn& c, const std::vector<ObjectRef>& refs,
                         std::chrono::nanoseconds timeout) {
  // The reads are bounded by the time-out; the passes are timed on the service's clock.
  CallContext reads = ctx.withTimeout(timeout);
  const auto start = clk().steady();
  const auto end = start + timeout;
  // The last reason logged for each index in refs. A line is written only when the reason changes,
  // not on each pass.
  std::map<size_t, std::string> logged;
  std::vector<std::string> pending;
  for (;;) {
    pending.clear();
    for (size_t i = 0; i < refs.size(); ++i) {
      const ObjectRef& r = refs[i];
      auto [ready, reason] = objectReady(reads, c, clk().steady() - start, r.apiVersion, r.kind, r.ns, r.name);
      if (ready) continue;
      pending.push_back(r.String() + ": " + reason);
      auto it = logged.find(i);
      if (it == logged.end() || it->second != reason) {
        logf(job, "Waiting for %s: %s", r.shortForm(), reason);
        logged[i] = reason;
      }
    }
    // An empty list is ready on the first pass. Success is tested before cancellation, so a
    // finished wait is not reported as cancelled.
    if (pending.empty()) return Ok();
    if (ctx.cancelled()) return ctx.err();
    auto now = clk().steady();
    if (now >= end || reads.cancelled()) break;
    // The last pause is cut to the time left: with one second to go it sleeps one second, not
    // three.
    if (!clk().sleep(reads, std::min<std::chrono::nanoseconds>(kPollPause, end - now))) break;
    // No pass is made at the deadline itself. With a one-minute limit the last one starts at 57
    // seconds if the reads take no time.
    if (clk().steady() >= end) break;
  }
  // The sleep also ends when the caller cancels, and that must not be reported as a time-out.
  if (ctx.cancelled()) return ctx.err();
  std::string joined;
  for (const auto& p : pending) joined += (joined.empty() ? "" : "; ") + p;
  return Err("not ready after " + formatDuration(timeout) + ": " + joined);
}

Status Stacks::deleteObjects(const CallContext& ctx, const JobPtr& job, const Conn& c,
                             const std::vector<ObjectRef>& refs) {
  // The reverse of the list's order, so what was listed later goes before what it may depend on.
  for (auto it = refs.rbegin(); it != refs.rend(); ++it) {
    const ObjectRef& r = *it;
    if (r.kind == "CustomResourceDefinition") {
      logf(job, "Keeping %s: deleting it would delete every object of its kind", r.String());
      continue;
    }
    if (r.kind == "Namespace") {
      logf(job, "Keeping %s", r.String());
      continue;
    }
    auto [group, version] = kube::splitAPIVersion(r.apiVersion);
    auto m = c.mapper->mapping(ctx, {group, version, r.kind});
    // A kind that cannot be mapped is logged and skipped, so the remaining objects are still
    // deleted.
    if (!m) {
      logf(job, "Skipping %s: %v", r.String(), m.error());
      continue;
    }
    // With background propagation the server removes the object first and its dependents
    // afterwards, so this does not wait for them.
    auto st = c.dyn->remove(ctx, m->resource, r.ns, r.name, {.propagationPolicy = "Background"});
    if (!st) {
      // An object already gone is passed over without a log line, which lets the deletion be
      // repeated.
      if (kube::isNotFound(st.error())) continue;
      // The first other failure ends the walk; entries nearer the start of refs are left in place.
      return wrap(r.String(), st.error());
    }
    logf(job, "%s deleted", r.shortForm());
  }
  return Ok();
}

}  // namespace tw
