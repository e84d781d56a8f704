// One cached connection per cluster id: the way every operation reaches a cluster.
//
//   auto& conns = Connections::install(clusters);   // once, at start-up
//   TW_ASSIGN(ConnPtr c, conns.conn(id));
//   TW_ASSIGN(auto pods, c->dyn->list(ctx, {"", "v1", "pods"}, ns));
//   if (!pods) return Err(friendlyError(pods.error()));
//
// An entry is reused while the fingerprint of its kubeconfig files (path, modification
// time, size) is unchanged, rebuilt otherwise, and dropped by Reconnect and by removing
// the cluster. Building happens under the registry lock; nothing is sent then (exec
// credential plugins run at request time).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/clusters.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/kube/discovery.h"

namespace tw {

struct Conn {
  Cluster cluster;       // as listed when the connection was built
  kube::RestConfig cfg;  // cfg.host is "snapshot" for an opened snapshot
  kube::ClientPtr cs;    // typed access: the same client as dyn
  kube::ClientPtr dyn;
  std::shared_ptr<kube::CachedDiscovery> disc;
  std::shared_ptr<kube::RESTMapper> mapper;
  Source src;
  std::string stamp;
  // Present only for an opened snapshot (its decoded data, owned by the snapshot side).
  std::shared_ptr<const void> snapshot;
  std::string snapshotServerVersion;

  bool isSnapshot() const { return snapshot != nullptr; }
};
using ConnPtr = std::shared_ptr<const Conn>;

struct ClusterStatus {
  bool ok = false;
  std::string version;  // omitted when empty
  std::string error;    // omitted when empty
};
void to_json(OrderedJson& j, const ClusterStatus& s);

// "%s:%d:%d;" per readable file of the source: path, modification time in nanoseconds,
// size; "" when none can be read.
std::string stamp(const Source& s);

// The text with a short hint for common connection failures.
std::string friendlyError(std::string_view text);
inline std::string friendlyError(const Error& e) { return friendlyError(e.text()); }

// The server's gitVersion (the stored one for a snapshot).
Result<std::string> serverVersion(const CallContext& ctx, const Conn& c);

class Connections : public Clusters::ConnectionCache {
 public:
  // The snapshot side: builds the connection of an opened snapshot (load and connect),
  // with the registry lock held. Unset: snapshot clusters cannot connect.
  using SnapshotConnector = std::function<Result<ConnPtr>(
      const Clusters::Locked&, const Source&, const Cluster&, const std::string& stamp)>;
  // The access cache's forget, called with the registry lock held.
  using Forget = std::function<void(const Clusters::Locked&, const std::string& id)>;

  explicit Connections(Clusters& clusters);
  // Puts a new cache into the registry's slot and returns it (it lives as long as the
  // registry).
  static Connections& install(Clusters& clusters);
  // The installed cache, or nullptr.
  static Connections* of(Clusters& clusters, const Clusters::Locked& l);

  Result<ConnPtr> conn(const std::string& id);
  Result<ConnPtr> conn(const Clusters::Locked& l, const std::string& id);

  // Bound to the page.
  ClusterStatus Test(const CallContext& ctx, const std::string& id);
  Status Reconnect(const CallContext& ctx, const std::string& id);

  // Set at start-up, before the first call.
  SnapshotConnector snapshotConn;
  Forget forget;

  void drop(const Clusters::Locked& l, const std::string& id) override;
  std::optional<std::string> contextOf(const Clusters::Locked& l, const std::string& id) override;

 private:
  Clusters& clusters_;
  std::map<std::string, ConnPtr> conns_;  // guarded by the registry lock
};

}  // namespace tw
