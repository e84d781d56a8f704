// The plugin manager (installation, the registry index and development folders come
// with the plugins subsystem). Start-up makes it ninth, calls init() in the ready
// sequence and hands it `tarnwick://plugins/...` links.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clusters.h"
#include "platform/shell/bridge.h"

namespace tw {

struct Registry {
  std::string url;  // without a trailing "/"
  std::string key;  // the Ed25519 public key's 32 bytes; empty when it did not decode
};

// TARNWICK_PLUGIN_REGISTRY / TARNWICK_PLUGIN_REGISTRY_PUBLIC_KEY, else the built-in ones.
Registry defaultRegistry();

// A request to open the plugins page, optionally to install a plugin.
struct PluginsRequest {
  std::string install;
  std::string version;
  bool operator==(const PluginsRequest&) const = default;
};
void to_json(OrderedJson& j, const PluginsRequest& r);  // fields only when not empty

// Package names: lower-case, digits and ._~- with an optional @scope/, under 215 bytes.
bool validPluginName(std::string_view name);
// Complete versions: three numeric parts, an optional leading "v", suffixes ignored.
bool validPluginVersion(std::string_view version);

class Plugins {
 public:
  Plugins(Clusters& clusters, Registry registry, std::function<void()> show)
      : clusters_(clusters), registry_(std::move(registry)), show_(std::move(show)) {}

  // Broadcasts "plugins:open" with the request.
  std::function<void(const PluginsRequest&)> publishOpen;

  // Starts the watchers of plugin folders in development.
  void init();
  // Handles a `tarnwick://plugins/...` link; false when the link is not a plugins link.
  bool openPluginsURL(const std::string& address);
  // Keeps the request for the page to take, shows the window and tells the page.
  void openPage(const PluginsRequest& request);

  // Bound to the page: the pending request (and clears it), or null.
  Result<std::optional<PluginsRequest>> TakePendingOpen(const CallContext& ctx);

  const Registry& registry() const { return registry_; }
  std::vector<std::string> watchedDevDirs() const;
  void bindTo(Bridge& b) { b.bind("Plugins.TakePendingOpen", &Plugins::TakePendingOpen, this); }

 private:
  Clusters& clusters_;
  Registry registry_;
  std::function<void()> show_;
  mutable std::mutex mu_;
  std::optional<PluginsRequest> pending_;
  std::vector<std::string> devDirs_;
};

}  // namespace tw
