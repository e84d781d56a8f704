/*
 * Checks cancellation, deadlines and inherited values of CallContext, and how a Channel gives up
 * when a context ends. Contexts form a tree: the with... calls derive children, and a cancel
 * travels down to descendants but not up. onCancel returns an owning handle whose lifetime
 * matters: dropping it removes the callback and has to wait out a run on another thread. The
 * timing tests use the real clock, with short delays to measure and limits of several seconds to
 * bound a wait that fails.
 */
#include "platform/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/base/channel.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(CallContext, CancelReachesDescendantsButNeverTheParent) {
  auto root = CallContext::background();
  auto parent = root.withCancel();
  auto child = parent.withWindow("main");
  auto grandchild = child.withCancel();
  auto sibling = parent.withCancel();

  // Cancelling goes from the leaf upwards so that each step shows one node's reach; had parent
  // gone first, child and sibling would already be cancelled and prove nothing.
  grandchild.cancel();
  EXPECT_TRUE(grandchild.cancelled());
  EXPECT_FALSE(child.cancelled());
  EXPECT_FALSE(parent.cancelled());

  child.cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_FALSE(parent.cancelled());
  EXPECT_FALSE(sibling.cancelled());

  parent.cancel();
  EXPECT_TRUE(sibling.cancelled());
  EXPECT_EQ(sibling.err().error().text(), "context canceled");
  // A child made after the cancel starts cancelled.
  EXPECT_TRUE(parent.withCancel().cancelled());

  root.cancel();  // the root cannot be cancelled
  EXPECT_FALSE(root.cancelled());
  EXPECT_TRUE(root.err().ok());
  EXPECT_FALSE(CallContext().cancelled());
}

TEST(CallContext, ValuesShadowAndInherit) {
  auto base = CallContext::background();
  EXPECT_EQ(base.fieldManager(), "");
  EXPECT_EQ(base.window(), "");
  auto a = base.withFieldManager("tarnwick").withWindow("w1");
  // The timeout layer sets neither value, so b still finds "w1" through it, while its own "helm"
  // hides "tarnwick" without changing a.
  auto b = a.withTimeout(1h).withFieldManager("helm");
  EXPECT_EQ(a.fieldManager(), "tarnwick");
  EXPECT_EQ(b.fieldManager(), "helm");
  EXPECT_EQ(b.window(), "w1");
  // A value context is a child: cancelling it leaves its parent alone.
  auto c = a.withWindow("w2");
  c.cancel();
  EXPECT_FALSE(a.cancelled());
}

TEST(CallContext, DeadlineFiresCallbacksAtTheDeadline) {
  auto start = CallContext::Clock::now();
  auto ctx = CallContext::background().withTimeout(80ms);
  auto child = ctx.withCancel();
  ASSERT_TRUE(ctx.deadline());
  EXPECT_EQ(child.deadline(), ctx.deadline());
  // A child's later deadline never extends its parent's.
  EXPECT_EQ(ctx.withTimeout(1h).deadline(), ctx.deadline());

  std::mutex mu;
  std::condition_variable cv;
  std::optional<CallContext::Clock::time_point> firedAt;
  // reg must outlive the wait, since dropping it would remove the callback. It is declared after
  // mu, cv and firedAt and so is destroyed before them, which keeps the callback's references
  // valid.
  auto reg = child.onCancel([&] {
    std::lock_guard lk(mu);
    firedAt = CallContext::Clock::now();
    cv.notify_all();
  });
  // Nobody polls: the callback must come by itself.
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return firedAt.has_value(); }));
  EXPECT_GE(*firedAt - start, 80ms);
  EXPECT_LT(*firedAt - start, 4s);
  EXPECT_EQ(child.err().error().text(), "context deadline exceeded");
  EXPECT_EQ(ctx.err().error().text(), "context deadline exceeded");
}

TEST(CallContext, ExpiredDeadlineAndWaits) {
  auto past = CallContext::background().withDeadline(CallContext::Clock::now() - 1s);
  EXPECT_TRUE(past.cancelled());
  EXPECT_EQ(past.err().error().text(), "context deadline exceeded");
  bool ran = false;
  auto reg = past.onCancel([&] { ran = true; });
  EXPECT_TRUE(ran);  // at once when already cancelled
  ASSERT_NE(reg, nullptr);

  auto ctx = CallContext::background().withCancel();
  auto t0 = CallContext::Clock::now();
  // waitFor tells the two outcomes apart: false when the time runs out, true when the context is
  // cancelled. Below, the cancel comes after about 30 ms, well inside the 10 s limit.
  EXPECT_FALSE(ctx.waitFor(30ms));
  EXPECT_GE(CallContext::Clock::now() - t0, 30ms);
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx.cancel();
  });
  EXPECT_TRUE(ctx.waitFor(10s));
  canceller.join();
  // Huge timeouts do not overflow.
  auto far = CallContext::background().withTimeout(std::chrono::nanoseconds::max());
  EXPECT_FALSE(far.cancelled());
  EXPECT_TRUE(far.deadline().has_value());
}

TEST(CallContext, DestroyedHandleNeverRuns) {
  auto ctx = CallContext::background().withCancel();
  std::atomic<int> runs{0};
  {
    auto reg = ctx.onCancel([&] { ++runs; });
  }
  // The step sizes make the total readable: the dropped callback would add 1 and a second run of
  // this one would give 20, so 10 means one run of the kept callback.
  auto kept = ctx.onCancel([&] { runs += 10; });
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(runs.load(), 10);
}

