/*
 * Runs the REST client against a scripted HTTP server and checks both directions: what the client
 * puts on the wire, and what it makes of the answers. A test sets a route if it needs a special
 * answer, builds a client with clientFor, makes its calls and then looks at the recorded requests
 * or the results. Tests that set no route rely on the server's default answer being a success.
 * Routes run beside the test body, so what they or a watch callback change is atomic, or read only
 * once the stream has ended.
 */
#include "platform/kube/rest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "platform/kube/internal/testserver.h"
#include "testing/eventually.h"

namespace tw::kube {
namespace {

using namespace std::chrono_literals;
using testing::reply;
using testing::ScriptedServer;

// The core group is the empty string, which puts the resource under /api/v1 and not under /apis.
const GVR kPods{"", "v1", "pods"};

// Drops the value of a result and keeps the error, so that calls with different result types fit
// the one std::function<Status()> of a case table.
template <typename T>
Status st(const Result<T>& r) {
  return r.ok() ? Ok() : Status(r.error());
}
// A named group, so its paths start with /apis/apps/v1. Together with kPods it covers both path
// forms.
const GVR kDeploy{"apps", "v1", "deployments"};

// Points a copy of the config at the server, whatever host it held, so a test can go on using its
// own cfg. A failed create is recorded as a test failure and gives null.
std::shared_ptr<RestClient> clientFor(const ScriptedServer& s, RestConfig cfg = {}) {
  cfg.host = s.url();
  auto c = RestClient::create(cfg);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // one. The conditional keeps error() from being read on a good result.
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text());
  return c.ok() ? *c : nullptr;
}

// Gives each call a directory of its own, so run counters and token files of different tests can't
// mix. mkdtemp writes the name over the X's, which is why the template is a local array and not a
// pointer to a literal.
std::string tempDir() {
  char t[] = "/tmp/tw-kube-test-XXXXXX";
  return mkdtemp(t);
}

TEST(RestClient, RequestsGoOnTheWireAsTheAPIExpects) {
  ScriptedServer s;
  RestConfig cfg;
  cfg.bearerToken = "tok-1";
  auto c = clientFor(s, cfg);
  // The manager set on the context shows up as the fieldManager query of create, update and patch.
  // The targets below also fix where it must be left out: get, delete and evict.
  auto ctx = CallContext::background().withFieldManager("tarnwick-test");
  // One call and the request it must produce. An empty contentType means the header isn't looked
  // at, and a null check means there is nothing to say about the body.
  struct Case {
    const char* what;
    std::function<Status()> run;
    const char* method;
    const char* target;
    const char* contentType;
    std::function<void(const testing::Recorded&)> check;
  };
  // update takes no name argument, so the "web" at the end of its target can only come from
  // metadata.name here.
  Json obj = {{"apiVersion", "apps/v1"}, {"kind", "Deployment"},
              {"metadata", {{"name", "web"}, {"namespace", "prod"}}}};
  // The lambdas hold c, ctx and obj by reference, so those have to outlive the loop that runs the
  // cases.
  std::vector<Case> cases = {
      {"get", [&] { return st(c->get(ctx, kPods, "default", "p1")); }, "GET",
       "/api/v1/namespaces/default/pods/p1", "", nullptr},
      {"get scale", [&] { return st(getScale(*c, ctx, kDeploy, "prod", "web")); },
       "GET", "/apis/apps/v1/namespaces/prod/deployments/web/scale", "", nullptr},
      {"create", [&] { return st(c->create(ctx, kDeploy, "prod", obj)); }, "POST",
       "/apis/apps/v1/namespaces/prod/deployments?fieldManager=tarnwick-test", "application/json",
       [](const testing::Recorded& r) { EXPECT_NE(r.body.find("\"name\":\"web\""), std::string::npos); }},
      {"update", [&] { return st(c->update(ctx, kDeploy, "prod", obj)); }, "PUT",
       "/apis/apps/v1/namespaces/prod/deployments/web?fieldManager=tarnwick-test", "application/json", nullptr},
      {"status", [&] { return st(updateStatus(*c, ctx, kDeploy, "prod", obj)); }, "PUT",
       "/apis/apps/v1/namespaces/prod/deployments/web/status?fieldManager=tarnwick-test", "application/json", nullptr},
      {"merge patch",
       [&] { return st(c->mergePatch(ctx, kDeploy, "prod", "web", R"({"spec":{"paused":true}})")); },
       "PATCH", "/apis/apps/v1/namespaces/prod/deployments/web?fieldManager=tarnwick-test",
       "application/merge-patch+json",
       [](const testing::Recorded& r) { EXPECT_EQ(r.body, R"({"spec":{"paused":true}})"); }},
      {"scale", [&] { return st(setScale(*c, ctx, kDeploy, "prod", "web", 3)); }, "PATCH",
       "/apis/apps/v1/namespaces/prod/deployments/web/scale?fieldManager=tarnwick-test",
       "application/merge-patch+json",
       [](const testing::Recorded& r) { EXPECT_EQ(r.body, R"({"spec":{"replicas":3}})"); }},
      {"apply",
       [&] {
         ApplyOptions o;
         // The option goes before the context's manager: the target expects fieldManager=mgr, not
         // tarnwick-test.
         o.fieldManager = "mgr";
         o.force = true;
         return st(c->apply(ctx, kDeploy, "prod", "web", "kind: Deployment\n", o));
       },
       "PATCH", "/apis/apps/v1/namespaces/prod/deployments/web?fieldManager=mgr&force=true",
       "application/apply-patch+yaml",
       [](const testing::Recorded& r) { EXPECT_EQ(r.body, "kind: Deployment\n"); }},
      {"delete",
       [&] {
         // Delete options travel in a JSON body, so the target below has no query at all.
         DeleteOptions o;
         o.propagationPolicy = "Foreground";
         // Zero is a value to send, not the same as unset. The body check below fails if the
         // client drops it as a default.
         o.gracePeriodSeconds = 0;
         return c->remove(ctx, kDeploy, "prod", "web", o);
       },
       "DELETE", "/apis/apps/v1/namespaces/prod/deployments/web", "application/json",
       [](const testing::Recorded& r) {
         // The check is a lambda without a result, so ASSERT can be used, but it leaves only the
         // lambda; the loop goes on to the next case.
         auto j = parseJson(r.body);
         ASSERT_TRUE(j.ok());
         EXPECT_EQ((*j)["propagationPolicy"], "Foreground");
         EXPECT_EQ((*j)["gracePeriodSeconds"], 0);
         EXPECT_EQ((*j)["kind"], "DeleteOptions");
       }},
      {"evict", [&] { return c->evict(ctx, "default", "p1"); }, "POST",
       "/api/v1/namespaces/default/pods/p1/eviction", "application/json",
       [](const testing::Recorded& r) {
         // The eviction body names the pod and namespace again, next to the path that already
         // holds them, and carries its own apiVersion, policy/v1, though it is posted under
         // /api/v1.
         auto j = parseJson(r.body);
         ASSERT_TRUE(j.ok());
         EXPECT_EQ((*j)["apiVersion"], "policy/v1");
         EXPECT_EQ((*j)["kind"], "Eviction");
         EXPECT_EQ((*j)["metadata"]["name"], "p1");
         EXPECT_EQ((*j)["metadata"]["namespace"], "default");
       }},
      {"cluster-scoped get",
       [&] { return st(c->get(ctx, {"", "v1", "nodes"}, "", "n1")); }, "GET",
       "/api/v1/nodes/n1", "", nullptr},
      {"raw get with repeated keys",
       [&] { return st(c->rawGet(ctx, "/apis/metrics.k8s.io/v1beta1/pods", {{"labelSelector", "a=b"}, {"x", "1"}, {"x", "2"}})); },
       "GET", "/apis/metrics.k8s.io/v1beta1/pods?labelSelector=a%3Db&x=1&x=2", "", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Forgets the earlier requests, so a case isn't judged by the request of the one before it.
    s.clear();
    Status st = tc.run();
    EXPECT_TRUE(st.ok()) << st.error().text();
    auto r = s.last();
    EXPECT_EQ(r.method, tc.method);
    EXPECT_EQ(r.target, tc.target);
    if (*tc.contentType) {
      EXPECT_EQ(r.contentType, tc.contentType);
    }
    EXPECT_EQ(r.authorization, "Bearer tok-1");
    // rfind with start 0 can only match at the front, so this is a "starts with" test that leaves
    // the version open.
    EXPECT_EQ(r.userAgent.rfind("tarnwick/", 0), 0u) << r.userAgent;
    if (tc.check) tc.check(r);
  }
}

// Items in a list answer carry no kind or apiVersion of their own. The client has to fill them in
// from the list, "PodList" giving "Pod", and cut out managedFields on the way.
TEST(RestClient, ListParsesItemsWithKindsAndWithoutManagedFields) {
  ScriptedServer s;
  s.setRoute([](const http::ServerRequest& r, http::ResponseWriter& w) {
    // An empty namespace lists over all of them, so the path has no namespaces part. The "="
    // inside a selector is escaped as %3D, while the one between key and value stays.
    EXPECT_EQ(r.target, "/api/v1/pods?labelSelector=app%3Dweb&fieldSelector=spec.nodeName%3Dn1&limit=10");
    reply(w, 200, R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"77","continue":"c1"},
      "items":[{"metadata":{"name":"a","namespace":"x","uid":"u1","resourceVersion":"5",
        "managedFields":[{"manager":"kubectl","fieldsV1":{"f:spec":{}}}],"labels":{"app":"web"}},"spec":{"nodeName":"n1"}},
       {"metadata":{"name":"b","namespace":"y"}}]})");
  });
  auto c = clientFor(s);
  ListOptions o;
  o.labelSelector = "app=web";
  o.fieldSelector = "spec.nodeName=n1";
  o.limit = 10;
  auto l = c->list(CallContext::background(), kPods, "", o);
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ(l->resourceVersion, "77");
  EXPECT_EQ(l->continueToken, "c1");
  ASSERT_EQ(l->items.size(), 2u);
  EXPECT_EQ(l->items[0].kind(), "Pod");
  EXPECT_EQ(l->items[0].apiVersion(), "v1");
  EXPECT_EQ(l->items[0].name(), "a");
  EXPECT_EQ(l->items[0].uid(), "u1");
  EXPECT_EQ(l->items[0].resourceVersion(), "5");
  // Compares the whole text, so it also fixes the layout: kind and apiVersion come first, the
  // other fields keep the server's order, and no stray comma is left where managedFields was.
  EXPECT_EQ(l->items[0].text(),
            R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"a","namespace":"x","uid":"u1","resourceVersion":"5","labels":{"app":"web"}},"spec":{"nodeName":"n1"}})");
  // The second item has almost no metadata; it must still parse and not take over values from the
  // first.
  EXPECT_EQ(l->items[1].namespace_(), "y");
}

