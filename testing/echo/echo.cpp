/*
 * Answers bridge calls with echoed, fixed or generated data, so that callers can observe results,
 * errors, channel traffic and cancellation. The handlers become callable once bindTo has
 * registered them by name. Those that write to a channel stop at the first send that fails.
 * Forever and Running share a mutex-guarded map of tags, through which one call can tell whether
 * another is still running.
 */
#include "testing/echo/echo.h"

#include <chrono>
#include <thread>

namespace tw {

Result<Json> Echo::Value(const CallContext&, Json v) { return v; }
Result<std::vector<std::string>> Echo::Empty(const CallContext&) { return std::vector<std::string>{}; }
Result<std::map<std::string, std::string>> Echo::EmptyMap(const CallContext&) {
  return std::map<std::string, std::string>{};
}
Status Echo::Fail(const CallContext&, std::string text) { return Err(std::move(text)); }

Result<int64_t> Echo::Count(const CallContext& ctx, int64_t n, ChannelPtr<int64_t> out) {
  for (int64_t i = 0; i < n; i++)
    if (!out->send(ctx, i)) return Err("the channel was closed");
  return n;
}

Result<int64_t> Echo::Stream(const CallContext& ctx, int64_t n, int64_t size, ChannelPtr<RawJson> out) {
  if (size < 16 || size > (64 << 20)) return Err("size out of range");
  // With a three-digit index the JSON around the padding takes 16 bytes, so the text is exactly
  // size long; index 5 makes it two bytes shorter.
  std::string pad(size_t(size - 16), 'x');
  for (int64_t i = 0; i < n; i++) {
    RawJson v{"{\"i\":" + std::to_string(i) + ",\"p\":\"" + pad + "\"}"};
    if (!out->send(ctx, std::move(v))) return Err("the channel was closed");
  }
  return n;
}

Status Echo::Forever(const CallContext& ctx, std::string tag, ChannelPtr<int64_t> out) {
  {
    std::lock_guard g(mu_);
    // A count rather than a flag, since several calls may use one tag.
    running_[tag]++;
  }
  int64_t i = 0;
  while (out->send(ctx, i++)) {
    if (ctx.waitFor(std::chrono::milliseconds(5))) break;
  }
  {
    std::lock_guard g(mu_);
    // Running tests for presence alone, so the entry must go when the last call with this tag
    // ends.
    if (--running_[tag] == 0) running_.erase(tag);
  }
  return ctx.err();
}

Result<bool> Echo::Running(const CallContext&, std::string tag) {
  std::lock_guard g(mu_);
  return running_.count(tag) > 0;
}

Result<std::string> Echo::Sleep(const CallContext& ctx, int64_t ms) {
  if (ctx.waitFor(std::chrono::milliseconds(ms))) return ctx.err().error();
  return std::string("slept");
}

Result<RawJson> Echo::Blob(const CallContext&, int64_t bytes) {
  if (bytes < 2 || bytes > (512 << 20)) return Err("size out of range");
  std::string s;
  s.reserve(size_t(bytes));
  s += '"';
  // The two quotes count too: 5 bytes give "bbb" in quotes.
  s.append(size_t(bytes - 2), 'b');
  s += '"';
  return RawJson{std::move(s)};
}

void Echo::bindTo(Bridge& b) {
  b.bind("Echo.Value", &Echo::Value, this);
  b.bind("Echo.Empty", &Echo::Empty, this);
  b.bind("Echo.EmptyMap", &Echo::EmptyMap, this);
  b.bind("Echo.Fail", &Echo::Fail, this);
  b.bind("Echo.Count", &Echo::Count, this);
  b.bind("Echo.Stream", &Echo::Stream, this);
  b.bind("Echo.Forever", &Echo::Forever, this);
  b.bind("Echo.Running", &Echo::Running, this);
  b.bind("Echo.Sleep", &Echo::Sleep, this);
  b.bind("Echo.Blob", &Echo::Blob, this);
}

}  // namespace tw
