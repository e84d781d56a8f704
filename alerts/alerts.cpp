#include "alerts/alerts.h"

#include <algorithm>

namespace tw {

void Alerts::start() {
  if (onNotificationClick) onNotificationClick([this](std::string id) { clicked(id); });
  apply();
}

void Alerts::apply() {
  std::vector<std::string> ids;
  for (const auto& t : clusters_.watchTargets()) ids.push_back(t.cluster);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::lock_guard g(mu_);
  watched_ = std::move(ids);
}

std::vector<std::string> Alerts::watched() const {
  std::lock_guard g(mu_);
  return watched_;
}

void Alerts::clicked(const std::string&) {
  // Opening the alerted object comes with the alert rules; the window at least shows.
  if (show_) show_();
}

}  // namespace tw
