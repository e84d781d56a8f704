// bench_streams [port-forward MB] [log lines] [workload seconds]
// bench_streams watch410 [seconds]
// bench_streams exec [MiB]
//
// 1. A port forward moving N MB (default 1024) to a pod port, through our forward and
//    through `kubectl port-forward` (SPDY), MB/s each.
// 2. One container writing 200,000 lines as fast as it can, followed through Logs into
//    the page channel: lines/s and back-end CPU.
// 3. 40 containers of a workload each writing 500 lines/s, through WorkloadLogs for 30 s:
//    back-end CPU as a share of one core (the fake server's own threads left out).
// 4. Exec echo round trips over WebSocket: median and 99th percentile.
// watch410: a workload log followed while the server refuses every watch of its pods with
//    410 Expired for the given seconds (default 10): watch and list requests a second.
// bench_streams exec [MiB]: N MiB (default 50) through an echoing exec session, written in
//    1 MiB input calls as the page sends them and read back from the output channel: the
//    back end's own round trip, without the page.
#include <arpa/inet.h>
#include <pthread.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/connections.h"
#include "core/kube.h"
#include "platform/base/encoding.h"
#include "platform/base/process.h"
#include "testing/fakeapi/fakeapi.h"

using namespace tw;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

double secondsSince(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

// CPU seconds of this process's threads whose names do not start with the prefix.
double cpuWithout(const char* prefix) {
  double total = 0;
  long tick = sysconf(_SC_CLK_TCK);
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream cf(base + "/comm");
    std::string comm;
    std::getline(cf, comm);
    if (comm.rfind(prefix, 0) == 0) continue;
    std::ifstream sf(base + "/stat");
    std::string stat((std::istreambuf_iterator<char>(sf)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long ut = 0, st = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
      if (i == 14) ut = std::atol(field.c_str());
      if (i == 15) st = std::atol(field.c_str());
    }
    total += double(ut + st) / double(tick);
  }
  closedir(d);
  return total;
}

// A pod port: sends `bytes` bytes to each connection and reads what comes.
struct PodPort {
  int fd;
  uint16_t port;
  size_t bytes;
  std::thread t;
  explicit PodPort(size_t n) : bytes(n) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    t = std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] {
          std::string block(256 * 1024, 'x');
          for (size_t sent = 0; sent < bytes;) {
            ssize_t k = ::send(c, block.data(), std::min(block.size(), bytes - sent), MSG_NOSIGNAL);
            if (k <= 0) break;
            sent += static_cast<size_t>(k);
          }
          ::shutdown(c, SHUT_WR);
          char b[4096];
          while (::recv(c, b, sizeof b, 0) > 0) {
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~PodPort() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    t.join();
  }
};

// Reads from 127.0.0.1:port until `expected` bytes came (kubectl does not pass the pod's
// close on at once, so the clock stops at the last byte) or the stream ends.
size_t drain(uint16_t port, size_t expected) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  // A stalled forward shows as a short count rather than a hang.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<char> buf(256 * 1024);
  size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    if (total >= expected) break;
  }
  ::close(fd);
  return total;
}

Json podJson(const std::string& name, const std::string& app) {
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", name}, {"namespace", "bench"}, {"labels", {{"app", app}}}}},
          {"spec", {{"containers", Json::array({{{"name", "app"}, {"image", "nginx"}}})}}},
          {"status", {{"phase", "Running"}}}};
}

}  // namespace

