// Test fixture of the assistant: the agents fixture (fake cluster, real dispatcher,
// scripted approvals) plus the fake Messages API, a key store in memory and settings
// that point Foundry at the fake.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <map>

#include "agents/agents_testing.h"
#include "agents/assistant.h"
#include "testing/fakemessages/fakemessages.h"

namespace tw::testing_agents {

using fakemessages::FakeMessages;
using fakemessages::Stream;

// The SDK's view of a case (platform/anthropic/testdata/oracle.mjs).
inline Json sdkOracle(const Json& input) {
  // mkstemp overwrites the six X's in place, so this must be a writable array; afterwards path
  // holds the real file name used by the command and by unlink.
  char path[] = "/tmp/tw-oracle-XXXXXX";
  int fd = mkstemp(path);
  std::string text = dump(input);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return Json();
  close(fd);
  // The case reaches the script through its standard input, and whatever the script prints is the
  // answer.
  std::string cmd = std::string("TW_NODE_MODULES=") + TW_SOURCE_DIR + "/tests/node_modules node " + TW_SOURCE_DIR +
                    "/platform/anthropic/testdata/oracle.mjs < " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  unlink(path);
  // The exit status is not looked at. Output that does not parse, such as nothing at all when node
  // cannot start, gives the same default Json as a failed write above.
  return parseJson(out).value_or(Json());
}

// Tests talk to asst_ through send() and read the stored conversation with messagesOf(). The
// assistant's key and Google hooks read the plain members below, so a test changes what the
// assistant finds by setting a member, with no new hook.
class AssistantTest : public AgentsTest {
 protected:
  void SetUp() override {
    AgentsTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the lines below would use members that were never built.
    if (HasFatalFailure()) return;
    auto f = FakeMessages::start();
    ASSERT_TRUE(f.ok()) << f.error().text();
    fake_ = std::move(*f);
    asst_ = std::make_unique<Assistant>(*agents_, *clusters_);
    // Three answers are possible: an error when there is no secret service, an empty optional when
    // no key is stored, and otherwise the key.
    asst_->key = [this]() -> Result<std::optional<std::string>> {
      std::lock_guard lk(keyMu_);
      if (!secretService_) return Err("not supported");
      auto it = secrets_.find(Assistant::kKeyEntry);
      if (it == secrets_.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
    asst_->storeKey = [this](std::string_view v) -> Status {
      std::lock_guard lk(keyMu_);
      if (!secretService_) return Err("not supported");
      secrets_[Assistant::kKeyEntry] = std::string(v);
      return Ok();
    };
    // Unlike the other two key hooks this one ignores secretService_, and erasing an absent key is
    // still Ok.
    asst_->deleteKey = [this]() -> Status {
      std::lock_guard lk(keyMu_);
      secrets_.erase(Assistant::kKeyEntry);
      return Ok();
    };
    asst_->google = [this](const CallContext&) -> Result<anthropic::GoogleCredentials> {
      if (!google_) return Err("no file");
      return *google_;
    };
    agents_->showNotification = [this](const Notification&) { notified_++; };
    secrets_[Assistant::kKeyEntry] = "sk-test-key";
    // Comes last because it needs the URL of the running fake.
    useFoundry();
  }
  void TearDown() override {
    // The order matters: the fake is released while it still runs, then the assistant that points
    // at it goes, then the fake, and last the base fixture with the agents and clusters the
    // assistant was built on. fake_ is null when SetUp stopped early.
    if (fake_) fake_->release();
    asst_.reset();
    fake_.reset();
    AgentsTest::TearDown();
  }

  void useFoundry(const std::string& fallback = "", const std::string& deployment = "") {
    AssistantSettings s;
    s.endpoint = fake_->url() + "/anthropic/v1/messages";
    s.fallback = fallback;
    s.deployment = deployment;
    ASSERT_TRUE(clusters_->setAssistantSettings(s).ok());
  }

  // One exchange; the events it streamed and its result.
  struct Exchange {
    std::vector<ChatEvent> events;
    Status result;
    std::string types() const {
      std::string out;
      for (const auto& e : events) out += (out.empty() ? "" : " ") + e.type;
      return out;
    }
  };
  // Runs on ctx unless c is given. With failAfter = 2 the callback accepts two events and answers
  // false to the third, which is not recorded; 0 refuses the first event, and the default -1
  // refuses none.
  Exchange send(const std::string& id, const std::string& text, ChatView view = {},
                const CallContext* c = nullptr, int failAfter = -1) {
    Exchange ex;
    ex.result = asst_->send(c ? *c : ctx, id, text, view, [&](const ChatEvent& e) {
      if (failAfter >= 0 && static_cast<int>(ex.events.size()) >= failAfter) return false;
      ex.events.push_back(e);
      return true;
    });
    return ex;
  }
  // Returns a copy made under the chat's lock, so a test can inspect it while the chat goes on.
  // The id must belong to an existing chat.
  Json messagesOf(const std::string& id) {
    auto c = asst_->chat(id);
    std::lock_guard lk(c->mu);
    return c->messages;
  }

  std::unique_ptr<FakeMessages> fake_;
  std::unique_ptr<Assistant> asst_;
  std::mutex keyMu_;
  std::map<std::string, std::string> secrets_;
  bool secretService_ = true;
  std::optional<anthropic::GoogleCredentials> google_;
  std::atomic<int> notified_{0};
};

}  // namespace tw::testing_agents
