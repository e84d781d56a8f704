// bench_alerts [pods] [nodes] [events-per-second] [seconds]
//
// 1. Watching the whole cluster: from SetWatched to the informers' first sync, and from
//    the sync to the first pushed state that is no longer syncing (every object evaluated).
// 2. A steady stream of pod status changes (half into CrashLoopBackOff, half back to
//    running): the CPU the monitor's handlers use (rules and bookkeeping, as a share of
//    one core) and the number of "alerts:changed" pushes against the 300 ms periods.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "alerts/alerts.h"
#include "core/connections.h"
#include "testing/fakeapi/fakeapi.h"

using namespace tw;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// Every hundredth node, starting at 7, reports Ready as False: with the default 300 nodes these
// are node-7, node-107 and node-207. Both pressure conditions stay False on every node, so only
// readiness tells the nodes apart.
Json node(int i) {
  return Json{{"apiVersion", "v1"},
              {"kind", "Node"},
              {"metadata", {{"name", "node-" + std::to_string(i)}}},
              {"status",
               {{"conditions",
                 {{{"type", "Ready"}, {"status", i % 100 == 7 ? "False" : "True"}},
                  {{"type", "MemoryPressure"}, {"status", "False"}},
                  {{"type", "DiskPressure"}, {"status", "False"}}}}}}};
}

