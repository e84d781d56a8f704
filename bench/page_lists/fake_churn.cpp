// The fake API server for the list benchmark, with a steady stream of pod changes on demand.
//   page_lists_fake KUBECONFIG PODS [NAMESPACES [NODES]]   (10 namespaces, 250 nodes by default)
// prints "ready" once the kubeconfig is written; then reads commands on standard input:
//   churn RATE SECONDS   → patches RATE pods a second for SECONDS, then "churned N"
// End of input stops it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/json.h"
#include "testing/fakeapi/fakeapi.h"

using namespace tw;

int main(int argc, char** argv) {
  if (argc < 3) return std::fprintf(stderr, "usage: page_lists_fake KUBECONFIG PODS [NAMESPACES [NODES]]\n"), 2;
  size_t pods = std::strtoul(argv[2], nullptr, 10);
  size_t namespaces = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10;
  size_t nodes = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 250;
  auto api = fakeapi::FakeApiServer::start();
  if (!api) return std::fprintf(stderr, "fake API server: %s\n", api.error().text().c_str()), 1;
  auto& srv = **api;
  if (auto st = fakeapi::loadPods(srv.cluster(), pods, namespaces, nodes); !st)
    return std::fprintf(stderr, "loading pods: %s\n", st.error().text().c_str()), 1;
  if (auto st = srv.writeKubeconfig(argv[1]); !st)
    return std::fprintf(stderr, "kubeconfig: %s\n", st.error().text().c_str()), 1;
  const kube::GVR podsGVR{"", "v1", "pods"};
  auto list = srv.cluster().list(podsGVR, "", {.limit = 5000});
  if (!list) return std::fprintf(stderr, "list: %s\n", list.error().text().c_str()), 1;
  std::vector<std::pair<std::string, std::string>> targets;
  for (auto& item : list->items) {
    auto j = Json::parse(*item);
    targets.emplace_back(j["metadata"]["namespace"], j["metadata"]["name"]);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  long seq = 0;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    int rate = 0, seconds = 0;
    in >> cmd >> rate >> seconds;
    if (cmd != "churn" || rate <= 0 || seconds <= 0 || targets.empty()) {
      std::printf("error unknown command\n");
      std::fflush(stdout);
      continue;
    }
    auto start = std::chrono::steady_clock::now();
    long total = static_cast<long>(rate) * seconds, sent = 0;
    while (sent < total) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(sent * 1000000 / rate));
      auto& [ns, name] = targets[seq % targets.size()];
      Json patch = {{"metadata", {{"annotations", {{"bench/seq", std::to_string(seq)}}}}}};
      (void)srv.cluster().patch(podsGVR, ns, name, "merge", patch, {.fieldManager = "bench"});
      seq++;
      sent++;
    }
    std::printf("churned %ld\n", sent);
    std::fflush(stdout);
  }
  return 0;
}
