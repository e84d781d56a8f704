/*
 * Runs the inotify watcher against real folders under /tmp and checks which paths it reports, how
 * many watches it holds and how a wait ends. The tests change files and then read reports through
 * next() or the until() helper, which gathers paths until an expected one arrives. Where something
 * must stay unreported, the silent changes come first and a visible one last, so the list gathered
 * by then shows whether anything else slipped in. Waits that expect a report carry a 30-second
 * limit, so a lost event fails the test instead of hanging it.
 */
#include "platform/shell/folder_watch.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace tw {
namespace {

namespace fs = std::filesystem;

// Declared before the watcher in each test, so the watcher is destroyed first and the folder is
// removed after it.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp() replaces the six X in place, so this has to be a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/tw-watch-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

void write(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is written and closed when this statement ends.
  std::ofstream(p) << text;
}

FolderWatchOptions ignoring() {
  FolderWatchOptions o;
  o.ignore = {"node_modules", ".git", "src"};
  return o;
}

// Waits for reports until one names `path`; every path seen on the way is returned.
std::vector<std::string> until(FolderWatcher& w, const std::string& path) {
  std::vector<std::string> seen;
  // One deadline for the whole search: the 30 seconds are not renewed by each report.
  auto ctx = CallContext::background().withTimeout(std::chrono::seconds(30));
  for (;;) {
    auto r = w.next(ctx);
    if (!r) {
      ADD_FAILURE() << "no report naming " << path << ": " << r.error().text();
      return seen;
    }
    // The whole report is kept, also the paths after the wanted one, so that callers comparing the
    // full list notice extras.
    seen.insert(seen.end(), r->paths.begin(), r->paths.end());
    if (std::find(r->paths.begin(), r->paths.end(), path) != r->paths.end()) return seen;
  }
}

TEST(FolderWatch, IgnoredFoldersAreNeverWatchedAtAnyDepth) {
  TempDir d;
  for (auto p : {"src/a.ts", "node_modules/x/index.js", "dist/sub/node_modules/y.js", "dist/.git/HEAD",
                 "lib/deep/src/z.ts", "dist/main.js"})
    write(d.path / p);
  auto w = watchFolderInotify(d.path, ignoring());
  ASSERT_TRUE(w.ok()) << w.error().text();
  // The root, dist, dist/sub, lib, lib/deep.
  EXPECT_EQ((*w)->watchCount(), 5u);
  // Changes in ignored folders come before the one that counts; had any been watched, its path
  // would be in the list ahead of dist/main.js or beside it.
  for (auto p : {"src/a.ts", "src/new.ts", "node_modules/x/index.js", "dist/sub/node_modules/y.js",
                 "dist/.git/HEAD", "lib/deep/src/z.ts"})
    write(d.path / p, "changed");
  write(d.path / "dist/main.js", "rebuilt");
  auto seen = until(**w, "dist/main.js");
  EXPECT_EQ(seen, std::vector<std::string>{"dist/main.js"});
}

TEST(FolderWatch, ChangesWaitingTogetherComeAsOneReport) {
  TempDir d;
  auto w = watchFolderInotify(d.path, ignoring());
  ASSERT_TRUE(w.ok()) << w.error().text();
  // Made before the first wait: all of it is queued when the watcher reads.
  write(d.path / "a.js");
  write(d.path / "b.js");
  // a.js is made and removed before the first read, yet it is still expected in the report, and
  // once only.
  fs::remove(d.path / "a.js");
  auto r = (*w)->next(CallContext::background().withTimeout(std::chrono::seconds(30)));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->paths, (std::vector<std::string>{"a.js", "b.js"}));
  EXPECT_FALSE(r->overflow);
}

TEST(FolderWatch, NewFoldersAreWatchedAsTheyAppear) {
  TempDir d;
  auto w = watchFolderInotify(d.path, ignoring());
  ASSERT_TRUE(w.ok()) << w.error().text();
  fs::create_directories(d.path / "dist");
  until(**w, "dist");
  fs::create_directories(d.path / "dist/chunks");
  until(**w, "dist/chunks");
  write(d.path / "dist/chunks/c.js");
  until(**w, "dist/chunks/c.js");
  // A new folder with an ignored name is not watched either.
  fs::create_directories(d.path / "dist/node_modules");
  write(d.path / "dist/node_modules/n.js");
  write(d.path / "marker");
  // Neither dist/node_modules itself nor the file in it may show up before the marker.
  EXPECT_EQ(until(**w, "marker"), std::vector<std::string>{"marker"});
  // The root, dist and dist/chunks.
  EXPECT_EQ((*w)->watchCount(), 3u);
}

