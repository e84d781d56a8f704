/*
 * Exports namespaces of an in-memory cluster and checks what the snapshot keeps, masks and leaves
 * out, then feeds the reader hand-made files and strings. The export tests share a fixture whose
 * setup fills the namespace "shop" with one object per rule under test, and they look at the
 * result both as a structure and as encoded text. The reading tests build JSON by hand, so that it
 * can be malformed at a chosen byte, and pass it in through a temporary gzip file or straight to
 * the decoder. The last tests cover file names and the lifetime of stored object texts.
 */
#include "history/snapshot.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "core/kube_testing.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"

namespace tw {
namespace {

using testing_kube::KubeTest;
using testing_clusters::sh;
using testing_clusters::shellQuote;

// Planted in the Secret in two forms, base64 under data and plain inside the last-applied
// annotation, so a search of the finished file has to look for both.
const std::string kPlain = "hunter2-plain-value";

// Holds the cluster that the export tests read. The expected counts, names and log keys in those
// tests follow from the objects created in SetUp, so an object added here can change several of
// them.
class SnapshotExport : public KubeTest {
 protected:
  void SetUp() override {
    KubeTest::SetUp();
    kube::MemoryResource widgets;
    widgets.group = "example.com";
    widgets.version = "v1";
    widgets.resource = "widgets";
    widgets.kind = "Widget";
    widgets.singular = "widget";
    // Adds a type from a custom group ahead of the Widget created further down, so the export has
    // to find types by discovery and not from a fixed list.
    cluster().addResource(widgets);
    create(R"({"apiVersion":"v1","kind":"ServiceAccount","metadata":{"name":"default","namespace":"shop"}})");
    create(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cfg","namespace":"shop"},"data":{"a":"1"}})");
    // Built as a tree and not as a raw string because the annotation value is itself JSON text,
    // and dump() takes care of the nested quoting.
    Json secret = {{"apiVersion", "v1"}, {"kind", "Secret"},
                   {"metadata", {{"name", "db"}, {"namespace", "shop"},
                                 {"annotations", {{"team", "a"},
                                                  {"kubectl.kubernetes.io/last-applied-configuration",
                                                   "{\"stringData\":{\"password\":\"" + kPlain + "\"}}"}}}}},
                   {"data", {{"password", base64Encode(kPlain)}}}};
    create(dump(secret));
    // Of the two nodes only n1 is named by a pod of "shop". n0 is there to show that an unrelated
    // node stays out of the export.
    create(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n1"}})");
    create(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n0"}})");
    // p1 is the pod with a restart count, and it is also given a previous log below. Its init
    // container gets no log text, which covers the case of a run with nothing to keep.
    create(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p1","namespace":"shop"},
      "spec":{"nodeName":"n1","initContainers":[{"name":"init","image":"busybox"}],"containers":[{"name":"app","image":"nginx"}]},
      "status":{"containerStatuses":[{"name":"app","restartCount":2}]}})");
    create(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p2","namespace":"shop"},
      "spec":{"nodeName":"n1","containers":[{"name":"app","image":"nginx"}]}})");
    // No nodeName and no container status: a pod that was never scheduled, which is still exported
    // as an object but is expected to give no log.
    create(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p3","namespace":"shop"},
      "spec":{"containers":[{"name":"app","image":"nginx"}]}})");
    create(R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w","namespace":"shop"}})");
    create(R"({"apiVersion":"v1","kind":"Event","metadata":{"name":"ev","namespace":"shop"},"reason":"Started",
      "involvedObject":{"kind":"Pod","name":"p1","namespace":"shop"}})");
    // The server puts its own timestamp before each line.
    cluster().setLogs("shop", "p1", "app", "token=abcdefgh\n");
    cluster().setLogs("shop", "p1", "app", "before the restart\n", true);
    cluster().setLogs("shop", "p2", "app", "hello\n");
    // A type the user may not list has to end up in `skipped` while the rest of the export
    // succeeds.
    api_->forbid("limitranges");
  }

  // Exports "shop" at a fixed time, so `created` can be compared literally. A failed export is
  // recorded and an empty SnapshotData returned, which lets the calling test run on. `src` may
  // stay null as long as `changes` is false.
  SnapshotData build(bool logs, bool changes, ChangeSource src = nullptr) {
    auto c = conns_->conn(id_);
    EXPECT_TRUE(c) << c.error().text();
    auto d = buildSnapshot(ctx, **c, "fake", "shop", logs, changes, src, testing_kube::fixedTime());
    EXPECT_TRUE(d) << d.error().text();
    return d ? *d : SnapshotData{};
  }
};

