// Informers: a cache of one kind in one namespace (or the whole cluster) kept by a
// list followed by a watch, with handlers for adds, updates and deletes.
//
//   Informer pods(client, {"", "v1", "pods"}, "shop", {.resync = std::chrono::minutes(10)});
//   pods.onAdd([](const KubeObject& o) { ... });
//   pods.onUpdate([](const KubeObject& old, const KubeObject& now) { ... });
//   pods.onDelete([](const DeletedObject& d) { if (d.finalStateUnknown) ...; use(d.object); });
//   pods.onError([](const Error& e) { log(e.text()); });
//   pods.start(ctx);            // runs until ctx ends or stop()
//   ... pods.synced() ...       // true once the handlers have seen the whole first list
//
// Two threads per informer: one talks to the API server and keeps the cache, the other
// calls the handlers, one event at a time, in the order the changes happened; so a slow
// handler never stalls the network. A re-list (after "410 Gone" or a server error
// event) delivers only the differences: updates for objects whose resource version
// changed, adds for new ones and deletions, marked finalStateUnknown, for objects that
// vanished meanwhile. A resync delivers every cached object again as an update with
// old and new the same. Handlers are registered before start().
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/kube/client.h"

namespace tw::kube {

// A deletion: the object as last seen. finalStateUnknown marks an object that vanished
// across a re-list (its final state and the moment it went are unknown).
struct DeletedObject {
  KubeObject object;
  bool finalStateUnknown = false;
};

struct InformerOptions {
  std::chrono::nanoseconds resync{0};  // 0: no resync
  std::string labelSelector{};
  std::string fieldSelector{};
  Clock* clock = nullptr;  // back-offs and resyncs; the system clock when unset
};

class Informer {
 public:
  using AddFn = std::function<void(const KubeObject&)>;
  using UpdateFn = std::function<void(const KubeObject& old, const KubeObject& now)>;
  using DeleteFn = std::function<void(const DeletedObject&)>;
  using ErrorFn = std::function<void(const Error&)>;

  Informer(ClientPtr client, GVR gvr, std::string ns, InformerOptions opts = {});
  ~Informer();  // stops and waits for both threads
  Informer(const Informer&) = delete;
  Informer& operator=(const Informer&) = delete;

  // Handlers run on the informer's handler thread; several of a kind run in the order
  // they were added. Register them before start().
  void onAdd(AddFn fn);
  void onUpdate(UpdateFn fn);
  void onDelete(DeleteFn fn);
  // Failed lists and watches (the informer retries on its own), on the handler thread.
  void onError(ErrorFn fn);
  // A list or watch that succeeds again after a failure, on the handler thread, after
  // that failure's error handlers.
  void onRecovered(std::function<void()> fn);

  void start(const CallContext& ctx);
  void stop();

  // True once the handlers have been called for every object of the first list.
  bool synced() const;
  // Blocks until synced or ctx ends; true when synced.
  bool waitSynced(const CallContext& ctx) const;

  // The cache (as the network side last saw it).
  std::vector<KubeObject> list() const;
  std::optional<KubeObject> get(std::string_view ns, std::string_view name) const;
  size_t size() const;

  const GVR& gvr() const;
  const std::string& ns() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tw::kube
