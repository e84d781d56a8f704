/*
 * Runs the approvals against the fake API server, from a write call to its effect on the cluster.
 * A blocking dispatch runs on a second thread while the test body polls for the request, ends it
 * by a decision, a clock advance or a cancellation, and then collects the result from the future.
 * Calls that must fail or finish without asking run directly on the test's thread. The tests check
 * the request shown to the user, the result's text and outcome, and what the server holds
 * afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "agents/agents_testing.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing_agents::AgentsTest;

// Replaces the base fixture's Agents, whose propose hook is scripted, with a fresh one that keeps
// the constructor's hand-over to proposeChange.
class Approvals : public AgentsTest {
 protected:
  void SetUp() override {
    AgentsTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it must be checked
    // before its objects are used.
    if (HasFatalFailure()) return;
    // The real approvals, with the window and the notifications counted.
    agents_ = std::make_unique<Agents>(*kube_, *clusters_, *comparer_, *timeline_, [this] { shown_++; }, *clock_);
    // The hooks set by the base fixture went with the replaced object, so they are set again on
    // the new one.
    agents_->publish = [this] { published_++; };
    agents_->showNotification = [this](const Notification& n) {
      // notify calls this on the task's thread while the test body may be reading notes_.
      std::lock_guard g(mu_);
      notes_.push_back(n);
    };
    share(id_, "write");
    create(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop"},
               "spec":{"replicas":1,"selector":{"matchLabels":{"app":"web"}},
               "template":{"metadata":{"labels":{"app":"web"}},"spec":{"containers":[{"name":"c","image":"nginx"}]}}}})");
    create(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n1"}})");
  }

  toolArgs scaleArgs(int64_t n, std::string reason = "more load") {
    toolArgs a;
    a.cluster = id_;
    // The short name, so the expected "Deployment" in the summaries also exercises canonicalKind.
    a.kind = "deploy";
    a.ns = "shop";
    a.name = "web";
    a.replicas = n;
    a.reason = std::move(reason);
    return a;
  }

  // The call runs on a task of its own, as an HTTP request's would.
  std::future<toolResult> async(const std::string& tool, toolArgs a, CallContext c,
                                std::string client = "claude-code") {
    // The launch policy matters: a deferred task would not start until get(), and waitPending
    // would never see its request. Capturing by value gives the task its own copies of the
    // arguments.
    return std::async(std::launch::async, [=, this] { return agents_->dispatch(c, client, tool, a, agents_->mcpPolicy()); });
  }

  // Waits until n requests are pending and the window was shown `shows` times in all.
  std::vector<ApprovalRequest> waitPending(size_t n, int shows = -1) {
    // By default each pending request is expected to have shown the window once. Tests that have
    // already finished a request pass the running total instead.
    if (shows < 0) shows = static_cast<int>(n);
    // Up to 5000 tries with 2 ms pauses, so about ten seconds before giving up. The empty list
    // returned then is why callers assert the size before indexing.
    for (int i = 0; i < 5000; i++) {
      auto p = agents_->pending();
      // A request enters the pending list before notify shows the window, so waiting for the list
      // alone could return while shown_ still lags.
      if (p.size() >= n && shown_ >= shows) return p;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "no pending request";
    return {};
  }

  int64_t replicas() { return getJson({"apps", "v1", "deployments"}, "shop", "web")["spec"]["replicas"].get<int64_t>(); }

  std::atomic<int> shown_{0};
  std::mutex mu_;
  std::vector<Notification> notes_;
};

TEST_F(Approvals, ApprovedScaleWritesWithTheAgentsFieldManager) {
  auto f = async("scale", scaleArgs(3), ctx);
  auto p = waitPending(1);
  ASSERT_EQ(p.size(), 1u);
  const ApprovalRequest& r = p[0];
  EXPECT_EQ(r.id.size(), 16u);
  EXPECT_EQ(r.client, "claude-code");
  EXPECT_EQ(r.cluster, id_);
  EXPECT_EQ(r.clusterName, "fake");
  EXPECT_EQ(r.action, "scale");
  EXPECT_EQ(r.kind, "Deployment");
  EXPECT_EQ(r.summary, "Scale Deployment shop/web to 3 replicas");
  EXPECT_EQ(r.reason, "more load");
  EXPECT_EQ(r.expires - r.created, 5min);
  OrderedJson j = agents_->pendingJson();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["namespace"], "shop");
  // The JSON keeps insertion order, so the first key is the first one to_json writes.
  EXPECT_EQ(j[0].begin().key(), "id");
  {
    std::lock_guard g(mu_);
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0].id, "agent|" + r.id);
    EXPECT_EQ(notes_[0].title, "claude-code asks to scale");
    EXPECT_EQ(notes_[0].body, "Scale Deployment shop/web to 3 replicas · fake");
  }

  ASSERT_TRUE(agents_->Decide(ctx, r.id, true).ok());
  toolResult out = f.get();
  ASSERT_TRUE(out.ok()) << out.error->text();
  EXPECT_EQ(out.text, "Approved: Deployment shop/web scaled to 3.");
  EXPECT_EQ(out.outcome, "approved");
  EXPECT_TRUE(agents_->pending().empty());
  auto k = kubectl("get deployment web -n shop --show-managed-fields -o json");
  ASSERT_EQ(k.rc, 0) << k.out;
  auto obj = Json::parse(k.out);
  EXPECT_EQ(obj["spec"]["replicas"], 3);
  bool named = false;
  // An object can carry entries from several managers, so one match among them is enough.
  for (const auto& m : obj["metadata"]["managedFields"]) named |= m["manager"] == "tarnwick-agent (claude-code)";
  EXPECT_TRUE(named) << obj["metadata"]["managedFields"].dump();

  // The first decision took the request out of the pending list, so a second one finds nothing to
  // settle.
  auto late = agents_->Decide(ctx, r.id, true);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), "this request is no longer waiting: it was answered or expired");
}

TEST_F(Approvals, EachWayOfEndingWritesNothing) {
  enum Way { reject, expire, leave };
  struct Case {
    Way way;
    std::string error, outcome;
  };
  const Case cases[] = {
      {reject, "the user rejected this change. Ask them what they want instead", "rejected"},
      {expire, "the user did not answer within 5 minutes; ask them, or try again later", "expired"},
      {leave, "the request was cancelled", "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome + " " + c.error);
    // The counter runs across rounds; without the reset, waitPending would accept the previous
    // round's window as this one's.
    shown_ = 0;
    // Each round cancels a context of its own, which leaves ctx usable for the next rounds.
    CallContext call = ctx.withCancel();
    auto f = async("scale", scaleArgs(5), call);
    auto p = waitPending(1);
    ASSERT_EQ(p.size(), 1u);
    // Read after the window was shown, and so after the broadcast that announced the request; a
    // higher count later proves that its end was broadcast too.
    int before = published_;
    if (c.way == reject) {
      ASSERT_TRUE(agents_->Decide(ctx, p[0].id, false).ok());
    }
    // Exactly the waiting time, so the timer has to fire at the limit and not only beyond it.
    if (c.way == expire) clock_->advance(5min);
    if (c.way == leave) call.cancel();
    toolResult out = f.get();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error->text(), c.error);
    EXPECT_EQ(out.outcome, c.outcome);
    EXPECT_TRUE(agents_->pending().empty());
    EXPECT_GT(published_, before);
    EXPECT_FALSE(agents_->Decide(ctx, p[0].id, true).ok());
    // The deployment was created with one replica and each round asks for five, so any write would
    // show here.
    EXPECT_EQ(replicas(), 1);
  }
}

TEST_F(Approvals, ManyWaitAtOnceEachDecidedOnItsOwn) {
  auto a = async("scale", scaleArgs(2), ctx);
  // Waiting for the first request before starting the second fixes their order; with equal
  // creation times, seq decides.
  auto p = waitPending(1);
  auto b = async("restart", scaleArgs(0), ctx);
  p = waitPending(2);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].action, "scale");  // oldest first
  EXPECT_EQ(p[1].action, "restart");
  EXPECT_EQ(p[1].summary, "Restart Deployment shop/web");
  // The newer request is answered first: settling it wakes both waiting calls, and the scale must
  // go back to waiting.
  ASSERT_TRUE(agents_->Decide(ctx, p[1].id, false).ok());
  EXPECT_EQ(b.get().outcome, "rejected");
  EXPECT_EQ(agents_->pending().size(), 1u);
  ASSERT_TRUE(agents_->Decide(ctx, p[0].id, true).ok());
  EXPECT_EQ(a.get().text, "Approved: Deployment shop/web scaled to 2.");
}

TEST_F(Approvals, BadArgumentsFailAtOnceWithoutARequest) {
  struct Case {
    std::string tool;
    toolArgs args;
    std::string error;
  };
  toolArgs none = scaleArgs(0);
  // A missing count is a different case from zero, which is allowed.
  none.replicas.reset();
  toolArgs unknown = scaleArgs(1);
  unknown.kind = "Gadget";
  toolArgs badManifest;
  badManifest.cluster = id_;
  badManifest.manifest = "kind: [";
  std::vector<Case> cases = {
      {"scale", none, "replicas must be 0 or more"},
      {"scale", scaleArgs(-1), "replicas must be 0 or more"},
      {"delete_resource", unknown, "the cluster serves no kind \"Gadget\""},
  };
  for (const auto& c : cases) {
    auto r = agents_->dispatch(ctx, "claude-code", c.tool, c.args, agents_->mcpPolicy());
    ASSERT_FALSE(r.ok()) << c.tool;
    EXPECT_EQ(r.error->text(), c.error);
    // The empty outcome shows that the calls failed before any decision was involved.
    EXPECT_EQ(r.outcome, "");
  }
  // Kept out of the table because only the failure is checked here, not the wording of its error.
  auto r = agents_->dispatch(ctx, "claude-code", "apply_manifest", badManifest, agents_->mcpPolicy());
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(agents_->pending().empty());
  EXPECT_EQ(shown_, 0);
  EXPECT_TRUE(notes_.empty());
}

TEST_F(Approvals, SummariesTargetsAndCuts) {
  // A node is cluster-scoped: its namespace goes.
  toolArgs node;
  node.cluster = id_;
  node.kind = "nodes";
  node.ns = "shop";
  node.name = "n1";
  // Trimming leaves 700 letters, of which 600 are kept and followed by the ellipsis.
  node.reason = "  " + std::string(700, 'r') + "\n";
  // A client's name of 50 bytes with a line feed in it.
  std::string client = "\n" + std::string(20, 'a') + "\t" + std::string(29, 'b') + "é ";
  auto f = async("delete_resource", node, ctx, client);
  auto p = waitPending(1);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].kind, "Node");
  EXPECT_EQ(p[0].ns, "");
  EXPECT_EQ(p[0].summary, "Delete Node n1");
  EXPECT_EQ(p[0].reason, std::string(600, 'r') + "…");
  ASSERT_TRUE(agents_->Decide(ctx, p[0].id, true).ok());
  auto out = f.get();
  EXPECT_EQ(out.text, "Approved: Node n1 deleted.") << (out.error ? out.error->text() : "");
  EXPECT_EQ(cluster().get({"", "v1", "nodes"}, "", "n1").ok(), false);

  // The manager: trimmed, control characters blanked, cut at 40 bytes on a whole character.
  auto g = async("scale", scaleArgs(4), ctx, client);
  // Two windows in all, because the node's request already showed one; only the new request is
  // still pending.
  p = waitPending(1, 2);
  ASSERT_EQ(p.size(), 1u);
  ASSERT_TRUE(agents_->Decide(ctx, p[0].id, true).ok());
  ASSERT_TRUE(g.get().ok());
  auto obj = Json::parse(kubectl("get deployment web -n shop --show-managed-fields -o json").out);
  // Once trimmed, 20 letters a, one blank for the tab and 19 letters b fill the 40 bytes; the
  // other ten b's and the é are dropped.
  std::string want = "tarnwick-agent (" + std::string(20, 'a') + " " + std::string(19, 'b') + "…)";
  bool named = false;
  for (const auto& m : obj["metadata"]["managedFields"]) named |= m["manager"] == want;
  EXPECT_TRUE(named) << obj["metadata"]["managedFields"].dump();
}

TEST_F(Approvals, ApplyPlansFirstAndAsksOnlyForChanges) {
  // The live object serves as its own manifest, so the plan finds nothing to change.
  std::string same = kubectl("get deployment web -n shop -o json").out;
  toolArgs a;
  a.cluster = id_;
  a.manifest = same;
  // Called without a task, because it must return at once; if it asked for approval, it would
  // block the test.
  auto r = agents_->dispatch(ctx, "claude-code", "apply_manifest", a, agents_->mcpPolicy());
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.text, "Nothing to apply: the objects already match the manifest.");
  EXPECT_EQ(r.outcome, "ok");
  EXPECT_TRUE(agents_->pending().empty());
  EXPECT_EQ(shown_, 0);

  std::string six;
  for (int i = 1; i <= 6; i++)
    six += "---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c" + std::to_string(i) + "\ndata:\n  k: v\n";
  a.manifest = six;
  // The manifests name no namespace, so the argument supplies it; the last check finds c6 in
  // "shop".
  a.ns = "shop";
  auto f = async("apply_manifest", a, ctx);
  auto p = waitPending(1);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].action, "apply");
  EXPECT_EQ(p[0].summary,
            "Apply: create configmap c1, create configmap c2, create configmap c3, create configmap c4, +2 more");
  EXPECT_EQ(p[0].diffs.size(), 6u);
  ASSERT_TRUE(agents_->Decide(ctx, p[0].id, true).ok());
  auto out = f.get();
  ASSERT_TRUE(out.ok()) << out.error->text();
  EXPECT_EQ(out.text.rfind("Approved and applied:\n", 0), 0u) << out.text;
  EXPECT_TRUE(cluster().get({"", "v1", "configmaps"}, "shop", "c6").ok());
}

TEST_F(Approvals, TheAssistantsRequestShowsTheWindowWithoutANotification) {
  // Calls dispatch itself because the async helper is fixed to the outside agents' policy.
  auto f = std::async(std::launch::async, [&] {
    return agents_->dispatch(ctx, Agents::kAssistantClient, "scale", scaleArgs(2), agents_->assistantPolicy());
  });
  auto p = waitPending(1);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].client, "Tarnwick assistant");
  EXPECT_EQ(shown_, 1);
  {
    std::lock_guard g(mu_);
    EXPECT_TRUE(notes_.empty());
  }
  ASSERT_TRUE(agents_->Decide(ctx, p[0].id, true).ok());
  EXPECT_EQ(f.get().outcome, "approved");
}

TEST_F(Approvals, AWriteOnAClusterMadeReadOnlyMeanwhileFailsAsApproved) {
  auto f = async("scale", scaleArgs(3), ctx);
  auto p = waitPending(1);
  ASSERT_EQ(p.size(), 1u);
  // Set while the request waits, after dispatch has already accepted the call, so the refusal has
  // to come from the write itself.
  setReadOnly();
  ASSERT_TRUE(agents_->Decide(ctx, p[0].id, true).ok());
  auto out = f.get();
  EXPECT_FALSE(out.ok());
  // The user did approve, so the outcome says so, while the error reports that the write failed.
  EXPECT_EQ(out.outcome, "approved");
  EXPECT_EQ(replicas(), 1);
}

}  // namespace
}  // namespace tw
