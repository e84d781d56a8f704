/*
 * Runs log reading, exec sessions and port forwards against the fixture's fake API server, and
 * checks the line splitter, snapshot text, log encoder and address check on their own. Pods and
 * their logs are put into the fixture's cluster first; a call then delivers batches through a
 * channel or callback, which the test drains and compares. Calls that block, such as a followed
 * log or an exec, run on a thread of their own and must be cancelled or ended before that thread
 * is joined. Log batching is timed by a clock that moves when the test advances it, so a batch
 * sent while it stands still went out for its size. Receives, sockets and `eventually` wait in
 * real time.
 */
#include "core/streams.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/kube_testing.h"
#include "platform/base/encoding.h"
#include "platform/kube/memory_client.h"
#include "platform/shell/bridge.h"
#include "testing/eventually.h"

namespace tw {
namespace {

using namespace testing_kube;

// With a limit of 5 bytes each rule shows on short input. In the last case "ab" and the first
// two-byte character make 4 bytes, and the next character would need bytes 5 and 6, so the line
// ends at 4 rather than in the middle of a character.
TEST(LineReaderTest, Lines) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {{"a\nb\r\n", "c"}, {"a", "b", "c"}},
      {{"pa", "rt\n\n"}, {"part", ""}},
      {{"12345678\nok\n"}, {"12345", "ok"}},               // cut, rest of the line skipped
      {{"1234", "5678", "9\nok"}, {"12345", "ok"}},        // over several chunks
      {{"ab\xc3\xa9\xc3\xa9x\n"}, {"ab\xc3\xa9"}},          // cut at a character's end
  };
  for (const auto& c : cases) {
    LineReader r(5);
    std::vector<std::string> got;
    auto on = [&](std::string&& l) {
      got.push_back(l);
      return true;
    };
    // One reader takes all the chunks of a case, since an unended line and the skipping of a cut
    // one must both carry over: after "1234" and "5678" the "9" is still dropped, up to the
    // newline. `finish` comes last and delivers an unended "c" or "ok", but adds no empty line
    // after input that ended in a newline.
    for (const auto& ch : c.chunks) r.feed(ch, on);
    r.finish(on);
    EXPECT_EQ(got, c.lines) << c.chunks[0];
  }
}

TEST(SnapshotLogsTest, StoredText) {
  // Stored lines begin with their timestamp, which is removed up to the first space unless
  // timestamps are asked for. A line without a space, as in "bare/c", passes whole.
  SnapshotLogs logs{{"web/app", "T1 one\nT2 two\nT3 three\n"}, {"web/app/previous", "T0 old\n"},
                    {"bare/c", "nospace\n"}};
  auto text = [&](std::string pod, kube::LogOptions o) {
    auto r = snapshotLogText(logs, pod, o);
    // Turns both outcomes into one string, so that a failure can be compared in the same way as a
    // text.
    return r ? *r : "error: " + r.error().text();
  };
  // No container is named here, yet "web/app" answers: an empty container falls to the one stored
  // for the pod.
  EXPECT_EQ(text("web", {.tailLines = 2}), "two\nthree\n");
  EXPECT_EQ(text("web", {.tailLines = 3}), "one\ntwo\nthree\n");
  EXPECT_EQ(text("web", {.tailLines = 0}), "one\ntwo\nthree\n");
  EXPECT_EQ(text("web", {.timestamps = true, .tailLines = 1}), "T3 three\n");
  EXPECT_EQ(text("web", {.previous = true, .timestamps = true}), "T0 old\n");
  EXPECT_EQ(text("bare", {}), "nospace\n");
  // The message names the pod and container that were asked for, without "/previous" even though
  // the previous log was requested.
  EXPECT_EQ(text("web", {.container = "side", .previous = true}), "error: this snapshot has no logs of web/side");
}

