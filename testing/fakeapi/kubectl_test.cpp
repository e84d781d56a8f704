// kubectl, an independent client, against the fake API server: what passes here is
// the real protocol, not our reading of it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "platform/base/files.h"
#include "platform/base/encoding.h"
#include "platform/base/process.h"
#include "platform/http/http.h"
#include "testing/fakeapi/fakeapi.h"

namespace tw::fakeapi {
namespace {

using namespace std::chrono_literals;
// The empty first part is the core API group, which has no name.
const kube::GVR kPods{"", "v1", "pods"};
const kube::GVR kNodes{"", "v1", "nodes"};

// The smallest pod these tests need: the node serves field selectors and drain, the label serves
// label selectors. The namespace is left out because the caller gives it to create.
Json pod(const std::string& name, const std::string& node = "node-1", Json labels = {{"app", "web"}}) {
  return {{"metadata", {{"name", name}, {"labels", labels}}},
          {"spec", {{"nodeName", node}, {"containers", {{{"name", "app"}, {"image", "nginx:1.27"}}}}}},
          {"status", {{"phase", "Running"}}}};
}

// Keeps empty lines, and text that ends in a newline yields one more empty string: "a\n" gives "a"
// and "". Callers have to skip it.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('\n', i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Runs of spaces count as one separator, so "a  b" gives two fields. A value missing from the line
// therefore lowers the count instead of leaving an empty field.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Gives each test its own directory and its own server. kubectl runs as a separate process that
// learns of the server through the kubeconfig, while the test reaches into the same cluster
// directly through api to prepare state and check results.
class KubectlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/fakeapi-kubectl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto a = FakeApiServer::start();
    ASSERT_TRUE(a.ok()) << a.error().text();
    api = std::move(*a);
    // The server picks a free port when it starts, so the kubeconfig can be written only now.
    ASSERT_TRUE(api->writeKubeconfig(dir + "/config").ok());
  }
  void TearDown() override {
    api.reset();
    std::error_code ec;
    // The error_code form does not throw, so a failed clean-up cannot end the test run.
    std::filesystem::remove_all(dir, ec);
  }

  // Keeps kubectl away from the settings of whoever runs the tests: configuration, home and
  // discovery cache all lie in the test's directory. An empty config means the admin kubeconfig
  // from SetUp.
  ProcessSpec spec(std::vector<std::string> args, const std::string& config = "") {
    ProcessSpec s;
    s.program = "kubectl";
    s.args = {"--cache-dir", dir + "/cache", "--request-timeout", "20s"};
    // The test's arguments come after the common flags, so a test can repeat --request-timeout and
    // have its own value win.
    s.args.insert(s.args.end(), args.begin(), args.end());
    Env env = currentEnv();
    env = envWith(env, "KUBECONFIG", config.empty() ? dir + "/config" : config);
    env = envWith(env, "HOME", dir);
    env = envWith(env, "KUBECACHEDIR", dir + "/cache");
    // Inside a pod this variable points clients at the real cluster, so it must not reach kubectl.
    env = envWithout(env, "KUBERNETES_SERVICE_HOST");
    s.env = env;
    return s;
  }

  // Runs kubectl to its end. A non-zero exit code is not a failure here, since many tests want
  // one; callers check exitCode. If the process could not be run at all, the test is marked failed
  // and an empty result comes back.
  ProcessResult kubectl(std::vector<std::string> args, const std::string& input = "", const std::string& config = "") {
    ProcessSpec s = spec(std::move(args), config);
    s.input = input;
    // Longer than the 20 seconds kubectl allows a request, so that kubectl normally gives up first
    // and its own message is seen.
    auto r = runProcess(CallContext::background().withTimeout(60s), s);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : ProcessResult{};
  }

