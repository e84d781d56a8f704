// The runners against the fake API server: real informers, a real timeline on disk,
// and kubectl making the changes.
#include "alerts/alerts.h"

#include <fstream>

#include "core/kube_testing.h"
#include "platform/base/encoding.h"
#include "testing/eventually.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing_kube::KubeTest;

// Fixture that plays whole application runs against the fake server: each startApp and quitApp
// pair is one process life, and only dataDir_ and the server's objects carry over between them.
// Tests change the cluster with kubectl and read the outcome back through Changes, State and the
// snapshot file.
class AlertsTest : public KubeTest {
 protected:
  void SetUp() override {
    // Runs first because root_ and the fake API server used below belong to the base fixture.
    KubeTest::SetUp();
    dataDir_ = root_ + "/data/Tarnwick";
    create(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop"},
      "spec":{"selector":{"matchLabels":{"app":"web"}},"template":{"metadata":{"labels":{"app":"web"}},
      "spec":{"containers":[{"name":"web","image":"nginx:1.27"}]}}}})");
    create(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cfg","namespace":"shop"},"data":{"a":"1"}})");
    create(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"old","namespace":"shop"},"data":{"k":"djE="}})");
    // The one object outside "shop": tests that watch only "shop" use it to show that other
    // namespaces stay out.
    create(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"other","namespace":"ops"},"data":{"a":"1"}})");
  }
  void TearDown() override {
    // The monitor holds a reference to the timeline and its client callback uses conns_, so it
    // goes first; its destructor waits for the runners. After quitApp both pointers are already
    // null and the resets do nothing.
    alerts_.reset();
    timeline_.reset();
    KubeTest::TearDown();
  }

  // A new process: a timeline read from disk and a monitor that starts the stored targets.
  void startApp() {
    timeline_ = std::make_unique<Timeline>();
    ASSERT_TRUE(timeline_->init(dataDir_).ok());
    alerts_ = std::make_unique<Alerts>(*clusters_, *timeline_, [] {});
    // Set before start(), which already launches runners for stored targets. A test that wants
    // another period must change resync_ before calling startApp.
    alerts_->resync = resync_;
    alerts_->client = [this](const std::string& id) -> Result<kube::ClientPtr> {
      TW_ASSIGN(auto c, conns_->conn(id));
      return c->cs;
    };
    alerts_->start();
  }
  // An orderly quit.
  void quitApp() {
    // Stopping waits for the runner tasks, so none of them can still be recording while the
    // snapshots are written.
    alerts_->stop();
    timeline_->saveSnapshots();
    alerts_.reset();
    timeline_.reset();
  }
  void waitSynced() {
    // The wait is bounded; the assertion after it turns a sync that never came into a failure.
    eventually([&] { return alerts_->synced(id_); });
    ASSERT_TRUE(alerts_->synced(id_));
  }
  std::vector<Change> changes(int64_t limit = 5000) {
    auto r = alerts_->Changes(ctx, TimelineQuery{.cluster = id_, .limit = limit});
    EXPECT_TRUE(r.ok());
    return r ? *r : std::vector<Change>{};
  }
  // Waits until the timeline holds n changes (bounded).
  std::vector<Change> waitFor(size_t n) {
    std::vector<Change> got;
    // At most 1500 rounds of 10 ms, about 15 seconds. The last result is returned even when it is
    // short of n or beyond it, so callers assert the exact size.
    for (int i = 0; i < 1500; i++) {
      got = changes();
      if (got.size() >= n) break;
      std::this_thread::sleep_for(10ms);
    }
    return got;
  }
  std::string snapshotText() {
    std::ifstream f(dataDir_ + "/timeline/" + id_ + "/snapshot.json");
    // A file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  void run(const std::string& args) {
    auto r = kubectl(args);
    ASSERT_EQ(r.rc, 0) << args << ": " << r.out;
  }

  std::string dataDir_;
  std::chrono::nanoseconds resync_ = std::chrono::minutes(10);
  std::unique_ptr<Timeline> timeline_;
  // Declared after timeline_, so it is destroyed before the timeline it refers to.
  std::unique_ptr<Alerts> alerts_;
};