// A snapshot's stored logs answer only its own client: a live cluster's client that
// takes the same address once the snapshot's is gone gets the API server's log.
TEST(SnapshotLogsTest, AClientAtAReusedAddressIsNotAnsweredFromTheSnapshot) {
  const CallContext ctx = CallContext::background();
  // Raw storage on the stack, aligned for the client, lets two clients be built one after the
  // other at exactly the same address, which the heap would not promise.
  alignas(kube::MemoryClient) unsigned char place[sizeof(kube::MemoryClient)];
  // The default deleter would call `delete` on stack memory. This one runs the destructor and
  // frees nothing; it calls through the base type, so it relies on that destructor being virtual.
  auto destroyOnly = [](kube::Client* p) { p->~Client(); };
  auto read = [&](const kube::ClientPtr& cs) {
    Conn c;
    c.cs = cs;
    auto s = openLogs(ctx, c, "shop", "web", {.container = "app"});
    if (!s) return "error: " + s.error().text();
    std::string text;
    while (auto chunk = (*s)->next(ctx)) text += *chunk;
    return text;
  };
  {
    // The block drops the last reference to the snapshot's client before the live one is built
    // over it. The registry must not keep the client alive, and the copy inside `read` goes when
    // `read` returns.
    kube::ClientPtr snap(new (place) kube::MemoryClient(std::make_shared<kube::MemoryCluster>()), destroyOnly);
    registerSnapshotLogs(snap, std::make_shared<SnapshotLogs>(SnapshotLogs{{"web/app", "T1 stored\n"}}));
    EXPECT_EQ(read(snap), "stored\n");
  }
  auto liveCluster = std::make_shared<kube::MemoryCluster>();
  kube::ClientPtr live(new (place) kube::MemoryClient(liveCluster), destroyOnly);
  ASSERT_TRUE(live->create(ctx, {"", "v1", "pods"}, "shop",
                           Json::parse(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web","namespace":"shop"},
                             "spec":{"containers":[{"name":"app","image":"nginx"}]}})")));
  liveCluster->setLogs("shop", "web", "app", "from the server\n");
  // Guards the test's own premise: with two different addresses the last check would pass without
  // proving anything.
  ASSERT_EQ(static_cast<void*>(live.get()), static_cast<void*>(place));
  EXPECT_EQ(read(live), "from the server\n");
}

// The direct writer of log batches gives the very text of a JSON value per line, for
// escapes, every kind of well-formed and broken UTF-8, and notes.
TEST(LogLineEncoderTest, SameTextAsTheJSONValue) {
  // The reference is the ordinary path, one JSON value per line through `to_json` and then `dump`.
  // What broken bytes turn into is therefore not spelled out here; the direct writer must do
  // whatever `dump` does.
  auto viaJson = [](const std::vector<LogLine>& v) {
    OrderedJson j = v;
    return dump(j);
  };
  // The string with a zero byte gives its length, 9, because a plain literal would end at the
  // zero. The broken texts each fail in their own way: "cut" holds two bytes of a three-byte
  // character, "lone" a continuation byte with nothing before it.
  const std::vector<std::string> texts = {
      "", "plain line", "quote \" and \\ backslash", std::string("nul \0 end", 9), "\x01\x08\t\n\x0b\x0c\r\x1f\x7f",
      "\u00e9t\u00e9 \u20ac \U0001F600", "\xef\xbf\xbf \xf4\x8f\xbf\xbf", "bad \xff\xfe bytes", "overlong \xc0\x80",
      "overlong \xe0\x80\x80", "surrogate \xed\xa0\x80", "past the end \xf4\x90\x80\x80", "cut \xe2\x82",
      "lone \x80 continuation", "\xf5\x80\x80\x80", "\xc2"};
  for (const auto& t : texts) {
    // Each text goes through twice: in a normal line, where the note field is left out, and in a
    // note whose other fields are empty. Two lines in one batch also cover the separator between
    // them.
    std::vector<LogLine> v{{"web-0", "app", "2026-01-02T03:04:05.000000001Z", t, false},
                           {"", "", "", t, true}};
    auto got = bridge_detail::Encoder<std::vector<LogLine>>::encode(v);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, viaJson(v)) << quote(t);
  }
  EXPECT_EQ(*bridge_detail::Encoder<std::vector<LogLine>>::encode({}), "[]");
  // Random bytes around the edges of the encodings, a fixed seed.
  uint32_t seed = 12345;
  // Unsigned arithmetic wraps at 32 bits, so the sequence is well defined and the same on every
  // run; a failure can be repeated.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  const unsigned char edges[] = {0x00, 0x1f, 0x20, '"', '\\', 'a', 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  for (int i = 0; i < 3000; i++) {
    std::string t;
    // Builds 0 to 7 bytes. The low bits of such a generator repeat after a few steps, so the index
    // is taken from the bits above the lowest eight.
    for (uint32_t k = next() % 8; k > 0; k--) t += static_cast<char>(edges[(next() >> 8) % sizeof edges]);
    std::vector<LogLine> v{{"p", "c", "t", t, (i & 1) != 0}};
    // ASSERT stops at the first mismatch instead of reporting up to 3000 of them, and the quoted
    // text shows which bytes caused it.
    ASSERT_EQ(*bridge_detail::Encoder<std::vector<LogLine>>::encode(v), viaJson(v)) << quote(t);
  }
}

// The scheme's case must not matter in either direction: "HTTPS" is accepted and "FILE" refused.
// An allowed scheme is not enough by itself, as the https address with a newline inside is refused
// too.
TEST(OpenURLTest, OnlyWebAndMailAddresses) {
  struct Case {
    const char* address;
    bool ok;
  } cases[] = {
      {"https://example.test", true}, {"HTTPS://example.test", true}, {"http://127.0.0.1:8080/", true},
      {"mailto:a@example.test", true}, {"file:///etc/passwd", false}, {"FILE:///etc/passwd", false},
      {"javascript:alert(1)", false},  {"tarnwick://open", false},    {"no scheme", false},
      {"https://a\nb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkOpenable(c.address).ok(), c.ok) << c.address;
}

class StreamsTest : public KubeTest {
 protected:
  // The defaults give a running pod that matches the {"app": "web"} selector used by the workload
  // tests. Other labels take a pod out of the selection, and phase "Pending" gives one whose
  // container has not started.
  void pod(const std::string& name, std::map<std::string, std::string> labels = {{"app", "web"}},
           std::vector<std::string> containers = {"app"}, const std::string& phase = "Running") {
    // Starts as an explicit array, since a default JSON value is null and a pod without containers
    // would then carry null instead of an empty list.
    Json cs = Json::array();
    for (auto& c : containers) cs.push_back({{"name", c}, {"image", "nginx"}});
    Json p = {{"apiVersion", "v1"},
              {"kind", "Pod"},
              {"metadata", {{"name", name}, {"namespace", "shop"}, {"labels", labels}}},
              {"spec", {{"containers", cs}}},
              {"status", {{"phase", phase}}}};
    create(p.dump());
  }
  static std::string lines(int from, int to) {
    std::string s;
    for (int i = from; i < to; i++) s += "line " + std::to_string(i) + "\n";
    return s;
  }
};

TEST_F(StreamsTest, LogsBatchesOf500AndTheRest) {
  pod("web-0");
  cluster().setLogs("shop", "web-0", "app", lines(0, 1200));
  // Nothing is received until `Logs` returns on this same thread, so the channel must have room
  // for all the batches; three are sent and 64 fit.
  auto ch = std::make_shared<Channel<std::vector<std::string>>>(64);
  // The clock never moves: every batch but the last is sent for its size alone.
  ASSERT_TRUE(kube_->Logs(ctx, id_, "shop", "web-0", {}, ch).ok());
  // Closing keeps what is already queued, so the loop below still drains it and then ends.
  ch->close();
  std::vector<size_t> sizes;
  std::vector<std::string> all;
  while (auto b = ch->tryRecv()) {
    sizes.push_back(b->size());
    all.insert(all.end(), b->begin(), b->end());
  }
  // 1200 lines make two full batches of 500, and the end of the log sends the remaining 200.
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 200}));
  ASSERT_EQ(all.size(), 1200u);
  EXPECT_EQ(all[499], "line 499");
  EXPECT_EQ(all[1199], "line 1199");
}

TEST_F(StreamsTest, LogsFollowSendsTheBatchAtThe500thLine) {
  pod("web-0");
  cluster().setLogs("shop", "web-0", "app", "first\n");
  auto ch = std::make_shared<Channel<std::vector<std::string>>>(64);
  CallContext call = ctx.withCancel();
  // A followed log does not end by itself, so the call needs its own thread and a context that can
  // be cancelled. The returned status is of no interest after a cancel.
  std::thread t([&] { (void)kube_->Logs(call, id_, "shop", "web-0", {.container = {}, .follow = true}, ch); });
  // "first" and these 499 lines make exactly 500. The clock stands still, so with one line fewer
  // no batch would go out.
  cluster().appendLogs("shop", "web-0", "app", lines(1, 500));
  auto b = ch->recv(CallContext::background().withTimeout(10s));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->size(), 500u);
  EXPECT_EQ(b->front(), "first");
  // The cancel must come before the join; otherwise the follower keeps waiting for more lines and
  // the join never returns.
  call.cancel();
  t.join();
}

