// The plugin manager: installed plugins (unpacked packages in the data folder's
// "plugins" folder) and plugins in development (folders on the user's disk, watched so
// the page reloads them), their switches and settings, installation from archives and
// addresses, the plugin registry (a signed index of packed plugins, browsed and
// installed from; plugins/publisher writes it), and `tarnwick://plugins/...` links.
// Start-up makes it ninth, calls init() in the ready sequence and hands it the links.
//
//   Plugins plugins(clusters, defaultRegistry(), show);
//   plugins.setShell(&shell);
//   plugins.publishChanged = [&](const std::string& id) { bridge.broadcast("plugins:changed", id); };
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clusters.h"
#include "platform/shell/bridge.h"
#include "platform/shell/shell.h"

namespace tw {

struct Registry {
  std::string url;  // without a trailing "/"
  std::string key;  // the Ed25519 public key's 32 bytes; empty when it did not decode
};

// TARNWICK_PLUGIN_REGISTRY / TARNWICK_PLUGIN_REGISTRY_PUBLIC_KEY when set and not empty,
// else the built-in ones.
Registry defaultRegistry();

// One row of the registry's catalogue.
struct CatalogPlugin {
  std::string id;
  std::string name;
  std::string description;  // written when not empty, as are author, homepage, license,
  std::string author;       // keywords, features, icon and installed
  std::string homepage;
  std::string license;
  std::vector<std::string> keywords;
  std::vector<std::string> features;
  std::string icon;     // the icon's full address
  std::string version;  // the newest version this application can run, or ""
  std::string latest;
  std::string engine;  // the newest version's range
  int64_t size = 0;
  std::string published;
  bool hasReadme = false;
  std::string installed;  // the version of the installed copy from the plugins folder
};
void to_json(OrderedJson& j, const CatalogPlugin& p);

// A registry plugin with a newer compatible version than the installed one.
struct PluginUpdate {
  std::string id;
  std::string current;
  std::string latest;
  bool operator==(const PluginUpdate&) const = default;
};
void to_json(OrderedJson& j, const PluginUpdate& u);

// A request to open the plugins page, optionally to install a plugin.
struct PluginsRequest {
  std::string install;
  std::string version;
  bool operator==(const PluginsRequest&) const = default;
};
void to_json(OrderedJson& j, const PluginsRequest& r);  // fields only when not empty

// One plugin as the page sees it.
struct Plugin {
  std::string id;
  std::string name;
  std::string version;
  std::string description;  // written when not empty, as are author, homepage, origin,
  std::string author;       // installedAt, engine and error
  std::string homepage;
  std::string source;  // "installed" or "dev"
  std::string path;
  std::string origin;       // "file:<path>", the https address, or "registry:<id>"
  std::string installedAt;  // RFC 3339, UTC
  std::string engine;       // the range of application versions it needs
  bool enabled = false;
  std::string error;  // why it cannot run; such a plugin is never loaded
};
void to_json(OrderedJson& j, const Plugin& p);

// Package names: lower-case, digits and ._~- with an optional @scope/, under 215 bytes.
bool validPluginName(std::string_view name);
// Complete versions: three numeric parts, an optional leading "v", suffixes ignored.
bool validPluginVersion(std::string_view version);

namespace http {
class Client;
}
namespace pluginindex {
struct Index;
}
class Clock;

class Plugins {
 public:
  Plugins(Clusters& clusters, Registry registry, std::function<void()> show);
  // Stops the development folders' watchers and waits for their tasks.
  ~Plugins();

  // Broadcasts "plugins:open" with the request.
  std::function<void(const PluginsRequest&)> publishOpen;
  // Broadcasts "plugins:changed": a plugin's id, or "" for the whole list.
  std::function<void(const std::string&)> publishChanged;
  // Dialogs, the application's version, the file manager and folder watching.
  void setShell(Shell* shell) { shell_ = shell; }

