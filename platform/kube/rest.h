// The REST client: the Client interface over HTTPS to an API server.
//
//   TW_ASSIGN(auto cfg, configFromKubeconfig(kc, "prod"));
//   TW_ASSIGN(auto client, RestClient::create(cfg));
//   TW_ASSIGN(auto pods, client->list(ctx, {"", "v1", "pods"}, "default"));
//
// Every request waits for the connection's token bucket (qps, burst), carries the
// credentials (bearer token, token file, basic, client certificate, exec plugin) and
// impersonation headers, and asks for gzip. A 401 with an exec plugin runs the plugin
// again and retries once. Creating the client loads the TLS material but sends nothing
// and runs no plugin.
#pragma once

#include <memory>

#include "platform/http/http.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"

namespace tw::kube {

class RestClient : public Client {
 public:
  static Result<std::shared_ptr<RestClient>> create(const RestConfig& cfg);
  ~RestClient() override;

  const RestConfig& config() const;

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
  Result<std::string> rawGet(
      const CallContext& ctx, std::string_view path,
      const std::vector<std::pair<std::string, std::string>>& query = {}) override;
  Result<RawAnswer> rawGetAnswer(
      const CallContext& ctx, std::string_view path,
      const std::vector<std::pair<std::string, std::string>>& query = {}) override;
  Result<std::vector<APIGroup>> serverGroups(const CallContext& ctx) override;
  Result<APIResourceList> serverResources(const CallContext& ctx,
                                          std::string_view groupVersion) override;

  // For the streams that take the connection over (exec, port-forward): a request for
  // the pod subresource path with the credentials on it, and the HTTP client to send it
  // with (waits for the rate limit like any request).
  struct Upgrade {
    std::shared_ptr<http::Client> client;
    http::Request request;
  };
  Result<Upgrade> upgradeRequest(const CallContext& ctx, std::string method, std::string_view ns,
                                 std::string_view pod, std::string_view subresource, http::Query query);

  struct Impl;

 private:
  explicit RestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Checks a raw API path: it starts with "/", has no scheme or host part ("//…"), no
// query or fragment, and no control characters, blanks or backslashes.
Status validateRawPath(std::string_view path);

}  // namespace tw::kube
