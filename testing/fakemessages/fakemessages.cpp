/*
 * Plays back scripted Messages API answers over local HTTP. A Stream builds the server-sent events
 * of one answer, one chunk per event; the helpers wrap these or a plain JSON body into a Reply,
 * and pushed replies are served in order. The server's handler threads and the test share the
 * script, the recorded requests and the hold flags under one mutex. To stop an answer midway, a
 * test waits for the hold, acts, releases, and rearms before the next hold.
 */
#include "testing/fakemessages/fakemessages.h"

#include <chrono>

namespace tw::fakemessages {

// Opens the answer, so every Stream starts with message_start as chunk 0. That chunk counts when
// holdAfter is chosen.
Stream::Stream(std::string model, int64_t inputTokens, int64_t cacheRead) {
  emit({{"type", "message_start"},
        {"message",
         {{"id", "msg_test"},
          {"type", "message"},
          {"role", "assistant"},
          {"model", model},
          {"content", Json::array()},
          {"stop_reason", nullptr},
          {"stop_sequence", nullptr},
          {"usage",
           {{"input_tokens", inputTokens},
            {"output_tokens", 1},
            {"cache_read_input_tokens", cacheRead},
            {"cache_creation_input_tokens", 0}}}}}});
}

// One event in server-sent form, ended by a blank line. The event name repeats the JSON's type, so
// an object without one gets an empty name.
void Stream::emit(const Json& ev) {
  chunks_.push_back("event: " + ev.value("type", "") + "\ndata: " + dump(ev) + "\n\n");
}

// Leaves index_ alone: content blocks sent this way carry whatever index the caller wrote, and
// later blocks go on from the old count.
Stream& Stream::raw(const Json& ev) {
  emit(ev);
  return *this;
}

// As the first block, text({"Hel", "lo"}) adds four chunks, start, two deltas and stop, all with
// index 0. The increment in the stop event sends the old value, so the next block gets 1. No
// pieces gives just start and stop.
Stream& Stream::text(const std::vector<std::string>& pieces) {
  emit({{"type", "content_block_start"}, {"index", index_}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  for (const auto& p : pieces)
    emit({{"type", "content_block_delta"}, {"index", index_}, {"delta", {{"type", "text_delta"}, {"text", p}}}});
  emit({{"type", "content_block_stop"}, {"index", index_++}});
  return *this;
}

Stream& Stream::thinking(const std::vector<std::string>& pieces, const std::string& signature) {
  emit({{"type", "content_block_start"},
        {"index", index_},
        {"content_block", {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}});
  for (const auto& p : pieces)
    emit({{"type", "content_block_delta"}, {"index", index_}, {"delta", {{"type", "thinking_delta"}, {"thinking", p}}}});
  // The signature comes as its own delta after the text, just before the block stops, and is sent
  // even when it is empty.
  emit({{"type", "content_block_delta"},
        {"index", index_},
        {"delta", {{"type", "signature_delta"}, {"signature", signature}}}});
  emit({{"type", "content_block_stop"}, {"index", index_++}});
  return *this;
}

// The data comes complete in the start event, so there are no deltas.
Stream& Stream::redactedThinking(const std::string& data) {
  emit({{"type", "content_block_start"},
        {"index", index_},
        {"content_block", {{"type", "redacted_thinking"}, {"data", data}}}});
  emit({{"type", "content_block_stop"}, {"index", index_++}});
  return *this;
}

// The pieces are fragments of the input's JSON text and are not checked. A client joins them
// before parsing: {"a": followed by 1} gives {"a":1}.
Stream& Stream::toolUse(const std::string& id, const std::string& name, const std::vector<std::string>& pieces) {
  emit({{"type", "content_block_start"},
        {"index", index_},
        {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", Json::object()}}}});
  for (const auto& p : pieces)
    emit({{"type", "content_block_delta"},
          {"index", index_},
          {"delta", {{"type", "input_json_delta"}, {"partial_json", p}}}});
  emit({{"type", "content_block_stop"}, {"index", index_++}});
  return *this;
}

Stream& Stream::end(const std::string& stopReason, int64_t outputTokens) {
  emit({{"type", "message_delta"},
        {"delta", {{"stop_reason", stopReason}, {"stop_sequence", nullptr}}},
        {"usage", {{"output_tokens", outputTokens}}}});
  emit({{"type", "message_stop"}});
  return *this;
}

// Ends the message itself, so end() must not follow. Empty arguments leave their fields out
// altogether, and prefillClaim counts only together with a token.
Stream& Stream::refuse(const std::string& token, bool prefillClaim, const std::string& explanation) {
  Json details = {{"type", "refusal"}, {"category", "cyber"}};
  if (!explanation.empty()) details["explanation"] = explanation;
  if (!token.empty()) {
    details["fallback_credit_token"] = token;
    details["fallback_has_prefill_claim"] = prefillClaim;
  }
  emit({{"type", "message_delta"},
        {"delta", {{"stop_reason", "refusal"}, {"stop_sequence", nullptr}, {"stop_details", details}}},
        {"usage", {{"output_tokens", 2}}}});
  emit({{"type", "message_stop"}});
  return *this;
}

// Adds no message_stop and does not close an open block, so the stream breaks off as it stands.
Stream& Stream::error(const std::string& type, const std::string& message) {
  emit({{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
  return *this;
}

std::string Stream::bytes() const {
  std::string out;
  for (const auto& c : chunks_) out += c;
  return out;
}

Reply streamed(const Stream& s) { return Reply{.sse = s.chunks()}; }
Reply apiError(int status, const std::string& type, const std::string& message) {
  return Reply{.status = status,
               .body = dump(Json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}})};
}
Reply message(const Json& msg) { return Reply{.body = dump(msg)}; }

// A body that is not JSON gives a null value here, not an error.
Json Recorded::json() const { return parseJson(body).value_or(Json()); }

Result<std::unique_ptr<FakeMessages>> FakeMessages::start() {
  std::unique_ptr<FakeMessages> f(new FakeMessages());
  http::ServerConfig cfg;
  // The handler keeps a plain pointer. It stays valid because the object lives on the heap and
  // does not move with its unique_ptr, and because the destructor stops the server first.
  cfg.handler = [p = f.get()](const http::ServerRequest& r, http::ResponseWriter& w) { p->serve(r, w); };
  TW_ASSIGN(f->server_, http::Server::start(std::move(cfg)));
  return f;
}

FakeMessages::~FakeMessages() {
  // Released first, so a handler waiting at its hold point wakes up before the server is stopped.
  // server_ is null when start() failed.
  release();
  if (server_) server_->stop();
}

std::string FakeMessages::url() const { return server_->url(); }

void FakeMessages::push(Reply r) {
  std::lock_guard lk(mu_);
  script_.push_back(std::move(r));
}

// The list needs at least one entry. The position counts all token requests so far and does not
// start over: after two requests, {"a", "b", "c"} goes on with "c".
void FakeMessages::tokens(std::vector<std::string> t, int64_t expiresIn) {
  std::lock_guard lk(mu_);
  tokens_ = std::move(t);
  expiresIn_ = expiresIn;
}

std::vector<Recorded> FakeMessages::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}
std::vector<Recorded> FakeMessages::tokenRequests() const {
  std::lock_guard lk(mu_);
  return tokenRequests_;
}
size_t FakeMessages::count() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

// False after the time limit. held_ stays set until rearm(), so without it a second call returns
// true at once.
bool FakeMessages::waitHeld() {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return held_; });
}
// The release lasts: later held replies run past their hold point too, until rearm() is called.
void FakeMessages::release() {
  {
    std::lock_guard lk(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

// Call it once the released reply has moved on. A handler that has not woken yet would find
// released_ false again and go on waiting.
void FakeMessages::rearm() {
  std::lock_guard lk(mu_);
  held_ = released_ = false;
}

void FakeMessages::serve(const http::ServerRequest& req, http::ResponseWriter& w) {
  Recorded rec{req.method, req.path, req.target, req.headers, req.body};
  if (req.path == "/token") {
    std::string tok;
    int64_t life;
    {
      std::lock_guard lk(mu_);
      // Picked before this request is recorded, so the first gets entry 0. With two tokens the
      // third request gets min(2, 1) = 1, the last one again.
      tok = tokens_[std::min(tokenRequests_.size(), tokens_.size() - 1)];
      tokenRequests_.push_back(rec);
      life = expiresIn_;
    }
    w.setHeader("Content-Type", "application/json");
    w.write(dump(Json{{"access_token", tok}, {"expires_in", life}, {"token_type", "Bearer"}}));
    return;
  }
  Reply r;
  {
    std::lock_guard lk(mu_);
    // Recorded before anything is answered, so a test that has the reply also finds the request.
    requests_.push_back(rec);
    if (next_ < script_.size()) {
      r = script_[next_++];
    } else {
      r = apiError(500, "api_error", "the fake has no scripted reply");
    }
  }
  w.setStatus(r.status);
  // A plain body ends here; drop and holdAfter have an effect only on streamed replies.
  if (r.sse.empty()) {
    w.setHeader("Content-Type", "application/json");
    w.write(r.body);
    return;
  }
  w.setHeader("Content-Type", "text/event-stream");
  for (size_t i = 0; i < r.sse.size(); i++) {
    // With holdAfter 2, chunks 0 and 1 have been flushed and the wait comes before chunk 2. A
    // value at or beyond the number of chunks is never reached.
    if (r.holdAfter >= 0 && static_cast<int>(i) == r.holdAfter) {
      std::unique_lock lk(mu_);
      held_ = true;
      cv_.notify_all();
      // The wait gives up mu_, so requests can still be inspected and replies pushed while this
      // one is held.
      cv_.wait(lk, [&] { return released_ || w.clientGone(); });
    }
    // Flushed one by one, so the client has everything before the hold point. When it has gone,
    // the rest is skipped.
    if (!w.write(r.sse[i]) || !w.flush()) return;
  }
  if (r.drop) w.abort();
}

}  // namespace tw::fakemessages
