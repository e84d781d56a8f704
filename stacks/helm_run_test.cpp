#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "platform/http/http.h"
#include "safety/helm.h"
#include "stacks/stacks_testing.h"
#include "testing/fakeapi/certs.h"
#include "testing/eventually.h"

namespace tw {
namespace {

using testing_stacks::readText;
using testing_stacks::StacksTest;
using testing_stacks::writeText;
using namespace std::chrono_literals;

class HelmRunTest : public StacksTest {
 protected:
  void SetUp() override {
    StacksTest::SetUp();
    // Has to come before any run, so that the helm found on PATH is the fake one.
    installFakeHelm();
    j_ = job();
  }
  StackComponent component(bool noWait, bool repo, bool version) {
    StackComponent c;
    c.name = "web";
    c.title = "Web";
    c.noWait = noWait;
    // The version is an unrendered template and the values differ from the planned content. A run
    // that used either of these, not the PlannedComponent, would fail the comparisons.
    c.helm = StackHelm{repo ? "https://charts.example.com" : "", "oci://registry.example.com/web", version ? "{{ .v }}" : "",
                       "a: 1\n"};
    return c;
  }
  // SetUp makes the test's one job, so the last in the list is the one that j_ stands for.
  std::vector<std::string> lines() { return output(stacks_->Jobs(ctx).back().id); }
  Stacks::JobPtr j_;
};

TEST_F(HelmRunTest, UpgradeCommandLines) {
  struct Case {
    std::string name;
    bool noWait, repo, version;
    std::string source;
    std::chrono::nanoseconds timeout;
    std::vector<std::string> tail;  // after --values and the file
  };
  // Timeouts are written in hours, minutes and seconds, so 90min becomes "1h30m0s". The rows with
  // noWait expect neither --wait nor --timeout, whatever timeout they carry.
  const std::vector<Case> cases = {
      {"everything", false, true, true, "https://charts.example.com oci://registry.example.com/web 1.2.3", 15min,
       {"--repo", "https://charts.example.com", "--version", "1.2.3", "--wait", "--timeout", "15m0s"}},
      {"no wait, no repo", true, false, true, "oci://registry.example.com/web 2.0.0", 15min, {"--version", "2.0.0"}},
      {"no version", false, false, false, "oci://registry.example.com/web", 90min, {"--wait", "--timeout", "1h30m0s"}},
      {"a version that rendered to nothing", true, false, true, "", 15min, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlannedComponent p;
    p.name = "web";
    p.source = c.source;
    p.content = "password: s3cret\n";
    ASSERT_TRUE(stacks_->helmInstall(jobCtx_, j_, *conn_, "shop", c.timeout, component(c.noWait, c.repo, c.version), p).ok());
    auto args = helmArgs();
    // Nine arguments come in every case, up to the path of the values file at index 8. The ASSERT
    // guards the indexing that follows.
    ASSERT_GE(args.size(), 9u);
    std::vector<std::string> head(args.begin(), args.begin() + 9);
    const std::string values = args[8];
    EXPECT_EQ(head, (std::vector<std::string>{"upgrade", "--install", "web", "oci://registry.example.com/web",
                                              "--namespace", "shop", "--create-namespace", "--values", values}));
    // mkstemps fills in the middle of the name, so only its start can be compared.
    EXPECT_EQ(std::filesystem::path(values).filename().string().rfind("tarnwick-values-", 0), 0u) << values;
    std::vector<std::string> tail(args.begin() + 9, args.end());
    std::vector<std::string> want = c.tail;
    // helmRun adds the context itself, behind everything that helmInstall passes.
    want.push_back("--kube-context");
    want.push_back("fake");
    EXPECT_EQ(tail, want);
    // helm saw the planned values in a private file, which is gone now.
    EXPECT_EQ(helmFile("values"), "password: s3cret\n");
    EXPECT_EQ(helmFile("values-mode"), "600\n");
    // The file is removed when helmInstall returns, so the fake helm has to copy the content and
    // mode while it runs.
    EXPECT_FALSE(std::filesystem::exists(values));
  }
  auto log = lines();
  ASSERT_FALSE(log.empty());
  // All the cases write to the same job, so the first line of the log belongs to the first case.
  EXPECT_EQ(log[0].rfind("$ helm upgrade --install web oci://registry.example.com/web --namespace shop", 0), 0u) << log[0];
}

TEST_F(HelmRunTest, UninstallGetsItsArgumentsTheContextAndOneEntryOfEachFolder) {
  // Inherited entries are replaced, not added to.
  ::setenv("HELM_REPOSITORY_CONFIG", "/elsewhere/repositories.yaml", 1);
  ::setenv("HELM_REPOSITORY_CACHE", "/elsewhere/cache", 1);
  // The status is kept and checked only after the variables are unset: a failing ASSERT returns at
  // once and would leave them set for later tests.
  Status s = stacks_->helmRun(jobCtx_, j_, *conn_, {"uninstall", "web", "--namespace", "shop", "--ignore-not-found"});
  ::unsetenv("HELM_REPOSITORY_CONFIG");
  ::unsetenv("HELM_REPOSITORY_CACHE");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(helmArgs(), (std::vector<std::string>{"uninstall", "web", "--namespace", "shop", "--ignore-not-found",
                                                  "--kube-context", "fake"}));
  EXPECT_EQ(helmFile("kubeconfig"), kubeconfig_);
  // One count for each of the three variables that helmRun sets. A 2 would mean that an inherited
  // entry still stands beside the new one.
  EXPECT_EQ(helmFile("env-counts"), "1 1 1 ");
  const std::string dir = root_ + "/data/Tarnwick/helm";
  EXPECT_EQ(helmFile("repo-config"), dir + "/repositories.yaml");
  EXPECT_EQ(helmFile("repo-cache"), dir + "/cache");
  EXPECT_FALSE(std::filesystem::exists(dir));  // helm makes them when it needs them
  // The fake helm printed nothing here, so the command line is the whole log.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "$ helm uninstall web --namespace shop --ignore-not-found --kube-context fake"}));
}

TEST_F(HelmRunTest, AFailedRunReportsHelmsLastErrorElseItsLastLineElseItsExit) {
  struct Case {
    std::string name, steps;
    int exit;
    std::string want;
  };
  // In the steps, "out" and "err" choose the stream and the rest is the text. In the first case
  // the second "Error: " line replaces the first, and "later" does not count although it comes
  // last. The second case has no such line, so its last line wins, even from the error stream.
  const std::vector<Case> cases = {
      {"last error line", "err Error: first\nout progress\nerr Error: INSTALLATION FAILED: chart broke\nout later\n", 1,
       "INSTALLATION FAILED: chart broke"},
      {"last line", "out one\nerr two\n", 2, "two"},
      {"no output", "", 3, "exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings stay in force from one case to the next, so both are written each time, even when
    // the steps are empty.
    setHelm("steps", c.steps);
    setHelm("exit", std::to_string(c.exit));
    Status s = stacks_->helmRun(jobCtx_, j_, *conn_, {"status", "web"});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.want);
  }
}

TEST_F(HelmRunTest, ALineOverOneMebibyteIsCutAndTheRestStillRead) {
  // 4096 bytes more than the reader's limit. The excess has to be dropped and must not turn up as
  // a line of its own.
  setHelm("longline", std::to_string((1 << 20) + 4096));
  setHelm("steps", "out after the long line\n");
  ASSERT_TRUE(stacks_->helmRun(jobCtx_, j_, *conn_, {"status", "web"}).ok());
  auto log = lines();
  // The command line, the cut line and the line after it.
  ASSERT_EQ(log.size(), 3u);
  // The job's log shortens lines further than the reader does, so 2000 characters and an ellipsis
  // are left of the 1 MiB.
  EXPECT_EQ(log[1], std::string(2000, 'x') + "…");
  EXPECT_EQ(log[2], "after the long line");
}

TEST_F(HelmRunTest, CancellingKillsHelmAndItsChildren) {
  setHelm("sleep", "30");
  // An error line in the output as well, to show that the cancel takes precedence over helm's own
  // words.
  setHelm("steps", "err Error: killed while dying\n");
  Status result = Ok();
  // A step must be running, so that finish below has one to mark as failed.
  stacks_->step(j_, 0, "running");
  // The thread writes result, and the test reads it only after join, so no lock is needed.
  std::thread run([&] { result = stacks_->helmRun(jobCtx_, j_, *conn_, {"upgrade", "web"}); });
  // Waits until both processes have left their ids; a cancel before that could find no grandchild
  // to kill and prove nothing.
  ASSERT_TRUE(eventually([&] { return !helmFile("grandchild.pid").empty() && !helmFile("pid").empty(); }));
  pid_t grandchild = std::stoi(helmFile("grandchild.pid"));
  ASSERT_TRUE(stacks_->Cancel(ctx, stacks_->Jobs(ctx).back().id).ok());
  run.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "context canceled");
  // Signal 0 delivers nothing and only asks whether the process exists. A killed process can
  // linger until it is reaped, hence the retries.
  EXPECT_TRUE(eventually([&] { return ::kill(grandchild, 0) != 0; }));
  stacks_->finish(j_, result);
  // finish tells a cancelled job from a failed one: the error reads "Cancelled", not the text of
  // the status, while the step that was running is still marked failed.
  EXPECT_EQ(stacks_->Jobs(ctx).back().state, "cancelled");
  EXPECT_EQ(stacks_->Jobs(ctx).back().error, "Cancelled");
  EXPECT_EQ(stacks_->Jobs(ctx).back().steps[0].status, "failed");
}

TEST_F(HelmRunTest, WithoutHelmTheRunnerGivesTheAdvice) {
  std::filesystem::remove(bin_ + "/helm");
  ::setenv("PATH", bin_.c_str(), 1);
  Status s = stacks_->helmRun(jobCtx_, j_, *conn_, {"status"});
  // Asked while PATH still holds only the emptied folder, so both texts describe the same
  // situation. PATH is put back before the first ASSERT can return.
  auto advice = helmCommand();
  ::setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
  ASSERT_FALSE(s.ok());
  ASSERT_FALSE(advice.ok());
  EXPECT_EQ(s.error().text(), advice.error().text());
  EXPECT_NE(s.error().text().find("this needs the helm command"), std::string::npos);
}

// ---- downloads

class DownloadTest : public StacksTest {
 protected:
  void SetUp() override {
    StacksTest::SetUp();
    j_ = job();
    auto ca = fakeapi::makeCA("downloads-ca");
    ASSERT_TRUE(ca.ok());
    auto good = fakeapi::makeCert({.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}, .server = true}, *ca);
    // Signed by the same CA as the good one, so the name is the only thing for the client to
    // object to.
    auto wrong = fakeapi::makeCert({.dnsNames = {"other.example"}, .server = true}, *ca);
    ASSERT_TRUE(good.ok() && wrong.ok());
    caFile_ = root_ + "/ca.pem";
    // The CA file and its variable have to be in place before the first download, as
    // fetchManifests creates its client only then.
    writeText(caFile_, ca->certPem);
    ::setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
    // One handler serves all three servers; a null certificate makes a plain http one.
    auto config = [this](const fakeapi::TestCert* cert) {
      http::ServerConfig cfg;
      cfg.handler = [this](const http::ServerRequest& r, http::ResponseWriter& w) { serve(r, w); };
      if (cert) {
        cfg.certPem = cert->certPem;
        cfg.keyPem = cert->keyPem;
      }
      return cfg;
    };
    auto plain = http::Server::start(config(nullptr));
    auto tls = http::Server::start(config(&*good));
    auto other = http::Server::start(config(&*wrong));
    ASSERT_TRUE(plain.ok() && tls.ok() && other.ok());
    plain_ = std::move(*plain);
    tls_ = std::move(*tls);
    wrongHost_ = std::move(*other);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    // The servers go before the base fixture's teardown because their handler uses this object.
    plain_.reset();
    tls_.reset();
    wrongHost_.reset();
    StacksTest::TearDown();
  }
  // Called by the servers while a test is running. It only reads plain_ and tls_, which SetUp has
  // filled before the first request.
  void serve(const http::ServerRequest& r, http::ResponseWriter& w) {
    auto reply = [&](int status, const std::string& body) {
      w.setStatus(status);
      w.setHeader("Content-Length", std::to_string(body.size()));
      w.write(body);
    };
    auto redirect = [&](const std::string& to) {
      w.setStatus(302);
      w.setHeader("Location", to);
      w.setHeader("Content-Length", "0");
      w.write("");
    };
    const std::string& p = r.path;
    if (p == "/a.yaml") return reply(200, "kind: A\n");
    if (p == "/b.yaml") return reply(200, "kind: B\n");
    if (p == "/to-plain") return redirect(plain_->url() + "/a.yaml");
    if (p == "/to-tls") return redirect(tls_->url() + "/b.yaml");
    // /hop/N redirects N times before it answers, so the number in the path is the number of
    // redirects a client must follow.
    if (p.rfind("/hop/", 0) == 0) {
      int n = std::stoi(p.substr(5));
      if (n == 0) return reply(200, "kind: End\n");
      return redirect("/hop/" + std::to_string(n - 1));
    }
    // Exactly the limit, 67108864 bytes, must pass; the path below sends one byte more and must be
    // refused.
    if (p == "/exact") return reply(200, std::string(64u << 20, 'y'));
    if (p == "/over") return reply(200, std::string((64u << 20) + 1, 'y'));
    reply(404, "no such file\n");
  }

