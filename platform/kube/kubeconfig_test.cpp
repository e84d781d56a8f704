/*
 * Checks the kubeconfig reader, merger and writer, mostly by letting the real kubectl do the same
 * work on the same files. Both results are boiled down to a View, ours by viewOf and kubectl's
 * JSON by viewOfKubectl, and the two are compared with ==. Chains that kubectl accepts must give
 * equal views, chains it refuses must fail on both sides, and written text must survive a trip
 * through kubectl and back through our own loader. The comparing tests need kubectl on PATH and
 * the fixtures under TW_TESTDATA.
 */
#include "platform/kube/kubeconfig.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

#include "platform/base/encoding.h"
#include "platform/base/files.h"

namespace tw::kube {
namespace {

const std::string kDir = std::string(TW_TESTDATA) + "/kubeconfig";

std::string fixture(const std::string& name) { return kDir + "/" + name; }

struct KubectlRun {
  // Stays -1 when popen fails or the shell is ended by a signal, so such a run never passes for
  // exit code 0.
  int rc = -1;
  std::string out;
};

// kubectl with KUBECONFIG set to the chain; stderr is dropped (it may echo entries).
KubectlRun kubectl(const std::string& kubeconfig, const std::string& args) {
  // The shell splits args into words, while the single quotes keep the chain one word even with
  // spaces in a path. A path must not itself hold a single quote.
  std::string cmd = "env KUBECONFIG='" + kubeconfig + "' kubectl " + args + " 2>/dev/null";
  KubectlRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // pclose gives a wait status, not an exit code, so the code has to be taken out before a test
  // can compare it.
  int st = ::pclose(p);
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A missing key and a value that is not a string both read as "", so a View cannot tell an absent
// namespace from an empty one.
std::string str(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// What a merge means to the registry: contexts with their cluster, user and namespace,
// cluster servers, user tokens and the current context.
struct View {
  // Keyed by name, so the order of entries plays no part in a comparison. The tuple holds cluster,
  // user and namespace, in that order.
  std::map<std::string, std::tuple<std::string, std::string, std::string>> contexts;
  std::map<std::string, std::string> servers;
  std::map<std::string, std::string> tokens;
  std::string current;
  bool operator==(const View&) const = default;
};

// GoogleTest calls this to print a View when a comparison fails. Tokens count in == but are not
// printed, so two views that differ only in a token print alike.
void PrintTo(const View& v, std::ostream* os) {
  *os << "current=" << v.current << " contexts:";
  for (const auto& [n, c] : v.contexts)
    *os << " " << n << "(" << std::get<0>(c) << "," << std::get<1>(c) << "," << std::get<2>(c) << ")";
  *os << " servers:";
  for (const auto& [n, s] : v.servers) *os << " " << n << "=" << s;
}

View viewOfKubectl(const Json& j) {
  View v;
  v.current = str(j, "current-context");
  // kubectl prints null rather than [] for a list with no entries, as when every file of a chain
  // is missing. The is_array tests here and below count that as empty.
  for (const auto& c : j.value("contexts", Json::array()).is_array() ? j["contexts"] : Json::array()) {
    const Json& ctx = c["context"];
    v.contexts[str(c, "name")] = {str(ctx, "cluster"), str(ctx, "user"), str(ctx, "namespace")};
  }
  if (j["clusters"].is_array())
    for (const auto& c : j["clusters"]) v.servers[str(c, "name")] = str(c["cluster"], "server");
  if (j["users"].is_array())
    for (const auto& u : j["users"]) v.tokens[str(u, "name")] = str(u["user"], "token");
  return v;
}

// Must pick the same fields as viewOfKubectl: a field added to one side only would make equal
// configs compare as different.
View viewOf(const Kubeconfig& cfg) {
  View v;
  v.current = cfg.currentContext;
  for (const auto& c : cfg.contexts)
    v.contexts[c.name] = {str(c.value, "cluster"), str(c.value, "user"), str(c.value, "namespace")};
  for (const auto& c : cfg.clusters) v.servers[c.name] = str(c.value, "server");
  for (const auto& u : cfg.users) v.tokens[u.name] = str(u.value, "token");
  return v;
}

// Keeps the order of the names, since the order of a chain decides which file wins.
std::vector<std::string> chainPaths(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(fixture(n));
  return out;
}

std::string joinColon(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ":" : "") + v[i];
  return s;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tw-kubeconfig-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // Runs also when a failed ASSERT leaves the test early, so the folder does not stay behind.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---------------------------------------------------------------------------

TEST(KubeconfigPaths, SplitsAndDefaults) {
  const std::string home = homeDir();
  // A null env stands for an unset variable. ":::" holds only empty entries and so falls back to
  // the default, and in "/a:/b:/a:rel/c" the second /a is dropped while the first keeps its place.
  struct Case {
    const char* env;
    std::vector<std::string> want;
  } cases[] = {
      {nullptr, {home + "/.kube/config"}},
      {"", {home + "/.kube/config"}},
      {":::", {home + "/.kube/config"}},
      {"/a", {"/a"}},
      {"/a::/b:", {"/a", "/b"}},
      {"/a:/b:/a:rel/c", {"/a", "/b", "rel/c"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kubeconfigPaths(c.env), c.want) << (c.env ? c.env : "(unset)");
}

// Our merge of each chain against kubectl's.
TEST(KubeconfigMerge, AgreesWithKubectl) {
  struct Case {
    const char* what;
    std::vector<std::string> chain;
  } cases[] = {
      {"names collide across files, JSON file, empty current-context first",
       {"collide-a.yaml", "collide-b.json", "current-c.yaml"}},
      {"the other file first", {"collide-b.json", "collide-a.yaml"}},
      {"missing and empty files are skipped", {"missing.yaml", "empty.yaml", "current-c.yaml", "collide-a.yaml"}},
      {"one file with relative paths", {"rel/sub/paths.yaml"}},
      {"every file missing", {"missing-1.yaml", "missing-2.yaml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto paths = chainPaths(c.chain);
    // Without --raw kubectl masks tokens and certificate data, and the token comparison would
    // fail.
    KubectlRun k = kubectl(joinColon(paths), "config view --merge --raw -o json");
    ASSERT_EQ(k.rc, 0);
    auto kj = Json::parse(k.out);
    auto ours = loadKubeconfigs(paths);
    ASSERT_TRUE(ours.ok()) << ours.error().text();
    // A View holds no file paths, so for the chain with relative paths this compares only names,
    // links, servers and tokens. ResolvesRelativePathsLikeKubectl checks the paths themselves.
    EXPECT_EQ(viewOf(*ours), viewOfKubectl(kj));
  }
}

TEST(KubeconfigMerge, RefusesWhatKubectlRefuses) {
  struct Case {
    std::vector<std::string> chain;
    // Text our error must contain: the file, the field or the duplicated name at fault.
    std::string mentions;
  } cases[] = {
      {{"dup-names.yaml"}, "duplicate name \"twice\""},
      {{"broken.yaml"}, "broken.yaml"},
      {{"collide-a.yaml", "broken.yaml"}, "broken.yaml"},
      {{"wrong-type.yaml"}, "server"},
      {{"bool-name.yaml"}, "name"},
  };
  for (const auto& c : cases) {
    auto paths = chainPaths(c.chain);
    SCOPED_TRACE(joinColon(c.chain));
    EXPECT_NE(kubectl(joinColon(paths), "config view --merge --raw -o json").rc, 0);
    auto ours = loadKubeconfigs(paths);
    ASSERT_FALSE(ours.ok());
    EXPECT_NE(ours.error().text().find(c.mentions), std::string::npos) << ours.error().text();
    // loadKubeconfigs adds this prefix itself, unlike loadKubeconfigFile, which leaves naming the
    // file to its caller.
    EXPECT_NE(ours.error().text().find("error loading config file"), std::string::npos);
  }
}

// Relative paths resolve against the folder of the file that names them: the bytes
// at our paths are what kubectl embeds when it flattens.
TEST(KubeconfigMerge, ResolvesRelativePathsLikeKubectl) {
  const std::string file = fixture("rel/sub/paths.yaml");
  // The file with the relative paths comes second, so resolving against the first file's folder
  // would show up here.
  auto cfg = loadKubeconfigs({fixture("collide-a.yaml"), file});
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  // --flatten replaces file paths with the base64 of the files' bytes. --minify keeps only what
  // context "rel" uses, which is why index 0 below is the right cluster and user.
  KubectlRun k = kubectl(fixture("collide-a.yaml") + ":" + file,
                  "config view --raw --flatten --minify --context rel -o json");
  ASSERT_EQ(k.rc, 0);
  auto kj = Json::parse(k.out);
  // The fallback texts here and in fileText differ, so a failed decode and an unreadable file
  // cannot compare as equal.
  auto embedded = [&](const Json& entry, const char* key) {
    auto d = base64Decode(str(entry, key));
    return d.ok() ? *d : std::string("(bad base64)");
  };
  auto fileText = [](const std::string& p) {
    auto t = readFile(p);
    return t.ok() ? *t : std::string("(unreadable " + p + ")");
  };
  const Json* cl = cfg->cluster("rel");
  ASSERT_NE(cl, nullptr);
  EXPECT_EQ(str(*cl, "certificate-authority"), kDir + "/rel/certs/ca.crt");
  EXPECT_EQ(fileText(str(*cl, "certificate-authority")),
            embedded(kj["clusters"][0]["cluster"], "certificate-authority-data"));
  const Json* u = cfg->user("rel");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(fileText(str(*u, "client-certificate")),
            embedded(kj["users"][0]["user"], "client-certificate-data"));
  EXPECT_EQ(fileText(str(*u, "client-key")), embedded(kj["users"][0]["user"], "client-key-data"));
  EXPECT_EQ(str(*u, "client-key"), kDir + "/rel/certs/client.key");  // cleaned
  EXPECT_EQ(str(*u, "tokenFile"), kDir + "/rel/sub/token.txt");
  EXPECT_EQ(fileText(str(*u, "tokenFile")), "file-token");
  // A command with a folder part is a path; a bare one is looked up on PATH.
  EXPECT_EQ(str((*cfg->user("plugin"))["exec"], "command"), kDir + "/rel/sub/bin/cred");
  EXPECT_EQ(str((*cfg->user("path-plugin"))["exec"], "command"), "kubectl-cred");
  // Inline data is left alone; entries remember their file.
  EXPECT_EQ(str(*cfg->cluster("inline"), "certificate-authority-data").substr(0, 8), "LS0tLS1C");
  // The merge appends entries in chain order, so the last cluster comes from the second file.
  EXPECT_EQ(cfg->clusters.back().origin, file);
}

TEST(KubeconfigParse, InMemoryTextKeepsRelativePaths) {
  // With no baseDir there is no folder to resolve against, and ca.crt stays as written.
  auto cfg = parseKubeconfig(
      "clusters:\n- name: c\n  cluster:\n    certificate-authority: ca.crt\n    server: https://x\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(str(*cfg->cluster("c"), "certificate-authority"), "ca.crt");
}

TEST(KubeconfigParse, ErrorsNeverShowValues) {
  // Put where a reader is tempted to quote its input: in a list instead of a string, in bad
  // base64, and in place of the whole document, the user list or a user entry.
  const std::string secret = "s3cr3t-t0ken-value";
  struct Case {
    std::string text;
  } cases[] = {
      {"users:\n- name: u\n  user:\n    token: [" + secret + "]\n"},
      {"users:\n- name: u\n  user:\n    client-key-data: \"" + secret + "!\"\n"},
      {"- " + secret + "\n"},
      {"users: " + secret + "\n"},
      {"users:\n- name: u\n  user: " + secret + "\n"},
  };
  for (const auto& c : cases) {
    auto cfg = parseKubeconfig(c.text);
    ASSERT_FALSE(cfg.ok()) << c.text;
    EXPECT_EQ(cfg.error().text().find(secret), std::string::npos) << cfg.error().text();
  }
}

TEST(KubeconfigParse, MissingFileIsAnErrorAlone) {
  EXPECT_FALSE(loadKubeconfigFile(fixture("missing.yaml")).ok());
  // An empty file, unlike a missing one, loads as a config without entries.
  auto empty = loadKubeconfigFile(fixture("empty.yaml"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->contexts.empty());
}

// What we write, kubectl reads back as we meant it, names that look like other types
// included.
TEST(KubeconfigWrite, KubectlReadsItBack) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB0123\n-----END CERTIFICATE-----\n";
  // Unquoted, these would read as booleans, nulls or numbers, or break the YAML syntax. The empty
  // name is among them, and "plain" is the ordinary case.
  const std::vector<std::string> names = {"true", "0123", "yes", "null", "1e3", "~", "", "on",
                                          "a: b", "#x", "- y", "0x1F", "plain", "ünï"};
  Kubeconfig cfg;
  for (const auto& n : names) {
    Json cl = Json::object();
    cl["server"] = "https://" + std::to_string(cfg.clusters.size()) + ".example:6443";
    cl["certificate-authority-data"] = base64Encode(pem);
    cfg.clusters.push_back({n, cl, ""});
    Json u = Json::object();
    u["token"] = n.empty() ? std::string("0777") : n;
    cfg.users.push_back({n, u, ""});
    Json ctx = Json::object();
    ctx["cluster"] = n;
    ctx["user"] = n;
    ctx["namespace"] = n == "plain" ? "" : "0123";
    // "plain" ends up with no namespace key at all, while the other thirteen contexts get "0123",
    // which must come back as text and not as a number.
    if (n == "plain") ctx.erase("namespace");
    cfg.contexts.push_back({n, ctx, ""});
  }
  Json insecure = Json::object();
  insecure["server"] = "http://10.0.0.1:6443";
  // A real boolean, which has to come back as true and not as the string "true": the loop below
  // compares whole entries.
  insecure["insecure-skip-tls-verify"] = true;
  cfg.clusters.push_back({"insecure", insecure, ""});
  cfg.currentContext = "0123";

  TempDir dir;
  const std::string path = dir.path() + "/config.yaml";
  ASSERT_TRUE(writeFileAtomic(path, writeKubeconfig(cfg)).ok());
  KubectlRun k = kubectl(path, "config view --raw -o json");
  ASSERT_EQ(k.rc, 0);
  auto kj = Json::parse(k.out);
  EXPECT_EQ(viewOfKubectl(kj), viewOf(cfg));
  // Looks each cluster up by name, so kubectl may list them in another order. This is stricter
  // than the View, which sees only the server.
  for (const auto& c : kj["clusters"]) {
    const Json* mine = cfg.cluster(str(c, "name"));
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(c["cluster"], *mine) << str(c, "name");
  }
  auto ca = base64Decode(str(kj["clusters"][0]["cluster"], "certificate-authority-data"));
  ASSERT_TRUE(ca.ok());
  EXPECT_EQ(*ca, pem);

  // And we read our own output back the same.
  auto again = loadKubeconfigFile(path);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(viewOf(*again), viewOf(cfg));
}

}  // namespace
}  // namespace tw::kube
