/*
 * Checks search from its smallest steps up to whole searches. The plain tests feed tables of input
 * through parsing, kind choice, pod reasons, images and matching, and need no server. The
 * SearchClusters tests start three fake API servers, put objects in with create() or pod(), search
 * with run() and count requests with lists(). They share one cache and one manual clock, so an
 * object added after a search stays unseen until the clock has moved far enough for the cached
 * listing to expire.
 */
#include "core/search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "core/clusters_testing.h"
#include "core/kube.h"
#include "platform/kube/memory.h"
#include "platform/kube/memory_client.h"
#include "testing/fakeapi/fakeapi.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using Labels = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

// Returns an empty object after a parse failure, so a table goes on with its other rows. It uses
// EXPECT because gtest's ASSERT macros return without a value and so do not compile in a function
// that returns one.
kube::KubeObject obj(const std::string& json) {
  auto o = kube::KubeObject::parse(json);
  EXPECT_TRUE(o.ok()) << json;
  return o.ok() ? *o : kube::KubeObject();
}

// ---- the query ---------------------------------------------------------------------

TEST(ParseQuery, Table) {
  // Each row spells out every field of parsedQuery, so a term that lands in the right field but
  // also leaks into another one fails too.
  struct Case {
    std::string text;
    Strings words, images, kinds;
    Labels labels;
    std::string ns, node, status;
    bool failing;
  };
  // Prefixes match in any case, but the value of "is:" does not: "is:Failing" sets nothing and is
  // not kept as a word either. A label splits at its first "=", so "App=Web=x" is key "App" with
  // value "Web=x", and "=web", having no key, stays a word. A later "ns:" replaces an earlier one
  // even when empty. An empty "kind:" is recorded as "", while an empty "node:" leaves no trace.
  // An unknown prefix such as "foo:" makes the whole term a word.
  std::vector<Case> cases = {
      {"", {}, {}, {}, {}, "", "", "", false},
      {"  Web   API\t", {"web", "api"}, {}, {}, {}, "", "", "", false},
      {"kind:svc api", {"api"}, {}, {"svc"}, {}, "", "", "", false},
      {"K:Deployment kind:", {}, {}, {"deployment", ""}, {}, "", "", "", false},
      {"app=web", {}, {}, {}, {{"app", "web"}}, "", "", "", false},
      {"label:app=web l:tier", {}, {}, {}, {{"app", "web"}, {"tier", ""}}, "", "", "", false},
      {"Label:App=Web=x", {}, {}, {}, {{"App", "Web=x"}}, "", "", "", false},
      {"=web", {"=web"}, {}, {}, {}, "", "", "", false},
      {"is:failing", {}, {}, {}, {}, "", "", "", true},
      {"IS:failing", {}, {}, {}, {}, "", "", "", true},
      {"is:Failing", {}, {}, {}, {}, "", "", "", false},
      {"is:broken is:nothing", {}, {}, {}, {}, "", "", "", true},
      {"is:crashloop", {}, {}, {}, {}, "", "", "crashloop", false},
      {"is:crashing is:unhealthy", {}, {}, {}, {}, "", "", "crashloop", true},
      {"ns:Shop", {}, {}, {}, {}, "Shop", "", "", false},
      {"ns:a namespace:b", {}, {}, {}, {}, "b", "", "", false},
      {"ns:a ns:", {}, {}, {}, {}, "", "", "", false},
      {"image:NGINX img:redis:7", {}, {"nginx", "redis:7"}, {}, {}, "", "", "", false},
      {"node:Worker-1", {}, {}, {}, {}, "", "worker-1", "", false},
      {"node:", {}, {}, {}, {}, "", "", "", false},
      {"status:Crash", {}, {}, {}, {}, "", "", "crash", false},
      {"foo:bar", {"foo:bar"}, {}, {}, {}, "", "", "", false},
      {"Foo:Bar a.b* x", {"foo:bar", "a.b*", "x"}, {}, {}, {}, "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto q = parseQuery(c.text);
    EXPECT_EQ(q.words, c.words);
    EXPECT_EQ(q.images, c.images);
    EXPECT_EQ(q.kinds, c.kinds);
    EXPECT_EQ(q.labels, c.labels);
    EXPECT_EQ(q.ns, c.ns);
    EXPECT_EQ(q.node, c.node);
    EXPECT_EQ(q.status, c.status);
    EXPECT_EQ(q.failing, c.failing);
  }
}

// Which kinds are searched follows from the filters: those that only a pod can answer narrow the
// search to Pod, and "image:" narrows it to the kinds that run containers.
TEST(WantsKind, Table) {
  struct Case {
    std::string text;
    Strings kinds;  // the rows searched, in table order
  };
  // Same order as searchKinds(). The comparison below is on vectors, so a reordered kind table
  // fails here as well as a wrong choice.
  Strings all = {"Pod", "Deployment", "StatefulSet", "DaemonSet", "CronJob",
                 "Service", "Ingress", "ConfigMap", "Node", "Namespace"};
  // A named kind overrides the narrowing by other filters: "kind:svc is:failing" searches Service,
  // not Pod. With several filters and no kind, the narrowest wins, so "image:nginx is:failing"
  // leaves Pod alone. "kind:" holds one empty kind that equals no row and searches nothing, unlike
  // a query without any kind, which searches all ten.
  std::vector<Case> cases = {
      {"", all},
      {"web", all},
      {"kind:svc api", {"Service"}},
      {"kind:deploy", {"Deployment"}},
      {"kind:Deployment", {"Deployment"}},
      {"k:deployments", {"Deployment"}},
      {"kind:DEPLOY", {"Deployment"}},  // lower-cased when parsed
      {"kind:no kind:ns", {"Node", "Namespace"}},
      {"kind:", {}},
      {"kind:widget", {}},
      {"is:failing", {"Pod"}},
      {"is:Failing", all},
      {"status:x", {"Pod"}},
      {"node:a", {"Pod"}},
      {"node:", all},
      {"image:nginx", {"Pod", "Deployment", "StatefulSet", "DaemonSet", "CronJob"}},
      {"image:nginx is:failing", {"Pod"}},
      {"kind:svc is:failing", {"Service"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto q = parseQuery(c.text);
    Strings got;
    for (const auto& k : searchKinds())
      if (q.wantsKind(k.kind, k.shortNames)) got.push_back(k.kind);
    EXPECT_EQ(got, c.kinds);
  }
}

// ---- pods and images ---------------------------------------------------------------

TEST(PodReason, Table) {
  struct Case {
    std::string name, pod, reason;
    bool failing;
  };
  // A pending pod with one container waiting for reason r. The phase differs from every r used, so
  // the result shows whether the container or the phase decided.
  auto waiting = [](const std::string& r) {
    return R"({"status":{"phase":"Pending","containerStatuses":[{"state":{"waiting":{"reason":")" + r + R"("}}}]}})";
  };
  // The rows fix the precedence. Deletion beats even a Failed phase, and init containers are read
  // before the others. PodInitializing is passed over, so the walk continues past it and may end
  // at the phase. A non-zero exit counts unless the pod Succeeded: 137 without a reason becomes
  // "ExitCode:137" although the pod is Ready. A Running pod needs a Ready condition that is
  // "True"; having none is the same as "False".
  std::vector<Case> cases = {
      {"deleting", R"({"metadata":{"deletionTimestamp":"2026-01-01T00:00:00Z"},"status":{"phase":"Failed"}})",
       "Terminating", false},
      {"creating", waiting("ContainerCreating"), "ContainerCreating", false},
      {"pull backoff", waiting("ImagePullBackOff"), "ImagePullBackOff", true},
      {"crash loop", waiting("CrashLoopBackOff"), "CrashLoopBackOff", true},
      {"initializing is skipped",
       R"({"status":{"phase":"Pending","initContainerStatuses":[{"state":{"waiting":{"reason":"PodInitializing"}}}]}})",
       "Pending", false},
      {"init container first",
       R"({"status":{"phase":"Pending","initContainerStatuses":[{"state":{"terminated":{"exitCode":2,"reason":"Error"}}}],
          "containerStatuses":[{"state":{"waiting":{"reason":"PodInitializing"}}}]}})",
       "Error", true},
      {"succeeded with exit 1",
       R"({"status":{"phase":"Succeeded","containerStatuses":[{"state":{"terminated":{"exitCode":1}}}]}})",
       "Succeeded", false},
      {"exit 137 no reason",
       R"({"status":{"phase":"Running","conditions":[{"type":"Ready","status":"True"}],"containerStatuses":[
          {"state":{"running":{}}},{"state":{"terminated":{"exitCode":137}}}]}})",
       "ExitCode:137", true},
      // Waiting without a reason stops the walk all the same: no reason, not failing.
      {"waiting, no reason",
       R"({"status":{"phase":"Running","conditions":[{"type":"Ready","status":"True"}],"containerStatuses":[
          {"state":{"waiting":{}}},{"state":{"waiting":{"reason":"CrashLoopBackOff"}}}]}})",
       "", false},
      {"waiting, empty reason",
       R"({"status":{"phase":"Failed","containerStatuses":[{"state":{"waiting":{"reason":""}}}]}})", "", false},
      {"failed with reason", R"({"status":{"phase":"Failed","reason":"Evicted"}})", "Evicted", true},
      {"failed", R"({"status":{"phase":"Failed"}})", "Failed", true},
      {"unschedulable",
       R"({"status":{"phase":"Pending","conditions":[{"type":"PodScheduled","status":"False","reason":"Unschedulable"}]}})",
       "Unschedulable", true},
      {"pending", R"({"status":{"phase":"Pending"}})", "Pending", false},
      {"running ready", R"({"status":{"phase":"Running","conditions":[{"type":"Ready","status":"True"}]}})", "Running",
       false},
      {"running not ready", R"({"status":{"phase":"Running","conditions":[{"type":"Ready","status":"False"}]}})",
       "Running, not ready", true},
      {"running no condition", R"({"status":{"phase":"Running"}})", "Running, not ready", true},
      {"unknown", R"({"status":{"phase":"Unknown"}})", "Unknown", false},
      {"empty", R"({})", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pod = podOf(c.pod);
    // Stops the whole test on a pod that does not convert, since the next line reads the value.
    ASSERT_TRUE(pod.ok()) << pod.error().text();
    auto [reason, failing] = podReason(*pod);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(failing, c.failing);
  }
  // A wrongly typed field makes the conversion fail instead of reading as zero or empty: a number
  // as node name, an object where a list belongs, and an exit code given as the string "1".
  EXPECT_FALSE(podOf(R"({"spec":{"nodeName":5}})").ok());
  EXPECT_FALSE(podOf(R"({"status":{"containerStatuses":{}}})").ok());
  EXPECT_FALSE(podOf(R"({"status":{"containerStatuses":[{"state":{"terminated":{"exitCode":"1"}}}]}})").ok());
}

