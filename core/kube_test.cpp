// Reads and the watch stream against the fake API server, on a driven clock.
#include <algorithm>
#include <set>

#include "core/kube_testing.h"
#include "core/kube_internal.h"
#include "platform/base/encoding.h"
#include "testing/eventually.h"

namespace tw::testing_kube {
namespace {

const kube::GVR kPods{"", "v1", "pods"};
const kube::GVR kConfigMaps{"", "v1", "configmaps"};
const kube::GVR kDeployments{"apps", "v1", "deployments"};

// The name and namespace are spliced into the JSON unescaped, so callers must pass text without
// quotes or backslashes. The one data entry is k="v", which later patches turn into "w" so that
// the stored object really changes.
std::string configMap(const std::string& name, const std::string& ns = "default") {
  return R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" + name +
         R"(","namespace":")" + ns + R"("},"data":{"k":"v"}})";
}

// The name doubles as the app label of the object, the selector and the pod template, so the
// selector matches the template's pods. The replica count goes in unquoted, as a JSON number.
std::string deployment(const std::string& name, int replicas = 1) {
  return R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":")" + name +
         R"(","namespace":"default","labels":{"app":")" + name + R"("}},"spec":{"replicas":)" +
         std::to_string(replicas) + R"(,"selector":{"matchLabels":{"app":")" + name +
         R"("}},"template":{"metadata":{"labels":{"app":")" + name +
         R"("}},"spec":{"containers":[{"name":"c","image":"nginx:1.27"}]}}}})";
}

// Follows one config map through List, Get and GetYAML. It expects the kind to be filled in on
// list items too and managedFields to be gone from the JSON of both reads.
TEST_F(KubeTest, ListGetAndYamlDropManagedFieldsAndKeepTypes) {
  auto empty = kube_->List(ctx, id_, kConfigMaps, "empty-ns");
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  // A namespace without objects gives an empty JSON array, not null, so a caller can parse the
  // text and loop over it without a special case.
  EXPECT_EQ(empty->text, "[]");

  // Apart from "hello", these strings are ones that some YAML reader takes for a boolean, a
  // number, null or nothing when they stand unquoted.
  create(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"types","namespace":"default"},
             "data":{"bool":"true","octal":"0123","exp":"1e3","null":"null","yes":"yes","empty":"","plain":"hello"}})");
  auto list = kube_->List(ctx, id_, kConfigMaps, "default");
  ASSERT_TRUE(list.ok()) << list.error().text();
  Json items = Json::parse(list->text);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["kind"], "ConfigMap");
  EXPECT_EQ(list->text.find("managedFields"), std::string::npos);

  auto got = kube_->Get(ctx, id_, kConfigMaps, "default", "types");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->text.find("managedFields"), std::string::npos);
  EXPECT_EQ(Json::parse(got->text)["kind"], "ConfigMap");

  // What we write as YAML, kubectl reads back with every value still a string.
  auto yaml = kube_->GetYAML(ctx, id_, kConfigMaps, "default", "types");
  ASSERT_TRUE(yaml.ok());
  std::string path = root_ + "/types.yaml";
  testing_clusters::put(path, *yaml);
  // With --dry-run=client kubectl parses the file and prints the object as JSON without creating
  // it, so its own YAML reader judges the quoting. An unquoted true would not come back as the
  // string "true".
  auto r = kubectl("create --dry-run=client -o json -f " + shellQuote(path));
  ASSERT_EQ(r.rc, 0) << *yaml;
  Json back = Json::parse(r.out);
  Json want = {{"bool", "true"}, {"octal", "0123"}, {"exp", "1e3"}, {"null", "null"},
               {"yes", "yes"},   {"empty", ""},     {"plain", "hello"}};
  EXPECT_EQ(back["data"], want) << *yaml;

  auto missing = kube_->Get(ctx, id_, kConfigMaps, "default", "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(kube::isNotFound(missing.error()));
}