TEST(RestClient, ServerStatusErrorsKeepMessageAndReason) {
  ScriptedServer s;
  struct Case {
    int code;
    std::string body;
    std::function<bool(const Error&)> pred;
    std::string text;
  };
  // The two 409 answers differ only in their reason, so the predicates can't go by the code alone.
  // The last two cases have no Status body: the text is then made from the code, with the plain
  // body added in brackets for the 500 and nothing added for the empty 403.
  std::vector<Case> cases = {
      {404, R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"pods \"p\" not found","reason":"NotFound","code":404})",
       isNotFound, "pods \"p\" not found"},
      {409, R"({"kind":"Status","status":"Failure","message":"pods \"p\" already exists","reason":"AlreadyExists","code":409})",
       isAlreadyExists, "pods \"p\" already exists"},
      {409, R"({"kind":"Status","status":"Failure","message":"the object has been modified","reason":"Conflict","code":409})",
       isConflict, "the object has been modified"},
      {403, R"({"kind":"Status","status":"Failure","message":"pods is forbidden: User \"bob\" cannot list resource \"pods\"","reason":"Forbidden","code":403})",
       isForbidden, "pods is forbidden: User \"bob\" cannot list resource \"pods\""},
      {410, R"J({"kind":"Status","status":"Failure","message":"too old resource version: 1 (5)","reason":"Expired","code":410})J",
       isGone, "too old resource version: 1 (5)"},
      {429, R"({"kind":"Status","status":"Failure","message":"Cannot evict pod as it would violate the pod's disruption budget.","reason":"TooManyRequests","code":429})",
       isTooManyRequests, "Cannot evict pod as it would violate the pod's disruption budget."},
      {500, "upstream broke", [](const Error& e) { return e.code() == 500; },
       "an error on the server has prevented the request from succeeding (upstream broke)"},
      {403, "", isForbidden, "the server does not allow access to the requested resource"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    // The route is replaced before each round's requests, so the reference to tc is used only
    // while that case is the current one.
    s.setRoute([&](const http::ServerRequest&, http::ResponseWriter& w) { reply(w, tc.code, tc.body); });
    auto c = clientFor(s);
    auto r = c->get(CallContext::background(), kPods, "default", "p");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(tc.pred(r.error())) << r.error().reason() << " " << r.error().code();
    EXPECT_EQ(r.error().text(), tc.text);
    // Lists go another way through the client; the same error must come out.
    auto l = c->list(CallContext::background(), kPods, "default");
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().text(), tc.text);
  }
}

