/*
 * Drives the REST mapper and its discovery cache against a scripted HTTP server, checking each
 * lookup from the JSON served to the resource or error text that comes out. The mapper holds the
 * discovery object, which holds the client pointed at the server, and the fixture builds this
 * chain afresh for each test. A path the route doesn't know gets a 503, which is how one
 * advertised group comes to fail. Two atomics link the route and the test bodies: one switches an
 * extra group on, the other counts requests for apps/v1.
 */
#include "platform/kube/discovery.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/kube/internal/testserver.h"
#include "platform/kube/rest.h"

namespace tw::kube {
namespace {

using testing::reply;
using testing::ScriptedServer;

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The route reads withCRD at request time, so a test can change what the server offers halfway
    // through.
    s.setRoute([this](const http::ServerRequest& r, http::ResponseWriter& w) {
      if (r.path == "/api") return reply(w, 200, R"({"versions":["v1"]})");
      if (r.path == "/apis") {
        // example.com prefers v2, yet its gadgets exist in v1 alone, so the data holds a kind that
        // the preferred version lacks. broken.io is advertised here but has no branch below, so
        // asking for its resources falls through to the 503.
        std::string groups = R"({"name":"apps","versions":[{"groupVersion":"apps/v1"}],"preferredVersion":{"groupVersion":"apps/v1"}},
          {"name":"example.com","versions":[{"groupVersion":"example.com/v2"},{"groupVersion":"example.com/v1"}],"preferredVersion":{"groupVersion":"example.com/v2"}},
          {"name":"broken.io","versions":[{"groupVersion":"broken.io/v1"}],"preferredVersion":{"groupVersion":"broken.io/v1"}})";
        // With the flag off, new.io is missing from the group list although its own path would
        // still answer, so finding Thing depends on a fresh group list.
        if (withCRD) groups += R"(,{"name":"new.io","versions":[{"groupVersion":"new.io/v1"}],"preferredVersion":{"groupVersion":"new.io/v1"}})";
        return reply(w, 200, R"({"groups":[)" + groups + "]}");
      }
      // The core group has an empty name and lives under /api. pods/eviction carries policy/v1, a
      // group and version other than those of the list it sits in.
      if (r.path == "/api/v1")
        return reply(w, 200, R"({"groupVersion":"v1","resources":[
          {"name":"pods","singularName":"pod","namespaced":true,"kind":"Pod","verbs":["get"],"shortNames":["po"]},
          {"name":"pods/eviction","namespaced":true,"group":"policy","version":"v1","kind":"Eviction","verbs":["create"]},
          {"name":"nodes","singularName":"node","namespaced":false,"kind":"Node","verbs":["get"],"shortNames":["no"]}]})");
      if (r.path == "/apis/apps/v1") {
        // Counts requests rather than lookups, which is what shows whether the cache was used.
        ++appsAsked;
        // The status subresource comes first and has the same kind: it must not win.
        return reply(w, 200, R"({"groupVersion":"apps/v1","resources":[
          {"name":"deployments/status","namespaced":true,"kind":"Deployment","verbs":["get"]},
          {"name":"deployments","singularName":"deployment","namespaced":true,"kind":"Deployment","verbs":["get"],"shortNames":["deploy"]},
          {"name":"deployments/scale","namespaced":true,"group":"autoscaling","version":"v1","kind":"Scale","verbs":["get"]}]})");
      }
      if (r.path == "/apis/example.com/v2")
        return reply(w, 200, R"({"groupVersion":"example.com/v2","resources":[{"name":"widgets","singularName":"widget","namespaced":true,"kind":"Widget","verbs":["get"]}]})");
      if (r.path == "/apis/example.com/v1")
        return reply(w, 200, R"({"groupVersion":"example.com/v1","resources":[{"name":"widgets","singularName":"widget","namespaced":true,"kind":"Widget","verbs":["get"]},{"name":"gadgets","namespaced":false,"kind":"Gadget","verbs":["get"]}]})");
      if (r.path == "/apis/new.io/v1")
        return reply(w, 200, R"({"groupVersion":"new.io/v1","resources":[{"name":"things","namespaced":true,"kind":"Thing","verbs":["get"]}]})");
      reply(w, 503, R"({"kind":"Status","message":"the server is currently unable to handle the request","reason":"ServiceUnavailable","code":503})");
    });
    RestConfig cfg;
    cfg.host = s.url();
    client = *RestClient::create(cfg);
    // The test keeps a pointer to the same object the mapper uses, so disc->fresh() tells of the
    // cache that mapper->reset() clears.
    disc = std::make_shared<CachedDiscovery>(client);
    mapper = std::make_unique<RESTMapper>(disc);
  }
  // Declared first and so destroyed last: the mapper, discovery object and client go before the
  // server they talk to.
  ScriptedServer s;
  std::atomic<bool> withCRD{false};
  std::atomic<int> appsAsked{0};
  std::shared_ptr<RestClient> client;
  std::shared_ptr<CachedDiscovery> disc;
  std::unique_ptr<RESTMapper> mapper;
  CallContext ctx = CallContext::background();
};