// Each case holds one bad value, so the expected message doesn't depend on whether the name or the
// namespace is checked first. "../secrets" fails for its slash, while ".." has no slash and gets
// the other message.
TEST_F(KubeTest, NamesAreCheckedBeforeAnyRequest) {
  // Forgets what was sent so far, so the zero counts at the end speak only of the calls in this
  // test.
  api_->clearRequests();
  struct Case {
    std::string ns, name, want;
  } cases[] = {
      {"default", "", "resource name may not be empty"},
      {"default", "../secrets", "invalid name \"../secrets\": must be a single path segment"},
      {"a/b", "x", "invalid namespace \"a/b\": must be a single path segment"},
      {"..", "x", "invalid namespace \"..\": may not be '.' or '..'"},
  };
  for (const auto& c : cases) {
    auto g = kube_->Get(ctx, id_, kConfigMaps, c.ns, c.name);
    ASSERT_FALSE(g.ok()) << c.name;
    EXPECT_EQ(g.error().text(), c.want);
    auto d = kube_->Delete(ctx, id_, kConfigMaps, c.ns, c.name, false);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().text(), c.want);
    // One replica passes the check for negative counts, which Scale makes first, so the call gets
    // as far as the name and namespace checks.
    auto s = kube_->Scale(ctx, id_, kDeployments, c.ns, c.name, 1);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.want);
  }
  EXPECT_EQ(requestsTo("/configmaps"), 0u);
  EXPECT_EQ(requestsTo("/deployments"), 0u);
}

TEST_F(KubeTest, RequestResourcesAndInfo) {
  auto bad = kube_->Request(ctx, id_, "api/v1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "the path must start with /");

  create(configMap("a"));
  api_->clearRequests();
  // The query repeats labelSelector and holds an encoded "=" (%3D). The checks below want the path
  // without the query, and the limit and the second selector still in the target, so a repeated
  // key may not be dropped.
  auto body = kube_->Request(ctx, id_, "/api/v1/namespaces/default/configmaps?limit=1&labelSelector=x%3Dy&labelSelector=z");
  ASSERT_TRUE(body.ok()) << body.error().text();
  auto reqs = api_->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().path, "/api/v1/namespaces/default/configmaps");
  EXPECT_NE(reqs.back().target.find("limit=1"), std::string::npos) << reqs.back().target;
  EXPECT_NE(reqs.back().target.find("labelSelector=z"), std::string::npos) << reqs.back().target;

  auto res = kube_->Resources(ctx, id_);
  ASSERT_TRUE(res.ok()) << res.error().text();
  int deployments = 0;
  for (size_t i = 0; i < res->size(); i++) {
    const auto& r = (*res)[i];
    // A slash marks a subresource such as deployments/scale, which discovery reports beside the
    // real resources. None may reach the list, which is also why deployments is counted exactly
    // once.
    EXPECT_EQ(r.resource.find('/'), std::string::npos) << r.resource;
    if (r.resource == "deployments") deployments++;
    // Compares neighbours by group first and then by kind. The core group is the empty string and
    // sorts before any other, hence the check that the first entry has no group.
    if (i) {
      const auto& p = (*res)[i - 1];
      EXPECT_LE(std::tie(p.group, p.kind), std::tie(r.group, r.kind));
    }
  }
  EXPECT_EQ(deployments, 1);
  EXPECT_EQ((*res)[0].group, "");

  auto info = kube_->Info(ctx, id_);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->version, "v1.32.4");
  EXPECT_EQ(info->server, api_->url());
  // The keys go in as b, a and come out sorted. The number 1 stays bare, but the string "0123"
  // needs quotes, or a reader could take it for a number.
  auto y = kube_->ToYAML(ctx, Json{{"b", "0123"}, {"a", 1}});
  ASSERT_TRUE(y.ok());
  EXPECT_EQ(*y, "a: 1\nb: \"0123\"\n");
}