// Builds the body that the stream below sends as a merge patch of the status subresource. A merge
// patch replaces an array whole, so the single container entry must be complete each time: the
// running form carries no lastState, and that alone clears the one left by the crashing form. The
// phase is Running in both forms, so a crash shows only in the container status.
Json podStatus(bool crashing) {
  Json c = {{"name", "web"}, {"ready", !crashing}, {"restartCount", crashing ? 4 : 0}};
  if (crashing) {
    c["state"] = {{"waiting", {{"reason", "CrashLoopBackOff"}, {"message", "back-off 40s restarting failed container"}}}};
    c["lastState"] = {{"terminated", {{"exitCode", 1}, {"reason", "Error"}}}};
  } else {
    c["state"] = {{"running", {{"startedAt", "2026-12-15T20:00:00Z"}}}};
  }
  return Json{{"status", {{"phase", "Running"}, {"containerStatuses", Json::array({c})}}}};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t pods = argc > 1 ? std::atol(argv[1]) : 30000;
  const int nodes = argc > 2 ? std::atoi(argv[2]) : 300;
  const int rate = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 30;

  std::string dir = std::filesystem::temp_directory_path() / ("tw-bench-alerts-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir + "/home");
  // HOME moves to the scratch directory before the registry and the connections are built, so a
  // later lookup of the home directory finds an empty one and not the user's own files.
  setenv("HOME", (dir + "/home").c_str(), 1);

  auto api = fakeapi::FakeApiServer::start();
  if (!api) return std::fprintf(stderr, "fake API server: %s\n", api.error().text().c_str()), 1;
  auto& srv = **api;
  if (auto st = fakeapi::loadPods(srv.cluster(), pods, 50); !st)
    return std::fprintf(stderr, "pods: %s\n", st.error().text().c_str()), 1;
  for (int i = 0; i < nodes; i++) (void)srv.cluster().create({"", "v1", "nodes"}, "", node(i));
  std::vector<std::pair<std::string, std::string>> names;  // namespace, name
  {
    auto list = srv.cluster().list({"", "v1", "pods"}, "");
    if (!list) return 1;
    // The pods are generated again with the same two arguments as loadPods, because the patches
    // need the namespace and name of each pod. Keep the two calls in step, or the stream will
    // address pods the server does not hold.
    for (const auto& text : fakeapi::generatePods(pods, 50)) {
      Json j = Json::parse(text);
      names.push_back({j["metadata"]["namespace"], j["metadata"]["name"]});
    }
  }
  if (auto st = srv.writeKubeconfig(dir + "/config"); !st) return 1;
  setenv("KUBECONFIG", (dir + "/config").c_str(), 1);

  Clusters clusters(dir + "/data");
  (void)clusters.init();
  Connections& conns = Connections::install(clusters);
  const std::string id = clusterID("~default", "fake");
  Timeline timeline;
  (void)timeline.init(dir + "/data");

  // Guards published, firstFull and firstAlerts: the publish callback writes them while main waits
  // for the first full state and samples the push count.
  std::mutex mu;
  std::condition_variable cv;
  int64_t published = 0;
  Steady::time_point firstFull{};
  size_t firstAlerts = 0;
  Alerts alerts(clusters, timeline, [] {});
  alerts.client = [&](const std::string& c) -> Result<kube::ClientPtr> {
    TW_ASSIGN(auto conn, conns.conn(c));
    return conn->cs;
  };
  alerts.publish = [&](const OrderedJson& s) {
    std::lock_guard g(mu);
    published++;
    // A default time_point means that no full state has been seen, so only the first one is
    // recorded. The check on targets rejects a state pushed before any cluster is watched, whose
    // syncing list would be empty too.
    if (firstFull == Steady::time_point{} && s["syncing"].empty() && !s["targets"].empty()) {
      firstFull = Steady::now();
      firstAlerts = s["alerts"].size();
      cv.notify_all();
    }
  };
  alerts.notificationsSupported = [] { return false; };

  const auto t0 = Steady::now();
  if (auto st = alerts.SetWatched(CallContext::background(), id, "", true); !st)
    return std::fprintf(stderr, "watch: %s\n", st.error().text().c_str()), 1;
  while (!alerts.synced(id) && Steady::now() - t0 < 600s) std::this_thread::sleep_for(2ms);
  // The loop above looks every 2 ms, so the sync time can be late by about that much.
  const auto synced = Steady::now();
  {
    std::unique_lock lk(mu);
    // The predicate is tested before the first wait, so a full state that was pushed before main
    // got here is not missed.
    cv.wait_for(lk, 60s, [&] { return firstFull != Steady::time_point{}; });
  }
  auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
  std::printf("alerts: %zu pods on %d nodes: first sync %.2f s after watching; first full state %.3f s after the sync (%zu alerts)\n",
              pods, nodes, secs(synced - t0), secs(firstFull - synced), firstAlerts);
  const double initCpu = alerts.handlerCpu();
  std::printf("alerts: rules CPU over the first list %.2f s\n", initCpu);

  // ---- 2. a steady stream of pod events
  std::this_thread::sleep_for(1s);
  // The counter is cumulative, so the stream is measured as a difference. Reading it after a
  // second's pause keeps late work of the first list out of that difference.
  const double cpu0 = alerts.handlerCpu();
  int64_t pushes0;
  {
    std::lock_guard g(mu);
    pushes0 = published;
  }
  const auto start = Steady::now();
  long sent = 0;
  while (Steady::now() - start < std::chrono::seconds(seconds)) {
    // Each event has a due time counted from the start, not from the previous event: at 1000 per
    // second, event 250 is due at 250 ms. After a slow patch the loop sends without sleeping until
    // it has caught up, so delays do not add up.
    std::this_thread::sleep_until(start + std::chrono::microseconds(sent * 1000000 / rate));
    // Two events in a row go to the same pod, the even one crashing and the odd one running:
    // events 0 and 1 take pod 0, events 2 and 3 take pod 1. The modulo starts again at the first
    // pod when all have had a turn.
    const auto& [ns, name] = names[(sent / 2) % names.size()];
    (void)srv.cluster().patchSubresource({"", "v1", "pods"}, ns, name, "status", "merge", podStatus(sent % 2 == 0));
    sent++;
  }
  // Taken before the closing pause, so the event rate covers only the time spent sending.
  const double wall = secs(Steady::now() - start);
  std::this_thread::sleep_for(1s);  // the events on their way, and the last push
  const double cpu = alerts.handlerCpu() - cpu0;
  int64_t pushes;
  {
    std::lock_guard g(mu);
    pushes = published - pushes0;
  }
  std::printf("alerts: %ld pod events in %.1f s (%.0f/s)\n", sent, wall, sent / wall);
  std::printf("alerts: handlers CPU %.3f s = %.2f%% of one core\n", cpu, 100.0 * cpu / wall);
  // The extra second is the pause after the stream, during which pushes still count. For a 30 s
  // stream that gives 31 / 0.3, about 103 periods.
  std::printf("alerts: %lld pushes in %.1f s; at most %.0f periods of 300 ms\n", static_cast<long long>(pushes),
              wall + 1, (wall + 1) / 0.3);
  // The monitor stops before its scratch directory is removed and while the locals captured by its
  // callbacks still exist.
  alerts.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
