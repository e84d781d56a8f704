// The dynamic Kubernetes client: one interface, two implementations.
//
// RestClient (rest.h) speaks HTTPS to an API server; the in-memory cluster (memory.h)
// keeps the objects itself. Everything above this layer (connections, reads, writes,
// informers, snapshots) uses only this interface.
//
//   TW_ASSIGN(ObjectList pods, client.list(ctx, {"", "v1", "pods"}, "", {}));
//   TW_ASSIGN(auto w, client.watch(ctx, gvr, ns, {.resourceVersion = pods.resourceVersion}));
//   while (auto ev = w->next(ctx)) handle(*ev);
//   if (!w->err().ok()) ...   // why the stream ended
//
// Namespace "" means all namespaces (or a cluster-scoped resource). Names and
// namespaces are single path segments: never empty (a name), ".", "..", or holding "/"
// or control characters; other values are refused before anything is sent.
//
// Errors: an API server's Status keeps its message, reason and code (Error::reason(),
// Error::code()); use the predicates below rather than comparing texts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/channel.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/kube/object.h"

namespace tw::kube {

// ---- errors -------------------------------------------------------------------------

// An API error as a server's Status gives it: message, reason ("NotFound"), code (404).
Error statusError(int code, std::string reason, std::string message);
// From a Status object's JSON text (or any body): the Status's message and reason when
// it is one, else a generic text naming the HTTP code with the body's start.
Error statusErrorFromBody(int httpCode, std::string_view body);
// The Status object a server sends for an error (kind Status, apiVersion v1, status
// Failure, message, reason, code); `details` is added when given.
Json statusJson(const Error& e, const Json& details = nullptr);

bool isNotFound(const Error& e);         // 404 / NotFound
bool isAlreadyExists(const Error& e);    // 409 / AlreadyExists
bool isConflict(const Error& e);         // 409 / Conflict
bool isForbidden(const Error& e);        // 403 / Forbidden
bool isUnauthorized(const Error& e);     // 401 / Unauthorized
bool isGone(const Error& e);             // 410 / Gone or Expired (too old resource version)
bool isTooManyRequests(const Error& e);  // 429 / TooManyRequests
bool isInvalid(const Error& e);          // 422 / Invalid
bool isBadRequest(const Error& e);       // 400 / BadRequest
bool isMethodNotSupported(const Error& e);  // 405 / MethodNotAllowed

// Checks a name or namespace as a single path segment; `what` names it in the error
// ("name", "namespace"): `invalid name "a/b": must be a single path segment`.
Status validateSegment(std::string_view what, std::string_view value);

// ---- options ------------------------------------------------------------------------

struct GetOptions {
  std::string resourceVersion{};
  std::string subresource{};  // "status", "scale"
};

// A batch of list items, in list order from item `first`: each text is the item as the
// list carried it (managedFields kept, kind left off) and is followed by at least
// kListItemPadding readable bytes, so simdjson can parse it where it lies. The texts
// live only for the call.
using ListItemsFn = std::function<Status(size_t first, const std::vector<std::string_view>& texts)>;
inline constexpr size_t kListItemPadding = 64;

struct ListOptions {
  std::string labelSelector{};
  std::string fieldSelector{};
  std::string resourceVersion{};
  int64_t limit = 0;  // 0: no limit
  std::string continueToken{};
  // Set: the items go to it instead of into the list, which comes back without them.
  // For a caller that keeps a few fields of each item: no object is written. It runs on
  // the list reader's threads, several batches at once and in no set order; its error
  // fails the list. Nothing of it reaches the server.
  ListItemsFn onItems{};
};

struct WatchEvent;

struct WatchOptions {
  std::string labelSelector{};
  std::string fieldSelector{};
  std::string resourceVersion{};  // "" or "0": from "now" (ADDED for what exists)
  bool allowBookmarks = true;
  int timeoutSeconds = 0;  // 0: the server's default
  // Set: each event goes to it on the stream's own thread rather than into the stream,
  // which then only reports the end; false stops the stream. Saves a thread hand-off
  // per event. It is not called again once stop() has returned.
  std::function<bool(WatchEvent&)> onEvent{};
};

struct WriteOptions {
  std::string fieldManager{};  // the context's field manager when empty
  bool dryRun = false;
  std::string subresource{};  // "status", "scale"
};

struct ApplyOptions {
  std::string fieldManager{};  // required: the context's field manager when empty
  bool force = false;
  bool dryRun = false;
  std::string subresource{};
};

struct DeleteOptions {
  std::string propagationPolicy{};  // "Foreground", "Background", "Orphan" or "" (default)
  std::optional<int64_t> gracePeriodSeconds{};
  bool dryRun = false;
  std::string preconditionUID{};
  std::string preconditionResourceVersion{};
};

struct LogOptions {
  std::string container{};
  bool follow = false;
  bool previous = false;
  bool timestamps = false;
  std::optional<int64_t> tailLines{};
  std::optional<int64_t> sinceSeconds{};
  std::string sinceTime{};  // RFC 3339
  std::optional<int64_t> limitBytes{};
  // Set: the log's bytes go to it on the stream's own thread as they arrive (as a
  // watch's onEvent), and the stream only reports the end; false stops the stream.
  // Clients without a thread of their own (in memory, snapshots) leave it unused and
  // put the bytes into the stream.
  std::function<bool(std::string&)> onData{};
};

// ---- streams ------------------------------------------------------------------------

// A stream of values from a producer task: next() waits for the next one; the stream
// ends (nullopt) when the producer finishes or the reader's context ends. stop() (and
// the destructor) ends it from the reading side and aborts the producer's request.
template <typename T>
class Stream {
 public:
  struct Core {
    explicit Core(size_t cap) : ch(cap) {}
    Channel<T> ch;
    std::mutex mu;
    Status end;
    std::function<void()> onStop;
    bool stopped = false;
    std::function<bool(T&)> direct;  // set: values go here instead of into ch
    std::mutex directMu;             // held while direct runs
  };

