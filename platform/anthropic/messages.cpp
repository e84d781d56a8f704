/*
 * Sends Messages API requests to Foundry or Vertex AI and, when a model refuses, tries the
 * configured fallback models in order. Impl::request builds the HTTP request for either service;
 * create uses it for whole answers and stream for server-sent events. In a stream, bytes pass
 * through SSEParser into Impl::hop, which handles one model's answer and forwards its events to
 * the caller and to a MessageAccumulator, whose folded message is the result. A change of model
 * shows up as a "fallback" content block, which is removed again when the history is sent back. An
 * optional shared fallback state remembers the model reached, so later calls start there.
 */
#include "platform/anthropic/messages.h"

#include <algorithm>

#include "platform/http/http.h"

namespace tw::anthropic {

namespace {
constexpr const char* kAPIReason = "anthropic_api_error";

bool loopbackHost(const std::string& h) {
  return h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0;
}

// The server's message from an error body ({"type":"error","error":{"message":…}}).
std::string errorMessage(const std::string& body) {
  auto j = parseJson(body);
  if (j && j->is_object()) {
    const Json* e = j->contains("error") ? &(*j)["error"] : nullptr;
    if (e && e->is_object() && e->contains("message") && (*e)["message"].is_string())
      return (*e)["message"].get<std::string>();
    if (e && e->is_array() && !e->empty() && (*e)[0].is_object() && (*e)[0].contains("error")) {
      const Json& g = (*e)[0]["error"];  // Vertex wraps some errors in a list
      if (g.is_object() && g.contains("message") && g["message"].is_string()) return g["message"].get<std::string>();
    }
    if (e && e->is_object() && e->contains("status") && (*e)["status"].is_string())
      return (*e)["status"].get<std::string>();
  }
  // A body that fits none of these shapes is returned whole, so the caller still sees what the
  // server said.
  return body;
}
}  // namespace

// The reason string marks errors that came from an HTTP status, and the code carries that status.
// apiStatus relies on the mark and gives 0 for other errors, whose code may mean something else.
Error apiError(int status, std::string text) { return Error(std::move(text), kAPIReason, status); }
bool isAPIError(const Error& e) { return e.reason() == kAPIReason; }
int apiStatus(const Error& e) { return isAPIError(e) ? e.code() : 0; }

// ---- SSE

bool SSEParser::feed(std::string_view bytes,
                     const std::function<bool(std::string_view, std::string_view)>& fn) {
  // Network chunks can end in the middle of a line, so the unfinished tail stays in buf_ for the
  // next call. event_, data_ and hasData_ likewise carry an unfinished event across calls.
  buf_.append(bytes);
  size_t start = 0;
  bool go = true;
  while (go) {
    size_t nl = buf_.find('\n', start);
    if (nl == std::string::npos) break;
    // The views point into buf_, which is why consumed bytes are erased only once, after the loop.
    std::string_view line(buf_.data() + start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      // A blank line ends an event; blank lines with nothing collected before them are skipped.
      // The views given to fn are good only during the call, since both strings are cleared right
      // after it.
      if (hasData_ || !event_.empty()) go = fn(event_, data_);
      event_.clear();
      data_.clear();
      hasData_ = false;
      continue;
    }
    if (line[0] == ':') continue;
    size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon), value;
    if (colon != std::string_view::npos) {
      value = line.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    }
    if (field == "event") {
      event_.assign(value);
    } else if (field == "data") {
      // Several data lines form one payload joined by newlines: "data: a" and "data: b" give
      // "a\nb". hasData_ rather than data_.empty() decides, so an empty first line still counts.
      if (hasData_) data_ += '\n';
      data_.append(value);
      hasData_ = true;
    }
  }
  buf_.erase(0, start);
  return go;
}

// ---- folding

namespace {
// Gives -1 for a missing or non-integer index, which addEvent ignores as out of range.
int64_t indexOf(const Json& ev) {
  auto it = ev.find("index");
  return it != ev.end() && it->is_number_integer() ? it->get<int64_t>() : -1;
}
// Names the block types whose input arrives as fragments of JSON text, to be parsed only once the
// text is complete.
bool tracksInput(const Json& b) {
  auto t = b.value("type", "");
  return t == "tool_use" || t == "server_tool_use" || t == "mcp_tool_use";
}
}  // namespace

