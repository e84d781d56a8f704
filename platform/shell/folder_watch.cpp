/*
 * Watches a folder and everything below it with Linux inotify and hands out changes in batches.
 * Watches cover one folder each, so starting walks the tree, and later events add or drop watches
 * as folders come and go; dirs_ maps each watch back to its relative path. One call to next()
 * gathers paths until things fall quiet or a maximum delay passes, then reports them. An eventfd
 * polled beside the inotify descriptor lets a stop or a cancelled context interrupt that wait.
 */
#include "platform/shell/folder_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "platform/base/internal/errno_text.h"

namespace tw {

namespace {

using SteadyClock = std::chrono::steady_clock;

// IN_ONLYDIR makes adding a watch fail with ENOTDIR on anything but a folder, which addTree relies
// on. IN_EXCL_UNLINK silences files that are already deleted but still held open.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// The root's relative path is empty, so its children get "a" and not "/a".
std::string joinRel(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

class InotifyWatcher : public FolderWatcher {
 public:
  InotifyWatcher(std::string root, FolderWatchOptions o) : root_(std::move(root)), o_(std::move(o)) {}

  ~InotifyWatcher() override {
    if (ifd_ >= 0) ::close(ifd_);
    if (efd_ >= 0) ::close(efd_);
  }

  Status start() {
    ifd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ifd_ < 0) return detail::errnoError("inotify", errno);
    efd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (efd_ < 0) return detail::errnoError("eventfd", errno);
    TW_TRY(addTree(""));
    return Ok();
  }

  Result<FolderChanges> next(const CallContext& ctx) override {
    auto reg = ctx.onCancel([this] { wake(); });
    std::set<std::string> paths;
    bool overflow = false;
    std::optional<SteadyClock::time_point> first, last;
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      // The flag is never cleared, so after a stop every later call fails here as well.
      if (stopped_) return Err("the watcher was stopped");
      if (ctx.cancelled()) return ctx.err().error();
      int timeout = -1;
      if (first) {
        // Each change pushes the report back by quiet, but never beyond maxDelay after the first.
        // With quiet 100 ms and maxDelay 500 ms, changes at 0 and 80 ms are reported at 180 ms; if
        // they continue to 480 ms, the report comes at 500 ms, not 580.
        auto due = std::min(*last + o_.quiet, *first + o_.maxDelay);
        // Rounded up: with 0.3 ms left, rounding down would give 0 and report before the time is
        // due.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(due - SteadyClock::now()).count();
        if (left <= 0) return report(paths, overflow);
        timeout = int(left);
      }
      pollfd fds[2] = {{ifd_, POLLIN, 0}, {efd_, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return detail::errnoError("poll", errno).error();
      }
      if (fds[1].revents) {  // stop or cancel: checked at the top
        // Reading resets the counter; left set, it would make every following poll return at once.
        uint64_t count;
        (void)!::read(efd_, &count, sizeof count);
        continue;
      }
      if (!fds[0].revents) continue;  // the quiet period passed: reported at the top
      ssize_t got = ::read(ifd_, buf, sizeof buf);
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return detail::errnoError("read inotify events", errno).error();
      }
      bool changed = false;
      for (ssize_t at = 0; at < got;) {
        auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        // Records vary in length: a fixed header followed by len bytes of name, padding included.
        at += ssize_t(sizeof(inotify_event) + ev->len);
        auto r = handle(*ev, paths, overflow);
        if (!r) return r.error();
        changed = changed || *r;
      }
      // Events that don't count leave the quiet period running.
      if (changed) {
        last = SteadyClock::now();
        if (!first) first = last;
      }
    }
  }

  void stop() override {
    // The flag must be set before the wake, or next() could drain the wake, see no stop and sleep
    // again.
    stopped_ = true;
    wake();
  }

  size_t watchCount() const override {
    std::lock_guard g(mu_);
    return dirs_.size();
  }

 private:
  void wake() {
    // The eventfd keeps its count until read, so a wake sent before the poll begins is not lost.
    uint64_t one = 1;
    if (efd_ >= 0) (void)!::write(efd_, &one, sizeof one);
  }

  bool ignored(std::string_view name) const {
    return std::find(o_.ignore.begin(), o_.ignore.end(), name) != o_.ignore.end();
  }

