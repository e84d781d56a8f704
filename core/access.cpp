/*
 * Answers access checks in two passes over one result. The first looks up every check under the
 * lock and collects the indexes without a fresh answer; the second sends those to the API server
 * in parallel, with the lock released while a review is under way. Each task fills its own slot,
 * so the answers keep the order of the checks.
 */
#include "core/access.h"

#include "platform/base/task.h"

namespace tw {

void to_json(OrderedJson& j, const AccessCheck& c) {
  j = OrderedJson::object();
  j["verb"] = c.verb;
  j["group"] = c.group;
  j["resource"] = c.resource;
  if (!c.subresource.empty()) j["subresource"] = c.subresource;
  if (!c.ns.empty()) j["namespace"] = c.ns;
}

void from_json(const Json& j, AccessCheck& c) {
  if (!j.is_object()) throw Json::type_error::create(302, "an access check must be an object", &j);
  auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    out = it->get<std::string>();  // throws on a wrong type
  };
  str("verb", c.verb);
  str("group", c.group);
  str("resource", c.resource);
  str("subresource", c.subresource);
  str("namespace", c.ns);
}

std::vector<bool> AccessCache::can(const CallContext& ctx, const std::string& cluster,
                                   kube::Client& client, const std::vector<AccessCheck>& checks,
                                   SysTime now) {
  // vector<bool> packs bits: tasks write distinct bytes instead.
  std::vector<char> out(checks.size(), 0);
  std::vector<size_t> missing;
  {
    std::lock_guard lk(mu_);
    auto cit = answers_.find(cluster);
    for (size_t i = 0; i < checks.size(); i++) {
      if (cit != answers_.end()) {
        auto a = cit->second.find(checks[i]);
        // The comparison is strict: an answer 119 s old is used, one of exactly 120 s is asked
        // again.
        if (a != cit->second.end() && now - a->second.at < kValidity) {
          out[i] = a->second.allowed;
          continue;
        }
      }
      missing.push_back(i);
    }
  }
  if (!missing.empty()) {
    TaskGroup group(kParallel);
    for (size_t i : missing) {
      // The index is copied because the loop moves on; the other captures are references, which
      // hold because wait returns before they go out of scope.
      group.run([&, i] {
        const AccessCheck& c = checks[i];
        kube::ResourceAttributes attrs;
        attrs.verb = c.verb;
        attrs.group = c.group;
        attrs.resource = c.resource;
        attrs.subresource = c.subresource;
        attrs.namespace_ = c.ns;
        auto r = client.selfSubjectAccessReview(ctx, attrs);
        if (!r) {
          out[i] = 1;
          return;
        }
        out[i] = r->allowed;
        std::lock_guard lk(mu_);
        answers_[cluster][c] = Answer{r->allowed, now};
      });
    }
    group.wait();
  }
  return std::vector<bool>(out.begin(), out.end());
}

void AccessCache::forget(const std::string& cluster) {
  std::lock_guard lk(mu_);
  answers_.erase(cluster);
}

AccessCache& accessCache() {
  // Never freed, so it stays usable while static objects are being destroyed at exit.
  static AccessCache* cache = new AccessCache();
  return *cache;
}

}  // namespace tw
