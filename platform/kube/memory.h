// The in-memory cluster: one object store with the API server's semantics.
//
// Objects are kept as compact JSON text (managedFields included, as a server keeps
// them) with their identity and selectable fields beside it. Resource versions are
// one counter across all resources, lists come in namespace/name order, watches
// replay a bounded history (older versions give 410 Gone, reason Expired) and send
// bookmarks. Writes set uid, creationTimestamp, generation and managedFields. Unlike a
// server, a create keeps the status it is given, so tests can stage running pods.
// The fake API server (testing/fakeapi) serves it over HTTPS; MemoryClient puts it
// behind the client interface so snapshots can use it read-only.
//
//   MemoryCluster c;
//   TW_ASSIGN(auto pod, c.create(podsGVR, "default", podJson, {.fieldManager = "me"}));
//   TW_ASSIGN(auto list, c.list(podsGVR, "", {.labelSelector = "app=web"}));
//   TW_ASSIGN(auto w, c.watch(podsGVR, "default", {.resourceVersion = list.resourceVersion}));
//   while (auto ev = w->next(ctx)) ...
//
// Errors carry the API's reason and HTTP code (Error::reason(), Error::code()).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/encoding.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/kube/object.h"

namespace tw::kube {

// One resource type the cluster serves.
struct MemoryResource {
  std::string group{};
  std::string version{};
  std::string resource{};  // plural: "pods"
  std::string kind{};      // "Pod"
  std::string singular{};  // "pod"
  bool namespaced = true;
  std::vector<std::string> shortNames{};
  std::vector<std::string> categories{};
  std::vector<std::string> verbs{};         // empty: the usual read/write verbs
  std::vector<std::string> subresources{};  // "status", "scale", "log", "eviction", ...
  // Field labels accepted by field selectors besides metadata.name/namespace.
  std::vector<std::string> selectableFields{};
  // For scale on custom resources: where the replicas live.
  std::string specReplicasPath = ".spec.replicas";
  std::string statusReplicasPath = ".status.replicas";
  std::string labelSelectorPath{};

  GVR gvr() const { return {group, version, resource}; }
  std::string apiVersion() const { return group.empty() ? version : group + "/" + version; }
  bool has(std::string_view sub) const;
  std::vector<std::string> allVerbs() const;
};

// The built-in resource types of a Kubernetes 1.32 server (core, apps, batch, ...).
std::vector<MemoryResource> builtinResources();

// An API error with the server's reason and code: NotFound 404, AlreadyExists 409,
// Conflict 409, Invalid 422, BadRequest 400, Forbidden 403, Expired 410, ...
Error apiError(int code, std::string reason, std::string message);

struct MemoryListOptions {
  std::string labelSelector{};
  std::string fieldSelector{};
  int64_t limit = 0;
  std::string continueToken{};
};

struct MemoryList {
  std::string kind{};        // "PodList"
  std::string apiVersion{};  // "v1"
  std::string resourceVersion{};
  std::string continueToken{};
  int64_t remainingItemCount = -1;  // -1: not sent
  // Items as stored: compact text without kind and apiVersion, as a server sends
  // list items.
  std::vector<std::shared_ptr<const std::string>> items;

