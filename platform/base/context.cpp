/*
 * Implements contexts as handles on a tree of Nodes, in which a Node owns its parent but refers to
 * its children weakly. A cancel() or a passed deadline ends in cancelNode(), which marks the node,
 * wakes its waiters, passes the cancel down and then runs the callbacks. A node leaves the Live
 * state once and never returns to it. No node's lock is held while callbacks run or another node's
 * lock is taken, which keeps the tree free of lock-order cycles.
 */
#include "platform/base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/base/internal/guarded_call.h"

namespace tw {

namespace {

enum : int { Live = 0, Canceled = 1, DeadlineExceeded = 2 };

// Numbers nodes and registrations alike. In the watcher's map the id also keeps nodes with equal
// deadlines apart.
std::atomic<uint64_t> nextId{1};

// Far enough for any real wait, near enough that now() + it never overflows.
constexpr std::chrono::nanoseconds kForever = std::chrono::hours(24 * 365 * 100);

CallContext::Clock::time_point deadlineAfter(std::chrono::nanoseconds d) {
  return CallContext::Clock::now() + std::min(d, kForever);
}

}  // namespace

struct CallContext::Node {
  using Reg = detail::GuardedCall;

  // Owning, so ancestors stay alive for value lookups and a node is destroyed only after its
  // children.
  std::shared_ptr<Node> parent;
  bool root = false;
  uint64_t id = nextId++;
  std::optional<Clock::time_point> deadline;  // effective: never later than the parent's
  bool watched = false;                       // has an entry at the deadline watcher
  std::optional<std::string> fieldManager;
  std::optional<std::string> window;

  // Atomic so that cancelled() needs no lock. On a shared node it is still written under mu:
  // otherwise a waiter could test it, miss the notify and sleep on.
  std::atomic<int> state{Live};
  std::mutex mu;
  std::condition_variable cv;
  // Children are weak: a destroyed child removes itself and is never kept alive here.
  std::map<uint64_t, std::weak_ptr<Node>> children;
  std::map<uint64_t, std::shared_ptr<Reg>> regs;

