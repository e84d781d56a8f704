// Informers over the in-memory cluster, with a watch the test can end and a driven
// clock for the pauses between watches.
#include "platform/kube/informer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/kube/memory_client.h"
#include "testing/eventually.h"

namespace tw::kube {
namespace {

using namespace std::chrono_literals;

const GVR kConfigMaps{"", "v1", "configmaps"};

// Lets the test end the informer's open watches.
class EndableClient : public MemoryClient {
 public:
  explicit EndableClient(std::shared_ptr<MemoryCluster> c) : MemoryClient(std::move(c)) {}
  // Every call is counted, including one refused by a flag, and each watch that opens runs under
  // its own cancellable child context, so the test can end it while the informer's context stays
  // live.
  Result<std::unique_ptr<WatchStream>> watch(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                                             const WatchOptions& opts) override {
    CallContext child = ctx.withCancel();
    {
      std::lock_guard lk(mu);
      open.push_back(child);
      watches++;
    }
    // As a server answers the watch request itself with 410.
    if (goneAtOnce.exchange(false)) return statusError(410, "Expired", "too old resource version");
    // exchange() makes the flag good for one watch: the next call fails and the one after it opens
    // normally.
    if (goneLate.exchange(false)) {
      // As the REST client reports a 410 that came after the watch counted as open.
      auto [stream, sink] = makeStream<WatchEvent>();
      // The sink is finished before the stream is handed out, so the caller gets a successful
      // watch whose reading ends in the error.
      sink.finish(statusError(410, "Expired", "too old resource version"));
      // A structured binding is not moved implicitly on return, so the move is written out.
      return std::move(stream);
    }
    // The child goes on, not ctx; with ctx, endWatches() would have no effect on the stream.
    return MemoryClient::watch(child, gvr, ns, opts);
  }
  Result<ObjectList> list(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                          const ListOptions& opts) override {
    lists++;
    return MemoryClient::list(ctx, gvr, ns, opts);
  }
  // Ends the watches opened so far and forgets them; a watch started later gets a fresh context
  // and is not touched.
  void endWatches() {
    std::lock_guard lk(mu);
    for (auto& c : open) c.cancel();
    open.clear();
  }
  std::mutex mu;
  std::vector<CallContext> open;
  std::atomic<int> watches{0};
  std::atomic<int> lists{0};
  std::atomic<bool> goneLate{false};
  std::atomic<bool> goneAtOnce{false};
};

// Handler calls as lines of text. The informer adds lines while the test reads them, so each
// access takes the lock.
struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
  }
  // Reads and empties under one lock, so no line is lost in between and each step of a test
  // compares only the lines since the last take().
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
  size_t size() {
    std::lock_guard lk(mu);
    return lines.size();
  }
};

// The value v lets a test change an object without renaming it: cm("live", "2") is an update of
// cm("live").
Json cm(const std::string& name, const std::string& v = "1") {
  return Json{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}}}, {"data", {{"v", v}}}};
}

// The suffixes keep apart what the names alone would hide: "(same)" is an update whose two objects
// have equal resource versions, "(tombstone)" a delete whose final state is unknown.
void record(Informer& inf, Log& log) {
  inf.onAdd([&](const KubeObject& o) { log.add("add " + o.name()); });
  inf.onUpdate([&](const KubeObject& a, const KubeObject& b) {
    log.add("update " + b.name() + (a.resourceVersion() == b.resourceVersion() ? " (same)" : ""));
  });
  inf.onDelete([&](const DeletedObject& d) {
    log.add("delete " + d.object.name() + (d.finalStateUnknown ? " (tombstone)" : ""));
  });
}

