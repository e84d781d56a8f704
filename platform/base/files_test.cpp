/*
 * Runs the file helpers against the real file system, with a fresh folder for each test of the
 * fixture. Besides contents, the tests check exact modes and folder listings, so that a leftover
 * temporary or a mode narrowed by the umask is caught. Two helpers change the surroundings: one
 * sets the umask for a scope, the other drops capabilities on a thread, because root would
 * otherwise pass the permission checks that are meant to fail.
 */
#include "platform/base/files.h"

#include <dirent.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tw {
namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // A test may leave a folder without write permission, as FailedWriteLeavesTheOldFile does with
  // 0555, and a user other than root could not empty it; so the modes are opened before rm.
  void TearDown() override {
    chmod(dir_.c_str(), 0700);
    EXPECT_EQ(std::system(("chmod -R u+rwx " + dir_ + " && rm -rf " + dir_).c_str()), 0);
  }
  std::string path(std::string_view name) const { return joinPath(dir_, name); }
  // Sorted, because readdir gives no fixed order and the tests compare whole lists. A folder that
  // cannot be opened gives an empty list.
  std::vector<std::string> entries(const std::string& d) const {
    std::vector<std::string> out;
    if (DIR* dp = opendir(d.c_str())) {
      while (auto* e = readdir(dp)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      closedir(dp);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file type.
    return st.st_mode & 07777;
  }
  std::string dir_;
};

// Sets the umask for a scope and then restores the previous one; nested guards undo in reverse
// order. The umask belongs to the process, so files created meanwhile on other threads are
// affected too.
struct Umask {
  explicit Umask(mode_t m) : old(umask(m)) {}
  ~Umask() { umask(old); }
  mode_t old;
};

// Runs fn on a thread without the capabilities that let root ignore file modes
// (capabilities belong to each thread on Linux, so the rest of the process keeps them).
template <typename F>
void withoutFileCapabilities(F fn) {
  std::thread t([&] {
    if (geteuid() == 0) {
      __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      ASSERT_EQ(syscall(SYS_capget, &hdr, data), 0);
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        // cap / 32 picks the word and cap % 32 the bit: CAP_DAC_OVERRIDE is 1, so bit 1 of word 0
        // is cleared. Only the effective set changes, which is the one the kernel checks.
        data[cap / 32].effective &= ~(1u << (cap % 32));
      }
      // A failed ASSERT leaves only this lambda: fn is then skipped rather than run with root's
      // powers, and the test still counts as failed.
      ASSERT_EQ(syscall(SYS_capset, &hdr, data), 0);
    }
    fn();
  });
  t.join();
}

TEST_F(Files, WriteReplacesWithExactModeWhateverTheUmask) {
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    Umask u(mask);
    for (auto mode : {FileMode::Private, FileMode::Public}) {
      auto p = path("f" + std::to_string(mask) + "-" + std::to_string(int(mode)));
      ASSERT_TRUE(writeFileAtomic(p, "first", mode).ok());
      // Under umask 077 a file created as 0644 starts out as 0600; the fchmod before the rename
      // brings it to 0644.
      EXPECT_EQ(modeOf(p), static_cast<mode_t>(mode)) << "umask " << mask;
      ASSERT_TRUE(writeFileAtomic(p, std::string("second\0x", 8), mode).ok());
      EXPECT_EQ(readFile(p).value_or("?"), std::string("second\0x", 8));
      EXPECT_EQ(modeOf(p), static_cast<mode_t>(mode));
    }
  }
  // Only the files themselves: no temporary is left beside them.
  for (auto& e : entries(dir_)) EXPECT_EQ(e.find(".tmp"), std::string::npos) << e;
  // A once-public file written as private ends private.
  auto p = path("tighten");
  ASSERT_TRUE(writeFileAtomic(p, "x", FileMode::Public).ok());
  ASSERT_TRUE(writeFileAtomic(p, "y", FileMode::Private).ok());
  EXPECT_EQ(modeOf(p), 0600u);
}

TEST_F(Files, FailedWriteLeavesTheOldFile) {
  auto ro = path("ro");
  ASSERT_TRUE(makeDirs(ro).ok());
  auto kept = joinPath(ro, "settings.json");
  ASSERT_TRUE(writeFileAtomic(kept, "old").ok());
  // Creating the temporary needs write permission on the folder, not on the file, so 0555 stops
  // the write at its first step.
  ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
  withoutFileCapabilities([&] {
    auto st = writeFileAtomic(kept, "new");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "open " + kept + ".tmp: permission denied");
  });
  EXPECT_EQ(readFile(kept).value_or("?"), "old");
  EXPECT_EQ(entries(ro), std::vector<std::string>{"settings.json"});

  // The target is a folder: the rename fails, the folder and its content stay.
  auto folder = path("folder");
  ASSERT_TRUE(makeDirs(folder).ok());
  ASSERT_TRUE(writeFileAtomic(joinPath(folder, "inner"), "inside").ok());
  // The temporary is fully written before rename refuses to replace a folder, so this covers the
  // late cleanup; without it the listing below would show folder.tmp.
  auto st = writeFileAtomic(folder, "clobber");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("is a directory"), std::string::npos) << st.error().text();
  EXPECT_EQ(readFile(joinPath(folder, "inner")).value_or("?"), "inside");
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"folder", "ro"}));

  // A missing folder: nothing is created anywhere.
  EXPECT_FALSE(writeFileAtomic(path("missing/x"), "x").ok());
  EXPECT_FALSE(fileExists(path("missing")));
}

