#include <gtest/gtest.h>

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/http/http.h"
#include "platform/http/internal/testcerts.h"

namespace tw::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

CallContext bg() { return CallContext::background(); }

struct Seen {
  std::mutex mu;
  std::string auth;
};

// Echoes every message back with its kind; "close" makes the server close.
Handler echoWs(Seen& seen) {
  return [&seen](const ServerRequest& r, ResponseWriter& w) {
    if (r.path == "/forbidden") {
      w.setStatus(403);
      w.write("no");
      return;
    }
    auto ws = w.acceptWebSocket({"v5.channel.k8s.io", "v4.channel.k8s.io"});
    if (!ws) {
      w.setStatus(400);
      w.write("not a websocket");
      return;
    }
    {
      std::lock_guard lk(seen.mu);
      seen.auth = r.header("Authorization").value_or("");
    }
    for (;;) {
      auto m = ws->read(w.context());
      if (!m) return;
      if (m->data == "close") {
        ws->close(1000, "bye");
        return;
      }
      if (!ws->write(w.context(), (m->binary ? "b:" : "t:") + m->data, m->binary)) return;
    }
  };
}

Request at(const std::string& base, const std::string& path) {
  Request r;
  r.url = *Url::parse(base);
  r.path = path;
  return r;
}

struct Pki {
  testcerts::Pair ca = testcerts::make({.cn = "ws-ca", .isCA = true});
  testcerts::Pair server = testcerts::make({.cn = "s", .dns = {"localhost"}, .ips = {"127.0.0.1"}}, &ca);
};

TEST(WebSocket, EchoPlainAndTls) {
  Pki pki;
  Seen seen;
  auto plain = Server::start({.handler = echoWs(seen)});
  ASSERT_TRUE(plain);
  auto tls = Server::start({.handler = echoWs(seen), .certPem = pki.server.certPem, .keyPem = pki.server.keyPem()});
  ASSERT_TRUE(tls);
  auto c = *Client::create({.tls = {.caPem = pki.ca.certPem}});
  for (auto* srv : {plain->get(), tls->get()}) {
    Request req = at(srv->url(), "/exec");
    req.headers = {{"Authorization", "Bearer abc"}};
    auto ws = c->webSocket(bg(), req, {"v5.channel.k8s.io", "v4.channel.k8s.io"});
    ASSERT_TRUE(ws) << ws.error().text();
    EXPECT_EQ((*ws)->protocol(), "v5.channel.k8s.io");
    ASSERT_TRUE((*ws)->write(bg(), std::string("\x01hi", 3), true));
    auto m = (*ws)->read(bg());
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->data, std::string("b:\x01hi", 5));
    EXPECT_TRUE(m->binary);
    ASSERT_TRUE((*ws)->write(bg(), "text", false));
    m = (*ws)->read(bg());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "t:text");
    EXPECT_FALSE(m->binary);
    std::string big(1u << 20, 'q');
    ASSERT_TRUE((*ws)->write(bg(), big));
    m = (*ws)->read(bg());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "b:" + big);
    ASSERT_TRUE((*ws)->write(bg(), "close", false));
    auto end = (*ws)->read(bg());
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text(), "websocket: close 1000 (normal): bye");
    std::lock_guard lk(seen.mu);
    EXPECT_EQ(seen.auth, "Bearer abc");
  }
}

TEST(WebSocket, ReaderAndWriterAtOnce) {
  Seen seen;
  auto srv = *Server::start({.handler = echoWs(seen)});
  auto c = *Client::create({});
  auto ws = c->webSocket(bg(), at(srv->url(), "/"), {"v4.channel.k8s.io"});
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ((*ws)->protocol(), "v4.channel.k8s.io");
  constexpr int n = 200;
  std::thread writer([&] {
    for (int i = 0; i < n; ++i) ASSERT_TRUE((*ws)->write(bg(), std::to_string(i)));
  });
  for (int i = 0; i < n; ++i) {
    auto m = (*ws)->read(bg());
    ASSERT_TRUE(m) << i << ": " << m.error().text();
    EXPECT_EQ(m->data, "b:" + std::to_string(i));
  }
  writer.join();
  (*ws)->close();
}

TEST(WebSocket, CancelledReadEndsAtOnce) {
  Seen seen;
  auto srv = *Server::start({.handler = echoWs(seen)});
  auto ws = (*Client::create({}))->webSocket(bg(), at(srv->url(), "/"));
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ((*ws)->protocol(), "");
  auto ctx = bg().withCancel();
  Clock::time_point cancelAt;
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    cancelAt = Clock::now();
    ctx.cancel();
  });
  auto m = (*ws)->read(ctx);
  auto end = Clock::now();
  t.join();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "context canceled");
  EXPECT_LT(end - cancelAt, 5s);  // nothing else would end the read
  // The connection is gone with the cancelled read.
  EXPECT_FALSE((*ws)->read(bg()));
}

