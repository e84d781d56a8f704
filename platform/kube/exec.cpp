/*
 * Runs a command in a pod and carries its input, output and terminal sizes between the caller's
 * functions and the API server. exec picks the transport, and in Auto mode a refused WebSocket
 * upgrade leads to SPDY. Both transports copy stdout on the calling thread, feed input and sizes
 * from threads owned by Feeders, and turn the error channel's text into the result through
 * statusOf. That text outranks the way the connection ended, and a context cancelled during the
 * session gives Ok.
 */
#include "platform/kube/exec.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/base/json.h"
#include "platform/http/spdy.h"

namespace tw::kube {

namespace {

constexpr char kWsProtocol[] = "v5.channel.k8s.io";
constexpr char kSpdyProtocol[] = "v4.channel.k8s.io";
// Input waiting in the pipe goes in frames of up to this: a paste of megabytes in a few
// frames, a keystroke in one of its own.
constexpr size_t kStdinFrame = 256 * 1024;
// The first byte of a WebSocket message is one of these and the rest is the payload. After kClose
// the payload is the number of the channel to close.
enum : uint8_t { kStdin = 0, kStdout = 1, kStderr = 2, kError = 3, kResize = 4, kClose = 255 };

http::Query execQuery(const ExecOptions& o) {
  http::Query q;
  // One pair per argument, in order, so nothing needs shell quoting: sh, -c and "ls /tmp" become
  // three pairs.
  for (const auto& c : o.command) q.emplace_back("command", c);
  if (!o.container.empty()) q.emplace_back("container", o.container);
  if (o.stdin) q.emplace_back("stdin", "true");
  if (o.stdout) q.emplace_back("stdout", "true");
  // With a terminal, stderr is not requested, since the terminal carries both outputs as one.
  if (o.stderr && !o.tty) q.emplace_back("stderr", "true");
  if (o.tty) q.emplace_back("tty", "true");
  return q;
}

// The Status of the error channel: Ok for success, else the command's end.
Status statusOf(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Ok();
  Json j;
  try {
    // Text that is no JSON object is put whole into the error, so the server's words still reach
    // the caller.
    j = Json::parse(text);
  } catch (const std::exception&) {
    return Err("error executing remote command: " + std::string(text));
  }
  if (!j.is_object()) return Err("error executing remote command: " + std::string(text));
  if (j.value("status", "") == "Success") return Ok();
  std::string reason = j.value("reason", "");
  // The exit code is the message of the cause whose reason is ExitCode. A message of "3" gives
  // "command terminated with exit code 3" with 3 as the number. Without such a cause, the general
  // message below is used and the reason kept.
  if (reason == "NonZeroExitCode") {
    if (auto d = j.find("details"); d != j.end() && d->is_object()) {
      if (auto cs = d->find("causes"); cs != d->end() && cs->is_array()) {
        for (const auto& c : *cs) {
          if (c.is_object() && c.value("reason", "") == "ExitCode") {
            std::string code = c.value("message", "");
            int n = std::atoi(code.c_str());
            return Error("command terminated with exit code " + code, "NonZeroExitCode", n);
          }
        }
      }
    }
  }
  std::string msg = j.value("message", "");
  return Error(msg.empty() ? "error executing remote command: " + std::string(text) : msg, reason);
}

std::string sizeJson(const TerminalSize& s) {
  return "{\"Width\":" + std::to_string(s.width) + ",\"Height\":" + std::to_string(s.height) + "}";
}

// Runs the two feeders (input and sizes) until the session is over.
struct Feeders {
  ExecStreams& io;
  std::thread input, sizes;
  explicit Feeders(ExecStreams& s) : io(s) {}
  // Unblocks both sources before joining, because a thread may be waiting inside the caller's
  // stdin or nextSize. Whatever the threads capture by reference must be declared before the
  // Feeders object, so that it outlives these joins.
  ~Feeders() {
    if (io.stopInput) io.stopInput();
    if (io.stopSizes) io.stopSizes();
    if (input.joinable()) input.join();
    if (sizes.joinable()) sizes.join();
  }
};

Status execWebSocket(const CallContext& ctx, RestClient& client, std::string_view ns, std::string_view pod,
                     const ExecOptions& opts, ExecStreams& io) {
  TW_ASSIGN(auto up, client.upgradeRequest(ctx, "GET", ns, pod, "exec", execQuery(opts)));
  TW_ASSIGN(auto ws, up.client->webSocket(ctx, up.request, {kWsProtocol}));
  // The wording matters: isUpgradeFailure looks for "unable to upgrade connection", so in Auto
  // mode this case also falls back to SPDY.
  if (ws->protocol() != kWsProtocol) return Err("unable to upgrade connection: the server chose no exec protocol");
  // A child context, so the session's end can stop the feeders while ctx still tells whether the
  // caller cancelled.
  CallContext run = ctx.withCancel();
  std::mutex errMu;
  std::string errText;
  auto send = [&](uint8_t ch, std::string_view data) {
    std::string m;
    m.reserve(data.size() + 1);
    m += static_cast<char>(ch);
    m.append(data);
    return ws->write(run, m);
  };
  {
    Feeders f(io);
    if (opts.stdin && io.stdin) {
      f.input = std::thread([&] {
        std::vector<char> buf(kStdinFrame);
        for (;;) {
          auto n = io.stdin(buf.data(), buf.size());
          // End of input, an input error and a finished session all go on to the close message; a
          // failed write returns at once, as the connection is of no more use.
          if (!n || *n == 0 || run.cancelled()) break;
          if (!send(kStdin, std::string_view(buf.data(), *n))) return;
        }
        // The two bytes 255 and 0 close stdin alone: a command such as cat sees its end of input
        // while its output still flows back.
        std::string close{static_cast<char>(kClose), static_cast<char>(kStdin)};
        (void)ws->write(run, close);
      });
    }
    if (opts.tty && io.nextSize) {
      f.sizes = std::thread([&] {
        while (auto s = io.nextSize()) {
          if (run.cancelled() || !send(kResize, sizeJson(*s))) return;
        }
      });
    }
    Status end = Ok();
    for (;;) {
      auto m = ws->read(run);
      if (!m) {
        // The server closes after the error channel: a normal end.
        const std::string& t = m.error().text();
        // rfind from position 0 is a starts-with test. Another read error is kept in end, to be
        // returned if the error channel said nothing.
        if (t.rfind("websocket: close 1000", 0) != 0 && !ctx.cancelled()) end = m.error();
        break;
      }
      // An empty message has no channel byte to read.
      if (m->data.empty()) continue;
      uint8_t ch = static_cast<uint8_t>(m->data[0]);
      std::string_view body = std::string_view(m->data).substr(1);
      if (ch == kStdout && io.stdout) {
        if (auto st = io.stdout(body); !st) {
          end = st;
          break;
        }
      } else if (ch == kStderr && io.stderr) {
        if (auto st = io.stderr(body); !st) {
          end = st;
          break;
        }
      } else if (ch == kError) {
        std::lock_guard lk(errMu);
        // The status may come in pieces, so it is collected here and parsed after the loop.
        errText.append(body);
      }
    }
    // Comes before the Feeders destructor joins, so a feeder busy with a write is told to give up.
    run.cancel();
    ws->close();
    if (ctx.cancelled()) return Ok();
    std::lock_guard lk(errMu);
    if (!errText.empty()) return statusOf(errText);
    return end;
  }
}

// Uses one SPDY stream per channel instead of a channel byte. The streams are opened, their
// replies awaited and then the copying starts; the result is worked out after the helper threads
// have been joined.
Status execSpdy(const CallContext& ctx, RestClient& client, std::string_view ns, std::string_view pod,
                const ExecOptions& opts, ExecStreams& io) {
  TW_ASSIGN(auto up, client.upgradeRequest(ctx, "POST", ns, pod, "exec", execQuery(opts)));
  up.request.headers.emplace_back("X-Stream-Protocol-Version", kSpdyProtocol);
  http::Response refused;
  auto conn = up.client->upgrade(ctx, up.request, "SPDY/3.1", &refused);
  if (!conn) {
    // The API server's own error body says more than a failed upgrade does, so it is preferred
    // when there is one.
    if (refused.status >= 400 && !refused.body.empty()) return statusErrorFromBody(refused.status, refused.body);
    return conn.error();
  }
  auto session = http::spdy::Session::start(std::move(*conn), http::spdy::Session::Role::Client);
  // Closes the session on each way out from here, including the early returns inside the TW_
  // macros.
  struct Closer {
    std::shared_ptr<http::spdy::Session> s;
    ~Closer() { s->close(); }
  } closer{session};
  auto reg = ctx.onCancel([session] { session->close(); });
  auto open = [&](const char* type) -> Result<std::shared_ptr<http::spdy::Stream>> {
    TW_ASSIGN(auto s, session->open({{"streamtype", type}}));
    return s;
  };
  TW_ASSIGN(auto errStream, open("error"));
  // The client has nothing to send on the error stream, so its half is closed and only reading
  // remains.
  TW_TRY(errStream->closeWrite());
  std::shared_ptr<http::spdy::Stream> in, out, errOut, resize;
  if (opts.stdin) {
    TW_ASSIGN(in, open("stdin"));
  }
  if (opts.stdout) {
    TW_ASSIGN(out, open("stdout"));
  }
  if (opts.stderr && !opts.tty) {
    TW_ASSIGN(errOut, open("stderr"));
  }
  if (opts.tty) {
    TW_ASSIGN(resize, open("resize"));
  }
  // Waiting starts after all the opens were sent, so they don't cost a round trip each. Streams
  // that weren't asked for are null and skipped.
  for (auto& s : {errStream, in, out, errOut, resize})
    if (s) {
      if (auto st = s->waitReply(ctx); !st) return ctx.cancelled() ? Ok() : st;
    }
  std::string errText;
  // Drains the error stream while output is being copied. errText needs no lock because it is read
  // after this thread is joined.
  std::thread errReader([&] {
    char buf[4096];
    for (;;) {
      auto n = errStream->read(buf, sizeof buf);
      if (!n || *n == 0) break;
      errText.append(buf, *n);
    }
  });
  Status end = Ok();
  {
    Feeders f(io);
    if (in && io.stdin) {
      f.input = std::thread([&] {
        std::vector<char> buf(kStdinFrame);
        for (;;) {
          auto n = io.stdin(buf.data(), buf.size());
          if (!n || *n == 0 || ctx.cancelled()) break;
          if (!in->write(std::string_view(buf.data(), *n))) return;
        }
        (void)in->closeWrite();
      });
    }
    if (resize && io.nextSize) {
      f.sizes = std::thread([&] {
        while (auto s = io.nextSize()) {
          if (!resize->write(sizeJson(*s))) return;
        }
      });
    }
    // Keeps reading when the caller gave no function, dropping the data, so output doesn't pile up
    // in the stream. An error from the function ends the copy.
    auto copy = [&](const std::shared_ptr<http::spdy::Stream>& s,
                    const std::function<Status(std::string_view)>& to) -> Status {
      std::vector<char> buf(64 * 1024);
      for (;;) {
        auto n = s->read(buf.data(), buf.size());
        if (!n) return n.error();
        if (*n == 0) return Ok();
        if (to) {
          TW_TRY(to(std::string_view(buf.data(), *n)));
        }
      }
    };
    std::thread errCopy;
    Status errEnd = Ok();
    // stderr has its own thread so that neither output waits for the other; errEnd is read after
    // the join.
    if (errOut) errCopy = std::thread([&] { errEnd = copy(errOut, io.stderr); });
    if (out) end = copy(out, io.stdout);
    if (errCopy.joinable()) errCopy.join();
    if (end.ok()) end = errEnd;
    // After a failed copy the error stream might not end by itself, and closing the session lets
    // errReader finish. After a normal end it stays open to deliver the status.
    if (!end.ok() && !ctx.cancelled()) session->close();
    if (resize) resize->reset();
    if (in) (void)in->closeWrite();
  }
  errReader.join();
  if (ctx.cancelled()) return Ok();
  if (!errText.empty()) return statusOf(errText);
  if (!end.ok()) return end;
  return Ok();
}

}  // namespace

// Goes by the error's text, so rewording one of these messages where it is made would switch the
// fallback off.
bool isUpgradeFailure(const Error& e) {
  std::string t = e.text();
  return t.find("websocket: bad handshake") != std::string::npos ||
         t.find("unable to upgrade connection") != std::string::npos ||
         t.find("proxy: unknown scheme: https") != std::string::npos;
}

Status exec(const CallContext& ctx, RestClient& client, std::string_view ns, std::string_view pod,
            const ExecOptions& opts, ExecStreams& io, ExecTransport transport) {
  if (transport == ExecTransport::SPDY) return execSpdy(ctx, client, ns, pod, opts, io);
  Status st = execWebSocket(ctx, client, ns, pod, opts, io);
  // Other errors are not retried: once the upgrade succeeded the command may have run, and a
  // second attempt could run it twice.
  if (transport == ExecTransport::Auto && !st.ok() && isUpgradeFailure(st.error()))
    return execSpdy(ctx, client, ns, pod, opts, io);
  return st;
}

}  // namespace tw::kube
