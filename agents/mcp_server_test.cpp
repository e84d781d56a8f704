/*
 * Tests the agent server's life, its HTTP checks, its JSON-RPC answers and its sessions. The
 * fixture builds Agents on a free port with the server off, and most tests turn it on and then
 * send real requests with curl, comparing body and status as one string. The session test instead
 * calls handleMessage directly, because it needs the new session ids. Token and port are read from
 * the live objects for each request, since both can change during a test.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "agents/agents_testing.h"
#include "platform/base/files.h"
#include "platform/http/http.h"

namespace tw {
namespace {

using testing_agents::AgentsTest;
using testing_clusters::sh;

// A port nobody listens on right now.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname reads it back. The socket is closed
  // before returning so that the server can bind the number.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class McpServer : public AgentsTest {
 protected:
  void SetUp() override {
    AgentsTest::SetUp();
    if (HasFatalFailure()) return;
    agents_ = std::make_unique<Agents>(*kube_, *clusters_, *comparer_, *timeline_, [] {}, *clock_);
    // Set here so that the serverInfo of "initialize" can be compared with a known version.
    agents_->version = "1.2.3";
    share(id_, "read");
    port_ = freePort();
    // Every test begins with agents off and no token, so the first enabling has to make one.
    ASSERT_TRUE(clusters_->setAgentSettings({.enabled = false, .port = port_, .token = ""}).ok());
  }
  void TearDown() override {
    // Destroyed before the base fixture, whose objects it was built on.
    agents_.reset();
    AgentsTest::TearDown();
  }

  AgentInfo on() {
    auto i = agents_->SetEnabled(ctx, true);
    // EXPECT is used because ASSERT works only in functions returning void; a failure therefore
    // yields an empty AgentInfo.
    EXPECT_TRUE(i.ok());
    return i ? *i : AgentInfo{};
  }
  std::string token() { return clusters_->agentSettings().token; }
  uint16_t port() { return agents_->serverPort(); }

  // curl's status and body (headers too when asked), one line per answer.
  std::string curl(const std::string& args) {
    // The status follows the body after a bar, so a refused host reads "unknown host\n|403".
    // Curl's own errors are merged in and show up in a failed comparison.
    auto r = sh("curl -s -S --max-time 20 -w '|%{http_code}' " + args + " 2>&1");
    return r.out;
  }
  std::string post(const std::string& body, const std::string& extra = "") {
    // The body goes through a file, so its quotes need no shell escaping and one above 8 MiB does
    // not have to fit on a command line.
    std::string f = root_ + "/body";
    EXPECT_TRUE(writeFileAtomic(f, body).ok());
    return curl("-H 'Authorization: Bearer " + token() + "' -H 'Content-Type: application/json' " + extra +
                " --data-binary @" + f + " http://127.0.0.1:" + std::to_string(port()) + "/mcp");
  }

  uint16_t port_ = 0;
};

TEST_F(McpServer, LifecycleAndTheBridgeFile) {
  AgentInfo i = on();
  EXPECT_TRUE(i.enabled);
  EXPECT_TRUE(i.running);
  EXPECT_EQ(i.error, "");
  EXPECT_EQ(i.url, "http://127.0.0.1:" + std::to_string(port_) + "/mcp");
  // 24 random bytes written as hex make 48 digits.
  EXPECT_EQ(i.token.size(), 48u);
  EXPECT_TRUE(std::regex_match(i.token, std::regex("[0-9a-f]{48}")));
  EXPECT_EQ(i.configPath, clusters_->dir() + "/mcp.json");
  ASSERT_EQ(i.args.size(), 3u);
  EXPECT_EQ(i.args[0], "mcp");
  EXPECT_EQ(i.args[1], "--config");
  EXPECT_EQ(i.args[2], i.configPath);
  EXPECT_FALSE(i.command.empty());
  // Goes through to_json, which leaves the error field out when it is empty.
  OrderedJson j = i;
  EXPECT_FALSE(j.contains("error"));

  struct stat st {};
  ASSERT_EQ(::stat(i.configPath.c_str(), &st), 0);
  // The file holds the token, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Python reads the file as an independent JSON parser. "app" is absent because the test program
  // does not run from a macOS bundle.
  auto py = sh("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d[\"url\"], d[\"token\"], "
               "\"app\" in d)' " + i.configPath);
  EXPECT_EQ(py.out, i.url + " " + i.token + " False\n");

  // On again: nothing changes.
  AgentInfo again = on();
  EXPECT_EQ(again.token, i.token);
  EXPECT_TRUE(again.running);

  // A new token while running: the old one is refused and the file holds the new one.
  std::string old = i.token;
  auto r = agents_->RegenerateToken(ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->token, old);
  EXPECT_TRUE(r->running);
  EXPECT_NE(readFile(i.configPath)->find(r->token), std::string::npos);
  // The token is checked before the body is parsed, so '{}' gets 401 and not a parse error.
  EXPECT_EQ(curl("-H 'Authorization: Bearer " + old + "' -X POST -d '{}' http://127.0.0.1:" + std::to_string(port()) + "/mcp"),
            "missing or wrong token\n|401");

  // Off: the file goes; a new token is only stored; on again writes the same token.
  auto off = agents_->SetEnabled(ctx, false);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->running);
  EXPECT_FALSE(fileExists(i.configPath));
  auto r2 = agents_->RegenerateToken(ctx);
  ASSERT_TRUE(r2.ok());
  // Changing the token while agents are off must not bring the bridge file back.
  EXPECT_FALSE(fileExists(i.configPath));
  EXPECT_FALSE(r2->running);
  AgentInfo back = on();
  EXPECT_EQ(back.token, r2->token);
  EXPECT_NE(readFile(i.configPath)->find(r2->token), std::string::npos);
}

TEST_F(McpServer, ATakenPortFallsBackAndIsStored) {
  // The test holds the port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A listening socket keeps port_ taken, so the server's first try fails and it asks for any free
  // port.
  ASSERT_EQ(::listen(fd, 1), 0);
  AgentInfo i = on();
  EXPECT_TRUE(i.running);
  EXPECT_NE(port(), port_);
  // The fallback port must reach the settings, the URL and the bridge file alike, or clients would
  // be sent to the old one.
  EXPECT_EQ(clusters_->agentSettings().port, port());
  EXPECT_EQ(i.url, "http://127.0.0.1:" + std::to_string(port()) + "/mcp");
  EXPECT_NE(readFile(i.configPath)->find(i.url), std::string::npos);
  ::close(fd);
  // The next start tries the stored port first.
  uint16_t stored = port();
  agents_->stop();
  // port_ is free again by now, so coming back on the other port shows that the stored number is
  // used, not the first one.
  agents_->start();
  EXPECT_EQ(port(), stored);
}

TEST_F(McpServer, StartMakesATokenAndServesOnlyWhenEnabled) {
  // The settings still say off, so this start must do nothing.
  agents_->start();
  EXPECT_FALSE(agents_->serverRunning());
  ASSERT_TRUE(clusters_->setAgentSettings({.enabled = true, .port = port_, .token = ""}).ok());
  // Enabled but without a token: start() makes and stores one before serving.
  agents_->start();
  EXPECT_TRUE(agents_->serverRunning());
  EXPECT_EQ(token().size(), 48u);
}

TEST_F(McpServer, HostOriginTokenPathAndMethod) {
  on();
  const std::string P = std::to_string(port());
  const std::string url = " http://127.0.0.1:" + P;
  const std::string auth = "-H 'Authorization: Bearer " + token() + "' ";
  std::string wrongLast = token();
  // Same length as the real token and different only in the last digit, so the length check passes
  // and the byte comparison has to refuse it.
  wrongLast.back() = wrongLast.back() == '0' ? '1' : '0';
  // With -d curl sends a POST; the rows without it send a GET and expect 405.
  const std::string init = R"( -d '{"jsonrpc":"2.0","id":1,"method":"ping"}')";
  const std::string pong = R"({"jsonrpc":"2.0","id":1,"result":{}}|200)";
  struct Case {
    std::string args, want;
  };
  // Each refused row breaks one rule and keeps the others, so the expected text names the check
  // that stopped it. An empty "Host:" makes curl leave the header out, and "Host: localhost" fails
  // for want of the port.
  const Case cases[] = {
      // Host
      {auth + "-H 'Host:'" + init + url + "/mcp", "unknown host\n|403"},
      {auth + "-H 'Host: localhost'" + init + url + "/mcp", "unknown host\n|403"},
      {auth + "-H 'Host: 127.0.0.1:" + P + "'" + init + url + "/mcp", pong},
      {auth + "-H 'Host: localhost:" + P + "'" + init + url + "/mcp", pong},
      {auth + "-H 'Host: [::1]:" + P + "'" + init + url + "/mcp", "unknown host\n|403"},
      {auth + "-H 'Host: evil.test:" + P + "'" + init + url + "/mcp", "unknown host\n|403"},
      // Origin
      {auth + init + url + "/mcp", pong},
      {auth + "-H 'Origin: http://127.0.0.1:" + P + "'" + init + url + "/mcp", pong},
      {auth + "-H 'Origin: http://localhost:" + P + "'" + init + url + "/mcp", pong},
      {auth + "-H 'Origin: http://evil.test'" + init + url + "/mcp", "unknown origin\n|403"},
      {auth + "-H 'Origin: null'" + init + url + "/mcp", "unknown origin\n|403"},
      // Token
      {init + url + "/mcp", "missing or wrong token\n|401"},
      {"-H 'Authorization: bearer " + token() + "'" + init + url + "/mcp", "missing or wrong token\n|401"},
      {"-H 'Authorization: Bearer " + wrongLast + "'" + init + url + "/mcp", "missing or wrong token\n|401"},
      {"-H 'Authorization: Bearer  " + token() + "'" + init + url + "/mcp", "missing or wrong token\n|401"},
      // Path and method
      {auth + init + url + "/mcp/", "404 page not found\n|404"},
      {auth + init + url + "/x", "404 page not found\n|404"},
      {auth + url + "/mcp", "this server sends no event stream\n|405"},
      {auth + "-X PUT -d x" + url + "/mcp", "this server sends no event stream\n|405"},
      {auth + "-X DELETE -H 'Mcp-Session-Id: nope'" + url + "/mcp", "|200"},
  };
  for (const auto& c : cases) EXPECT_EQ(curl(c.args), c.want) << c.args;
  EXPECT_NE(curl("-i " + auth + url + "/mcp").find("Allow: POST, DELETE"), std::string::npos);
  // Above 8 MiB: 413, unread.
  std::string big(8 * 1024 * 1024 + 1, ' ');
  // One byte over the limit. There is no newline before the bar, unlike the answers of plain(),
  // because the refusal comes from the HTTP server before the handler runs.
  EXPECT_EQ(post(big), "request body too large|413");
}

TEST_F(McpServer, JsonRpcBadInputAndRawIds) {
  on();
  const std::string parseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}}|200)";
  struct Case {
    std::string body, want;
  };
  // Valid JSON that is no request object, such as 42, counts as a parse error too. Ids of any
  // shape come back as the same text. In the "[1]" row the last 4 characters, "|200", are cut from
  // the error before it is wrapped in an array.
  const Case cases[] = {
      {"not json", parseError},
      {"42", parseError},
      {"\"x\"", parseError},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", parseError},
      {R"({"jsonrpc":"2.0","method":"ping"})", "|202"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}}|200)"},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})", R"({"jsonrpc":"2.0","id":1e400,"result":{}}|200)"},
      {R"({"jsonrpc":"2.0","id":123456789012345678901234,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":123456789012345678901234,"result":{}}|200)"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", R"({"jsonrpc":"2.0","id":{"a":1},"result":{}}|200)"},
      {"[]", "|202"},
      {"[1]", "[" + parseError.substr(0, parseError.size() - 4) + "]|200"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"x"},{"jsonrpc":"2.0","id":"b","method":"ping"}])",
       R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":"b","result":{}}]|200)"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", R"([{"jsonrpc":"2.0","id":1,"result":{}}]|200)"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)", parseError},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"invalid params"}}|200)"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"unknown tool: nope"}}|200)"},
      {R"({"jsonrpc":"2.0","id":3,"method":"Tools/List"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: Tools/List"}}|200)"},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.body), c.want) << c.body;

  // Arguments of the wrong type are reported by the tool call as a result with isError, not as the
  // -32602 error used for a missing or unknown tool.
  auto five = post(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"list_clusters","arguments":5}})");
  EXPECT_NE(five.find(R"("isError":true)"), std::string::npos) << five;
  auto fails = post(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"get_logs","arguments":{}}})");
  EXPECT_NE(fails.find("cluster is required: call list_clusters first"), std::string::npos) << fails;
  EXPECT_NE(fails.find(R"("isError":true)"), std::string::npos) << fails;
}

TEST_F(McpServer, InitializeMakesSessionsThatNameTheClient) {
  on();
  struct Case {
    std::string asked, want;
  };
  // Two listed versions are echoed; an unknown one and an empty one both get the first of the
  // server's list.
  const Case cases[] = {{"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"}, {"1999-01-01", "2025-11-25"}, {"", "2025-11-25"}};
  for (const auto& c : cases) {
    std::string sid;
    std::string a = agents_->handleMessage(
        ctx, "", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + c.asked + R"("}})",
        &sid);
    auto j = Json::parse(a);
    EXPECT_EQ(j["result"]["protocolVersion"], c.want);
    // 16 random bytes as hex make the 32 digits of a session id.
    EXPECT_TRUE(std::regex_match(sid, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(j["result"]["serverInfo"], Json::parse(R"({"name":"tarnwick","title":"Tarnwick","version":"1.2.3"})"));
    EXPECT_EQ(j["result"]["capabilities"], Json::parse(R"({"tools":{"listChanged":false}})"));
  }
  // Named by clientInfo, or "agent"; an unknown session is served as "agent".
  std::string named, anon;
  agents_->handleMessage(ctx, "", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"cc"}}})", &named);
  agents_->handleMessage(ctx, "", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", &anon);
  std::string call = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_clusters"}})";
  agents_->handleMessage(ctx, named, call);
  agents_->handleMessage(ctx, anon, call);
  // The id has the right form but was never given out, so the call is still served, under the
  // default name.
  agents_->handleMessage(ctx, "0123456789abcdef0123456789abcdef", call);
  auto act = agents_->activity();
  ASSERT_EQ(act.size(), 3u);
  // The activity list has the newest entry first, so the first of the three calls is at index 2.
  EXPECT_EQ(act[2].client, "cc");
  EXPECT_EQ(act[1].client, "agent");
  EXPECT_EQ(act[0].client, "agent");
  // No id: no answer and no session.
  std::string none;
  EXPECT_EQ(agents_->handleMessage(ctx, "", R"({"jsonrpc":"2.0","method":"initialize"})", &none), "");
  EXPECT_EQ(none, "");

  // The oldest sessions go beyond the cap.
  size_t before = agents_->sessionCount();
  // As many new sessions as the cap allows push out every earlier one, including the one named
  // "cc".
  for (size_t i = 0; i < Agents::kMaxSessions; i++)
    agents_->handleMessage(ctx, "", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"x"}}})");
  EXPECT_EQ(agents_->sessionCount(), Agents::kMaxSessions);
  EXPECT_GT(before, 0u);
  agents_->handleMessage(ctx, named, call);
  // The call with the dropped session still works but has lost its name: the newest entry says
  // "agent" where it said "cc" before.
  EXPECT_EQ(agents_->activity()[0].client, "agent");
}

}  // namespace
}  // namespace tw
