/*
 * Checks the kubeconfig health findings by comparing them with what outside tools say: openssl for
 * a certificate's end, GNU date for local date text, and kubectl for how relative file paths
 * resolve. Functions that judge one entry get the current time as an argument, so limits are
 * tested to the second by counting back from a known end time. The fixture pins the time zone and
 * creates a certificate authority before each of its tests, then puts the zone back. The last two
 * tests write whole kubeconfigs, set the registry's file list under its lock, and look findings up
 * by cluster id.
 */
#include "core/health.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "core/clusters_testing.h"
#include "platform/base/encoding.h"
#include "testing/fakeapi/certs.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing_clusters::put;
using testing_clusters::sh;
using testing_clusters::shellQuote;

// Trims the end only; leading white space stays. Command output ends in a newline, which would
// otherwise break the exact text comparisons.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// GNU date as the oracle of local dates (the process's TZ is passed on).
std::string gnuDate(SysTime t, const std::string& format) {
  // Cut to whole seconds, so the number can follow "@" directly.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return trim(sh("date -d @" + std::to_string(secs) + " " + shellQuote("+" + format)).out);
}

// Builds the three dot-separated parts that tokenExpiry expects. The last part is a constant and
// no real signature over the claims, which is enough because the expiry is read without verifying
// anything.
std::string jwt(const std::string& claims) {
  return base64URLEncode(R"({"alg":"RS256"})") + "." + base64URLEncode(claims) + ".c2ln";
}

// New York keeps local time hours away from UTC, so a date formatted in UTC by mistake shows up in
// the expired token's clock time, and near midnight in the day as well.
class Health : public testing_clusters::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    const char* tz = std::getenv("TZ");
    // nullopt records that TZ was unset, which differs from TZ set to an empty string; TearDown
    // needs the difference to restore the same state.
    oldTZ_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    // A new authority for each test; cert() signs with it, so this must succeed before any
    // certificate is made.
    auto ca = fakeapi::makeCA("health-ca");
    ASSERT_TRUE(ca.ok());
    ca_ = *ca;
  }
  void TearDown() override {
    // The C library caches the zone, so tzset must follow the change here just as in SetUp;
    // otherwise later tests could keep New York time.
    if (oldTZ_)
      ::setenv("TZ", oldTZ_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    RegistryTest::TearDown();
  }

  // A certificate valid for `validFor` from now, written to a file, and its not-after
  // time as `openssl x509 -enddate` reads it.
  std::pair<std::string, SysTime> cert(std::chrono::seconds validFor, const std::string& file) {
    fakeapi::CertSpec s;
    s.commonName = "jane";
    s.client = true;
    // The start lies three years back so that a negative validFor still gives a start before the
    // end: with -3600 s the certificate ended an hour ago but was valid before that.
    s.notBefore = -std::chrono::seconds(3 * 86400 * 365);
    s.notAfter = validFor;
    auto c = fakeapi::makeCert(s, ca_);
    EXPECT_TRUE(c.ok());
    put(file, c->certPem);
    put(file + ".key", c->keyPem);
    std::string end = trim(sh("openssl x509 -enddate -noout -in " + shellQuote(file)).out);
    // Guards the substr(9) below, which drops the nine characters of "notAfter=" and leaves the
    // bare date for GNU date.
    EXPECT_EQ(end.rfind("notAfter=", 0), 0u) << end;
    std::string epoch = trim(sh("env TZ=UTC date -d " + shellQuote(end.substr(9)) + " +%s").out);
    // The end is returned as the certificate states it, in whole seconds. Callers subtract from it
    // rather than from the clock, so the time spent creating keys cannot shift a limit. stoll
    // throws if the commands printed no number.
    return {c->certPem, SysTime(std::chrono::seconds(std::stoll(epoch)))};
  }

  std::optional<std::string> oldTZ_;
  fakeapi::TestCert ca_;
};

// Days are whole 24-hour blocks cut toward zero, not calendar days: 47h59m is 1, "tomorrow", and
// -1h is 0, "today". Only from a full day in the past does the number turn negative, so -25h gives
// -1.
TEST(InDays, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  };
  std::vector<Case> cases = {{0s, "today"},          {23h + 59min, "today"}, {24h, "tomorrow"},
                             {47h + 59min, "tomorrow"}, {48h, "in 2 days"}, {29 * 24h + 5h, "in 29 days"},
                             {-1h, "today"},          {-25h, "in -1 days"}};
  for (const auto& c : cases) EXPECT_EQ(inDays(c.d), c.text) << c.d.count();
}

