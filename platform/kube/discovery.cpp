/*
 * Answers which resources an API server offers and maps kinds or resource names to them.
 * CachedDiscovery keeps the group list and one resource list per group-version behind a mutex,
 * asking the client only for what is absent. RESTMapper holds no data of its own: it searches
 * those cached answers, so resetting it means emptying the shared cache, which other users of the
 * same CachedDiscovery notice too. Server calls are made outside the lock, so two callers may
 * fetch the same answer at once and the later one is kept.
 */
#include "platform/kube/discovery.h"

#include <set>

#include "platform/base/encoding.h"

namespace tw::kube {

// Subresources are listed as "parent/child", for example deployments/status, so a slash is enough
// to tell them apart.
bool isSubresource(const APIResource& r) { return r.name.find('/') != std::string::npos; }

CachedDiscovery::CachedDiscovery(ClientPtr client) : client_(std::move(client)) {}

Result<std::vector<APIGroup>> CachedDiscovery::groups(const CallContext& ctx) {
  {
    std::lock_guard lk(mu_);
    // Returns a copy made under the lock, so a later invalidate() cannot pull the data from under
    // the caller.
    if (groups_) return *groups_;
  }
  // Asked without the lock: a slow server must not hold up cached answers.
  TW_ASSIGN(auto gs, client_->serverGroups(ctx));
  std::lock_guard lk(mu_);
  groups_ = gs;
  return gs;
}

Result<APIResourceList> CachedDiscovery::resources(const CallContext& ctx,
                                                   std::string_view groupVersion) {
  std::string key(groupVersion);
  {
    std::lock_guard lk(mu_);
    if (auto it = resources_.find(key); it != resources_.end()) return it->second;
  }
  TW_ASSIGN(auto list, client_->serverResources(ctx, groupVersion));
  std::lock_guard lk(mu_);
  resources_[key] = list;
  return list;
}

namespace {

// With `all` unset, each resource comes once, from the most preferred version that
// serves it: the group's preferred version, then the others in the server's order (a
// resource that only an older version serves is listed in that version).
Result<CachedDiscovery::Preferred> collect(CachedDiscovery& d, const CallContext& ctx,
                                           bool all) {
  TW_ASSIGN(auto gs, d.groups(ctx));
  CachedDiscovery::Preferred out;
  size_t asked = 0;
  for (const auto& g : gs) {
    std::vector<std::string> versions;
    // The preferred version goes first and is skipped in the loop below, so it is not asked twice.
    if (!g.preferredVersion.empty()) versions.push_back(g.preferredVersion);
    for (const auto& v : g.versions)
      if (v != g.preferredVersion) versions.push_back(v);
    std::set<std::string> seen;  // resource names of this group taken so far
    for (const auto& gv : versions) {
      ++asked;
      auto r = d.resources(ctx, gv);
      if (r) {
        if (!all) {
          // This trims the caller's copy, not the cache. If v1 gave deployments and v1beta1 lists
          // deployments and widgets, only widgets remains in the second list. A version that
          // failed adds nothing to seen, so a later version can still supply its resources.
          std::erase_if(r->resources, [&](const APIResource& res) { return seen.count(res.name) > 0; });
          for (const auto& res : r->resources) seen.insert(res.name);
          // A version that adds nothing new leaves no empty list behind.
          if (r->resources.empty()) continue;
        }
        out.lists.push_back(std::move(*r));
      } else {
        // A cancelled call ends here, as the failure then says nothing about this version and
        // should not be recorded against it.
        if (ctx.cancelled()) return ctx.err().error();
        out.failed.emplace_back(gv, r.error());
      }
    }
  }
  // Partial failures are reported in failed, but with no list to show the first error becomes the
  // result. A server with no groups gives an empty success.
  if (asked > 0 && out.lists.empty() && !out.failed.empty()) return out.failed.front().second;
  return out;
}

}  // namespace

Result<CachedDiscovery::Preferred> CachedDiscovery::preferredResources(const CallContext& ctx) {
  return collect(*this, ctx, false);
}

Result<CachedDiscovery::Preferred> CachedDiscovery::allResources(const CallContext& ctx) {
  return collect(*this, ctx, true);
}

void CachedDiscovery::invalidate() {
  std::lock_guard lk(mu_);
  groups_.reset();
  resources_.clear();
}

bool CachedDiscovery::fresh() const {
  std::lock_guard lk(mu_);
  return groups_.has_value();
}

// The reason is set by mapping() alone here; resourceFor() answers with "NotFound", which does not
// count as a missing kind.
bool isNoMatch(const Error& e) { return e.reason() == "NoKindMatch"; }

RESTMapper::RESTMapper(std::shared_ptr<CachedDiscovery> disc) : disc_(std::move(disc)) {}

void RESTMapper::reset() { disc_->invalidate(); }

Result<RESTMapping> RESTMapper::mapping(const CallContext& ctx, const GVK& gvk) {
  TW_ASSIGN(auto gs, disc_->groups(ctx));
  std::vector<std::string> versions;
  for (const auto& g : gs) {
    if (g.name != gvk.group) continue;
    if (!gvk.version.empty()) {
      // A version the group does not list leaves versions empty, so the search goes straight to
      // the no-match error without asking for resources.
      for (const auto& gv : g.versions)
        if (gv == gvk.groupVersion()) versions.push_back(gv);
    } else {
      // Preferred first, then the others in the server's order.
      if (!g.preferredVersion.empty()) versions.push_back(g.preferredVersion);
      for (const auto& gv : g.versions)
        if (gv != g.preferredVersion) versions.push_back(gv);
    }
  }
  for (const auto& gv : versions) {
    auto list = disc_->resources(ctx, gv);
    if (!list) {
      if (ctx.cancelled()) return ctx.err().error();
      // An unreadable version is passed over so that the next candidate can still answer.
      continue;
    }
    for (const auto& r : list->resources) {
      if (isSubresource(r) || r.kind != gvk.kind) continue;
      // The version comes from the list that matched, not from the request, so an empty
      // gvk.version is filled in within the result.
      auto [group, version] = splitAPIVersion(gv);
      RESTMapping m;
      m.resource = GVR{group, version, r.name};
      m.kind = GVK{group, version, r.kind};
      m.namespaced = r.namespaced;
      return m;
    }
  }
  if (gvk.version.empty())
    return statusError(404, "NoKindMatch",
                       "no matches for kind " + quote(gvk.kind) + " in group " + quote(gvk.group));
  return statusError(404, "NoKindMatch",
                     "no matches for kind " + quote(gvk.kind) + " in version " +
                         quote(gvk.groupVersion()));
}

Result<RESTMapping> RESTMapper::resourceFor(const CallContext& ctx, std::string_view group,
                                            std::string_view name) {
  TW_ASSIGN(auto pref, disc_->preferredResources(ctx));
  auto lower = [](std::string_view s) {
    std::string o(s);
    // The cast matters because tolower is undefined for negative char values.
    for (auto& c : o) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return o;
  };
  std::string want = lower(name);
  // Each pass covers all lists before a weaker kind of match is tried: plural name, then singular
  // name or kind, then short name. So an exact plural name in a late group beats a short name in
  // an early one. "Deployment" is lowered to "deployment" and hits in pass 1, "deploy" in pass 2.
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto& list : pref.lists) {
      auto [g, v] = splitAPIVersion(list.groupVersion);
      // An empty group searches every group, and the first hit in list order wins.
      if (!group.empty() && g != group) continue;
      for (const auto& r : list.resources) {
        if (isSubresource(r)) continue;
        bool hit = false;
        if (pass == 0) hit = r.name == want;
        if (pass == 1) hit = r.singularName == want || lower(r.kind) == want;
        if (pass == 2)
          for (const auto& s : r.shortNames) hit = hit || s == want;
        if (!hit) continue;
        RESTMapping m;
        m.resource = GVR{g, v, r.name};
        m.kind = GVK{g, v, r.kind};
        m.namespaced = r.namespaced;
        return m;
      }
    }
  }
  return statusError(404, "NotFound",
                     "the server doesn't have a resource type " + quote(name));
}

}  // namespace tw::kube
