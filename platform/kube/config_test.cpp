/*
 * Tests configFromKubeconfig from YAML text to finished RestConfig, passing through the real
 * parser and real files in a temporary directory. One shared kubeconfig holds a context for each
 * kind of credential and for several broken setups, so a test picks its scenario by context name.
 * A separate group of small malformed texts needs no fixture and only has to fail with an error.
 */
#include "platform/kube/config.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include "platform/base/encoding.h"
#include "platform/base/files.h"

namespace tw::kube {
namespace {

// Parse errors and configuration errors come back through the same Result, so a caller sees one
// failure whichever step refused the text. Relative file names in the YAML are expected to resolve
// against dir.
Result<RestConfig> configOf(const std::string& yaml, std::string_view ctx, const std::string& dir = "/tmp") {
  auto kc = parseKubeconfig(yaml, dir);
  if (!kc) return kc.error();
  return configFromKubeconfig(*kc, ctx);
}

// The %CA% and %CERT% marks are filled in by SetUp, because the base64 text is computed there.
// User u-cert mixes an inline certificate with a key file on purpose, so one context covers both
// sources of PEM material.
const char* kBase = R"(apiVersion: v1
kind: Config
current-context: main
clusters:
- name: c1
  cluster:
    server: https://10.0.0.1:6443/base
    certificate-authority-data: %CA%
    tls-server-name: api.internal
    proxy-url: http://proxy:3128
- name: insecure
  cluster:
    server: https://127.0.0.1:6443
    insecure-skip-tls-verify: true
users:
- name: u-token
  user:
    token: abc
- name: u-file
  user:
    tokenFile: token.txt
- name: u-basic
  user:
    username: ann
    password: "123"
    as: bob
    as-groups: [g1, g2]
    as-uid: "7"
    as-user-extra:
      reason: [testing]
- name: u-cert
  user:
    client-certificate-data: %CERT%
    client-key: key.pem
- name: u-exec
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: get-token
      args: [--cluster, c1]
      env:
      - name: MODE
        value: quiet
      provideClusterInfo: true
      installHint: install get-token
- name: u-exec-bad
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1alpha1
      command: x
- name: u-gcp
  user:
    auth-provider:
      name: gcp
contexts:
- name: main
  context: {cluster: c1, user: u-token, namespace: team}
- name: file
  context: {cluster: c1, user: u-file}
- name: basic
  context: {cluster: insecure, user: u-basic}
- name: cert
  context: {cluster: c1, user: u-cert}
- name: exec
  context: {cluster: c1, user: u-exec}
- name: exec-bad
  context: {cluster: c1, user: u-exec-bad}
- name: gcp
  context: {cluster: c1, user: u-gcp}
- name: nocluster
  context: {cluster: gone, user: u-token}
- name: nouser
  context: {cluster: insecure, user: nobody}
)";

// Gives each test its own directory and its own copy of the YAML, so a test may delete the
// credential files without disturbing another.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so this must be a writable array and not a pointer
    // to a literal.
    char t[] = "/tmp/tw-kcfg-XXXXXX";
    dir = mkdtemp(t);
    // The spaces and the newline around the token are there to prove that they get trimmed.
    ASSERT_TRUE(writeFileAtomic(dir + "/token.txt", "  file-token\n").ok());
    ASSERT_TRUE(writeFileAtomic(dir + "/key.pem", "KEY PEM").ok());
    text = kBase;
    auto rep = [&](const std::string& k, const std::string& v) {
      // Replaces the first occurrence only, which is enough because each mark appears once in
      // kBase.
      text.replace(text.find(k), k.size(), v);
    };
    rep("%CA%", base64Encode("CA PEM"));
    rep("%CERT%", base64Encode("CERT PEM"));
  }
  std::string dir, text;
};

