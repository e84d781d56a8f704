/*
 * Runs an HTTP/1.1 server on the loopback address, with or without TLS, using blocking I/O and one
 * detached thread per connection. The accept thread registers a connection before its thread
 * starts; that thread then parses requests in a loop, passes each to the configured handler and
 * sends the answer through a writer that chooses the body's framing. A watch thread enforces
 * deadlines and cancels a handler whose client has gone. These threads share the connection table
 * under one mutex, and they wake one another by shutting sockets down. Stopping ends the accept
 * thread first, then waits for the connections.
 */
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <utility>  // boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/log.h"
#include "platform/http/http.h"
#include "platform/http/internal/tls.h"
#include "platform/http/internal/util.h"
#include "platform/http/internal/upgraded.h"
#include "platform/http/internal/websocket.h"

namespace tw::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A body that stays below this until the handler returns is sent with its exact length; a larger
// one goes out in chunks.
constexpr size_t kPending = 256 * 1024;

// Refuses control characters except tab, and DEL. The loop variable is unsigned, so bytes from
// 0x80 up pass instead of comparing as negative.
bool validHeaderValue(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Visible ASCII without a colon, and not empty: a space or colon would move the point where the
// name ends.
bool validHeaderName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  return true;
}

std::string reasonFor(int status) {
  auto r = bh::obsolete_reason(static_cast<bh::status>(status));
  return r.empty() ? "Unknown" : std::string(r);
}

// Sends bytes on the connection; false once it failed.
using RawWrite = std::function<bool(std::string_view, std::string_view, std::string_view)>;

// Holds one response. Status and headers can change until sendHeaders() runs; from then on only
// body bytes follow. It has no lock, so one thread at a time may use it.
class Writer final : public ResponseWriter {
 public:
  using Upgrade = std::function<std::unique_ptr<WebSocket>(const std::vector<std::string>&)>;
  Writer(RawWrite raw, std::function<void()> drop, Upgrade upgrade, CallContext ctx, bool head, bool keepAlive)
      : raw_(std::move(raw)),
        drop_(std::move(drop)),
        upgrade_(std::move(upgrade)),
        ctx_(std::move(ctx)),
        head_(head),
        keepAlive_(keepAlive) {}

  // Late or out-of-range values are ignored without a sign to the caller: after the headers are
  // out, the old status stands.
  void setStatus(int status) override {
    if (!headersSent_ && status >= 100 && status <= 999) status_ = status;
  }
  void setHeader(std::string_view name, std::string value) override {
    if (headersSent_) return;
    // A value with line breaks would split the response: refused.
    if (!validHeaderName(name) || !validHeaderValue(value)) return;
    // Kept as a number, not as a header, so that body() and finish() can hold the handler to it.
    // Text after the digits, as in "12a", makes the call a no-op.
    if (iequals(name, "Content-Length")) {
      char* end = nullptr;
      unsigned long long n = std::strtoull(value.c_str(), &end, 10);
      if (value.empty() || *end) return;
      contentLength_ = n;
      return;
    }
    // sendHeaders() writes these two itself from the framing it chose; a second, differing copy
    // would confuse the client about where the body ends.
    if (iequals(name, "Transfer-Encoding") || iequals(name, "Connection")) return;
    http::setHeader(headers_, name, std::move(value));
  }
  // False tells the handler to stop producing. Data for a status without a body, such as 204, is
  // dropped but still counts as success.
  bool write(std::string_view data) override {
    if (failed_ || ctx_.cancelled()) return false;
    if (data.empty()) return true;
    if (!bodyAllowed()) return true;
    if (!headersSent_) {
      // With a declared length there is nothing to find out by buffering, so the headers go out
      // with the first piece.
      if (contentLength_) {
        if (!sendHeaders()) return false;
        return body(data);
      }
      // With 200 KiB pending, a further 100 KiB doesn't fit: flush() sends the headers and the 200
      // KiB, and the new data follows as a chunk of its own.
      if (pending_.size() + data.size() < kPending) {
        pending_.append(data);
        return true;
      }
      // Large writes go out as they are, without a copy.
      if (!flush()) return false;
    }
    return body(data);
  }
  bool flush() override {
    if (failed_ || ctx_.cancelled()) return false;
    if (!headersSent_) {
      // Once headers go out with no length known, chunks are the only way to mark the end. This
      // must be set before sendHeaders(), which reads it.
      if (!contentLength_ && bodyAllowed()) chunked_ = true;
      if (!sendHeaders()) return false;
    }
    if (!pending_.empty()) {
      std::string p;
      p.swap(pending_);
      return body(p);
    }
    return true;
  }
  const CallContext& context() const override { return ctx_; }
  // Shuts the socket down at once; failed_ makes finish() return false, so the connection isn't
  // used again.
  void abort() override {
    failed_ = true;
    drop_();
  }
  // Possible only while nothing has been sent. upgraded_ is set only when a connection was really
  // handed over.
  std::unique_ptr<WebSocket> acceptWebSocket(const std::vector<std::string>& protocols) override {
    if (headersSent_ || failed_ || upgraded_) return nullptr;
    auto ws = upgrade_(protocols);
    if (ws) upgraded_ = true;
    return ws;
  }
  std::unique_ptr<Upgraded> acceptUpgrade(const std::string& protocol, const Headers& extra) override {
    if (headersSent_ || failed_ || upgraded_ || !rawUpgrade) return nullptr;
    // rawUpgrade pastes these into the response head as they are, so they get the same checks as
    // setHeader() makes.
    for (const auto& [k, v] : extra)
      if (!validHeaderName(k) || !validHeaderValue(v)) return nullptr;
    auto u = rawUpgrade(protocol, extra);
    if (u) upgraded_ = true;
    return u;
  }
  // Set after construction; while it is empty, acceptUpgrade() returns null.
  std::function<std::unique_ptr<Upgraded>(const std::string&, const Headers&)> rawUpgrade;
  bool upgraded() const { return upgraded_; }

