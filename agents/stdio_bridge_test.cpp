/*
 * Drives the bridge from three sides: argument and usage handling by direct calls, forward()
 * against an HTTP server inside the test process, and the built program through a shell pipe. The
 * fixture starts the server, points a bridgeState at a configuration path in a fresh directory,
 * and swaps the wait between tries for a counting hook. A test writes the file, sends a line, then
 * compares the answer with the hits the server saw and the pauses taken. The hook can rewrite the
 * file between tries, which is how a late server is played.
 */
#include "agents/stdio_bridge.h"

#include <gtest/gtest.h>

#include <atomic>

#include "agents/internal/jsonrpc.h"
#include "core/clusters_testing.h"
#include "platform/base/files.h"
#include "platform/base/json.h"
#include "platform/http/http.h"

namespace tw {
namespace {

TEST(StdioBridge, ConfigPathIsTheLastPairWithAValue) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The word after "--config" is its value even when it looks like an option, so {"--config",
  // "--config"} gives "--config". A trailing "--config" without a value leaves the earlier
  // "a.json" standing.
  std::vector<Case> cases = {
      {{}, ""},
      {{"--config"}, ""},
      {{"--config", "a.json"}, "a.json"},
      {{"x", "--config", "a.json", "--config", "b.json"}, "b.json"},
      {{"--config", "a.json", "--config"}, "a.json"},
      {{"--config", "--config"}, "--config"},
      {{"--config", ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bridgeConfigPath(c.args), c.want);
}

TEST(StdioBridge, UsageWithoutAConfigPath) {
  testing::internal::CaptureStderr();
  int code = runBridge({});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 2);
  EXPECT_EQ(err, "usage: tarnwick mcp --config <path of mcp.json>\n");
}

// A stand-in for the agent server: it answers by the message's method.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-bridge-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Just the path is set here; the file stays absent until writeConfig(), so a test can begin
    // with no configuration.
    config_ = dir_ + "/mcp.json";
    http::ServerConfig cfg;
    cfg.handler = [this](const http::ServerRequest& r, http::ResponseWriter& w) {
      // Counted before the token check, so a refused request is a hit too; atomic because the
      // handler runs off the test's thread.
      hits_++;
      lastSession_ = r.header("Mcp-Session-Id").value_or("");
      if (r.header("Authorization").value_or("") != "Bearer good") {
        w.setStatus(401);
        w.write("missing or wrong token\n");
        return;
      }
      auto m = jsonrpc::decode(r.body);
      std::string method = m ? m->method : "";
      if (method == "tools/call") return w.abort();  // read, then gone
      if (!m || !m->id) {
        w.setStatus(202);
        return;
      }
      if (method == "initialize") w.setHeader("Mcp-Session-Id", "s1");
      w.setHeader("Content-Type", "application/json");
      w.write(jsonrpc::result(*m->id, OrderedJson::object()) + "\n");
    };
    // Kept so a test can start a second server with the same handler on the first one's port.
    cfg_ = cfg;
    auto s = http::Server::start(cfg);
    ASSERT_TRUE(s.ok());
    server_ = std::move(*s);
    st_.client = bridgeClient();
    st_.configPath = config_;
    // onPause_ gets the number of the pause, from 1: pause n falls between try n and try n + 1.
    st_.pause = [this] {
      pauses_++;
      if (onPause_) onPause_(pauses_);
    };
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Port 0 stands for the running server's own port, so server_ must be up by then.
  void writeConfig(const std::string& token, uint16_t port = 0) {
    OrderedJson j = {{"url", "http://127.0.0.1:" + std::to_string(port ? port : server_->port()) + "/mcp"},
                     {"token", token}};
    ASSERT_TRUE(writeFileAtomic(config_, dump(j, 2)).ok());
  }

  std::string dir_, config_;
  http::ServerConfig cfg_;
  std::unique_ptr<http::Server> server_;
  bridgeState st_;
  std::atomic<int> hits_{0};
  std::string lastSession_;
  int pauses_ = 0;
  std::function<void(int)> onPause_;
};

TEST_F(Bridge, AnswersCarryTheSessionAndNotificationsGetNone) {
  writeConfig("good");
  EXPECT_EQ(forward(st_, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n"),
            R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
  EXPECT_EQ(st_.session, "s1");
  EXPECT_EQ(forward(st_, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), "");
  EXPECT_EQ(lastSession_, "s1");
  EXPECT_EQ(forward(st_, R"({"jsonrpc":"2.0","id":"x","method":"ping"})"), R"({"jsonrpc":"2.0","id":"x","result":{}})" "\n");
  EXPECT_EQ(lastSession_, "s1");
  EXPECT_EQ(pauses_, 0);
}

TEST_F(Bridge, AWrongTokenIsTheServersAnswer) {
  writeConfig("stale");
  EXPECT_EQ(forward(st_, R"({"jsonrpc":"2.0","id":7,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"Tarnwick answered 401 Unauthorized: missing or wrong token"}})");
  // Without an id there is no request to answer, so even an error yields "".
  EXPECT_EQ(forward(st_, R"({"jsonrpc":"2.0","method":"x"})"), "");
  EXPECT_EQ(pauses_, 0);
}

TEST_F(Bridge, ServerOffIsTriedTwentyOneTimes) {
  // No file at first, then one naming a port nobody listens on.
  onPause_ = [this](int n) {
    if (n == 5) writeConfig("good", 1);
  };
  // 1e400 is beyond the range of a double, so the id comes back intact only if it is not turned
  // into a number on the way.
  EXPECT_EQ(forward(st_, R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":1e400,"error":{"code":-32000,"message":"Tarnwick is not running, or its MCP server is off: open Tarnwick and turn on AI agents"}})");
  // 21 tries have 20 gaps. Tries 1 to 5 find no file, pause 5 writes it, and tries 6 to 21 fail to
  // connect to port 1.
  EXPECT_EQ(pauses_, 20);
  EXPECT_TRUE(st_.launched);
  pauses_ = 0;
  EXPECT_EQ(forward(st_, R"({"jsonrpc":"2.0","method":"x"})"), "");
  EXPECT_EQ(pauses_, 20);
  EXPECT_EQ(hits_, 0);
}

TEST_F(Bridge, AServerStartedOrAFileFixedMeanwhileIsFound) {
  writeConfig("stale", 1);
  onPause_ = [this](int n) {
    if (n == 3) {
      ASSERT_TRUE(writeFileAtomic(config_, "{not json").ok());
    }
    if (n == 6) writeConfig("good");
  };
  EXPECT_EQ(forward(st_, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
  // Tries 1 to 3 meet the dead port, 4 to 6 the broken JSON, and try 7 succeeds, which needs the
  // file to be read again for each try.
  EXPECT_EQ(pauses_, 6);
}

TEST_F(Bridge, ARequestReadAndDroppedIsNotSentAgain) {
  writeConfig("good");
  std::string got = forward(st_, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"scale"}})");
  EXPECT_EQ(hits_, 1);
  EXPECT_EQ(pauses_, 0);
  auto j = parseJson(got);
  ASSERT_TRUE(j.ok()) << got;
  EXPECT_EQ((*j)["id"], 3);
  EXPECT_EQ((*j)["error"]["code"], -32000);
  EXPECT_EQ((*j)["error"]["message"].get<std::string>().rfind("Tarnwick did not answer: ", 0), 0u) << got;
}

TEST_F(Bridge, AServerRestartedBetweenMessagesIsReachedAfresh) {
  writeConfig("good");
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string pong = R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n";
  EXPECT_EQ(forward(st_, ping), pong);
  // The kept connection dies with the old server; the message still reaches the new one.
  cfg_.port = server_->port();
  // The old server must let go of the port before the new one can bind it.
  server_.reset();
  auto s = http::Server::start(cfg_);
  ASSERT_TRUE(s.ok()) << s.error().text();
  server_ = std::move(*s);
  EXPECT_EQ(forward(st_, ping), pong);
  EXPECT_EQ(hits_, 2);
  EXPECT_EQ(pauses_, 0);
}

TEST_F(Bridge, TheProgramSkipsBlankLinesAndEndsWithItsInput) {
  // No configuration file exists yet, so a blank line passed on would leave an error in the
  // output; just the exit code may show.
  auto r = testing_clusters::sh("printf '\\n   \\n\\t\\n' | " + std::string(TW_TARNWICK) + " mcp --config " + config_ +
                                " --config " + config_ + "; echo rc=$?");
  EXPECT_EQ(r.out, "rc=0\n");
  writeConfig("good");
  // The last line needs no line feed; the last --config wins.
  r = testing_clusters::sh("printf '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}' | " + std::string(TW_TARNWICK) +
                           " mcp --config /nonexistent/a.json --config " + config_ + "; echo rc=$?");
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\nrc=0\n");
}

}  // namespace
}  // namespace tw
