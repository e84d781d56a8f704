/*
 * Supplies real time from the system's clocks and hand-driven time from a shared State that moves
 * on only in advance(). Both kinds of clock build their cancellable sleeps on CallContext and wrap
 * timer functions in a GuardedCall, so a dropped handle can wait out a run in progress. One mutex
 * guards the State, and one condition variable serves sleepers as well as tests waiting for
 * sleepers. Timer functions run with that mutex released, so they may call back into the clock.
 */
#include "platform/base/clock.h"

#include <map>
#include <set>
#include <utility>

#include "platform/base/context.h"
#include "platform/base/internal/guarded_call.h"
#include "platform/base/task.h"

namespace tw {

namespace {

using detail::GuardedCall;

class SystemClock : public Clock {
 public:
  SysTime now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  std::chrono::steady_clock::time_point steady() const override {
    return std::chrono::steady_clock::now();
  }
  bool sleep(const CallContext& ctx, Duration d) override {
    if (d <= Duration::zero()) return !ctx.cancelled();
    return !ctx.waitFor(d);
  }
  bool sleepUntil(const CallContext& ctx, std::chrono::steady_clock::time_point t) override {
    return sleep(ctx, t - std::chrono::steady_clock::now());
  }
  std::shared_ptr<void> after(Duration d, std::function<void()> fn) override {
    // The deadline watcher wakes us; the function itself runs on a task of its own
    // so a slow one never holds up other timers.
    struct Timer {
      CallContext ctx;
      std::shared_ptr<GuardedCall> call;
      std::shared_ptr<void> reg;
      // The registration goes first, so that no new task can be spawned. stop() then deals with a
      // task already spawned, whether it is still to run or running.
      ~Timer() {
        reg.reset();
        call->stop();
      }
    };
    auto t = std::make_shared<Timer>();
    // The timer must keep this context: the deadline watcher refers to it weakly, so without the
    // member the timeout would never fire.
    t->ctx = CallContext::background().withTimeout(d);
    t->call = std::make_shared<GuardedCall>("clock", std::move(fn));
    t->reg = t->ctx.onCancel([call = t->call] { spawn("timer", [call] { call->run(); }); });
    return t;
  }
};

}  // namespace

Clock& systemClock() {
  static auto* c = new SystemClock;
  return *c;
}

struct ManualClock::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  SysTime now;
  std::chrono::steady_clock::time_point steadyBase = std::chrono::steady_clock::now();
  Duration elapsed{0};
  int sleepers = 0;
  std::multiset<SysTime> wakes;  // of the threads in sleep()
  // Breaks ties between timers due at the same time: keys (t, 4) and (t, 5) stay distinct and fire
  // in the order made.
  uint64_t seq = 0;
  std::map<std::pair<SysTime, uint64_t>, std::shared_ptr<GuardedCall>> timers;
};

namespace {

struct ManualTimer {
  ManualTimer(std::weak_ptr<ManualClock::State> s, std::pair<SysTime, uint64_t> k,
              std::shared_ptr<GuardedCall> c)
      : state(std::move(s)), key(k), call(std::move(c)) {}
  ManualTimer(const ManualTimer&) = delete;
  ManualTimer& operator=(const ManualTimer&) = delete;
  // Unlinks the timer under the lock but stops the call after releasing it: stop() waits for a
  // running callback, which may need the same lock, for example in now(). Once advance() has taken
  // the entry, erase() finds nothing.
  ~ManualTimer() {
    if (auto s = state.lock()) {
      std::lock_guard lk(s->mu);
      s->timers.erase(key);
    }
    call->stop();
  }
  std::weak_ptr<ManualClock::State> state;
  std::pair<SysTime, uint64_t> key;
  std::shared_ptr<GuardedCall> call;
};

}  // namespace

ManualClock::ManualClock(SysTime start) : s_(std::make_shared<State>()) { s_->now = start; }

ManualClock::~ManualClock() {
  std::map<std::pair<SysTime, uint64_t>, std::shared_ptr<GuardedCall>> timers;
  {
    std::lock_guard lk(s_->mu);
    timers.swap(s_->timers);
    s_->cv.notify_all();
  }
  for (auto& [k, call] : timers) call->stop();
}

