// HTTP/1.1 client and server, plain or over TLS.
//
// Client: one per set of TLS settings and proxy; it keeps idle connections per host so
// many small requests are cheap. Every request runs under a CallContext: cancelling it
// closes the socket at once and the request fails with the context's error.
//
//   TW_ASSIGN(auto client, http::Client::create({.tls = {.caPem = ca}}));
//   http::Request req{.url = *http::Url::parse("https://127.0.0.1:6443"),
//                     .path = "/api/v1/pods", .query = {{"limit", "500"}}};
//   TW_ASSIGN(auto resp, client->send(ctx, req));      // resp.status, resp.body
//
//   // Watches and log streams: body bytes as they arrive.
//   client->stream(ctx, req, [](std::string_view bytes) { ...; return true; });
//
// Transport errors are worded as Go's net/http words them (kubectl prints the same):
//   Get "https://127.0.0.1:1/version": dial tcp 127.0.0.1:1: connect: connection refused
//   ... dial tcp: lookup nosuch.example: no such host
//   ... dial tcp 10.0.0.1:443: i/o timeout
//   ... context deadline exceeded / context canceled
//   ... tls: failed to verify certificate: x509: certificate signed by unknown authority
//   ... x509: certificate has expired or is not yet valid: current time … is after …
//   ... x509: certificate is valid for a.example, not b.example
//
// Upgrades: WebSocket (webSocket / acceptWebSocket) and plain "101 Switching Protocols"
// connections (upgrade / acceptUpgrade) that SPDY/3.1 (spdy.h) runs on, for exec and
// port-forward.
//
// Server: bound to 127.0.0.1, one thread per connection, a handler per request that may
// stream its response (chunked) and sees when the client goes away.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/channel.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace tw::http {

// Header fields in order; names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;
// Query parameters in order; a key may repeat.
using Query = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, or nullopt.
std::optional<std::string> headerValue(const Headers& h, std::string_view name);
// Replaces every field of that name with one.
void setHeader(Headers& h, std::string_view name, std::string value);

// Percent-encoding for a path segment and for a query key or value (as Go's url
// package: unreserved characters kept, space as %20 in paths and + in queries).
std::string escapePathSegment(std::string_view s);
std::string escapeQuery(std::string_view s);
std::string encodeQuery(const Query& q);  // "a=1&a=2&b=x"

// A server address: scheme, host, port and an optional base path (a server URL such
// as "https://rancher.example/k8s/clusters/c-1").
struct Url {
  std::string scheme;    // "http" or "https"
  std::string host;      // name or IP literal, IPv6 without brackets
  uint16_t port = 0;     // 0 means the scheme's default
  std::string basePath;  // "" or "/k8s/clusters/c-1" (no trailing slash)
  std::string userinfo;  // "user:pass" of a proxy URL, "" otherwise

  // Accepts "https://host", "https://host:6443/base/", "http://[::1]:8080". A missing
  // scheme, an unknown one, a bad port, control characters or a query are errors.
  static Result<Url> parse(std::string_view text);
  uint16_t effectivePort() const;  // port, or 443 / 80
  std::string hostPort() const;    // "host:port", IPv6 in brackets
  std::string text() const;        // "https://host:port/base"
};

struct Request {
  std::string method = "GET";
  Url url;
  std::string path = "/";  // after the base path; starts with "/"
  Query query;
  Headers headers;
  std::string body;

  // basePath + path + "?" + query, as sent on the request line.
  std::string target() const;
};

struct Response {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;  // decoded (gzip removed); empty for a streamed body

  std::optional<std::string> header(std::string_view name) const {
    return headerValue(headers, name);
  }
};

// A WebSocket (RFC 6455) from Client::webSocket or ResponseWriter::acceptWebSocket.
// One reader and one writer may work at the same time, from different threads.
class WebSocket {
 public:
  struct Message {
    std::string data;
    bool binary = true;
  };
  virtual ~WebSocket() = default;
  // The next message. Fails once the peer closed ("websocket: close 1000 (normal)"),
  // the connection broke, or ctx was cancelled (which also closes the connection).
  virtual Result<Message> read(const CallContext& ctx) = 0;
  virtual Status write(const CallContext& ctx, std::string_view data, bool binary = true) = 0;
  // Sends a close frame (1000: normal) and waits briefly for the peer's.
  virtual void close(int code = 1000, std::string_view reason = "") = 0;
  virtual const std::string& protocol() const = 0;  // the negotiated subprotocol, or ""
};

