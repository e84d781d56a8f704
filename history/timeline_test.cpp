/*
 * Tests the store through real files in a fresh temporary folder, with the time zone fixed to EST5
 * so that local dates are predictable. Most cases drive a ManualClock, which lets them step over
 * the notify and save delays exactly; changes go in through add or are written to the day file by
 * hand, and are read back through Query. Some results are checked against the date command and
 * python3, so the expected values do not come from the code under test. Those cases need both
 * programs on the machine.
 */
#include "history/timeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/base/files.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

// Sixteen lower-case hex digits, so validClusterId accepts it; another shape would make add drop
// the changes.
const std::string kId = "0123456789abcdef";

// Returns the command's standard output without its trailing newlines, so it compares directly
// with a C++ string. If the command cannot be started the result is empty.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Permission bits only; -1 for a path that cannot be read, which matches no expected mode.
int modeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

SysTime at(int64_t unix) { return SysTime(std::chrono::seconds(unix)); }

// The zone is left unset, so the time is written in the local zone. Passing SysTime{} makes add
// stamp the change from the clock.
Change change(SysTime t, std::string name, std::string ns = "shop", std::string kind = "Deployment") {
  Change c;
  c.time = t;
  c.cluster = kId;
  c.kind = std::move(kind);
  c.namespace_ = std::move(ns);
  c.name = std::move(name);
  c.type = "updated";
  c.summary = {"spec changed"};
  return c;
}

class TimelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Remembers whether TZ was set at all, since an unset variable and an empty one must be
    // restored differently.
    oldTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "EST5", 1);
    ::tzset();
    // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/tw-timeline-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    // The zone belongs to the whole process, so it is put back for the tests that run after this
    // one.
    if (oldTz_) ::setenv("TZ", oldTz_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    std::filesystem::remove_all(root_);
  }
  std::string folder() const { return root_ + "/timeline/" + kId; }

  std::string root_;
  std::optional<std::string> oldTz_;
};

// 2026-12-15T02:00:00Z, 21:00 on the 14th in EST5.
constexpr int64_t k15th0200Z = 1797300000;