TEST_F(Files, LeftoverTemporaries) {
  auto p = path("state.json");
  // A stale temporary from a crash, and a symlink planted at the temporary's name,
  // must neither block the write nor be followed.
  ASSERT_TRUE(writeFileAtomic(p + ".tmp", "stale", FileMode::Public).ok());
  // Both times are 1000 seconds after the epoch, far older than the 60 seconds after which
  // openTemp removes a leftover.
  struct utimbuf old {1000, 1000};
  ASSERT_EQ(utime((p + ".tmp").c_str(), &old), 0);
  ASSERT_TRUE(writeFileAtomic(p, "one").ok());
  EXPECT_EQ(readFile(p).value_or("?"), "one");
  EXPECT_FALSE(fileExists(p + ".tmp"));

  auto victim = path("victim");
  ASSERT_TRUE(writeFileAtomic(victim, "untouched").ok());
  // The link is not a regular file, so openTemp leaves it in place and writes under a private
  // name.
  ASSERT_EQ(symlink(victim.c_str(), (p + ".tmp").c_str()), 0);
  ASSERT_TRUE(writeFileAtomic(p, "two").ok());
  EXPECT_EQ(readFile(p).value_or("?"), "two");
  EXPECT_EQ(readFile(victim).value_or("?"), "untouched");
  EXPECT_EQ(modeOf(p), 0600u);
}

TEST_F(Files, ConcurrentWritersNeverTearAFile) {
  auto p = path("shared");
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      // Each thread writes its own letter, 'a' to 'd', so a file mixed from two writers would hold
      // a second letter. Clashes over the usual temporary name must end in a private name, not in
      // an error.
      std::string body(20000, static_cast<char>('a' + t));
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(writeFileAtomic(p, body).ok());
    });
  }
  for (auto& t : ts) t.join();
  auto got = readFile(p);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 20000u);
  EXPECT_EQ(got->find_first_not_of((*got)[0]), std::string::npos);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"shared"});
}

TEST_F(Files, MakeDirsModes) {
  Umask u(0);
  auto deep = path("a/b/c");
  ASSERT_TRUE(makeDirs(deep).ok());
  for (auto d : {path("a"), path("a/b"), deep}) EXPECT_EQ(modeOf(d), 0700u) << d;
  {
    Umask strict(077);
    ASSERT_TRUE(makeDirs(path("pub/x"), DirMode::Public).ok());
    EXPECT_EQ(modeOf(path("pub/x")), 0755u);
  }
  // An existing folder is left as it is.
  ASSERT_EQ(chmod(path("a").c_str(), 0750), 0);
  // The recursion stops at the existing a, so its 0750 is not reset to 0700.
  ASSERT_TRUE(makeDirs(path("a/b2")).ok());
  EXPECT_EQ(modeOf(path("a")), 0750u);
  ASSERT_TRUE(makeDirs(deep).ok());

  ASSERT_TRUE(writeFileAtomic(path("file"), "x").ok());
  // The error names the parent, because makeDirs turns to it first and finds that it is not a
  // folder.
  auto st = makeDirs(path("file/sub"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "mkdir " + path("file") + ": not a directory");
}

TEST_F(Files, Reading) {
  auto p = path("data");
  ASSERT_TRUE(writeFileAtomic(p, "0123456789").ok());
  EXPECT_EQ(readFileLimited(p, 10).value_or("?"), "0123456789");
  auto big = readFileLimited(p, 9);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), p + " is larger than 9 bytes");
  ASSERT_TRUE(writeFileAtomic(path("empty"), "").ok());
  EXPECT_EQ(readFile(path("empty")).value_or("?"), "");
  EXPECT_EQ(readFileLimited("/proc/self/status", 1 << 20).ok(), true);  // size unknown ahead

  auto missing = readFile(path("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + path("nope") + ": no such file or directory");
  // On Linux a folder can be opened for reading and only read refuses it, hence the "read" prefix
  // instead of "open".
  auto folder = readFile(dir_);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().text(), "read " + dir_ + ": is a directory");
  EXPECT_TRUE(fileExists(p));
  EXPECT_FALSE(fileExists(path("nope")));
}

TEST(Paths, JoinDirBase) {
  struct {
    std::string a, b, join;
  } joins[] = {{"a", "b", "a/b"},     {"a/", "/b", "a/b"}, {"/", "x", "/x"},
               {"", "x", "x"},        {"x", "", "x"},      {"/usr//", "lib", "/usr/lib"}};
  for (auto& c : joins) EXPECT_EQ(joinPath(c.a, c.b), c.join) << c.a << " + " << c.b;
  // Trailing slashes do not count as a last part: "/a/b/" splits into "/a" and "b", just as "/a/b"
  // would. An empty path gives "." for both.
  struct {
    std::string in, dir, base;
  } parts[] = {{"a/b", "a", "b"},   {"b", ".", "b"},      {"/b", "/", "b"},
               {"/a/b/", "/a", "b"}, {"/", "/", "/"},      {"", ".", "."},
               {"a//b", "a", "b"},  {"/x/y.json", "/x", "y.json"}};
  for (auto& c : parts) {
    EXPECT_EQ(dirName(c.in), c.dir) << c.in;
    EXPECT_EQ(baseName(c.in), c.base) << c.in;
  }
  EXPECT_FALSE(homeDir().empty());
}

}  // namespace
}  // namespace tw