// The new-pod watcher of a followed workload against a server that answers each of its
// watches with 410 Expired.
int watchAfterGone(Kube& kube, fakeapi::FakeApiServer& srv, const std::string& id, int seconds) {
  auto& cl = srv.cluster();
  (void)cl.create({"", "v1", "pods"}, "bench", podJson("gone-0", "gone"));
  auto callCtx = CallContext::background().withCancel();
  std::thread call([&] {
    (void)kube.workloadLogs(callCtx, id, "bench", {{"app", "gone"}}, "", {.follow = true},
                            [](std::vector<LogLine>) { return true; });
  });
  std::atomic<bool> stop{false};
  // The switch holds for one watch: set again and again, every watch is refused.
  std::thread refuse([&] {
    while (!stop) {
      srv.goneOnNextWatch();
      std::this_thread::sleep_for(1ms);
    }
  });
  auto count = [&](bool watch) {
    size_t n = 0;
    for (auto& r : srv.requests())
      if (r.path == "/api/v1/namespaces/bench/pods" && (r.target.find("watch=true") != std::string::npos) == watch)
        n++;
    return n;
  };
  // The first second holds the first listing and watch: counted from after it.
  std::this_thread::sleep_for(1s);
  size_t w0 = count(true), l0 = count(false);
  auto t0 = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double s = secondsSince(t0);
  size_t w = count(true) - w0, l = count(false) - l0;
  stop = true;
  refuse.join();
  callCtx.cancel();
  call.join();
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("watch requests a second after a 410: %.2f (and %.2f listings a second) over %.1f s; load %.1f\n",
              w / s, l / s, s, load[0]);
  return 0;
}

