#include "platform/shell/bridge.h"
#include "testing/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <map>
#include <set>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace tw {
namespace {

struct Rec {
  std::string name;
  int64_t size = 0;
};
void from_json(const Json& j, Rec& r) {
  if (!j.is_object()) throw std::runtime_error("expected an object");
  r.name = j.at("name").get<std::string>();
  auto n = asInt(j.at("size"));
  if (!n) throw std::runtime_error(n.error().text());
  r.size = *n;
}
void to_json(OrderedJson& j, const Rec& r) {
  j = OrderedJson::object();
  j["name"] = r.name;
  j["size"] = r.size;
}

struct Echo {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> running{false};
  std::string lastWindow;
  // Calls still running when a test ends hold the object until they return.
  std::atomic<int> active{0};
  ~Echo() {
    while (active.load() > 0) std::this_thread::sleep_for(1ms);
  }

  Result<std::string> Text(const CallContext& ctx, std::string s) {
    lastWindow = ctx.window();
    return s;
  }
  Result<int64_t> Add(const CallContext&, int64_t a, int b) { return a + b; }
  Result<std::vector<Rec>> List(const CallContext&, int n) {
    std::vector<Rec> out;
    for (int i = 0; i < n; i++) {
      std::string name = "r";
      name += std::to_string(i);
      out.push_back({name, i});
    }
    return out;
  }
  Result<std::map<std::string, int>> Map(const CallContext&) { return std::map<std::string, int>{}; }
  Status Fail(const CallContext&, std::string text) { return Err(text); }
  Status Nothing(const CallContext&) { return Ok(); }
  Result<RawJson> Raw(const CallContext&) { return RawJson{R"({"z":1,"a":[]})"}; }
  Result<Rec> Take(const CallContext&, Rec r, std::optional<bool> flag) {
    if (flag.value_or(false)) r.size *= 2;
    return r;
  }
  Status Count(const CallContext& ctx, int n, ChannelPtr<int> out) {
    for (int i = 0; i < n; i++)
      if (!out->send(ctx, i)) return ctx.err();
    return Ok();
  }
  Status Forever(const CallContext& ctx, ChannelPtr<RawJson> out) {
    active++;
    running = true;
    while (out->send(ctx, RawJson{"{\"tick\":true}"})) std::this_thread::sleep_for(1ms);
    cancelled = ctx.cancelled();
    running = false;
    Status st = ctx.err();
    active--;
    return st;
  }
  Result<std::string> Slow(const CallContext& ctx) {
    active++;
    ctx.waitFor(5s);
    cancelled = ctx.cancelled();
    active--;
    return std::string("slow");
  }
  Result<int> Throws(const CallContext&) { throw std::runtime_error("boom"); }

  // In-order calls record "key:n"; the call with n == holdAt waits until let go, and a
  // negative n fails.
  std::mutex laneMu;
  std::condition_variable laneCv;
  std::vector<std::string> ran;
  int holdAt = -1000;
  bool holding = false;
  Status Append(const CallContext&, std::string key, int n) {
    std::unique_lock lk(laneMu);
    ran.push_back(key + ":" + std::to_string(n));
    if (n == holdAt) {
      holding = true;
      laneCv.notify_all();
      laneCv.wait_for(lk, 10s, [&] { return holdAt != n; });
    }
    if (n < 0) return Err("negative");
    return Ok();
  }
  bool waitHolding() {
    std::unique_lock lk(laneMu);
    return laneCv.wait_for(lk, 10s, [&] { return holding; });
  }
  void letGo() {
    std::lock_guard g(laneMu);
    holdAt = -1000;
    laneCv.notify_all();
  }
  std::vector<std::string> ranOf(const std::string& key) {
    std::lock_guard g(laneMu);
    std::vector<std::string> out;
    for (auto& r : ran)
      if (r.rfind(key + ":", 0) == 0) out.push_back(r);
    return out;
  }
};

// A page connection that collects delivered messages.
struct Page {
  // The bridge can still be delivering when the page goes: what it touches outlives it.
  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Json> msgs;
    int batches = 0;
  };
  std::shared_ptr<Held> held = std::make_shared<Held>();
  std::mutex& mu = held->mu;
  std::condition_variable& cv = held->cv;
  std::vector<Json>& msgs = held->msgs;
  int& batches = held->batches;
  std::shared_ptr<BridgePeer> peer;

