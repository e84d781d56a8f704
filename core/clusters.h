// The cluster registry: the settings file, the cluster sources (kubeconfigs and opened
// snapshots) with their ids, and the operations the page calls on them.
//
//   Clusters clusters(shell.dataDir());          // "" = no data folder: nothing is written
//   clusters.pickFiles = [&](const CallContext& ctx, const OpenDialog& d) { ... };
//   clusters.applyTheme = [&](const std::string& theme) { shell.setTheme(theme); };
//   if (auto st = clusters.init(); !st) logLine("clusters", st.error().text());
//
// One lock, `mu`, guards the settings, the connection cache and the set of opened
// snapshots. It is not re-entrant: code that holds it gets a `Locked` token from
// `lock()` and calls the token-taking functions (`save`, `list`, `clustersOf`,
// `store`, ...); the settings accessors take the lock themselves and so have no token
// parameter. Functions that need the lock cannot be called without a token.
//
//   auto g = clusters.lock();
//   clusters.store(g).runbookDir = dir;
//   return clusters.save(g);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/kube/kubeconfig.h"

namespace tw {

// ---------------------------------------------------------------------------
// Settings records ("clusters.json")

// Sharing with outside agents: "" (not shared), "read" or "write".
using AgentAccess = std::string;
// "light", "dark" or "system"; other stored words read as "system".
using Theme = std::string;

struct ClusterPrefs {
  std::string alias;
  std::string color;
  bool hidden = false;
  bool production = false;
  bool readOnly = false;
  AgentAccess agent;

  bool empty() const {
    return alias.empty() && color.empty() && !hidden && !production && !readOnly &&
           agent.empty();
  }
  bool operator==(const ClusterPrefs&) const = default;
};

struct WatchTarget {
  std::string cluster;
  std::string ns;  // "namespace" in JSON; "" = the whole cluster
  bool operator==(const WatchTarget&) const = default;
};

constexpr int64_t kDefaultAgentPort = 47428;

struct AgentSettings {
  bool enabled = false;
  int64_t port = 0;  // 0 = kDefaultAgentPort
  std::string token;
  bool operator==(const AgentSettings&) const = default;
};

struct AssistantSettings {
  std::string provider, endpoint, deployment, fallback, effort;  // always written
  std::string project, region;                                   // written when set
  bool operator==(const AssistantSettings&) const = default;
};

struct PluginPrefs {
  bool enabled = false;
  Json settings = Json::object();
};

struct ClusterStore {
  std::optional<std::vector<std::string>> files;  // null until first set
  std::map<std::string, ClusterPrefs> prefs;
  std::optional<std::vector<std::string>> order;  // null until first set
  std::string active;
  std::map<std::string, std::string> namespaces;
  Theme theme;
  std::vector<WatchTarget> watch;
  AgentSettings agents;
  AssistantSettings assistant;
  std::string runbookDir;
  std::map<std::string, std::string> lastSeen;  // RFC 3339 UTC
  std::map<std::string, PluginPrefs> plugins;
  std::vector<std::string> pluginDevDirs;
};

// The settings file text: keys in their fixed order, two-space indent, no final newline.
std::string encodeStore(const ClusterStore& s);
// Decodes into `out` key by key in file order: keys match without regard to case,
// unknown keys are ignored; at the first value that does not decode, decoding stops
// (what was decoded before stays) and the error is returned.
Status decodeStore(std::string_view text, ClusterStore& out);

// "light" and "dark" as they are, anything else "system".
Theme themeOf(std::string_view stored);

// ---------------------------------------------------------------------------
// Sources and clusters

// "default", "file", "stored" or "snapshot".
using SourceKind = std::string;

struct Source {
  std::string key;  // "~default", or the file's path
  SourceKind kind;
  std::vector<std::string> files;
  // Shown to users: the default files joined by ";", else the key.
  std::string label() const;
};

struct Cluster {
  std::string id;
  std::string name;
  std::string context;
  std::string server;
  std::string ns;  // "namespace" in JSON
  std::string source;
  SourceKind sourceKind;
  std::string color;  // written only when not empty
  bool hidden = false;
  bool production = false;
  bool readOnly = false;
  AgentAccess agent;
  bool current = false;
};

struct SourceError {
  std::string source;
  std::string error;
};

struct ClusterList {
  std::vector<Cluster> clusters;
  std::vector<SourceError> errors;
};

struct AppState {
  std::string active;
  std::map<std::string, std::string> namespaces;
  Theme theme;
};

struct ManualCluster {
  std::string name;
  std::string server;
  std::string token;
  std::string caData;  // PEM text
  bool insecure = false;
  std::string ns;  // "namespace" in JSON
};

struct KubeconfigCandidate {
  std::string path;
  std::vector<std::string> contexts;  // sorted
};

// A list argument that may be null ("absent").
struct NullableStrings {
  std::optional<std::vector<std::string>> value;
};

// The open-file dialog `PickFiles` asks for; the shell fills in the rest.
struct OpenDialog {
  std::string window;  // the calling window (from the call's context)
  std::string title;
  std::string buttonLabel;
  std::string directory;
  bool multiple = false;
  bool showHidden = false;
};

// 16 lower-case hex characters: the start of SHA-1(key, NUL, context).
std::string clusterID(std::string_view sourceKey, std::string_view context);

// The fixed refusals of `writable`.
const Error& errReadOnly();
const Error& errSnapshot();

// JSON of the records (records in declared order, maps with sorted keys).
void to_json(OrderedJson& j, const ClusterPrefs& p);
void to_json(OrderedJson& j, const Cluster& c);
void to_json(OrderedJson& j, const SourceError& e);
void to_json(OrderedJson& j, const ClusterList& l);
void to_json(OrderedJson& j, const AppState& s);
void to_json(OrderedJson& j, const KubeconfigCandidate& c);
void to_json(OrderedJson& j, const WatchTarget& w);
void to_json(OrderedJson& j, const AgentSettings& a);
void to_json(OrderedJson& j, const AssistantSettings& a);
// Page arguments: absent or null keys keep their defaults, wrong types throw
// nlohmann::json::type_error (the bridge turns that into the call's error).
void from_json(const Json& j, ClusterPrefs& p);
void from_json(const Json& j, ManualCluster& m);
void from_json(const Json& j, NullableStrings& l);
void from_json(const OrderedJson& j, ClusterPrefs& p);
void from_json(const OrderedJson& j, ManualCluster& m);
void from_json(const OrderedJson& j, NullableStrings& l);

// ---------------------------------------------------------------------------
// The registry

struct ClusterHealth;  // core/health.h

class Clusters {
 public:
  // Proof that the caller holds `mu`. Only a Guard makes one.
  class Locked {
   public:
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    friend class Clusters;
    explicit Locked(const Clusters* owner) : owner_(owner) {}
    const Clusters* owner_;
  };