Status MessageAccumulator::add(const Json& ev) {
  // A value of an unexpected type makes nlohmann throw: that is a bad event.
  try {
    return addEvent(ev);
  } catch (const std::exception& e) {
    return Err(std::string("a stream event could not be read: ") + e.what());
  }
}

// Folds one event into msg_. Events before message_start and event types not named here are
// ignored without an error, while a second message_start is an error.
Status MessageAccumulator::addEvent(const Json& ev) {
  if (!ev.is_object()) return Ok();
  const std::string type = ev.value("type", "");
  if (type == "error") {
    std::string msg = "the stream failed";
    if (ev.contains("error") && ev["error"].is_object()) msg = ev["error"].value("message", msg);
    return Err(msg);
  }
  if (type == "message_start") {
    if (started_) return Err("unexpected event order, got message_start before receiving \"message_stop\"");
    if (!ev.contains("message") || !ev["message"].is_object()) return Err("message_start without a message");
    msg_ = ev["message"];
    // Later events index into content and usage without checking them again, so both are given
    // their expected type here.
    if (!msg_.contains("content") || !msg_["content"].is_array()) msg_["content"] = Json::array();
    if (!msg_.contains("usage") || !msg_["usage"].is_object()) msg_["usage"] = Json::object();
    started_ = true;
    return Ok();
  }
  if (!started_) return Ok();
  Json& content = msg_["content"];
  if (type == "message_stop") {
    stopped_ = true;
  } else if (type == "message_delta") {
    static const Json none = Json::object();
    const Json& d = ev.contains("delta") && ev["delta"].is_object() ? ev["delta"] : none;
    // These three are overwritten by each message_delta and become null when the delta leaves them
    // out.
    msg_["stop_reason"] = d.value("stop_reason", Json());
    msg_["stop_sequence"] = d.value("stop_sequence", Json());
    msg_["stop_details"] = d.value("stop_details", Json());
    if (d.contains("container") && !d["container"].is_null()) msg_["container"] = d["container"];
    if (ev.contains("usage") && ev["usage"].is_object()) {
      const Json& u = ev["usage"];
      Json& mu = msg_["usage"];
      mu["output_tokens"] = u.value("output_tokens", Json());
      // These counts replace the ones from message_start only when present and not null, so
      // input_tokens reported at the start survives a delta that omits it.
      for (const char* k : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens",
                            "server_tool_use", "output_tokens_details"})
        if (u.contains(k) && !u[k].is_null()) mu[k] = u[k];
    }
  } else if (type == "content_block_start") {
    auto b = ev.find("content_block");
    if (b == ev.end() || !b->is_object()) return Err("a stream event could not be read: a block that is no object");
    // Blocks are stored in order of arrival and the event's own index is not read. Deltas do look
    // blocks up by index, so a producer has to number blocks without gaps; stream() takes care of
    // this when it joins several answers.
    content.push_back(*b);
    // Each block gets a slot in partial_, because input fragments and message() use the same index
    // for both.
    partial_.emplace_back();
  } else if (type == "content_block_delta") {
    int64_t i = indexOf(ev);
    if (i < 0 || i >= static_cast<int64_t>(content.size())) return Ok();
    Json& b = content[i];
    auto di = ev.find("delta");
    if (di == ev.end() || !di->is_object() || !b.is_object()) return Ok();
    const Json& d = *di;
    const std::string dt = d.value("type", "");
    const std::string bt = b.value("type", "");
    if (dt == "text_delta" && bt == "text") {
      auto it = b.find("text");
      if (it == b.end() || !it->is_string()) b["text"] = "";
      b["text"].get_ref<std::string&>() += d.value("text", "");
    } else if (dt == "thinking_delta" && bt == "thinking") {
      auto it = b.find("thinking");
      if (it == b.end() || !it->is_string()) b["thinking"] = "";
      b["thinking"].get_ref<std::string&>() += d.value("thinking", "");
    } else if (dt == "signature_delta" && bt == "thinking") {
      b["signature"] = d.value("signature", "");
    } else if (dt == "citations_delta" && bt == "text") {
      if (!b.contains("citations") || !b["citations"].is_array()) b["citations"] = Json::array();
      b["citations"].push_back(d.value("citation", Json()));
    } else if (dt == "input_json_delta" && tracksInput(b)) {
      auto it = d.find("partial_json");
      // Fragments are only collected here: a piece such as {"ci is not valid JSON by itself.
      // message() parses the joined text.
      if (it != d.end() && it->is_string()) partial_[i] += it->get_ref<const std::string&>();
    }
  }
  return Ok();
}

