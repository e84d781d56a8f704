// CallContext: a cancellation tree with deadlines and values.
//
// Every page call and every background job runs with one. Cancelling a context cancels
// its children, runs the callbacks registered on it (in-flight HTTP requests abort,
// child processes are killed) and wakes everything waiting on it.
//
//   auto ctx = CallContext::background().withTimeout(5s);
//   auto reg = ctx.onCancel([&]{ socket.close(); });   // unregisters when destroyed
//   if (ctx.cancelled()) return ctx.err();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.h"

namespace tw {

class CallContext {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline, no values.
  static CallContext background();
  // Same as background(), so contexts can be members and defaults.
  CallContext();

  // A child cancelled with its parent, or by cancel().
  CallContext withCancel() const;
  CallContext withTimeout(std::chrono::nanoseconds d) const;
  CallContext withDeadline(Clock::time_point t) const;
  // Values carried down the tree; a child's value shadows its parent's.
  CallContext withFieldManager(std::string manager) const;
  CallContext withWindow(std::string window) const;

  // Cancels this context and its descendants (no effect on the parent).
  void cancel() const;
  bool cancelled() const;
  // "context canceled" or "context deadline exceeded" once cancelled; Ok before.
  Status err() const;
  std::optional<Clock::time_point> deadline() const;
  std::string fieldManager() const;  // "" when none was set
  std::string window() const;        // "" when none was set

  // Registers fn to run once on cancellation (at once, on the calling thread, when
  // already cancelled: so never call it while holding a lock that fn takes). The
  // handle unregisters it when destroyed; once the handle is gone fn is neither
  // running nor will it run. Callbacks run on the cancelling thread (or the deadline
  // watcher's): keep them short.
  std::shared_ptr<void> onCancel(std::function<void()> fn) const;

  // Waits until cancelled or the timeout passes; true when cancelled.
  bool waitFor(std::chrono::nanoseconds timeout) const;

  struct Node;

 private:
  explicit CallContext(std::shared_ptr<Node> n) : n_(std::move(n)) {}
  std::shared_ptr<Node> n_;
};

}  // namespace tw
