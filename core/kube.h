// The resource service `Kube`: generic reads, live watches, writes, apply plans and
// access checks on any kind in any cluster, bound to the page.
//
//   Kube kube(clusters, connections);                      // once, at start-up
//   bindKube(bridge, kube);
//   auto pods = kube.List(ctx, id, {"", "v1", "pods"}, "default");
//   kube.Watch(ctx, id, gvr, ns, channel);                 // until the page closes it
//   auto lines = kube.Apply(ctx.withFieldManager("tarnwick-promote"), id, text, "");
//
// Objects travel as their compact JSON text (managedFields removed) and reach the page
// unparsed. Errors of List, Watch, Info and Resources carry friendlyError's hint; those
// of single reads, plans and writes carry the client's text unchanged. Every write asks
// `writable` first, so nothing is sent to a read-only cluster or a snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/access.h"
#include "core/clusters.h"
#include "core/connections.h"
#include "core/plan.h"
#include "core/search.h"
#include "core/streams.h"
#include "platform/base/channel.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/kube/client.h"
#include "platform/shell/bridge.h"

namespace tw::kube {
// The page's group-version-resource ({"group","version","resource"}).
void from_json(const Json& j, GVR& g);
void to_json(OrderedJson& j, const GVR& g);
}  // namespace tw::kube

namespace tw {

class Shell;
using kube::GVR;

// One resource type of a cluster, as the page's discovery cache keeps it.
struct APIResource {
  std::string group;
  std::string version;
  std::string resource;
  std::string kind;
  bool namespaced = false;
  std::vector<std::string> verbs;
  std::vector<std::string> shortNames;  // omitted when empty
};
void to_json(OrderedJson& j, const APIResource& r);

struct ClusterInfo {
  std::string version;
  std::string server;
};
void to_json(OrderedJson& j, const ClusterInfo& i);

// The JSON texts of the watch stream's values.
namespace watchevent {
std::string sync(const std::vector<kube::KubeObject>& items);  // no "items" when empty
// Items [from, to) as one piece of a listing; "more" on every piece but the last.
std::string sync(const std::vector<kube::KubeObject>& items, size_t from, size_t to, bool more);
std::string object(std::string_view type, const kube::KubeObject& o);
std::string error(std::string_view text);
}  // namespace watchevent

// Promotion of one object to another cluster (the change-safety side fills in the work
// through Kube::promotion at start-up).
struct PromoteRequest {
  std::string from;
  std::string to;
  GVR gvr;
  std::string kind;
  std::string ns;  // "namespace" in JSON
  std::string name;
  std::string targetNamespace;                // omitted when empty
  std::map<std::string, std::string> images;  // omitted when empty
  bool withConfig = false;                    // omitted when false
  bool withSecrets = false;                   // omitted when false
  // targetNamespace, else ns.
  const std::string& targetNs() const { return targetNamespace.empty() ? ns : targetNamespace; }
};
void from_json(const Json& j, PromoteRequest& r);
void to_json(OrderedJson& j, const PromoteRequest& r);

// One finding of the impact analysis (the change-safety side works it out through
// Kube::analyses.impact).
struct ImpactItem {
  std::string severity;  // "danger", "warning", "info"
  std::string text;
  std::string kind;  // these three omitted when empty
  std::string ns;    // "namespace" in JSON
  std::string name;
  bool operator==(const ImpactItem&) const = default;
};
void to_json(OrderedJson& j, const ImpactItem& i);

struct ImpactRequest {
  std::string action;  // "delete", "scale", "cordon", "drain", "restart"
  std::string kind;
  std::string ns;  // "namespace" in JSON
  std::string name;
  int64_t replicas = 0;  // omitted when 0
};
void to_json(OrderedJson& j, const ImpactRequest& r);
// Page argument: absent keys stay empty, a wrong type throws nlohmann's type_error.
void from_json(const Json& j, ImpactRequest& r);

// An incident report (written by the history side through Kube::analyses.report).
struct Report {
  std::string title;
  std::string markdown;
  int64_t redacted = 0;
};
void to_json(OrderedJson& j, const Report& r);

struct PromoteContainer {
  std::string name;
  std::string image;
};

struct PromotePlan {
  std::vector<ObjectDiff> diffs;
  std::vector<PromoteContainer> containers;
  std::vector<std::string> configMaps;
  std::vector<std::string> secrets;
  std::vector<std::string> notes;
};
void to_json(OrderedJson& j, const PromotePlan& p);

class Kube {
 public:
  Kube(Clusters& clusters, Connections& conns, Clock& clock = systemClock(),
       AccessCache& access = accessCache());
  Kube(const Kube&) = delete;
  Kube& operator=(const Kube&) = delete;

