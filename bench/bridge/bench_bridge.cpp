// Bridge throughput: 100,000 channel values of about 1 KB and one 50 MB result,
// first in process (the bridge alone), then through each transport as the page sees
// it. Prints values/s and MB/s; asserts nothing.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/shell/bridge.h"
#include "testing/echo/echo.h"

using Clock = std::chrono::steady_clock;

namespace {

// Shared by the bridge's send callback and the waiting caller. Both bytes and done are read and
// written under mu, and cv tells the waiter that done has changed.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  size_t bytes = 0;
  bool done = false;
};

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void inProcess() {
  tw::Bridge bridge;
  tw::Echo echo;
  echo.bindTo(bridge);
  Sink sink;
  // Adds up whole batches, so the byte counts include the message framing as well as the payload.
  // A batch that holds a result message ends the run.
  auto peer = bridge.connect("bench", [&](std::string batch) {
    std::lock_guard g(sink.mu);
    sink.bytes += batch.size();
    if (batch.find("\"t\":\"result\"") != std::string::npos) {
      sink.done = true;
      sink.cv.notify_all();
    }
    return true;
  });
  peer->receive(R"({"t":"hello"})");
  // Runs one call at a time: the reset clears what the previous call left behind. The lock is
  // taken again only after receive returns, because the callback needs it to make progress. The
  // wait tests done first, so a result that has already arrived is not missed.
  auto run = [&](const std::string& msg) {
    {
      std::lock_guard g(sink.mu);
      sink.done = false;
      sink.bytes = 0;
    }
    auto t0 = Clock::now();
    peer->receive(msg);
    std::unique_lock lk(sink.mu);
    sink.cv.wait(lk, [&] { return sink.done; });
    return std::make_pair(secondsSince(t0), sink.bytes);
  };
  auto [s1, b1] = run(R"({"t":"call","id":1,"method":"Echo.Stream","args":[100000,1024,{"$channel":1}]})");
  std::printf("in process   100000 values of 1 KB: %.0f values/s, %.1f MB/s\n", 100000 / s1,
              b1 / s1 / 1e6);
  // 52428800 is 50 x 1024 x 1024, while the rate is divided by 1e6, so the printed MB/s are
  // decimal.
  auto [s2, b2] = run(R"({"t":"call","id":2,"method":"Echo.Blob","args":[52428800]})");
  std::printf("in process   one 50 MB result: %.3f s, %.1f MB/s\n", s2, b2 / s2 / 1e6);
}

}  // namespace

int main() {
  inProcess();
  // The child process writes to the same stdout. Without the flush, lines still in this process's
  // buffer could appear after the child's.
  std::fflush(stdout);
  std::string ws = std::string("node ") + TW_TRANSPORT_SCRIPT + " websocket " + TW_TESTHOST;
  if (std::system(ws.c_str()) != 0) std::printf("websocket    (could not run)\n");
  std::fflush(stdout);
  std::string win = std::string("xvfb-run -a dbus-run-session -- node ") + TW_TRANSPORT_SCRIPT +
                    " window " + TW_WINDOWDRIVER + " 2>/dev/null";
  // A transport that fails only prints a line; the exit status stays 0.
  if (std::system(win.c_str()) != 0) std::printf("window       (could not run)\n");
  return 0;
}
