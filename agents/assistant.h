// The built-in assistant: its settings and model providers (Foundry with a key kept in
// the secret store, Vertex AI with Google credentials), the chat loop that streams the
// model's answer and runs the agent tools under the assistant's policy, and the saved
// chats (one private JSON file per chat).
//
//   Assistant a(agents, clusters);
//   a.key = [&] { return shell.secretGet("assistant-foundry-api-key"); };
//   a.bindTo(bridge);   // Info, Save, ForgetKey, Test, Send, Reset, Chats, Open, SaveTurns, Delete
//
// Locks: `mu_` guards the map of chats only; a chat's own lock guards its fields and
// is taken after `mu_` when both are held. Neither is held across a model call, a
// tool run, the secret store or the credentials finder.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/agents.h"
#include "platform/anthropic/messages.h"

namespace tw {

void from_json(const Json& j, AssistantSettings& s);

struct AssistantInfo {
  AssistantSettings settings{};
  bool hasKey = false;
  bool configured = false;
  std::string google{};       // omitted when empty
  std::string googleError{};  // omitted when empty
};
void to_json(OrderedJson& j, const AssistantInfo& i);

// What the user is looking at; every key omitted when empty.
struct ChatView {
  std::string cluster{}, ns{}, kind{}, name{}, section{};
};
void from_json(const Json& j, ChatView& v);

struct ChatEvent {
  std::string type{};  // "text", "thinking", "tool_start", "tool_end", "note", "done"
  std::string text{}, tool{}, toolId{}, input{};
  bool isError = false, write = false;
  int64_t inputTokens = 0, cachedTokens = 0, outputTokens = 0;
};
void to_json(OrderedJson& j, const ChatEvent& e);

struct ChatSummary {
  std::string id{}, title{}, updated{};
};
void to_json(OrderedJson& j, const ChatSummary& s);

class Assistant {
 public:
  static constexpr int kMaxCalls = 40;
  static constexpr size_t kMaxChats = 100;
  static constexpr size_t kModelResultBytes = 60000;
  static constexpr size_t kPageResultBytes = 600;
  static constexpr const char* kKeyEntry = "assistant-foundry-api-key";
  static constexpr const char* kClient = "Tarnwick assistant";

  Assistant(Agents& agents, Clusters& clusters);
  ~Assistant();

  // Reads the secret store's entry; nullopt when there is none.
  std::function<Result<std::optional<std::string>>()> key;
  std::function<Status(std::string_view value)> storeKey;
  std::function<Status()> deleteKey;
  // Finds Google application-default credentials for the cloud-platform scope.
  std::function<Result<anthropic::GoogleCredentials>(const CallContext&)> google;
  // Extra client options (tests: the fake's CA).
  anthropic::ClientOptions clientOptions;

  void bindTo(Bridge& b);

  // ---- settings and providers
  AssistantSettings settings();
  Result<AssistantInfo> Info(const CallContext& ctx);
  Result<anthropic::GoogleCredentials> googleCredentials(const CallContext& ctx);
  static std::string credentialsLabel(const anthropic::GoogleCredentials& c);
  Result<AssistantInfo> Save(const CallContext& ctx, AssistantSettings s, std::string key);
  Status ForgetKey(const CallContext& ctx);
  Result<std::shared_ptr<anthropic::MessagesClient>> client(const CallContext& ctx, const AssistantSettings& s);
  Result<std::string> Test(const CallContext& ctx);
  static bool isBetaRejection(const Error& e);
  static std::string apiErrorText(const Error& e, const AssistantSettings& s);
  // A Target URI as the base address ("…/anthropic/").
  static std::string targetBase(std::string uri);

  // ---- the chat loop
  Status Send(const CallContext& ctx, std::string id, std::string text, ChatView view, ChannelPtr<ChatEvent> out);
  // emit returns false when the page did not take the event.
  Status send(const CallContext& ctx, const std::string& id, const std::string& text, const ChatView& view,
              const std::function<bool(const ChatEvent&)>& emit);
  Status Reset(const CallContext& ctx, std::string id);
  std::pair<std::string, bool> runTool(const CallContext& ctx, const std::string& name, const std::string& args);
  static std::string inputSummary(const std::string& args);
  std::string viewNote(const ChatView& v);
  static Json withoutThinking(const Json& messages);
  static const Json& assistantTools();
  static const std::string& systemPrompt();
  // The request of one model call (for tests: it must equal the SDK's).
  static Json request(const AssistantSettings& s, const Json& messages);

  // ---- saved chats
  Result<std::string> chatPath(const std::string& id);
  Result<std::vector<ChatSummary>> Chats(const CallContext& ctx);
  Result<std::string> Open(const CallContext& ctx, std::string id);
  Status SaveTurns(const CallContext& ctx, std::string id, std::string turns);
  Status Delete(const CallContext& ctx, std::string id);

  // The in-memory chat (made when absent).
  struct Chat {
    std::mutex mu;
    bool busy = false;
    Json messages = Json::array();
    anthropic::FallbackStatePtr fallback = std::make_shared<anthropic::FallbackState>();
    std::string title, created, model;
  };
  std::shared_ptr<Chat> chat(const std::string& id);

 private:
  std::string now() const;
  Agents& agents_;
  Clusters& clusters_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Chat>> chats_;
};

}  // namespace tw