TEST(TokenExpiry, Table) {
  struct Case {
    std::string name, token;
    // nullopt means that no expiry may be reported for the token.
    std::optional<int64_t> exp;
  };
  std::string with = jwt(R"({"sub":"x","exp":1900000000})");
  std::string padded = base64URLEncode("{}") + "." + base64Encode(R"({"exp":1900000000})") + ".x";
  // An expiry needs exactly three parts, a JSON object in the middle one and a numeric, non-zero
  // "exp". Everything else counts as "no known expiry" rather than as an error, since opaque
  // tokens are normal.
  std::vector<Case> cases = {
      {"exp", with, 1900000000},
      {"fraction cut", jwt(R"({"exp":1900000000.9})"), 1900000000},
      {"no exp", jwt(R"({"sub":"x"})"), std::nullopt},
      {"exp zero", jwt(R"({"exp":0})"), std::nullopt},
      {"exp text", jwt(R"({"exp":"1900000000"})"), std::nullopt},
      {"opaque", "abcdef0123456789", std::nullopt},
      {"two parts", "a." + base64URLEncode(R"({"exp":5})"), std::nullopt},
      {"four parts", with + ".x", std::nullopt},
      {"padding removed", padded, 1900000000},
      {"not json", "a." + base64URLEncode("nope") + ".b", std::nullopt},
      {"not an object", "a." + base64URLEncode("[1]") + ".b", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = tokenExpiry(c.token);
    // Must stop the row on a mismatch, because *c.exp below is only valid when both sides hold a
    // value.
    ASSERT_EQ(got.has_value(), c.exp.has_value());
    if (got) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got->time_since_epoch()).count(), *c.exp);
    }
  }
}

TEST_F(Health, CertificateThresholdsAgainstOpenSSL) {
  auto [pem29, end29] = cert(std::chrono::seconds(29 * 86400 + 5 * 3600), root_ + "/c29.pem");
  std::string date29 = gnuDate(end29, "%b %-d, %Y");
  // The moment is set to exactly 29 days and 5 hours before the end; the 5 hours are dropped and
  // the text says 29.
  auto w = certIssue("The cluster's CA certificate", pem29, end29 - (29 * 24h + 5h), 30);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->level, "warn");
  EXPECT_EQ(w->text, "The cluster's CA certificate expires in 29 days (" + date29 + ")");

  auto [pem30, end30] = cert(std::chrono::seconds(30 * 86400), root_ + "/c30.pem");
  // The limit is exclusive: with exactly 30 days left there is no finding. One second later 29
  // days 23:59:59 remain, which is inside the limit and cut to 29.
  EXPECT_FALSE(certIssue("The cluster's CA certificate", pem30, end30 - 30 * 24h, 30).has_value());
  auto just = certIssue("The cluster's CA certificate", pem30, end30 - 30 * 24h + 1s, 30);
  ASSERT_TRUE(just.has_value());
  EXPECT_EQ(just->text, "The cluster's CA certificate expires in 29 days (" + gnuDate(end30, "%b %-d, %Y") + ")");
  // The same certificate at later moments: 2 hours left is day 0, 25 hours left is day 1.
  EXPECT_EQ(certIssue("X", pem30, end30 - 2h, 30)->text, "X expires today (" + gnuDate(end30, "%b %-d, %Y") + ")");
  EXPECT_EQ(certIssue("X", pem30, end30 - 25h, 30)->text, "X expires tomorrow (" + gnuDate(end30, "%b %-d, %Y") + ")");

  auto [old, endOld] = cert(-std::chrono::seconds(3600), root_ + "/old.pem");
  // The end itself already counts as expired. A day later the text is the same, since it gives the
  // end date and not the time passed.
  for (auto now : {endOld, endOld + 24h}) {
    auto e = certIssue("Your client certificate", old, now, 14);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->level, "bad");
    EXPECT_EQ(e->text, "Your client certificate expired " + gnuDate(endOld, "%b %-d, %Y"));
  }

  // The client certificate warns from 14 days, with the fix.
  Json user = {{"client-certificate-data", base64Encode(pem30)}};
  // Exactly 14 days left is still silent, as with the 30-day limit above.
  EXPECT_TRUE(userIssues(user, end30 - 14 * 24h).empty());
  auto issues = userIssues(user, end30 - 13 * 24h);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0], (HealthIssue{"warn", "Your client certificate expires in 13 days (" + gnuDate(end30, "%b %-d, %Y") + ")",
                                    "Get a new kubeconfig from the cluster's administrator or provider"}));

  EXPECT_EQ(certIssue("X", "not pem", end30, 30)->text, "X is not a PEM certificate");
  // The block markers are right but the content is no certificate, so the finding carries a parse
  // error. That detail is not fixed text, hence only the prefix is compared.
  auto junk = certIssue("X", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", end30, 30);
  ASSERT_TRUE(junk.has_value());
  EXPECT_EQ(junk->level, "bad");
  EXPECT_EQ(junk->text.rfind("X cannot be read: ", 0), 0u) << junk->text;
  // Only the first block counts, of any type.
  EXPECT_EQ(certIssue("X", ca_.keyPem + pem29, end29, 30)->text.rfind("X cannot be read: ", 0), 0u);
}

