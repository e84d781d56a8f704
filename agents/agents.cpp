#include "agents/agents.h"

#include "platform/base/log.h"

namespace tw {

void Agents::start() {
  if (!clusters_.agentSettings().enabled) return;
  std::lock_guard g(mu_);
  if (running_) return;
  running_ = true;
  logLine("agents", "AI agents are on; the local agent server comes with the agents service");
}

bool Agents::serverRunning() const {
  std::lock_guard g(mu_);
  return running_;
}

}  // namespace tw
