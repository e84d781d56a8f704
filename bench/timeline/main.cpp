// bench_timeline [objects] [seconds] [changes-per-second] [stored-changes]
//
// 1. A watched namespace of tracked objects (half Deployments, half ConfigMaps) on the
//    fake API server, edited at a steady rate: the CPU the recorder's handlers use (its
//    share of one core) and the number of "snapshot.json" writes.
// 2. A cluster whose timeline holds a week of changes: time of a Query of the newest
//    1,000.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/connections.h"
#include "history/recorder.h"
#include "history/timeline.h"
#include "platform/kube/informer.h"
#include "testing/fakeapi/fakeapi.h"

using namespace tw;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// Counts processor time of the calling thread alone, so sleeping or waiting on a lock adds
// nothing. A difference means something only when both readings come from the same thread.
double threadCpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Adds the CPU time of the calling thread spent in fn to total.
std::mutex cpuMu;
// A sum in seconds over all handlers. Adding to it takes cpuMu because both informers' handlers
// feed the same total.
double recorderCpu = 0;
template <typename Fn>
void timed(Fn&& fn) {
  // Both readings sit on the thread that runs fn, and the lock comes after the second one, so the
  // cost of keeping the sum stays out of the figure.
  double t0 = threadCpuNow();
  fn();
  double d = threadCpuNow() - t0;
  std::lock_guard g(cpuMu);
  recorderCpu += d;
}

// The name and labels depend only on i, so two calls with the same i and different images describe
// one object with a single changed field, which is what an edit in the loop below amounts to.
Json deployment(int i, const std::string& image) {
  std::string n = "web-" + std::to_string(i);
  return Json{{"apiVersion", "apps/v1"},
              {"kind", "Deployment"},
              {"metadata", {{"name", n}, {"namespace", "bench"}, {"labels", {{"app", n}}}}},
              {"spec",
               {{"replicas", 2},
                {"selector", {{"matchLabels", {{"app", n}}}}},
                {"template",
                 {{"metadata", {{"labels", {{"app", n}}}}},
                  {"spec",
                   {{"containers",
                     {{{"name", "web"},
                       {"image", image},
                       {"env", {{{"name", "LOG_LEVEL"}, {"value", "info"}}}},
                       {"resources", {{"requests", {{"cpu", "100m"}, {"memory", "128Mi"}}}}}}}}}}}}}}};
}

Json configMap(int i, int rev) {
  Json data = Json::object();
  // Every revision changes all eight values and repeats none: rev 0 gives "value 0" to "value 7",
  // rev 1 gives "value 10" to "value 17".
  for (int k = 0; k < 8; k++) data["key" + std::to_string(k)] = "value " + std::to_string(rev * 10 + k);
  return Json{{"apiVersion", "v1"},
              {"kind", "ConfigMap"},
              {"metadata", {{"name", "cfg-" + std::to_string(i)}, {"namespace", "bench"}}},
              {"data", data}};
}

}  // namespace

