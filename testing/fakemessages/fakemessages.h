// A fake Anthropic Messages API on 127.0.0.1 (plain HTTP): it answers the Foundry
// path (…/v1/messages), the Vertex AI paths (…:rawPredict, …:streamRawPredict) and a
// Google token endpoint (/token) from a script, one reply per request in order, and
// records every request.
//
//   TW_ASSIGN(auto fake, FakeMessages::start());
//   fake->push({.sse = Stream("claude-x").text("Hello").end("end_turn")});
//   … point the client at fake->url() + "/anthropic/" …
//   fake->requests()[0].body;
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/json.h"
#include "platform/http/http.h"

namespace tw::fakemessages {

// The events of one streamed answer, built up in order.
class Stream {
 public:
  explicit Stream(std::string model = "claude-test", int64_t inputTokens = 10, int64_t cacheRead = 0);
  Stream& text(const std::vector<std::string>& pieces);
  Stream& thinking(const std::vector<std::string>& pieces, const std::string& signature = "sig");
  Stream& redactedThinking(const std::string& data);
  Stream& toolUse(const std::string& id, const std::string& name, const std::vector<std::string>& jsonPieces);
  // message_delta with the stop reason, then message_stop.
  Stream& end(const std::string& stopReason, int64_t outputTokens = 5);
  // A refusal; with a token the refusal fallback may take over.
  Stream& refuse(const std::string& token = "", bool prefillClaim = false, const std::string& explanation = "");
  // An "error" event in the middle of the stream.
  Stream& error(const std::string& type, const std::string& message);
  Stream& raw(const Json& event);
  const std::vector<std::string>& chunks() const { return chunks_; }
  std::string bytes() const;

 private:
  void emit(const Json& event);
  std::vector<std::string> chunks_;
  int64_t index_ = 0;
};

struct Reply {
  int status = 200;
  std::string body{};                // the whole body (JSON), when not streamed
  std::vector<std::string> sse{};    // streamed chunks
  bool drop = false;                 // break the connection after the chunks
  // The replay waits after this many chunks until release() (a stop mid-stream).
  int holdAfter = -1;
};
Reply streamed(const Stream& s);
Reply apiError(int status, const std::string& type, const std::string& message);
Reply message(const Json& msg);

struct Recorded {
  std::string method, path, target;
  http::Headers headers;
  std::string body;
  Json json() const;
  std::string header(std::string_view name) const { return http::headerValue(headers, name).value_or(""); }
};

class FakeMessages {
 public:
  static Result<std::unique_ptr<FakeMessages>> start();
  ~FakeMessages();
  std::string url() const;  // "http://127.0.0.1:PORT"
  void push(Reply r);
  // Google tokens handed out by /token (each request gets the next; the last repeats).
  void tokens(std::vector<std::string> t, int64_t expiresIn = 3600);
  std::vector<Recorded> requests() const;
  std::vector<Recorded> tokenRequests() const;
  size_t count() const;
  // Waits (up to 10 s) until a held reply reached its hold point.
  bool waitHeld();
  void release();
  // Makes the next held reply wait again.
  void rearm();

 private:
  FakeMessages() = default;
  void serve(const http::ServerRequest& req, http::ResponseWriter& w);
  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Reply> script_;
  size_t next_ = 0;
  std::vector<Recorded> requests_, tokenRequests_;
  std::vector<std::string> tokens_{"ya29.test-token"};
  int64_t expiresIn_ = 3600;
  bool held_ = false, released_ = false;
};

}  // namespace tw::fakemessages
