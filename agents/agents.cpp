#include "agents/agents.h"

#include "platform/base/log.h"

namespace tw {

void to_json(OrderedJson& j, const AgentActivity& a) {
  j = OrderedJson::object();
  j["time"] = a.time;
  j["client"] = a.client;
  j["tool"] = a.tool;
  if (!a.cluster.empty()) j["cluster"] = a.cluster;
  if (!a.detail.empty()) j["detail"] = a.detail;
  j["outcome"] = a.outcome;
}

Agents::Agents(Kube& kube, Clusters& clusters, Comparer& comparer, Timeline& timeline, std::function<void()> show,
               Clock& clock)
    : kube_(kube),
      clusters_(clusters),
      runbooks_(clusters),
      comparer_(comparer),
      timeline_(timeline),
      show_(std::move(show)),
      clock_(clock) {}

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

void Agents::record(AgentActivity entry) {
  entry.time = formatRFC3339(clock_.now());
  {
    std::lock_guard g(mu_);
    activity_.push_back(std::move(entry));
    while (activity_.size() > kMaxActivity) activity_.pop_front();
  }
  if (publish) publish();
}

std::vector<AgentActivity> Agents::activity() const {
  std::lock_guard g(mu_);
  return std::vector<AgentActivity>(activity_.rbegin(), activity_.rend());
}

Result<std::vector<AgentActivity>> Agents::Activity(const CallContext&) { return activity(); }

OrderedJson Agents::pendingJson() const { return OrderedJson::array(); }

void Agents::bindTo(Bridge& b) {
  b.declare("Agents");
  b.bind("Agents.Activity", &Agents::Activity, this);
}

}  // namespace tw
