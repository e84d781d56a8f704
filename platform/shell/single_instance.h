// The single-instance lock with hand-over, shared by both shells.
//
// The first process takes an exclusive flock on "tarnwick.lock" in the runtime folder
// and listens on the Unix socket "tarnwick.sock" beside it. A later process finds the
// lock taken, sends its arguments and working folder over the socket and ends. The
// listener accepts only peers of the same user and messages of at most kMaxMessage
// bytes.
//
//   bool handedOver = false;
//   auto inst = SingleInstance::acquire(runtimeDir(), args, cwd, &handedOver);
//   if (handedOver) return 0;
//   (*inst)->listen([&](std::vector<std::string> args, std::string cwd) { ... });
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/result.h"

namespace tw {

// $XDG_RUNTIME_DIR/tarnwick when set and absolute, else /tmp/tarnwick-<uid>.
std::string runtimeDir();

class SingleInstance {
 public:
  static constexpr size_t kMaxMessage = 64 * 1024;
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // The lock, or nullptr with *handedOver set when another process holds it and took
  // this command line. An error when neither works (the folder is not ours, the
  // holder does not answer).
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::string& dir,
                                                         const std::vector<std::string>& args,
                                                         const std::string& cwd,
                                                         bool* handedOver);
  ~SingleInstance();

  // Starts taking hand-overs; the handler runs on the listener's own thread.
  void listen(Handler handler);

 private:
  SingleInstance() = default;
  void serve();

  int lockFd_ = -1;
  int sockFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::string sockPath_;
  Handler handler_;
  std::thread thread_;
};

}  // namespace tw
