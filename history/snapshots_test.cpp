#include "history/snapshots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "core/kube_testing.h"
#include "history/report.h"
#include "core/streams.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "platform/kube/memory_client.h"
#include "safety/impact.h"

namespace tw {
namespace {

using testing_kube::KubeTest;
using testing_clusters::sh;
using testing_clusters::shellQuote;

class OpenedSnapshot : public KubeTest {
 protected:
  void SetUp() override {
    KubeTest::SetUp();
    create(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cfg","namespace":"shop","labels":{"app":"web"}},"data":{"a":"1"}})");
    create(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"db","namespace":"shop"},"data":{"password":"aHVudGVyMg=="}})");
    create(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n1"}})");
    create(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop"},
      "spec":{"replicas":2,"selector":{"matchLabels":{"app":"web"}},"template":{"metadata":{"labels":{"app":"web"}},
      "spec":{"containers":[{"name":"web","image":"nginx:1.27"}]}}}})");
    for (auto name : {"p1", "p2"})
      create(std::string(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")") + name +
             R"(","namespace":"shop"},"spec":{"nodeName":"n1","containers":[{"name":"app","image":"nginx"}]},
             "status":{"containerStatuses":[{"name":"app","restartCount":1}]}})");
    cluster().setLogs("shop", "p1", "app", "now\n");
    cluster().setLogs("shop", "p1", "app", "before\n", true);
    timeline_ = std::make_unique<Timeline>(*clock_);
    snaps_ = std::make_unique<Snapshots>(*clusters_, *conns_, timeline_.get());
    snaps_->clock = clock_.get();
    snaps_->saveDialog = [this](const CallContext&, const SaveDialogOptions& o) -> Result<std::string> {
      lastSave_ = o;
      return savePath_;
    };
    snaps_->openDialog = [this](const CallContext&, const OpenDialogOptions& o) -> Result<std::vector<std::string>> {
      lastOpen_ = o;
      return openPaths_;
    };
    snaps_->message = [this](const MessageDialogOptions& m) { messages_.push_back(m); };
    snaps_->opened = [this](const Cluster& c) { opened_.push_back(c); };
    snaps_->install();
    savePath_ = root_ + "/export.tarnwick";
  }
  void TearDown() override {
    snaps_.reset();
    KubeTest::TearDown();
  }

  // Exports shop and opens the file; returns the snapshot cluster's id.
  std::string exportAndOpen() {
    auto r = snaps_->ExportSnapshot(ctx, id_, "shop", {true, false});
    EXPECT_TRUE(r) << r.error().text();
    auto c = snaps_->addSnapshot(savePath_);
    EXPECT_TRUE(c) << c.error().text();
    return c ? c->id : "";
  }

  std::unique_ptr<Timeline> timeline_;
  std::unique_ptr<Snapshots> snaps_;
  std::string savePath_;
  std::vector<std::string> openPaths_;
  SaveDialogOptions lastSave_;
  OpenDialogOptions lastOpen_;
  std::vector<MessageDialogOptions> messages_;
  std::vector<Cluster> opened_;
};

TEST_F(OpenedSnapshot, ExportWritesAPrivateFile) {
  auto r = snaps_->ExportSnapshot(ctx, id_, "shop", {true, true});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->path, savePath_);
  EXPECT_EQ(lastSave_.title, "Save the snapshot");
  EXPECT_EQ(lastSave_.defaultName.substr(0, 10), "fake-shop-");
  ASSERT_EQ(lastSave_.filters.size(), 1u);
  EXPECT_EQ(lastSave_.filters[0].name, "Tarnwick snapshot");
  struct stat st;
  ASSERT_EQ(::stat(savePath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(r->bytes, st.st_size);
  EXPECT_EQ(r->logs, 2);  // p1 now and before; p2 has none
  EXPECT_GE(r->objects, 7);
  OrderedJson j = *r;
  EXPECT_TRUE(j["skipped"].is_null());

  savePath_.clear();  // the user cancels
  auto cancelled = snaps_->ExportSnapshot(ctx, id_, "shop", {});
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->path.empty());

  auto noNs = snaps_->ExportSnapshot(ctx, id_, "", {});
  ASSERT_FALSE(noNs);
  EXPECT_EQ(noNs.error().text(), "choose a namespace to take a snapshot of");
  EXPECT_FALSE(snaps_->RevealFile(ctx, "x.tarnwick"));
  EXPECT_TRUE(snaps_->RevealFile(ctx, "/gone/x.tarnwick"));
}