TEST(RestClient, HostileNamesAreRefusedBeforeAnythingIsSent) {
  ScriptedServer s;
  auto c = clientFor(s);
  auto ctx = CallContext::background();
  // The NUL case needs the explicit length 3, or the string would end after "a". "x%2fy" is there
  // because an escaped slash must be refused as well as a plain one.
  for (std::string bad : std::vector<std::string>{"", ".", "..", "a/b", "../etc", "a\nb", "a\rb", std::string("a\0b", 3), "x%2fy"}) {
    SCOPED_TRACE(quote(bad));
    EXPECT_FALSE(c->get(ctx, kPods, "default", bad).ok());
    EXPECT_FALSE(c->remove(ctx, kPods, "default", bad).ok());
    // An empty namespace is valid for a list, where it means all namespaces, so only the other bad
    // values are tried.
    if (!bad.empty()) {
      EXPECT_FALSE(c->list(ctx, kPods, bad).ok());
    }
    EXPECT_FALSE(c->logs(ctx, "default", bad).ok());
    // The resource of the GVR becomes a path segment too, so it gets the same check as a name.
    EXPECT_FALSE(c->get(ctx, {"", "v1", bad}, "default", "x").ok());
  }
  // Covers relative paths, a second host, header breaks, blanks, query, fragment and backslash.
  // Dot segments are refused in the middle of a path as well as at its start.
  for (std::string bad : {"", "api", "//evil.example/api", "http://evil.example/api", "/a\r\nHost: x",
                          "/a b", "/api?x=1", "/api#f", "/../etc/passwd", "/api/./v1", "/a\\b"}) {
    SCOPED_TRACE(quote(bad));
    EXPECT_FALSE(c->rawGet(ctx, bad).ok());
  }
  // A line break in a query value is refused, not escaped, although the path itself is fine.
  EXPECT_FALSE(c->rawGet(ctx, "/api", {{"a", "b\r\nc"}}).ok());
  // Nothing may have reached the server up to here. The good path that follows shows that the
  // server does record requests, so the empty list means something.
  EXPECT_TRUE(s.requests().empty());
  EXPECT_TRUE(c->rawGet(ctx, "/apis/apps/v1").ok());
  EXPECT_EQ(s.requests().size(), 1u);
}

