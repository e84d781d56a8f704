#include "agents/stdio_bridge.h"

#include <cstdio>

namespace tw {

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

int runBridge(const std::vector<std::string>& args) {
  if (bridgeConfigPath(args).empty()) {
    std::fprintf(stderr, "%s\n", kBridgeUsage);
    return 2;
  }
  // Forwarding to the local agent server comes with the agents service.
  std::fprintf(stderr, "tarnwick mcp: the agent bridge is not available in this build\n");
  return 1;
}

}  // namespace tw
