// Test fixture of the agents service: the fake API server behind several kubeconfig
// contexts (so one server stands for several clusters), the registry, `Kube` with the
// impact rules and reports wired as at start-up, a timeline and the comparer on the
// test's clock, and `Agents` with a scripted hand-over to the approvals.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "core/kube_testing.h"
#include "history/compare.h"
#include "history/report.h"
#include "history/timeline.h"
#include "safety/impact.h"

namespace tw::testing_agents {

using testing_kube::KubeTest;

class AgentsTest : public KubeTest {
 protected:
  // Contexts beside "fake", each its own cluster of the same server.
  virtual std::vector<std::string> moreContexts() const { return {}; }

  void SetUp() override {
    KubeTest::SetUp();
    if (HasFatalFailure()) return;
    std::string list = kubeconfig_;
    for (const auto& name : moreContexts()) {
      std::string path = root_ + "/config-" + name;
      fakeapi::KubeconfigOptions o;
      o.context = name;
      ASSERT_TRUE(api_->writeKubeconfig(path, o).ok());
      list += ":" + path;
    }
    if (!moreContexts().empty()) {
      ::setenv("KUBECONFIG", list.c_str(), 1);
      kube_.reset();
      clusters_ = std::make_unique<Clusters>(root_ + "/data/Tarnwick");
      ASSERT_TRUE(clusters_->init().ok());
      conns_ = &Connections::install(*clusters_);
      kube_ = std::make_unique<Kube>(*clusters_, *conns_, *clock_, access_);
    }
    kube_->testSearchCache = &searchCache_;
    safety::installImpact(*kube_);
    timeline_ = std::make_unique<Timeline>(*clock_);
    installReports(*kube_, timeline_.get(), safety::reportAnalyses());
    comparer_ = std::make_unique<Comparer>(*clusters_, *conns_);
    agents_ = std::make_unique<Agents>(*kube_, *clusters_, *comparer_, *timeline_, [] {}, *clock_);
    agents_->publish = [this] { published_++; };
    agents_->propose = [this](const CallContext&, const std::string& client, const std::string& tool,
                              const toolArgs& args) {
      proposed_.push_back({client, tool, args});
      return toolResult{.text = "proposed", .outcome = "approved", .error = std::nullopt};
    };
  }
  void TearDown() override {
    agents_.reset();
    comparer_.reset();
    timeline_.reset();
    KubeTest::TearDown();
  }

  std::string idOf(const std::string& context) const { return clusterID("~default", context); }

  void share(const std::string& id, const std::string& level) {
    auto st = clusters_->setAgentAccess(id, level);
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  static ClusterPrefs prefsOf(const std::string& agent, bool hidden = false, bool readOnly = false,
                              const std::string& alias = "") {
    ClusterPrefs p;
    p.agent = agent;
    p.hidden = hidden;
    p.readOnly = readOnly;
    p.alias = alias;
    return p;
  }
  void prefs(const std::string& id, ClusterPrefs p) {
    auto st = clusters_->Update(ctx, id, p);
    ASSERT_TRUE(st.ok()) << st.error().text();
  }

  // dispatch with the agents' policy; the error's text, else the result's.
  std::string run(const std::string& tool, const toolArgs& args, bool mcp = true) {
    auto r = agents_->dispatch(ctx, "test-agent", tool, args, mcp ? agents_->mcpPolicy() : agents_->assistantPolicy());
    return r.error ? "error: " + r.error->text() : r.text;
  }

  struct Proposal {
    std::string client, tool;
    toolArgs args;
  };

  SearchCache searchCache_;
  std::unique_ptr<Timeline> timeline_;
  std::unique_ptr<Comparer> comparer_;
  std::unique_ptr<Agents> agents_;
  std::atomic<int> published_{0};
  std::vector<Proposal> proposed_;
};

}  // namespace tw::testing_agents