TEST_F(Health, TokensWithAndWithoutExpiry) {
  // A fixed moment in whole seconds, because "exp" is written in seconds and a fraction would be
  // lost on the way through the token.
  SysTime now = SysTime(std::chrono::seconds(1797364800));
  SysTime past = now - 50h - 7min;
  SysTime soon = now + 3 * 24h + 2h;
  auto secs = [](SysTime t) { return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()); };
  auto expired = userIssues({{"token", jwt(R"({"exp":)" + secs(past) + "}")}}, now);
  ASSERT_EQ(expired.size(), 1u);
  // An expired token is dated with its time of day, while the warning below gives just month and
  // day next to the day count.
  EXPECT_EQ(expired[0], (HealthIssue{"bad", "The token expired " + gnuDate(past, "%b %-d, %Y %H:%M"),
                                     "Create a new token, and replace it in the kubeconfig"}));
  auto warn = userIssues({{"token", jwt(R"({"exp":)" + secs(soon) + "}")}}, now);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0], (HealthIssue{"warn", "The token expires in 3 days (" + gnuDate(soon, "%b %-d") + ")", ""}));
  // Exactly seven days left brings no warning, whereas 3 days and 2 hours does.
  EXPECT_TRUE(userIssues({{"token", jwt(R"({"exp":)" + secs(now + 7 * 24h) + "}")}}, now).empty());
  EXPECT_TRUE(userIssues({{"token", jwt(R"({"sub":"x"})")}}, now).empty());
  EXPECT_TRUE(userIssues({{"token", "opaque-token"}}, now).empty());
  // From a token file, outer white space removed.
  put(root_ + "/tok", "  " + jwt(R"({"exp":)" + secs(past) + "}") + "\n");
  auto fromFile = userIssues({{"tokenFile", root_ + "/tok"}}, now);
  ASSERT_EQ(fromFile.size(), 1u);
  EXPECT_EQ(fromFile[0].level, "bad");
}

TEST_F(Health, FilesThatAreNotRegularAreFindingsNotWaits) {
  std::string fifo = root_ + "/token-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading blocks until a writer appears, so the call runs on its own thread
  // where the test can give up on it after five seconds.
  auto f = std::async(std::launch::async, [&] { return userIssues({{"tokenFile", fifo}}, SysTime()); });
  if (f.wait_for(5s) != std::future_status::ready) {
    // Needed before FAIL returns: the destructor of a future from std::async waits for its task,
    // so a reader still blocked would hang the whole test run.
    std::ofstream(fifo) << "x";  // lets the stuck read end
    FAIL() << "reading the FIFO waited";
  }
  auto issues = f.get();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0], (HealthIssue{"bad", "The token file token-fifo cannot be read", "Check that " + fifo + " exists"}));

  std::filesystem::create_directories(root_ + "/folder");
  // One byte over the limit: 1048577 where 1048576 is the largest size read.
  put(root_ + "/big", std::string((1 << 20) + 1, 'a'));
  // An endless device, a folder, an oversized file and a missing one all give the same finding;
  // the reason is not told apart.
  for (std::string path : {std::string("/dev/zero"), root_ + "/folder", root_ + "/big", root_ + "/missing"}) {
    SCOPED_TRACE(path);
    auto u = userIssues({{"client-certificate", path}}, SysTime());
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].text, "The client certificate file " + baseName(path) + " cannot be read");
    // The https server keeps the plain-HTTP warning out, so the one finding left is about the
    // file.
    auto c = clusterIssues({{"server", "https://x"}, {"certificate-authority", path}}, SysTime());
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0], (HealthIssue{"bad", "The CA certificate file " + baseName(path) + " cannot be read",
                                 "Check that " + path + " exists"}));
  }
}