TEST_F(OpenedSnapshot, OpensAsAReadOnlyCluster) {
  std::string sid = exportAndOpen();
  ASSERT_FALSE(sid.empty());
  // The same file again: one copy, one id, once at the end of the order.
  auto again = snaps_->addSnapshot(savePath_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, sid);
  EXPECT_EQ(sh("ls " + shellQuote(clusters_->snapshotsDir()) + " | wc -l").out, "1\n");
  {
    auto g = clusters_->lock();
    auto& order = *clusters_->store(g).order;
    EXPECT_EQ(std::count(order.begin(), order.end(), sid), 1);
    EXPECT_EQ(order.back(), sid);
  }
  auto list = clusters_->List(ctx);
  ASSERT_TRUE(list);
  const Cluster* snap = nullptr;
  for (const auto& c : list->clusters)
    if (c.id == sid) snap = &c;
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(snap->name, "fake \u00b7 shop");
  EXPECT_EQ(snap->sourceKind, "snapshot");
  EXPECT_TRUE(snap->readOnly);
  EXPECT_EQ(snap->server.substr(0, 20), "snapshot of fake, ta");

  auto pods = kube_->List(ctx, sid, {"", "v1", "pods"}, "shop");
  ASSERT_TRUE(pods) << pods.error().text();
  Json podList = Json::parse(pods->text);
  ASSERT_EQ(podList.size(), 2u);
  EXPECT_EQ(podList[0]["kind"], "Pod");
  auto dep = kube_->Get(ctx, sid, {"apps", "v1", "deployments"}, "shop", "web");
  ASSERT_TRUE(dep) << dep.error().text();
  auto secret = kube_->Get(ctx, sid, {"", "v1", "secrets"}, "shop", "db");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->text.find("aHVudGVyMg=="), std::string::npos);

  // Nothing changes it; nothing is sent anywhere.
  auto applied = kube_->Apply(ctx, sid, "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: x\n  namespace: shop\n", "");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), errSnapshot().text());
  auto del = kube_->Delete(ctx, sid, {"", "v1", "configmaps"}, "shop", "cfg", false);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().text(), errSnapshot().text());
  auto twice = snaps_->ExportSnapshot(ctx, sid, "shop", {});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "this is a snapshot already");

  auto c = conns_->conn(sid);
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->isSnapshot());
  auto v = serverVersion(ctx, **c);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "v1.32.4");
  kube::LogOptions lo;
  lo.container = "app";
  lo.previous = true;
  lo.timestamps = true;
  auto s = openLogs(ctx, **c, "shop", "p1", lo);
  ASSERT_TRUE(s);
  std::string text = *(*s)->next(ctx);
  EXPECT_EQ(text.substr(text.find(' ')), " before\n");
  lo.previous = false;
  auto missing = openLogs(ctx, **c, "shop", "p9", lo);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "this snapshot has no logs of p9/app");
  // A type the file does not record is not there.
  auto jobs = (*c)->dyn->list(ctx, {"batch", "v1", "jobs"}, "shop");
  EXPECT_FALSE(jobs);
}

TEST_F(OpenedSnapshot, KubectlReadsTheSameObjects) {
  auto r = snaps_->ExportSnapshot(ctx, id_, "shop", {});
  ASSERT_TRUE(r);
  auto d = readSnapshot(savePath_);
  ASSERT_TRUE(d);
  fakeapi::FakeApiServer::Options o;
  o.cluster = snapshotStore(*d);
  auto api = fakeapi::FakeApiServer::start(o);
  ASSERT_TRUE(api) << api.error().text();
  std::string kc = root_ + "/snap-config";
  ASSERT_TRUE((*api)->writeKubeconfig(kc));
  for (auto [key, res] : {std::pair{"/v1/pods", "pods"}, std::pair{"/v1/configmaps", "configmaps"},
                          std::pair{"apps/v1/deployments", "deployments.apps"}}) {
    auto out = sh("env KUBECONFIG=" + shellQuote(kc) + " kubectl get " + res + " -n shop -o json");
    ASSERT_EQ(out.rc, 0) << res;
    Json items = Json::parse(out.out)["items"];
    const auto& want = d->objects.at(key);
    ASSERT_EQ(items.size(), want.size()) << res;
    for (size_t i = 0; i < want.size(); i++) {
      Json got = items[i];
      got.erase("kind");
      got.erase("apiVersion");
      Json w = Json::parse(want[i]);
      w.erase("kind");
      w.erase("apiVersion");
      EXPECT_EQ(got, w) << res;
    }
  }
}