TEST(CallContext, HandleCanBeDroppedInsideItsOwnCallback) {
  auto ctx = CallContext::background().withCancel();
  std::shared_ptr<void> reg;
  bool ran = false;
  // Captured by reference because reg is still empty when the lambda is built; by the time cancel
  // runs the callback, reg holds the handle.
  reg = ctx.onCancel([&] {
    ran = true;
    reg.reset();  // must not wait for itself
  });
  ctx.cancel();
  EXPECT_TRUE(ran);
}

TEST(CallContext, ChildrenDoNotAccumulateInTheParent) {
  auto parent = CallContext::background().withCancel();
  std::weak_ptr<void> probe;
  for (int i = 0; i < 10000; ++i) {
    auto child = parent.withTimeout(1h).withFieldManager("m");
    auto reg = child.onCancel([] {});
  }
  // Indirect check: a child that is gone is not kept alive by its parent.
  {
    auto child = parent.withCancel();
    // holder has two owners, this local and the lambda's copy. Both must be gone after the block
    // for probe to expire, so a parent that kept the child's callbacks would be noticed.
    auto holder = std::make_shared<int>(1);
    probe = holder;
    auto reg = child.onCancel([holder] {});
  }
  EXPECT_TRUE(probe.expired());
  parent.cancel();
}

// Cancels race with handle destruction on many threads. Once a handle is destroyed,
// its callback must neither run nor be running, so the state it touches may die.
TEST(CallContext, ConcurrentCancelAndHandleDestruction) {
  const int kThreads = 8, kRounds = 100;
  std::atomic<int> violations{0};
  std::atomic<long> ran{0};
  for (int round = 0; round < kRounds; ++round) {
    auto ctx = CallContext::background().withCancel();
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 20; ++i) {
          // The lambda shares ownership of the flag, so a callback that runs too late reads false
          // and is counted instead of touching freed memory.
          auto alive = std::make_shared<std::atomic<bool>>(true);
          auto reg = ctx.withCancel().onCancel([alive, &violations, &ran] {
            if (!alive->load()) ++violations;
            ++ran;
            std::this_thread::yield();
            if (!alive->load()) ++violations;
          });
          if ((i + t) % 3 == 0) std::this_thread::yield();
          // This order is the test: once reset returns, no run may be in progress, so nobody may
          // see alive cleared. Swapping the two lines would count legitimate runs as violations.
          reg.reset();
          alive->store(false);
        }
      });
    }
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      std::this_thread::yield();
      ctx.cancel();
    });
    go = true;
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(ran.load(), 0);
}

TEST(CallContext, ManyDeadlinesFireInTime) {
  std::atomic<int> fired{0};
  std::vector<CallContext> ctxs;
  std::vector<std::shared_ptr<void>> regs;
  for (int i = 0; i < 200; ++i) {
    // i % 50 gives 0 to 49 ms, each four times, so deadlines coincide and some may have passed
    // before onCancel is called.
    ctxs.push_back(CallContext::background().withTimeout(std::chrono::milliseconds(i % 50)));
    regs.push_back(ctxs.back().onCancel([&] { ++fired; }));
  }
  auto until = CallContext::Clock::now() + 5s;
  while (fired.load() < 200 && CallContext::Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fired.load(), 200);
}

TEST(Channel, CancelWakesBlockedSendAndRecv) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.send(1));
  auto ctx = CallContext::background().withCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    ctx.cancel();
  });
  EXPECT_FALSE(ch.send(ctx, 2));  // full until cancelled
  t.join();
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_FALSE(ch.recv(ctx).has_value());
  // Already cancelled contexts must not deadlock on the channel's own lock.
  EXPECT_FALSE(ch.send(ctx, 3));
  // Nobody calls cancel here; the deadline alone has to wake the receiver.
  auto timed = CallContext::background().withTimeout(30ms);
  EXPECT_FALSE(ch.recv(timed).has_value());
}

TEST(Channel, CloseFromEitherSide) {
  auto ch = std::make_shared<Channel<int>>(2);
  bool hooked = false;
  ch->setOnClose([&] { hooked = true; });
  std::thread producer([ch] {
    int i = 0;
    // With two slots the producer soon blocks, so close must wake a waiting sender as well as
    // refuse later sends.
    while (ch->send(i++)) {
    }
  });
  EXPECT_EQ(ch->recv(), 0);
  ch->close();  // the consumer side closes: the producer's next send fails
  producer.join();
  EXPECT_TRUE(hooked);
  EXPECT_TRUE(ch->closed());

  Channel<int> c2;
  ASSERT_TRUE(c2.send(7));
  c2.close();
  EXPECT_FALSE(c2.send(8));
  EXPECT_EQ(c2.recv(), 7);  // drained before the end shows
  EXPECT_FALSE(c2.recv().has_value());
}

TEST(Channel, CancelStressAgainstBlockedReceivers) {
  for (int round = 0; round < 200; ++round) {
    Channel<int> ch(4);
    auto ctx = CallContext::background().withCancel();
    std::vector<std::thread> ts;
    // The loop tests whether a value came, not the value itself, so it ends only on an empty
    // result. A lost wake-up would leave a receiver blocked and show as a hang in join.
    for (int i = 0; i < 4; ++i) ts.emplace_back([&] { while (ch.recv(ctx)) {} });
    ch.send(1);
    ctx.cancel();
    for (auto& t : ts) t.join();
  }
}

}  // namespace
}  // namespace tw