  explicit Stream(std::shared_ptr<Core> c) : c_(std::move(c)) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { stop(); }

  std::optional<T> next(const CallContext& ctx) { return c_->ch.recv(ctx); }
  // Why the stream ended: Ok for a normal end (or a stop), else the error.
  Status err() const {
    std::lock_guard lk(c_->mu);
    return c_->end;
  }
  void stop() {
    std::function<void()> fn;
    {
      std::lock_guard lk(c_->mu);
      if (c_->stopped) return;
      c_->stopped = true;
      fn = std::move(c_->onStop);
    }
    c_->ch.close();
    if (fn) fn();
    // A delivery under way ends before stop() returns; later ones see `stopped`.
    if (c_->direct) {
      std::lock_guard g(c_->directMu);
    }
  }

 private:
  std::shared_ptr<Core> c_;
};

// The producer's end of a Stream.
template <typename T>
class StreamSink {
 public:
  StreamSink() = default;
  explicit StreamSink(std::shared_ptr<typename Stream<T>::Core> c) : c_(std::move(c)) {}
  // False once the reader stopped (the producer should end).
  bool send(const CallContext& ctx, T v) const {
    if (c_->direct) return deliver(v);
    return c_->ch.send(ctx, std::move(v));
  }
  bool send(T v) const {
    if (c_->direct) return deliver(v);
    return c_->ch.send(std::move(v));
  }
  bool stopped() const {
    std::lock_guard lk(c_->mu);
    return c_->stopped;
  }
  // Ends the stream with a reason (Ok for a normal end); later values are dropped.
  void finish(Status s = Ok()) const {
    {
      std::lock_guard lk(c_->mu);
      if (c_->end.ok()) c_->end = std::move(s);
    }
    c_->ch.close();
  }

 private:
  bool deliver(T& v) const {
    std::lock_guard g(c_->directMu);
    {
      std::lock_guard lk(c_->mu);
      if (c_->stopped) return false;
    }
    return c_->direct(v);
  }

