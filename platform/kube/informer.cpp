/*
 * Keeps a local copy of one resource collection in step with the API server and reports the
 * changes to handlers. The network thread lists, then watches from the listing's version, updating
 * the store and queueing an Item for each change; the handler thread empties the queue and calls
 * the handlers. An optional resync thread queues the stored objects again. Changes are queued
 * while the store's lock is held, so the queue has the same order as the store's changes. Handlers
 * must be added before start, because their lists are read without a lock.
 */
#include "platform/kube/informer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/base/log.h"

namespace tw::kube {

namespace {

using namespace std::chrono_literals;

// Repeated failures wait 1, 2, 4, 8, 16 and then 30 seconds, as 32 is cut to the maximum.
// kResumeWait spaces out watches that end normally, so a server that closes them quickly isn't
// asked in a tight loop.
constexpr auto kBackoffStart = 1s;
constexpr auto kBackoffMax = 30s;
constexpr auto kResumeWait = 1s;

// An object without a namespace gets a key such as "/node-1". Informer::get builds the same form,
// so the two must change together.
std::string keyOf(const KubeObject& o) { return o.namespace_() + "/" + o.name(); }

// Holds objects of its own rather than references into the store, whose entries may be replaced or
// erased before the handler thread gets to the item.
struct Item {
  enum Kind { Add, Update, Delete, Synced, Failed, Recovered } kind;
  KubeObject a{};  // the object (Update: the old state)
  KubeObject b{};  // Update: the new state
  bool unknown = false;
  Error err{};
};

// Runs fn, keeping exceptions inside the thread.
template <typename F>
void guarded(const char* what, F&& fn) {
  // An exception leaving a thread's function would end the process. The wrapper also goes around
  // each single handler, so one that throws doesn't keep the next from running.
  try {
    fn();
  } catch (const std::exception& e) {
    logLine("informer", std::string(what) + ": " + e.what());
  } catch (...) {
    logLine("informer", std::string(what) + ": unknown exception");
  }
}

}  // namespace

// The threads reach this through a raw pointer, so they must be joined before it is freed.
struct Informer::State {
  ClientPtr client;
  GVR gvr;
  std::string ns;
  InformerOptions opts;
  Clock* clock = nullptr;

  std::vector<AddFn> adds;
  std::vector<UpdateFn> updates;
  std::vector<DeleteFn> deletes;
  std::vector<ErrorFn> errors;
  std::vector<std::function<void()>> recovered;

  mutable std::mutex storeMu;  // taken before qMu when both are held
  std::map<std::string, KubeObject> store;

  std::mutex qMu;
  std::condition_variable qCv;
  std::deque<Item> queue;
  // Guarded by qMu. Once it is set the handler thread leaves, and items still queued are dropped.
  bool stopping = false;

  mutable std::mutex syncMu;
  mutable std::condition_variable syncCv;
  bool synced = false;

  CallContext ctx;
  std::shared_ptr<void> cancelReg;
  std::thread net, handler, resync;
  bool started = false;

  void push(Item it) {
    std::lock_guard lk(qMu);
    queue.push_back(std::move(it));
    qCv.notify_one();
  }
  // Queues the batch under one lock, so it stays together. One wake-up is enough for the single
  // consumer, which doesn't wait while the queue has items.
  void pushAll(std::vector<Item>& items) {
    if (items.empty()) return;
    std::lock_guard lk(qMu);
    for (auto& it : items) queue.push_back(std::move(it));
    qCv.notify_one();
  }
  bool failing = false;  // the network thread's last list or watch failed
  void fail(Error e) {
    failing = true;
    push(Item{Item::Failed, {}, {}, false, std::move(e)});
  }
  void succeeded() {
    // Several failures in a row give several Failed items but one Recovered, queued at the first
    // success.
    if (!failing) return;
    failing = false;
    push(Item{Item::Recovered});
  }

  // The listing replaces the cache; only differences are queued.
  void replace(std::vector<KubeObject>& items, bool first) {
    std::vector<Item> out;
    out.reserve(first ? items.size() + 1 : 16);
    std::lock_guard lk(storeMu);
    std::map<std::string, KubeObject> next;
    // With a at version 5 and b at 7 in the store, a listing of a at 6 and c gives Update a, Add c
    // and then Delete b from the loop below. An object with an unchanged version queues nothing.
    for (auto& o : items) {
      std::string k = keyOf(o);
      auto old = store.find(k);
      if (old == store.end()) {
        out.push_back(Item{Item::Add, o});
      } else if (old->second.resourceVersion() != o.resourceVersion()) {
        out.push_back(Item{Item::Update, old->second, o});
      }
      next.emplace(std::move(k), std::move(o));
    }
    // Must run before the store is replaced, since the last known state of a vanished object is
    // found only there.
    for (auto& [k, o] : store)
      if (!next.count(k)) out.push_back(Item{Item::Delete, o, {}, true});
    store = std::move(next);
    // Follows the Adds of the same batch, so synced turns true after their handlers have run. For
    // an empty listing it is the sole item.
    if (first) out.push_back(Item{Item::Synced});
    pushAll(out);
  }