// The first add handler blocks on a mutex the test holds, so the cache already has all five
// objects while no handler has finished. synced() must stay false in that state and turn true only
// after the fifth add.
TEST(Informer, SyncedOnlyAfterTheHandlersSawTheFirstList) {
  auto cluster = std::make_shared<MemoryCluster>();
  for (auto n : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(cluster->create(kConfigMaps, "ns", cm(n)).ok());
  auto client = std::make_shared<EndableClient>(cluster);
  Informer inf(client, kConfigMaps, "ns");
  std::atomic<int> seen{0};
  std::mutex gate;
  gate.lock();
  std::atomic<bool> syncedInside{false};
  inf.onAdd([&](const KubeObject&) {
    // seen grows only at the end of a handler, so it is 0 just for the first add, and the later
    // ones pass without touching the gate.
    if (seen == 0) {
      std::lock_guard g(gate);  // the first add waits for the test
    }
    // Asked inside each handler, the fifth included: even the last add must not see the informer
    // synced.
    if (inf.synced()) syncedInside = true;
    seen++;
  });
  inf.start(CallContext());
  ASSERT_TRUE(eventually([&] { return inf.size() == 5; }));
  // A sync that came too early would need a moment to show, and something that must not happen
  // cannot be waited for with eventually().
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(inf.synced()) << "synced before the handlers ran";
  EXPECT_EQ(seen, 0);
  gate.unlock();
  EXPECT_TRUE(inf.waitSynced(CallContext::background().withTimeout(5s)));
  EXPECT_EQ(seen, 5);
  EXPECT_FALSE(syncedInside);
}

// Three phases on one informer: the first list, live events, and a gap in watching that a new list
// has to bridge.
TEST(Informer, EventsInOrderAndGoneRelistGivesOnlyDifferences) {
  auto cluster = std::make_shared<MemoryCluster>();
  for (auto n : {"keep", "change", "vanish"}) ASSERT_TRUE(cluster->create(kConfigMaps, "ns", cm(n)).ok());
  auto client = std::make_shared<EndableClient>(cluster);
  ManualClock clock(SysTime(std::chrono::seconds(1797364800)));
  Informer inf(client, kConfigMaps, "ns", {.clock = &clock});
  Log log;
  std::vector<std::string> errors;
  inf.onError([&](const Error& e) { errors.push_back(e.text()); });
  record(inf, log);
  inf.start(CallContext());
  ASSERT_TRUE(inf.waitSynced(CallContext::background().withTimeout(5s)));
  // The adds come in name order, although the objects were created as keep, change, vanish.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"add change", "add keep", "add vanish"}));

  // Live events, in order.
  ASSERT_TRUE(eventually([&] { return client->watches == 1; }));
  ASSERT_TRUE(cluster->create(kConfigMaps, "ns", cm("live")).ok());
  ASSERT_TRUE(cluster->update(kConfigMaps, "ns", "live", cm("live", "2")).ok());
  ASSERT_TRUE(cluster->remove(kConfigMaps, "ns", "live").ok());
  ASSERT_TRUE(eventually([&] { return log.size() == 3; }));
  EXPECT_EQ(log.take(), (std::vector<std::string>{"add live", "update live", "delete live"}));

  // The watch ends; while the informer waits to watch again, changes happen and the
  // history is dropped, so the next watch gets "410 Gone" and the informer lists again.
  client->endWatches();
  // The informer must be in its pause before the changes start, so that no open watch reports
  // them, and before advance(1s), which is meant to end that pause.
  ASSERT_TRUE(clock.waitForSleepers(1));
  ASSERT_TRUE(cluster->update(kConfigMaps, "ns", "change", cm("change", "2")).ok());
  ASSERT_TRUE(cluster->remove(kConfigMaps, "ns", "vanish").ok());
  ASSERT_TRUE(cluster->create(kConfigMaps, "ns", cm("new")).ok());
  cluster->compact();
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return log.size() >= 3; }));
  // Time for lines that should not come, such as an update of "keep", which the new list holds
  // unchanged.
  std::this_thread::sleep_for(100ms);
  // "vanish" went while nothing was watching, so the informer knows of it only by its absence from
  // the new list, hence the tombstone.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"update change", "add new", "delete vanish (tombstone)"}));
  EXPECT_TRUE(errors.empty()) << errors.front();
  // Of the three first objects "vanish" is gone and "new" has come, which leaves change, keep and
  // new.
  EXPECT_EQ(inf.size(), 3u);
  EXPECT_TRUE(inf.get("ns", "new").has_value());
  EXPECT_FALSE(inf.get("ns", "vanish").has_value());
}