// A connection taken over after "101 Switching Protocols" (SPDY runs on it), from
// Client::upgrade or ResponseWriter::acceptUpgrade. One reader and one writer may work
// at the same time, from different threads.
class Upgraded {
 public:
  virtual ~Upgraded() = default;
  // Some bytes (at most max) into buf; 0 at the end of the stream; an error when broken.
  virtual Result<size_t> read(char* buf, size_t max) = 0;
  // All of data, or an error.
  virtual Status write(std::string_view data) = 0;
  // Shuts the connection down; a read or write under way returns.
  virtual void close() = 0;
};

struct TlsConfig {
  // PEM certificates that replace the system roots; empty: the system roots.
  std::string caPem;
  bool insecureSkipVerify = false;
  // Name sent in SNI and checked against the certificate instead of the URL's host.
  std::string serverName;
  // Client certificate (with any chain after it) and key: RSA, EC or PKCS#8 PEM.
  std::string certPem;
  std::string keyPem;
};

struct ClientConfig {
  TlsConfig tls;
  // "http://user:pass@proxy:3128"; empty: HTTPS_PROXY / HTTP_PROXY / NO_PROXY from the
  // environment (loopback hosts never go through those, as with Go).
  std::string proxyUrl;
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  std::string userAgent;           // sent unless the request sets its own
  size_t maxIdlePerHost = 16;      // idle connections kept per host
  std::chrono::milliseconds idleTimeout{90000};
  bool disableCompression = false;  // true: no "Accept-Encoding: gzip" of our own
};

// The proxy for a URL from HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy and
// NO_PROXY/no_proxy as Go reads them; nullopt for a direct connection. env looks a
// variable up (getenv when empty). An unparsable proxy value is an error.
Result<std::optional<Url>> proxyFromEnvironment(
    const Url& target, std::function<const char*(const char*)> env = nullptr);