  // The whole list response as JSON text.
  std::string text() const;
  // The same text in pieces of about `piece` bytes, without building it whole: a big
  // list goes out without a response-sized buffer. Stops when `out` returns false.
  size_t textSize() const;
  bool writeText(const std::function<bool(std::string_view)>& out, size_t piece = 1 << 20) const;
};

struct MemoryWriteOptions {
  std::string fieldManager{};  // "" → "unknown"
  bool dryRun = false;
  bool force = false;  // apply: take over conflicting fields
};

struct MemoryDeleteOptions {
  std::string propagationPolicy{};  // "", "Background", "Foreground", "Orphan"
  std::optional<int64_t> gracePeriodSeconds{};
  std::string preconditionUID{};
  std::string preconditionResourceVersion{};
  bool dryRun = false;
};

struct MemoryWatchOptions {
  std::string resourceVersion{};  // "" or "0": the current objects first as ADDED
  std::string labelSelector{};
  std::string fieldSelector{};
  bool allowBookmarks = false;
  std::chrono::milliseconds timeout{0};  // 0: until stopped or cancelled
};

struct MemoryEvent {
  std::string type{};    // ADDED, MODIFIED, DELETED, BOOKMARK, ERROR
  std::string object{};  // the object's JSON text with kind and apiVersion
  // The whole event as a watch stream line (without the newline).
  std::string line() const;
};

// One open watch. next() blocks until an event, a bookmark, the time-out, stop() or
// cancellation (nullopt for the last three).
class MemoryWatch {
 public:
  virtual ~MemoryWatch() = default;
  virtual std::optional<MemoryEvent> next(const CallContext& ctx) = 0;
  virtual void stop() = 0;
};

struct MemoryLogOptions {
  std::string container{};
  bool follow = false;
  bool previous = false;
  bool timestamps = false;
  std::optional<int64_t> tailLines{};
  std::optional<int64_t> limitBytes{};
  std::optional<int64_t> sinceSeconds{};
  std::string sinceTime{};  // RFC 3339; lines written before it are skipped
};

// A pod log read. read() returns the next piece, nullopt at the end (for a follow
// read: when the pod goes, on stop() or cancellation).
class MemoryLogStream {
 public:
  virtual ~MemoryLogStream() = default;
  virtual std::optional<std::string> read(const CallContext& ctx) = 0;
  virtual void stop() = 0;
};

// One row of the access rule table; "*" or "" matches anything. The first row that
// matches a review decides it; with no match the review is allowed.
struct MemoryAccessRule {
  std::string user{};
  std::string verb{};
  std::string group{};
  std::string resource{};
  std::string subresource{};
  std::string namespace_{};
  std::string name{};
  bool allowed = true;
  std::string reason{};
};

struct MemoryAccessRequest {
  std::string user{};
  std::string verb{};
  std::string group{};
  std::string resource{};
  std::string subresource{};
  std::string namespace_{};
  std::string name{};
};

struct MemoryServerVersion {
  std::string major = "1";
  std::string minor = "32";
  std::string gitVersion = "v1.32.4";
  std::string gitCommit = "59526cd4867447956156ae3a602fcbac10a2c335";
  std::string platform = "linux/amd64";
  Json json() const;
};

class MemoryCluster {
 public:
  struct Options {
    size_t historyLimit = 10000;  // watch events kept for resuming
    std::chrono::milliseconds bookmarkInterval{1000};
    bool builtins = true;  // serve builtinResources() and the usual namespaces
    // As a server: namespaced objects only in existing namespaces. Off by default so
    // snapshots and tests can hold objects without their Namespace object.
    bool requireNamespaces = false;
  };
  MemoryCluster();
  explicit MemoryCluster(Options opts);
  ~MemoryCluster();
  MemoryCluster(const MemoryCluster&) = delete;
  MemoryCluster& operator=(const MemoryCluster&) = delete;

  // Resource types. Adding one with the same group/version/resource replaces it.
  void addResource(MemoryResource r);
  void removeResource(const GVR& gvr);
  std::vector<MemoryResource> resources() const;
  std::optional<MemoryResource> resource(const GVR& gvr) const;
  // By kind and apiVersion ("apps/v1", "Deployment").
  std::optional<MemoryResource> resourceForKind(std::string_view apiVersion,
                                                std::string_view kind) const;

  void setServerVersion(MemoryServerVersion v);
  MemoryServerVersion serverVersion() const;

