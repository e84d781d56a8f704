// Our client of the Anthropic Messages API, reaching Claude models through Microsoft
// Foundry (an API key) or Google Vertex AI (Google credentials), on platform/http.
//
//   ClientOptions o{.fallbackModels = {"claude-sonnet"}};
//   TW_ASSIGN(auto c, MessagesClient::foundry(key, "my-resource", "", o));
//   auto state = std::make_shared<FallbackState>();           // one per conversation
//   TW_ASSIGN(Json msg, c->stream(ctx, params, state, [](const Json& event) {
//     return true;                                           // false: stop reading
//   }));
//
// A sent request is never sent again, except for the refusal fallback's own hops.
// API errors carry the HTTP status (`apiStatus`) and the server's message as text.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"

namespace tw::anthropic {

// The API version the requests name.
inline constexpr const char* kAPIVersion = "2026-10-21";
// The beta the refusal fallback's credit tokens need.
inline constexpr const char* kFallbackBeta = "fallback-credit-2026-07-01";

// An error the API answered: status as code, the server's message as text.
Error apiError(int status, std::string text);
bool isAPIError(const Error& e);
int apiStatus(const Error& e);  // 0 when not an API error

// Server-sent events: bytes in, (event, data) out, however the bytes are split.
class SSEParser {
 public:
  // Calls fn per complete event; fn returning false stops (feed then returns false).
  bool feed(std::string_view bytes, const std::function<bool(std::string_view event, std::string_view data)>& fn);

 private:
  std::string buf_;
  std::string event_, data_;
  bool hasData_ = false;
};

// Folds stream events into the message, as the SDK's stream accumulation does.
class MessageAccumulator {
 public:
  // An "error" event, or a delta before message_start, is an error.
  Status add(const Json& event);
  // The message so far, tool inputs parsed from their gathered JSON.
  Json message() const;
  bool started() const { return started_; }
  bool stopped() const { return stopped_; }
  bool anyContent() const { return started_ && !msg_["content"].empty(); }

 private:
  Status addEvent(const Json& event);
  Json msg_;
  std::vector<std::string> partial_;  // gathered input JSON per block index
  bool started_ = false, stopped_ = false;
};

// Which fallback model a conversation is pinned to (-1: none yet). Changed
// atomically by the client; shared by the requests of one conversation.
struct FallbackState {
  std::atomic<int> index{-1};
};
using FallbackStatePtr = std::shared_ptr<FallbackState>;

// Gives OAuth access tokens (Google credentials).
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<std::string> token(const CallContext& ctx) = 0;
};

struct ClientOptions {
  // The refusal fallback's chain (the assistant passes one model).
  std::vector<std::string> fallbackModels{};
  // Replaces the provider's address ("https://host/anthropic/"); must end in "/".
  std::string baseURL{};
  // PEM roots replacing the system's (tests).
  std::string caPem{};
};

class MessagesClient {
 public:
  // resource or baseURL (exactly one): "res" addresses https://res.services.ai.azure.com/anthropic/.
  static Result<std::shared_ptr<MessagesClient>> foundry(std::string apiKey, std::string resource,
                                                         ClientOptions opts);
  static Result<std::shared_ptr<MessagesClient>> vertex(std::string region, std::string project,
                                                        std::shared_ptr<TokenSource> credentials,
                                                        ClientOptions opts);
  ~MessagesClient();

  // One request without streaming; the message, or the API's error.
  Result<Json> create(const CallContext& ctx, const Json& params, const FallbackStatePtr& state = nullptr);
  // Streams: every event (a fallback's splice included) goes to onEvent in order; the
  // folded message is returned. onEvent returning false stops with "the stream was abandoned".
  Result<Json> stream(const CallContext& ctx, const Json& params, const FallbackStatePtr& state,
                      const std::function<bool(const Json& event)>& onEvent);

  // The request as it would go out (method, URL and body), for tests.
  struct Wire {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  Result<Wire> wire(const CallContext& ctx, const Json& params, bool stream);

  struct Impl;

 private:
  explicit MessagesClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Removes fallback blocks from the history (a request with them is refused); a
// message left empty by that is dropped.
Json stripFallbackBlocks(const Json& messages);

// Google application-default credentials for the cloud-platform scope.
struct GoogleCredentials {
  std::string projectId;  // may be empty
  std::string json;       // the credentials file's text
};
// Finds them: $GOOGLE_APPLICATION_CREDENTIALS, else
// $CLOUDSDK_CONFIG (or ~/.config/gcloud)/application_default_credentials.json.
Result<GoogleCredentials> findGoogleCredentials(const CallContext& ctx);
// Tokens for the credentials (authorized_user: refresh token; service_account: a
// JWT signed with RS256), cached till a minute before they expire.
Result<std::shared_ptr<TokenSource>> googleTokenSource(const GoogleCredentials& creds, std::string caPem = "");

}  // namespace tw::anthropic
