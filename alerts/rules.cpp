/*
 * Turns the current state of one Kubernetes object into a list of alerts. evaluate settles the
 * object's kind, fills a Builder with its identity and hands the status to the rules for that
 * kind, which append alerts through Builder::add. The JSON helpers treat missing or wrongly typed
 * values as empty, so an incomplete status gives fewer alerts and not an error. Nothing is kept
 * between calls and the time is passed in, so equal input gives equal output. The since field
 * stays unset for the caller to fill.
 */
#include "alerts/rules.h"

#include "core/search.h"
#include "history/timeline.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

// Missing keys and non-objects give a shared null, so lookups can be nested without checks.
// Otherwise the reference points into j and must not outlive it.
const Json& at(const Json& j, const char* key) {
  static const Json null;
  if (!j.is_object()) return null;
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}
std::string str(const Json& j, const char* key) {
  const Json& v = at(j, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}
// Strings and fractions count as 0, just like a missing key.
int64_t num(const Json& j, const char* key) {
  const Json& v = at(j, key);
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}

// Keeps references to the cluster strings and a pointer to the result, so it must not outlive the
// evaluate call that made it.
struct Builder {
  const std::string& cluster;
  const std::string& clusterName;
  std::string kind, ns, name;
  std::vector<Alert>* out;

  void add(std::string container, std::string reason, std::string_view message, const char* severity) {
    Alert a;
    // Built before container and reason are moved from below. The message is left out, so a
    // growing restart count changes the text but not the alert's identity.
    a.id = cluster + "|" + kind + "|" + ns + "|" + name + "|" + container + "|" + reason;
    a.cluster = cluster;
    a.clusterName = clusterName;
    a.kind = kind;
    a.ns = ns;
    a.name = name;
    a.container = std::move(container);
    a.reason = std::move(reason);
    a.message = trimCut(message, 300);
    a.severity = severity;
    out->push_back(std::move(a));
  }
};

void nodeRules(Builder& b, const Json& status) {
  const Json& conds = at(status, "conditions");
  if (!conds.is_array()) return;
  for (const auto& c : conds) {
    const std::string type = str(c, "type"), st = str(c, "status");
    // Ready is bad unless it is True, so a missing status counts as NotReady. The pressure
    // conditions work the other way round and are bad only when True.
    if (type == "Ready" && st != "True") {
      b.add("", st == "Unknown" ? "NodeUnreachable" : "NotReady", str(c, "message"), "critical");
    } else if ((type == "MemoryPressure" || type == "DiskPressure" || type == "PIDPressure") && st == "True") {
      b.add("", type, str(c, "message"), "warning");
    }
  }
}

void deploymentRules(Builder& b, const Json& status) {
  const Json& conds = at(status, "conditions");
  if (!conds.is_array()) return;
  for (const auto& c : conds) {
    const std::string type = str(c, "type"), st = str(c, "status");
    if (type == "Progressing" && st == "False" && str(c, "reason") == "ProgressDeadlineExceeded")
      b.add("", "RolloutStuck", str(c, "message"), "critical");
    else if (type == "ReplicaFailure" && st == "True")
      b.add("", "ReplicaFailure", str(c, "message"), "warning");
  }
}

// A missing or unreadable stamp gives false, so an object of unknown age never counts as old.
bool before(const std::string& stamp, SysTime limit) {
  auto t = parseRFC3339(stamp);
  return t && *t < limit;
}

void containerRules(Builder& b, const Json& cs, SysTime now) {
  if (!cs.is_array()) return;
  for (const auto& c : cs) {
    const std::string name = str(c, "name");
    const int64_t restarts = num(c, "restartCount");
    const Json& waiting = at(at(c, "state"), "waiting");
    const Json& lastTerm = at(at(c, "lastState"), "terminated");
    const std::string wr = str(waiting, "reason");
    // A harmless waiting reason such as ContainerCreating falls through to the branch below, where
    // a recent OOM kill can still be reported.
    if (waiting.is_object() && badWaitingReason(wr)) {
      if (wr == "CrashLoopBackOff" && lastTerm.is_object()) {
        const std::string tr = str(lastTerm, "reason");
        // Uses the same reason, and so the same id, as the warning below. A container that goes
        // from one OOM kill to a loop changes severity, not identity.
        if (tr == "OOMKilled") {
          b.add(name, "OOMKilled",
                "container " + name + " ran out of memory and keeps restarting (" + std::to_string(restarts) +
                    " restarts)",
                "critical");
        } else {
          b.add(name, "CrashLoopBackOff",
                "container " + name + " exited with code " + std::to_string(num(lastTerm, "exitCode")) + " (" +
                    (tr.empty() ? "Error" : tr) + "), " + std::to_string(restarts) + " restarts",
                "critical");
        }
      } else {
        b.add(name, wr, str(waiting, "message"), "critical");
      }
    } else if (lastTerm.is_object() && str(lastTerm, "reason") == "OOMKilled") {
      auto finished = parseRFC3339(str(lastTerm, "finishedAt"));
      // Strictly less than 15 minutes: at 20:00 a kill at 19:50 still warns, one at 19:45 no
      // longer does.
      if (finished && now - *finished < 15min)
        b.add(name, "OOMKilled", "container " + name + " was killed for using too much memory and restarted",
              "warning");
    }
  }
}

void podRules(Builder& b, const kube::KubeObject& o, SysTime now) {
  // The text search spares a second parse of the object for the pods that are not going.
  if (o.text().find("\"deletionTimestamp\"") != std::string::npos && o.raw({"metadata", "deletionTimestamp"}))
    return;
  Json status = o.field({"status"}).value_or(Json::object());
  containerRules(b, at(status, "initContainerStatuses"), now);
  containerRules(b, at(status, "containerStatuses"), now);
  const std::string phase = str(status, "phase");
  if (phase == "Failed") {
    // One owner of kind Job is enough to suppress the alert for a failed pod.
    bool byJob = false;
    if (auto refs = o.field({"metadata", "ownerReferences"}); refs && refs->is_array())
      for (const auto& r : *refs) byJob = byJob || str(r, "kind") == "Job";
    if (!byJob) {
      std::string msg = str(status, "message");
      b.add("", "Failed", msg.empty() ? str(status, "reason") : msg, "critical");
    }
  }
  // Strict as well: at 20:00:00 a pod created at 19:58:00 is exactly at the limit and raises
  // nothing yet.
  if (phase == "Pending" && before(o.string({"metadata", "creationTimestamp"}).value_or(""), now - 2min)) {
    const Json& conds = at(status, "conditions");
    if (conds.is_array())
      for (const auto& c : conds)
        if (str(c, "type") == "PodScheduled" && str(c, "status") == "False" && str(c, "reason") == "Unschedulable")
          b.add("", "Unschedulable", str(c, "message"), "warning");
  }
}

}  // namespace