  // Watches the folder (relative to the root) and every folder below it.
  Status addTree(const std::string& rel) {
    std::string abs = rel.empty() ? root_ : root_ + "/" + rel;
    // The watched folder may be reached through a link; the links inside it are not followed.
    int wd = ::inotify_add_watch(ifd_, abs.c_str(), rel.empty() ? kMask & ~IN_DONT_FOLLOW : kMask);
    if (wd < 0) {
      int e = errno;
      if (e == ENOSPC)
        return Err("could not watch " + abs + ": the system's limit of watched folders is reached (fs.inotify.max_user_watches)");
      // Gone again before it could be watched, or not a folder: nothing to watch.
      if (!rel.empty() && (e == ENOENT || e == ENOTDIR)) return Ok();
      return detail::errnoError("watch " + abs, e);
    }
    {
      std::lock_guard g(mu_);
      // inotify returns the same descriptor for a folder already watched, so walking the tree
      // again updates its entry and adds no second one.
      dirs_[wd] = rel;
    }
    // Listed only after the watch is in place: a subfolder made in between shows up in the
    // listing, as an event, or both. The other order could miss it.
    DIR* d = ::opendir(abs.c_str());
    if (!d) {
      if (!rel.empty()) return Ok();
      return detail::errnoError("open " + abs, errno);
    }
    // Collected first so that the handle is closed before descending; otherwise one would stay
    // open per level of depth.
    std::vector<std::string> subdirs;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || ignored(name)) continue;
      bool dir = e->d_type == DT_DIR;
      // Some file systems don't fill in the entry type, so it is looked up, without following
      // links.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (dir) subdirs.push_back(joinRel(rel, name));
    }
    ::closedir(d);
    for (const auto& s : subdirs) TW_TRY(addTree(s));
    return Ok();
  }

  // Stops watching a folder that moved away, with everything below it.
  void dropTree(const std::string& rel) {
    std::lock_guard g(mu_);
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      const auto& p = it->second;
      // The slash check keeps siblings apart: dropping "a/b" takes "a/b/c" but leaves "a/bc".
      if (p == rel || (p.size() > rel.size() && p.compare(0, rel.size(), rel) == 0 && p[rel.size()] == '/')) {
        ::inotify_rm_watch(ifd_, it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // One event: true when it counts as a change; an error when the folder is gone.
  Result<bool> handle(const inotify_event& ev, std::set<std::string>& paths, bool& overflow) {
    // Must come before the lookup, because an overflow event carries no valid watch descriptor.
    if (ev.mask & IN_Q_OVERFLOW) {
      overflow = true;
      // Folders made while events were lost are watched from now on.
      (void)addTree("");
      return true;
    }
    std::string dir;
    {
      std::lock_guard g(mu_);
      auto it = dirs_.find(ev.wd);
      // Events already queued for a dropped folder still arrive; their descriptor is no longer
      // known.
      if (it == dirs_.end()) return false;
      dir = it->second;
      // The kernel has removed this watch itself, so only the entry is left to erase.
      if (ev.mask & IN_IGNORED) dirs_.erase(it);
    }
    if (dir.empty() && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)))
      return Err("the folder " + root_ + " is gone");
    if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) return false;  // seen from its parent
    std::string_view name = ev.len ? std::string_view(ev.name) : std::string_view();
    if (name.empty()) return false;
    bool isDir = ev.mask & IN_ISDIR;
    // Only folders are ignored by name; a file with the same name is still reported.
    if (isDir && ignored(name)) return false;
    std::string rel = joinRel(dir, name);
    if (isDir && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
      // A subfolder that can't be watched doesn't end the watch; overflow marks the report as
      // incomplete.
      if (auto st = addTree(rel); !st) overflow = true;
    }
    // A rename inside the tree arrives as a move from, then a move to: the old paths are dropped
    // here and the new ones added above.
    if (isDir && (ev.mask & IN_MOVED_FROM)) dropTree(rel);
    if (paths.size() < o_.maxPaths) paths.insert(rel);
    else overflow = true;
    return true;
  }

  FolderChanges report(std::set<std::string>& paths, bool overflow) {
    FolderChanges c;
    // The set has already merged repeats, so each path appears once, in sorted order.
    c.paths.assign(paths.begin(), paths.end());
    c.overflow = overflow;
    return c;
  }

  const std::string root_;
  const FolderWatchOptions o_;
  int ifd_ = -1, efd_ = -1;
  std::atomic<bool> stopped_{false};
  mutable std::mutex mu_;  // dirs_ (watchCount reads it from other threads)
  std::map<int, std::string> dirs_;  // watch descriptor → folder relative to the root
};

}  // namespace

Result<std::unique_ptr<FolderWatcher>> watchFolderInotify(const std::string& path, const FolderWatchOptions& o) {
  std::string root = path;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Trailing slashes are gone by now, so "/data//" is watched as "/data", while "/" stays as it
  // is.
  auto w = std::make_unique<InotifyWatcher>(root, o);
  TW_TRY(w->start());
  return std::unique_ptr<FolderWatcher>(std::move(w));
}

}  // namespace tw