  // Holds `mu` while it lives; converts to the token. Taking it again on the thread
  // that holds it stops the process with a message instead of hanging it.
  class Guard {
   public:
    Guard(Guard&&) = delete;
    ~Guard() { token_.owner_->holder_.store(std::thread::id()); }
    operator const Locked&() const { return token_; }
    const Locked& locked() const { return token_; }

   private:
    friend class Clusters;
    explicit Guard(const Clusters* c) : lk_(c->lockOnce()), token_(c) {
      c->holder_.store(std::this_thread::get_id());
    }
    std::unique_lock<std::mutex> lk_;
    Locked token_;
  };

  // The connection cache (filled in by the connections code). The registry calls it
  // with `mu` held.
  class ConnectionCache {
   public:
    virtual ~ConnectionCache() = default;
    // Drops the cached connection of the id (no-op when none).
    virtual void drop(const Locked&, const std::string& id) = 0;
    // The context name of the cached connection's cluster record, when one is cached.
    virtual std::optional<std::string> contextOf(const Locked&, const std::string& id) = 0;
  };

  // The snapshot side: reads a copied snapshot file into its listed cluster.
  using SnapshotLister = std::function<Result<Cluster>(const Locked&, const Source&)>;
  using FilePicker =
      std::function<Result<std::vector<std::string>>(const CallContext&, const OpenDialog&)>;

  explicit Clusters(std::string dataDir);
  ~Clusters();
  Clusters(const Clusters&) = delete;
  Clusters& operator=(const Clusters&) = delete;

  // Hooks set by start-up (tests set scripted ones) before the first call.
  FilePicker pickFiles;                               // the shell's open dialog
  std::function<void(const std::string&)> applyTheme; // "light", "dark" or "system"
  SnapshotLister snapshotCluster;                     // empty: snapshots list as errors
  Clock* clock = &systemClock();                      // stored kubeconfig names

