// bench_stackinstalls: planning, listing and removing installs on the fake API server.
//
//   bench_stackinstalls [--pods 30000] [--records 500] [--objects 200] [--uninstall 2000]
//
// The fake holds `pods` pods, 50 Helm releases in "monitoring" and `records` install
// records across 50 namespaces, each listing `objects` objects. Through the stacks
// service as the page calls it (the connection's rate limit of 50/s after 100 on):
// 1. Plan of the Prometheus stack into "monitoring": the median and the slowest of 30.
// 2. Installed: the median of 10.
// 3. sharedParts: the median of 10.
// 4. Uninstall of a record of `uninstall` ConfigMaps, against what the rate limit
//    allows for the requests it sent.
// Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/clusters.h"
#include "core/connections.h"
#include "core/kube.h"
#include "platform/base/encoding.h"
#include "stacks/stacks.h"
#include "testing/fakeapi/fakeapi.h"

using namespace tw;
using Steady = std::chrono::steady_clock;

namespace {

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Both figures are in milliseconds, as ms() gives them.
struct Timing {
  double median = 0, worst = 0;
};
// Runs f n times in a row and reads the figures off the sorted times. The median is the element at
// n / 2, so for an even n it is the upper of the two middle ones: with n = 10 it is the sixth
// smallest. n must be at least 1, since an empty vector has no median and no back(). f returns
// nothing to this function; callers keep a result by writing to a captured variable, where the
// last run wins.
template <typename F>
Timing timed(int n, F f) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto s = Steady::now();
    f();
    t.push_back(ms(Steady::now() - s));
  }
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t.back()};
}

// Ends the process with status 1, so code after a failed check can use the result without testing
// it again.
void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Stores one deployed release the way Helm keeps it, as a Secret in the release's own namespace.
void helmRelease(kube::MemoryCluster& c, const std::string& ns, const std::string& name) {
  // The long run of one character compresses to very little, so the Secret stays small while a
  // reader that unpacks the release still gets over 20,000 bytes of JSON.
  Json rel = {{"name", name},
              {"namespace", ns},
              {"version", 1},
              {"info", {{"status", "deployed"}, {"last_deployed", "2026-12-01T10:00:00Z"}}},
              {"chart", {{"metadata", {{"name", name + "-chart"}, {"version", "1.0.0"}, {"appVersion", "1.0"}}}}},
              {"config", Json::object()},
              {"manifest", std::string(20000, '#')}};
  // The payload is encoded twice: Helm base64-encodes the gzipped JSON itself, and the data of a
  // Secret is base64 once more. A reader has to undo both layers before it can inflate.
  Json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"type", "helm.sh/release.v1"},
                 {"metadata",
                  {{"name", "sh.helm.release.v1." + name + ".v1"},
                   {"namespace", ns},
                   {"labels", {{"owner", "helm"}, {"name", name}, {"version", "1"}, {"status", "deployed"}}}}},
                 {"data", {{"release", base64Encode(base64Encode(gzipCompress(rel.dump())))}}}};
  if (auto r = c.create({"", "v1", "secrets"}, ns, secret); !r) die("release: " + r.error().text());
}

// Writes an install record into ns whose manifest component lists `objects` ConfigMaps in
// objectNs. Only the record is created; the ConfigMaps it names are not.
void record(kube::MemoryCluster& c, const std::string& ns, const std::string& stack, int objects,
            const std::string& objectNs) {
  StackRecord r;
  r.stack = stack;
  r.name = "Stack " + stack;
  r.status = "installed";
  r.installed = r.updated = "2026-12-15T21:00:00+01:00";
  r.values = {{"domain", "example.com"}, {"replicas", "2"}};
  RecordComponent m{"app", "manifest", "manifest", "", {}};
  for (int i = 0; i < objects; ++i)
    m.objects.push_back({"v1", "ConfigMap", objectNs, stack + "-" + std::to_string(i)});
  // The Helm component lists no objects, so the record's whole object list comes from the manifest
  // component.
  r.components = {RecordComponent{"chart", "helm", "https://charts.example.com chart 1.0.0", "", {}}, m};
  // The record travels as one JSON string under record.json, so changing any part of it means
  // replacing the whole string.
  Json cm = {{"apiVersion", "v1"},
             {"kind", "ConfigMap"},
             {"metadata",
              {{"name", recordName(stack)},
               {"namespace", ns},
               {"labels", {{"app.kubernetes.io/managed-by", "tarnwick"}, {std::string(kStackLabel), stack}}}}},
             {"data", {{"record.json", dumpEscaped(OrderedJson(r))}}}};
  if (auto res = c.create({"", "v1", "configmaps"}, ns, cm); !res) die("record: " + res.error().text());
}

}  // namespace