TEST_F(SnapshotExport, ObjectsOrderSkippedAndSecrets) {
  SnapshotData d = build(false, false);
  EXPECT_EQ(d.created, "2026-12-15T20:00:00Z");
  EXPECT_EQ(d.serverVersion, "v1.32.4");
  ASSERT_TRUE(d.resources);
  std::vector<std::string> names;
  for (const auto& r : *d.resources) names.push_back(r.resource);
  ASSERT_GE(names.size(), 2u);
  // The two cluster-scoped types come after the namespaced ones, in this order. The size check
  // above keeps the index from wrapping below zero.
  EXPECT_EQ(names[names.size() - 2], "namespaces");
  EXPECT_EQ(names.back(), "nodes");
  for (auto want : {"serviceaccounts", "configmaps", "secrets", "pods", "events", "widgets"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  // Core events are exported, so the events.k8s.io view of the same objects must not appear a
  // second time. The search for "endpoints" also catches "endpointslices", which contains it.
  for (const auto& [k, v] : d.objects) {
    EXPECT_EQ(k.find("events.k8s.io"), std::string::npos);
    EXPECT_EQ(k.find("endpoints"), std::string::npos);
    EXPECT_FALSE(v.empty()) << k;
  }
  // Together with the non-empty check above, this ties the type records to the object lists: a
  // type without objects has neither.
  EXPECT_EQ(d.objects.size(), names.size());
  EXPECT_EQ(d.skipped, std::vector<std::string>{"limitranges"});
  ASSERT_EQ(d.objects["/v1/nodes"].size(), 1u);
  EXPECT_NE(d.objects["/v1/nodes"][0].find("\"n1\""), std::string::npos);
  EXPECT_EQ(d.objects["/v1/pods"].size(), 3u);
  EXPECT_FALSE(d.changes.has_value());

  // The texts are compact JSON strings, so the Secret has to be parsed before its fields can be
  // compared.
  Json s = Json::parse(d.objects["/v1/secrets"].at(0));
  std::string masked = s["data"]["password"];
  // 21 is 8 for "<secret " with its space, 12 hex digits and 1 for the closing bracket.
  EXPECT_TRUE(masked.rfind("<secret ", 0) == 0 && masked.size() == 21) << masked;
  // Comparing the whole map shows both halves of the rule: the last-applied annotation is gone and
  // an ordinary one survives.
  EXPECT_EQ(s["metadata"]["annotations"], Json({{"team", "a"}}));
  EXPECT_FALSE(s["metadata"].contains("managedFields"));

  // The file itself, as gzip reads it.
  std::string path = root_ + "/s.tarnwick";
  // Unpacking with the gzip command instead of the project's own reader shows that the file is
  // ordinary gzip, and gives the raw text to search for the secret.
  ASSERT_TRUE(writeFileAtomic(path, writeSnapshot(d)));
  auto text = sh("gzip -dc " + shellQuote(path));
  ASSERT_EQ(text.rc, 0);
  EXPECT_EQ(text.out.find(kPlain), std::string::npos);
  EXPECT_EQ(text.out.find(base64Encode(kPlain)), std::string::npos);
  EXPECT_NE(text.out.find("\"format\":\"tarnwick-snapshot\""), std::string::npos);
  // Changes that were not asked for are written as null, which stays distinct from an empty list.
  EXPECT_NE(text.out.find("\"changes\":null"), std::string::npos);
}

TEST_F(SnapshotExport, DigestsAreKeyedPerExport) {
  auto c = conns_->conn(id_);
  ASSERT_TRUE(c);
  // Explicit keys replace the random one, so the same input can be digested twice under "k1" and
  // once under "k2". Equal digests for equal keys show that nothing else random enters.
  auto a = buildSnapshot(ctx, **c, "fake", "shop", false, false, nullptr, testing_kube::fixedTime(), "k1");
  auto b = buildSnapshot(ctx, **c, "fake", "shop", false, false, nullptr, testing_kube::fixedTime(), "k2");
  auto a2 = buildSnapshot(ctx, **c, "fake", "shop", false, false, nullptr, testing_kube::fixedTime(), "k1");
  auto digest = [](const SnapshotData& d) {
    return Json::parse(d.objects.at("/v1/secrets").at(0))["data"]["password"].get<std::string>();
  };
  EXPECT_NE(digest(*a), digest(*b));
  EXPECT_EQ(digest(*a), digest(*a2));
  // Not the plain digest anyone could compute from a guessed value.
  EXPECT_EQ(digest(*a).find(sha256Hex(base64Encode(kPlain)).substr(0, 12)), std::string::npos);
}

TEST_F(SnapshotExport, LogsAndChanges) {
  Change ch;
  ch.kind = "Pod";
  ch.name = "p1";
  // The source returns one change whatever the cluster holds, so the count checked below can come
  // from nowhere else.
  SnapshotData d = build(true, true, [&] { return Result<std::vector<Change>>(std::vector<Change>{ch}); });
  EXPECT_EQ(d.logs.count("p1/app"), 1u);
  EXPECT_EQ(d.logs.count("p1/app/previous"), 1u);
  EXPECT_EQ(d.logs.count("p2/app"), 1u);
  EXPECT_EQ(d.logs.count("p2/app/previous"), 0u);
  EXPECT_EQ(d.logs.count("p3/app"), 0u);
  EXPECT_EQ(d.logs.count("p1/init"), 0u);  // an empty log gives none
  // Splits at the first space: what precedes it must parse as RFC 3339 and the rest must equal
  // `line`, line feed included. The stamp itself is the server's and cannot be compared literally.
  auto stamped = [](const std::string& text, const std::string& line) {
    auto sp = text.find(' ');
    return sp != std::string::npos && parseRFC3339(text.substr(0, sp)).ok() && text.substr(sp + 1) == line;
  };
  // Redaction replaces the value after "token=" but leaves the timestamp and the line feed in
  // place.
  EXPECT_TRUE(stamped(d.logs["p1/app"], "token=[redacted]\n")) << d.logs["p1/app"];
  EXPECT_TRUE(stamped(d.logs["p1/app/previous"], "before the restart\n")) << d.logs["p1/app/previous"];
  ASSERT_TRUE(d.changes);
  EXPECT_EQ(d.changes->size(), 1u);

  // A source that finds nothing gives an empty list, written as [], so a reader can tell "no
  // changes" from "not recorded".
  SnapshotData none = build(false, true, [] { return Result<std::vector<Change>>(std::vector<Change>{}); });
  ASSERT_TRUE(none.changes);
  EXPECT_TRUE(none.changes->empty());
  EXPECT_NE(encodeSnapshot(none).find("\"changes\":[]"), std::string::npos);
  // A source that fails does not fail the export: build() still expects success, and `changes` is
  // simply left unset.
  SnapshotData failed = build(false, true, [] { return Result<std::vector<Change>>(Err("no timeline")); });
  EXPECT_FALSE(failed.changes);
}

TEST_F(SnapshotExport, LogBudgetStopsNewFetches) {
  // Eight pods with 4 MiB of log each: six stay below 24 MiB, so the seventh fetch
  // starts and is kept whole; the eighth is not started.
  // 300 long lines pass 4 MiB, so each run is cut at its last whole line below it.
  std::string big;
  // 300 lines of 14,001 bytes are 4,200,300 bytes, just over the cut of 4,194,304 even before
  // timestamps. The count equals kSnapshotLogLines, so the cut by size is what shortens the log,
  // not the limit on lines.
  for (int l = 0; l < 300; l++) big += std::string(14000, 'x') + "\n";
  for (int i = 0; i < 8; i++) {
    std::string name = "big" + std::to_string(i);
    // Uses a namespace of its own so that the small logs of "shop" do not count toward the budget.
    create(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")" + name +
           R"(","namespace":"ops"},"spec":{"containers":[{"name":"c","image":"x"}]}})");
    cluster().setLogs("ops", name, "c", big);
  }
  auto c = conns_->conn(id_);
  ASSERT_TRUE(c);
  auto d = buildSnapshot(ctx, **c, "fake", "ops", true, false, nullptr, testing_kube::fixedTime());
  ASSERT_TRUE(d);
  size_t total = 0;
  for (const auto& [k, v] : d->logs) total += v.size();
  EXPECT_EQ(d->logs.size(), 7u) << total;
  // The budget is checked before a fetch and does not shorten one already begun, so the total may
  // pass it by up to one run.
  EXPECT_GT(total, kSnapshotLogBudget);
  EXPECT_EQ(d->logs.count("big7/c"), 0u);
  const std::string& last = d->logs["big6/c"];
  EXPECT_LE(last.size(), kSnapshotLogCut);
  // Cutting at a line end loses less than one line, here about 14,000 bytes plus the timestamp.
  // 15,000 leaves room for that and still catches a cut that drops two lines.
  EXPECT_GT(last.size(), kSnapshotLogCut - 15000);
  EXPECT_EQ(last.back(), '\n');
}