TEST_F(StreamsTest, HugeLinesAndInvalidUTF8KeepTheStream) {
  pod("web-0");
  // 5 MiB is 1 MiB over the default limit of `LineReader`. The line must come out as its first 4
  // MiB, and the lines after it must still arrive.
  std::string huge(5u << 20, 'x');
  cluster().setLogs("shop", "web-0", "app", "a\n" + huge + "\nbad \xff\xfe bytes\nend\n");
  auto ch = std::make_shared<Channel<std::vector<std::string>>>(64);
  ASSERT_TRUE(kube_->Logs(ctx, id_, "shop", "web-0", {}, ch).ok());
  ch->close();
  std::vector<std::string> all;
  while (auto b = ch->tryRecv()) {
    // What the page receives parses as JSON.
    auto text = bridge_detail::Encoder<std::vector<std::string>>::encode(*b);
    ASSERT_TRUE(text.ok());
    EXPECT_NO_THROW(Json::parse(*text));
    all.insert(all.end(), b->begin(), b->end());
  }
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].size(), 4u << 20);
  EXPECT_EQ(all[3], "end");
}

TEST_F(StreamsTest, LogsOfAMissingPodFail) {
  auto ch = std::make_shared<Channel<std::vector<std::string>>>(64);
  // A log that cannot be opened is reported through the returned status, so the test looks there
  // and not in the channel.
  auto st = kube_->Logs(ctx, id_, "shop", "nosuch", {}, ch);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("not found"), std::string::npos) << st.error().text();
}

TEST_F(StreamsTest, WorkloadLogsMergesByTime) {
  pod("web-0");
  pod("web-1");
  pod("other", {{"app", "db"}});
  // This pod matches the selector but has not started, while "other" runs but does not match.
  // Neither may add a line or fail the call, which leaves 2 pods with 3 lines each, 6 in all.
  pod("waiting", {{"app", "web"}}, {"app"}, "Pending");
  // Timestamps come from the cluster: lines written one after the other, alternating.
  for (int i = 0; i < 3; i++) {
    cluster().appendLogs("shop", "web-0", "app", "zero " + std::to_string(i) + "\n");
    cluster().appendLogs("shop", "web-1", "app", "one " + std::to_string(i) + "\n");
  }
  std::vector<LogLine> got;
  // Returning true asks for more batches. Without follow the call returns once the logs are read,
  // so `got` is looked at after the last batch.
  auto st = kube_->workloadLogs(ctx, id_, "shop", {{"app", "web"}}, "", {}, [&](std::vector<LogLine> b) {
    got.insert(got.end(), b.begin(), b.end());
    return true;
  });
  ASSERT_TRUE(st.ok()) << st.error().text();
  ASSERT_EQ(got.size(), 6u);
  // Times are compared as text, and equal neighbours are allowed, since two lines may carry the
  // same time.
  for (size_t i = 1; i < got.size(); i++) EXPECT_LE(got[i - 1].time, got[i].time);
  EXPECT_EQ(got[0].text, "zero 0");
  EXPECT_EQ(got[1].text, "one 0");
  EXPECT_EQ(got[0].pod, "web-0");
  EXPECT_EQ(got[0].container, "app");
}

// Lines are cut from the bytes as they came, whatever the reads: a line over 4 MiB is cut
// there, the last line of a log without a newline still comes, the other pod goes on.
TEST_F(StreamsTest, WorkloadLogsCutsHugeAndUnendedLines) {
  pod("web-0");
  pod("web-1");
  cluster().appendLogs("shop", "web-0", "app", "a\n" + std::string(5u << 20, 'x') + "\nbad \xff bytes\nlast without newline");
  cluster().appendLogs("shop", "web-1", "app", "one\n");
  std::map<std::string, std::vector<std::string>> got;
  auto st = kube_->workloadLogs(ctx, id_, "shop", {{"app", "web"}}, "", {}, [&](std::vector<LogLine> b) {
    auto text = bridge_detail::Encoder<std::vector<LogLine>>::encode(b);
    // EXPECT is needed inside this lambda: a failing ASSERT returns nothing, which does not
    // compile in a function that returns bool.
    EXPECT_TRUE(text.ok() && Json::accept(*text));
    // The merge mixes the pods by time, so the lines are sorted back by pod; within one pod their
    // order must be that of its log.
    for (auto& l : b) got[l.pod].push_back(l.text);
    return true;
  });
  ASSERT_TRUE(st.ok()) << st.error().text();
  ASSERT_EQ(got["web-0"].size(), 4u);
  EXPECT_EQ(got["web-0"][0], "a");
  // A single pod's log gives exactly 4 MiB of text, but here the text may fall up to 63 bytes
  // short, which leaves room for a timestamp cut together with the line.
  EXPECT_GT(got["web-0"][1].size(), (4u << 20) - 64);
  EXPECT_LE(got["web-0"][1].size(), 4u << 20);
  // The line keeps the bad byte as it came. It is the encoder that makes valid JSON of it, as the
  // callback above checks for each batch.
  EXPECT_EQ(got["web-0"][2], "bad \xff bytes");
  EXPECT_EQ(got["web-0"][3], "last without newline");
  EXPECT_EQ(got["web-1"], std::vector<std::string>{"one"});
}

TEST_F(StreamsTest, WorkloadLogsStopsAt40Containers) {
  for (int i = 0; i < 41; i++) {
    // Starting at 100 gives all 41 names the same length, web-100 to web-140, so their order as
    // text is the order of creation.
    std::string n = "web-" + std::to_string(100 + i);
    pod(n);
    cluster().setLogs("shop", n, "app", "hello\n");
  }
  std::vector<LogLine> got;
  auto st = kube_->workloadLogs(ctx, id_, "shop", {{"app", "web"}}, "", {}, [&](std::vector<LogLine> b) {
    got.insert(got.end(), b.begin(), b.end());
    return true;
  });
  ASSERT_TRUE(st.ok());
  size_t notes = 0, lines = 0;
  for (const auto& l : got) {
    // The limit is reported inside the log as a note, exactly once, and the call still succeeds.
    // With one line per container, 40 lines show that one container was left out.
    if (l.note) {
      notes++;
      EXPECT_EQ(l.text, "Following the first 40 containers only");
    } else {
      lines++;
    }
  }
  EXPECT_EQ(notes, 1u);
  EXPECT_EQ(lines, 40u);
  // An empty selector matches all pods of a namespace in Kubernetes, so it is refused here instead
  // of opening all their logs.
  EXPECT_EQ(kube_->workloadLogs(ctx, id_, "shop", {}, "", {}, [](auto) { return true; }).error().text(),
            "the workload has no label selector");
}

