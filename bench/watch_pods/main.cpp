// bench_watch_pods [pods] [seconds] [events-per-second]
//
// 1. An informer over all pods: resident memory it adds, against the pods' compact
//    JSON size.
// 2. Kube.Watch of all pods: time from the call until the SYNC value is in the page
//    channel (connection built inside the call, as on first use).
// 3. MODIFIED events at a steady rate: CPU of the threads that carry the watch on our
//    side (the client's stream thread, the Watch task, the page channel's reader).
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/connections.h"
#include "core/kube.h"
#include "platform/kube/informer.h"
#include "testing/fakeapi/fakeapi.h"

using namespace tw;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// The value follows the label after blanks and ends in a unit; atol skips the former and stops at
// the latter. Gives -1 when the line is not found.
long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// CPU seconds of this process's threads whose names start with one of the prefixes.
double threadCpu(std::initializer_list<const char*> prefixes) {
  // An empty prefix matches every name, which is how main gets the total for the whole process.
  // Threads that have ended are no longer listed and contribute nothing.
  double total = 0;
  long tick = sysconf(_SC_CLK_TCK);
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    // Skips "." and ".."; the other entries are thread ids.
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream cf(base + "/comm");
    std::string comm;
    std::getline(cf, comm);
    bool match = false;
    for (auto p : prefixes)
      if (comm.rfind(p, 0) == 0) match = true;
    if (!match) continue;
    // A thread can end between the listing and this open. Its stat then reads as empty, and the
    // search for the parenthesis below skips it.
    std::ifstream sf(base + "/stat");
    std::string stat((std::istreambuf_iterator<char>(sf)), {});
    // The thread's name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last one.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // The text left after the cut begins at field 3, hence the start at 3. Fields 14 and 15 are
    // user and system time in clock ticks: at 100 ticks per second, 150 and 50 make 2 s.
    for (int i = 3; i <= 15 && rest >> field; i++) {
      if (i == 14) utime = std::atol(field.c_str());
      if (i == 15) stime = std::atol(field.c_str());
    }
    total += double(utime + stime) / double(tick);
  }
  closedir(d);
  return total;
}

