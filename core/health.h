// The kubeconfig health check: every context of every kubeconfig source examined
// offline for expired or expiring certificates and tokens, missing credential plugins,
// removed auth providers, dangling cluster or user names and clusters added twice.
//
//   std::vector<ClusterHealth> h = clusters.Health(ctx);   // sorted by id
//
// It sends nothing and runs nothing: credential plugins are only looked up on PATH, and
// referenced files are read only when they are regular files of at most 1 MiB (a FIFO or
// a device is a finding, never a wait).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clusters.h"
#include "platform/base/encoding.h"
#include "platform/base/json.h"

namespace tw {

// "bad", "warn" or "info".
using HealthLevel = std::string;

struct HealthIssue {
  HealthLevel level;
  std::string text;
  std::string fix;  // omitted when empty
  bool operator==(const HealthIssue&) const = default;
};

struct ClusterHealth {
  std::string id;
  std::vector<HealthIssue> issues;  // "bad", "warn", then the rest
  std::string lastSeen;             // omitted when empty
};

void to_json(OrderedJson& j, const HealthIssue& i);
void to_json(OrderedJson& j, const ClusterHealth& h);

// Credential-plugin executable → its install command.
const std::map<std::string, std::string>& installHints();

// 40 hex characters of the credentials' identity; "" for no user entry.
std::string identityOf(const Json* user);
// Entries as the kubeconfig loader keeps them (relative paths already resolved).
std::vector<HealthIssue> clusterIssues(const Json& cluster, SysTime now);
std::vector<HealthIssue> userIssues(const Json& user, SysTime now);
std::optional<HealthIssue> certIssue(std::string_view what, std::string_view pem, SysTime now,
                                     int warnDays);
// "today", "tomorrow" or "in %d days".
std::string inDays(std::chrono::nanoseconds d);
// The "exp" claim of a three-part signed token.
std::optional<SysTime> tokenExpiry(std::string_view token);

// The local dates of the findings: "Mar 5, 2027" and "Mar 5".
std::string localDate(SysTime t, bool withYear = true);
// "Mar 5, 2027 09:30"
std::string localDateTime(SysTime t);

}  // namespace tw