// Takes one config map through create, patch and delete while a watch is open, and expects one
// message for each step, in that order.
TEST_F(KubeTest, WatchSendsSyncThenEventsWithoutManagedFields) {
  WatchRun w(*kube_, id_, kConfigMaps, "default");
  auto sync = w.next();
  ASSERT_TRUE(sync.has_value());
  EXPECT_EQ((*sync)["type"], "SYNC");
  EXPECT_FALSE(sync->contains("items")) << "an empty listing has no items key";

  create(configMap("one"));
  auto added = w.next();
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ((*added)["type"], "ADDED");
  EXPECT_EQ((*added)["object"]["metadata"]["name"], "one");
  EXPECT_EQ(w.lastText().find("managedFields"), std::string::npos);

  auto cm = getJson(kConfigMaps, "default", "one");
  ASSERT_TRUE(cluster().patch(kConfigMaps, "default", "one", "merge", Json{{"data", {{"k", "w"}}}}, {.fieldManager = "x"}).ok());
  auto mod = w.next();
  ASSERT_TRUE(mod.has_value());
  EXPECT_EQ((*mod)["type"], "MODIFIED");
  EXPECT_EQ(w.lastText().find("managedFields"), std::string::npos);
  ASSERT_TRUE(cluster().remove(kConfigMaps, "default", "one").ok());
  auto del = w.next();
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ((*del)["type"], "DELETED");

  // A later re-list (a new watcher) carries the items, managed fields removed.
  create(configMap("two"));
  // An empty namespace watches across namespaces. Object "one" was deleted above, so the new
  // listing holds just "two".
  WatchRun w2(*kube_, id_, kConfigMaps, "");
  auto s2 = w2.next();
  ASSERT_TRUE(s2.has_value());
  ASSERT_EQ((*s2)["items"].size(), 1u);
  EXPECT_EQ((*s2)["items"][0]["kind"], "ConfigMap");
  EXPECT_EQ(w2.lastText().find("managedFields"), std::string::npos);
}

TEST_F(KubeTest, WatchSendsALargeListingInPiecesEndingWithoutMore) {
  // 40 objects of 60 KB each: many pieces.
  const std::string big(60000, 'x');
  // Counting from 100 keeps the numbers at three digits, big-100 to big-139, so the order by name
  // is also the order by number that the last loop expects.
  for (int i = 0; i < 40; i++)
    create(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"big-)" + std::to_string(100 + i) +
           R"(","namespace":"default"},"data":{"k":")" + big + R"("}})");
  WatchRun w(*kube_, id_, kConfigMaps, "default");
  std::vector<std::string> names;
  int pieces = 0;
  for (;;) {
    auto piece = w.next();
    ASSERT_TRUE(piece.has_value());
    ASSERT_EQ((*piece)["type"], "SYNC");
    // 128 KB is 131072 bytes, and the extra 70000 leaves room for the object that crosses that
    // line. Two objects come to about 120000 bytes and a third to about 180000, still below the
    // limit of 201072.
    ASSERT_LE(w.lastText().size(), (128u << 10) + 70000) << "a piece holds about 128 KB";
    pieces++;
    for (auto& it : (*piece)["items"]) names.push_back(it["metadata"]["name"]);
    // A piece with "more" promises another one, and the piece without the key ends the listing.
    // Reading on after it would wait for an event that nobody has caused yet.
    if (!piece->contains("more")) break;
    ASSERT_EQ((*piece)["more"], true);
    // Ends the loop if "more" is never dropped: 40 objects can't need more than 40 pieces unless
    // some are empty.
    ASSERT_LT(pieces, 40);
  }
  EXPECT_GT(pieces, 1);
  // The count and the names together show that cutting the listing into pieces lost nothing,
  // doubled nothing and kept the order.
  ASSERT_EQ(names.size(), 40u);
  for (int i = 0; i < 40; i++) EXPECT_EQ(names[i], "big-" + std::to_string(100 + i));
  // Then events as usual.
  create(configMap("after"));
  auto added = w.next();
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ((*added)["type"], "ADDED");
}

