#include <condition_variable>
#include <thread>

#include "stacks/stacks_testing.h"

namespace tw {
namespace {

using testing_stacks::StacksTest;
using namespace std::chrono_literals;

TEST_F(StacksTest, ASecondJobOnTheSameStackIsRefusedUntilTheFirstEnds) {
  auto first = stacks_->newJob(id_, "shop", "install", "web", "Web shop", {});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->id, "1");
  struct Case {
    std::string cluster, ns, stack, action;
    bool refused;
  };
  for (const auto& c : std::vector<Case>{
           {id_, "shop", "web", "install", true},
           {id_, "shop", "web", "uninstall", true},
           {id_, "ops", "web", "install", false},
           {"other-cluster", "shop", "web", "install", false},
           {id_, "shop", "db", "install", false},
       }) {
    SCOPED_TRACE(c.cluster + " " + c.ns + " " + c.stack + " " + c.action);
    auto j = stacks_->newJob(c.cluster, c.ns, c.action, c.stack, "Web shop", {});
    if (c.refused) {
      ASSERT_FALSE(j.ok());
      EXPECT_EQ(j.error().text(), "Web shop is already being changed in shop");
    } else {
      ASSERT_TRUE(j.ok()) << j.error().text();
    }
  }
  stacks_->finish(first->job, Ok());
  EXPECT_TRUE(first->ctx.cancelled());  // the job's context is released
  EXPECT_TRUE(stacks_->newJob(id_, "shop", "uninstall", "web", "Web shop", {}).ok());
  EXPECT_TRUE(events_.size() >= 1);
}

TEST_F(StacksTest, LogLinesAreCutAtTwoThousandBytesOnACharacterBoundary) {
  auto j = job();
  const std::string exact(2000, 'a');
  stacks_->log(j, exact);
  stacks_->log(j, std::string(2001, 'b'));
  stacks_->log(j, std::string(1999, 'c') + "é");  // the two bytes of é straddle the cut
  stacks_->log(j, "bad \xff byte");
  stacks_->logf(j, "%s applied after %d tries", "deployment/web", 3);
  auto out = output("1");
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], exact);
  EXPECT_EQ(out[1], std::string(2000, 'b') + "…");
  EXPECT_EQ(out[2], std::string(1999, 'c') + "…");
  EXPECT_EQ(out[3], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(out[4], "deployment/web applied after 3 tries");
  EXPECT_TRUE(events_.empty());  // log lines send no event
}

TEST_F(StacksTest, AJobKeepsItsLastFourThousandLines) {
  auto j = job();
  for (int i = 1; i <= 4001; ++i) stacks_->log(j, std::to_string(i));
  auto out = output("1");
  ASSERT_EQ(out.size(), 4000u);
  EXPECT_EQ(out.front(), "2");
  EXPECT_EQ(out.back(), "4001");
}

TEST_F(StacksTest, JobsAreListedNewestFirstByNumberWithoutOutput) {
  for (int i = 1; i <= 10; ++i) {
    auto j = stacks_->newJob(id_, "ns" + std::to_string(i), "install", "web", "Web", {{"a", "A", "waiting", ""}});
    ASSERT_TRUE(j.ok());
    stacks_->log(j->job, "line");
  }
  auto jobs = stacks_->Jobs(ctx);
  ASSERT_EQ(jobs.size(), 10u);
  EXPECT_EQ(jobs[0].id, "10");
  EXPECT_EQ(jobs[1].id, "9");
  EXPECT_EQ(jobs[9].id, "1");
  for (const auto& j : jobs) EXPECT_TRUE(j.output.empty());
  OrderedJson first = jobs[0];
  std::string keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys, "id,cluster,namespace,stack,name,action,state,started,steps,");
  EXPECT_EQ(first["started"], localRFC3339(clock_->now()));
}