TEST_F(OpenedSnapshot, OpenStopsAtTheFirstBadFile) {
  ASSERT_TRUE(snaps_->ExportSnapshot(ctx, id_, "shop", {}));
  std::string bad = root_ + "/b.tarnwick", third = root_ + "/c.tarnwick";
  ASSERT_TRUE(writeFileAtomic(bad, "hello"));
  ASSERT_TRUE(writeFileAtomic(third, *readFile(savePath_)));
  openPaths_ = {savePath_, bad, third};
  auto r = snaps_->OpenSnapshot(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "b.tarnwick: not a Tarnwick snapshot");
  EXPECT_EQ(lastOpen_.title, "Open a namespace snapshot");
  EXPECT_TRUE(lastOpen_.multiple);
  EXPECT_EQ(sh("ls " + shellQuote(clusters_->snapshotsDir()) + " | wc -l").out, "1\n");
  openPaths_.clear();
  auto none = snaps_->OpenSnapshot(ctx);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Secrets of every kind the redactor knows, in a container's log, through a real
// report and a real snapshot file (and a report of the opened file): none may remain.
TEST_F(OpenedSnapshot, RedactionCheck) {
  struct Secret {
    std::string line, needle;
  };
  auto pem = [](const std::string& label, const std::string& body, const std::string& nl) {
    return "-----BEGIN " + label + "-----" + nl + body + nl + "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=" + nl +
           "-----END " + label + "-----";
  };
  const std::vector<Secret> secrets = {
      {"GET /api Authorization: Bearer sk9Lw2Qh7TmPzX4vB8nR3yKc1JdF6gHs0aEu5iOo", "sk9Lw2Qh7TmPzX4vB8nR3yKc1JdF6gHs0aEu5iOo"},
      {"retrying with bearer abcDEF123456ghiJKL789", "abcDEF123456ghiJKL789"},
      {"session eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhZG1pbiJ9.c2lnbmF0dXJlLXNlY3JldA", "c2lnbmF0dXJlLXNlY3JldA"},
      {"aws key AKIAIOSFODNN7EXAMPLE loaded", "AKIAIOSFODNN7EXAMPLE"},
      {"sts ASIAY34FZKBOKMUTVV7A", "ASIAY34FZKBOKMUTVV7A"},
      {"git clone with ghp_R2d2C3poLuke0Skywalker9Han", "R2d2C3poLuke0Skywalker9Han"},
      {"slack xoxb-123456789012-abcdefABCDEF", "123456789012-abcdefABCDEF"},
      {"charge with sk_live_4eC39HqLyjWDarjtT1zdp7dc", "4eC39HqLyjWDarjtT1zdp7dc"},
      {"DB_PASSWORD=correcthorse42", "correcthorse42"},
      {R"({"api_key": "k-9f8e7d6c5b4a"})", "k-9f8e7d6c5b4a"},
      {"client-secret: cs-77aa88bb99cc", "cs-77aa88bb99cc"},
      {"token=tk_a1b2c3d4e5", "tk_a1b2c3d4e5"},
      {"access_key: ak-0099887766", "ak-0099887766"},
      {"connecting to postgres://app:pg-s3cr3t-pw@db:5432/shop", "pg-s3cr3t-pw"},
      {"cache redis://:rd-pass-4455@cache:6379", "rd-pass-4455"},
      {"Authorization: Basic dXNlcjpwYXNzd29yZDEyMw==", "dXNlcjpwYXNzd29yZDEyMw=="},
      {R"({"headers":{"Authorization":"Basic YWRtaW46czNjcjN0IQ=="}})", "YWRtaW46czNjcjN0IQ=="},
      {pem("RSA PRIVATE KEY", "MIIEpAIBAAKCAQEArsaBodyOne", "\n"), "MIIEpAIBAAKCAQEArsaBodyOne"},
      {pem("EC PRIVATE KEY", "MHcCAQEEIEcBodyTwo", "\n"), "MHcCAQEEIEcBodyTwo"},
      {pem("OPENSSH PRIVATE KEY", "b3BlbnNzaC1rZXktdjEBodyThree", "\n"), "b3BlbnNzaC1rZXktdjEBodyThree"},
      {pem("PRIVATE KEY", "MIIEvQIBADANBgkqhkiGPkcs8Four", "\n"), "MIIEvQIBADANBgkqhkiGPkcs8Four"},
      {R"({"msg":"loaded key","key":")" + pem("ENCRYPTED PRIVATE KEY", "MIIFHzBJBgkqhkiEncFive", "\\n") + R"("})",
       "MIIFHzBJBgkqhkiEncFive"},
  };
  std::string log;
  for (const auto& sc : secrets) log += sc.line + "\n";
  log += "done\n";
  cluster().setLogs("shop", "p2", "app", log);
  installReports(*kube_, timeline_.get(), safety::reportAnalyses());
  auto masked = [&](std::string_view text) {
    int n = 0;
    for (const auto& sc : secrets) {
      if (text.find(sc.needle) == std::string_view::npos) n++;
      else ADD_FAILURE() << "not masked: " << sc.line;
    }
    return n;
  };
  auto report = kube_->Report(ctx, id_, "Pod", "shop", "p2");
  ASSERT_TRUE(report) << report.error().text();
  ASSERT_NE(report->markdown.find("done"), std::string::npos);
  const int inReport = masked(report->markdown);
  EXPECT_GE(report->redacted, int64_t(secrets.size()));

  const std::string snap = exportAndOpen();
  auto gz = readFile(savePath_);
  ASSERT_TRUE(gz);
  auto json = gunzip(*gz, kSnapshotMaxText);
  ASSERT_TRUE(json);
  ASSERT_NE(json->find("done"), std::string::npos);
  const int inFile = masked(*json);
  auto opened = kube_->Report(ctx, snap, "Pod", "shop", "p2");
  ASSERT_TRUE(opened) << opened.error().text();
  const int inOpened = masked(opened->markdown);
  std::printf("redaction check: %zu secrets tried; masked %d in the report, %d in the snapshot file, %d in the "
              "report of the opened snapshot\n", secrets.size(), inReport, inFile, inOpened);
  EXPECT_EQ(inReport, int(secrets.size()));
  EXPECT_EQ(inFile, int(secrets.size()));
  EXPECT_EQ(inOpened, int(secrets.size()));
}

TEST_F(OpenedSnapshot, DamagedCopiesAreMovedAsideOnce) {
  const std::string good = exportAndOpen();
  const std::string dir = clusters_->snapshotsDir();
  ASSERT_TRUE(snaps_->ExportSnapshot(ctx, id_, "shop", {}));
  const std::string whole = *readFile(savePath_);
  // A copy cut short, one overwritten, and one from a newer version (not damaged: the
  // app's update opens it).
  std::string newer = encodeSnapshot(SnapshotData{});
  newer.replace(newer.find("\"version\":1"), 11, "\"version\":2");
  const struct {
    std::string name, bytes;
    bool damaged;
  } copies[] = {
      {"00000000000000a1.tarnwick", whole.substr(0, whole.size() / 2), true},
      {"00000000000000a2.tarnwick", "hello", true},
      {"00000000000000a3.tarnwick", gzipCompress(newer), false},
  };
  for (const auto& c : copies) ASSERT_TRUE(writeFileAtomic(joinPath(dir, c.name), c.bytes, FileMode::Private));
  auto first = clusters_->List(ctx);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->errors.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    const auto& c = copies[i];
    const std::string path = joinPath(dir, c.name);
    EXPECT_EQ(first->errors[i].source, path);
    if (c.damaged) {
      EXPECT_EQ(first->errors[i].error, "not a Tarnwick snapshot; moved aside as " + c.name + ".damaged");
      EXPECT_FALSE(fileExists(path));
      EXPECT_EQ(*readFile(path + ".damaged"), c.bytes) << "kept as it was";
    } else {
      EXPECT_EQ(first->errors[i].error, "this snapshot is from a newer Tarnwick: update the app to open it");
      EXPECT_TRUE(fileExists(path));
    }
  }
  // The next listing no longer sees the damaged copies; the good one stays listed.
  auto second = clusters_->List(ctx);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->errors.size(), 1u);
  EXPECT_EQ(second->errors[0].source, joinPath(dir, copies[2].name));
  EXPECT_TRUE(std::any_of(second->clusters.begin(), second->clusters.end(),
                          [&](const Cluster& c) { return c.id == good; }));
}

