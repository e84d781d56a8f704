// The API key in a real Secret Service: gnome-keyring on a private session bus, in
// the test's own HOME, with secret-tool as the independent reader. The test program
// starts the bus and the keyring itself and runs the checks inside them.
#include <cstdlib>

#include "agents/assistant_testing.h"
#include "platform/base/log.h"
#include "platform/shell/gtk/gtk_shell.h"

namespace tw::testing_agents {
namespace {

// Runs a command through the shell and returns what it wrote to stdout, reading until end of file
// before pclose collects the status. The status goes to rc when asked for: the exit code, or -1 if
// the shell did not exit normally.
std::string shellRun(const std::string& cmd, int* rc = nullptr) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// The outer half of a pair: it runs this same program again inside a private bus, with
// TW_KEYRING_CHILD set. The variable makes this test skip in the inner run, so the program does
// not start itself without end.
TEST(Keyring, InAPrivateSession) {
  if (std::getenv("TW_KEYRING_CHILD")) GTEST_SKIP() << "inside the session";
  char tmpl[] = "/tmp/tw-keyring-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  int rc = 0;
  // The test's own binary is passed as $0 of the inner sh, which replaces itself with it. The pid
  // is written out because /proc/self/exe would name the shell there. The word "test" on stdin is
  // the password that creates and unlocks the keyring.
  std::string out = shellRun("cd " + home + " && HOME=" + home + " XDG_DATA_HOME=" + home +
                            "/.local/share TW_KEYRING_CHILD=1 dbus-run-session -- sh -c "
                            "'printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
                            "exec \"$0\" --gtest_filter=KeyringChild.*' /proc/" +
                            std::to_string(::getpid()) + "/exe 2>&1",
                        &rc);
  EXPECT_EQ(rc, 0) << out;
  // An exit code of 0 also comes from a run that skipped its tests, so the OK line is required
  // too.
  EXPECT_NE(out.find("[       OK ] KeyringChild.TheKeyLivesInTheSecretStoreOnly"), std::string::npos) << out;
  std::string rm = "rm -rf " + home;
  (void)std::system(rm.c_str());
}

class KeyringChild : public AssistantTest {
 protected:
  void SetUp() override {
    if (!std::getenv("TW_KEYRING_CHILD")) GTEST_SKIP() << "runs inside the private session only";
    AssistantTest::SetUp();
    if (HasFatalFailure()) return;
    shell_ = makeGtkShell({.openExternal = nullptr, .dataDir = clusters_->dir()});
    // Reading, storing and deleting the key all go through the shell under one entry name, the one
    // secret-tool looks up below.
    asst_->key = [this] { return shell_->secretGet(Assistant::kKeyEntry); };
    asst_->storeKey = [this](std::string_view v) { return shell_->secretSet(Assistant::kKeyEntry, v); };
    asst_->deleteKey = [this] { return shell_->secretDelete(Assistant::kKeyEntry); };
    setLogSink([this](std::string_view line) {
      std::lock_guard lk(logMu_);
      log_ += std::string(line) + "\n";
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it is removed before log_ and its mutex go away.
    setLogSink(nullptr);
    AssistantTest::TearDown();
  }
  std::unique_ptr<Shell> shell_;
  std::mutex logMu_;
  std::string log_;
};

TEST_F(KeyringChild, TheKeyLivesInTheSecretStoreOnly) {
  const std::string key = "sk-ring-7f3a9c";
  int rc = 0;
  auto info = asst_->Info(ctx);
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->hasKey) << "a missing entry means no key";

  AssistantSettings s;
  s.endpoint = fake_->url() + "/anthropic";
  // The blanks and the newline around the key must be gone in the store: the lookup below expects
  // the bare key.
  auto saved = asst_->Save(ctx, s, "  " + key + "\n");
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_TRUE(saved->hasKey);
  EXPECT_EQ(shellRun("secret-tool lookup key assistant-foundry-api-key"), key);

  // The key goes to the model's server and nowhere else.
  fake_->push(fakemessages::streamed(Stream().text({"hi"}).end("end_turn")));
  auto ex = send("c1", "hello");
  ASSERT_TRUE(ex.result.ok()) << ex.result.error().text();
  EXPECT_EQ(fake_->requests().at(0).header("x-api-key"), key);
  ASSERT_TRUE(asst_->SaveTurns(ctx, "c1", "[]").ok());
  for (std::string file : {"/clusters.json", "/assistant/c1.json"}) {
    auto text = readFile(clusters_->dir() + file);
    ASSERT_TRUE(text.ok()) << file;
    EXPECT_EQ(text->find(key), std::string::npos) << file;
  }
  {
    std::lock_guard lk(logMu_);
    EXPECT_EQ(log_.find(key), std::string::npos);
  }
  OrderedJson page = *asst_->Info(ctx);
  EXPECT_EQ(dump(page).find(key), std::string::npos);

  ASSERT_TRUE(asst_->ForgetKey(ctx).ok());
  // An empty answer with a failing exit code means the entry is gone, not merely blank.
  EXPECT_EQ(shellRun("secret-tool lookup key assistant-foundry-api-key", &rc), "");
  EXPECT_NE(rc, 0);
  EXPECT_FALSE(asst_->Info(ctx)->hasKey);
}

}  // namespace
}  // namespace tw::testing_agents