  // ---- reads
  // The items as one JSON array.
  Result<RawJson> List(const CallContext& ctx, std::string id, GVR gvr, std::string ns);
  Status Watch(const CallContext& ctx, std::string id, GVR gvr, std::string ns,
               ChannelPtr<RawJson> out);
  Result<RawJson> Get(const CallContext& ctx, std::string id, GVR gvr, std::string ns,
                      std::string name);
  Result<std::string> GetYAML(const CallContext& ctx, std::string id, GVR gvr, std::string ns,
                              std::string name);
  Result<std::string> Request(const CallContext& ctx, std::string id, std::string path);
  Result<std::vector<APIResource>> Resources(const CallContext& ctx, std::string id);
  Result<ClusterInfo> Info(const CallContext& ctx, std::string id);
  Result<std::string> ToYAML(const CallContext& ctx, Json object);

  // ---- writes (field manager: the context's, else "tarnwick")
  Result<std::vector<std::string>> Apply(const CallContext& ctx, std::string id, std::string text,
                                         std::string ns);
  Status Delete(const CallContext& ctx, std::string id, GVR gvr, std::string ns, std::string name,
                bool force);
  Status Scale(const CallContext& ctx, std::string id, GVR gvr, std::string ns, std::string name,
               int64_t replicas);
  Status Restart(const CallContext& ctx, std::string id, GVR gvr, std::string ns,
                 std::string name);
  Status SetSuspended(const CallContext& ctx, std::string id, std::string ns, std::string name,
                      bool suspend);
  Result<std::string> TriggerCronJob(const CallContext& ctx, std::string id, std::string ns,
                                     std::string name);
  Status Cordon(const CallContext& ctx, std::string id, std::string node, bool unschedulable);
  Result<std::vector<std::string>> Drain(const CallContext& ctx, std::string id,
                                         std::string node);

  // ---- impact analysis and incident reports (reads only; allowed on read-only clusters
  // and snapshots)
  Result<std::vector<ImpactItem>> Impact(const CallContext& ctx, std::string id,
                                         ImpactRequest req);
  Result<tw::Report> Report(const CallContext& ctx, std::string id, std::string kind, std::string ns,
                            std::string name);
  // The later subsystems' work behind Impact and Report, set once at start-up before the
  // first call (unset: "… is not available").
  struct Analyses {
    std::function<Result<std::vector<ImpactItem>>(const CallContext&, const std::string& id,
                                                  const ImpactRequest&)>
        impact;
    std::function<Result<tw::Report>(const CallContext&, const std::string& id, const std::string& kind,
                                     const std::string& ns, const std::string& name)>
        report;
  };
  Analyses analyses;

  // ---- plans and access
  Result<std::vector<ObjectDiff>> PlanApply(const CallContext& ctx, std::string id,
                                            std::string text, std::string ns);
  Result<std::vector<bool>> Can(const CallContext& ctx, std::string id,
                                std::vector<AccessCheck> checks);

