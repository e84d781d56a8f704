// Impact analysis: what else deleting, scaling, cordoning, draining or restarting one
// object affects. It only reads the cluster.
//
//   auto out = safety::impactOf(ctx, *conn->cs, "delete", "Deployment", "shop", "web", 0);
//   if (!out.status.ok()) ...                 // the findings are then not used
//   for (const ImpactItem& f : out.items) ... // "danger" first, then "warning", "info"
//
// One `Impact` record per analysis holds the findings and the pod lists read so far
// (each namespace at most once); the rules live in impact_*.cpp. Reads the rules cannot
// do without end the analysis; optional reads that fail are skipped and the findings
// then end with one info finding that says so.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/kube.h"
#include "history/report.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/kube/client.h"
#include "platform/kube/selector.h"

namespace tw {

namespace safety {

// What the rules read of one pod, read once from its text.
struct Pod {
  std::string ns, name, nodeName, phase;
  kube::Labels labels;
  kube::Labels nodeSelector;
  bool deleting = false;  // metadata.deletionTimestamp set
  bool mirror = false;    // annotation kubernetes.io/config.mirror present
  bool emptyDir = false;  // a volume of type emptyDir
  std::optional<std::string> controllerKind, controllerName;
  __int128 cpu = 0;  // requests of spec.containers: millicores, rounded up
  __int128 mem = 0;  // bytes
  std::vector<std::string> claims;  // persistentVolumeClaim.claimName per volume, in order
  std::set<std::string> configMaps, secrets;  // names the pod refers to
};
Pod podFacts(const kube::KubeObject& pod);
using Pods = std::vector<const Pod*>;

// The free room of one node, lowered as pods are placed on it.
struct NodeRoom {
  std::string name;
  __int128 cpu = 0;  // millicores; can be negative
  __int128 mem = 0;  // bytes
};

struct Workload {
  kube::Selector selector;
  std::optional<kube::KubeObject> object;  // none: the kind is no workload
  int64_t replicas = 0;
  Pods pods;  // live pods the selector matches, in list order
  std::vector<kube::KubeObject> objects;  // the same pods' objects, when the analysis keeps them
};

// (cpu millicores, memory bytes) asked by the pod's containers.
std::pair<__int128, __int128> requestsOf(const Pod& pod);
// How many of the pods a disruption budget selects (in its namespace). An empty
// selector selects every pod of the namespace; an absent or invalid one none.
int64_t podsOfBudget(const Json& budget, const Pods& pods);
// Whether the node's labels satisfy the pod's node selector; unknown labels (the node
// could not be read) count as a fit.
bool fitsSelector(const Pod& pod, const std::optional<kube::Labels>& nodeLabels);

class Impact {
 public:
  Impact(const CallContext& ctx, kube::Client& cs) : ctx_(ctx), cs_(cs) {}

  // Every pod list read so far is kept: "" holds all namespaces.
  Result<const std::vector<Pod>*> podsIn(const std::string& ns);
  Result<Workload> workload(const std::string& kind, const std::string& ns,
                            const std::string& name);
  void add(std::string severity, std::string text, std::string kind = "", std::string ns = "",
           std::string name = "");

  // The rule sets.
  Status remove(const std::string& kind, const std::string& ns, const std::string& name);
  Status scale(const std::string& kind, const std::string& ns, const std::string& name,
               int64_t replicas);
  Status drain(const std::string& node, bool evict);
  Status restart(const std::string& kind, const std::string& ns, const std::string& name);

  // Shared by the rule sets.
  void managedBy(const kube::KubeObject& object);
  void localData(const Pods& pods);
  Status endpointsLost(const std::string& ns, const Pods& pods);
  void ingressesUsing(const std::string& ns, const std::set<std::string>& services,
                      const std::string& verb);
  void autoscalersOf(const std::string& kind, const std::string& ns, const std::string& name,
                     const std::string& verb);
  void budgetsFor(const std::string& ns, const Pods& pods, const std::string& prefix);
  Result<std::vector<NodeRoom>> freeCapacity(const std::string& skipNode);
  std::optional<kube::Labels> nodeLabels(const std::string& node);

  std::vector<ImpactItem> items;
  // Set before the first read: pod lists also keep the pods' objects (for reports).
  bool keepObjects = false;
  // Resources whose optional reads failed, in the order they failed.
  std::vector<std::string> unread;

 private:
  Status podsUsing(const std::string& kind, const std::string& ns, const std::string& name);
  Status claim(const std::string& ns, const std::string& name);
  Status namespace_(const std::string& name);
  void minAvailable(const std::string& ns, const Pods& pods, int64_t r);
  Status capacityFor(const Pods& pods, int64_t added);
  // An optional list: empty when it fails (noted in `unread`).
  std::vector<Json> optionalList(const kube::GVR& gvr, const std::string& ns);
  // An optional get: none when it fails (a failure other than NotFound is noted).
  std::optional<Json> optionalGet(const kube::GVR& gvr, const std::string& ns,
                                  const std::string& name);
  void noteUnread(const kube::GVR& gvr, const Error& e);

  CallContext ctx_;
  kube::Client& cs_;
  std::map<std::string, std::vector<Pod>> pods_;
  std::map<std::string, std::vector<kube::KubeObject>> objects_;  // keepObjects only
  std::map<std::string, kube::Labels> nodeLabels_;  // from the node list of this analysis
};

struct ImpactOutcome {
  std::vector<ImpactItem> items;  // sorted by severity; not to be used when status fails
  Status status;
};
// The analysis for one request, without the connection lookup.
ImpactOutcome impactOf(const CallContext& ctx, kube::Client& cs, const std::string& action,
                       const std::string& kind, const std::string& ns, const std::string& name,
                       int64_t replicas);

// The closing note of an analysis that skipped unreadable objects.
std::string unreadText(const std::vector<std::string>& resources);

// Sets kube.analyses.impact: the page's analysis of one request on one cluster.
void installImpact(Kube& kube);
// The workload lookup and the delete analysis, as incident reports use them.
ReportAnalyses reportAnalyses();

}  // namespace safety
}  // namespace tw