  // Starts the watchers of plugin folders in development.
  void init();
  // Handles a `tarnwick://plugins/...` link; false when the link is not a plugins link.
  bool openPluginsURL(const std::string& address);
  // Keeps the request for the page to take, shows the window and tells the page.
  void openPage(const PluginsRequest& request);

  // ---- bound to the page
  Result<std::optional<PluginsRequest>> TakePendingOpen(const CallContext& ctx);
  Result<std::vector<Plugin>> List(const CallContext& ctx);
  Result<std::string> Source(const CallContext& ctx, const std::string& id);
  Status SetEnabled(const CallContext& ctx, const std::string& id, bool on);
  Result<Json> Settings(const CallContext& ctx, const std::string& id);
  Status SaveSettings(const CallContext& ctx, const std::string& id, const Json& settings);
  Result<std::optional<Plugin>> InstallFile(const CallContext& ctx);
  Result<Plugin> InstallURL(const CallContext& ctx, const std::string& address, const std::string& checksum);
  Status Uninstall(const CallContext& ctx, const std::string& id);
  Status RevealFolder(const CallContext& ctx);
  Result<std::optional<Plugin>> AddDevFolder(const CallContext& ctx);
  Result<Plugin> LoadDevFolder(const CallContext& ctx, const std::string& path);
  Status RemoveDevFolder(const CallContext& ctx, const std::string& path);
  Result<std::vector<CatalogPlugin>> Catalog(const CallContext& ctx, const std::string& query, bool refresh);
  Result<std::string> Readme(const CallContext& ctx, const std::string& id);
  Result<Plugin> InstallFromRegistry(const CallContext& ctx, const std::string& id, const std::string& version);
  Result<std::vector<PluginUpdate>> CheckUpdates(const CallContext& ctx);

  // ---- for the registry client and tests
  // The bytes at an https address (at most 100 MiB), following https redirects only.
  Result<std::string> download(const CallContext& ctx, const std::string& address);
  // An archive to install: an open file read as a stream, or bytes in memory.
  struct Archive {
    int fd = -1;
    std::string_view bytes;
  };
  // The verified index, cached for 5 minutes unless a refresh is asked for.
  Result<std::shared_ptr<const pluginindex::Index>> readIndex(const CallContext& ctx, bool refresh);
  // The full address of a file the index names.
  Result<std::string> registryFile(const std::string& path);
  // The cache's age is measured on this clock (tests drive it).
  void setClock(Clock* clock) { clock_ = clock; }
  // Unpacks, checks and moves a package into place; `name` picks zip or tar.
  Result<Plugin> install(const Archive& archive, const std::string& name, const std::string& origin,
                         const std::string& expected);
  Plugin read(const std::string& folder, const std::string& source);
  Result<Plugin> find(const std::string& id);
  std::string pluginsDir() const;
  std::string appVersion() const;
  const Registry& registry() const { return registry_; }
  // The development folders with a watcher registered.
  std::vector<std::string> watchedDevDirs() const;
  // Tests make the final move of an installation fail with this.
  std::function<Status(const std::string& from, const std::string& to)> renameHook;

  void bindTo(Bridge& b);

 private:
  struct Watch;
  PluginPrefs prefs(const std::string& id);
  Status updatePrefs(const std::string& id, const std::function<void(PluginPrefs&)>& change);
  std::vector<std::string> devDirs();
  void watch(const std::string& path);
  // download, also over plain http for a registry on this machine.
  Result<std::string> fetch(const CallContext& ctx, const std::string& address, bool loopbackHttp);
  void changed(const std::string& id) {
    if (publishChanged) publishChanged(id);
  }

  Clusters& clusters_;
  Registry registry_;
  std::shared_ptr<http::Client> client_;
  std::string clientError_;
  std::function<void()> show_;
  Shell* shell_ = nullptr;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Watch>> watchers_;
  std::optional<PluginsRequest> pending_;
  std::shared_ptr<const pluginindex::Index> index_;
  std::chrono::steady_clock::time_point indexAt_;
  Clock* clock_;
  std::condition_variable tasksDone_;
  int tasks_ = 0;
};

}  // namespace tw
