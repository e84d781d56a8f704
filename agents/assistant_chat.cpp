// The assistant's chat loop: one exchange per Send, streamed to the page.
#include <charconv>
#include <cmath>

#include "agents/assistant.h"
#include "platform/base/encoding.h"

namespace tw {

namespace {
// Returned when a second Send reaches a chat whose busy flag is still set. One exchange at a time
// may work on a chat, because each works on its own copy of the messages and writes the whole copy
// back.
constexpr const char* kBusy = "the assistant is still answering: wait, or stop it first";
// Given as the result of tool calls that were skipped, so that each call in the stored answer
// still has a matching result.
constexpr const char* kStoppedBefore = "The user stopped the assistant before this ran.";
constexpr const char* kCut = "\n… (cut: ask for less, with a namespace, a label selector or fewer lines)";

// The casts to unsigned char matter: isspace is undefined for negative values, and bytes of UTF-8
// text above 127 can be negative as plain char. Text of nothing but spaces gives an empty string.
std::string trimmed(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) a++;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) b--;
  return std::string(s.substr(a, b - a));
}

// The limit n counts bytes, not characters, and the ellipsis (three bytes in UTF-8) comes on top
// of it, so a caller with a hard limit must leave room.
std::string cutWithEllipsis(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  return std::string(cutUTF8(s, n)) + "…";
}

// Makes a one-line title: each run of white space becomes a single space and the ends are dropped,
// so "  why is\n web down " gives "why is web down". The cut at 80 bytes comes after that, so
// spaces do not use up the limit.
std::string titleOf(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) j++;
    // False only when the text ended in white space and no word is left; without the test the
    // title would end in a stray space.
    if (j > i) {
      if (!out.empty()) out += ' ';
      out.append(text, i, j - i);
    }
    i = j;
  }
  return cutWithEllipsis(out, 80);
}

std::string numberText(const Json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  double d = v.get<double>();
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// The answer's blocks as the request form sends them back.
Json requestBlock(const Json& b) {
  // Rebuilds each known block from the fields a request takes, leaving out whatever else the
  // answer carried. The signature goes back unchanged with its thinking text, since the API checks
  // the two together. A block of another type passes through as it is.
  const std::string t = b.value("type", "");
  if (t == "text") {
    Json o = {{"type", "text"}, {"text", b.value("text", "")}};
    if (b.contains("citations") && b["citations"].is_array() && !b["citations"].empty()) o["citations"] = b["citations"];
    return o;
  }
  if (t == "thinking") return {{"type", "thinking"}, {"thinking", b.value("thinking", "")}, {"signature", b.value("signature", "")}};
  if (t == "redacted_thinking") return {{"type", "redacted_thinking"}, {"data", b.value("data", "")}};
  if (t == "tool_use")
    return {{"type", "tool_use"}, {"id", b.value("id", "")}, {"name", b.value("name", "")},
            {"input", b.contains("input") && b["input"].is_object() ? b["input"] : Json::object()}};
  return b;
}

// Keeps every block in its order. A missing or odd content gives an empty list rather than an
// error.
Json asRequestMessage(const Json& answer) {
  Json content = Json::array();
  if (answer.contains("content") && answer["content"].is_array())
    for (const auto& b : answer["content"]) content.push_back(requestBlock(b));
  return {{"role", "assistant"}, {"content", std::move(content)}};
}

// A count that is missing, null or not an integer is taken as 0, so an odd usage block cannot
// break the totals.
int64_t usageOf(const Json& u, const char* k) {
  auto it = u.find(k);
  return it != u.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
}  // namespace

// Null leaves the view empty, which viewNote reads as the list of clusters. Wrong types are
// reported by throwing, since that is how nlohmann's conversions signal failure. An absent field
// keeps its empty default.
void from_json(const Json& j, ChatView& v) {
  if (j.is_null()) return;
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "type must be object", nullptr);
  Reader r(j, true);
  struct F {
    const char* name;
    std::string* field;
  } fields[] = {{"cluster", &v.cluster}, {"namespace", &v.ns}, {"kind", &v.kind}, {"name", &v.name},
                {"section", &v.section}};
  for (const auto& f : fields) {
    auto x = r.optionalString(f.name);
    if (!x) throw nlohmann::json::type_error::create(302, std::string(f.name) + ": want a string", nullptr);
    if (*x) *f.field = **x;
  }
}