  // Objects: the text returned carries kind and apiVersion.
  Result<std::string> get(const GVR& gvr, std::string_view ns, std::string_view name) const;
  Result<MemoryList> list(const GVR& gvr, std::string_view ns,
                          const MemoryListOptions& opts = {}) const;
  Result<std::string> create(const GVR& gvr, std::string_view ns, const Json& obj,
                             const MemoryWriteOptions& opts = {});
  Result<std::string> update(const GVR& gvr, std::string_view ns, std::string_view name,
                             const Json& obj, const MemoryWriteOptions& opts = {});
  // patchType: "merge" (application/merge-patch+json), "strategic" (treated as a merge
  // patch without list directives), "json" (RFC 6902).
  Result<std::string> patch(const GVR& gvr, std::string_view ns, std::string_view name,
                            std::string_view patchType, const Json& patch,
                            const MemoryWriteOptions& opts = {});
  // Server-side apply; creates the object when absent. opts.fieldManager is required.
  Result<std::string> apply(const GVR& gvr, std::string_view ns, std::string_view name,
                            const Json& config, const MemoryWriteOptions& opts);
  // Returns the object as it was deleted (or as it stays, with deletionTimestamp, when
  // finalizers hold it).
  Result<std::string> remove(const GVR& gvr, std::string_view ns, std::string_view name,
                             const MemoryDeleteOptions& opts = {});

  // Subresources "status" and "scale": get, update (PUT) and patch.
  Result<std::string> getSubresource(const GVR& gvr, std::string_view ns, std::string_view name,
                                     std::string_view sub) const;
  Result<std::string> updateSubresource(const GVR& gvr, std::string_view ns,
                                        std::string_view name, std::string_view sub,
                                        const Json& obj, const MemoryWriteOptions& opts = {});
  Result<std::string> patchSubresource(const GVR& gvr, std::string_view ns,
                                       std::string_view name, std::string_view sub,
                                       std::string_view patchType, const Json& patch,
                                       const MemoryWriteOptions& opts = {});
  // policy/v1 Eviction of a pod: deletes it. Returns the Status a server sends.
  Result<Json> evict(std::string_view ns, std::string_view name, const Json& eviction);

  Result<std::unique_ptr<MemoryWatch>> watch(const GVR& gvr, std::string_view ns,
                                             const MemoryWatchOptions& opts) const;

  // Pod logs, kept per container; appended text reaches followers.
  void setLogs(std::string_view ns, std::string_view pod, std::string_view container,
               std::string_view text, bool previous = false);
  void appendLogs(std::string_view ns, std::string_view pod, std::string_view container,
                  std::string_view text);
  Result<std::unique_ptr<MemoryLogStream>> logs(std::string_view ns, std::string_view pod,
                                                const MemoryLogOptions& opts) const;

  // SelfSubjectAccessReview.
  void setAccessRules(std::vector<MemoryAccessRule> rules);
  bool allowed(const MemoryAccessRequest& req, std::string* reason = nullptr) const;

  // Loads objects in bulk without watch history: each text is an object of the
  // resource type (kind/apiVersion optional) with name, uid and a numeric
  // resourceVersion set. Parsed with simdjson; the cluster's version moves past them.
  Status load(const GVR& gvr, std::vector<std::string> texts);

  // While on, a new or changed CustomResourceDefinition's kind is not served (nor the
  // definition Established) until the switch goes off, as a server that takes a while
  // to serve a new kind.
  void holdNewKinds(bool hold);

  // Drops the watch history: watches from any earlier version get 410 Gone.
  void compact();
  // The current resource version.
  std::string resourceVersion() const;
  size_t count(const GVR& gvr) const;

  // Called after every change (type, resource, object text) outside the lock.
  void setObserver(std::function<void(const std::string&, const GVR&, const std::string&)> fn);
  // The time that writes stamp (creationTimestamp, managedFields, log lines); tests set
  // it to cross seconds without waiting. Empty: the system clock.
  void setClock(std::function<SysTime()> now);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tw::kube
