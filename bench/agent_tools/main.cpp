// bench_agent_tools: the agents' read tools through the dispatcher on a fake cluster of
// 30,000 pods on 300 nodes in 500 namespaces, with 3,000 Deployments and 2,000 warnings
// of the last hour; `kubectl get pods -A -o name` timed beside them.
//
//   bench_agent_tools [--pods 30000] [--runs 5] [--kubectl-runs 3]
//
// The server runs in this process, the tools in a child of their own so its peak
// resident memory is the tools' alone. Prints medians; asserts nothing.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agents/agents.h"
#include "core/clusters.h"
#include "core/connections.h"
#include "core/kube.h"
#include "history/compare.h"
#include "history/timeline.h"
#include "platform/base/process.h"
#include "testing/fakeapi/fakeapi.h"

using namespace tw;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr size_t kNodes = 300, kNamespaces = 500, kDeployments = 3000, kWarnings = 2000, kSearchClusters = 5;

double secondsSince(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// "VmRSS" or "VmHWM" of this process, in KiB.
long statusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
  return 0;
}

// Starts a new peak at the current resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string self() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "bench_agent_tools";
}

std::string idOf(size_t i) { return clusterID("~default", "bench-" + std::to_string(i)); }

int clientMain(int runs) {
  char tmpl[] = "/tmp/tw-bench-agents-client-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  Clusters clusters(dir + "/data");
  if (auto st = clusters.init(); !st) return std::fprintf(stderr, "init: %s\n", st.error().text().c_str()), 1;
  auto& conns = Connections::install(clusters);
  Kube kube(clusters, conns);
  Timeline timeline;
  Comparer comparer(clusters, conns);
  Agents agents(kube, clusters, comparer, timeline, [] {});
  std::vector<std::string> ids;
  for (size_t i = 0; i < kSearchClusters; i++) {
    ids.push_back(idOf(i));
    (void)clusters.setAgentAccess(ids.back(), "read");
    (void)conns.conn(ids.back());
  }
  auto ctx = CallContext::background();
  auto policy = agents.mcpPolicy();
  auto tool = [&](const std::string& name, const toolArgs& args) {
    auto r = agents.dispatch(ctx, "bench", name, args, policy);
    if (r.error) std::fprintf(stderr, "%s: %s\n", name.c_str(), r.error->text().c_str());
    return r.text;
  };
  auto timed = [&](const std::function<size_t()>& fn, size_t* out = nullptr) {
    std::vector<double> t;
    for (int i = 0; i < runs; i++) {
      auto t0 = SteadyClock::now();
      size_t n = fn();
      t.push_back(secondsSince(t0));
      if (out) *out = n;
    }
    return median(t);
  };

  // The pod list's response, for the memory figure.
  size_t podListBytes = 0;
  if (auto c = conns.conn(ids[0]))
    if (auto body = (*c)->cs->rawGet(ctx, "/api/v1/pods")) podListBytes = body->size();

  size_t overviewBytes = 0;
  long peakGrowth = 0;
  double overview = timed([&] {
    long before = statusKB("VmRSS");
    resetPeak();
    size_t n = tool("cluster_overview", {.cluster = ids[0]}).size();
    peakGrowth = std::max(peakGrowth, statusKB("VmHWM") - before);
    return n;
  }, &overviewBytes);

  size_t listBytes = 0, selBytes = 0, logBytes = 0;
  double listAll = timed([&] { return tool("list_resources", {.cluster = ids[0], .kind = "pods"}).size(); }, &listBytes);
  double listSel = timed([&] {
    return tool("list_resources", {.cluster = ids[0], .kind = "pods", .labelSelector = "bench=sel", .limit = 1000}).size();
  }, &selBytes);
  double logs = timed([&] {
    return tool("get_logs", {.cluster = ids[0], .ns = "bench-0", .pod = "logger", .tailLines = 2000}).size();
  }, &logBytes);

  // Cold searches (a fresh cache each), the tool and Kube's own search in turn.
  std::vector<double> viaTool, alone;
  size_t hitsText = 0, hitsAlone = 0;
  for (int i = 0; i < runs; i++) {
    SearchCache a;
    kube.testSearchCache = &a;
    auto t0 = SteadyClock::now();
    hitsText = tool("search", {.query = "web"}).size();
    viaTool.push_back(secondsSince(t0));
    SearchCache b;
    kube.testSearchCache = &b;
    hitsAlone = 0;
    t0 = SteadyClock::now();
    (void)kube.search(ctx, "web", ids, [&](std::vector<SearchHit> h) { hitsAlone += h.size(); });
    alone.push_back(secondsSince(t0));
    kube.testSearchCache = nullptr;
  }

  std::printf("cluster_overview: %.3f s median, %.1f KB of JSON; peak resident set grew %.1f MB = %.2f× the %.1f MB pod list\n",
              overview, overviewBytes / 1e3, peakGrowth / 1024.0, peakGrowth * 1024.0 / static_cast<double>(podListBytes),
              podListBytes / 1e6);
  std::printf("list_resources of all pods (200 shown): %.3f s median, %.1f KB\n", listAll, listBytes / 1e3);
  std::printf("list_resources with a selector of 300 pods: %.3f s median, %.1f KB\n", listSel, selBytes / 1e3);
  std::printf("get_logs of 2,000 lines with redaction: %.1f ms median, %.1f KB\n", logs * 1000, logBytes / 1e3);
  double t = median(viaTool), k = median(alone);
  std::printf("search over %zu shared clusters, cold: the tool %.3f s (%.1f KB of hits), Kube's search alone %.3f s "
              "(%zu hits): %+.1f %%\n",
              kSearchClusters, t, hitsText / 1e3, k, hitsAlone, (t / k - 1) * 100);
  return 0;
}