// The page must read a missing key as empty, false or zero: only type is written each time. A
// "done" event with no cached tokens, for example, has no cachedTokens key.
void to_json(OrderedJson& j, const ChatEvent& e) {
  j = OrderedJson::object();
  j["type"] = e.type;
  if (!e.text.empty()) j["text"] = e.text;
  if (!e.tool.empty()) j["tool"] = e.tool;
  if (!e.toolId.empty()) j["toolId"] = e.toolId;
  if (!e.input.empty()) j["input"] = e.input;
  if (e.isError) j["isError"] = true;
  if (e.write) j["write"] = true;
  if (e.inputTokens) j["inputTokens"] = e.inputTokens;
  if (e.cachedTokens) j["cachedTokens"] = e.cachedTokens;
  if (e.outputTokens) j["outputTokens"] = e.outputTokens;
}

// The text is fixed and holds nothing about the user or the current view. That part goes into the
// user message through viewNote, so the start of each request stays the same and the provider's
// prompt cache can reuse it.
const std::string& Assistant::systemPrompt() {
  static const std::string p =
      "You are the assistant inside Tarnwick, a desktop app for Kubernetes. You help the user understand and "
      "operate their clusters.\n\n"
      "Your tools reach every cluster the user has in Tarnwick: look things up instead of guessing. "
      "cluster_overview shows a whole cluster at a glance (nodes, every namespace with its pods by status, "
      "workloads not ready, restarting pods, recent warnings); list_resources, get_resource, get_logs, get_events, "
      "get_changes (what changed and who changed it), incident_report and helm_releases give the details; "
      "get_runbooks gives what the user's team wrote to do when something fails: read it before you propose a "
      "fix, and follow it; search and compare work across clusters. A user message may start with a view note "
      "saying what the user is looking at: use it to resolve \"this pod\", \"here\" or \"this cluster\".\n\n"
      "To change anything, call apply_manifest, delete_resource, scale or restart. Tarnwick shows each change "
      "with a diff and what it affects and makes it only if the user approves, so propose the change with a "
      "clear reason rather than asking for permission in the chat. After a rejection, ask what the user wants "
      "instead. For risky changes call preview_impact first. You cannot run kubectl or a shell: give the user "
      "the command instead.\n\n"
      "Secret values are masked in everything you see; never ask the user for secrets.\n\n"
      "Reply in the user's language. Lead with the answer or finding, then the evidence. Keep it short, use "
      "Markdown, and name objects as kind namespace/name.";
  return p;
}

// Built from toolTable once, on first use, and shared by all later requests. Only properties and
// required are carried over from a tool's schema; any other top-level schema keyword is dropped
// here and never reaches the model.
const Json& Assistant::assistantTools() {
  static const Json tools = [] {
    Json out = Json::array();
    for (const toolDef& t : toolTable()) {
      Json schema = {{"type", "object"},
                     {"properties", t.inputSchema.contains("properties") ? t.inputSchema["properties"] : Json::object()}};
      if (t.inputSchema.contains("required") && t.inputSchema["required"].is_array())
        schema["required"] = t.inputSchema["required"];
      out.push_back({{"name", t.name},
                     {"description", t.description},
                     {"input_schema", std::move(schema)},
                     {"eager_input_streaming", true}});
    }
    return out;
  }();
  return tools;
}