TEST_F(KubeTest, WatchListsInPagesAndSendsEachAsItArrives) {
  // The numbers run from 10000 to 11099, so they have five digits throughout and sort as text in
  // the order they were created.
  for (int i = 0; i < 1100; i++) create(configMap("cm-" + std::to_string(10000 + i)));
  WatchRun w(*kube_, id_, kConfigMaps, "default");
  std::vector<std::string> names;
  int pieces = 0;
  for (;;) {
    auto piece = w.next();
    ASSERT_TRUE(piece.has_value());
    ASSERT_EQ((*piece)["type"], "SYNC");
    pieces++;
    ASSERT_LE((*piece)["items"].size(), 500u) << "one page at most";
    for (auto& it : (*piece)["items"]) names.push_back(it["metadata"]["name"]);
    if (!piece->contains("more")) break;
    ASSERT_LT(pieces, 10);
  }
  // 1100 objects in pages of at most 500 make 500, 500 and 100, so three pieces. One message for
  // the whole listing would give 1, and pages cut up further would give more.
  EXPECT_EQ(pieces, 3);
  ASSERT_EQ(names.size(), 1100u);
  // Sorted order alone would let through a name sent twice on a page border, so the set below
  // checks that the 1100 names are distinct.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 1100u);
  // The watch goes on from the listing's version: a change made now arrives as one event.
  ASSERT_TRUE(cluster().patch(kConfigMaps, "default", "cm-10000", "merge", Json{{"data", {{"k", "w"}}}}, {.fieldManager = "x"}).ok());
  auto mod = w.next();
  ASSERT_TRUE(mod.has_value());
  EXPECT_EQ((*mod)["type"], "MODIFIED");
  EXPECT_EQ((*mod)["object"]["metadata"]["name"], "cm-10000");
}

TEST_F(KubeTest, WatchBacksOffWithHintedErrorsWhileTheServerIsDown) {
  // Connections are refused before the watch starts, so its very first listing fails and no SYNC
  // comes ahead of the errors.
  ASSERT_TRUE(api_->refuseConnections(true).ok());
  WatchRun w(*kube_, id_, kConfigMaps, "default");
  // The wait doubles from 1 s and stops at 30 s, where plain doubling would give 32. The second 30
  // shows that it stays there.
  const std::chrono::seconds waits[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  auto first = w.next();
  ASSERT_TRUE(first.has_value());
  for (auto d : waits) {
    ASSERT_EQ((*first)["type"], "ERROR");
    std::string text = (*first)["error"];
    EXPECT_NE(text.find("connection refused"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(" \u2014 the API server cannot be reached")) << text;
    // The clock may move only once the watch is asleep on it. If it moved earlier, the watch would
    // count its wait from the later time and the retry would not come when expected.
    ASSERT_TRUE(clock_->waitForSleepers(1));
    // Stops 1 ms short of the wait, looks for a message for 100 ms of real time, then moves the
    // last millisecond. This pins the wait from both sides, for instance 3.999 s without a retry
    // and 4 s with one.
    clock_->advance(d - 1ms);
    EXPECT_FALSE(w.next(100ms).has_value()) << "retried before " << d.count() << " s";
    clock_->advance(1ms);
    first = w.next();
    ASSERT_TRUE(first.has_value()) << "no retry after " << d.count() << " s";
  }
  // The server comes back: one SYNC at the next try.
  ASSERT_TRUE(api_->refuseConnections(false).ok());
  ASSERT_TRUE(clock_->waitForSleepers(1));
  // The eighth wait is at the 30 s limit as well, so one step of 30 s brings the retry that now
  // succeeds.
  clock_->advance(30s);
  auto sync = w.next();
  ASSERT_TRUE(sync.has_value());
  EXPECT_EQ((*sync)["type"], "SYNC") << w.lastText();
}

// The bookmark is the one source from which this watch can learn the newer version. The two
// objects made after the SYNC lie outside its resource or namespace, so they bring it no event.
TEST_F(KubeTest, WatchResumesFromTheBookmarkAfterOneSecond) {
  create(configMap("seed"));
  WatchRun w(*kube_, id_, kConfigMaps, "default");
  ASSERT_EQ((*w.next())["type"], "SYNC");
  // Other resources move the version on; the bookmark carries it.
  create(configMap("elsewhere", "kube-system"));
  create(deployment("web"));
  std::string rv = cluster().resourceVersion();
  // Waits for the stream to be open, since bookmarks counted before that could not have reached
  // this watch.
  eventually([&] { return api_->openStreams() != 0; });
  // The second bookmark from now was made after rv: the client has it before the stream ends.
  const int marks = api_->bookmarksSent();
  // Two are needed because a bookmark can be in the making while the count is read. The first to
  // be counted may then carry a version older than rv, but the second can't.
  eventually([&] { return api_->bookmarksSent() >= marks + 2; });
  ASSERT_GE(api_->bookmarksSent(), marks + 2);
  size_t watchesBefore = requestsTo("watch=true");
  api_->closeStreams();
  ASSERT_TRUE(clock_->waitForSleepers(1));
  clock_->advance(999ms);
  // The driven clock stands still here. The real pause gives the watch thread time to send a
  // request that would be too early, so that the next check can catch it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(requestsTo("watch=true"), watchesBefore) << "resumed before 1 s";
  clock_->advance(1ms);
  // Polls for up to 100 times 20 ms, about 2 s of real time, because the resume runs on another
  // thread. If no request comes, the checks below fail on the old target.
  for (int i = 0; i < 100 && requestsTo("watch=true") == watchesBefore; i++)
    std::this_thread::sleep_for(20ms);
  auto reqs = api_->requests();
  std::string target;
  // The loop overwrites the target at each match and so ends with the last watch request, which is
  // the resume.
  for (auto& r : reqs)
    if (r.target.find("watch=true") != std::string::npos) target = r.target;
  EXPECT_NE(target.find("resourceVersion=" + rv), std::string::npos) << target << " want " << rv;
  EXPECT_NE(target.find("allowWatchBookmarks=true"), std::string::npos) << target;
  // A resume sends no new SYNC; the next change arrives as an event.
  create(configMap("after"));
  auto ev = w.next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)["type"], "ADDED") << w.lastText();
}