  // Finds the data folder's layout and reads the settings file. Takes `mu`.
  Status init();

  Guard lock() const { return Guard(this); }

  // ---- under `mu` (the token proves it)
  ClusterStore& store(const Locked& l);
  Status save(const Locked& l);
  // Stores a cluster's preferences; preferences left at their defaults are dropped.
  void putPrefs(const Locked& l, const std::string& id, const ClusterPrefs& p);
  std::vector<Source> sources(const Locked& l);
  Result<kube::Kubeconfig> load(const Locked& l, const Source& s);
  // The same without a copy: unchanged files are not parsed again.
  Result<std::shared_ptr<const kube::Kubeconfig>> loadShared(const Locked& l, const Source& s);
  struct Listing {
    std::vector<Cluster> clusters;
    std::vector<SourceError> errors;
    std::map<std::string, Source> sourceOf;  // cluster id → source
  };
  Listing list(const Locked& l);
  std::vector<Cluster> clustersOf(const Locked& l, const std::string& sourceKey);
  Result<std::vector<Cluster>> addStored(const Locked& l, const std::string& name,
                                         const kube::Kubeconfig& cfg);
  void setConnections(const Locked& l, std::unique_ptr<ConnectionCache> cache);
  ConnectionCache* connections(const Locked& l);
  const std::set<std::string>& snapshots(const Locked& l);

  // ---- without `mu` held (each takes it)
  const std::string& dir() const { return dir_; }  // "" = no data folder
  std::string storePath() const;
  std::string snapshotsDir() const;
  std::string kubeconfigsDir() const;
  std::vector<std::string> defaultFiles() const;

  void seen(const std::string& id, SysTime t);
  AgentSettings agentSettings();
  Status setAgentSettings(const AgentSettings& s);
  AssistantSettings assistantSettings();
  Status setAssistantSettings(const AssistantSettings& s);
  AgentAccess agentAccess(const std::string& id);
  Status setAgentAccess(const std::string& id, const AgentAccess& access);
  std::vector<WatchTarget> watchTargets();
  Status setWatched(const std::string& id, const std::string& ns, bool on);
  std::string name(const std::string& id);
  Status writable(const std::string& id);

  // ---- bound to the page
  Result<ClusterList> List(const CallContext& ctx);
  Result<AppState> State(const CallContext& ctx);
  Status SetTheme(const CallContext& ctx, const std::string& theme);
  Status SetActive(const CallContext& ctx, const std::string& id);
  Status SetNamespace(const CallContext& ctx, const std::string& id, const std::string& ns);
  Status Update(const CallContext& ctx, const std::string& id, const ClusterPrefs& prefs);
  Status SetHidden(const CallContext& ctx, const std::string& id, bool hidden);
  Status Reorder(const CallContext& ctx, const NullableStrings& ids);
  Status Remove(const CallContext& ctx, const std::string& id);
  Result<std::vector<Cluster>> PickFiles(const CallContext& ctx);
  Result<std::vector<Cluster>> AddFile(const CallContext& ctx, const std::string& path);
  Result<std::vector<Cluster>> AddKubeconfig(const CallContext& ctx, const std::string& name,
                                             const std::string& text);
  Result<std::vector<Cluster>> AddManual(const CallContext& ctx, const ManualCluster& m);
  Result<std::vector<KubeconfigCandidate>> Discover(const CallContext& ctx);
  // The kubeconfig health check (health.cpp): under `mu` for its whole run.
  std::vector<ClusterHealth> Health(const CallContext& ctx);
  std::vector<ClusterHealth> health(const Locked& l, SysTime now);

 private:
  void check(const Locked& l) const;
  void applyThemeOf(const std::string& stored);
  Status removeStored(const Locked& l, const Source& src, const Cluster& c);

  struct FileCache;

  std::unique_lock<std::mutex> lockOnce() const;

  mutable std::mutex mu_;
  mutable std::atomic<std::thread::id> holder_{};
  const std::string dir_;
  std::unique_ptr<FileCache> files_;  // parsed kubeconfigs of the last listings
  bool loaded_ = false;  // the settings file was read or found absent
  ClusterStore store_;
  std::unique_ptr<ConnectionCache> conns_;
  std::set<std::string> snapshots_;
};

}  // namespace tw
