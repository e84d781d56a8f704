// MemoryClient: the in-memory cluster behind the client interface.
//
// Snapshots open one read-only over the objects of a file; tests use a writable one
// where a real API server is not needed.
//
//   auto cluster = std::make_shared<MemoryCluster>();
//   ClientPtr client = std::make_shared<MemoryClient>(cluster);
//   auto ro = std::make_shared<MemoryClient>(cluster, MemoryClient::Options{.readOnly = true});
#pragma once

#include <memory>
#include <string>

#include "platform/kube/client.h"
#include "platform/kube/memory.h"

namespace tw::kube {

class MemoryClient : public Client {
 public:
  struct Options {
    bool readOnly = false;  // every change is refused with Forbidden
    std::string user = "admin";  // the user access reviews are answered for
  };
  explicit MemoryClient(std::shared_ptr<MemoryCluster> cluster);
  MemoryClient(std::shared_ptr<MemoryCluster> cluster, Options opts);

  MemoryCluster& cluster() { return *c_; }

  Result<KubeObject> get(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                         std::string_view name, const GetOptions& opts = {}) override;
  Result<ObjectList> list(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                          const ListOptions& opts = {}) override;
  Result<std::unique_ptr<WatchStream>> watch(const CallContext& ctx, const GVR& gvr,
                                             std::string_view ns,
                                             const WatchOptions& opts = {}) override;
  Result<KubeObject> create(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                            const Json& object, const WriteOptions& opts = {}) override;
  Result<KubeObject> update(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                            const Json& object, const WriteOptions& opts = {}) override;
  Result<KubeObject> mergePatch(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                                std::string_view name, std::string_view patch,
                                const WriteOptions& opts = {}) override;
  Result<KubeObject> apply(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                           std::string_view name, std::string_view object,
                           const ApplyOptions& opts) override;
  Status remove(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                std::string_view name, const DeleteOptions& opts = {}) override;
  Status evict(const CallContext& ctx, std::string_view ns, std::string_view pod,
               const DeleteOptions& opts = {}) override;
  Result<std::unique_ptr<ByteStream>> logs(const CallContext& ctx, std::string_view ns,
                                           std::string_view pod,
                                           const LogOptions& opts = {}) override;
  Result<AccessReviewResult> selfSubjectAccessReview(const CallContext& ctx,
                                                     const ResourceAttributes& attrs) override;
  Result<VersionInfo> serverVersion(const CallContext& ctx) override;
  Result<std::string> rawGet(const CallContext& ctx, std::string_view path,
                             const std::vector<std::pair<std::string, std::string>>& query = {}) override;
  Result<std::vector<APIGroup>> serverGroups(const CallContext& ctx) override;
  Result<APIResourceList> serverResources(const CallContext& ctx,
                                          std::string_view groupVersion) override;

 private:
  Status writable() const;
  std::shared_ptr<MemoryCluster> c_;
  Options o_;
};

// Discovery documents of a cluster, as a server sends them (also served by the fake
// API server): /api, /apis, /api/v1 and /apis/GROUP/VERSION.
Json discoveryVersions(const MemoryCluster& c);  // APIVersions for /api
Json discoveryGroups(const MemoryCluster& c);    // APIGroupList for /apis
// APIResourceList; nullopt when no resource has that group-version.
std::optional<Json> discoveryResources(const MemoryCluster& c, std::string_view groupVersion);
// The aggregated forms (apidiscovery.k8s.io/v2 APIGroupDiscoveryList) for /api or /apis.
Json aggregatedDiscovery(const MemoryCluster& c, bool core);

}  // namespace tw::kube