TEST_F(KubeTest, WatchGoneListsAgainAtOnceWithoutAnError) {
  create(configMap("seed"));
  WatchRun w(*kube_, id_, kConfigMaps, "default");
  ASSERT_EQ((*w.next())["type"], "SYNC");
  eventually([&] { return api_->openStreams() != 0; });
  // Must be set before the stream is closed, so that the next watch, which is the resume, is the
  // one to get the 410.
  api_->goneOnNextWatch();
  api_->closeStreams();
  ASSERT_TRUE(clock_->waitForSleepers(1));
  // Made while no stream is open, so no event announces it to this watch. The second listing has
  // to bring it, which gives two items together with the seed.
  create(configMap("meanwhile"));
  clock_->advance(1s);  // the resume; its watch gets 410 and lists again without waiting
  auto sync = w.next();
  ASSERT_TRUE(sync.has_value());
  EXPECT_EQ((*sync)["type"], "SYNC") << w.lastText();
  EXPECT_EQ((*sync)["items"].size(), 2u);
}

// After the first SYNC the watch is ended; the resumed one is refused with `code` only
// after the client counted it as open. Returns once Watch waits after that failure,
// with the number of watch requests before the resumed one.
class LateWatchTest : public KubeTest {
 protected:
  // Returns void and hands the count out through `watches`, because gtest's ASSERT macros can only
  // be used in functions returning void.
  void refuseTheResumedWatchLate(WatchRun& w, int code, size_t& watches) {
    auto sync = w.next();
    ASSERT_TRUE(sync.has_value());
    ASSERT_EQ((*sync)["type"], "SYNC");
    // The stream must be open before closeStreams below, or there would be nothing to end and the
    // failure set up next would hit the first watch instead of the resumed one.
    eventually([&] { return api_->openStreams() != 0; });
    api_->failNextWatch(code, 600ms);
    api_->closeStreams();
    ASSERT_TRUE(clock_->waitForSleepers(1));
    // Read while the watch sleeps, so no request can slip in between reading the count and moving
    // the clock.
    watches = requestsTo("watch=true");
    clock_->advance(1s);  // the resume
    // Waiting for the request first makes sure that the sleeper found next is the wait after the
    // failed watch and not the 1 s wait that was just ended.
    eventually([&] { return requestsTo("watch=true") != watches; });
    ASSERT_TRUE(clock_->waitForSleepers(1));  // the wait after a failed watch call
  }
};