TEST(FolderWatch, AFolderMovedAwayIsNoLongerWatched) {
  TempDir d, other;
  write(d.path / "dist/a.js");
  auto w = watchFolderInotify(d.path, ignoring());
  ASSERT_TRUE(w.ok()) << w.error().text();
  fs::rename(d.path / "dist", other.path / "dist");
  until(**w, "dist");
  // An inotify watch follows the folder itself and not its path, so a watch left on the moved
  // folder would still report this write.
  write(other.path / "dist/a.js", "changed");
  write(d.path / "marker");
  EXPECT_EQ(until(**w, "marker"), std::vector<std::string>{"marker"});
  EXPECT_EQ((*w)->watchCount(), 1u);
}

TEST(FolderWatch, AnOverflowIsOneChange) {
  TempDir d;
  FolderWatchOptions o = ignoring();
  auto w = watchFolderInotify(d.path, o);
  ASSERT_TRUE(w.ok()) << w.error().text();
  // More events than the kernel queues (16384 by default), before the watcher reads:
  // writes that alternate between two files are never merged into one event.
  int limit = 16384;
  if (std::ifstream f("/proc/sys/fs/inotify/max_queued_events"); f) f >> limit;
  int fds[2] = {::open((d.path / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644),
                ::open((d.path / "b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)};
  ASSERT_GE(fds[0], 0);
  ASSERT_GE(fds[1], 0);
  // With the usual limit that is 16484 writes, alternating between a and b, against a queue of
  // 16384.
  for (int i = 0; i < limit + 100; i++) ASSERT_EQ(::write(fds[i % 2], "x", 1), 1);
  ::close(fds[0]);
  ::close(fds[1]);
  auto r = (*w)->next(CallContext::background().withTimeout(std::chrono::seconds(30)));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->overflow);
  // And the watcher goes on.
  write(d.path / "after");
  until(**w, "after");
}

TEST(FolderWatch, TooManyPathsIsAnOverflow) {
  TempDir d;
  FolderWatchOptions o = ignoring();
  o.maxPaths = 3;
  auto w = watchFolderInotify(d.path, o);
  ASSERT_TRUE(w.ok()) << w.error().text();
  for (int i = 0; i < 5; i++) write(d.path / ("f" + std::to_string(i)));
  auto r = (*w)->next(CallContext::background().withTimeout(std::chrono::seconds(30)));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Of f0 to f4 three are named; the overflow flag stands for the other two.
  EXPECT_EQ(r->paths.size(), 3u);
  EXPECT_TRUE(r->overflow);
}

TEST(FolderWatch, EndsWhenTheFolderGoes) {
  TempDir d;
  fs::path root = d.path / "plugin";
  write(root / "dist/a.js");
  auto w = watchFolderInotify(root, ignoring());
  ASSERT_TRUE(w.ok()) << w.error().text();
  fs::remove_all(root);
  auto ctx = CallContext::background().withTimeout(std::chrono::seconds(30));
  // Removing the tree may first give ordinary reports, so reading goes on until the error comes.
  for (;;) {
    auto r = (*w)->next(ctx);
    if (!r) {
      EXPECT_EQ(r.error().text(), "the folder " + root.string() + " is gone");
      break;
    }
  }
  // The wait was ended by the watcher's own error and not by the time limit.
  EXPECT_FALSE(ctx.cancelled());
}

TEST(FolderWatch, StopAndCancelEndTheWait) {
  TempDir d;
  auto w = watchFolderInotify(d.path, ignoring());
  ASSERT_TRUE(w.ok()) << w.error().text();
  auto ctx = CallContext::background().withCancel();
  // The cancel may land before next() starts to wait or during the wait; either way it has to end
  // it.
  std::thread t([&] { ctx.cancel(); });
  auto r = (*w)->next(ctx);
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context canceled");

  // A later wait is not woken by the earlier cancel.
  write(d.path / "a");
  EXPECT_EQ(until(**w, "a"), std::vector<std::string>{"a"});

  std::thread s([&] { (*w)->stop(); });
  r = (*w)->next(CallContext::background());
  s.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the watcher was stopped");
}

TEST(FolderWatch, AFolderReachedThroughALinkIsWatchedButLinksInsideAreNot) {
  TempDir d;
  write(d.path / "real/dist/a.js");
  write(d.path / "other/x.js");
  fs::create_directory_symlink(d.path / "real", d.path / "link");
  fs::create_directory_symlink(d.path / "other", d.path / "real/linked");
  auto w = watchFolderInotify(d.path / "link", ignoring());
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_EQ((*w)->watchCount(), 2u);  // the folder and dist
  // Would come as linked/x.js if the link inside the folder were followed.
  write(d.path / "other/x.js", "changed");
  write(d.path / "real/dist/a.js", "changed");
  // Paths are relative to the folder as it was given, here the link.
  EXPECT_EQ(until(**w, "dist/a.js"), std::vector<std::string>{"dist/a.js"});
}

TEST(FolderWatch, AMissingFolderCannotBeWatched) {
  TempDir d;
  auto w = watchFolderInotify((d.path / "none").string(), ignoring());
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().text().find("no such file or directory"), std::string::npos) << w.error().text();
}

}  // namespace
}  // namespace tw
