/*
 * Checks argument sorting, the data folder, render node detection and the single-instance lock
 * against real files, environment variables and Unix sockets, mostly inside temporary folders. The
 * lock tests play both the holder and the later starter in one process, which works because
 * flock() treats each open of the lock file as a separate owner.
 */
#include "platform/shell/shell.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/shell/single_instance.h"
#include "testing/eventually.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path;
  TempDir() {
    // A writable array, because mkdtemp() replaces the X characters in place.
    char tmpl[] = "/tmp/tw-shell-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  // Runs also when a failed ASSERT leaves the test early.
  ~TempDir() { fs::remove_all(path); }
};

TEST(LaunchItems, LinksAndExistingSnapshotFiles) {
  TempDir d;
  fs::create_directories(d.path / "sub");
  std::ofstream(d.path / "sub/a.tarnwick") << "x";
  std::ofstream(d.path / "b.tarnwick") << "x";
  fs::create_directories(d.path / "dir.tarnwick");
  // The last file path climbs out of the folder and back in, so it normalises to the same
  // b.tarnwick as the absolute one.
  auto items = launchItems({"--flag", "TARNWICK://plugins/install?id=x", "sub/a.tarnwick",
                            (d.path / "b.tarnwick").string(), "missing.tarnwick",
                            "dir.tarnwick", "../" + d.path.filename().string() + "/b.tarnwick",
                            "https://example.invalid/"},
                           d.path.string());
  // The scheme matches in any case and the link keeps its spelling; the https address is dropped.
  EXPECT_EQ(items.links, (std::vector<std::string>{"TARNWICK://plugins/install?id=x"}));
  // Argument order is kept and duplicates stay, so b.tarnwick comes twice. The missing file and
  // the folder named dir.tarnwick are left out.
  EXPECT_EQ(items.files,
            (std::vector<std::string>{(d.path / "sub/a.tarnwick").string(),
                                      (d.path / "b.tarnwick").string(),
                                      (d.path / "b.tarnwick").string()}));
}

TEST(UserDataDir, FollowsXdgConfigHome) {
  // Copied into a string because setenv() may invalidate the pointer from getenv(). Unset and
  // empty both become "", and both are put back as unset.
  std::string old = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  ::setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  EXPECT_EQ(userDataDir(), "/x/conf/Tarnwick");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  // The relative value is ignored, so HOME decides.
  EXPECT_EQ(userDataDir(), "/home/u/.config/Tarnwick");
  if (old.empty()) ::unsetenv("XDG_CONFIG_HOME");
  else ::setenv("XDG_CONFIG_HOME", old.c_str(), 1);
}

TEST(HasRenderNode, OnlyARenderNodeCounts) {
  TempDir d;
  struct Case {
    std::vector<std::string> entries;
    bool want;
  } cases[] = {
      {{}, false},
      {{"card0"}, false},
      {{"card0", "renderD128"}, true},
      {{"by-path"}, false},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    auto dir = d.path / ("dri" + std::to_string(i));
    std::filesystem::create_directory(dir);
    for (auto& e : cases[i].entries) std::ofstream(dir / e).put('x');
    EXPECT_EQ(hasRenderNode(dir.string()), cases[i].want) << i;
  }
  // A folder that cannot be opened counts as having no render node.
  EXPECT_FALSE(hasRenderNode((d.path / "missing").string()));
}

TEST(SingleInstance, SecondStartHandsOverItsCommandLine) {
  TempDir d;
  std::string dir = (d.path / "run").string();
  // Starts as true so that the check below proves acquire() clears it.
  bool handed = true;
  auto first = SingleInstance::acquire(dir, {}, "/", &handed);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_FALSE(handed);
  ASSERT_TRUE(*first);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The run folder did not exist before, so these are the permissions acquire() gave it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> gotArgs;
  std::string gotCwd;
  (*first)->listen([&](std::vector<std::string> a, std::string c) {
    // The handler runs on the holder's own thread, so what it stores is guarded by the mutex.
    std::lock_guard g(mu);
    gotArgs = std::move(a);
    gotCwd = std::move(c);
    cv.notify_all();
  });

  auto second = SingleInstance::acquire(dir, {"x.tarnwick", "tarnwick://plugins"}, "/work",
                                        &handed);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_TRUE(handed);
  // A handed-over start succeeds but gets a null pointer, so ok() alone does not mean that the
  // lock was taken.
  EXPECT_FALSE(*second);
  std::unique_lock lk(mu);
  // The cwd is stored last under the lock, so once it is non-empty the arguments are there too.
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return !gotCwd.empty(); }));
  EXPECT_EQ(gotArgs, (std::vector<std::string>{"x.tarnwick", "tarnwick://plugins"}));
  EXPECT_EQ(gotCwd, "/work");
  lk.unlock();

  // Once the first ends, the lock is free again.
  first->reset();
  auto third = SingleInstance::acquire(dir, {}, "/", &handed);
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(handed);
}

// Sends three messages that must be refused and then a good one over the same listener, which
// shows that a refusal does not end its thread.
TEST(SingleInstance, OversizedAndMalformedMessagesAreRefused) {
  TempDir d;
  std::string dir = (d.path / "run").string();
  bool handed = false;
  auto first = SingleInstance::acquire(dir, {}, "/", &handed);
  ASSERT_TRUE(first.ok());
  std::atomic<int> calls{0};
  (*first)->listen([&](std::vector<std::string>, std::string) { calls++; });
  auto sendRaw = [&](const std::string& text) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = dir + "/tarnwick.sock";
    std::memcpy(addr.sun_path, p.data(), p.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      // The listener may close an oversized message's connection early, so a failed send ends the
      // loop and is not a test failure.
      if (n <= 0) break;
      off += size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    char c;
    (void)::read(fd, &c, 1);
    ::close(fd);
  };
  // 70000 characters pass the 64 KiB (65536 byte) limit before the JSON around them is counted.
  sendRaw("{\"args\":[\"" + std::string(70000, 'a') + "\"],\"cwd\":\"/\"}");
  sendRaw("not json");
  // Valid JSON, but args is a string where a list is needed.
  sendRaw("{\"args\":\"x\",\"cwd\":\"/\"}");
  sendRaw("{\"args\":[],\"cwd\":\"/ok\"}");
  // The listener closes the connection before it calls the handler, so sendRaw() can return before
  // the count rises.
  eventually([&] { return calls != 0; });
  EXPECT_EQ(calls, 1);
}

// mkdir() reports EEXIST for a plain file too, so the refusal comes from the folder check after
// it.
TEST(SingleInstance, RefusesAFolderThatIsNotAFolder) {
  TempDir d;
  std::ofstream(d.path / "file") << "x";
  bool handed = false;
  auto r = SingleInstance::acquire((d.path / "file").string(), {}, "/", &handed);
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace tw
