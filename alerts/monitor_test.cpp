// The monitor's rules, notifications, state pushes and tray against the fake API server:
// real informers and kubectl changing pod status; the monitor's own time is a manual
// clock, so flushes and pushes happen exactly when the test moves it on.
#include <atomic>

#include "alerts/alerts.h"
#include "core/kube_testing.h"
#include "history/snapshots.h"
#include "testing/eventually.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing_kube::KubeTest;

// Fixture in which a real Alerts works against the fake cluster while its outputs are replaced by
// recorders guarded by mu_. Two kinds of time are in play: informer events arrive in real time, so
// tests poll for them, while flushes and pushes wait for clock_. A test therefore changes a pod,
// calls waitAlerts until the monitor has seen it, and only then advances the clock. Advancing
// earlier could flush before the alert is queued.
class MonitorTest : public KubeTest {
 protected:
  void SetUp() override {
    KubeTest::SetUp();
    timeline_ = std::make_unique<Timeline>();
    ASSERT_TRUE(timeline_->init(root_ + "/data/Tarnwick").ok());
    // The callback counts how often the monitor asks for the window, which the click test compares
    // before and after each call.
    alerts_ = std::make_unique<Alerts>(*clusters_, *timeline_, [this] { shown_++; });
    alerts_->clock = clock_.get();
    // Clients are looked up by cluster id when asked for, so a test can wrap this hook to see
    // which clusters the monitor connects to.
    alerts_->client = [this](const std::string& id) -> Result<kube::ClientPtr> {
      TW_ASSIGN(auto c, conns_->conn(id));
      return c->cs;
    };
    alerts_->notificationsSupported = [this] { return supported_.load(); };
    // Notifications are shown on the monitor's own tasks, so the recorder takes mu_, and tests
    // must hold it too when they read notes_.
    alerts_->notify = [this](const Notification& n) {
      std::lock_guard g(mu_);
      notes_.push_back(n);
      return Status(Ok());
    };
    alerts_->publish = [this](const OrderedJson& s) {
      std::lock_guard g(mu_);
      published_.push_back(s);
    };
    alerts_->broadcastOpen = [this](const OrderedJson& r) {
      std::lock_guard g(mu_);
      opened_.push_back(r);
    };
    // An engaged tray_ means a tray is showing. removeTray empties it again, so tests can tell a
    // healthy tray from no tray.
    alerts_->setTray = [this](const TrayState& t) {
      std::lock_guard g(mu_);
      tray_ = t;
      return Status(Ok());
    };
    alerts_->removeTray = [this] {
      std::lock_guard g(mu_);
      tray_.reset();
    };
    name_ = clusters_->name(id_);
  }
  // The monitor goes first because it uses the timeline and the registry that the snapshots are
  // hooked into. The base fixture goes last, as it holds the clusters, connections and clock the
  // others refer to.
  void TearDown() override {
    alerts_.reset();
    snaps_.reset();
    timeline_.reset();
    KubeTest::TearDown();
  }

