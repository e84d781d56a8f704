// Promotion of one object to another cluster: read from the source, cleaned of what
// the source cluster assigned, optionally moved and re-imaged, with the ConfigMaps and
// Secrets its pods use, planned and applied to the target as "tarnwick-promote".
//
//   installPromotion(kube);                         // at start-up: fills Kube::promotion
//   TW_ASSIGN(auto plan, kube.PlanPromote(ctx, req));
//   TW_ASSIGN(auto lines, kube.Promote(ctx, req));
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/kube.h"
#include "platform/base/json.h"

namespace tw {

inline constexpr const char* kPromoteManager = "tarnwick-promote";

// A cleaned deep copy: no status, server metadata, bookkeeping annotations or
// cluster-assigned fields; metadata.namespace set when ns is not empty.
Json promotable(const Json& object, const std::string& ns);

struct PodTemplate {
  Json spec;
  std::vector<std::string> path;  // where the pod spec stands in the object
};
std::optional<PodTemplate> templateOf(const Json& object);

// The ConfigMaps and Secrets a pod spec refers to, each sorted without repeats.
std::pair<std::vector<std::string>, std::vector<std::string>> podSpecRefs(const Json& spec);

struct PromoteManifest {
  std::string text;
  PromotePlan plan;  // everything but diffs
};
Result<PromoteManifest> promoteManifest(const CallContext& ctx, Kube& kube, const PromoteRequest& req);

Result<PromotePlan> planPromote(const CallContext& ctx, Kube& kube, const PromoteRequest& req);
Result<std::vector<std::string>> promote(const CallContext& ctx, Kube& kube, const PromoteRequest& req);

// Sets kube.promotion to the two above.
void installPromotion(Kube& kube);

}  // namespace tw
