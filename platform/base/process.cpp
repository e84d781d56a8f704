/*
 * Starts a program with posix_spawn and serves it from a single poll loop until it ends or the
 * context stops it. runProcess checks cancellation, program and folder before it opens a
 * descriptor, then waits on the output pipe, the input pipe, a cancel eventfd and a pidfd
 * together. Timers for lingering output, SIGKILL and giving up are handled at the top of each
 * pass. The environment helpers edit lists of strings and leave this process's own environment
 * alone; lookPath searches the environment meant for the child.
 */
#include "platform/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "platform/base/encoding.h"
#include "platform/base/internal/errno_text.h"
#include "platform/base/log.h"

extern char** environ;

namespace tw {

namespace {

using detail::errnoText;
using Steady = std::chrono::steady_clock;

// After the program exits, output still open (a background child holding it) is read
// this much longer before the run ends without it.
constexpr std::chrono::milliseconds kLinger{2000};
// After SIGKILL, how long to wait for a pipe held outside the group.
constexpr std::chrono::milliseconds kGiveUp{1000};

// The '=' must follow the key directly, so "A" matches "A=1" but neither "AB=2" nor a bare "A".
bool hasKey(std::string_view entry, std::string_view key) {
  return entry.size() > key.size() && entry.substr(0, key.size()) == key &&
         entry[key.size()] == '=';
}

// stat follows links, so a link to a program counts. Folders usually carry x bits too, which is
// why the regular-file test comes first.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

// Sole owner of a descriptor, with -1 for none. It cannot be copied, so two owners never close the
// same number, and early returns release whatever was opened.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Keeps our pipe ends clear of 0, 1 and 2, so the child's dup2 onto them always
// happens (dup2 onto itself would leave close-on-exec set) and never clobbers another.
int aboveStdio(int fd) {
  // A failed call's -1 passes through with errno intact, so callers can wrap pipe2 or eventfd
  // results directly.
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // close() may overwrite errno, and the caller reports the fcntl failure from it.
  int e = errno;
  ::close(fd);
  errno = e;
  return moved;
}

bool makePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.reset(aboveStdio(p[0]));
  w.reset(aboveStdio(p[1]));
  return r.open() && w.open();
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// write() on a pipe whose reader is gone raises SIGPIPE; keep it from this process.
ssize_t writeNoSigpipe(int fd, const char* p, size_t n) {
  // A SIGPIPE caused by write() goes to the calling thread. Blocked here, it stays pending, is
  // consumed by the zero-timeout wait, and is gone when the old mask returns. One that was pending
  // beforehand is not ours and is left alone.
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE);
  ssize_t r = ::write(fd, p, n);
  int e = errno;
  if (r < 0 && e == EPIPE && !wasPending) {
    struct timespec zero {};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return r;
}

// A pidfd turns readable when the process exits, so poll can wait for it. With -1 the loop falls
// back to asking waitpid every 20 ms.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// The pointers lead into v's own strings, so v must outlive the result and stay unchanged. The
// closing null is the end mark exec expects.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Env currentEnv() {
  Env env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// With key A and value 9, {"A=1", "AB=2", "A=4"} becomes {"A=9", "AB=2"}: the first copy is
// replaced in place, later ones are dropped.
Env envWith(Env env, std::string_view key, std::string_view value) {
  std::string entry = std::string(key) + "=" + std::string(value);
  bool placed = false;
  Env out;
  out.reserve(env.size() + 1);
  for (auto& e : env) {
    if (!hasKey(e, key)) {
      out.push_back(std::move(e));
    } else if (!placed) {
      out.push_back(entry);  // where the first copy was
      placed = true;
    }
  }
  if (!placed) out.push_back(std::move(entry));
  return out;
}

Env envWithout(Env env, std::string_view key) {
  std::erase_if(env, [&](const std::string& e) { return hasKey(e, key); });
  return env;
}

std::optional<std::string> envLookup(const Env& env, std::string_view key) {
  // The first copy: the one a C program's getenv() would see.
  for (auto& e : env) {
    if (hasKey(e, key)) return e.substr(key.size() + 1);
  }
  return std::nullopt;
}

Result<std::string> lookPath(std::string_view program, const Env& env) {
  if (program.find('/') != std::string_view::npos) return std::string(program);
  auto notFound = [&] {
    return Error("exec: " + quote(program) + ": executable file not found in $PATH");
  };
  if (program.empty()) return notFound();
  auto path = envLookup(env, "PATH");
  if (!path) return notFound();
  std::string_view rest = *path;
  for (;;) {
    auto colon = rest.find(':');
    // When no colon is left, substr(0, npos) takes the whole rest. "/a::/b" gives "/a", "" and
    // "/b" in turn.
    std::string_view dir = rest.substr(0, colon);
    // Empty and relative entries would run whatever sits in the current folder.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate.append(program);
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return notFound();
}

Result<ProcessResult> runProcess(const CallContext& ctx, const ProcessSpec& spec) {
  if (ctx.cancelled()) return wrap(spec.program, ctx.err().error());
  const Env env = spec.env ? *spec.env : currentEnv();
  // The lookup uses the child's environment, so a PATH set in spec.env also decides which program
  // runs. A relative name with a slash is resolved at exec, after the change to spec.dir.
  TW_ASSIGN(std::string path, lookPath(spec.program, env));
  // Checked here so that the error names the folder; a chdir failing inside posix_spawn would only
  // come back as an error number blamed on the program.
  if (!spec.dir.empty()) {
    struct stat st {};
    if (::stat(spec.dir.c_str(), &st) != 0) {
      return Error("chdir " + spec.dir + ": " + errnoText(errno));
    }
    if (!S_ISDIR(st.st_mode)) return Error("chdir " + spec.dir + ": not a directory");
  }

  Fd inR, inW, outR, outW;
  if (!makePipe(inR, inW) || !makePipe(outR, outW)) {
    return Error("could not start " + spec.program + ": pipe: " + errnoText(errno));
  }
  Fd wake(aboveStdio(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));
  if (!wake.open()) {
    return Error("could not start " + spec.program + ": eventfd: " + errnoText(errno));
  }

  std::vector<std::string> argvS;
  argvS.reserve(spec.args.size() + 1);
  // argv[0] is the name as the caller gave it, not the path that was found.
  argvS.push_back(spec.program);
  argvS.insert(argvS.end(), spec.args.begin(), spec.args.end());
  // Both arrays point into argvS and env, which therefore must stay untouched until the spawn.
  auto argv = cStrings(argvS);
  auto envp = cStrings(env);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // The dup2 steps must come before closefrom, which closes the originals. Standard output and
  // error share one pipe, and that is what keeps their order.
  posix_spawn_file_actions_adddup2(&fa, inR.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, outW.get(), 2);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());
  // Nothing else of ours reaches the child, whoever forgot close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // Blocked and ignored signals survive exec. An empty mask and default actions keep this
  // process's settings from making the child deaf to SIGTERM or SIGPIPE.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group numbered like the child's pid, so kill(-pid) reaches its descendants
  // that stay in the group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // Our copies of the child's ends must go: holding outW, we would never see end of file on outR,
  // and holding inR would hide that the program stopped reading.
  inR.reset();
  outW.reset();
  if (rc != 0) return Error("fork/exec " + path + ": " + errnoText(rc));

  Fd pidfd(openPidfd(pid));
  setNonBlocking(inW.get());
  setNonBlocking(outR.get());
  if (spec.input.empty()) inW.reset();

  const int wakeFd = wake.get();
  // The callback only bumps the eventfd; signals and state changes stay in the loop. It holds the
  // bare number, so it must be unregistered before wake closes.
  auto reg = ctx.onCancel([wakeFd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  });

  ProcessResult res;
  bool callbackOk = static_cast<bool>(spec.onOutput);
  size_t inOff = 0;
  // exited means the child is reaped or known to be gone, terminating that SIGTERM was sent after
  // a cancel, killed that SIGKILL followed. Each time point below has a meaning only once its flag
  // is set.
  bool exited = false;
  int status = 0;
  bool statusKnown = false;
  std::optional<Error> ctxErr;
  bool terminating = false, killed = false;
  Steady::time_point exitedAt, killAt, giveUpAt;

  // With WNOHANG, waitpid gives 0 while the child runs and nothing changes. After ECHILD the
  // status stays unknown, so the result keeps exitCode -1 and signal 0.
  auto reap = [&](int flags) {
    if (exited) return;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      statusKnown = true;
    } else if (!(r < 0 && errno == ECHILD)) {
      return;  // still running
    }
    // ECHILD: someone set SIGCHLD to SIG_IGN and the kernel reaped it for us.
    exited = true;
    exitedAt = Steady::now();
  };
  // Signal 0 delivers nothing and only tests whether the group still has a member.
  auto groupAlive = [&] { return ::kill(-pid, 0) == 0; };
  auto readOutput = [&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(outR.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      // Zero is end of file, which comes once every holder of the write end has closed it,
      // background children included.
      if (n <= 0) {
        outR.reset();
        return;
      }
      std::string_view piece(buf, static_cast<size_t>(n));
      // With maxOutput 1000 and 600 bytes held, room is 400: a piece of 500 adds 400 and sets
      // truncated, while the callback still gets all 500. Reading goes on so the child never
      // blocks on a full pipe.
      size_t room = spec.maxOutput > res.output.size() ? spec.maxOutput - res.output.size() : 0;
      if (piece.size() > room) res.truncated = true;
      res.output.append(piece.substr(0, room));
      if (callbackOk) {
        // An exception escaping here would leave the child running and unreaped. After the first
        // one the callback is not called again, but collecting continues.
        try {
          spec.onOutput(piece);
        } catch (const std::exception& e) {
          logLine("process", spec.program + ": output callback failed: " + e.what());
          callbackOk = false;
        } catch (...) {
          logLine("process", spec.program + ": output callback failed");
          callbackOk = false;
        }
      }
    }
  };
  // Writes until the pipe is full, then returns to wait for POLLOUT; inOff remembers the place.
  // Closing at the end gives the program its end of file.
  auto writeInput = [&] {
    while (inW.open() && inOff < spec.input.size()) {
      ssize_t n = writeNoSigpipe(inW.get(), spec.input.data() + inOff,
                                 std::min<size_t>(spec.input.size() - inOff, 65536));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0) {
        inW.reset();  // the program stopped reading; that is its business
        return;
      }
      inOff += static_cast<size_t>(n);
    }
    inW.reset();
  };

