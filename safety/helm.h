// The `Helm` service: releases listed and opened from cluster storage, rollback plans
// from the two stored manifests, and the rollback itself through the helm program.
//
//   Helm helm(kube);                                  // once, at start-up
//   helm.bindTo(bridge);                              // "Helm.Releases", …
//   TW_ASSIGN(auto plan, helm.PlanRollback(ctx, id, "shop", "web", 3));
//   TW_ASSIGN(std::string out, helm.Rollback(ctx, id, "shop", "web", 3));
//
// Only Rollback runs helm: without a shell, with the cluster's own kubeconfig files as
// the one KUBECONFIG entry, and killed with its whole process group at the time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/kube.h"
#include "core/plan.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/kube/client.h"
#include "platform/shell/bridge.h"
#include "safety/helm_store.h"

namespace tw {

struct HelmRollbackPlan {
  std::vector<ObjectDiff> diffs;
  std::vector<std::string> removed;  // "Kind namespace/name"
  bool helmMissing = false;
};
void to_json(OrderedJson& j, const HelmRollbackPlan& p);

class Helm {
 public:
  explicit Helm(Kube& kube) : kube_(kube) {}
  void bindTo(Bridge& b);

  Result<std::vector<HelmRelease>> Releases(const CallContext& ctx, std::string id, std::string ns);
  Result<HelmReleaseDetail> Release(const CallContext& ctx, std::string id, std::string ns,
                                    std::string name, int64_t revision);
  Result<HelmRollbackPlan> PlanRollback(const CallContext& ctx, std::string id, std::string ns,
                                        std::string name, int64_t revision);
  Result<std::string> Rollback(const CallContext& ctx, std::string id, std::string ns,
                               std::string name, int64_t revision);

  // How long helm may run (tests shorten it).
  std::chrono::milliseconds rollbackTimeout{std::chrono::seconds(300)};

 private:
  Result<kube::ClientPtr> clientset(const std::string& id);
  Kube& kube_;
};

// The path of helm on PATH, or the install advice.
Result<std::string> helmCommand();

// The text of the agents' helm_releases tool: the list, or one release with its
// history, its user values (secret-looking keys masked, then redacted) and its objects.
Result<std::string> helmSummary(const CallContext& ctx, kube::Client& client, const std::string& ns,
                                const std::string& name);

// The values with every value under a secret-looking key (at any depth) replaced by
// '••••'; empty values stay.
Json maskValues(const Json& values);

// The credential patterns of free text replaced by "[redacted]". Stands in for the
// shared log redactor until it exists; callers make one pass per text that leaves.
std::string redactText(std::string_view text);

}  // namespace tw