// Works on a copy, so it can be called in mid-stream and adding can go on afterwards. Input text
// that is empty or does not parse leaves the block's input as content_block_start gave it.
Json MessageAccumulator::message() const {
  Json m = msg_;
  if (!started_) return m;
  Json& content = m["content"];
  for (size_t i = 0; i < content.size() && i < partial_.size(); i++) {
    if (partial_[i].empty() || !tracksInput(content[i])) continue;
    auto in = parseJson(partial_[i]);
    if (in) content[i]["input"] = std::move(*in);
  }
  return m;
}

// Removes the "fallback" blocks that create and stream put into answers, so a history containing
// them can be sent again.
Json stripFallbackBlocks(const Json& messages) {
  Json out = Json::array();
  for (const auto& m : messages) {
    if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) {
      out.push_back(m);
      continue;
    }
    Json kept = Json::array();
    for (const auto& b : m["content"])
      if (!(b.is_object() && b.value("type", "") == "fallback")) kept.push_back(b);
    // Equal sizes mean nothing was removed, so a message whose content was already empty is kept.
    // A message made up solely of fallback blocks is dropped, since it would otherwise be sent
    // with empty content.
    if (kept.size() == m["content"].size()) {
      out.push_back(m);
    } else if (!kept.empty()) {
      Json c = m;
      c["content"] = std::move(kept);
      out.push_back(std::move(c));
    }
  }
  return out;
}

// ---- the client

struct MessagesClient::Impl {
  bool vertex = false;
  std::string apiKey;
  std::string region, project;
  std::shared_ptr<TokenSource> creds;
  ClientOptions opts;
  http::Url base;
  std::shared_ptr<http::Client> http;

  bool hasFallback() const { return !opts.fallbackModels.empty(); }

  // Takes the body by value because it edits it for the service in use. On Vertex this may also
  // fetch a token, so it can block or fail before anything is sent to the model.
  Result<http::Request> request(const CallContext& ctx, Json body, bool stream) {
    http::Request r;
    r.method = "POST";
    r.url = base;
    r.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    if (hasFallback()) r.headers.push_back({"anthropic-beta", kFallbackBeta});
    if (stream) body["stream"] = true;
    if (vertex) {
      // Vertex takes the model from the URL and the API version from the body, so the model is
      // read first, then erased, and used in the path below.
      std::string model = body.value("model", "");
      body.erase("model");
      if (!body.contains("anthropic_version")) body["anthropic_version"] = kAPIVersion;
      r.path = "/projects/" + http::escapePathSegment(project) + "/locations/" + http::escapePathSegment(region) +
               "/publishers/anthropic/models/" + http::escapePathSegment(model) +
               (stream ? ":streamRawPredict" : ":rawPredict");
      TW_ASSIGN(std::string tok, creds->token(ctx));
      r.headers.push_back({"Authorization", "Bearer " + tok});
    } else {
      r.path = "/v1/messages";
      if (hasFallback()) r.query = {{"beta", "true"}};
      r.headers.push_back({"anthropic-version", kAPIVersion});
      r.headers.push_back({"x-api-key", apiKey});
    }
    r.body = dump(body);
    return r;
  }

