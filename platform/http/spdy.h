// SPDY/3.1 over an upgraded HTTP/1.1 connection, as Kubernetes uses it for exec and
// port-forward: framing, zlib header compression with the SPDY/3 dictionary, stream ids
// (odd for the client, even for the server), flow control (WINDOW_UPDATE), PING and
// GOAWAY. No server push, no priorities.
//
//   TW_ASSIGN(auto up, client->upgrade(ctx, req, "SPDY/3.1"));
//   auto s = spdy::Session::start(std::move(up), spdy::Session::Role::Client);
//   TW_ASSIGN(auto out, s->open({{"streamtype", "stdout"}}));
//   TW_TRY(out->waitReply(ctx));
//   while (auto n = out->read(buf, sizeof buf); n && *n) ...
//
// Flow control: each side grants the other a window per stream and for the session and
// sends WINDOW_UPDATE as it consumes data. A sender honours the peer's windows only once
// the peer has sent a WINDOW_UPDATE: peers built on Go's spdystream never send one, and
// a sender that waited for them would stall after the first 64 KiB.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/http.h"

namespace tw::http::spdy {

// The SPDY/3 header-compression dictionary (1423 bytes).
std::string_view dictionary();

class Session;

class Stream {
 public:
  virtual ~Stream() = default;
  virtual uint32_t id() const = 0;
  // The headers of the SYN_STREAM that opened it (names in lower case).
  virtual const Headers& headers() const = 0;
  // A stream that we opened: waits for the peer's SYN_REPLY (or a reset, or the end of
  // the session).
  virtual Status waitReply(const CallContext& ctx) = 0;
  // Answers a stream that the peer opened.
  virtual Status reply(const Headers& h = {}, bool fin = false) = 0;
  // Some data into buf; 0 once the peer finished its side; an error on a reset or when
  // the session broke.
  virtual Result<size_t> read(char* buf, size_t max) = 0;
  // Sends data (waiting for window when the peer uses flow control).
  virtual Status write(std::string_view data) = 0;
  // Finishes our side (an empty data frame with FLAG_FIN).
  virtual Status closeWrite() = 0;
  // RST_STREAM CANCEL: both sides end at once.
  virtual void reset() = 0;
};

class Session {
 public:
  enum class Role { Client, Server };
  static std::shared_ptr<Session> start(std::unique_ptr<Upgraded> conn, Role role);
  virtual ~Session() = default;

  // Opens a stream with the headers (fin: we will send no data).
  virtual Result<std::shared_ptr<Stream>> open(const Headers& h, bool fin = false) = 0;
  // The next stream the peer opened; nullptr once the session ended or ctx ended.
  virtual std::shared_ptr<Stream> accept(const CallContext& ctx) = 0;
  // Sends a PING and waits for its echo.
  virtual Status ping(const CallContext& ctx) = 0;
  // GOAWAY, then closes the connection; streams end.
  virtual void close() = 0;
  // Waits until the connection ended (the peer closed it or it broke) or ctx ended.
  virtual void wait(const CallContext& ctx) = 0;
  virtual bool ended() const = 0;
  // Why the session ended ("" while it runs or after a clean close).
  virtual std::string error() const = 0;
};

}  // namespace tw::http::spdy
