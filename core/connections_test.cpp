/*
 * Runs the connection cache against a local HTTP server and kubeconfig files in a temporary
 * folder. The fixture points KUBECONFIG at two paths, and the tests rewrite, touch or delete those
 * files to change the fingerprint, then compare connection pointers to tell reuse from rebuilding.
 * A request counter shows whether anything was sent. The hint rules and the fingerprint format are
 * checked separately, without the fixture.
 */
#include "core/connections.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/base/files.h"
#include "platform/http/http.h"

namespace tw {
namespace {

// Writes one context per name, all with user u. userExtra goes straight under the user, so it must
// be indented by four spaces and end with a newline, or the contexts key after it would break the
// YAML.
std::string kubeconfigWith(const std::string& server, const std::vector<std::string>& contexts,
                           const std::string& userExtra = "    token: t\n") {
  std::string y = "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: " + server +
                  "\n    insecure-skip-tls-verify: true\n- name: empty\n  cluster: {}\nusers:\n- name: u\n  user:\n" +
                  userExtra + "contexts:\n";
  for (const auto& c : contexts) {
    // The name noserver selects the cluster without a server, which makes building the connection
    // fail before any request.
    std::string cluster = c == "noserver" ? "empty" : "c";
    y += "- name: " + c + "\n  context: {cluster: " + cluster + ", user: u}\n";
  }
  return y;
}

class ConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/tw-conn-XXXXXX";
    dir = mkdtemp(t);
    path = dir + "/config";
    extra = dir + "/extra";
    // Set before the registry is created and initialised. Neither file exists yet; extra appears
    // only in the test that writes it.
    setenv("KUBECONFIG", (path + ":" + extra).c_str(), 1);
    clusters = std::make_unique<Clusters>(dir + "/data");
    ASSERT_TRUE(clusters->init().ok());
    conns = &Connections::install(*clusters);
    http::ServerConfig cfg;
    cfg.handler = [this](const http::ServerRequest& r, http::ResponseWriter& w) {
      ++requests;
      // Every path gets the same body, but only /version gets status 200.
      w.setStatus(r.path == "/version" ? 200 : 404);
      w.setHeader("Content-Type", "application/json");
      w.write(R"({"major":"1","minor":"31","gitVersion":"v1.31.2"})");
    };
    server = std::move(*http::Server::start(cfg));
  }
  void TearDown() override { unsetenv("KUBECONFIG"); }

