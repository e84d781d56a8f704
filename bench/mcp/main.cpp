// bench_mcp: the local agent server on a fake cluster of 30,000 pods.
//
//   bench_mcp [--pods 30000] [--seconds 3]
//
// Prints figures; asserts nothing.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agents/agents.h"
#include "core/clusters.h"
#include "core/connections.h"
#include "core/kube.h"
#include "history/compare.h"
#include "history/timeline.h"
#include "platform/base/files.h"
#include "platform/http/http.h"
#include "testing/fakeapi/fakeapi.h"

using namespace tw;
using SteadyClock = std::chrono::steady_clock;

namespace {

double since(SteadyClock::time_point t0) { return std::chrono::duration<double>(SteadyClock::now() - t0).count(); }

// Picks a sample by rank without interpolating: the index is p times the count, rounded down and
// held to the last element. For 200 samples, 0.5 gives index 100 and 0.99 gives 198; for 3
// samples, 0.5 gives the middle one. No samples give 0.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Reads the resident size of this process in kB. Skipping the six characters of the label leaves
// padding, which atol passes over, and a unit, at which it stops. The result is 0 if the line is
// not found.
long rssKB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

struct Target {
  http::Url url;
  std::string token;
};

// The body is taken by value and moved in, so callers can pass a temporary without a copy. Each
// request carries the token that enabling the server returned.
http::Request post(const Target& t, std::string body) {
  http::Request r;
  r.method = "POST";
  r.url = t.url;
  r.path = "/mcp";
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + t.token}};
  return r;
}