  std::vector<std::string> lines() { return output(stacks_->Jobs(ctx).back().id); }

  std::string caFile_;
  std::unique_ptr<http::Server> plain_, tls_, wrongHost_;
  Stacks::JobPtr j_;
};

TEST_F(DownloadTest, AddressesRulesAndAnswers) {
  struct Case {
    std::string name;
    std::vector<std::string> addresses;
    std::string want;   // the text on success
    std::string error;  // the error's start otherwise
  };
  const std::string tls = tls_->url(), plain = plain_->url();
  // A refused redirect is reported with the address it pointed to. From /hop/11, ten redirects
  // lead to /hop/1, which is the address in that error. The row with two bodies shows the blank
  // line that comes from the first body's own newline plus the separator's.
  const std::vector<Case> cases = {
      {"https with the test CA", {tls + "/a.yaml"}, "kind: A\n", ""},
      {"plain http to this machine", {plain + "/b.yaml"}, "kind: B\n", ""},
      {"two bodies", {tls + "/a.yaml", plain + "/b.yaml"}, "kind: A\n\n---\nkind: B\n", ""},
      {"plain http elsewhere", {"http://192.0.2.1/x.yaml"}, "",
       "http://192.0.2.1/x.yaml: plain http is only for this machine; use https"},
      {"another scheme", {tls + "/a.yaml", "ftp://example.com/x"}, "", "ftp://example.com/x is not an http(s) URL"},
      {"an empty address", {""}, "", " is not an http(s) URL"},
      {"not found", {tls + "/missing"}, "", tls + "/missing: 404 Not Found"},
      {"https to plain http", {tls + "/to-plain"}, "", "Get \"" + plain + "/a.yaml\": refusing a redirect from https"},
      {"plain to https", {plain + "/to-tls"}, "kind: B\n", ""},
      {"ten redirects", {tls + "/hop/10"}, "kind: End\n", ""},
      {"eleven redirects", {tls + "/hop/11"}, "", "Get \"" + tls + "/hop/1\": stopped after 10 redirects"},
      {"wrong host", {wrongHost_->url() + "/a.yaml"}, "", "Get \"" + wrongHost_->url() + "/a.yaml\": tls: failed to verify"},
      {"64 MiB", {plain + "/exact"}, std::string(64u << 20, 'y'), ""},
      {"one byte more", {plain + "/over"}, "", plain + "/over is larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = stacks_->fetchManifests(jobCtx_, j_, c.addresses);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      // Compared inside EXPECT_TRUE, so that a mismatch prints 100 characters and not two texts of
      // 64 MiB.
      EXPECT_TRUE(*r == c.want) << r->substr(0, 100);
    } else {
      ASSERT_FALSE(r.ok());
      // Only the start is compared, since the end of a TLS error carries further detail.
      EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error) << r.error().text();
    }
  }
  auto log = lines();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "Downloading " + tls + "/a.yaml");
  // Refused addresses are never fetched.
  for (const auto& l : log) {
    EXPECT_EQ(l.find("192.0.2.1"), std::string::npos) << l;
    // fetchManifests logs an address only after its scheme and host have passed, so a refused one
    // leaves no line. In the ftp case the https address before it is still downloaded.
    EXPECT_EQ(l.find("ftp:"), std::string::npos) << l;
  }
}

TEST_F(DownloadTest, CancellingAbandonsTheDownload) {
  // Cancelled before the call, so the outcome does not depend on timing. The context with the time
  // limit, made inside, inherits the cancel.
  auto c = CallContext::background().withCancel();
  c.cancel();
  auto r = stacks_->fetchManifests(c, j_, {tls_->url() + "/a.yaml"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("context canceled"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace tw