std::string trimCut(std::string_view s, size_t max) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  // Text of only white space ends here, as the length computed below needs a first and last
  // visible character.
  if (b == std::string_view::npos) return {};
  s = s.substr(b, s.find_last_not_of(ws) - b + 1);
  if (s.size() <= max) return std::string(s);
  // The "…" comes on top of max, so the result can be up to three bytes longer than max.
  return std::string(cutUTF8(s, max)) + "…";
}

// Keys keep the order in which they are set. An empty container or message is left out instead of
// being written as an empty string.
void to_json(OrderedJson& j, const Alert& a) {
  j = OrderedJson::object();
  j["id"] = a.id;
  j["cluster"] = a.cluster;
  j["clusterName"] = a.clusterName;
  j["kind"] = a.kind;
  j["namespace"] = a.ns;
  j["name"] = a.name;
  if (!a.container.empty()) j["container"] = a.container;
  j["reason"] = a.reason;
  if (!a.message.empty()) j["message"] = a.message;
  j["severity"] = a.severity;
  j["since"] = formatLocalRFC3339(a.since, true);
}

Evaluation evaluate(const std::string& cluster, const std::string& clusterName, const kube::KubeObject& o,
                    SysTime now, std::string_view kindHint) {
  Evaluation e;
  std::string kind = o.kind().empty() ? std::string(kindHint) : o.kind();
  // The empty prefix tells the caller that the kind is unknown, whereas a healthy object has a
  // prefix and no alerts.
  if (kind != "Pod" && kind != "Deployment" && kind != "Node") return e;
  e.kind = kind;
  Builder b{cluster, clusterName, kind, kind == "Node" ? std::string() : o.namespace_(), o.name(), &e.alerts};
  // The closing bar keeps names apart: the prefix for "web" does not match the ids of "web-2".
  e.prefix = cluster + "|" + kind + "|" + b.ns + "|" + b.name + "|";
  if (kind == "Pod") {
    podRules(b, o, now);
  } else {
    Json status = o.field({"status"}).value_or(Json::object());
    if (kind == "Node") nodeRules(b, status);
    else deploymentRules(b, status);
  }
  return e;
}

}  // namespace tw
