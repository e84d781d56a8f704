// bench_stackjobs: the work of stack jobs on the fake API server.
//
//   bench_stackjobs [--objects 2000] [--decode-mb 60] [--lines 200000] [--only 3]
//
// 1. applyManifest of `objects` objects of eight kinds (5 CustomResourceDefinitions
//    among them, and custom resources of the first) at the connection's rate limit (50/s
//    after a burst of 100), against what that limit allows for the requests it sent.
// 2. The same with the limit lifted, on a fresh server, beside `kubectl apply
//    --server-side` of the same file on another fresh server (both with the
//    definitions served beforehand: kubectl cannot map a kind it has not seen).
// 3. decodeManifest of a manifest of about `decode-mb` MB.
// 4. A followed job whose helm prints `lines` lines at about 20,000 a second: the CPU
//    this process spent (the follower, the log, the reader) per second of the run.
// --only runs one of them (several times if given again). Prints figures; asserts nothing.
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clusters.h"
#include "core/connections.h"
#include "core/kube.h"
#include "platform/kube/config.h"
#include "platform/kube/discovery.h"
#include "platform/kube/kubeconfig.h"
#include "platform/kube/rest.h"
#include "stacks/stacks.h"
#include "testing/fakeapi/fakeapi.h"

using namespace tw;
using Steady = std::chrono::steady_clock;

namespace {

double secs(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Seconds to write one byte into every page of `bytes` of fresh memory, on `threads`.
double firstTouch(size_t bytes, int threads) {
  void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return 0;
  char* p = static_cast<char*>(m);
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE)), per = bytes / static_cast<size_t>(threads);
  auto t = Steady::now();
  std::vector<std::thread> ts;
  for (int k = 0; k < threads; ++k)
    ts.emplace_back([=] {
      for (size_t i = static_cast<size_t>(k) * per; i < static_cast<size_t>(k + 1) * per; i += page) p[i] = 1;
    });
  for (auto& x : ts) x.join();
  double s = secs(Steady::now() - t);
  ::munmap(m, bytes);
  return s;
}

// The machine's load over the last minute, for reading the figures.
std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one;
  f >> one;
  return one.empty() ? "unknown" : one;
}

std::string crd(int i) {
  std::string n = std::to_string(i);
  return "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n  name: widget" + n +
         "s.bench.example.com\nspec:\n  group: bench.example.com\n  scope: Namespaced\n  names:\n    plural: widget" + n +
         "s\n    singular: widget" + n + "\n    kind: Widget" + n +
         "\n  versions:\n  - name: v1\n    served: true\n    storage: true\n    schema:\n      openAPIV3Schema:\n"
         "        type: object\n        x-kubernetes-preserve-unknown-fields: true\n";
}

std::string object(int i) {
  std::string n = "o" + std::to_string(i);
  switch (i % 7) {
    case 0:
      return "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + n + "\ndata:\n  config.yaml: |\n    level: info\n"
             "    port: 8080\n";
    case 1:
      return "apiVersion: v1\nkind: Secret\nmetadata:\n  name: " + n + "\ntype: Opaque\nstringData:\n  password: s3cret\n";
    case 2:
      return "apiVersion: v1\nkind: Service\nmetadata:\n  name: " + n + "\nspec:\n  selector:\n    app: " + n +
             "\n  ports:\n  - port: 80\n    targetPort: 8080\n";
    case 3:
      return "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: " + n + "\n  labels:\n    app: " + n +
             "\nspec:\n  replicas: 2\n  selector:\n    matchLabels:\n      app: " + n +
             "\n  template:\n    metadata:\n      labels:\n        app: " + n +
             "\n    spec:\n      containers:\n      - name: web\n        image: registry.example.com/web:1.2.3\n"
             "        ports:\n        - containerPort: 8080\n        resources:\n          limits:\n            cpu: 500m\n"
             "            memory: 256Mi\n";
    case 4:
      return "apiVersion: v1\nkind: ServiceAccount\nmetadata:\n  name: " + n + "\n";
    case 5:
      return "apiVersion: rbac.authorization.k8s.io/v1\nkind: Role\nmetadata:\n  name: " + n +
             "\nrules:\n- apiGroups: [\"\"]\n  resources: [pods]\n  verbs: [get, list]\n";
    default:
      return "apiVersion: bench.example.com/v1\nkind: Widget0\nmetadata:\n  name: " + n + "\nspec:\n  size: 3\n";
  }
}