std::string withMeta(const std::string& kind, const std::string& apiVersion, const std::string& ns,
                     const std::string& name, size_t i, const std::string& body) {
  return R"({"apiVersion":")" + apiVersion + R"(","kind":")" + kind + R"(","metadata":{"name":")" + name + "\"," +
         (ns.empty() ? "" : R"("namespace":")" + ns + "\",") + R"("uid":"u-)" + kind + std::to_string(i) +
         R"(","resourceVersion":")" + std::to_string(900000 + i) + R"("},)" + body + "}";
}

Status fill(kube::MemoryCluster& c, size_t pods, SysTime now) {
  for (size_t i = 0; i < kNamespaces; i++)
    TW_TRY(c.create({"", "v1", "namespaces"}, "", Json{{"metadata", {{"name", "bench-" + std::to_string(i)}}}}));
  auto texts = fakeapi::generatePods(pods, kNamespaces, std::stoull(c.resourceVersion()) + 1);
  // Every hundredth pod carries the label the selector run looks for.
  const std::string from = R"("labels":{"app":"web")";
  for (size_t i = 0; i < texts.size(); i += 100)
    if (auto at = texts[i].find(from); at != std::string::npos) texts[i].insert(at + from.size(), R"(,"bench":"sel")");
  TW_TRY(c.load({"", "v1", "pods"}, std::move(texts)));

  std::vector<std::string> nodes, deploys, events;
  for (size_t i = 0; i < kNodes; i++)
    nodes.push_back(withMeta("Node", "v1", "", "node-" + std::to_string(i), i,
                             R"("spec":{},"status":{"allocatable":{"cpu":"16","memory":"64Gi"},)"
                             R"("conditions":[{"type":"Ready","status":"True"}]})"));
  for (size_t i = 0; i < kDeployments; i++)
    deploys.push_back(withMeta("Deployment", "apps/v1", "bench-" + std::to_string(i % kNamespaces),
                               "api-" + std::to_string(i), i,
                               R"("spec":{"replicas":10,"selector":{"matchLabels":{"app":"api"}},"template":{"metadata":)"
                               R"({"labels":{"app":"api"}},"spec":{"containers":[{"name":"api","image":"api:1"}]}}},)"
                               R"("status":{"readyReplicas":)" + std::to_string(i % 7 ? 10 : 9) + "}"));
  for (size_t i = 0; i < kWarnings; i++)
    events.push_back(withMeta("Event", "v1", "bench-" + std::to_string(i % kNamespaces), "warn-" + std::to_string(i), i,
                              R"("type":"Warning","reason":"BackOff","message":"Back-off restarting failed container",)"
                              R"("involvedObject":{"kind":"Pod","name":"web-)" + std::to_string(i) + R"("},)"
                              R"("lastTimestamp":")" + formatRFC3339(now - std::chrono::seconds(i % 3500)) + "\""));
  TW_TRY(c.load({"", "v1", "nodes"}, std::move(nodes)));
  TW_TRY(c.load({"apps", "v1", "deployments"}, std::move(deploys)));
  TW_TRY(c.load({"", "v1", "events"}, std::move(events)));

  TW_TRY(c.create({"", "v1", "pods"}, "bench-0",
                  Json::parse(R"({"metadata":{"name":"logger"},"spec":{"containers":[{"name":"app","image":"x"}]}})")));
  std::string log;
  for (int i = 0; i < 2000; i++) {
    std::string line = "request " + std::to_string(i) + " served in 12ms";
    if (i % 10 == 0) line += " Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJib3QifQ.c2lnbmF0dXJl";
    line.resize(500, '.');
    log += line + "\n";
  }
  c.setLogs("bench-0", "logger", "app", log);
  return Ok();
}

}  // namespace

