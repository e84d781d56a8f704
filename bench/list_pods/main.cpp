// bench_list_pods: a full list of many pods from the fake API server, three ways.
//
//   bench_list_pods [--pods 30000] [--runs 5] [--kubectl-runs 3]
//   TW_BENCH_SPLIT=1 bench_list_pods --client KUBECONFIG   # download and parse apart
//
// Ours runs twice: writing every item as an object (a list as the page gets it), and
// handing the items' texts to a callback (as search reads a listing).
//
// Ours: a fresh client per run (TLS handshake included), the list request, simdjson
// parse, managedFields removed, each item's page-ready JSON text; it runs in a child
// process of its own so its peak memory is not mixed with the server's. kubectl:
// `kubectl get pods -A -o name`. curl: the raw download of the same list. Prints the
// medians, the ratios and our peak RSS; asserts nothing.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "platform/base/json.h"
#include "platform/base/process.h"
#include "platform/base/yaml.h"
#include "platform/kube/config.h"
#include "platform/kube/kubeconfig.h"
#include "platform/kube/rest.h"
#include "testing/fakeapi/fakeapi.h"

using namespace tw;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The child: one list, then "seconds items bytes peakKB" on standard output.
int clientMain(const std::string& kubeconfig) {
  auto t0 = Clock::now();
  auto kc = kube::loadKubeconfigFile(kubeconfig);
  if (!kc) return std::fprintf(stderr, "kubeconfig: %s\n", kc.error().text().c_str()), 1;
  auto cfg = kube::configFromKubeconfig(*kc, "");
  if (!cfg) return std::fprintf(stderr, "config: %s\n", cfg.error().text().c_str()), 1;
  auto client = kube::RestClient::create(*cfg);
  if (!client) return std::fprintf(stderr, "client: %s\n", client.error().text().c_str()), 1;
  if (getenv("TW_BENCH_SPLIT")) {
    auto r0 = Clock::now();
    auto raw = (*client)->rawGet(CallContext::background(), "/api/v1/pods");
    double dl = secondsSince(r0);
    auto p0 = Clock::now();
    auto parsed = raw ? kube::parseList(*raw) : Result<kube::ObjectList>(raw.error());
    std::fprintf(stderr, "download %.3f s, parse %.3f s (%s)\n", dl, secondsSince(p0),
                 parsed ? "ok" : parsed.error().text().c_str());
    t0 = Clock::now();
  }
  // TW_BENCH_ITEMS=1: the items go to a callback as the list reader finds them (as
  // search reads a listing), counted rather than written as objects.
  std::atomic<size_t> handed{0}, handedBytes{0};
  kube::ListOptions opts;
  if (getenv("TW_BENCH_ITEMS"))
    opts.onItems = [&](size_t, const std::vector<std::string_view>& texts) -> Status {
      size_t b = 0;
      for (auto t : texts) b += t.size();
      handed += texts.size();
      handedBytes += b;
      return Ok();
    };
  auto list = (*client)->list(CallContext::background(), {"", "v1", "pods"}, "", opts);
  if (!list) return std::fprintf(stderr, "list: %s\n", list.error().text().c_str()), 1;
  size_t bytes = handedBytes;
  for (const auto& it : list->items) bytes += it.text().size();
  if (opts.onItems) list->items.resize(handed);
  double s = secondsSince(t0);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%.6f %zu %zu %ld\n", s, list->items.size(), bytes, ru.ru_maxrss);
  return 0;
}

struct Args {
  size_t pods = 30000;
  int runs = 5;
  int kubectlRuns = 3;
};

std::string self() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "bench_list_pods";
}

