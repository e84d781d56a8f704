// The stdio bridge mode: `tarnwick mcp --config <path of mcp.json>`. Each line on
// standard input is one JSON-RPC message, posted to the local agent server named in
// mcp.json; each answer goes out as one line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace tw {

namespace http {
class Client;
}

inline constexpr const char* kBridgeUsage = "usage: tarnwick mcp --config <path of mcp.json>";

// The path after the last "--config" that has a value; "" when none.
std::string bridgeConfigPath(const std::vector<std::string>& args);

struct bridgeConfig {
  std::string url;
  std::string token;
  std::string app;
};
Result<bridgeConfig> readBridgeConfig(const std::string& path);

// One run's state between messages.
struct bridgeState {
  std::shared_ptr<http::Client> client;
  std::string configPath;
  std::string session;
  bool launched = false;
  // Between failed tries (a second; tests drive it).
  std::function<void()> pause;
};
std::shared_ptr<http::Client> bridgeClient();

// The answer to write for one input line; "" for none.
std::string forward(bridgeState& st, const std::string& line);

// Runs the bridge with the arguments after "mcp" and returns the exit code: 0 at the end
// of input, 1 when reading fails, 2 with the usage line on standard error when no
// configuration path is given.
int runBridge(const std::vector<std::string>& args);

}  // namespace tw