// However the 410 comes, as the answer to the watch request or after the watch counted
// as open, the informer lists again and reports no error.
TEST(Informer, AGoneWatchListsAgain) {
  // A row picks, through a pointer to member, which one-shot flag of the client is set, so both
  // forms of the 410 run through the same steps.
  struct Row {
    const char* name;
    std::atomic<bool> EndableClient::*gone;
  };
  for (const Row& row : {Row{"after the watch opened", &EndableClient::goneLate},
                         Row{"as the watch's answer", &EndableClient::goneAtOnce}}) {
    SCOPED_TRACE(row.name);
    auto cluster = std::make_shared<MemoryCluster>();
    ASSERT_TRUE(cluster->create(kConfigMaps, "ns", cm("a")).ok());
    auto client = std::make_shared<EndableClient>(cluster);
    ManualClock clock(SysTime(std::chrono::seconds(1797364800)));
    Informer inf(client, kConfigMaps, "ns", {.clock = &clock});
    Log log;
    std::vector<std::string> errors;
    std::mutex errMu;
    inf.onError([&](const Error& e) {
      std::lock_guard g(errMu);
      errors.push_back(e.text());
    });
    record(inf, log);
    inf.start(CallContext());
    ASSERT_TRUE(inf.waitSynced(CallContext::background().withTimeout(5s)));
    log.take();
    ASSERT_TRUE(eventually([&] { return client->watches == 1; }));
    EXPECT_EQ(client->lists, 1);
    ((*client).*row.gone) = true;
    // The flag is already set when the watch ends, so the watch after the pause is the one that
    // takes it.
    client->endWatches();
    ASSERT_TRUE(clock.waitForSleepers(1));
    // Created with no watch open, and the next watch is refused, so "b" can reach the handlers
    // only through the second list.
    ASSERT_TRUE(cluster->create(kConfigMaps, "ns", cm("b")).ok());
    clock.advance(1s);  // the resume: its watch gets 410, so the informer lists again
    ASSERT_TRUE(eventually([&] { return client->lists == 2; }));
    ASSERT_TRUE(eventually([&] { return log.size() == 1; }));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"add b"}));
    // And watches from the new listing.
    ASSERT_TRUE(eventually([&] { return client->watches == 3; }));
    ASSERT_TRUE(cluster->create(kConfigMaps, "ns", cm("c")).ok());
    ASSERT_TRUE(eventually([&] { return log.size() == 1; }));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"add c"}));
    inf.stop();
    std::lock_guard g(errMu);
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
}

TEST(Informer, ResyncDeliversEveryObjectAgainAndErrorsReachTheHandler) {
  auto cluster = std::make_shared<MemoryCluster>();
  for (auto n : {"a", "b"}) ASSERT_TRUE(cluster->create(kConfigMaps, "ns", cm(n)).ok());
  auto client = std::make_shared<EndableClient>(cluster);
  ManualClock clock(SysTime(std::chrono::seconds(1797364800)));
  Informer inf(client, kConfigMaps, "ns", {.resync = 10min, .clock = &clock});
  Log log;
  record(inf, log);
  inf.start(CallContext());
  ASSERT_TRUE(inf.waitSynced(CallContext::background().withTimeout(5s)));
  // Drops the adds of the first list, so that the next lines come from the resync alone.
  log.take();
  ASSERT_TRUE(clock.waitForSleepers(1));  // the resync timer
  clock.advance(10min);
  ASSERT_TRUE(eventually([&] { return log.size() == 2; }));
  // Nothing changed in the cluster, so both updates carry the same resource version on either
  // side.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"update a (same)", "update b (same)"}));

  // A namespace that cannot be listed: the error handler hears of it, nothing syncs.
  Informer bad(client, kConfigMaps, "a/b", {.clock = &clock});
  std::atomic<int> errs{0};
  bad.onError([&](const Error&) { errs++; });
  bad.start(CallContext());
  // The test does not advance the clock again, so a retry that waits on it cannot push the count
  // past 1.
  ASSERT_TRUE(eventually([&] { return errs == 1; }));
  EXPECT_FALSE(bad.synced());
  bad.stop();
}

}  // namespace
}  // namespace tw::kube