TEST_F(TimelineTest, DayFilesFollowTheLocalDateAsGnuDateSeesIt) {
  // One day after the constant, so the changes below fall on the present local day or the one
  // before and stay clear of pruning.
  ManualClock clock(at(k15th0200Z + 3600 * 24));
  Timeline t(clock);
  ASSERT_TRUE(t.init(root_).ok());
  // Around local midnight of the 14th/15th (05:00 UTC), and a change of the 14th at
  // 22:00 local (03:00 UTC on the 15th).
  std::vector<int64_t> times = {k15th0200Z + 3600, k15th0200Z + 3 * 3600 - 1, k15th0200Z + 3 * 3600,
                                k15th0200Z - 20 * 3600};
  // One add for each change, so the order of lines in a day file is the order of this list.
  for (auto s : times) t.add({change(at(s), "web-" + std::to_string(s))});
  for (auto s : times) {
    std::string date = run("TZ=EST5 date -d @" + std::to_string(s) + " +%F");
    // Compares with date as a separate program; its result also names the file in which the change
    // must be found.
    ASSERT_EQ(localDate(at(s)), date);
    std::string text = slurp(folder() + "/" + date + ".jsonl");
    EXPECT_NE(text.find("web-" + std::to_string(s)), std::string::npos) << date;
  }
  // The time is written in local time with the offset, as GNU date writes it.
  EXPECT_EQ(formatLocalRFC3339(at(k15th0200Z)),
            run("TZ=EST5 date -d @" + std::to_string(k15th0200Z) + " +%Y-%m-%dT%H:%M:%S%:z"));
  // The fraction loses its trailing zeros: 1500 ms later is one second and ".5".
  EXPECT_EQ(formatLocalRFC3339(at(k15th0200Z) + 1500ms), "2026-12-14T21:00:01.5-05:00");

  // A since of 02:00 UTC on the 15th still finds the change at 22:00 local on the 14th.
  auto r = t.Query({.cluster = kId, .since = "2026-12-15T02:00:00Z"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::vector<std::string> names;
  for (const auto& c : *r) names.push_back(c.name);
  // The file of the 15th comes first, then the 14th from its end. The last line there is the 01:00
  // change, older than since; it must be skipped without hiding the two lines before it.
  EXPECT_EQ(names, (std::vector<std::string>{"web-" + std::to_string(k15th0200Z + 3 * 3600),
                                             "web-" + std::to_string(k15th0200Z + 3 * 3600 - 1),
                                             "web-" + std::to_string(k15th0200Z + 3600)}));
  EXPECT_EQ(modeOf(root_ + "/timeline"), 0700);
  EXPECT_EQ(modeOf(folder()), 0700);
  EXPECT_EQ(modeOf(folder() + "/2026-12-14.jsonl"), 0600);

  // A date without a time is not accepted, and the error names the field it came from.
  auto bad = t.Query({.cluster = kId, .since = "2026-12-15"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("since: ", 0), 0u) << bad.error().text();
}

TEST_F(TimelineTest, InitPrunesFilesOlderThanSevenDays) {
  std::filesystem::create_directories(folder());
  // The clock stands at 15:00 local on the 14th, so the cutoff is the 7th: the 6th lies just
  // outside it and the 7th just inside.
  for (auto d : {"2026-12-06", "2026-12-07", "2026-12-14"}) std::ofstream(folder() + "/" + d + ".jsonl") << "\n";
  // Does not end in ".jsonl", so pruning must leave it alone.
  std::ofstream(folder() + "/snapshot.json") << "{}";
  ManualClock clock(at(k15th0200Z - 6 * 3600));  // 14 December, local
  Timeline t(clock);
  ASSERT_TRUE(t.init(root_).ok());
  EXPECT_FALSE(fileExists(folder() + "/2026-12-06.jsonl"));
  EXPECT_TRUE(fileExists(folder() + "/2026-12-07.jsonl"));
  EXPECT_TRUE(fileExists(folder() + "/2026-12-14.jsonl"));
  EXPECT_TRUE(fileExists(folder() + "/snapshot.json"));
}

TEST_F(TimelineTest, LimitsFiltersAndOrder) {
  ManualClock clock(at(k15th0200Z));
  Timeline t(clock);
  ASSERT_TRUE(t.init(root_).ok());
  std::vector<Change> many;
  // One change a second, from n0 at 5100 seconds before the clock to n5099 at one second before.
  // They start at 19:35 local, so all of them land in one day file.
  for (int i = 0; i < 5100; i++) many.push_back(change(at(k15th0200Z - 5100 + i), "n" + std::to_string(i)));
  t.add(many);
  struct Case {
    int64_t limit;
    size_t want;
  } cases[] = {{0, 1000}, {-1, 1000}, {5001, 1000}, {1, 1}, {5000, 5000}};
  for (const auto& c : cases) {
    auto r = t.Query({.cluster = kId, .limit = c.limit});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), c.want) << c.limit;
    EXPECT_EQ(r->front().name, "n5099");
  }
  // Since one hour ago: nothing older, even from a selected day file.
  auto hour = t.Query({.cluster = kId, .since = formatRFC3339(clock.now() - 1h), .limit = 5000});
  ASSERT_TRUE(hour.ok());
  // n1500 lies exactly 3600 seconds back and since is inclusive, so n1500 to n5099 remain, which
  // is 3600 changes.
  EXPECT_EQ(hour->size(), 3600u);
  EXPECT_EQ(hour->back().name, "n1500");

  // Both carry the same time, so only their place in the file decides the order: b was written
  // last and comes first.
  t.add({change(at(k15th0200Z), "a", "a"), change(at(k15th0200Z), "b", "a")});
  auto ns = t.Query({.cluster = kId, .namespace_ = "a"});
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(ns->size(), 2u);
  EXPECT_EQ((*ns)[0].name, "b");
  EXPECT_EQ((*ns)[1].name, "a");
  // The namespace must match exactly: neither another case nor a longer name that starts with it
  // will do.
  for (auto other : {"A", "ab"}) {
    auto r = t.Query({.cluster = kId, .namespace_ = other});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty()) << other;
  }
  // Unknown, damaged and path-like cluster ids give nothing and touch no path.
  for (auto id : {"fedcba9876543210", "", "../timeline", "0123456789ABCDEF"}) {
    auto r = t.Query({.cluster = id});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty()) << id;
  }
  Change evil = change(at(k15th0200Z), "x");
  evil.cluster = "../../escape";
  t.add({evil});
  EXPECT_FALSE(std::filesystem::exists(root_ + "/escape"));
}