std::string manifest(int objects) {
  std::string m;
  // The definitions come late in the text: decoding puts them first.
  for (int i = 0; i < objects - 5; ++i) m += "---\n" + object(i);
  for (int i = 0; i < 5; ++i) m += "---\n" + crd(i);
  return m;
}

struct Fake {
  std::unique_ptr<fakeapi::FakeApiServer> api;
  std::string kubeconfig;
};

Fake fake(const std::string& dir, const std::string& name) {
  Fake f;
  auto api = fakeapi::FakeApiServer::start();
  if (!api) {
    std::fprintf(stderr, "fake: %s\n", api.error().text().c_str());
    std::exit(1);
  }
  f.api = std::move(*api);
  (void)f.api->cluster().create({"", "v1", "namespaces"}, "", Json{{"metadata", {{"name", "bench"}}}});
  f.kubeconfig = dir + "/" + name;
  (void)f.api->writeKubeconfig(f.kubeconfig);
  return f;
}

ConnPtr connect(const Fake& f, double qps, int burst) {
  auto kc = kube::parseKubeconfig(*f.api->kubeconfig());
  auto cfg = kube::configFromKubeconfig(*kc, "");
  cfg->qps = qps;
  cfg->burst = burst;
  auto client = kube::RestClient::create(*cfg);
  auto c = std::make_shared<Conn>();
  c->cluster.id = "bench";
  c->cluster.context = "fake";
  c->cfg = *cfg;
  c->cs = *client;
  c->dyn = *client;
  c->disc = std::make_shared<kube::CachedDiscovery>(*client);
  c->mapper = std::make_shared<kube::RESTMapper>(c->disc);
  c->src.files = {f.kubeconfig};
  return c;
}

struct ApplyRun {
  double seconds = 0;
  size_t applied = 0, requests = 0;
  std::string error;
};