// A namespace that does not exist is no error: every list comes back empty, and a forbidden type
// is still reported. `resources` is then null and not an empty list, in memory as in the text.
TEST_F(SnapshotExport, MissingNamespaceGivesAnEmptyFile) {
  auto c = conns_->conn(id_);
  ASSERT_TRUE(c);
  auto d = buildSnapshot(ctx, **c, "fake", "nowhere", false, false, nullptr, testing_kube::fixedTime());
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->resources);
  EXPECT_TRUE(d->objects.empty());
  EXPECT_EQ(d->skipped, std::vector<std::string>{"limitranges"});
  std::string text = encodeSnapshot(*d);
  EXPECT_NE(text.find("\"resources\":null,\"objects\":{},\"logs\":{}"), std::string::npos) << text;
}

// ---- reading

std::string tmpFile(const std::string& name, const std::string& bytes) {
  // The process id keeps test runs that overlap from writing the same file. Callers remove the
  // file themselves.
  std::string p = "/tmp/tw-snap-" + std::to_string(::getpid()) + "-" + name;
  EXPECT_TRUE(writeFileAtomic(p, bytes));
  return p;
}

TEST(SnapshotRead, RoundTrip) {
  SnapshotData d;
  d.created = "2026-03-01T09:30:00Z";
  d.cluster = "prod";
  d.ns = "shop";
  d.resources = std::vector<APIResource>{{"", "v1", "pods", "Pod", true, {"get", "list", "watch"}, {"po"}}};
  d.objects["/v1/pods"] = {R"({"metadata":{"name":"a","namespace":"shop"}})"};
  // 0xff can never occur in UTF-8 and JSON text cannot carry it. The writer is expected to replace
  // it, so this log is the one field that does not come back byte for byte.
  d.logs["a/c"] = "bad \xff byte\n";
  d.skipped = {"secrets"};
  auto p = tmpFile("rt.tarnwick", writeSnapshot(d));
  auto back = readSnapshot(p);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->cluster, "prod");
  EXPECT_EQ(back->version, 1);
  ASSERT_TRUE(back->resources);
  EXPECT_EQ(back->resources->at(0).shortNames, std::vector<std::string>{"po"});
  // Compares the texts by content: the two sides point into different arenas.
  EXPECT_EQ(back->objects, d.objects);
  // The three bytes are U+FFFD, the replacement character.
  EXPECT_EQ(back->logs["a/c"], "bad \xef\xbf\xbd byte\n");
  EXPECT_EQ(back->skipped, d.skipped);
  EXPECT_FALSE(back->changes);
  ::unlink(p.c_str());
}

