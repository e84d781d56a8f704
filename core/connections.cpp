/*
 * Hands out one built connection per cluster id and checks the files behind it on each request. A
 * lookup that misses goes from the registry's listing to the source, its kubeconfig, a client
 * configuration and then the client with its discovery and mapper. Test adds a version request on
 * top of this, while Reconnect only erases, leaving the rebuild to the next lookup. The map is
 * shared under the registry lock: a method either takes the lock itself or demands proof of it as
 * a Locked argument.
 */
#include "core/connections.h"

#include <sys/stat.h>

#include "platform/kube/rest.h"

namespace tw {

void to_json(OrderedJson& j, const ClusterStatus& s) {
  j = OrderedJson::object();
  j["ok"] = s.ok;
  if (!s.version.empty()) j["version"] = s.version;
  if (!s.error.empty()) j["error"] = s.error;
}

std::string stamp(const Source& s) {
  std::string out;
  for (const auto& path : s.files) {
    struct stat st;
    // Skipping a missing file still lets it count: when it appears, its part is added and the
    // fingerprint changes.
    if (::stat(path.c_str(), &st) != 0) continue;
    int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out += path + ":" + std::to_string(ns) + ":" + std::to_string(static_cast<int64_t>(st.st_size)) + ";";
  }
  return out;
}

std::string friendlyError(std::string_view text) {
  std::string t(text);
  auto has = [&](const char* s) { return t.find(s) != std::string::npos; };
  // The first matching rule wins, so an x509 message that also mentions an i/o timeout gets the
  // certificate hint.
  if (has("executable") && has("not found"))
    return t + " \u2014 install the credential plugin, or make sure it is on the PATH of your login shell";
  if (has("x509")) return t + " \u2014 the cluster's certificate is not trusted";
  if (has("connection refused") || has("no such host") || has("i/o timeout") ||
      has("context deadline exceeded"))
    return t + " \u2014 the API server cannot be reached";
  return t;
}

Result<std::string> serverVersion(const CallContext& ctx, const Conn& c) {
  if (c.isSnapshot()) return c.snapshotServerVersion;
  if (!c.cs) return Err("the connection has no client");
  TW_ASSIGN(auto v, c.cs->serverVersion(ctx));
  return v.gitVersion;
}

Connections::Connections(Clusters& clusters) : clusters_(clusters) {}

Connections& Connections::install(Clusters& clusters) {
  auto owned = std::make_unique<Connections>(clusters);
  // Taken before the move, which leaves owned empty.
  Connections& ref = *owned;
  auto g = clusters.lock();
  clusters.setConnections(g, std::move(owned));
  return ref;
}

Connections* Connections::of(Clusters& clusters, const Clusters::Locked& l) {
  // Gives nullptr for an empty slot and also for a cache of another type.
  return dynamic_cast<Connections*>(clusters.connections(l));
}

Result<ConnPtr> Connections::conn(const std::string& id) {
  auto g = clusters_.lock();
  return conn(g, id);
}

Result<ConnPtr> Connections::conn(const Clusters::Locked& l, const std::string& id) {
  // A changed fingerprint falls through to a rebuild without erasing the entry. If the rebuild
  // fails, the old entry stays and contextOf can still answer from it.
  if (auto it = conns_.find(id); it != conns_.end()) {
    if (stamp(it->second->src) == it->second->stamp) return it->second;
  }
  auto listing = clusters_.list(l);
  auto srcIt = listing.sourceOf.find(id);
  if (srcIt == listing.sourceOf.end())
    return Err("this cluster is no longer in its kubeconfig");
  const Source src = srcIt->second;
  // Taken before the kubeconfig is loaded, so a write during the load leaves an outdated
  // fingerprint and the next lookup rebuilds.
  std::string fp = stamp(src);
  Cluster cluster;
  for (const auto& c : listing.clusters)
    if (c.id == id) cluster = c;

  if (src.kind == "snapshot") {
    if (!snapshotConn) return Err("snapshots cannot be opened here");
    TW_ASSIGN(ConnPtr c, snapshotConn(l, src, cluster, fp));
    conns_[id] = c;
    return c;
  }

  TW_ASSIGN(auto kc, clusters_.load(l, src));
  TW_ASSIGN(auto cfg, kube::configFromKubeconfig(kc, cluster.context));
  cfg.qps = 50;
  cfg.burst = 100;
  cfg.userAgent = "tarnwick/" + kube::defaultUserAgent();
  TW_ASSIGN(auto client, kube::RestClient::create(cfg));
  auto c = std::make_shared<Conn>();
  c->cluster = cluster;
  c->cfg = cfg;
  c->cs = client;
  c->dyn = client;
  c->disc = std::make_shared<kube::CachedDiscovery>(client);
  c->mapper = std::make_shared<kube::RESTMapper>(c->disc);
  c->src = src;
  c->stamp = fp;
  // Reached only when every step succeeded, so failures are not cached. Callers that hold the
  // replaced connection keep it alive through their own pointer.
  conns_[id] = c;
  return ConnPtr(c);
}

ClusterStatus Connections::Test(const CallContext& ctx, const std::string& id) {
  ClusterStatus st;
  // This overload releases the registry lock on return, so the request below does not hold up
  // other users of the registry.
  auto c = conn(id);
  if (!c) {
    st.error = c.error().text();
    return st;
  }
  auto v = serverVersion(ctx.withTimeout(std::chrono::seconds(10)), **c);
  if (!v) {
    st.error = friendlyError(v.error());
    return st;
  }
  // Only a server that answered counts as seen.
  clusters_.seen(id, clusters_.clock->now());
  st.ok = true;
  st.version = *v;
  return st;
}

Status Connections::Reconnect(const CallContext&, const std::string& id) {
  auto g = clusters_.lock();
  conns_.erase(id);
  if (forget) forget(g, id);
  return Ok();
}

void Connections::drop(const Clusters::Locked&, const std::string& id) { conns_.erase(id); }

std::optional<std::string> Connections::contextOf(const Clusters::Locked&, const std::string& id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return std::nullopt;
  return it->second->cluster.context;
}

}  // namespace tw
