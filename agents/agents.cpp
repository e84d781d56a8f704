/*
 * Wires the service together and keeps its activity log. record stamps an entry, stores it under
 * mu_ and then broadcasts, while activity copies the list out for the page. The constructor routes
 * write calls to proposeChange through the replaceable propose hook, and bindTo makes the page's
 * methods callable by name.
 */
#include "agents/agents.h"

#include "platform/base/log.h"
#include "platform/http/http.h"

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
      clock_(clock) {
  propose = [this](const CallContext& ctx, const std::string& client, const std::string& tool,
                   const toolArgs& args) { return proposeChange(ctx, client, tool, args); };
}

Agents::~Agents() { stop(); }

void Agents::record(AgentActivity entry) {
  entry.time = formatRFC3339(clock_.now());
  {
    std::lock_guard g(mu_);
    activity_.push_back(std::move(entry));
    while (activity_.size() > kMaxActivity) activity_.pop_front();
  }
  // Runs after the lock's scope has closed: mu_ is not recursive, so a publish that reads
  // activity() or pendingJson() would deadlock under it.
  if (publish) publish();
}

std::vector<AgentActivity> Agents::activity() const {
  std::lock_guard g(mu_);
  // The deque runs oldest to newest, so copying it through reverse iterators gives the newest
  // first.
  return std::vector<AgentActivity>(activity_.rbegin(), activity_.rend());
}

Result<std::vector<AgentActivity>> Agents::Activity(const CallContext&) { return activity(); }

void Agents::bindTo(Bridge& b) {
  b.declare("Agents");
  b.bind("Agents.Activity", &Agents::Activity, this);
  b.bind("Agents.Info", &Agents::Info, this);
  b.bind("Agents.SetEnabled", &Agents::SetEnabled, this);
  b.bind("Agents.RegenerateToken", &Agents::RegenerateToken, this);
  b.bind("Agents.SetAccess", &Agents::SetAccess, this);
  b.bind("Agents.Pending", &Agents::Pending, this);
  b.bind("Agents.Decide", &Agents::Decide, this);
}

}  // namespace tw