  void write(const std::string& p, const std::string& text) { ASSERT_TRUE(writeFileAtomic(p, text).ok()); }
  // Moves the file's times ahead of the present, so the fingerprint changes even if the file was
  // written a moment ago and its size is the same.
  void touch(const std::string& p, int secondsAhead) {
    struct timespec ts[2];
    clock_gettime(CLOCK_REALTIME, &ts[0]);
    ts[0].tv_sec += secondsAhead;
    ts[1] = ts[0];
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  // Contexts found through KUBECONFIG belong to the source with the key ~default.
  std::string id(const std::string& context) { return clusterID("~default", context); }

  std::string dir, path, extra;
  std::unique_ptr<Clusters> clusters;
  Connections* conns = nullptr;
  std::unique_ptr<http::Server> server;
  std::atomic<int> requests{0};
};

TEST_F(ConnectionsTest, CachedWhileTheFilesAreUnchangedRebuiltWhenTouched) {
  write(path, kubeconfigWith(server->url(), {"a", "b"}));
  auto c1 = conns->conn(id("a"));
  ASSERT_TRUE(c1.ok()) << c1.error().text();
  EXPECT_EQ((*c1)->cluster.context, "a");
  EXPECT_EQ((*c1)->cfg.host, server->url());
  EXPECT_EQ((*c1)->cfg.userAgent.rfind("tarnwick/", 0), 0u);
  EXPECT_EQ((*c1)->cfg.qps, 50);
  EXPECT_EQ((*c1)->cfg.burst, 100);
  EXPECT_EQ((*c1)->cs, (*c1)->dyn);
  EXPECT_EQ(requests, 0);  // building a connection sends nothing
  auto again = conns->conn(id("a"));
  ASSERT_TRUE(again.ok());
  // The same pointer, not merely equal contents, proves that the entry was reused.
  EXPECT_EQ(again->get(), c1->get());
  touch(path, 5);  // same content, new time
  auto c2 = conns->conn(id("a"));
  ASSERT_TRUE(c2.ok());
  // c1 still holds the old connection, so the new one cannot be given the same address and the
  // comparison means something. The later pointer checks rely on this too.
  EXPECT_NE(c2->get(), c1->get());
  // A file of the source that appears, then goes, changes the fingerprint each time.
  write(extra, kubeconfigWith(server->url(), {"x"}));
  auto c3 = conns->conn(id("a"));
  EXPECT_NE(c3->get(), c2->get());
  // Once rebuilt, the entry is stable again until the next change.
  EXPECT_EQ(conns->conn(id("a"))->get(), c3->get());
  ASSERT_EQ(unlink(extra.c_str()), 0);
  EXPECT_NE(conns->conn(id("a"))->get(), c3->get());
  // Reconnect drops the entry (and forgets access answers under the registry lock).
  std::string forgotten;
  conns->forget = [&](const Clusters::Locked&, const std::string& i) { forgotten = i; };
  auto before = conns->conn(id("a"));
  ASSERT_TRUE(conns->Reconnect(CallContext::background(), id("a")).ok());
  EXPECT_EQ(forgotten, id("a"));
  EXPECT_NE(conns->conn(id("a"))->get(), before->get());
}

TEST_F(ConnectionsTest, RemovedContextFailsEveryTimeWhileTheEntryStays) {
  write(path, kubeconfigWith(server->url(), {"a", "b"}));
  // Puts an entry for b into the cache before its context disappears from the file.
  ASSERT_TRUE(conns->conn(id("b")).ok());
  write(path, kubeconfigWith(server->url(), {"a"}));
  touch(path, 7);
  // Asked twice, to show that the failed rebuild neither restores the old connection nor changes
  // the answer.
  for (int i = 0; i < 2; ++i) {
    auto c = conns->conn(id("b"));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text(), "this cluster is no longer in its kubeconfig");
  }
  auto g = clusters->lock();
  // The entry outlives the failures, so its context name is still known.
  EXPECT_EQ(conns->contextOf(g, id("b")), "b");
}