// A file that inflates past the reading limit is refused before it is held whole, and
// nothing of it is copied or listed.
TEST_F(OpenedSnapshot, FilesPastTheLimitAreRefused) {
  // 17 members of 64 MiB of blanks and then a snapshot: the last member records only
  // the snapshot's size, so the reader finds the size out by inflating.
  const std::string blanks = gzipCompress(std::string(size_t(64) << 20, ' '));
  std::string bytes;
  for (int i = 0; i < 17; i++) bytes += blanks;
  bytes += gzipCompress(R"({"format":"tarnwick-snapshot","version":1,"objects":{}})");
  const std::string path = root_ + "/huge.tarnwick";
  ASSERT_TRUE(writeFileAtomic(path, bytes));
  auto r = snaps_->addSnapshot(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not a Tarnwick snapshot");
  EXPECT_FALSE(fileExists(clusters_->snapshotsDir()) &&
               sh("ls " + shellQuote(clusters_->snapshotsDir()) + " | wc -l").out != "0\n");
  auto l = clusters_->List(ctx);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->errors.empty());
  for (const auto& c : l->clusters) EXPECT_NE(c.sourceKind, "snapshot");
}

TEST_F(OpenedSnapshot, HandedOverFiles) {
  ASSERT_TRUE(snaps_->ExportSnapshot(ctx, id_, "shop", {}));
  snaps_->openSnapshotFile(savePath_);
  ASSERT_EQ(opened_.size(), 1u);
  auto st = clusters_->State(ctx);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->active, opened_[0].id);
  std::string bad = root_ + "/broken.tarnwick";
  ASSERT_TRUE(writeFileAtomic(bad, "x"));
  snaps_->openSnapshotFile(bad);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].message, "Could not open broken.tarnwick");
  EXPECT_EQ(messages_[0].detail, "not a Tarnwick snapshot");
  EXPECT_EQ(messages_[0].kind, MessageKind::Error);
  EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(OpenedSnapshot, TimelineAnswersFromTheFile) {
  ASSERT_TRUE(timeline_->init(root_ + "/data/Tarnwick"));
  Change a;
  a.cluster = id_;
  a.kind = "Pod";
  a.name = "p1";
  a.namespace_ = "shop";
  a.time = testing_kube::fixedTime() - std::chrono::minutes(10);
  Change b = a;
  b.name = "p2";
  b.time = testing_kube::fixedTime() - std::chrono::hours(2);
  timeline_->add({b, a});
  std::string sid;
  {
    auto r = snaps_->ExportSnapshot(ctx, id_, "shop", {false, true});
    ASSERT_TRUE(r) << r.error().text();
    auto c = snaps_->addSnapshot(savePath_);
    ASSERT_TRUE(c);
    sid = c->id;
  }
  ASSERT_TRUE(clusters_->List(ctx));  // the registry learns the opened id
  clock_->advance(std::chrono::hours(48));
  TimelineQuery q;
  q.cluster = sid;
  auto all = timeline_->Query(q);
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].name, "p1");
  EXPECT_EQ((*all)[0].cluster, sid);
  q.since = formatRFC3339(clock_->now() - std::chrono::minutes(30));
  auto recent = timeline_->Query(q);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ((*recent)[0].name, "p1");
  q.since = "soon";
  auto bad = timeline_->Query(q);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().substr(0, 7), "since: ");
}