TEST_F(Health, ClusterEntryChecks) {
  auto issues = clusterIssues({{"server", "http://plain"}, {"insecure-skip-tls-verify", true}}, SysTime());
  // Both are warnings, so they stay in the order in which the checks ran: address first, then
  // certificate checking.
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0], (HealthIssue{"warn", "The API server is reached over plain HTTP, unencrypted", ""}));
  EXPECT_EQ(issues[1], (HealthIssue{"warn", "The server's certificate is not checked (insecure-skip-tls-verify)",
                                    "Set the cluster's CA certificate instead"}));
  // The scheme is matched by case, so the upper-case spelling gives no finding.
  EXPECT_TRUE(clusterIssues({{"server", "HTTP://upper"}}, SysTime()).empty());
}

TEST_F(Health, CredentialPluginsLookedUpNeverRun) {
  std::string bin = root_ + "/bin", cwd = root_ + "/cwd";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(cwd);
  // Both scripts create this file when run; its absence at the end proves that the lookup executed
  // neither.
  std::string marker = root_ + "/ran";
  for (std::string p : {bin + "/my-plugin", cwd + "/kubelogin"}) {
    put(p, "#!/bin/sh\ntouch " + marker + "\n");
    ::chmod(p.c_str(), 0755);
  }
  put(bin + "/not-executable", "x");
  const char* oldPath = std::getenv("PATH");
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  std::string savedPath = oldPath ? oldPath : "";
  auto oldCwd = std::filesystem::current_path();
  // From here the empty and "." entries of PATH mean the folder holding kubelogin. It must still
  // be reported as not installed, so such entries do not count as places to look.
  std::filesystem::current_path(cwd);
  ::setenv("PATH", ("::.:cwd:" + bin).c_str(), 1);
  auto exec = [](const std::string& cmd) { return userIssues({{"exec", {{"command", cmd}, {"args", {"get-token"}}}}}, SysTime()); };
  // All lookups finish before PATH and the working folder are restored, and the assertions come
  // after that, so a failed ASSERT cannot leave the process changed for later tests.
  auto kubelogin = exec("kubelogin");
  auto mine = exec("my-plugin");
  auto other = exec("not-executable");
  auto absolute = exec("/nonexistent/aws");
  // The same file is rejected by name through PATH but accepted by absolute path, where it is
  // enough that it exists.
  auto absoluteOk = exec(bin + "/not-executable");
  ::setenv("PATH", savedPath.c_str(), 1);
  std::filesystem::current_path(oldCwd);

  ASSERT_EQ(kubelogin.size(), 1u);
  EXPECT_EQ(kubelogin[0], (HealthIssue{"bad", "The credential plugin kubelogin is not installed",
                                       "Install it: az aks install-cli"}));
  EXPECT_TRUE(mine.empty());
  ASSERT_EQ(other.size(), 1u);
  // A plugin without an entry in installHints gets this general advice. The absolute path below
  // still finds its hint, because the hint is looked up by the base name, aws.
  EXPECT_EQ(other[0].fix, "Install it, or make sure your login shell has it on its PATH");
  ASSERT_EQ(absolute.size(), 1u);
  EXPECT_EQ(absolute[0], (HealthIssue{"bad", "The credential plugin aws is not installed", "Install it: sudo apt install awscli"}));
  EXPECT_TRUE(absoluteOk.empty());
  EXPECT_FALSE(std::filesystem::exists(marker));

  auto gcp = userIssues({{"auth-provider", {{"name", "gcp"}}}}, SysTime());
  ASSERT_EQ(gcp.size(), 1u);
  EXPECT_EQ(gcp[0].fix, "Install gke-gcloud-auth-plugin, then run gcloud container clusters get-credentials again");
  auto azure = userIssues({{"auth-provider", {{"name", "azure"}}}}, SysTime());
  ASSERT_EQ(azure.size(), 1u);
  EXPECT_EQ(azure[0].text, "The azure auth provider was removed from Kubernetes clients");
  // Only removed providers are findings; oidc still works in clients and passes.
  EXPECT_TRUE(userIssues({{"auth-provider", {{"name", "oidc"}}}}, SysTime()).empty());
}

