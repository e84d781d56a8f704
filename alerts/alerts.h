// The alert monitor (its watchers, rules, notifications and tray come with the alerts
// subsystem). Start-up makes it once, binds it fifth and calls start() in the ready
// sequence after the main window is shown.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/clusters.h"
#include "history/timeline.h"
#include "platform/shell/bridge.h"
#include "platform/shell/shell.h"

namespace tw {

class Alerts {
 public:
  Alerts(Clusters& clusters, Timeline& timeline, std::function<void()> show)
      : clusters_(clusters), timeline_(timeline), show_(std::move(show)) {}

  // Broadcasts "alerts:changed" with the state and updates the tray.
  std::function<void(const OrderedJson& state)> publish;
  // Shows a system notification when the shell supports them.
  std::function<void(const Notification& n)> deliver;
  // Registers the shell's notification-click hook.
  std::function<void(std::function<void(std::string id)>)> onNotificationClick;

  // Registers the notification-click handler, then applies the stored watch targets.
  void start();
  // Keeps one watcher per cluster with watch targets.
  void apply();

  // The clusters with a running watcher, sorted.
  std::vector<std::string> watched() const;

  void bindTo(Bridge& b) { b.declare("Alerts"); }

 private:
  void clicked(const std::string& id);

  Clusters& clusters_;
  Timeline& timeline_;
  std::function<void()> show_;
  mutable std::mutex mu_;
  std::vector<std::string> watched_;
};

}  // namespace tw