int main(int argc, char** argv) {
  int objects = argc > 1 ? std::atoi(argv[1]) : 5000;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  int rate = argc > 3 ? std::atoi(argv[3]) : 100;
  long stored = argc > 4 ? std::atol(argv[4]) : 1000000;

  // The process id in the name keeps two runs on one machine from sharing files.
  std::string dir = std::filesystem::temp_directory_path() / ("tw-bench-timeline-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir + "/home");
  // Must come before the registry and connections are built, so that a lookup through HOME ends in
  // the scratch directory and not in the user's own files.
  setenv("HOME", (dir + "/home").c_str(), 1);

  // ---- 1. the recorder under a steady stream of edits
  {
    auto api = fakeapi::FakeApiServer::start();
    if (!api) return std::fprintf(stderr, "fake API server: %s\n", api.error().text().c_str()), 1;
    auto& srv = **api;
    (void)srv.cluster().create({"", "v1", "namespaces"}, "", Json{{"metadata", {{"name", "bench"}}}});
    const kube::GVR deps{"apps", "v1", "deployments"}, cms{"", "v1", "configmaps"};
    // Each round makes one object of each kind: 5000 gives 2500 of both, and an odd count is
    // rounded down.
    for (int i = 0; i < objects / 2; i++) {
      (void)srv.cluster().create(deps, "bench", deployment(i, "nginx:1.0"), {.fieldManager = "setup"});
      (void)srv.cluster().create(cms, "bench", configMap(i, 0), {.fieldManager = "setup"});
    }
    if (auto st = srv.writeKubeconfig(dir + "/config"); !st) return 1;
    setenv("KUBECONFIG", (dir + "/config").c_str(), 1);
    Clusters clusters(dir + "/data");
    (void)clusters.init();
    Connections& conns = Connections::install(clusters);
    // The id is computed from the source key and context name instead of being looked up, so both
    // strings have to be the ones the registry uses for the kubeconfig written above.
    const std::string id = clusterID("~default", "fake");
    auto c = conns.conn(id);
    if (!c) return std::fprintf(stderr, "conn: %s\n", c.error().text().c_str()), 1;

    Timeline timeline;
    (void)timeline.init(dir + "/data");
    // One context for the recorder and both informers: the cancel at the end of this block reaches
    // all of them.
    auto ctx = CallContext::background().withCancel();
    Recorder rec(timeline, id, {"bench"}, ctx);
    // Declared after rec, and so destroyed before it: the handlers hold references to rec and must
    // not outlive it.
    std::vector<std::unique_ptr<kube::Informer>> informers;
    for (const auto& gvr : {deps, cms}) {
      auto inf = std::make_unique<kube::Informer>((*c)->cs, gvr, "bench",
                                                  kube::InformerOptions{.resync = std::chrono::minutes(10)});
      inf->onAdd([&](const kube::KubeObject& o) { timed([&] { rec.added(o); }); });
      inf->onUpdate([&](const kube::KubeObject& a, const kube::KubeObject& b) { timed([&] { rec.updated(a, b); }); });
      inf->onDelete([&](const kube::DeletedObject& d) { timed([&] { rec.deleted(d.object); }); });
      inf->start(ctx);
      informers.push_back(std::move(inf));
    }
    auto t0 = Steady::now();
    for (auto& inf : informers) inf->waitSynced(CallContext::background().withTimeout(300s));
    // Comes after the wait for every informer, so the recorder is told of the sync only when both
    // kinds are listed. It is timed too, and so belongs to the first-sync figure.
    timed([&] { rec.markSynced(); });
    double syncCpu = recorderCpu;
    std::printf("recorder: first sync of %d objects in %.2f s, recorder CPU %.2f s\n", objects,
                std::chrono::duration<double>(Steady::now() - t0).count(), syncCpu);
    timeline.saveSnapshots();
    // Read after the explicit save, so writes caused by the first sync are subtracted from the
    // count printed for the edits.
    int writes0 = timeline.snapshotWrites();
    {
      // Starts the sum afresh, or the cost of the first sync would be charged to the edits.
      std::lock_guard g(cpuMu);
      recorderCpu = 0;
    }
    auto start = Steady::now();
    long sent = 0;
    // With 0 or 1 objects the half would be 0, and the remainder and division by it below would
    // fail.
    int half = std::max(1, objects / 2);
    while (Steady::now() - start < std::chrono::seconds(seconds)) {
      // Due times count from the start, not from the previous edit, so a slow update is caught up
      // instead of lowering the rate. At 100 per second, edit 250 is due after 2.5 s.
      auto due = start + std::chrono::microseconds(sent * 1000000 / rate);
      std::this_thread::sleep_until(due);
      // Edits go in pairs, a Deployment and then the ConfigMap of the same index. With half =
      // 2500, edit 4999 is index 2499 at rev 1 and edit 5000 is index 0 at rev 2. Revisions start
      // at 1 because setup stored 0, so the first round already changes content.
      int i = int((sent / 2) % half);
      int rev = int(sent / 2 / half) + 1;
      if (sent % 2 == 0)
        (void)srv.cluster().update(deps, "bench", "web-" + std::to_string(i), deployment(i, "nginx:1." + std::to_string(rev)), {.fieldManager = "bench"});
      else
        (void)srv.cluster().update(cms, "bench", "cfg-" + std::to_string(i), configMap(i, rev), {.fieldManager = "bench"});
      sent++;
    }
    // Taken before the pause below, so the rate and the share of a core are relative to the
    // editing time alone.
    double wall = std::chrono::duration<double>(Steady::now() - start).count();
    std::this_thread::sleep_for(6s);  // the last coalesced save
    double cpu;
    {
      std::lock_guard g(cpuMu);
      cpu = recorderCpu;
    }
    // Asks for at most 5,000 changes, so the printed count stops there even when a default run
    // sends about 6,000 edits.
    auto recorded = timeline.Query({.cluster = id, .limit = 5000});
    std::printf("recorder: %ld edits in %.1f s (%.0f/s), %zu changes recorded\n", sent, wall, sent / wall,
                recorded ? recorded->size() : 0);
    std::printf("recorder: CPU %.3f s = %.2f%% of one core\n", cpu, 100.0 * cpu / wall);
    std::printf("recorder: snapshot.json writes %d (one per 5 s of edits)\n", timeline.snapshotWrites() - writes0);
    ctx.cancel();
    informers.clear();
  }

  // ---- 2. Query of the newest 1,000 of a week of changes
  {
    // A clock that stands still keeps the end of the week fixed however long the writing takes.
    ManualClock clock(SysTime(std::chrono::seconds(std::time(nullptr))));
    Timeline timeline(clock);
    (void)timeline.init(dir + "/query");
    const std::string id = "0123456789abcdef";
    SysTime end = clock.now();
    // One minute short of seven days, so the oldest change lies inside the window that the query's
    // since opens.
    auto span = std::chrono::hours(24 * 7) - std::chrono::minutes(1);
    auto t0 = Steady::now();
    const long batch = 10000;
    for (long done = 0; done < stored;) {
      std::vector<Change> list;
      for (long k = 0; k < batch && done < stored; k++, done++) {
        Change c;
        // The span is in whole minutes, and the division rounds down to one. With 1,000,000
        // changes over 10,079 minutes, about 99 share each time: numbers 0 to 99 get the first
        // minute, number 100 the second. Times never go backwards.
        c.time = end - span + span * done / stored;
        c.cluster = id;
        c.kind = done % 3 ? "Deployment" : "Pod";
        c.namespace_ = "shop-" + std::to_string(done % 20);
        c.name = "web-" + std::to_string(done % 500);
        c.type = done % 3 ? "updated" : "status";
        c.summary = {"image web: registry.example.com/shop/web:1." + std::to_string(done % 90) + " → 1." +
                     std::to_string(done % 90 + 1)};
        c.actor = "kubectl-set";
        list.push_back(std::move(c));
      }
      timeline.add(std::move(list));
    }
    size_t bytes = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir + "/query"))
      if (e.is_regular_file()) bytes += e.file_size();
    std::printf("query: %ld changes over 7 days written in %.1f s (%.0f MB of day files)\n", stored,
                std::chrono::duration<double>(Steady::now() - t0).count(), bytes / 1e6);
    std::vector<double> ms;
    size_t got = 0;
    std::string since = formatRFC3339(end - std::chrono::hours(24 * 7));
    // An odd number of runs leaves one middle value after sorting, ms[10], so the median needs no
    // averaging.
    for (int run = 0; run < 21; run++) {
      auto q0 = Steady::now();
      auto r = timeline.Query({.cluster = id, .since = since, .limit = 1000});
      ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - q0).count());
      got = r ? r->size() : 0;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("query: newest %zu of %ld: median %.1f ms, min %.1f ms, max %.1f ms (21 runs)\n", got, stored,
                ms[ms.size() / 2], ms.front(), ms.back());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