TEST_F(Health, IdentityOf) {
  EXPECT_EQ(identityOf(nullptr), "");
  Json u = {{"token", "t"}, {"password", "p"}, {"client-key-data", base64Encode("k")}};
  // Each of the first six fields adds its value and a NUL even when absent: "t" and six NULs make
  // 7 bytes. The password and the key data are left out of the hash. The explicit length is needed
  // because the literal contains NULs.
  EXPECT_EQ(identityOf(&u), sha1Hex(std::string("t\0\0\0\0\0\0", 7)));
  Json full = {{"token", "t"},
               {"tokenFile", "/f"},
               {"client-certificate", "/c"},
               {"client-certificate-data", base64Encode("PEM")},
               {"username", "u"},
               {"as", "a"},
               {"exec", {{"command", "cmd"}, {"args", {"x", "y"}}}},
               {"auth-provider", {{"name", "oidc"}}}};
  // Certificate data is hashed decoded, as PEM. The plugin's command, its arguments and the
  // provider name follow, each with its own NUL, for 29 bytes; when absent, as above, they add
  // nothing.
  EXPECT_EQ(identityOf(&full), sha1Hex(std::string("t\0/f\0/c\0PEM\0u\0a\0cmd\0x\0y\0oidc\0", 29)));
  EXPECT_EQ(identityOf(&full).size(), 40u);
}

TEST_F(Health, RelativePathsFromTheKubeconfigFolderAsKubectl) {
  std::string dir = root_ + "/kc";
  auto [caPem, caEnd] = cert(std::chrono::seconds(10 * 86400 + 3600), dir + "/ca.pem");
  auto [clientPem, clientEnd] = cert(std::chrono::seconds(5 * 86400 + 3600), dir + "/certs/client.pem");
  // Gives the CA exactly 10 days and 1 hour. The client certificate was made moments later, so its
  // spare hour keeps it at 5 whole days despite the small gap.
  SysTime now = caEnd - (10 * 24h + 1h);
  put(dir + "/tok", "opaque\n");
  put(dir + "/config",
      "apiVersion: v1\nkind: Config\ncurrent-context: rel\n"
      "clusters:\n- name: c\n  cluster:\n    server: https://rel.example\n    certificate-authority: ca.pem\n"
      "users:\n- name: u\n  user:\n    client-certificate: certs/client.pem\n    client-key: certs/client.pem.key\n"
      "- name: t\n  user:\n    tokenFile: tok\n"
      "contexts:\n- name: rel\n  context:\n    cluster: c\n    user: u\n- name: tok\n  context:\n    cluster: c\n    user: t\n");
  std::string elsewhere = root_ + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  // kubectl runs from another folder and embeds the referenced files as data, which shows that it
  // resolves relative paths from the kubeconfig's folder. The registry is then held to the same
  // rule.
  auto flat = sh("cd " + shellQuote(elsewhere) + " && kubectl config view --raw --flatten -o json --kubeconfig " +
                 shellQuote(dir + "/config"));
  ASSERT_EQ(flat.rc, 0);
  Json kc = Json::parse(flat.out);
  EXPECT_EQ(*base64Decode(kc["clusters"][0]["cluster"]["certificate-authority-data"].get<std::string>()), caPem);
  const Json* user = testing_clusters::named(kc["users"], "u");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(*base64Decode((*user)["user"]["client-certificate-data"].get<std::string>()), clientPem);

  auto c = make();
  {
    auto g = c->lock();
    c->store(g).files = std::vector<std::string>{dir + "/config"};
  }
  auto oldCwd = std::filesystem::current_path();
  // The process moves away too; a path resolved from the working folder would now miss the files
  // and turn into "cannot be read" findings.
  std::filesystem::current_path(elsewhere);
  std::vector<ClusterHealth> h;
  {
    auto g = c->lock();
    // This form takes the held lock and a chosen time, so the day counts below are exact.
    h = c->health(g, now);
  }
  std::filesystem::current_path(oldCwd);
  ASSERT_EQ(h.size(), 2u);
  std::map<std::string, std::vector<HealthIssue>> byId;
  for (auto& e : h) byId[e.id] = e.issues;
  std::string caWarn = "The cluster's CA certificate expires in 10 days (" + gnuDate(caEnd, "%b %-d, %Y") + ")";
  auto rel = byId[clusterID(dir + "/config", "rel")];
  // Both are warnings, so the cluster's finding stays ahead of the user's.
  ASSERT_EQ(rel.size(), 2u);
  EXPECT_EQ(rel[0].text, caWarn);
  EXPECT_EQ(rel[1].text, "Your client certificate expires in 5 days (" + gnuDate(clientEnd, "%b %-d, %Y") + ")");
  auto tok = byId[clusterID(dir + "/config", "tok")];
  ASSERT_EQ(tok.size(), 1u);  // the token file was read: no finding about it
  EXPECT_EQ(tok[0].text, caWarn);
}