TEST(ImagesOf, Table) {
  struct Case {
    std::string kind, json;
    Strings images;
  };
  // Of these six entries three give an image. The container without an image, the bare string and
  // the numeric image are skipped without an error, and the repeated "nginx:1" is kept twice.
  std::string podSpec = R"({"initContainers":[{"image":"busybox"}],"containers":[{"image":"nginx:1"},{"name":"x"},"bad",{"image":"nginx:1"},{"image":7}]})";
  // The path to the pod spec depends on the kind: directly under spec for a Pod, under the
  // template for the workloads, and one level deeper, under jobTemplate, for a CronJob. Containers
  // at another kind's path give nothing, and neither does a spec that is not an object.
  std::vector<Case> cases = {
      {"Pod", R"({"spec":)" + podSpec + "}", {"busybox", "nginx:1", "nginx:1"}},
      {"Deployment", R"({"spec":{"template":{"spec":)" + podSpec + "}}}", {"busybox", "nginx:1", "nginx:1"}},
      {"StatefulSet", R"({"spec":{"template":{"spec":{"containers":[{"image":"db"}]}}}})", {"db"}},
      {"DaemonSet", R"({"spec":{"template":{"spec":{"containers":[{"image":"agent"}]}}}})", {"agent"}},
      {"CronJob", R"({"spec":{"jobTemplate":{"spec":{"template":{"spec":{"containers":[{"image":"job"}]}}}}}})", {"job"}},
      {"Deployment", R"({"spec":{"containers":[{"image":"wrong-path"}]}})", {}},
      {"Service", R"({"spec":{"containers":[{"image":"nginx"}]}})", {}},
      {"Pod", R"({"spec":"odd"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.json);
    // Both overloads must give the same list, whether the object is already parsed JSON or a
    // KubeObject.
    EXPECT_EQ(imagesOf(c.kind, Json::parse(c.json)), c.images);
    EXPECT_EQ(imagesOf(c.kind, obj(c.json)), c.images);
  }
}

// ---- matching and the detail line --------------------------------------------------

TEST(MatchObject, FiltersAndDetail) {
  // The capitals in "Shop" and "Envoy" are needed: they let the rows tell filters that ignore case
  // from those that compare exactly. The waiting container overrides the Running phase in the
  // detail.
  std::string pod = R"({"metadata":{"name":"web-1","namespace":"Shop","labels":{"app":"web","tier":"front"}},
    "spec":{"nodeName":"worker-2","containers":[{"image":"nginx:1.27"},{"image":"Envoy"}]},
    "status":{"phase":"Running","containerStatuses":[{"state":{"waiting":{"reason":"CrashLoopBackOff"}}}]}})";
  std::string deploy = R"({"metadata":{"name":"api","namespace":"shop","labels":{"app":"api"}},
    "spec":{"template":{"spec":{"containers":[{"image":"api:2"},{"image":"sidecar"}]}}}})";
  std::string node = R"({"metadata":{"name":"worker-2","labels":{"role":"x"}}})";
  struct Case {
    std::string kind, json, query;
    bool matched;
    std::string detail;
  };
  // Every filter has to hold. Words, images, node and status are substrings in any case: "WEB
  // shop" matches through the name "web-1" and the namespace "Shop". "ns:" and labels are exact,
  // so "ns:shop" and "app=Web" fail. A pod's detail lists its images only when the query asks for
  // one; a Deployment's always does. "ns:kube-system" misses the Namespace of that name, because
  // the object itself lies in no namespace. A pod that does not convert misses even the empty
  // query.
  std::vector<Case> cases = {
      {"Pod", pod, "", true, "CrashLoopBackOff · worker-2"},
      {"Pod", pod, "image:nginx", true, "CrashLoopBackOff · worker-2 · nginx:1.27, Envoy"},
      {"Pod", pod, "image:envoy image:NGINX", true, "CrashLoopBackOff · worker-2 · nginx:1.27, Envoy"},
      {"Pod", pod, "image:redis", false, ""},
      {"Pod", pod, "WEB shop", true, "CrashLoopBackOff · worker-2"},
      {"Pod", pod, "web-1 other", false, ""},
      {"Pod", pod, "ns:Shop", true, "CrashLoopBackOff · worker-2"},
      {"Pod", pod, "ns:shop", false, ""},
      {"Pod", pod, "app=web", true, "CrashLoopBackOff · worker-2"},
      {"Pod", pod, "label:app", true, "CrashLoopBackOff · worker-2"},
      {"Pod", pod, "app=Web", false, ""},
      {"Pod", pod, "label:zone", false, ""},
      {"Pod", pod, "node:WORKER", true, "CrashLoopBackOff · worker-2"},
      {"Pod", pod, "node:worker-3", false, ""},
      {"Pod", pod, "is:failing", true, "CrashLoopBackOff · worker-2"},
      {"Pod", pod, "is:crashloop", true, "CrashLoopBackOff · worker-2"},
      {"Pod", pod, "status:crash", true, "CrashLoopBackOff · worker-2"},
      {"Pod", pod, "status:pending", false, ""},
      {"Pod", pod, "web.1", false, ""},  // "." is a dot, not a pattern
      {"Pod", pod, "web*", false, ""},
      {"Deployment", deploy, "", true, "api:2, sidecar"},
      {"Deployment", deploy, "image:side", true, "api:2, sidecar"},
      {"Deployment", deploy, "is:failing", true, "api:2, sidecar"},  // pod filters skip other kinds
      {"Deployment", deploy, "node:none", true, "api:2, sidecar"},
      {"Node", node, "worker", true, ""},
      {"Node", node, "ns:kube-system", false, ""},
      {"Namespace", R"({"metadata":{"name":"kube-system"}})", "ns:kube-system", false, ""},
      {"Service", R"({"metadata":{"name":"api","namespace":"shop"}})", "image:x", false, ""},
      {"Pod", R"({"metadata":{"name":"odd"},"spec":{"nodeName":1}})", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " query " + c.query);
    auto [detail, matched] = matchObject(c.kind, obj(c.json), parseQuery(c.query));
    EXPECT_EQ(matched, c.matched);
    // The detail counts only for a match; the empty strings in the other rows are not compared.
    if (matched) {
      EXPECT_EQ(detail, c.detail);
    }
  }
}

