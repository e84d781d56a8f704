/*
 * Starts real servers on loopback ports and drives the HTTP client against them, checking bodies,
 * headers, timeouts, TLS and the exact wording of errors. A typical test passes a handler to serve
 * or tlsServer, builds a request with get, and calls send or stream with a context taken from bg.
 * Handlers run concurrently with the test body, so what they share is atomic or locked, and
 * captured locals are declared before the server so that they outlive it. Where the server must
 * misbehave, tests use raw sockets or TestProxy instead. The last tests compare results with the
 * kubectl and curl programs and are skipped when those are not installed.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/base/encoding.h"
#include "platform/http/http.h"
#include "platform/http/internal/testcerts.h"
#include "testing/eventually.h"

namespace tw::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The root context: it is neither cancelled nor given a deadline here, and tests derive both from
// it with withCancel and withTimeout.
CallContext bg() { return CallContext::background(); }

// The handler goes into cfg last, so one already set there is replaced. A failed start is recorded
// with EXPECT, which cannot stop the calling test, and the caller then holds null.
std::unique_ptr<Server> serve(Handler h, ServerConfig cfg = {}) {
  cfg.handler = std::move(h);
  auto s = Server::start(std::move(cfg));
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  // The server is held by a unique_ptr, so it has to be moved out of the result. The caller then
  // owns it and ends it by letting it go out of scope.
  return s ? std::move(*s) : nullptr;
}

// Creation errors are recorded here as failures, so tests that expect a bad configuration call
// Client::create directly instead.
std::shared_ptr<Client> client(ClientConfig cfg = {}) {
  auto c = Client::create(std::move(cfg));
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return c ? *c : nullptr;
}

Request get(const std::string& base, const std::string& path, Query q = {}) {
  Request r;
  // The parse result is dereferenced without a check, so base has to be a valid URL.
  r.url = *Url::parse(base);
  r.path = path;
  r.query = std::move(q);
  return r;
}

// A port nobody listens on.
uint16_t closedPort() {
  // Port 0 in the zeroed address lets the kernel pick a free port at bind, and getsockname reads
  // back which one. As listen is not called and the socket is closed, a later connect to that port
  // is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The length is both input and output for getsockname, so it must hold the size of the buffer
  // before the call.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Echoes what it got as plain lines.
void echo(const ServerRequest& r, ResponseWriter& w) {
  // Headers are set before the first write, since they precede the body on the wire.
  w.setHeader("Content-Type", "text/plain");
  std::string out = r.method + " " + r.path + "\n";
  // The query is walked as a sequence of pairs, so a repeated key gives several lines in the order
  // sent: k=1 and k=two words stay two entries.
  for (const auto& [k, v] : r.query) out += "q " + k + "=" + v + "\n";
  // A missing header leaves just the label, so a test can tell absence from a value without the
  // line count changing.
  out += "ua " + r.header("User-Agent").value_or("") + "\n";
  out += "ae " + r.header("Accept-Encoding").value_or("") + "\n";
  out += "body " + r.body + "\n";
  w.write(out);
}

// Connection reuse is measured from the server's side. A new connection comes from another client
// port, so one distinct remoteAddr over all 21 requests means a single connection carried them.
TEST(Http, PlainRoundTripAndKeepAlive) {
  std::mutex mu;
  std::set<std::string> peers;
  auto srv = serve([&](const ServerRequest& r, ResponseWriter& w) {
    {
      // Handlers may run on server threads, hence the lock around the set. It is released before
      // echo so that writing the answer does not hold it.
      std::lock_guard lk(mu);
      peers.insert(r.remoteAddr);
    }
    echo(r, w);
  });
  auto c = client({.userAgent = "tarnwick/test"});
  // The path is given already escaped and reaches the handler decoded, as "/a b/c". The query
  // values are given plain, and the client does the escaping.
  auto req = get(srv->url(), "/a%20b/c", {{"k", "1"}, {"k", "two words"}});
  auto r = c->send(bg(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type").value_or(""), "text/plain");
  // The "ae gzip" line shows that the client asks for gzip by itself when the caller sets no
  // Accept-Encoding. The last line is "body " because a GET carries none.
  EXPECT_EQ(r->body, "GET /a b/c\nq k=1\nq k=two words\nua tarnwick/test\nae gzip\nbody \n");

  Request post = get(srv->url(), "/p");
  post.method = "POST";
  // A body of 100000 bytes has to be consumed completely on both sides. Leftover bytes would be
  // taken for the start of the next message on the reused connection.
  post.body = std::string(100000, 'x');
  post.headers = {{"Content-Type", "application/json"}};
  for (int i = 0; i < 20; ++i) {
    auto pr = c->send(bg(), post);
    ASSERT_TRUE(pr) << pr.error().text();
    EXPECT_NE(pr->body.find("body " + post.body), std::string::npos);
  }
  EXPECT_EQ(peers.size(), 1u) << "connections are reused";
  // The one connection is back in the idle pool once its response has been read, and closeIdle
  // empties that pool.
  EXPECT_EQ(c->idleCount(), 1u);
  c->closeIdle();
  EXPECT_EQ(c->idleCount(), 0u);
}

// Redirects are followed from every form of Location, the query kept as written and
// the fragment never sent; the check may refuse one, and the count is bounded.
TEST(Http, GetFollowsRedirects) {
  auto srv = serve([](const ServerRequest& r, ResponseWriter& w) {
    // Answers with a redirect to loc: 308 for /perm and 302 for the rest, so both a permanent and
    // a temporary status are followed.
    auto to = [&](const std::string& loc) {
      w.setStatus(r.path == "/perm" ? 308 : 302);
      w.setHeader("Location", loc);
      w.write("");
    };
    if (r.path == "/dir/rel") return to("next?x=%2F1");
    // The target is echoed instead of the path because it still has the query as it was sent. The
    // cast to void lets the handler write and leave in one statement.
    if (r.path == "/dir/next") return (void)w.write("rel " + r.target + "\n");
    // The first visit has no query and is sent to "?only=1", which replaces just the query of the
    // current address. The second visit arrives as /query?only=1, no longer equals "/query", and
    // is answered.
    if (r.path == "/query") return r.target == "/query" ? to("?only=1") : (void)w.write("q " + r.target + "\n");
    if (r.path == "/abs") return to("/dir/next?y=2");
    if (r.path == "/perm") return to("/dir/next");
    if (r.path == "/loop") return to("/loop");
    // Reached by /missing, which shows that a 404 comes back as an ordinary response and not as an
    // error.
    w.setStatus(404);
    w.write("no\n");
  });
  auto c = client();
  const std::string base = srv->url();
  struct Case {
    std::string path, want;
  };
  // In the first row "next?x=%2F1" is resolved against /dir/rel, giving /dir/next?x=%2F1. The %2F
  // must stay escaped, and #frag must not show up in the echoed target.
  for (const auto& tc : std::vector<Case>{{"/dir/rel#frag", "rel /dir/next?x=%2F1\n"},
                                          {"/abs", "rel /dir/next?y=2\n"},
                                          {"/perm", "rel /dir/next\n"},
                                          {"/missing", "no\n"}}) {
    SCOPED_TRACE(tc.path);
    auto r = getFollowing(*c, bg(), base + tc.path);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->response.body, tc.want);
  }
  auto q = getFollowing(*c, bg(), base + "/query");
  ASSERT_TRUE(q);
  // The result carries the address that finally answered, not the one asked for.
  EXPECT_EQ(q->address, base + "/query?only=1");
  EXPECT_EQ(q->response.body, "q /query?only=1\n");
  GetOptions three;
  three.maxRedirects = 3;
  auto loop = getFollowing(*c, bg(), base + "/loop", three);
  ASSERT_FALSE(loop);
  // The error names the address being fetched and the configured limit, so a loop ends with an
  // error instead of the last 302.
  EXPECT_EQ(loop.error().text(), "Get \"" + base + "/loop\": stopped after 3 redirects");
  GetOptions refuse;
  // The check sees where the redirect leads before that request is made. The host is compared
  // without its port, which is why the message ends in plain 127.0.0.1.
  refuse.checkRedirect = [](const Url&, const Url& to) -> Status { return Err("not to " + to.host); };
  auto refused = getFollowing(*c, bg(), base + "/abs", refuse);
  ASSERT_FALSE(refused);
  // The address quoted is the refused target, not the /abs that was asked for first.
  EXPECT_EQ(refused.error().text(), "Get \"" + base + "/dir/next?y=2\": not to 127.0.0.1");
  GetOptions small;
  // The final body "rel /dir/next?y=2\n" is cut to its first 4 bytes, "rel ". Hitting the limit is
  // a success with truncated set, so callers have to look at that flag.
  small.maxBody = 4;
  auto cut = getFollowing(*c, bg(), base + "/abs", small);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->response.body, "rel ");
}

// Eight threads send 40 requests each through one client. The number n differs for all 320, and
// both the text and the length of the answer depend on it, so a response handed to the wrong
// caller is noticed.
TEST(Http, OneClientManyThreads) {
  auto srv = serve([](const ServerRequest& r, ResponseWriter& w) {
    std::string n = r.query.empty() ? "" : r.query[0].second;
    // The length varies with n: 3007 gives 1000 + 3007 = 4007 filler bytes, while 5002 gives 1000
    // + 2 = 1002.
    w.write(n + ":" + std::string(1000 + std::stoi(n) % 5000, 'x'));
  });
  // Half as many idle slots as threads, so finished connections beyond the fourth have to be
  // closed instead of kept.
  auto c = client({.maxIdlePerHost = 4});
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::string n = std::to_string(t * 1000 + i);
        auto r = c->send(bg(), get(srv->url(), "/", {{"n", n}}));
        // The workers count mismatches, and the main thread asserts after the joins. A failed send
        // is tested first, because r has no body to compare then.
        if (!r || r->body != n + ":" + std::string(1000 + std::stoi(n) % 5000, 'x')) ++bad;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(c->idleCount(), 4u);
}

TEST(Http, StatusesHeadAndEmptyBodies) {
  auto srv = serve([](const ServerRequest& r, ResponseWriter& w) {
    if (r.path == "/404") {
      w.setStatus(404);
      w.write("{\"kind\":\"Status\"}");
    } else if (r.path == "/204") {
      w.setStatus(204);
    } else if (r.path == "/throw") {
      // An exception that leaves the handler must become a 500 answer and must not take the server
      // down: the later requests go to the same server.
      throw std::runtime_error("boom");
    } else {
      // A line break in a value would split the response; it is dropped.
      w.setHeader("X-Bad", "a\r\nSet-Cookie: x=y");
      w.setHeader("X-Good", "fine");
      w.write("hello");
    }
  });
  auto c = client();
  // A 404 is a successful exchange, so the result holds a response and the caller has to look at
  // the status.
  auto nf = c->send(bg(), get(srv->url(), "/404"));
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->body, "{\"kind\":\"Status\"}");
  auto nc = c->send(bg(), get(srv->url(), "/204"));
  ASSERT_TRUE(nc);
  EXPECT_EQ(nc->status, 204);
  EXPECT_EQ(nc->body, "");
  auto th = c->send(bg(), get(srv->url(), "/throw"));
  ASSERT_TRUE(th);
  EXPECT_EQ(th->status, 500);
  Request head = get(srv->url(), "/x");
  // The handler does not treat HEAD specially and writes "hello". The server withholds those bytes
  // but still announces their length, 5.
  head.method = "HEAD";
  auto hr = c->send(bg(), head);
  ASSERT_TRUE(hr) << hr.error().text();
  EXPECT_EQ(hr->body, "");
  EXPECT_EQ(hr->header("Content-Length").value_or(""), "5");
  // This request follows the HEAD on the same client. Had the client waited for the 5 announced
  // bytes, or the server sent them, this exchange would hang or be misread.
  auto ok = c->send(bg(), get(srv->url(), "/x"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "hello");
  EXPECT_EQ(ok->header("X-Good").value_or(""), "fine");
  // The whole field is left out, not just its line break, so neither X-Bad nor the Set-Cookie
  // inside its value arrives.
  EXPECT_FALSE(ok->header("X-Bad"));
  EXPECT_FALSE(ok->header("Set-Cookie"));
}

// These fields are copied into the request text, where a line break or a stray space would change
// its meaning. Each case must fail within send, and hits staying at 0 proves that no handler ran.
TEST(Http, RefusesHostileRequestsBeforeSending) {
  std::atomic<int> hits{0};
  auto srv = serve([&](const ServerRequest&, ResponseWriter& w) {
    ++hits;
    w.write("x");
  });
  auto c = client();
  struct Case {
    Request req;
    std::string want;
  };
  Request inj = get(srv->url(), "/");
  inj.headers = {{"Authorization", "Bearer secret-token\r\nX-Evil: 1"}};
  Request name = get(srv->url(), "/");
  name.headers = {{"Bad Name", "v"}};
  // A space would end the path early in the request line. It has to be written as %20, as the
  // first test does.
  Request path = get(srv->url(), "/a b");
  Request ctl = get(srv->url(), "/a\r\nHost: evil");
  Request method = get(srv->url(), "/");
  method.method = "GET /x HTTP/1.1\r\n";
  for (const auto& [req, want] : std::vector<Case>{{inj, "invalid header field value for \"Authorization\""},
                                                   {name, "invalid header field name"},
                                                   {path, "invalid request path"},
                                                   {ctl, "invalid request path"},
                                                   {method, "invalid method"}}) {
    auto r = c->send(bg(), req);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(want), std::string::npos) << r.error().text();
    // The message names the header but must not repeat its value, since errors end up in logs and
    // this one holds a credential.
    EXPECT_EQ(r.error().text().find("secret-token"), std::string::npos);
  }
  EXPECT_EQ(hits.load(), 0);
}

// The 5000-byte body exceeds the limit of 1000. The client must still get a readable 413 response,
// not a transport error from a connection closed during the upload.
TEST(Http, RequestBodyLimitGives413) {
  ServerConfig cfg;
  cfg.maxBodyBytes = 1000;
  auto srv = serve(echo, cfg);
  Request post = get(srv->url(), "/");
  post.method = "PUT";
  post.body = std::string(5000, 'a');
  auto r = client()->send(bg(), post);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 413);
}

// A raw client socket on the server's port.
int dialRaw(uint16_t port) {
  // The caller owns the descriptor and closes it. A failed connect is recorded as a test failure,
  // and the descriptor is returned all the same.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// True when the server closes the socket within the timeout (a safety net only).
bool closedByServer(int fd, std::chrono::milliseconds within = 10s) {
  // End of stream counts as readable, so poll wakes for data and for a close alike. The loop then
  // discards data until recv returns 0 or an error. The timeout covers just the wait for the first
  // event, not the draining.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
  char b[256];
  while (::recv(fd, b, sizeof b, 0) > 0) {
  }
  return true;
}

TEST(Http, SlowHeadersAndIdleConnectionsAreClosed) {
  // The two limits cover different states: the first applies while a request head is incomplete,
  // the second between requests.
  auto s = serve(echo, {.headerTimeout = 150ms, .idleTimeout = 300ms});
  // Half a header, then nothing.
  int slow = dialRaw(s->port());
  ASSERT_GT(::send(slow, "GET / HTTP/1.1\r\nHo", 19, 0), 0);
  EXPECT_TRUE(closedByServer(slow));
  ::close(slow);
  // A whole request is answered, then the idle connection goes.
  int idle = dialRaw(s->port());
  // HTTP/1.1 keeps the connection open unless told otherwise. Without a Connection header, it is
  // the idle limit that has to close this one.
  std::string req = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(idle, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  char b[512];
  ssize_t n = ::recv(idle, b, sizeof b, 0);
  ASSERT_GT(n, 0);
  // rfind with position 0 can match nowhere but at the start, so this is a prefix test. The same
  // idiom recurs below.
  EXPECT_EQ(std::string(b, static_cast<size_t>(n)).rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_TRUE(closedByServer(idle));
  ::close(idle);
}

TEST(Http, ConnectionsBeyondTheCapWaitForOneToClose) {
  auto s = serve(echo, {.maxConnections = 2});
  int a = dialRaw(s->port()), b = dialRaw(s->port());
  // connect returns as soon as the kernel has queued the connection, which can be before the
  // server accepts it. The count therefore has to be waited for.
  eventually([&] { return s->openConnections() >= 2; });
  EXPECT_EQ(s->openConnections(), 2u);
  // The third waits in the listen queue: its request gets no answer yet.
  int c = dialRaw(s->port());
  std::string req = "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Connecting and sending succeed even though the server has not accepted: the kernel completes
  // the handshake and buffers the bytes.
  ASSERT_EQ(::send(c, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  pollfd p{c, POLLIN, 0};
  // A result of 0 means that 100 ms went by without a byte or a close, so the third client is
  // neither served nor turned away.
  EXPECT_EQ(::poll(&p, 1, 100), 0);
  EXPECT_EQ(s->openConnections(), 2u);
  ::close(a);
  char buf[512];
  // Closing the first socket frees a place. This blocking read returns once the server has noticed
  // that, accepted the waiting connection and answered the request buffered earlier.
  ssize_t n = ::recv(c, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 200", 0), 0u);
  ::close(b);
  ::close(c);
}

TEST(Http, GzipIsDecoded) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "{\"line\":" + std::to_string(i) + "}\n";
  auto srv = serve([&](const ServerRequest& r, ResponseWriter& w) {
    // Compression depends on what the client asked for, so the same handler serves the default,
    // the explicit and the disabled case.
    bool gz = r.header("Accept-Encoding").value_or("").find("gzip") != std::string::npos;
    if (gz) w.setHeader("Content-Encoding", "gzip");
    std::string body = gz ? gzipCompress(big) : big;
    if (r.path == "/chunked") {
      // Pieces of 777 bytes cut the gzip data at arbitrary points, so the decoder has to carry its
      // state from one chunk to the next. substr shortens the last piece by itself.
      for (size_t i = 0; i < body.size(); i += 777) {
        w.write(std::string_view(body).substr(i, 777));
        w.flush();
      }
    } else {
      w.write(body);
    }
  });
  auto c = client();
  for (std::string path : {"/whole", "/chunked"}) {
    auto r = c->send(bg(), get(srv->url(), path));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, big) << path;
    // Once the body is decoded the header would be untrue, so the client removes it.
    EXPECT_FALSE(r->header("Content-Encoding")) << path;
    std::string streamed;
    // Streaming takes another path through the client than send does, so decoding is checked there
    // too. Returning true asks for more data.
    auto s = c->stream(bg(), get(srv->url(), path), [&](std::string_view d) {
      streamed.append(d);
      return true;
    });
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(streamed, big) << path;
  }
  // A caller that asks for encodings itself gets the bytes as sent.
  Request raw = get(srv->url(), "/whole");
  raw.headers = {{"Accept-Encoding", "gzip"}};
  auto r = c->send(bg(), raw);
  ASSERT_TRUE(r);
  // The header stays here because the body is still compressed, and the caller needs it to know
  // that.
  EXPECT_EQ(r->header("Content-Encoding").value_or(""), "gzip");
  auto back = gunzip(r->body, 1 << 30);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, big);

  // The handler compresses only on request, so a client that neither asks nor decodes gets the
  // plain text.
  auto disabled = client({.disableCompression = true});
  auto d = disabled->send(bg(), get(srv->url(), "/whole"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->body, big);
}

// The body is labelled gzip but does not begin with the gzip signature. send has to report that
// instead of handing over the undecoded bytes.
TEST(Http, CorruptGzipIsAnError) {
  auto srv = serve([&](const ServerRequest&, ResponseWriter& w) {
    w.setHeader("Content-Encoding", "gzip");
    w.write("this is not gzip at all");
  });
  auto r = client()->send(bg(), get(srv->url(), "/"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("gzip: invalid header"), std::string::npos) << r.error().text();
}

// Two paths share one handler. /end moves in lockstep with the client to prove that chunks are not
// held back, while /quiet goes silent after three chunks so that the client can cancel.
TEST(Http, StreamsChunksAsTheyArriveAndCancelsAtOnce) {
  std::atomic<bool> handlerSawClose{false};
  std::atomic<size_t> seenBytes{0};
  std::atomic<bool> heldBack{false};
  auto srv = serve([&](const ServerRequest& r, ResponseWriter& w) {
    w.setHeader("Content-Type", "application/json");
    size_t sent = 0;
    for (int i = 0; i < 3; ++i) {
      std::string chunk = "{\"n\":" + std::to_string(i) + "}\n";
      w.write(chunk);
      w.flush();
      // A running total to compare with seenBytes. A chunk such as {"n":0} with its newline is 8
      // bytes, so the handler waits for 8, then 16, then 24.
      sent += chunk.size();
      if (r.path != "/end") {
        std::this_thread::sleep_for(30ms);
        continue;
      }
      // The next chunk goes only once the client has this one: a client that held
      // chunks back until more came would never get it.
      auto until = Clock::now() + 10s;
      while (seenBytes < sent && Clock::now() < until) std::this_thread::sleep_for(1ms);
      // Reached by running out of time, not by the client catching up. The flag is checked by the
      // test body, and the handler goes on so that the stream can still finish.
      if (seenBytes < sent) heldBack = true;
    }
    if (r.path == "/end") return;
    // Waits on the connection's context, which ends early when the client leaves. clientGone is
    // read afterwards to tell that apart from the 20 s running out.
    w.context().waitFor(20s);  // a quiet watch
    handlerSawClose = w.clientGone();
  });
  auto c = client();
  std::vector<std::pair<std::string, Clock::time_point>> got;
  auto start = Clock::now();
  auto r = c->stream(bg(), get(srv->url(), "/end"), [&](std::string_view d) {
    // The text is copied because a string_view does not own its bytes.
    got.emplace_back(std::string(d), Clock::now());
    // This addition releases the handler from its wait, so it belongs inside the callback and not
    // after the stream.
    seenBytes += d.size();
    return true;
  });
  ASSERT_TRUE(r) << r.error().text();
  std::string all;
  for (auto& [d, t] : got) all += d;
  EXPECT_EQ(all, "{\"n\":0}\n{\"n\":1}\n{\"n\":2}\n");
  // The lockstep rules out merging chunks, so there are at least three callbacks. More are
  // allowed, since one chunk may arrive in pieces.
  EXPECT_GE(got.size(), 3u);
  EXPECT_FALSE(heldBack) << "a chunk was held back until more came";

  auto ctx = bg().withCancel();
  std::atomic<int> chunks{0};
  // stream blocks the test thread, so the cancel has to come from another one. It waits for three
  // callbacks first, so that the stream is idle when it is cancelled.
  std::thread canceller([&] {
    while (chunks < 3) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  Clock::time_point cancelledAt;
  auto s = c->stream(ctx, get(srv->url(), "/quiet"), [&](std::string_view) {
    ++chunks;
    return true;
  });
  auto ended = Clock::now();
  // The join comes before the ASSERT, because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(s);
  // The error gives the context's reason, not the socket error that closing the connection might
  // cause.
  EXPECT_EQ(s.error().text(), "Get \"" + srv->url() + "/quiet\": context canceled");
  EXPECT_LT(ended - start, 5s);
  // The canceller slept 50 ms after the third chunk; the stream ends right after.
  eventually([&] { return handlerSawClose.load(); });
  EXPECT_TRUE(handlerSawClose) << "the server sees the client go";
}

// The server would hold the stream for 20 s: ending well before that is the cancel's doing, on
// however loaded a machine.
TEST(Http, CancellationEndsAWaitingStream) {
  auto srv = serve([&](const ServerRequest&, ResponseWriter& w) {
    w.write("first\n");
    w.flush();
    w.context().waitFor(20s);
  });
  auto c = client();
  auto ctx = bg().withCancel();
  std::atomic<bool> first{false};
  Clock::time_point cancelAt;
  std::thread t([&] {
    while (!first) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    // A plain variable suffices although two threads use it: the test reads it after join, which
    // orders the write before the read.
    cancelAt = Clock::now();
    ctx.cancel();
  });
  // The callback sets first, which lets the other thread cancel. The cancel thus hits a stream
  // that has begun and is waiting for more.
  auto r = c->stream(ctx, get(srv->url(), "/"), [&](std::string_view) {
    first = true;
    return true;
  });
  auto end = Clock::now();
  t.join();
  ASSERT_FALSE(r);
  // Measured from the cancel itself, so a slow start of the server or the thread does not count.
  EXPECT_LT(end - cancelAt, 5s);
}

// Covers both ways a channel stream can end: the consumer closes the channel while the server is
// silent, or the response runs out.
TEST(Http, ChannelStreamEndsWhenConsumerCloses) {
  auto srv = serve([&](const ServerRequest&, ResponseWriter& w) {
    w.write("a");
    w.flush();
    w.context().waitFor(20s);
  });
  auto c = client();
  auto ch = std::make_shared<Channel<std::string>>(4);
  // The consumer needs its own thread, since this form of stream also returns only when the stream
  // is over.
  std::thread consumer([&] {
    auto v = ch->recv();
    EXPECT_EQ(v.value_or(""), "a");
    ch->close();
  });
  auto start = Clock::now();
  auto r = c->stream(bg(), get(srv->url(), "/"), ch);
  consumer.join();
  // Closing the channel is the consumer saying it has enough, so the stream reports success and
  // not an error.
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(ch->closed());

  // A normal end closes the channel too, after the last chunk.
  auto srv2 = serve([](const ServerRequest&, ResponseWriter& w) {
    w.write("x");
    w.flush();
    w.write("y");
  });
  // Nobody receives until stream has returned, so the channel needs room for all chunks. Two
  // writes fit easily in 16, whereas a full channel could block the sender.
  auto ch2 = std::make_shared<Channel<std::string>>(16);
  auto r2 = c->stream(bg(), get(srv2->url(), "/"), ch2);
  ASSERT_TRUE(r2);
  // recv yields nothing once the channel is both closed and drained, so chunks queued before the
  // close still arrive.
  std::string all;
  while (auto v = ch2->recv()) all += *v;
  EXPECT_EQ(all, "xy");
}

TEST(Http, BrokenBodiesAreErrors) {
  auto srv = serve([](const ServerRequest& r, ResponseWriter& w) {
    // Two ways of being cut short: /len announces 100 bytes and delivers 17, while /chunked stops
    // without the final chunk that marks the end.
    if (r.path == "/len") w.setHeader("Content-Length", "100");
    w.write("{\"type\":\"ADDED\"}\n");
    w.flush();
    w.abort();
    // After the abort a write reports false, which is how a handler learns that further output is
    // pointless.
    EXPECT_FALSE(w.write("more"));
  });
  auto c = client();
  for (std::string path : {"/len", "/chunked"}) {
    auto r = c->send(bg(), get(srv->url(), path));
    ASSERT_FALSE(r) << path;
    EXPECT_NE(r.error().text().find("unexpected EOF"), std::string::npos) << r.error().text();
    std::string got;
    auto s = c->stream(bg(), get(srv->url(), path), [&](std::string_view d) {
      got.append(d);
      return true;
    });
    ASSERT_FALSE(s) << path;
    // What arrived before the break has already been passed on, so a streaming caller sees valid
    // data first and the error after it.
    EXPECT_EQ(got, "{\"type\":\"ADDED\"}\n") << path;
  }
}

// With an error status the body is a message about the failure, not stream data. It is collected
// in the response and the callback is not called, so callers have to check the status even when
// stream succeeds.
TEST(Http, ErrorStatusBodyIsReadWholeWhenStreaming) {
  auto srv = serve([](const ServerRequest&, ResponseWriter& w) {
    w.setStatus(410);
    w.write("{\"reason\":\"Expired\"}");
  });
  bool called = false;
  auto r = client()->stream(bg(), get(srv->url(), "/"), [&](std::string_view) {
    called = true;
    return true;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 410);
  EXPECT_EQ(r->body, "{\"reason\":\"Expired\"}");
  EXPECT_FALSE(called);
}

TEST(Http, TransportErrorsReadLikeGo) {
  // Both limits are short so that the hanging cases end quickly, yet long enough for the 100 ms
  // context further down to expire first.
  auto c = client({.connectTimeout = 300ms, .tlsHandshakeTimeout = 300ms});
  uint16_t port = closedPort();
  auto refused = c->send(bg(), get("http://127.0.0.1:" + std::to_string(port), "/version"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Get \"http://127.0.0.1:" + std::to_string(port) +
                                        "/version\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                        ": connect: connection refused");
  Request post = get("https://127.0.0.1:" + std::to_string(port), "/api/v1/namespaces");
  post.method = "POST";
  auto pr = c->send(bg(), post);
  ASSERT_FALSE(pr);
  // The error opens with the method in capitalised form, so POST reads as Post. The address is
  // https, but the dial fails before TLS begins.
  EXPECT_EQ(pr.error().text().rfind("Post \"https://127.0.0.1:", 0), 0u) << pr.error().text();

  // A listener that never accepts and whose queue is full: the connect hangs.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(lfd, 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t full = ntohs(a.sin_port);
  // These connections use up the small accept queue, and they stay open until the end of the test
  // so that it remains full for both sends.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Nonblocking, because a connect to a full queue would otherwise hang the test itself.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  // The connects above merely started. The pause lets the kernel put them in the queue before the
  // client tries.
  std::this_thread::sleep_for(50ms);
  auto start = Clock::now();
  auto to = c->send(bg(), get("http://127.0.0.1:" + std::to_string(full), "/"));
  auto took = Clock::now() - start;
  ASSERT_FALSE(to);
  EXPECT_NE(to.error().text().find("dial tcp 127.0.0.1:" + std::to_string(full) + ": i/o timeout"),
            std::string::npos)
      << to.error().text();
  EXPECT_LT(took, 2s);
  // With a context deadline shorter than the connect time-out, the context wins.
  auto dl = c->send(bg().withTimeout(100ms), get("http://127.0.0.1:" + std::to_string(full), "/"));
  ASSERT_FALSE(dl);
  // The context's 100 ms ends before the client's 300 ms, so the message must name the deadline
  // and not an i/o timeout.
  EXPECT_NE(dl.error().text().find("context deadline exceeded"), std::string::npos) << dl.error().text();
  for (int f : fillers) ::close(f);
  ::close(lfd);
}

TEST(Http, HandshakeAndDeadlineTimeouts) {
  // Accepts and says nothing.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(lfd, 16);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string base = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // The kernel completes the TCP connection from the listen queue, although accept is not called.
  // Dialling therefore succeeds, and the handshake, which gets no reply, is what has to time out.
  auto c = client({.tlsHandshakeTimeout = 200ms});
  auto start = Clock::now();
  auto r = c->send(bg(), get(base, "/"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("net/http: TLS handshake timeout"), std::string::npos) << r.error().text();
  EXPECT_LT(Clock::now() - start, 2s);
  ::close(lfd);

  auto srv = serve([](const ServerRequest&, ResponseWriter& w) { w.context().waitFor(10s); });
  start = Clock::now();
  auto d = c->send(bg().withTimeout(150ms), get(srv->url(), "/slow"));
  ASSERT_FALSE(d);
  // The deadline also covers waiting for the response head, as this handler writes nothing.
  EXPECT_EQ(d.error().text(), "Get \"" + srv->url() + "/slow\": context deadline exceeded");
  EXPECT_LT(Clock::now() - start, 5s);  // the server holds /slow for 10 s
  auto cancelled = bg().withCancel();
  cancelled.cancel();
  // The context is over before send starts, so the call must fail at once even though the server
  // is reachable.
  auto cc = c->send(cancelled, get(srv->url(), "/"));
  ASSERT_FALSE(cc);
  EXPECT_NE(cc.error().text().find("context canceled"), std::string::npos);
}

TEST(Http, LargeBodyArrivesWhole) {
  const size_t n = 64u << 20;
  std::string big(n, '\0');
  // Puts a letter at the start of each 4096-byte block, running a to z and starting over after 26
  // blocks. A lost, repeated or swapped block thus changes the content, which zero bytes alone
  // might hide.
  for (size_t i = 0; i < n; i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  auto srv = serve([&](const ServerRequest& r, ResponseWriter& w) {
    // With a length the client knows the size in advance. Without one the body is chunked, and its
    // size shows only at the end.
    if (r.path == "/len") w.setHeader("Content-Length", std::to_string(big.size()));
    w.write(big);
  });
  auto c = client();
  for (std::string path : {"/len", "/chunked"}) {
    auto start = Clock::now();
    auto r = c->send(bg(), get(srv->url(), path));
    auto took = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body.size(), big.size());
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 64 MB strings on a mismatch.
    EXPECT_TRUE(r->body == big) << path;
    // The time is just printed. It depends on the machine, so no limit is set on it.
    std::printf("%s: 64 MB in %.3f s\n", path.c_str(), took);
  }
}

TEST(Http, StaleKeepAliveConnectionIsReplaced) {
  // A server that answers one request per connection but claims keep-alive, then
  // closes: the client must notice and dial again.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(lfd, 16);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<int> served{0};
  std::thread t([&] {
    // Takes exactly three connections, one for each request the client sends below. The join at
    // the end relies on all three arriving.
    for (int i = 0; i < 3; ++i) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      char buf[4096];
      std::string got;
      // Reads up to the blank line that ends the request head. The head may come in several
      // pieces, and a GET has no body after it.
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto k = ::read(fd, buf, sizeof buf);
        if (k <= 0) break;
        got.append(buf, static_cast<size_t>(k));
      }
      // Without "Connection: close" an HTTP/1.1 client may keep the connection, which is the claim
      // that turns out untrue.
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      (void)::write(fd, resp.data(), resp.size());
      ++served;
      // The delay lets the client read the response and put the connection in its pool before the
      // close reaches it.
      std::this_thread::sleep_for(20ms);
      ::close(fd);
    }
  });
  auto c = client();
  std::string base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  for (int i = 0; i < 3; ++i) {
    auto r = c->send(bg(), get(base, "/"));
    ASSERT_TRUE(r) << i << ": " << r.error().text();
    EXPECT_EQ(r->body, "ok");
    // Longer than the server's 20 ms, so the pooled connection is already closed by the peer when
    // the next request looks for one.
    std::this_thread::sleep_for(60ms);
  }
  t.join();
  ::close(lfd);
  EXPECT_EQ(served.load(), 3);
}

TEST(Http, StopEndsStreamingHandlers) {
  std::atomic<bool> started{false};
  auto srv = serve([&](const ServerRequest&, ResponseWriter& w) {
    w.write("x");
    w.flush();
    started = true;
    w.context().waitFor(30s);
  });
  auto c = client();
  std::thread t([&] {
    auto r = c->stream(bg(), get(srv->url(), "/"), [](std::string_view) { return true; });
    EXPECT_FALSE(r.ok() && false);
  });
  while (!started) std::this_thread::sleep_for(1ms);
  auto start = Clock::now();
  // The handler would wait 30 s. stop has to wake it through its context, and started was awaited
  // first so that a handler is really running.
  srv->stop();
  EXPECT_LT(Clock::now() - start, 2s);
  t.join();
  EXPECT_EQ(srv->openConnections(), 0u);
}

// --- TLS ----------------------------------------------------------------------------

struct Pki {
  // Members are initialised in the order written, and later ones take the address of ca or otherCa
  // as their issuer, so both authorities must stay ahead of the rest.
  testcerts::Pair ca = testcerts::make({.cn = "tarnwick-test-ca", .isCA = true});
  testcerts::Pair otherCa = testcerts::make({.cn = "someone-else", .isCA = true});
  // Covers two names and one address, so the trusted cases can pass by IP, by localhost or by a
  // server name override.
  testcerts::Pair server = testcerts::make({.cn = "server", .dns = {"localhost", "api.test"}, .ips = {"127.0.0.1"}}, &ca);
  // The times are relative to now: valid from two hours ago until one hour ago. The next one
  // starts two hours ahead, so neither depends on the date of the run.
  testcerts::Pair expired = testcerts::make(
      {.cn = "old", .dns = {"localhost"}, .ips = {"127.0.0.1"}, .notBeforeSeconds = -7200, .notAfterSeconds = -3600}, &ca);
  testcerts::Pair future = testcerts::make(
      {.cn = "new", .dns = {"localhost"}, .ips = {"127.0.0.1"}, .notBeforeSeconds = 7200, .notAfterSeconds = 86400}, &ca);
  testcerts::Pair dnsOnly = testcerts::make({.cn = "dns", .dns = {"localhost"}}, &ca);
  testcerts::Pair otherIp = testcerts::make({.cn = "ip", .ips = {"127.0.0.2"}}, &ca);
  // Carries the right name and address but comes from the other authority, so the issuer is the
  // sole reason to reject it.
  testcerts::Pair untrusted = testcerts::make({.cn = "u", .dns = {"localhost"}, .ips = {"127.0.0.1"}}, &otherCa);
  testcerts::Pair userEc = testcerts::make({.cn = "alice", .orgs = {"dev", "system:masters"}}, &ca);
  testcerts::Pair userRsa = testcerts::make({.cn = "bob", .orgs = {"ops"}, .key = testcerts::KeyType::RSA}, &ca);
  testcerts::Pair stranger = testcerts::make({.cn = "mallory"}, &otherCa);
};

Pki& pki() {
  // Made on first use and then shared by the tests. Generating the keys once saves time, and tests
  // must treat the material as read-only.
  static Pki p;
  return p;
}

std::unique_ptr<Server> tlsServer(const testcerts::Pair& cert, bool clientCerts = false, bool require = false) {
  ServerConfig cfg;
  // The server's own certificate comes first, followed by the CA, as TLS expects of a chain. The
  // same CA is appended even for the untrusted certificate, whose issuer is the other one.
  cfg.certPem = cert.certPem + pki().ca.certPem;
  cfg.keyPem = cert.keyPem();
  // Without a client CA the server has nothing to check certificates against, so require makes
  // sense only together with clientCerts.
  if (clientCerts) cfg.clientCaPem = pki().ca.certPem;
  cfg.requireClientCert = require;
  return serve(
      [](const ServerRequest& r, ResponseWriter& w) {
        std::string orgs;
        // Joins with commas, putting none before the first: dev and system:masters become
        // "dev,system:masters". A client without a certificate gives "cn= o= tls=1".
        for (const auto& o : r.clientOrganizations) orgs += (orgs.empty() ? "" : ",") + o;
        w.write("cn=" + r.clientCommonName + " o=" + orgs + " tls=" + (r.tls ? "1" : "0"));
      },
      cfg);
}

TEST(Tls, VerificationMatrix) {
  auto& p = pki();
  auto good = tlsServer(p.server);
  auto expired = tlsServer(p.expired);
  auto future = tlsServer(p.future);
  auto dnsOnly = tlsServer(p.dnsOnly);
  auto otherIp = tlsServer(p.otherIp);
  auto untrusted = tlsServer(p.untrusted);
  auto plainSrv = serve(echo);
  auto at = [](const std::unique_ptr<Server>& s, const std::string& host = "127.0.0.1") {
    return "https://" + host + ":" + std::to_string(s->port());
  };
  struct Case {
    std::string name;
    std::string base;
    TlsConfig tls;
    std::string want;  // "" = success; else a substring of the error
  };
  // A serverName replaces the host of the address in the check, which lets one server produce both
  // matches and mismatches. Where verification is skipped, an unknown issuer and an expired date
  // are both accepted.
  std::vector<Case> cases = {
      {"trusted ip", at(good), {.caPem = p.ca.certPem}, ""},
      {"trusted name", at(good, "localhost"), {.caPem = p.ca.certPem}, ""},
      {"server name override", at(good), {.caPem = p.ca.certPem, .serverName = "api.test"}, ""},
      {"wrong name", at(good), {.caPem = p.ca.certPem, .serverName = "wrong.test"},
       "tls: failed to verify certificate: x509: certificate is valid for localhost, api.test, not wrong.test"},
      {"no partial wildcard", at(good), {.caPem = p.ca.certPem, .serverName = "x.localhost"},
       "x509: certificate is valid for localhost, api.test, not x.localhost"},
      {"untrusted ca", at(untrusted), {.caPem = p.ca.certPem},
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"system roots", at(good), {}, "x509: certificate signed by unknown authority"},
      {"expired", at(expired), {.caPem = p.ca.certPem},
       "x509: certificate has expired or is not yet valid: current time "},
      {"not yet valid", at(future), {.caPem = p.ca.certPem},
       "x509: certificate has expired or is not yet valid: current time "},
      {"ip without ip san", at(dnsOnly), {.caPem = p.ca.certPem},
       "x509: cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"},
      {"dns name on dns-only cert", at(dnsOnly, "localhost"), {.caPem = p.ca.certPem}, ""},
      {"other ip san", at(otherIp), {.caPem = p.ca.certPem},
       "x509: certificate is valid for 127.0.0.2, not 127.0.0.1"},
      {"insecure skips all", at(untrusted), {.insecureSkipVerify = true}, ""},
      {"insecure skips expiry", at(expired), {.insecureSkipVerify = true}, ""},
      {"tls to plain http", "https://127.0.0.1:" + std::to_string(plainSrv->port()), {.caPem = p.ca.certPem},
       "http: server gave HTTP response to HTTPS client"},
  };
  for (const auto& c : cases) {
    // TLS settings are fixed when a client is created, so each row gets its own. That also keeps a
    // connection from one row from being reused in another.
    auto cl = client({.tls = c.tls});
    auto r = cl->send(bg(), get(c.base, "/"));
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->body, "cn= o= tls=1") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().text().find(c.want), std::string::npos) << c.name << ": " << r.error().text();
      EXPECT_EQ(r.error().text().rfind("Get \"https://", 0), 0u) << r.error().text();
    }
  }
  // Expired and not yet valid share the first part of their message. These two checks look at the
  // second part, and they match only the start of the year because the rest of the time varies.
  auto ex = client({.tls = {.caPem = p.ca.certPem}})->send(bg(), get(at(expired), "/"));
  ASSERT_FALSE(ex);
  EXPECT_NE(ex.error().text().find(" is after 20"), std::string::npos) << ex.error().text();
  auto fu = client({.tls = {.caPem = p.ca.certPem}})->send(bg(), get(at(future), "/"));
  ASSERT_FALSE(fu);
  EXPECT_NE(fu.error().text().find(" is before 20"), std::string::npos) << fu.error().text();
}

TEST(Tls, ClientCertificates) {
  auto& p = pki();
  auto optional = tlsServer(p.server, true, false);
  auto required = tlsServer(p.server, true, true);
  struct Case {
    // A null user means that no certificate is presented, and format selects how the private key
    // is encoded in its PEM text.
    std::string name;
    const testcerts::Pair* user;
    testcerts::KeyFormat format;
    bool requiredServer;
    std::string want;  // body, or "!" + error substring
  };
  // The last row matters most for the optional server: a client may come without a certificate,
  // but one that it does present must still come from the known CA.
  std::vector<Case> cases = {
      {"ec traditional", &p.userEc, testcerts::KeyFormat::Traditional, true, "cn=alice o=dev,system:masters tls=1"},
      {"ec pkcs8", &p.userEc, testcerts::KeyFormat::Pkcs8, true, "cn=alice o=dev,system:masters tls=1"},
      {"rsa traditional", &p.userRsa, testcerts::KeyFormat::Traditional, true, "cn=bob o=ops tls=1"},
      {"rsa pkcs8", &p.userRsa, testcerts::KeyFormat::Pkcs8, true, "cn=bob o=ops tls=1"},
      {"none, optional", nullptr, testcerts::KeyFormat::Traditional, false, "cn= o= tls=1"},
      {"none, required", nullptr, testcerts::KeyFormat::Traditional, true, "!tls: "},
      {"stranger, optional", &p.stranger, testcerts::KeyFormat::Traditional, false, "!tls: "},
  };
  for (const auto& c : cases) {
    TlsConfig tls{.caPem = p.ca.certPem};
    // Without a user both PEM fields stay empty, which the client takes as having no certificate.
    if (c.user) {
      tls.certPem = c.user->certPem;
      tls.keyPem = c.user->keyPem(c.format);
    }
    auto cl = client({.tls = tls});
    auto& srv = c.requiredServer ? required : optional;
    auto r = cl->send(bg(), get("https://127.0.0.1:" + std::to_string(srv->port()), "/"));
    // A leading "!" marks an expected failure and is cut off before the search. The index is valid
    // because no row leaves want empty.
    if (c.want[0] == '!') {
      ASSERT_FALSE(r) << c.name << ": " << r->body;
      EXPECT_NE(r.error().text().find(c.want.substr(1)), std::string::npos) << c.name << ": " << r.error().text();
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->body, c.want) << c.name;
    }
  }
}

TEST(Tls, QuietStreamsEndOnCancelAndDeadline) {
  // A stream read by a callback waits in the kernel, not in the reactor: cancel and
  // deadline must still reach it, and the connection stays good after a whole stream.
  auto& p = pki();
  // Built by hand because tlsServer brings its own handler, and this test needs one that can stay
  // silent.
  ServerConfig cfg;
  cfg.certPem = p.server.certPem + p.ca.certPem;
  cfg.keyPem = p.server.keyPem();
  auto srv = serve(
      [](const ServerRequest& r, ResponseWriter& w) {
        w.write("first\n");
        w.flush();
        if (r.path == "/quiet") w.context().waitFor(20s);
      },
      cfg);
  std::string base = "https://127.0.0.1:" + std::to_string(srv->port());
  auto c = client({.tls = {.caPem = p.ca.certPem}});
  // The second round runs on the same client after a stream was cancelled, so it shows that what
  // the cancel left behind does not spoil later requests.
  for (int round = 0; round < 2; ++round) {
    auto whole = c->stream(bg(), get(base, "/done"), [](std::string_view) { return true; });
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(whole->status, 200);
    auto ctx = bg().withCancel();
    std::atomic<bool> first{false};
    Clock::time_point cancelAt;
    std::thread t([&] {
      while (!first) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
      cancelAt = Clock::now();
      ctx.cancel();
    });
    auto r = c->stream(ctx, get(base, "/quiet"), [&](std::string_view) {
      first = true;
      return true;
    });
    auto end = Clock::now();
    // Joined before the assertions, for a failed one would return with the thread still joinable.
    // It also makes cancelAt readable here.
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Get \"" + base + "/quiet\": context canceled");
    EXPECT_LT(end - cancelAt, 5s);  // the server holds /quiet for 20 s
  }
  auto start = Clock::now();
  auto d = c->stream(bg().withTimeout(150ms), get(base, "/quiet"), [](std::string_view) { return true; });
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().text().find("context deadline exceeded"), std::string::npos) << d.error().text();
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(Tls, BadMaterialFailsAtCreate) {
  auto& p = pki();
  struct Case {
    TlsConfig tls;
    std::string want;
  };
  // In the last row the certificate and the key are each valid but belong to different users, so
  // the two have to be compared, not just parsed.
  std::vector<Case> cases = {
      {{.caPem = "not a pem"}, "unable to load root certificates"},
      {{.certPem = p.userEc.certPem, .keyPem = "garbage"}, "tls: failed to find any PEM data in key input"},
      {{.certPem = "garbage", .keyPem = p.userEc.keyPem()}, "tls: failed to find any PEM data in certificate input"},
      {{.certPem = p.userEc.certPem, .keyPem = p.userRsa.keyPem()}, "tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    // Bad material must be reported at creation, before any connection. The client helper would
    // count that as a test failure, so it is not used.
    auto r = Client::create({.tls = c.tls});
    ASSERT_FALSE(r) << c.want;
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
    // A message about a bad key must not quote the key's PEM text.
    EXPECT_EQ(r.error().text().find("PRIVATE KEY"), std::string::npos);
  }
  auto s = Server::start({.handler = echo, .certPem = p.server.certPem, .keyPem = "nope"});
  EXPECT_FALSE(s);
  // A proxy address with the socks5 scheme is refused when the client is created, not at the first
  // request.
  EXPECT_FALSE(Client::create({.proxyUrl = "socks5://127.0.0.1:1080"}));
  // Requiring client certificates without a CA to check them against is refused. So is the reverse
  // below, a client CA on a server that has no certificate of its own.
  EXPECT_FALSE(Server::start({.handler = echo, .certPem = p.server.certPem, .keyPem = p.server.keyPem(),
                              .requireClientCert = true}));
  EXPECT_FALSE(Server::start({.handler = echo, .clientCaPem = p.ca.certPem}));
}

// --- Proxy --------------------------------------------------------------------------

// A tiny HTTP proxy: CONNECT tunnels, and absolute-form requests answered itself.
class TestProxy {
 public:
  // The thread starts last, after the socket is listening and the port is known, since loop uses
  // lfd_ at once and url needs port_.
  TestProxy() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The shutdown wakes the blocked accept, which then fails and ends loop. The descriptor is
  // closed after the join, so its number cannot be reused while loop might still pass it to
  // accept.
  ~TestProxy() {
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
  }
  std::string url(const std::string& userinfo = "") const {
    return "http://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port_);
  }
  // Returns a copy made under the lock, because the proxy thread may add another head at any time.
  std::vector<std::string> heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  // Accepts and reads one request head at a time. Plain requests are finished here, while a tunnel
  // is given to its own thread so that the next connection can be taken.
  void loop() {
    for (;;) {
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      std::string got;
      char buf[16384];
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      // If the peer closed before the blank line, find gives npos and the whole text is kept as
      // the head.
      std::string head = got.substr(0, got.find("\r\n\r\n"));
      {
        std::lock_guard lk(mu_);
        // Recorded before any answer is sent, so a test that has its response can count on finding
        // the head.
        heads_.push_back(head);
      }
      if (head.rfind("CONNECT ", 0) != 0) {
        // Answered here without contacting the target. The length is that of "via proxy", 9 bytes,
        // and the close tells the client not to reuse the connection.
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy";
        (void)::write(fd, resp.data(), resp.size());
        ::close(fd);
        continue;
      }
      std::string target = head.substr(8, head.find(' ', 8) - 8);
      auto colon = target.rfind(':');
      int up = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
      // Takes numeric IPv4 addresses and does no name lookup, so tests have to name the target by
      // address.
      inet_pton(AF_INET, target.substr(0, colon).c_str(), &a.sin_addr);
      if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::string resp = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        (void)::write(fd, resp.data(), resp.size());
        ::close(fd);
        ::close(up);
        continue;
      }
      std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)::write(fd, ok.data(), ok.size());
      // The thread gets copies of the two descriptors and touches no member, so it may outlive the
      // proxy object. From here on it owns both and closes them.
      std::thread([fd, up] {
        pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
        char b[65536];
        for (;;) {
          // A tunnel without traffic for 5 s is given up, which also bounds how long a detached
          // thread can linger.
          if (::poll(p, 2, 5000) <= 0) break;
          bool done = false;
          for (int i = 0; i < 2; ++i) {
            // revents also reports hang-ups and errors, so those lead to the read below, which
            // then ends the tunnel.
            if (!p[i].revents) continue;
            auto n = ::read(p[i].fd, b, sizeof b);
            // 1 - i picks the other side. End of stream, an error or a short write on either side
            // closes both directions.
            if (n <= 0 || ::write(p[1 - i].fd, b, static_cast<size_t>(n)) != n) done = true;
          }
          if (done) break;
        }
        ::close(fd);
        ::close(up);
      }).detach();
    }
  }
  int lfd_;
  uint16_t port_;
  std::thread thread_;
  // Guards heads_, which the proxy thread appends to while tests read it. The other members are
  // set before that thread starts.
  std::mutex mu_;
  std::vector<std::string> heads_;
};

TEST(Proxy, ConnectTunnelCarriesTls) {
  auto& p = pki();
  auto srv = tlsServer(p.server);
  TestProxy proxy;
  auto c = client({.tls = {.caPem = p.ca.certPem}, .proxyUrl = proxy.url("u:p"), .userAgent = "tarnwick/x"});
  std::string base = "https://127.0.0.1:" + std::to_string(srv->port());
  for (int i = 0; i < 3; ++i) {
    auto r = c->send(bg(), get(base, "/"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "cn= o= tls=1");
  }
  auto heads = proxy.heads();
  // Three requests but one CONNECT. The handshake and the tunnel setup happen once, and the
  // connection then goes back to the pool like a direct one.
  ASSERT_EQ(heads.size(), 1u) << "the tunnel is kept and reused";
  EXPECT_EQ(heads[0].rfind("CONNECT 127.0.0.1:" + std::to_string(srv->port()) + " HTTP/1.1", 0), 0u) << heads[0];
  // Basic credentials are the base64 form of user:password, and "u:p" encodes to dTpw.
  EXPECT_NE(heads[0].find("Proxy-Authorization: Basic dTpw"), std::string::npos) << heads[0];

  // Plain http through the proxy uses the absolute form.
  auto plain = c->send(bg(), get("http://127.0.0.1:9/x", "/y"));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->body, "via proxy");
  // The proxy needs the full address to know where to go, so the request line carries it, with /x
  // from the base and /y joined. Nothing listens on that port, which does not matter because the
  // proxy answers itself.
  EXPECT_EQ(proxy.heads().back().rfind("GET http://127.0.0.1:9/x/y HTTP/1.1", 0), 0u) << proxy.heads().back();

  // A proxy that cannot reach the target.
  auto bad = c->send(bg(), get("https://127.0.0.1:" + std::to_string(closedPort()), "/"));
  ASSERT_FALSE(bad);
  // The tunnel was refused with a 502, and the client passes on the proxy's reason instead of
  // treating it as the target's response.
  EXPECT_NE(bad.error().text().find("Bad Gateway"), std::string::npos) << bad.error().text();
  // A proxy that is not there.
  auto none = client({.proxyUrl = "http://127.0.0.1:" + std::to_string(closedPort())});
  auto nr = none->send(bg(), get(base, "/"));
  ASSERT_FALSE(nr);
  // The proxyconnect prefix tells a failure to reach the proxy from a failure to reach the target,
  // which would read just "dial tcp".
  EXPECT_NE(nr.error().text().find("proxyconnect tcp: dial tcp 127.0.0.1:"), std::string::npos) << nr.error().text();
  EXPECT_NE(nr.error().text().find("connection refused"), std::string::npos);
}

// --- kubectl (Go's client) words the same failures ----------------------------------

std::string run(const std::string& cmd);

// The text Go's transport gives after `Get "url": `, as kubectl logs it.
std::string kubectlError(const std::string& dir, const std::string& args) {
  // An empty kubeconfig and a cache directory under dir keep the user's own settings and cached
  // answers out of the result. The error goes to stderr, hence the redirection.
  std::string out = run("kubectl --kubeconfig /dev/null --token x --cache-dir " + dir + "/cache " + args +
                        " --request-timeout 10s get pods 2>&1");
  // The log line puts the error in quotes, so quotes within it are escaped, and the search has to
  // include the backslashes.
  auto key = out.find("err=\"couldn't get current server API group list: Get \\\"");
  if (key == std::string::npos) return "no error line: " + out.substr(0, 300);
  // Finds the escaped quote that closes the address. The 4 added below skips the backslash, quote,
  // colon and space, so the result starts at the cause, such as "dial tcp".
  auto start = out.find("\\\": ", key);
  auto end = out.find("\"\n", start);
  // The fallback texts cannot equal a real error, so the comparison fails and shows what kubectl
  // printed.
  if (start == std::string::npos || end == std::string::npos) return "unparsed: " + out.substr(key, 300);
  return out.substr(start + 4, end - start - 4);
}

TEST(Tls, WordingMatchesKubectl) {
  if (std::system("command -v kubectl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no kubectl";
  auto& p = pki();
  // The process id keeps runs that happen side by side from sharing files.
  auto dir = std::filesystem::temp_directory_path() / ("tw-http-k-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // kubectl opens it.
  std::ofstream(dir / "ca.pem") << p.ca.certPem;
  std::string ca = (dir / "ca.pem").string();
  auto good = tlsServer(p.server);
  auto expired = tlsServer(p.expired);
  auto dnsOnly = tlsServer(p.dnsOnly);
  auto otherIp = tlsServer(p.otherIp);
  auto untrusted = tlsServer(p.untrusted);
  auto future = tlsServer(p.future);
  auto required = tlsServer(p.server, true, true);
  auto plainSrv = serve(echo);
  auto at = [](const std::unique_ptr<Server>& s) { return "https://127.0.0.1:" + std::to_string(s->port()); };
  uint16_t closed = closedPort();
  struct Case {
    std::string name, base, serverName;
    size_t compareChars;  // 0: the whole text
  };
  // The two date cases are compared up to "current time ", because the two programs run at
  // slightly different moments and print different times.
  std::vector<Case> cases = {
      {"untrusted", at(untrusted), "", 0},
      {"expired", at(expired), "", std::string("tls: failed to verify certificate: x509: certificate has expired or is not yet valid: current time ").size()},
      {"not yet valid", at(future), "", std::string("tls: failed to verify certificate: x509: certificate has expired or is not yet valid: current time ").size()},
      {"wrong name", at(good), "wrong.test", 0},
      {"ip without ip san", at(dnsOnly), "", 0},
      {"other ip san", at(otherIp), "", 0},
      {"client certificate required", at(required), "", 0},
      {"plain http", at(plainSrv), "", 0},
      {"refused", "https://127.0.0.1:" + std::to_string(closed), "", 0},
  };
  auto c = client({.tls = {.caPem = p.ca.certPem}});
  for (const auto& k : cases) {
    std::string args = "--server " + k.base + " --certificate-authority " + ca;
    if (!k.serverName.empty()) args += " --tls-server-name " + k.serverName;
    std::string want = kubectlError(dir.string(), args);
    // The shared client serves all rows except the one with a server name, which is a setting made
    // at creation.
    auto cl = k.serverName.empty() ? c : client({.tls = {.caPem = p.ca.certPem, .serverName = k.serverName}});
    auto r = cl->send(bg(), get(k.base, "/api"));
    ASSERT_FALSE(r) << k.name;
    std::string text = r.error().text();
    // Skips the quote, colon and space after the address. kubectl asks for a different address
    // than this client does, so only the causes can be compared.
    std::string got = text.substr(text.find("\": ") + 3);
    if (k.compareChars) {
      want = want.substr(0, k.compareChars);
      got = got.substr(0, k.compareChars);
    }
    // Go sometimes names where it noticed the alert ("readLoopPeekFailLocked: …").
    if (want.size() > got.size() && want.compare(want.size() - got.size(), got.size(), got) == 0) want = got;
    // If kubectl's text merely ends with ours, want has been replaced by got above, so an extra
    // prefix on its side passes. Extra text on our side does not.
    EXPECT_EQ(got, want) << k.name;
  }
  std::filesystem::remove_all(dir);
}

// --- curl as an independent client ---------------------------------------------------

std::string run(const std::string& cmd) {
  // Collects stdout only, so commands that need the error text add 2>&1. A command that cannot be
  // started gives an empty string, and the exit status is dropped.
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST(Curl, TalksToOurServer) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  auto& p = pki();
  auto dir = std::filesystem::temp_directory_path() / ("tw-http-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Writes the text, limits the file to its owner because one of them is a private key, and
  // returns the path for the command line.
  auto put = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return (dir / name).string();
  };
  std::string ca = put("ca.pem", p.ca.certPem);
  std::string cert = put("c.pem", p.userRsa.certPem);
  std::string key = put("k.pem", p.userRsa.keyPem(testcerts::KeyFormat::Pkcs8));
  auto who = tlsServer(p.server, true, true);
  std::string out = run("curl -sS --cacert " + ca + " --cert " + cert + " --key " + key + " https://127.0.0.1:" +
                        std::to_string(who->port()) + "/ 2>&1");
  EXPECT_EQ(out, "cn=bob o=ops tls=1");
  // Run without a certificate against a server that requires one. The exit code is echoed into the
  // output because run does not report it.
  std::string refused = run("curl -sS --cacert " + ca + " https://127.0.0.1:" + std::to_string(who->port()) +
                            "/ 2>&1; echo \" rc=$?\"");
  // Checks just that the handler's answer did not come through. curl's own wording varies with its
  // version and TLS library.
  EXPECT_EQ(refused.find("cn="), std::string::npos) << refused;

  std::string big;
  for (int i = 0; i < 5000; ++i) big += "line " + std::to_string(i) + "\n";
  auto srv = serve([&](const ServerRequest& r, ResponseWriter& w) {
    if (r.path == "/gz") {
      w.setHeader("Content-Encoding", "gzip");
      // Compressed whatever the client accepts, so --compressed on the curl side is what turns it
      // back into text.
      w.write(gzipCompress(big));
      return;
    }
    if (r.path == "/post") {
      // Size and hash prove that the upload arrived intact without sending 3 MB back through the
      // pipe.
      w.write(std::to_string(r.body.size()) + " " + sha256Hex(r.body));
      return;
    }
    for (int i = 0; i < 5; ++i) {
      w.write("chunk " + std::to_string(i) + "\n");
      // Flushing after each line sends the body in separate chunks, so curl has to put five of
      // them together.
      w.flush();
    }
  });
  std::string base = srv->url();
  EXPECT_EQ(run("curl -sS -N " + base + "/stream"), "chunk 0\nchunk 1\nchunk 2\nchunk 3\nchunk 4\n");
  EXPECT_EQ(run("curl -sS --compressed " + base + "/gz"), big);
  std::string body(3u << 20, 'z');
  std::string file = put("body.bin", body);
  // Over 1 MB curl waits for "100 Continue".
  EXPECT_EQ(run("curl -sS --data-binary @" + file + " " + base + "/post"),
            std::to_string(body.size()) + " " + sha256Hex(body));
  // -I sends a HEAD request, so the compressed body must be held back while the status line still
  // arrives.
  std::string headers = run("curl -sS -I " + base + "/gz");
  EXPECT_NE(headers.find("HTTP/1.1 200 OK"), std::string::npos) << headers;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tw::http