// The three codes must lead to the same course: no ERROR message, a wait of 2 s, then a fresh
// listing instead of another resume.
TEST_F(LateWatchTest, ListsAgainAfterTwoSeconds) {
  for (int code : {410, 500, 401}) {
    SCOPED_TRACE(code);
    // The last round's watch can still be open on the server; the refusal below is
    // meant for this round's watch, so none of the last may be taken for it.
    api_->closeStreams();
    eventually([&] { return api_->openStreams() <= 0; });
    ASSERT_EQ(api_->openStreams(), 0);
    // The rounds share one server, so the code goes into the name (seed-410, seed-500, seed-401)
    // to keep a later create from meeting an existing object.
    create(configMap("seed-" + std::to_string(code)));
    WatchRun w(*kube_, id_, kConfigMaps, "default");
    size_t watches = 0;
    // A failed ASSERT inside the helper only leaves the helper. This wrapper also ends the test,
    // which would otherwise go on with a watch in an unknown state.
    ASSERT_NO_FATAL_FAILURE(refuseTheResumedWatchLate(w, code, watches));
    clock_->advance(2s - 1ms);
    EXPECT_FALSE(w.next(200ms).has_value()) << "listed before 2 s: " << w.lastText();
    // The one extra request is the refused resume. A second resume instead of a listing would make
    // it two.
    EXPECT_EQ(requestsTo("watch=true"), watches + 1) << "watched again instead of listing";
    clock_->advance(1ms);
    auto sync = w.next();
    ASSERT_TRUE(sync.has_value());
    EXPECT_EQ((*sync)["type"], "SYNC") << w.lastText();
  }
}

TEST_F(LateWatchTest, AFailedListingThenSendsTheHintedErrorAndBacksOff) {
  WatchRun w(*kube_, id_, kConfigMaps, "default");
  size_t watches = 0;
  ASSERT_NO_FATAL_FAILURE(refuseTheResumedWatchLate(w, 500, watches));
  // Connections are refused while the watch still sits in its 2 s wait, so it is the listing after
  // that wait that fails and not the watch call.
  ASSERT_TRUE(api_->refuseConnections(true).ok());
  clock_->advance(2s);
  auto err = w.next();
  ASSERT_TRUE(err.has_value());
  ASSERT_EQ((*err)["type"], "ERROR") << w.lastText();
  std::string text = (*err)["error"];
  EXPECT_TRUE(text.ends_with(" \u2014 the API server cannot be reached")) << text;
  ASSERT_TRUE(api_->refuseConnections(false).ok());
  ASSERT_TRUE(clock_->waitForSleepers(1));
  // The back-off starts at 1 s: the watch call that failed before doesn't count as a first step,
  // which would have made this wait 2 s.
  clock_->advance(1s - 1ms);
  EXPECT_FALSE(w.next(200ms).has_value()) << "listed again before the back-off";
  clock_->advance(1ms);
  auto sync = w.next();
  ASSERT_TRUE(sync.has_value());
  EXPECT_EQ((*sync)["type"], "SYNC") << w.lastText();
}

TEST_F(KubeTest, WatchPassesOverEventsOfUnknownTypes) {
  WatchRun w(*kube_, id_, kConfigMaps, "default");
  ASSERT_EQ((*w.next())["type"], "SYNC");
  eventually([&] { return api_->openStreams() != 0; });
  // Prepared before the stream is closed, so the odd line is delivered on the resumed watch.
  api_->lineOnNextWatch(R"({"type":"NOPE","object":{"kind":"ConfigMap","metadata":{"name":"x"}}})");
  api_->closeStreams();
  ASSERT_TRUE(clock_->waitForSleepers(1));
  size_t watches = requestsTo("watch=true");
  clock_->advance(1s);
  // The resumed stream must be open before the next create, so that "after-nope" comes as an event
  // on the same stream as the unknown one.
  eventually([&] { return api_->openStreams() != 0; });
  create(configMap("after-nope"));
  auto ev = w.next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)["type"], "ADDED") << w.lastText();
  EXPECT_EQ((*ev)["object"]["metadata"]["name"], "after-nope");
  // The count was taken during the 1 s wait, so plus one is the resume itself. Ending the watch at
  // the unknown type would have cost another request.
  EXPECT_EQ(requestsTo("watch=true"), watches + 1) << "the unknown event ended the watch";
}