TEST(SearchHit, JSON) {
  // Detail and error are both empty here, so neither key may appear in the output.
  SearchHit h{"0123456789abcdef", "prod", {"apps", "v1", "deployments"}, "Deployment", "shop", "api", "", ""};
  OrderedJson j = h;
  // Compares the text rather than parsed values, which also fixes the order of the keys.
  EXPECT_EQ(dump(j),
            R"({"cluster":"0123456789abcdef","clusterName":"prod","gvr":{"group":"apps","version":"v1","resource":"deployments"},"kind":"Deployment","namespace":"shop","name":"api"})");
  SearchQuery q;
  // A request without "clusters" must be accepted and leave the list empty, which the search takes
  // as every cluster that is not hidden.
  from_json(Json::parse(R"({"text":"web"})"), q);
  EXPECT_EQ(q.text, "web");
  EXPECT_TRUE(q.clusters.empty());
}

// ---- across clusters on the fake API server -----------------------------------------

class SearchClusters : public ::testing::Test {
 protected:
  // HOME and KUBECONFIG are process-wide. Both point into the temporary directory before the
  // Clusters object is built, so the clusters come from the three files written here. ids_[i] and
  // apis_[i] belong to the same cluster, in the order one, two, three, and tests rely on that
  // index.
  void SetUp() override {
    // An array, not a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/tw-search-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/home/.kube");
    oldHome_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    std::string env;
    for (const char* name : {"one", "two", "three"}) {
      auto api = fakeapi::FakeApiServer::start();
      ASSERT_TRUE(api.ok()) << api.error().text();
      std::string path = root_ + "/" + name + ".yaml";
      fakeapi::KubeconfigOptions o;
      o.context = name;
      ASSERT_TRUE((*api)->writeKubeconfig(path, o).ok());
      env += (env.empty() ? "" : ":") + path;
      ids_.push_back(clusterID("~default", name));
      apis_.push_back(std::move(*api));
    }
    ::setenv("KUBECONFIG", env.c_str(), 1);
    clusters_ = std::make_unique<Clusters>(root_ + "/data/Tarnwick");
    ASSERT_TRUE(clusters_->init().ok());
    conns_ = &Connections::install(*clusters_);
    // Time stands still unless a test advances it, so the age of a cache entry does not depend on
    // how fast the machine is.
    clock_ = std::make_unique<ManualClock>(SysTime(std::chrono::seconds(1797364800)));
    kube_ = std::make_unique<Kube>(*clusters_, *conns_, *clock_, access_);
    // The cluster ids are built from the same names in each test, so entries in the process's
    // cache could answer a later test. A cache per fixture prevents that and lets tests query the
    // very entries the search uses.
    kube_->testSearchCache = &cache_;
  }
  // Kube goes first because it was built on the clusters, and the servers go last, once their
  // clients are gone.
  void TearDown() override {
    kube_.reset();
    clusters_.reset();
    apis_.clear();
    ::setenv("HOME", oldHome_.c_str(), 1);
    ::unsetenv("KUBECONFIG");
    // With an error code the removal reports a failure instead of throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Stores an object in server i, finding its resource from apiVersion and kind. A namespaced
  // object without a namespace goes to "default", a cluster-wide one gets "". A failed ASSERT here
  // leaves only this helper, and the calling test runs on.
  void create(size_t i, const std::string& json) {
    Json j = Json::parse(json);
    auto& c = apis_[i]->cluster();
    auto res = c.resourceForKind(j["apiVersion"].get<std::string>(), j["kind"].get<std::string>());
    ASSERT_TRUE(res.has_value());
    std::string ns = res->namespaced ? j["metadata"].value("namespace", "default") : "";
    auto r = c.create(res->gvr(), ns, j);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  // A healthy pod: Running and Ready on node n1, so its detail line is "Running · n1" and it does
  // not count as failing.
  void pod(size_t i, const std::string& name, const std::string& ns = "default") {
    create(i, R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")" + name + R"(","namespace":")" + ns +
                  R"(","labels":{"app":"web"}},"spec":{"nodeName":"n1","containers":[{"name":"c","image":"nginx"}]},
                  "status":{"phase":"Running","conditions":[{"type":"Ready","status":"True"}]}})");
  }