TEST_F(StreamsTest, WorkloadLogsNotesAPodThatStarts) {
  pod("web-0", {{"app", "web"}}, {"app"}, "Pending");
  cluster().setLogs("shop", "web-0", "app", "up\n");
  auto got = std::make_shared<Channel<LogLine>>(100);
  CallContext call = ctx.withCancel();
  std::thread t([&] {
    (void)kube_->workloadLogs(call, id_, "shop", {{"app", "web"}}, "", {.container = {}, .follow = true}, [&](std::vector<LogLine> b) {
      for (auto& l : b) got->send(l);
      return true;
    });
  });
  // Let the watcher open its watch before the pod changes.
  eventually([&] { return requestsTo("watch=true") != 0; });
  // The pod is read back first and changed in place, so the update carries its current version.
  // The phase is part of the status, which is written through the "status" subresource.
  Json p = getJson({"", "v1", "pods"}, "shop", "web-0");
  p["status"]["phase"] = "Running";
  ASSERT_TRUE(cluster().updateSubresource({"", "v1", "pods"}, "shop", "web-0", "status", p).ok());
  std::vector<LogLine> seen;
  // Each round moves the clock by 100 ms and waits up to 50 ms of real time for the other thread.
  // The 200 rounds bound the wait, so a missing line fails the size check below instead of
  // hanging.
  for (int i = 0; i < 200 && seen.size() < 2; i++) {
    clock_->advance(100ms);  // the sending loop's timers
    if (auto l = got->recv(CallContext::background().withTimeout(50ms))) seen.push_back(*l);
  }
  call.cancel();
  t.join();
  ASSERT_EQ(seen.size(), 2u);
  // The note must come before the first line of the container it announces.
  EXPECT_TRUE(seen[0].note);
  EXPECT_EQ(seen[0].text, "pod web-0 started");
  EXPECT_EQ(seen[1].text, "up");
}

TEST_F(StreamsTest, WorkloadLogsSendsAFullBatchAtOnceWhileFollowing) {
  pod("web-0");
  pod("web-1");
  cluster().setLogs("shop", "web-0", "app", "first\n");
  auto got = std::make_shared<Channel<std::vector<LogLine>>>(100);
  CallContext call = ctx.withCancel();
  std::thread t([&] {
    (void)kube_->workloadLogs(call, id_, "shop", {{"app", "web"}}, "", {.container = {}, .follow = true}, [&](std::vector<LogLine> b) {
      got->send(std::move(b));
      return true;
    });
  });
  // The first flush, driven by the clock.
  std::optional<std::vector<LogLine>> first;
  // Advancing once would not do: the thread may not be sleeping on the clock yet, and such an
  // advance would be lost on it. So the clock moves on until a batch arrives.
  for (int i = 0; i < 100 && !first; i++) {
    clock_->advance(700ms);
    first = got->recv(CallContext::background().withTimeout(100ms));
  }
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().text, "first");
  // The ticker has taken the last advance's tick and sleeps to the next. That tick may still
  // wait for the loop and send what has come by then; nothing else goes out for time.
  ASSERT_TRUE(clock_->waitForSleepersAhead(1));
  // From now on the clock stands still: a batch goes out for its size alone, once it holds
  // 1000 lines, whichever containers they came from.
  cluster().appendLogs("shop", "web-0", "app", lines(0, 1200));
  cluster().appendLogs("shop", "web-1", "app", lines(1200, 2500));
  auto b = got->recv(CallContext::background().withTimeout(20s));
  ASSERT_TRUE(b.has_value());
  size_t total = 0;
  // A batch under 1000 lines can only be what the leftover tick sent, so it is counted and the
  // next one must be the batch sent for its size. With 300 lines in the first, the second still
  // has 2200 to draw from.
  if (b->size() < 1000) {
    total = b->size();
    b = got->recv(CallContext::background().withTimeout(20s));
    ASSERT_TRUE(b.has_value());
  }
  // 1000 is the point at which a batch goes out, not its largest size: it may hold more, up to all
  // 2500 lines.
  EXPECT_GE(b->size(), 1000u);
  EXPECT_LE(b->size(), 2500u);
  for (size_t i = 1; i < b->size(); i++) EXPECT_LE((*b)[i - 1].time, (*b)[i].time);
  // The rest comes with the next ticks.
  total += b->size();
  // What is left may be less than a full batch and needs the clock again. Counting up to 2500,
  // 1200 from one pod and 1300 from the other, shows that no line is lost or sent twice.
  for (int i = 0; i < 100 && total < 2500; i++) {
    clock_->advance(100ms);
    if (auto more = got->recv(CallContext::background().withTimeout(100ms))) total += more->size();
  }
  EXPECT_EQ(total, 2500u);
  call.cancel();
  t.join();
}