  // Goes by what the store holds, not by the event's name: a Modified for an unknown key becomes
  // an Add, and an Added for a known key becomes an Update.
  void event(const WatchEvent& ev) {
    std::lock_guard lk(storeMu);
    std::string k = keyOf(ev.object);
    if (ev.type == WatchEventType::Deleted) {
      store.erase(k);
      push(Item{Item::Delete, ev.object});
      return;
    }
    auto it = store.find(k);
    if (it == store.end()) {
      store.emplace(k, ev.object);
      push(Item{Item::Add, ev.object});
    } else {
      KubeObject old = it->second;
      it->second = ev.object;
      push(Item{Item::Update, std::move(old), ev.object});
    }
  }

  // List, then watch from the listing's version; resume after a stream ends, list
  // again after a server error event or "410 Gone".
  void runNet() {
    // Stays true through failed listings, so Synced is queued by the first one that succeeds.
    bool first = true;
    std::chrono::nanoseconds listBackoff = kBackoffStart;
    while (!ctx.cancelled()) {
      ListOptions lo;
      lo.labelSelector = opts.labelSelector;
      lo.fieldSelector = opts.fieldSelector;
      auto list = client->list(ctx, gvr, ns, lo);
      // A call cut short by cancellation is not reported as a failure.
      if (ctx.cancelled()) return;
      if (!list) {
        fail(list.error());
        if (!clock->sleep(ctx, listBackoff)) return;
        listBackoff = std::min<std::chrono::nanoseconds>(listBackoff * 2, kBackoffMax);
        continue;
      }
      listBackoff = kBackoffStart;
      succeeded();
      // watchLoop moves this version forward by reference, so a resumed watch starts after the
      // last event seen rather than at the listing.
      std::string rv = list->resourceVersion;
      replace(list->items, first);
      // Frees the moved-from objects before a watch that may last for hours.
      list->items.clear();
      first = false;
      if (!watchLoop(rv)) return;
    }
  }

  // False when the informer is stopping; true to list again.
  bool watchLoop(std::string& rv) {
    // Opening a watch doesn't reset this; a stream that ends without error does. A server that
    // accepts watches and then fails them therefore still meets growing waits.
    std::chrono::nanoseconds backoff = kBackoffStart;
    while (!ctx.cancelled()) {
      WatchOptions wo;
      wo.resourceVersion = rv;
      wo.allowBookmarks = true;
      wo.labelSelector = opts.labelSelector;
      wo.fieldSelector = opts.fieldSelector;
      auto w = client->watch(ctx, gvr, ns, wo);
      if (ctx.cancelled()) return false;
      if (!w) {
        // The server no longer has this version, so asking again with it would fail the same way.
        // Going back to the listing is normal running and isn't reported.
        if (isGone(w.error())) return true;
        fail(w.error());
        if (!clock->sleep(ctx, backoff)) return false;
        backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kBackoffMax);
        continue;
      }
      succeeded();
      auto& stream = **w;
      for (;;) {
        auto ev = stream.next(ctx);
        if (!ev) break;
        switch (ev->type) {
          case WatchEventType::Bookmark:
            // A bookmark brings a version without a change. Following it keeps the resume point
            // recent while the watched objects are quiet.
            if (!ev->object.resourceVersion().empty()) rv = ev->object.resourceVersion();
            break;
          case WatchEventType::Added:
          case WatchEventType::Modified:
          case WatchEventType::Deleted:
            // This break leaves the switch, not the loop: the event is skipped and the stream goes
            // on.
            if (ev->object.empty()) break;
            if (!ev->object.resourceVersion().empty()) rv = ev->object.resourceVersion();
            event(*ev);
            break;
          case WatchEventType::Error:
            stream.stop();
            // An expired version is routine and stays quiet; other errors go to the error
            // handlers. Both lead to a new listing.
            if (!isGone(ev->error)) fail(ev->error);
            return true;
        }
      }
      Status why = stream.err();
      stream.stop();
      if (ctx.cancelled()) return false;
      if (!why.ok()) {
        // An error status that came after the watch counted as open is a refused
        // watch all the same: 410 lists again, anything else backs off.
        if (isGone(why.error())) return true;
        fail(why.error());
        if (!clock->sleep(ctx, backoff)) return false;
        backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kBackoffMax);
        continue;
      }
      backoff = kBackoffStart;
      if (!clock->sleep(ctx, kResumeWait)) return false;
    }
    return false;
  }

  void runHandlers() {
    for (;;) {
      // The kind given here is a placeholder, overwritten from the queue before the switch reads
      // it.
      Item it{Item::Synced};
      {
        std::unique_lock lk(qMu);
        qCv.wait(lk, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        it = std::move(queue.front());
        queue.pop_front();
      }
      // qMu is released by now, so a slow handler doesn't block the threads that queue, and a
      // handler may call list() or get().
      switch (it.kind) {
        case Item::Add:
          for (auto& f : adds) guarded("add handler", [&] { f(it.a); });
          break;
        case Item::Update:
          for (auto& f : updates) guarded("update handler", [&] { f(it.a, it.b); });
          break;
        case Item::Delete: {
          DeletedObject d{it.a, it.unknown};
          for (auto& f : deletes) guarded("delete handler", [&] { f(d); });
          break;
        }
        case Item::Failed:
          for (auto& f : errors) guarded("error handler", [&] { f(it.err); });
          break;
        case Item::Recovered:
          for (auto& f : recovered) guarded("recovery handler", [&] { f(); });
          break;
        case Item::Synced: {
          std::lock_guard lk(syncMu);
          synced = true;
          syncCv.notify_all();
          break;
        }
      }
    }
  }

  void runResync() {
    while (clock->sleep(ctx, opts.resync)) {
      // Held until the batch is queued. Otherwise a newer change could be queued first, and the
      // resync would then deliver the older state after it.
      std::lock_guard lk(storeMu);
      std::vector<Item> out;
      out.reserve(store.size());
      for (auto& [k, o] : store) out.push_back(Item{Item::Update, o, o});
      pushAll(out);
    }
  }
};

