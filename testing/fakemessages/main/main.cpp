// The fake Messages API as a program: replays the streams of a script file, one reply
// per request, and prints its address. The script: a JSON list of replies, each
// {"status":200,"body":"…"} or {"sse":["event: …\ndata: …\n\n", …],"drop":false,"holdAfter":N}; a
// held reply goes on only once its client has gone (a stop mid-stream).
#include <cstdio>
#include <thread>

#include "platform/base/files.h"
#include "testing/fakemessages/fakemessages.h"

int main(int argc, char** argv) {
  using namespace tw;
  if (argc != 2) {
    std::fprintf(stderr, "usage: fakemessages script.json\n");
    return 2;
  }
  auto text = readFile(argv[1]);
  auto j = text ? parseJson(*text) : Result<Json>(text.error());
  if (!j || !j->is_array()) {
    std::fprintf(stderr, "fakemessages: the script is not a JSON list\n");
    return 1;
  }
  auto fake = fakemessages::FakeMessages::start();
  if (!fake) {
    std::fprintf(stderr, "fakemessages: %s\n", fake.error().text().c_str());
    return 1;
  }
  for (const auto& r : *j) {
    fakemessages::Reply rep;
    rep.status = r.value("status", 200);
    rep.body = r.value("body", "");
    rep.drop = r.value("drop", false);
    rep.holdAfter = r.value("holdAfter", -1);
    if (r.contains("sse")) rep.sse = r["sse"].get<std::vector<std::string>>();
    (*fake)->push(std::move(rep));
  }
  std::printf("%s\n", (*fake)->url().c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