TEST_F(ConfigTest, EachUserKindBuildsItsCredentials) {
  // An empty context name falls back to current-context, which is "main" here.
  auto c = configOf(text, "", dir);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->contextName, "main");
  EXPECT_EQ(c->host, "https://10.0.0.1:6443/base");
  EXPECT_EQ(c->caPem, "CA PEM");
  EXPECT_EQ(c->serverName, "api.internal");
  EXPECT_EQ(c->proxyUrl, "http://proxy:3128");
  EXPECT_EQ(c->bearerToken, "abc");
  EXPECT_EQ(c->namespace_, "team");
  // Neither value appears in the YAML: these are the defaults of RestConfig.
  EXPECT_EQ(c->qps, 50);
  EXPECT_EQ(c->burst, 100);

  auto f = configOf(text, "file", dir);
  ASSERT_TRUE(f.ok()) << f.error().text();
  // The YAML says just token.txt, so this checks that the name was joined to the kubeconfig's
  // directory.
  EXPECT_EQ(f->tokenFile, dir + "/token.txt");
  EXPECT_EQ(f->bearerToken, "file-token");

  auto b = configOf(text, "basic", dir);
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_TRUE(b->insecure);
  EXPECT_EQ(b->username, "ann");
  EXPECT_EQ(b->password, "123");
  EXPECT_EQ(b->impersonate.user, "bob");
  EXPECT_EQ(b->impersonate.uid, "7");
  EXPECT_EQ(b->impersonate.groups, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(b->impersonate.extra["reason"], std::vector<std::string>{"testing"});

  auto k = configOf(text, "cert", dir);
  ASSERT_TRUE(k.ok()) << k.error().text();
  EXPECT_EQ(k->certPem, "CERT PEM");
  EXPECT_EQ(k->keyPem, "KEY PEM");

  auto e = configOf(text, "exec", dir);
  ASSERT_TRUE(e.ok()) << e.error().text();
  ASSERT_TRUE(e->exec.has_value());
  EXPECT_EQ(e->exec->command, "get-token");
  EXPECT_EQ(e->exec->args, (std::vector<std::string>{"--cluster", "c1"}));
  ASSERT_EQ(e->exec->env.size(), 1u);
  EXPECT_EQ(e->exec->env[0].second, "quiet");
  // The plugin's cluster object must repeat the resolved server and CA, which are filled in only
  // because provideClusterInfo is true.
  EXPECT_EQ(e->exec->cluster["server"], "https://10.0.0.1:6443/base");
  EXPECT_EQ(e->exec->cluster["certificate-authority-data"], base64Encode("CA PEM"));

  // User "nobody" is not defined, which is no error: the configuration comes out without
  // credentials.
  auto nu = configOf(text, "nouser", dir);
  ASSERT_TRUE(nu.ok());
  EXPECT_TRUE(nu->bearerToken.empty());
}

TEST_F(ConfigTest, BadEntriesGiveClearErrors) {
  struct Case {
    std::string context;
    std::string contains;
  };
  // Apart from the first, each context names existing entries except for the one fault under test,
  // so the expected text can only come from that check.
  for (const auto& tc : std::vector<Case>{
           {"missing", "context \"missing\" does not exist"},
           {"nocluster", "cluster \"gone\""},
           {"exec-bad", "invalid apiVersion"},
           {"gcp", "auth provider is not supported"},
       }) {
    auto c = configOf(text, tc.context, dir);
    // Must stop the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(c.ok()) << tc.context;
    EXPECT_NE(c.error().text().find(tc.contains), std::string::npos) << c.error().text();
  }
  // Files that are named but missing fail now, not at the first request.
  ASSERT_EQ(unlink((dir + "/key.pem").c_str()), 0);
  // The "cert" context uses key.pem and "file" uses token.txt, so each failure follows from the
  // file removed just before it.
  EXPECT_FALSE(configOf(text, "cert", dir).ok());
  ASSERT_EQ(unlink((dir + "/token.txt").c_str()), 0);
  EXPECT_FALSE(configOf(text, "file", dir).ok());
}

// Feeds wrong types, undecodable base64, an empty server, an empty exec command and a CA path that
// does not exist. Which error comes back is left open; what counts is that the call returns one.
TEST(Config, HostileKubeconfigValuesNeverCrash) {
  const char* texts[] = {
      "clusters: 5",
      "contexts: [{name: a, context: {cluster: [1], user: {x: 1}}}]\ncurrent-context: a",
      "clusters: [{name: c, cluster: {server: \"https://x\", certificate-authority-data: \"not base64!\"}}]\n"
      "contexts: [{name: a, context: {cluster: c}}]\ncurrent-context: a",
      "clusters: [{name: c, cluster: {server: \"\"}}]\ncontexts: [{name: a, context: {cluster: c}}]\ncurrent-context: a",
      "users: [{name: u, user: {exec: {command: \"\", apiVersion: client.authentication.k8s.io/v1}}}]\n"
      "clusters: [{name: c, cluster: {server: \"https://x\"}}]\n"
      "contexts: [{name: a, context: {cluster: c, user: u}}]\ncurrent-context: a",
      "clusters: [{name: c, cluster: {server: \"https://x\", certificate-authority: /nonexistent/ca}}]\n"
      "contexts: [{name: a, context: {cluster: c}}]\ncurrent-context: a",
  };
  for (const char* t : texts) {
    auto c = configOf(t, "");
    EXPECT_FALSE(c.ok()) << t;
  }
}

}  // namespace
}  // namespace tw::kube
