// Streams of `Kube`: container logs, exec sessions and port forwards, and the one way
// every log is read (`openLogs`).
//
//   TW_ASSIGN(auto s, openLogs(ctx, *conn, "shop", "web-0", {.container = "app"}));
//   while (auto chunk = s->next(ctx)) ...
//   auto pf = kube.StartPortForward(ctx, id, "shop", "web-0", 8080, 0);  // 127.0.0.1 only
//
// Logs are never redacted here: callers that let a log leave the application (reports,
// snapshots, agents) redact it themselves. Exec bytes are never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/connections.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/kube/client.h"
#include "platform/shell/bridge.h"

namespace tw {

// The page's log request.
struct LogOptions {
  std::string container{};
  int64_t tailLines = 0;  // > 0: only the last N lines
  bool follow = false;
  bool previous = false;
  bool timestamps = false;
};
void from_json(const Json& j, LogOptions& o);

// One line of a workload's merged log.
struct LogLine {
  std::string pod;
  std::string container;
  std::string time;
  std::string text;
  bool note = false;  // omitted when false
};
void to_json(OrderedJson& j, const LogLine& l);

namespace bridge_detail {
// A followed workload sends thousands of lines a second: its batches are written straight
// as JSON text, the same text as through a JSON value per line.
template <>
struct Encoder<std::vector<LogLine>> {
  static Result<std::string> encode(const std::vector<LogLine>& v);
};
}  // namespace bridge_detail

struct PortForward {
  std::string id;
  std::string cluster;
  std::string ns;  // "namespace"
  std::string pod;
  int64_t remotePort = 0;
  int64_t localPort = 0;
  std::string error;  // omitted when empty
};
void to_json(OrderedJson& j, const PortForward& p);

// The stored logs of an opened snapshot, keyed "pod/container" and
// "pod/container/previous", each text with timestamps on. The snapshot side registers
// the client set of each snapshot connection it builds; an entry answers only that
// client, never another that later takes its address, and goes once the client is gone.
using SnapshotLogs = std::map<std::string, std::string>;
void registerSnapshotLogs(const std::shared_ptr<const kube::Client>& cs, std::shared_ptr<const SnapshotLogs> logs);

// The one log opener: the API server's log of a live cluster, the stored text of an
// opened snapshot (follow ignored there).
Result<std::unique_ptr<kube::ByteStream>> openLogs(const CallContext& ctx, const Conn& c, const std::string& ns,
                                                   const std::string& pod, const kube::LogOptions& opts);

// The snapshot branch on its own: the stored text for the request, or the error.
Result<std::string> snapshotLogText(const SnapshotLogs& logs, const std::string& pod, const kube::LogOptions& opts);

// Splits a byte stream into lines: "\n" ends a line, a "\r" before it goes, a last line
// without "\n" counts. A line longer than maxLine is cut there (at a UTF-8 character
// boundary) and the rest of it skipped, so one huge line never ends the stream.
class LineReader {
 public:
  explicit LineReader(size_t maxLine = 4u << 20) : max_(maxLine) {}
  // Calls onLine for each complete line; false from it stops (and is returned).
  bool feed(std::string_view data, const std::function<bool(std::string&&)>& onLine);
  bool finish(const std::function<bool(std::string&&)>& onLine);

 private:
  bool emit(const std::function<bool(std::string&&)>& onLine);
  size_t max_;
  std::string line_;
  bool skipping_ = false;
};

// The running port forwards, which the stack installer also reads under `lock`.
struct Forwarding {
  PortForward info;
  CallContext stop;  // cancelled: the forwarder stops
};
struct Forwardings {
  std::mutex lock;
  std::map<std::string, Forwarding> entries;
  uint64_t counter = 0;
};
Forwardings& forwardings();

// OpenURL's check: http, https and mailto addresses only (the scheme in any case).
Status checkOpenable(std::string_view address);

}  // namespace tw
