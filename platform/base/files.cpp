/*
 * Replaces whole files atomically, creates folders with an exact mode, reads files with an
 * optional size limit, and splits and joins paths. A write passes through openTemp, writeAll,
 * fsync, close, rename and syncDir in that order; the target's name changes hands only at the
 * rename, so a reader finds either the old content or the complete new one. System call errors
 * carry the failed step, the path and the errno of that step.
 */
#include "platform/base/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/base/internal/errno_text.h"

namespace tw {

namespace {

using detail::errnoError;

// A temporary left by a crash: old enough that no writer can still be using it.
constexpr time_t kStaleTemp = 60;

// Tries the usual name, tries it again after removing a stale leftover, then tries up to 16
// private names. tmp holds the last name tried, for the caller's error text. A failure other than
// EEXIST ends the search, since another name would not cure it; after the last clash the result is
// -1 with errno still EEXIST.
int openTemp(const std::string& path, FileMode mode, std::string* tmp) {
  const mode_t m = static_cast<mode_t>(mode);
  // With O_EXCL an existing name, even a symlink, fails with EEXIST, so nothing is written through
  // a link or into another writer's temporary.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  *tmp = path + ".tmp";
  int fd = ::open(tmp->c_str(), flags, m);
  if (fd >= 0 || errno != EEXIST) return fd;
  struct stat st {};
  if (::lstat(tmp->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      std::time(nullptr) - st.st_mtime > kStaleTemp) {
    ::unlink(tmp->c_str());
    fd = ::open(tmp->c_str(), flags, m);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  // Another writer holds the usual name right now: take a private one.
  for (int i = 0; i < 16; ++i) {
    static std::atomic<unsigned> counter{0};
    char suffix[48];
    // The process id keeps processes apart and the counter keeps the threads of one process apart.
    std::snprintf(suffix, sizeof suffix, ".tmp%d.%u.%lld", static_cast<int>(::getpid()),
                  counter.fetch_add(1),
                  static_cast<long long>(
                      std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007));
    *tmp = path + suffix;
    fd = ::open(tmp->c_str(), flags, m);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// write may take fewer bytes than asked, so data shrinks by n until nothing is left; a call
// interrupted by a signal is simply repeated.
Status writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write " + name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError("open " + dir, errno);
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int e = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; the rename itself has been done.
  if (rc != 0 && e != EINVAL && e != ENOTSUP) return errnoError("sync " + dir, e);
  return Ok();
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, FileMode mode) {
  std::string tmp;
  int fd = openTemp(path, mode, &tmp);
  if (fd < 0) return errnoError("open " + tmp, errno);
  // The Error passed in is built before fail runs, so close and unlink cannot change the errno it
  // reports. After the explicit close below, fd becomes -1 so that it is not closed twice.
  auto fail = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // Exactly the mode asked for, whatever the umask took away at creation.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errnoError("chmod " + tmp, errno).error());
  if (auto st = writeAll(fd, data, tmp); !st) return fail(st.error());
  if (::fsync(fd) != 0) return fail(errnoError("sync " + tmp, errno).error());
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(errnoError("close " + tmp, errno).error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(errnoError("rename " + tmp + " " + path, errno).error());
  }
  // The rename is a change to the folder, so it needs the folder's own fsync to last through a
  // crash.
  return syncDir(dirName(path));
}

Status makeDirs(const std::string& path, DirMode mode) {
  if (path.empty()) return Error("mkdir: empty path");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error("mkdir " + path + ": not a directory");
  }
  std::string parent = dirName(path);
  // Parents come first, by the same steps; the recursion ends at an existing folder, or at "." and
  // "/", which are taken to exist.
  if (parent != path && parent != "." && parent != "/") TW_TRY(makeDirs(parent, mode));
  const mode_t m = static_cast<mode_t>(mode);
  if (::mkdir(path.c_str(), m) != 0) {
    int e = errno;
    // Someone else may have made the folder since the stat above; that counts as success, and its
    // mode is left alone.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return errnoError("mkdir " + path, e);
  }
  // The umask may have narrowed the mode; a folder we made gets exactly what was asked.
  if (::chmod(path.c_str(), m) != 0) return errnoError("chmod " + path, errno);
  return Ok();
}

namespace {

Result<std::string> readUpTo(const std::string& path, size_t maxBytes, bool limited) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open " + path, errno).error();
  std::string out;
  struct stat st {};
  // The size is only a hint for reserve: files under /proc report 0 and a file may grow meanwhile,
  // so the loop reads until end of file.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    size_t want = static_cast<size_t>(st.st_size);
    if (limited && want > maxBytes) want = maxBytes + 1;
    out.reserve(want);
  }
  char buf[65536];
  for (;;) {
    size_t room = sizeof buf;
    // Asks for at most one byte past the limit, enough to notice a larger file. For a 10-byte
    // file, maxBytes 9 gives room 10 and the check below refuses the result; maxBytes 10 gives
    // room 11, then 1, and that second read returns 0.
    if (limited && maxBytes + 1 - out.size() < room) room = maxBytes + 1 - out.size();
    ssize_t n = ::read(fd, buf, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return errnoError("read " + path, e).error();
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (limited && out.size() > maxBytes) {
      ::close(fd);
      return Error(path + " is larger than " + std::to_string(maxBytes) + " bytes");
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> readFile(const std::string& path) { return readUpTo(path, 0, false); }

Result<std::string> readFileLimited(const std::string& path, size_t maxBytes) {
  return readUpTo(path, maxBytes, true);
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  bool rooted = a.front() == '/';
  while (!a.empty() && a.back() == '/') a.remove_suffix(1);
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  std::string out(a);
  if (out.empty() && rooted) return "/" + std::string(b);
  out.push_back('/');
  out.append(b);
  return out;
}

std::string dirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  // For "a//b" this leaves "a/", hence the second trim; for "/b" it leaves nothing, which means
  // the root.
  std::string_view dir = path.substr(0, i);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto i = path.rfind('/');
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  return std::string(path);
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) {
    // pw_dir points into buf, so it is copied into the returned string before buf is freed.
    return res->pw_dir;
  }
  return "";
}

}  // namespace tw