  std::shared_ptr<typename Stream<T>::Core> c_;
};

// A connected pair; onStop runs once when the reader stops (not when the producer
// finishes), from the stopping thread: it must not block. With direct set, values go
// to it on the producer's thread and the stream only carries the end.
template <typename T>
std::pair<std::unique_ptr<Stream<T>>, StreamSink<T>> makeStream(
    size_t capacity = 256, std::function<void()> onStop = nullptr,
    std::function<bool(T&)> direct = nullptr) {
  auto core = std::make_shared<typename Stream<T>::Core>(capacity);
  core->onStop = std::move(onStop);
  core->direct = std::move(direct);
  return {std::make_unique<Stream<T>>(core), StreamSink<T>(core)};
}

enum class WatchEventType { Added, Modified, Deleted, Bookmark, Error };
// "ADDED", "MODIFIED", "DELETED", "BOOKMARK", "ERROR".
std::string_view watchEventTypeName(WatchEventType t);
std::optional<WatchEventType> parseWatchEventType(std::string_view name);

struct WatchEvent {
  WatchEventType type = WatchEventType::Added;
  // The object (kind filled in); for BOOKMARK an object with only kind, apiVersion and
  // metadata.resourceVersion; for ERROR the Status object.
  KubeObject object{};
  // For ERROR: the Status as an error (410/Expired for a too old resource version).
  Error error{};
};

// One line of a watch response ({"type":…,"object":…}).
Result<WatchEvent> parseWatchEvent(std::string_view line);
// The same for a reader of a server's stream: an event of a type this client does not
// know (a newer server's) gives nullopt, to be passed over; broken lines still fail.
Result<std::optional<WatchEvent>> parseWatchLine(std::string_view line);
// The line a server writes for an event (no trailing newline).
std::string watchEventText(const WatchEvent& ev);

using WatchStream = Stream<WatchEvent>;
using ByteStream = Stream<std::string>;  // chunks of bytes, in order

// ---- access reviews, version, discovery ---------------------------------------------

struct ResourceAttributes {
  std::string namespace_{};
  std::string verb{};
  std::string group{};
  std::string version{};
  std::string resource{};
  std::string subresource{};
  std::string name{};
};

struct AccessReviewResult {
  bool allowed = false;
  bool denied = false;
  std::string reason{};
  std::string evaluationError{};
};

struct VersionInfo {
  std::string major{}, minor{}, gitVersion{}, gitCommit{}, platform{};
};

struct APIResource {
  std::string name{};          // "deployments", "deployments/scale"
  std::string singularName{};
  bool namespaced = false;
  std::string group{};         // set for subresources whose kind lives elsewhere
  std::string version{};
  std::string kind{};
  std::vector<std::string> verbs{};
  std::vector<std::string> shortNames{};
  std::vector<std::string> categories{};
};

struct APIResourceList {
  std::string groupVersion{};  // "apps/v1", "v1"
  std::vector<APIResource> resources{};
};

struct APIGroup {
  std::string name{};                   // "" for the core group
  std::vector<std::string> versions{};  // "apps/v1", … in the server's order of preference
  std::string preferredVersion{};       // "apps/v1"
};

// An HTTP answer as it came.
struct RawAnswer {
  int status = 0;
  std::string body{};
};

// ---- the client -------------------------------------------------------------------

class Client {
 public:
  virtual ~Client() = default;

  virtual Result<KubeObject> get(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                                 std::string_view name, const GetOptions& opts = {}) = 0;
  virtual Result<ObjectList> list(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                                  const ListOptions& opts = {}) = 0;
  // Returns once the watch is open (an error here: nothing was watched); events follow
  // on the stream until the server ends it, the reader stops it or ctx ends. Over HTTP
  // a quiet watch sends nothing, so the REST client counts it as open after a short
  // wait; a refusal that comes later ends the stream with it as err(), its HTTP code
  // kept, and is as much a failed watch call as one refused at once. Events of types
  // the client does not know are passed over.
  virtual Result<std::unique_ptr<WatchStream>> watch(const CallContext& ctx, const GVR& gvr,
                                                     std::string_view ns,
                                                     const WatchOptions& opts = {}) = 0;