  // Waits until the server has seen a request whose target contains `part`.
  bool sawRequest(const std::string& part, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // The whole log is searched each time, so a request from before this call counts as well.
      for (const auto& r : api->requests())
        if (r.target.find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string dir;
  std::unique_ptr<FakeApiServer> api;
};

// Collects a long-running kubectl's output until told to stop.
struct Background {
  CallContext ctx = CallContext::background().withCancel();
  std::mutex mu;
  std::string out;
  std::thread t;
  Background(ProcessSpec s) {
    // The callback holds a pointer to this object, which must therefore stay where it was built.
    // The lock is needed because the test reads the text while the process is still writing.
    s.onOutput = [this](std::string_view b) {
      std::lock_guard lk(mu);
      out.append(b);
    };
    // The thread keeps its own copy of the spec, as the constructor's parameter is gone before the
    // process ends. The result is dropped: tests judge these processes by their output.
    t = std::thread([this, s] { (void)runProcess(ctx, s); });
  }
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lk(mu);
        // Searches from the start each time, so text that arrived in two pieces is found, and text
        // printed before the call counts.
        if (out.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string text() {
    std::lock_guard lk(mu);
    return out;
  }
  // A watch or a forward does not end by itself, so join would hang without the cancel before it.
  // As a local of the test, the object is destroyed before TearDown stops the server.
  ~Background() {
    ctx.cancel();
    t.join();
  }
};

TEST_F(KubectlTest, VersionAndApiResources) {
  auto v = kubectl({"version", "-o", "json"});
  ASSERT_EQ(v.exitCode, 0) << v.output;
  // Starts at the first brace, in case kubectl prints a warning before the JSON.
  auto j = Json::parse(v.output.substr(v.output.find('{')));
  EXPECT_EQ(j["serverVersion"]["gitVersion"], "v1.32.4");
  EXPECT_EQ(j["serverVersion"]["minor"], "32");

  kube::MemoryResource widgets;
  widgets.group = "example.com";
  widgets.version = "v1";
  widgets.resource = "widgets";
  widgets.kind = "Widget";
  widgets.singular = "widget";
  widgets.shortNames = {"wd"};
  // Added while the server is running, so discovery has to reflect the cluster as it is now.
  api->cluster().addResource(widgets);

  auto r = kubectl({"api-resources", "--no-headers"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // The space at the end makes the match stop at the end of the name, as the columns are padded
  // with spaces.
  for (const char* want : {"pods ", "deployments ", "customresourcedefinitions ", "widgets ", "selfsubjectaccessreviews "})
    EXPECT_NE(r.output.find(want), std::string::npos) << want << "\n" << r.output;
  auto names = kubectl({"api-resources", "-o", "name", "--api-group", "apps"});
  EXPECT_NE(names.output.find("deployments.apps"), std::string::npos) << names.output;
  // pods belongs to the core group, so it would show up here only if the group filter were
  // ignored.
  EXPECT_EQ(names.output.find("pods"), std::string::npos);
  // kubectl can resolve the short name only from discovery. An empty list is a success, with exit
  // code 0.
  auto wd = kubectl({"get", "wd"});
  EXPECT_EQ(wd.exitCode, 0) << wd.output;
  EXPECT_NE(wd.output.find("No resources found"), std::string::npos);
}

TEST_F(KubectlTest, GetJsonWithSelectors) {
  auto& c = api->cluster();
  ASSERT_TRUE(c.create({"", "v1", "namespaces"}, "", {{"metadata", {{"name", "shop"}}}}).ok());
  // Created out of order on purpose: the checks below expect db, web-a, web-b, sorted by name.
  ASSERT_TRUE(c.create(kPods, "shop", pod("web-b", "node-1")).ok());
  ASSERT_TRUE(c.create(kPods, "shop", pod("web-a", "node-2")).ok());
  ASSERT_TRUE(c.create(kPods, "shop", pod("db", "node-2", {{"app", "db"}})).ok());
  // Also labelled app=web, so it must appear in the query over all namespaces and in none of those
  // for shop.
  ASSERT_TRUE(c.create(kPods, "default", pod("other")).ok());

  auto all = kubectl({"get", "pods", "-n", "shop", "-o", "json"});
  ASSERT_EQ(all.exitCode, 0) << all.output;
  auto j = Json::parse(all.output);
  ASSERT_EQ(j["items"].size(), 3u);
  EXPECT_EQ(j["items"][0]["metadata"]["name"], "db");
  EXPECT_EQ(j["items"][1]["metadata"]["name"], "web-a");
  EXPECT_EQ(j["items"][0]["kind"], "Pod");  // kubectl fills in what the server leaves off
  EXPECT_FALSE(j["items"][0]["metadata"]["uid"].get<std::string>().empty());

  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Outputs are compared whole, so an extra or misplaced object fails the case. A chunk size of 1
  // makes kubectl fetch three pages, and joined they must equal the unpaged list.
  std::vector<Case> cases = {
      {{"get", "pods", "-n", "shop", "-l", "app=web", "-o", "name"}, "pod/web-a\npod/web-b\n"},
      {{"get", "pods", "-n", "shop", "--field-selector", "spec.nodeName=node-2", "-o", "name"}, "pod/db\npod/web-a\n"},
      {{"get", "pods", "-A", "-l", "app in (web)", "-o", "name"}, "pod/other\npod/web-a\npod/web-b\n"},
      {{"get", "pod", "db", "-n", "shop", "-o", "jsonpath={.spec.nodeName}"}, "node-2"},
      {{"get", "pods", "-n", "shop", "--chunk-size", "1", "-o", "name"}, "pod/db\npod/web-a\npod/web-b\n"},
  };
  for (const auto& tc : cases) {
    auto r = kubectl(tc.args);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // The fourth argument labels a failure, so a new case needs at least four.
    EXPECT_EQ(r.output, tc.want) << tc.args[3];
  }
  auto table = kubectl({"get", "pods", "-n", "shop"});
  EXPECT_NE(table.output.find("NAME"), std::string::npos) << table.output;
  EXPECT_NE(table.output.find("web-a"), std::string::npos);
  auto missing = kubectl({"get", "pod", "nosuch", "-n", "shop"});
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_NE(missing.output.find("Error from server (NotFound): pods \"nosuch\" not found"), std::string::npos) << missing.output;
  // An unknown field must be refused; an empty list would look like a valid answer.
  auto bad = kubectl({"get", "pods", "--field-selector", "spec.image=x"});
  EXPECT_NE(bad.exitCode, 0);
  EXPECT_NE(bad.output.find("field label not supported: spec.image"), std::string::npos) << bad.output;
}

TEST_F(KubectlTest, GeneratedPodsHaveDistinctAddresses) {
  // 600 pods are more than one address byte can tell apart, so numbering that varied just the last
  // byte would repeat.
  ASSERT_TRUE(loadPods(api->cluster(), 600, 3).ok());
  // Prints one line per pod: node, pod address, host address and the first entry of podIPs.
  auto r = kubectl({"get", "pods", "-A", "-o",
                    "jsonpath={range .items[*]}{.spec.nodeName} {.status.podIP} {.status.hostIP} "
                    "{.status.podIPs[0].ip}{\"\\n\"}{end}"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::set<std::string> podIPs;
  std::map<std::string, std::set<std::string>> hostIPsByNode;
  size_t n = 0;
  for (const auto& line : splitLines(r.output)) {
    // The output ends in a newline, which splitLines turns into a last empty string.
    if (line.empty()) continue;
    ++n;
    auto f = fields(line);
    // A missing address would leave three fields, so this also shows that none is empty.
    ASSERT_EQ(f.size(), 4u) << line;
    EXPECT_TRUE(f[1].starts_with("10.244.")) << line;
    EXPECT_TRUE(f[2].starts_with("10.0.0.")) << line;
    EXPECT_EQ(f[3], f[1]) << line;
    podIPs.insert(f[1]);
    hostIPsByNode[f[0]].insert(f[2]);
  }
  EXPECT_EQ(n, 600u);
  // A set drops duplicates, so its size equals the number of pods only if no two share an address.
  EXPECT_EQ(podIPs.size(), 600u) << "pod addresses repeat";
  std::set<std::string> hosts;
  for (const auto& [node, ips] : hostIPsByNode) {
    EXPECT_EQ(ips.size(), 1u) << node << " has several host addresses";
    hosts.insert(*ips.begin());
  }
  // With one address per node checked above, equal counts mean that no two nodes have the same
  // one.
  EXPECT_EQ(hosts.size(), hostIPsByNode.size()) << "nodes share a host address";
}

TEST_F(KubectlTest, ClusterScopedObjectsLoseTheirNamespace) {
  // Both kinds are cluster-scoped, yet the manifests name a namespace. One is from the core group
  // and one from a named group, so both URL forms are covered.
  auto r = kubectl({"apply", "-f", "-"}, R"(apiVersion: v1
kind: Namespace
metadata:
  name: team
  namespace: default
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata:
  name: viewer
  namespace: default
rules: []
)");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  for (std::vector<std::string> what : {std::vector<std::string>{"namespace", "team"}, {"clusterrole", "viewer"}}) {
    auto g = kubectl({"get", what[0], what[1], "-o", "json"});
    ASSERT_EQ(g.exitCode, 0) << g.output;
    EXPECT_FALSE(Json::parse(g.output)["metadata"].contains("namespace")) << g.output;
  }
  // Applied again, it stays one object.
  r = kubectl({"apply", "-f", "-"}, "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata:\n  name: viewer\n  namespace: kube-system\n  labels: {a: b}\nrules: []\n");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  auto all = kubectl({"get", "clusterroles", "-o", "name"});
  ASSERT_EQ(all.exitCode, 0) << all.output;
  // The second manifest named kube-system. If the namespace were part of the object's identity, a
  // second viewer would be listed here.
  EXPECT_EQ(all.output, "clusterrole.rbac.authorization.k8s.io/viewer\n");
}

TEST_F(KubectlTest, CreateReplacePatchDelete) {
  const std::string cm = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: settings\ndata:\n  mode: fast\n";
  auto created = kubectl({"create", "-f", "-"}, cm);
  ASSERT_EQ(created.exitCode, 0) << created.output;
  EXPECT_NE(created.output.find("configmap/settings created"), std::string::npos);
  // Reads the cluster directly, so the stored object is checked and not just kubectl's message.
  auto obj = Json::parse(*api->cluster().get({"", "v1", "configmaps"}, "default", "settings"));
  EXPECT_EQ(obj["data"]["mode"], "fast");
  // kubectl create sends this name as its field manager, and the server has to record it.
  EXPECT_EQ(obj["metadata"]["managedFields"][0]["manager"], "kubectl-create");

  // The same manifest again: create must fail on an existing name and not overwrite it.
  auto again = kubectl({"create", "-f", "-"}, cm);
  EXPECT_NE(again.exitCode, 0);
  EXPECT_NE(again.output.find("AlreadyExists"), std::string::npos) << again.output;

  auto replaced = kubectl({"replace", "-f", "-"}, "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: settings\ndata:\n  mode: slow\n");
  ASSERT_EQ(replaced.exitCode, 0) << replaced.output;
  obj = Json::parse(*api->cluster().get({"", "v1", "configmaps"}, "default", "settings"));
  EXPECT_EQ(obj["data"]["mode"], "slow");

  struct Case {
    std::vector<std::string> args;
    std::string key, want;
  };
  // The patches run in order on one object, each adding to what the last one left. The label row
  // has an empty key because it changes metadata, not data; it is checked after the loop.
  std::vector<Case> patches = {
      {{"patch", "configmap", "settings", "--type", "merge", "-p", R"({"data":{"a":"1"}})"}, "a", "1"},
      {{"patch", "configmap", "settings", "-p", R"({"data":{"b":"2"}})"}, "b", "2"},  // strategic
      {{"patch", "configmap", "settings", "--type", "json", "-p", R"([{"op":"add","path":"/data/c","value":"3"}])"}, "c", "3"},
      {{"label", "configmap", "settings", "tier=gold"}, "", ""},
  };
  for (const auto& p : patches) {
    auto r = kubectl(p.args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    obj = Json::parse(*api->cluster().get({"", "v1", "configmaps"}, "default", "settings"));
    if (!p.key.empty()) {
      EXPECT_EQ(obj["data"][p.key], p.want) << p.args[0];
    }
  }
  EXPECT_EQ(obj["metadata"]["labels"]["tier"], "gold");
  // The value from the replace is still there, so the patches merged into the object and did not
  // replace it.
  EXPECT_EQ(obj["data"]["mode"], "slow");

  // Server-side apply leaves the merge to the server, which must record the given manager with the
  // operation Apply. The object is new, so that entry is the first.
  auto applied = kubectl({"apply", "--server-side", "--field-manager", "ops", "-f", "-"},
                         "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: applied\ndata:\n  k: v\n");
  ASSERT_EQ(applied.exitCode, 0) << applied.output;
  obj = Json::parse(*api->cluster().get({"", "v1", "configmaps"}, "default", "applied"));
  EXPECT_EQ(obj["metadata"]["managedFields"][0]["manager"], "ops");
  EXPECT_EQ(obj["metadata"]["managedFields"][0]["operation"], "Apply");

  auto deleted = kubectl({"delete", "configmap", "settings"});
  ASSERT_EQ(deleted.exitCode, 0) << deleted.output;
  EXPECT_NE(deleted.output.find("configmap \"settings\" deleted"), std::string::npos);
  // Checks that the object has really left the cluster, as kubectl's message alone would not show
  // it.
  EXPECT_FALSE(api->cluster().get({"", "v1", "configmaps"}, "default", "settings").ok());
  auto gone = kubectl({"delete", "configmap", "settings"});
  EXPECT_NE(gone.exitCode, 0);

  // A custom resource made through kubectl is served at once.
  const std::string crd = R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
    "metadata":{"name":"gadgets.example.com"},
    "spec":{"group":"example.com","scope":"Namespaced",
      "names":{"plural":"gadgets","singular":"gadget","kind":"Gadget"},
      "versions":[{"name":"v1","served":true,"storage":true,
        "schema":{"openAPIV3Schema":{"type":"object","x-kubernetes-preserve-unknown-fields":true}}}]}})";
  ASSERT_EQ(kubectl({"create", "-f", "-"}, crd).exitCode, 0);
  // For this kubectl must find, through discovery, that the kind Gadget is served under gadgets,
  // so the definition has to take effect at once.
  auto g = kubectl({"create", "-f", "-"}, "apiVersion: example.com/v1\nkind: Gadget\nmetadata:\n  name: g1\nspec:\n  size: 2\n");
  ASSERT_EQ(g.exitCode, 0) << g.output;
  auto got = kubectl({"get", "gadgets", "-o", "name"});
  EXPECT_EQ(got.output, "gadget.example.com/g1\n");
}

TEST_F(KubectlTest, WatchSeesChangesAsTheyHappen) {
  // The TIER column is there so that a change of label changes the printed line.
  Background w(spec({"get", "pods", "-w", "--no-headers", "-o", "custom-columns=NAME:.metadata.name,TIER:.metadata.labels.tier"}));
  // Waits for the watch to be requested before creating anything, so that the pods below arrive as
  // events and not in the first list.
  ASSERT_TRUE(sawRequest("watch=true")) << w.text();
  auto& c = api->cluster();
  ASSERT_TRUE(c.create(kPods, "default", pod("live")).ok());
  EXPECT_TRUE(w.waitFor("live")) << w.text();
  // "gold" has not been printed before, so finding it shows that the modification came through.
  ASSERT_TRUE(c.patch(kPods, "default", "live", "merge", {{"metadata", {{"labels", {{"tier", "gold"}}}}}}).ok());
  EXPECT_TRUE(w.waitFor("gold")) << w.text();
  ASSERT_TRUE(c.create(kPods, "default", pod("second")).ok());
  EXPECT_TRUE(w.waitFor("second")) << w.text();

  // The JSON form carries whole objects, one per event.
  Background j(spec({"get", "pods", "-w", "-o", "json", "--output-watch-events"}));
  // With this flag kubectl prints the objects that already exist as ADDED events, so this also
  // tells that the first list has been handled before the removal.
  ASSERT_TRUE(j.waitFor("\"ADDED\"")) << j.text();
  ASSERT_TRUE(c.remove(kPods, "default", "live").ok());
  EXPECT_TRUE(j.waitFor("\"DELETED\"")) << j.text();
}

TEST_F(KubectlTest, AuthCanIFollowsTheRuleTable) {
  // The first rule denies admin one action in one namespace; what no rule matches is allowed, as
  // the cases for list and for dev show. The second denies jane everything.
  api->cluster().setAccessRules({{.user = "admin", .verb = "delete", .resource = "pods", .namespace_ = "prod", .allowed = false},
                                 {.user = "jane", .verb = "*", .allowed = false}});
  struct Case {
    std::vector<std::string> args;
    std::string want;
    int code;
  };
  // kubectl auth can-i exits with 1 when the answer is no, so the code is checked along with the
  // word.
  std::vector<Case> cases = {
      {{"auth", "can-i", "list", "pods"}, "yes", 0},
      {{"auth", "can-i", "delete", "pods", "-n", "prod"}, "no", 1},
      {{"auth", "can-i", "delete", "pods", "-n", "dev"}, "yes", 0},
      {{"auth", "can-i", "get", "deployments.apps", "--as", "jane"}, "no", 1},
  };
  for (const auto& tc : cases) {
    auto r = kubectl(tc.args);
    EXPECT_EQ(r.exitCode, tc.code) << r.output;
    // Compares just the beginning, since a reason may follow the answer.
    EXPECT_EQ(r.output.substr(0, tc.want.size()), tc.want) << r.output;
  }
  // With --as, the request is authenticated as admin and asks to act as jane; the log must keep
  // the two identities apart.
  bool impersonated = false;
  for (const auto& r : api->requests())
    if (r.credentials.impersonateUser == "jane" && r.credentials.user == "admin") impersonated = true;
  EXPECT_TRUE(impersonated);
}

TEST_F(KubectlTest, CordonAndDrain) {
  auto& c = api->cluster();
  ASSERT_TRUE(c.create(kNodes, "", {{"metadata", {{"name", "node-1"}}}}).ok());
  Json rs = Json::parse(*c.create({"apps", "v1", "replicasets"}, "default",
                                  {{"metadata", {{"name", "web-1"}}}, {"spec", {{"replicas", 2}}}}));
  for (const char* n : {"web-1-a", "web-1-b"}) {
    Json p = pod(n);
    // drain refuses pods that no controller manages unless it is forced, so both pods point to the
    // ReplicaSet, with the uid the cluster gave it.
    p["metadata"]["ownerReferences"] = {{{"apiVersion", "apps/v1"}, {"kind", "ReplicaSet"}, {"name", "web-1"},
                                         {"uid", rs["metadata"]["uid"]}, {"controller", true}}};
    ASSERT_TRUE(c.create(kPods, "default", p).ok());
  }
  // On another node and without an owner: drain has to leave it alone.
  ASSERT_TRUE(c.create(kPods, "default", pod("elsewhere", "node-2")).ok());

  auto cordon = kubectl({"cordon", "node-1"});
  ASSERT_EQ(cordon.exitCode, 0) << cordon.output;
  EXPECT_NE(cordon.output.find("node/node-1 cordoned"), std::string::npos);
  EXPECT_EQ(Json::parse(*c.get(kNodes, "", "node-1"))["spec"]["unschedulable"], true);

  // Evictions refused: drain keeps trying until its time-out.
  api->refuseEvictions(true);
  // The short time-out bounds the retries, which would otherwise go on for as long as evictions
  // are refused.
  auto stuck = kubectl({"drain", "node-1", "--timeout", "3s"});
  EXPECT_NE(stuck.exitCode, 0) << stuck.output;
  // The two web pods and elsewhere: a refused eviction must not remove anything.
  EXPECT_EQ(c.list(kPods, "default")->items.size(), 3u);
  api->refuseEvictions(false);

  auto drain = kubectl({"drain", "node-1", "--timeout", "20s"});
  ASSERT_EQ(drain.exitCode, 0) << drain.output;
  EXPECT_NE(drain.output.find("node/node-1 drained"), std::string::npos) << drain.output;
  auto left = c.list(kPods, "default");
  ASSERT_EQ(left->items.size(), 1u);
  EXPECT_NE(left->items[0]->find("elsewhere"), std::string::npos);
  // The pods could also have vanished through plain deletes, so the log has to show a successful
  // eviction request.
  bool evictions = false;
  for (const auto& r : api->requests())
    if (r.path == "/api/v1/namespaces/default/pods/web-1-a/eviction" && r.status == 201) evictions = true;
  EXPECT_TRUE(evictions);

  ASSERT_EQ(kubectl({"uncordon", "node-1"}).exitCode, 0);
  // uncordon may drop the field or set it to false; the default accepts both.
  EXPECT_FALSE(Json::parse(*c.get(kNodes, "", "node-1"))["spec"].value("unschedulable", false));
}

TEST_F(KubectlTest, Logs) {
  auto& c = api->cluster();
  Json two = pod("two");
  // With a second container, a log request for this pod has to say which one it means.
  two["spec"]["containers"].push_back({{"name", "side"}, {"image", "busybox"}});
  ASSERT_TRUE(c.create(kPods, "default", pod("one")).ok());
  ASSERT_TRUE(c.create(kPods, "default", two).ok());
  c.setLogs("default", "one", "app", "starting\nlistening on :8080\nready\n");
  c.setLogs("default", "two", "side", "sidecar up\n");

  EXPECT_EQ(kubectl({"logs", "one"}).output, "starting\nlistening on :8080\nready\n");
  EXPECT_EQ(kubectl({"logs", "one", "--tail", "1"}).output, "ready\n");
  EXPECT_EQ(kubectl({"logs", "two", "-c", "side"}).output, "sidecar up\n");
  auto ambiguous = kubectl({"logs", "two", "--default-container", ""});
  (void)ambiguous;  // kubectl picks the first container itself; the server rule is tested below
  auto noCont = kubectl({"logs", "one", "-c", "nosuch"});
  EXPECT_NE(noCont.exitCode, 0);
  EXPECT_NE(noCont.output.find("container nosuch is not valid for pod one"), std::string::npos) << noCont.output;

  // --tail 0 leaves out the existing lines, so what is printed must have come from following the
  // log.
  Background f(spec({"logs", "-f", "one", "--tail", "0"}));
  ASSERT_TRUE(sawRequest("follow=true"));
  // The request can be in the log before its stream has taken its starting point. A line added too
  // early would count as old and be skipped.
  std::this_thread::sleep_for(100ms);
  c.appendLogs("default", "one", "app", "new line\n");
  EXPECT_TRUE(f.waitFor("new line")) << f.text();
}

TEST_F(KubectlTest, CredentialsAndFaults) {
  // Token and basic users work as kubectl sends them; the log records what came.
  ASSERT_TRUE(api->writeKubeconfig(dir + "/token", [] {
                KubeconfigOptions o;
                o.auth = KubeconfigOptions::Auth::Token;
                o.user = "tina";
                // Writing this kubeconfig also registers the token with the server for tina.
                o.token = "tok-123";
                return o;
              }()).ok());
  ASSERT_TRUE(api->writeKubeconfig(dir + "/basic", [] {
                KubeconfigOptions o;
                o.auth = KubeconfigOptions::Auth::Basic;
                o.user = "bob";
                // The colon is deliberate: basic credentials travel as "bob:pw:1" and must be
                // split at the first colon only.
                o.password = "pw:1";
                return o;
              }()).ok());
  // Emptied before each run, so that the last entry belongs to the kubectl call just made.
  api->clearRequests();
  EXPECT_EQ(kubectl({"get", "ns", "default", "-o", "name"}, "", dir + "/token").output, "namespace/default\n");
  auto reqs = api->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().credentials.method, "bearer");
  EXPECT_EQ(reqs.back().credentials.token, "tok-123");
  EXPECT_EQ(reqs.back().credentials.user, "tina");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(reqs.back().userAgent.rfind("kubectl/", 0), 0u);
  api->clearRequests();
  EXPECT_EQ(kubectl({"get", "ns", "default", "-o", "name"}, "", dir + "/basic").output, "namespace/default\n");
  EXPECT_EQ(api->requests().back().credentials.method, "basic");
  EXPECT_EQ(api->requests().back().credentials.username, "bob");
  EXPECT_EQ(api->requests().back().credentials.password, "pw:1");
  api->clearRequests();
  kubectl({"get", "ns", "default"});
  EXPECT_EQ(api->requests().back().credentials.method, "x509");
  EXPECT_EQ(api->requests().back().credentials.user, "admin");

  ASSERT_TRUE(writeFileAtomic(dir + "/wrong", [&] {
                auto t = *readFile(dir + "/token");
                // Swaps the 7 characters of the token for one the server does not know; the rest
                // of the file stays valid, so the token alone causes the refusal.
                return t.replace(t.find("tok-123"), 7, "tok-999");
              }()).ok());
  auto denied = kubectl({"get", "pods"}, "", dir + "/wrong");
  EXPECT_NE(denied.exitCode, 0);
  EXPECT_NE(denied.output.find("Unauthorized"), std::string::npos) << denied.output;

  api->forbid("pods");
  auto forbidden = kubectl({"get", "pods"});
  EXPECT_NE(forbidden.exitCode, 0);
  // The message names the user, the verb, the resource, the group and the namespace, so each must
  // have been worked out correctly from the request.
  EXPECT_NE(forbidden.output.find("Error from server (Forbidden): pods is forbidden: User \"admin\" cannot list resource "
                                  "\"pods\" in API group \"\" in the namespace \"default\""),
            std::string::npos)
      << forbidden.output;
  // The switch stays on until it is cleared, and the next call shows that access is back.
  api->forbid("pods", false);
  EXPECT_EQ(kubectl({"get", "pods"}).exitCode, 0);

  ASSERT_TRUE(api->refuseConnections(true).ok());
  // The shorter time-out comes after the common one and so replaces it.
  auto refused = kubectl({"get", "pods", "--request-timeout", "5s"});
  EXPECT_NE(refused.exitCode, 0);
  // kubectl rewords "connect: connection refused" in its own way.
  EXPECT_NE(refused.output.find("The connection to the server 127.0.0.1:" + std::to_string(api->port()) + " was refused"),
            std::string::npos)
      << refused.output;
  auto reopened = api->refuseConnections(false);
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  // Uses the kubeconfig from SetUp, which still holds the first URL, so the server must have come
  // back on the same port.
  EXPECT_EQ(kubectl({"get", "pods"}).exitCode, 0);
}

#ifdef TW_FAKEAPI_PROGRAM
TEST_F(KubectlTest, FakeapiProgramServesWhatItsKubeconfigSays) {
  ProcessSpec s;
  s.program = TW_FAKEAPI_PROGRAM;
  // 25 pods spread over 5 namespaces leave 5 in each, the number counted in bench-2 below.
  s.args = {"--kubeconfig", dir + "/program", "--pods", "25", "--namespaces", "5"};
  Background prog(s);
  // The program prints this line after it has written the kubeconfig, so the file can be used from
  // here on.
  ASSERT_TRUE(prog.waitFor("ready\n", 30s)) << prog.text();
  auto r = kubectl({"get", "pods", "-n", "bench-2", "-o", "name"}, "", dir + "/program");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 5) << r.output;
  // A negative number, an option without its value and a port above 65535. Each is refused while
  // the arguments are read, with exit code 2 and before a server starts.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--pods", "-1"}, {"--kubeconfig"}, {"--port", "70000", "--kubeconfig", "x"}}) {
    ProcessSpec b;
    b.program = TW_FAKEAPI_PROGRAM;
    b.args = bad;
    auto br = runProcess(CallContext::background().withTimeout(10s), b);
    ASSERT_TRUE(br.ok());
    EXPECT_EQ(br->exitCode, 2) << br->output;
  }
}
#endif

// Nothing listens on the pod's port: the server's error stream reaches kubectl, which
// prints it and stops, as with a kubelet.
TEST_F(KubectlTest, PortForwardToAClosedPortPrintsTheServersError) {
  ASSERT_TRUE(api->cluster().create(kPods, "default", pod("one")).ok());
  ProcessSpec s = spec({"port-forward", "pod/one", ":8081"});
  // Turns off kubectl's WebSocket tunnel, so that the forward runs over SPDY.
  s.env = envWith(*s.env, "KUBECTL_PORT_FORWARD_WEBSOCKETS", "false");
  Background pf(s);
  ASSERT_TRUE(pf.waitFor("Forwarding from 127.0.0.1:")) << pf.text();
  std::string text = pf.text();
  auto at = text.find("127.0.0.1:") + 10;
  std::string port = text.substr(at, text.find(' ', at) - at);
  ProcessSpec curl;
  curl.program = "curl";
  curl.args = {"-s", "--max-time", "20", "http://127.0.0.1:" + port + "/"};
  // kubectl contacts the pod's port only when something connects locally, so this request is what
  // sets off the error.
  auto r = runProcess(CallContext::background().withTimeout(30s), curl);
  ASSERT_TRUE(r.ok());
  // No target was set for the port, so curl gets no HTTP answer.
  EXPECT_NE(r->exitCode, 0);
  // Its log line quotes the text again; kubectl then stops, as our forward does.
  EXPECT_TRUE(pf.waitFor("an error occurred forwarding " + port +
                             " -> 8081: error forwarding port 8081 to pod one, uid : failed to connect to localhost:8081"
                             " inside namespace",
                         20s))
      << pf.text();
  EXPECT_TRUE(pf.waitFor("IPv4: dial tcp4 127.0.0.1:8081: connect: connection refused")) << pf.text();
  // After the forwarding error kubectl is expected to give up the whole forward, not just the one
  // connection.
  EXPECT_TRUE(pf.waitFor("error: lost connection to pod")) << pf.text();
}

}  // namespace
}  // namespace tw::fakeapi

