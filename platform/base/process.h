// Running external programs without a shell.
//
//   ProcessSpec spec{.program = "helm", .args = {"rollback", name, "3"}};
//   spec.env = envWith(currentEnv(), "KUBECONFIG", path);
//   TW_ASSIGN(auto r, runProcess(ctx.withTimeout(60s), spec));
//   if (r.exitCode != 0) ...  r.output holds stdout and stderr in the order written
//
// The child runs in its own process group; when the context's deadline passes or it is
// cancelled, the whole group gets SIGTERM, then SIGKILL after a grace period.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace tw {

using Env = std::vector<std::string>;  // "KEY=value" entries

Env currentEnv();
// Replaces KEY's entry (every copy of it) or appends one.
Env envWith(Env env, std::string_view key, std::string_view value);
Env envWithout(Env env, std::string_view key);
std::optional<std::string> envLookup(const Env& env, std::string_view key);

// Looks the program up on PATH (from env), skipping empty and relative entries; a name
// with a '/' is taken as it is. Error: exec: "NAME": executable file not found in $PATH
Result<std::string> lookPath(std::string_view program, const Env& env);

struct ProcessSpec {
  std::string program{};           // a name looked up on PATH, or a path
  std::vector<std::string> args{};  // argv[1..], passed as they are
  std::optional<Env> env{};        // the current environment when unset
  std::string dir{};               // working folder; the current one when empty
  std::string input{};             // written to standard input, then closed
  size_t maxOutput = 64 << 20;     // output beyond this is dropped (the run goes on)
  std::chrono::milliseconds killGrace{2000};
  // Called with each piece of output as it arrives (besides collecting it).
  std::function<void(std::string_view)> onOutput{};
};

struct ProcessResult {
  int exitCode = -1;   // -1 when killed by a signal
  int signal = 0;      // the signal that ended it, if any
  std::string output;  // stdout and stderr interleaved as written
  bool truncated = false;
};

// Err only when the program could not be started (not found, not executable) or the
// context ended it: then "context canceled"/"context deadline exceeded" wrapped with
// the program name. A non-zero exit is a normal result.
Result<ProcessResult> runProcess(const CallContext& ctx, const ProcessSpec& spec);

}  // namespace tw
