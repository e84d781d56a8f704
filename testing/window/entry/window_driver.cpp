// Steers the real window for the window tests. Commands on standard input, one a line:
//   eval <function body>     → "result <json>" or "error <text>"
//   evalfile <path>          → the same, with the function body read from a file (a
//                              bundled script of many lines)
//   snapshot <png path>      → "snapshot <distinct colours>" or "error <text>"
//   dialogs [cancel]         → "dialogs <json list of {title, accept}>" of the open file
//                              dialogs; with cancel each is then answered with Cancel
//   quit                     → ends the application
// Addresses the shell would hand to the system's programs are printed as
// "external <address>" instead. The first line printed is "ready" once the page loads.
#include <cairo.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/main.h"
#include "platform/base/json.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "testing/echo/echo.h"

namespace {

// One answer from the UI thread. Shared with the callback, which can come after the wait has
// given up and its scope is gone.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string got;
  void finish(std::string text = {}) {
    std::lock_guard g(mu);
    got = std::move(text);
    done = true;
    cv.notify_all();
  }
  // False when the limit passed first; `got` is final once this returned true.
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return done; });
  }
};

std::mutex outMu;
void say(const std::string& line) {
  std::lock_guard g(outMu);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string oneLine(std::string s) {
  for (auto& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

size_t colours(const std::string& png) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return 0;
  cairo_surface_flush(s);
  int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  int stride = cairo_image_surface_get_stride(s);
  const unsigned char* d = cairo_image_surface_get_data(s);
  std::set<uint32_t> seen;
  for (int y = 0; y < h && seen.size() < 1000; y += 2)
    for (int x = 0; x < w && seen.size() < 1000; x += 2)
      seen.insert(*reinterpret_cast<const uint32_t*>(d + y * stride + x * 4));
  cairo_surface_destroy(s);
  return seen.size();
}

}  // namespace

int main(int argc, char** argv) {
  tw::GtkShellOptions o;
  o.openExternal = [](std::string_view a) {
    say("external " + std::string(a));
    return tw::Ok();
  };
  auto shellPtr = tw::makeGtkShell(o);
  tw::Shell& shell = *shellPtr;
  tw::Echo echo;
  tw::StartupOptions opts;
  opts.bindExtra = [&](tw::Bridge& b) { echo.bindTo(b); };

  std::thread([&shell] {
    // Wait for the page: its bridge handle appears once the script ran.
    for (int i = 0; i < 600; i++) {
      auto w = std::make_shared<Waiter>();
      tw::gtkShellEvaluate(shell, "return !!(globalThis.tarnwickBridge && globalThis.tarnwickBridge.hasRuntime());",
                           [w](tw::Result<std::string> r) { w->finish(r ? *r : ""); });
      if (w->wait(std::chrono::seconds(5)) && w->got == "true") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
      auto w = std::make_shared<Waiter>();
      std::string body;
      if (line.rfind("evalfile ", 0) == 0) {
        std::ifstream f(line.substr(9), std::ios::binary);
        if (!f) {
          say("error cannot read " + line.substr(9));
          continue;
        }
        body.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        line = "eval " + body;
      }
      if (line.rfind("eval ", 0) == 0) {
        tw::gtkShellEvaluate(shell, line.substr(5), [w](tw::Result<std::string> r) {
          say(r ? "result " + oneLine(*r) : "error " + oneLine(r.error().text()));
          w->finish();
        });
      } else if (line.rfind("snapshot ", 0) == 0) {
        std::string path = line.substr(9);
        tw::gtkShellSnapshot(shell, path, [w, path](tw::Status st) {
          say(st ? "snapshot " + std::to_string(colours(path)) : "error " + oneLine(st.error().text()));
          w->finish();
        });
      } else if (line == "dialogs" || line == "dialogs cancel") {
        tw::gtkShellFileDialogs(shell, line == "dialogs cancel", [w](std::vector<tw::FileDialogSeen> seen) {
          tw::Json list = tw::Json::array();
          for (auto& d : seen) list.push_back({{"title", d.title}, {"accept", d.acceptLabel}});
          say("dialogs " + tw::dump(list));
          w->finish();
        });
      } else if (line == "quit") {
        break;
      } else {
        say("error unknown command");
        continue;
      }
      if (!w->wait(std::chrono::seconds(30))) say("error timed out");
    }
    shell.quit();
  }).detach();

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string cwd;
  if (char* d = ::getcwd(nullptr, 0)) {
    cwd = d;
    std::free(d);
  }
  int code = tw::runApp(shell, args, cwd, opts);
  std::fflush(stdout);
  std::_Exit(code);
}