  // Hits per cluster id, as the send operation received them.
  std::map<std::string, std::vector<SearchHit>> run(const std::string& text, Strings ids = {}) {
    // Collects the batches by the cluster of their first hit and checks the sending rules on the
    // way: no empty batch, and at most one per cluster. A cluster with nothing to report has no
    // entry.
    std::map<std::string, std::vector<SearchHit>> out;
    int calls = 0;
    auto st = kube_->search(ctx, text, std::move(ids), [&](std::vector<SearchHit> hits) {
      calls++;
      EXPECT_FALSE(hits.empty());
      auto& slot = out[hits.front().cluster];
      EXPECT_TRUE(slot.empty()) << "two batches for one cluster";
      slot = std::move(hits);
    });
    // The search itself succeeds even when a cluster fails; that failure arrives as an error hit.
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(static_cast<size_t>(calls), out.size());
    return out;
  }

  // Counts the GET requests below /api/v1/ and /apis/ that are not watches. The trailing slashes
  // keep the bare paths /api/v1 and /apis out of the count.
  size_t lists(size_t i) {
    size_t n = 0;
    for (const auto& r : apis_[i]->requests())
      if (r.method == "GET" && r.target.find("watch") == std::string::npos &&
          (r.path.rfind("/api/v1/", 0) == 0 || r.path.rfind("/apis/", 0) == 0))
        n++;
    return n;
  }