  // The name and namespace are pasted into the JSON unescaped, so they must not contain quotes or
  // backslashes.
  void pod(const std::string& name, const std::string& ns = "shop") {
    create(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")" + name + R"(","namespace":")" + ns +
           R"("},"spec":{"containers":[{"name":"app","image":"nginx"}]}})");
  }
  // Puts the pod's container app into the waiting reason through the status subresource.
  void wait(const std::string& name, const std::string& reason, const std::string& ns = "shop") {
    // No lastState is given, so a CrashLoopBackOff set here takes its message from the waiting
    // state and not from an exit code.
    Json status = {{"status",
                    {{"phase", "Running"},
                     {"containerStatuses",
                      {{{"name", "app"},
                        {"restartCount", 3},
                        {"state", {{"waiting", {{"reason", reason}, {"message", "back-off <b>x</b>"}}}}}}}}}}};
    auto r = cluster().patchSubresource({"", "v1", "pods"}, ns, name, "status", "merge", status);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  // A merge patch replaces arrays whole, so the new containerStatuses entry drops the waiting
  // state that wait() left behind, and the pod's alert resolves.
  void running(const std::string& name) {
    Json status = {{"status",
                    {{"phase", "Running"},
                     {"containerStatuses", {{{"name", "app"}, {"state", {{"running", Json::object()}}}}}}}}};
    ASSERT_TRUE(cluster().patchSubresource({"", "v1", "pods"}, "shop", name, "status", "merge", status).ok());
  }
  // Returns only after the first sync. Problems already present then are merely shown, while
  // changes made after this call count as new and may be notified.
  void watch(const std::string& ns = "shop") {
    ASSERT_TRUE(alerts_->SetWatched(ctx, id_, ns, true).ok());
    eventually([&] { return alerts_->synced(id_); });
    ASSERT_TRUE(alerts_->synced(id_));
  }
  // Waits (bounded) until the monitor holds n alerts.
  AlertsSnapshot waitAlerts(size_t n) {
    AlertsSnapshot s;
    // Up to 1000 polls of 10 ms, about 10 seconds of real time. The manual clock plays no part
    // here.
    for (int i = 0; i < 1000; i++) {
      s = alerts_->snapshot();
      if (s.alerts.size() == n) break;
      std::this_thread::sleep_for(10ms);
    }
    // A plain expectation, so on a timeout the failure is recorded and the caller still gets the
    // last snapshot.
    EXPECT_EQ(s.alerts.size(), n);
    return s;
  }
  // Shown notifications, after the ones being shown on their tasks arrived.
  std::vector<Notification> notes(size_t atLeast) {
    // Waits at most about 3 seconds. With atLeast 0 the loop ends at once and only the 50 ms pause
    // below gives an unwanted notification time to arrive.
    for (int i = 0; i < 300; i++) {
      {
        // The lock is released before each sleep, otherwise the notify recorder could not append
        // in the meantime.
        std::lock_guard g(mu_);
        if (notes_.size() >= atLeast) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(50ms);  // nothing more on its way
    std::lock_guard g(mu_);
    return notes_;
  }
  size_t published() {
    std::lock_guard g(mu_);
    return published_.size();
  }

  std::unique_ptr<Timeline> timeline_;
  std::unique_ptr<Snapshots> snaps_;  // hooked into the registry: goes after alerts_
  std::unique_ptr<Alerts> alerts_;
  std::string name_;
  // Atomic because the monitor may read it from its own threads while a test flips it.
  std::atomic<bool> supported_{true};
  std::atomic<int> shown_{0};
  std::mutex mu_;
  std::vector<Notification> notes_;
  std::vector<OrderedJson> published_, opened_;
  std::optional<TrayState> tray_;
};

TEST_F(MonitorTest, ACrashLoopAfterTheFirstSyncIsNotifiedOnce) {
  // This pod fails before the watch starts, so it belongs to the first list. The pod web is
  // healthy then and breaks later, which makes it the one to notify.
  pod("old");
  wait("old", "ErrImagePull");
  pod("web");
  watch();
  // Problems of the first list are shown, never notified.
  auto s = waitAlerts(1);
  EXPECT_EQ(s.alerts[0].id, id_ + "|Pod|shop|old|app|ErrImagePull");
  // The last termination has exit code 1 and no reason, so the rule writes "exited with code 1
  // (Error), 2 restarts" and ignores the waiting message "back-off".
  ASSERT_EQ(kubectl("patch pod web -n shop --subresource=status --type=merge -p "
                    "'{\"status\":{\"phase\":\"Running\",\"containerStatuses\":[{\"name\":\"app\",\"restartCount\":2,"
                    "\"state\":{\"waiting\":{\"reason\":\"CrashLoopBackOff\",\"message\":\"back-off\"}},"
                    "\"lastState\":{\"terminated\":{\"exitCode\":1}}}]}}'")
                .rc,
            0);
  s = waitAlerts(2);
  // Moves past the delay during which new alerts are collected. The alert is already in the
  // monitor, so this flush includes it.
  clock_->advance(2s);
  auto got = notes(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, id_ + "|Pod|shop|web|app|CrashLoopBackOff");
  EXPECT_EQ(got[0].title, name_ + " · CrashLoopBackOff");
  EXPECT_EQ(got[0].body, "Pod shop/web\ncontainer app exited with code 1 (Error), 2 restarts");
  EXPECT_EQ(got[0].group, id_);

  // The same problem again, message unchanged: nothing new.
  wait("old", "ErrImagePull");
  clock_->advance(2s);
  // The recorder is never cleared, so the total staying at 1 shows that the repeated status added
  // nothing.
  EXPECT_EQ(notes(1).size(), 1u);

  // Deleting the pod takes its alerts away.
  ASSERT_EQ(kubectl("delete pod web -n shop --wait=false").rc, 0);
  s = waitAlerts(1);
  EXPECT_EQ(s.alerts[0].name, "old");
}

// A snapshot is no live cluster: its target stays (it opens the stored changes to the
// history views), but no runner starts on it, and its frozen failures are no problems.
TEST_F(MonitorTest, AnOpenedSnapshotGetsNoRunnerAndRaisesNoAlerts) {
  // The pod must be failing before the export, so that the snapshot file holds the failure too.
  pod("web");
  wait("web", "CrashLoopBackOff");
  snaps_ = std::make_unique<Snapshots>(*clusters_, *conns_, timeline_.get());
  const std::string file = root_ + "/shop.tarnwick";
  // Answers the save dialog with a fixed path, so the export runs without a user.
  snaps_->saveDialog = [file](const CallContext&, const SaveDialogOptions&) -> Result<std::string> { return file; };
  snaps_->install();
  auto exported = snaps_->ExportSnapshot(ctx, id_, "shop", {});
  ASSERT_TRUE(exported) << exported.error().text();
  auto snap = snaps_->addSnapshot(file);
  ASSERT_TRUE(snap) << snap.error().text();
  auto asked = std::make_shared<std::vector<std::string>>();  // outlives the test's body
  // The old hook is copied before it is replaced. The wrapper calls this copy, since calling
  // alerts_->client would call the wrapper itself again.
  auto live = alerts_->client;
  alerts_->client = [this, asked, live](const std::string& id) {
    {
      std::lock_guard g(mu_);
      asked->push_back(id);
    }
    return live(id);
  };

  // Watching a snapshot succeeds and is remembered as a target, yet watched() stays empty because
  // no runner starts for it.
  ASSERT_TRUE(alerts_->SetWatched(ctx, snap->id, "shop", true).ok());
  EXPECT_TRUE(alerts_->watched().empty());
  watch();
  AlertsSnapshot s = waitAlerts(1);
  EXPECT_EQ(s.alerts[0].cluster, id_);
  EXPECT_EQ(alerts_->watched(), std::vector<std::string>{id_});
  EXPECT_TRUE(s.syncing.empty());
  EXPECT_TRUE(s.errors.empty());
  // Both targets are listed, though only the live cluster has a runner and an alert.
  ASSERT_EQ(s.targets.size(), 2u);
  EXPECT_EQ(s.targets[0].cluster, snap->id);
  {
    std::lock_guard g(mu_);
    // One entry in all: the client was asked for the live cluster once and for the snapshot not at
    // all.
    EXPECT_EQ(*asked, std::vector<std::string>{id_});
  }

  // The live pod recovers: nothing is left, though the snapshot still holds the failure.
  running("web");
  s = waitAlerts(0);
  clock_->advance(300ms);
  // Taken only after the clock has moved, because the push triggered by the advance locks mu_ in
  // its own callbacks.
  std::lock_guard g(mu_);
  // The tray stays while there are targets, even with no alert left. Its empty title and first
  // menu line then say that all is well.
  ASSERT_TRUE(tray_);
  EXPECT_EQ(tray_->title, "");
  ASSERT_FALSE(tray_->menu.empty());
  EXPECT_EQ(tray_->menu[0].label, "All watched namespaces are healthy");
}

TEST_F(MonitorTest, ABurstFoldsIntoOneSummaryAndTheTrayShowsEight) {
  for (int i = 0; i < 20; i++) pod("p" + std::to_string(i));
  watch();
  // Pods 0 to 14 crash and 15 to 19 fail to pull, which gives the 15 and 5 of the summary body.
  for (int i = 0; i < 20; i++) wait("p" + std::to_string(i), i < 15 ? "CrashLoopBackOff" : "ErrImagePull");
  auto s = waitAlerts(20);
  clock_->advance(2s);
  auto got = notes(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "summary|" + id_);
  EXPECT_EQ(got[0].title, name_ + ": 20 new problems");
  EXPECT_EQ(got[0].body, "15 CrashLoopBackOff · 5 ErrImagePull");

  // Builds the tray directly from the given snapshot, so no push has to happen first.
  TrayState t = alerts_->trayFor(s);
  EXPECT_EQ(t.title, "20");
  EXPECT_EQ(t.tooltip, "Tarnwick: 20 problems");
  ASSERT_GE(t.menu.size(), 9u);
  // Searching backwards from position 0 is a prefix test. The full pod name is left open, as the
  // test does not rely on which of the 20 comes first.
  EXPECT_EQ(t.menu[0].label.rfind("🔴 shop/p", 0), 0u);
  // Items 0 to 7 are alerts, so 20 - 8 = 12 remain for the line at index 8.
  EXPECT_EQ(t.menu[8].label, "12 more…");
  EXPECT_TRUE(t.menu[9].separator);
  EXPECT_EQ(t.menu[10].label, "Watching 1");
  ASSERT_EQ(t.menu[10].submenu.size(), 1u);
  EXPECT_EQ(t.menu[10].submenu[0].label, name_ + " · shop");
  EXPECT_EQ(t.menu[11].label, "Pause notifications for 1 hour");
  EXPECT_TRUE(t.menu[12].separator);
  EXPECT_EQ(t.menu[13].label, "Open Tarnwick");
  EXPECT_EQ(t.menu[14].role, "quit");

  // A tray alert item opens its object.
  t.menu[0].action();
  auto req = alerts_->TakePendingOpen(ctx);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->kind, "Pod");
  EXPECT_EQ(req->ns, "shop");
  // Taking the request clears it, so the second call finds none and the same object is not opened
  // twice.
  EXPECT_FALSE(alerts_->TakePendingOpen(ctx));
}

TEST_F(MonitorTest, PauseMuteAndRecentNotificationsHoldBack) {
  for (auto n : {"a", "b"}) pod(n);
  watch();
  alerts_->Pause(ctx, 60);
  EXPECT_FALSE(alerts_->snapshot().pausedUntil.empty());
  wait("a", "CrashLoopBackOff");
  waitAlerts(1);
  clock_->advance(2s);
  EXPECT_TRUE(notes(0).empty());
  // Not notified after the pause either.
  alerts_->Resume(ctx);
  EXPECT_EQ(alerts_->snapshot().pausedUntil, "");
  // An alert that arrived during the pause is dropped, not kept for later: the flush after Resume
  // shows nothing.
  clock_->advance(2s);
  EXPECT_TRUE(notes(0).empty());

  // A muted alert still queued is not notified, and is left out of the state.
  wait("b", "ErrImagePull");
  // Waits until the alert is known before muting it, so the mute meets an alert that is queued but
  // not yet flushed.
  waitAlerts(2);
  alerts_->Mute(ctx, id_ + "|Pod|shop|b|app|ErrImagePull");
  clock_->advance(2s);
  EXPECT_TRUE(notes(0).empty());
  auto s = alerts_->snapshot();
  ASSERT_EQ(s.alerts.size(), 1u);
  EXPECT_EQ(s.alerts[0].name, "a");

  // It resolves (the mute is forgotten) and returns 10 minutes later: notified, once.
  running("b");
  waitAlerts(1);
  wait("b", "ErrImagePull");
  waitAlerts(2);
  clock_->advance(2s);
  ASSERT_EQ(notes(1).size(), 1u);
  running("b");
  waitAlerts(1);
  // The same id comes back about 10 minutes after its notification. That is too soon to notify
  // again, so the total stays at 1.
  clock_->advance(10min);
  wait("b", "ErrImagePull");
  waitAlerts(2);
  clock_->advance(2s);
  EXPECT_EQ(notes(1).size(), 1u);
  running("b");
  waitAlerts(1);
  // Another 20 minutes put the return about 30 minutes after the first notification, and now the
  // total rises to 2.
  clock_->advance(20min);
  wait("b", "ErrImagePull");
  waitAlerts(2);
  clock_->advance(2s);
  EXPECT_EQ(notes(2).size(), 2u);
}

TEST_F(MonitorTest, PushesAreCoalescedAndTheTrayFollowsTheTargets) {
  for (int i = 0; i < 5; i++) pod("p" + std::to_string(i));
  watch();
  // Lets the pushes caused by the watch itself go out first, so the count taken next is a settled
  // baseline.
  clock_->advance(300ms);
  const size_t before = published();
  ASSERT_GE(before, 1u);
  for (int i = 0; i < 5; i++) wait("p" + std::to_string(i), "CrashLoopBackOff");
  waitAlerts(5);
  EXPECT_EQ(published(), before);  // nothing before the period ends
  clock_->advance(300ms);
  // Five status changes within one period make a single push, and that push carries all five
  // alerts.
  EXPECT_EQ(published(), before + 1);
  {
    std::lock_guard g(mu_);
    EXPECT_EQ(published_.back()["alerts"].size(), 5u);
    ASSERT_TRUE(tray_);
    EXPECT_EQ(tray_->title, "5");
  }
  // Unwatching the only target removes its alerts as well, and with no target left the tray is
  // removed instead of showing a healthy state.
  ASSERT_TRUE(alerts_->SetWatched(ctx, id_, "shop", false).ok());
  clock_->advance(300ms);
  std::lock_guard g(mu_);
  EXPECT_EQ(published_.back()["targets"], OrderedJson::array());
  EXPECT_EQ(published_.back()["alerts"], OrderedJson::array());
  EXPECT_FALSE(tray_);
}

TEST_F(MonitorTest, ClicksOpenObjectsClustersOrOnlyTheWindow) {
  struct Case {
    std::string id;
    std::optional<OpenRequest> want;
  };
  // An alert id leads to its object, with an empty namespace for a node. A summary id leads to the
  // cluster alone. Other ids, the empty one included, leave no request and only show the window.
  const std::vector<Case> cases = {
      {id_ + "|Pod|shop|web|app|CrashLoopBackOff", OpenRequest{id_, "Pod", "shop", "web"}},
      {id_ + "|Node||node-2||NotReady", OpenRequest{id_, "Node", "", "node-2"}},
      {"summary|" + id_, OpenRequest{id_, "", "", ""}},
      {"agent|17", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const int shown = shown_;
    alerts_->openAlert(c.id);
    EXPECT_EQ(shown_, shown + 1);
    // Also empties the pending request, so a case that expects none cannot pick up the one before
    // it.
    EXPECT_EQ(alerts_->TakePendingOpen(ctx), c.want);
  }
  std::lock_guard g(mu_);
  // Three of the five cases name something to open, so only those are broadcast.
  ASSERT_EQ(opened_.size(), 3u);
  EXPECT_EQ(dump(opened_[0]), R"({"cluster":")" + id_ + R"(","kind":"Pod","namespace":"shop","name":"web"})");
}

TEST_F(MonitorTest, TestNotificationAndUnsupportedSystems) {
  ASSERT_TRUE(alerts_->TestNotification(ctx).ok());
  auto got = notes(1);
  ASSERT_EQ(got.size(), 1u);
  // With an empty id, a click on the test notification opens only the window.
  EXPECT_EQ(got[0].id, "");
  EXPECT_EQ(got[0].title, "Tarnwick notifications are on");
  supported_ = false;
  auto st = alerts_->TestNotification(ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "this build cannot show notifications");
  // Alert notifications are dropped without a word.
  pod("a");
  watch();
  wait("a", "CrashLoopBackOff");
  waitAlerts(1);
  clock_->advance(2s);
  // The one recorded notification is still the test one from the start. waitAlerts has shown that
  // the alert itself exists, so only its notification was dropped.
  EXPECT_EQ(notes(1).size(), 1u);
}

TEST(AlertsSummary, CountsPerReasonInOrder) {
  auto a = [](const char* reason) {
    Alert x;
    x.reason = reason;
    return x;
  };
  // The reasons alternate in the input, so equal ones must be counted across the whole list and
  // not just in adjacent runs.
  EXPECT_EQ(Alerts::summarize({a("CrashLoopBackOff"), a("ErrImagePull"), a("CrashLoopBackOff"), a("ErrImagePull"),
                               a("CrashLoopBackOff")}),
            "3 CrashLoopBackOff · 2 ErrImagePull");
}

}  // namespace
}  // namespace tw
