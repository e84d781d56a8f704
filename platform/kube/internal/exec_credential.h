// Exec credential plugins: run at request time, cached until they expire.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/encoding.h"
#include "platform/base/result.h"
#include "platform/kube/config.h"

namespace tw::kube::internal {

struct ExecCredential {
  std::string token;
  std::string certPem;
  std::string keyPem;
  std::optional<SysTime> expiry;
};

// Reads a plugin's standard output (an ExecCredential of apiVersion).
Result<ExecCredential> parseExecCredential(std::string_view output, std::string_view apiVersion);

class ExecCredentials {
 public:
  explicit ExecCredentials(std::optional<ExecConfig> cfg) : cfg_(std::move(cfg)) {}
  // The cached credential, or a fresh one from the plugin (one run at a time).
  Result<ExecCredential> get(const CallContext& ctx);
  // After a 401: the next get() runs the plugin again.
  void invalidate();
  int runs() const;

 private:
  std::optional<ExecConfig> cfg_;
  mutable std::mutex mu_;
  std::optional<ExecCredential> cached_;
  int runs_ = 0;
};

}  // namespace tw::kube::internal