Informer::Informer(ClientPtr client, GVR gvr, std::string ns, InformerOptions opts)
    : s_(std::make_shared<State>()) {
  s_->client = std::move(client);
  s_->gvr = std::move(gvr);
  s_->ns = std::move(ns);
  s_->opts = std::move(opts);
  s_->clock = s_->opts.clock ? s_->opts.clock : &systemClock();
}

Informer::~Informer() {
  stop();
  // Threads that were not started, such as resync with a period of zero, aren't joinable and are
  // skipped. A handler must not destroy its own informer, as a thread can't join itself.
  for (auto* t : {&s_->net, &s_->handler, &s_->resync})
    if (t->joinable()) t->join();
}

void Informer::onAdd(AddFn fn) { s_->adds.push_back(std::move(fn)); }
void Informer::onUpdate(UpdateFn fn) { s_->updates.push_back(std::move(fn)); }
void Informer::onDelete(DeleteFn fn) { s_->deletes.push_back(std::move(fn)); }
void Informer::onError(ErrorFn fn) { s_->errors.push_back(std::move(fn)); }
void Informer::onRecovered(std::function<void()> fn) { s_->recovered.push_back(std::move(fn)); }

void Informer::start(const CallContext& ctx) {
  if (s_->started) return;
  s_->started = true;
  // A child context, so that stop() ends this informer and leaves the caller's context alone.
  s_->ctx = ctx.withCancel();
  State* s = s_.get();
  // The handler thread waits on qCv and not on the context, so cancelling has to wake it. Setting
  // stopping under qMu keeps the wake-up from falling between its test and its wait.
  s_->cancelReg = s_->ctx.onCancel([s] {
    std::lock_guard lk(s->qMu);
    s->stopping = true;
    s->qCv.notify_all();
  });
  s_->handler = std::thread([s] { guarded("handler thread", [&] { s->runHandlers(); }); });
  s_->net = std::thread([s] { guarded("watch thread", [&] { s->runNet(); }); });
  if (s_->opts.resync > std::chrono::nanoseconds::zero())
    s_->resync = std::thread([s] { guarded("resync thread", [&] { s->runResync(); }); });
}

void Informer::stop() {
  // Before start there is no context of the informer's own to cancel. Afterwards this just
  // signals; the destructor does the waiting.
  if (!s_->started) return;
  s_->ctx.cancel();
}

bool Informer::synced() const {
  std::lock_guard lk(s_->syncMu);
  return s_->synced;
}

bool Informer::waitSynced(const CallContext& ctx) const {
  State* s = s_.get();
  // The lock closes the gap between the predicate's test and the wait, in which a cancellation
  // would otherwise go unnoticed.
  auto reg = ctx.onCancel([s] {
    std::lock_guard lk(s->syncMu);
    s->syncCv.notify_all();
  });
  std::unique_lock lk(s->syncMu);
  s->syncCv.wait(lk, [&] { return s->synced || ctx.cancelled(); });
  return s->synced;
}

std::vector<KubeObject> Informer::list() const {
  std::lock_guard lk(s_->storeMu);
  std::vector<KubeObject> out;
  out.reserve(s_->store.size());
  // The map is sorted by key, so the result is ordered by the "namespace/name" text.
  for (auto& [k, o] : s_->store) out.push_back(o);
  return out;
}

std::optional<KubeObject> Informer::get(std::string_view ns, std::string_view name) const {
  std::lock_guard lk(s_->storeMu);
  // For an object without a namespace, pass an empty ns: the key is then "/" and the name, as in
  // keyOf.
  auto it = s_->store.find(std::string(ns) + "/" + std::string(name));
  if (it == s_->store.end()) return std::nullopt;
  return it->second;
}

size_t Informer::size() const {
  std::lock_guard lk(s_->storeMu);
  return s_->store.size();
}

const GVR& Informer::gvr() const { return s_->gvr; }
const std::string& Informer::ns() const { return s_->ns; }

}  // namespace tw::kube