// A server that keeps refusing the new-pod watcher's version, as an ERROR event or as a
// 410 answer: each refusal is followed by one listing and one watch from the listing's
// version, and no request goes out until the clock has moved on.
TEST_F(StreamsTest, WorkloadLogsRelistsAndPacesWatchesAfterGone) {
  struct Case {
    const char* name;
    std::function<void()> refuse;
  } cases[] = {
      {"an ERROR event", [&] { api_->goneOnNextWatch(); }},
      {"a 410 answer", [&] { api_->failNextWatch(410, 0ms); }},
  };
  pod("web-0", {{"app", "web"}}, {"app"}, "Pending");
  // Stands outside the loop, since both cases create ConfigMaps in the same cluster and a name
  // used twice would be refused.
  int bump = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below are totals since this call, so the second case must not see the requests of
    // the first.
    api_->clearRequests();
    auto count = [&](const char* piece) {
      size_t n = 0;
      for (auto& r : api_->requests())
        if (r.path == "/api/v1/namespaces/shop/pods" && r.target.find(piece) != std::string::npos) n++;
      return n;
    };
    // A watch carries the label selector as well, so the first count takes in both kinds of
    // request and the watches are subtracted: 3 listings and 3 watches give 6 - 3 = 3.
    auto lists = [&] { return count("labelSelector") - count("watch=true"); };
    auto lastWatch = [&] {
      std::string t;
      for (auto& r : api_->requests())
        if (r.path == "/api/v1/namespaces/shop/pods" && r.target.find("watch=true") != std::string::npos) t = r.target;
      return t;
    };
    // Waits for at least n watches but returns the real count, so the caller's equality check also
    // catches a watcher that sent too many.
    auto waitWatches = [&](size_t n) {
      eventually([&] { return count("watch=true") >= n; }, std::chrono::seconds(120));
      return count("watch=true");
    };
    // The fake logs a request once it has answered it, so a listing the watcher has read can
    // still be missing from the log when the watch after it is there.
    auto waitLists = [&](size_t n) {
      eventually([&] { return lists() >= n; });
      return lists();
    };
    auto got = std::make_shared<Channel<LogLine>>(100);
    CallContext call = ctx.withCancel();
    // Armed before the call starts, so that the very first watch is refused.
    c.refuse();
    std::thread t([&] {
      (void)kube_->workloadLogs(call, id_, "shop", {{"app", "web"}}, "", {.follow = true},
                                [&](std::vector<LogLine> b) {
                                  for (auto& l : b) got->send(l);
                                  return true;
                                });
    });
    ASSERT_EQ(waitWatches(1), 1u);
    const size_t cycles = 5;
    // Round i begins with i listings and i refused watches. The fifth round arms no further
    // refusal, so the sixth watch stays open.
    for (size_t i = 1; i <= cycles; i++) {
      // The version moves on while the watcher waits: the next watch must start from it.
      create(Json{{"apiVersion", "v1"},
                  {"kind", "ConfigMap"},
                  {"metadata", {{"name", "bump-" + std::to_string(++bump)}, {"namespace", "ops"}}}}
                 .dump());
      // Resource versions are counted for the whole cluster, so a ConfigMap in another namespace
      // raises the version without touching a pod. It is read after the create, and the next
      // listing must return it.
      std::string rv = cluster().resourceVersion();
      // Must come before the clock moves: the watch that follows the advance could otherwise get
      // through before the refusal is set.
      if (i < cycles) c.refuse();
      EXPECT_EQ(lists(), i) << "listed again before the clock moved";
      EXPECT_EQ(count("watch=true"), i) << "watched again before the clock moved";
      clock_->advance(2s);
      ASSERT_EQ(waitWatches(i + 1), i + 1);
      EXPECT_EQ(waitLists(i + 1), i + 1);
      EXPECT_NE(lastWatch().find("resourceVersion=" + rv), std::string::npos) << lastWatch();
    }
    // The last watch was let through: it reports a pod that starts.
    Json p = getJson({"", "v1", "pods"}, "shop", "web-0");
    p["status"]["phase"] = "Running";
    ASSERT_TRUE(cluster().updateSubresource({"", "v1", "pods"}, "shop", "web-0", "status", p).ok());
    std::optional<LogLine> first;
    for (int i = 0; i < 200 && !first; i++) {
      clock_->advance(100ms);
      first = got->recv(CallContext::background().withTimeout(50ms));
    }
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->text, "pod web-0 started");
    // The open watch brings no further listing or watch even though the clock has moved on in the
    // loop above, so the totals stay at 6 each.
    EXPECT_EQ(count("watch=true"), cycles + 1);
    EXPECT_EQ(waitLists(cycles + 1), cycles + 1);
    call.cancel();
    t.join();
    // Puts the pod back to Pending for the next case, which needs to see it start again. The old
    // call has ended by now, and the pod is read anew because the earlier update changed its
    // version.
    p = getJson({"", "v1", "pods"}, "shop", "web-0");
    p["status"]["phase"] = "Pending";
    ASSERT_TRUE(cluster().updateSubresource({"", "v1", "pods"}, "shop", "web-0", "status", p).ok());
  }
}

// ---- exec ----------------------------------------------------------------------------

int terminal(fakeapi::ExecIO& io) {
  // "exit" needs a second argument, which becomes the command's exit code; {"exit", "3"} ends with
  // 3 and touches no input.
  if (!io.command.empty() && io.command[0] == "exit") return std::atoi(io.command[1].c_str());
  // Registered before the "via" line is written. The tests wait for that line before they resize,
  // so no size can arrive without a handler.
  io.onSize([&](uint16_t c, uint16_t r) { io.write("size " + std::to_string(c) + "x" + std::to_string(r) + "\r\n"); });
  io.write("via " + io.transport + "\r\n");
  // Echoes each piece of input until the input ends. A piece is compared as a whole, so "quit\n"
  // works only when it arrives alone.
  while (auto in = io.read()) {
    if (*in == "quit\n") break;
    io.write(*in);
  }
  return 0;
}

// Runs one exec session on a thread, because `Exec` returns only when the session is over. The
// output comes back through the channel and gathers in `out_`, which the test's thread alone
// touches. The thread holds `this`, so the object must stay where it is until it is joined.
class ExecRun {
 public:
  ExecRun(Kube& k, std::string id, std::string session, std::vector<std::string> cmd = {})
      : ch_(std::make_shared<Channel<RawJson>>(1024)), ctx_(CallContext::background().withCancel()) {
    // Started in the body and not in the initializer list: `result_` is declared after `thread_`
    // and would not exist yet when the thread writes to it.
    thread_ = std::thread([this, &k, id, session, cmd] {
      result_ = k.Exec(ctx_, id, "shop", "web-0", "app", cmd, session, ch_);
      done_ = true;
      ch_->close();
    });
  }
  // Cancelling first ends a session that is still running, for instance after a failed check; a
  // join alone could wait for ever.
  ~ExecRun() {
    ctx_.cancel();
    thread_.join();
  }
  // Output until it contains text (or the stream ends).
  bool waitFor(const std::string& text) {
    // Searches all output so far, so a text split over two messages is found, and one that came
    // earlier is found at once. It gives up when the stream ends or nothing arrives for 10
    // seconds.
    for (;;) {
      if (out_.find(text) != std::string::npos) return true;
      auto v = ch_->recv(CallContext::background().withTimeout(10s));
      if (!v) return false;
      out_ += *bytesFromJson(Json::parse(v->text));
    }
  }
  Status finish() {
    // Waits without cancelling, so the command must be ending by itself or `close` must have been
    // called. The join also makes `result_` ready to read on this thread.
    thread_.join();
    // The destructor joins again, and joining a thread that is already joined throws, so an empty
    // one takes its place.
    thread_ = std::thread([] {});
    return result_;
  }
  void close() { ctx_.cancel(); }
  const std::string& out() const { return out_; }

