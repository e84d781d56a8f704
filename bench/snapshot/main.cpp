// bench_snapshot [objects] [pods-with-logs] [open-megabytes] [keep-big-file-as]
// bench_snapshot --inflate [megabytes]
//
// 1. Export: a namespace of `objects` objects on the fake API server: `pods-with-logs`
//    pods with 300 log lines each, the rest config maps and secrets: the time to build
//    and compress the snapshot, and the file's size.
// 2. Open: a snapshot of about `open-megabytes` of JSON, opened three times in a fresh
//    process each (as the product opens one, nothing warmed up): the time from the file
//    to the cluster being listed, to the first piece of pods through the page's watch
//    (when the page shows its first rows), to every pod through that watch, and to
//    every pod through one List call.
//    bench_snapshot --open FILE DATA-DIR watch|list runs one such opening.
// 3. --inflate: a small file whose one log inflates to `megabytes` (900 by default), read
//    in a fresh process: the time, the peak RSS and what stays; then one that inflates
//    past the reading limit, which must be refused without being held.
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/clusters.h"
#include "core/connections.h"
#include "core/kube.h"
#include "history/snapshot.h"
#include "history/snapshots.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "testing/fakeapi/fakeapi.h"

using namespace tw;
using Steady = std::chrono::steady_clock;

namespace {

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

double since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

// The calling thread's CPU time: the open path runs on it, and this figure moves less
// with the machine's load than the wall clock does.
double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

Json pod(const std::string& ns, int i) {
  return Json{{"apiVersion", "v1"}, {"kind", "Pod"},
              {"metadata", {{"name", "pod-" + std::to_string(i)}, {"namespace", ns},
                            {"labels", {{"app", "web-" + std::to_string(i % 40)}, {"tier", "backend"}}}}},
              {"spec", {{"nodeName", "node-" + std::to_string(i % 20)},
                        {"containers", Json::array({{{"name", "app"}, {"image", "registry.example/shop/app:1." + std::to_string(i % 9)},
                                                     {"resources", {{"requests", {{"cpu", "100m"}, {"memory", "128Mi"}}}}},
                                                     {"env", Json::array({{{"name", "MODE"}, {"value", "prod"}}})}}})}}},
              {"status", {{"phase", "Running"}, {"podIP", "10.1." + std::to_string(i % 250) + "." + std::to_string(i % 200)},
                          {"containerStatuses", Json::array({{{"name", "app"}, {"ready", true}, {"restartCount", i % 7 == 0 ? 1 : 0}}})}}}};
}

}  // namespace

// One opening: the file added as the page's open does, the registry listed, then the
// pods either watched as the page lists them or read with one List call.
int openOnce(const std::string& path, const std::string& data, const std::string& how) {
  Clusters clusters(data);
  (void)clusters.init();
  Connections& conns = Connections::install(clusters);
  Snapshots snaps(clusters, conns, nullptr);
  snaps.install();
  Kube kube(clusters, conns);
  const auto t0 = Steady::now();
  const double c0 = cpuNow();
  auto added = snaps.addSnapshot(path);
  if (!added) {
    std::fprintf(stderr, "open: %s\n", added.error().text().c_str());
    return 1;
  }
  const double addS = since(t0);
  auto listed = clusters.List(CallContext::background());
  const double listS = since(t0);
  const GVR pods{"", "v1", "pods"};
  if (how == "list") {
    auto all = kube.List(CallContext::background(), added->id, pods, "shop");
    const double allS = since(t0);
    std::printf("open (list): listed %.2f s, %zu pods listed %.2f s (%.2f s CPU; validated and copied %.2f s)\n",
                listS, all ? count(all->text, "\"metadata\":") : 0, allS, cpuNow() - c0, addS);
    // A list with a label selector goes to an in-memory store of the type, filled on
    // the first such call.
    auto conn = conns.conn(added->id);
    if (!all || !conn) return 1;
    const auto t1 = Steady::now();
    auto web = (*conn)->dyn->list(CallContext::background(), pods, "shop", {.labelSelector = "app=web-1"});
    std::printf("open (list): then the first label-selector list of pods, %zu pods, %.2f s\n",
                web ? web->items.size() : 0, since(t1));
    return web ? 0 : 1;
  }
  auto ctx = CallContext::background().withCancel();
  auto ch = std::make_shared<Channel<RawJson>>(64);
  std::thread w([&] {
    (void)kube.Watch(ctx, added->id, pods, "shop", ch);
    ch->close();
  });
  double firstS = 0;
  size_t n = 0;
  bool first = true;
  while (auto piece = ch->recv()) {
    if (first) firstS = since(t0);
    first = false;
    n += count(piece->text, "\"metadata\":");
    if (!piece->text.ends_with(",\"more\":true}")) break;
  }
  const double allS = since(t0);
  const double cpu = cpuNow() - c0;
  ctx.cancel();
  w.join();
  std::printf("open (watch): listed %.2f s, first pods %.2f s, all %zu pods %.2f s (this thread's CPU %.2f s)\n",
              listS, firstS, n, allS, cpu);
  return 0;
}

