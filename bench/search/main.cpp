// bench_search: "web" searched across 5 fake clusters of 30,000 pods each (with their
// deployments, services and config maps), cold and from the cache.
//
//   bench_search [--clusters 5] [--pods 30000] [--warm-runs 5]
//
// The servers run in this process; the search runs in a child of its own so its
// resident memory is not mixed with theirs. Prints the time to the first batch in the
// page channel, the time to the last, the cached runs, and the cache's size beside the
// JSON text of what it listed; asserts nothing.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/clusters.h"
#include "core/connections.h"
#include "core/kube.h"
#include "core/search.h"
#include "platform/base/files.h"
#include "platform/base/process.h"
#include "testing/fakeapi/fakeapi.h"

using namespace tw;
using SteadyClock = std::chrono::steady_clock;

namespace {

double secondsSince(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

// Heap bytes in use (small blocks and mapped ones).
size_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// CPU seconds (user and system) of this process so far.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long residentKB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string self() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "bench_search";
}

// One search through the page's streaming method; times of the first and last batch.
struct Run {
  double first = -1, last = 0;
  size_t hits = 0, batches = 0;
};

Run searchOnce(Kube& kube, const std::string& text) {
  Run r;
  auto ch = std::make_shared<Channel<std::vector<SearchHit>>>(256);
  auto ctx = CallContext::background();
  auto t0 = SteadyClock::now();
  std::thread reader([&] {
    while (auto batch = ch->recv()) {
      if (r.first < 0) r.first = secondsSince(t0);
      r.hits += batch->size();
      r.batches++;
    }
  });
  SearchQuery q;
  q.text = text;
  (void)kube.Search(ctx, q, ch);
  r.last = secondsSince(t0);
  ch->close();
  reader.join();
  return r;
}

int clientMain(int warmRuns) {
  char tmpl[] = "/tmp/tw-bench-search-client-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  Clusters clusters(dir + "/data");
  if (auto st = clusters.init(); !st) return std::fprintf(stderr, "init: %s\n", st.error().text().c_str()), 1;
  auto& conns = Connections::install(clusters);
  Kube kube(clusters, conns);
  // Connections are built before the clock starts (as the page has them by then).
  auto listed = clusters.List(CallContext::background());
  if (!listed) return std::fprintf(stderr, "list: %s\n", listed.error().text().c_str()), 1;
  for (const auto& c : listed->clusters) (void)conns.conn(c.id);
  malloc_trim(0);
  long before = residentKB();
  // With TW_BENCH_WARMUP=1 every cluster's pods are listed once first (and dropped), so
  // what the client and the allocator keep after one big list is in the baseline.
  if (getenv("TW_BENCH_WARMUP")) {
    for (const auto& c : listed->clusters)
      if (auto conn = conns.conn(c.id))
        (void)(*conn)->dyn->list(CallContext::background(), {"", "v1", "pods"}, "", {});
    malloc_trim(0);
    before = residentKB();
  }
  size_t heapBefore = heapInUse();

  double cpu0 = cpuSeconds();
  Run cold = searchOnce(kube, "web");
  double coldCPU = cpuSeconds() - cpu0;
  malloc_trim(0);
  long after = residentKB();
  size_t heapAfter = heapInUse();
  std::vector<double> warm;
  for (int i = 0; i < warmRuns; i++) warm.push_back(searchOnce(kube, "web").last);
  Run refined = searchOnce(kube, "web ns:bench-3");

  // The JSON text of what the cache holds (listed again, outside the timings).
  size_t textBytes = 0, objects = 0;
  for (const auto& c : listed->clusters) {
    auto conn = conns.conn(c.id);
    if (!conn) continue;
    auto l = (*conn)->dyn->list(CallContext::background(), {"", "v1", "pods"}, "", {});
    if (!l) continue;
    objects += l->items.size();
    for (const auto& o : l->items) textBytes += o.text().size();
  }
  std::sort(warm.begin(), warm.end());
  std::printf("%.6f %.6f %zu %zu %.6f %.6f %.6f %ld %ld %zu %zu %zu %zu %.6f\n", cold.first, cold.last, cold.hits,
              cold.batches, warm.empty() ? 0 : warm.front(), warm.empty() ? 0 : warm.back(), refined.last,
              before, after, searchCache().bytes(), textBytes, objects,
              heapAfter > heapBefore ? heapAfter - heapBefore : size_t(0), coldCPU);
  return 0;
}

std::vector<std::string> named(const std::string& kind, const std::string& apiVersion, size_t n,
                               size_t namespaces, const std::string& body) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    std::string ns = "bench-" + std::to_string(i % namespaces);
    std::string name = "web-" + std::to_string(i);
    out.push_back(R"({"apiVersion":")" + apiVersion + R"(","kind":")" + kind + R"(","metadata":{"name":")" + name +
                  R"(","namespace":")" + ns + R"(","uid":"u-)" + kind + std::to_string(i) +
                  R"(","resourceVersion":")" + std::to_string(900000 + i) +
                  R"(","labels":{"app":"web","tier":"front"}},)" + body + "}");
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  size_t nClusters = 5, pods = 30000;
  int warmRuns = 5;
  if (argc == 3 && std::string(argv[1]) == "--client") return clientMain(std::atoi(argv[2]));
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    long v = std::max(0L, std::atol(argv[i + 1]));
    if (k == "--clusters") nClusters = static_cast<size_t>(std::max(1L, v));
    else if (k == "--pods") pods = static_cast<size_t>(v);
    else if (k == "--warm-runs") warmRuns = static_cast<int>(v);
  }
  char tmpl[] = "/tmp/tw-bench-search-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::vector<std::unique_ptr<fakeapi::FakeApiServer>> apis;
  std::string kubeconfigs;
  auto t0 = SteadyClock::now();
  size_t workloads = pods / 10;
  std::string deploySpec = R"("spec":{"replicas":10,"selector":{"matchLabels":{"app":"web"}},"template":{"metadata":{"labels":{"app":"web"}},"spec":{"containers":[{"name":"web","image":"registry.example/web:1.4.2"}]}}})";
  std::string svcSpec = R"("spec":{"selector":{"app":"web"},"ports":[{"port":80,"targetPort":8080}]})";
  std::string cmData = R"("data":{"config.yaml":"listen: 8080\nlog: info\n"})";
  for (size_t i = 0; i < nClusters; i++) {
    auto api = fakeapi::FakeApiServer::start();
    if (!api) return std::fprintf(stderr, "fake server: %s\n", api.error().text().c_str()), 1;
    auto& c = (*api)->cluster();
    if (auto st = fakeapi::loadPods(c, pods, 10); !st)
      return std::fprintf(stderr, "pods: %s\n", st.error().text().c_str()), 1;
    (void)c.load({"apps", "v1", "deployments"}, named("Deployment", "apps/v1", workloads, 10, deploySpec));
    (void)c.load({"", "v1", "services"}, named("Service", "v1", workloads, 10, svcSpec));
    (void)c.load({"", "v1", "configmaps"}, named("ConfigMap", "v1", workloads, 10, cmData));
    std::string path = dir + "/c" + std::to_string(i) + ".yaml";
    fakeapi::KubeconfigOptions o;
    o.context = "bench-" + std::to_string(i);
    if (auto st = (*api)->writeKubeconfig(path, o); !st) return 1;
    kubeconfigs += (kubeconfigs.empty() ? "" : ":") + path;
    apis.push_back(std::move(*api));
  }
  std::printf("%zu clusters of %zu pods (+%zu deployments, services, config maps each) loaded in %.1f s\n",
              nClusters, pods, workloads, secondsSince(t0));

  ProcessSpec spec;
  spec.program = self();
  spec.args = {"--client", std::to_string(warmRuns)};
  Env env = envWith(currentEnv(), "KUBECONFIG", kubeconfigs);
  env = envWith(env, "HOME", dir);
  spec.env = env;
  double serverCPU0 = cpuSeconds();
  auto r = runProcess(CallContext::background().withTimeout(std::chrono::seconds(600)), spec);
  if (!r || r->exitCode != 0) {
    std::fprintf(stderr, "search failed (exit %d, signal %d): %s\n", r ? r->exitCode : -1, r ? r->signal : 0,
                 r ? r->output.c_str() : r.error().text().c_str());
    return 1;
  }
  // The servers' share of the whole client run: every listing, warm ones too.
  double serverCPU = cpuSeconds() - serverCPU0;
  double first, last, warmMin, warmMax, refined, coldCPU;
  size_t hits, batches, cacheBytes, textBytes, objects, heapGrowth;
  long before, after;
  if (std::sscanf(r->output.c_str(), "%lf %lf %zu %zu %lf %lf %lf %ld %ld %zu %zu %zu %zu %lf", &first, &last, &hits,
                  &batches, &warmMin, &warmMax, &refined, &before, &after, &cacheBytes, &textBytes,
                  &objects, &heapGrowth, &coldCPU) != 14) {
    std::fprintf(stderr, "unexpected output: %s\n", r->output.c_str());
    return 1;
  }
  double text = static_cast<double>(textBytes);
  std::printf("cold: first hits in the page channel after %.3f s, all %zu hits (%zu batches) after %.3f s\n",
              first, hits, batches, last);
  std::printf("cold: the search used %.2f CPU s; the servers used %.2f CPU s over the whole client run "
              "(the cold search's listings, every cluster's pods listed again for their size, and a warm-up's)\n",
              coldCPU, serverCPU);
  std::printf("from the cache: %.1f–%.1f ms (%d runs); refined query \"web ns:bench-3\" %.1f ms\n",
              warmMin * 1000, warmMax * 1000, warmRuns, refined * 1000);
  std::printf("cache: %zu objects, %.1f MB held (%.3f× the %.1f MB of listed JSON text); heap in use grew %.1f MB (%.3f×); "
              "resident set grew %.1f MB (%.3f×)%s\n",
              objects, cacheBytes / 1e6, cacheBytes / text, text / 1e6, heapGrowth / 1e6, heapGrowth / text,
              (after - before) / 1024.0, (after - before) * 1024.0 / text,
              getenv("TW_BENCH_WARMUP") ? " after a warm-up list" : "");
  return 0;
}
