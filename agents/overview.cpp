/*
 * Builds the cluster overview from a run of list calls and turns it into JSON. clusterOverview
 * reduces the pods to small podFacts records while their list is being read, then makes one pass
 * over those records to count pods by namespace, status and node and to pick out frequent
 * restarts. nodeOf, notReady and warnings each shape one further kind of object into rows or
 * lines. A failed list of nodes, pods or namespaces ends the whole call, while notReady and
 * warnings return without adding anything.
 */
#include "agents/overview.h"

#include <simdjson.h>

#include <algorithm>
#include <mutex>

#include "core/search.h"
#include "platform/kube/quantity.h"

namespace tw {

namespace {

using simdjson::dom::element;

constexpr size_t kMaxRestarting = 30;
constexpr size_t kMaxWarnings = 25;
constexpr int64_t kRestartsListed = 5;
constexpr size_t kMessageBytes = 160;
const std::string kRolePrefix = "node-role.kubernetes.io/";

// What the overview keeps of one pod.
struct podFacts {
  std::string ns, name, node, reason;
  bool done = false;  // Succeeded or Failed
  // Summed over the regular containers' statuses; init containers are not counted.
  int64_t restarts = 0;
};

// A missing key and a value that is not a string both give an empty view. The view points into the
// parser's buffers, so it must be copied before that parser reads another document.
std::string_view str(element e, const char* key) {
  std::string_view out;
  if (e[key].get_string().get(out) != simdjson::SUCCESS) return {};
  return out;
}

podFacts readPod(std::string_view text) {
  podFacts f;
  // One parser per thread reuses its buffers from pod to pod, and calls on different threads never
  // share one. What is kept from root is copied into f before the next parse overwrites it.
  thread_local simdjson::dom::parser parser;
  element root;
  // The list reader leaves padding after each item, so it is read where it lies.
  if (parser.parse(text.data(), text.size(), false).get(root) == simdjson::SUCCESS) {
    element md, spec, status;
    if (root["metadata"].get(md) == simdjson::SUCCESS) {
      f.ns = str(md, "namespace");
      f.name = str(md, "name");
    }
    if (root["spec"].get(spec) == simdjson::SUCCESS) f.node = str(spec, "nodeName");
    if (root["status"].get(status) == simdjson::SUCCESS) {
      std::string_view phase = str(status, "phase");
      f.done = phase == "Succeeded" || phase == "Failed";
      simdjson::dom::array list;
      if (status["containerStatuses"].get(list) == simdjson::SUCCESS) {
        for (element cs : list) {
          int64_t n = 0;
          if (cs["restartCount"].get_int64().get(n) == simdjson::SUCCESS) f.restarts += n;
        }
      }
    }
  }
  auto pod = podOf(text);
  f.reason = pod ? podReason(*pod).first : "Unknown";
  return f;
}

std::string trimmed(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // Leaving here on an all-blank string means the search for the last character below always finds
  // one. For "  ab " the first is at 2 and the last at 3, so the length is 2.
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string clip(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // The limit is in bytes and the ellipsis comes on top of it: 200 letters with a max of 160 give
  // 160 letters and the mark.
  return std::string(cutUTF8(s, max)) + "…";
}

OverviewNode nodeOf(const kube::KubeObject& n) {
  OverviewNode out;
  out.name = n.name();
  // Stays false when no Ready condition is found, so a node that reports none is NotReady.
  bool ready = false;
  if (auto conds = n.field({"status", "conditions"}); conds && conds->is_array()) {
    for (const auto& c : *conds) {
      // With a Json default, value() returns whatever type is there; a string default would throw
      // on a value that is not a string.
      if (!c.is_object() || c.value("type", Json()) != "Ready") continue;
      ready = c.value("status", Json()) == "True";
      break;
    }
  }
  out.state = ready ? "Ready" : "NotReady";
  if (n.boolean({"spec", "unschedulable"}).value_or(false)) out.state += ", cordoned";
  for (const auto& [key, value] : n.labels()) {
    // The longer-than test skips a label that is only the prefix, which would add an empty role.
    if (key.size() > kRolePrefix.size() && key.compare(0, kRolePrefix.size(), kRolePrefix) == 0)
      out.roles += (out.roles.empty() ? "" : " ") + key.substr(kRolePrefix.size());
  }
  auto cpu = kube::Quantity::parse(n.string({"status", "allocatable", "cpu"}).value_or("0"));
  out.cpu = cpu ? cpu->text() : "0";
  auto mem = kube::Quantity::parse(n.string({"status", "allocatable", "memory"}).value_or("0"));
  out.memory = kube::bytesStr(mem ? mem->value() : 0);
  return out;
}

// The lines of the workloads of one kind that are not fully ready; nothing when the
// kind cannot be listed.
void notReady(const CallContext& ctx, kube::Client& cs, const kube::GVR& gvr, const char* word,
              std::vector<std::string>& out) {
  auto list = cs.list(ctx, gvr, "");
  if (!list) return;
  const bool daemon = gvr.resource == "daemonsets";
  for (const auto& o : list->items) {
    int64_t ready, want;
    if (daemon) {
      ready = o.integer({"status", "numberReady"}).value_or(0);
      want = o.integer({"status", "desiredNumberScheduled"}).value_or(0);
    } else {
      ready = o.integer({"status", "readyReplicas"}).value_or(0);
      // Kubernetes takes an absent spec.replicas as 1, so a Deployment without a status reads 0/1.
      // A workload scaled to 0 is not listed, as 0 < 0 is false.
      want = o.integer({"spec", "replicas"}).value_or(1);
    }
    if (ready < want)
      out.push_back(std::string(word) + " " + o.namespace_() + "/" + o.name() + ": " + std::to_string(ready) + "/" +
                    std::to_string(want) + " ready");
  }
}

// Missing, empty and unparseable times all give nullopt, which lets warnings fall through to its
// next field.
std::optional<SysTime> timeAt(const kube::KubeObject& o, const kube::FieldPath& path) {
  auto s = o.string(path);
  if (!s || s->empty()) return std::nullopt;
  auto t = parseRFC3339(*s);
  if (!t) return std::nullopt;
  return *t;
}

void warnings(const CallContext& ctx, kube::Client& cs, SysTime now, Overview& o) {
  auto list = cs.list(ctx, {"", "v1", "events"}, "", {.fieldSelector = "type=Warning"});
  if (!list) return;
  // These pointers lead into list->items, which must not be resized or moved from while they are
  // in use.
  std::vector<std::pair<SysTime, const kube::KubeObject*>> events;
  events.reserve(list->items.size());
  for (const auto& e : list->items) {
    auto t = timeAt(e, {"lastTimestamp"});
    if (!t) t = timeAt(e, {"eventTime"});
    if (!t) t = timeAt(e, {"metadata", "creationTimestamp"});
    events.emplace_back(t.value_or(SysTime{}), &e);
  }
  // Newest first lets the loop stop at the first event that is too old and makes the cap keep the
  // latest ones. Events with equal times stay in list order.
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const SysTime since = now - std::chrono::hours(1);
  for (const auto& [t, e] : events) {
    // An event exactly one hour old still counts.
    if (t < since) break;
    if (o.warningsLastHour.size() >= kMaxWarnings) {
      // The loop goes on past the cap so the rest of the hour is counted: 40 events give 25 lines
      // and 15 more.
      o.moreWarnings++;
      continue;
    }
    o.warningsLastHour.push_back(e->namespace_() + " " + e->string({"involvedObject", "kind"}).value_or("") + "/" +
                                 e->string({"involvedObject", "name"}).value_or("") + " " +
                                 e->string({"reason"}).value_or("") + ": " +
                                 clip(trimmed(e->string({"message"}).value_or("")), kMessageBytes));
  }
}

}  // namespace

void to_json(OrderedJson& j, const OverviewNode& n) {
  // OrderedJson keeps the order of insertion, so the order of these assignments is the order of
  // the keys in the text.
  j = OrderedJson::object();
  j["name"] = n.name;
  j["state"] = n.state;
  if (!n.roles.empty()) j["roles"] = n.roles;
  j["cpu"] = n.cpu;
  j["memory"] = n.memory;
  j["pods"] = n.pods;
}

void to_json(OrderedJson& j, const OverviewNamespace& n) {
  j = OrderedJson::object();
  j["name"] = n.name;
  j["pods"] = n.pods;
  if (!n.byStatus.empty()) j["byStatus"] = OrderedJson(n.byStatus);
}

void to_json(OrderedJson& j, const Overview& o) {
  j = OrderedJson::object();
  if (!o.version.empty()) j["version"] = o.version;
  j["nodes"] = OrderedJson(o.nodes);
  j["namespaces"] = OrderedJson(o.namespaces);
  if (!o.workloadsNotReady.empty()) j["workloadsNotReady"] = o.workloadsNotReady;
  if (!o.podsRestarting.empty()) j["podsRestarting"] = o.podsRestarting;
  if (!o.warningsLastHour.empty()) j["warningsLastHour"] = o.warningsLastHour;
  if (o.moreWarnings) j["moreWarnings"] = o.moreWarnings;
}

Result<Overview> clusterOverview(const CallContext& ctx, kube::Client& cs, SysTime now) {
  Overview o;
  if (auto v = cs.serverVersion(ctx)) o.version = v->gitVersion;

  TW_ASSIGN(kube::ObjectList nodes, cs.list(ctx, {"", "v1", "nodes"}, ""));
  std::mutex mu;
  std::vector<podFacts> pods;
  kube::ListOptions opts;
  opts.onItems = [&](size_t first, const std::vector<std::string_view>& texts) -> Status {
    std::vector<podFacts> part;
    part.reserve(texts.size());
    for (auto t : texts) part.push_back(readPod(t));
    // The batch is parsed before the lock is taken, so only the storing waits for other batches.
    std::lock_guard lk(mu);
    // first is the batch's place in the whole list. Growing to fit, rather than appending, keeps
    // list order even if batches finish out of order: three pods at 500 need 503 slots, and
    // earlier batches fill the gap.
    if (pods.size() < first + part.size()) pods.resize(first + part.size());
    std::move(part.begin(), part.end(), pods.begin() + static_cast<ptrdiff_t>(first));
    return Ok();
  };
  TW_ASSIGN(kube::ObjectList podList, cs.list(ctx, {"", "v1", "pods"}, "", opts));
  // A client that hands back the items instead of passing them on.
  for (const auto& p : podList.items) pods.push_back(readPod(p.text()));
  TW_ASSIGN(kube::ObjectList namespaces, cs.list(ctx, {"", "v1", "namespaces"}, ""));

  std::map<std::string, OverviewNamespace> byName;
  // Seeding the map keeps namespaces without pods in the result, with a count of 0.
  for (const auto& n : namespaces.items) byName[n.name()].name = n.name();
  std::map<std::string, int64_t> onNode;
  for (const auto& p : pods) {
    // Unscheduled and finished pods take no place on a node, yet they still count in their
    // namespace below.
    if (!p.node.empty() && !p.done) onNode[p.node]++;
    auto& ns = byName[p.ns];
    ns.name = p.ns;
    ns.pods++;
    ns.byStatus[p.reason]++;
    // The pods kept are the first ones in list order, not those with the highest counts; past the
    // cap they are dropped from this list only.
    if (p.restarts >= kRestartsListed && o.podsRestarting.size() < kMaxRestarting)
      o.podsRestarting.push_back(p.ns + "/" + p.name + ": " + std::to_string(p.restarts) + " restarts, " + p.reason);
  }
  for (const auto& n : nodes.items) {
    OverviewNode node = nodeOf(n);
    if (auto it = onNode.find(node.name); it != onNode.end()) node.pods = it->second;
    o.nodes.push_back(std::move(node));
  }
  for (auto& [name, ns] : byName) o.namespaces.push_back(std::move(ns));

  notReady(ctx, cs, {"apps", "v1", "deployments"}, "deployment", o.workloadsNotReady);
  notReady(ctx, cs, {"apps", "v1", "statefulsets"}, "statefulset", o.workloadsNotReady);
  notReady(ctx, cs, {"apps", "v1", "daemonsets"}, "daemonset", o.workloadsNotReady);
  warnings(ctx, cs, now, o);
  return o;
}

}  // namespace tw