  CallContext ctx = CallContext::background();
  std::string root_, oldHome_;
  Strings ids_;
  std::vector<std::unique_ptr<fakeapi::FakeApiServer>> apis_;
  std::unique_ptr<Clusters> clusters_;
  Connections* conns_ = nullptr;
  std::unique_ptr<ManualClock> clock_;
  AccessCache access_;
  SearchCache cache_;
  // Declared last, so it is destroyed before the clock, the caches and the clusters it was given.
  std::unique_ptr<Kube> kube_;
};

// Three kinds of trouble in one search: a denied kind is skipped silently, a failing cluster gives
// one error hit, and a stalled one is cut off by the timeout. None of them may disturb the others'
// results.
TEST_F(SearchClusters, ForbiddenSkippedFailureReportedStallCut) {
  pod(0, "web-a");
  // Its name matches the query, so a second hit for this cluster would mean that the denied
  // listing was not skipped.
  create(0, R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"web-svc","namespace":"default"}})");
  apis_[0]->forbid("services");
  apis_[0]->forbid("nodes");
  pod(1, "web-b");
  // A search lists ten kinds, so 1000 is more than enough for no listing to get through. The same
  // holds for the delay below, which is far longer than the search timeout.
  apis_[1]->failNext(1000, 500);
  pod(2, "web-c");
  apis_[2]->delayNext(1000, std::chrono::milliseconds(60000));
  // Long enough for the answering clusters on a loaded machine; the stalled one waits it out.
  kube_->searchTimeout = 4s;

  auto hits = run("web");
  // Indexing the map with a cluster that sent nothing creates an empty list, so the size check
  // fails cleanly before the first hit is read.
  ASSERT_EQ(hits[ids_[0]].size(), 1u);
  EXPECT_EQ(hits[ids_[0]][0].name, "web-a");
  EXPECT_EQ(hits[ids_[0]][0].clusterName, "one");
  EXPECT_EQ(hits[ids_[0]][0].detail, "Running · n1");
  EXPECT_TRUE(hits[ids_[0]][0].error.empty()) << hits[ids_[0]][0].error;

  ASSERT_EQ(hits[ids_[1]].size(), 1u);
  const auto& e = hits[ids_[1]][0];
  EXPECT_EQ(e.clusterName, "two");
  // An error hit speaks for the whole cluster and therefore names no object and no kind.
  EXPECT_TRUE(e.name.empty() && e.kind.empty());
  EXPECT_NE(e.error.find("the fake API server was told to fail this request"), std::string::npos) << e.error;

  ASSERT_EQ(hits[ids_[2]].size(), 1u);
  const auto& s = hits[ids_[2]][0];
  EXPECT_EQ(s.clusterName, "three");
  EXPECT_NE(s.error.find(" — the API server cannot be reached"), std::string::npos) << s.error;
  // Cut at the first listing: the walk stopped there.
  EXPECT_LE(lists(2), 1u);
}