namespace {

long rssKiB(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long v = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0) v = std::atol(line + n);
  std::fclose(f);
  return v;
}

// A snapshot whose one log decompresses to about `mb` megabytes, written as a stream so
// that making it holds nothing big.
bool writeInflating(const std::string& path, size_t mb) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> buf(1 << 20);
  auto put = [&](std::string_view s, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    zs.avail_in = static_cast<uInt>(s.size());
    do {
      zs.next_out = buf.data();
      zs.avail_out = static_cast<uInt>(buf.size());
      deflate(&zs, flush);
      std::fwrite(buf.data(), 1, buf.size() - zs.avail_out, f);
    } while (zs.avail_out == 0);
  };
  put(R"({"format":"tarnwick-snapshot","version":1,"created":"2026-12-15T19:00:00Z","cluster":"prod",)"
      R"("serverVersion":"v1.31.2","namespace":"shop","resources":null,"objects":{},"logs":{"web/app":")",
      Z_NO_FLUSH);
  std::string chunk;
  while (chunk.size() < (size_t(1) << 20))
    chunk += R"(2026-12-15T19:00:00.000000000Z GET /api/v1/orders 200 12ms user=42 \"ok\" trace=0123456789abcdef\n)";
  for (size_t done = 0; done < mb * 1000000; done += chunk.size()) put(chunk, Z_NO_FLUSH);
  put(R"("},"changes":null})" "\n", Z_FINISH);
  deflateEnd(&zs);
  return std::fclose(f) == 0;
}

// One read in a fresh process: its peak and what it keeps.
int readOnce(const std::string& path) {
  const long before = rssKiB("VmRSS:");
  const auto t0 = Steady::now();
  const double c0 = cpuNow();
  auto d = readSnapshot(path);
  const double s = since(t0), cpu = cpuNow() - c0;
  size_t logBytes = 0;
  if (d)
    for (const auto& [k, v] : d->logs) logBytes += v.size();
  std::printf("read: %s, %.1f MB of logs, %.2f s (%.2f s CPU); RSS before %.0f MiB, peak %.0f MiB, kept %.0f MiB\n",
              d ? "opened" : ("refused (" + d.error().text() + ")").c_str(), double(logBytes) / 1e6, s, cpu,
              double(before) / 1024, double(rssKiB("VmHWM:")) / 1024, double(rssKiB("VmRSS:")) / 1024);
  return 0;
}