TEST(SnapshotQueries, Limits) {
  SnapshotData d;
  d.created = "2026-03-01T08:30:00Z";
  d.changes.emplace();
  SysTime base = *parseRFC3339(d.created);
  for (int i = 0; i < 1200; i++) {
    Change c;
    c.name = "n" + std::to_string(i);
    c.time = base - std::chrono::seconds(i);
    d.changes->push_back(c);
  }
  for (auto [limit, want] : std::vector<std::pair<int64_t, size_t>>{{0, 1000}, {7000, 1000}, {5, 5}, {5000, 1200}}) {
    TimelineQuery q;
    q.limit = limit;
    auto r = snapshotChanges(d, "id", q, base + std::chrono::hours(1));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), want) << limit;
  }
}

TEST(SnapshotRecord, NamesAndTimes) {
  ::setenv("TZ", "Etc/GMT-1", 1);  // one hour ahead of UTC
  ::tzset();
  SnapshotData d;
  d.cluster = "prod";
  d.ns = "shop";
  d.created = "2026-03-01T08:30:00Z";
  Source src{"/x/snapshots/abc.tarnwick", "snapshot", {"/x/snapshots/abc.tarnwick"}};
  Cluster c = snapshotCluster(src, d);
  EXPECT_EQ(c.name, "prod \u00b7 shop");
  EXPECT_EQ(c.context, "snapshot Mar 1 09:30");
  EXPECT_EQ(c.server, "snapshot of prod, taken Mar 1 09:30");
  EXPECT_EQ(c.id, clusterID(src.key, "snapshot"));
  EXPECT_TRUE(c.readOnly);
  EXPECT_EQ(takenTime("yesterday"), "yesterday");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

// The same report, from the live cluster and from an opened snapshot of its namespace:
// the objects, events, logs, changes and dependents all come from the file.
TEST_F(OpenedSnapshot, ReportOfTheFileMatchesTheLiveOne) {
  const char* oldTZ = std::getenv("TZ");
  const std::string keptTZ = oldTZ ? oldTZ : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string at = formatRFC3339(testing_kube::fixedTime() - std::chrono::minutes(3));
  create(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"api","namespace":"shop","uid":"d1"},
    "spec":{"replicas":2,"selector":{"matchLabels":{"app":"api"}},"template":{"metadata":{"labels":{"app":"api"}},
    "spec":{"containers":[{"name":"app","image":"shop/api:2"}]}}},
    "status":{"replicas":2,"readyReplicas":1,"conditions":[{"type":"Available","status":"False","reason":"MinimumReplicasUnavailable"}]}})");
  create(R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"api","namespace":"shop"},"spec":{"selector":{"app":"api"},"ports":[{"port":80}]}})");
  for (auto [name, failing] : {std::pair{"api-1", true}, std::pair{"api-2", false}}) {
    Json p = Json::parse(R"({"apiVersion":"v1","kind":"Pod","metadata":{"namespace":"shop","labels":{"app":"api"},
      "ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"api-5c","uid":"rs1","controller":true}]},
      "spec":{"nodeName":"n1","containers":[{"name":"app","image":"shop/api:2"}]}})");
    p["metadata"]["name"] = name;
    Json cs = {{"name", "app"}, {"ready", !failing}, {"restartCount", failing ? 3 : 0}};
    if (failing) {
      cs["state"] = {{"waiting", {{"reason", "CrashLoopBackOff"}}}};
      cs["lastState"] = {{"terminated", {{"exitCode", 1}, {"finishedAt", at}}}};
    } else {
      cs["state"] = {{"running", {{"startedAt", at}}}};
    }
    p["status"] = {{"phase", "Running"}, {"containerStatuses", Json::array({cs})}};
    create(p.dump());
  }
  create(R"({"apiVersion":"v1","kind":"Event","metadata":{"name":"api-1.1","namespace":"shop"},
    "involvedObject":{"kind":"Pod","name":"api-1","namespace":"shop"},"reason":"BackOff","type":"Warning",
    "message":"Back-off restarting failed container","count":4,"lastTimestamp":")" + at + R"("})");
  cluster().setLogs("shop", "api-1", "app", "retrying\nAuthorization: Bearer abcdefghijklmnop1234\n");
  cluster().setLogs("shop", "api-1", "app", "panic: db password=hunter2\n", true);
  cluster().setLogs("shop", "api-2", "app", "serving\n");
  ASSERT_TRUE(timeline_->init(root_ + "/data/Tarnwick"));
  Change ch;
  ch.cluster = id_;
  ch.kind = "Deployment";
  ch.namespace_ = "shop";
  ch.name = "api";
  ch.type = "updated";
  ch.summary = {"image shop/api:1 \u2192 2"};
  ch.time = testing_kube::fixedTime() - std::chrono::minutes(20);
  timeline_->add({ch});
  installReports(*kube_, timeline_.get(), safety::reportAnalyses());

  auto r = snaps_->ExportSnapshot(ctx, id_, "shop", {true, true});
  ASSERT_TRUE(r) << r.error().text();
  auto opened = snaps_->addSnapshot(savePath_);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(clusters_->List(ctx));  // the registry learns the opened id

  // The header names the cluster it was taken from; everything else is the same.
  auto body = [](std::string md) {
    auto at = md.find("- **Cluster:**");
    if (at != std::string::npos) md.erase(at, md.find('\n', at) + 1 - at);
    return md;
  };
  auto headings = [](const std::string& md) {
    std::vector<std::string> out;
    std::istringstream in(md);
    for (std::string l; std::getline(in, l);)
      if (l.starts_with("#")) out.push_back(l);
    return out;
  };
  struct Want {
    const char* kind;
    const char* name;
    std::vector<std::string> headings;
  } wants[] = {
      {"Pod", "api-1", {"# Pod shop/api-1", "## Pod api-1", "## Events", "## Recent changes in the namespace"}},
      {"Deployment", "api",
       {"# Deployment shop/api", "## Events", "## Pod api-1", "## Pod api-2", "## Recent changes in the namespace",
        "## What depends on it"}},
  };
  for (const auto& w : wants) {
    auto live = kube_->Report(ctx, id_, w.kind, "shop", w.name);
    ASSERT_TRUE(live) << live.error().text();
    auto snap = kube_->Report(ctx, opened->id, w.kind, "shop", w.name);
    ASSERT_TRUE(snap) << snap.error().text();
    EXPECT_EQ(headings(live->markdown), w.headings) << live->markdown;
    EXPECT_EQ(headings(snap->markdown), w.headings) << snap->markdown;
    EXPECT_EQ(body(snap->markdown), body(live->markdown)) << w.kind;
    EXPECT_EQ(snap->redacted, live->redacted) << w.kind;
    EXPECT_GT(live->redacted, 0) << w.kind;
    EXPECT_NE(snap->markdown.find("image shop/api:1"), std::string::npos) << snap->markdown;
    EXPECT_NE(snap->markdown.find("panic: db password=[redacted]"), std::string::npos) << snap->markdown;
    EXPECT_EQ(snap->markdown.find("hunter2"), std::string::npos);
  }
  if (keptTZ.empty()) ::unsetenv("TZ");
  else ::setenv("TZ", keptTZ.c_str(), 1);
  ::tzset();
}

