// The access cache on its own: counting, limits and failures.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <tuple>

#include "core/access.h"
#include "platform/kube/config.h"
#include "platform/kube/kubeconfig.h"
#include "platform/kube/memory_client.h"
#include "platform/kube/rest.h"
#include "testing/fakeapi/fakeapi.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

// A client whose reviews are counted, slowed and, when asked, fail.
class ReviewClient : public kube::MemoryClient {
 public:
  // The in-memory cluster behind it stays empty; only the review call matters to these tests.
  ReviewClient() : MemoryClient(std::make_shared<kube::MemoryCluster>()) {}
  Result<kube::AccessReviewResult> selfSubjectAccessReview(const CallContext& ctx,
                                                           const kube::ResourceAttributes& a) override {
    int now = ++inFlight;
    int seen = peak.load();
    // Raises the peak without a lock. When another thread changes it first, the exchange fails and
    // reloads seen, and the loop ends as soon as the stored peak is at least this thread's count.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // Sleeping while counted as in flight makes parallel reviews overlap, so the peak shows how
    // many really ran at once.
    std::this_thread::sleep_for(delay);
    --inFlight;
    ++calls;
    if (fail) return Err("selfsubjectaccessreviews.authorization.k8s.io is forbidden");
    (void)ctx;
    // Refuses only "delete", which lets a test tell a real answer from the "allowed" given on
    // failure.
    return kube::AccessReviewResult{.allowed = a.verb != "delete"};
  }
  std::atomic<int> inFlight{0}, peak{0}, calls{0};
  std::atomic<bool> fail{false};
  std::chrono::milliseconds delay{0};
};

// The cache takes the time as an argument, so the tests move it by adding to this fixed point
// instead of waiting.
const SysTime t0 = SysTime(std::chrono::seconds(1797364800));

TEST(AccessCache, AnswersAreKeptFor120Seconds) {
  AccessCache cache;
  ReviewClient client;
  CallContext ctx;
  // The last two differ only in the subresource, so they would share an entry if the key left it
  // out.
  std::vector<AccessCheck> checks = {{"delete", "apps", "deployments", "", "shop"},
                                     {"get", "", "pods", "", "shop"},
                                     {"get", "", "pods", "log", "shop"}};
  EXPECT_EQ(cache.can(ctx, "c1", client, checks, t0), std::vector<bool>({false, true, true}));
  EXPECT_EQ(client.calls, 3);
  EXPECT_EQ(cache.can(ctx, "c1", client, checks, t0 + 119s), std::vector<bool>({false, true, true}));
  EXPECT_EQ(client.calls, 3);
  // At exactly 120 s the answers are no longer valid, so all three checks are asked again: 3 + 3 =
  // 6 calls.
  EXPECT_EQ(cache.can(ctx, "c1", client, checks, t0 + 120s), std::vector<bool>({false, true, true}));
  EXPECT_EQ(client.calls, 6);
  // Another cluster, another namespace or subresource: different checks.
  cache.can(ctx, "c2", client, {checks[0]}, t0 + 120s);
  EXPECT_EQ(client.calls, 7);
  // Each differs from a check already answered in a single field, the namespace or the
  // subresource, and so needs a call of its own: 7 + 2 = 9.
  cache.can(ctx, "c1", client, {{"get", "", "pods", "", "web"}, {"get", "", "pods", "exec", "shop"}}, t0 + 120s);
  EXPECT_EQ(client.calls, 9);
  // A check listed twice is asked twice, both answered.
  auto twice = cache.can(ctx, "c3", client, {checks[0], checks[0]}, t0);
  // Both copies are found missing before any review starts, so neither can use the other's answer:
  // 9 + 2 = 11 calls.
  EXPECT_EQ(twice, std::vector<bool>({false, false}));
  EXPECT_EQ(client.calls, 11);
  cache.forget("c1");
  // The answers stored at t0 + 120 s are only one second old here, so the three new calls, 11 + 3
  // = 14, come from forget and not from age.
  cache.can(ctx, "c1", client, checks, t0 + 121s);
  EXPECT_EQ(client.calls, 14);
}

TEST(AccessCache, AtMostEightReviewsAtOnce) {
  AccessCache cache;
  ReviewClient client;
  client.delay = 30ms;
  std::vector<AccessCheck> checks;
  // Twenty different checks on an empty cache need twenty reviews, more than twice the limit.
  for (int i = 0; i < 20; i++) checks.push_back({"get", "", "pods", "", "ns-" + std::to_string(i)});
  auto start = std::chrono::steady_clock::now();
  auto r = cache.can(CallContext(), "c", client, checks, t0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r, std::vector<bool>(20, true));
  EXPECT_EQ(client.calls, 20);
  EXPECT_LE(client.peak, 8);
  EXPECT_GE(client.peak, 2) << "the reviews should run side by side";
  // Only a lower bound is set on the time, so a slow machine does not fail this line. The rounds
  // are 8, 8 and 4 reviews.
  EXPECT_GE(took, 90ms) << "20 reviews of 30 ms with 8 at once take three rounds";
}

