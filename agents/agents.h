// The agents service (its MCP server, tools and approvals come with the agents
// subsystem). Start-up makes it with its own Runbooks, binds it sixth and calls
// start() last in the ready sequence.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "alerts/runbooks.h"
#include "core/clusters.h"
#include "platform/shell/bridge.h"

namespace tw {

class Agents {
 public:
  Agents(Clusters& clusters, std::function<void()> show)
      : clusters_(clusters), runbooks_(clusters), show_(std::move(show)) {}

  // Raises the approval notification (given the request's id, client and action).
  std::function<void(const std::string& id, const std::string& client,
                     const std::string& action)>
      notify;
  // Broadcasts "agents:approvals" and then "agents:activity".
  std::function<void()> publish;

  // Starts the local agent server when agents are enabled in the settings.
  void start();
  bool serverRunning() const;

  Runbooks& runbooks() { return runbooks_; }
  Clusters& clusters() { return clusters_; }
  void bindTo(Bridge& b) { b.declare("Agents"); }

 private:
  Clusters& clusters_;
  Runbooks runbooks_;
  std::function<void()> show_;
  mutable std::mutex mu_;
  bool running_ = false;
};

// The built-in assistant (its chats and providers come with the agents subsystem).
class Assistant {
 public:
  Assistant(Agents& agents, Clusters& clusters) : agents_(agents), clusters_(clusters) {}
  // Reads "assistant-foundry-api-key" from the secret store.
  std::function<Result<std::optional<std::string>>()> key;
  void bindTo(Bridge& b) { b.declare("Assistant"); }

 private:
  Agents& agents_;
  Clusters& clusters_;
};

}  // namespace tw