TEST(WebSocket, RefusedUpgrades) {
  Seen seen;
  auto srv = *Server::start({.handler = echoWs(seen)});
  auto c = *Client::create({});
  struct Case {
    std::string path;
    std::vector<std::string> protocols;
    std::string want;
  };
  for (const auto& k : std::vector<Case>{{"/forbidden", {}, "websocket: bad handshake (403 Forbidden)"},
                                         {"/", {"other.protocol"}, "websocket: bad handshake (400 Bad Request)"},
                                         {"/", {"bad protocol"}, "websocket: invalid subprotocol"}}) {
    auto ws = c->webSocket(bg(), at(srv->url(), k.path), k.protocols);
    ASSERT_FALSE(ws) << k.path;
    EXPECT_NE(ws.error().text().find(k.want), std::string::npos) << ws.error().text();
  }
  // A plain request to a WebSocket handler is no upgrade.
  auto r = c->send(bg(), at(srv->url(), "/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // Stopping the server ends a WebSocket that waits for a message.
  auto ws = c->webSocket(bg(), at(srv->url(), "/"));
  ASSERT_TRUE(ws);
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    srv->stop();
  });
  auto m = (*ws)->read(bg());
  stopper.join();
  EXPECT_FALSE(m);
}

}  // namespace
}  // namespace tw::http

namespace tw::http {
namespace {

std::string runCmd(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// kubectl's exec (Go's WebSocket client, the v5 channel protocol) against our server.
TEST(WebSocket, KubectlExecTalksToOurServer) {
  if (std::system("command -v kubectl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no kubectl";
  std::mutex mu;
  std::vector<std::string> stdinSeen;
  auto srv = *Server::start({.handler = [&](const ServerRequest& r, ResponseWriter& w) {
    w.setHeader("Content-Type", "application/json");
    if (r.path == "/api") {
      w.write(R"({"kind":"APIVersions","versions":["v1"],"serverAddressByClientCIDRs":[{"clientCIDR":"0.0.0.0/0","serverAddress":"127.0.0.1"}]})");
    } else if (r.path == "/apis") {
      w.write(R"({"kind":"APIGroupList","apiVersion":"v1","groups":[]})");
    } else if (r.path == "/api/v1") {
      w.write(R"({"kind":"APIResourceList","groupVersion":"v1","resources":[)"
              R"({"name":"pods","singularName":"pod","namespaced":true,"kind":"Pod","verbs":["get","list"],"shortNames":["po"]},)"
              R"({"name":"pods/exec","singularName":"","namespaced":true,"kind":"PodExecOptions","verbs":["create","get"]}]})");
    } else if (r.path == "/api/v1/namespaces/default/pods/p") {
      w.write(R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"p","namespace":"default"},)"
              R"("spec":{"containers":[{"name":"c","image":"x"}]},"status":{"phase":"Running"}})");
    } else if (r.path == "/api/v1/namespaces/default/pods/p/exec") {
      auto ws = w.acceptWebSocket({"v5.channel.k8s.io", "v4.channel.k8s.io"});
      if (!ws) {
        w.setStatus(400);
        w.write("{}");
        return;
      }
      std::string cmd;
      for (const auto& [k, v] : r.query)
        if (k == "command") cmd += (cmd.empty() ? "" : " ") + v;
      if (!ws->write(w.context(), std::string("\x01", 1) + "ran: " + cmd + "\n")) return;
      if (!ws->write(w.context(), std::string("\x02", 1) + "to stderr\n")) return;
      if (!ws->write(w.context(), std::string("\x03", 1) + R"({"metadata":{},"status":"Success"})")) return;
      ws->close();
    } else {
      w.setStatus(404);
      w.write(R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"NotFound","code":404})");
    }
  }});
  auto dir = std::filesystem::temp_directory_path() / ("tw-ws-k-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string out = runCmd("kubectl --kubeconfig /dev/null --token x --cache-dir " + dir.string() + " --server " +
                           srv->url() + " --request-timeout 20s exec p -c c -- echo hello 2>" + dir.string() +
                           "/err; echo rc=$?");
  std::string err;
  {
    std::ifstream in(dir / "err");
    err.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(out, "ran: echo hello\nrc=0\n") << err;
  EXPECT_NE(err.find("to stderr"), std::string::npos) << err;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tw::http
