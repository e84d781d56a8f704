// Start-up: the process entry and the wiring of the shell, the services and the page.
//
//   int main(int argc, char** argv) {
//     return tw::tarnwickMain(argc, argv, [] { return tw::makeGtkShell(); });
//   }
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.h"

namespace tw {

class Bridge;

struct StartupOptions {
  // Each step of start-up and of the ready sequence, in order (tests read it as data).
  std::function<void(std::string_view step)> trace;
  // Binds extra services after the product's (the test host's echo service).
  std::function<void(Bridge&)> bindExtra;
  // Runs each task of the hooks; a new thread when unset.
  std::function<void(std::function<void()>)> spawn;
};

// The process entry: with "mcp" as the first argument the stdio bridge runs before
// anything else (no shell, no lock, no settings); otherwise the application runs on
// the shell that makeShell creates.
int tarnwickMain(int argc, char** argv, const std::function<std::unique_ptr<Shell>()>& makeShell);

// The desktop application on a shell: the lock, the services, the hooks, the ready
// sequence and the event loop. Returns the exit code.
int runApp(Shell& shell, const std::vector<std::string>& args, const std::string& cwd,
           const StartupOptions& options = {});

// Links and snapshot files handed over before the application is ready wait here; once
// ready each is handled at once on a task of its own. One lock guards the flag and both
// queues, and is held while the queued items are handled.
class LaunchQueue {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  LaunchQueue(Spawn spawn, std::function<void(const std::string&)> openLink,
              std::function<void(const std::string&)> openFile, std::function<void()> show);

  void link(const std::string& address);
  void file(const std::string& path);
  // Marks ready, opens the queued files (without showing the window), runs `between`,
  // then handles the queued links; all under the lock.
  void becomeReady(const std::function<void()>& between);
  bool ready() const;

 private:
  Spawn spawn_;
  std::function<void(const std::string&)> openLink_;
  std::function<void(const std::string&)> openFile_;
  std::function<void()> show_;
  mutable std::mutex mu_;
  bool isReady_ = false;
  std::vector<std::string> pendingFiles_;
  std::vector<std::string> pendingLinks_;
};

}  // namespace tw