Result<ProcessResult> run(const ProcessSpec& spec, std::chrono::seconds limit) {
  return runProcess(CallContext::background().withTimeout(limit), spec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--client") return clientMain(argv[2]);
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    long v = std::atol(argv[i + 1]);
    if (v < 0) v = 0;
    if (k == "--pods") a.pods = static_cast<size_t>(v);
    else if (k == "--runs") a.runs = static_cast<int>(std::max(1L, v));
    else if (k == "--kubectl-runs") a.kubectlRuns = static_cast<int>(v);
  }

  char tmpl[] = "/tmp/tw-bench-list-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::printf("starting the fake API server with %zu pods...\n", a.pods);
  auto api = fakeapi::FakeApiServer::start();
  if (!api) return std::fprintf(stderr, "fake server: %s\n", api.error().text().c_str()), 1;
  auto t0 = Clock::now();
  if (auto st = fakeapi::loadPods((*api)->cluster(), a.pods, 10); !st)
    return std::fprintf(stderr, "loading pods: %s\n", st.error().text().c_str()), 1;
  std::printf("loaded in %.1f s\n", secondsSince(t0));
  std::string kubeconfig = dir + "/config";
  if (auto st = (*api)->writeKubeconfig(kubeconfig); !st)
    return std::fprintf(stderr, "kubeconfig: %s\n", st.error().text().c_str()), 1;

  // Credential files for curl, from the kubeconfig.
  auto kcText = readFile(kubeconfig);
  auto kcJson = kcText ? parseYaml(*kcText) : Result<Json>(Error("unreadable"));
  if (!kcJson) return std::fprintf(stderr, "kubeconfig: %s\n", kcJson.error().text().c_str()), 1;
  auto field = [&](const char* section, const char* inner, const char* key) -> std::string {
    const Json& j = *kcJson;
    if (!j.contains(section) || !j[section].is_array() || j[section].empty()) return "";
    const Json& e = j[section][0][inner];
    if (!e.contains(key) || !e[key].is_string()) return "";
    auto d = base64Decode(e[key].get<std::string>());
    return d ? *d : "";
  };
  std::string ca = dir + "/ca.pem", cert = dir + "/cert.pem", key = dir + "/key.pem";
  (void)writeFileAtomic(ca, field("clusters", "cluster", "certificate-authority-data"));
  (void)writeFileAtomic(cert, field("users", "user", "client-certificate-data"));
  (void)writeFileAtomic(key, field("users", "user", "client-key-data"));

  // Ours.
  std::vector<double> ours, oursItems;
  long peakKB = 0, peakItemsKB = 0;
  size_t items = 0, itemBytes = 0;
  for (int i = 0; i < 2 * a.runs; ++i) {
    bool toCallback = i % 2 == 1;
    ProcessSpec spec;
    spec.program = self();
    spec.args = {"--client", kubeconfig};
    if (toCallback) spec.env = envWith(currentEnv(), "TW_BENCH_ITEMS", "1");
    auto r = run(spec, std::chrono::seconds(300));
    if (!r || r->exitCode != 0) {
      std::fprintf(stderr, "our list failed: %s\n", r ? r->output.c_str() : r.error().text().c_str());
      return 1;
    }
    double s = 0;
    long kb = 0;
    size_t n = 0, nBytes = 0;  // the callback sees the texts as sent (managedFields kept)
    if (std::sscanf(r->output.c_str(), "%lf %zu %zu %ld", &s, &n, &nBytes, &kb) != 4) {
      std::fprintf(stderr, "unexpected output: %s\n", r->output.c_str());
      return 1;
    }
    if (!toCallback) {
      items = n;
      itemBytes = nBytes;
    }
    (toCallback ? oursItems : ours).push_back(s);
    long& peak = toCallback ? peakItemsKB : peakKB;
    peak = std::max(peak, kb);
    std::printf("  ours run %d%s: %.3f s, %zu items, peak %ld MB\n", i / 2 + 1,
                toCallback ? " (items to a callback)" : "", s, n, kb / 1024);
  }

  // curl.
  std::vector<double> curls;
  double responseBytes = 0;
  for (int i = 0; i < a.runs; ++i) {
    ProcessSpec spec;
    spec.program = "curl";
    spec.args = {"-s", "-o", "/dev/null", "-w", "%{size_download}", "--cacert", ca, "--cert", cert,
                 "--key", key, (*api)->url() + "/api/v1/pods"};
    auto c0 = Clock::now();
    auto r = run(spec, std::chrono::seconds(300));
    double s = secondsSince(c0);
    if (!r || r->exitCode != 0) {
      std::fprintf(stderr, "curl failed: %s\n", r ? r->output.c_str() : r.error().text().c_str());
      break;
    }
    responseBytes = std::atof(r->output.c_str());
    curls.push_back(s);
    std::printf("  curl run %d: %.3f s, %.0f bytes\n", i + 1, s, responseBytes);
  }

  // kubectl.
  std::vector<double> kubectls;
  for (int i = 0; i < a.kubectlRuns; ++i) {
    ProcessSpec spec;
    spec.program = "kubectl";
    spec.args = {"get", "pods", "-A", "-o", "name", "--request-timeout=0"};
    Env env = envWith(currentEnv(), "KUBECONFIG", kubeconfig);
    env = envWith(env, "KUBECACHEDIR", dir + "/kube-cache");
    env = envWith(env, "HOME", dir);
    spec.env = env;
    spec.maxOutput = 256 << 20;
    auto k0 = Clock::now();
    auto r = run(spec, std::chrono::seconds(600));
    double s = secondsSince(k0);
    if (!r || r->exitCode != 0) {
      std::fprintf(stderr, "kubectl failed: %s\n",
                   r ? r->output.substr(0, 500).c_str() : r.error().text().c_str());
      break;
    }
    kubectls.push_back(s);
    std::printf("  kubectl run %d: %.3f s\n", i + 1, s);
  }

  double mo = median(ours), mc = median(curls), mk = median(kubectls);
  double mb = responseBytes / 1e6;
  std::printf("\nlist of %zu pods (response %.1f MB, items' text %.1f MB)\n", items, mb, itemBytes / 1e6);
  std::printf("ours     median %.3f s\n", mo);
  std::printf("ours, items to a callback: median %.3f s, peak RSS %.1f MB\n", median(oursItems),
              peakItemsKB / 1024.0);
  std::printf("curl     median %.3f s\n", mc);
  if (!kubectls.empty()) std::printf("kubectl  median %.3f s\n", mk);
  if (mk > 0) std::printf("ours / kubectl = 1/%.1f\n", mk / mo);
  if (mc > 0) std::printf("ours / curl    = %.1f x\n", mo / mc);
  std::printf("our peak RSS %.1f MB", peakKB / 1024.0);
  if (mb > 0) std::printf(" = %.2f x the response", (peakKB * 1024.0) / responseBytes);
  std::printf("\n");
  return 0;
}
