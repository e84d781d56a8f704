// The alert rules: which states of a Pod, a Deployment or a Node are problems worth
// telling the user about. Stateless; they read the clock only for two time limits.
//
//   auto e = evaluate(clusterId, "prod", pod, clock.now());
//   if (!e.prefix.empty()) keep(e.prefix, e.alerts);  // every id begins with the prefix
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/encoding.h"
#include "platform/base/json.h"
#include "platform/kube/object.h"

namespace tw {

// One problem of one object (of one container, for the container rules).
struct Alert {
  std::string id;  // cluster|kind|namespace|name|container|reason
  std::string cluster;
  std::string clusterName;
  std::string kind;  // "Pod", "Deployment" or "Node"
  std::string ns;
  std::string name;
  std::string container;
  std::string reason;
  std::string message;   // trimmed, at most 300 bytes and "…"
  std::string severity;  // "critical" or "warning"
  SysTime since{};       // set by the monitor
};
void to_json(OrderedJson& j, const Alert& a);

struct Evaluation {
  std::string kind;    // "" for a kind the rules do not know
  std::string prefix;  // cluster|kind|namespace|name|
  std::vector<Alert> alerts;
};

// The problems the object has now. `kindHint` names the object's kind when its text
// lacks one (list items).
Evaluation evaluate(const std::string& cluster, const std::string& clusterName,
                    const kube::KubeObject& o, SysTime now, std::string_view kindHint = {});

// Trims white space at both ends, then cuts to `max` bytes (at a character boundary)
// and appends "…" when it was longer.
std::string trimCut(std::string_view s, size_t max);

}  // namespace tw
