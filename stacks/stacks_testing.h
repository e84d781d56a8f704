// Test fixture of stack jobs: the resource service's fixture (the fake API server, a
// manual clock), the stacks service on it, the cluster's connection and a private bin
// folder on PATH for the fake helm.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/kube_testing.h"
#include "safety/helm_testing.h"
#include "stacks/stacks.h"

namespace tw::testing_stacks {

using namespace std::chrono_literals;

inline std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

class StacksTest : public testing_kube::KubeTest, protected testing_helm::FakeHelmPath {
 protected:
  void SetUp() override {
    KubeTest::SetUp();
    stacks_ = std::make_unique<Stacks>(*kube_);
    stacks_->publish = [this](const OrderedJson& list) {
      std::lock_guard lk(eventsMu_);
      events_.push_back(list);
    };
    auto c = kube_->connections().conn(id_);
    ASSERT_TRUE(c.ok()) << c.error().text();
    conn_ = *c;
    putOnPath(root_);
  }
  void TearDown() override {
    restorePath();
    stacks_.reset();
    conn_.reset();
    KubeTest::TearDown();
  }

  Stacks::JobPtr job(const std::string& stack = "shop-stack", const std::string& ns = "shop") {
    auto j = stacks_->newJob(id_, ns, "install", stack, "Shop", {{"namespace", "Namespace " + ns, "waiting", ""}});
    EXPECT_TRUE(j.ok()) << j.error().text();
    jobCtx_ = j->ctx;
    return j->job;
  }
  // The job's log as Follow would send it.
  std::vector<std::string> output(const std::string& id) {
    auto ch = std::make_shared<Channel<StackJob>>(4);
    std::vector<std::string> out;
    // A running job's first copy is enough; the follower is cut off after it.
    auto c = CallContext::background().withCancel();
    std::thread t([&] { (void)stacks_->Follow(c, id, ch); });
    if (auto v = ch->recv(CallContext::background().withTimeout(5s))) out = v->output;
    c.cancel();
    ch->close();
    t.join();
    return out;
  }


  std::unique_ptr<Stacks> stacks_;
  ConnPtr conn_;
  CallContext jobCtx_;
  std::mutex eventsMu_;
  std::vector<OrderedJson> events_;
};

}  // namespace tw::testing_stacks
