/*
 * Keeps one running instance per folder with an exclusive file lock; the socket beside it only
 * carries messages. acquire() either takes the lock and opens the socket, or finds the lock held
 * and sends its arguments and working folder to the holder as JSON. The holder then calls
 * listen(), whose background thread reads one connection at a time and passes well-formed messages
 * to the handler. The destructor wakes that thread through a pipe, joins it, and gives up the lock
 * last.
 */
#include "platform/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/base/json.h"
#include "platform/base/log.h"

namespace tw {

namespace {

// Reads errno, so it must run before another call changes it; acquire() saves errno across its
// close() for this reason.
std::string sysErr(const std::string& what) { return what + ": " + std::strerror(errno); }

// Makes the folder (0700) and checks that it is ours and private: anyone else's
// folder could hold a socket that collects our command lines.
Status privateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Err(sysErr("could not create " + dir));
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link at this path fails the folder test even
  // when it points to a folder.
  if (::lstat(dir.c_str(), &st) != 0) return Err(sysErr("could not read " + dir));
  if (!S_ISDIR(st.st_mode)) return Err(dir + " is not a folder");
  if (st.st_uid != ::getuid()) return Err(dir + " belongs to another user");
  // Any group or other bit triggers the change: 0755 & 077 is 055, so the folder is set to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return Err(sysErr("could not make " + dir + " private"));
  return Ok();
}

bool fillAddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Using >= leaves room for the ending zero byte: with Linux's 108-byte sun_path, the longest
  // accepted path has 107 bytes.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

Status handOver(const std::string& path, const std::vector<std::string>& args,
                const std::string& cwd) {
  sockaddr_un addr;
  if (!fillAddr(path, addr)) return Err("the socket path is too long");
  Json msg = {{"args", args}, {"cwd", cwd}};
  std::string text = dump(msg);
  // The listener refuses anything above the same limit, so the sender finds out here and gets an
  // error.
  if (text.size() > SingleInstance::kMaxMessage) return Err("the command line is too long");
  // The holder may be starting: its socket appears right after its lock.
  for (int attempt = 0; attempt < 50; attempt++) {
    // Each attempt uses a new socket; 50 attempts with 100 ms pauses give the holder about 5
    // seconds.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err(sysErr("socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      size_t off = 0;
      while (off < text.size()) {
        ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ::close(fd);
          return Err(sysErr("could not hand over the command line"));
        }
        off += size_t(n);
      }
      ::shutdown(fd, SHUT_WR);
      // Wait for the holder to take it (it closes the connection).
      char c;
      pollfd p{fd, POLLIN, 0};
      // Waits at most 5 seconds, and a timeout still ends in Ok: success means the message was
      // sent, not that the handler accepted it.
      if (::poll(&p, 1, 5000) > 0) (void)::read(fd, &c, 1);
      ::close(fd);
      return Ok();
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Err("another instance holds the lock but does not answer");
}

}  // namespace

std::string runtimeDir() {
  const char* x = std::getenv("XDG_RUNTIME_DIR");
  if (x && x[0] == '/') return std::string(x) + "/tarnwick";
  // The user id in the name keeps users apart in the shared /tmp.
  return "/tmp/tarnwick-" + std::to_string(::getuid());
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(
    const std::string& dir, const std::vector<std::string>& args, const std::string& cwd,
    bool* handedOver) {
  *handedOver = false;
  TW_TRY(privateDir(dir));
  std::string lockPath = dir + "/tarnwick.lock";
  std::string sockPath = dir + "/tarnwick.sock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err(sysErr("could not open " + lockPath));
  // The lock decides who is first, not the file's existence: the kernel drops it when its holder
  // dies, so a leftover lock file blocks nobody.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e != EWOULDBLOCK) {
      errno = e;
      return Err(sysErr("could not lock " + lockPath));
    }
    TW_TRY(handOver(sockPath, args, cwd));
    *handedOver = true;
    return std::unique_ptr<SingleInstance>();
  }
  std::unique_ptr<SingleInstance> inst(new SingleInstance());
  // From here the object owns the descriptor, so every early return below releases the lock
  // through the destructor.
  inst->lockFd_ = fd;
  inst->sockPath_ = sockPath;
  sockaddr_un addr;
  if (!fillAddr(sockPath, addr)) return Err("the socket path is too long");
  ::unlink(sockPath.c_str());  // a stale one of a process that died; we hold the lock
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Err(sysErr("socket"));
  inst->sockFd_ = s;
  // The socket file gets its permissions from the umask at bind(). The umask belongs to the whole
  // process, so it is put back at once.
  mode_t old = ::umask(077);
  int rc = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0) return Err(sysErr("could not listen on " + sockPath));
  // Starters that connect before listen() has started the thread wait in this queue.
  if (::listen(s, 8) != 0) return Err(sysErr("could not listen on " + sockPath));
  if (::pipe2(inst->wakeFd_, O_CLOEXEC) != 0) return Err(sysErr("pipe"));
  return inst;
}

// The order matters: the thread is joined before the descriptors it polls are closed, and the
// socket file is removed while the lock is still held, so a new holder's socket is never deleted.
// Must not run inside the handler, which is called on the thread being joined.
SingleInstance::~SingleInstance() {
  if (wakeFd_[1] >= 0) (void)::write(wakeFd_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  if (sockFd_ >= 0) {
    ::close(sockFd_);
    ::unlink(sockPath_.c_str());
  }
  for (int f : wakeFd_)
    if (f >= 0) ::close(f);
  if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
}

void SingleInstance::listen(Handler handler) {
  handler_ = std::move(handler);
  // Started after handler_ is set, since serve() reads it without a lock. Call once at most:
  // assigning over a running std::thread ends the process.
  thread_ = std::thread([this] { serve(); });
}

void SingleInstance::serve() {
  for (;;) {
    pollfd p[2] = {{sockFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logLine("shell", sysErr("single instance"));
      return;
    }
    // Checked before the socket, so stopping wins over waiting connections.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int c = ::accept4(sockFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      logLine("shell", "refused a hand-over from another user");
      ::close(c);
      continue;
    }
    std::string text;
    bool tooLong = false;
    // One deadline for the whole message, not for each read, so a slow sender delays the others by
    // 2 seconds at most. Text cut off by it still goes to the parser.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, int(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, size_t(n));
      // Checked after each read, so the text outgrows the limit by at most one 4096-byte buffer.
      if (text.size() > kMaxMessage) {
        tooLong = true;
        break;
      }
    }
    ::close(c);
    if (tooLong) {
      logLine("shell", "refused a hand-over larger than 64 KiB");
      continue;
    }
    // With false as the last argument a parse error gives a discarded value and does not throw.
    Json msg = Json::parse(text, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) {
      logLine("shell", "refused a hand-over that is not JSON");
      continue;
    }
    Reader r(msg);
    auto args = r.strings("args");
    auto cwd = r.string("cwd");
    if (!args || !cwd) {
      logLine("shell", "refused a malformed hand-over");
      continue;
    }
    // An exception that left the thread's function would end the process.
    try {
      if (handler_) handler_(std::move(*args), std::move(*cwd));
    } catch (const std::exception& e) {
      logLine("shell", std::string("hand-over: ") + e.what());
    }
  }
}

}  // namespace tw
