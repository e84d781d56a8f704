// The stdio bridge mode: `tarnwick mcp --config <path of mcp.json>`.
#pragma once

#include <string>
#include <vector>

namespace tw {

inline constexpr const char* kBridgeUsage = "usage: tarnwick mcp --config <path of mcp.json>";

// The path after the last "--config" that has a value; "" when none.
std::string bridgeConfigPath(const std::vector<std::string>& args);

// Runs the bridge with the arguments after "mcp" and returns the exit code: 2 with the
// usage line on standard error when no configuration path is given.
int runBridge(const std::vector<std::string>& args);

}  // namespace tw