  explicit Page(Bridge& b, std::string window = "main") {
    peer = b.connect(window, [h = held](std::string batch) {
      auto j = Json::parse(batch);
      EXPECT_TRUE(j.is_array());
      std::lock_guard g(h->mu);
      h->batches++;
      for (auto& m : j) h->msgs.push_back(m);
      h->cv.notify_all();
      return true;
    });
  }
  void send(const Json& j) { peer->receive(j.dump()); }
  void call(int id, const std::string& method, Json args) {
    send({{"t", "call"}, {"id", id}, {"method", method}, {"args", std::move(args)}});
  }
  // Waits for the result or error of call id.
  Json answer(int id, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lk(mu);
    Json found;
    cv.wait_for(lk, timeout, [&] {
      for (auto& m : msgs)
        if ((m["t"] == "result" || m["t"] == "error") && m["id"] == id) {
          found = m;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<Json> all() {
    std::lock_guard g(mu);
    return msgs;
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    b.bind("Echo.Text", &Echo::Text, &echo);
    b.bind("Echo.Add", &Echo::Add, &echo);
    b.bind("Echo.List", &Echo::List, &echo);
    b.bind("Echo.Map", &Echo::Map, &echo);
    b.bind("Echo.Fail", &Echo::Fail, &echo);
    b.bind("Echo.Nothing", &Echo::Nothing, &echo);
    b.bind("Echo.Raw", &Echo::Raw, &echo);
    b.bind("Echo.Take", &Echo::Take, &echo);
    b.bind("Echo.Count", &Echo::Count, &echo);
    b.bind("Echo.Forever", &Echo::Forever, &echo);
    b.bind("Echo.Slow", &Echo::Slow, &echo);
    b.bind("Echo.Throws", &Echo::Throws, &echo);
    b.bind("Echo.Append", &Echo::Append, &echo);
    b.inOrder("Echo.Append");
  }
  Echo echo;
  Bridge b;
};

TEST_F(BridgeTest, ArgumentsAreDecodedStrictly) {
  struct Case {
    std::string method;
    Json args;
    std::string want;  // result JSON text, or "!" + error text
  };
  std::vector<Case> cases = {
      {"Echo.Text", Json::array({"hi"}), R"("hi")"},
      {"Echo.Text", Json::array(), "!expected 1 argument, got 0"},
      {"Echo.Text", Json::array({"a", "b"}), "!expected 1 argument, got 2"},
      {"Echo.Add", Json::array({2, 3}), "5"},
      {"Echo.Add", Json::array({2.5, 3}), "!argument 1: "},
      {"Echo.Add", Json::array({"2", 3}), "!argument 1: "},
      {"Echo.Add", Json::array({2, 4294967296LL}), "!argument 2: number out of range"},
      {"Echo.Take", Json::parse(R"([{"name":"x","size":2},null])"), R"({"name":"x","size":2})"},
      {"Echo.Take", Json::parse(R"([{"name":"x","size":2},true])"), R"({"name":"x","size":4})"},
      {"Echo.Take", Json::parse(R"([{"name":"x","size":2},"yes"])"), "!argument 2: "},
      {"Echo.Take", Json::parse(R"([{"name":"x","size":2.5},null])"), "!argument 1: "},
      {"Echo.Take", Json::parse(R"([[],null])"), "!argument 1: "},
      {"Echo.List", Json::array({0}), "[]"},
      {"Echo.List", Json::array({2}), R"([{"name":"r0","size":0},{"name":"r1","size":1}])"},
      {"Echo.Map", Json::array(), "{}"},
      {"Echo.Nothing", Json::array(), "null"},
      {"Echo.Raw", Json::array(), R"({"a":[],"z":1})"},
      {"Echo.Fail", Json::array({"could not scale: \"x\" is gone"}),
       "!could not scale: \"x\" is gone"},
      {"Echo.Throws", Json::array(), "!internal error: boom"},
      {"Echo.Missing", Json::array(), "!unknown method \"Echo.Missing\""},
      {"Echo.Count", Json::array({3, 7}), "!argument 2: expected a channel"},
  };
  Page page(b);
  page.send({{"t", "hello"}});
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    page.call(int(i + 1), c.method, c.args);
    Json got = page.answer(int(i + 1));
    ASSERT_FALSE(got.is_null()) << c.method << " gave no answer";
    if (c.want.rfind("!", 0) == 0) {
      ASSERT_EQ(got["t"], "error") << c.method << " " << c.args.dump();
      std::string text = got["error"];
      EXPECT_EQ(text.rfind(c.want.substr(1), 0), 0u) << c.method << ": " << text;
    } else {
      ASSERT_EQ(got["t"], "result") << c.method << ": " << got.dump();
      // Compare text, so key order and [] / {} are checked exactly.
      EXPECT_EQ(OrderedJson(got["result"]).dump(), OrderedJson::parse(c.want).dump())
          << c.method;
    }
  }
}

TEST_F(BridgeTest, RecordsKeepDeclaredFieldOrderAndRawTextIsSpliced) {
  std::mutex mu;
  std::string text;
  auto peer = b.connect("main", [&](std::string batch) {
    std::lock_guard g(mu);
    text += batch;
    return true;
  });
  peer->receive(R"({"t":"call","id":1,"method":"Echo.Raw","args":[]})");
  peer->receive(R"({"t":"call","id":2,"method":"Echo.Take","args":[{"size":1,"name":"n"},null]})");
  eventually([&] {
    std::lock_guard g(mu);
    return text.find("\"id\":1") != std::string::npos && text.find("\"id\":2") != std::string::npos;
  });
  std::lock_guard g(mu);
  EXPECT_NE(text.find(R"("result":{"z":1,"a":[]})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("result":{"name":"n","size":1})"), std::string::npos) << text;
}

TEST_F(BridgeTest, ChannelValuesComeInOrderBeforeTheResult) {
  Page page(b);
  page.send({{"t", "hello"}});
  page.call(1, "Echo.Count", Json::parse(R"([1000,{"$channel":5}])"));
  Json res = page.answer(1, 30s);
  ASSERT_EQ(res["t"], "result") << res.dump();
  int next = 0;
  bool sawResult = false;
  for (auto& m : page.all()) {
    if (m["t"] == "chan") {
      EXPECT_FALSE(sawResult) << "a value after the result";
      EXPECT_EQ(m["ch"], 5);
      EXPECT_EQ(m["v"], next++);
    } else if (m["t"] == "result") {
      sawResult = true;
    }
  }
  EXPECT_EQ(next, 1000);
  EXPECT_LT(page.batches, 1000) << "values should travel in batches";
}

TEST_F(BridgeTest, ClosingTheChannelEndsTheCall) {
  Page page(b);
  page.send({{"t", "hello"}});
  page.call(1, "Echo.Forever", Json::parse(R"([{"$channel":1}])"));
  eventually([&] { return echo.running.load(); });
  ASSERT_TRUE(echo.running);
  page.send({{"t", "close"}, {"ch", 1}});
  // The call would run for ever: an answer at all shows the close ended it.
  Json res = page.answer(1, 30s);
  ASSERT_EQ(res["t"], "error");
  EXPECT_EQ(res["error"], "context canceled");
  EXPECT_TRUE(echo.cancelled);
}

TEST_F(BridgeTest, ANewPageSessionEndsTheOldCalls) {
  Page page(b);
  page.send({{"t", "hello"}});
  page.call(1, "Echo.Slow", Json::array());
  std::this_thread::sleep_for(20ms);
  page.send({{"t", "hello"}});
  // The new page's call 1 is a different call: the old result must never reach it.
  page.call(1, "Echo.Text", Json::array({"new"}));
  Json res = page.answer(1);
  EXPECT_EQ(res["result"], "new");
  eventually([&] { return echo.cancelled.load(); });
  EXPECT_TRUE(echo.cancelled);
  std::this_thread::sleep_for(50ms);
  for (auto& m : page.all()) EXPECT_NE(m.value("result", Json()), "slow");
}

TEST_F(BridgeTest, ASlowCallDoesNotHoldAFastOne) {
  Page page(b);
  page.send({{"t", "hello"}});
  page.call(1, "Echo.Slow", Json::array());
  page.call(2, "Echo.Text", Json::array({"fast"}));
  auto t0 = std::chrono::steady_clock::now();
  // The slow call takes 5 s: an answer well before that was not held behind it.
  Json res = page.answer(2, 4s);
  EXPECT_EQ(res["result"], "fast");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  // Its task may start late on a loaded machine: let it reach the service before the
  // close, so the service outlives it (its destructor waits for running calls).
  eventually([&] { return echo.active != 0; });
  page.peer->close();
}

TEST_F(BridgeTest, InOrderCallsOfOneKeyRunInTheOrderSentOthersBeside) {
  Page page(b);
  page.send({{"t", "hello"}});
  echo.holdAt = 0;
  constexpr int kCalls = 100;
  std::vector<std::string> wantA, wantB;
  for (int i = 0; i < kCalls; i++) {
    int n = i == 50 ? -50 : i;  // a failure in the middle of the lane
    page.call(1 + i, "Echo.Append", Json::array({"a", n}));
    page.call(1001 + i, "Echo.Append", Json::array({"b", i + 1}));
    wantA.push_back("a:" + std::to_string(n));
    wantB.push_back("b:" + std::to_string(i + 1));
  }
  ASSERT_TRUE(echo.waitHolding());
  // While the first of "a" is held, "b" runs through and nothing of "a" overtakes it.
  for (int i = 0; i < kCalls; i++) ASSERT_EQ(page.answer(1001 + i)["t"], "result") << i;
  EXPECT_EQ(echo.ranOf("a"), std::vector<std::string>{"a:0"});
  EXPECT_EQ(echo.ranOf("b"), wantB);
  echo.letGo();
  for (int i = 0; i < kCalls; i++) {
    Json res = page.answer(1 + i);
    if (i == 50) {
      EXPECT_EQ(res["error"], "negative");
    } else {
      EXPECT_EQ(res["t"], "result") << i;
    }
  }
  EXPECT_EQ(echo.ranOf("a"), wantA);
}

TEST_F(BridgeTest, InOrderCallsEndedBeforeTheirTurnDoNotRun) {
  Page page(b);
  page.send({{"t", "hello"}});
  echo.holdAt = 0;
  page.call(1, "Echo.Append", Json::array({"a", 0}));
  ASSERT_TRUE(echo.waitHolding());
  page.call(2, "Echo.Append", Json::array({"a", 1}));
  page.call(3, "Echo.Append", Json::array({"a", 2}));
  // A new page: the old page's waiting calls are ended; the new page's call of the same key
  // comes after them in the lane, so its answer shows they were passed over.
  page.send({{"t", "hello"}});
  page.call(1, "Echo.Append", Json::array({"a", 7}));
  echo.letGo();
  EXPECT_EQ(page.answer(1)["t"], "result");
  EXPECT_EQ(echo.ranOf("a"), (std::vector<std::string>{"a:0", "a:7"}));
}

TEST_F(BridgeTest, ContextCarriesTheWindow) {
  Page page(b, "main-window");
  page.call(1, "Echo.Text", Json::array({"x"}));
  page.answer(1);
  EXPECT_EQ(echo.lastWindow, "main-window");
}

TEST_F(BridgeTest, OnlyTheNineEventsAreBroadcast) {
  Page page(b);
  page.send({{"t", "hello"}});
  EXPECT_FALSE(b.broadcast("alerts:change", OrderedJson::object()));
  for (auto name : kPageEvents) EXPECT_TRUE(b.broadcast(name, OrderedJson::array()));
  EXPECT_TRUE(b.broadcast("open-object", Rec{"pod", 1}));
  std::vector<Json> events;
  eventually([&] {
    events.clear();
    for (auto& m : page.all())
      if (m["t"] == "event") events.push_back(m);
    return events.size() >= 10;
  });
  ASSERT_EQ(events.size(), 10u);
  for (size_t i = 0; i < 9; i++) EXPECT_EQ(events[i]["name"], kPageEvents[i]);
  EXPECT_EQ(events[9]["data"]["name"], "pod");
}

// A terminal's paste makes page messages of megabytes, read by another reader than the small
// ones: each call is answered alike in both sizes, and what one refuses the other refuses.
TEST_F(BridgeTest, LargeMessagesAreReadAsSmallOnesAre) {
  const std::string pad(40 << 10, 'p');
  auto text = [](int id, const std::string& method, const std::string& args, const std::string& pad) {
    return R"({"pad":")" + pad + R"(","t":"call","id":)" + std::to_string(id) + R"(,"method":")" + method +
           R"(","args":)" + args + "}";
  };
  std::vector<std::pair<std::string, std::string>> answered = {
      {"Echo.Text", R"(["hi"])"},
      {"Echo.Text", R"(["\u0000\u001f\"\\\/\b\f\n\r\t é 日本 \ud83d\ude00 \u00e9"])"},
      {"Echo.Text", R"([""])"},
      {"Echo.Text", R"([null])"},
      {"Echo.Add", R"([2,3])"},
      {"Echo.Add", R"([-7,3])"},
      {"Echo.Add", R"([2.5,3])"},
      {"Echo.Add", R"([2.0,3])"},
      {"Echo.Add", R"([-0,3])"},
      {"Echo.Add", R"([1e2,3])"},
      {"Echo.Add", R"(["2",3])"},
      {"Echo.Add", R"([2,4294967296])"},
      {"Echo.Add", R"([9223372036854775807,0])"},
      {"Echo.Add", R"([18446744073709551615,0])"},
      {"Echo.Add", R"([18446744073709551616,0])"},
      {"Echo.Add", R"([-9223372036854775809,0])"},
      {"Echo.Add", R"([true,false])"},
      {"Echo.Take", R"([{"name":"x","size":2,"name":"y"},null])"},
      {"Echo.Take", R"([{"name":"x","size":2,"extra":[{"a":[1,[2,{}]]}]},true])"},
      {"Echo.Take", R"([[],null])"},
      {"Echo.List", R"([2])"},
      {"Echo.Missing", R"([])"},
  };
  Page page(b);
  page.send({{"t", "hello"}});
  int id = 0;
  for (const auto& [method, args] : answered) {
    page.peer->receive(text(++id, method, args, ""));
    Json small = page.answer(id);
    page.peer->receive(text(++id, method, args, pad));
    Json large = page.answer(id);
    ASSERT_FALSE(small.is_null()) << method << " " << args;
    ASSERT_FALSE(large.is_null()) << method << " " << args << " gave no answer when large";
    small.erase("id");
    large.erase("id");
    EXPECT_EQ(OrderedJson(large).dump(), OrderedJson(small).dump()) << method << " " << args;
  }
  // Refused whole: an unknown method would be answered at once, before the next message.
  std::vector<std::string> refused = {
      "[\"\xff\xfe\"]", R"(["\ud800"])", R"(["\udc00x"])", R"([1e400])", R"([01])", R"(["a)", R"([1,])",
      "[\"tab\there\"]",
  };
  const std::string none;
  for (const auto& args : refused) {
    for (const std::string* p : {&none, &pad}) {
      const int bad = ++id;
      page.peer->receive(text(bad, "Echo.Missing", args, *p));
      page.peer->receive(text(++id, "Echo.Missing", "[]", ""));
      ASSERT_FALSE(page.answer(id).is_null());
      EXPECT_TRUE(page.answer(bad, 0ms).is_null()) << args << (p->empty() ? " small" : " large") << " was read";
    }
  }
}

