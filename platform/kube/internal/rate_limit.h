// A token bucket shared by every request of one client.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace tw::kube::internal {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  RateLimiter(double qps, int burst)
      : qps_(qps), burst_(std::max(1, burst)), tokens_(std::max(1, burst)), last_(Clock::now()) {}

  // Takes one token, waiting for it; fails when ctx ends first (the token is returned).
  Status wait(const CallContext& ctx) {
    if (qps_ <= 0) return Ok();
    std::chrono::nanoseconds delay{0};
    {
      std::lock_guard lk(mu_);
      auto now = Clock::now();
      double elapsed = std::chrono::duration<double>(now - last_).count();
      last_ = now;
      tokens_ = std::min<double>(burst_, tokens_ + elapsed * qps_);
      tokens_ -= 1;
      if (tokens_ < 0)
        delay = std::chrono::nanoseconds(static_cast<int64_t>(-tokens_ / qps_ * 1e9));
    }
    if (delay.count() > 0 && ctx.waitFor(delay)) {
      std::lock_guard lk(mu_);
      tokens_ += 1;
      return ctx.err();
    }
    if (ctx.cancelled()) return ctx.err();
    return Ok();
  }

 private:
  std::mutex mu_;
  double qps_;
  int burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace tw::kube::internal
