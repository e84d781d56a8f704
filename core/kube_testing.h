// Test fixture of the resource service: the fake API server, a private HOME whose
// KUBECONFIG points at it, the registry with its connection cache, and `Kube` on a
// clock the test drives.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/clusters_testing.h"
#include "core/kube.h"
#include "platform/base/clock.h"
#include "platform/base/json.h"
#include "platform/base/task.h"
#include "testing/fakeapi/fakeapi.h"

namespace tw::testing_kube {

using namespace std::chrono_literals;
using testing_clusters::sh;
using testing_clusters::shellQuote;

// 2026-12-15T20:00:00Z
inline SysTime fixedTime(int64_t unix = 1797364800) {
  return SysTime(std::chrono::seconds(unix));
}

class KubeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a writable array and not a string
    // literal. Each test gets its own directory this way.
    char tmpl[] = "/tmp/tw-kube-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/home/.kube");
    // An unset HOME is kept as "", since building a string from a null pointer is undefined.
    oldHome_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    kubeconfig_ = root_ + "/config";
    fakeapi::FakeApiServer::Options o;
    // Bookmarks come every 200 ms so that the resume test, which waits for two of them in real
    // time, stays short.
    o.clusterOptions.bookmarkInterval = std::chrono::milliseconds(200);
    auto api = fakeapi::FakeApiServer::start(o);
    ASSERT_TRUE(api.ok()) << api.error().text();
    api_ = std::move(*api);
    ASSERT_TRUE(api_->writeKubeconfig(kubeconfig_).ok());
    for (auto ns : {"shop", "ops", "team", "x"})
      ASSERT_TRUE(api_->cluster().create({"", "v1", "namespaces"}, "", Json{{"metadata", {{"name", ns}}}}).ok());
    ::setenv("KUBECONFIG", kubeconfig_.c_str(), 1);
    // The registry is set up after HOME and KUBECONFIG point into the private directory, so that
    // the user's own kubeconfig stays out of the tests.
    clusters_ = std::make_unique<Clusters>(root_ + "/data/Tarnwick");
    ASSERT_TRUE(clusters_->init().ok());
    conns_ = &Connections::install(*clusters_);
    clock_ = std::make_unique<ManualClock>(fixedTime());
    kube_ = std::make_unique<Kube>(*clusters_, *conns_, *clock_, access_);
    id_ = clusterID("~default", "fake");
  }
  void TearDown() override {
    // Kube was built on references to the registry and the clock, so it goes first. The server
    // goes last, after its users.
    kube_.reset();
    clusters_.reset();
    api_.reset();
    ::setenv("HOME", oldHome_.c_str(), 1);
    ::unsetenv("KUBECONFIG");
    std::error_code ec;
    // The overload with an error code reports a failed clean-up there instead of throwing out of
    // TearDown.
    std::filesystem::remove_all(root_, ec);
  }

  // Direct access to the stored objects, past Kube and HTTP. Tests use it to prepare and change
  // state without going through the code they check.
  kube::MemoryCluster& cluster() { return api_->cluster(); }

  // Creates an object from JSON text (kind and apiVersion pick the resource).
  void create(const std::string& json, const std::string& manager = "setup") {
    Json j = Json::parse(json);
    auto res = cluster().resourceForKind(j["apiVersion"].get<std::string>(), j["kind"].get<std::string>());
    ASSERT_TRUE(res.has_value()) << json;
    // A namespaced object without a namespace goes to "default". For a cluster-scoped kind the
    // namespace is passed as empty, whatever the text says.
    std::string ns = res->namespaced ? j["metadata"].value("namespace", "default") : "";
    auto r = cluster().create(res->gvr(), ns, j, {.fieldManager = manager});
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  // Gives a null Json when the read fails, for whatever reason, so a test can't tell a missing
  // object from another error by it.
  Json getJson(const kube::GVR& gvr, const std::string& ns, const std::string& name) {
    auto r = cluster().get(gvr, ns, name);
    if (!r) return Json();
    return Json::parse(*r);
  }

  // kubectl against the fake server.
  testing_clusters::CmdResult kubectl(const std::string& args) {
    // The arguments go to the shell as they are, which lets a test pass several at once. Paths
    // must therefore be put through shellQuote by the caller.
    return sh("env KUBECONFIG=" + shellQuote(kubeconfig_) + " kubectl " + args);
  }

  void setReadOnly() {
    ClusterPrefs p;
    p.readOnly = true;
    auto st = clusters_->Update(ctx, id_, p);
    ASSERT_TRUE(st.ok()) << st.error().text();
  }

  // Counts requests since the last clearRequests whose target, query included, contains the piece.
  // "watch=true" thus finds watches of any resource, and "/configmaps" matches listings and single
  // objects alike.
  size_t requestsTo(const std::string& piece) {
    size_t n = 0;
    for (auto& r : api_->requests())
      if (r.target.find(piece) != std::string::npos) n++;
    return n;
  }

  CallContext ctx = CallContext::background().withWindow("main");
  std::string root_, oldHome_, kubeconfig_, id_;
  std::unique_ptr<fakeapi::FakeApiServer> api_;
  std::unique_ptr<Clusters> clusters_;
  Connections* conns_ = nullptr;
  std::unique_ptr<ManualClock> clock_;
  AccessCache access_;
  std::unique_ptr<Kube> kube_;
};

// A Watch call on its own task, its stream read by the test.
class WatchRun {
 public:
  // The thread gets its own copies of the channel, context and flag, so it doesn't reach into this
  // object. Kube is held by reference and must outlive the run.
  WatchRun(Kube& k, std::string id, kube::GVR gvr, std::string ns)
      : ch_(std::make_shared<Channel<RawJson>>(1024)), ctx_(CallContext::background().withCancel()) {
    auto ch = ch_;
    auto ctx = ctx_;
    auto done = done_;
    thread_ = std::thread([&k, id, gvr, ns, ch, ctx, done] {
      auto st = k.Watch(ctx, id, gvr, ns, ch);
      done->store(true);
      (void)st;
    });
  }
  // Cancelling and closing come before the join: a Watch that is asleep on the test's clock would
  // otherwise keep the join waiting.
  ~WatchRun() {
    ctx_.cancel();
    ch_->close();
    if (thread_.joinable()) thread_.join();
  }
  // The next value within the timeout, parsed.
  std::optional<Json> next(std::chrono::milliseconds timeout = 5000ms) {
    // This timeout runs in real time and not on the driven clock, so a test can wait for a message
    // while its clock stands still.
    auto c = CallContext::background().withTimeout(timeout);
    auto v = ch_->recv(c);
    // Empty after a timeout, and also once the channel is closed and drained. lastText then still
    // holds the message before.
    if (!v) return std::nullopt;
    last_ = v->text;
    return Json::parse(v->text);
  }
  const std::string& lastText() const { return last_; }
  bool done() const { return done_->load(); }

 private:
  ChannelPtr<RawJson> ch_;
  CallContext ctx_;
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
  std::string last_;
};

}  // namespace tw::testing_kube