TEST_F(Health, RegistryWideCheck) {
  // Contexts a and b differ only in namespace, and two more contexts name a user or a cluster that
  // is not defined.
  put(defaultConfig(),
      "apiVersion: v1\nkind: Config\ncurrent-context: a\n"
      "clusters:\n- name: c1\n  cluster:\n    server: https://one.example\n"
      "users:\n- name: u1\n  user:\n    token: tok-1\n"
      "contexts:\n"
      "- name: a\n  context:\n    cluster: c1\n    user: u1\n    namespace: ns-a\n"
      "- name: b\n  context:\n    cluster: c1\n    user: u1\n    namespace: ns-b\n"
      "- name: ghost-user\n  context:\n    cluster: c1\n    user: ghost\n"
      "- name: ghost-cluster\n  context:\n    cluster: nope\n    user: u1\n");
  put(root_ + "/plain.yaml",
      "apiVersion: v1\nkind: Config\nclusters:\n- name: p\n  cluster:\n    server: https://p.example\n"
      "contexts:\n- name: fine\n  context:\n    cluster: p\n");
  put(root_ + "/broken.yaml", "{{{ not yaml");
  auto c = make();
  ASSERT_TRUE(c->Update(ctx, clusterID(defaultConfig(), "a"), ClusterPrefs{.alias = "Shop", .color = {}, .agent = {}}).ok());
  {
    auto g = c->lock();
    // The default kubeconfig is listed again as an added file, so each of its contexts appears
    // twice: once under "~default" and once under its path.
    c->store(g).files = std::vector<std::string>{defaultConfig(), root_ + "/plain.yaml", root_ + "/broken.yaml"};
    c->store(g).lastSeen[clusterID("~default", "a")] = "2026-12-01T10:00:00Z";
  }
  auto h = c->Health(ctx);
  std::map<std::string, ClusterHealth> byId;
  std::vector<std::string> order;
  for (auto& e : h) {
    order.push_back(e.id);
    byId[e.id] = e;
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  // 4 × 2 + 1 = 9. The unparsable file adds no entry and does not stop the others from being
  // checked.
  ASSERT_EQ(h.size(), 9u);  // four contexts twice, one of plain.yaml; broken.yaml left out

  std::string label = defaultConfig();
  auto da = byId[clusterID("~default", "a")];
  EXPECT_EQ(da.lastSeen, "2026-12-01T10:00:00Z");
  ASSERT_EQ(da.issues.size(), 1u);
  // The twin is named by its alias, which was set on the added file's copy. Seen from that copy,
  // the other one has no alias and appears by its context name.
  EXPECT_EQ(da.issues[0], (HealthIssue{"info", "The same cluster and user as Shop (" + label + ")",
                                       "Hide or remove one of them, if you do not need both"}));
  auto fa = byId[clusterID(defaultConfig(), "a")];
  ASSERT_EQ(fa.issues.size(), 1u);
  EXPECT_EQ(fa.issues[0].text, "The same cluster and user as a (" + label + ")");
  auto db = byId[clusterID("~default", "b")];
  ASSERT_EQ(db.issues.size(), 1u);  // only its twin in the added file, not a
  EXPECT_EQ(db.issues[0].text, "The same cluster and user as b (" + label + ")");

  auto gu = byId[clusterID("~default", "ghost-user")];
  ASSERT_GE(gu.issues.size(), 2u);
  EXPECT_EQ(gu.issues[0], (HealthIssue{"bad", "The context names the user \"ghost\", which the kubeconfig does not define", ""}));
  EXPECT_EQ(gu.issues.back().level, "info");  // the twin with the empty identity, sorted last
  auto gc = byId[clusterID("~default", "ghost-cluster")];
  // Both copies name the same missing cluster, yet no twin is reported: without a cluster entry
  // there is nothing to compare.
  ASSERT_EQ(gc.issues.size(), 1u);
  EXPECT_EQ(gc.issues[0].text, "The context names the cluster \"nope\", which the kubeconfig does not define");

  auto fine = byId[clusterID(root_ + "/plain.yaml", "fine")];
  // A context that names no user at all is fine; only a name without a matching entry is a
  // finding.
  EXPECT_TRUE(fine.issues.empty());
  OrderedJson j = fine;
  // Empty issues are still written as an array, while an empty lastSeen is left out.
  EXPECT_EQ(dump(j), R"({"id":")" + fine.id + R"(","issues":[]})");
}

}  // namespace
}  // namespace tw