// Logs are unescaped on their own path: every escape JSON has, and a log big enough
// that the document's pages behind it are given back while it is read, with fields after
// it still read whole.
TEST(SnapshotRead, LogsAsWritten) {
  SnapshotData d;
  d.created = "2026-03-01T09:30:00Z";
  std::string all = "quote \" backslash \\ slash / tab \t cr \r ff \f bs \b nul";
  // Pushed separately because a NUL inside the literal would end the string when it is built from
  // a C string.
  all.push_back('\0');
  all += " \x1f é € 😀 end\n";
  d.logs["a/all"] = all;
  d.logs["a/empty-ish"] = "\n";
  std::string big;
  // Each line ends with the length so far, which makes the lines differ: a block that is lost,
  // repeated or out of order changes the result.
  while (big.size() < (size_t(20) << 20))
    big += "2026-03-01T09:30:00.123456789Z GET /x \"ok\" \\ \t " + std::to_string(big.size()) + "\n";
  d.logs["b/big"] = big;
  // An empty list and not null, so that the check after reading shows this field was reached
  // behind the big log.
  d.changes = std::vector<Change>{};
  d.skipped = {"secrets", "roles"};
  auto p = tmpFile("logs.tarnwick", writeSnapshot(d));
  auto back = readSnapshot(p);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->logs["a/all"], all);
  EXPECT_EQ(back->logs["a/empty-ish"], "\n");
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 20 MiB.
  EXPECT_TRUE(back->logs["b/big"] == big) << "the big log differs";
  ASSERT_TRUE(back->changes);
  EXPECT_EQ(back->skipped, d.skipped);
  ::unlink(p.c_str());

  // Escapes another writer may use.
  auto q = tmpFile("escapes.tarnwick", gzipCompress(R"({"format":"tarnwick-snapshot","logs":{"a\/b":)"
                                                    R"("\u0041\u00e9\u20AC\ud83d\ude00\/\u0000"}})"));
  auto esc = readSnapshot(q);
  ASSERT_TRUE(esc) << esc.error().text();
  EXPECT_EQ(esc->logs["a/b"], std::string("A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80/\0", 12));
  ::unlink(q.c_str());
}