double secondsSince(Steady::time_point t) {
  return std::chrono::duration<double>(Steady::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t pods = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 30000;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  int rate = argc > 3 ? std::atoi(argv[3]) : 1000;

  auto api = fakeapi::FakeApiServer::start();
  if (!api) return std::fprintf(stderr, "fake API server: %s\n", api.error().text().c_str()), 1;
  auto& srv = **api;
  if (auto st = fakeapi::loadPods(srv.cluster(), pods, 10); !st)
    return std::fprintf(stderr, "loading pods: %s\n", st.error().text().c_str()), 1;
  std::string dir = std::filesystem::temp_directory_path() / ("tw-bench-watch-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir + "/home");
  setenv("HOME", (dir + "/home").c_str(), 1);
  if (auto st = srv.writeKubeconfig(dir + "/config"); !st) return 1;
  setenv("KUBECONFIG", (dir + "/config").c_str(), 1);

  Clusters clusters(dir + "/data");
  (void)clusters.init();
  Connections& conns = Connections::install(clusters);
  Kube kube(clusters, conns);
  const std::string id = clusterID("~default", "fake");
  const kube::GVR podsGVR{"", "v1", "pods"};
  std::printf("pods: %zu in 10 namespaces\n", pods);

  // ---- 1. informer memory
  {
    auto c = conns.conn(id);
    if (!c) return std::fprintf(stderr, "conn: %s\n", c.error().text().c_str()), 1;
    // Hands free heap pages back first. Otherwise the informer could fill pages that already count
    // as resident, and its growth would look too small.
    malloc_trim(0);
    long before = rssKiB();
    auto t0 = Steady::now();
    size_t compact = 0;
    {
      kube::Informer inf((*c)->dyn, podsGVR, "");
      std::atomic<size_t> adds{0};
      inf.onAdd([&](const kube::KubeObject&) { adds++; });
      inf.start(CallContext());
      inf.waitSynced(CallContext::background().withTimeout(120s));
      double syncS = secondsSince(t0);
      // The list exists only for this loop, so its own storage is released before memory is read.
      for (auto& o : inf.list()) compact += o.text().size();
      // Read before trimming, so it still includes heap that was freed but not returned to the
      // system; the second reading leaves out what malloc_trim could give back.
      long raw = rssKiB();
      malloc_trim(0);
      long trimmed = rssKiB();
      std::printf("informer: synced %zu pods in %.2f s\n", adds.load(), syncS);
      std::printf("informer: compact JSON of the pods %.1f MB\n", compact / 1e6);
      // The readings are in KiB and the output in millions of bytes: 100,000 KiB print as 102.4
      // MB. The factor in brackets compares the same bytes with the compact JSON.
      std::printf("informer: resident memory added %.1f MB (%.2fx) right after sync, %.1f MB (%.2fx) after malloc_trim\n",
                  (raw - before) * 1024 / 1e6, (raw - before) * 1024.0 / compact,
                  (trimmed - before) * 1024 / 1e6, (trimmed - before) * 1024.0 / compact);
      // The counter is declared after the informer and so destroyed before it. Stopping here ends
      // the work while the handler's reference is still good.
      inf.stop();
    }
    malloc_trim(0);
    (void)conns.Reconnect(CallContext(), id);  // the Watch below builds its connection itself
  }

  // ---- 2. time to SYNC
  auto ch = std::make_shared<Channel<RawJson>>(Bridge::kChannelCapacity);
  auto ctx = CallContext::background().withCancel();
  // Taken before the thread starts, so the time to SYNC includes creating the thread and building
  // the connection.
  auto t0 = Steady::now();
  std::thread watcher([&] {
    // threadCpu finds threads by these names, so a renamed thread also needs its prefix changed in
    // the samples below.
    pthread_setname_np(pthread_self(), "bench-watch");
    auto st = kube.Watch(ctx, id, podsGVR, "", ch);
    if (!st) std::fprintf(stderr, "watch: %s\n", st.error().text().c_str());
  });
  auto sync = ch->recv(CallContext::background().withTimeout(120s));
  double syncS = secondsSince(t0);
  if (!sync) return std::fprintf(stderr, "no SYNC\n"), 1;
  std::printf("watch: SYNC of %.1f MB in the page channel %.3f s after the call\n", sync->text.size() / 1e6, syncS);
  // Frees the large SYNC text, which the event measurement does not need.
  sync.reset();

  // ---- 3. steady MODIFIED events
  std::atomic<long> received{0};
  std::atomic<bool> stop{false};
  // Plays the page's part: it takes values out and drops them, so the channel of limited capacity
  // keeps emptying. The loop ends when recv yields nothing, which the cancel and close at the end
  // bring about.
  std::thread page([&] {
    pthread_setname_np(pthread_self(), "bench-page");
    while (auto v = ch->recv(ctx)) received++;
  });
  // Leaves time for work left over from the SYNC to finish, so it does not count as event cost.
  std::this_thread::sleep_for(500ms);
  // At most 1,000 pods take the patches in turn, however many were loaded: with 1,000 targets,
  // patch 2000 goes to the first pod again.
  auto list = srv.cluster().list(podsGVR, "", {.limit = 1000});
  std::vector<std::pair<std::string, std::string>> targets;
  for (auto& item : list->items) {
    auto j = Json::parse(*item);
    targets.emplace_back(j["metadata"]["namespace"], j["metadata"]["name"]);
  }
  double cpu0 = threadCpu({"kube-watch", "bench-watch", "bench-page"});
  double parts0[3] = {threadCpu({"kube-watch"}), threadCpu({"bench-watch"}), threadCpu({"bench-page"})};
  double all0 = threadCpu({""});
  long got0 = received;
  auto start = Steady::now();
  long sent = 0;
  std::thread driver([&] {
    pthread_setname_np(pthread_self(), "bench-driver");
    while (!stop) {
      // Paced from the start time, so patches that fall behind follow each other at once until the
      // schedule is met. At 1000 per second, patch 1500 is due after 1.5 s.
      auto due = start + std::chrono::microseconds(sent * 1000000 / rate);
      std::this_thread::sleep_until(due);
      auto& [ns, name] = targets[sent % targets.size()];
      // The running number makes each patch a real change to its pod, so none of them is a patch
      // without effect.
      Json patch = {{"metadata", {{"annotations", {{"bench/seq", std::to_string(sent)}}}}}};
      (void)srv.cluster().patch(podsGVR, ns, name, "merge", patch, {.fieldManager = "bench"});
      sent++;
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  // The join must come before sent is read: it is a plain long written by the driver thread.
  driver.join();
  std::this_thread::sleep_for(500ms);
  // Includes the half second given to the last events, so the printed rate is slightly under the
  // set one: 30,000 patches over 30.5 s show as 984 per second.
  double wall = secondsSince(start);
  // Sampled while the threads still run; after the joins below their entries, and the time in
  // them, would be gone.
  double cpu = threadCpu({"kube-watch", "bench-watch", "bench-page"}) - cpu0;
  double parts[3] = {threadCpu({"kube-watch"}) - parts0[0], threadCpu({"bench-watch"}) - parts0[1],
                     threadCpu({"bench-page"}) - parts0[2]};
  double all = threadCpu({""}) - all0;
  std::printf("events: %ld sent in %.1f s (%.0f/s), %ld received through Watch\n", sent, wall, sent / wall,
              received - got0);
  std::printf("events: CPU of our watch path %.2f s = %.2f%% of one core (whole process incl. fake server %.1f%%)\n",
              cpu, 100 * cpu / wall, 100 * all / wall);
  std::printf("events: of which the stream reader %.2f%%, the Watch task %.2f%%, the page channel's reader %.2f%%\n",
              100 * parts[0] / wall, 100 * parts[1] / wall, 100 * parts[2] / wall);

  // Both threads must be released before the joins: cancelling ends the Watch call and the page's
  // recv, and closing the channel wakes whoever still waits on it.
  ctx.cancel();
  ch->close();
  watcher.join();
  page.join();
  std::filesystem::remove_all(dir);
  return 0;
}
