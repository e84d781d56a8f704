/*
 * Starts a fake Kubernetes API server for each fixture test and checks what it answers over HTTP.
 * Tests set up state by calling the server object directly (tokens, faults, cluster objects), then
 * send requests through a client and compare status, JSON body or the request log. Requests are
 * built by req() and sent by send(), or by get() for plain reads as admin; watches go through
 * watchLines(), which collects streamed events. The last test uses no server and checks the pod
 * generator and the in-memory cluster's bulk load.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <set>
#include <thread>

#include "platform/base/encoding.h"
#include "platform/http/http.h"
#include "testing/fakeapi/fakeapi.h"
#include "testing/fakeapi/proto.h"

namespace tw::fakeapi {
namespace {

using namespace std::chrono_literals;
// The empty group is the Kubernetes core group. Tests use this key to reach pods in the cluster
// directly, without HTTP.
const kube::GVR kPods{"", "v1", "pods"};

class ServerTest : public ::testing::Test {
 protected:
  // The server must be up before client() runs, because client() reads its CA. A failed ASSERT
  // here leaves SetUp early, and GoogleTest then skips the test body.
  void SetUp() override {
    auto a = FakeApiServer::start();
    ASSERT_TRUE(a.ok()) << a.error().text();
    api = std::move(*a);
    auto cert = api->issueClientCert("admin", {"system:masters"});
    ASSERT_TRUE(cert.ok());
    admin = client(*cert);
  }

  // With the default argument the certificate and key stay empty, which gives a client with no
  // login of its own; tests add an Authorization header to that one. The server's CA is set in
  // both cases. If creation fails, the test is marked failed and null comes back.
  std::shared_ptr<http::Client> client(const TestCert& cert = {}) {
    http::ClientConfig cfg;
    cfg.tls.caPem = api->ca().certPem;
    cfg.tls.certPem = cert.certPem;
    cfg.tls.keyPem = cert.keyPem;
    auto c = http::Client::create(cfg);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text());
    return c.ok() ? *c : nullptr;
  }

  // The URL holds only the server's base address; path and query travel in their own fields. The
  // JSON content type is added only for a non-empty body, so tests that need another type assign
  // r.headers as a whole, which replaces it.
  http::Request req(std::string method, std::string path, http::Query q = {}, std::string body = "") {
    http::Request r;
    r.method = std::move(method);
    r.url = *http::Url::parse(api->url());
    r.path = std::move(path);
    r.query = std::move(q);
    r.body = std::move(body);
    if (!r.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    return r;
  }

  // A transport failure is recorded as a test failure and yields a default Response, so the caller
  // carries on. Tests that expect the connection itself to fail call Client::send directly
  // instead.
  http::Response send(http::Client& c, const http::Request& r) {
    auto resp = c.send(CallContext::background().withTimeout(20s), r);
    EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().text());
    return resp.ok() ? *resp : http::Response{};
  }
  http::Response get(const std::string& path, http::Query q = {}) { return send(*admin, req("GET", path, std::move(q))); }

  // Declared before admin, so on teardown the fixture lets go of the client first and the server
  // last.
  std::unique_ptr<FakeApiServer> api;
  std::shared_ptr<http::Client> admin;
};

// Leaves out kind and apiVersion; the GET in ObjectsListsAndTables shows that the server supplies
// them. The extra braces around the container make containers an array of one object instead of an
// object.
Json pod(const std::string& name) {
  return {{"metadata", {{"name", name}, {"labels", {{"app", "web"}}}}},
          {"spec", {{"containers", {{{"name", "app"}, {"image", "nginx"}}}}}}};
}

TEST_F(ServerTest, AuthenticationAndTheRequestLog) {
  auto anon = client();
  auto r = send(*anon, req("GET", "/api/v1/namespaces"));
  EXPECT_EQ(r.status, 401);
  auto status = Json::parse(r.body);
  EXPECT_EQ(status["kind"], "Status");
  EXPECT_EQ(status["reason"], "Unauthorized");
  // Refused requests are logged too, with the status they got.
  EXPECT_EQ(api->requests().back().status, 401);

  api->addToken("secret-token", "tina", {"devs"});
  api->addBasicUser("bob", "hunter2");
  auto jane = client(*api->issueClientCert("jane", {"dev", "ops"}));
  // Here status is expected both in the response and in the log. The log names the kind of
  // credential even when the login is refused, while user stays empty: a wrong bearer token gives
  // "bearer" and "".
  struct Case {
    std::string name;
    std::shared_ptr<http::Client> c;
    http::Headers headers;
    int status;
    std::string method, user;
  };
  std::vector<Case> cases = {
      {"x509", jane, {}, 200, "x509", "jane"},
      {"bearer", anon, {{"Authorization", "Bearer secret-token"}}, 200, "bearer", "tina"},
      {"wrong bearer", anon, {{"Authorization", "Bearer nope"}}, 401, "bearer", ""},
      {"basic", anon, {{"Authorization", "Basic " + base64Encode("bob:hunter2")}}, 200, "basic", "bob"},
      {"wrong basic", anon, {{"Authorization", "Basic " + base64Encode("bob:guess")}}, 401, "basic", ""},
      {"broken basic", anon, {{"Authorization", "Basic %%%"}}, 401, "basic", ""},
      {"impersonating", admin, {{"Impersonate-User", "sam"}, {"Impersonate-Group", "a"}, {"Impersonate-Group", "b"}}, 200, "x509", "admin"},
  };
  for (const auto& tc : cases) {
    // Clearing at the start of each round lets the log hold exactly one entry for the checks
    // below.
    api->clearRequests();
    auto rq = req("GET", "/api/v1/namespaces/default");
    rq.headers = tc.headers;
    auto resp = send(*tc.c, rq);
    EXPECT_EQ(resp.status, tc.status) << tc.name;
    auto log = api->requests();
    ASSERT_EQ(log.size(), 1u) << tc.name;
    EXPECT_EQ(log[0].credentials.method, tc.method) << tc.name;
    EXPECT_EQ(log[0].credentials.user, tc.user) << tc.name;
    EXPECT_EQ(log[0].status, tc.status) << tc.name;
  }
  // The loop clears before each request and not after, so the log still holds the last row. The
  // impersonating row must therefore stay last. Its user is still admin, the real login; the
  // impersonated name and the repeated group headers are kept in separate fields, in order.
  auto log = api->requests();
  EXPECT_EQ(log[0].credentials.impersonateUser, "sam");
  EXPECT_EQ(log[0].credentials.impersonateGroups, (std::vector<std::string>{"a", "b"}));
  api->clearRequests();
  send(*jane, req("GET", "/version"));
  EXPECT_EQ(api->requests()[0].credentials.groups, (std::vector<std::string>{"dev", "ops"}));

  // A certificate past its time is not taken as a login.
  auto expired = client(*api->issueClientCert("late", {}, true));
  // Both outcomes pass: the connection may fail, or the server may answer 401. send() would count
  // the first as a test failure, so the client is called directly.
  auto e = expired->send(CallContext::background().withTimeout(10s), req("GET", "/version"));
  if (e.ok()) {
    EXPECT_EQ(e->status, 401);
  }
}

TEST_F(ServerTest, DiscoveryInBothForms) {
  auto core = Json::parse(get("/api").body);
  EXPECT_EQ(core["kind"], "APIVersions");
  EXPECT_EQ(core["versions"], Json::array({"v1"}));
  auto groups = Json::parse(get("/apis").body);
  std::set<std::string> names;
  for (const auto& g : groups["groups"]) names.insert(g["name"]);
  for (const char* g : {"apps", "batch", "policy", "authorization.k8s.io", "apiextensions.k8s.io"}) EXPECT_TRUE(names.count(g)) << g;
  auto v1 = Json::parse(get("/api/v1").body);
  // The eviction subresource is listed under core v1, but its body is a policy/v1 Eviction, so the
  // entry must carry its own group and version.
  bool eviction = false;
  for (const auto& r : v1["resources"])
    if (r["name"] == "pods/eviction") eviction = r["group"] == "policy" && r["version"] == "v1" && r["kind"] == "Eviction";
  EXPECT_TRUE(eviction);
  EXPECT_EQ(Json::parse(get("/apis/apps").body)["preferredVersion"]["groupVersion"], "apps/v1");
  EXPECT_EQ(get("/apis/nosuch/v1").status, 404);

  auto rq = req("GET", "/apis");
  // Asks for the aggregated form first, with plain JSON as the fallback. The reply must repeat the
  // full parameters in its content type, since that is how a client tells the two forms apart.
  rq.headers.push_back({"Accept", "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,application/json"});
  auto agg = send(*admin, rq);
  EXPECT_EQ(agg.header("Content-Type").value_or(""), "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList");
  auto aj = Json::parse(agg.body);
  EXPECT_EQ(aj["kind"], "APIGroupDiscoveryList");
  bool scale = false;
  // Aggregated discovery nests group, version, resource and subresource, where the older form has
  // flat names such as "pods/eviction".
  for (const auto& g : aj["items"])
    if (g["metadata"].value("name", "") == "apps")
      for (const auto& r : g["versions"][0]["resources"])
        if (r["resource"] == "deployments")
          for (const auto& s : r["subresources"])
            if (s["subresource"] == "scale") scale = s["responseKind"]["kind"] == "Scale";
  EXPECT_TRUE(scale);

  // Resources added at run time show up.
  kube::MemoryResource w;
  w.group = "example.com";
  w.version = "v1alpha1";
  w.resource = "widgets";
  w.kind = "Widget";
  w.singular = "widget";
  // Registered on a running server; the requests below must see it without a restart.
  api->cluster().addResource(w);
  EXPECT_EQ(get("/apis/example.com/v1alpha1").status, 200);
  EXPECT_EQ(get("/apis/example.com/v1alpha1/namespaces/default/widgets").status, 200);
  auto oa = Json::parse(get("/openapi/v3").body);
  EXPECT_TRUE(oa["paths"].contains("apis/example.com/v1alpha1"));
}

TEST_F(ServerTest, ObjectsListsAndTables) {
  // Created as b, then a, so finding a first in the list shows that the order comes from the name
  // and not from creation.
  ASSERT_EQ(send(*admin, req("POST", "/api/v1/namespaces/default/pods", {}, pod("b").dump())).status, 201);
  ASSERT_EQ(send(*admin, req("POST", "/api/v1/namespaces/default/pods", {}, pod("a").dump())).status, 201);
  auto one = Json::parse(get("/api/v1/namespaces/default/pods/a").body);
  EXPECT_EQ(one["kind"], "Pod");
  EXPECT_EQ(one["apiVersion"], "v1");
  auto list = Json::parse(get("/api/v1/pods").body);
  EXPECT_EQ(list["kind"], "PodList");
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["items"][0]["metadata"]["name"], "a");
  // The list's own PodList kind and version cover its items, so the items don't repeat them.
  EXPECT_FALSE(list["items"][0].contains("kind"));
  EXPECT_FALSE(list["items"][0].contains("apiVersion"));
  EXPECT_TRUE(list["items"][0]["metadata"].contains("managedFields"));
  // With limit 1 the first page holds a and a continue token; passing the token back must give b.
  auto page = Json::parse(get("/api/v1/pods", {{"limit", "1"}}).body);
  ASSERT_EQ(page["items"].size(), 1u);
  auto rest = Json::parse(get("/api/v1/pods", {{"limit", "1"}, {"continue", page["metadata"]["continue"]}}).body);
  EXPECT_EQ(rest["items"][0]["metadata"]["name"], "b");

  auto rq = req("GET", "/api/v1/namespaces/default/pods");
  rq.headers.push_back({"Accept", "application/json;as=Table;v=v1;g=meta.k8s.io,application/json"});
  auto table = Json::parse(send(*admin, rq).body);
  EXPECT_EQ(table["kind"], "Table");
  ASSERT_EQ(table["rows"].size(), 2u);
  EXPECT_EQ(table["rows"][0]["cells"][0], "a");
  // Rows carry only the object's metadata, not the whole pod.
  EXPECT_EQ(table["rows"][0]["object"]["kind"], "PartialObjectMetadata");

  auto patch = req("PATCH", "/api/v1/namespaces/default/pods/a", {}, R"({"metadata":{"labels":{"x":"1"}}})");
  // Replaces the JSON content type set by req(); the server picks the kind of patch from this
  // header.
  patch.headers = {{"Content-Type", "application/merge-patch+json"}};
  EXPECT_EQ(Json::parse(send(*admin, patch).body)["metadata"]["labels"]["x"], "1");
  auto apply = req("PATCH", "/api/v1/namespaces/default/configmaps/c", {{"fieldManager", "me"}},
                   "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c\ndata:\n  k: v\n");
  apply.headers = {{"Content-Type", "application/apply-patch+yaml"}};
  // Apply creates an object that doesn't exist yet, hence 201 and not 200.
  EXPECT_EQ(send(*admin, apply).status, 201);
  auto odd = req("PATCH", "/api/v1/namespaces/default/pods/a", {}, "{}");
  odd.headers = {{"Content-Type", "text/plain"}};
  EXPECT_EQ(send(*admin, odd).status, 415);
  EXPECT_EQ(send(*admin, req("DELETE", "/api/v1/namespaces/default/pods/a")).status, 200);
  EXPECT_EQ(get("/api/v1/namespaces/default/pods/a").status, 404);
}

TEST_F(ServerTest, HostileRequestsGetClearErrors) {
  struct Case {
    std::string method, path, body;
  };
  // The rows mix bad paths, unknown groups and resources, a cluster-scoped resource under a
  // namespace, bodies that aren't a JSON object, and methods that don't fit the path: POST with a
  // name, PUT without one. The two pod lists must succeed, which shows that the server still
  // answers good requests in between.
  std::vector<Case> cases = {
      {"GET", "/api/v1/namespaces/../pods", ""},
      {"GET", "/api/v1/namespaces/default/pods/a/b/c/d", ""},
      {"GET", "/apis/nosuch.example/v1/things", ""},
      {"GET", "/api/v1/nosuch", ""},
      {"GET", "/api/v1/namespaces/default/nodes/x", ""},
      {"POST", "/api/v1/namespaces/default/pods", "{not json"},
      {"POST", "/api/v1/namespaces/default/pods", "[1,2]"},
      {"POST", "/api/v1/namespaces/default/pods/x", "{}"},
      {"PUT", "/api/v1/namespaces/default/pods", "{}"},
      {"GET", "/api/v1/pods", ""},  // fine: the control case
      {"POST", "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews", "{\"spec\":{}}"},
      {"GET", "/api/v1/namespaces/default/pods", ""},
  };
  for (const auto& tc : cases) {
    auto rq = req(tc.method, tc.path, {}, tc.body);
    auto r = send(*admin, rq);
    // The method is checked for the namespaced path because the POST and PUT rows use the same
    // path and must fail.
    if (tc.path == "/api/v1/pods" || (tc.method == "GET" && tc.path == "/api/v1/namespaces/default/pods")) {
      EXPECT_EQ(r.status, 200) << tc.path;
      continue;
    }
    // Any 4xx code will do, but the body must still be a Status object.
    EXPECT_GE(r.status, 400) << tc.method << " " << tc.path;
    EXPECT_LT(r.status, 500) << tc.method << " " << tc.path;
    EXPECT_EQ(Json::parse(r.body)["kind"], "Status") << tc.path;
  }
  // Protobuf bodies: only the kinds kubectl posts; junk is refused.
  auto pb = req("POST", "/api/v1/namespaces/default/pods", {}, std::string("k8s\0\x0a\x05junk", 10));
  // The body's explicit length of 10 matters: it contains a zero byte, and without the length the
  // string would end after "k8s".
  pb.headers = {{"Content-Type", "application/vnd.kubernetes.protobuf"}};
  EXPECT_EQ(send(*admin, pb).status, 400);
  EXPECT_FALSE(decodeProtobuf("nope").ok());
  EXPECT_FALSE(decodeProtobuf(std::string("k8s\0\x12\xff", 6)).ok());
  EXPECT_EQ(get("/version").status, 200);
}

// Reads a watch until it ends, giving the event lines.
std::vector<Json> watchLines(http::Client& c, const http::Request& r, size_t stopAfter, std::chrono::seconds limit = 10s) {
  std::vector<Json> out;
  // Chunks can end in the middle of a line, so the unfinished tail waits here. After
  // `{"a":1}\n{"b"` one event is parsed and `{"b"` stays for the next chunk. A tail with no
  // newline is dropped when the stream ends.
  std::string buf;
  auto resp = c.stream(CallContext::background().withTimeout(limit), r, [&](std::string_view b) {
    buf.append(b);
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      out.push_back(Json::parse(buf.substr(0, nl)));
      buf.erase(0, nl + 1);
    }
    // Returning false ends the stream. The count is checked once per chunk, so a chunk with
    // several lines can give more than stopAfter events.
    return out.size() < stopAfter;
  });
  (void)resp;
  return out;
}

TEST_F(ServerTest, WatchFaults) {
  api->goneOnNextWatch();
  // The expired version arrives as an ERROR event inside the stream. Up to five events are
  // allowed, so getting just one shows that nothing follows it.
  auto gone = watchLines(*admin, req("GET", "/api/v1/pods", {{"watch", "true"}, {"resourceVersion", "5"}}), 5);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]["type"], "ERROR");
  EXPECT_EQ(gone[0]["object"]["code"], 410);
  EXPECT_EQ(gone[0]["object"]["reason"], "Expired");

  // Taken before the writer starts, so the new pod is newer than this version whether the watch or
  // the create gets there first.
  std::string rv = api->cluster().resourceVersion();
  std::thread writer([&] {
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(api->cluster().create(kPods, "default", pod("w")).ok());
  });
  auto events = watchLines(*admin, req("GET", "/api/v1/namespaces/default/pods", {{"watch", "1"}, {"resourceVersion", rv}}), 1);
  // Joined before the ASSERT below, which may return early; destroying a thread that is still
  // joinable would terminate the program.
  writer.join();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "ADDED");
  EXPECT_EQ(events[0]["object"]["kind"], "Pod");

  // closeStreams ends an open watch at once. The watch above may still count as open
  // until the server notices its reader left, so the closer keeps closing until the
  // new one has ended.
  std::atomic<bool> ended{false};
  std::thread closer([&] {
    // At most 500 rounds of 10 ms, about 5 seconds, so the thread finishes even if the watch never
    // ends.
    for (int i = 0; i < 500 && !ended; ++i) {
      if (api->openStreams() > 0) api->closeStreams();
      std::this_thread::sleep_for(10ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  // Starts at the current version with nothing being written, so no events are due, and a limit of
  // 100 keeps the reader from stopping by itself.
  auto none = watchLines(*admin, req("GET", "/api/v1/pods", {{"watch", "true"}, {"resourceVersion", api->cluster().resourceVersion()}}), 100);
  ended = true;
  closer.join();
  EXPECT_TRUE(none.empty());
  // watchLines would give up after 10 seconds, so ending within 5 shows that closeStreams ended
  // the watch and not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Bookmarks when asked for.
  FakeApiServer::Options fast;
  // Short enough for a bookmark to arrive well inside the 10-second watch limit. Options are
  // passed to start(), so this needs a second server, and with it a client and request built by
  // hand, because client() and req() use the first one.
  fast.clusterOptions.bookmarkInterval = 100ms;
  auto api2 = *FakeApiServer::start(fast);
  http::ClientConfig cfg;
  cfg.tls.caPem = api2->ca().certPem;
  auto cert = *api2->issueClientCert("admin");
  cfg.tls.certPem = cert.certPem;
  cfg.tls.keyPem = cert.keyPem;
  auto c2 = *http::Client::create(cfg);
  http::Request r2;
  r2.url = *http::Url::parse(api2->url());
  r2.path = "/api/v1/pods";
  r2.query = {{"watch", "true"}, {"allowWatchBookmarks", "true"}, {"resourceVersion", api2->cluster().resourceVersion()}};
  auto bm = watchLines(*c2, r2, 1);
  ASSERT_EQ(bm.size(), 1u);
  EXPECT_EQ(bm[0]["type"], "BOOKMARK");
  // Nothing was written since the watch began, so the bookmark must carry the cluster's current
  // version.
  EXPECT_EQ(bm[0]["object"]["metadata"]["resourceVersion"], api2->cluster().resourceVersion());
}

TEST_F(ServerTest, RequestFaults) {
  // The count is used up by requests: two get 503, the third is served normally.
  api->failNext(2, 503);
  EXPECT_EQ(get("/version").status, 503);
  EXPECT_EQ(get("/version").status, 503);
  EXPECT_EQ(get("/version").status, 200);

  api->delayNext(1, 2s);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/version").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
  t0 = std::chrono::steady_clock::now();
  get("/version");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);  // only the first was held

  // Written as resource, dot, group. The refusal applies even to admin, and the verb in the
  // message is "list" because the GET names no single object.
  api->forbid("deployments.apps");
  auto f = get("/apis/apps/v1/namespaces/default/deployments");
  EXPECT_EQ(f.status, 403);
  EXPECT_EQ(Json::parse(f.body)["message"],
            "deployments.apps is forbidden: User \"admin\" cannot list resource \"deployments\" in API group \"apps\" in the namespace \"default\"");
  EXPECT_EQ(get("/api/v1/namespaces/default/pods").status, 200);

  ASSERT_TRUE(api->cluster().create(kPods, "default", pod("victim")).ok());
  api->refuseEvictions(true);
  std::string ev = R"({"apiVersion":"policy/v1","kind":"Eviction","metadata":{"name":"victim","namespace":"default"}})";
  // The refused eviction must leave the pod in place, since the same request has to succeed once
  // refusal is switched off.
  auto refused = send(*admin, req("POST", "/api/v1/namespaces/default/pods/victim/eviction", {}, ev));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(Json::parse(refused.body)["reason"], "TooManyRequests");
  api->refuseEvictions(false);
  EXPECT_EQ(send(*admin, req("POST", "/api/v1/namespaces/default/pods/victim/eviction", {}, ev)).status, 201);

  ASSERT_TRUE(api->refuseConnections(true).ok());
  // A transport error is the expected result here, so send() can't be used.
  auto down = admin->send(CallContext::background().withTimeout(5s), req("GET", "/version"));
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.error().text().find("connection refused"), std::string::npos) << down.error().text();
  ASSERT_TRUE(api->refuseConnections(false).ok());
  EXPECT_EQ(get("/version").status, 200);
}

TEST(PodGeneratorTest, RealisticPodsLoadQuickly) {
  auto pods = generatePods(3000, 10);
  ASSERT_EQ(pods.size(), 3000u);
  size_t total = 0;
  std::set<std::string> keys;
  for (const auto& p : pods) {
    total += p.size();
    auto j = Json::parse(p);
    // Kubernetes names need to be unique only within a namespace, so the key joins both.
    keys.insert(j["metadata"]["namespace"].get<std::string>() + "/" + j["metadata"]["name"].get<std::string>());
    EXPECT_FALSE(j.contains("kind"));
  }
  EXPECT_EQ(keys.size(), pods.size());  // names are unique
  double avg = static_cast<double>(total) / static_cast<double>(pods.size());
  EXPECT_GT(avg, 4000);
  EXPECT_LT(avg, 4700);
  auto j = Json::parse(pods[7]);
  EXPECT_EQ(j["metadata"]["managedFields"].size(), 2u);
  EXPECT_EQ(j["metadata"]["ownerReferences"][0]["kind"], "ReplicaSet");

  kube::MemoryCluster c;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(loadPods(c, 10000, 10).ok());
  // Taken right after the load, so counting and listing aren't part of the time. It is only
  // printed, so a slow machine doesn't fail the test.
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(c.count(kPods), 10000u);
  auto list = c.list(kPods, "");
  ASSERT_TRUE(list.ok());
  size_t bytes = list->text().size();
  EXPECT_GT(bytes, 40u << 20);  // 30,000 of them make the 128 MB list
  // Spread over 10,000 pods, the two bounds allow about 4,194 to 4,928 bytes each, list wrapping
  // included.
  EXPECT_LT(bytes, 47u << 20);
  // Namespace and field selector apply together, leaving 40 pods. A change in how the generator
  // spreads pods over namespaces or nodes would change this number.
  EXPECT_EQ(c.list(kPods, "bench-3", {.fieldSelector = "spec.nodeName=node-3"})->items.size(), 40u);
  std::printf("10000 pods: %zu bytes listed, loaded in %lld ms\n", bytes,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
}  // namespace tw::fakeapi