  // Ends the response after the handler returned; false when the connection cannot
  // carry another request.
  bool finish() {
    if (failed_) return false;
    if (!headersSent_) {
      // The whole body is in pending_ here, so its length is known and chunks aren't needed. For
      // HEAD this announces the size the handler wrote, though body() sends none of it.
      if (!contentLength_ && bodyAllowed()) contentLength_ = pending_.size();
      std::string p;
      p.swap(pending_);
      if (!sendHeaders()) return false;
      if (!p.empty() && !body(p)) return false;
    }
    if (chunked_ && !head_) {
      // The zero-length chunk ends the body; without it the client would keep waiting.
      if (!raw_("0\r\n\r\n", {}, {})) return false;
    }
    // A handler that declared 10 bytes and wrote 4 leaves the client waiting for 6, and the next
    // response would be read as those. Giving up the connection prevents that. HEAD is exempt, as
    // its written_ stays 0.
    if (contentLength_ && written_ != *contentLength_ && !head_ && bodyAllowed()) return false;
    return keepAlive_;
  }
  bool headersSent() const { return headersSent_; }

 private:
  // 1xx, 204 and 304 never carry a body, so they get neither a length nor chunked encoding.
  bool bodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }

  bool sendHeaders() {
    headersSent_ = true;
    std::string h = "HTTP/1.1 " + std::to_string(status_) + " " + reasonFor(status_) + "\r\n";
    for (const auto& [k, v] : headers_) h += k + ": " + v + "\r\n";
    if (bodyAllowed()) {
      if (contentLength_)
        h += "Content-Length: " + std::to_string(*contentLength_) + "\r\n";
      else if (chunked_)
        h += "Transfer-Encoding: chunked\r\n";
    }
    if (!keepAlive_) h += "Connection: close\r\n";
    h += "\r\n";
    if (!raw_(h, {}, {})) failed_ = true;
    return !failed_;
  }

  bool body(std::string_view data) {
    // The handler need not know the request was HEAD: its writes succeed and go nowhere.
    if (head_) return true;
    if (contentLength_) {
      size_t room = written_ < *contentLength_ ? static_cast<size_t>(*contentLength_ - written_) : 0;
      if (data.size() > room) data = data.substr(0, room);  // never past the declared length
      if (data.empty()) return true;
      written_ += data.size();
      if (!raw_(data, {}, {})) failed_ = true;
      return !failed_;
    }
    char size[32];
    // The size is in hex: 300 bytes give "12c". An empty piece would read as the end of the body,
    // so write() and flush() don't pass one on.
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    if (!raw_(std::string_view(size, static_cast<size_t>(n)), data, "\r\n")) failed_ = true;
    return !failed_;
  }

  RawWrite raw_;
  std::function<void()> drop_;
  Upgrade upgrade_;
  bool upgraded_ = false;
  CallContext ctx_;
  bool head_;
  bool keepAlive_;
  int status_ = 200;
  Headers headers_;
  std::optional<unsigned long long> contentLength_;
  unsigned long long written_ = 0;
  bool headersSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  std::string pending_;
};

}  // namespace

