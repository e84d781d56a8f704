// The test host: the application's start-up and services on HeadlessShell, plus the
// test-only echo service. Prints the page address and each line the shell records
// ("shown: …") on standard output and ends when its standard input closes. Every
// notification shown is printed as "notified <id>\t<title>"; a line "click <id>" on
// standard input clicks that notification.
//
//   tarnwick_testhost --data <folder> --run <folder> [--open-answers <file>] [--save-answers <file>] [--folder-answers <file>] [--app-version <version>] [arguments of the application]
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
    else if (a == "--app-version" && i + 1 < argc) o.appVersion = argv[++i];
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
  shell.onNotify = [](const tw::Notification& n) {
    auto oneLine = [](std::string s) {
      for (auto& c : s)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
      return s;
    };
    std::printf("notified %s\t%s\n", oneLine(n.id).c_str(), oneLine(n.title).c_str());
    std::fflush(stdout);
  };
  std::thread([&shell] {
    std::string pending;
    char buf[256];
    ssize_t got;
    while ((got = ::read(0, buf, sizeof buf)) > 0) {
      pending.append(buf, size_t(got));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line.rfind("click ", 0) == 0) shell.clickNotification(line.substr(6));
      }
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
