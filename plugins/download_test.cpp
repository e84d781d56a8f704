/*
 * Tests installing from an address against a local https server that serves archives, error
 * answers, redirects and bodies around the size limit. The certificates are made once for the
 * suite, while each test gets its own Env, archives and server. The handler records every request
 * it receives, so tests can check what was sent and also that nothing was. Each test restarts the
 * Env before its first download.
 */
#include <cstdlib>

#include "platform/base/encoding.h"
#include "platform/http/http.h"
#include "plugins/plugins_testing.h"
#include "testing/fakeapi/certs.h"

namespace tw {
namespace {

using namespace tw::testing;

// An https server with a test CA that the back end trusts through SSL_CERT_FILE.
class Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = fakeapi::makeCA("plugins-test-ca");
    ASSERT_TRUE(ca.ok());
    // The tests reach the server by its IP address, so the certificate must list that address for
    // the host check to pass.
    auto cert = fakeapi::makeCert({.commonName = "127.0.0.1", .ipAddresses = {"127.0.0.1"}, .server = true}, *ca);
    ASSERT_TRUE(cert.ok());
    // On the heap because it must last for the whole suite, longer than any one fixture;
    // TearDownTestSuite deletes it.
    caFile_ = new TempDir();
    writeText(*caFile_ / "ca.pem", ca->certPem);
    ::setenv("SSL_CERT_FILE", (*caFile_ / "ca.pem").c_str(), 1);
    certPem_ = cert->certPem;
    keyPem_ = cert->keyPem;
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    delete caFile_;
  }

  void SetUp() override {
    tgz_ = readText(makeArchive(env_.tmp, "p.tgz", "tgz", pluginEntries("package/")));
    zip_ = readText(makeArchive(env_.tmp, "p.zip", "zip", pluginEntries("package/", "zipped")));
    http::ServerConfig cfg;
    cfg.certPem = certPem_;
    cfg.keyPem = keyPem_;
    cfg.handler = [this](const http::ServerRequest& r, http::ResponseWriter& w) {
      {
        // The handler runs outside the test's own thread, so seen_ is shared and both sides take
        // mu_.
        std::lock_guard g(mu_);
        seen_.push_back(r.target + " " + r.header("User-Agent").value_or(""));
      }
      auto reply = [&](int status, const std::string& body) {
        w.setStatus(status);
        w.setHeader("Content-Length", std::to_string(body.size()));
        w.write(body);
      };
      if (r.path == "/plugin.tgz") return reply(200, tgz_);
      // Answers only when the query arrives untouched: "%2F" still encoded, the bare "x" kept and
      // no fragment. Any rewriting of the address would end in the 404 below.
      if (r.path == "/dl/plugin.zip" && r.target == "/dl/plugin.zip?token=a%2Fb&x") return reply(200, zip_);
      if (r.path == "/busy") return reply(503, "try later");
      // 100 * 1024 * 1024 = 104857600 bytes, the largest body accepted; "/over" is one byte
      // longer.
      if (r.path == "/exact") return reply(200, std::string(104857600, 'z'));
      if (r.path == "/over") return reply(200, std::string(104857601, 'z'));
      if (r.path == "/moved") {
        w.setHeader("Location", "/plugin.tgz");
        return reply(302, "");
      }
      if (r.path == "/to-http") {
        // Points back at this same server, so only the change of scheme can be the reason for a
        // refusal.
        w.setHeader("Location", "http://127.0.0.1:" + std::to_string(server_->port()) + "/plugin.tgz");
        return reply(301, "");
      }
      reply(404, "no such thing");
    };
    auto s = http::Server::start(std::move(cfg));
    ASSERT_TRUE(s.ok()) << s.error().text();
    server_ = std::move(*s);
    base_ = server_->url();
  }

  std::vector<std::string> seen() {
    std::lock_guard g(mu_);
    return seen_;
  }

  static TempDir* caFile_;
  static std::string certPem_, keyPem_;
  Env env_;
  std::string tgz_, zip_, base_;
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TempDir* Download::caFile_ = nullptr;
std::string Download::certPem_, Download::keyPem_;

TEST_F(Download, InstallsFromAnAddress) {
  // Made after SSL_CERT_FILE is set, as the application is started with it.
  env_.restart();
  auto p = env_.plugins->InstallURL(env_.ctx, base_ + "/plugin.tgz", "");
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->id, "sample");
  EXPECT_EQ(p->origin, base_ + "/plugin.tgz");
  EXPECT_EQ(seen(), std::vector<std::string>{"/plugin.tgz Tarnwick/0.1.0"});