// The peak of reading a small file that inflates to a big log, and of refusing one
// that inflates past the limit.
int inflation(size_t mb) {
  char tmpl[] = "/tmp/bench-inflate-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  for (size_t size : {mb, size_t(kSnapshotMaxText / 1000000 + 50)}) {
    const std::string path = root + "/big.tarnwick";
    if (!writeInflating(path, size)) return 1;
    std::printf("inflate: a %.0f KiB file of a %zu MB log\n", double(std::filesystem::file_size(path)) / 1024, size);
    std::fflush(stdout);
    const std::string cmd = "/proc/" + std::to_string(::getpid()) + "/exe --read " + path;
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--open") return openOnce(argv[2], argv[3], argv[4]);
  if (argc == 3 && std::string(argv[1]) == "--read") return readOnce(argv[2]);
  if (argc >= 2 && std::string(argv[1]) == "--inflate") return inflation(argc > 2 ? std::atoi(argv[2]) : 900);
  const int objects = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int withLogs = argc > 2 ? std::atoi(argv[2]) : 50;
  const int openMB = argc > 3 ? std::atoi(argv[3]) : 100;
  char tmpl[] = "/tmp/bench-snapshot-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  std::filesystem::create_directories(root + "/home");
  ::setenv("HOME", (root + "/home").c_str(), 1);

  auto api = fakeapi::FakeApiServer::start();
  if (!api) {
    std::fprintf(stderr, "fakeapi: %s\n", api.error().text().c_str());
    return 1;
  }
  auto& mc = (*api)->cluster();
  (void)mc.create({"", "v1", "namespaces"}, "", Json{{"metadata", {{"name", "shop"}}}});
  for (int n = 0; n < 20; n++) (void)mc.create({"", "v1", "nodes"}, "", Json{{"metadata", {{"name", "node-" + std::to_string(n)}}}});
  std::string line = "2026-12-15T19:00:00.000000000Z GET /api/v1/orders 200 12ms user=42 token=abcdefgh trace=0123456789abcdef\n";
  std::string log;
  for (int l = 0; l < 300; l++) log += line;
  for (int i = 0; i < objects; i++) {
    if (i < withLogs) {
      (void)mc.create({"", "v1", "pods"}, "shop", pod("shop", i));
      mc.setLogs("shop", "pod-" + std::to_string(i), "app", log);
    } else if (i % 2 == 1) {
      (void)mc.create({"", "v1", "configmaps"}, "shop",
                      Json{{"metadata", {{"name", "cm-" + std::to_string(i)}}}, {"data", {{"config.yaml", std::string(600, 'c')}}}});
    } else {
      (void)mc.create({"", "v1", "secrets"}, "shop",
                      Json{{"metadata", {{"name", "s-" + std::to_string(i)}}}, {"data", {{"password", base64Encode("pw" + std::to_string(i))}}}});
    }
  }
  const std::string kc = root + "/config";
  (void)(*api)->writeKubeconfig(kc);
  ::setenv("KUBECONFIG", kc.c_str(), 1);
  Clusters clusters(root + "/data");
  (void)clusters.init();
  Connections& conns = Connections::install(clusters);
  Timeline timeline;
  Snapshots snaps(clusters, conns, &timeline);
  snaps.install();
  const std::string out = root + "/export.tarnwick";
  snaps.saveDialog = [&](const CallContext&, const SaveDialogOptions&) -> Result<std::string> { return out; };
  const std::string id = clusterID("~default", "fake");
  auto t0 = Steady::now();
  auto r = snaps.ExportSnapshot(CallContext::background(), id, "shop", {true, true});
  double exportS = since(t0);
  if (!r) {
    std::fprintf(stderr, "export: %s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("export: %lld objects, %lld logs, %.2f MB file, %.2f s\n", (long long)r->objects, (long long)r->logs,
              double(r->bytes) / 1e6, exportS);

  // A big file: copies of the exported pods until the JSON reaches the size, in name
  // order as an export lists them from the API server.
  auto d = readSnapshot(out);
  if (!d) return 1;
  SnapshotData big = *d;
  auto& pods = big.objects["/v1/pods"];
  std::vector<std::string> seed(pods.begin(), pods.end());
  size_t size = encodeSnapshot(big).size();
  auto nameOf = [](const std::string& t) {
    auto at = t.find("\"name\":\"");
    return at == std::string::npos ? std::string() : t.substr(at + 8, t.find('"', at + 8) - at - 8);
  };
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& p : seed) all.emplace_back(nameOf(p), p);
  int copy = 0;
  while (size < size_t(openMB) * 1000000 && !seed.empty()) {
    for (const auto& p : seed) {
      std::string t = p;
      auto at = t.find("\"name\":\"pod-");
      if (at != std::string::npos) t.insert(at + 8, "c" + std::to_string(copy) + "-");
      size += t.size() + 1;
      all.emplace_back(nameOf(t), std::move(t));
    }
    copy++;
  }
  std::sort(all.begin(), all.end());
  pods = SnapshotTexts();
  for (const auto& [name, text] : all) pods.push_back(text);
  const std::string bigPath = root + "/big.tarnwick";
  std::string gz = writeSnapshot(big);
  (void)writeFileAtomic(bigPath, gz);
  if (argc > 4) (void)writeFileAtomic(argv[4], gz);  // for profiling the opening alone
  std::printf("open: %zu pods, %.1f MB of JSON, %.1f MB file\n", pods.size(), double(size) / 1e6, double(gz.size()) / 1e6);

  // Each opening in a process of its own: the product opens a file in one that has not
  // touched this much memory before, and page faults are a large part of the cost.
  std::vector<double> best(6, 1e9);
  for (int run = 0; run < 3; run++) {
    for (const char* how : {"watch", "list"}) {
      const std::string cmd = "/proc/" + std::to_string(::getpid()) + "/exe --open " + bigPath + " " + root +
                              "/data-" + how + std::to_string(run) + " " + how;
      FILE* f = ::popen(cmd.c_str(), "r");
      if (!f) return 1;
      char buf[512];
      while (std::fgets(buf, sizeof buf, f)) {
        std::fputs(buf, stdout);
        double a, b, c, e;
        if (std::sscanf(buf, "open (watch): listed %lf s, first pods %lf s, all %lf pods %lf s", &a, &b, &c, &e) == 4) {
          best[0] = std::min(best[0], a);
          best[1] = std::min(best[1], b);
          best[2] = std::min(best[2], e);
        } else if (std::sscanf(buf, "open (list): listed %lf s, %lf pods listed %lf s", &a, &c, &b) == 3) {
          best[3] = std::min(best[3], b);
        }
      }
      if (::pclose(f) != 0) std::fprintf(stderr, "open: the %s run failed\n", how);
    }
  }
  std::printf("open, best of 3: listed %.2f s, first pods shown %.2f s, all pods through the watch %.2f s, "
              "all pods through List %.2f s\n", best[0], best[1], best[2], best[3]);

  Kube kube(clusters, conns);
  t0 = Steady::now();
  double c0 = cpuNow();
  auto cold = readSnapshot(bigPath);
  std::printf("open: reading and checking the file alone %.2f s (%.2f s CPU)\n", since(t0), cpuNow() - c0);
  if (cold) {
    t0 = Steady::now();
    c0 = cpuNow();
    auto store = snapshotStore(*cold);
    std::printf("open: filling an in-memory cluster with every object alone %.2f s (%.2f s CPU)\n", since(t0),
                cpuNow() - c0);
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