// The API keeps no conversation between calls, so every request carries the full message list, the
// system text and the tools. The fallback deployment is not part of this body; send gives it to
// the client through the settings.
Json Assistant::request(const AssistantSettings& s, const Json& messages) {
  return {{"model", s.deployment},
          {"max_tokens", 64000},
          {"system", Json::array({{{"type", "text"}, {"text", systemPrompt()}}})},
          {"messages", messages},
          {"tools", assistantTools()},
          {"thinking", {{"type", "adaptive"}, {"display", "summarized"}}},
          {"output_config", {{"effort", s.effort}}},
          {"cache_control", {{"type", "ephemeral"}}}};
}

// Picks a few known arguments in this fixed order, whatever their order in the call, for the
// activity record and the tool_end event. The cluster stands without its key:
// {"replicas":3,"name":"web","cluster":"c1"} gives "c1 name=web replicas=3". Arguments that are
// not a JSON object give an empty string.
std::string Assistant::inputSummary(const std::string& args) {
  auto j = parseJson(args);
  if (!j || !j->is_object()) return "";
  std::string out;
  for (const char* k : {"cluster", "kind", "namespace", "name", "pod", "query", "replicas", "action"}) {
    auto it = j->find(k);
    if (it == j->end()) continue;
    std::string v;
    if (it->is_string()) v = it->get<std::string>();
    else if (it->is_number()) v = numberText(*it);
    else if (it->is_boolean()) v = it->get<bool>() ? "true" : "false";
    else if (!it->is_null()) v = dump(*it);
    if (v.empty()) continue;
    if (!out.empty()) out += ' ';
    out += std::string_view(k) == "cluster" ? v : std::string(k) + "=" + v;
  }
  return out;
}

// The note ends in a blank line because send puts it straight before the user's text. It gives the
// cluster's id as well as its name, since the id is what tools are called with. An open object is
// named only when both kind and name are known.
std::string Assistant::viewNote(const ChatView& v) {
  if (v.cluster.empty()) return "<view>The user is on the list of clusters.</view>\n\n";
  std::vector<std::string> parts;
  parts.push_back("cluster " + quote(clusters_.name(v.cluster)) + " (id " + v.cluster + ")");
  parts.push_back(v.ns.empty() ? "all namespaces" : "namespace " + v.ns);
  if (!v.section.empty()) parts.push_back("page " + v.section);
  if (!v.kind.empty() && !v.name.empty()) parts.push_back("open object: " + v.kind + " " + v.name);
  std::string out = "<view>The user is looking at ";
  for (size_t i = 0; i < parts.size(); i++) out += (i ? ", " : "") + parts[i];
  return out + ".</view>\n\n";
}

// Used when a chat moves to another provider or deployment, as thinking blocks are signed for the
// model that made them. Returns a changed copy; user messages and content that is not a list pass
// through untouched.
Json Assistant::withoutThinking(const Json& messages) {
  Json out = Json::array();
  for (const auto& m : messages) {
    if (!m.is_object() || m.value("role", "") != "assistant" || !m.contains("content") || !m["content"].is_array()) {
      out.push_back(m);
      continue;
    }
    Json c = m;
    Json kept = Json::array();
    for (const auto& b : m["content"]) {
      std::string t = b.is_object() ? b.value("type", "") : "";
      if (t != "thinking" && t != "redacted_thinking") kept.push_back(b);
    }
    // An answer that held only thinking would now be empty, and the API rejects empty assistant
    // messages, so a short text takes its place.
    if (kept.empty()) kept.push_back({{"type", "text"}, {"text", "(no answer)"}});
    c["content"] = std::move(kept);
    out.push_back(std::move(c));
  }
  return out;
}

// A new id first gets a null pointer from the map and then a fresh chat. The caller shares
// ownership, so a chat it holds stays alive even if Reset takes it out of the map meanwhile.
std::shared_ptr<Assistant::Chat> Assistant::chat(const std::string& id) {
  std::lock_guard lk(mu_);
  auto& c = chats_[id];
  if (!c) c = std::make_shared<Chat>();
  return c;
}