  // Produces the body to send: history without fallback blocks, and the model replaced if the
  // state has moved on to a fallback. An index of -1, or one outside fallbackModels, leaves the
  // requested model; 0 selects the first fallback.
  Json prepared(const Json& params, const FallbackStatePtr& state) const {
    Json body = params;
    if (body.contains("messages") && body["messages"].is_array())
      body["messages"] = stripFallbackBlocks(body["messages"]);
    int pin = state ? state->index.load() : -1;
    if (pin >= 0 && pin < static_cast<int>(opts.fallbackModels.size())) body["model"] = opts.fallbackModels[pin];
    return body;
  }

  Result<Json> createOnce(const CallContext& ctx, const Json& body) {
    TW_ASSIGN(auto req, request(ctx, body, false));
    TW_ASSIGN(auto resp, http->send(ctx, req));
    if (resp.status < 200 || resp.status > 299) return apiError(resp.status, errorMessage(resp.body));
    auto j = parseJson(resp.body);
    if (!j || !j->is_object()) return Err("the answer is not a message");
    return std::move(*j);
  }

  // One hop of a stream. Events are shifted by indexBase; with splice the hop's
  // message_start is not passed on. A chainable refusal ends the hop early.
  struct Hop {
    bool refused = false;
    std::string token, category, model;
    // Decides whether stream() may send the refused answer's blocks to the next model as the start
    // of its reply.
    bool prefillClaim = false;
    Json stopDetails;
    Json blocks = Json::array();
    // First index free after this hop, in the numbering the caller sees.
    int64_t nextIndex = 0;
    bool stopped = false;  // onEvent said stop
  };
  // Streams one model's answer through forward. The caller's stop comes back as a Hop with stopped
  // set, not as an error. status is written only when the server answered outside 2xx, so it stays
  // untouched on transport failures.
  Result<Hop> hop(const CallContext& ctx, const Json& body, int64_t indexBase, bool splice, bool chainable,
                  const std::function<bool(Json&)>& forward, int* status = nullptr, std::string* errBody = nullptr) {
    TW_ASSIGN(auto req, request(ctx, body, true));
    Hop h;
    h.nextIndex = indexBase;
    MessageAccumulator own;
    // Blocks started but not yet stopped, kept so that a refusal can close them for the consumer.
    std::vector<int64_t> open;
    SSEParser sse;
    std::optional<Error> failed;
    bool done = false;
    std::function<bool(std::string_view, std::string_view)> handle;
    // Wraps handle so that a JSON type error becomes a failed hop instead of an exception passing
    // through the HTTP client.
    auto onEvent = [&](std::string_view name, std::string_view data) -> bool {
      try {
        return handle(name, data);
      } catch (const std::exception& ex) {
        failed = Error(std::string("a stream event could not be read: ") + ex.what());
        return false;
      }
    };
    handle = [&](std::string_view, std::string_view data) -> bool {
      auto ev = parseJson(data);
      if (!ev || !ev->is_object()) return true;  // pings and the unknown pass
      Json& e = *ev;
      const std::string type = e.value("type", "");
      // Must come before the index is shifted below: own holds this hop's blocks alone and counts
      // them from 0.
      if (auto st = own.add(e); !st) {
        failed = st.error();
        return false;
      }
      if (type == "message_start") {
        h.model = e["message"].value("model", "");
        // The consumer already has a message_start from the first hop, and its accumulator would
        // reject a second one.
        if (splice) return true;
      } else if (type == "content_block_start" || type == "content_block_delta" || type == "content_block_stop") {
        // With indexBase 3, this hop's block 0 goes out as block 3 and nextIndex becomes 4.
        int64_t i = indexOf(e) + indexBase;
        e["index"] = i;
        if (type == "content_block_start") open.push_back(i);
        if (type == "content_block_stop") std::erase(open, i);
        h.nextIndex = std::max(h.nextIndex, i + 1);
      } else if (type == "message_delta" && chainable && e.contains("delta") &&
                 e["delta"].value("stop_reason", Json()) == "refusal") {
        // A refusal is held back only if it carries a non-empty credit token, which the next
        // request needs. Any other refusal is forwarded as the normal end of the message.
        const Json d = e["delta"].value("stop_details", Json());
        if (d.is_object() && d.value("type", "") == "refusal" && d.contains("fallback_credit_token") &&
            d["fallback_credit_token"].is_string() && !d["fallback_credit_token"].get<std::string>().empty()) {
          h.refused = true;
          h.token = d["fallback_credit_token"].get<std::string>();
          h.prefillClaim = d.value("fallback_has_prefill_claim", false) == true;
          h.category = d.value("category", Json()).is_string() ? d["category"].get<std::string>() : "";
          h.stopDetails = d;
          for (int64_t i : open) {
            Json stop = {{"type", "content_block_stop"}, {"index", i}};
            if (!forward(stop)) {
              h.stopped = true;
              break;
            }
          }
          open.clear();
          // Returning false cuts the transfer short on purpose; done records that this is a
          // complete result and not a broken stream.
          done = true;
          return false;
        }
      } else if (type == "message_stop") {
        done = true;
      }
      if (!forward(e)) {
        h.stopped = true;
        return false;
      }
      return true;
    };
    auto resp = http->stream(ctx, req, [&](std::string_view bytes) { return sse.feed(bytes, onEvent); });
    // The order of these checks matters. A callback that returned false may make the transfer
    // itself report an error, so the cause recorded by the callback is looked at first.
    if (h.stopped) return h;
    if (failed) return *failed;
    if (!resp) {
      // After message_stop or a held-back refusal the answer is complete, so a transport error
      // that follows is ignored.
      if (done) goto finished;
      return resp.error();
    }
    if (resp->status < 200 || resp->status > 299) {
      if (status) *status = resp->status;
      if (errBody) *errBody = resp->body;
      return apiError(resp->status, errorMessage(resp->body));
    }
    // A 2xx answer that closes without message_stop is cut off and must not pass for a whole
    // message.
    if (!done) return Err("the stream ended before the message did");
  finished:
    h.blocks = own.message().value("content", Json::array());
    return h;
  }
};