class Client {
 public:
  // Loads the TLS material now, so a bad CA or key fails here, once.
  static Result<std::shared_ptr<Client>> create(ClientConfig cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole body (no size limit).
  Result<Response> send(const CallContext& ctx, const Request& req);

  // Sends the request and hands the body, decoded, to onData as it arrives, for 2xx
  // responses; onData returning false ends the stream early (and closes the
  // connection). Other statuses have their body read whole into the returned
  // Response, as send() would. Returns when the body ends, fails, or ctx is cancelled.
  Result<Response> stream(const CallContext& ctx, const Request& req,
                          const std::function<bool(std::string_view)>& onData);

  // The same, with chunks sent to a channel; the channel is closed at the end (also on
  // error). Closing it from the consumer's side ends the stream.
  Result<Response> stream(const CallContext& ctx, const Request& req,
                          const ChannelPtr<std::string>& out);

  // Opens a WebSocket on a connection of its own: req's URL, path, query and headers
  // (credentials) are used for the upgrade; protocols are offered in order. A refusal
  // gives an error with the server's status ("websocket: bad handshake (403 Forbidden)").
  Result<std::unique_ptr<WebSocket>> webSocket(const CallContext& ctx, const Request& req,
                                               const std::vector<std::string>& protocols = {});

  // Sends req on a connection of its own with "Connection: Upgrade" and "Upgrade:
  // protocol" and, on "101 Switching Protocols", hands the connection over. Any other
  // answer is an error "unable to upgrade connection: …"; its status and body go into
  // *refused when given.
  Result<std::unique_ptr<Upgraded>> upgrade(const CallContext& ctx, const Request& req,
                                            const std::string& protocol,
                                            Response* refused = nullptr);

  // Drops idle connections (after a settings change, in tests).
  void closeIdle();
  size_t idleCount() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// --- GET of an address, following redirects --------------------------------------

struct GetOptions {
  int maxRedirects = 10;
  // The body is read up to this many bytes; beyond, the read stops and the response
  // says it was cut.
  size_t maxBody = SIZE_MAX;
  // Asked before each redirect is followed; an error ends the GET with it.
  std::function<Status(const Url& from, const Url& to)> checkRedirect{};
};

struct GetResult {
  Response response;  // the last one
  std::string address;  // where it came from
  bool truncated = false;  // the body went beyond maxBody
};

// A GET of an absolute http(s) address (path and query as written; a fragment is
// dropped) that follows 301, 302, 303, 307 and 308 answers with a Location. More than
// maxRedirects fails with `Get "…": stopped after N redirects`.
Result<GetResult> getFollowing(Client& client, const CallContext& ctx, std::string_view address,
                               const GetOptions& opts = {});

// --- Server ----------------------------------------------------------------------

struct ServerRequest {
  std::string method;
  std::string target;  // as on the request line
  std::string path;    // decoded path without the query
  Query query;         // decoded, in order
  Headers headers;
  std::string body;
  std::string remoteAddr;  // "127.0.0.1:54321"
  bool tls = false;
  // Set when the client presented a certificate that verified against the client CA.
  std::string clientCommonName;
  std::vector<std::string> clientOrganizations;

  std::optional<std::string> header(std::string_view name) const {
    return headerValue(headers, name);
  }
};

// Writes one response. Headers go out with the first write (or at the end); without a
// Content-Length header a streamed body is sent chunked.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void setStatus(int status) = 0;
  virtual void setHeader(std::string_view name, std::string value) = 0;
  // False once the client is gone or the server is stopping.
  virtual bool write(std::string_view data) = 0;
  virtual bool flush() = 0;
  // Drops the connection without ending the response: the client sees the body break
  // off (for tests of broken streams).
  virtual void abort() = 0;
  // Answers a WebSocket upgrade request with 101, choosing the first of protocols the
  // client offered (none offered or protocols empty: no subprotocol). nullptr when the
  // request is no upgrade, the client offered none of protocols, or the response has
  // begun. The socket must be destroyed before the handler returns; the connection
  // ends with it.
  virtual std::unique_ptr<WebSocket> acceptWebSocket(const std::vector<std::string>& protocols = {}) = 0;
  // Answers an upgrade request whose Upgrade header names protocol with 101 (with the
  // extra header fields) and hands the connection over; nullptr when the request asks for
  // no such upgrade or the response has begun. As with a WebSocket, it must be destroyed
  // before the handler returns.
  virtual std::unique_ptr<Upgraded> acceptUpgrade(const std::string& protocol, const Headers& extra = {}) {
    (void)protocol;
    (void)extra;
    return nullptr;
  }
  // Cancelled when the client closes its side or the server stops.
  virtual const CallContext& context() const = 0;
  bool clientGone() const { return context().cancelled(); }
};

using Handler = std::function<void(const ServerRequest&, ResponseWriter&)>;

struct ServerConfig {
  uint16_t port = 0;  // 0: a free port
  Handler handler;
  // TLS when certPem is set.
  std::string certPem;
  std::string keyPem;
  // Client certificates are asked for and verified against this CA when set; a
  // connection without one is still served (the handler sees no common name) unless
  // requireClientCert.
  std::string clientCaPem;
  bool requireClientCert = false;
  size_t maxBodyBytes = 64u << 20;  // request bodies larger than this get 413
  // 0: none. A request's header must arrive within headerTimeout of the connection
  // opening (or of the previous response); a kept-alive connection idle for idleTimeout
  // is closed.
  std::chrono::milliseconds headerTimeout{0};
  std::chrono::milliseconds idleTimeout{0};
  // 0: no cap. Beyond it, connections wait in the listen queue until one closes.
  size_t maxConnections = 0;
};

class Server {
 public:
  // Binds 127.0.0.1 and starts accepting.
  static Result<std::unique_ptr<Server>> start(ServerConfig cfg);
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  std::string url() const;  // "https://127.0.0.1:PORT" or "http://…"
  // Stops accepting, cancels running handlers' contexts, closes connections and waits
  // for the handler threads to return.
  void stop();
  size_t openConnections() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::http