  // ---- promotion (field manager "tarnwick-promote")
  Result<PromotePlan> PlanPromote(const CallContext& ctx, PromoteRequest req);
  Result<std::vector<std::string>> Promote(const CallContext& ctx, PromoteRequest req);
  struct Promotion {
    std::function<Result<PromotePlan>(const CallContext&, const PromoteRequest&)> plan;
    std::function<Result<std::vector<std::string>>(const CallContext&, const PromoteRequest&)> promote;
  };
  Promotion promotion;  // set once at start-up, before the first call
  // ---- streams (streams.cpp): logs, exec, port forwards, addresses
  Status Logs(const CallContext& ctx, std::string id, std::string ns, std::string pod, LogOptions opts,
              ChannelPtr<std::vector<std::string>> out);
  Status WorkloadLogs(const CallContext& ctx, std::string id, std::string ns,
                      std::map<std::string, std::string> selector, std::string container, LogOptions opts,
                      ChannelPtr<std::vector<LogLine>> out);
  Result<std::string> SaveText(const CallContext& ctx, std::string name, std::string text);
  // Output reaches the page as base64 texts.
  Status Exec(const CallContext& ctx, std::string id, std::string ns, std::string pod, std::string container,
              std::vector<std::string> command, std::string session, ChannelPtr<RawJson> out);
  Status ExecInput(const CallContext& ctx, std::string session, std::string text);
  Status ExecResize(const CallContext& ctx, std::string session, int64_t cols, int64_t rows);
  Result<PortForward> StartPortForward(const CallContext& ctx, std::string id, std::string ns, std::string pod,
                                       int64_t remotePort, int64_t localPort);
  Status StopPortForward(const CallContext& ctx, std::string id);
  Result<std::vector<PortForward>> PortForwards(const CallContext& ctx);
  Status OpenURL(const CallContext& ctx, std::string address);
  // The workload stream with its send operation (WorkloadLogs hands it the channel's).
  Status workloadLogs(const CallContext& ctx, const std::string& id, const std::string& ns,
                      const std::map<std::string, std::string>& selector, const std::string& container,
                      const LogOptions& opts, const std::function<bool(std::vector<LogLine>)>& send);
  // The window shell for dialogs and opening addresses (set at start-up).
  void setShell(Shell* shell) { shell_ = shell; }
  // How long StartPortForward waits for the forward to listen.
  std::chrono::nanoseconds portForwardTimeout = std::chrono::seconds(15);

  // ---- for other subsystems
  // Apply and PlanApply with what was done before a failure kept in `done`.
  Status apply(const CallContext& ctx, const std::string& id, std::string_view text,
               const std::string& ns, std::vector<std::string>& done);
  Status plan(const CallContext& ctx, const std::string& id, std::string_view text,
              const std::string& ns, std::vector<ObjectDiff>& done);
  Result<std::vector<APIResource>> resources(const CallContext& ctx, const std::string& id,
                                             bool invalidate);
  // Drain with the pods evicted before a failure kept in `evicted`.
  Status drain(const CallContext& ctx, const std::string& id, const std::string& node,
               std::vector<std::string>& evicted);
  Status patch(const CallContext& ctx, const std::string& id, const std::string& ns,
               const std::string& name, const GVR& gvr, const Json& body);
  // Waits d on the service's clock; false when ctx ended first.
  bool sleep(const CallContext& ctx, std::chrono::nanoseconds d);

  Clusters& clusters() { return clusters_; }
  Connections& connections() { return conns_; }
  Clock& clock() { return clock_; }

  // ---- cross-cluster search (search.cpp)
  // Streams one batch of hits per cluster to the page.
  Status Search(const CallContext& ctx, SearchQuery query, ChannelPtr<std::vector<SearchHit>> out);
  // Never fails; `send` runs at most once per cluster, never two at once, never after
  // ctx ended. No ids: every cluster that is not hidden.
  Status search(const CallContext& ctx, const std::string& text, std::vector<std::string> ids,
                const std::function<void(std::vector<SearchHit>)>& send);
  std::vector<SearchHit> searchCluster(const CallContext& ctx, const std::string& id,
                                       const parsedQuery& q);
  // Set before the first search (tests): the cache (nullptr: the process's) and how long
  // one cluster's walk may take.
  SearchCache* testSearchCache = nullptr;
  std::chrono::nanoseconds searchTimeout{std::chrono::seconds(15)};

 private:
  enum class WatchEnd { Stop, Relist, Resume };
  WatchEnd watchFrom(const CallContext& ctx, const Conn& c, const GVR& gvr, const std::string& ns,
                     std::string& rv, Channel<RawJson>& out);

  Clusters& clusters_;
  Connections& conns_;
  Clock& clock_;
  AccessCache& access_;
  Shell* shell_ = nullptr;
};

// Binds every page method of `Kube` ("Kube.List", …) to the bridge.
void bindKube(Bridge& bridge, Kube& kube);

// "2026-12-15T21:04:05+01:00" (or "…Z" in UTC): the local time, whole seconds.
std::string localRFC3339(SysTime t);

}  // namespace tw
