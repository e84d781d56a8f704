// The agents service: the one way outside AI agents (through the local agent server)
// and the built-in assistant reach the clusters. It runs the agent tools through one
// dispatcher, checks each call against the caller's sharing policy, hands the write
// tools to the approvals (`propose`) and keeps the activity log.
//
//   Agents agents(kube, clusters, comparer, timeline, [&] { showMainWindow(); });
//   agents.publish = [&] { /* broadcast "agents:approvals", then "agents:activity" */ };
//   auto text = agents.callTool(ctx, "claude-code", "list_resources", R"({"cluster":…})");
//   auto r = agents.dispatch(ctx, "Tarnwick assistant", "get_logs", args, agents.assistantPolicy());
//
// Locks: `mu` guards the activity log only for short copies; it is never held while
// `publish` or `notify` run, nor across a tool run. Settings reads take the registry's
// lock for their own duration.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agents/tools.h"
#include "alerts/runbooks.h"
#include "core/clusters.h"
#include "core/kube.h"
#include "history/compare.h"
#include "history/timeline.h"
#include "platform/base/clock.h"
#include "platform/shell/bridge.h"

namespace tw {

// Who may read and who may change which cluster, made afresh for each call.
struct toolPolicy {
  std::string caller;  // "mcp" or "assistant"
  std::function<bool(const std::string& id)> shared;
  std::function<bool(const std::string& id)> canWrite;
  std::string notSharedText;
  std::string readOnlyText;
};

// What a tool gives back: its text, the outcome it set for the activity log ("" unless
// a write tool set one) and its error. With an error the text is not used.
struct toolResult {
  std::string text{};
  std::string outcome{};
  std::optional<Error> error{};
  bool ok() const { return !error.has_value(); }
};

// The error an unknown tool's error wraps ("unknown tool").
const Error& errUnknownTool();
bool isUnknownTool(const Error& e);

// The canonical kind name of a kind, plural or short name ("deploy" → "Deployment");
// unknown texts come back unchanged.
std::string canonicalKind(std::string_view text);

// One entry of the activity log.
struct AgentActivity {
  std::string time{};  // RFC 3339, set by record
  std::string client{};
  std::string tool{};
  std::string cluster{};  // display name; omitted when empty
  std::string detail{};   // omitted when empty
  std::string outcome{};  // "ok", "error", "approved", "rejected", "expired"
};
void to_json(OrderedJson& j, const AgentActivity& a);

// A resource a kind text led to on one cluster.
struct resolvedKind {
  std::string group, version, resource;
  bool namespaced = false;
  GVR gvr() const { return {group, version, resource}; }
};

class Agents {
 public:
  static constexpr size_t kMaxActivity = 300;

  Agents(Kube& kube, Clusters& clusters, Comparer& comparer, Timeline& timeline, std::function<void()> show,
         Clock& clock = systemClock());
  Agents(const Agents&) = delete;
  Agents& operator=(const Agents&) = delete;

  // Raises the approval notification (given the request's id, client and action).
  std::function<void(const std::string& id, const std::string& client, const std::string& action)> notify;
  // Broadcasts "agents:approvals" and then "agents:activity"; called after every change
  // of either list, never with `mu` held.
  std::function<void()> publish;
  // The write tools' hand-over to the approvals: (context, client, tool, arguments) →
  // (text, outcome, error). Unset: every write fails with "approvals are not available".
  std::function<toolResult(const CallContext&, const std::string& client, const std::string& tool,
                           const toolArgs& args)>
      propose;

  // Starts the local agent server when agents are enabled in the settings.
  void start();
  bool serverRunning() const;

  // ---- the dispatcher
  // An outside agent's tools/call: decodes the raw arguments, applies mcpPolicy and
  // records one activity entry (none for bad arguments or an unknown tool).
  Result<std::string> callTool(const CallContext& ctx, const std::string& client, const std::string& tool,
                               std::string_view rawArgs);
  toolResult dispatch(const CallContext& ctx, const std::string& client, const std::string& tool,
                      const toolArgs& args, const toolPolicy& policy);
  Status access(const std::string& cluster, bool write, const toolPolicy& policy);
  // Listed clusters that are not hidden and pass the policy's `shared`, in list order.
  std::vector<Cluster> sharedClusters(const toolPolicy& policy);
  Result<resolvedKind> resolve(const CallContext& ctx, const std::string& cluster, const std::string& kind);

  toolPolicy mcpPolicy();
  toolPolicy assistantPolicy();

  // ---- the activity log
  void record(AgentActivity entry);
  // Newest first.
  std::vector<AgentActivity> activity() const;
  Result<std::vector<AgentActivity>> Activity(const CallContext& ctx);
  // The pending approvals as the page gets them ([] until the approvals hold some).
  OrderedJson pendingJson() const;

  Kube& kube() { return kube_; }
  Clusters& clusters() { return clusters_; }
  Runbooks& runbooks() { return runbooks_; }
  Comparer& comparer() { return comparer_; }
  Timeline& timeline() { return timeline_; }
  Clock& clock() { return clock_; }
  void bindTo(Bridge& b);

 private:
  Kube& kube_;
  Clusters& clusters_;
  Runbooks runbooks_;
  Comparer& comparer_;
  Timeline& timeline_;
  std::function<void()> show_;
  Clock& clock_;
  mutable std::mutex mu_;
  bool running_ = false;
  std::deque<AgentActivity> activity_;  // oldest first
};

}  // namespace tw