TEST_F(SearchClusters, EveryListingDeniedGivesNothing) {
  // A resource outside the core group is denied as "deployments.apps", one in the core group by
  // its bare name, as "pods".
  for (const auto& k : searchKinds()) apis_[0]->forbid(k.gvr.group.empty() ? k.gvr.resource : k.gvr.resource + "." + k.gvr.group);
  // With all ten kinds denied the cluster sends no batch at all, not even an error hit.
  auto hits = run("", {ids_[0]});
  EXPECT_TRUE(hits.empty());
}

// The 310 config maps alone exceed the limit of 300 hits, so the cut falls inside that kind and
// Node and Namespace, which follow it in the table, are not reached.
TEST_F(SearchClusters, ExactlyThreeHundredInTableAndListingOrder) {
  for (int i = 0; i < 310; i++) {
    // Three digits make name order equal creation order, and "cm-309" with its terminator fits
    // easily.
    char name[16];
    std::snprintf(name, sizeof name, "cm-%03d", i);
    create(0, R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" + std::string(name) +
                  R"(","namespace":"default"}})");
  }
  auto hits = run("", {ids_[0]});
  const auto& h = hits[ids_[0]];
  ASSERT_EQ(h.size(), 300u);
  // What precedes the config maps (services and any other earlier kinds), then config
  // maps in listing order; nothing of the later kinds.
  auto list = apis_[0]->cluster().list({"", "v1", "configmaps"}, "");
  ASSERT_TRUE(list.ok());
  size_t first = 0;
  while (first < h.size() && h[first].kind != "ConfigMap") first++;
  // Without any config map the loop below would not run and would prove nothing.
  ASSERT_LT(first, h.size());
  // Hit first + n must be listed item n. With one hit before the config maps, h[1] is item 0 and
  // h[299] is item 298.
  for (size_t i = first; i < h.size(); i++) {
    ASSERT_EQ(h[i].kind, "ConfigMap");
    EXPECT_EQ(h[i].name, Json::parse(*list->items[i - first])["metadata"]["name"].get<std::string>());
  }
  for (size_t i = 1; i < first; i++) EXPECT_NE(h[i].kind, "Node");
}