TEST_F(BridgeTest, BadMessagesAreIgnoredOrAnswered) {
  Page page(b);
  page.peer->receive("not json");
  page.peer->receive("[1,2]");
  page.send({{"t", "call"}, {"id", 1}, {"method", 7}});
  page.send({{"t", "call"}, {"id", 2}, {"method", "Echo.Text"}, {"args", "x"}});
  page.send({{"t", "close"}, {"ch", 99}});
  EXPECT_EQ(page.answer(1)["error"], "a call needs a method name");
  EXPECT_EQ(page.answer(2)["error"], "Echo.Text: the arguments must be a list");
}

// A page that reads nothing until it is let go: its transport holds the first batch.
struct StalledPage {
  // A delivery let go can still be running when the page goes: what it touches outlives it.
  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int inDelivery = 0;  // messages of the batch held
    std::vector<Json> msgs;
  };
  std::shared_ptr<Held> held = std::make_shared<Held>();
  std::mutex& mu = held->mu;
  std::condition_variable& cv = held->cv;
  bool& open = held->open;
  int& inDelivery = held->inDelivery;
  std::vector<Json>& msgs = held->msgs;
  std::shared_ptr<BridgePeer> peer;

  explicit StalledPage(Bridge& b) {
    peer = b.connect("main", [h = held](std::string batch) {
      auto j = Json::parse(batch);
      std::unique_lock lk(h->mu);
      h->inDelivery = static_cast<int>(j.size());
      h->cv.notify_all();
      h->cv.wait(lk, [&] { return h->open; });
      h->inDelivery = 0;
      for (auto& m : j) h->msgs.push_back(m);
      h->cv.notify_all();
      return true;
    });
  }
  ~StalledPage() {
    letGo();
    peer->close();
  }
  void call(int id, const std::string& method, Json args) {
    peer->receive(Json{{"t", "call"}, {"id", id}, {"method", method}, {"args", std::move(args)}}.dump());
  }
  // Waits until n messages wait for the page, counting the batch its transport holds.
  bool waitingFor(size_t n) {
    return eventually([&] {
      std::lock_guard g(mu);
      return peer->waiting().messages + static_cast<size_t>(inDelivery) >= n;
    });
  }
  void letGo() {
    std::lock_guard g(mu);
    open = true;
    cv.notify_all();
  }
  // Every message once each of the calls is answered.
  std::vector<Json> untilAnswered(std::set<int> ids) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 60s, [&] {
      std::set<int> seen;
      for (auto& m : msgs)
        if (m["t"] == "result" || m["t"] == "error") seen.insert(m["id"].get<int>());
      return std::includes(seen.begin(), seen.end(), ids.begin(), ids.end());
    });
    return msgs;
  }
};