TEST_F(AlertsTest, ChangesWhileClosedAreFoundAtTheNextStart) {
  startApp();
  ASSERT_TRUE(alerts_->SetWatched(ctx, id_, "shop", true).ok());
  EXPECT_EQ(alerts_->watched(), std::vector<std::string>{id_});
  waitSynced();
  // A first watch records nothing as changed while closed.
  EXPECT_TRUE(changes().empty());
  quitApp();
  std::string snap = snapshotText();
  for (auto key : {"\"@scope/shop\"", "\"Deployment/shop/web\"", "\"ConfigMap/shop/cfg\"", "\"Secret/shop/old\""})
    EXPECT_NE(snap.find(key), std::string::npos) << key << " in " << snap;
  // The snapshot covers watched namespaces only, and a Secret is listed by key without its data.
  EXPECT_EQ(snap.find("ops"), std::string::npos);
  EXPECT_EQ(snap.find("djE="), std::string::npos);

  // The last writer is told by managedFields time, in whole seconds, and the earlier
  // entry wins a tie: the server stamps these writes a second after the fixture's.
  cluster().setClock([] { return SysTime(std::chrono::system_clock::now()) + 1s; });
  // With no monitor running, one object is updated, one deleted and one created in "shop", and one
  // deleted in "ops". Only the first three may be reported.
  run("-n shop set image deployment/web web=nginx:1.28");
  run("-n shop delete configmap cfg");
  {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before kubectl reads it.
    std::ofstream(root_ + "/fresh.json") << R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"fresh","namespace":"shop"},"data":{"x":"eQ=="}})";
    run("create -f " + root_ + "/fresh.json 2>&1");
  }
  run("-n ops delete configmap other");

  // No SetWatched this time: the target stored by the first run is picked up by start().
  startApp();
  waitSynced();
  auto got = waitFor(3);
  ASSERT_EQ(got.size(), 3u);
  std::map<std::string, Change> byName;
  for (const auto& c : got) {
    EXPECT_TRUE(c.offline) << c.name;
    EXPECT_EQ(c.cluster, id_);
    byName[c.kind + "/" + c.name] = c;
  }
  Json dep = Json::parse(kubectl("-n shop get deployment web -o json --show-managed-fields").out);
  std::string lastWrite;
  // Timestamps of this one UTC format sort as text in time order, so 10:00:01Z beats 10:00:00Z.
  // Status writes are skipped, and the strict comparison keeps the earlier entry on a tie.
  for (const auto& m : dep["metadata"]["managedFields"])
    if (m.value("subresource", "") != "status" && m.value("time", "") > lastWrite) lastWrite = m["time"];
  const Change& up = byName["Deployment/web"];
  EXPECT_EQ(up.type, "updated");
  EXPECT_EQ(up.summary, std::vector<std::string>{"changed while Tarnwick was closed"});
  // An offline update is dated by the object's own last write, not by the moment it was
  // discovered.
  EXPECT_EQ(up.time, *parseRFC3339(lastWrite));
  EXPECT_EQ(up.actor, "kubectl-set");
  // The server already holds 1.28, so the old text can only come from the snapshot saved at the
  // first quit.
  EXPECT_NE(up.before.find("nginx:1.27"), std::string::npos);
  EXPECT_NE(up.after.find("nginx:1.28"), std::string::npos);

  const Change& del = byName["ConfigMap/cfg"];
  EXPECT_EQ(del.type, "deleted");
  EXPECT_EQ(del.summary, std::vector<std::string>{"deleted while Tarnwick was closed"});
  EXPECT_NE(del.before.find("a: \"1\""), std::string::npos) << del.before;

  Json sec = Json::parse(kubectl("-n shop get secret fresh -o json").out);
  const Change& cr = byName["Secret/fresh"];
  EXPECT_EQ(cr.type, "created");
  EXPECT_EQ(cr.time, *parseRFC3339(sec["metadata"]["creationTimestamp"].get<std::string>()));
  // A Secret's creation is recorded without its content.
  EXPECT_TRUE(cr.after.empty());
  quitApp();
  // Once reported, the deleted object leaves the snapshot, so the next start has nothing to report
  // again.
  EXPECT_EQ(snapshotText().find("ConfigMap/shop/cfg"), std::string::npos);
}