TEST(RestClient, WatchDeliversEventsInOrderAndStopsAtOnce) {
  ScriptedServer s;
  // Set in the server's handler and read by the test body, hence atomic.
  std::atomic<bool> handlerDone{false};
  s.setRoute([&](const http::ServerRequest& r, http::ResponseWriter& w) {
    // The options set only the resource version, so asking for bookmarks is what the client does
    // by default.
    EXPECT_EQ(r.target, "/api/v1/namespaces/ns/pods?watch=true&resourceVersion=10&allowWatchBookmarks=true");
    w.setStatus(200);
    w.setHeader("Content-Type", "application/json");
    w.write(R"({"type":"ADDED","object":{"kind":"Pod","apiVersion":"v1","metadata":{"name":"a","resourceVersion":"11","managedFields":[{}]}}})" "\n");
    w.flush();
    std::this_thread::sleep_for(50ms);
    // An event split across writes.
    w.write(R"({"type":"BOOKMARK","object":{"kind":"Pod","apiVersion":"v1",)");
    // Sends half an event and pauses, so the client is likely to read it alone. It must keep the
    // piece until the newline that ends the event arrives.
    w.flush();
    std::this_thread::sleep_for(20ms);
    // One write holds the end of the bookmark and a whole further event, so a single read may have
    // to finish one event and start the next.
    w.write(R"("metadata":{"resourceVersion":"12"}}})" "\n" R"({"type":"MODIFIED","object":{"kind":"Pod","metadata":{"name":"a","resourceVersion":"13"}}})" "\n");
    w.write(R"J({"type":"ERROR","object":{"kind":"Status","apiVersion":"v1","status":"Failure","message":"too old resource version: 10 (12)","reason":"Expired","code":410}})J" "\n");
    w.flush();
    while (!w.clientGone()) std::this_thread::sleep_for(5ms);
    // Reached only when the client has closed the connection, so the flag shows that stop() really
    // hung up.
    handlerDone = true;
  });
  auto c = clientFor(s);
  auto ctx = CallContext::background();
  WatchOptions o;
  o.resourceVersion = "10";
  auto w = c->watch(ctx, kPods, "ns", o);
  ASSERT_TRUE(w.ok()) << w.error().text();
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto ev = (*w)->next(ctx.withTimeout(5s));
    ASSERT_TRUE(ev.has_value()) << i;
    // An ERROR event carries a Status and no resource version, which is why the last expected
    // entry is just "ERROR:".
    seen.push_back(std::string(watchEventTypeName(ev->type)) + ":" + ev->object.resourceVersion());
    if (ev->type == WatchEventType::Added) {
      EXPECT_EQ(ev->object.text().find("managedFields"), std::string::npos);
    }
    // The server's error arrives as an ordinary event with its error field filled; the stream
    // doesn't end in its place.
    if (ev->type == WatchEventType::Error) {
      EXPECT_TRUE(isGone(ev->error));
      EXPECT_EQ(ev->error.text(), "too old resource version: 10 (12)");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"ADDED:11", "BOOKMARK:12", "MODIFIED:13", "ERROR:"}));
  auto t0 = std::chrono::steady_clock::now();
  (*w)->stop();
  // After stop() the reader gets the end and not a wait, and err() stays ok, because stopping by
  // the caller is no failure.
  EXPECT_FALSE((*w)->next(ctx).has_value());
  EXPECT_TRUE((*w)->err().ok());
  // The handler looks for the closed connection every 5 ms, so the flag can come a little after
  // stop() returns.
  eventually([&] { return handlerDone.load(); });
  EXPECT_TRUE(handlerDone);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(RestClient, WatchEventsCanGoToACallbackOnTheStreamsThread) {
  ScriptedServer s;
  s.setRoute([&](const http::ServerRequest&, http::ResponseWriter& w) {
    w.setStatus(200);
    // At 5 ms an event the 50 events last at least 250 ms, longer than either part below needs to
    // end its stream.
    for (int i = 1; i <= 50 && !w.clientGone(); ++i) {
      w.write(R"({"type":"MODIFIED","object":{"kind":"Pod","metadata":{"name":"a","resourceVersion":")" +
              std::to_string(i) + R"(","managedFields":[{}]}}})" "\n");
      w.flush();
      std::this_thread::sleep_for(5ms);
    }
    while (!w.clientGone()) std::this_thread::sleep_for(5ms);
  });
  auto c = clientFor(s);
  auto ctx = CallContext::background();
  // Returning false ends the stream; the reader only sees the end.
  {
    // Filled by the callback without a lock. That works because the test reads it only after
    // next() has reported the end.
    std::vector<std::string> seen;
    WatchOptions o;
    o.onEvent = [&](WatchEvent& ev) {
      EXPECT_EQ(ev.object.text().find("managedFields"), std::string::npos);
      seen.push_back(ev.object.resourceVersion());
      // True for sizes 1 and 2, false at 3: the third event is still delivered, and the stream
      // ends right after it.
      return seen.size() < 3;
    };
    auto w = c->watch(ctx, kPods, "ns", o);
    ASSERT_TRUE(w.ok()) << w.error().text();
    // With a callback set, next() hands out no events; it waits and returns empty when the stream
    // ends. Ending it from the callback leaves err() ok.
    EXPECT_FALSE((*w)->next(ctx.withTimeout(5s)).has_value());
    EXPECT_TRUE((*w)->err().ok());
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
  }
  // stop() waits for a delivery under way, and none comes after it.
  {
    // Declared before the stream, so they are destroyed after it and a late callback could still
    // use them. inside counts callbacks under way, after those that began once stop() had
    // returned.
    std::atomic<int> inside{0}, after{0};
    std::atomic<bool> stopped{false};
    WatchOptions o;
    o.onEvent = [&](WatchEvent&) {
      if (stopped) after++;
      inside++;
      std::this_thread::sleep_for(30ms);
      inside--;
      return true;
    };
    auto w = c->watch(ctx, kPods, "ns", o);
    ASSERT_TRUE(w.ok()) << w.error().text();
    // Each callback takes 30 ms, so 40 ms in, a second one is likely to be running when stop() is
    // called.
    std::this_thread::sleep_for(40ms);
    (*w)->stop();
    // Set only after stop() has returned; set earlier, it would count the delivery that stop() is
    // allowed to wait for.
    stopped = true;
    EXPECT_EQ(inside.load(), 0);
    // Twice the length of a callback, time enough for a late delivery to show up in after.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(after.load(), 0);
  }
}