  ~Node();
};

namespace {

using Node = CallContext::Node;

void cancelNode(const std::shared_ptr<Node>& n, int reason);

// One thread for every deadline in the process: it cancels each context when its time
// comes, so callbacks fire at the deadline and not only when someone polls.
class DeadlineWatcher {
 public:
  void add(const std::shared_ptr<Node>& n) {
    std::lock_guard lk(mu_);
    auto it = due_.emplace(std::make_pair(*n->deadline, n->id), n).first;
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    // A later entry needs no wake-up: the thread already waits for an earlier time and finds this
    // one when it looks again.
    if (it == due_.begin()) cv_.notify_all();
  }
  void remove(CallContext::Clock::time_point t, uint64_t id) {
    std::lock_guard lk(mu_);
    due_.erase(std::make_pair(t, id));
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = due_.begin();
      const auto when = first->first.first;  // a copy: the entry may go while we wait
      if (CallContext::Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      std::weak_ptr<Node> w = std::move(first->second);
      due_.erase(first);
      lk.unlock();
      // Runs without mu_, because cancelNode() and ~Node() can both call remove(), which takes it.
      // The owner n is gone again before the lock is retaken.
      if (auto n = w.lock()) cancelNode(n, DeadlineExceeded);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<CallContext::Clock::time_point, uint64_t>, std::weak_ptr<Node>> due_;
  bool started_ = false;
};

DeadlineWatcher& watcher() {
  // Never destroyed: its thread lives as long as the process.
  static auto* w = new DeadlineWatcher;
  return *w;
}

void detachFromParent(Node& n) {
  if (!n.parent || n.parent->root) return;
  std::lock_guard lk(n.parent->mu);
  n.parent->children.erase(n.id);
}

// The first cancel fixes the reason and takes both lists; later ones return at once, so a deadline
// passing after cancel() does not change err(). The node's own callbacks run after the cancel has
// been passed to its children.
void cancelNode(const std::shared_ptr<Node>& n, int reason) {
  if (n->root) return;
  std::map<uint64_t, std::weak_ptr<Node>> children;
  std::map<uint64_t, std::shared_ptr<Node::Reg>> regs;
  {
    std::lock_guard lk(n->mu);
    if (n->state.load() != Live) return;
    n->state.store(reason);
    children.swap(n->children);
    regs.swap(n->regs);
    n->cv.notify_all();
  }
  for (auto& [id, child] : children) {
    if (auto c = child.lock()) cancelNode(c, reason);
  }
  for (auto& [id, reg] : regs) reg->run();
  if (n->watched) watcher().remove(*n->deadline, n->id);
  detachFromParent(*n);
}

struct CancelHandle {
  CancelHandle(std::weak_ptr<Node> n, uint64_t i, std::shared_ptr<Node::Reg> r)
      : node(std::move(n)), id(i), reg(std::move(r)) {}
  CancelHandle(const CancelHandle&) = delete;
  CancelHandle& operator=(const CancelHandle&) = delete;
  std::weak_ptr<Node> node;
  uint64_t id;
  std::shared_ptr<Node::Reg> reg;
  // Also works during a cancel: if cancelNode() has already swapped the registration out, erase()
  // finds nothing, and stop() keeps fn from starting or waits for it to end. The node's lock is
  // released before stop(), since fn may use this context.
  ~CancelHandle() {
    if (auto n = node.lock()) {
      std::lock_guard lk(n->mu);
      n->regs.erase(id);
    }
    reg->stop();
  }
};

std::shared_ptr<Node> makeRoot() {
  auto n = std::make_shared<Node>();
  n->root = true;
  return n;
}

const std::shared_ptr<Node>& rootNode() {
  static auto* root = new std::shared_ptr<Node>(makeRoot());
  return *root;
}

}  // namespace

CallContext::Node::~Node() {
  if (watched) watcher().remove(*deadline, id);
  detachFromParent(*this);
}

CallContext CallContext::background() { return CallContext(rootNode()); }

CallContext::CallContext() : n_(rootNode()) {}

namespace {

std::shared_ptr<Node> makeChild(const std::shared_ptr<Node>& parent,
                                std::optional<CallContext::Clock::time_point> deadline) {
  auto c = std::make_shared<Node>();
  c->parent = parent;
  c->deadline = parent->deadline;
  bool ownDeadline = false;
  // A deadline counts only when it is earlier than the parent's. Under a parent due in 5 s, a 10 s
  // child keeps the 5 s and needs no watcher entry, as the parent's cancel reaches it; a 2 s child
  // gets an entry of its own.
  if (deadline && (!c->deadline || *deadline < *c->deadline)) {
    c->deadline = deadline;
    ownDeadline = true;
  }
  int inherited = Live;
  if (!parent->root) {
    // The state is read and the child registered under one hold of the lock, so a concurrent
    // cancel either finds the child in the map or is seen here and inherited.
    std::lock_guard lk(parent->mu);
    inherited = parent->state.load();
    if (inherited == Live) parent->children.emplace(c->id, c);
  }
  if (inherited != Live) {
    c->state.store(inherited);
  } else if (ownDeadline) {
    if (*c->deadline <= CallContext::Clock::now()) {
      cancelNode(c, DeadlineExceeded);
    } else {
      c->watched = true;
      watcher().add(c);
    }
  }
  return c;
}

}  // namespace

CallContext CallContext::withCancel() const { return CallContext(makeChild(n_, std::nullopt)); }

CallContext CallContext::withTimeout(std::chrono::nanoseconds d) const {
  return withDeadline(deadlineAfter(d));
}

CallContext CallContext::withDeadline(Clock::time_point t) const {
  return CallContext(makeChild(n_, t));
}

CallContext CallContext::withFieldManager(std::string manager) const {
  auto c = makeChild(n_, std::nullopt);
  c->fieldManager = std::move(manager);
  return CallContext(std::move(c));
}

CallContext CallContext::withWindow(std::string window) const {
  auto c = makeChild(n_, std::nullopt);
  c->window = std::move(window);
  return CallContext(std::move(c));
}

void CallContext::cancel() const { cancelNode(n_, Canceled); }

bool CallContext::cancelled() const { return n_->state.load() != Live; }

Status CallContext::err() const {
  switch (n_->state.load()) {
    case Live:
      return Ok();
    case DeadlineExceeded:
      return Error("context deadline exceeded");
    default:
      return Error("context canceled");
  }
}

std::optional<CallContext::Clock::time_point> CallContext::deadline() const {
  return n_->deadline;
}

std::string CallContext::fieldManager() const {
  // Walks from this node towards the root, so the nearest value wins and nodes without one are
  // passed over.
  for (const Node* n = n_.get(); n; n = n->parent.get()) {
    if (n->fieldManager) return *n->fieldManager;
  }
  return "";
}

std::string CallContext::window() const {
  for (const Node* n = n_.get(); n; n = n->parent.get()) {
    if (n->window) return *n->window;
  }
  return "";
}

std::shared_ptr<void> CallContext::onCancel(std::function<void()> fn) const {
  // A non-null handle even when nothing is registered, so callers may keep it blindly.
  if (n_->root) return std::make_shared<int>(0);
  auto reg = std::make_shared<Node::Reg>("context", std::move(fn));
  uint64_t id = nextId++;
  {
    std::lock_guard lk(n_->mu);
    // Tested under the lock that cancelNode() takes: either the registration is in place before
    // the cancel swaps the list out, or the cancel is seen here and fn runs below.
    if (n_->state.load() == Live) {
      n_->regs.emplace(id, reg);
      return std::make_shared<CancelHandle>(n_, id, std::move(reg));
    }
  }
  reg->run();
  return std::make_shared<int>(0);
}

bool CallContext::waitFor(std::chrono::nanoseconds timeout) const {
  if (timeout <= std::chrono::nanoseconds::zero()) return cancelled();
  // Keeps the end of the wait, now plus timeout, from overflowing for values such as
  // nanoseconds::max().
  timeout = std::min(timeout, kForever);
  // The root cannot be cancelled, so a plain sleep is enough and its shared mutex stays untouched.
  if (n_->root) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lk(n_->mu);
  return n_->cv.wait_for(lk, timeout, [&] { return n_->state.load() != Live; });
}

}  // namespace tw
