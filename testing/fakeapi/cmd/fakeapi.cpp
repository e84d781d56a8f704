// fakeapi: starts the fake API server, writes a kubeconfig for it and waits for
// SIGINT or SIGTERM. For benchmarks and manual checks with kubectl.
//
//   fakeapi --kubeconfig /tmp/x/config [--port 0] [--pods 30000] [--namespaces 10]
//           [--control stdin]
//
// With --control stdin, end-to-end tests steer the server by lines on standard input, each
// answered by "ok" (or "error: …") on standard output; exec commands then echo their input:
//   log NAMESPACE POD CONTAINER TEXT…        appends one line to the container's log
//   forward NAMESPACE POD PORT TARGETPORT    port forwards to the pod's PORT reach 127.0.0.1:TARGETPORT
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/fakeapi/fakeapi.h"

namespace {
int usage() {
  std::fprintf(stderr,
               "usage: fakeapi --kubeconfig PATH [--port N] [--pods N] [--namespaces N] [--auth cert|token]"
               " [--control stdin]\n");
  return 2;
}

bool number(const char* s, unsigned long max, unsigned long& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(s, &end, 10);
  if (errno || !end || *end || v > max || s[0] == '-') return false;
  out = v;
  return true;
}

// Echoes standard input, as a terminal with a shell that prints what it reads would.
int echoCommand(tw::fakeapi::ExecIO& io) {
  while (auto in = io.read()) {
    if (!io.write(*in)) break;
  }
  return 0;
}

std::string control(tw::fakeapi::FakeApiServer& api, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "log") {
    std::string ns, pod, container, text;
    in >> ns >> pod >> container;
    std::getline(in >> std::ws, text);
    if (container.empty()) return "error: log NAMESPACE POD CONTAINER TEXT";
    api.cluster().appendLogs(ns, pod, container, text + "\n");
    return "ok";
  }
  if (verb == "forward") {
    std::string ns, pod;
    unsigned long port = 0, target = 0;
    std::string p, t;
    in >> ns >> pod >> p >> t;
    if (t.empty() || !number(p.c_str(), 65535, port) || !number(t.c_str(), 65535, target))
      return "error: forward NAMESPACE POD PORT TARGETPORT";
    api.setPortForwardTarget(ns, pod, static_cast<uint16_t>(port), static_cast<uint16_t>(target));
    return "ok";
  }
  return "error: unknown command " + verb;
}
}  // namespace

int main(int argc, char** argv) {
  std::string kubeconfig;
  unsigned long port = 0, pods = 0, namespaces = 10;
  std::string auth = "cert";
  bool controlled = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--kubeconfig") kubeconfig = v;
    else if (a == "--port") {
      if (!number(v, 65535, port)) return usage();
    } else if (a == "--pods") {
      if (!number(v, 1000000, pods)) return usage();
    } else if (a == "--namespaces") {
      if (!number(v, 10000, namespaces) || namespaces == 0) return usage();
    } else if (a == "--auth") {
      auth = v;
      if (auth != "cert" && auth != "token") return usage();
    } else if (a == "--control") {
      if (std::strcmp(v, "stdin") != 0) return usage();
      controlled = true;
    } else {
      return usage();
    }
  }
  if (kubeconfig.empty()) return usage();

  // Block the signals before any thread starts, then wait for them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  tw::fakeapi::FakeApiServer::Options opts;
  opts.port = static_cast<uint16_t>(port);
  auto api = tw::fakeapi::FakeApiServer::start(opts);
  if (!api) {
    std::fprintf(stderr, "fakeapi: %s\n", api.error().text().c_str());
    return 1;
  }
  if (pods > 0) {
    auto st = tw::fakeapi::loadPods((*api)->cluster(), pods, namespaces);
    if (!st) {
      std::fprintf(stderr, "fakeapi: could not load pods: %s\n", st.error().text().c_str());
      return 1;
    }
  }
  tw::fakeapi::KubeconfigOptions ko;
  if (auth == "token") ko.auth = tw::fakeapi::KubeconfigOptions::Auth::Token;
  auto st = (*api)->writeKubeconfig(kubeconfig, ko);
  if (!st) {
    std::fprintf(stderr, "fakeapi: could not write the kubeconfig: %s\n", st.error().text().c_str());
    return 1;
  }
  std::printf("fakeapi: serving %s (%lu pods), kubeconfig %s\nready\n", (*api)->url().c_str(), pods,
              kubeconfig.c_str());
  std::fflush(stdout);
  if (controlled) {
    (*api)->setExecHandler(echoCommand);
    // Started after the signals are blocked, so only sigwait below sees them.
    std::thread([srv = api->get()] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        std::string r = control(*srv, line);
        std::printf("%s\n", r.c_str());
        std::fflush(stdout);
      }
    }).detach();
  }
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