// Reads one listing in two ways, through the cache and object by object with add(), and compares
// each field. The two paths must agree, or a search would depend on how its listing was read.
TEST_F(SearchClusters, BigListingReadInPlaceKeepsWhatObjectsGive) {
  // Enough pods for the list reader's worker threads, with every kind of status.
  ASSERT_TRUE(fakeapi::loadPods(apis_[0]->cluster(), 2500, 4).ok());
  std::vector<std::string> statuses = {
      R"({"phase":"Running","conditions":[{"type":"Ready","status":"False"}]})",
      R"({"phase":"Pending","conditions":[{"type":"PodScheduled","reason":"Unschedulable"}]})",
      R"({"phase":"Running","containerStatuses":[{"state":{"waiting":{"reason":"CrashLoopBackOff"}}}]})",
      R"({"phase":"Running","containerStatuses":[{"state":{"terminated":{"exitCode":137}}}]})",
      R"({"phase":"Failed","reason":"Evicted"})",
      R"({"phase":7})",  // does not convert: kept, never matching
  };
  for (size_t i = 0; i < statuses.size(); i++)
    create(0, R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"odd-)" + std::to_string(i) +
                  R"(","namespace":"bench-1","labels":{"app":"odd","note":"a\"b\u00e9"}},"spec":{"nodeName":"n-)" +
                  std::to_string(i % 2) + R"(","initContainers":[{"image":"init:1"}],"containers":[{"image":"a"},{"image":"b"}]},"status":)" +
                  statuses[i] + "}");
  auto got = cache_.list(ctx, *kube_, ids_[0], {"", "v1", "pods"});
  ASSERT_TRUE(got.ok()) << got.error().text();
  auto conn = conns_->conn(ids_[0]);
  ASSERT_TRUE(conn.ok());
  // Asks the cluster's own client, bypassing the cache, for the objects to compare with.
  auto plain = (*conn)->dyn->list(ctx, {"", "v1", "pods"}, "", {});
  ASSERT_TRUE(plain.ok());
  searchItems want;
  for (const auto& o : plain->items) want.add("Pod", o);
  // The first star opens the Result, the second the shared pointer, which stays in got and keeps
  // the listing alive.
  const searchItems& have = **got;
  ASSERT_EQ(have.size(), want.size());
  // 2500 loaded pods and the six odd ones: the pod that does not convert keeps its place, so
  // indexes still line up.
  ASSERT_EQ(have.size(), 2500u + statuses.size());
  size_t failing = 0, unconverted = 0;
  for (size_t i = 0; i < have.size(); i++) {
    // Offsets differ between the two arenas, so the strings are compared as text, each resolved by
    // the listing that owns it.
    const auto &a = have.item(i), &b = want.item(i);
    SCOPED_TRACE(std::string(want.str(b.name)));
    ASSERT_EQ(have.str(a.name), want.str(b.name));
    EXPECT_EQ(have.str(a.ns), want.str(b.ns));
    EXPECT_EQ(have.labels(a), want.labels(b));
    EXPECT_EQ(have.images(a), want.images(b));
    EXPECT_EQ(have.str(a.reason), want.str(b.reason));
    EXPECT_EQ(have.str(a.node), want.str(b.node));
    EXPECT_EQ(a.pod, b.pod);
    EXPECT_EQ(a.failing, b.failing);
    failing += a.failing;
    unconverted += !a.pod;
  }
  // Only the pod whose phase is the number 7.
  EXPECT_EQ(unconverted, 1u);
  EXPECT_GE(failing, 5u);
  EXPECT_EQ(have.str(have.item(0).ns), "bench-0");
  // The cache stays far smaller than the text it read.
  size_t text = 0;
  for (const auto& o : plain->items) text += o.text().size();
  EXPECT_LT(have.bytes() * 4, text);
}

TEST(SearchItems, ItemTextThatIsNoObjectIsAnError) {
  // Broken syntax, a top-level array and a byte that is not valid UTF-8 are refused. Repeated keys
  // and a namespace of the wrong type are accepted.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"metadata":{"name":"a","name":"b","namespace":5}})", true},
      {R"({"metadata":{"name":"a"},"x":tru})", false},
      {R"([1])", false},
      {R"({"a":"\u00e9\"","b":[{}]})", true},
      {"{\"a\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // addItem needs readable bytes behind the text. They are part of the buffer but not of the
    // view, which ends with the item itself.
    std::string padded = c.text + std::string(kube::kListItemPadding, '\0');
    searchItems items;
    auto st = items.addItem("Pod", std::string_view(padded.data(), c.text.size()));
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().text());
    if (!st.ok()) {
      EXPECT_EQ(st.error().text().rfind("invalid list item: ", 0), 0u);
    }
  }
  // A later key wins and a name that is not a string is none, as in the list's objects.
  std::string t = std::string(R"({"metadata":{"name":"a","name":"b","namespace":5}})") + std::string(64, '\0');
  searchItems items;
  ASSERT_TRUE(items.addItem("ConfigMap", std::string_view(t.data(), t.size() - 64)).ok());
  // The expected values come from KubeObject rather than being written out, which ties the two
  // readers together.
  auto o = obj(R"({"metadata":{"name":"a","name":"b","namespace":5}})");
  EXPECT_EQ(items.str(items.item(0).name), o.name());
  EXPECT_EQ(items.str(items.item(0).ns), o.namespace_());
}

TEST_F(SearchClusters, CacheServesThirtySecondsWithoutVersionInKey) {
  pod(0, "web-a");
  run("web", {ids_[0]});
  size_t first = lists(0);
  // One listing for each of the ten kinds; the later counts are measured against this.
  EXPECT_EQ(first, searchKinds().size());
  pod(0, "web-b");
  auto again = run("web", {ids_[0]});
  EXPECT_EQ(lists(0), first);  // no new listing
  EXPECT_EQ(again[ids_[0]].size(), 1u);  // the cached listing, without web-b
  // Another version of the same resource is the same entry.
  auto other = cache_.list(ctx, *kube_, ids_[0], {"", "v2", "pods"});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)->size(), 1u);
  EXPECT_EQ(lists(0), first);

  // At an age of 29 s the entry is still served. One second later, at exactly 30 s, it is stale,
  // all ten kinds are listed again and web-b appears.
  clock_->advance(29s);
  run("web", {ids_[0]});
  EXPECT_EQ(lists(0), first);
  clock_->advance(1s);
  auto fresh = run("web", {ids_[0]});
  EXPECT_EQ(lists(0), 2 * first);
  EXPECT_EQ(fresh[ids_[0]].size(), 2u);
}