// mu guards conns, nextId, running and stopped. cfg and ssl are set before the threads start and
// only read afterwards.
struct Server::Impl {
  ServerConfig cfg;
  std::unique_ptr<asio::ssl::context> ssl;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  // Parent of each request's context, so that stop() reaches all running handlers with one cancel.
  CallContext root = CallContext::background().withCancel();

  struct Active {
    int fd = -1;
    // Set only while a handler runs; the watch thread looks at no other connections for a hang-up.
    std::optional<CallContext> handlerCtx;
    // The connection is shut down when this passes (reading a header, or idle).
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, Active> conns;
  uint64_t nextId = 0;
  // The connection threads are detached and can't be joined; stop() waits for this count to reach
  // zero instead.
  size_t running = 0;
  std::atomic<bool> stopping{false};
  bool stopped = false;
  std::thread acceptThread, watchThread;

  void acceptLoop();
  void watchLoop();
  void serve(std::shared_ptr<asio::io_context> cioc, tcp::socket sock, uint64_t id);
  template <class Stream>
  void serveStream(asio::io_context& cioc, Stream& s, int fd, uint64_t id, ServerRequest base);
  void stop();
  // Zero or less clears the deadline. The connection must still be registered, since indexing
  // conns would otherwise create an entry without a socket.
  void setDeadline(uint64_t id, std::chrono::milliseconds d) {
    std::lock_guard lk(mu);
    if (d.count() > 0)
      conns[id].deadline = std::chrono::steady_clock::now() + d;
    else
      conns[id].deadline.reset();
    cv.notify_all();
  }
};

void Server::Impl::acceptLoop() {
  while (!stopping) {
    if (cfg.maxConnections > 0) {
      std::unique_lock lk(mu);
      // At the limit nothing is accepted, and new clients wait in the kernel's listen queue. The
      // 50 ms bound makes the loop look at stopping again.
      cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return stopping || conns.size() < cfg.maxConnections; });
      if (conns.size() >= cfg.maxConnections) continue;
    }
    // Each connection has an I/O context of its own, for a WebSocket's thread.
    auto cioc = std::make_shared<asio::io_context>();
    tcp::socket sock(*cioc);
    beast::error_code ec;
    acceptor.accept(sock, ec);
    // stop() wakes a blocked accept by shutting the listener down; a connection that slipped in at
    // that moment is closed as sock goes out of scope.
    if (stopping) break;
    if (ec) {
      // These two mean the listener itself is gone. Other errors, such as running out of
      // descriptors, may pass, and the short sleep keeps the loop from spinning meanwhile.
      if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    uint64_t id;
    {
      // Registered before the thread exists, so stop() waits for it and setDeadline() finds its
      // entry.
      std::lock_guard lk(mu);
      id = ++nextId;
      conns[id].fd = sock.native_handle();
      ++running;
    }
    try {
      // The lambda's own copy of cioc outlives the socket, which refers to that context.
      std::thread([this, cioc, s = std::move(sock), id]() mutable { serve(cioc, std::move(s), id); }).detach();
    } catch (const std::exception& e) {
      logLine("http", std::string("could not start a connection thread: ") + e.what());
      // No thread will run serve() for this connection, so its registration is undone here;
      // otherwise stop() would wait forever.
      std::lock_guard lk(mu);
      conns.erase(id);
      --running;
      cv.notify_all();
    }
  }
}

// Cancels a handler's context as soon as its client closes the connection.
void Server::Impl::watchLoop() {
  while (!stopping) {
    std::vector<pollfd> fds;
    std::vector<CallContext> ctxs;
    {
      std::lock_guard lk(mu);
      const auto now = std::chrono::steady_clock::now();
      for (auto& [id, a] : conns) {
        // Cleared so that it fires once. The shutdown wakes the connection's thread from its
        // blocking poll or read, and that thread does the closing.
        if (a.deadline && *a.deadline <= now) {
          a.deadline.reset();
          ::shutdown(a.fd, SHUT_RDWR);
        }
        // A context already cancelled is left out: its hung-up socket would make each poll return
        // at once and turn this loop into a busy one.
        if (!a.handlerCtx || a.handlerCtx->cancelled()) continue;
        // Only the peer's hang-up is asked for. POLLIN would also fire for a next request sent
        // early.
        fds.push_back(pollfd{a.fd, POLLRDHUP, 0});
        ctxs.push_back(*a.handlerCtx);
      }
    }
    if (fds.empty()) {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::milliseconds(20));
      continue;
    }
    // Polls copies without holding mu. The 20 ms limit bounds how late a new handler or a passed
    // deadline is noticed.
    int n = ::poll(fds.data(), fds.size(), 20);
    if (n <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) ctxs[i].cancel();
  }
}

