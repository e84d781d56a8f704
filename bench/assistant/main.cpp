// bench_assistant: the assistant's stream folding (ours beside the SDK's on the same
// bytes), the delay from the fake's first delta to the page's first "text" event, the
// requests of a long chat with big tool results, and saving, opening and listing chats.
//
//   bench_assistant [--runs 5]
//
// Prints medians; asserts nothing.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agents/assistant.h"
#include "core/connections.h"
#include "history/compare.h"
#include "history/timeline.h"
#include "platform/base/files.h"
#include "testing/fakemessages/fakemessages.h"

using namespace tw;
using SteadyClock = std::chrono::steady_clock;
using fakemessages::Stream;

namespace {

double secondsSince(SteadyClock::time_point t0) { return std::chrono::duration<double>(SteadyClock::now() - t0).count(); }

// Takes its own copy, so sorting leaves the caller's samples in order. An even count gives the
// upper of the two middle values: four samples give the third smallest. No samples give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// text deltas of 40 bytes and input_json deltas of 50 bytes.
Stream bigStream(size_t textDeltas, size_t jsonDeltas) {
  Stream s("claude-bench");
  std::vector<std::string> text(textDeltas, std::string(40, 'x'));
  s.text(text);
  std::vector<std::string> json;
  // The fragments form one JSON object only when joined: the first opens the manifest string, the
  // middle ones fill it and the last closes it. With 20,000 deltas there are 20,002 fragments and
  // a string of 1,000,000 characters, so the tool input cannot be parsed before its last piece.
  json.push_back("{\"manifest\":\"");
  for (size_t i = 0; i < jsonDeltas; i++) json.push_back(std::string(50, 'y'));
  json.push_back("\"}");
  s.toolUse("tu_1", "apply_manifest", json);
  return s.end("tool_use");
}

// Times the whole path from bytes to finished message: the parser splits the events, each event's
// data is parsed as JSON, and the accumulator adds it. The bytes arrive in a single feed, so no
// time goes into joining events split across reads.
double foldOnce(const std::string& bytes) {
  auto t0 = SteadyClock::now();
  anthropic::SSEParser p;
  anthropic::MessageAccumulator acc;
  p.feed(bytes, [&](std::string_view, std::string_view data) {
    auto j = parseJson(data);
    if (j) (void)acc.add(*j);
    return true;
  });
  // Fetching the message belongs to the measured work, so it comes before the clock is read.
  Json m = acc.message();
  double s = secondsSince(t0);
  // Checked after the clock has stopped. The stream holds one text block and one tool call, so any
  // other count means that the fold did not produce the message being measured.
  if (m["content"].size() != 2) std::fprintf(stderr, "fold: unexpected message\n");
  return s;
}

// Hands the same bytes to a Node script through a file and returns the number the script prints.
// The time around popen is not used, since it would include starting Node. The process id in the
// path keeps parallel benches apart. A failed write or an empty output gives -1.
double sdkFold(const std::string& bytes) {
  std::string path = "/tmp/tw-bench-assistant-" + std::to_string(getpid()) + ".sse";
  if (!writeFileAtomic(path, bytes)) return -1;
  std::string cmd = std::string("TW_NODE_MODULES=") + TW_SOURCE_DIR + "/tests/node_modules node " + TW_SOURCE_DIR +
                    "/bench/assistant/sdk_fold.mjs " + path;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[64] = {0};
  // Reads at most 63 bytes into the zeroed buffer, so a terminator is left for atof.
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  unlink(path.c_str());
  return n ? std::atof(buf) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  // Stopping one short of the end guarantees that a flag has a value after it, so a trailing
  // --runs is ignored. Values below 1 become 1, which leaves every median with a sample.
  for (int i = 1; i + 1 < argc; i++)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));

  // ---- folding
  for (size_t scale : {1, 2}) {
    // The second pass doubles both delta counts. A fold with linear cost takes about twice as long
    // there; a much larger step means that work is repeated as the message grows.
    std::string bytes = bigStream(100000 * scale, 20000 * scale).bytes();
    std::vector<double> ours, sdk;
    for (int r = 0; r < runs; r++) ours.push_back(foldOnce(bytes));
    // At most three runs, because each one writes the whole stream to a file and starts a Node
    // process.
    for (int r = 0; r < std::min(runs, 3); r++) sdk.push_back(sdkFold(bytes));
    std::printf("fold %zux (%zu text + %zu input_json deltas, %.1f MB of SSE): ours %.3f s, SDK %.3f s\n", scale,
                100000 * scale, 20000 * scale, bytes.size() / 1e6, median(ours), median(sdk));
  }

  char tmpl[] = "/tmp/tw-bench-assistant-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array and not a string literal.
  std::string dir = mkdtemp(tmpl);
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("KUBECONFIG", (dir + "/none").c_str(), 1);
  Clusters clusters(dir + "/data");
  if (auto st = clusters.init(); !st) return std::fprintf(stderr, "init: %s\n", st.error().text().c_str()), 1;
  auto& conns = Connections::install(clusters);
  Kube kube(clusters, conns);
  Timeline timeline;
  Comparer comparer(clusters, conns);
  Agents agents(kube, clusters, comparer, timeline, [] {});
  Assistant asst(agents, clusters);
  // A fixed key stands in for the key lookup, and the endpoint set below leads to the local fake,
  // so the runs need no real account.
  asst.key = [] { return Result<std::optional<std::string>>(std::optional<std::string>("k")); };
  auto fake = fakemessages::FakeMessages::start();
  if (!fake) return std::fprintf(stderr, "fake: %s\n", fake.error().text().c_str()), 1;
  AssistantSettings s;
  s.endpoint = (*fake)->url() + "/anthropic";
  (void)clusters.setAssistantSettings(s);

  // ---- first text event: the reply waits before its first delta; the clock starts at its release.
  {
    std::vector<double> lat;
    for (int r = 0; r < runs; r++) {
      auto reply = fakemessages::streamed(Stream().text({"first", "more"}).end("end_turn"));
      reply.holdAfter = 2;  // after message_start and content_block_start
      (*fake)->push(reply);
      SteadyClock::time_point released, first{};
      // send runs on its own thread because the fake holds the reply back: main has to stay free
      // to wait for that point and then let it go. The chat id differs per run, so earlier runs
      // add no messages to this one.
      std::thread t([&] {
        (void)asst.send(CallContext::background(), "lat-" + std::to_string(r), "hi", {}, [&](const ChatEvent& e) {
          // Only the first text event sets the time; a default time_point means none has come. The
          // callback writes it and main reads it after the join, so it needs no lock.
          if (e.type == "text" && first == SteadyClock::time_point{}) first = SteadyClock::now();
          return true;
        });
      });
      (*fake)->waitHeld();
      // Read before the release call, so the latency includes the cost of the release itself.
      released = SteadyClock::now();
      (*fake)->release();
      t.join();
      lat.push_back(std::chrono::duration<double, std::milli>(first - released).count());
      (*fake)->rearm();
    }
    std::printf("first text event after the fake's first delta: %.2f ms\n", median(lat));
  }

  // ---- a long chat: 150 model calls, 40 tool results of 60,000 bytes
  {
    Json msgs = Json::array();
    std::string big(60000, 'r');
    int results = 0;
    // Each round adds three messages, a question, a tool call and its result, which makes 450 in
    // all. The tool call and its result share the id built from the round number.
    for (int call = 0; call < 150; call++) {
      msgs.push_back({{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "question " + std::to_string(call)}}})}});
      msgs.push_back({{"role", "assistant"},
                      {"content", Json::array({{{"type", "tool_use"}, {"id", "tu_" + std::to_string(call)}, {"name", "get_logs"},
                                                {"input", {{"cluster", "c"}, {"pod", "p"}}}}})}});
      // Every third round gets the big result until 40 have been used, so rounds 0, 3, 6 and so on
      // up to 117 carry 2.4 MB between them. The comma expression counts the result and then
      // yields it.
      std::string result = results < 40 && call % 3 == 0 ? (results++, big) : std::string("small result");
      msgs.push_back({{"role", "user"},
                      {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "tu_" + std::to_string(call)},
                                                {"content", result}, {"is_error", false}}})}});
    }
    AssistantSettings st = asst.settings();
    auto client = asst.client(CallContext::background(), st);
    if (!client) return std::fprintf(stderr, "client: %s\n", client.error().text().c_str()), 1;
    std::vector<double> build, sent;
    for (int r = 0; r < runs; r++) {
      auto t0 = SteadyClock::now();
      Json req = Assistant::request(st, msgs);
      // The wire form is built here only to time and size it. The stream call below starts again
      // from the request, so its time includes building, as its label says.
      auto wire = (*client)->wire(CallContext::background(), req, true);
      build.push_back(secondsSince(t0) * 1000);
      (*fake)->push(fakemessages::streamed(Stream().text({"ok"}).end("end_turn")));
      t0 = SteadyClock::now();
      auto m = (*client)->stream(CallContext::background(), req, nullptr, [](const Json&) { return true; });
      sent.push_back(secondsSince(t0) * 1000);
      if (!m) std::fprintf(stderr, "send: %s\n", m.error().text().c_str());
      if (r == 0) std::printf("long chat request: %.1f MB\n", wire ? wire->body.size() / 1e6 : 0.0);
    }
    std::printf("long chat request built: %.1f ms; built, sent and answered: %.1f ms\n", median(build), median(sent));

    auto c = asst.chat("long-chat");
    {
      // The history is put straight into the chat under its mutex, which avoids 150 real
      // exchanges. The inner block releases the lock before SaveTurns and Open use the same chat.
      std::lock_guard lk(c->mu);
      c->messages = msgs;
      c->title = "long";
    }
    // A single short turn, so nearly all of the chat's size lies in its messages.
    std::string turns = "[" + std::string("{\"role\":\"user\",\"text\":\"q\"}") + "]";
    std::vector<double> save, open;
    for (int r = 0; r < runs; r++) {
      auto t0 = SteadyClock::now();
      if (auto st2 = asst.SaveTurns(CallContext::background(), "long-chat", turns); !st2)
        std::fprintf(stderr, "save: %s\n", st2.error().text().c_str());
      save.push_back(secondsSince(t0) * 1000);
      t0 = SteadyClock::now();
      (void)asst.Open(CallContext::background(), "long-chat");
      open.push_back(secondsSince(t0) * 1000);
    }
    std::printf("long chat SaveTurns: %.1f ms, Open: %.1f ms\n", median(save), median(open));
  }

  // ---- Chats of 100 files of 1 MB
  {
    std::string folder = clusters.dir() + "/assistant";
    (void)makeDirs(folder);
    // The bulk sits in one message, while the id, title and time stay short. A listing that reads
    // whole files therefore handles about 100 MB per call.
    std::string filler(1 << 20, 'm');
    for (int i = 0; i < 100; i++) {
      std::string id = "chat-" + std::to_string(i);
      Json j = {{"id", id}, {"title", "t"}, {"updated", "2026-01-01T00:00:00Z"},
                {"messages", Json::array({{{"role", "user"}, {"content", filler}}})}, {"turns", Json::array()}};
      (void)writeFileAtomic(folder + "/" + id + ".json", dump(j));
    }
    std::vector<double> list;
    size_t n = 0;
    for (int r = 0; r < runs; r++) {
      auto t0 = SteadyClock::now();
      auto l = asst.Chats(CallContext::background());
      list.push_back(secondsSince(t0) * 1000);
      // The count comes from the last listing and is printed as it is, so a failed call shows as 0
      // files.
      n = l ? l->size() : 0;
    }
    std::printf("Chats of %zu files of 1 MB: %.1f ms\n", n, median(list));
  }
  std::string rm = "rm -rf " + dir;
  (void)std::system(rm.c_str());
  return 0;
}