// The connection serves the decoded texts itself; an in-memory cluster of the same file
// is the oracle for every read, a page at a time, with selectors, and for odd files.
TEST(SnapshotClient, ReadsAsTheStoreDoes) {
  auto text = [](const std::string& ns, const std::string& name, const std::string& rv, const std::string& app) {
    return R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":")" + name + R"(","namespace":")" + ns +
           R"(","uid":"u-)" + name + R"(","resourceVersion":")" + rv + R"(","labels":{"app":")" + app +
           R"("}},"spec":{"nodeName":"n1"}})";
  };
  std::string pods;
  // Out of name order, two namespaces.
  for (int i = 9; i >= 0; i--) pods += (pods.empty() ? "" : ",") + text(i % 2 ? "shop" : "web", "p" + std::to_string(i), std::to_string(10 + i), i % 3 ? "a" : "b");
  const std::string doc = R"({"format":"tarnwick-snapshot","version":1,"cluster":"prod","namespace":"shop",
    "resources":[{"group":"","version":"v1","resource":"pods","kind":"Pod","namespaced":true},
                 {"group":"","version":"v1","resource":"configmaps","kind":"ConfigMap","namespaced":true}],
    "objects":{"/v1/pods":[)" + pods + R"(],
               "/v1/configmaps":[{"kind":"ConfigMap","apiVersion":"v1","metadata":{"name":"odd","resourceVersion":"x"}}]}})";
  auto d = decodeSnapshot(doc);
  ASSERT_TRUE(d) << d.error().text();
  // As the reader gives it, and without the identities it finds beside the texts (data made
  // elsewhere): the client then reads each object itself.
  for (bool withIds : {true, false}) {
    SCOPED_TRACE(withIds ? "identities from the reader" : "no identities");
    SnapshotData copy = *d;
    if (!withIds) copy.identities.clear();
    auto data = std::make_shared<const SnapshotData>(std::move(copy));
    EXPECT_EQ(data->objects.at("/v1/pods")[0].find("\"kind\""), std::string::npos) << "kept as a list item";
    Source src{"/x.tarnwick", "snapshot", {"/x.tarnwick"}};
    ConnPtr c = snapshotConn(src, data, snapshotCluster(src, *data), "stamp");
    kube::MemoryClient::Options ro;
    ro.readOnly = true;
    kube::MemoryClient oracle(snapshotStore(*data), ro);
    auto ctx = CallContext::background();
    const kube::GVR podsGVR{"", "v1", "pods"}, cms{"", "v1", "configmaps"}, jobs{"batch", "v1", "jobs"};

    auto names = [](const kube::ObjectList& l) {
      std::vector<std::string> out;
      for (const auto& o : l.items) out.push_back(o.namespace_() + "/" + o.name() + " " + o.text());
      return out;
    };
    struct Case {
      kube::GVR gvr;
      std::string ns;
      kube::ListOptions opts;
    } cases[] = {
        {podsGVR, "", {}},
        {podsGVR, "shop", {}},
        {podsGVR, "none", {}},
        {podsGVR, "", {.labelSelector = "app=b"}},
        {podsGVR, "shop", {.fieldSelector = "metadata.name=p3"}},
        {cms, "", {}},
        {cms, "shop", {}},
    };
    for (const auto& k : cases) {
      auto got = c->dyn->list(ctx, k.gvr, k.ns, k.opts);
      auto want = oracle.list(ctx, k.gvr, k.ns, k.opts);
      ASSERT_EQ(bool(got), bool(want)) << k.gvr.resource << " " << k.ns;
      if (!want) continue;
      EXPECT_EQ(names(*got), names(*want)) << k.gvr.resource << " " << k.ns << " " << k.opts.labelSelector;
      // A whole list as one text, where the texts can give it, is the store's list.
      if (!k.opts.labelSelector.empty() || !k.opts.fieldSelector.empty()) continue;
      auto whole = c->dyn->listItemsText(ctx, k.gvr, k.ns);
      if (!whole) continue;
      ASSERT_TRUE(*whole) << whole->error().text();
      std::string items = "[";
      for (const auto& o : want->items) items += (items.size() > 1 ? "," : "") + o.text();
      EXPECT_EQ(Json::parse(**whole), Json::parse(items + "]")) << k.gvr.resource << " " << k.ns;
    }
    EXPECT_EQ(bool(c->dyn->listItemsText(ctx, podsGVR, "")), withIds) << "pods are served from their texts";
    EXPECT_FALSE(c->dyn->listItemsText(ctx, cms, "")) << "odd objects go to the store";
    if (withIds) {
      auto wholeBadNs = c->dyn->listItemsText(ctx, podsGVR, "a/b");
      ASSERT_TRUE(wholeBadNs);
      EXPECT_FALSE(*wholeBadNs);
    }
    auto unrecorded = c->dyn->list(ctx, jobs, "shop");
    auto unrecordedWant = oracle.list(ctx, jobs, "shop");
    ASSERT_FALSE(unrecordedWant);
    ASSERT_FALSE(unrecorded);
    EXPECT_EQ(unrecorded.error().text(), unrecordedWant.error().text());
    auto badNs = c->dyn->list(ctx, podsGVR, "a/b");
    EXPECT_FALSE(badNs);

    // A page at a time: the same items, in order, then the end.
    std::vector<std::string> paged;
    kube::ListOptions lo;
    lo.limit = 3;
    for (int guard = 0; guard < 10; guard++) {
      auto page = c->dyn->list(ctx, podsGVR, "", lo);
      ASSERT_TRUE(page) << page.error().text();
      EXPECT_LE(page->items.size(), 3u);
      for (auto& n : names(*page)) paged.push_back(n);
      if (page->continueToken.empty()) break;
      lo.continueToken = page->continueToken;
    }
    EXPECT_EQ(paged, names(*oracle.list(ctx, podsGVR, "", {})));
    lo.continueToken = "snapshot:x";
    EXPECT_FALSE(c->dyn->list(ctx, podsGVR, "", lo)) << "a token of no list";

    // Gets carry kind and apiVersion, as a server's do; a missing name is not found.
    for (auto [ns, name] : {std::pair{"shop", "p3"}, std::pair{"web", "p4"}, std::pair{"shop", "p4"}}) {
      auto got = c->cs->get(ctx, podsGVR, ns, name);
      auto want = oracle.get(ctx, podsGVR, ns, name);
      ASSERT_EQ(bool(got), bool(want)) << name;
      if (want) {
        EXPECT_EQ(Json::parse(got->text()), Json::parse(want->text())) << name;
        EXPECT_EQ(got->kind(), "Pod");
      } else {
        EXPECT_EQ(got.error().text(), want.error().text());
      }
    }
    // A config map without a numeric version is mended by the store and served by it.
    auto odd = c->cs->get(ctx, cms, "shop", "odd");
    ASSERT_TRUE(odd) << odd.error().text();
    EXPECT_EQ(odd->resourceVersion(), "1");

    // A watch from the listed version stays silent; one from "now" gives the objects.
    auto listed = c->dyn->list(ctx, podsGVR, "shop");
    ASSERT_TRUE(listed);
    kube::WatchOptions wo;
    wo.resourceVersion = listed->resourceVersion;
    auto quiet = c->dyn->watch(ctx, podsGVR, "shop", wo);
    ASSERT_TRUE(quiet) << quiet.error().text();
    auto shortCtx = CallContext::background().withTimeout(std::chrono::milliseconds(50));
    EXPECT_FALSE((*quiet)->next(shortCtx));
    wo.resourceVersion = "";
    auto fresh = c->dyn->watch(ctx, podsGVR, "shop", wo);
    ASSERT_TRUE(fresh) << fresh.error().text();
    std::vector<std::string> added;
    for (size_t i = 0; i < listed->items.size(); i++) {
      auto ev = (*fresh)->next(ctx);
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->type, kube::WatchEventType::Added);
      added.push_back(ev->object.name());
    }
    EXPECT_EQ(added, (std::vector<std::string>{"p1", "p3", "p5", "p7", "p9"}));

    // Every write is refused.
    EXPECT_FALSE(c->cs->remove(ctx, podsGVR, "shop", "p1"));
    EXPECT_TRUE(c->cs->get(ctx, podsGVR, "shop", "p1"));
  }
}

}  // namespace
}  // namespace tw
