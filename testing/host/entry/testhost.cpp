// The test host: the application's start-up and services on HeadlessShell, plus the
// test-only echo service. Prints the page address and each line the shell records
// ("shown: …") on standard output and ends when its standard input closes.
//
//   tarnwick_testhost --data <folder> --run <folder> [--open-answers <file>] [--save-answers <file>] [--folder-answers <file>] [arguments of the application]
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/main.h"
#include "testing/echo/echo.h"
#include "testing/host/headless_shell.h"

int main(int argc, char** argv) {
  tw::HeadlessOptions o;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--data" && i + 1 < argc) o.dataDir = argv[++i];
    else if (a == "--run" && i + 1 < argc) o.runtimeDir = argv[++i];
    else if (a == "--open-answers" && i + 1 < argc) o.openAnswers = argv[++i];
    else if (a == "--save-answers" && i + 1 < argc) o.saveAnswers = argv[++i];
    else if (a == "--folder-answers" && i + 1 < argc) o.folderAnswers = argv[++i];
    else rest.push_back(a);
  }
  tw::HeadlessShell shell(o);
  shell.onListening = [](const std::string& url) {
    std::printf("listening %s\n", url.c_str());
    std::fflush(stdout);
  };
  // Each line of the shell's record as it happens, for tests that follow the record live.
  shell.onRecord = [](const std::string& line) {
    std::printf("shown: %s\n", line.c_str());
    std::fflush(stdout);
  };
  tw::Echo echo;
  tw::StartupOptions opts;
  opts.bindExtra = [&](tw::Bridge& b) { echo.bindTo(b); };
  std::thread([&shell] {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    shell.quit();
  }).detach();
  std::string cwd;
  if (char* d = ::getcwd(nullptr, 0)) {
    cwd = d;
    std::free(d);
  }
  int code = tw::runApp(shell, rest, cwd, opts);
  for (const auto& line : shell.record()) std::fprintf(stderr, "shown: %s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(code);  // calls of the page may still be running on their tasks
}