// The back end's share of a large paste's round trip: input calls of 1 MiB, in order, and
// the output channel's base64 read back until every byte returned.
void execThroughput(Kube& kube, fakeapi::FakeApiServer& srv, const std::string& id, size_t mib) {
  srv.setExecHandler([](fakeapi::ExecIO& io) {
    while (auto in = io.read()) io.write(*in);
    return 0;
  });
  auto ch = std::make_shared<Channel<RawJson>>(Bridge::kChannelCapacity);
  auto callCtx = CallContext::background().withCancel();
  std::thread call([&] { (void)kube.Exec(callCtx, id, "bench", "pf", "app", {"cat"}, "bench-rt", ch); });
  auto ctx = CallContext::background();
  while (!kube.ExecInput(ctx, "bench-rt", "")) std::this_thread::sleep_for(10ms);
  const std::string piece = [] {
    std::string line(1023, 'x');
    line += '\n';
    std::string p;
    while (p.size() < (1 << 20)) p += line;
    return p;
  }();
  const size_t total = mib << 20;
  auto t0 = Steady::now();
  std::thread writer([&] {
    for (size_t sent = 0; sent < total; sent += piece.size())
      if (!kube.ExecInput(ctx, "bench-rt", piece)) return;
  });
  size_t got = 0;
  while (got < total) {
    auto v = ch->recv(CallContext::background().withTimeout(20s));
    if (!v) break;
    // The base64 text between its quotes: three bytes for every four characters, less padding.
    const std::string& t = v->text;
    size_t n = t.size() - 2;
    size_t pad = n >= 2 && t[t.size() - 2] == '=' ? (t[t.size() - 3] == '=' ? 2 : 1) : 0;
    got += n / 4 * 3 - pad;
  }
  double s = secondsSince(t0);
  writer.join();
  callCtx.cancel();
  call.join();
  std::printf("exec round trip of %zu MiB through Exec and ExecInput (1 MiB calls): %.3f s (%.0f MiB/s)%s\n", mib, s,
              mib / s, got < total ? ", incomplete" : "");
}

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  bool watch410 = argc > 1 && std::string(argv[1]) == "watch410";
  bool execOnly = argc > 1 && std::string(argv[1]) == "exec";
  size_t execMiB = execOnly && argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50;
  if (watch410 || execOnly) argc = 1;
  int goneSeconds = watch410 && argv[2] ? std::atoi(argv[2]) : 10;
  size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  size_t lines = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200000;
  int wlSeconds = argc > 3 ? std::atoi(argv[3]) : 30;

  // Threads take the name of the thread that starts them: the server's accept and watch
  // threads are then counted with the server, not with us.
  Result<std::unique_ptr<fakeapi::FakeApiServer>> api = Err("not started");
  std::thread([&] {
    pthread_setname_np(pthread_self(), "fakeapi-start");
    api = fakeapi::FakeApiServer::start();
  }).join();
  if (!api) return std::fprintf(stderr, "fake API server: %s\n", api.error().text().c_str()), 1;
  auto& srv = **api;
  auto& cl = srv.cluster();
  (void)cl.create({"", "v1", "namespaces"}, "", Json{{"metadata", {{"name", "bench"}}}});
  std::string dir = std::filesystem::temp_directory_path() / ("tw-bench-streams-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir + "/home");
  setenv("HOME", (dir + "/home").c_str(), 1);
  if (!srv.writeKubeconfig(dir + "/config")) return 1;
  setenv("KUBECONFIG", (dir + "/config").c_str(), 1);
  Clusters clusters(dir + "/data");
  (void)clusters.init();
  Connections& conns = Connections::install(clusters);
  Kube kube(clusters, conns);
  const std::string id = clusterID("~default", "fake");
  auto ctx = CallContext::background();
  (void)cl.create({"", "v1", "pods"}, "bench", podJson("pf", "pf"));
  if (watch410) {
    int rc = watchAfterGone(kube, srv, id, goneSeconds > 0 ? goneSeconds : 10);
    std::filesystem::remove_all(dir);
    return rc;
  }
  if (execOnly) {
    execThroughput(kube, srv, id, execMiB > 0 ? execMiB : 50);
    std::filesystem::remove_all(dir);
    return 0;
  }

  // ---- 1. port forward
  {
    PodPort src(mb << 20);
    srv.setPortForwardTarget("bench", "pf", 80, src.port);
    auto pf = kube.StartPortForward(ctx, id, "bench", "pf", 80, 0);
    if (!pf) return std::fprintf(stderr, "port forward: %s\n", pf.error().text().c_str()), 1;
    auto t0 = Steady::now();
    size_t got = drain(static_cast<uint16_t>(pf->localPort), mb << 20);
    double s = secondsSince(t0);
    std::printf("port forward, ours: %zu MB in %.2f s, %.0f MB/s\n", got >> 20, s, (got / 1048576.0) / s);
    (void)kube.StopPortForward(ctx, pf->id);

    ProcessSpec k;
    k.program = "kubectl";
    k.args = {"--kubeconfig", dir + "/config", "-n", "bench", "port-forward", "pod/pf", ":80"};
    k.env = envWith(currentEnv(), "KUBECTL_PORT_FORWARD_WEBSOCKETS", "false");
    std::mutex mu;
    std::string out;
    k.onOutput = [&](std::string_view b) {
      std::lock_guard lk(mu);
      out.append(b);
    };
    auto kctx = CallContext::background().withCancel();
    std::thread kt([&] { (void)runProcess(kctx, k); });
    uint16_t port = 0;
    for (int i = 0; i < 1000 && !port; i++) {
      {
        std::lock_guard lk(mu);
        auto at = out.find("127.0.0.1:");
        if (at != std::string::npos && out.find(' ', at) != std::string::npos)
          port = static_cast<uint16_t>(std::atoi(out.c_str() + at + 10));
      }
      std::this_thread::sleep_for(10ms);
    }
    if (port) {
      t0 = Steady::now();
      got = drain(port, mb << 20);
      s = secondsSince(t0);
      std::printf("port forward, kubectl: %zu MB in %.2f s, %.0f MB/s\n", got >> 20, s, (got / 1048576.0) / s);
    } else {
      std::printf("port forward, kubectl: did not start: %s\n", out.c_str());
    }
    kctx.cancel();
    kt.join();
  }

  // ---- 2. Logs of one fast container
  {
    (void)cl.create({"", "v1", "pods"}, "bench", podJson("fast", "fast"));
    std::string text;
    for (size_t i = 0; i < lines; i++)
      text += "2026-12-16T03:00:00.000000000Z level=info msg=\"request served\" path=/api/items/" +
              std::to_string(i) + " status=200 bytes=5120\n";
    auto ch = std::make_shared<Channel<std::vector<std::string>>>(Bridge::kChannelCapacity);
    std::atomic<size_t> seen{0};
    std::thread page([&] {
      while (auto b = ch->recv()) {
        auto enc = bridge_detail::Encoder<std::vector<std::string>>::encode(*b);
        (void)enc;
        seen += b->size();
      }
    });
    auto callCtx = CallContext::background().withCancel();
    double cpu0 = cpuWithout("fakeapi");
    auto t0 = Steady::now();
    std::thread call([&] { (void)kube.Logs(callCtx, id, "bench", "fast", {.container = {}, .follow = true}, ch); });
    cl.appendLogs("bench", "fast", "app", text);
    while (seen < lines && secondsSince(t0) < 120) std::this_thread::sleep_for(1ms);
    double s = secondsSince(t0);
    double cpu = cpuWithout("fakeapi") - cpu0;
    callCtx.cancel();
    call.join();
    ch->close();
    page.join();
    std::printf("Logs: %zu lines in %.2f s, %.0f lines/s, back-end CPU %.2f s\n", seen.load(), s, seen / s, cpu);
  }

  // ---- 3. WorkloadLogs of 40 containers at 500 lines/s each
  {
    for (int i = 0; i < 40; i++) (void)cl.create({"", "v1", "pods"}, "bench", podJson("w-" + std::to_string(i), "wl"));
    std::atomic<size_t> seen{0};
    auto callCtx = CallContext::background().withCancel();
    std::thread call([&] {
      (void)kube.workloadLogs(callCtx, id, "bench", {{"app", "wl"}}, "", {.container = {}, .follow = true},
                              [&](std::vector<LogLine> b) {
                                // What the bridge does with each batch.
                                (void)bridge_detail::Encoder<std::vector<LogLine>>::encode(b);
                                seen += b.size();
                                return true;
                              });
    });
    std::this_thread::sleep_for(1s);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      // The containers' side: counted with the server, not with us.
      pthread_setname_np(pthread_self(), "fakeapi-writer");
      // Every 10 ms each container gets 5 lines.
      auto next = Steady::now();
      size_t n = 0;
      while (!stop) {
        for (int i = 0; i < 40; i++) {
          std::string chunk;
          for (int k = 0; k < 5; k++)
            chunk += "level=info msg=\"tick\" n=" + std::to_string(n++) + "\n";
          cl.appendLogs("bench", "w-" + std::to_string(i), "app", chunk);
        }
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
    });
    double cpu0 = cpuWithout("fakeapi");
    auto t0 = Steady::now();
    std::this_thread::sleep_for(std::chrono::seconds(wlSeconds));
    double cpu = cpuWithout("fakeapi") - cpu0;
    double s = secondsSince(t0);
    stop = true;
    writer.join();
    callCtx.cancel();
    call.join();
    std::printf("WorkloadLogs: 40 containers x 500 lines/s for %.0f s: %zu lines, back-end CPU %.1f%% of one core\n",
                s, seen.load(), 100 * cpu / s);
  }

  // ---- 4. exec echo round trips
  {
    srv.setExecHandler([](fakeapi::ExecIO& io) {
      while (auto in = io.read()) io.write(*in);
      return 0;
    });
    auto ch = std::make_shared<Channel<RawJson>>(Bridge::kChannelCapacity);
    auto callCtx = CallContext::background().withCancel();
    std::thread call([&] { (void)kube.Exec(callCtx, id, "bench", "pf", "app", {"cat"}, "bench", ch); });
    std::vector<double> rtt;
    for (int i = 0; i < 2000; i++) {
      std::string msg = "ping " + std::to_string(i) + "\n";
      auto t0 = Steady::now();
      if (!kube.ExecInput(ctx, "bench", msg)) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      std::string got;
      while (got.find(msg) == std::string::npos) {
        auto v = ch->recv(CallContext::background().withTimeout(5s));
        if (!v) break;
        got += *bytesFromJson(Json::parse(v->text));
      }
      if (i >= 50) rtt.push_back(secondsSince(t0) * 1000);
    }
    callCtx.cancel();
    call.join();
    std::sort(rtt.begin(), rtt.end());
    if (!rtt.empty())
      std::printf("exec echo round trip: %zu samples, median %.3f ms, p99 %.3f ms\n", rtt.size(),
                  rtt[rtt.size() / 2], rtt[rtt.size() * 99 / 100]);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