// tools/list from n clients for the given time: answers per second and latencies.
std::pair<double, std::vector<double>> listLoad(const Target& t, int clients, double seconds) {
  std::atomic<bool> stop{false};
  // One vector per thread, all made before the threads start and merged after they have joined, so
  // recording a latency needs no lock.
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::vector<std::thread> ts;
  std::atomic<long> errors{0};
  auto t0 = SteadyClock::now();
  for (int i = 0; i < clients; i++)
    ts.emplace_back([&, i] {
      http::ClientConfig cfg;
      // Each thread has its own client that may keep one idle connection, which lets successive
      // requests reuse it instead of connecting again.
      cfg.maxIdlePerHost = 1;
      auto c = *http::Client::create(cfg);
      auto req = post(t, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
      while (!stop) {
        auto a = SteadyClock::now();
        auto r = c->send(CallContext::background(), req);
        // A failed request is counted as an error, but its time still enters the latencies and the
        // rate.
        if (!r || r->status != 200) errors++;
        lat[static_cast<size_t>(i)].push_back(since(a) * 1000);
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : ts) th.join();
  // Measured after the joins, because each thread finishes the request it is in once stop is set.
  // Dividing by the requested seconds would count those late answers but not their time.
  double took = since(t0);
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  if (errors) std::printf("  (%ld failed requests)\n", errors.load());
  return {static_cast<double>(all.size()) / took, all};
}

// A child with its standard input and output on pipes.
struct Child {
  // These defaults are what a failed pipe call returns; main tests pid and in before using them.
  pid_t pid = -1;
  FILE* in = nullptr;
  FILE* out = nullptr;
};
Child spawnBridge(const std::string& config) {
  int a[2], b[2];
  if (::pipe(a) != 0 || ::pipe(b) != 0) return {};
  pid_t pid = ::fork();
  // The child reads from pipe a and writes to pipe b. If execl fails, _exit leaves at once without
  // flushing the stdio buffers copied from the parent, which would print their text twice.
  if (pid == 0) {
    ::dup2(a[0], 0);
    ::dup2(b[1], 1);
    ::close(a[1]);
    ::close(b[0]);
    ::execl(TW_TARNWICK, TW_TARNWICK, "mcp", "--config", config.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(a[0]);
  ::close(b[1]);
  return {pid, ::fdopen(a[1], "w"), ::fdopen(b[0], "r")};
}

}  // namespace

int main(int argc, char** argv) {
  size_t pods = 30000;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--pods") pods = static_cast<size_t>(std::atol(argv[i + 1]));
    if (k == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  char tmpl[] = "/tmp/tw-bench-mcp-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto api = fakeapi::FakeApiServer::start();
  if (!api) return std::fprintf(stderr, "fake server: %s\n", api.error().text().c_str()), 1;
  auto& mc = (*api)->cluster();
  for (size_t i = 0; i < 100; i++)
    (void)mc.create({"", "v1", "namespaces"}, "", Json{{"metadata", {{"name", "bench-" + std::to_string(i)}}}});
  (void)mc.load({"", "v1", "pods"}, fakeapi::generatePods(pods, 100, std::stoull(mc.resourceVersion()) + 1));
  (void)mc.create({"apps", "v1", "deployments"}, "bench-0",
                  Json::parse(R"({"metadata":{"name":"web"},"spec":{"replicas":1,"selector":{"matchLabels":{"a":"b"}},
                    "template":{"metadata":{"labels":{"a":"b"}},"spec":{"containers":[{"name":"c","image":"x"}]}}}})"));
  std::string kc = dir + "/config";
  if (!(*api)->writeKubeconfig(kc)) return 1;
  ::setenv("KUBECONFIG", kc.c_str(), 1);
  ::setenv("HOME", dir.c_str(), 1);
  double load[3] = {0, 0, 0};
  // Printed with the core count because other work on the machine shifts every timing below.
  if (getloadavg(load, 3) > 0)
    std::printf("fake cluster: %zu pods; load average %.2f %.2f %.2f on %ld cores\n", pods, load[0], load[1], load[2],
                sysconf(_SC_NPROCESSORS_ONLN));

  Clusters clusters(dir + "/data");
  if (!clusters.init()) return 1;
  auto& conns = Connections::install(clusters);
  Kube kube(clusters, conns);
  Timeline timeline;
  Comparer comparer(clusters, conns);
  Agents agents(kube, clusters, comparer, timeline, [] {});
  auto list = clusters.List(CallContext::background());
  if (!list || list->clusters.empty()) return std::fprintf(stderr, "no cluster\n"), 1;
  const std::string id = list->clusters[0].id;
  (void)clusters.setAgentAccess(id, "write");
  (void)clusters.setAgentSettings({.enabled = false, .port = 0, .token = ""});
  {
    // A port of our own, not the default one.
    http::ServerConfig probe;
    // This server is started only to learn a free port, so its handler has nothing to do. It goes
    // out of scope with the block, before SetEnabled needs that port.
    probe.handler = [](const http::ServerRequest&, http::ResponseWriter&) {};
    auto p = http::Server::start(probe);
    (void)clusters.setAgentSettings({.enabled = false, .port = (*p)->port(), .token = ""});
  }
  auto info = agents.SetEnabled(CallContext::background(), true);
  if (!info || !info->running) return std::fprintf(stderr, "server did not start\n"), 1;
  Target t{*http::Url::parse("http://127.0.0.1:" + std::to_string(agents.serverPort())), info->token};

  // 1. tools/list, then again with 50 writes waiting.
  auto [rate, lat] = listLoad(t, 50, seconds);
  std::printf("tools/list, 50 keep-alive clients: %.0f answers/s, p50 %.2f ms, p99 %.2f ms\n", rate, pct(lat, 0.5),
              pct(lat, 0.99));
  // A write call does not return until it is decided, so each of the 50 needs a thread of its own.
  // The threads use t and id by reference and are joined while both are still alive.
  std::vector<std::thread> writers;
  for (int i = 0; i < 50; i++)
    writers.emplace_back([&] {
      auto c = *http::Client::create({});
      std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"scale","arguments":{"cluster":")" +
                         id + R"(","kind":"Deployment","namespace":"bench-0","name":"web","replicas":2,"reason":"bench"}}})";
      (void)c->send(CallContext::background(), post(t, body));
    });
  while (agents.pending().size() < 50) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Starts only after the loop above has seen all 50 writes pending, so the whole load runs
  // against a full queue.
  auto [rate2, lat2] = listLoad(t, 50, seconds);
  std::printf("  with 50 writes waiting: %.0f answers/s, p99 %.2f ms (%.2f× the p99 above)\n", rate2, pct(lat2, 0.99),
              pct(lat2, 0.99) / pct(lat, 0.99));
  // Refuses every waiting write, which releases the blocked senders. This has to come before the
  // joins, or they would wait forever.
  for (const auto& r : agents.pending()) (void)agents.Decide(CallContext::background(), r.id, false);
  for (auto& w : writers) w.join();

  // 2. The big read tools over MCP and directly.
  auto c = *http::Client::create({});
  // The same argument text is used twice: pasted into the request body for the call over HTTP,
  // then decoded for the call straight into agents. It therefore has to be a complete JSON object.
  auto timeTool = [&](const std::string& tool, const std::string& args) {
    std::vector<double> mcp, direct;
    for (int i = 0; i < 3; i++) {
      auto a = SteadyClock::now();
      auto r = c->send(CallContext::background(),
                       post(t, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                                   R"(","arguments":)" + args + "}}"));
      mcp.push_back(since(a));
      if (!r || r->status != 200) std::printf("  %s failed\n", tool.c_str());
      // Restarts the clock so the direct call does not include the HTTP call before it.
      a = SteadyClock::now();
      (void)agents.dispatch(CallContext::background(), "bench", tool, *decodeToolArgs(std::string_view(args)), agents.mcpPolicy());
      direct.push_back(since(a));
    }
    // The extra time is the difference of the two medians, not the median of paired differences,
    // so noise can make it negative.
    std::printf("%s over MCP: %.3f s median; direct dispatch %.3f s (+%.3f s)\n", tool.c_str(), pct(mcp, 0.5),
                pct(direct, 0.5), pct(mcp, 0.5) - pct(direct, 0.5));
  };
  timeTool("list_resources", R"({"cluster":")" + id + R"(","kind":"pods"})");
  timeTool("cluster_overview", R"({"cluster":")" + id + R"("})");

  // 3. The bridge's added round trip (ping).
  {
    // Both lists are in milliseconds, unlike the seconds used for the tools above.
    std::vector<double> direct, bridged;
    for (int i = 0; i < 200; i++) {
      auto a = SteadyClock::now();
      (void)c->send(CallContext::background(), post(t, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
      direct.push_back(since(a) * 1000);
    }
    Child ch = spawnBridge(info->configPath);
    // getline allocates this buffer and grows it as needed, reusing it for each answer, so one
    // free after the loop is enough.
    char* line = nullptr;
    size_t cap = 0;
    for (int i = 0; i < 200 && ch.in; i++) {
      auto a = SteadyClock::now();
      std::fputs("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n", ch.in);
      // Without the flush the ping would stay in the stdio buffer while getline waits for an
      // answer to it.
      std::fflush(ch.in);
      // End of file means the bridge has gone; the median then covers the answers received so far,
      // or is 0 if there were none.
      if (::getline(&line, &cap, ch.out) < 0) break;
      bridged.push_back(since(a) * 1000);
    }
    std::free(line);
    // Closing the pipe gives the bridge end of file on its input. Waiting first could block for
    // good, with the bridge still waiting for another line.
    if (ch.in) std::fclose(ch.in);
    if (ch.pid > 0) ::waitpid(ch.pid, nullptr, 0);
    std::printf("ping round trip: direct %.3f ms, through the bridge %.3f ms median (+%.3f ms)\n", pct(direct, 0.5),
                pct(bridged, 0.5), pct(bridged, 0.5) - pct(direct, 0.5));
  }

  // 4. Memory of 1,000 sessions and 256 open connections.
  {
    // The agent server, the fake API server and the clients all live in this process, so the
    // growth includes the client side too.
    long before = rssKB();
    for (int i = 0; i < 1000; i++)
      (void)c->send(CallContext::background(),
                    post(t, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"bench-client"}}})"));
    long sessions = rssKB();
    std::vector<int> fds;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(agents.serverPort());
    // Opens 255 bare sockets that send nothing; the connection of client c brings the total to the
    // 256 in the printed text.
    for (int i = 0; i < 255; i++) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) fds.push_back(fd);
    }
    // connect can return before the server has accepted the connection, so this pause gives it
    // time to set up its side before memory is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long conns = rssKB();
    std::printf("1,000 sessions: +%.1f MB resident; then 256 open connections: +%.1f MB (%.1f MB in all)\n",
                (sessions - before) / 1024.0, (conns - sessions) / 1024.0, (conns - before) / 1024.0);
    // Closed only after the reading above, since the figure is meant for connections that are
    // open.
    for (int fd : fds) ::close(fd);
  }
  // The server is stopped before its data directory is deleted and before the objects it was built
  // from are destroyed.
  agents.stop();
  std::string rm = "rm -rf '" + dir + "'";
  (void)std::system(rm.c_str());
  return 0;
}
