// The local agent server: its life and settings, and JSON-RPC over HTTP at /mcp.
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>

#include "agents/agents.h"
#include "agents/internal/jsonrpc.h"
#include "platform/base/files.h"
#include "platform/base/log.h"
#include "platform/http/http.h"

namespace tw {

namespace {

// 8 << 20 is 8388608 bytes, or 8 MiB; the HTTP server gets it as its body limit.
constexpr size_t kMaxBody = 8u << 20;
// The first entry is also the answer to a client that asks for a version not listed, so the order
// matters.
const char* const kVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

constexpr const char* kInstructions =
    "Tarnwick gives access to the user's Kubernetes clusters that they chose to share with agents.\n"
    "Start with list_clusters. Read before you change: get_resource, get_logs, get_events, get_changes (what "
    "changed recently, and who changed it) and incident_report are cheap.\n"
    "Changes (apply_manifest, delete_resource, scale, restart) wait for the user to approve them in Tarnwick, "
    "with a diff and what the change affects: say why in \"reason\", and expect a rejection. preview_impact shows "
    "what a change would affect without asking anything.\n"
    "Secret values are always masked, and so are tokens and passwords in logs.";

std::string mcpURL(int64_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

// readlink adds no terminating zero, so the string is built from the returned length. A failed
// call gives an empty string.
std::string selfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The macOS bundle around the executable, or "".
std::string bundleOf(const std::string& exe) {
  // For "/Applications/Tarnwick.app/Contents/MacOS/tarnwick" the match is at 22, and 22 + 4
  // characters give "/Applications/Tarnwick.app". A match at 0 has no bundle name before it and
  // counts as none.
  size_t at = exe.find(".app/");
  if (at == std::string::npos || at == 0) return {};
  return exe.substr(0, at + 4);
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much of
// a guess was right. The sizes must be equal first because it reads the same count from both
// sides.
bool sameToken(std::string_view got, std::string_view want) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

void plain(http::ResponseWriter& w, int status, std::string_view text) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setStatus(status);
  w.write(std::string(text) + "\n");
}

// The status is 200 for JSON-RPC errors as well: the failure is told in the body, not by HTTP.
void writeJSON(http::ResponseWriter& w, std::string_view body) {
  w.setHeader("Content-Type", "application/json");
  w.setStatus(200);
  w.write(body);
}

OrderedJson textResult(const std::string& text, bool isError) {
  OrderedJson item = OrderedJson::object();
  item["type"] = "text";
  item["text"] = text;
  OrderedJson r = OrderedJson::object();
  r["content"] = OrderedJson::array({item});
  if (isError) r["isError"] = true;
  return r;
}

}  // namespace

void to_json(OrderedJson& j, const AgentInfo& i) {
  j = OrderedJson::object();
  j["enabled"] = i.enabled;
  j["running"] = i.running;
  if (!i.error.empty()) j["error"] = i.error;
  j["url"] = i.url;
  j["token"] = i.token;
  j["command"] = i.command;
  j["args"] = i.args;
  j["configPath"] = i.configPath;
}

// ---- lifecycle ----------------------------------------------------------------------

std::string Agents::configPath() const { return joinPath(clusters_.dir(), "mcp.json"); }

void Agents::start() {
  AgentSettings s = clusters_.agentSettings();
  if (!s.enabled) return;
  // The new token has to be stored before serve(), which reads the settings again and does not
  // start without one.
  if (s.token.empty()) {
    s.token = randomHex(24);
    if (auto st = clusters_.setAgentSettings(s); !st) logLine("mcp", "could not save the token: " + st.error().text());
  }
  serve();
}

void Agents::serve() {
  // lifeMu_ is held through the whole start, so starts and stops cannot overlap. mu_ is taken only
  // for short accesses to the shared fields, which keeps Info and the handlers from waiting for a
  // bind.
  std::lock_guard life(lifeMu_);
  {
    std::lock_guard g(mu_);
    // A running server is left as it is, with its old token and port; a caller that needs new ones
    // must call stop() first.
    if (server_) return;
  }
  AgentSettings s = clusters_.agentSettings();
  if (s.token.empty()) return;  // never without a token
  int64_t port = s.port;
  http::ServerConfig cfg;
  cfg.maxBodyBytes = kMaxBody;
  cfg.headerTimeout = std::chrono::seconds(10);
  cfg.idleTimeout = std::chrono::seconds(120);
  cfg.maxConnections = 256;
  // Anything outside 1 to 65535 becomes 0, which asks for any free port. A plain cast would turn
  // 70000 into 4464.
  cfg.port = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
  // The handler checks the Host against the port, which is known only once bound when
  // the stored one is taken; until then requests get 503.
  struct late {
    std::mutex mu;
    http::Handler h;
  };
  // Shared between this function and the handler inside the server, so it lives as long as either
  // needs it.
  auto inner = std::make_shared<late>();
  cfg.handler = [inner](const http::ServerRequest& r, http::ResponseWriter& w) {
    http::Handler h;
    {
      // The handler is copied out so that the lock is free while the request runs; a call waiting
      // for approval would otherwise hold up every other request.
      std::lock_guard g(inner->mu);
      h = inner->h;
    }
    if (!h) return plain(w, 503, "starting");
    h(r, w);
  };
  auto srv = http::Server::start(cfg);
  // If the stored port cannot be used, a second try takes any free one. Only when that fails too
  // does the error stay in err_ for Info to show.
  if (!srv) {
    cfg.port = 0;
    srv = http::Server::start(cfg);
  }
  if (!srv) {
    std::lock_guard g(mu_);
    err_ = srv.error().text();
    return;
  }
  const uint16_t p = (*srv)->port();
  {
    std::lock_guard g(inner->mu);
    inner->h = handler(p, s.token);
  }
  // The port really bound is stored, since Info builds its URL from the settings and the next
  // start tries this port first.
  if (p != port) {
    AgentSettings again{.enabled = s.enabled, .port = p, .token = s.token};
    (void)clusters_.setAgentSettings(again);
  }
  {
    std::lock_guard g(mu_);
    server_ = std::move(*srv);
    err_.clear();
  }
  // The bridge started with "mcp --config" is pointed at this file for the address and token. It
  // is written last, when the port is final, and with private access because it holds the token.
  OrderedJson cfgJson = OrderedJson::object();
  cfgJson["url"] = mcpURL(p);
  cfgJson["token"] = s.token;
  if (auto app = bundleOf(executable.empty() ? selfPath() : executable); !app.empty()) cfgJson["app"] = app;
  if (!clusters_.dir().empty()) {
    (void)makeDirs(clusters_.dir());
    (void)writeFileAtomic(configPath(), dump(cfgJson, 2) + "\n", FileMode::Private);
  }
}

void Agents::stop() {
  std::lock_guard life(lifeMu_);
  std::unique_ptr<http::Server> srv;
  {
    std::lock_guard g(mu_);
    // The server is taken out under mu_ but stopped after the lock is released, because handlers
    // that are still finishing lock mu_ themselves.
    srv = std::move(server_);
  }
  // Handlers see their contexts cancelled, so waiting approvals end at once.
  if (srv) srv->stop();
}

bool Agents::serverRunning() const {
  std::lock_guard g(mu_);
  return server_ != nullptr;
}

uint16_t Agents::serverPort() const {
  std::lock_guard g(mu_);
  return server_ ? server_->port() : 0;
}

Result<AgentInfo> Agents::Info(const CallContext&) {
  AgentSettings s = clusters_.agentSettings();
  AgentInfo i;
  // enabled is the stored wish and running the actual state: when no port could be bound, enabled
  // is true, running is false and error says why.
  i.enabled = s.enabled;
  {
    std::lock_guard g(mu_);
    i.running = server_ != nullptr;
    i.error = err_;
  }
  i.url = mcpURL(s.port);
  i.token = s.token;
  i.command = executable.empty() ? selfPath() : executable;
  i.configPath = configPath();
  i.args = {"mcp", "--config", i.configPath};
  return i;
}

Result<AgentInfo> Agents::SetEnabled(const CallContext& ctx, bool enabled) {
  AgentSettings s = clusters_.agentSettings();
  if (s.token.empty()) s.token = randomHex(24);
  s.enabled = enabled;
  // The settings are saved before serve() reads them. A server that then fails to start does not
  // fail this call; it shows in the returned error and running fields.
  if (auto st = clusters_.setAgentSettings(s); !st) return st.error();
  if (enabled) {
    serve();
  } else {
    // Once the server is down, its address and token are of no use, so the bridge file is removed
    // as well.
    stop();
    (void)::unlink(configPath().c_str());
  }
  return Info(ctx);
}

Result<AgentInfo> Agents::RegenerateToken(const CallContext& ctx) {
  AgentSettings s = clusters_.agentSettings();
  s.token = randomHex(24);
  if (auto st = clusters_.setAgentSettings(s); !st) return st.error();
  // The handler keeps the token it was made with, so a running server must be restarted before the
  // new one counts. When agents are off, the token is only stored.
  if (s.enabled) {
    stop();
    serve();
  }
  return Info(ctx);
}

Status Agents::SetAccess(const CallContext&, std::string id, AgentAccess access) {
  return clusters_.setAgentAccess(id, access);
}

// ---- sessions -----------------------------------------------------------------------

void Agents::addSession(const std::string& id, std::string client) {
  std::lock_guard g(mu_);
  // The sequence number only grows, so the first entry of sessionOrder_ is the oldest session. The
  // two maps mirror each other and must be changed together, as the DELETE request does too.
  uint64_t seq = ++sessionSeq_;
  sessions_[id] = Session{std::move(client), seq};
  sessionOrder_[seq] = id;
  // Sessions only name clients, so the oldest can go: it is then served as "agent".
  while (sessions_.size() > kMaxSessions) {
    auto oldest = sessionOrder_.begin();
    sessions_.erase(oldest->second);
    sessionOrder_.erase(oldest);
  }
}

std::string Agents::sessionClient(const std::string& id) const {
  std::lock_guard g(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? "agent" : it->second.client;
}

size_t Agents::sessionCount() const {
  std::lock_guard g(mu_);
  return sessions_.size();
}

// ---- JSON-RPC -----------------------------------------------------------------------

std::string Agents::handleMessage(const CallContext& ctx, const std::string& session, std::string_view text,
                                  std::string* newSession) {
  // Takes one message and returns its answer as JSON text, or an empty string when none is due. A
  // message that cannot be decoded has no usable id, so its error carries null.
  auto m = jsonrpc::decode(text);
  if (!m) return jsonrpc::error("null", -32700, "parse error");
  // A message without an id is a notification: it is dropped before its method is looked at, so
  // even "initialize" makes no session. An explicit null id counts as an id and is answered.
  if (!m->id) return {};
  // The id is kept as its raw JSON text and echoed unchanged, so 1e400 or a 24-digit number comes
  // back exactly as sent.
  const std::string& id = *m->id;
  if (m->method == "ping") return jsonrpc::result(id, OrderedJson::object());
  if (m->method == "initialize") {
    std::string version, client;
    // Missing or mistyped params are no error here: the version and client stay empty and the
    // defaults below apply.
    if (m->params) {
      if (auto p = parseJson(*m->params); p && p->is_object()) {
        if (auto v = p->find("protocolVersion"); v != p->end() && v->is_string()) version = v->get<std::string>();
        if (auto ci = p->find("clientInfo"); ci != p->end() && ci->is_object())
          if (auto n = ci->find("name"); n != ci->end() && n->is_string()) client = n->get<std::string>();
      }
    }
    // A listed version is echoed: "2024-11-05" gets itself, while "1999-01-01" gets "2025-11-25".
    std::string chosen = kVersions[0];
    for (const char* v : kVersions)
      if (version == v) chosen = v;
    std::string sid = randomHex(16);
    addSession(sid, client.empty() ? "agent" : client);
    if (newSession) *newSession = sid;
    OrderedJson r = OrderedJson::object();
    r["protocolVersion"] = chosen;
    r["capabilities"] = {{"tools", {{"listChanged", false}}}};
    r["serverInfo"] = {{"name", "tarnwick"}, {"title", "Tarnwick"}, {"version", this->version}};
    r["instructions"] = kInstructions;
    return jsonrpc::result(id, r);
  }
  if (m->method == "tools/list") {
    // The table is built and dumped once, on the first request, and the text is then joined with
    // each raw id.
    static const std::string tools = [] {
      OrderedJson r = OrderedJson::object();
      r["tools"] = toolTable();
      return dump(r);
    }();
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":" + tools + "}";
  }
  if (m->method == "tools/call") {
    // No value means invalid params. An object without a name, or with a null one, leaves an empty
    // string, which goes on to callTool.
    std::optional<std::string> name;
    std::string args;
    if (m->params) {
      if (auto ms = jsonrpc::members(*m->params)) {
        name = "";
        for (const auto& [k, raw] : *ms) {
          if (k == "name") {
            auto n = parseJson(raw);
            if (n && n->is_string()) {
              name = n->get<std::string>();
            } else if (!(n && n->is_null())) {
              // A name of another type makes the whole call invalid; the loop ends here so that a
              // later duplicate cannot set it again.
              name.reset();
              break;
            }
          } else if (k == "arguments") {
            args = std::string(raw);
          }
        }
      }
    }
    if (!name) return jsonrpc::error(id, -32602, "invalid params");
    auto out = callTool(ctx, sessionClient(session), *name, args);
    // An unknown tool is a protocol error. Any other failure is a normal result marked isError, so
    // that the calling model can read the text.
    if (!out && isUnknownTool(out.error())) return jsonrpc::error(id, -32602, out.error().text());
    if (!out) return jsonrpc::result(id, textResult(out.error().text(), true));
    return jsonrpc::result(id, textResult(*out, false));
  }
  return jsonrpc::error(id, -32601, "method not found: " + m->method);
}

http::Handler Agents::handler(uint16_t port, const std::string& token) {
  // The checks run in the order host, origin, token, path, method, so a caller without the token
  // gets 401 for any path and does not learn which exist.
  const std::string hostA = "127.0.0.1:" + std::to_string(port);
  const std::string hostB = "localhost:" + std::to_string(port);
  const std::string bearer = "Bearer " + token;
  return [this, hostA, hostB, bearer](const http::ServerRequest& req, http::ResponseWriter& w) {
    auto host = req.header("Host");
    if (!host || (*host != hostA && *host != hostB)) return plain(w, 403, "unknown host");
    // Browsers send an Origin; a page elsewhere must not reach the server.
    if (auto origin = req.header("Origin"); origin && *origin != "http://" + hostA && *origin != "http://" + hostB)
      return plain(w, 403, "unknown origin");
    auto auth = req.header("Authorization");
    // The whole header value is compared, so "bearer" in lower case or a second space gets 401
    // too.
    if (!auth || !sameToken(*auth, bearer)) return plain(w, 401, "missing or wrong token");
    if (req.path != "/mcp") return plain(w, 404, "404 page not found");
    const std::string session = req.header("Mcp-Session-Id").value_or("");
    // Ending a session that is not known also gives 200, so a client can repeat the request.
    if (req.method == "DELETE") {
      {
        std::lock_guard g(mu_);
        if (auto it = sessions_.find(session); it != sessions_.end()) {
          sessionOrder_.erase(it->second.seq);
          sessions_.erase(it);
        }
      }
      w.setStatus(200);
      return;
    }
    if (req.method != "POST") {
      w.setHeader("Allow", "POST, DELETE");
      return plain(w, 405, "this server sends no event stream");
    }
    const CallContext& ctx = w.context();
    std::string_view body = req.body;
    // Leading blanks are skipped to find a '['. An empty body is no batch and ends as a parse
    // error in handleMessage.
    size_t b = body.find_first_not_of(" \t\r\n");
    const bool batch = b != std::string_view::npos && body[b] == '[';
    std::vector<std::string_view> messages;
    if (batch) {
      auto list = jsonrpc::items(body);
      // A broken batch runs none of its messages and gets one plain error object, not an array.
      if (!list) return writeJSON(w, jsonrpc::error("null", -32700, "parse error"));
      messages = std::move(*list);
    } else {
      messages.push_back(body);
    }
    std::vector<std::string> answers;
    for (auto m : messages) {
      std::string sid;
      // Each message in a batch uses the session from the request header, even after an
      // "initialize" earlier in the same batch.
      std::string a = handleMessage(ctx, session, m, &sid);
      if (!sid.empty()) w.setHeader("Mcp-Session-Id", sid);
      if (!a.empty()) answers.push_back(std::move(a));
    }
    // Reached when the body held only notifications, or was an empty batch.
    if (answers.empty()) {
      w.setStatus(202);
      return;
    }
    // A batch of one is still answered with an array; only a single message gets a bare object.
    if (!batch && answers.size() == 1) return writeJSON(w, answers[0]);
    std::string out = "[";
    for (size_t i = 0; i < answers.size(); i++) out += (i ? "," : "") + answers[i];
    writeJSON(w, out + "]");
  };
}

}  // namespace tw