void Server::Impl::serve(std::shared_ptr<asio::io_context> cioc, tcp::socket sock, uint64_t id) {
  try {
    ServerRequest base;
    beast::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) base.remoteAddr = ep.address().to_string() + ":" + std::to_string(ep.port());
    // Taken now because the socket may be moved into the TLS stream below, while poll and shutdown
    // still need the number.
    int fd = sock.native_handle();
    sock.set_option(tcp::no_delay(true), ec);
    if (ssl) {
      asio::ssl::stream<tcp::socket> s(std::move(sock), *ssl);
      s.handshake(asio::ssl::stream_base::server, ec);
      if (!ec && !stopping) {
        base.tls = true;
        SSL* h = s.native_handle();
        // OpenSSL also reports X509_V_OK when the client sent no certificate, so the result counts
        // only together with peer. The pointer is borrowed and must not be freed.
        if (X509* peer = SSL_get0_peer_certificate(h); peer && SSL_get_verify_result(h) == X509_V_OK &&
                                                        !cfg.clientCaPem.empty())
          detail::subjectNames(peer, base.clientCommonName, base.clientOrganizations);
        serveStream(*cioc, s, fd, id, std::move(base));
      }
      s.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      s.next_layer().close(ec);
    } else {
      serveStream(*cioc, sock, fd, id, std::move(base));
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
  } catch (const std::exception& e) {
    // An exception leaving a detached thread would end the process, so both handlers stop it here.
    logLine("http", std::string("connection failed: ") + e.what());
  } catch (...) {
    logLine("http", "connection failed");
  }
  // Notifying under the lock keeps stop() from returning, and the Impl from being destroyed, while
  // this thread still uses cv.
  std::lock_guard lk(mu);
  conns.erase(id);
  --running;
  cv.notify_all();
}

