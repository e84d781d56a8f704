// bench_helm: Helm release listing and one release's detail, read from storage Secrets
// served by the fake API server.
//
//   bench_helm [--releases 500] [--revisions 10] [--runs 5]
//
// The cluster holds releases × revisions Secrets of type helm.sh/release.v1, each with a
// gzipped record of a typical chart (templates, default values, user values, a rendered
// manifest of several documents, a packaged file), double base64 as Helm stores it. Timed: helmReleases
// of all namespaces (one list of every storage Secret, the newest of each release
// decoded) and helmRelease of one release (its revisions listed and all decoded), each
// through a fresh REST client. Prints medians; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/encoding.h"
#include "platform/kube/config.h"
#include "platform/kube/kubeconfig.h"
#include "platform/kube/rest.h"
#include "safety/helm_store.h"
#include "testing/fakeapi/fakeapi.h"

using namespace tw;
using Clock = std::chrono::steady_clock;

namespace {

// Averages the two middle samples when the count is even: 1, 2, 3 and 9 give 2.5. No samples give
// 0, which covers a run count of zero.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Every document has the same body whatever its kind, so the text is a realistic size but not a
// valid set of objects. The name and the revision go into each document, so manifests differ
// between releases and between revisions.
std::string manifestOf(const std::string& name, int rev) {
  std::string m;
  for (const char* kind : {"ServiceAccount", "ConfigMap", "Service", "Deployment", "Ingress", "HorizontalPodAutoscaler"}) {
    m += "---\n# Source: webapp/templates/" + std::string(kind) + ".yaml\napiVersion: v1\nkind: " + kind +
         "\nmetadata:\n  name: " + name + "\n  labels:\n    app.kubernetes.io/name: webapp\n"
         "    app.kubernetes.io/instance: " + name + "\n    helm.sh/chart: webapp-1.4." + std::to_string(rev) +
         "\n    app.kubernetes.io/managed-by: Helm\nspec:\n  replicas: 3\n  template:\n    spec:\n      containers:\n"
         "      - name: web\n        image: registry.example.com/shop/" + name + ":" + std::to_string(rev) +
         "\n        ports:\n        - containerPort: 8080\n        resources:\n          limits:\n            cpu: 500m\n"
         "            memory: 256Mi\n        readinessProbe:\n          httpGet:\n            path: /healthz\n"
         "            port: 8080\n";
  }
  return m;
}

// Returns the release record as plain JSON text; the caller compresses and encodes it. Nothing in
// it depends on the clock or on a random source, so the same name, namespace and revision give the
// same record within a build.
std::string recordOf(const std::string& name, const std::string& ns, int rev) {
  Json templates = Json::array();
  for (int t = 0; t < 8; t++) {
    std::string body;
    // Each of the 8 templates has 40 conditional blocks. The key number t * 40 + l never repeats
    // within a record: block 5 of template 2 is key85, and the last one is key319.
    for (int l = 0; l < 40; l++)
      body += "{{- if .Values.feature" + std::to_string(l) + " }}\n  key" + std::to_string(t * 40 + l) +
              ": {{ .Values.setting" + std::to_string(l) + " | quote }}\n{{- end }}\n";
    templates.push_back({{"name", "templates/t" + std::to_string(t) + ".yaml"}, {"data", base64Encode(body)}});
  }
  // A packaged file (a dashboard, a CRD) of text that compresses as real text does.
  std::string file;
  // The seed mixes the name with the revision, so records get different file text while repeated
  // runs get the same. std::hash is up to the standard library, so another library may give other
  // text and slightly different compressed sizes.
  uint64_t x = std::hash<std::string>{}(name) ^ uint64_t(rev) * 0x9E3779B97F4A7C15ull;
  static const char* words[] = {"metric", "panel", "series", "request", "latency", "p99", "error", "rate", "pod",
                                "node", "title", "query", "sum", "by", "job", "instance", "le", "bucket"};
  while (file.size() < 9000) {
    // One xorshift step per word. The value then makes three choices: the word itself, a line
    // break in about one case of seven, and an extra number in about one of five. Repeated words
    // compress well and the numbers do not, which keeps the ratio believable.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    file += words[x % 18];
    file += (x >> 8) % 7 == 0 ? "\n" : " ";
    if ((x >> 16) % 5 == 0) file += std::to_string(x % 100000) + " ";
  }
  Json files = Json::array({{{"name", "dashboards/shop.json"}, {"data", base64Encode(file)}}});
  Json values = Json::object();
  // The templates refer to setting0 to setting39; the other 20 values only add size to the chart's
  // defaults.
  for (int i = 0; i < 60; i++) values["setting" + std::to_string(i)] = "default-" + std::to_string(i);
  // The day of last_deployed is rev % 9 + 1, which stays a single digit after the fixed zero:
  // revision 8 gives 09, revision 9 gives 01 and revision 10 gives 02.
  Json r = {{"name", name},
            {"namespace", ns},
            {"version", rev},
            {"info",
             {{"first_deployed", "2026-11-01T10:00:00.123456789Z"},
              {"last_deployed", "2026-12-0" + std::to_string(rev % 9 + 1) + "T10:00:00.123456789Z"},
              {"status", rev == 10 ? "deployed" : "superseded"},
              {"description", rev == 1 ? "Install complete" : "Upgrade complete"},
              {"notes", "Open https://" + name + ".example.com/ to reach the shop.\n"}}},
            {"chart",
             {{"metadata", {{"name", "webapp"}, {"version", "1.4." + std::to_string(rev)}, {"appVersion", "2.0"}}},
              {"templates", templates},
              {"files", files},
              {"values", values}}},
            {"config", {{"replicas", 3}, {"image", {{"tag", std::to_string(rev)}}}}},
            {"manifest", manifestOf(name, rev)}};
  return r.dump();
}

}  // namespace

