// A callback that runs at most once and can be stopped from another thread: once stop()
// returns, the callback is not running and never will (stop() called from inside the
// callback itself returns at once instead of waiting for itself).
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/log.h"

namespace tw::detail {

class GuardedCall {
 public:
  GuardedCall(std::string component, std::function<void()> fn)
      : component_(std::move(component)), fn_(std::move(fn)) {}

  // Runs the callback unless it ran or was stopped; exceptions are logged.
  bool run() {
    std::function<void()> f;
    {
      std::lock_guard lk(mu_);
      if (state_ != Idle) return false;
      state_ = Running;
      runner_ = std::this_thread::get_id();
      f = std::move(fn_);
    }
    try {
      f();
    } catch (const std::exception& e) {
      logLine(component_, std::string("callback ended by an exception: ") + e.what());
    } catch (...) {
      logLine(component_, "callback ended by an unknown exception");
    }
    f = nullptr;  // the closure dies before stop() can return
    std::lock_guard lk(mu_);
    state_ = Done;
    cv_.notify_all();
    return true;
  }

  void stop() {
    std::function<void()> f;
    {
      std::unique_lock lk(mu_);
      if (state_ == Idle) {
        state_ = Done;
        f = std::move(fn_);
      } else if (state_ == Running && runner_ != std::this_thread::get_id()) {
        cv_.wait(lk, [&] { return state_ == Done; });
      }
    }
    // f (a never-run closure) is destroyed here, outside the lock.
  }

 private:
  enum State { Idle, Running, Done };
  std::string component_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> fn_;
  State state_ = Idle;
  std::thread::id runner_;
};

}  // namespace tw::detail
