// The alert monitor: one runner per watched cluster whose informers feed the alert
// rules and the change recorder of the timeline; the problems kept per cluster, the
// notifications they raise (batched, de-duplicated, paused, muted) and the state
// pushed to the page and the tray.
// Start-up makes it once, binds it fifth and calls start() in the ready sequence after
// the main window is shown.
//
//   alerts.client = [&](const std::string& id) { return typed client of conn(id); };
//   alerts.publish = [&](const OrderedJson& s) { bridge.broadcast("alerts:changed", s); };
//   alerts.start();                        // one runner per cluster with targets
//   alerts.SetWatched(ctx, id, "shop", true);
//
// Lock order: the registry's lock and mu_ are never held together; trayMu_ is taken
// before the registry's lock and never together with mu_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "alerts/rules.h"
#include "core/clusters.h"
#include "history/timeline.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/kube/client.h"
#include "platform/kube/informer.h"
#include "platform/shell/bridge.h"
#include "platform/shell/shell.h"

namespace tw {

// The object the page is asked to open; kind, namespace and name empty for a cluster.
struct OpenRequest {
  std::string cluster, kind, ns, name;
  bool operator==(const OpenRequest&) const = default;
};
void to_json(OrderedJson& j, const OpenRequest& r);

// Everything the monitor knows, as the page and the tray see it.
struct AlertsSnapshot {
  std::vector<WatchTarget> targets;
  std::vector<Alert> alerts;  // not muted; critical first, then newest first
  std::string pausedUntil;    // RFC 3339, local time; "" when not paused
  std::map<std::string, std::string> errors;
  std::vector<std::string> syncing;
};
void to_json(OrderedJson& j, const AlertsSnapshot& s);

class Alerts {
 public:
  Alerts(Clusters& clusters, Timeline& timeline, std::function<void()> show)
      : clusters_(clusters), timeline_(timeline), show_(std::move(show)) {}
  ~Alerts();  // cancels the runners and timers and waits for them
  Alerts(const Alerts&) = delete;
  Alerts& operator=(const Alerts&) = delete;

  // --- made at start-up ------------------------------------------------------------
  // The typed client of a cluster id (through conn of the registry), or its error.
  std::function<Result<kube::ClientPtr>(const std::string& clusterId)> client;
  // Broadcasts "alerts:changed" with the state (the tray is updated beside it).
  std::function<void(const OrderedJson& state)> publish;
  // Broadcasts "open-object" with the request.
  std::function<void(const OrderedJson& request)> broadcastOpen;
  // Whether the system can show notifications, and the raw showing of one.
  std::function<bool()> notificationsSupported;
  std::function<Status(const Notification& n)> notify;
  // The tray icon: created or updated, and removed.
  std::function<Status(const TrayState& t)> setTray;
  std::function<void()> removeTray;
  // The path of the tray's image (a PNG); "" for the shell's default.
  std::string trayIcon;
  // Registers the shell's notification-click hook.
  std::function<void(std::function<void(std::string id)>)> onNotificationClick;
  // Ends the application (the tray's quit item).
  std::function<void()> quit;
  // The resync period of the runners' informers (tests shorten it).
  std::chrono::nanoseconds resync = std::chrono::minutes(10);
  // Time of the alerts, the pause and the timers (tests drive it).
  Clock* clock = &systemClock();
  std::chrono::nanoseconds flushDelay = std::chrono::seconds(2);
  std::chrono::nanoseconds pushDelay = std::chrono::milliseconds(300);

  // Registers the notification-click handler, then applies the stored watch targets.
  void start();
  // Keeps exactly one runner per cluster with watch targets; an opened snapshot gets none.
  void apply();
  // Cancels every runner and timer and waits for their tasks to end.
  void stop();

  // --- bound to the page -----------------------------------------------------------
  Status SetWatched(const CallContext& ctx, const std::string& cluster, const std::string& ns, bool on);
  Result<std::vector<Change>> Changes(const CallContext& ctx, const TimelineQuery& q);
  OrderedJson State(const CallContext& ctx);
  std::optional<OpenRequest> TakePendingOpen(const CallContext& ctx);
  void Pause(const CallContext& ctx, int64_t minutes);
  void Resume(const CallContext& ctx);
  void Mute(const CallContext& ctx, const std::string& id);
  Status TestNotification(const CallContext& ctx);

  // --- shared ------------------------------------------------------------------------
  // Shows a notification on a task of its own; a failure is only logged.
  void showNotification(const Notification& n);
  // The handler of notification clicks.
  void openAlert(const std::string& id);
  // Asks the page to open an object (or only a cluster).
  void open(const std::string& cluster, const std::string& kind, const std::string& ns,
            const std::string& name);

  // The clusters with a runner, sorted.
  std::vector<std::string> watched() const;
  // Whether the cluster's runner finished its first sync (tests).
  bool synced(const std::string& cluster) const;
  // The state as the page gets it.
  AlertsSnapshot snapshot();
  // The tray icon for a state (the menu's actions call back into this monitor).
  TrayState trayFor(const AlertsSnapshot& s);
  // Pushes made so far, and the CPU seconds the informers' alert handlers used
  // (benchmarks).
  int64_t pushes() const;
  double handlerCpu() const { return handlerCpuNs_.load() / 1e9; }

  void bindTo(Bridge& b);

  // A new sorted list without duplicates.
  static std::vector<std::string> sorted(std::vector<std::string> in);
  // "3 CrashLoopBackOff · 2 ErrImagePull": counts per reason in order of appearance.
  static std::string summarize(const std::vector<Alert>& group);

 private:
  struct ClusterWatch {
    std::string id;
    CallContext ctx;
    std::vector<std::string> namespaces;
    std::map<std::string, Alert> alerts;
    bool synced = false;
    std::string err;
  };
  using Runner = std::shared_ptr<ClusterWatch>;

  void run(Runner r);
  void handle(const Runner& r, const std::string& clusterName, kube::Informer& informer,
              const char* kind);
  void replace(const Runner& r, const std::string& prefix, std::vector<Alert> list);
  void setError(const Runner& r, const std::string& text);
  void changed();
  void push();
  void flushQueue();
  void deliver(const Notification& n);
  void updateTray(const AlertsSnapshot& s);
  bool current(const Runner& r) const;  // with mu_ held
  std::set<std::string> snapshotIds();  // takes the registry's lock

  Clusters& clusters_;
  Timeline& timeline_;
  std::function<void()> show_;
  mutable std::mutex mu_;
  std::map<std::string, Runner> runners_;
  SysTime pausedUntil_{};
  std::set<std::string> muted_;
  std::map<std::string, SysTime> notified_;
  std::vector<Alert> queue_;
  std::shared_ptr<void> queueTimer_;
  std::shared_ptr<void> pushTimer_;
  std::optional<OpenRequest> pending_;
  int64_t pushes_ = 0;
  std::atomic<int64_t> handlerCpuNs_{0};
  bool stopped_ = false;
  int running_ = 0;  // run tasks not yet ended
  std::condition_variable runningCv_;

  std::mutex trayMu_;
  bool tray_ = false;  // a tray icon exists
  std::string trayErr_;
};

}  // namespace tw