int main(int argc, char** argv) {
  int pods = 30000, records = 500, objects = 200, big = 2000;
  // Options come in pairs of name and value. The bound i + 1 < argc drops a last name without a
  // value, and an unknown pair is skipped.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--pods")) pods = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--records")) records = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--objects")) objects = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--uninstall")) big = std::atoi(argv[i + 1]);
  }
  char tmpl[] = "/tmp/bench-stackinstalls-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("HOME", dir.c_str(), 1);
  auto api = fakeapi::FakeApiServer::start();
  if (!api) die("fake: " + api.error().text());
  auto& cl = (*api)->cluster();
  if (auto s = fakeapi::loadPods(cl, static_cast<size_t>(pods), 10); !s) die("pods: " + s.error().text());
  auto ns = [&](const std::string& name) { (void)cl.create({"", "v1", "namespaces"}, "", Json{{"metadata", {{"name", name}}}}); };
  ns("monitoring");
  ns("big");
  for (int i = 0; i < 50; ++i) ns("r-" + std::to_string(i));
  for (int i = 0; i < 49; ++i) helmRelease(cl, "monitoring", "release-" + std::to_string(i));
  helmRelease(cl, "monitoring", "kube-prometheus-stack");
  // Records go round the 50 namespaces: with 500 of them, r-0 holds s0, s50 and so on up to s450,
  // ten in all. Object names start with the stack's name, so no two records list the same object.
  for (int i = 0; i < records; ++i) {
    std::string n = "r-" + std::to_string(i % 50);
    record(cl, n, "s" + std::to_string(i), objects, n);
  }
  // These ConfigMaps do exist, unlike those of the other records, so the uninstall has real
  // objects to delete. Names and label must match the record patched in below.
  for (int i = 0; i < big; ++i) {
    Json o = {{"metadata", {{"name", "big-" + std::to_string(i)}, {"labels", {{std::string(kStackLabel), "big"}}}}}};
    (void)cl.create({"", "v1", "configmaps"}, "big", o);
  }
  // Creates the record with its name and labels but no objects; the patch that follows fills in
  // the list.
  record(cl, "big", "big", 0, "big");
  {
    // The big record lists its own objects.
    StackRecord r;
    r.stack = "big";
    r.name = "Big";
    r.status = "installed";
    RecordComponent m{"app", "manifest", "manifest", "", {}};
    for (int i = 0; i < big; ++i) m.objects.push_back({"v1", "ConfigMap", "big", "big-" + std::to_string(i)});
    r.components = {m};
    // A merge patch replaces record.json and leaves the labels alone. The new text has just the
    // manifest component, so the Helm component written by record() is gone and the uninstall has
    // no chart in its record.
    Json patch = {{"data", {{"record.json", dumpEscaped(OrderedJson(r))}}}};
    if (auto p = cl.patch({"", "v1", "configmaps"}, "big", recordName("big"), "merge", patch); !p)
      die("big record: " + p.error().text());
  }

  std::string kc = dir + "/config";
  if (auto s = (*api)->writeKubeconfig(kc); !s) die("kubeconfig: " + s.error().text());
  ::setenv("KUBECONFIG", kc.c_str(), 1);
  Clusters clusters(dir + "/data");
  if (auto s = clusters.init(); !s) die("clusters: " + s.error().text());
  Kube kube(clusters, Connections::install(clusters));
  Stacks stacks(kube);
  const std::string id = clusterID("~default", "fake");
  CallContext ctx = CallContext::background();
  std::printf("fake: %d pods, 50 Helm releases in monitoring, %d records of %d objects (load %.2f)\n", pods, records,
              objects, [] {
                // getloadavg returns how many samples it filled in, so anything but 1 is printed
                // as 0.
                double l[1] = {0};
                return ::getloadavg(l, 1) == 1 ? l[0] : 0.0;
              }());

  // 1. Plans, as the page sends them while the user types.
  StackRequest req{"prometheus", "monitoring", {}, {}};
  size_t warnings = 0;
  // This untimed plan keeps the cost of a first call out of the figures and stops the run early if
  // planning fails.
  auto first = stacks.Plan(ctx, id, req);
  if (!first) die("plan: " + first.error().text());
  Timing plan = timed(30, [&] {
    auto p = stacks.Plan(ctx, id, req);
    warnings = p ? p->warnings.size() : 0;
  });
  std::printf("Plan of the Prometheus stack: median %.1f ms, slowest %.1f ms (%zu warning)\n", plan.median, plan.worst,
              warnings);

  // 2. and 3. Reads of every record.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  size_t listed = 0;
  Timing installed = timed(10, [&] {
    auto l = stacks.Installed(ctx, id);
    listed = l ? l->size() : 0;
  });
  std::printf("Installed over %zu records: median %.1f ms, slowest %.1f ms\n", listed, installed.median, installed.worst);
  auto conn = kube.connections().conn(id);
  if (!conn) die("conn: " + conn.error().text());
  size_t keys = 0;
  // Three seconds at 50 requests a second give back 150, more than the burst of 100, so earlier
  // calls do not slow the next measurement.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Timing shared = timed(10, [&] {
    auto s = sharedParts(ctx, **conn, "big", "big");
    keys = s ? s->size() : 0;
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Times the listing by itself, so that its share of the larger reads can be told apart.
  Timing listing = timed(10, [&] { (void)recordConfigMaps(ctx, **conn); });
  std::printf("of which the listing of the record ConfigMaps: median %.1f ms\n", listing.median);
  std::printf("sharedParts over %d records of %d objects (%zu keys): median %.1f ms, slowest %.1f ms\n", records,
              objects, keys, shared.median, shared.worst);

  // 4. Uninstall at the rate limit, with a full burst to start from.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  (*api)->clearRequests();
  // The clock starts right after the request log is cleared, so the time and the request count
  // cover the same work.
  auto t = Steady::now();
  auto job = stacks.Uninstall(ctx, id, "big", "big", false);
  if (!job) die("uninstall: " + job.error().text());
  StackJob done;
  // Uninstall hands back a job id while the work goes on, so the end is found by polling, about 5
  // ms late at worst plus the call itself. A failed job ends the loop too, and its state and error
  // are printed.
  for (;;) {
    bool ended = false;
    for (auto& j : stacks.Jobs(ctx))
      if (j.id == *job && j.state != "running") {
        done = j;
        ended = true;
      }
    if (ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  double seconds = ms(Steady::now() - t) / 1000;
  size_t requests = (*api)->requests().size();
  // The first 100 requests are free and the rest pass at 50 a second: 2,100 requests are allowed
  // (2100 - 100) / 50 = 40 s, and a run of 41 s prints as 2.5% over. The test comes first because
  // the count is unsigned and would wrap below 100; an allowance of 0 also skips the division in
  // the percentage.
  double allowed = requests > 100 ? (requests - 100) / 50.0 : 0;
  std::printf("Uninstall of %d objects: %s, %zu requests in %.2f s; the limit allows %.2f s (%.1f%% over)%s%s\n", big,
              done.state.c_str(), requests, seconds, allowed, allowed > 0 ? (seconds / allowed - 1) * 100 : 0.0,
              done.error.empty() ? "" : "; error: ", done.error.c_str());
  // With an error_code, remove_all reports a failure there instead of throwing, so cleanup cannot
  // spoil a finished run.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