MessagesClient::MessagesClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MessagesClient::~MessagesClient() = default;

namespace {
Result<http::Url> baseURL(const std::string& text) {
  TW_ASSIGN(auto u, http::Url::parse(text));
  // Requests carry an API key or a bearer token, so plain http is refused unless loopbackHost
  // accepts the host.
  if (u.scheme != "https" && !loopbackHost(u.host)) return Err("the address must begin with https://");
  return u;
}
Result<std::shared_ptr<http::Client>> httpClient(const ClientOptions& o) {
  http::ClientConfig cfg;
  cfg.tls.caPem = o.caPem;
  cfg.userAgent = "tarnwick";
  return http::Client::create(cfg);
}
}  // namespace

Result<std::shared_ptr<MessagesClient>> MessagesClient::foundry(std::string apiKey, std::string resource,
                                                                ClientOptions opts) {
  auto impl = std::make_unique<Impl>();
  std::string base = opts.baseURL;
  // The address comes either from the resource name or from opts.baseURL; giving both is an error,
  // and so is giving neither.
  if (!base.empty() && !resource.empty()) return Err("the resource and the base address exclude each other");
  if (base.empty()) {
    if (resource.empty()) return Err("no Foundry resource");
    base = "https://" + resource + ".services.ai.azure.com/anthropic/";
  }
  TW_ASSIGN(impl->base, baseURL(base));
  impl->apiKey = std::move(apiKey);
  impl->opts = std::move(opts);
  // Reads impl->opts because opts was moved from just above.
  TW_ASSIGN(impl->http, httpClient(impl->opts));
  return std::shared_ptr<MessagesClient>(new MessagesClient(std::move(impl)));
}

Result<std::shared_ptr<MessagesClient>> MessagesClient::vertex(std::string region, std::string project,
                                                               std::shared_ptr<TokenSource> credentials,
                                                               ClientOptions opts) {
  if (region.empty()) return Err("no Vertex AI region");
  if (project.empty()) return Err("no Google Cloud project");
  if (!credentials) return Err("no Google credentials");
  auto impl = std::make_unique<Impl>();
  std::string base = opts.baseURL;
  if (base.empty()) {
    if (region == "global") base = "https://aiplatform.googleapis.com/v1";
    else if (region == "us") base = "https://aiplatform.us.rep.googleapis.com/v1";
    else if (region == "eu") base = "https://aiplatform.eu.rep.googleapis.com/v1";
    else base = "https://" + region + "-aiplatform.googleapis.com/v1";
  }
  TW_ASSIGN(impl->base, baseURL(base));
  impl->vertex = true;
  impl->region = std::move(region);
  impl->project = std::move(project);
  impl->creds = std::move(credentials);
  impl->opts = std::move(opts);
  TW_ASSIGN(impl->http, httpClient(impl->opts));
  return std::shared_ptr<MessagesClient>(new MessagesClient(std::move(impl)));
}