// Handles requests one after another; each return ends the connection, and serve() closes the
// socket.
template <class Stream>
void Server::Impl::serveStream(asio::io_context& cioc, Stream& s, int fd, uint64_t id, ServerRequest base) {
  // Lives across requests: bytes read beyond one request are the start of the next.
  beast::flat_buffer buf;
  buf.reserve(64 * 1024);  // beast reads at most the free room
  std::string joined;
  RawWrite raw = [&s, &joined](std::string_view a, std::string_view b, std::string_view c) {
    // Small pieces go out as one: over TLS each write_some is a record of its own, and a
    // watch event in three records would cost the reader three wake-ups.
    if (size_t total = a.size() + b.size() + c.size(); total <= 64 * 1024 && !b.empty()) {
      // A 300-byte chunk becomes "12c", a line break, the data and a line break: 307 bytes in a
      // single write.
      joined.assign(a);
      joined.append(b);
      joined.append(c);
      a = joined;
      b = c = {};
    }
    std::array<asio::const_buffer, 3> bufs{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size()),
                                           asio::buffer(c.data(), c.size())};
    // Whole buffers to each write_some: asio's write() would cut them to 64 KB.
    beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(bufs);
    while (asio::buffer_size(rest) > 0) {
      beast::error_code ec;
      // write_some may take only part of the data; consume() drops what went out and the loop
      // sends the rest.
      size_t n = s.write_some(rest, ec);
      if (ec) return false;
      rest.consume(n);
    }
    return true;
  };
  // Answers a request that never reaches the handler. It announces the close, so callers return
  // right after it.
  auto plain = [&](int status, std::string_view text) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reasonFor(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(text.size()) + "\r\n\r\n";
    raw(h, text, {});
  };
  bool first = true;
  while (!stopping) {
    bh::request_parser<bh::string_body> p;
    p.body_limit(cfg.maxBodyBytes);
    p.header_limit(64 * 1024);
    beast::error_code ec;
    // Bytes already in buf belong to a next request that was sent early, and poll would not report
    // them. Without an idle limit, headerTimeout covers this wait too.
    if (!first && cfg.idleTimeout.count() > 0 && buf.size() == 0) {
      // Idle between requests: the header time-out starts with the next request's bytes.
      setDeadline(id, cfg.idleTimeout);
      pollfd pf{fd, POLLIN, 0};
      int n;
      // No time-out is needed here: at the deadline the watch thread shuts the socket down, which
      // makes it readable.
      do n = ::poll(&pf, 1, -1);
      while (n < 0 && errno == EINTR);
      if (n < 0 || stopping) return;
    }
    first = false;
    setDeadline(id, cfg.headerTimeout);
    bh::read_header(s, buf, p, ec);
    // The deadline covers the header only; the body and the handler run without one.
    setDeadline(id, std::chrono::milliseconds(0));
    if (ec == bh::error::body_limit) {
      plain(413, "request body too large");
      return;
    }
    if (ec) {
      // These errors mean the client left or the server is stopping, so nobody would read an
      // answer. What remains is malformed input.
      if (ec != bh::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != asio::ssl::error::stream_truncated && ec != asio::error::operation_aborted && !stopping &&
          ec.category() != asio::error::get_ssl_category() && ec != asio::error::bad_descriptor &&
          ec != asio::error::broken_pipe && ec != asio::error::not_connected)
        plain(400, "bad request");
      return;
    }
    if (auto cl = p.content_length(); cl && *cl > cfg.maxBodyBytes) {
      plain(413, "request body too large");
      return;
    }
    // Comes after the length check, so a client that announces too large a body is refused before
    // it sends it.
    if (auto e = p.get()[bh::field::expect]; iequals(std::string_view(e.data(), e.size()), "100-continue")) {
      if (!raw("HTTP/1.1 100 Continue\r\n\r\n", {}, {})) return;
    }
    if (!p.is_done()) {
      bh::read(s, buf, p, ec);
      // A chunked body has no length to check beforehand, so its excess shows only while reading.
      if (ec == bh::error::body_limit) {
        plain(413, "request body too large");
        return;
      }
      if (ec) return;
    }
    auto msg = p.release();
    ServerRequest req = base;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    // Split before decoding, so an encoded question mark stays in the path: "/a%3Fb?x=1" gives
    // path "/a?b" and query "x=1".
    req.path = percentDecode(std::string_view(req.target).substr(0, q), false);
    if (q != std::string::npos) req.query = parseQuery(std::string_view(req.target).substr(q + 1));
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    bool keepAlive = msg.keep_alive() && !stopping;

    CallContext ctx = root.withCancel();
    {
      // From here the watch thread can cancel ctx if the client hangs up.
      std::lock_guard lk(mu);
      conns[id].handlerCtx = ctx;
      cv.notify_all();
    }
    namespace websocket = beast::websocket;
    Writer::Upgrade upgrade = [&](const std::vector<std::string>& protocols) -> std::unique_ptr<WebSocket> {
      if (!websocket::is_upgrade(msg)) return nullptr;
      std::vector<std::string> offered;
      std::string list(msg[bh::field::sec_websocket_protocol]);
      for (size_t at = 0; at < list.size();) {
        auto comma = list.find(',', at);
        std::string one = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        // For a blank entry both searches find nothing: the first erase empties it, and npos + 1
        // wraps to 0 in the second. The empty result is then skipped.
        one.erase(0, one.find_first_not_of(" \t"));
        one.erase(one.find_last_not_of(" \t") + 1);
        if (!one.empty()) offered.push_back(one);
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      std::string chosen;
      // The handler's order decides, not the client's: with "a, b" offered and {"b", "a"} wanted,
      // "b" is chosen.
      for (const auto& want : protocols)
        if (chosen.empty() && std::find(offered.begin(), offered.end(), want) != offered.end()) chosen = want;
      // Refused only if both sides name protocols and share none; a client that offers none is
      // accepted without one.
      if (!offered.empty() && !protocols.empty() && chosen.empty()) return nullptr;
      using Ws = websocket::stream<Stream&>;
      auto ws = std::make_unique<Ws>(s);
      ws->set_option(websocket::stream_base::decorator([chosen](websocket::response_type& r) {
        if (!chosen.empty()) r.set(bh::field::sec_websocket_protocol, chosen);
      }));
      beast::error_code wec;
      ws->accept(msg, wec);
      if (wec) return nullptr;
      // The WebSocket refers to s and cioc without owning them, so the handler must destroy it
      // before returning.
      return std::make_unique<detail::WsImpl<Ws>>(nullptr, cioc, std::move(ws), chosen,
                                                   [fd] { ::shutdown(fd, SHUT_RDWR); });
    };
    Writer w(raw, [fd] { ::shutdown(fd, SHUT_RDWR); }, upgrade, ctx, req.method == "HEAD", keepAlive);
    w.rawUpgrade = [&](const std::string& protocol, const Headers& extra) -> std::unique_ptr<Upgraded> {
      auto conn = msg[bh::field::connection];
      auto up = msg[bh::field::upgrade];
      std::string c(conn.data(), conn.size());
      // Connection is a list in any letter case, such as "keep-alive, Upgrade", hence the
      // lower-casing and the search within it.
      for (auto& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (c.find("upgrade") == std::string::npos || !iequals(std::string_view(up.data(), up.size()), protocol))
        return nullptr;
      std::string h = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " + protocol + "\r\n";
      for (const auto& [k, v] : extra) h += k + ": " + v + "\r\n";
      h += "\r\n";
      if (!raw(h, {}, {})) return nullptr;
      // The client may have sent data of the new protocol right behind its request. Those bytes
      // already sit in buf and would be lost if not passed on.
      std::string early = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      return std::make_unique<detail::UpgradedImpl<Stream>>(nullptr, cioc, s, std::move(early),
                                                             [fd] { ::shutdown(fd, SHUT_RDWR); });
    };
    try {
      cfg.handler(req, w);
    } catch (const std::exception& e) {
      logLine("http", std::string("handler failed: ") + e.what());
      // Once the headers are out the status can't change any more.
      if (!w.headersSent()) w.setStatus(500);
    } catch (...) {
      logLine("http", "handler failed");
      if (!w.headersSent()) w.setStatus(500);
    }
    {
      std::lock_guard lk(mu);
      conns[id].handlerCtx.reset();
    }
    if (w.upgraded()) return;  // the WebSocket had the connection; it ends with it
    // When the client left in mid-response there is nothing to complete. A response not yet begun
    // is still attempted.
    bool again = !ctx.cancelled() || !w.headersSent() ? w.finish() : false;
    ctx.cancel();
    if (!again) return;
  }
}

// The first call does the work; a later one returns at once, even while the first is still
// waiting.
void Server::Impl::stop() {
  {
    std::lock_guard lk(mu);
    if (stopped) return;
    stopped = true;
  }
  stopping = true;
  ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  // Once this thread has ended no connection can be added, so the shutdown loop below misses none.
  if (acceptThread.joinable()) acceptThread.join();
  beast::error_code ec;
  acceptor.close(ec);
  root.cancel();
  std::unique_lock lk(mu);
  // Only shut down, not closed: this wakes the threads from blocking calls, and each closes its
  // own socket.
  for (auto& [id, a] : conns) ::shutdown(a.fd, SHUT_RDWR);
  cv.notify_all();
  // The wait releases mu, which the ending threads need to remove their entries.
  cv.wait(lk, [&] { return running == 0; });
  lk.unlock();
  if (watchThread.joinable()) watchThread.join();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { stop(); }

Result<std::unique_ptr<Server>> Server::start(ServerConfig cfg) {
  if (!cfg.handler) return Err("http server: no handler");
  auto impl = std::make_unique<Impl>();
  if (!cfg.certPem.empty()) {
    auto ctx = detail::serverContext(cfg);
    if (!ctx) return wrap("http server", ctx.error());
    impl->ssl = std::make_unique<asio::ssl::context>(ctx->release());
  } else if (!cfg.clientCaPem.empty()) {
    return Err("http server: client certificates need TLS");
  }
  // Requiring certificates that nothing can verify would accept anyone's.
  if (cfg.requireClientCert && cfg.clientCaPem.empty())
    return Err("http server: requiring client certificates needs a client CA");
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), cfg.port);
  impl->acceptor.open(ep.protocol(), ec);
  // Allows a restart on the same port while old connections are still in TIME_WAIT.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err("listen tcp 127.0.0.1:" + std::to_string(cfg.port) + ": " + ec.message());
  // With port 0 the system picks one, so the real number is read back.
  impl->port = impl->acceptor.local_endpoint(ec).port();
  // Moved only after the last use of cfg, and before the threads that read it start.
  impl->cfg = std::move(cfg);
  // The Impl stays at this address when its unique_ptr moves into the Server, so the threads may
  // keep the plain pointer.
  auto* raw = impl.get();
  impl->acceptThread = std::thread([raw] { raw->acceptLoop(); });
  impl->watchThread = std::thread([raw] { raw->watchLoop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const { return impl_->port; }

std::string Server::url() const {
  return std::string(impl_->ssl ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void Server::stop() { impl_->stop(); }

size_t Server::openConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

}  // namespace tw::http