TEST(RestClient, WatchStormsArriveWholeInOrderAndWithoutDelay) {
  // A burst that is already waiting is read at full speed; a steady storm is read in
  // gathered pieces; either way every event comes, in order.
  ScriptedServer s;
  s.setRoute([&](const http::ServerRequest&, http::ResponseWriter& w) {
    w.setStatus(200);
    auto event = [&](int i) {
      w.write(R"({"type":"MODIFIED","object":{"kind":"Pod","metadata":{"name":"a","resourceVersion":")" +
              std::to_string(i) + R"("}}})" "\n");
      w.flush();
    };
    // The burst: 3000 events with no pause, each flushed by itself, so many can be waiting when
    // the client reads.
    for (int i = 1; i <= 3000; ++i) event(i);
    // The steady part: 300 events at least 1 ms apart, numbered on from the burst so that one
    // sequence covers both.
    for (int i = 3001; i <= 3300; ++i) {
      std::this_thread::sleep_for(1ms);
      event(i);
    }
    while (!w.clientGone()) std::this_thread::sleep_for(5ms);
  });
  auto c = clientFor(s);
  auto ctx = CallContext::background();
  std::vector<int> seen;
  std::atomic<bool> all{false};
  WatchOptions o;
  o.onEvent = [&](WatchEvent& ev) {
    seen.push_back(std::stoi(ev.object.resourceVersion()));
    if (seen.size() == 3300) all = true;
    // Stays true up to 3299 events and turns false at 3300, which ends the stream and lets the
    // next() below return.
    return seen.size() < 3300;
  };
  auto t0 = std::chrono::steady_clock::now();
  auto w = c->watch(ctx, kPods, "ns", o);
  ASSERT_TRUE(w.ok()) << w.error().text();
  // Blocks until the callback has ended the stream. The 30 s only keep a lost event from hanging
  // the test.
  EXPECT_FALSE((*w)->next(ctx.withTimeout(30s)).has_value());
  EXPECT_TRUE(all);
  // 3000 pauses of 10 ms would take 30 s; the 300 paced events alone take 0.3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  ASSERT_EQ(seen.size(), 3300u);
  // ASSERT stops at the first gap or swap; EXPECT would report every number after it as well.
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], int(i + 1));
}

TEST(RestClient, WatchThatCannotOpenFailsAtOnce) {
  ScriptedServer s;
  s.setRoute([](const http::ServerRequest&, http::ResponseWriter& w) {
    reply(w, 403, R"({"kind":"Status","status":"Failure","message":"pods is forbidden","reason":"Forbidden","code":403})");
  });
  auto c = clientFor(s);
  // The refusal comes at once, so watch() itself returns the error and there is no stream to ask.
  auto w = c->watch(CallContext::background(), kPods, "ns");
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(isForbidden(w.error()));
  // A closed port: the transport's own text.
  RestConfig cfg;
  cfg.host = "http://127.0.0.1:1";
  auto dead = RestClient::create(cfg);
  // Creating the client opens no connection, so a dead address shows only at the first call.
  ASSERT_TRUE(dead.ok());
  auto w2 = (*dead)->watch(CallContext::background(), kPods, "ns");
  ASSERT_FALSE(w2.ok());
  EXPECT_NE(w2.error().text().find("connection refused"), std::string::npos) << w2.error().text();
}