TEST_F(TimelineTest, ThreeAddsWithin100msGiveOneNotification) {
  ManualClock clock(at(k15th0200Z));
  Timeline t(clock);
  std::atomic<int> told = 0;
  std::string who;
  t.tell = [&](const std::string& id) {
    who = id;
    told++;
  };
  ASSERT_TRUE(t.init(root_).ok());
  for (int i = 0; i < 3; i++) {
    // An unset time, so each change takes the clock's: 0, 40 and 80 ms after the start.
    t.add({change(SysTime{}, "w")});
    clock.advance(40ms);
  }
  EXPECT_EQ(told, 0);
  // The loop left the clock at 120 ms, so this brings it to 499 ms, one short of the delay that
  // began with the first add.
  clock.advance(379ms);
  EXPECT_EQ(told, 0);
  // At 500 ms the timer fires. Had the later adds restarted it, it would still be waiting until
  // 580 ms.
  clock.advance(1ms);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(who, kId);
  // The timer fires once; without another add there is nothing more to tell.
  clock.advance(2s);
  EXPECT_EQ(told, 1);
  // Stamped with the clock's time and "%d-%d" ids.
  auto r = t.Query({.cluster = kId});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  // Newest first, so this is the third change: stamped at 80 ms and numbered 3.
  EXPECT_EQ((*r)[0].id, std::to_string((at(k15th0200Z) + 80ms).time_since_epoch().count()) + "-3");
}

TEST_F(TimelineTest, TornLastLineThenAddLosesNoChange) {
  ManualClock clock(at(k15th0200Z));
  Timeline t(clock);
  ASSERT_TRUE(t.init(root_).ok());
  t.add({change(at(k15th0200Z), "first")});
  std::string path = folder() + "/2026-12-14.jsonl";
  {
    std::ofstream f(path, std::ios::app);
    // Stops in the middle of a key and has no newline, as a write that was cut short would leave
    // it.
    f << R"({"id":"1-1","time":"2026-12-14T21:00:00-05:00","clus)";
  }
  t.add({change(at(k15th0200Z), "after")});
  auto r = t.Query({.cluster = kId});
  ASSERT_TRUE(r.ok());
  // The fragment sits on a line of its own, so it fails to parse alone and takes neither neighbour
  // with it.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "after");
  EXPECT_EQ((*r)[1].name, "first");

  // Every line of the file is JSON to python3, an independent reader.
  std::string out = run("python3 -c 'import json,sys\nfor l in open(sys.argv[1]):\n  l=l.strip()\n  "
                        "try: print(json.loads(l)[\"name\"])\n  except Exception: print(\"torn\")' " + path);
  // python3 prints in file order, oldest first, the reverse of Query.
  EXPECT_EQ(out, "first\ntorn\nafter");
}

// A line too long to hold is passed over; the lines before and after it are kept.
TEST_F(TimelineTest, ALineOver16MiBSkipsOnlyItself) {
  ManualClock clock(at(k15th0200Z));
  Timeline t(clock);
  ASSERT_TRUE(t.init(root_).ok());
  t.add({change(at(k15th0200Z - 60), "older")});
  std::string path = folder() + "/2026-12-14.jsonl";
  {
    std::ofstream f(path, std::ios::app | std::ios::binary);
    // The line is valid JSON with a time inside the window, so only its length can keep it out of
    // the result.
    f << R"({"id":"1-9","time":"2026-12-14T20:59:30-05:00","cluster":")" << kId
      << R"(","kind":"Deployment","namespace":"shop","name":"huge","type":"updated","summary":[")"
      << std::string((16u << 20) + 100, 'x') << "\"]}\n";
  }
  t.add({change(at(k15th0200Z), "newer")});
  // Reading backwards, the scan must get through the long line in order to reach "older".
  auto r = t.Query({.cluster = kId});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "newer");
  EXPECT_EQ((*r)[1].name, "older");
}

