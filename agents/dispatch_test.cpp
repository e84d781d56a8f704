/*
 * Runs the dispatcher against the fixture's fake cluster and checks who may call what, how kinds
 * are resolved and what the activity log keeps. Clusters are set up through share() and prefs(),
 * and calls then go in at three depths: access() for the bare decision, dispatch() or run() for
 * the tool's answer, and callTool() for raw JSON plus logging. Writes are not carried out here:
 * they end up in proposed_, which the tests inspect. published_ counts the log's notifications and
 * is compared before and after a call.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "agents/agents.h"
#include "agents/agents_testing.h"
#include "history/snapshots.h"

namespace tw {
namespace {

using testing_agents::AgentsTest;

// The texts are spelled out here and not taken from the policies, so a change of wording has to be
// made in both places.
const char* const kNotShared =
    "this cluster is not shared with agents: the user can share it in Tarnwick, under AI agents";
const char* const kMayOnlyRead =
    "agents may only read this cluster: the user can allow proposing changes in Tarnwick, under AI agents";
const char* const kNoSuch = "there is no such cluster in Tarnwick: call list_clusters for their IDs";
const char* const kReadOnly =
    "this cluster is read-only in Tarnwick: turn it off in the cluster's settings to make changes";
const char* const kNoChanges =
    "No changes recorded. Tarnwick records changes in the namespaces the user watches, while it runs.";

// Covers both lookup steps and the fall-through: "DEPLOY" and "RS" are mapped without regard to
// case, while "deployment.apps", "Widget" and the empty string come back as given.
TEST(CanonicalKind, Spellings) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"DEPLOY", "Deployment"},       {"Deployments", "Deployment"}, {"deployment", "Deployment"},
      {"RS", "ReplicaSet"},           {"replicasets", "ReplicaSet"}, {"po", "Pod"},
      {"Pods", "Pod"},                {"svc", "Service"},            {"ns", "Namespace"},
      {"no", "Node"},                 {"cj", "CronJob"},             {"ING", "Ingress"},
      {"cm", "ConfigMap"},            {"sts", "StatefulSet"},        {"DS", "DaemonSet"},
      {"Jobs", "Job"},                {"PVC", "PersistentVolumeClaim"}, {"Secrets", "Secret"},
      {"deployment.apps", "deployment.apps"}, {"Widget", "Widget"},  {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalKind(c.in), c.want) << c.in;
}

// Adds four clusters beside the default one, id_, which stays unshared unless a test shares it.
// The tests give them their roles: hidden, shared for reading, shared for writing and read-only.
class Dispatch : public AgentsTest {
 protected:
  std::vector<std::string> moreContexts() const override { return {"hid", "r", "w", "ro"}; }
};

// Each row is one state of a cluster, checked for reading and writing under both policies, first
// through access() and then through the dispatcher.
TEST_F(Dispatch, PolicyTable) {
  // Every sharing case beside an opened snapshot that the preferences share for writing.
  share(idOf("hid"), "write");
  // The flags after the access level are hidden and then read-only, as the next calls and the rows
  // below show.
  prefs(idOf("hid"), prefsOf("write", true));
  share(idOf("r"), "read");
  share(idOf("w"), "write");
  prefs(idOf("ro"), prefsOf("write", false, true));
  Snapshots snaps(*clusters_, *conns_, timeline_.get());
  snaps.clock = clock_.get();
  std::string file = root_ + "/shop.tarnwick";
  // Answers the save dialog with a fixed path, so the export runs without a user and addSnapshot()
  // can open the same file.
  snaps.saveDialog = [&](const CallContext&, const SaveDialogOptions&) -> Result<std::string> { return file; };
  snaps.install();
  ASSERT_TRUE(snaps.ExportSnapshot(ctx, id_, "shop", {true, false}));
  auto snap = snaps.addSnapshot(file);
  ASSERT_TRUE(snap) << snap.error().text();
  // The snapshot gets the highest level on purpose: its refusal in the table then comes from being
  // a snapshot and not from a missing preference.
  share(snap->id, "write");

  struct Row {
    const char* what;
    std::string id;
    std::string mcpRead, mcpWrite, asstRead, asstWrite;  // "" passes
  };
  // The hidden row shows the two policies apart: outside agents pass on the sharing level alone,
  // while the assistant is told there is no such cluster. The "not shared" row is the reverse.
  const Row rows[] = {
      {"unlisted", "00000000000000ff", kNotShared, kNotShared, kNoSuch, kNoSuch},
      {"not shared", id_, kNotShared, kNotShared, "", ""},
      {"hidden, shared write", idOf("hid"), "", "", kNoSuch, kNoSuch},
      {"shared read", idOf("r"), "", kMayOnlyRead, "", ""},
      {"shared write", idOf("w"), "", "", "", ""},
      {"read-only, shared write", idOf("ro"), "", kReadOnly, "", kReadOnly},
      {"opened snapshot, shared write", snap->id, kNotShared, kNotShared, "", kReadOnly},
      {"no cluster", "", "cluster is required: call list_clusters first",
       "cluster is required: call list_clusters first", "cluster is required: call list_clusters first",
       "cluster is required: call list_clusters first"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // One set of arguments serves both tools: get_changes reads with it and scale takes the
    // replicas.
    toolArgs args{.cluster = row.id, .kind = "Deployment", .ns = "shop", .name = "web", .replicas = 2};
    for (bool mcp : {true, false}) {
      const std::string& wantRead = mcp ? row.mcpRead : row.asstRead;
      const std::string& wantWrite = mcp ? row.mcpWrite : row.asstWrite;
      toolPolicy p = mcp ? agents_->mcpPolicy() : agents_->assistantPolicy();
      auto rd = agents_->access(row.id, false, p);
      auto wr = agents_->access(row.id, true, p);
      // A passing check is turned into an empty string, so it compares equal to a row's empty
      // expectation.
      EXPECT_EQ(rd ? "" : rd.error().text(), wantRead) << p.caller;
      EXPECT_EQ(wr ? "" : wr.error().text(), wantWrite) << p.caller;
      // The dispatcher gives the same answers, and only passing writes are proposed.
      size_t before = proposed_.size();
      EXPECT_EQ(run("get_changes", args, mcp), wantRead.empty() ? kNoChanges : "error: " + wantRead);
      EXPECT_EQ(run("scale", args, mcp), wantWrite.empty() ? "proposed" : "error: " + wantWrite);
      // A refused write must leave proposed_ as it was; comparing with the count taken before the
      // calls shows this for each row.
      EXPECT_EQ(proposed_.size(), before + (wantWrite.empty() ? 1 : 0));
    }
  }
  // The hand-over carries the arguments as decoded and the caller's name.
  ASSERT_FALSE(proposed_.empty());
  EXPECT_EQ(proposed_.back().client, "test-agent");
  EXPECT_EQ(proposed_.back().tool, "scale");
  // The last write that passed came from the "shared write" row under the assistant's policy,
  // since the rows after it refuse writing.
  EXPECT_EQ(proposed_.back().args.replicas, std::optional<int64_t>(2));

  // Hidden and unshared clusters are left out of what agents are offered.
  std::vector<std::string> shared;
  // Both sides are sorted because the order of the listing is not under test. The hidden cluster
  // is missing from the expected IDs although its row above passes for outside agents: it is
  // usable but not offered.
  for (const auto& c : agents_->sharedClusters(agents_->mcpPolicy())) shared.push_back(c.id);
  std::sort(shared.begin(), shared.end());
  std::vector<std::string> want{idOf("r"), idOf("w"), idOf("ro")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(shared, want);
  shared.clear();
  for (const auto& c : agents_->sharedClusters(agents_->assistantPolicy())) shared.push_back(c.id);
  std::sort(shared.begin(), shared.end());
  // The assistant is offered the unshared cluster and the opened snapshot too; just the hidden one
  // is left out.
  want = {id_, idOf("r"), idOf("w"), idOf("ro"), snap->id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(shared, want);
}

// Walks one cluster from unshared to read to write. Each step repeats a call that the previous
// level refused, so a level remembered from an earlier call would fail the test.
TEST_F(Dispatch, SharingChangesApplyToTheNextCall) {
  toolArgs args{.cluster = idOf("w")};
  EXPECT_EQ(run("get_changes", args), std::string("error: ") + kNotShared);
  share(idOf("w"), "read");
  EXPECT_EQ(run("get_changes", args), kNoChanges);
  // Reading now passes, but the refusal text changes from "not shared" to "may only read", which
  // tells the agent what the user would have to allow.
  EXPECT_EQ(run("restart", args), std::string("error: ") + kMayOnlyRead);
  share(idOf("w"), "write");
  EXPECT_EQ(run("restart", args), "proposed");
  // A plural kind reaches the approvals as given.
  args.kind = "deployments";
  EXPECT_EQ(run("delete_resource", args), "proposed");
  EXPECT_EQ(proposed_.back().args.kind, "deployments");
}

TEST_F(Dispatch, UnknownToolsWrapTheirError) {
  // id_ is not shared, so this also pins the order in dispatch(): the unknown tool is reported
  // before sharing is looked at.
  auto r = agents_->dispatch(ctx, "a", "drop_tables", {.cluster = id_}, agents_->mcpPolicy());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "unknown tool: drop_tables");
  EXPECT_TRUE(isUnknownTool(*r.error));
  // The reason has to survive wrapping, or a wrapped error would no longer be recognized.
  EXPECT_TRUE(isUnknownTool(wrap("outer", *r.error)));
  // The same wording without the reason does not count.
  EXPECT_FALSE(isUnknownTool(Error("unknown tool: x")));
}

// The spellings cover the plural, singular, kind, short name and both forms with a group, all
// leading to one resource.
TEST_F(Dispatch, ResolveFindsKindsInEverySpelling) {
  for (const char* k : {"deployments", "deployment", "Deployment", "deploy", "deployments.apps", "deployment.apps"}) {
    auto r = agents_->resolve(ctx, id_, k);
    ASSERT_TRUE(r) << k << ": " << r.error().text();
    EXPECT_EQ(r->gvr(), (GVR{"apps", "v1", "deployments"})) << k;
    EXPECT_TRUE(r->namespaced);
  }
  // "no" is the short name of nodes, which also checks a kind that has no namespace.
  auto nodes = agents_->resolve(ctx, id_, "no");
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->resource, "nodes");
  EXPECT_FALSE(nodes->namespaced);
  // Events live in the core group and in events.k8s.io: the core group sorts first.
  auto ev = agents_->resolve(ctx, id_, "events");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->group, "");
  // The quote inside the kind must come out escaped in the error text.
  auto none = agents_->resolve(ctx, id_, "Wid\"get");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "the cluster serves no kind \"Wid\\\"get\"");
}

// Proves that resolve() falls back to fresh discovery. The order is essential: fill the cache,
// create the kind, show that the cache lacks it, then resolve.
TEST_F(Dispatch, ResolveFindsACustomKindOnlyTheServerKnowsYet) {
  // Discovery is cached before the kind exists.
  ASSERT_TRUE(agents_->resolve(ctx, id_, "pods"));
  testing_clusters::put(root_ + "/crd.json", R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
    "metadata":{"name":"widgets.example.com"},
    "spec":{"group":"example.com","scope":"Namespaced",
      "names":{"plural":"widgets","singular":"widget","kind":"Widget","shortNames":["wg"]},
      "versions":[{"name":"v1","served":true,"storage":true,
        "schema":{"openAPIV3Schema":{"type":"object","x-kubernetes-preserve-unknown-fields":true}}}]}})");
  // Created through kubectl and not through kube_, so the cached discovery is not told about the
  // change.
  auto crd = kubectl("create -f " + testing_clusters::shellQuote(root_ + "/crd.json"));
  ASSERT_EQ(crd.rc, 0) << crd.out;
  // The cached discovery still lacks it: only the second pass can find it.
  auto cached = kube_->resources(ctx, id_, false);
  ASSERT_TRUE(cached);
  for (const auto& r : *cached) EXPECT_NE(r.kind, "Widget");
  // The first spelling, wg, cannot be answered from the cache just checked, so finding it needs
  // the fresh list.
  for (const char* k : {"wg", "Widget", "widgets.example.com"}) {
    auto r = agents_->resolve(ctx, id_, k);
    ASSERT_TRUE(r) << k << ": " << r.error().text();
    EXPECT_EQ(r->gvr(), (GVR{"example.com", "v1", "widgets"}));
  }
}

// Sends raw JSON through callTool() and checks the result, the log entry and the notification
// together, including the calls that must leave no entry.
TEST_F(Dispatch, CallToolRecordsOneEntryPerCall) {
  share(idOf("w"), "write");
  // The display name shows that entries carry the cluster's name and not its ID.
  prefs(idOf("w"), prefsOf("write", false, false, "Shop West"));
  const std::string w = idOf("w");
  // An empty result means that the text is not compared. For calls that are not recorded the last
  // three fields are unused.
  struct Case {
    std::string tool, raw;
    std::string result;  // "error: …" for a failed call
    bool recorded;
    std::string cluster, detail, outcome;
  };
  // Long enough to pass the 160-byte limit: the error is 28 bytes up to the opening quote, 200 of
  // x and a closing quote, 229 in all, so 132 of the x's survive the cut.
  const std::string longName(200, 'x');
  // The double spaces in the details stand for an empty namespace. A detail that starts with "· "
  // belongs to a failed call that had nothing else to describe.
  const Case cases[] = {
      {"get_changes", R"({"cluster":")" + w + R"(","kind":"Pod","name":"web-0"})", kNoChanges, true, "Shop West",
       "Pod  web-0", "ok"},
      {"get_logs", R"({"cluster":")" + w + R"(","namespace":"shop","pod":"gone"})", "", true, "Shop West",
       "shop gone", "error"},
      {"search", R"({"query":"web"})", "", true, "", "web", "ok"},
      {"get_events", R"({"namespace":"shop"})", "error: cluster is required: call list_clusters first", true, "",
       "shop · cluster is required: call list_clusters first", "error"},
      {"get_changes", R"({"cluster":")" + id_ + R"("})", std::string("error: ") + kNotShared, true, "fake",
       std::string("· ") + kNotShared, "error"},
      {"get_resource", R"({"cluster":")" + w + R"(","kind":")" + longName + R"(","name":"a"})",
       "error: the cluster serves no kind \"" + longName + "\"", true, "Shop West",
       longName + "  a · " + ("the cluster serves no kind \"" + longName + "\"").substr(0, 160) + "…", "error"},
      {"scale", R"({"cluster":")" + w + R"(","kind":"deploy","name":"web","replicas":0})", "proposed", true,
       "Shop West", "deploy  web", "approved"},
      {"nope", R"({"cluster":")" + w + R"("})", "error: unknown tool: nope", false, "", "", ""},
      {"get_changes", R"({"limit":2.5})", "error: invalid arguments: field \"limit\": expected an integer, got the number 2.5",
       false, "", "", ""},
      {"get_changes", R"({"cluster":)", "", false, "", "", ""},
  };
  // Counts the entries expected so far, raised once for each recorded case.
  size_t entries = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.raw.substr(0, 80));
    int published = published_;
    auto r = agents_->callTool(ctx, "claude", c.tool, c.raw);
    std::string got = r ? *r : "error: " + r.error().text();
    if (!c.result.empty()) {
      if (c.tool == "search") {
        EXPECT_TRUE(r.ok());
      } else {
        EXPECT_EQ(got, c.result);
      }
    } else if (c.outcome == "error" || !c.recorded) {
      // For get_logs and the cut-off JSON it is enough that the call fails.
      EXPECT_FALSE(r.ok()) << got;
    }
    auto log = agents_->activity();
    if (!c.recorded) {
      // Neither the log nor the notifications may move for an unknown tool or for arguments that
      // do not decode.
      EXPECT_EQ(log.size(), entries);
      EXPECT_EQ(published_, published);
      continue;
    }
    ASSERT_EQ(log.size(), ++entries);
    EXPECT_EQ(published_, published + 1);
    // The newest entry comes first.
    const auto& e = log.front();
    EXPECT_EQ(e.client, "claude");
    EXPECT_EQ(e.tool, c.tool);
    EXPECT_EQ(e.cluster, c.cluster);
    if (c.tool != "get_logs") {
      EXPECT_EQ(e.detail, c.detail);
    } else {
      // The rest is the cluster's own error text. The prefix is 13 bytes and not 12, because the
      // middle dot takes two in UTF-8.
      EXPECT_EQ(e.detail.substr(0, 13), "shop gone · ");
    }
    EXPECT_EQ(e.outcome, c.outcome);
    // The fixture's clock stands still, so the time can be compared exactly.
    EXPECT_EQ(e.time, "2026-12-15T20:00:00Z");
  }
  // Bad JSON is an argument error too.
  auto bad = agents_->callTool(ctx, "claude", "get_changes", R"({"cluster":)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().substr(0, 19), "invalid arguments: ");
  // The calls after scale were not recorded, so scale is still the newest entry. The dump also
  // fixes the order of the keys.
  OrderedJson j = agents_->activity().front();
  EXPECT_EQ(dump(j), R"({"time":"2026-12-15T20:00:00Z","client":"claude","tool":"scale","cluster":"Shop West",)"
                     R"("detail":"deploy  web","outcome":"approved"})");
}

// Adds one entry more than the log holds: t0 drops out, leaving t300 at the front and t1 at the
// back.
TEST_F(Dispatch, TheLogKeepsTheNewest300) {
  for (int i = 0; i < 301; i++) {
    // The time is left empty because record() fills it in, as the dump at the end shows.
    agents_->record({.time = "", .client = "c", .tool = "t" + std::to_string(i), .cluster = "", .detail = "", .outcome = "ok"});
  }
  // An entry that pushes out an old one is still announced, so the count is 301 and not 300.
  EXPECT_EQ(published_, 301);
  auto log = agents_->activity();
  ASSERT_EQ(log.size(), 300u);
  EXPECT_EQ(log.front().tool, "t300");
  EXPECT_EQ(log.back().tool, "t1");
  // The method that takes a context must return the same capped list.
  auto page = agents_->Activity(ctx);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 300u);
  // An entry without a cluster or a detail leaves those keys out.
  EXPECT_EQ(dump(OrderedJson(log.front())), R"({"time":"2026-12-15T20:00:00Z","client":"c","tool":"t300","outcome":"ok"})");
}

}  // namespace
}  // namespace tw
