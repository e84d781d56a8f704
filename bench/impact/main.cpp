// bench_impact: `Impact` of `Kube` for draining a node and for deleting a namespace on
// the fake API server holding 30,000 pods on 300 nodes, 3,000 deployments and 300
// disruption budgets (over HTTPS, a fresh analysis per run, as the dialog asks it).
//
//   bench_impact [--pods 30000] [--nodes 300] [--deployments 3000] [--budgets 300] [--runs 5]
//
// Prints each run and the medians; asserts nothing.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/clusters.h"
#include "core/connections.h"
#include "core/kube.h"
#include "safety/impact.h"
#include "testing/fakeapi/fakeapi.h"

using namespace tw;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Shared by the generated pods, the budgets and the services, so their namespaces line up. The
// delete case below names bench-3, so this must stay above 3.
constexpr size_t kNamespaces = 10;

double secondsSince(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

// Takes the vector by value, so sorting leaves the caller's order alone. An even count averages
// the two middle values, so 1, 2, 3, 10 gives 2.5; an empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The text between `"key":"` and the next quote, from `from` on.
std::string valueAfter(const std::string& text, const std::string& key, size_t* at = nullptr) {
  // Plain text search instead of a parse: it expects compact JSON with no space after the colon
  // and takes the first match at any depth. `at` is written only when the key is found.
  std::string k = "\"" + key + "\":\"";
  size_t p = text.find(k);
  if (p == std::string::npos) return "";
  p += k.size();
  size_t e = text.find('"', p);
  if (at) *at = p;
  return text.substr(p, e - p);
}

int fail(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  size_t pods = 30000, nodes = 300, deployments = 3000, budgets = 300;
  int runs = 5;
  // Steps over name and value pairs; a last name without a value is ignored, as are unknown names.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    // Text that is not a number reads as 0 and negatives are raised to 0. Nodes and runs are then
    // raised to at least 1, because the node count is a divisor below and the medians need a
    // sample.
    long v = std::max(0L, std::atol(argv[i + 1]));
    if (k == "--pods") pods = static_cast<size_t>(v);
    else if (k == "--nodes") nodes = std::max<size_t>(1, static_cast<size_t>(v));
    else if (k == "--deployments") deployments = static_cast<size_t>(v);
    else if (k == "--budgets") budgets = static_cast<size_t>(v);
    else if (k == "--runs") runs = static_cast<int>(std::max(1L, v));
  }

  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/tw-bench-impact-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/home/.kube");
  ::setenv("HOME", (dir + "/home").c_str(), 1);

  auto api = fakeapi::FakeApiServer::start();
  if (!api) return fail("fake server", api.error());
  auto& cluster = (*api)->cluster();
  auto t0 = SteadyClock::now();
  for (size_t i = 0; i < kNamespaces; ++i)
    (void)cluster.create({"", "v1", "namespaces"}, "", Json{{"metadata", {{"name", "bench-" + std::to_string(i)}}}});
  // Generated pods spread over our own node count.
  std::vector<std::string> texts = fakeapi::generatePods(pods, kNamespaces);
  // The vector keeps the order of first sight, so a smaller --deployments takes a stable prefix;
  // the set only answers whether a pair was met before.
  std::vector<std::pair<std::string, std::string>> templates;  // (namespace, hash), first seen
  std::set<std::pair<std::string, std::string>> seen;
  for (size_t i = 0; i < texts.size(); ++i) {
    size_t at = 0;
    // Swaps the node name inside the JSON text, at the offset valueAfter reported. With 300 nodes,
    // pod 307 goes to node-7 (307 % 300), so 30,000 pods put at most 100 on each node. A pod
    // without a node name has no valid offset and is left as it is.
    std::string old = valueAfter(texts[i], "nodeName", &at);
    if (!old.empty()) texts[i].replace(at, old.size(), "node-" + std::to_string(i % nodes));
    // The namespace is part of the key, so one hash used in two namespaces yields two deployments.
    std::pair<std::string, std::string> key{valueAfter(texts[i], "namespace"), valueAfter(texts[i], "pod-template-hash")};
    if (seen.insert(key).second) templates.push_back(key);
  }
  // The texts are moved away here, so everything needed from them has to be collected in the loop
  // above.
  if (auto st = cluster.load({"", "v1", "pods"}, std::move(texts)); !st) return fail("loading pods", st.error());
  // Names match those written into the pods, node-0 up to the count less one. The drain case needs
  // node-7, so it takes at least 8 nodes for it to exist.
  for (size_t i = 0; i < nodes; ++i) {
    Json n = {{"metadata", {{"name", "node-" + std::to_string(i)}, {"labels", {{"kubernetes.io/os", "linux"}}}}},
              {"status", {{"allocatable", {{"cpu", "64"}, {"memory", "256Gi"}, {"pods", "250"}}},
                          {"conditions", Json::array({{{"type", "Ready"}, {"status", "True"}}})}}}};
    if (auto r = cluster.create({"", "v1", "nodes"}, "", n); !r) return fail("node", r.error());
  }
  // Stops at whichever runs out first, the requested number or the distinct templates. Using the
  // same labels for selector and template, with the hash taken from the pods, ties each deployment
  // to its generated pods.
  for (size_t i = 0; i < deployments && i < templates.size(); ++i) {
    const auto& [ns, hash] = templates[i];
    Json labels = {{"app", "web"}, {"pod-template-hash", hash}};
    Json d = {{"metadata", {{"name", "web-" + hash}, {"namespace", ns}}},
              {"spec", {{"replicas", 3}, {"selector", {{"matchLabels", labels}}},
                        {"template", {{"metadata", {{"labels", labels}}},
                                      {"spec", {{"containers", Json::array({{{"name", "web"}, {"image", "web:1"}}})}}}}}}}};
    if (auto r = cluster.create({"apps", "v1", "deployments"}, ns, d); !r) return fail("deployment", r.error());
  }
  // The three remainders vary namespace, shard and allowance separately. Budget 33 lands in
  // bench-3 with shard 1 and allows 0 disruptions; budget 34 lands in bench-4 with shard 2 and
  // allows 1.
  for (size_t i = 0; i < budgets; ++i) {
    std::string ns = "bench-" + std::to_string(i % kNamespaces);
    Json b = {{"metadata", {{"name", "web-" + std::to_string(i)}, {"namespace", ns}}},
              {"spec", {{"minAvailable", "50%"},
                        {"selector", {{"matchLabels", {{"app", "web"}, {"shard", std::to_string(i % 16)}}}}}}},
              {"status", {{"disruptionsAllowed", static_cast<int>(i % 3)}}}};
    if (auto r = cluster.create({"policy", "v1", "poddisruptionbudgets"}, ns, b); !r) return fail("budget", r.error());
  }
  // Makes 200 services, 20 in each namespace, with selectors built the same way as those of the
  // budgets.
  for (size_t i = 0; i < kNamespaces * 20; ++i) {
    std::string ns = "bench-" + std::to_string(i % kNamespaces);
    Json s = {{"metadata", {{"name", "svc-" + std::to_string(i)}, {"namespace", ns}}},
              {"spec", {{"selector", {{"app", "web"}, {"shard", std::to_string(i % 16)}}}, {"ports", Json::array({{{"port", 80}}})}}}};
    (void)cluster.create({"", "v1", "services"}, ns, s);
  }
  std::printf("cluster: %zu pods on %zu nodes, %zu deployments, %zu budgets, loaded in %.1f s\n", pods, nodes,
              std::min(deployments, templates.size()), budgets, secondsSince(t0));

  std::string kubeconfig = dir + "/config";
  // The file is written and KUBECONFIG set before Clusters is built and initialized, so the fake
  // cluster is there to be found from the start.
  if (auto st = (*api)->writeKubeconfig(kubeconfig); !st) return fail("kubeconfig", st.error());
  ::setenv("KUBECONFIG", kubeconfig.c_str(), 1);
  Clusters clusters(dir + "/data");
  if (auto st = clusters.init(); !st) return fail("settings", st.error());
  Connections& conns = Connections::install(clusters);
  Kube kube(clusters, conns);
  safety::installImpact(kube);
  std::string id = clusterID("~default", "fake");
  auto ctx = CallContext::background().withWindow("main");

  struct Case {
    const char* what;
    ImpactRequest req;
  } cases[] = {
      {"drain node-7", {"drain", "Node", "", "node-7", 0}},
      {"delete namespace bench-3", {"delete", "Namespace", "", "bench-3", 0}},
  };
  // One call first so the connection (TLS, discovery) is not in the figures.
  (void)kube.Impact(ctx, id, {"restart", "DaemonSet", "bench-0", "x", 0});
  // The first failing call ends the whole program, so a printed median covers the full number of
  // runs.
  for (auto& c : cases) {
    std::vector<double> secs;
    size_t findings = 0;
    for (int r = 0; r < runs; ++r) {
      auto t = SteadyClock::now();
      auto got = kube.Impact(ctx, id, c.req);
      // The clock is read before the result is checked or printed, which keeps terminal output out
      // of the figure.
      double s = secondsSince(t);
      if (!got) return fail(c.what, got.error());
      findings = got->size();
      secs.push_back(s);
      std::printf("  %s run %d: %.3f s, %zu findings\n", c.what, r + 1, s, findings);
      // Every run repeats the same request, so the text of the findings is shown once.
      if (r == 0)
        for (const auto& f : *got) std::printf("    %s: %s\n", f.severity.c_str(), f.text.c_str());
    }
    std::printf("%s: median %.3f s over %d runs (goal 1.0 s)\n", c.what, median(secs), runs);
  }
  // With an error_code, remove_all reports a failed cleanup there instead of throwing after the
  // results are out.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