TEST_F(StacksTest, StepsAndTheEndOfAJobAreBroadcast) {
  auto j = stacks_->newJob(id_, "shop", "install", "web", "Web",
                           {{"namespace", "Namespace shop", "waiting", ""},
                            {"db", "Database", "waiting", ""},
                            {"web", "Web", "waiting", ""},
                            {"cache", "Cache", "skipped", ""}});
  ASSERT_TRUE(j.ok());
  EXPECT_TRUE(events_.empty());  // no event before the first step change
  stacks_->step(j->job, 0, "failed", "boom");
  stacks_->step(j->job, 0, "done");  // clears the detail
  stacks_->step(j->job, 1, "running");
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[0][0]["steps"][0]["detail"], "boom");
  EXPECT_FALSE(events_[1][0]["steps"][0].contains("detail"));
  stacks_->finish(j->job, Error("could not apply"), "notes", {{"Shop", "https://shop.example", false}});
  ASSERT_EQ(events_.size(), 4u);
  const OrderedJson& end = events_[3][0];
  EXPECT_EQ(end["state"], "failed");
  EXPECT_EQ(end["error"], "could not apply");
  EXPECT_FALSE(end.contains("notes"));
  EXPECT_FALSE(end.contains("links"));
  EXPECT_EQ(end["finished"], localRFC3339(clock_->now()));
  EXPECT_EQ(end["steps"][1]["status"], "failed");
  EXPECT_EQ(end["steps"][2]["status"], "waiting");
  EXPECT_EQ(end["steps"][3]["status"], "skipped");

  auto ok = stacks_->newJob(id_, "ops", "install", "web", "Web", {});
  stacks_->finish(ok->job, Ok(), "Open it.", {{"Shop", "https://shop.example", true}});
  auto jobs = stacks_->Jobs(ctx);
  EXPECT_EQ(jobs[0].state, "done");
  EXPECT_EQ(jobs[0].notes, "Open it.");
  ASSERT_EQ(jobs[0].links.size(), 1u);
  // A finished job never changes again.
  stacks_->finish(ok->job, Error("late"));
  EXPECT_EQ(stacks_->Jobs(ctx)[0].state, "done");
}

TEST_F(StacksTest, CancelEndsTheJobsContextAndFinishMarksItCancelled) {
  auto j = stacks_->newJob(id_, "shop", "install", "web", "Web", {{"a", "A", "running", ""}});
  ASSERT_TRUE(j.ok());
  EXPECT_TRUE(stacks_->Cancel(ctx, "99").ok());  // unknown: ignored
  EXPECT_FALSE(j->ctx.cancelled());
  EXPECT_TRUE(stacks_->Cancel(ctx, "1").ok());
  EXPECT_TRUE(j->ctx.cancelled());
  stacks_->finish(j->job, wrap("helm", j->ctx.err().error()));
  auto jobs = stacks_->Jobs(ctx);
  EXPECT_EQ(jobs[0].state, "cancelled");
  EXPECT_EQ(jobs[0].error, "Cancelled");
  EXPECT_EQ(jobs[0].steps[0].status, "failed");
  EXPECT_TRUE(stacks_->Cancel(ctx, "1").ok());  // finished: ignored
  EXPECT_EQ(stacks_->Jobs(ctx)[0].state, "cancelled");
}

TEST_F(StacksTest, FollowOfAFinishedOrUnknownJob) {
  auto j = job();
  stacks_->log(j, "hello");
  stacks_->finish(j, Ok());
  auto ch = std::make_shared<Channel<StackJob>>(8);
  ASSERT_TRUE(stacks_->Follow(ctx, "1", ch).ok());
  ch->close();
  auto v = ch->recv(ctx);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->state, "done");
  EXPECT_EQ(v->output, std::vector<std::string>{"hello"});
  EXPECT_FALSE(ch->recv(ctx).has_value());  // exactly one value
  EXPECT_EQ(stacks_->Follow(ctx, "2", ch).error().text(), "there is no job 2");
  EXPECT_EQ(stacks_->Follow(ctx, "01", ch).error().text(), "there is no job 01");
}

// While the job changes the follower sends at most one copy per pause, merging what
// came meanwhile, and the final state once the job ends.
TEST_F(StacksTest, FollowSendsACopyPerPauseThenTheFinalState) {
  auto j = job();
  auto ch = std::make_shared<Channel<StackJob>>(64);
  Status result = Err("not returned");
  std::thread follower([&] { result = stacks_->Follow(ctx, "1", ch); });
  auto first = ch->recv(CallContext::background().withTimeout(5s));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->output.empty());
  for (int i = 1; i <= 10000; ++i) stacks_->log(j, "line " + std::to_string(i));
  ASSERT_TRUE(clock_->waitForSleepers(1));
  EXPECT_FALSE(ch->recv(CallContext::background().withTimeout(50ms)).has_value());
  clock_->advance(150ms);
  auto second = ch->recv(CallContext::background().withTimeout(5s));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->output.size(), 4000u);
  EXPECT_EQ(second->output.back(), "line 10000");
  stacks_->step(j, 0, "done");
  stacks_->finish(j, Ok());
  ASSERT_TRUE(clock_->waitForSleepersAhead(1));
  clock_->advance(150ms);
  follower.join();
  EXPECT_TRUE(result.ok());
  auto last = ch->recv(CallContext::background().withTimeout(5s));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->state, "done");
  EXPECT_EQ(last->steps[0].status, "done");
  EXPECT_FALSE(ch->recv(CallContext::background().withTimeout(50ms)).has_value());
}

