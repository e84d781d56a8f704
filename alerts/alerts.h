// The alert monitor: one runner per watched cluster, whose informers feed the change
// recorder of the timeline (and, with the alerts subsystem, the alert rules).
// Start-up makes it once, binds it fifth and calls start() in the ready sequence after
// the main window is shown.
//
//   alerts.client = [&](const std::string& id) { return typed client of conn(id); };
//   alerts.start();                        // one runner per cluster with targets
//   alerts.SetWatched(ctx, id, "shop", true);
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clusters.h"
#include "history/timeline.h"
#include "platform/base/context.h"
#include "platform/kube/client.h"
#include "platform/kube/informer.h"
#include "platform/shell/bridge.h"
#include "platform/shell/shell.h"

namespace tw {

class Alerts {
 public:
  Alerts(Clusters& clusters, Timeline& timeline, std::function<void()> show)
      : clusters_(clusters), timeline_(timeline), show_(std::move(show)) {}
  ~Alerts();  // cancels the runners and waits for them
  Alerts(const Alerts&) = delete;
  Alerts& operator=(const Alerts&) = delete;

  // The typed client of a cluster id (through conn of the registry), or its error.
  std::function<Result<kube::ClientPtr>(const std::string& clusterId)> client;
  // Broadcasts "alerts:changed" with the state and updates the tray.
  std::function<void(const OrderedJson& state)> publish;
  // Shows a system notification when the shell supports them.
  std::function<void(const Notification& n)> deliver;
  // Registers the shell's notification-click hook.
  std::function<void(std::function<void(std::string id)>)> onNotificationClick;
  // The resync period of the runners' informers (tests shorten it).
  std::chrono::nanoseconds resync = std::chrono::minutes(10);

  // Registers the notification-click handler, then applies the stored watch targets.
  void start();
  // Keeps exactly one runner per cluster with watch targets.
  void apply();
  // Cancels every runner and waits for their tasks to end.
  void stop();

  // Bound to the page.
  Status SetWatched(const CallContext& ctx, const std::string& cluster, const std::string& ns, bool on);
  Result<std::vector<Change>> Changes(const CallContext& ctx, const TimelineQuery& q);
  OrderedJson State(const CallContext& ctx);
  std::optional<OrderedJson> TakePendingOpen(const CallContext& ctx);

  // The clusters with a runner, sorted.
  std::vector<std::string> watched() const;
  // Whether the cluster's runner finished its first sync (tests).
  bool synced(const std::string& cluster) const;

  void bindTo(Bridge& b);

  // A new sorted list without duplicates.
  static std::vector<std::string> sorted(std::vector<std::string> in);

 private:
  struct ClusterWatch {
    std::string id;
    CallContext ctx;
    std::vector<std::string> namespaces;
    bool synced = false;
    std::string err;
  };
  using Runner = std::shared_ptr<ClusterWatch>;

  void run(Runner r);
  void handle(const Runner& r, kube::Informer& informer);
  void setError(const Runner& r, const std::string& text);
  void changed();
  bool current(const Runner& r) const;  // with mu_ held
  OrderedJson state();
  void clicked(const std::string& id);

  Clusters& clusters_;
  Timeline& timeline_;
  std::function<void()> show_;
  mutable std::mutex mu_;
  std::map<std::string, Runner> runners_;
  int running_ = 0;  // run tasks not yet ended
  std::condition_variable runningCv_;
};

}  // namespace tw
