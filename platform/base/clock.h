// Time that tests can drive by hand.
//
//   ManualClock clock(start);
//   auto timer = clock.after(1s, [&]{ fired = true; });
//   clock.advance(1s);   // fires the timer on the advancing thread
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/base/encoding.h"

namespace tw {

class CallContext;

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~Clock() = default;
  virtual SysTime now() const = 0;
  // Monotonic time for intervals and back-offs.
  virtual std::chrono::steady_clock::time_point steady() const = 0;
  // Sleeps for d; returns false when ctx was cancelled first.
  virtual bool sleep(const CallContext& ctx, Duration d) = 0;
  // Sleeps until the monotonic time t. Unlike sleep(t - steady()), time that moves on
  // between reading the clock and falling asleep still counts.
  virtual bool sleepUntil(const CallContext& ctx, std::chrono::steady_clock::time_point t) = 0;
  // Runs fn once after d on a task; the returned handle cancels it when destroyed
  // or reset.
  virtual std::shared_ptr<void> after(Duration d, std::function<void()> fn) = 0;
};

// The process's real clock.
Clock& systemClock();

class ManualClock : public Clock {
 public:
  explicit ManualClock(SysTime start);
  ~ManualClock() override;
  SysTime now() const override;
  std::chrono::steady_clock::time_point steady() const override;
  bool sleep(const CallContext& ctx, Duration d) override;
  bool sleepUntil(const CallContext& ctx, std::chrono::steady_clock::time_point t) override;
  std::shared_ptr<void> after(Duration d, std::function<void()> fn) override;

  // Moves time on, waking sleepers and running due timers in time order.
  void advance(Duration d);
  // Number of threads currently in sleep() (tests wait for a sleeper to arrive).
  int sleepers() const;
  // Blocks until at least n threads sleep, or the real timeout passes.
  bool waitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Blocks until at least n threads sleep until a time still ahead: those the last advance
  // woke count only once they sleep again.
  bool waitForSleepersAhead(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  struct State;  // private to clock.cpp

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tw