// A time written in another zone keeps its offset through a query and in its clock time.
TEST_F(TimelineTest, StoredZonesAreKept) {
  ManualClock clock(at(k15th0200Z));
  Timeline t(clock);
  ASSERT_TRUE(t.init(root_).ok());
  std::filesystem::create_directories(folder());
  {
    // Written by hand, because add would write a change without a zone in local time.
    std::ofstream f(folder() + "/2026-12-14.jsonl", std::ios::binary);
    // An offset with a fraction, a plain Z, and a negative offset with half an hour. All three
    // instants fall on the 14th in EST5, so they belong in this file.
    for (auto time : {"2026-12-15T11:00:00.5+09:00", "2026-12-15T02:00:00Z", "2026-12-14T15:30:00-05:30"})
      f << R"({"id":"1-1","time":")" << time << R"(","cluster":")" << kId
        << R"(","kind":"Deployment","namespace":"shop","name":"web","type":"updated","summary":["x"]})" << "\n";
  }
  auto r = t.Query({.cluster = kId, .since = "2026-12-14T00:00:00Z"});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  struct Want {
    const char* time;
    const char* clock;
  } want[] = {{"2026-12-14T15:30:00-05:30", "15:30:00"},  // the last line first
              {"2026-12-15T02:00:00Z", "02:00:00"},
              {"2026-12-15T11:00:00.5+09:00", "11:00:00"}};
  for (size_t i = 0; i < 3; i++) {
    OrderedJson j = (*r)[i];
    EXPECT_EQ(j["time"], want[i].time);
    // The clock time leaves out the fraction: 11:00:00.5 gives "11:00:00".
    EXPECT_EQ(changeClock((*r)[i]), want[i].clock);
  }
  // A change stamped here is written in the local zone (EST5).
  Change local = change(at(k15th0200Z), "here");
  EXPECT_EQ(changeTime(local), "2026-12-14T21:00:00-05:00");
  EXPECT_EQ(changeClock(local), "21:00:00");
}

TEST_F(TimelineTest, LinesReadByPython) {
  ManualClock clock(at(k15th0200Z));
  Timeline t(clock);
  ASSERT_TRUE(t.init(root_).ok());
  // The name holds a quote, a backslash and a newline. The newline must be escaped, or the change
  // would spread over two lines of the file.
  Change c = change(at(k15th0200Z) + 250ms, "w\"e\\b\n<&>");
  // \xff is not valid UTF-8 in any position, so it tests what is written for a damaged byte.
  c.summary = {"image web: a:1 → a:2", "bad \xff byte"};
  c.warning = true;
  c.actor = "kubectl-edit";
  c.before = "a: 1\n";
  c.offline = true;
  t.add({c});
  std::string path = folder() + "/2026-12-14.jsonl";
  std::string out = run("python3 -c 'import json,sys\nfor l in open(sys.argv[1], encoding=\"utf-8\"):\n"
                        "  d=json.loads(l)\n  print(list(d.keys()))\n  print(d[\"name\"]==\"w\\\"e\\\\b\\n<&>\", "
                        "d[\"time\"], d[\"summary\"][0])' " + path);
  // Also fixes the order of the keys, and shows that the empty "after" is left out while the set
  // fields are present.
  EXPECT_EQ(out,
            "['id', 'time', 'cluster', 'kind', 'namespace', 'name', 'type', 'summary', 'warning', "
            "'actor', 'before', 'offline']\nTrue 2026-12-14T21:00:00.25-05:00 image web: a:1 → a:2");
  auto r = t.Query({.cluster = kId});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].time, c.time);
  // The bad byte comes back as U+FFFD, whose UTF-8 form is EF BF BD; the text around it is intact.
  EXPECT_EQ((*r)[0].summary[1], "bad \xEF\xBF\xBD byte");
}