 private:
  ChannelPtr<RawJson> ch_;
  CallContext ctx_;
  std::thread thread_;
  Status result_;
  std::atomic<bool> done_{false};
  std::string out_;
};

TEST_F(StreamsTest, ExecRoundTripResizeAndEnd) {
  pod("web-0");
  api_->setExecHandler(terminal);
  // The second round refuses the WebSocket, so the same session must work over SPDY. The command
  // reports the transport it got, which proves that the fallback was really taken.
  for (bool refuseWs : {false, true}) {
    SCOPED_TRACE(refuseWs ? "spdy" : "websocket");
    api_->refuseWebSocketExec(refuseWs);
    std::string sid = refuseWs ? "s2" : "s1";
    ExecRun run(*kube_, id_, sid);
    // Waiting for the command's first output makes sure the session is running before any input is
    // sent to it.
    ASSERT_TRUE(run.waitFor(refuseWs ? "via spdy" : "via websocket")) << run.out();
    ASSERT_TRUE(kube_->ExecInput(ctx, sid, "hello\n").ok());
    EXPECT_TRUE(run.waitFor("hello\n")) << run.out();
    ASSERT_TRUE(kube_->ExecResize(ctx, sid, 100, 40).ok());
    EXPECT_TRUE(run.waitFor("size 100x40")) << run.out();
    ASSERT_TRUE(kube_->ExecInput(ctx, sid, "quit\n").ok());
    EXPECT_TRUE(run.finish().ok());
    // A finished session answers input and resize with different errors, and the two texts must
    // not be mixed up.
    EXPECT_EQ(kube_->ExecInput(ctx, sid, "late\n").error().text(), "the session ended");
    EXPECT_EQ(kube_->ExecResize(ctx, sid, 1, 1).error().text(), "no such session");
  }
  api_->refuseWebSocketExec(false);
  ExecRun code(*kube_, id_, "s3", {"exit", "3"});
  // No cancel is needed, as the command ends by itself. Its exit code other than 0 comes back as
  // an error that names the code.
  auto st = code.finish();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "command terminated with exit code 3");
}

// Input held for the stream while it is busy: many calls larger than a frame come back
// whole and in order.
TEST_F(StreamsTest, ExecLargeInputArrivesWholeAndInOrder) {
  pod("web-0");
  api_->setExecHandler(terminal);
  ExecRun run(*kube_, id_, "big");
  ASSERT_TRUE(run.waitFor("via websocket")) << run.out();
  std::string sent;
  // Each 1 MiB part has its own letter, a to l, and a newline at its own offset, so a part that is
  // lost, repeated or out of place changes the result.
  for (int i = 0; i < 12; i++) {
    std::string part(1 << 20, static_cast<char>('a' + i));
    part[i * 1000] = '\n';
    sent += part;
  }
  sent.back() = '!';  // the end, found once
  // The input is echoed while it is being sent, so this thread must go on receiving; if it wrote
  // first and read later, both directions could fill up and stall.
  std::thread writer([&] {
    for (int i = 0; i < 12; i++) ASSERT_TRUE(kube_->ExecInput(ctx, "big", sent.substr(size_t(i) << 20, 1 << 20)).ok());
  });
  EXPECT_TRUE(run.waitFor(sent.substr(sent.size() - 16)));
  writer.join();
  // Skips the "via websocket\r\n" line. The search finds its end and nothing later, since the
  // input has newlines but no "\r".
  EXPECT_EQ(run.out().substr(run.out().find("\r\n") + 2), sent);
  run.close();
  EXPECT_TRUE(run.finish().ok());
}

// The page's side of a bridge connection: the answers and one channel's bytes.
class BridgePage {
 public:
  // Plays the page against a bridge. Messages arrive in batches, possibly on other threads, so
  // answers and output are kept under `mu_` and each batch wakes the waiting calls.
  explicit BridgePage(Bridge& b) {
    peer_ = b.connect("main", [this](std::string batch) {
      auto msgs = Json::parse(batch);
      std::lock_guard g(mu_);
      for (auto& m : msgs) {
        // The channel's number is not looked at: all channel bytes are joined, so a page object
        // can serve just one channel.
        if (m["t"] == "chan") {
          out_ += *bytesFromJson(m["v"]);
        } else {
          answers_[m["id"].get<int64_t>()] = m;
        }
      }
      cv_.notify_all();
      return true;
    });
    // The greeting goes out before any call, once `peer_` is set.
    peer_->receive(R"({"t":"hello"})");
  }
  ~BridgePage() { peer_->close(); }
  void call(int64_t id, const std::string& method, Json args) {
    peer_->receive(Json{{"t", "call"}, {"id", id}, {"method", method}, {"args", std::move(args)}}.dump());
  }
  Json answer(int64_t id) {
    std::unique_lock lk(mu_);
    // Waits at most 30 seconds. The second look matters after a timeout: a plain index would
    // insert an empty answer, while the caller gets null and can tell that none came.
    cv_.wait_for(lk, 30s, [&] { return answers_.count(id) > 0; });
    return answers_.count(id) ? answers_[id] : Json();
  }
  // The channel's bytes once they hold at least n.
  std::string output(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 30s, [&] { return out_.size() >= n; });
    return out_;
  }

 private:
  std::shared_ptr<BridgePeer> peer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, Json> answers_;
  std::string out_;
};

