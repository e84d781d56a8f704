// The thirteen read tools, run by the dispatcher once it has checked the call.
#pragma once

#include <chrono>
#include <string>

#include "agents/agents.h"

namespace tw {

toolResult readTool(Agents& agents, const CallContext& ctx, const std::string& tool, const toolArgs& args,
                    const toolPolicy& policy);

// The age column of list_resources: rounded to the minute (halves away from zero) and
// written as "26h3m0s", "5m0s" or "0s".
std::string listAge(std::chrono::nanoseconds d);

}  // namespace tw