int main(int argc, char** argv) {
  int releases = 500, revisions = 10, runs = 5;
  // Arguments are read as pairs of flag and value, so a flag without a value at the end is ignored
  // and an unknown pair is skipped.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--releases")) releases = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--revisions")) revisions = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
  }
  auto api = fakeapi::FakeApiServer::start();
  if (!api) return std::fprintf(stderr, "fake server: %s\n", api.error().text().c_str()), 1;
  auto& cluster = (*api)->cluster();
  // Releases are dealt out over the namespaces in turn: app-7 and app-27 both land in shop-7. With
  // 500 releases each namespace holds 25.
  const int namespaces = 20;
  for (int n = 0; n < namespaces; n++)
    (void)cluster.create({"", "v1", "namespaces"}, "", Json{{"metadata", {{"name", "shop-" + std::to_string(n)}}}});
  size_t bytes = 0;
  for (int r = 0; r < releases; r++) {
    std::string ns = "shop-" + std::to_string(r % namespaces), name = "app-" + std::to_string(r);
    for (int v = 1; v <= revisions; v++) {
      // This base64 layer belongs to Helm's own storage format. The second one, added where the
      // Secret is put together, is what Kubernetes requires of every value under data. A reader
      // has to undo both before it can unzip.
      std::string payload = base64Encode(gzipCompress(recordOf(name, ns, v)));
      // The labels repeat the owner, name, version and status outside the payload, so Secrets can
      // be selected and ordered without decoding a record. Versions start at 1, and only the
      // highest one is labelled deployed.
      Json s = {{"apiVersion", "v1"},
                {"kind", "Secret"},
                {"type", "helm.sh/release.v1"},
                {"metadata",
                 {{"name", "sh.helm.release.v1." + name + ".v" + std::to_string(v)},
                  {"namespace", ns},
                  {"labels",
                   {{"owner", "helm"}, {"name", name}, {"version", std::to_string(v)},
                    {"status", v == revisions ? "deployed" : "superseded"}, {"modifiedAt", "1797364800"}}}}},
                {"data", {{"release", base64Encode(payload)}}}};
      // Counts the whole Secret as JSON, metadata included, and not just the payload, so the
      // printed size is close to what a list has to transfer.
      bytes += s.dump().size();
      auto st = cluster.create({"", "v1", "secrets"}, ns, s);
      if (!st) return std::fprintf(stderr, "create: %s\n", st.error().text().c_str()), 1;
    }
  }
  std::printf("storage: %d releases x %d revisions = %d Secrets, %.1f MB (%.1f KB each)\n", releases, revisions,
              releases * revisions, bytes / 1e6, bytes / 1024.0 / (releases * revisions));
  auto kcText = (*api)->kubeconfig();
  if (!kcText) return 1;
  auto kc = kube::parseKubeconfig(*kcText);
  if (!kc) return std::fprintf(stderr, "kubeconfig: %s\n", kc.error().text().c_str()), 1;
  // The configuration is made once and reused; each timed call builds its own client from it.
  auto cfg = kube::configFromKubeconfig(*kc, "");
  if (!cfg) return std::fprintf(stderr, "config: %s\n", cfg.error().text().c_str()), 1;
  std::vector<double> list, one;
  size_t listed = 0, history = 0;
  for (int i = 0; i < runs; i++) {
    auto t0 = Clock::now();
    // The client is created after the clock starts, so the cost of a new client and its first
    // connection is part of the result.
    auto client = kube::RestClient::create(*cfg);
    if (!client) return 1;
    // With this variable set, the plain list is timed alone and printed to stderr, which shows how
    // much of the total is transfer and parsing. The clock then starts again, so the release
    // timing leaves out that list and the client's creation, and runs on a client already in use.
    // Compare such figures only with others taken the same way.
    if (getenv("TW_BENCH_SPLIT")) {
      auto l0 = Clock::now();
      auto raw = (*client)->list(CallContext::background(), {"", "v1", "secrets"}, "", {.labelSelector = "owner=helm"});
      std::fprintf(stderr, "list of the storage Secrets alone: %.3f s\n", std::chrono::duration<double>(Clock::now() - l0).count());
      t0 = Clock::now();
    }
    auto rels = helmReleases(CallContext::background(), **client, "");
    if (!rels) return std::fprintf(stderr, "Releases: %s\n", rels.error().text().c_str()), 1;
    listed = rels->size();
    list.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    auto t1 = Clock::now();
    auto c2 = kube::RestClient::create(*cfg);
    if (!c2) return 1;
    // app-7 is in shop-7 because 7 % 20 is 7. It exists only when at least 8 releases were
    // created, so --releases must not go below that.
    auto d = helmRelease(CallContext::background(), **c2, "shop-7", "app-7", 0);
    if (!d) return std::fprintf(stderr, "Release: %s\n", d.error().text().c_str()), 1;
    // Printed with the result, so it can be checked that the detail covered all the revisions that
    // were stored.
    history = d->history.size();
    one.push_back(std::chrono::duration<double>(Clock::now() - t1).count());
  }
  // The budgets here and below are only text beside the medians; exceeding one does not change the
  // exit status.
  std::printf("Releases (all namespaces, %zu releases): median %.3f s over %d runs (budget 1.0 s)\n", listed,
              median(list), runs);
  std::printf("Release (one release, %zu revisions):   median %.3f s over %d runs (budget 0.200 s)\n", history,
              median(one), runs);
  return 0;
}