// The page keeps several input calls in flight: through the bridge a session's calls reach
// the command in the order sent, small and large mixed; when the command ends in the middle
// of them, every call still to come is answered.
TEST_F(StreamsTest, ExecInputCallsInFlightKeepTheirOrderThroughTheBridge) {
  pod("web-0");
  api_->setExecHandler([](fakeapi::ExecIO& io) {
    io.write("ready\n");
    std::string seen;
    // Input may arrive in other pieces than it was sent in, so the end word is looked for in
    // everything seen so far and not in the single piece.
    while (auto in = io.read()) {
      io.write(*in);
      seen += *in;
      if (seen.find("quit\n") != std::string::npos) break;
    }
    return 0;
  });
  Bridge bridge;
  bindKube(bridge, *kube_);
  BridgePage page(bridge);
  page.call(1, "Kube.Exec", Json::array({id_, "shop", "web-0", "app", Json::array(), "pipe", {{"$channel", 1}}}));
  ASSERT_EQ(page.output(6), "ready\n");
  std::string sent = "ready\n";
  int64_t id = 2;
  for (int i = 0; i < 300; i++) {
    // Six of the 300 texts, at i = 49, 99 and so on up to 299, are 300 KiB long; the others are
    // short and numbered, such as "k7;". A small call that overtakes a large one would show in the
    // echo.
    std::string text = i % 50 == 49 ? std::string(300 << 10, static_cast<char>('a' + i % 26)) : "k" + std::to_string(i) + ";";
    sent += text;
    page.call(id++, "Kube.ExecInput", Json::array({"pipe", text}));
  }
  // A plain comparison keeps a failure from printing almost 2 MB of text twice.
  EXPECT_TRUE(page.output(sent.size()) == sent);
  for (int64_t k = 2; k < id; k++) ASSERT_EQ(page.answer(k)["t"], "result") << page.answer(k).dump();
  page.call(id++, "Kube.ExecInput", Json::array({"pipe", "quit\n"}));
  // The calls from here on are sent behind "quit" without waiting, so the command ends while they
  // are on their way.
  const int64_t after = id;
  for (int i = 0; i < 40; i++) page.call(id++, "Kube.ExecInput", Json::array({"pipe", std::string(64 << 10, 'z')}));
  EXPECT_EQ(page.answer(1)["t"], "result") << page.answer(1).dump();
  for (int64_t k = after; k < id; k++) {
    Json a = page.answer(k);
    ASSERT_FALSE(a.is_null()) << "call " << k << " was never answered";
    // Whether such a call still succeeds depends on when the command ended. A result and either of
    // these two errors are all right; what must not happen is no answer at all.
    if (a["t"] == "error") {
      std::string e = a["error"];
      EXPECT_TRUE(e == "the session ended" || e == "io: read/write on closed pipe") << e;
    }
  }
  // `Exec` has been answered by now, so the session is over and the error is a single fixed one.
  page.call(id, "Kube.ExecInput", Json::array({"pipe", "late"}));
  EXPECT_EQ(page.answer(id)["error"], "the session ended");
}

TEST_F(StreamsTest, ExecClosedByThePageAndRefusedWhenReadOnly) {
  pod("web-0");
  api_->setExecHandler(terminal);
  {
    ExecRun run(*kube_, id_, "s1");
    ASSERT_TRUE(run.waitFor("via websocket"));
    // Closing from the page's side is a normal end of the session and not an error, unlike a
    // command that fails.
    run.close();
    EXPECT_TRUE(run.finish().ok());
    EXPECT_EQ(kube_->ExecInput(ctx, "s1", "x").error().text(), "the session ended");
  }
  setReadOnly();
  auto ch = std::make_shared<Channel<RawJson>>(8);
  // Cleared so that the count below covers the refused call alone; it must be turned away before
  // any exec request reaches the server.
  api_->clearRequests();
  auto st = kube_->Exec(ctx, id_, "shop", "web-0", "app", {}, "s9", ch);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), errReadOnly().text());
  EXPECT_EQ(requestsTo("/exec"), 0u);
}

// ---- port forwards -------------------------------------------------------------------

// A TCP target that answers each connection with a digest of what it received, after
// sending `reply` bytes of its own.
class SinkTarget {
 public:
  // The port in the zeroed address is 0, so the system picks a free one, and it is read back for
  // `port()`. Accepting runs on its own thread for as long as the target lives.
  explicit SinkTarget(size_t reply) : reply_(reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Each connection has a detached thread that uses `this`, so the target must outlive its
        // connections.
        std::thread([this, c] {
          // Sending runs beside receiving. With one after the other, two sides that both send a
          // lot could fill their buffers and wait for each other.
          std::thread w([this, c] {
            std::string block(64 * 1024, 'p');
            for (size_t sent = 0; sent < reply_;) {
              size_t n = std::min(block.size(), reply_ - sent);
              // The byte at offset k is k * 7 cut to 8 bits: offset 37 gives 259, so 3. The
              // pattern repeats only every 256 bytes, and the block is rebuilt from `sent`, so it
              // stays right after a partial send.
              for (size_t i = 0; i < n; i++) block[i] = static_cast<char>((sent + i) * 7);
              // Without the flag, sending to a closed connection would raise SIGPIPE and end the
              // whole test program.
              ssize_t k = ::send(c, block.data(), n, MSG_NOSIGNAL);
              if (k <= 0) return;
              sent += static_cast<size_t>(k);
            }
            ::shutdown(c, SHUT_WR);
          });
          std::vector<char> buf(64 * 1024);
          size_t total = 0;
          for (;;) {
            ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            total += static_cast<size_t>(n);
          }
          // Added once the peer has finished sending and not while bytes arrive, so `received()`
          // stands still during a transfer.
          received_ += total;
          w.join();
          ::close(c);
        }).detach();
      }
    });
  }
  // Shutting the listening socket down makes the waiting `accept` fail, which ends the thread;
  // only then can the join return.
  ~SinkTarget() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  size_t received() const { return received_; }

 private:
  size_t reply_;
  int fd_;
  uint16_t port_;
  std::thread thread_;
  std::atomic<size_t> received_{0};
};

// Returns a connected socket that the caller must close, or -1 when nothing accepts the
// connection.
int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Listening TCP sockets of the port, from /proc/net/tcp: the local addresses in hex.
std::vector<std::string> listenersOf(uint16_t port) {
  std::vector<std::string> out;
  for (const char* f : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(f);
    std::string line;
    // The first line of these tables holds the column titles.
    std::getline(in, line);
    char hexPort[8];
    // The tables write ports as four upper-case hex digits, so 8080 is looked up as "1F90".
    std::snprintf(hexPort, sizeof hexPort, "%04X", port);
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string sl, local, remote, st;
      ls >> sl >> local >> remote >> st;
      // State 0A is a listening socket. The local column looks like "0100007F:1F90", address
      // before the colon and port after it.
      if (st == "0A" && local.substr(local.find(':') + 1) == hexPort) out.push_back(local.substr(0, local.find(':')));
    }
  }
  return out;
}

