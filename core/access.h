// The access-check cache: answers of self-subject access reviews per cluster, kept
// for 120 s. Answers are hints for the page; a review that fails counts as allowed
// (the API server still refuses a forbidden write) and is not kept.
//
//   auto allowed = accessCache().can(ctx, id, *conn->cs, checks, clock.now());
//   accessCache().forget(id);   // on Reconnect, with the registry lock held
//
// Lock order: the registry lock before this cache's lock, never after.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/encoding.h"
#include "platform/base/json.h"
#include "platform/kube/client.h"

namespace tw {

struct AccessCheck {
  std::string verb;
  std::string group;  // "" for the core group
  std::string resource;
  std::string subresource;  // omitted when empty
  std::string ns;           // "namespace" in JSON; omitted when empty (cluster-wide)

  auto key() const { return std::tie(verb, group, resource, subresource, ns); }
  bool operator<(const AccessCheck& o) const { return key() < o.key(); }
  bool operator==(const AccessCheck& o) const { return key() == o.key(); }
};
void to_json(OrderedJson& j, const AccessCheck& c);
// Page argument: absent keys stay empty, a wrong type throws nlohmann's type_error.
void from_json(const Json& j, AccessCheck& c);

class AccessCache {
 public:
  static constexpr std::chrono::seconds kValidity{120};
  static constexpr int kParallel = 8;

  // One answer per check, in order. Missing or stale answers are asked with at most
  // kParallel reviews in flight.
  std::vector<bool> can(const CallContext& ctx, const std::string& cluster, kube::Client& client,
                        const std::vector<AccessCheck>& checks, SysTime now);
  // Drops every answer of the cluster.
  void forget(const std::string& cluster);

 private:
  struct Answer {
    bool allowed = false;
    SysTime at;
  };
  std::mutex mu_;
  std::map<std::string, std::map<AccessCheck, Answer>> answers_;
};

// The process's one cache.
AccessCache& accessCache();

}  // namespace tw