// A document holding one type's objects, written as given.
std::string withPod(const std::string& items) {
  // Pastes `items` in unchecked, so callers can place a broken byte exactly where they want it.
  // The wrapper takes three nesting levels: the document, "objects" and the list.
  return R"({"format":"tarnwick-snapshot","version":1,"objects":{"/v1/pods":[)" + items + "]}}";
}
// `n` pods of about 1 KB, separated as given.
std::string manyPods(int n, const std::string& sep) {
  std::string out;
  for (int i = 0; i < n; i++) {
    if (i) out += sep;
    out += R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"p)" + std::to_string(i) + R"(","namespace":"shop"},"pad":")" +
           std::string(1000, 'x') + "\"}";
  }
  return out;
}
// A document nested `levels` deep, counting its top.
std::string nested(size_t levels) {
  // The top object is level 1, so levels - 1 arrays follow: nested(256) opens 255 of them.
  return R"({"format":"tarnwick-snapshot","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(SnapshotRead, BrokenFiles) {
  const std::string ok = R"({"format":"tarnwick-snapshot","version":1,"objects":{}})";
  std::string deep = "{\"format\":\"tarnwick-snapshot\",\"x\":" + std::string(1000, '[') + std::string(1000, ']') + "}";
  // The line feed counts toward the decompressed size, which is why the cap cases use ok.size() +
  // 1 as the smallest cap that still reads.
  std::string good = gzipCompress(ok + "\n");
  const std::string notSnap = "not a Tarnwick snapshot";
  struct Case {
    std::string name, bytes, want;  // want "": reads
    size_t cap = kSnapshotMaxText;
  };
  // Some numbers behind the cases: gzip ends each member with its decompressed size in 4
  // little-endian bytes, so "trailer-says-less" claims 5. With two members the last trailer covers
  // only its own part, and the cap must hold for the sum. In withPod an item is level 4, so 252
  // arrays inside it reach 256 and 253 pass the limit. A missing or negative version still reads,
  // while 1.5 is refused as a wrong type.
  std::vector<Case> cases = {
      {"plain", "just some text\n", notSnap},
      {"other-format", gzipCompress(R"({"format":"other","version":1})"), notSnap},
      {"version2", gzipCompress(R"({"format":"tarnwick-snapshot","version":2})"),
       "this snapshot is from a newer Tarnwick: update the app to open it"},
      {"version0", gzipCompress(R"({"format":"tarnwick-snapshot"})"), ""},
      {"negative", gzipCompress(R"({"format":"tarnwick-snapshot","version":-3})"), ""},
      {"fraction", gzipCompress(R"({"format":"tarnwick-snapshot","version":1.5})"), notSnap},
      {"truncated", good.substr(0, good.size() / 2), notSnap},
      {"trailing-gzip", good + "garbage", notSnap},
      {"trailing-json", gzipCompress(ok + "\n{\"more\":1}\n"), ""},
      {"deep", gzipCompress(deep), notSnap},
      {"objects-not-map", gzipCompress(R"({"format":"tarnwick-snapshot","objects":[]})"), notSnap},
      {"item-not-object", gzipCompress(R"({"format":"tarnwick-snapshot","objects":{"/v1/pods":[1]}})"), notSnap},
      {"log-not-text", gzipCompress(R"({"format":"tarnwick-snapshot","logs":{"a/b":5}})"), notSnap},
      {"cluster-number", gzipCompress(R"({"format":"tarnwick-snapshot","cluster":5})"), notSnap},
      {"bad-change", gzipCompress(R"({"format":"tarnwick-snapshot","changes":[{"time":"yesterday"}]})"), notSnap},
      {"cap", good, notSnap, 10},
      {"at-the-cap", good, "", ok.size() + 1},
      {"one-past-the-cap", good, notSnap, ok.size()},
      {"two-members", gzipCompress(ok.substr(0, 10)) + gzipCompress(ok.substr(10) + "\n"), ""},
      // The last member records less than the whole: counted before anything is kept.
      {"two-members-past-the-cap", gzipCompress(ok.substr(0, 10)) + gzipCompress(ok.substr(10) + "\n"), notSnap,
       ok.size()},
      {"two-members-at-the-cap", gzipCompress(ok.substr(0, 10)) + gzipCompress(ok.substr(10) + "\n"), "",
       ok.size() + 1},
      {"trailer-says-less", good.substr(0, good.size() - 4) + std::string("\x05\0\0\0", 4), notSnap},
      {"logs-null", gzipCompress(R"({"format":"tarnwick-snapshot","logs":null})"), ""},
      {"log-bad-escape", gzipCompress(R"({"format":"tarnwick-snapshot","logs":{"a/b":"x\q"}})"), notSnap},
      {"log-control", gzipCompress("{\"format\":\"tarnwick-snapshot\",\"logs\":{\"a/b\":\"x\x01\"}}"), notSnap},
      {"log-bad-utf8", gzipCompress("{\"format\":\"tarnwick-snapshot\",\"logs\":{\"a/b\":\"x\xff\"}}"), notSnap},
      {"log-lone-high-surrogate", gzipCompress(R"({"format":"tarnwick-snapshot","logs":{"a/b":"\ud800x"}})"), notSnap},
      {"log-lone-low-surrogate", gzipCompress(R"({"format":"tarnwick-snapshot","logs":{"a/b":"\udc00"}})"), notSnap},
      {"log-bad-hex", gzipCompress(R"({"format":"tarnwick-snapshot","logs":{"a/b":"\u12g4"}})"), notSnap},
      {"log-short-hex", gzipCompress(R"({"format":"tarnwick-snapshot","logs":{"a/b":"\u12"}})"), notSnap},
      {"log-unclosed", gzipCompress(R"({"format":"tarnwick-snapshot","logs":{"a/b":"abc})"), notSnap},
      {"logs-not-map", gzipCompress(R"({"format":"tarnwick-snapshot","logs":["a"]})"), notSnap},
      {"log-no-colon", gzipCompress(R"({"format":"tarnwick-snapshot","logs":{"a/b" "x"}})"), notSnap},
      {"empty", "", notSnap},
      // Inside objects and fields the reader does not use, JSON is checked all the same.
      {"bad-literal-in-object", gzipCompress(withPod(R"({"metadata":{"name":"a"},"spec":tru})")), notSnap},
      {"bad-escape-in-object", gzipCompress(withPod(R"({"metadata":{"name":"a\x"}})")), notSnap},
      {"bad-number-in-object", gzipCompress(withPod(R"({"metadata":{"name":"a"},"n":-})")), notSnap},
      {"no-comma-in-object", gzipCompress(withPod(R"({"metadata":{"name":"a"} "spec":{}})")), notSnap},
      {"no-comma-between-objects", gzipCompress(withPod(R"({"metadata":{"name":"a"}} {})")), notSnap},
      {"bad-literal-elsewhere", gzipCompress(R"({"format":"tarnwick-snapshot","extra":{"a":[nul]}})"), notSnap},
      {"bad-escape-in-type", gzipCompress(R"({"format":"tarnwick-snapshot","objects":{"\q":[]}})"), notSnap},
      {"type-not-list", gzipCompress(R"({"format":"tarnwick-snapshot","objects":{"/v1/pods":{}}})"), notSnap},
      {"string-with-brackets", gzipCompress(withPod(R"({"metadata":{"name":"a\"]}"},"x":["]}{["]} , {"y":"\\"})")), ""},
      {"escaped-top-key", gzipCompress(R"({"form\u0061t":"tarnwick-snapshot","objects":null})"), ""},
      {"unclosed-list", gzipCompress(R"({"format":"tarnwick-snapshot","objects":{"/v1/pods":[{},{})"), notSnap},
      {"unclosed-string", gzipCompress(withPod(R"({"metadata":{"name":"a}})")), notSnap},
      {"control-in-object", gzipCompress(withPod("{\"metadata\":{\"name\":\"a\x01\"}}")), notSnap},
      {"bad-utf8-in-object", gzipCompress(withPod("{\"metadata\":{\"name\":\"a\xff\"}}")), notSnap},
      {"bad-in-a-later-piece", gzipCompress(withPod(manyPods(3000, ",") + R"(,{"n":01})")), notSnap},
      {"no-comma-in-a-later-piece", gzipCompress(withPod(manyPods(3000, ",") + R"( {})")), notSnap},
      {"deep-at-limit", gzipCompress(nested(256)), ""},
      {"deep-past-limit", gzipCompress(nested(257)), notSnap},
      {"deep-object-at-limit", gzipCompress(withPod("{\"a\":" + std::string(252, '[') + std::string(252, ']') + "}")), ""},
      {"deep-object-past-limit", gzipCompress(withPod("{\"a\":" + std::string(253, '[') + std::string(253, ']') + "}")), notSnap},
  };
  for (const auto& c : cases) {
    auto p = tmpFile(c.name, c.bytes);
    auto r = readSnapshot(p, c.cap);
    if (c.want.empty()) EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    else EXPECT_TRUE(!r && r.error().text() == c.want) << c.name << ": " << (r ? "read" : r.error().text());
    ::unlink(p.c_str());
  }
  // A file that cannot be opened keeps its own error, so the user is not told that a missing file
  // has the wrong format.
  auto missing = readSnapshot("/nonexistent/x.tarnwick");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text(), notSnap);
}

