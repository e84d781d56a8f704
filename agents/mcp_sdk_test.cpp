// The MCP SDK (tests/node_modules) as the oracle of the agent server, over HTTP and
// through the stdio bridge of the built executable.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "agents/agents_testing.h"
#include "platform/base/files.h"
#include "platform/base/process.h"
#include "platform/http/http.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing_agents::AgentsTest;

// The probe server is started only to learn a port number, so its handler answers nothing.
http::ServerConfig probeConfig() {
  http::ServerConfig c;
  c.handler = [](const http::ServerRequest&, http::ResponseWriter&) {};
  return c;
}

// Runs one script once per transport. The parameter reaches the script as MCP_MODE, and each run
// gets its own deployment with one replica.
class McpSdk : public AgentsTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    AgentsTest::SetUp();
    if (HasFatalFailure()) return;
    agents_ = std::make_unique<Agents>(*kube_, *clusters_, *comparer_, *timeline_, [] {}, *clock_);
    share(id_, "write");
    create(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop"},
               "spec":{"replicas":1,"selector":{"matchLabels":{"app":"web"}},
               "template":{"metadata":{"labels":{"app":"web"}},"spec":{"containers":[{"name":"c","image":"nginx"}]}}}})");
    // A port of the test's own: a free one, found by the server's fallback.
    {
      // The inner block destroys the probe at its end, which frees the port before SetEnabled
      // binds it.
      auto probe = http::Server::start(probeConfig());
      ASSERT_TRUE(probe.ok());
      port_ = (*probe)->port();
    }
    // Stored as off and without a token, so SetEnabled has to make the token and start the server.
    ASSERT_TRUE(clusters_->setAgentSettings({.enabled = false, .port = port_, .token = ""}).ok());
    ASSERT_TRUE(agents_->SetEnabled(ctx, true).ok());
    ASSERT_TRUE(agents_->serverRunning());
  }
  void TearDown() override {
    // Agents was built on the fixture's objects, so it goes before the base class takes those
    // down.
    agents_.reset();
    AgentsTest::TearDown();
  }

  int64_t port_ = 0;
  // Answers each request by its reason until stopped.
  void decide(std::atomic<bool>& stop) {
    // Remembers the ids already handled, so that a request still pending at the next poll is not
    // acted on twice; a second pass over "expire" would move the clock again.
    std::set<std::string> seen;
    while (!stop) {
      for (const auto& r : agents_->pending()) {
        if (!seen.insert(r.id).second) continue;
        if (r.reason == "approve") (void)agents_->Decide(ctx, r.id, true);
        if (r.reason == "reject") (void)agents_->Decide(ctx, r.id, false);
        // Moving the test clock makes the request run out without five real minutes of waiting.
        if (r.reason == "expire") clock_->advance(5min);
        // This request gets no decision; a marker file named after it appears in the directory the
        // script knows as MCP_DIR.
        if (r.reason == "leave") (void)writeFileAtomic(clusters_->dir() + "/leave-" + r.id, "");
      }
      std::this_thread::sleep_for(5ms);
    }
  }
};

TEST_P(McpSdk, TheSdkAgrees) {
  if (testing_clusters::sh("command -v node").rc != 0) GTEST_SKIP() << "no node";
  auto info = agents_->Info(ctx);
  ASSERT_TRUE(info.ok());
  std::atomic<bool> stop{false};
  std::thread decider([&] { decide(stop); });
  ProcessSpec spec;
  spec.program = "node";
  spec.args = {std::string(TW_TESTDATA) + "/mcp_sdk.mjs"};
  Env env = currentEnv();
  const std::pair<const char*, std::string> vars[] = {
      {"SDK_FROM", TW_SDK_FROM},         {"MCP_URL", info->url},     {"MCP_TOKEN", info->token},
      {"MCP_DIR", clusters_->dir()},     {"MCP_CLUSTER", id_},       {"MCP_MODE", GetParam()},
      {"TARNWICK", TW_TARNWICK},         {"TOOLS_JSON", std::string(TW_TESTDATA) + "/tools.json"},
      {"ASAN_OPTIONS", "detect_leaks=0"},
  };
  for (const auto& [k, v] : vars) env = envWith(env, k, v);
  spec.env = env;
  auto r = runProcess(CallContext::background().withTimeout(240s), spec);
  // The thread is joined before the first ASSERT after the run, since an early return with a
  // joinable thread would terminate the program.
  stop = true;
  decider.join();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->exitCode, 0) << r->output;

  // kubectl sees the approved replicas under the agent's field manager.
  auto k = kubectl("get deployment web -n shop --show-managed-fields -o json");
  auto obj = Json::parse(k.out);
  // The deployment began with 1 replica, so 3 shows that the approved change reached the cluster.
  EXPECT_EQ(obj["spec"]["replicas"], 3);
  bool named = false;
  for (const auto& m : obj["metadata"]["managedFields"]) named |= m["manager"] == "tarnwick-agent (sdk-test)";
  EXPECT_TRUE(named) << obj["metadata"]["managedFields"].dump();
  EXPECT_TRUE(agents_->pending().empty());
  // A multiset ignores the order of the outcomes but counts repeats: over http "expired" must
  // appear twice, over stdio once.
  std::multiset<std::string> outcomes;
  for (const auto& a : agents_->activity())
    if (a.tool == "scale") outcomes.insert(a.outcome);
  std::multiset<std::string> want = {"approved", "rejected", "expired"};
  if (GetParam() == "http") want.insert("expired");
  EXPECT_EQ(outcomes, want);
}

INSTANTIATE_TEST_SUITE_P(Transports, McpSdk, ::testing::Values("http", "stdio"));

}  // namespace
}  // namespace tw