TEST_F(SearchClusters, NoIdsMeansVisibleClustersAndIdsAreChecked) {
  pod(0, "web-a");
  pod(1, "web-b");
  pod(2, "web-c");
  // Hiding affects only a search without ids, which must then leave out the second cluster
  // although its pod matches.
  ClusterPrefs hidden;
  hidden.hidden = true;
  ASSERT_TRUE(clusters_->Update(ctx, ids_[1], hidden).ok());
  auto hits = run("web");
  EXPECT_EQ(hits.size(), 2u);
  EXPECT_TRUE(hits.count(ids_[0]) && hits.count(ids_[2]));

  // Three ids give two batches: the malformed one gets an error hit under its own text, and the
  // repeated one is searched once. A second batch for it would fail inside run().
  auto bad = run("web", {"../x|y", ids_[0], ids_[0]});
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad["../x|y"][0].error, "\"../x|y\" is not a cluster id");
  EXPECT_EQ(bad[ids_[0]].size(), 1u);
}

// Cancelling before the search starts gives success and no batch, so a caller that has gone away
// receives no error hits either.
TEST_F(SearchClusters, CancelledCallSendsNothing) {
  pod(0, "web-a");
  auto c = CallContext::background().withCancel();
  c.cancel();
  int calls = 0;
  ASSERT_TRUE(kube_->search(c, "web", {ids_[0]}, [&](std::vector<SearchHit>) { calls++; }).ok());
  EXPECT_EQ(calls, 0);
}

TEST_F(SearchClusters, SelectorsNeverSent) {
  pod(0, "web-a");
  // The label term splits at its first "=", giving the value "web,x&labelSelector=y", which would
  // show in the request if it were passed on. Matching happens on the listed objects, so only the
  // requests are checked here.
  run("app=web,x&labelSelector=y kind:pod ns:default", {ids_[0]});
  for (const auto& r : apis_[0]->requests()) {
    EXPECT_EQ(r.target.find("labelSelector"), std::string::npos) << r.target;
    EXPECT_EQ(r.target.find("fieldSelector"), std::string::npos) << r.target;
  }
}

// A snapshot may hold only some of the kinds. Those it lacks must count as empty listings, not as
// failures of the cluster.
TEST_F(SearchClusters, SnapshotLacksKindsListsEmpty) {
  std::string snapDir = root_ + "/data/Tarnwick/snapshots";
  std::filesystem::create_directories(snapDir);
  // The content does not matter: the two hooks below supply the cluster and its connection in
  // place of reading the file.
  testing_clusters::put(snapDir + "/shop.tarnwick", "x");
  // Must equal the id the hook builds from the source's key, or the search would not find the
  // cluster.
  std::string id = clusterID(snapDir + "/shop.tarnwick", "snapshot");
  clusters_->snapshotCluster = [](const Clusters::Locked&, const Source& s) -> Result<Cluster> {
    Cluster c;
    c.id = clusterID(s.key, "snapshot");
    c.name = "shop snapshot";
    c.context = "snapshot";
    c.sourceKind = "snapshot";
    return c;
  };
  kube::MemoryCluster::Options mo;
  // Without the built-in resources the memory cluster knows only what is added next, which is
  // pods; the other nine kinds are absent.
  mo.builtins = false;
  auto mem = std::make_shared<kube::MemoryCluster>(mo);
  for (const auto& r : kube::builtinResources())
    if (r.resource == "pods") mem->addResource(r);
  ASSERT_TRUE(mem->create({"", "v1", "pods"}, "shop", Json::parse(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-0","namespace":"shop"}})")).ok());
  // The lambda holds its own shared pointer to the memory cluster, so the hook does not depend on
  // the local variable.
  conns_->snapshotConn = [mem](const Clusters::Locked&, const Source& s, const Cluster& c,
                               const std::string& stamp) -> Result<ConnPtr> {
    auto conn = std::make_shared<Conn>();
    conn->cluster = c;
    conn->cfg.host = "snapshot";
    conn->dyn = conn->cs = std::make_shared<kube::MemoryClient>(mem);
    conn->src = s;
    conn->stamp = stamp;
    conn->snapshot = std::make_shared<int>(1);
    return ConnPtr(conn);
  };
  { auto l = clusters_->List(ctx); ASSERT_TRUE(l.ok()); }
  auto hits = run("", {id});
  // Exactly one hit, and it is the pod: none of the nine absent kinds added an error.
  ASSERT_EQ(hits[id].size(), 1u);
  EXPECT_EQ(hits[id][0].name, "web-0");
  EXPECT_TRUE(hits[id][0].error.empty());
}

}  // namespace
}  // namespace tw