// Objects are kept as compact list items whatever form the file gives them in.
TEST(SnapshotRead, ObjectsAsListItems) {
  struct Case {
    std::string name, in, want;
  };
  // The rule is about the top level alone: "kind-inside" keeps both fields of its owner reference.
  // One apiVersion is dropped, so "version-twice" keeps the second. Blanks between tokens go,
  // while those inside strings stay, as in "y z" and "c d".
  const std::vector<Case> cases = {
      {"as-exported", R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"a"},"spec":{"x":"y z"}})",
       R"({"metadata":{"name":"a"},"spec":{"x":"y z"}})"},
      {"list-item", R"({"metadata":{"name":"b"}})", R"({"metadata":{"name":"b"}})"},
      {"kind-inside", R"({"metadata":{"name":"k","ownerReferences":[{"kind":"ReplicaSet","apiVersion":"apps/v1"}]}})",
       R"({"metadata":{"name":"k","ownerReferences":[{"kind":"ReplicaSet","apiVersion":"apps/v1"}]}})"},
      {"version-twice", R"({"kind":"Pod","apiVersion":"v1","apiVersion":"v2","metadata":{"name":"l"}})",
       R"({"apiVersion":"v2","metadata":{"name":"l"}})"},
      {"only-kind-and-version", R"({"kind":"Pod","apiVersion":"v1"})", "{}"},
      {"blanks", "{ \"kind\" : \"Pod\",\n \"apiVersion\":\"v1\", \"metadata\": {\"name\": \"c d\"} }",
       R"({"metadata":{"name":"c d"}})"},
      {"kind-later", R"({"metadata":{"name":"e"},"kind":"Pod","apiVersion":"v1"})", R"({"metadata":{"name":"e"}})"},
      {"version-first", R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"f"}})", R"({"metadata":{"name":"f"}})"},
      {"kind-only", R"({"kind":"Pod","metadata":{"name":"g"}})", R"({"metadata":{"name":"g"}})"},
      {"escaped-kind", R"({"kind":"P\u006fd","apiVersion":"v1","metadata":{"name":"h"}})",
       R"({"metadata":{"name":"h"}})"},
      {"kind-not-text", R"({"kind":5,"apiVersion":"v1","metadata":{"name":"i"}})", R"({"metadata":{"name":"i"}})"},
      {"escapes-kept", R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"j","labels":{"q":"\"\\\n"}}})",
       R"({"metadata":{"name":"j","labels":{"q":"\"\\\n"}}})"},
  };
  std::string items;
  // All cases go into one list, so compact and loose objects stand next to each other and one kept
  // wrongly could also disturb its neighbours.
  for (const auto& c : cases) items += (items.empty() ? "" : ",") + c.in;
  for (bool viaFile : {false, true}) {
    Result<SnapshotData> d = Err("unread");
    if (viaFile) {
      auto p = tmpFile("items.tarnwick", gzipCompress(withPod(items) + "\n"));
      d = readSnapshot(p);
      ::unlink(p.c_str());
    } else {
      // The document is a temporary that is gone after this statement, so the result has to hold
      // its own memory for the texts read below.
      d = decodeSnapshot(withPod(items));
    }
    ASSERT_TRUE(d) << d.error().text();
    const auto& texts = d->objects["/v1/pods"];
    ASSERT_EQ(texts.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
      EXPECT_EQ(texts[i], cases[i].want) << cases[i].name;
      EXPECT_TRUE(Json::accept(std::string(texts[i]))) << cases[i].name;
    }
    const auto& ids = d->identities["/v1/pods"];
    ASSERT_EQ(ids.size(), cases.size());
    // Identities follow the order of the texts: index 5 is "blanks" and index 2 is "kind-inside".
    // An object without metadata still takes a place, or the sizes above would differ.
    EXPECT_EQ(ids[5].name, "c d");
    EXPECT_EQ(ids[2].name, "k");
    // The texts outlive every other part of the read.
    SnapshotTexts kept = texts;
    // Destroys the SnapshotData, and with it what `texts` and `ids` refer to. The copy in `kept`
    // shares ownership of the arenas, which is what keeps its views readable.
    d = Err("dropped");
    EXPECT_EQ(kept[0], cases[0].want);
    EXPECT_EQ(kept[cases.size() - 1], cases.back().want);
  }
}