  for (;;) {
    auto now = Steady::now();
    if (!exited && !pidfd.open()) reap(WNOHANG);
    if (terminating && !killed && now >= killAt) {
      ::kill(-pid, SIGKILL);
      killed = true;
      giveUpAt = now + kGiveUp;
    }
    // In a normal run this is the finish. While stopping, the loop stays until the group is empty
    // or SIGKILL has been sent.
    if (exited && !outR.open()) {
      // Once stopping, stragglers of the group go too before we return.
      if (!terminating || killed || !groupAlive()) break;
    }
    if (exited && outR.open()) {
      if (!terminating && now >= exitedAt + kLinger) break;
      if (killed && now >= giveUpAt) break;
    }

    // Rebuilt on each pass because descriptors close along the way; an index of -1 means not
    // polled this time. The eventfd is left out once terminating, so a cancel is handled once.
    std::vector<pollfd> fds;
    int iOut = -1, iIn = -1, iWake = -1, iPid = -1;
    if (outR.open()) iOut = static_cast<int>(fds.size()), fds.push_back({outR.get(), POLLIN, 0});
    if (inW.open()) iIn = static_cast<int>(fds.size()), fds.push_back({inW.get(), POLLOUT, 0});
    if (!terminating) iWake = static_cast<int>(fds.size()), fds.push_back({wakeFd, POLLIN, 0});
    if (!exited && pidfd.open()) {
      iPid = static_cast<int>(fds.size()), fds.push_back({pidfd.get(), POLLIN, 0});
    }

    // Picks the nearest deadline. The two 20 ms steps cover states that no descriptor reports:
    // exit without a pidfd, and a group emptying after its output closed.
    auto until = Steady::time_point::max();
    if (terminating && !killed) until = std::min(until, killAt);
    if (killed) until = std::min(until, giveUpAt);
    if (exited && outR.open() && !terminating) until = std::min(until, exitedAt + kLinger);
    if (!exited && !pidfd.open()) until = std::min(until, now + std::chrono::milliseconds(20));
    if (exited && !outR.open()) until = std::min(until, now + std::chrono::milliseconds(20));
    int timeout = -1;
    if (until != Steady::time_point::max()) {
      // Rounding up matters: with 0.4 ms left, rounding down would give 0 and spin. A wait cut to
      // 60000 ms is simply computed again on the next pass.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
    }

    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      logLine("process", spec.program + ": poll: " + errnoText(errno));
      break;
    }
    if (n <= 0) continue;

