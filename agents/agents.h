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
//   agents.SetEnabled(ctx, true);   // the local agent server at http://127.0.0.1:P/mcp
//   agents.Decide(ctx, id, true);    // a waiting write goes ahead
//
// Locks: `mu` guards the activity log, the pending approvals, the sessions and the
// server's state, only for short reads and writes; it is never held while `publish` or
// `notify` run, across a tool run, while listening or while a write waits. `serve` and
// `stop` are serialised by a lock of their own, taken before `mu`. Settings reads take
// the registry's lock for their own duration.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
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
#include "platform/shell/shell.h"

namespace tw {

namespace http {
class Server;
struct ServerRequest;
class ResponseWriter;
using Handler = std::function<void(const ServerRequest&, ResponseWriter&)>;
}  // namespace http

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

// One change waiting for the user's decision.
struct ApprovalRequest {
  std::string id{};  // 16 hex
  std::string client{};
  std::string cluster{};
  std::string clusterName{};
  bool production = false;
  std::string action{};  // "apply", "delete", "scale", "restart"
  std::string kind{};
  std::string ns{};  // "namespace"
  std::string name{};
  std::string summary{};
  std::string reason{};  // omitted when empty
  std::vector<ObjectDiff> diffs{};
  std::vector<ImpactItem> impact{};
  SysTime created{};
  SysTime expires{};
};
void to_json(OrderedJson& j, const ApprovalRequest& r);

// The local agent server's settings and state, as the page shows them.
struct AgentInfo {
  bool enabled = false;
  bool running = false;
  std::string error{};  // omitted when empty
  std::string url{};
  std::string token{};
  std::string command{};
  std::vector<std::string> args{};
  std::string configPath{};
};
void to_json(OrderedJson& j, const AgentInfo& i);

class Agents {
 public:
  static constexpr size_t kMaxActivity = 300;

  Agents(Kube& kube, Clusters& clusters, Comparer& comparer, Timeline& timeline, std::function<void()> show,
         Clock& clock = systemClock());
  ~Agents();
  Agents(const Agents&) = delete;
  Agents& operator=(const Agents&) = delete;

  static constexpr const char* kAssistantClient = "Tarnwick assistant";
  static constexpr size_t kMaxSessions = 1000;

  // Raises a system notification (the alerts' notifier, without its support test).
  std::function<void(const Notification&)> showNotification;
  // The application's version (the server names it) and the executable the bridge
  // command starts; empty: this process's.
  std::string version = "dev";
  std::string executable;
  // Broadcasts "agents:approvals" and then "agents:activity"; called after every change
  // of either list, never with `mu` held.
  std::function<void()> publish;
  // The write tools' hand-over to the approvals: (context, client, tool, arguments) →
  // (text, outcome, error). Set to proposeChange; tests may script it.
  std::function<toolResult(const CallContext&, const std::string& client, const std::string& tool,
                           const toolArgs& args)>
      propose;

  // ---- approvals
  // Turns a write call into an approval request, waits for the user (5 minutes at most,
  // or until ctx ends) and carries out an approved change with the agent's field manager.
  toolResult proposeChange(const CallContext& ctx, const std::string& client, const std::string& tool,
                           const toolArgs& args);
  Result<std::vector<ApprovalRequest>> Pending(const CallContext& ctx);
  std::vector<ApprovalRequest> pending() const;  // oldest first
  Status Decide(const CallContext& ctx, std::string id, bool approve);
  void drop(const std::string& id);
  // Shows the main window and, unless the assistant asks, raises a notification.
  void notify(const ApprovalRequest& r);

  // ---- the local agent server
  // Starts the server when agents are enabled in the settings.
  void start();
  void serve();
  void stop();
  bool serverRunning() const;
  uint16_t serverPort() const;  // 0 when none runs
  std::string configPath() const;
  Result<AgentInfo> Info(const CallContext& ctx);
  Result<AgentInfo> SetEnabled(const CallContext& ctx, bool enabled);
  Result<AgentInfo> RegenerateToken(const CallContext& ctx);
  Status SetAccess(const CallContext& ctx, std::string id, AgentAccess access);
  // The server's request handler for port and token.
  http::Handler handler(uint16_t port, const std::string& token);
  // One JSON-RPC message → its answer ("" for a notification); sets *newSession for
  // "initialize".
  std::string handleMessage(const CallContext& ctx, const std::string& session, std::string_view message,
                            std::string* newSession = nullptr);
  size_t sessionCount() const;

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
  // The pending approvals as the page gets them, oldest first.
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
  struct Waiting;
  bool settle(const std::string& id, int how);
  void addSession(const std::string& id, std::string client);
  std::string sessionClient(const std::string& id) const;

  mutable std::mutex mu_;
  std::deque<AgentActivity> activity_;  // oldest first
  std::map<std::string, std::shared_ptr<Waiting>> pending_;
  uint64_t pendingSeq_ = 0;
  std::condition_variable decided_;
  std::unique_ptr<http::Server> server_;
  std::string err_;
  struct Session {
    std::string client;
    uint64_t seq = 0;
  };
  std::map<std::string, Session> sessions_;
  std::map<uint64_t, std::string> sessionOrder_;
  uint64_t sessionSeq_ = 0;
  // Serialises serve and stop; taken before mu_, never while mu_ is held.
  std::mutex lifeMu_;
};

}  // namespace tw