// A list longer than the reader's pieces: every object, in order, whatever blanks lie
// between them and whether or not each one is compact.
TEST(SnapshotRead, LongListsInPieces) {
  std::string items;
  for (int i = 0; i < 3000; i++) {
    // Every seventh separator carries blanks on both sides of the comma, so a boundary between
    // pieces cannot rely on "},{".
    if (i) items += i % 7 ? "," : " ,\n  ";
    std::string pod = R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"p)" + std::to_string(i) + R"("},"pad":")" +
                      std::string(1000, 'x') + "\"}";
    // Objects 3, 503, 1003 and so on get a blank after the brace and must be rewritten, while
    // their neighbours are already compact.
    if (i % 500 == 3) pod = "{ " + pod.substr(1);  // not compact
    items += pod;
  }
  auto d = decodeSnapshot(withPod(items));
  ASSERT_TRUE(d) << d.error().text();
  const auto& texts = d->objects["/v1/pods"];
  ASSERT_EQ(texts.size(), 3000u);
  // Takes the first and last object, two that were not compact (3 and 503) and ordinary ones,
  // enough to show a shift in order or a lost object.
  for (int i : {0, 3, 1, 503, 1499, 2999}) {
    EXPECT_EQ(texts[i], R"({"metadata":{"name":"p)" + std::to_string(i) + R"("},"pad":")" + std::string(1000, 'x') + "\"}")
        << i;
    EXPECT_EQ(d->identities["/v1/pods"][i].name, "p" + std::to_string(i));
  }
}