    if (iWake >= 0 && (fds[iWake].revents & POLLIN)) {
      uint64_t v;
      [[maybe_unused]] ssize_t r = ::read(wakeFd, &v, sizeof v);
      if (ctx.cancelled()) {
        terminating = true;
        // A child that had already exited keeps its normal result; the signal then only clears up
        // the rest of its group.
        if (!exited) ctxErr = ctx.err().error();
        ::kill(-pid, SIGTERM);
        killAt = Steady::now() + spec.killGrace;
      }
    }
    // POLLHUP can arrive with data still in the pipe, so it leads to a read rather than a close.
    if (iOut >= 0 && (fds[iOut].revents & (POLLIN | POLLHUP | POLLERR))) readOutput();
    if (iIn >= 0 && fds[iIn].revents) {
      if (fds[iIn].revents & (POLLERR | POLLHUP)) {
        inW.reset();
      } else {
        writeInput();
      }
    }
    if (iPid >= 0 && (fds[iPid].revents & POLLIN)) reap(WNOHANG);
  }

  // Reached when poll itself failed. The kill must come first, since reap(0) blocks until the
  // child ends.
  if (!exited) {
    ::kill(-pid, SIGKILL);
    reap(0);
  }
  reg.reset();  // the callback no longer runs, so the eventfd may close

  if (statusKnown && WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (statusKnown && WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  // A context error wins over the exit status, and the collected output is dropped with it.
  if (ctxErr) return wrap(spec.program, *ctxErr);
  return res;
}

}  // namespace tw
