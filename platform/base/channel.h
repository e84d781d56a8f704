// Channel<T>: a bounded stream between a producer and a consumer, closable from either
// side. send() blocks while full and fails once the channel is closed or the context is
// cancelled; recv() returns nullopt once closed and drained, or when cancelled.
// Streaming page calls take one: the page closing it closes the channel, which the
// producer sees as a failed send (and its call context is cancelled by the bridge).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/base/context.h"

namespace tw {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity = 64) : cap_(capacity ? capacity : 1) {}

  // False when the channel is closed (or ctx cancelled) before the value was queued.
  bool send(const CallContext& ctx, T v) {
    std::shared_ptr<void> reg;  // outlives lk: its handle waits for a running callback
    std::unique_lock lk(mu_);
    if (!closed_ && !ctx.cancelled() && q_.size() >= cap_) {
      waitFor(ctx, lk, reg, [&] { return closed_ || q_.size() < cap_ || ctx.cancelled(); });
    }
    if (closed_ || ctx.cancelled()) return false;
    q_.push_back(std::move(v));
    // Woken after the unlock, the reader does not block on the lock we still hold.
    lk.unlock();
    cv_.notify_all();
    return true;
  }
  // Without a context: waits only on room or close.
  bool send(T v) { return send(CallContext::background(), std::move(v)); }

  std::optional<T> recv(const CallContext& ctx) {
    std::shared_ptr<void> reg;  // as in send()
    std::unique_lock lk(mu_);
    if (q_.empty() && !closed_ && !ctx.cancelled()) {
      waitFor(ctx, lk, reg, [&] { return !q_.empty() || closed_ || ctx.cancelled(); });
    }
    if (q_.empty() || ctx.cancelled()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    cv_.notify_all();
    return v;
  }
  std::optional<T> recv() { return recv(CallContext::background()); }

  // Takes what is queued without waiting.
  std::optional<T> tryRecv() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }

  void close() {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      hook = std::move(onClose_);
      cv_.notify_all();
    }
    if (hook) hook();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Runs once when the channel closes (at once when already closed).
  void setOnClose(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      if (!closed_) {
        onClose_ = std::move(fn);
        return;
      }
    }
    fn();
  }

 private:
  // Waits until ready() with a cancel of ctx waking the wait. The wake-up is registered
  // only when there is something to wait for, and with mu_ released: its callback
  // takes mu_ and runs at once on a context cancelled meanwhile.
  template <typename Ready>
  void waitFor(const CallContext& ctx, std::unique_lock<std::mutex>& lk, std::shared_ptr<void>& reg,
               Ready ready) {
    lk.unlock();
    reg = wake(ctx);
    lk.lock();
    cv_.wait(lk, ready);
  }

  std::shared_ptr<void> wake(const CallContext& ctx) {
    return ctx.onCancel([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
  }

  size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
  std::function<void()> onClose_;
};

template <typename T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

}  // namespace tw