// Results for a page that does not read are bounded: those that find no room, queued or
// waiting, reach it as the call's error, each call is answered once, and the page that
// reads again is served.
TEST(BridgeLimitsTest, ResultsBeyondTheRoomBecomeErrors) {
  Bridge b(Bridge::Limits{.values = 64 << 10, .results = 1 << 20, .slack = 256 << 10});
  const size_t kBig = 256 << 10;
  b.bindFunction<Result<std::string>>("Big.Get", std::function<Result<std::string>(const CallContext&)>(
                                             [&](const CallContext&) { return std::string(kBig, 'x'); }));
  StalledPage page(b);
  const int kCalls = 20;
  for (int i = 1; i <= kCalls; i++) page.call(i, "Big.Get", Json::array());
  // The answers queued, with those waiting for room (three) and the one the transport holds.
  ASSERT_TRUE(page.waitingFor(kCalls - 3));
  EXPECT_LE(page.peer->waiting().bytes, size_t{1} << 20);
  page.letGo();
  std::set<int> ids;
  for (int i = 1; i <= kCalls; i++) ids.insert(i);
  page.untilAnswered(ids);
  // A call once the page has read what waited is served.
  page.call(99, "Big.Get", Json::array());
  ids.insert(99);
  auto msgs = page.untilAnswered(ids);
  std::map<int, int> answers;
  int results = 0, errors = 0;
  for (auto& m : msgs) {
    int id = m["id"].get<int>();
    if (id == 99) {
      EXPECT_EQ(m["t"], "result");
      continue;
    }
    answers[id]++;
    if (m["t"] == "result") {
      EXPECT_EQ(m["result"].get<std::string>().size(), kBig);
      results++;
    } else {
      EXPECT_EQ(m["error"], Bridge::kNotReading);
      errors++;
    }
  }
  EXPECT_EQ(answers.size(), size_t{kCalls});
  for (auto& [id, n] : answers) EXPECT_EQ(n, 1) << id;
  // Three fit in 1 MiB beside their envelopes, three more wait for room, and one more may
  // be in the transport's hands.
  EXPECT_GE(results, 6);
  EXPECT_LE(results, 7);
  EXPECT_EQ(results + errors, kCalls);
}

