/*
 * Checks both clocks, context cancellation as seen through them, and the task helpers. The
 * manual-clock tests with a sleeping thread wait until it is counted as asleep before they advance
 * or cancel, so the outcome does not hang on how fast threads start. The system-clock test uses
 * real delays with wide margins. Callbacks capture locals by reference, so the order in which
 * handles, locks and the log sink go away matters.
 */
#include "platform/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/log.h"
#include "platform/base/task.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

const SysTime kStart = SysTime(std::chrono::seconds(1700000000));

TEST(ManualClock, SleepersWakeOnAdvanceOrCancel) {
  ManualClock clock(kStart);
  EXPECT_EQ(clock.now(), kStart);
  auto steady0 = clock.steady();

  std::atomic<int> woke{0};
  std::thread a([&] {
    EXPECT_TRUE(clock.sleep(CallContext::background(), 10s));
    ++woke;
  });
  // A sleep counts from the moment it begins. Advancing 9 s before the thread slept would put its
  // wake at kStart + 19 s, and the join below would hang.
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(9s);
  // Real time for a wrongly woken thread to show itself; without it the check could pass merely
  // because the thread had not run yet.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke.load(), 0);  // not yet due
  EXPECT_EQ(clock.sleepers(), 1);
  clock.advance(1s);
  a.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(clock.now(), kStart + 10s);
  EXPECT_EQ(clock.steady() - steady0, 10s);

  auto ctx = CallContext::background().withCancel();
  std::thread b([&] { EXPECT_FALSE(clock.sleep(ctx, 1h)); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  ctx.cancel();
  b.join();
  EXPECT_EQ(clock.sleepers(), 0);
  EXPECT_FALSE(clock.sleep(ctx, 1s));  // already cancelled: no wait at all
  EXPECT_TRUE(clock.sleep(CallContext::background(), 0s));
  EXPECT_FALSE(clock.waitForSleepers(1, 20ms));
}

// A deadline read before an advance and slept on after it is still met by that advance:
// the pacing of watches relies on it.
TEST(ManualClock, SleepUntilCountsAdvancesBeforeTheSleep) {
  ManualClock clock(kStart);
  auto deadline = clock.steady() + 2s;
  clock.advance(2s);
  EXPECT_TRUE(clock.sleepUntil(CallContext::background(), deadline));  // no wait at all
  EXPECT_EQ(clock.sleepers(), 0);

  deadline = clock.steady() + 3s;
  clock.advance(1s);
  std::atomic<bool> woke{false};
  std::thread a([&] {
    EXPECT_TRUE(clock.sleepUntil(CallContext::background(), deadline));
    woke = true;
  });
  ASSERT_TRUE(clock.waitForSleepersAhead(1));
  clock.advance(1s);
  EXPECT_TRUE(clock.waitForSleepersAhead(1));  // still 1 s to go
  EXPECT_FALSE(woke.load());
  // This makes 3 s since the deadline was read. A sleep that ignored the 1 s advanced before it
  // began would go on waiting, and the join would hang.
  clock.advance(1s);
  a.join();
  EXPECT_TRUE(woke.load());

  auto ctx = CallContext::background().withCancel();
  ctx.cancel();
  EXPECT_FALSE(clock.sleepUntil(ctx, clock.steady() + 1h));
  // The deadline is already due, but on a path without a wait the cancel decides the result.
  EXPECT_FALSE(clock.sleepUntil(ctx, clock.steady()));
}

TEST(ManualClock, TimersFireInTimeOrderOnAdvance) {
  ManualClock clock(kStart);
  std::vector<std::string> fired;
  std::vector<SysTime> at;
  auto mk = [&](std::string name) {
    return [&, name] {
      fired.push_back(name);
      at.push_back(clock.now());
    };
  };
  auto t3 = clock.after(3s, mk("3s"));
  auto t1 = clock.after(1s, mk("1s"));
  auto t2a = clock.after(2s, mk("2s-a"));
  auto t2b = clock.after(2s, mk("2s-b"));  // same time: in the order made
  auto gone = clock.after(1500ms, mk("dropped"));
  gone.reset();  // a dropped timer never fires
  // Kept outside the callback: a handle local to it would cancel the new timer on return.
  std::shared_ptr<void> chained;
  auto t4 = clock.after(4s, [&] {
    fired.push_back("4s");
    chained = clock.after(1s, mk("5s"));  // made while advancing, due within it
  });
  clock.advance(500ms);
  EXPECT_TRUE(fired.empty());
  clock.advance(10s);
  EXPECT_EQ(fired, (std::vector<std::string>{"1s", "2s-a", "2s-b", "3s", "4s", "5s"}));
  // Six timers fired, but "4s" records no time, so at holds 1, 2, 2, 3 and 5 s, and index 4
  // belongs to the chained timer.
  ASSERT_EQ(at.size(), 5u);
  EXPECT_EQ(at[0], kStart + 1s);  // each timer sees its own time
  EXPECT_EQ(at[3], kStart + 3s);
  EXPECT_EQ(at[4], kStart + 5s);
  EXPECT_EQ(clock.now(), kStart + 10500ms);
  clock.advance(1h);
  EXPECT_EQ(fired.size(), 6u);  // each fires once
}

TEST(ManualClock, DroppingATimerWaitsForItsRun) {
  ManualClock clock(kStart);
  std::atomic<bool> inside{false}, release{false};
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto timer = clock.after(1s, [&, alive] {
    inside = true;
    while (!release) std::this_thread::yield();
    EXPECT_TRUE(alive->load());
  });
  // The callback spins until release is set, so advance() needs a thread of its own while this one
  // drops the timer.
  std::thread adv([&] { clock.advance(1s); });
  while (!inside) std::this_thread::yield();
  // Sets release late, so that reset() is likely to begin while the callback is still held. A
  // reset() that did not wait would then find release false.
  std::thread rel([&] {
    std::this_thread::sleep_for(30ms);
    release = true;
  });
  timer.reset();  // returns only after the run ends
  EXPECT_TRUE(release.load());
  alive->store(false);
  adv.join();
  rel.join();
}

TEST(SystemClock, SleepAndTimers) {
  auto& c = systemClock();
  auto diff = c.now() - std::chrono::time_point_cast<Clock::Duration>(std::chrono::system_clock::now());
  EXPECT_LT(std::chrono::abs(diff), 1s);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.sleep(CallContext::background(), 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  auto ctx = CallContext::background().withTimeout(20ms);
  EXPECT_FALSE(c.sleep(ctx, 10s));
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.sleepUntil(CallContext::background(), t0 + 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  auto note = [&](int i) {
    return [&, i] {
      std::lock_guard lk(mu);
      order.push_back(i);
      cv.notify_all();
    };
  };
  // The later timer is made first, so the expected {1, 2} shows order by due time and not by
  // creation.
  auto a = c.after(150ms, note(2));
  auto b = c.after(10ms, note(1));
  auto dropped = c.after(30ms, note(99));
  dropped.reset();
  // Declared after the handles and so unlocked before they are destroyed: a handle waiting for a
  // callback that needs mu would otherwise never return.
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return order.size() >= 2; }));
  lk.unlock();
  std::this_thread::sleep_for(50ms);
  lk.lock();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Tasks, ExceptionsAreCaughtAndLogged) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
    cv.notify_all();
  });
  spawn("watch", [] { throw std::runtime_error("lost the stream"); });
  spawn("odd", [] { throw 42; });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return lines.size() >= 2; }));
  }
  // The two tasks may log in either order; sorting puts "odd" before "watch".
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], "tasks: task odd ended by an unknown exception");
  EXPECT_EQ(lines[1], "tasks: task watch ended by an exception: lost the stream");

  std::atomic<int> done{0};
  {
    TaskGroup g(2);
    g.run([] { throw std::runtime_error("one bad check"); });
    for (int i = 0; i < 5; ++i) g.run([&] { ++done; });
  }  // the destructor waits
  EXPECT_EQ(done.load(), 5);
  // The sink refers to mu, cv and lines, so it is removed before they go out of scope.
  setLogSink(nullptr);
}

TEST(Tasks, GroupKeepsItsLimit) {
  TaskGroup g(3);
  std::atomic<int> now{0}, peak{0}, total{0};
  for (int i = 0; i < 30; ++i) {
    g.run([&] {
      int n = ++now;
      int p = peak.load();
      // Raises peak to n unless a value at least as high is already there. A failed exchange
      // reloads p, so the loop compares again with the current peak.
      while (n > p && !peak.compare_exchange_weak(p, n)) {
      }
      std::this_thread::sleep_for(5ms);
      --now;
      ++total;
    });
  }
  g.wait();
  EXPECT_EQ(total.load(), 30);
  EXPECT_LE(peak.load(), 3);
  // An overlap of two or more shows that the group does not meet its limit by running tasks one at
  // a time.
  EXPECT_GE(peak.load(), 2);
  // Reusable after a wait, and tasks may add tasks.
  g.run([&] { g.run([&] { ++total; }); });
  g.wait();
  EXPECT_EQ(total.load(), 31);
}

}  // namespace
}  // namespace tw