// Shows the request that would be sent, without sending it to the model. The headers include the
// real credential, and on Vertex a token may be fetched for it. No fallback state is applied.
Result<MessagesClient::Wire> MessagesClient::wire(const CallContext& ctx, const Json& params, bool stream) {
  TW_ASSIGN(auto r, impl_->request(ctx, impl_->prepared(params, nullptr), stream));
  // An IPv6 host such as ::1 needs brackets, or its colons would run into the port.
  std::string url = r.url.scheme + "://" + (r.url.host.find(':') != std::string::npos ? "[" + r.url.host + "]" : r.url.host);
  if (r.url.port) url += ":" + std::to_string(r.url.port);
  return Wire{url + r.target(), r.headers, r.body};
}

// Asks the models in turn until one does not refuse or the list ends. With fallbacks A and B, if
// the requested model M and then A refuse, the result holds the blocks M to A and A to B followed
// by B's content, and the state index is 1. A failed request ends the chain with its error.
Result<Json> MessagesClient::create(const CallContext& ctx, const Json& params, const FallbackStatePtr& state) {
  auto& I = *impl_;
  Json body = I.prepared(params, state);
  TW_ASSIGN(Json msg, I.createOnce(ctx, body));
  if (!I.hasFallback()) return msg;
  int index = state ? state->index.load() : -1;
  std::string requested = body.value("model", "");
  Json seams = Json::array();
  const int n = static_cast<int>(I.opts.fallbackModels.size());
  while (index < n - 1 && msg.value("stop_reason", Json()) == "refusal") {
    index++;
    // Stored before the request is made, so the state stays on this model even if the call fails.
    if (state) state->index = index;
    const std::string& to = I.opts.fallbackModels[index];
    Json details = msg.value("stop_details", Json());
    Json category = details.is_object() ? details.value("category", Json()) : Json();
    seams.push_back({{"type", "fallback"},
                     {"from", {{"model", requested}}},
                     {"to", {{"model", to}}},
                     {"trigger", {{"type", "refusal"}, {"category", category}}}});
    requested = to;
    // Built without the state because the model is set explicitly on the next line.
    Json next = I.prepared(params, nullptr);
    next["model"] = to;
    // The token is optional here: a refusal without one still moves on to the next model, unlike
    // in stream().
    if (details.is_object() && details.contains("fallback_credit_token") && details["fallback_credit_token"].is_string())
      next["fallback_credit_token"] = {{"token", details["fallback_credit_token"]}, {"mode", "best_effort"}};
    TW_ASSIGN(msg, I.createOnce(ctx, next));
  }
  // If the last model refused too, its refusal is returned as it came, without fallback blocks.
  if (seams.empty() || msg.value("stop_reason", Json()) == "refusal" || !msg["content"].is_array()) return msg;
  for (auto& b : msg["content"]) seams.push_back(b);
  msg["content"] = std::move(seams);
  return msg;
}

