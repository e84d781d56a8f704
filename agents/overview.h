// The cluster overview: one compact picture of a whole cluster for an agent (version,
// nodes, pods of each namespace by status, workloads not ready, pods restarting often,
// warnings of the last hour).
//
//   TW_ASSIGN(Overview o, clusterOverview(ctx, *conn->cs, clock.now()));
//   std::string text = dumpEscaped(OrderedJson(o), 2);
//
// Pods are read where the list reader finds them, never as objects, so a cluster of
// 30,000 pods costs little more than its list's text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/encoding.h"
#include "platform/base/json.h"
#include "platform/kube/client.h"

namespace tw {

struct OverviewNode {
  std::string name;
  std::string state;  // "Ready" or "NotReady", then ", cordoned"
  std::string roles;  // omitted when empty
  std::string cpu;
  std::string memory;
  int64_t pods = 0;
};

struct OverviewNamespace {
  std::string name;
  int64_t pods = 0;
  std::map<std::string, int64_t> byStatus;  // omitted when empty
};

struct Overview {
  std::string version;  // omitted when empty
  std::vector<OverviewNode> nodes;
  std::vector<OverviewNamespace> namespaces;
  std::vector<std::string> workloadsNotReady;  // omitted when empty
  std::vector<std::string> podsRestarting;     // omitted when empty; at most 30
  std::vector<std::string> warningsLastHour;   // omitted when empty; at most 25
  int64_t moreWarnings = 0;                    // omitted when 0
};
void to_json(OrderedJson& j, const OverviewNode& n);
void to_json(OrderedJson& j, const OverviewNamespace& n);
void to_json(OrderedJson& j, const Overview& o);

// Fails only when the nodes, pods or namespaces cannot be listed (the client's error,
// as it is); the version, workloads and events are left empty when they fail.
Result<Overview> clusterOverview(const CallContext& ctx, kube::Client& cs, SysTime now);

}  // namespace tw
