// Commands in a pod's container (the `exec` subresource) and port forwards (the
// `portforward` subresource), over the connections that take the HTTP request over.
//
//   kube::ExecOptions o{.container = "app", .command = {"sh"}};
//   kube::ExecStreams io{.stdin = ..., .stdout = ..., .nextSize = ...};
//   Status st = kube::exec(ctx, rest, "shop", "web-0", o, io);   // until it ends
//
// Exec speaks WebSocket "v5.channel.k8s.io" first and, when the server refuses the
// upgrade, the same over SPDY/3.1 ("v4.channel.k8s.io" streams). A command that exits
// with a non-zero status ends with "command terminated with exit code N" (reason
// "NonZeroExitCode"). Port forwards speak SPDY/3.1 ("portforward.k8s.io"): an error and
// a data stream per carried connection, with the port and request id in their headers.
// Nothing here logs the bytes that pass.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/kube/rest.h"

namespace tw::kube {

struct TerminalSize {
  uint16_t width = 0;   // columns
  uint16_t height = 0;  // rows
};

struct ExecOptions {
  std::string container;
  std::vector<std::string> command;
  bool stdin = true;
  bool stdout = true;
  bool stderr = false;
  bool tty = true;
};

// The caller's ends of the session. stdin returns 0 at its end; stopInput and stopSizes
// unblock a waiting stdin or nextSize when the session is over (they may be empty when
// the functions never block).
struct ExecStreams {
  std::function<Result<size_t>(char* buf, size_t max)> stdin;
  std::function<Status(std::string_view)> stdout;
  std::function<Status(std::string_view)> stderr;
  std::function<std::optional<TerminalSize>()> nextSize;
  std::function<void()> stopInput;
  std::function<void()> stopSizes;
};

enum class ExecTransport { Auto, WebSocket, SPDY };

// Runs the command until it ends, ctx ends (Ok) or the connection breaks.
Status exec(const CallContext& ctx, RestClient& client, std::string_view ns, std::string_view pod,
            const ExecOptions& opts, ExecStreams& io, ExecTransport transport = ExecTransport::Auto);

// True for an error that says the server did not switch protocols (the fallback's cue).
bool isUpgradeFailure(const Error& e);

// Forwards 127.0.0.1:localPort to the pod's remotePort until stop ends (Ok) or the
// connection to the API server is lost (an error). ready is called once with the
// listening port after the API server answered and the listener is open; an error
// before that (dial refused, port taken) is returned without calling it.
Status portForward(const CallContext& stop, RestClient& client, std::string_view ns, std::string_view pod,
                   uint16_t localPort, uint16_t remotePort, const std::function<void(uint16_t)>& ready);

}  // namespace tw::kube