TEST(RestClient, ARefusalAfterTheWatchCountsAsOpenEndsItWithTheStatus) {
  struct Case {
    int code;
    const char* reason;
    std::function<bool(const Error&)> is;
  };
  // The 401 case has no exec plugin to run again, so it ends the watch like the other codes.
  for (const auto& tc : std::vector<Case>{{410, "Expired", isGone},
                                          {500, "InternalError", [](const Error& e) { return e.code() == 500; }},
                                          {401, "Unauthorized", isUnauthorized}}) {
    SCOPED_TRACE(tc.code);
    ScriptedServer s;
    s.setRoute([&](const http::ServerRequest&, http::ResponseWriter& w) {
      std::this_thread::sleep_for(600ms);  // longer than the client waits for a quiet watch
      reply(w, tc.code, R"({"kind":"Status","status":"Failure","message":"refused late","reason":")" +
                            std::string(tc.reason) + R"(","code":)" + std::to_string(tc.code) + "}");
    });
    auto c = clientFor(s);
    auto ctx = CallContext::background();
    auto w = c->watch(ctx, kPods, "ns");
    // watch() has returned before the server's status is known. From here a refusal can reach the
    // caller only through the end of the stream and err().
    ASSERT_TRUE(w.ok()) << "a quiet watch counts as open";
    EXPECT_FALSE((*w)->next(ctx.withTimeout(5s)).has_value());
    // The late answer must keep code, reason and message, just as if the watch had failed to open.
    Status end = (*w)->err();
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(tc.is(end.error())) << end.error().text();
    EXPECT_EQ(end.error().code(), tc.code);
    EXPECT_EQ(end.error().text(), "refused late");
  }
}

TEST(RestClient, WatchEventsOfUnknownTypesArePassedOver) {
  ScriptedServer s;
  s.setRoute([&](const http::ServerRequest&, http::ResponseWriter& w) {
    w.setStatus(200);
    // Both events go out in one write, the unknown one first. The first next() must return the
    // ADDED event, with no empty event and no error for the one passed over.
    w.write(R"({"type":"NOPE","object":{"kind":"Pod","metadata":{"name":"x"}}})" "\n"
            R"({"type":"ADDED","object":{"kind":"Pod","metadata":{"name":"a","resourceVersion":"2"}}})" "\n");
    w.flush();
    while (!w.clientGone()) std::this_thread::sleep_for(5ms);
  });
  auto c = clientFor(s);
  auto ctx = CallContext::background();
  auto w = c->watch(ctx, kPods, "ns");
  ASSERT_TRUE(w.ok()) << w.error().text();
  auto ev = (*w)->next(ctx.withTimeout(5s));
  ASSERT_TRUE(ev.has_value()) << ((*w)->err().ok() ? "" : (*w)->err().error().text());
  EXPECT_EQ(ev->type, WatchEventType::Added);
  EXPECT_EQ(ev->object.name(), "a");
  EXPECT_TRUE((*w)->err().ok());
}

TEST(RestClient, LogsStreamBytesAndCancellationEndsThemQuickly) {
  ScriptedServer s;
  s.setRoute([](const http::ServerRequest& r, http::ResponseWriter& w) {
    EXPECT_EQ(r.target, "/api/v1/namespaces/ns/pods/p/log?container=c&follow=true&tailLines=5");
    w.setStatus(200);
    w.setHeader("Content-Type", "text/plain");
    w.write("line 1\n");
    w.flush();
    w.write("line 2\n");
    w.flush();
    while (!w.clientGone()) std::this_thread::sleep_for(5ms);
  });
  auto c = clientFor(s);
  auto ctx = CallContext::background().withCancel();
  LogOptions o;
  o.container = "c";
  o.follow = true;
  o.tailLines = 5;
  // The stream is opened with the context that is cancelled later, which ties its life to that
  // context.
  auto st = c->logs(ctx, "ns", "p", o);
  ASSERT_TRUE(st.ok()) << st.error().text();
  std::string got;
  // The server's writes may arrive joined or split, so the loop gathers bytes, not chunks: two
  // lines of 7 bytes make 14.
  while (got.size() < 14) {
    auto chunk = (*st)->next(ctx.withTimeout(5s));
    ASSERT_TRUE(chunk.has_value());
    got += *chunk;
  }
  EXPECT_EQ(got, "line 1\nline 2\n");
  auto t0 = std::chrono::steady_clock::now();
  ctx.cancel();
  // Reads with a fresh context that is never cancelled, so the end can come only from the context
  // the stream was opened with.
  EXPECT_FALSE((*st)->next(CallContext::background()).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // a followed log never ends by itself
}

TEST(RestClient, CancellingARequestAbortsItAtOnce) {
  ScriptedServer s;
  s.setRoute([](const http::ServerRequest&, http::ResponseWriter& w) {
    // Holds the answer back until the client hangs up, so a get() that returns early was ended by
    // the cancellation.
    eventually([&] { return w.clientGone(); });
    reply(w, 200, "{}");
  });
  auto c = clientFor(s);
  auto ctx = CallContext::background().withCancel();
  // get() blocks this thread, so the cancel has to come from another one. The 100 ms give the
  // request time to be under way.
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = c->get(ctx, kPods, "ns", "p");
  // Joined before the first ASSERT: leaving the test with a thread still joinable would end the
  // whole program.
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("context canceled"), std::string::npos) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // the server answers after 5 s
}