// A server that sends bytes that are not UTF-8: the object still comes, replaced.
TEST_F(KubeTest, WatchTakesAnObjectWithTextThatIsNotUtf8) {
  WatchRun w(*kube_, id_, kConfigMaps, "default");
  ASSERT_EQ((*w.next())["type"], "SYNC");
  eventually([&] { return api_->openStreams() != 0; });
  api_->lineOnNextWatch("{\"type\":\"ADDED\",\"object\":{\"kind\":\"ConfigMap\",\"metadata\":{\"name\":\"odd\","
                        "\"namespace\":\"default\",\"resourceVersion\":\"1\"},\"data\":{\"a\":\"x\xff\\ud800y\"}}}");
  api_->closeStreams();
  ASSERT_TRUE(clock_->waitForSleepers(1));
  clock_->advance(1s);
  auto ev = w.next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)["type"], "ADDED") << w.lastText();
  EXPECT_EQ((*ev)["object"]["metadata"]["name"], "odd");
  // EF BF BD is U+FFFD, the replacement character, in UTF-8. It appears twice, once for the raw
  // byte and once for the lone surrogate, while x and y stay as they were.
  EXPECT_EQ((*ev)["object"]["data"]["a"], "x\xEF\xBF\xBD\xEF\xBF\xBDy");
}

TEST_F(KubeTest, ResourcesListEachResourceInTheVersionPreferredForIt) {
  // Registers a resource in the example.com group of the fake cluster. The singular is the plural
  // without its last letter, widgets to widget, so it suits only names with a plain "s" plural.
  auto kind = [&](const std::string& version, const std::string& resource, const std::string& k) {
    kube::MemoryResource r;
    r.group = "example.com";
    r.version = version;
    r.resource = resource;
    r.kind = k;
    r.singular = resource.substr(0, resource.size() - 1);
    cluster().addResource(r);
  };
  kind("v1", "widgets", "Widget");
  kind("v1beta1", "widgets", "Widget");
  kind("v1beta1", "gadgets", "Gadget");
  auto res = kube_->Resources(ctx, id_);
  ASSERT_TRUE(res.ok()) << res.error().text();
  std::vector<std::string> seen;
  for (const auto& r : *res)
    if (r.group == "example.com") seen.push_back(r.resource + "@" + r.version);
  // Widgets exist in two versions and are listed once, as v1. Gadgets exist only in v1beta1 and
  // must not be lost because the group prefers v1. Gadget comes first, as entries are sorted by
  // kind within a group.
  EXPECT_EQ(seen, (std::vector<std::string>{"gadgets@v1beta1", "widgets@v1"}));
}

TEST_F(KubeTest, RequestErrorsCarryTheTrimmedBody) {
  auto missing = kube_->Request(ctx, id_, "/api/v1/namespaces/default/configmaps/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(kube::isNotFound(missing.error()));
  // The head ends with the first brace of the body. The parse below starts at head.size() - 1 to
  // keep that brace, as the rest would not be valid JSON without it.
  const std::string head = "configmaps \"nope\" not found: {";
  EXPECT_EQ(missing.error().text().substr(0, head.size()), head) << missing.error().text();
  Json body = Json::parse(missing.error().text().substr(head.size() - 1));
  EXPECT_EQ(body["kind"], "Status");
  EXPECT_EQ(body["code"], 404);

  // An empty body and one of blanks alone give the client's error without a trailing ": ". The
  // last case loses its outer blanks but keeps the markup.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"", "the server could not find the requested resource"},
      {" \n\t ", "the server could not find the requested resource"},
      {"  <html>gone</html>\n", "the server could not find the requested resource: <html>gone</html>"},
  };
  for (const auto& c : cases) {
    Error e = kubeimpl::requestError(404, c.body);
    EXPECT_EQ(e.text(), c.want) << c.body;
    // Adding the body to the text must not cost the error its status, since callers tell a missing
    // object by isNotFound.
    EXPECT_TRUE(kube::isNotFound(e));
  }
  // A huge error page is cut at 4 KiB, never inside a character.
  std::string page = "x" + std::string(3000, 'a');
  for (int i = 0; i < 2000; i++) page += "\u00e9";
  Error e = kubeimpl::requestError(500, page);
  std::string t = e.text();
  // The 200 bytes on top leave room for the client's own error text, the ": " and the three bytes
  // of the cut mark.
  EXPECT_LT(t.size(), 4096u + 200);
  EXPECT_TRUE(t.ends_with("\u00e9\u2026")) << t.substr(t.size() - 10);
  EXPECT_EQ(validUTF8(t), t);
  EXPECT_EQ(e.code(), 500);
}