// Mutated documents: whatever the reader accepts starts with a JSON document (nlohmann's
// parser is the oracle), so no malformed byte inside an object slips through.
TEST(SnapshotRead, AcceptsOnlyJson) {
  const std::string base = withPod(
      R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"a","labels":{"x":"1"}},"spec":{"n":[1,2.5,-3e2],"t":true,"f":null}},)"
      R"({"metadata":{"name":"b\u00e9"},"s":"q\"]}"})");
  // The unchanged document must be accepted first, otherwise a rejected mutation would say
  // nothing.
  ASSERT_TRUE(decodeSnapshot(base));
  // Structural characters, parts of numbers and literals, a control byte and a byte invalid in
  // UTF-8: edits that stay close to JSON reach deeper into the reader than random bytes would.
  const std::string alphabet = "{}[]\",:\\ 0-eE.tfnul\x01\xff";
  // A fixed seed gives the same 3000 documents on each run, so a failure can be repeated.
  std::mt19937 rng(21);
  int accepted = 0;
  for (int i = 0; i < 3000; i++) {
    std::string doc = base;
    // One to three edits, each overwriting, inserting or deleting a byte. At most three bytes can
    // go, so the document never becomes empty and the modulo by its size stays valid.
    for (int m = 1 + int(rng() % 3); m > 0; m--) {
      const size_t at = rng() % doc.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: doc[at] = c; break;
        case 1: doc.insert(doc.begin() + long(at), c); break;
        default: doc.erase(at, 1);
      }
    }
    auto r = decodeSnapshot(doc);
    // The check runs one way: a refusal is not compared with the oracle, so a reader that is too
    // strict shows up only in the count at the end.
    if (!r) continue;
    accepted++;
    // What follows the first document is not read, here as in the reader.
    std::istringstream in(doc);
    // The stream operator stops after the first value, where Json::parse would refuse whatever
    // follows it.
    Json first;
    EXPECT_NO_THROW(in >> first) << doc;
  }
  // Keeps the loop from passing without testing anything, as it would if the reader refused nearly
  // every document.
  EXPECT_GT(accepted, 300) << accepted;
}

TEST(SnapshotNames, SafeName) {
  struct Case {
    std::string in, out;
  };
  // A run of disallowed bytes becomes one dash, so the two bytes of an accented letter give "a-b",
  // and nothing is left of a name made only of them. Outer dots are trimmed. The literals are
  // split before "b" because \xa9b would be read as one hex escape.
  for (const auto& c : std::vector<Case>{{"prod cluster/EU", "prod-cluster-EU"},
                                         {"..app..", "app"},
                                         {"\xc3\xa9\xc3\xa8", ""},
                                         {"a\xc3\xa9" "b", "a-b"},
                                         {"a\xff" "b", "a-b"},
                                         {"x_y.z-1", "x_y.z-1"},
                                         {"", ""}})
    EXPECT_EQ(safeName(c.in), c.out) << c.in;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The file name uses local time, so the zone is set to UTC above to make 09:30 come out as 0930
  // on any machine.
  SysTime t = *parseRFC3339("2026-03-01T09:30:00Z");
  EXPECT_EQ(snapshotFileName("prod/eu", "shop", t), "prod-eu-shop-20260301-0930.tarnwick");
}

// Texts outlive the container they were added to, across small and mapped blocks.
TEST(SnapshotTexts, ViewsStayValidAcrossBlocksAndCopies) {
  // Declared outside the block so that it outlives the arena pointer and both containers it was
  // copied from.
  SnapshotTexts copy;
  std::vector<std::string> want;
  {
    // The 300 texts add up to 1,959,450 bytes and fit in this first block of 3 MiB. The 5 MiB text
    // added later does not, and forces a second block while views into the first are in use.
    auto arena = std::make_shared<SnapshotArena>(3u << 20);
    // Both containers append to the same arena in turn, so the texts of one lie between those of
    // the other.
    SnapshotTexts a(arena), b(arena);
    for (size_t i = 0; i < 300; i++) {
      want.push_back(std::string(1000 + i * 37, char('a' + i % 26)));
      (i % 2 ? b : a).push_back(want.back());
    }
    a.push_back(std::string(5u << 20, 'z'));  // past the first block
    a.push_back("");
    copy = a;
    // Goes into the arena the copy shares with `a`, but adds a view to the copy alone.
    copy.push_back("{}");
  }
  // 150 texts of even index, the large one, the empty one and "{}" make 153. By now the copy holds
  // the last reference to the arena.
  ASSERT_EQ(copy.size(), 153u);
  // Even indexes went to `a`, so entry i of the copy is want[2 * i].
  for (size_t i = 0; i < 150; i++) EXPECT_EQ(copy[i], want[2 * i]) << i;
  EXPECT_EQ(copy[150], std::string(5u << 20, 'z'));
  // An empty text keeps its place in the list, so the indexes after it do not shift.
  EXPECT_EQ(copy[151], "");
  EXPECT_EQ(copy.at(152), "{}");
  EXPECT_EQ(copy, copy);
}

}  // namespace
}  // namespace tw