TEST(RestClient, RateLimitAllowsBurstThenPaces) {
  ScriptedServer s;
  RestConfig cfg;
  // Slow enough that three paced calls (1 s) can't pass for a burst on a loaded machine.
  cfg.qps = 2;
  cfg.burst = 3;
  auto c = clientFor(s, cfg);
  auto ctx = CallContext::background();
  auto t0 = std::chrono::steady_clock::now();
  // Three calls use up the burst of 3, so none of them should wait.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->serverVersion(ctx).ok());
  auto burst = std::chrono::steady_clock::now() - t0;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c->serverVersion(ctx).ok());
  auto all = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(burst, 900ms);
  // Seven calls less the burst of three leave four waits of 0.5 s, about 2 s counted from t0. The
  // bound is 1.8 s to leave some slack.
  EXPECT_GE(all, 1800ms);  // four more at 2 per second
}

TEST(RestClient, BasicAuthAndImpersonationHeaders) {
  ScriptedServer s;
  RestConfig cfg;
  cfg.username = "ann";
  // The colon in the password is deliberate: user and password are joined as "ann:pw:1", and only
  // the first colon divides them.
  cfg.password = "pw:1";
  cfg.impersonate.user = "system:serviceaccount:ns:sa";
  cfg.impersonate.uid = "u-1";
  cfg.impersonate.groups = {"g1", "g2"};
  // The key becomes part of a header name, where "/" isn't allowed, so it is expected as %2F.
  cfg.impersonate.extra["scopes.example/x"] = {"a", "b"};
  auto c = clientFor(s, cfg);
  ASSERT_TRUE(c->serverVersion(CallContext::background()).ok());
  auto r = s.last();
  EXPECT_EQ(r.authorization, "Basic " + base64Encode("ann:pw:1"));
  EXPECT_EQ(r.header("Impersonate-User"), "system:serviceaccount:ns:sa");
  EXPECT_EQ(r.header("Impersonate-Uid"), "u-1");
  std::vector<std::string> groups, extra;
  // Groups and extra values go out as one header per value, so the test walks all headers and
  // gathers the repeats. The order of the values has to be kept.
  for (const auto& [k, v] : r.headers) {
    if (k == "Impersonate-Group") groups.push_back(v);
    if (k.rfind("Impersonate-Extra-", 0) == 0) extra.push_back(k + "=" + v);
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(extra, (std::vector<std::string>{"Impersonate-Extra-scopes.example%2Fx=a",
                                             "Impersonate-Extra-scopes.example%2Fx=b"}));
}

TEST(RestClient, ExecPluginRunsAtRequestTimeIsCachedAndRunsAgainAfter401) {
  std::string dir = tempDir();
  std::string script = dir + "/plugin.sh";
  std::string counter = dir + "/runs";
  // Each run adds a line to the counter and then counts the lines, so run n prints the token
  // exec-n. The line on stderr must not get into the JSON read from stdout. $n is unquoted so that
  // the shell drops the blanks some versions of wc print. The temporary stream closes at the end
  // of the statement, so the script is complete before it is run.
  std::ofstream(script) << "#!/bin/sh\n"
                           "echo run >> " << counter << "\n"
                           "echo \"$KUBERNETES_EXEC_INFO\" > " << dir << "/info\n"
                           "echo 'noise on stderr' >&2\n"
                           "n=$(wc -l < " << counter << ")\n"
                           "printf '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\",\"status\":{\"token\":\"exec-%s\"}}' $n\n";
  chmod(script.c_str(), 0700);
  ScriptedServer s;
  // Goes up only for requests with the token exec-1, as the test on the token comes first in the
  // condition. Requests 1 and 2 pass, the third gets the 401, and its retry with exec-2 isn't
  // counted.
  std::atomic<int> seen{0};
  s.setRoute([&](const http::ServerRequest& r, http::ResponseWriter& w) {
    // The first token stops working after two requests.
    if (r.header("Authorization").value_or("") == "Bearer exec-1" && ++seen > 2) {
      reply(w, 401, R"({"kind":"Status","status":"Failure","message":"Unauthorized","reason":"Unauthorized","code":401})");
      return;
    }
    reply(w, 200, R"({"gitVersion":"v1.31.0"})");
  });
  RestConfig cfg;
  ExecConfig e;
  e.command = script;
  e.apiVersion = "client.authentication.k8s.io/v1";
  e.provideClusterInfo = true;
  e.cluster = {{"server", "https://example"}};
  cfg.exec = e;
  auto c = clientFor(s, cfg);
  EXPECT_FALSE(fileExists(counter));  // nothing runs when the client is made
  auto ctx = CallContext::background();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(c->serverVersion(ctx).ok());
  // Both requests used the first token, so the plugin's answer was kept between them.
  EXPECT_EQ(s.last().authorization, "Bearer exec-1");
  ASSERT_TRUE(c->serverVersion(ctx).ok());  // 401, plugin again, retried
  EXPECT_EQ(s.last().authorization, "Bearer exec-2");
  auto runs = readFile(counter);
  ASSERT_TRUE(runs.ok());
  // Exactly two runs: one for the first request and one after the 401. A third would mean that the
  // token wasn't cached.
  EXPECT_EQ(*runs, "run\nrun\n");
  // The script overwrites this file on each run, so it holds what the plugin was told the last
  // time.
  auto info = readFile(dir + "/info");
  ASSERT_TRUE(info.ok());
  auto j = parseJson(*info);
  ASSERT_TRUE(j.ok()) << *info;
  EXPECT_EQ((*j)["kind"], "ExecCredential");
  EXPECT_EQ((*j)["spec"]["interactive"], false);
  EXPECT_EQ((*j)["spec"]["cluster"]["server"], "https://example");

  // A plugin that is not installed.
  e.command = "tarnwick-no-such-plugin";
  // cfg.exec holds a copy of e, so the changed command has to be assigned again.
  cfg.exec = e;
  auto missing = clientFor(s, cfg);
  // The client is made without complaint; the missing command shows only when a request needs a
  // token.
  auto r = missing->serverVersion(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("executable file not found"), std::string::npos) << r.error().text();
}

TEST(RestClient, TokenFileWinsAndIsReadAtRequestTime) {
  std::string dir = tempDir();
  // The file ends in a newline, as token files often do. It must be trimmed, since a header value
  // can't hold one.
  ASSERT_TRUE(writeFileAtomic(dir + "/token", "from-file\n").ok());
  ScriptedServer s;
  RestConfig cfg;
  // Set next to the token file so that the test can tell which of the two is used.
  cfg.bearerToken = "inline";
  cfg.tokenFile = dir + "/token";
  auto c = clientFor(s, cfg);
  ASSERT_TRUE(c->serverVersion(CallContext::background()).ok());
  EXPECT_EQ(s.last().authorization, "Bearer from-file");
}

TEST(RestClient, DiscoveryAndAccessReview) {
  ScriptedServer s;
  s.setRoute([](const http::ServerRequest& r, http::ResponseWriter& w) {
    if (r.path == "/api") return reply(w, 200, R"({"kind":"APIVersions","versions":["v1"]})");
    if (r.path == "/apis")
      return reply(w, 200, R"({"kind":"APIGroupList","groups":[{"name":"apps","versions":[{"groupVersion":"apps/v1","version":"v1"}],"preferredVersion":{"groupVersion":"apps/v1","version":"v1"}}]})");
    if (r.path == "/apis/apps/v1")
      return reply(w, 200, R"({"kind":"APIResourceList","groupVersion":"apps/v1","resources":[{"name":"deployments","singularName":"deployment","namespaced":true,"kind":"Deployment","verbs":["get","list"],"shortNames":["deploy"]},{"name":"deployments/scale","namespaced":true,"group":"autoscaling","version":"v1","kind":"Scale","verbs":["get"]}]})");
    if (r.path == "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews") {
      // Checks the review on the server's side: the attributes must sit under
      // spec.resourceAttributes, with namespace_ written as "namespace".
      auto j = parseJson(r.body);
      EXPECT_TRUE(j.ok());
      EXPECT_EQ((*j)["spec"]["resourceAttributes"]["verb"], "delete");
      EXPECT_EQ((*j)["spec"]["resourceAttributes"]["namespace"], "prod");
      return reply(w, 201, R"({"kind":"SelfSubjectAccessReview","status":{"allowed":false,"reason":"no rule"}})");
    }
    // Any other path gets a 404, so a call to a wrong address comes back as an error and can't
    // pass unseen.
    reply(w, 404, "");
  });
  auto c = clientFor(s);
  auto ctx = CallContext::background();
  auto gs = c->serverGroups(ctx);
  ASSERT_TRUE(gs.ok()) << gs.error().text();
  // /apis lists only "apps". The second group is the core one, built from the versions in /api and
  // put first with an empty name; its preferred version is plain "v1", without a group prefix.
  ASSERT_EQ(gs->size(), 2u);
  EXPECT_EQ((*gs)[0].name, "");
  EXPECT_EQ((*gs)[0].preferredVersion, "v1");
  EXPECT_EQ((*gs)[1].preferredVersion, "apps/v1");
  auto rs = c->serverResources(ctx, "apps/v1");
  ASSERT_TRUE(rs.ok());
  ASSERT_EQ(rs->resources.size(), 2u);
  EXPECT_EQ(rs->resources[0].shortNames, std::vector<std::string>{"deploy"});
  // A subresource can belong to another group than the list it stands in: deployments/scale names
  // autoscaling itself, and that must not be replaced by "apps".
  EXPECT_EQ(rs->resources[1].group, "autoscaling");
  ResourceAttributes a;
  a.verb = "delete";
  a.namespace_ = "prod";
  a.resource = "pods";
  auto ar = c->selfSubjectAccessReview(ctx, a);
  // A denial is a good answer, not an error: the result is ok, allowed is false and the reason is
  // kept. The 201 status counts as success too.
  ASSERT_TRUE(ar.ok()) << ar.error().text();
  EXPECT_FALSE(ar->allowed);
  EXPECT_EQ(ar->reason, "no rule");
}

}  // namespace
}  // namespace tw::kube