SysTime ManualClock::now() const {
  std::lock_guard lk(s_->mu);
  return s_->now;
}

std::chrono::steady_clock::time_point ManualClock::steady() const {
  std::lock_guard lk(s_->mu);
  return s_->steadyBase + s_->elapsed;
}

namespace {

// Sleeps until the wall time that wakeAt gives, read under the clock's lock so no advance
// can come between reading the clock and falling asleep.
bool sleepOn(const std::shared_ptr<ManualClock::State>& s, const CallContext& ctx,
             const std::function<SysTime(const ManualClock::State&)>& wakeAt) {
  // Registered before the lock is taken: on a cancelled context it runs at once.
  auto reg = ctx.onCancel([s] {
    std::lock_guard lk(s->mu);
    s->cv.notify_all();
  });
  // Declared after reg and so unlocked before it: destroying reg waits for a running callback,
  // which itself needs this mutex.
  std::unique_lock lk(s->mu);
  const SysTime wake = wakeAt(*s);
  if (wake <= s->now) return !ctx.cancelled();
  ++s->sleepers;
  auto mine = s->wakes.insert(wake);
  s->cv.notify_all();
  s->cv.wait(lk, [&] { return s->now >= wake || ctx.cancelled(); });
  s->wakes.erase(mine);
  --s->sleepers;
  s->cv.notify_all();
  return s->now >= wake;
}

}  // namespace

bool ManualClock::sleep(const CallContext& ctx, Duration d) {
  if (d <= Duration::zero()) return !ctx.cancelled();
  return sleepOn(s_, ctx, [d](const State& s) { return s.now + d; });
}

bool ManualClock::sleepUntil(const CallContext& ctx, std::chrono::steady_clock::time_point t) {
  return sleepOn(s_, ctx, [t](const State& s) {
    // For a deadline read as steady() + 3 s with 1 s advanced since, 2 s remain and the wake time
    // is now + 2 s. A deadline already passed gives a wake time not after now, so sleepOn() does
    // not wait.
    return s.now + std::chrono::duration_cast<Duration>(t - (s.steadyBase + s.elapsed));
  });
}

std::shared_ptr<void> ManualClock::after(Duration d, std::function<void()> fn) {
  auto call = std::make_shared<GuardedCall>("clock", std::move(fn));
  std::lock_guard lk(s_->mu);
  // A negative delay counts as zero. Such a timer is due at once but still fires only in the next
  // advance(), even one of zero length.
  auto key = std::make_pair(s_->now + std::max(d, Duration::zero()), s_->seq++);
  s_->timers.emplace(key, call);
  return std::make_shared<ManualTimer>(s_, key, call);
}

void ManualClock::advance(Duration d) {
  std::unique_lock lk(s_->mu);
  const SysTime target = s_->now + std::max(d, Duration::zero());
  for (;;) {
    // Looked up afresh each round, because the callback ran unlocked and may have added or dropped
    // timers. One added with a time up to target still fires in this call.
    auto it = s_->timers.begin();
    if (it == s_->timers.end() || it->first.first > target) break;
    // Each timer sees the clock at its own time; sleepers due by then wake with it.
    if (it->first.first > s_->now) {
      s_->elapsed += it->first.first - s_->now;
      s_->now = it->first.first;
    }
    auto call = std::move(it->second);
    s_->timers.erase(it);
    s_->cv.notify_all();
    lk.unlock();
    call->run();
    lk.lock();
  }
  if (target > s_->now) {  // a timer may have advanced the clock itself
    s_->elapsed += target - s_->now;
    s_->now = target;
  }
  s_->cv.notify_all();
}

int ManualClock::sleepers() const {
  std::lock_guard lk(s_->mu);
  return s_->sleepers;
}

bool ManualClock::waitForSleepers(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, timeout, [&] { return s_->sleepers >= n; });
}

bool ManualClock::waitForSleepersAhead(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, timeout, [&] {
    // An entry stays in wakes until its thread has actually run again, so upper_bound() skips
    // those already due. With now at 5 s and wakes of 5 s and 7 s, the count is 1.
    return std::distance(s_->wakes.upper_bound(s_->now), s_->wakes.end()) >= n;
  });
}

}  // namespace tw