TEST_F(KubeTest, ClusterScopedObjectsWithANamespaceAreWrittenWithoutIt) {
  const std::string text = R"(apiVersion: v1
kind: Namespace
metadata:
  name: made
  namespace: shop
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata:
  name: reader
  namespace: shop
rules: []
)";
  auto first = kube_->Apply(ctx, id_, text, "");
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, (std::vector<std::string>{"namespace/made created", "clusterrole/reader created"}));
  auto again = kube_->Apply(ctx, id_, text, "");
  ASSERT_TRUE(again.ok()) << again.error().text();
  // The text has not changed, yet the second run says configured: Apply reports whether the object
  // existed before, not whether anything in it changed.
  EXPECT_EQ(*again, (std::vector<std::string>{"namespace/made configured", "clusterrole/reader configured"}));
  // kubectl reads them back without a namespace, one of each.
  for (const char* what : {"namespace made", "clusterrole reader"}) {
    auto r = kubectl(std::string("get ") + what + " -o json");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_FALSE(Json::parse(r.out)["metadata"].contains("namespace")) << r.out;
  }
  auto roles = kubectl("get clusterroles -o name");
  ASSERT_EQ(roles.rc, 0) << roles.out;
  // Exactly one line may come back. A role stored once under "shop" and once without a namespace
  // would show up twice here.
  EXPECT_EQ(roles.out, "clusterrole.rbac.authorization.k8s.io/reader\n");
  // And kubectl's own apply of such objects is taken the same way.
  std::string path = root_ + "/cluster.yaml";
  testing_clusters::put(path, R"(apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata:
  name: writer
  namespace: ops
rules: []
)");
  auto r = kubectl("apply -f " + shellQuote(path));
  ASSERT_EQ(r.rc, 0) << r.out;
  auto back = kubectl("get clusterrole writer -o json");
  ASSERT_EQ(back.rc, 0) << back.out;
  EXPECT_FALSE(Json::parse(back.out)["metadata"].contains("namespace")) << back.out;
}

TEST_F(KubeTest, KubectlChangesArriveThroughWatch) {
  create(deployment("web"));
  WatchRun w(*kube_, id_, kDeployments, "default");
  ASSERT_EQ((*w.next())["type"], "SYNC");
  auto r = kubectl("scale deployment web --replicas=3 -n default");
  ASSERT_EQ(r.rc, 0) << r.out;
  auto mod = w.next();
  ASSERT_TRUE(mod.has_value());
  EXPECT_EQ((*mod)["type"], "MODIFIED");
  EXPECT_EQ((*mod)["object"]["spec"]["replicas"], 3);
  // With --wait=false kubectl returns once the delete is accepted, so the watch below and not
  // kubectl waits for the object to go.
  r = kubectl("delete deployment web -n default --wait=false");
  ASSERT_EQ(r.rc, 0) << r.out;
  std::optional<Json> del;
  // Other changes of the deployment may be reported before its deletion, so up to five messages
  // are read. A timeout ends the loop too and leaves `del` empty for the check below.
  for (int i = 0; i < 5; i++) {
    del = w.next();
    if (!del || (*del)["type"] == "DELETED") break;
  }
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ((*del)["type"], "DELETED");
  EXPECT_EQ((*del)["object"]["metadata"]["name"], "web");
}

TEST_F(KubeTest, WatchEndsWhenThePageClosesTheStream) {
  // This test runs Watch by hand instead of through WatchRun, whose destructor cancels the call.
  // Here closing the channel alone has to end it.
  auto ch = std::make_shared<Channel<RawJson>>(8);
  auto c = CallContext::background().withCancel();
  std::atomic<bool> done{false};
  std::thread t([&] {
    (void)kube_->Watch(c, id_, kConfigMaps, "default", ch);
    done = true;
  });
  // Taking the SYNC first makes sure that Watch is past its start before the channel is closed.
  ASSERT_TRUE(ch->recv(CallContext::background().withTimeout(5s)).has_value());
  ch->close();
  // The new object gives Watch an event to send, and sending it is a chance to find the channel
  // closed.
  create(configMap("wake"));
  eventually([&] { return done.load(); });
  EXPECT_TRUE(done.load());
  // Comes after the check, so it can't be the reason for `done`. It lets the thread finish if
  // closing the channel was not enough, so that join doesn't hang.
  c.cancel();
  t.join();
}

}  // namespace
}  // namespace tw::testing_kube