// Forgets the in-memory chat only; the saved file stays. An unknown id is fine, and a busy chat is
// kept while the call still returns Ok.
Status Assistant::Reset(const CallContext&, std::string id) {
  std::lock_guard lk(mu_);
  auto it = chats_.find(id);
  if (it == chats_.end()) return Ok();
  bool busy;
  {
    // Taken after mu_, the order the header asks for. The inner scope ends before the erase below,
    // because erasing may destroy the chat and with it this mutex.
    std::lock_guard cl(it->second->mu);
    busy = it->second->busy;
  }
  if (!busy) chats_.erase(it);
  return Ok();
}

// Returns the text for the model and whether it is an error. Failures come back as text instead of
// ending the exchange, so the model can read them and try again. Arguments that cannot be decoded
// return before the dispatch and leave no activity record.
std::pair<std::string, bool> Assistant::runTool(const CallContext& ctx, const std::string& name,
                                                const std::string& argText) {
  auto args = decodeToolArgs(std::string_view(argText));
  if (!args)
    return {"INVALID_JSON: the arguments of this call were not valid JSON; call the tool again with complete "
            "arguments",
            true};
  toolPolicy policy = agents_.assistantPolicy();
  policy.notSharedText = "there is no such cluster in Tarnwick: call list_clusters for their IDs";
  toolResult r = agents_.dispatch(ctx, kClient, name, *args, policy);
  AgentActivity a;
  a.client = kClient;
  a.tool = name;
  a.cluster = args->cluster.empty() ? "" : clusters_.name(args->cluster);
  a.detail = inputSummary(argText);
  // The tool's own outcome wins; "error" or "ok" is used only when it gave none.
  a.outcome = !r.outcome.empty() ? r.outcome : (r.error ? "error" : "ok");
  agents_.record(std::move(a));
  if (r.error) return {r.error->text(), true};
  std::string text = std::move(r.text);
  // The limit is on the tool's text alone; the notice is added after it and tells the model to
  // narrow its next call. Error texts returned above are not cut.
  if (text.size() > kModelResultBytes) text = std::string(cutUTF8(text, kModelResultBytes)) + kCut;
  return {std::move(text), false};
}

// The lambda may capture by reference because send returns only when the exchange is over.
Status Assistant::Send(const CallContext& ctx, std::string id, std::string text, ChatView view,
                       ChannelPtr<ChatEvent> out) {
  return send(ctx, id, text, view, [&](const ChatEvent& e) { return out->send(ctx, e); });
}