TEST(AccessCache, AFailedReviewAnswersTrueAndIsAskedAgain) {
  AccessCache cache;
  ReviewClient client;
  client.fail = true;
  // This client refuses "delete" when it works, so a true answer can only come from the failure.
  std::vector<AccessCheck> checks = {{"delete", "", "pods", "", "shop"}};
  EXPECT_EQ(cache.can(CallContext(), "c", client, checks, t0), std::vector<bool>{true});
  // One second later a stored answer would still be valid; the second call shows that the failure
  // was not stored.
  EXPECT_EQ(cache.can(CallContext(), "c", client, checks, t0 + 1s), std::vector<bool>{true});
  EXPECT_EQ(client.calls, 2);
  client.fail = false;
  EXPECT_EQ(cache.can(CallContext(), "c", client, checks, t0 + 2s), std::vector<bool>{false});
  // Served from the cache: the real answer of the line before was kept, so the count goes from 2
  // to 3 and no further.
  EXPECT_EQ(cache.can(CallContext(), "c", client, checks, t0 + 3s), std::vector<bool>{false});
  EXPECT_EQ(client.calls, 3);
}

// Each check reaches the API server whole, subresource included: the server's rules
// tell pods/exec from pods and a namespace from another.
TEST(AccessCache, ReviewsReachTheServerWhole) {
  auto api = fakeapi::FakeApiServer::start();
  ASSERT_TRUE(api.ok()) << api.error().text();
  (*api)->cluster().setAccessRules({
      {.verb = "create", .resource = "pods", .subresource = "exec", .allowed = false},
      {.verb = "get", .resource = "pods", .subresource = "log", .namespace_ = "prod", .allowed = false},
      {.verb = "delete", .group = "apps", .resource = "deployments", .allowed = false},
  });
  auto text = (*api)->kubeconfig();
  ASSERT_TRUE(text.ok()) << text.error().text();
  // From here a real REST client is built: the server's kubeconfig text is parsed, its context
  // "fake" becomes a configuration, and the client is made from that.
  auto kc = kube::parseKubeconfig(*text);
  ASSERT_TRUE(kc.ok()) << kc.error().text();
  auto cfg = kube::configFromKubeconfig(*kc, "fake");
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  auto client = kube::RestClient::create(*cfg);
  ASSERT_TRUE(client.ok()) << client.error().text();

  struct Row {
    AccessCheck check;
    bool allowed;
  };
  // Each refused row is followed by a near twin that differs in one field: no subresource, another
  // namespace, another group. If that field were lost on the way, the two would get the same
  // answer.
  const std::vector<Row> rows = {
      {{"create", "", "pods", "exec", "shop"}, false},
      {{"create", "", "pods", "", "shop"}, true},
      {{"get", "", "pods", "log", "prod"}, false},
      {{"get", "", "pods", "log", "shop"}, true},
      {{"delete", "apps", "deployments", "", "shop"}, false},
      {{"delete", "", "deployments", "", "shop"}, true},
  };
  std::vector<AccessCheck> checks;
  std::vector<bool> want;
  for (const Row& r : rows) {
    checks.push_back(r.check);
    want.push_back(r.allowed);
  }
  AccessCache cache;
  EXPECT_EQ(cache.can(CallContext::background(), "c", **client, checks, t0), want);

  using Sent = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  // Sets, because reviews sent in parallel reach the server in no fixed order.
  std::set<Sent> sent, expected;
  for (const Row& r : rows) expected.insert({r.check.verb, r.check.group, r.check.resource, r.check.subresource, r.check.ns});
  for (const auto& req : (*api)->requests()) {
    if (req.path != "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews") continue;
    // A missing attribute reads as empty text, so it compares equal to an empty field of the check
    // whether or not the client sends it.
    Json a = Json::parse(req.body)["spec"]["resourceAttributes"];
    sent.insert({a.value("verb", ""), a.value("group", ""), a.value("resource", ""), a.value("subresource", ""),
                 a.value("namespace", "")});
  }
  EXPECT_EQ(sent, expected);
}

TEST(AccessCache, PageArguments) {
  AccessCheck c = Json::parse(R"({"verb":"create","group":"","resource":"pods","subresource":"exec","namespace":"a"})")
                      .get<AccessCheck>();
  EXPECT_EQ(c, (AccessCheck{"create", "", "pods", "exec", "a"}));
  // Empty subresource and namespace are left out, but the group is written even when empty, since
  // "" names the core group.
  OrderedJson back = AccessCheck{"get", "", "nodes", "", ""};
  EXPECT_EQ(dump(back), R"({"verb":"get","group":"","resource":"nodes"})");
  // A number for the verb is refused and not turned into text.
  EXPECT_THROW(Json::parse(R"({"verb":1})").get<AccessCheck>(), Json::type_error);
}

}  // namespace
}  // namespace tw
