// Discovery with an in-memory cache, and a REST mapper over it that can be reset.
//
//   auto disc = std::make_shared<CachedDiscovery>(client);
//   RESTMapper mapper(disc);
//   TW_ASSIGN(auto m, mapper.mapping(ctx, {"apps", "v1", "Deployment"}));  // m.resource
//   mapper.reset();   // after new custom resources: the next call asks the server again
//
// Both are safe for concurrent use. Answers are cached until invalidate()/reset(); a
// failed group is not cached, so it is asked again next time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/kube/client.h"

namespace tw::kube {

class CachedDiscovery {
 public:
  explicit CachedDiscovery(ClientPtr client);

  Result<std::vector<APIGroup>> groups(const CallContext& ctx);
  Result<APIResourceList> resources(const CallContext& ctx, std::string_view groupVersion);

  // Each resource once, in the version the server prefers for it: a group's preferred
  // version's resources, then those that only its other versions serve, each list
  // holding what it adds (subresources included, as the server lists them). Versions
  // that failed are named in `failed`; the call fails only when the group list itself
  // cannot be read or every version failed.
  struct Preferred {
    std::vector<APIResourceList> lists;
    std::vector<std::pair<std::string, Error>> failed;  // group-version, error
  };
  Result<Preferred> preferredResources(const CallContext& ctx);
  // Every version of every group (for mapping kinds in versions that are not preferred).
  Result<Preferred> allResources(const CallContext& ctx);

  void invalidate();
  // True once something is cached and not invalidated since.
  bool fresh() const;

 private:
  ClientPtr client_;
  mutable std::mutex mu_;
  std::optional<std::vector<APIGroup>> groups_;
  std::map<std::string, APIResourceList> resources_;
};

struct RESTMapping {
  GVR resource;
  GVK kind;
  bool namespaced = false;
};

class RESTMapper {
 public:
  explicit RESTMapper(std::shared_ptr<CachedDiscovery> disc);

  // A kind to its resource. An empty version means the group's preferred version.
  // Subresources (deployments/status, pods/eviction) never match. Unknown kinds give
  // `no matches for kind "Foo" in version "example.com/v1"` (isNoMatch, and isNotFound).
  Result<RESTMapping> mapping(const CallContext& ctx, const GVK& gvk);
  // A resource name, singular name or short name of a group ("" = any group) to its
  // mapping in the preferred version.
  Result<RESTMapping> resourceFor(const CallContext& ctx, std::string_view group,
                                  std::string_view name);
  // Forgets everything, discovery's cache included.
  void reset();

  CachedDiscovery& discovery() { return *disc_; }

 private:
  std::shared_ptr<CachedDiscovery> disc_;
};

// The mapper's answer for a kind the server does not serve (a new custom resource
// whose definition is not served yet).
bool isNoMatch(const Error& e);

// Kinds of a resource list that a mapper may use: subresources left out.
bool isSubresource(const APIResource& r);

}  // namespace tw::kube