  // A zip by its path, whatever the query; the address travels as it was written.
  std::string zipAddress = base_ + "/dl/plugin.zip?token=a%2Fb&x#part";
  p = env_.plugins->InstallURL(env_.ctx, zipAddress, "");
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->id, "zipped");
  // The origin keeps the whole address, "#part" included, although the fragment is not sent.
  EXPECT_EQ(p->origin, zipAddress);
  EXPECT_EQ(env_.entries(), (std::vector<std::string>{"sample", "zipped"}));

  // An https redirect is followed.
  p = env_.plugins->InstallURL(env_.ctx, base_ + "/moved", "");
  ASSERT_TRUE(p.ok()) << p.error().text();
}

TEST_F(Download, Refusals) {
  env_.restart();
  std::string host = "127.0.0.1:" + std::to_string(server_->port());
  std::string digest = sha256Hex(tgz_);
  std::string upper = digest;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string address, checksum, error;
  };
  // An empty error means that the installation must succeed. For checksums, outer space is trimmed
  // and the digest may be in upper case, but the prefix is recognised only as "sha256:"; written
  // "SHA256:" it stays in the text and the comparison fails.
  std::vector<Case> cases = {
      {base_ + "/missing.tgz", "", "not found: " + base_ + "/missing.tgz"},
      {base_ + "/busy", "", host + " answered 503 Service Unavailable"},
      {base_ + "/over", "", "larger than 100 MB"},
      {base_ + "/to-http", "", "refusing the redirect of " + host + " to \"http://" + host + "/plugin.tgz\": it is not https"},
      {base_ + "/plugin.tgz", "  sha256:" + upper + " \n", ""},
      {base_ + "/plugin.tgz", digest, ""},
      {base_ + "/plugin.tgz", "SHA256:" + digest, "the archive does not match the checksum"},
      {base_ + "/plugin.tgz", std::string(64, '0'), "the archive does not match the checksum"},
  };
  for (const auto& c : cases) {
    auto p = env_.plugins->InstallURL(env_.ctx, c.address, c.checksum);
    if (c.error.empty()) {
      EXPECT_TRUE(p.ok()) << c.address << " " << c.checksum << ": " << p.error().text();
    } else {
      ASSERT_FALSE(p.ok()) << c.address << " " << c.checksum;
      EXPECT_EQ(p.error().text(), c.error) << c.address;
    }
    EXPECT_FALSE(fileExists(env_.pluginsDir() + "/.staging")) << c.address;
  }
  // The two accepted checksum cases install "sample"; an entry of any other name would have come
  // from a refused case.
  for (const auto& e : env_.entries()) EXPECT_EQ(e, "sample");

  // Addresses that are not https fail at once, without a request.
  size_t before = seen().size();
  // In turn: plain http, no host, another scheme, no "//" after the colon, no scheme at all and
  // nothing. All share one message because the parser refuses them alike.
  for (auto bad : {"http://" + host + "/plugin.tgz", std::string("https:///plugin.tgz"), std::string("ftp://x/p.tgz"),
                   std::string("https:example.com/p.tgz"), std::string("plugin.tgz"), std::string("")}) {
    auto p = env_.plugins->InstallURL(env_.ctx, bad, "");
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_EQ(p.error().text(), "the address must start with https://") << bad;
  }
  EXPECT_EQ(seen().size(), before);
}

TEST_F(Download, TheDownloaderTakesExactlyTheLimit) {
  env_.restart();
  // Calls the downloader directly, since a body of "z" bytes is no archive and could not be
  // installed.
  auto bytes = env_.plugins->download(env_.ctx, base_ + "/exact");
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  EXPECT_EQ(bytes->size(), 104857600u);
  // A cancelled call ends the download.
  auto ctx = CallContext::background().withCancel();
  ctx.cancel();
  // The context is cancelled before the call, so the error must come from it and not from the size
  // or the server.
  auto cancelled = env_.plugins->download(ctx, base_ + "/exact");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_NE(cancelled.error().text().find("context canceled"), std::string::npos) << cancelled.error().text();
}

}  // namespace
}  // namespace tw
