// Echo: a test-only service that exercises the bridge (results, errors, channels,
// cancellation, slow calls, large values). Bound by the test hosts, never the product.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/shell/bridge.h"

namespace tw {

class Echo {
 public:
  Result<Json> Value(const CallContext& ctx, Json v);
  Result<std::vector<std::string>> Empty(const CallContext& ctx);
  Result<std::map<std::string, std::string>> EmptyMap(const CallContext& ctx);
  Status Fail(const CallContext& ctx, std::string text);
  // n values 0..n-1 on the channel, then n.
  Result<int64_t> Count(const CallContext& ctx, int64_t n, ChannelPtr<int64_t> out);
  // n values of about `size` bytes each (as JSON text), then n.
  Result<int64_t> Stream(const CallContext& ctx, int64_t n, int64_t size, ChannelPtr<RawJson> out);
  // Sends ticks until the call ends; marks `tag` running meanwhile.
  Status Forever(const CallContext& ctx, std::string tag, ChannelPtr<int64_t> out);
  Result<bool> Running(const CallContext& ctx, std::string tag);
  Result<std::string> Sleep(const CallContext& ctx, int64_t ms);
  // A string value of `bytes` bytes (sent as raw JSON text).
  Result<RawJson> Blob(const CallContext& ctx, int64_t bytes);

  void bindTo(Bridge& b);

 private:
  std::mutex mu_;
  std::map<std::string, int> running_;
};

}  // namespace tw
