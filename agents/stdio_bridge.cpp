#include "agents/stdio_bridge.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "agents/internal/jsonrpc.h"
#include "platform/base/files.h"
#include "platform/base/json.h"
#include "platform/base/process.h"
#include "platform/http/http.h"

namespace tw {

namespace {

constexpr int kTries = 21;

std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1));
}

// A failure before any byte of the request left: safe to send again.
bool neverSent(const Error& e) { return e.text().find("dial tcp") != std::string::npos; }

}  // namespace

std::string bridgeConfigPath(const std::vector<std::string>& args) {
  std::string path;
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == "--config") {
      path = args[i + 1];
      i++;
    }
  }
  return path;
}

Result<bridgeConfig> readBridgeConfig(const std::string& path) {
  TW_ASSIGN(std::string text, readFileLimited(path, 1 << 20));
  TW_ASSIGN(Json j, parseJson(text));
  if (!j.is_object()) return Err("mcp.json: not an object");
  bridgeConfig c;
  auto str = [&](const char* key, std::string& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Err(std::string("mcp.json: ") + key + " is not a string");
    out = it->get<std::string>();
    return Ok();
  };
  TW_TRY(str("url", c.url));
  TW_TRY(str("token", c.token));
  TW_TRY(str("app", c.app));
  return c;
}

std::shared_ptr<http::Client> bridgeClient() {
  http::ClientConfig cfg;
  // One kept connection, dropped well before the server's own idle limit (120 s) and
  // tested before reuse, so a request is rarely written to a connection the server has
  // already closed; when it is, the bridge reports it rather than send it twice.
  cfg.maxIdlePerHost = 1;
  cfg.idleTimeout = std::chrono::seconds(60);
  cfg.proxyUrl = "";
  auto c = http::Client::create(cfg);
  return c ? *c : nullptr;
}

std::string forward(bridgeState& st, const std::string& line) {
  std::optional<std::string> id;
  if (auto m = jsonrpc::decode(line)) id = m->id;
  auto fail = [&](const std::string& text) { return id ? jsonrpc::error(*id, -32000, text) : std::string(); };

  for (int attempt = 1; attempt <= kTries; attempt++) {
    bool fileMissing = false;
    auto cfg = readBridgeConfig(st.configPath);
    if (!cfg) fileMissing = !fileExists(st.configPath);
    if (cfg) {
      auto url = http::Url::parse(cfg->url);
      if (url && st.client) {
        http::Request req;
        req.method = "POST";
        req.url = *url;
        req.path = url->basePath.empty() ? "/" : url->basePath;
        req.url.basePath.clear();
        req.body = line;
        req.headers = {{"Content-Type", "application/json"},
                       {"Accept", "application/json, text/event-stream"},
                       {"Authorization", "Bearer " + cfg->token}};
        if (!st.session.empty()) req.headers.emplace_back("Mcp-Session-Id", st.session);
        auto resp = st.client->send(CallContext::background().withTimeout(std::chrono::seconds(360)), req);
        if (resp) {
          if (auto s = resp->header("Mcp-Session-Id"); s && !s->empty()) st.session = *s;
          if (resp->status == 200) return resp->body;
          if (resp->status == 202) return {};
          return fail("Tarnwick answered " + std::to_string(resp->status) + " " + resp->reason + ": " +
                      trimmed(resp->body));
        }
        // It may have been read, and it may be a write: never send it twice.
        if (!neverSent(resp.error())) return fail("Tarnwick did not answer: " + resp.error().text());
        fileMissing = true;  // counts as the server not being there
      }
    }
    if (!st.launched && fileMissing) {
      st.launched = true;
#ifdef __APPLE__
      if (cfg && !cfg->app.empty()) {
        ProcessSpec spec{.program = "open", .args = {"-g", cfg->app}};
        (void)runProcess(CallContext::background(), spec);
      }
#endif
    }
    if (attempt < kTries) {
      if (st.pause)
        st.pause();
      else
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  return fail("Tarnwick is not running, or its MCP server is off: open Tarnwick and turn on AI agents");
}

int runBridge(const std::vector<std::string>& args) {
  bridgeState st;
  st.configPath = bridgeConfigPath(args);
  if (st.configPath.empty()) {
    std::fprintf(stderr, "%s\n", kBridgeUsage);
    return 2;
  }
  st.client = bridgeClient();
  std::string line;
  for (;;) {
    line.clear();
    int c;
    errno = 0;
    while ((c = std::fgetc(stdin)) != EOF) {
      line.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    if (c == EOF && std::ferror(stdin)) {
      std::fprintf(stderr, "tarnwick mcp: %s\n", std::strerror(errno ? errno : EIO));
      return 1;
    }
    if (!trimmed(line).empty()) {
      std::string answer = trimmed(forward(st, line));
      if (!answer.empty()) {
        std::fwrite(answer.data(), 1, answer.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
      }
    }
    if (c == EOF) return 0;
  }
}

}  // namespace tw