// Delivers the answers of several models as one message: one message_start, continuous block
// numbers and a fallback block at each change of model. The return value is folded from the same
// events onEvent receives.
Result<Json> MessagesClient::stream(const CallContext& ctx, const Json& params, const FallbackStatePtr& state,
                                    const std::function<bool(const Json&)>& onEvent) {
  auto& I = *impl_;
  MessageAccumulator acc;
  std::optional<Error> accErr;
  auto forward = [&](Json& e) {
    // The event is folded before the caller sees it, so one that cannot be folded is never passed
    // on.
    if (auto st = acc.add(e); !st) {
      accErr = st.error();
      return false;
    }
    return onEvent(e);
  };
  const Error abandoned("the stream was abandoned");
  Json body = I.prepared(params, state);
  const int n = static_cast<int>(I.opts.fallbackModels.size());
  int start = state ? state->index.load() : -1;
  // The first hop may hold back a refusal only if a fallback is left after the starting position;
  // otherwise the refusal has to reach the caller.
  TW_ASSIGN(auto a, I.hop(ctx, body, 0, false, I.hasFallback() && start + 1 < n, forward));
  // Checked before a.stopped because a folding error also makes forward return false, which the
  // hop reports as a stop by the caller.
  if (accErr) return *accErr;
  if (a.stopped) return abandoned;
  Impl::Hop last = a;
  std::string from = a.model;
  // base holds reply content that earlier requests already carried, and partial the blocks of the
  // latest refused hop, if its refusal allowed their reuse. Together they form the start of the
  // next model's reply.
  Json base = Json::array();
  Json partial = a.prefillClaim ? a.blocks : Json::array();
  int64_t next = a.nextIndex;
  for (int hopIndex = start + 1; last.refused && hopIndex < n; hopIndex++) {
    const std::string& model = I.opts.fallbackModels[hopIndex];
    if (state) state->index = hopIndex;
    // The fallback block takes an index of its own. If the first hop used blocks 0 and 1, next is
    // 2, the fallback block gets 2 and the new model's blocks start at 3.
    int64_t fb = next++;
    Json seamStart = {{"type", "content_block_start"},
                      {"index", fb},
                      {"content_block",
                       {{"type", "fallback"},
                        {"from", {{"model", from}}},
                        {"to", {{"model", model}}},
                        {"trigger", {{"type", "refusal"},
                                     {"category", last.category.empty() ? Json() : Json(last.category)}}}}}};
    Json seamStop = {{"type", "content_block_stop"}, {"index", fb}};
    if (!forward(seamStart) || !forward(seamStop)) return accErr ? *accErr : abandoned;
    Json cont = base;
    for (const auto& b : partial) cont.push_back(b);
    Result<Impl::Hop> b = Err("no attempt");
    for (int attempt = 0; attempt < 2; attempt++) {
      Json req = body;
      req["model"] = model;
      req["fallback_credit_token"] = {{"token", last.token}, {"mode", "best_effort"}};
      // The text so far goes in as a trailing assistant message, which the next model continues.
      if (!cont.empty()) req["messages"].push_back({{"role", "assistant"}, {"content", cont}});
      int status = 0;
      b = I.hop(ctx, req, next, true, hopIndex + 1 < n, forward, &status);
      if (b || ctx.cancelled()) break;
      // A continuation the server refuses is dropped once; the token also redeems the same body.
      if (attempt == 0 && status == 400 && !partial.empty()) {
        cont = base;
        continue;
      }
      break;
    }
    if (accErr) return *accErr;
    if (!b) {
      if (ctx.cancelled()) return b.error();
      // The next model is tried with the same token and content, since last, base and partial
      // still describe the latest hop that was refused.
      if (hopIndex + 1 < n) continue;
      // No model is left, but the caller has already received part of a message. The held-back
      // refusal is therefore delivered now, naming the last model tried, and the message ends in
      // the regular way instead of with an error.
      Json details = last.stopDetails;
      details["recommended_model"] = model;
      Json delta = {{"type", "message_delta"},
                    {"delta", {{"stop_reason", "refusal"}, {"stop_sequence", nullptr}, {"stop_details", details}}},
                    {"usage", {{"output_tokens", 0}}}};
      Json stop = {{"type", "message_stop"}};
      if (!forward(delta) || !forward(stop)) return accErr ? *accErr : abandoned;
      break;
    }
    if (b->stopped) return abandoned;
    // cont is what this request really carried, so a continuation dropped after status 400 does
    // not return in later hops.
    base = cont;
    partial = b->prefillClaim ? b->blocks : Json::array();
    from = model;
    next = b->nextIndex;
    last = *b;
  }
  return acc.message();
}

}  // namespace tw::anthropic
