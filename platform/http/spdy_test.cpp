/*
 * Runs the SPDY session and stream code end to end against a real HTTP server in the same process.
 * The client upgrades a connection and opens streams; the server's handler accepts them and sends
 * back what it reads. Closing the client session is what lets the handler's accept loop finish and
 * its threads be joined.
 */
#include "platform/http/spdy.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/base/encoding.h"
#include "platform/http/http.h"

namespace tw::http {
namespace {

using namespace std::chrono_literals;

// A server that upgrades to SPDY and echoes every stream the client opens, after
// answering it with the stream's own headers.
struct EchoServer {
  std::unique_ptr<Server> server;
  std::atomic<int> refused{0};
  EchoServer() {
    ServerConfig cfg;
    cfg.handler = [this](const ServerRequest& r, ResponseWriter& w) {
      auto up = w.acceptUpgrade("SPDY/3.1", {{"X-Stream-Protocol-Version", "test"}});
      // A null result means the request asked for another protocol; the 400 and its body reach the
      // client as the refused response.
      if (!up) {
        refused++;
        w.setStatus(400);
        w.write("no upgrade");
        return;
      }
      (void)r;
      auto s = spdy::Session::start(std::move(up), spdy::Session::Role::Server);
      std::vector<std::thread> echo;
      // accept has no deadline here, so the loop ends only when the session does.
      while (auto st = s->accept(CallContext::background())) {
        (void)st->reply(st->headers());
        // One thread per stream, since a write may block for window and must not hold up accept or
        // the other streams. The captured copy of st keeps the stream alive.
        echo.emplace_back([st] {
          std::vector<char> buf(64 * 1024);
          for (;;) {
            auto n = st->read(buf.data(), buf.size());
            if (!n || *n == 0) break;
            if (!st->write(std::string_view(buf.data(), *n))) return;
          }
          (void)st->closeWrite();
        });
      }
      for (auto& t : echo) t.join();
    };
    server = std::move(*Server::start(cfg));
  }
};

Result<std::shared_ptr<spdy::Session>> dial(EchoServer& e, std::string protocol = "SPDY/3.1") {
  TW_ASSIGN(auto client, Client::create({}));
  Request req;
  req.method = "POST";
  req.url = *Url::parse(e.server->url());
  req.path = "/x";
  TW_ASSIGN(auto up, client->upgrade(CallContext::background().withTimeout(10s), req, protocol));
  return spdy::Session::start(std::move(up), spdy::Session::Role::Client);
}

TEST(SpdyTest, DictionaryIsTheSpdy3One) {
  auto d = spdy::dictionary();
  EXPECT_EQ(d.size(), 1423u);
  // The length is passed because the literal starts with NUL bytes: 4 bytes plus 7 letters make
  // 11.
  EXPECT_EQ(d.substr(0, 11), std::string_view("\0\0\0\7options", 11));
  EXPECT_EQ(d.substr(d.size() - 6), "enq=0.");
}

TEST(SpdyTest, StreamsEchoPastTheWindowAndPing) {
  EchoServer e;
  auto s = dial(e);
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto session = *s;
  ASSERT_TRUE(session->ping(CallContext::background().withTimeout(10s)).ok());
  // Two streams at once, each far past the 64 KiB first window: flow control must
  // keep both going.
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int k = 0; k < 2; k++) {
    ts.emplace_back([&, k] {
      auto st = session->open({{"streamtype", "data"}, {"n", std::to_string(k)}});
      ASSERT_TRUE(st.ok());
      ASSERT_TRUE((*st)->waitReply(CallContext::background().withTimeout(10s)).ok());
      EXPECT_EQ(headerValue((*st)->headers(), "n"), std::to_string(k));
      std::string payload(5u << 20, 'a');
      // 31 is odd, so the byte takes 256 values before repeating, and k shifts it by one: the two
      // payloads differ at each index, and data crossed between streams would show.
      for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 31 + k);
      // Writing needs its own thread: with nobody reading the echo, the server would block on its
      // window, stop reading and leave this write stuck too. 5 MiB is 80 times the 64 KiB window.
      std::thread w([&] {
        EXPECT_TRUE((*st)->write(payload).ok());
        EXPECT_TRUE((*st)->closeWrite().ok());
      });
      std::string back;
      std::vector<char> buf(100000);
      for (;;) {
        auto n = (*st)->read(buf.data(), buf.size());
        ASSERT_TRUE(n.ok()) << n.error().text();
        if (*n == 0) break;
        back.append(buf.data(), *n);
      }
      w.join();
      if (back == payload) good++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good, 2);
  session->close();
}

TEST(SpdyTest, RefusedUpgradeAndReset) {
  EchoServer e;
  auto client = *Client::create({});
  Request req;
  req.method = "POST";
  req.url = *Url::parse(e.server->url());
  req.path = "/x";
  Response refused;
  auto up = client->upgrade(CallContext::background().withTimeout(10s), req, "other/1", &refused);
  ASSERT_FALSE(up.ok());
  EXPECT_NE(up.error().text().find("unable to upgrade connection: no upgrade"), std::string::npos)
      << up.error().text();
  EXPECT_EQ(refused.status, 400);

  auto s = dial(e);
  ASSERT_TRUE(s.ok());
  auto st = (*s)->open({{"streamtype", "data"}});
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE((*st)->waitReply(CallContext::background().withTimeout(10s)).ok());
  (*st)->reset();
  // A local reset makes read fail, not return 0 as a normal finish would.
  char b[8];
  EXPECT_FALSE((*st)->read(b, sizeof b).ok());
  (*s)->close();
  EXPECT_FALSE((*s)->open({}).ok());
}

}  // namespace
}  // namespace tw::http