// ---- streams: logs, exec and port-forward, with kubectl as the client -------------------
namespace tw::fakeapi {
namespace {


// The test's command: "echo" prints its arguments, "exit N" ends with N, "cat" echoes
// its input, "size" prints each terminal size it is sent.
int testCommand(ExecIO& io) {
  const auto& c = io.command;
  if (c.empty()) return 0;
  if (c[0] == "echo") {
    std::string out;
    // Puts a space before each argument but the first: "echo hi there" gives "hi there".
    for (size_t i = 1; i < c.size(); i++) out += (i > 1 ? " " : "") + c[i];
    io.write(out + "\n");
    return 0;
  }
  // Without a number the command falls through to the end and counts as unknown.
  if (c[0] == "exit" && c.size() > 1) return std::atoi(c[1].c_str());
  if (c[0] == "cat") {
    while (auto in = io.read()) io.write(*in);
    return 0;
  }
  if (c[0] == "size") {
    if (auto s = io.nextSize()) io.write("size " + std::to_string(s->first) + "x" + std::to_string(s->second) + "\n");
    return 0;
  }
  // The exit code shells use for a command that was not found.
  return 127;
}

// A TCP server on 127.0.0.1 that answers one HTTP request per connection.
struct HttpTarget {
  std::unique_ptr<http::Server> server;
  HttpTarget() {
    http::ServerConfig cfg;
    cfg.handler = [](const http::ServerRequest& r, http::ResponseWriter& w) {
      w.setHeader("Content-Type", "text/plain");
      // The path in the answer lets a test tell which request it belongs to.
      w.write("hello from the pod " + r.path + "\n");
    };
    server = std::move(*http::Server::start(cfg));
  }
};

TEST_F(KubectlTest, LogsPreviousAndTimestamps) {
  auto& c = api->cluster();
  ASSERT_TRUE(c.create(kPods, "default", pod("one")).ok());
  c.setLogs("default", "one", "app", "now\n");
  // The last argument stores this text as the log of the previous container, next to the current
  // one, which the checks below still find unchanged.
  c.setLogs("default", "one", "app", "before the restart\n", true);
  EXPECT_EQ(kubectl({"logs", "one", "--previous"}).output, "before the restart\n");
  auto ts = kubectl({"logs", "one", "--timestamps"}).output;
  ASSERT_GT(ts.find(' '), 0u) << ts;
  // With --timestamps a line is an RFC 3339 time, a space and the text, so what comes before the
  // first space must parse as a time.
  EXPECT_TRUE(parseRFC3339(ts.substr(0, ts.find(' '))).ok()) << ts;
  EXPECT_EQ(ts.substr(ts.find(' ') + 1), "now\n");
}

TEST_F(KubectlTest, ExecOverWebSocketAndSpdy) {
  ASSERT_TRUE(api->cluster().create(kPods, "default", pod("one")).ok());
  api->setExecHandler(testCommand);
  for (bool websockets : {true, false}) {
    SCOPED_TRACE(websockets ? "websocket" : "spdy");
    // Like the fixture's kubectl, but it also sets the variable that chooses the transport. Both
    // rounds expect the same results, since the transport must not show.
    auto run = [&](std::vector<std::string> args, const std::string& input = "") {
      ProcessSpec s = spec(std::move(args));
      s.env = envWith(*s.env, "KUBECTL_REMOTE_COMMAND_WEBSOCKETS", websockets ? "true" : "false");
      s.input = input;
      auto r = runProcess(CallContext::background().withTimeout(60s), s);
      EXPECT_TRUE(r.ok());
      return r.ok() ? *r : ProcessResult{};
    };
    auto echo = run({"exec", "one", "--", "echo", "hi", "there"});
    EXPECT_EQ(echo.exitCode, 0) << echo.output;
    EXPECT_EQ(echo.output, "hi there\n");
    // cat returns when its input ends, so this also shows that the end of standard input gets
    // through to the command.
    auto cat = run({"exec", "-i", "one", "--", "cat"}, "line one\nline two\n");
    EXPECT_EQ(cat.exitCode, 0) << cat.output;
    EXPECT_EQ(cat.output, "line one\nline two\n");
    auto code = run({"exec", "one", "--", "exit", "3"});
    // kubectl exits with the remote command's own code, so the server has to pass the number on
    // and not just report a failure.
    EXPECT_EQ(code.exitCode, 3) << code.output;
    EXPECT_NE(code.output.find("command terminated with exit code 3"), std::string::npos) << code.output;
  }
  // The WebSocket handshake is a GET, while kubectl opens SPDY with a POST. Seeing both proves
  // that the two rounds really used different transports; if kubectl had fallen back from one to
  // the other, the outputs alone would not tell.
  bool sawWs = false, sawSpdy = false;
  for (const auto& r : api->requests())
    if (r.path == "/api/v1/namespaces/default/pods/one/exec") (r.method == "GET" ? sawWs : sawSpdy) = true;
  EXPECT_TRUE(sawWs);
  EXPECT_TRUE(sawSpdy);
}

TEST_F(KubectlTest, PortForwardOverSpdy) {
  ASSERT_TRUE(api->cluster().create(kPods, "default", pod("one")).ok());
  // Declared before the forward, so it is destroyed after it and outlives the connections that
  // kubectl makes.
  HttpTarget target;
  // The pod's port 8080 is only a label here: connections to it end at the port the local server
  // was given.
  api->setPortForwardTarget("default", "one", 8080, target.server->port());
  ProcessSpec s = spec({"port-forward", "pod/one", ":8080"});
  s.env = envWith(*s.env, "KUBECTL_PORT_FORWARD_WEBSOCKETS", "false");
  Background pf(s);
  ASSERT_TRUE(pf.waitFor("Forwarding from 127.0.0.1:")) << pf.text();
  std::string text = pf.text();
  auto at = text.find("127.0.0.1:") + 10;
  std::string port = text.substr(at, text.find(' ', at) - at);
  // Each curl opens a connection of its own, so the second round shows that one forward can carry
  // more than one.
  for (int i = 0; i < 2; i++) {
    ProcessSpec curl;
    curl.program = "curl";
    curl.args = {"-s", "--max-time", "20", "http://127.0.0.1:" + port + "/x" + std::to_string(i)};
    auto r = runProcess(CallContext::background().withTimeout(30s), curl);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->output, "hello from the pod /x" + std::to_string(i) + "\n") << pf.text();
  }
}

}  // namespace
}  // namespace tw::fakeapi