  // The object's namespace comes from `ns` (the object's own must match when set).
  virtual Result<KubeObject> create(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                                    const Json& object, const WriteOptions& opts = {}) = 0;
  // The name comes from the object; metadata.resourceVersion, when set, must match.
  virtual Result<KubeObject> update(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                                    const Json& object, const WriteOptions& opts = {}) = 0;
  // JSON merge patch (RFC 7386).
  virtual Result<KubeObject> mergePatch(const CallContext& ctx, const GVR& gvr,
                                        std::string_view ns, std::string_view name,
                                        std::string_view patch, const WriteOptions& opts = {}) = 0;
  // Server-side apply of a YAML or JSON object.
  virtual Result<KubeObject> apply(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                                   std::string_view name, std::string_view object,
                                   const ApplyOptions& opts) = 0;
  virtual Status remove(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                        std::string_view name, const DeleteOptions& opts = {}) = 0;

  // policy/v1 Eviction of a pod (429 when a disruption budget forbids it).
  virtual Status evict(const CallContext& ctx, std::string_view ns, std::string_view pod,
                       const DeleteOptions& opts = {}) = 0;
  // A pod's log as a byte stream (until the end, or on with follow).
  virtual Result<std::unique_ptr<ByteStream>> logs(const CallContext& ctx, std::string_view ns,
                                                   std::string_view pod,
                                                   const LogOptions& opts = {}) = 0;
  virtual Result<AccessReviewResult> selfSubjectAccessReview(const CallContext& ctx,
                                                             const ResourceAttributes& attrs) = 0;
  virtual Result<VersionInfo> serverVersion(const CallContext& ctx) = 0;

  // GET of an absolute path ("/apis/apps/v1", "/healthz") with query parameters (keys
  // may repeat); the body as it came. A path with a scheme, a host or control
  // characters is refused.
  virtual Result<std::string> rawGet(
      const CallContext& ctx, std::string_view path,
      const std::vector<std::pair<std::string, std::string>>& query = {}) = 0;
  // The same, with an answer of any status returned as it came (its body kept): only
  // a request that could not be made or read fails. Clients without such answers fail
  // as rawGet does.
  virtual Result<RawAnswer> rawGetAnswer(
      const CallContext& ctx, std::string_view path,
      const std::vector<std::pair<std::string, std::string>>& query = {}) {
    TW_ASSIGN(std::string body, rawGet(ctx, path, query));
    return RawAnswer{200, std::move(body)};
  }

  // A whole list's items as one JSON array of their texts (kind and apiVersion set), for
  // clients that hold the objects as text already; nullopt: only list() answers it.
  virtual std::optional<Result<std::string>> listItemsText(const CallContext&, const GVR&, std::string_view) {
    return std::nullopt;
  }

  // Discovery: the groups (the core group first, as "" with version "v1") and one
  // group-version's resources.
  virtual Result<std::vector<APIGroup>> serverGroups(const CallContext& ctx) = 0;
  virtual Result<APIResourceList> serverResources(const CallContext& ctx,
                                                  std::string_view groupVersion) = 0;
};

using ClientPtr = std::shared_ptr<Client>;

// Subresource helpers over get/update/mergePatch.
inline Result<KubeObject> getScale(Client& c, const CallContext& ctx, const GVR& gvr,
                                   std::string_view ns, std::string_view name) {
  return c.get(ctx, gvr, ns, name, {.subresource = "scale"});
}
// Sets spec.replicas through the scale subresource.
Result<KubeObject> setScale(Client& c, const CallContext& ctx, const GVR& gvr,
                            std::string_view ns, std::string_view name, int64_t replicas,
                            const WriteOptions& opts = {});
inline Result<KubeObject> updateStatus(Client& c, const CallContext& ctx, const GVR& gvr,
                                       std::string_view ns, const Json& object,
                                       WriteOptions opts = {}) {
  opts.subresource = "status";
  return c.update(ctx, gvr, ns, object, opts);
}

// A watch whose events go to a callback (on the calling thread) until it returns false,
// the stream ends or ctx ends. The stream's end reason is returned.
Status watchEach(Client& c, const CallContext& ctx, const GVR& gvr, std::string_view ns,
                 const WatchOptions& opts, const std::function<bool(const WatchEvent&)>& fn);

}  // namespace tw::kube