// Events and errors never wait; past the slack what waits is cut: the stream whose
// values are dropped ends with the error, and of the events the newest of each name stays.
TEST(BridgeLimitsTest, PastTheSlackTheQueueIsCut) {
  Bridge b(Bridge::Limits{.values = 64 << 10, .results = 64 << 10, .slack = 32 << 10});
  std::atomic<bool> cancelled{false};
  std::atomic<int> active{0};
  b.bindFunction<Status, ChannelPtr<RawJson>>(
      "Ticks.Forever", std::function<Status(const CallContext&, ChannelPtr<RawJson>)>(
                           [&](const CallContext& ctx, ChannelPtr<RawJson> out) -> Status {
                             active++;
                             while (out->send(ctx, RawJson{"{\"tick\":true}"})) {
                             }
                             cancelled = ctx.cancelled();
                             active--;
                             return ctx.err();
                           }));
  b.bindFunction<Status>("Ticks.Ping", std::function<Status(const CallContext&)>([](const CallContext&) { return Ok(); }));
  StalledPage page(b);
  page.call(1, "Ticks.Forever", Json::parse(R"([{"$channel":1}])"));
  // The stream fills the values' room and waits there.
  eventually([&] { return page.peer->waiting().bytes >= (64 << 10); });
  ASSERT_GE(page.peer->waiting().bytes, size_t{64} << 10);
  EXPECT_TRUE(b.broadcast("timeline:changed", OrderedJson{{"n", 0}}));
  std::string pad(1024, 'p');
  for (int i = 0; i < 100; i++) EXPECT_TRUE(b.broadcast("alerts:changed", OrderedJson{{"n", i}, {"pad", pad}}));
  EXPECT_LE(page.peer->waiting().bytes, size_t{(64 + 32 + 1) << 10});
  page.letGo();
  eventually([&] { return active == 0; });
  EXPECT_TRUE(cancelled);
  // Once the ping is answered, everything queued before it has come: the queue keeps its order.
  page.call(2, "Ticks.Ping", Json::array());
  auto msgs = page.untilAnswered({1, 2});
  int answers = 0, alerts = 0, timeline = 0;
  Json lastAlert;
  for (auto& m : msgs) {
    if ((m["t"] == "error" || m["t"] == "result") && m["id"] == 1) {
      answers++;
      EXPECT_EQ(m["t"], "error");
      EXPECT_EQ(m["error"], Bridge::kNotReading);
    }
    if (m["t"] == "event" && m["name"] == "alerts:changed") {
      alerts++;
      lastAlert = m["data"];
    }
    if (m["t"] == "event" && m["name"] == "timeline:changed") timeline++;
  }
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(timeline, 1);
  EXPECT_LT(alerts, 100);
  EXPECT_EQ(lastAlert["n"], 99);
}

TEST_F(BridgeTest, ServicesKeepDeclarationOrder) {
  Bridge x;
  x.declare("Clusters");
  x.declare("Kube");
  x.bindFunction<Status>("Helm.Releases", std::function<Status(const CallContext&)>(
                                               [](const CallContext&) { return Ok(); }));
  x.declare("Clusters");
  EXPECT_EQ(x.services(), (std::vector<std::string>{"Clusters", "Kube", "Helm"}));
  EXPECT_TRUE(x.has("Helm.Releases"));
}

}  // namespace
}  // namespace tw