TEST_F(AlertsTest, BrokenWatchesGoneAndResyncsGiveNoChange) {
  resync_ = 200ms;
  startApp();
  ASSERT_TRUE(alerts_->SetWatched(ctx, id_, "shop", true).ok());
  waitSynced();
  // Let the stored states settle into one save; resyncs must not cause another.
  std::this_thread::sleep_for(600ms);
  timeline_->saveSnapshots();
  int writes = timeline_->snapshotWrites();

  // Armed before the streams are closed, so that a watch reopened afterwards is the one answered
  // with "gone".
  api_->goneOnNextWatch();
  api_->closeStreams();
  std::this_thread::sleep_for(1500ms);  // the informers resume, one of them re-lists
  EXPECT_TRUE(changes().empty());
  timeline_->saveSnapshots();
  // The count stays put although a save was requested: unchanged states cause no write, even after
  // about seven resyncs of 200 ms.
  EXPECT_EQ(timeline_->snapshotWrites(), writes);

  // A live edit is still seen, worded, with its actor.
  run("-n shop scale deployment web --replicas=3");
  auto got = waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  // The fixture sets no replicas, so the 1 is the Kubernetes default.
  EXPECT_EQ(got[0].summary, std::vector<std::string>{"replicas 1 → 3"});
  EXPECT_FALSE(got[0].offline);
  quitApp();
}

TEST_F(AlertsTest, ForbiddenKindsAreNotReportedDeleted) {
  startApp();
  ASSERT_TRUE(alerts_->SetWatched(ctx, id_, "shop", true).ok());
  waitSynced();
  quitApp();
  // The snapshot still lists the Secret, but its kind can no longer be read. A refused list must
  // not be taken for an empty one.
  api_->forbid("secrets");
  startApp();
  waitSynced();
  // An absence cannot be waited for, so a wrongly reported deletion gets a moment to appear.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(changes().empty());
  quitApp();
  // The key survives a run that could not read the kind.
  EXPECT_NE(snapshotText().find("Secret/shop/old"), std::string::npos);
}

TEST_F(AlertsTest, WarningEventsAreCutAtACharacterBoundary) {
  startApp();
  ASSERT_TRUE(alerts_->SetWatched(ctx, id_, "shop", true).ok());
  waitSynced();
  std::string msg = "x";
  while (msg.size() < 300) msg += "\xE2\x82\xAC";  // €: byte 240 falls inside one
  // The spaces and newline around the message check trimming: the summary must start with "Failed:
  // x".
  Json ev = {{"apiVersion", "v1"}, {"kind", "Event"},
             {"metadata", {{"name", "web.1"}, {"namespace", "shop"}}},
             {"involvedObject", {{"kind", "Deployment"}, {"namespace", "shop"}, {"name", "web"}}},
             {"type", "Warning"}, {"reason", "Failed"}, {"message", "  " + msg + "\n"},
             {"source", {{"component", "kubelet"}}},
             {"lastTimestamp", "2020-01-01T00:00:00Z"}};
  create(ev.dump());
  Json normal = ev;
  normal["metadata"]["name"] = "web.2";
  normal["type"] = "Normal";
  create(normal.dump());
  auto got = waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  const Change& c = got[0];
  EXPECT_EQ(c.type, "event");
  EXPECT_TRUE(c.warning);
  // The change is filed under the object the event is about, not under the Event itself.
  EXPECT_EQ(c.kind, "Deployment");
  EXPECT_EQ(c.actor, "kubelet");
  ASSERT_EQ(c.summary.size(), 1u);
  const std::string& s = c.summary[0];
  EXPECT_EQ(validUTF8(s), s);
  EXPECT_EQ(s.rfind("Failed: x", 0), 0u);
  EXPECT_EQ(s.substr(s.size() - 3), "\xE2\x80\xA6");
  // The text is one byte plus three per character, so 79 characters end at 1 + 79 × 3 = 238. The
  // next would end at 241, past the limit of 240, and is dropped whole; the ellipsis adds 3 bytes.
  EXPECT_EQ(s.size(), std::string("Failed: ").size() + 238 + 3);
  // Two hours old when first seen: dated now.
  EXPECT_GT(c.time, SysTime(std::chrono::system_clock::now().time_since_epoch()) - 1h);
  quitApp();
}