TEST_F(StacksTest, FollowEndsQuietlyWhenThePageClosesTheChannel) {
  auto j = job();
  auto ch = std::make_shared<Channel<StackJob>>(1);
  ch->close();
  EXPECT_TRUE(stacks_->Follow(ctx, "1", ch).ok());
  auto c = CallContext::background().withCancel();
  auto open = std::make_shared<Channel<StackJob>>(4);
  Status result = Err("not returned");
  std::thread follower([&] { result = stacks_->Follow(c, "1", open); });
  ASSERT_TRUE(open->recv(CallContext::background().withTimeout(5s)).has_value());
  c.cancel();  // the page call ends while the follower waits for a change
  follower.join();
  EXPECT_TRUE(result.ok());
  (void)j;
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// The page's side of the bridge: every message it was sent.
struct Page {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> msgs;
  std::shared_ptr<BridgePeer> peer;

  explicit Page(Bridge& b) {
    peer = b.connect("main", [this](std::string batch) {
      std::lock_guard g(mu);
      for (auto& m : Json::parse(batch)) msgs.push_back(m);
      cv.notify_all();
      return true;
    });
    peer->receive(R"({"t":"hello"})");
  }
  void call(int id, const std::string& method, Json args) {
    peer->receive(Json{{"t", "call"}, {"id", id}, {"method", method}, {"args", std::move(args)}}.dump());
  }
  // Waits until some message matches.
  bool waitFor(const std::function<bool(const Json&)>& f) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] {
      for (const auto& m : msgs)
        if (f(m)) return true;
      return false;
    });
  }
  bool waitForCopies(int ch, size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] {
      size_t k = 0;
      for (const auto& m : msgs) k += m["t"] == "chan" && m["ch"] == ch;
      return k >= n;
    });
  }
  std::vector<Json> channel(int ch) {
    std::lock_guard g(mu);
    std::vector<Json> out;
    for (const auto& m : msgs)
      if (m["t"] == "chan" && m["ch"] == ch) out.push_back(m["v"]);
    return out;
  }
};

TEST_F(StacksTest, FollowThroughTheBridgeUnderTenThousandLines) {
  Bridge bridge;
  stacks_->bindTo(bridge);
  stacks_->publish = [&bridge](const OrderedJson& jobs) { bridge.broadcast("stacks:changed", jobs); };
  Page page(bridge);
  auto j = job();
  page.call(1, "Stacks.Follow", Json::array({"1", {{"$channel", 7}}}));
  ASSERT_TRUE(page.waitFor([](const Json& m) { return m["t"] == "chan"; }));
  for (size_t round = 0; round < 10; ++round) {
    for (int i = 1; i <= 1000; ++i) stacks_->log(j, "line " + std::to_string(round * 1000 + i));
    // A thousand lines, one pause, one copy.
    ASSERT_TRUE(clock_->waitForSleepersAhead(1));
    EXPECT_EQ(page.channel(7).size(), round + 1);
    clock_->advance(std::chrono::milliseconds(150));
    ASSERT_TRUE(page.waitForCopies(7, round + 2));
  }
  stacks_->step(j, 0, "done");
  ASSERT_TRUE(page.waitFor([](const Json& m) { return m["t"] == "event" && m["name"] == "stacks:changed"; }));
  stacks_->finish(j, Ok());
  ASSERT_TRUE(clock_->waitForSleepersAhead(1));
  clock_->advance(std::chrono::milliseconds(150));
  ASSERT_TRUE(page.waitFor([](const Json& m) { return m["t"] == "result" && m["id"] == 1; }));
  auto copies = page.channel(7);
  // The first copy, one per pause while logging, then the final state.
  EXPECT_EQ(copies.size(), 12u);
  const Json& last = copies.back();
  EXPECT_EQ(last["state"], "done");
  ASSERT_EQ(last["output"].size(), 4000u);
  EXPECT_EQ(last["output"].back(), "line 10000");

  page.call(2, "Stacks.Jobs", Json::array());
  ASSERT_TRUE(page.waitFor([](const Json& m) { return m["t"] == "result" && m["id"] == 2; }));
  page.call(3, "Stacks.Follow", Json::array({"9", {{"$channel", 8}}}));
  ASSERT_TRUE(page.waitFor([](const Json& m) { return m["t"] == "error" && m["id"] == 3; }));
  std::lock_guard g(page.mu);
  for (const auto& m : page.msgs) {
    if (m["t"] == "result" && m["id"] == 2) {
      EXPECT_EQ(m["result"][0]["state"], "done");
      EXPECT_FALSE(m["result"][0].contains("output"));
    }
    if (m["t"] == "error" && m["id"] == 3) {
      EXPECT_EQ(m["error"], "there is no job 9");
    }
  }
}

}  // namespace
}  // namespace tw