int main(int argc, char** argv) {
  size_t pods = 30000;
  int runs = 5, kubectlRuns = 3;
  if (argc == 3 && std::string(argv[1]) == "--client") return clientMain(std::max(1, std::atoi(argv[2])));
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    long v = std::max(0L, std::atol(argv[i + 1]));
    if (k == "--pods") pods = static_cast<size_t>(v);
    else if (k == "--runs") runs = static_cast<int>(std::max(1L, v));
    else if (k == "--kubectl-runs") kubectlRuns = static_cast<int>(v);
  }
  char tmpl[] = "/tmp/tw-bench-agents-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto t0 = SteadyClock::now();
  auto api = fakeapi::FakeApiServer::start();
  if (!api) return std::fprintf(stderr, "fake server: %s\n", api.error().text().c_str()), 1;
  if (auto st = fill((*api)->cluster(), pods, SysTime(std::chrono::system_clock::now().time_since_epoch())); !st)
    return std::fprintf(stderr, "fill: %s\n", st.error().text().c_str()), 1;
  // One server behind five contexts: five clusters for the search.
  std::string kubeconfigs;
  for (size_t i = 0; i < kSearchClusters; i++) {
    std::string path = dir + "/c" + std::to_string(i) + ".yaml";
    fakeapi::KubeconfigOptions o;
    o.context = "bench-" + std::to_string(i);
    if (auto st = (*api)->writeKubeconfig(path, o); !st) return 1;
    kubeconfigs += (kubeconfigs.empty() ? "" : ":") + path;
  }
  std::printf("fake cluster: %zu pods on %zu nodes in %zu namespaces, %zu deployments, %zu warnings; loaded in %.1f s\n",
              pods, kNodes, kNamespaces, kDeployments, kWarnings, secondsSince(t0));
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) std::printf("load average: %.2f %.2f %.2f on %ld cores\n", load[0], load[1], load[2],
                                           sysconf(_SC_NPROCESSORS_ONLN));

  Env env = envWith(currentEnv(), "KUBECONFIG", kubeconfigs);
  env = envWith(env, "HOME", dir);
  std::vector<double> kubectl;
  for (int i = 0; i < kubectlRuns; i++) {
    ProcessSpec k;
    k.program = "kubectl";
    k.args = {"--context", "bench-0", "get", "pods", "-A", "-o", "name"};
    k.env = env;
    auto k0 = SteadyClock::now();
    auto r = runProcess(CallContext::background().withTimeout(std::chrono::seconds(300)), k);
    if (!r || r->exitCode != 0) {
      std::fprintf(stderr, "kubectl failed\n");
      break;
    }
    kubectl.push_back(secondsSince(k0));
  }
  if (!kubectl.empty())
    std::printf("kubectl get pods -A -o name: %.3f s median of %zu\n", median(kubectl), kubectl.size());

  ProcessSpec spec;
  spec.program = self();
  spec.args = {"--client", std::to_string(runs)};
  spec.env = env;
  auto r = runProcess(CallContext::background().withTimeout(std::chrono::seconds(900)), spec);
  if (!r || r->exitCode != 0) {
    std::fprintf(stderr, "the tools failed (exit %d): %s\n", r ? r->exitCode : -1,
                 r ? r->output.c_str() : r.error().text().c_str());
    return 1;
  }
  std::printf("%s", r->output.c_str());
  return 0;
}