TEST_F(AlertsTest, ChangingTheNamespacesRestartsOnlyThatCluster) {
  startApp();
  ASSERT_TRUE(alerts_->SetWatched(ctx, id_, "shop", true).ok());
  waitSynced();
  ASSERT_TRUE(alerts_->SetWatched(ctx, id_, "ops", true).ok());
  // The new runner is in place when SetWatched returns, and it starts out unsynced.
  EXPECT_FALSE(alerts_->synced(id_));
  waitSynced();
  auto st = alerts_->State(ctx);
  EXPECT_EQ(st["targets"].size(), 2u);
  EXPECT_TRUE(st["syncing"].empty());
  EXPECT_TRUE(st["errors"].empty());
  // Objects of a namespace seen for the first time are a baseline, not creations.
  EXPECT_TRUE(changes().empty());
  // No client: the error shows and nothing is recorded.
  std::string ghost = "00000000000000aa";
  // The call succeeds although the id has no connection; the failure surfaces later, in the errors
  // of the state.
  ASSERT_TRUE(alerts_->SetWatched(ctx, ghost, "", true).ok());
  eventually([&] { return !alerts_->State(ctx)["errors"].empty(); });
  auto st2 = alerts_->State(ctx);
  EXPECT_TRUE(st2["errors"].contains(ghost)) << st2.dump();
  quitApp();
  EXPECT_FALSE(std::filesystem::exists(dataDir_ + "/timeline/" + ghost));
}

// An outage shows as the cluster's error; once the watches are healthy again the error
// goes without waiting for an object to change.
TEST_F(AlertsTest, AnOutageErrorClearsWhenTheWatchesAreBack) {
  startApp();
  ASSERT_TRUE(alerts_->SetWatched(ctx, id_, "shop", true).ok());
  waitSynced();
  auto errorText = [&] {
    auto st = alerts_->State(ctx);
    return st["errors"].contains(id_) ? st["errors"][id_].get<std::string>() : std::string();
  };
  ASSERT_TRUE(api_->refuseConnections(true).ok());
  // The streams end first ("EOF"), then their retries are refused.
  std::string err;
  // Up to 60 seconds, looking for this exact text because an earlier error may show first.
  for (int i = 0; i < 6000 && err.find("connection refused") == std::string::npos; i++) {
    std::this_thread::sleep_for(10ms);
    err = errorText();
  }
  EXPECT_NE(err.find("connection refused"), std::string::npos) << err;
  ASSERT_TRUE(api_->refuseConnections(false).ok());
  // Up to 90 seconds. Nothing in the cluster is edited meanwhile, so recovery of the watches alone
  // must clear the error.
  for (int i = 0; i < 9000 && !err.empty(); i++) {
    std::this_thread::sleep_for(10ms);
    err = errorText();
  }
  EXPECT_EQ(err, "");
  EXPECT_TRUE(alerts_->synced(id_));
  quitApp();
}

}  // namespace
}  // namespace tw
