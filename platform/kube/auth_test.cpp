// The same kubeconfig given to kubectl and to our client must reach the server with the
// same credentials.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "platform/base/process.h"
#include "platform/kube/internal/testpki.h"
#include "platform/kube/internal/testserver.h"
#include "platform/kube/rest.h"

namespace tw::kube {
namespace {

using testing::ScriptedServer;
using testing::TestPKI;

// Holds what one request proved about its sender, flattened to strings so that the defaulted
// equality can compare two clients in one step. Repeated headers are joined in arrival order, so
// the same groups in another order count as a difference.
struct Seen {
  std::string authorization, user, uid, groups, extra, client;
  bool operator==(const Seen&) const = default;
};

// gtest prints both sides of a failed EXPECT_EQ through this operator; without it a mismatch would
// show as raw bytes.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{auth=" << s.authorization << " user=" << s.user << " uid=" << s.uid
            << " groups=" << s.groups << " extra=" << s.extra << " client=" << s.client << "}";
}

Seen seenOf(const testing::Recorded& r) {
  Seen s;
  s.authorization = r.authorization;
  s.user = r.header("Impersonate-User");
  s.uid = r.header("Impersonate-Uid");
  // Header names are matched in lower case because HTTP ignores their case and two clients may
  // spell them differently. The extra's key is part of the header name, hence the prefix match:
  // groups dev and ops sent as two headers give "dev,ops,", and Impersonate-Extra-Scopes: view
  // gives "impersonate-extra-scopes=view,".
  for (const auto& [k, v] : r.headers) {
    std::string lk = k;
    for (auto& c : lk) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (lk == "impersonate-group") s.groups += v + ",";
    if (lk.rfind("impersonate-extra-", 0) == 0) s.extra += lk + "=" + v + ",";
  }
  s.client = r.client;
  return s;
}

// Runs the real kubectl and RestClient against one recording server, once per kubeconfig user, and
// compares what each sent. Where kubectl is not installed the test is skipped, since there is
// nothing to compare with.
TEST(Credentials, KubectlAndOurClientSendTheSame) {
  if (!lookPath("kubectl", currentEnv()).ok()) GTEST_SKIP() << "kubectl is not installed";
  TestPKI pki;
  ASSERT_TRUE(pki.ok);
  ScriptedServer s(pki.serverPem, pki.serverKey, pki.caPem);
  s.setRoute([](const http::ServerRequest&, http::ResponseWriter& w) {
    testing::reply(w, 200, R"({"major":"1","minor":"31","gitVersion":"v1.31.2","platform":"linux/amd64"})");
  });
  std::string dir = pki.dir;
  // The file ends in a newline; a client that sent it along with the token would not match
  // kubectl.
  ASSERT_TRUE(writeFileAtomic(dir + "/token", "token-from-file\n").ok());
  ASSERT_TRUE(writeFileAtomic(dir + "/cli.pem", pki.clientPem).ok());
  std::string plugin = dir + "/plugin.sh";
  ASSERT_TRUE(writeFileAtomic(plugin,
                              "#!/bin/sh\nprintf '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\",\"status\":{\"token\":\"exec-token\"}}'\n")
                  .ok());
  // The exec user names the script itself as its command, so it can only be started with the
  // execute bit set.
  chmod(plugin.c_str(), 0700);

  // Each user exercises a different credential path. The cert user mixes a certificate given by
  // path with a key given inline, and as-uid is quoted because a bare 42 would be a YAML number.
  std::string kc = "apiVersion: v1\nkind: Config\nclusters:\n- name: fake\n  cluster:\n    server: " + s.url() +
                   "\n    certificate-authority-data: " + base64Encode(pki.caPem) +
                   "\nusers:\n"
                   "- name: token\n  user:\n    token: plain-token\n"
                   "- name: tokenfile\n  user:\n    tokenFile: " + dir + "/token\n"
                   "- name: cert\n  user:\n    client-certificate: " + dir + "/cli.pem\n    client-key-data: " + base64Encode(pki.clientKey) + "\n"
                   "- name: basic\n  user:\n    username: ann\n    password: s3cret\n"
                   "- name: imp\n  user:\n    token: t2\n    as: bob\n    as-uid: \"42\"\n    as-groups: [dev, ops]\n    as-user-extra:\n      scopes: [view]\n"
                   "- name: exec\n  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: " + plugin + "\n      interactiveMode: Never\n"
                   "contexts:\n";
  // These names must match the users above: each also names a context, and that one string selects
  // the credentials for both kubectl and configFromKubeconfig.
  const char* users[] = {"token", "tokenfile", "cert", "basic", "imp", "exec"};
  for (const char* u : users) kc += std::string("- name: ") + u + "\n  context: {cluster: fake, user: " + u + "}\n";
  std::string path = dir + "/kubeconfig";
  ASSERT_TRUE(writeFileAtomic(path, kc).ok());
  auto loaded = loadKubeconfigFile(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();

  // Points kubectl's home and cache into the test directory and drops KUBECONFIG, so that the
  // developer's own settings neither affect the run nor are touched by it.
  Env env = envWith(currentEnv(), "HOME", dir);
  env = envWith(env, "KUBECACHEDIR", dir + "/cache");
  env = envWithout(env, "KUBECONFIG");
  for (const char* u : users) {
    SCOPED_TRACE(u);
    s.clear();
    ProcessSpec spec;
    spec.program = "kubectl";
    spec.args = {"--kubeconfig", path, "--context", u, "get", "--raw", "/version"};
    spec.env = env;
    auto r = runProcess(CallContext::background().withTimeout(std::chrono::seconds(60)), spec);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->exitCode, 0) << r->output;
    auto theirs = s.requests();
    ASSERT_FALSE(theirs.empty());

    // Cleared again between the two clients, so that the requests read below are ours alone.
    s.clear();
    auto cfg = configFromKubeconfig(*loaded, u);
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    auto c = RestClient::create(*cfg);
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto v = (*c)->serverVersion(CallContext::background());
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(v->gitVersion, "v1.31.2");
    auto ours = s.requests();
    ASSERT_EQ(ours.size(), 1u);
    // kubectl may make other requests first, so its last one is compared; ours must have made
    // exactly one.
    EXPECT_EQ(seenOf(ours[0]), seenOf(theirs.back()));
    // Two requests without credentials would also compare equal, so at least an authorization or a
    // client identity must be present.
    EXPECT_FALSE(seenOf(ours[0]).authorization.empty() && seenOf(ours[0]).client.empty());
  }
}

// Each row varies the server, CA, server name or insecure flag, then expects either a successful
// get or an error text containing the given words.
TEST(Credentials, TLSFailuresAreWordedAsX509) {
  TestPKI pki;
  ASSERT_TRUE(pki.ok);
  ScriptedServer good(pki.serverPem, pki.serverKey);
  ScriptedServer wrong(pki.wrongHostPem, pki.wrongHostKey);
  struct Case {
    std::string what, host, ca, serverName;
    bool insecure;
    std::string contains;  // "" = success
  };
  // The wrong-host server appears three times: refused for its address, accepted once the name
  // other.example is checked instead, and accepted with no CA when insecure is set.
  std::vector<Case> cases = {
      {"trusted IP server", good.url(), pki.caPem, "", false, ""},
      {"untrusted CA", good.url(), pki.otherCaPem, "", false, "x509: certificate signed by unknown authority"},
      {"system roots", good.url(), "", "", false, "x509: certificate signed by unknown authority"},
      {"wrong host", wrong.url(), pki.caPem, "", false, "x509: cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"},
      {"tls-server-name fixes it", wrong.url(), pki.caPem, "other.example", false, ""},
      {"insecure", wrong.url(), "", "", true, ""},
      {"closed port", "https://127.0.0.1:1", pki.caPem, "", false, "connection refused"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    RestConfig cfg;
    cfg.host = tc.host;
    cfg.caPem = tc.ca;
    cfg.serverName = tc.serverName;
    cfg.insecure = tc.insecure;
    auto c = RestClient::create(cfg);
    // Creating the client must succeed even in the failing rows; the error is expected from the
    // first request.
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto r = (*c)->get(CallContext::background(), {"", "v1", "pods"}, "default", "x");
    if (tc.contains.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().text().find(tc.contains), std::string::npos) << r.error().text();
    }
  }
}

}  // namespace
}  // namespace tw::kube