Status Assistant::send(const CallContext& ctx, const std::string& id, const std::string& text, const ChatView& view,
                       const std::function<bool(const ChatEvent&)>& emit) {
  AssistantSettings s = settings();
  // Done before the chat is looked up or marked busy, so missing settings or credentials leave no
  // trace in the chat.
  TW_ASSIGN(auto cl, client(ctx, s));
  auto c = chat(id);
  const std::string modelKey = s.provider + ":" + s.deployment;
  Json msgs;
  anthropic::FallbackStatePtr fallback;
  {
    std::lock_guard lk(c->mu);
    if (c->busy) return Err(kBusy);
    c->busy = true;
    // Must compare with the old model before the next line replaces it. A chat with no recorded
    // model is left alone.
    if (!c->model.empty() && c->model != modelKey) c->messages = withoutThinking(c->messages);
    c->model = modelKey;
    if (c->title.empty()) {
      c->title = titleOf(text);
      c->created = now();
    }
    // The loop works on this copy without the lock, so a long model call or tool run does not
    // block others who read the chat. Nothing reaches the chat until store() runs. The fallback
    // state is shared, not copied, so it carries over to the next Send.
    msgs = c->messages;
    fallback = c->fallback;
  }
  // Clears busy on every way out, including the early returns hidden in TW_ASSIGN. Without it one
  // failed exchange would leave the chat refusing each later Send. Declared after c, it is
  // destroyed first, while the chat is still alive.
  struct Idle {
    Chat& c;
    ~Idle() {
      std::lock_guard lk(c.mu);
      c.busy = false;
    }
  } idle{*c};
  auto store = [&] {
    std::lock_guard lk(c->mu);
    c->messages = msgs;
  };

  msgs.push_back({{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", viewNote(view) + text}}})}});
  // A fallback equal to the main deployment would only ask the same model again, so it counts as
  // none.
  bool fallbackOn = !s.fallback.empty() && s.fallback != s.deployment;
  ChatEvent totals{.type = "done"};
  // The last event; its delivery is the call's result.
  auto finish = [&]() -> Status {
    if (!emit(totals)) return Err("the page closed the channel");
    return Ok();
  };
  auto note = [&](std::string t, bool isError) { return emit(ChatEvent{.type = "note", .text = std::move(t), .isError = isError}); };

  for (int calls = 0;;) {
    // Counts finished tool passes, not single tools. After 40 of them the 41st model call is not
    // made; the last results are already stored, so the user's next message can carry on from
    // there.
    if (calls >= kMaxCalls) {
      if (!note("The assistant stopped after many tool calls: ask it to continue if needed.", true)) return Ok();
      return finish();
    }
    Json req = request(s, msgs);
    // Argument text by content block index, joined from the streamed pieces. Pieces {"na and
    // me":"x"} under index 1 become one string, which runTool gets as the model wrote it.
    std::map<int64_t, std::string> partial;
    bool anyEvent = false, emitFailed = false;
    auto onEvent = [&](const Json& ev) {
      anyEvent = true;
      const std::string type = ev.value("type", "");
      std::optional<ChatEvent> out;
      if (type == "content_block_start" && ev.contains("content_block") && ev["content_block"].is_object()) {
        const Json& b = ev["content_block"];
        const std::string bt = b.value("type", "");
        if (bt == "fallback") {
          std::string from = b.contains("from") ? b["from"].value("model", "") : "";
          std::string to = b.contains("to") ? b["to"].value("model", "") : "";
          out = ChatEvent{.type = "note", .text = from + " declined; " + to + " continues"};
        } else if (bt == "tool_use") {
          std::string name = b.value("name", "");
          out = ChatEvent{.type = "tool_start", .tool = name, .toolId = b.value("id", ""), .write = isWriteTool(name)};
        }
      } else if (type == "content_block_delta" && ev.contains("delta") && ev["delta"].is_object()) {
        const Json& d = ev["delta"];
        const std::string dt = d.value("type", "");
        if (dt == "thinking_delta") {
          std::string t = d.value("thinking", "");
          if (!t.empty()) out = ChatEvent{.type = "thinking", .text = std::move(t)};
        } else if (dt == "text_delta") {
          out = ChatEvent{.type = "text", .text = d.value("text", "")};
        } else if (dt == "input_json_delta") {
          auto it = d.find("partial_json");
          if (it != d.end() && it->is_string()) partial[ev.value("index", int64_t(-1))] += it->get_ref<const std::string&>();
        }
      }
      // Returning false tells the client to stop the stream. The flag keeps this apart from a
      // failure of the call itself.
      if (out && !emit(*out)) {
        emitFailed = true;
        return false;
      }
      return true;
    };
    // The client hands on only events it folded; an odd field is skipped here.
    auto r = cl->stream(ctx, req, fallback, [&](const Json& ev) {
      try {
        return onEvent(ev);
      } catch (const std::exception&) {
        return !emitFailed;
      }
    });
    // Tested before r, as nobody is left to read an error. The chat stays as the last store() left
    // it, without this unfinished answer.
    if (emitFailed) return Ok();
    if (!r) {
      // A stop by the user is not an error. The store keeps the question and all finished tool
      // passes, but not the partly streamed answer.
      if (ctx.cancelled()) {
        store();
        return Ok();
      }
      // Tried again only if no event arrived, so the page cannot get the same text twice. Clearing
      // fallbackOn limits this to one retry, and the retry does not count towards kMaxCalls.
      if (fallbackOn && !anyEvent && isBetaRejection(r.error())) {
        fallbackOn = false;
        AssistantSettings plain = s;
        plain.fallback.clear();
        TW_ASSIGN(cl, client(ctx, plain));
        if (!note("This model rejects the fallback, so this chat goes on without it. Clear the Fallback field in "
                  "the settings.",
                  false))
          return Ok();
        continue;
      }
      return Err(apiErrorText(r.error(), s));
    }
    const Json& answer = *r;
    if (answer.contains("usage") && answer["usage"].is_object()) {
      const Json& u = answer["usage"];
      int64_t read = usageOf(u, "cache_read_input_tokens");
      // The API reports cached tokens apart from input_tokens, so the three are added for the full
      // input. With 200 new, 9000 read and 800 written, the input grows by 10000 and cachedTokens
      // by 9000. The totals cover all model calls of this Send.
      totals.inputTokens += usageOf(u, "input_tokens") + read + usageOf(u, "cache_creation_input_tokens");
      totals.cachedTokens += read;
      totals.outputTokens += usageOf(u, "output_tokens");
    }
    const Json stop = answer.value("stop_reason", Json());
    // Handled before the answer is added to msgs, so the history keeps the question but not the
    // declined answer.
    if (stop == "refusal") {
      store();
      std::string t = "The model declined this request.";
      const Json d = answer.value("stop_details", Json());
      if (d.is_object() && d.contains("explanation") && d["explanation"].is_string() &&
          !d["explanation"].get<std::string>().empty())
        t += " " + d["explanation"].get<std::string>();
      if (!fallbackOn) t += " A fallback deployment, in the assistant's settings, can answer such requests.";
      if (!note(t, true)) return Ok();
      return finish();
    }
    msgs.push_back(asRequestMessage(answer));
    if (stop == "max_tokens") {
      store();
      if (!note("The answer reached its length limit.", true)) return Ok();
      return finish();
    }
    if (stop != "tool_use") {
      store();
      return finish();
    }

    // The tool pass. Once the user stopped or the page went, nothing more runs.
    Json results = Json::array();
    bool gone = false;
    const Json& blocks = answer["content"];
    for (size_t i = 0; i < blocks.size(); i++) {
      const Json& b = blocks[i];
      if (b.value("type", "") != "tool_use") continue;
      std::string toolId = b.value("id", ""), name = b.value("name", "");
      std::string resultText;
      bool isError = true;
      // Skipped calls still get a result, marked as an error: the API refuses a history in which a
      // tool_use has no tool_result. The test runs anew for each block, so a stop during the first
      // tool keeps the second from running.
      if (gone || ctx.cancelled()) {
        resultText = kStoppedBefore;
      } else {
        // i counts all blocks, as the stream's index does. With text at 0 and tools at 1 and 2,
        // the arguments are in partial[1] and partial[2]. A tool called without arguments streams
        // no text, hence the "{}".
        auto it = partial.find(static_cast<int64_t>(i));
        std::string argText = it == partial.end() || it->second.empty() ? "{}" : it->second;
        std::tie(resultText, isError) = runTool(ctx, name, argText);
        ChatEvent end{.type = "tool_end",
                      .text = cutWithEllipsis(trimmed(resultText), kPageResultBytes),
                      .tool = name,
                      .toolId = toolId,
                      .input = inputSummary(argText),
                      .isError = isError,
                      .write = isWriteTool(name)};
        if (!emit(end)) gone = true;
      }
      results.push_back({{"type", "tool_result"},
                         {"tool_use_id", toolId},
                         {"content", resultText},
                         {"is_error", isError}});
    }
    // All results of one answer go back in a single user message, right after the assistant
    // message with the calls, as the API requires. Only then is it stored, so the chat never holds
    // these calls without their results.
    msgs.push_back({{"role", "user"}, {"content", std::move(results)}});
    store();
    if (gone || ctx.cancelled()) return Ok();
    calls++;
  }
}

}  // namespace tw