TEST_F(StreamsTest, PortForwardCarries100MBBothWays) {
  pod("web-0");
  const size_t kSize = 100u << 20;
  SinkTarget target(kSize);
  api_->setPortForwardTarget("shop", "web-0", 8080, target.port());
  auto pf = kube_->StartPortForward(ctx, id_, "shop", "web-0", 8080, 0);
  ASSERT_TRUE(pf.ok()) << pf.error().text();
  EXPECT_GT(pf->localPort, 0);
  EXPECT_EQ(pf->remotePort, 8080);
  EXPECT_EQ(listenersOf(static_cast<uint16_t>(pf->localPort)), std::vector<std::string>{"0100007F"});

  int fd = connectTo(static_cast<uint16_t>(pf->localPort));
  ASSERT_GE(fd, 0);
  // The client also sends and receives at the same time, so 100 MiB is under way in both
  // directions at once.
  std::thread sender([fd, kSize] {
    std::string block(64 * 1024, 'c');
    for (size_t sent = 0; sent < kSize;) {
      ssize_t k = ::send(fd, block.data(), std::min(block.size(), kSize - sent), MSG_NOSIGNAL);
      if (k <= 0) return;
      sent += static_cast<size_t>(k);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<char> buf(64 * 1024);
  size_t got = 0;
  bool intact = true;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++)
      if (buf[i] != static_cast<char>((got + i) * 7)) intact = false;
    got += static_cast<size_t>(n);
  }
  sender.join();
  ::close(fd);
  EXPECT_EQ(got, kSize);
  EXPECT_TRUE(intact);
  // The target adds up its bytes when the incoming side ends, which may be a moment after this
  // side has read everything.
  eventually([&] { return target.received() >= kSize; });
  EXPECT_EQ(target.received(), kSize);

  auto list = kube_->PortForwards(ctx);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, pf->id);
  EXPECT_EQ((*list)[0].error, "");
  ASSERT_TRUE(kube_->StopPortForward(ctx, pf->id).ok());
  // Stopping a forward that is already gone succeeds too.
  ASSERT_TRUE(kube_->StopPortForward(ctx, pf->id).ok());
  EXPECT_TRUE(kube_->PortForwards(ctx)->empty());
}

TEST_F(StreamsTest, PortForwardLostConnectionSetsTheError) {
  pod("web-0");
  SinkTarget target(0);
  api_->setPortForwardTarget("shop", "web-0", 80, target.port());
  auto a = kube_->StartPortForward(ctx, id_, "shop", "web-0", 80, 0);
  ASSERT_TRUE(a.ok()) << a.error().text();
  std::string error;
  for (int i = 0; i < 500 && error.empty(); i++) {
    // Again each time: the server may not have registered the connection yet.
    api_->dropUpgraded();
    auto list = kube_->PortForwards(ctx);
    for (auto& f : *list)
      if (f.id == a->id) error = f.error;
    if (error.empty()) std::this_thread::sleep_for(10ms);
  }
  // A broken forward stays in the list with its error, so the page can show it, until it is
  // stopped.
  EXPECT_EQ(error, "lost connection to pod");
  EXPECT_TRUE(kube_->StopPortForward(ctx, a->id).ok());
}

// Nothing listens on the pod's port: the server says so on the connection's error
// stream, as a kubelet does, and that text ends the forward and stays in its entry.
TEST_F(StreamsTest, PortForwardToAClosedPortKeepsTheServersError) {
  pod("web-0");
  auto a = kube_->StartPortForward(ctx, id_, "shop", "web-0", 81, 0);
  // Starting succeeds although the pod's port is closed: the target port is tried when a client
  // connects, and the error appears then.
  ASSERT_TRUE(a.ok()) << a.error().text();
  int fd = connectTo(static_cast<uint16_t>(a->localPort));
  ASSERT_GE(fd, 0);
  char b;
  // Both a normal close, 0, and a reset, -1, count as closed.
  EXPECT_LE(::recv(fd, &b, 1, 0), 0);  // closed at once
  ::close(fd);
  std::string error;
  for (int i = 0; i < 1000 && error.empty(); i++) {
    auto list = kube_->PortForwards(ctx);
    for (auto& f : *list)
      if (f.id == a->id) error = f.error;
    if (error.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(error, "an error occurred forwarding " + std::to_string(a->localPort) +
                       " -> 81: error forwarding port 81 to pod web-0, uid : failed to connect to localhost:81 inside "
                       "namespace \"web-0\", IPv4: dial tcp4 127.0.0.1:81: connect: connection refused");
  // The failed forward no longer listens, but its entry stays until the stop below removes it.
  EXPECT_LT(connectTo(static_cast<uint16_t>(a->localPort)), 0) << "still listening";
  EXPECT_TRUE(kube_->StopPortForward(ctx, a->id).ok());
  EXPECT_TRUE(kube_->PortForwards(ctx)->empty());
}

TEST_F(StreamsTest, PortForwardTimesOut) {
  pod("web-0");
  // Far shorter than the 3 second delay of the next request, so the start must give up first. A
  // start that fails leaves no entry behind.
  kube_->portForwardTimeout = 300ms;
  api_->delayNext(1, 3s);
  auto r = kube_->StartPortForward(ctx, id_, "shop", "web-0", 80, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "timed out starting the port forward");
  EXPECT_TRUE(kube_->PortForwards(ctx)->empty());
}

TEST_F(StreamsTest, PortForwardIdsSortAsText) {
  std::vector<std::string> ids;
  auto& reg = forwardings();
  {
    std::lock_guard lk(reg.lock);
    // Entries go straight into the shared registry, without real forwards. The surrounding block
    // gives the lock back before the listing, because a std::mutex cannot be taken twice by one
    // thread.
    for (const char* id : {"9", "10", "2"}) reg.entries[id] = Forwarding{PortForward{id, "c", "n", "p", 1, 2, ""},
                                                                        CallContext::background().withCancel()};
  }
  auto list = kube_->PortForwards(ctx);
  for (auto& f : *list) ids.push_back(f.id);
  // Ids compare as text, character by character, so "10" comes before "2".
  EXPECT_EQ(ids, (std::vector<std::string>{"10", "2", "9"}));
  // The registry is shared by the whole program, so entries left here would show up in the lists
  // of other tests.
  std::lock_guard lk(reg.lock);
  reg.entries.clear();
}

}  // namespace
}  // namespace tw
