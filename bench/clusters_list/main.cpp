// List of the cluster registry over 50 added kubeconfig files of 20 contexts each:
// the listing runs on every page refresh, so its time per call is what matters.
//
//   bench_clusters_list [calls]
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clusters.h"
#include "platform/base/files.h"

using namespace tw;
using Steady = std::chrono::steady_clock;

namespace {

// Together with kContexts this gives 1000 contexts spread over 50 files.
constexpr int kFiles = 50;
constexpr int kContexts = 20;

// The cluster, user and context names are the same in every file; only the server host carries the
// file number. Each name therefore occurs 50 times across the registry, and the files are nearly
// equal in size.
std::string kubeconfig(int file) {
  std::string s = "apiVersion: v1\nkind: Config\ncurrent-context: ctx-0\nclusters:\n";
  for (int i = 0; i < kContexts; ++i)
    s += "- name: cluster-" + std::to_string(i) + "\n  cluster:\n    server: https://f" +
         std::to_string(file) + "-c" + std::to_string(i) +
         ".example.com:6443\n    certificate-authority-data: LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSUJmYWtlCi0tLS0tRU5EIENFUlRJRklDQVRFLS0tLS0K\n";
  s += "users:\n";
  for (int i = 0; i < kContexts; ++i)
    s += "- name: user-" + std::to_string(i) + "\n  user:\n    token: eyJhbGciOiJSUzI1NiIsImtpZCI6ImJlbmNoIn0.payload-" +
         std::to_string(i) + ".signature\n";
  s += "contexts:\n";
  for (int i = 0; i < kContexts; ++i)
    s += "- name: ctx-" + std::to_string(i) + "\n  context:\n    cluster: cluster-" + std::to_string(i) +
         "\n    user: user-" + std::to_string(i) + "\n    namespace: team-" + std::to_string(i) + "\n";
  return s;
}

// Needs at least one sample, since it indexes without a check. Both call counts in main are held
// to 1 or more for this reason. An even count gives the upper middle value.
double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The thread's own processor time: steadier than wall time on a busy machine.
double cpuMs() {
  timespec ts{};
  // This clock counts the calling thread alone, so work done on another thread would show in the
  // wall time but not here.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  // Zero, negative or non-numeric input becomes 1, so each loop below runs at least once.
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  char tmpl[] = "/tmp/tw-bench-clusters-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string home = root + "/home";
  // The home has a .kube directory without a config file, and KUBECONFIG is unset below, so the
  // user's own clusters stay out of the list and the count depends on the added files.
  std::filesystem::create_directories(home + "/.kube");
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("KUBECONFIG");

  auto ctx = CallContext::background();
  size_t bytes = 0;
  std::vector<std::string> paths;
  for (int f = 0; f < kFiles; ++f) {
    std::string p = home + "/kubeconfig-" + std::to_string(f) + ".yaml";
    std::string text = kubeconfig(f);
    bytes += text.size();
    if (!writeFileAtomic(p, text).ok()) return 1;
    paths.push_back(p);
  }

  // The data directory is shared with the registries of the second loop, which learn about the
  // added files from what this one has stored there. All files must therefore be added before
  // either loop starts.
  Clusters clusters(root + "/data");
  if (auto st = clusters.init(); !st) {
    std::fprintf(stderr, "init: %s\n", st.error().text().c_str());
    return 1;
  }
  for (const auto& p : paths)
    if (auto r = clusters.AddFile(ctx, p); !r) {
      std::fprintf(stderr, "add: %s\n", r.error().text().c_str());
      return 1;
    }

  // Unchanged files (the usual page refresh).
  std::vector<double> warm, warmCpu;
  size_t listed = 0;
  // One registry serves all these calls, so anything it keeps from one listing can help the next.
  for (int i = 0; i < calls; ++i) {
    auto t = Steady::now();
    // The processor clock starts after the wall clock and is read before it at the end, so its
    // interval lies inside the wall interval.
    double c = cpuMs();
    auto l = clusters.List(ctx);
    warmCpu.push_back(cpuMs() - c);
    warm.push_back(ms(Steady::now() - t));
    listed = l->clusters.size();
  }

  // Every file re-read and parsed (a fresh registry per call).
  std::vector<double> cold, coldCpu;
  // A tenth of the calls, because each one parses all 50 files: 200 calls give 20 here, and fewer
  // than 20 give 1.
  const int coldCalls = std::max(1, calls / 10);
  for (int i = 0; i < coldCalls; ++i) {
    // Building and initialising the registry happens before the clocks start, so only List is
    // timed.
    Clusters fresh(root + "/data");
    (void)fresh.init();
    auto t = Steady::now();
    double c = cpuMs();
    auto l = fresh.List(ctx);
    coldCpu.push_back(cpuMs() - c);
    cold.push_back(ms(Steady::now() - t));
  }

  std::printf("clusters_list: %d files x %d contexts (%zu clusters, %.0f KB of kubeconfig)\n", kFiles,
              kContexts, listed, bytes / 1024.0);
  std::printf("  List, files unchanged: median %.3f ms per call, %.3f ms processor time (%d calls)\n",
              medianMs(warm), medianMs(warmCpu), calls);
  std::printf("  List, every file parsed: median %.3f ms per call, %.3f ms processor time (%d calls)\n",
              medianMs(cold), medianMs(coldCpu), coldCalls);
  std::filesystem::remove_all(root);
  return 0;
}
