/*
 * Sends HTTP/1.1 requests over plain or TLS sockets and opens connections that leave HTTP, by
 * WebSocket or a 101 upgrade. The send and stream calls go through execute(), which validates and
 * picks the proxy, then attempt(), which takes a pooled connection or dials one, writes, parses
 * and delivers the body. Upgrades go through dialUpgrade() and do not use the pool. Each
 * connection has its own io_context, and the calling thread runs it until the pending operation
 * ends, so asynchronous calls behave as blocking ones with time limits. Connections in the pool
 * are shared between callers under one mutex.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <zlib.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <utility>  // boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <limits>
#include <map>
#include <mutex>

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
using SteadyClock = std::chrono::steady_clock;

namespace {

// Size of the read buffer in attempt() and of the output buffer inside Gunzip, which is why both
// are allocated on the heap there.
constexpr size_t kScratch = 256 * 1024;

// Reserves room for a large body. Huge pages are asked for before the memory is first
// touched: faulting in 128 MB page by page costs more than copying it.
void reserveBody(std::string& s, size_t n) {
  // Bodies under 8 MiB stop after the plain reserve.
  s.reserve(n);
  if (n < (8u << 20)) return;
  constexpr uintptr_t huge = 2u << 20;
  // madvise needs an aligned start, so the range shrinks inward to whole 2 MiB pages. A 10 MiB
  // buffer that starts 1 MiB past a boundary covers 1 to 11 MiB; begin becomes 2, end becomes 10,
  // and 8 MiB are advised.
  auto begin = (reinterpret_cast<uintptr_t>(s.data()) + huge - 1) & ~(huge - 1);
  auto end = (reinterpret_cast<uintptr_t>(s.data()) + s.capacity()) & ~(huge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

std::string base64(std::string_view in) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes.
  // Five bytes give 4 * 2 + 1 = 9; the call returns 8 and the resize below drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// An IPv6 address needs brackets, or its last group could not be told from the port.
std::string epText(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string h = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return h + ":" + std::to_string(ep.port());
}

// Go's url.Error operation: "Get", "Post", "Patch", …
std::string goOp(const std::string& method) {
  // The first character is raised and the others lowered, so "GET" becomes "Get". An empty method
  // gives an empty string.
  std::string op;
  for (size_t i = 0; i < method.size(); ++i)
    op += static_cast<char>(i ? std::tolower(static_cast<unsigned char>(method[i]))
                              : std::toupper(static_cast<unsigned char>(method[i])));
  return op;
}

// Accepts the characters allowed in a method or header name: visible ASCII without separators. An
// empty string is refused.
bool validToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

// Refuses control characters except tab. CR and LF matter most, because in a value they would end
// the header line and start another. Bytes from 0x80 up pass, and so does an empty value.
bool validValue(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// One connection with its own reactor. It begins with `plain` set; handshake() moves that stream
// into `tls` and clears it, so one of the two holds the socket. One request at a time owns it, and
// other threads reach it through interrupt() or by posting to `ioc`.
struct Conn {
  // Declared first so that it is destroyed last, after the streams that are bound to it.
  asio::io_context ioc;
  std::optional<beast::tcp_stream> plain;
  std::optional<asio::ssl::stream<beast::tcp_stream>> tls;
  // Points at the resolver on dial()'s stack while a lookup runs, and is null otherwise. close()
  // uses it to abort the lookup.
  tcp::resolver* resolving = nullptr;
  // Bytes read past the end of a header stay here, so whoever reads the body or takes over the
  // connection must drain this before the socket.
  beast::flat_buffer buf;
  std::string key;
  SteadyClock::time_point idleSince;
  // Filled by the verify callback during the handshake and read afterwards to word a certificate
  // error.
  detail::VerifyInfo verify;

  // Beast reads at most the buffer's free room (512 bytes on a fresh buffer).
  Conn() {
    plain.emplace(ioc);
    buf.reserve(64 * 1024);
  }

  // Use this rather than `plain` for socket work, since `plain` is empty once TLS has been set up.
  beast::tcp_stream& sock() { return tls ? tls->next_layer() : *plain; }
  // While a read blocks in the kernel rather than in the reactor, a cancel from another
  // thread wakes it by shutting the socket down (the descriptor stays ours to close).
  void blocking(bool on) {
    std::lock_guard g(liveMu);
    liveFd = on && open() ? sock().socket().native_handle() : -1;
  }
  void interrupt() {
    // The lock is held across shutdown, so blocking(false) waits for an interrupt in progress.
    // Once it returns, the descriptor can be closed without another thread still using its number.
    std::lock_guard g(liveMu);
    if (liveFd >= 0) ::shutdown(liveFd, SHUT_RDWR);
  }
  std::mutex liveMu;
  int liveFd = -1;
  void close() {
    // A lookup has no socket yet, so closing the stream alone would not end it.
    if (resolving) resolving->cancel();
    // The shutdown result is ignored: the peer may already be gone, and the socket is closed
    // either way.
    beast::error_code ec;
    auto& s = sock();
    s.socket().shutdown(tcp::socket::shutdown_both, ec);
    s.close();
  }
  bool open() { return sock().socket().is_open(); }
  void run() {
    // An io_context that has run out of work stays stopped until it is restarted; without this,
    // run() would return at once. run() returns when no handler is left, which lets handlers
    // capture the caller's locals by reference.
    ioc.restart();
    ioc.run();
  }
  // Sets the time limit of the next operations: the earlier of the context's deadline
  // and the phase's own limit.
  void limit(const CallContext& ctx, std::optional<std::chrono::milliseconds> phase) {
    // With a context deadline in 3 s and a phase limit of 10 s, the limit is 3 s. With neither,
    // any limit left from an earlier step is lifted.
    auto d = ctx.deadline();
    std::optional<SteadyClock::time_point> t;
    if (d) t = *d;
    if (phase) {
      auto p = SteadyClock::now() + *phase;
      if (!t || p < *t) t = p;
    }
    if (t)
      sock().expires_at(*t);
    else
      sock().expires_never();
  }
  // Checks a pooled connection without reading from it or waiting: the poll timeout is 0. A peer
  // that has closed its side shows up as POLLRDHUP.
  bool alive() {
    if (!open()) return false;
    pollfd pfd{sock().socket().native_handle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&pfd, 1, 0) < 0) return false;
    if (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return false;
    // Under TLS, readable bytes are accepted, because a TLS 1.3 server may send session tickets on
    // its own after the handshake.
    if ((pfd.revents & POLLIN) && !tls) return false;  // nothing may arrive unasked
    return true;
  }
};

// Streaming gunzip; concatenated members are read as one stream, like Go's reader.
class Gunzip {
 public:
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of zlib's
  // own.
  Gunzip() { inflateInit2(&z_, 16 + MAX_WBITS); }
  ~Gunzip() { inflateEnd(&z_); }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // False from sink stops; *stopped tells.
  Status feed(std::string_view in, const std::function<bool(std::string_view)>& sink, bool& stopped) {
    // Input may be cut at any byte; z_ carries the state between calls. zlib wants a non-const
    // pointer, hence the cast.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    while (z_.avail_in > 0) {
      // Input after the end of a member must be another member. Clearing ended_ here makes
      // finish() report a second member that was cut short.
      if (ended_) {
        if (inflateReset(&z_) != Z_OK) return Err("gzip: invalid header");
        ended_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(out_);
      z_.avail_out = sizeof out_;
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t n = sizeof out_ - z_.avail_out;
      // Output goes to the sink before rc is looked at, so bytes decoded ahead of an error or of
      // the member's end are still delivered.
      if (n && !sink(std::string_view(out_, n))) {
        stopped = true;
        return Ok();
      }
      if (rc == Z_STREAM_END) {
        ended_ = true;
        started_ = true;
        continue;
      }
      if (rc == Z_BUF_ERROR && n == 0) break;
      // A failure before anything was decoded means the input was not gzip at all; later ones are
      // reported as corrupt data. started_ stays set across members, although inflateReset clears
      // total_out.
      if (rc != Z_OK) return Err(started_ || z_.total_out ? "flate: corrupt input" : "gzip: invalid header");
      started_ = true;
    }
    return Ok();
  }
  // Call after the last feed(). It fails unless the input stopped exactly at the end of a member,
  // so no input at all also counts as an unexpected EOF.
  Status finish() const {
    if (!ended_) return Err("unexpected EOF");
    return Ok();
  }

 private:
  z_stream z_{};
  bool ended_ = false;
  bool started_ = false;
  char out_[kScratch];
};

// A body of unknown length, in its own mapping with huge pages asked for: growing
// remaps pages instead of copying them, and nothing is zero-filled twice. The one copy
// is into the final string.
class GrowBuf {
 public:
  GrowBuf() = default;
  GrowBuf(const GrowBuf&) = delete;
  GrowBuf& operator=(const GrowBuf&) = delete;
  ~GrowBuf() {
    if (p_) ::munmap(p_, cap_);
  }

  // Room for at least min more bytes at the end.
  std::pair<char*, size_t> room(size_t min) {
    // Capacity at least doubles, starts at 4 MiB and is rounded up to 2 MiB steps. With 4 MiB
    // full, a request for 64 KiB gives max(8 MiB, 4 MiB + 64 KiB, 4 MiB) = 8 MiB.
    if (cap_ - size_ < min) {
      size_t cap = std::max<size_t>({cap_ * 2, size_ + min, 4u << 20});
      cap = (cap + (2u << 20) - 1) & ~size_t((2u << 20) - 1);
      // The mapping may move, so pointers from an earlier room() are invalid after this.
      void* q = p_ ? ::mremap(p_, cap_, cap, MREMAP_MAYMOVE)
                   : ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      // A failed mremap leaves the old mapping in place, and p_ still owns it, so the destructor
      // frees it. Client's public calls turn the exception into an error.
      if (q == MAP_FAILED) throw std::bad_alloc();
      p_ = static_cast<char*>(q);
      cap_ = cap;
      ::madvise(p_, cap_, MADV_HUGEPAGE);
    }
    // All free space is returned, often far more than min, so that one read can fill it.
    return {p_ + size_, cap_ - size_};
  }
  // Call after writing into the space from room(); n must not exceed the size room() returned.
  void commit(size_t n) { size_ += n; }
  void append(std::string_view d) {
    auto [at, n] = room(d.size());
    (void)n;
    std::memcpy(at, d.data(), d.size());
    size_ += d.size();
  }
  std::string take() {
    std::string out;
    reserveBody(out, size_);
    // With nothing stored, p_ may be null, so the copy is skipped and an empty string is returned.
    if (size_) out.append(p_, size_);
    return out;
  }

 private:
  char* p_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace

struct Client::Impl {
  ClientConfig cfg;
  // Owns the SSL_CTX; each connection's SSL holds its own reference to it.
  std::unique_ptr<asio::ssl::context> ssl;
  // Set in create() and takes precedence over proxies from the environment.
  std::optional<Url> proxy;  // explicit proxy
  // Guards `idle`.
  mutable std::mutex mu;
  // Idle connections by the key that execute() builds. Within a list the oldest comes first.
  std::map<std::string, std::vector<std::shared_ptr<Conn>>> idle;

  std::shared_ptr<Conn> takeIdle(const std::string& key) {
    std::lock_guard lk(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    // Takes from the back, where the most recently used connection is, as it is the least likely
    // to have been closed by the server. Those past idleTimeout or no longer alive are dropped on
    // the way.
    while (!list.empty()) {
      auto c = std::move(list.back());
      list.pop_back();
      if (SteadyClock::now() - c->idleSince < cfg.idleTimeout && c->alive()) return c;
    }
    return nullptr;
  }

  void putIdle(std::shared_ptr<Conn> c) {
    // A client that keeps none closes every connection after its request.
    if (cfg.maxIdlePerHost == 0) return c->close();
    // Set before the lock: the caller still owns the connection until it is in the list.
    c->idleSince = SteadyClock::now();
    std::lock_guard lk(mu);
    auto& list = idle[c->key];
    // At the limit the oldest makes room: with a maximum of 2, [a, b] plus c becomes [b, c]. The
    // early return for a maximum of 0 matters here too, because erasing from an empty list would
    // be undefined.
    if (list.size() >= cfg.maxIdlePerHost) list.erase(list.begin());
    list.push_back(std::move(c));
  }

  Status dial(Conn& c, const CallContext& ctx, const Url& target, const std::optional<Url>& proxyUrl);
  Status handshake(Conn& c, const CallContext& ctx, const Url& target);
  // A connection of its own for an upgrade (WebSocket or "101 Switching Protocols"):
  // the request's checks, then dial and the TLS handshake. The cancel registration
  // stays with the caller, who flushes it once the upgrade is done.
  struct Dialed {
    std::shared_ptr<Conn> c;
    std::shared_ptr<void> reg;
    void flush() {
      // The registration goes first; then poll() runs a close that was already posted, without
      // waiting for anything else.
      reg.reset();
      c->ioc.restart();
      c->ioc.poll();
    }
  };
  Result<Dialed> dialUpgrade(const CallContext& ctx, const Request& req, const char* plainProxyText);
  // A null onData collects the body in the Response. An empty `abandoned` means that nobody can
  // walk away from the stream midway.
  Result<Response> execute(const CallContext& ctx, const Request& req,
                           const std::function<bool(std::string_view)>* onData,
                           const std::function<bool()>& abandoned);
  // Makes one try. `fresh` bypasses the pool, and `retry` is set when the failure looks like a
  // stale pooled connection rather than a real answer.
  Result<Response> attempt(const CallContext& ctx, const Request& req,
                           const std::function<bool(std::string_view)>* onData,
                           const std::function<bool()>& abandoned, const std::optional<Url>& proxyUrl,
                           const std::string& key, bool fresh, bool& retry);
};

namespace {

Error ctxError(const CallContext& ctx) {
  auto st = ctx.err();
  if (!st) return st.error();
  return Error("context deadline exceeded");
}

// Tells a timeout of the whole call from one of a single phase, since both arrive as the same
// error code.
bool deadlinePassed(const CallContext& ctx) {
  auto d = ctx.deadline();
  return d && SteadyClock::now() >= *d;
}

std::string ioText(const beast::error_code& ec) {
  // A TLS stream cut without a close notification reads the same to the caller as a plain
  // connection that ended early.
  if (ec == asio::error::eof || ec == bh::error::end_of_stream || ec == bh::error::partial_message ||
      ec == asio::ssl::error::stream_truncated)
    return "unexpected EOF";
  if (ec.category() == asio::error::get_ssl_category()) return detail::sslErrorText(static_cast<unsigned long>(ec.value()));
  if (ec.category() == asio::error::get_system_category()) return "read: " + lowerFirst(ec.message());
  return lowerFirst(ec.message());
}

}  // namespace

Status Client::Impl::dial(Conn& c, const CallContext& ctx, const Url& target,
                          const std::optional<Url>& proxyUrl) {
  // With a proxy, the socket goes to the proxy and the target's name is not resolved here.
  const Url& to = proxyUrl ? *proxyUrl : target;
  std::string prefix = proxyUrl ? "proxyconnect tcp: " : "";
  std::vector<tcp::endpoint> eps;
  beast::error_code ec;
  // An IP literal skips the lookup. For a host name, ec holds the parse error until the resolver's
  // handler overwrites it.
  auto addr = asio::ip::make_address(to.host, ec);
  if (!ec) {
    eps.emplace_back(addr, to.effectivePort());
  } else {
    tcp::resolver r(c.ioc);
    // The stream's own time limit does not cover a lookup, so a separate timer bounds it by
    // connectTimeout or the context's deadline, whichever is earlier.
    asio::steady_timer timer(c.ioc);
    auto until = SteadyClock::now() + cfg.connectTimeout;
    if (auto d = ctx.deadline(); d && *d < until) until = *d;
    timer.expires_at(until);
    bool timedOut = false;
    timer.async_wait([&](const beast::error_code& e) {
      if (!e) {
        timedOut = true;
        r.cancel();
      }
    });
    tcp::resolver::results_type res;
    c.resolving = &r;
    r.async_resolve(to.host, std::to_string(to.effectivePort()),
                    [&](const beast::error_code& e, tcp::resolver::results_type rr) {
                      ec = e;
                      res = std::move(rr);
                      // Without this, run() would wait for the timer even after a quick answer.
                      timer.cancel();
                    });
    c.run();
    c.resolving = nullptr;
    // Checked before the error code, because a cancel also aborts the lookup and would otherwise
    // be reported as a lookup failure.
    if (ctx.cancelled()) return ctxError(ctx);
    if (timedOut) {
      if (deadlinePassed(ctx)) return Err("context deadline exceeded");
      return Err(prefix + "dial tcp: lookup " + to.host + ": i/o timeout");
    }
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
        ec == asio::error::no_data)
      return Err(prefix + "dial tcp: lookup " + to.host + ": no such host");
    if (ec) return Err(prefix + "dial tcp: lookup " + to.host + ": " + lowerFirst(ec.message()));
    for (const auto& e : res) eps.push_back(e.endpoint());
    if (eps.empty()) return Err(prefix + "dial tcp: lookup " + to.host + ": no such host");
  }
  // The first failure is the one reported if no address works; later ones are dropped.
  std::optional<Error> first;
  for (const auto& ep : eps) {
    // Each address gets a full connectTimeout, still capped by the context's deadline.
    c.limit(ctx, cfg.connectTimeout);
    c.sock().async_connect(ep, [&](const beast::error_code& e) { ec = e; });
    c.run();
    if (ctx.cancelled()) return ctxError(ctx);
    if (!ec) {
      c.sock().socket().set_option(tcp::no_delay(true), ec);
      break;
    }
    Error err = ec == beast::error::timeout
                    ? (deadlinePassed(ctx) ? Error("context deadline exceeded")
                                           : Error(prefix + "dial tcp " + epText(ep) + ": i/o timeout"))
                    : Error(prefix + "dial tcp " + epText(ep) + ": connect: " + lowerFirst(ec.message()));
    if (!first) first = err;
    // The next address may be of the other family, so it needs a new socket.
    c.sock().close();
    if (deadlinePassed(ctx)) break;
  }
  if (!c.open() || ec) return first ? *first : Error(prefix + "dial tcp: no address");

  // For https the proxy is asked for a tunnel to the target. The TLS handshake then runs through
  // it with the target itself. Plain http needs no tunnel: attempt() sends the whole URL to the
  // proxy instead.
  if (proxyUrl && target.scheme == "https") {
    bh::request<bh::empty_body> creq{bh::verb::connect, target.hostPort(), 11};
    creq.set(bh::field::host, target.hostPort());
    if (!cfg.userAgent.empty()) creq.set(bh::field::user_agent, cfg.userAgent);
    if (!proxyUrl->userinfo.empty())
      creq.set(bh::field::proxy_authorization, "Basic " + base64(proxyUrl->userinfo));
    c.limit(ctx, cfg.connectTimeout);
    bh::async_write(*c.plain, creq, [&](const beast::error_code& e, size_t) { ec = e; });
    c.run();
    bh::response_parser<bh::empty_body> p;
    // A successful CONNECT answer has no body; what follows its header belongs to the tunnel, so
    // the parser must not wait for one.
    p.skip(true);
    if (!ec) {
      bh::async_read_header(*c.plain, c.buf, p, [&](const beast::error_code& e, size_t) { ec = e; });
      c.run();
    }
    if (ctx.cancelled()) return ctxError(ctx);
    if (ec == beast::error::timeout)
      return deadlinePassed(ctx) ? Error("context deadline exceeded") : Error("proxyconnect tcp: i/o timeout");
    if (ec) return Err("proxyconnect tcp: " + ioText(ec));
    int status = static_cast<int>(p.get().result_int());
    if (status != 200) {
      // The proxy's own reason phrase becomes the error, with the status number as a fallback when
      // the phrase is empty.
      std::string reason(p.get().reason());
      return Err(reason.empty() ? "proxyconnect tcp: unexpected status " + std::to_string(status) : reason);
    }
  }
  return Ok();
}

Status Client::Impl::handshake(Conn& c, const CallContext& ctx, const Url& target) {
  // The connected socket moves into the TLS stream. From here on sock() finds it there, so the
  // time limits set below apply to the same socket.
  c.tls.emplace(std::move(*c.plain), *ssl);
  c.plain.reset();
  SSL* s = c.tls->native_handle();
  // A configured server name replaces the URL's host both for SNI and for the certificate check.
  std::string name = cfg.tls.serverName.empty() ? target.host : cfg.tls.serverName;
  bool ip = isIPLiteral(name);
  // SNI carries host names, not IP addresses, so it is left out for a literal.
  if (!ip) SSL_set_tlsext_host_name(s, name.c_str());
  beast::error_code ec;
  if (cfg.tls.insecureSkipVerify) {
    c.tls->set_verify_mode(asio::ssl::verify_none, ec);
  } else {
    c.tls->set_verify_mode(asio::ssl::verify_peer, ec);
    X509_VERIFY_PARAM* vp = SSL_get0_param(s);
    // A wildcard must stand for a whole label, and the subject's common name is not consulted, so
    // the name has to match a subject alternative name.
    X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (ip)
      X509_VERIFY_PARAM_set1_ip_asc(vp, name.c_str());
    else
      X509_VERIFY_PARAM_set1_host(vp, name.c_str(), name.size());
    // Clears the result of any earlier check; the callback below writes into it through the
    // pointer.
    c.verify = {};
    c.verify.wanted = name;
    auto* info = &c.verify;
    c.tls->set_verify_callback([info](bool pre, asio::ssl::verify_context& vc) {
      return detail::recordVerify(pre, vc.native_handle(), *info);
    }, ec);
  }
  c.limit(ctx, cfg.tlsHandshakeTimeout);
  c.tls->async_handshake(asio::ssl::stream_base::client, [&](const beast::error_code& e) { ec = e; });
  c.run();
  if (ctx.cancelled()) return ctxError(ctx);
  if (!ec) return Ok();
  if (ec == beast::error::timeout)
    return deadlinePassed(ctx) ? Error("context deadline exceeded") : Error("net/http: TLS handshake timeout");
  // A rejected certificate also surfaces as a generic SSL error, so the recorded reason is looked
  // at first.
  if (c.verify.error) return Err("tls: failed to verify certificate: " + detail::verifyErrorText(c.verify));
  if (ec.category() == asio::error::get_ssl_category())
    return Err(detail::sslErrorText(static_cast<unsigned long>(ec.value())));
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return Err("EOF");
  return Err("tls: " + lowerFirst(ec.message()));
}

Result<Response> Client::Impl::execute(const CallContext& ctx, const Request& req,
                                       const std::function<bool(std::string_view)>* onData,
                                       const std::function<bool()>& abandoned) {
  // The URL as it appears in error messages. A host with a colon is an IPv6 literal and gets
  // brackets; the port appears when the URL names one.
  std::string urlText = req.url.scheme + "://" +
                        (req.url.host.find(':') != std::string::npos ? "[" + req.url.host + "]" : req.url.host) +
                        (req.url.port ? ":" + std::to_string(req.url.port) : "") + req.target();
  auto fail = [&](Error e) { return wrap(goOp(req.method) + " \"" + urlText + "\"", std::move(e)); };
  if (req.url.scheme != "http" && req.url.scheme != "https")
    return fail(Error("unsupported protocol scheme \"" + req.url.scheme + "\""));
  if (req.url.host.empty()) return fail(Error("no Host in request URL"));
  if (!validToken(req.method)) return fail(Error("net/http: invalid method \"" + req.method.substr(0, 32) + "\""));
  // The target is written into the request line, where a space or line break would end it early.
  // Everything is checked before a connection is opened.
  std::string target = req.target();
  for (unsigned char ch : target)
    if (ch <= 0x20 || ch == 0x7f) return fail(Error("net/http: invalid request path"));
  for (const auto& [k, v] : req.headers) {
    if (!validToken(k)) return fail(Error("net/http: invalid header field name \"" + k.substr(0, 64) + "\""));
    // The value may be a credential: it is never repeated in the error.
    if (!validValue(v)) return fail(Error("net/http: invalid header field value for \"" + k + "\""));
  }
  if (ctx.cancelled()) return fail(ctxError(ctx));

  // The configured proxy wins; otherwise the environment decides, and it may also name none, which
  // means a direct connection.
  std::optional<Url> proxyUrl = proxy;
  if (!proxyUrl) {
    auto env = proxyFromEnvironment(req.url);
    if (!env) return fail(env.error());
    proxyUrl = *env;
  }
  // The proxy is part of the key, so a connection made through a proxy is not handed to a request
  // that goes direct or through another one.
  std::string key = req.url.scheme + "://" + req.url.hostPort() + (proxyUrl ? "|" + proxyUrl->text() : "");
  // At most two rounds. The second dials, so it cannot fail for staleness and leaves retry false.
  // A retry is decided before a response header has been parsed, so the callback has not received
  // data twice.
  for (int i = 0;; ++i) {
    bool retry = false;
    // A retry dials afresh: the next idle connection may be just as stale.
    auto r = attempt(ctx, req, onData, abandoned, proxyUrl, key, i > 0, retry);
    if (r || !retry || i >= 1) {
      if (!r) return fail(r.error());
      return r;
    }
  }
}

Result<Response> Client::Impl::attempt(const CallContext& ctx, const Request& req,
                                       const std::function<bool(std::string_view)>* onData,
                                       const std::function<bool()>& abandoned,
                                       const std::optional<Url>& proxyUrl, const std::string& key,
                                       bool fresh, bool& retry) {
  // Null when the pool has nothing usable, and then a new connection is dialed below.
  std::shared_ptr<Conn> c = fresh ? nullptr : takeIdle(key);
  bool reused = c != nullptr;
  if (!c) {
    c = std::make_shared<Conn>();
    c->key = key;
  }
  // Runs on the cancelling thread. interrupt() wakes a read blocked in the kernel; the close is
  // posted so that the socket is closed by the thread that runs the io_context. The captured
  // pointer keeps the connection alive until then.
  auto reg = ctx.onCancel([c] {
    c->interrupt();
    asio::post(c->ioc, [c] { c->close(); });
  });
  // Whatever happens below, a late cancel callback is flushed before the connection
  // is pooled or dropped.
  bool reusable = false;
  auto finish = [&] {
    reg.reset();
    c->ioc.restart();
    c->ioc.poll();
    // A connection goes back to the pool if a complete response was read and it was neither closed
    // nor cancelled. The time limit is lifted so that this request's deadline does not outlive it.
    if (reusable && c->open() && !ctx.cancelled()) {
      c->sock().expires_never();
      putIdle(c);
    } else {
      c->close();
    }
  };
  // Runs finish() on every way out, including early returns and exceptions. It is declared before
  // the parser, buffers and timer below, so they are gone by the time the connection is pooled or
  // closed.
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } finally{finish};

  if (!reused) {
    TW_TRY(dial(*c, ctx, req.url, proxyUrl));
    if (req.url.scheme == "https") TW_TRY(handshake(*c, ctx, req.url));
  }

  bool viaHttpProxy = proxyUrl && req.url.scheme == "http";
  // The body is a view into req.body, not a copy, so the request must stay unchanged until the
  // write ends.
  bh::request<bh::span_body<const char>> r;
  r.method_string(req.method);
  // A proxy for plain http needs the absolute URL to know where to forward. Through a CONNECT
  // tunnel the target server gets the usual path.
  r.target(viaHttpProxy ? req.url.scheme + "://" + req.url.hostPort() + req.target() : req.target());
  r.version(11);
  bool addedGzip = false;
  // insert() keeps repeated headers, where set() would leave just the last.
  for (const auto& [k, v] : req.headers) r.insert(k, v);
  if (!headerValue(req.headers, "Host"))
    r.set(bh::field::host, req.url.port ? req.url.hostPort()
                           : req.url.host.find(':') != std::string::npos ? "[" + req.url.host + "]"
                                                                           : req.url.host);
  if (!cfg.userAgent.empty() && !headerValue(req.headers, "User-Agent"))
    r.set(bh::field::user_agent, cfg.userAgent);
  // Compression is asked for when the caller expressed no wish about it. A Range would otherwise
  // count bytes of the compressed form. The flag records that decoding is then this method's job,
  // not the caller's.
  if (!cfg.disableCompression && !headerValue(req.headers, "Accept-Encoding") &&
      !headerValue(req.headers, "Range") && req.method != "HEAD") {
    r.set(bh::field::accept_encoding, "gzip");
    addedGzip = true;
  }
  if (viaHttpProxy && !proxyUrl->userinfo.empty())
    r.set(bh::field::proxy_authorization, "Basic " + base64(proxyUrl->userinfo));
  r.body() = beast::span<const char>(req.body.data(), req.body.size());
  // This sets Content-Length from the body. An empty POST or PUT still announces a length of 0, so
  // the server does not have to guess whether a body follows.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")
    r.prepare_payload();

  beast::error_code ec;
  c->limit(ctx, std::nullopt);
  // Generic because the TLS and plain streams are different types. The completion stores into ec,
  // which is read after run() returns.
  auto doWrite = [&](auto& s) { bh::async_write(s, r, [&](const beast::error_code& e, size_t) { ec = e; }); };
  if (c->tls)
    doWrite(*c->tls);
  else
    doWrite(*c->plain);
  c->run();
  auto opError = [&](const beast::error_code& e) -> Error {
    // A cancel closes the socket and so looks like an I/O error; the context is asked first. A
    // timeout here can come just from the context's deadline, as no phase limit was set.
    if (ctx.cancelled()) return ctxError(ctx);
    if (e == beast::error::timeout) return Error("context deadline exceeded");
    return Error(ioText(e));
  };
  if (ec) {
    // A pooled connection may have been closed by the server while it was idle, and the write is
    // the first place where that can show.
    if (reused && !ctx.cancelled()) retry = true;
    return opError(ec);
  }

  bh::response_parser<bh::buffer_body> p;
  // boost 1.74 compares lengths against an empty limit as if it were 0; use the largest.
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  p.header_limit(1u << 20);
  // A HEAD response may carry a Content-Length with no body behind it; without this the parser
  // would wait for bytes that do not come.
  if (req.method == "HEAD") p.skip(true);
  auto readHeader = [&](auto& s) {
    bh::async_read_header(s, c->buf, p, [&](const beast::error_code& e, size_t) { ec = e; });
  };
  if (c->tls)
    readHeader(*c->tls);
  else
    readHeader(*c->plain);
  c->run();
  if (ec) {
    bool idempotent = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS" ||
                      req.method == "PUT" || req.method == "DELETE";
    // A retry needs a reused connection that ended before a single response byte. A GET then goes
    // out again on a new connection, while a POST returns "EOF", because the server may already
    // have acted on it.
    bool nothing = c->buf.size() == 0 &&
                   (ec == bh::error::end_of_stream || ec == asio::error::eof ||
                    ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated);
    if (reused && idempotent && nothing && !ctx.cancelled()) retry = true;
    if (ec == bh::error::end_of_stream || ec == asio::error::eof) return ctx.cancelled() ? ctxError(ctx) : Error("EOF");
    return opError(ec);
  }

  Response resp;
  auto& msg = p.get();
  resp.status = static_cast<int>(msg.result_int());
  resp.reason = std::string(msg.reason());
  for (const auto& f : msg) resp.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  bool gz = addedGzip && iequals(resp.header("Content-Encoding").value_or(""), "gzip");
  if (gz) {
    // Both headers describe the compressed bytes, while the caller gets the decoded ones.
    std::erase_if(resp.headers, [](const auto& kv) {
      return iequals(kv.first, "Content-Encoding") || iequals(kv.first, "Content-Length");
    });
  }
  // Outside 2xx the callback is not used: the body is collected in the response, so the caller can
  // read the server's error text.
  bool streaming = onData && resp.status >= 200 && resp.status < 300;

  // A plain body of known length is read straight into its final place.
  if (!streaming && !gz && !p.is_done() && p.content_length() && !p.chunked()) {
    size_t n = static_cast<size_t>(*p.content_length());
    reserveBody(resp.body, n);
    resp.body.resize(n);
    // The header read may have taken part of the body along. Of a 1000-byte body with 300 bytes in
    // the buffer, those are copied first and 700 come from the socket.
    size_t have = std::min(n, c->buf.size());
    if (have) {
      asio::buffer_copy(asio::buffer(resp.body.data(), have), c->buf.data());
      c->buf.consume(have);
    }
    // Whole socket reads straight into the body (asio's read() would cut them to 64 KB).
    while (have < n) {
      size_t got = 0;
      auto doRead = [&](auto& s) {
        s.async_read_some(asio::buffer(resp.body.data() + have, n - have),
                          [&](const beast::error_code& e, size_t k) {
                            ec = e;
                            got = k;
                          });
      };
      if (c->tls)
        doRead(*c->tls);
      else
        doRead(*c->plain);
      c->run();
      have += got;
      // An error that arrives with the last bytes is ignored, since the body is complete. An end
      // before that is reported as "unexpected EOF".
      if (ec && have < n) return opError(ec == asio::error::eof ? bh::error::partial_message : ec);
    }
    // The parser was bypassed for the body, but its answer rests on the header alone: version,
    // Connection and a known body length.
    reusable = p.keep_alive();
    return resp;
  }

  std::unique_ptr<char[]> scratch(new char[kScratch]);
  std::unique_ptr<Gunzip> gunzip;
  if (gz) gunzip = std::make_unique<Gunzip>();
  // A whole body without gzip is parsed straight into the growing buffer.
  bool direct = !streaming && !gz;
  // Collects the body when it is not streamed: directly from the parser, or through appendBody
  // after gunzip.
  GrowBuf whole;
  std::function<bool(std::string_view)> appendBody = [&](std::string_view d) {
    whole.append(d);
    return true;
  };
  const std::function<bool(std::string_view)>& sink = streaming ? *onData : appendBody;
  bool stopped = false;
  asio::steady_timer watch(c->ioc);
  // Asks every 50 ms whether the consumer has gone, so a stream on which the server stays silent
  // can still be ended. Closing the connection aborts the pending read.
  std::function<void(const beast::error_code&)> tick = [&](const beast::error_code& e) {
    if (e) return;
    if (abandoned && abandoned()) {
      stopped = true;
      c->close();
      return;
    }
    watch.expires_after(std::chrono::milliseconds(50));
    watch.async_wait(tick);
  };
  // A stream read by a callback blocks in the read itself: an event then costs one
  // wake-up, not a round of the reactor. The context's deadline and cancel reach it
  // through interrupt().
  const bool blocking = streaming && !abandoned;
  // Withdraws the descriptor on every exit. It is declared after `finally`, so it runs before the
  // connection is pooled or closed.
  struct Blocking {
    Conn* c;
    ~Blocking() {
      if (c) c->blocking(false);
    }
  } blockingGuard{blocking ? c.get() : nullptr};
  if (blocking) {
    // A blocking descriptor: one recv per event instead of recv, poll and recv again.
    // asio makes it non-blocking again before any later asynchronous operation.
    beast::error_code nbEc;
    c->sock().socket().native_non_blocking(false, nbEc);
    c->blocking(true);
  }
  while (!p.is_done() && !stopped) {
    char* region = scratch.get();
    size_t room = kScratch;
    if (direct) std::tie(region, room) = whole.room(64 * 1024);
    // The parser writes into this region and lowers `size` by what it used. `more` says that
    // another buffer will follow if this one fills up.
    p.get().body().data = region;
    p.get().body().size = room;
    p.get().body().more = true;
    if (blocking) {
      // Catches a cancel that came before the descriptor was published above. One that comes later
      // shuts the socket down, and the read returns.
      if (ctx.cancelled())
        ec = asio::error::operation_aborted;
      else if (c->tls)
        bh::read_some(*c->tls, c->buf, p, ec);
      else
        bh::read_some(*c->plain, c->buf, p, ec);
    } else {
      auto doRead = [&](auto& s) {
        bh::async_read_some(s, c->buf, p, [&](const beast::error_code& e, size_t) {
          ec = e;
          watch.cancel();
        });
      };
      if (c->tls)
        doRead(*c->tls);
      else
        doRead(*c->plain);
      if (streaming && abandoned) {
        watch.expires_after(std::chrono::milliseconds(50));
        watch.async_wait(tick);
      }
      c->run();
    }
    // Comes before the error check, because closing the connection on purpose makes the read fail.
    if (stopped) break;
    // A full buffer is not a failure; the next round supplies a new one.
    if (ec == bh::error::need_buffer) ec = {};
    if (ec) return opError(ec == asio::error::eof ? bh::error::partial_message : ec);
    // With 262144 bytes offered and 262044 left, 100 were written. Zero is normal when a read
    // brought just chunk framing.
    size_t n = room - p.get().body().size;
    if (!n) continue;
    if (direct) {
      whole.commit(n);
      continue;
    }
    std::string_view chunk(region, n);
    if (gunzip) {
      auto st = gunzip->feed(chunk, sink, stopped);
      if (!st) return st.error();
    } else if (!sink(chunk)) {
      stopped = true;
    }
  }
  if (!streaming) resp.body = whole.take();
  // A stream stopped by its consumer is a success. `reusable` stays false, so the connection with
  // its unread body is closed, not pooled.
  if (stopped) return resp;
  // HEAD, 204 and 304 have no body, so a gzip header there does not make the missing data an
  // error.
  if (gunzip && req.method != "HEAD" && resp.status != 204 && resp.status != 304) {
    // An empty body with a gzip header is left alone, as Go's reader would fail only on read.
    auto st = gunzip->finish();
    if (!st && !(resp.body.empty() && !streaming && p.content_length().value_or(1) == 0)) return st.error();
  }
  reusable = p.keep_alive();
  return resp;
}

// --- Client ------------------------------------------------------------------------

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::create(ClientConfig cfg) {
  auto impl = std::make_unique<Impl>();
  auto ctx = detail::clientContext(cfg.tls);
  if (!ctx) return ctx.error();
  // release() hands the SSL_CTX over to the asio context, which frees it from then on.
  impl->ssl = std::make_unique<asio::ssl::context>(ctx->release());
  if (!cfg.proxyUrl.empty()) {
    std::string p = cfg.proxyUrl;
    // A bare host and port is accepted and read as an http proxy. Other schemes are refused below.
    if (p.find("://") == std::string::npos) p = "http://" + p;
    auto u = Url::parse(p);
    if (!u) return wrap("invalid proxy URL", u.error());
    if (u->scheme != "http") return Err("proxy scheme \"" + u->scheme + "\" is not supported");
    impl->proxy = *u;
  }
  impl->cfg = std::move(cfg);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

// Collects the whole body in the response. Exceptions from allocation or the libraries become
// errors here, so callers have one way to handle failure.
Result<Response> Client::send(const CallContext& ctx, const Request& req) {
  try {
    return impl_->execute(ctx, req, nullptr, nullptr);
  } catch (const std::exception& e) {
    return Err(std::string("http: ") + e.what());
  }
}

// Passes body data to onData as it arrives, decoded if it was gzip. Returning false ends the
// stream early, and the response is still returned without error.
Result<Response> Client::stream(const CallContext& ctx, const Request& req,
                                const std::function<bool(std::string_view)>& onData) {
  try {
    return impl_->execute(ctx, req, &onData, nullptr);
  } catch (const std::exception& e) {
    return Err(std::string("http: ") + e.what());
  }
}

Result<Response> Client::stream(const CallContext& ctx, const Request& req,
                                const ChannelPtr<std::string>& out) {
  // The view points into a buffer that the next read overwrites, so each piece is copied into a
  // string of its own. A failed send stops the stream.
  std::function<bool(std::string_view)> onData = [&](std::string_view d) {
    return out->send(ctx, std::string(d));
  };
  std::function<bool()> abandoned = [&] { return out->closed(); };
  Result<Response> r = Err("http: no response");
  try {
    r = impl_->execute(ctx, req, &onData, abandoned);
  } catch (const std::exception& e) {
    r = Err(std::string("http: ") + e.what());
  }
  // Closed after success and failure alike, so a reader of the channel sees the end of the stream.
  out->close();
  return r;
}

// Stops at the first failing check, before any socket is opened. On success the connection is
// ready for the upgrade request, and the caller has to call flush() and lift the time limit.
Result<Client::Impl::Dialed> Client::Impl::dialUpgrade(const CallContext& ctx, const Request& req,
                                                      const char* plainProxyText) {
  if (req.url.scheme != "http" && req.url.scheme != "https")
    return Error("unsupported protocol scheme \"" + req.url.scheme + "\"");
  for (unsigned char ch : req.target())
    if (ch <= 0x20 || ch == 0x7f) return Error("net/http: invalid request path");
  for (const auto& [k, v] : req.headers) {
    if (!validToken(k)) return Error("net/http: invalid header field name \"" + k.substr(0, 64) + "\"");
    // The value may be a credential: it is never repeated in the error.
    if (!validValue(v)) return Error("net/http: invalid header field value for \"" + k + "\"");
  }
  if (ctx.cancelled()) return ctxError(ctx);
  std::optional<Url> proxyUrl = proxy;
  if (!proxyUrl) {
    auto env = proxyFromEnvironment(req.url);
    if (!env) return env.error();
    proxyUrl = *env;
  }
  // A plain http proxy forwards single requests and does not hand over the connection. An https
  // target works, because dial() opens a tunnel for it.
  if (proxyUrl && req.url.scheme == "http") return Error(plainProxyText);
  Dialed d;
  d.c = std::make_shared<Conn>();
  auto c = d.c;
  d.reg = ctx.onCancel([c] { asio::post(c->ioc, [c] { c->close(); }); });
  Status st = dial(*c, ctx, req.url, proxyUrl);
  if (st && req.url.scheme == "https") st = handshake(*c, ctx, req.url);
  if (!st) {
    // The registration must be gone before the connection is dropped with this result.
    d.flush();
    return st.error();
  }
  // The upgrade exchange is bound by the context's deadline alone, not by a phase limit.
  c->limit(ctx, std::nullopt);
  return d;
}

Result<std::unique_ptr<WebSocket>> Client::webSocket(const CallContext& ctx, const Request& req,
                                                     const std::vector<std::string>& protocols) {
  namespace websocket = beast::websocket;
  auto& impl = *impl_;
  std::string urlText = (req.url.scheme == "https" ? "wss://" : "ws://") + req.url.hostPort() + req.target();
  auto fail = [&](Error e) { return wrap(goOp(req.method) + " \"" + urlText + "\"", std::move(e)); };
  for (const auto& p : protocols)
    if (!validToken(p)) return fail(Error("websocket: invalid subprotocol"));
  std::string target = req.target();
  try {
    auto d = impl.dialUpgrade(ctx, req, "websocket: plain http through a proxy is not supported");
    if (!d) return fail(d.error());
    auto c = d->c;
    auto flush = [&] { d->flush(); };
    std::string host = req.url.port ? req.url.hostPort() : req.url.host;
    std::string offer;
    for (const auto& p : protocols) offer += (offer.empty() ? "" : ", ") + p;
    // Written once for both stream types. Ws holds a reference to the stream inside the
    // connection, so the connection must outlive it; that is why c is handed over along with ws.
    auto open = [&](auto& next) -> Result<std::unique_ptr<WebSocket>> {
      using Ws = websocket::stream<std::remove_reference_t<decltype(next)>&>;
      auto ws = std::make_unique<Ws>(next);
      Headers headers = req.headers;
      std::string ua = impl.cfg.userAgent;
      // Order decides who wins, as set() replaces: the caller's headers override the configured
      // user agent, and the offered subprotocols override a header of that name. Captures are
      // copies.
      ws->set_option(websocket::stream_base::decorator([headers, ua, offer](websocket::request_type& r) {
        if (!ua.empty()) r.set(bh::field::user_agent, ua);
        for (const auto& [k, v] : headers) r.set(k, v);
        if (!offer.empty()) r.set(bh::field::sec_websocket_protocol, offer);
      }));
      websocket::response_type res;
      beast::error_code ec;
      ws->async_handshake(res, host, target, [&](const beast::error_code& e) { ec = e; });
      c->run();
      if (ctx.cancelled()) return ctxError(ctx);
      if (ec == websocket::error::upgrade_declined || (ec && res.result_int() != 0 && res.result_int() != 101))
        return Error("websocket: bad handshake (" + std::to_string(res.result_int()) + " " +
                     std::string(res.reason()) + ")");
      if (ec == beast::error::timeout) return Error("context deadline exceeded");
      if (ec) return Error(ioText(ec));
      std::string chosen(res[bh::field::sec_websocket_protocol]);
      // A server may choose no subprotocol, but it may not name one the client did not offer.
      if (!chosen.empty() && std::find(protocols.begin(), protocols.end(), chosen) == protocols.end())
        return Error("websocket: the server chose a subprotocol that was not offered");
      // The deadline covered the opening; the open socket is no longer bound by it.
      c->sock().expires_never();
      std::unique_ptr<WebSocket> out = std::make_unique<detail::WsImpl<Ws>>(c, c->ioc, std::move(ws), chosen,
                                                                            [raw = c.get()] { raw->close(); });
      return out;
    };
    Result<std::unique_ptr<WebSocket>> r = c->tls ? open(*c->tls) : open(*c->plain);
    // From here on the context's cancel no longer closes the connection.
    flush();
    if (!r) {
      c->close();
      return fail(r.error());
    }
    return r;
  } catch (const std::exception& e) {
    return fail(Error(std::string("http: ") + e.what()));
  }
}

Result<std::unique_ptr<Upgraded>> Client::upgrade(const CallContext& ctx, const Request& req,
                                                  const std::string& protocol, Response* refused) {
  auto& impl = *impl_;
  std::string urlText = req.url.scheme + "://" + req.url.hostPort() + req.target();
  auto fail = [&](Error e) { return wrap(goOp(req.method) + " \"" + urlText + "\"", std::move(e)); };
  // A product token, "name/version".
  auto slash = protocol.find('/');
  // Both halves must be tokens. For "name/2" these are "name" and "2"; without a slash the whole
  // string is checked, and a trailing slash fails on the empty second half.
  if (!validToken(protocol.substr(0, slash)) ||
      (slash != std::string::npos && !validToken(protocol.substr(slash + 1))))
    return fail(Error("invalid upgrade protocol"));
  std::string target = req.target();
  try {
    auto d = impl.dialUpgrade(ctx, req, "upgrades through a plain http proxy are not supported");
    if (!d) return fail(d.error());
    auto c = d->c;
    auto flush = [&] { d->flush(); };
    bh::request<bh::string_body> r;
    r.method_string(req.method);
    r.target(target);
    r.version(11);
    for (const auto& [k, v] : req.headers) r.insert(k, v);
    if (!headerValue(req.headers, "Host")) r.set(bh::field::host, req.url.port ? req.url.hostPort() : req.url.host);
    if (!impl.cfg.userAgent.empty() && !headerValue(req.headers, "User-Agent"))
      r.set(bh::field::user_agent, impl.cfg.userAgent);
    // Set after the caller's headers, so these two replace any the caller gave.
    r.set(bh::field::connection, "Upgrade");
    r.set(bh::field::upgrade, protocol);
    r.body() = req.body;
    r.prepare_payload();
    auto open = [&](auto& s) -> Result<std::unique_ptr<Upgraded>> {
      beast::error_code ec;
      bh::async_write(s, r, [&](const beast::error_code& e, size_t) { ec = e; });
      c->run();
      if (ctx.cancelled()) return ctxError(ctx);
      if (ec) return Error(ec == beast::error::timeout ? "context deadline exceeded" : ioText(ec));
      bh::response_parser<bh::string_body> p;
      // Limits the body of a refusal to 1 MiB.
      p.body_limit(1u << 20);
      bh::async_read_header(s, c->buf, p, [&](const beast::error_code& e, size_t) { ec = e; });
      c->run();
      if (ctx.cancelled()) return ctxError(ctx);
      if (ec) return Error(ec == beast::error::timeout ? "context deadline exceeded" : ioText(ec));
      int status = static_cast<int>(p.get().result_int());
      auto upv = p.get()[bh::field::upgrade];
      // Status 101 alone is not enough: the server must also name the requested protocol, compared
      // without regard to case.
      bool ok = status == 101 && iequals(std::string_view(upv.data(), upv.size()), protocol);
      if (!ok) {
        // A refusal's body usually says why, so it is read for the error. A failed read here still
        // leaves the status and headers to report.
        if (status != 101 && !p.is_done()) {
          bh::async_read(s, c->buf, p, [&](const beast::error_code& e, size_t) { ec = e; });
          c->run();
        }
        Response resp;
        resp.status = status;
        resp.reason = std::string(p.get().reason());
        for (const auto& f : p.get()) resp.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        resp.body = p.get().body();
        std::string body = resp.body;
        // Filled on a refusal, so a caller that passed a pointer can look at the status and
        // headers behind the error.
        if (refused) *refused = resp;
        if (status == 101) return Error("unable to upgrade connection: the server switched to another protocol");
        return Error("unable to upgrade connection: " +
                     (body.empty() ? std::to_string(status) + " " + resp.reason : body.substr(0, 4096)));
      }
      c->sock().expires_never();
      // The server may send data of the new protocol right behind its 101 header. Those bytes are
      // already in the buffer, so they are handed over; reading the socket alone would lose them.
      std::string early = beast::buffers_to_string(c->buf.data());
      c->buf.consume(c->buf.size());
      std::unique_ptr<Upgraded> out = std::make_unique<detail::UpgradedImpl<std::remove_reference_t<decltype(s)>>>(
          c, c->ioc, s, std::move(early), [raw = c.get()] { raw->close(); });
      return out;
    };
    Result<std::unique_ptr<Upgraded>> res = c->tls ? open(*c->tls) : open(*c->plain);
    flush();
    if (!res) {
      c->close();
      return fail(res.error());
    }
    return res;
  } catch (const std::exception& e) {
    return fail(Error(std::string("http: ") + e.what()));
  }
}

void Client::closeIdle() {
  std::map<std::string, std::vector<std::shared_ptr<Conn>>> drop;
  {
    // The lists are taken out under the lock and closed after it, so other requests do not wait
    // for the closing.
    std::lock_guard lk(impl_->mu);
    drop.swap(impl_->idle);
  }
  for (auto& [k, list] : drop)
    for (auto& c : list) c->close();
}

// Counts what is listed, including connections past idleTimeout, since expiry is checked when
// takeIdle() looks at them.
size_t Client::idleCount() const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (const auto& [k, list] : impl_->idle) n += list.size();
  return n;
}

}  // namespace tw::http