ApplyRun applyOnce(Stacks& stacks, const Fake& f, const ConnPtr& c, const std::string& text) {
  auto job = stacks.newJob("bench", "bench", "install", "bench-" + std::to_string(std::rand()), "Bench", {});
  f.api->clearRequests();
  std::vector<ObjectRef> applied;
  auto t = Steady::now();
  Status s = stacks.applyManifest(job->ctx, job->job, *c, text, "bench", "bench", false, std::chrono::minutes(15), applied);
  ApplyRun r;
  r.seconds = secs(Steady::now() - t);
  r.applied = applied.size();
  r.requests = f.api->requests().size();
  if (!s) r.error = s.error().text();
  stacks.finish(job->job, s);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int objects = 2000, decodeMB = 60, lines = 200000;
  std::vector<int> only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--objects")) objects = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--decode-mb")) decodeMB = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--lines")) lines = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--only")) only.push_back(std::atoi(argv[i + 1]));
  }
  if (only.empty()) only = {1, 2, 3, 4};
  auto times = [&](int part) { return std::count(only.begin(), only.end(), part); };
  char tmpl[] = "/tmp/bench-stackjobs-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("HOME", dir.c_str(), 1);
  ::unsetenv("KUBECONFIG");
  Clusters clusters(dir + "/data");
  Kube kube(clusters, Connections::install(clusters));
  Stacks stacks(kube);
  const std::string text = manifest(objects);

  // 1. At the rate limit.
  for (long n = times(1); n > 0; --n) {
    Fake f = fake(dir, "limited");
    auto r = applyOnce(stacks, f, connect(f, 50, 100), text);
    double allowed = r.requests > 100 ? (r.requests - 100) / 50.0 : 0;
    std::printf("applyManifest at 50/s after 100: %zu objects, %zu requests in %.2f s; the limit allows %.2f s "
                "(%.1f%% over)%s%s\n",
                r.applied, r.requests, r.seconds, allowed, allowed > 0 ? (r.seconds / allowed - 1) * 100 : 0.0,
                r.error.empty() ? "" : "; error: ", r.error.c_str());
  }

  // 2. Limit lifted, beside kubectl. kubectl maps every object before it sends any, so
  // on both servers the definitions are served before the timed apply.
  auto withDefinitions = [&](const Fake& f) {
    for (int i = 0; i < 5; ++i) {
      auto d = decodeManifest(crd(i));
      (void)f.api->cluster().create({"apiextensions.k8s.io", "v1", "customresourcedefinitions"}, "", *(*d)[0].toJson());
    }
  };
  for (long n = times(2); n > 0; --n) {
    Fake f = fake(dir, "lifted");
    withDefinitions(f);
    auto r = applyOnce(stacks, f, connect(f, 0, 0), text);
    std::printf("applyManifest without a limit: %zu objects, %zu requests in %.2f s: %.0f objects/s%s%s\n", r.applied,
                r.requests, r.seconds, r.applied / r.seconds, r.error.empty() ? "" : "; error: ", r.error.c_str());
    Fake k = fake(dir, "kubectl");
    withDefinitions(k);
    std::ofstream(dir + "/m.yaml") << text;
    auto t = Steady::now();
    std::string cmd = "env KUBECONFIG=" + k.kubeconfig + " kubectl apply --server-side --force-conflicts "
                      "--field-manager=tarnwick -n bench -f " + dir + "/m.yaml > " + dir + "/kubectl.out 2>&1";
    int rc = std::system(cmd.c_str());
    double ks = secs(Steady::now() - t);
    std::printf("kubectl apply --server-side of the same file: %.2f s: %.0f objects/s (exit %d); ours is %.1fx\n", ks,
                objects / ks, rc, ks / r.seconds);
  }

  // 3. Decoding.
  for (long n = times(3); n > 0; --n) {
    std::string big;
    for (int i = 0; big.size() < size_t(decodeMB) * 1000000; ++i) big += "---\n" + object(i);
    size_t heap0 = ::mallinfo2().uordblks;
    double cpu0 = cpuSeconds();
    auto t = Steady::now();
    auto d = decodeManifest(big);
    double s = secs(Steady::now() - t), cpu = cpuSeconds() - cpu0;
    size_t held = ::mallinfo2().uordblks - heap0;
    std::printf("decodeManifest of %.1f MB: %zu objects in %.2f s (%.0f MB/s), %.2f s of CPU; load average %s\n",
                big.size() / 1e6, d ? d->size() : 0, s, big.size() / 1e6 / s, cpu, loadAverage().c_str());
    // The objects' memory is new to the process, and on some virtual machines the
    // first touch of a page costs more than the parsing.
    std::printf("  the objects hold %.0f MB; first touch of as much fresh memory on 4 threads: %.2f s\n", held / 1e6,
                firstTouch(held, 4));
  }

  // 4. A followed job with a talkative helm.
  for (long n = times(4); n > 0; --n) {
    std::string bin = dir + "/bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin + "/helm") << "#!/bin/sh\n"
                                    "awk -v n=" << lines << " 'BEGIN { for (i = 1; i <= n; i++) {"
                                    " printf \"upgrade.go:%d: [debug] waiting for deployment web-%d to be ready\\n\", i, i;"
                                    " if (i % 1000 == 0) { fflush(); system(\"sleep 0.05\") } } }'\n";
    std::filesystem::permissions(bin + "/helm", std::filesystem::perms::owner_all);
    ::setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
    Fake f = fake(dir, "helm");
    auto c = connect(f, 50, 100);
    auto job = stacks.newJob("bench", "bench", "install", "helm", "Helm", {{"web", "Web", "running", ""}});
    auto ch = std::make_shared<Channel<StackJob>>(4);
    size_t copies = 0;
    std::thread page([&] {
      while (auto v = ch->recv(CallContext::background())) ++copies;
    });
    std::thread follower([&] { (void)stacks.Follow(CallContext::background(), job->id, ch); });
    double cpu0 = cpuSeconds();
    auto t = Steady::now();
    Status s = stacks.helmRun(job->ctx, job->job, *c, {"upgrade", "--install", "web", "chart"});
    stacks.finish(job->job, s);
    follower.join();
    double wall = secs(Steady::now() - t), cpu = cpuSeconds() - cpu0;
    ch->close();
    page.join();
    std::printf("followed helm run of %d lines: %.2f s, %zu copies to the page, %.3f s of CPU here: %.1f%% of one core "
                "(%.2f us a line)%s%s\n",
                lines, wall, copies, cpu, cpu / wall * 100, cpu / lines * 1e6, s ? "" : "; error: ",
                s ? "" : s.error().text().c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
