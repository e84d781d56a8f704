#include "agents/stdio_bridge.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(StdioBridge, ConfigPathIsTheLastPairWithAValue) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  std::vector<Case> cases = {
      {{}, ""},
      {{"--config"}, ""},
      {{"--config", "a.json"}, "a.json"},
      {{"x", "--config", "a.json", "--config", "b.json"}, "b.json"},
      {{"--config", "a.json", "--config"}, "a.json"},
      {{"--config", "--config"}, "--config"},
      {{"--config", ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bridgeConfigPath(c.args), c.want);
}

TEST(StdioBridge, UsageWithoutAConfigPath) {
  testing::internal::CaptureStderr();
  int code = runBridge({});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 2);
  EXPECT_EQ(err, "usage: tarnwick mcp --config <path of mcp.json>\n");
}

}  // namespace
}  // namespace tw