TEST_F(TimelineTest, SnapshotsSaveOnceOnlyWhenChangedAndSurviveTruncation) {
  ManualClock clock(at(k15th0200Z));
  Timeline t(clock);
  ASSERT_TRUE(t.init(root_).ok());
  // The first access loads the snapshot; with no file yet the map starts empty.
  EXPECT_FALSE(t.lookup(kId, "@scope/").has_value());
  t.remember(kId, "Deployment/shop/web", StateEntry{"aaaaaaaaaaaaaaaa", "replicas: 1\n"});
  t.remember(kId, "ConfigMap/shop/gone", StateEntry{"bbbbbbbbbbbbbbbb", "data: {}\n"});
  t.remember(kId, "@scope/shop", StateEntry{"2026-12-14T21:00:00-05:00", ""});
  // Set and deleted before the save, so this key must not appear in the file at all.
  t.remember(kId, "ConfigMap/shop/gone", std::nullopt);
  EXPECT_EQ(t.snapshotWrites(), 0);
  clock.advance(5s);
  // Four calls to remember share one timer and make one write.
  EXPECT_EQ(t.snapshotWrites(), 1);
  std::string path = folder() + "/snapshot.json";
  EXPECT_EQ(modeOf(path), 0600);
  std::string text = slurp(path);
  EXPECT_EQ(text,
            R"({"@scope/shop":{"hash":"2026-12-14T21:00:00-05:00"},"Deployment/shop/web":{"hash":"aaaaaaaaaaaaaaaa","spec":"replicas: 1\n"}})");
  EXPECT_FALSE(fileExists(path + ".tmp"));

  // The same states again (a resync): no save.
  t.remember(kId, "Deployment/shop/web", StateEntry{"aaaaaaaaaaaaaaaa", "replicas: 1\n"});
  // Twice the save delay, so a timer started by the repeated state would have fired by now.
  clock.advance(10s);
  EXPECT_EQ(t.snapshotWrites(), 1);

  // A file cut short keeps the entries before the fault.
  std::ofstream(path, std::ios::trunc) << text.substr(0, text.size() - 20);
  // A second Timeline has nothing in memory, so what it finds must come from the shortened file.
  Timeline again(clock);
  ASSERT_TRUE(again.init(root_).ok());
  auto marker = again.lookup(kId, "@scope/shop");
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->hash, "2026-12-14T21:00:00-05:00");
  // The cut falls inside the last "spec" key. The hash had been read by then, but the entry never
  // closed, so it is not kept.
  EXPECT_FALSE(again.lookup(kId, "Deployment/shop/web").has_value());

  // An orderly quit saves what is pending at once.
  again.remember(kId, "Service/shop/api", StateEntry{"cccccccccccccccc", "ports: []\n"});
  // The clock is not moved, so the write comes from this call and not from the timer.
  again.saveSnapshots();
  EXPECT_NE(slurp(path).find("Service/shop/api"), std::string::npos);
}

TEST_F(TimelineTest, NoDataFolderKeepsNothing) {
  auto cwd = std::filesystem::current_path();
  // Makes the temporary folder the working folder, so that a relative "timeline" made by mistake
  // would show up in the check below.
  std::filesystem::current_path(root_);
  ManualClock clock(at(k15th0200Z));
  Timeline t(clock);
  ASSERT_TRUE(t.init("").ok());
  t.add({change(at(k15th0200Z), "w")});
  t.remember(kId, "Deployment/shop/web", StateEntry{"aaaaaaaaaaaaaaaa", ""});
  // Steps past the save delay, so both the timer and the direct call below get the chance to
  // write.
  clock.advance(6s);
  t.saveSnapshots();
  EXPECT_FALSE(std::filesystem::exists(root_ + "/timeline"));
  auto r = t.Query({.cluster = kId});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  std::filesystem::current_path(cwd);
}

TEST_F(TimelineTest, QueryWhileAddingSeesWholeChangesOnly) {
  // Uses the system clock, as the writer thread needs real times for its stamps.
  Timeline t;
  ASSERT_TRUE(t.init(root_).ok());
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 0; i < 400; i++) {
      Change c = change(SysTime{}, "n" + std::to_string(i));
      // The length follows from the number in the name, so a reader can tell a whole change from a
      // shortened or mixed one.
      c.after = std::string(3000 + i, 'x');
      t.add({c});
    }
    done = true;
  });
  size_t last = 0;
  // Bounded, so the loop ends even if the writer takes long; the full count is checked after join.
  for (int round = 0; round < 2000 && !done; round++) {
    auto r = t.Query({.cluster = kId, .limit = 5000});
    ASSERT_TRUE(r.ok());
    // Changes are only added, and the limit lies far above 400, so a later query can never return
    // fewer.
    EXPECT_GE(r->size(), last);
    last = r->size();
    for (const auto& c : *r) ASSERT_EQ(c.after.size(), 3000 + std::stoul(c.name.substr(1)));
  }
  writer.join();
  auto r = t.Query({.cluster = kId, .limit = 5000});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 400u);
}

TEST_F(TimelineTest, ExternalSourceAnswersFirst) {
  Timeline t;
  ASSERT_TRUE(t.init(root_).ok());
  t.external = [](const std::string& id, const TimelineQuery&) -> std::optional<Result<std::vector<Change>>> {
    // nullopt declines the cluster, and Query goes on to the files.
    if (id != "snap") return std::nullopt;
    Change c;
    c.name = "from-snapshot";
    return Result<std::vector<Change>>(std::vector<Change>{c});
  };
  // "snap" is no valid cluster id, so without the external answer the list would be empty.
  auto r = t.Query({.cluster = "snap"});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].name, "from-snapshot");
  // The source declines this id and no change was added, so the disk gives an empty list.
  auto none = t.Query({.cluster = kId});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tw