TEST_F(DiscoveryTest, MapsKindsToTheirMainResourceNotSubresources) {
  struct Case {
    GVK gvk;
    GVR want;
    bool namespaced;
  };
  // An empty version leaves the choice to discovery: Widget gives the preferred v2, while Gadget,
  // absent from v2, gives v1. A version that is named is kept, so Widget in v1 stays in v1.
  for (const auto& tc : std::vector<Case>{
           {{"apps", "v1", "Deployment"}, {"apps", "v1", "deployments"}, true},
           {{"apps", "", "Deployment"}, {"apps", "v1", "deployments"}, true},
           {{"", "v1", "Node"}, {"", "v1", "nodes"}, false},
           {{"example.com", "", "Widget"}, {"example.com", "v2", "widgets"}, true},
           {{"example.com", "v1", "Widget"}, {"example.com", "v1", "widgets"}, true},
           {{"example.com", "", "Gadget"}, {"example.com", "v1", "gadgets"}, false},
       }) {
    SCOPED_TRACE(tc.gvk.kind + " " + tc.gvk.groupVersion());
    auto m = mapper->mapping(ctx, tc.gvk);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->resource, tc.want);
    EXPECT_EQ(m->namespaced, tc.namespaced);
  }
  // Scale and Eviction are served just as subresources, so the group and version they carry must
  // not make them mappable. The text names the version when one was asked for and the group alone
  // otherwise.
  for (const auto& [gvk, text] : std::vector<std::pair<GVK, std::string>>{
           {{"autoscaling", "v1", "Scale"}, "no matches for kind \"Scale\" in version \"autoscaling/v1\""},
           {{"policy", "", "Eviction"}, "no matches for kind \"Eviction\" in group \"policy\""},
           {{"example.com", "v3", "Widget"}, "no matches for kind \"Widget\" in version \"example.com/v3\""},
       }) {
    auto m = mapper->mapping(ctx, gvk);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().text(), text);
    EXPECT_TRUE(isNotFound(m.error()));
    EXPECT_TRUE(isNoMatch(m.error()));
  }
  // An empty group doesn't confine the search to core: deploy is found in apps, po in core.
  auto byShort = mapper->resourceFor(ctx, "", "deploy");
  ASSERT_TRUE(byShort.ok()) << byShort.error().text();
  EXPECT_EQ(byShort->kind.kind, "Deployment");
  EXPECT_EQ(mapper->resourceFor(ctx, "", "po")->resource.resource, "pods");
}

TEST_F(DiscoveryTest, CachesUntilResetAndSeesNewResourcesAfter) {
  ASSERT_TRUE(mapper->mapping(ctx, {"apps", "v1", "Deployment"}).ok());
  ASSERT_TRUE(mapper->mapping(ctx, {"apps", "", "Deployment"}).ok());
  // One lookup named the version and the other didn't, yet both were answered from a single
  // request.
  EXPECT_EQ(appsAsked, 1);
  EXPECT_FALSE(mapper->mapping(ctx, {"new.io", "v1", "Thing"}).ok());
  withCRD = true;
  EXPECT_FALSE(mapper->mapping(ctx, {"new.io", "v1", "Thing"}).ok());  // still cached
  // The reset marks the cache stale; the next lookup fetches the groups again and now sees new.io.
  mapper->reset();
  EXPECT_FALSE(disc->fresh());
  auto m = mapper->mapping(ctx, {"new.io", "v1", "Thing"});
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->resource.resource, "things");
}

TEST_F(DiscoveryTest, PreferredResourcesReportFailedGroupsAndKeepTheRest) {
  // A group that can't be listed doesn't fail the whole call: it is reported in failed beside the
  // lists that did arrive.
  auto p = disc->preferredResources(ctx);
  ASSERT_TRUE(p.ok()) << p.error().text();
  std::vector<std::string> gvs;
  for (const auto& l : p->lists) gvs.push_back(l.groupVersion);
  // Widgets come from the preferred v2; gadgets, which only v1 serves, from v1.
  EXPECT_EQ(gvs, (std::vector<std::string>{"v1", "apps/v1", "example.com/v2", "example.com/v1"}));
  std::vector<std::string> older;
  // The last list is example.com/v1. Widgets are left out of it because v2 has already supplied
  // them.
  for (const auto& r : p->lists.back().resources) older.push_back(r.name);
  EXPECT_EQ(older, (std::vector<std::string>{"gadgets"}));
  ASSERT_EQ(p->failed.size(), 1u);
  EXPECT_EQ(p->failed[0].first, "broken.io/v1");
}

}  // namespace
}  // namespace tw::kube