TEST_F(ConnectionsTest, TestReportsVersionOrTheHintedError) {
  write(path, kubeconfigWith(server->url(), {"up", "noserver"}) );
  auto up = conns->Test(CallContext::background(), id("up"));
  EXPECT_TRUE(up.ok) << up.error;
  EXPECT_EQ(up.version, "v1.31.2");
  EXPECT_EQ(up.error, "");
  {
    // The inner block gives the lock back before the next Test, which takes it itself.
    auto g = clusters->lock();
    EXPECT_EQ(clusters->store(g).lastSeen.count(id("up")), 1u);
  }
  OrderedJson j;
  to_json(j, up);
  // The empty error leaves no key behind.
  EXPECT_EQ(j.dump(), R"({"ok":true,"version":"v1.31.2"})");

  // A failure to build the connection carries no hint.
  auto bad = conns->Test(CallContext::background(), id("noserver"));
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("has no server"), std::string::npos) << bad.error;
  // Each hint starts with this dash, so its absence shows that none was added.
  EXPECT_EQ(bad.error.find("\u2014"), std::string::npos);
  auto gone = conns->Test(CallContext::background(), id("nothere"));
  EXPECT_EQ(gone.error, "this cluster is no longer in its kubeconfig");
  // j still holds the earlier result; to_json starts from a fresh object, so the old version does
  // not show up below.
  to_json(j, gone);
  EXPECT_EQ(j.dump(), R"({"ok":false,"error":"this cluster is no longer in its kubeconfig"})");

  // A closed port.
  write(path, kubeconfigWith("https://127.0.0.1:1", {"down"}));
  // The changed file alone is enough to make the new context known; the registry is not
  // initialised again.
  auto down = conns->Test(CallContext::background(), id("down"));
  EXPECT_FALSE(down.ok);
  EXPECT_NE(down.error.find("connection refused"), std::string::npos) << down.error;
  const std::string reach = " \u2014 the API server cannot be reached";
  // Stops the test if the text is too short, since the unsigned subtraction below would wrap
  // around.
  ASSERT_GT(down.error.size(), reach.size());
  EXPECT_EQ(down.error.substr(down.error.size() - reach.size()), reach);

  // A credential plugin that is not installed.
  write(path, kubeconfigWith(server->url(), {"exec"},
                             "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: tarnwick-missing-plugin\n"));
  // The connection itself builds, as the hint shows: it is added only to errors of the version
  // request, where the plugin is run.
  auto exec = conns->Test(CallContext::background(), id("exec"));
  EXPECT_FALSE(exec.ok);
  EXPECT_NE(exec.error.find("executable file not found"), std::string::npos) << exec.error;
  EXPECT_NE(exec.error.find(" \u2014 install the credential plugin, or make sure it is on the PATH of your login shell"),
            std::string::npos);
}

TEST(FriendlyError, FirstMatchingRuleAddsOneHint) {
  const std::string plugin = " \u2014 install the credential plugin, or make sure it is on the PATH of your login shell";
  const std::string cert = " \u2014 the cluster's certificate is not trusted";
  const std::string reach = " \u2014 the API server cannot be reached";
  struct Case {
    std::string in, hint;
  };
  // The third case matches two rules and must get the certificate hint. The pod message says "not
  // found" without "executable", so it gets none.
  for (const auto& tc : std::vector<Case>{
           {"exec: \"aws\": executable file not found in $PATH", plugin},
           {"x509: certificate signed by unknown authority", cert},
           {"x509: bad, and dial tcp 1.2.3.4:443: i/o timeout", cert},
           {"dial tcp 127.0.0.1:1: connect: connection refused", reach},
           {"dial tcp: lookup nope.example: no such host", reach},
           {"Get \"https://x/version\": context deadline exceeded", reach},
           {"pods \"web\" not found", ""},
           {"Executable not found", ""},  // case matters
           {"", ""},
       }) {
    // The original text must come back unchanged in front of the hint.
    EXPECT_EQ(friendlyError(tc.in), tc.in + tc.hint) << tc.in;
  }
  EXPECT_EQ(friendlyError(Error("dial tcp 1.1.1.1:443: i/o timeout")),
            "dial tcp 1.1.1.1:443: i/o timeout" + reach);
}

TEST(Stamp, PathTimeAndSizeOfEachReadableFile) {
  char t[] = "/tmp/tw-stamp-XXXXXX";
  std::string d = mkdtemp(t);
  ASSERT_TRUE(writeFileAtomic(d + "/a", "12345").ok());
  // Both times are set, access first and modification second; stamp reads the second. 1700000000
  // seconds and 123456789 nanoseconds join into 1700000000123456789.
  struct timespec ts[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, (d + "/a").c_str(), ts, 0), 0);
  // The missing file adds nothing, and the file listed twice is written twice: duplicates are not
  // merged.
  Source s{"~default", "default", {d + "/a", d + "/missing", d + "/a"}};
  std::string one = d + "/a:1700000000123456789:5;";
  EXPECT_EQ(stamp(s), one + one);
  // With no readable file the fingerprint is empty, not an error.
  EXPECT_EQ(stamp(Source{"k", "file", {d + "/missing"}}), "");
}

}  // namespace
}  // namespace tw
