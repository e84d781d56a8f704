// `Impact` of `Kube` over the fake API server, and our label selectors against
// kubectl's on the same pods.
#include <set>
#include <sstream>

#include "core/kube_testing.h"
#include "platform/kube/selector.h"
#include "safety/impact.h"

namespace tw::testing_kube {
namespace {

// The tests call kube_->Impact with requests built by req and check either the exact findings or
// fragments of the error text. SetUp installs the impact rules before each body, and shop()
// creates a small workload tied together by the label app=web. Several tests then make api_ forbid
// a resource or refuse connections, which separates failures that become a finding from those that
// fail the call. The last test leaves Impact aside and compares the selector parsers with kubectl.
ImpactRequest req(std::string action, std::string kind, std::string ns, std::string name, int64_t replicas = 0) {
  return {std::move(action), std::move(kind), std::move(ns), std::move(name), replicas};
}

class KubeImpactTest : public KubeTest {
 protected:
  void SetUp() override {
    KubeTest::SetUp();
    // The base SetUp has to run first, because the rules are installed into the object kube_
    // points to.
    safety::installImpact(*kube_);
  }
  // The ReplicaSet web-1 appears only in the pods' ownerReferences; shop() creates no such object.
  // The Deployment, both pods and the Service share app=web, and the expected findings depend on
  // that.
  void shop() {
    create(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop"},
      "spec":{"replicas":2,"selector":{"matchLabels":{"app":"web"}},
      "template":{"metadata":{"labels":{"app":"web"}},"spec":{"containers":[{"name":"c","image":"x"}]}}}})");
    for (auto n : {"web-1-a", "web-1-b"})
      create(std::string(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")") + n +
             R"(","namespace":"shop","labels":{"app":"web"},"ownerReferences":[{"apiVersion":"apps/v1",
             "kind":"ReplicaSet","name":"web-1","uid":"u1","controller":true}]},
             "spec":{"containers":[{"name":"c","image":"x"}]}})");
    create(R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"web","namespace":"shop"},
      "spec":{"selector":{"app":"web"},"ports":[{"port":80}]}})");
  }
};

TEST_F(KubeImpactTest, DeletingADeployment) {
  shop();
  auto got = kube_->Impact(ctx, id_, req("delete", "Deployment", "shop", "web"));
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The count 2 is web-1-a and web-1-b. Both are also the only pods behind Service web, hence the
  // second finding. The vectors are compared element by element, so the order counts too, and the
  // finding about pods names no single object.
  std::vector<ImpactItem> want = {{"danger", "2 pods are deleted", "", "", ""},
                                  {"danger", "Service web loses all its endpoints", "Service", "shop", "web"}};
  EXPECT_EQ(*got, want);
  // Also on a cluster marked read-only: the analysis only reads.
  setReadOnly();
  auto again = kube_->Impact(ctx, id_, req("delete", "Deployment", "shop", "web"));
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, want);
}

TEST_F(KubeImpactTest, AMissingDeployment) {
  auto got = kube_->Impact(ctx, id_, req("delete", "Deployment", "shop", "gone"));
  ASSERT_FALSE(got.ok());
  std::string text = got.error().text();
  // Searching backwards from position 0 can only match at the start, so this checks the prefix.
  EXPECT_EQ(text.rfind("could not work out the impact: ", 0), 0u) << text;
  EXPECT_NE(text.find("not found"), std::string::npos) << text;
}

TEST_F(KubeImpactTest, AForbiddenOptionalKindEndsWithAnInfoFinding) {
  shop();
  // The resource is forbidden by its name and API group, but the finding lists it by its plain
  // name.
  api_->forbid("horizontalpodautoscalers.autoscaling");
  auto got = kube_->Impact(ctx, id_, req("delete", "Deployment", "shop", "web"));
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The two findings of the plain delete remain, and the info finding comes after them.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(got->back(), (ImpactItem{"info", safety::unreadText({"horizontalpodautoscalers"}), "", "", ""}));
  // The line above compares with unreadText itself; this one pins the wording, so a change to that
  // function's text shows up here.
  EXPECT_EQ(got->back().text,
            "Some related objects could not be read (horizontalpodautoscalers): there may be more that this affects");
}

TEST_F(KubeImpactTest, ForbiddenPodsFailTheCall) {
  shop();
  api_->forbid("pods");
  // Unlike autoscalers, pods are required for the answer: without them the call fails and gives no
  // partial list. A drain names only the node, so kind and namespace stay empty.
  auto got = kube_->Impact(ctx, id_, req("drain", "", "", "node-1"));
  ASSERT_FALSE(got.ok());
  std::string text = got.error().text();
  EXPECT_EQ(text.rfind("could not work out the impact: ", 0), 0u) << text;
  EXPECT_NE(text.find("forbidden"), std::string::npos) << text;
}

TEST_F(KubeImpactTest, AnUnreachableCluster) {
  shop();
  // Shows that the call works while the server is reachable, so the later failure comes from the
  // refused connections. No DaemonSet x is created by shop(), yet this restart succeeds, unlike
  // the delete of a missing Deployment.
  ASSERT_TRUE(kube_->Impact(ctx, id_, req("restart", "DaemonSet", "shop", "x")).ok());
  ASSERT_TRUE(api_->refuseConnections(true).ok());
  auto got = kube_->Impact(ctx, id_, req("delete", "Deployment", "shop", "web"));
  // Connections are restored before the result is checked, because a failed ASSERT would leave the
  // test early with the server still refusing.
  ASSERT_TRUE(api_->refuseConnections(false).ok());
  ASSERT_FALSE(got.ok());
  std::string text = got.error().text();
  EXPECT_TRUE(text.ends_with(" \u2014 the API server cannot be reached")) << text;
  EXPECT_EQ(text.rfind("could not work out the impact: ", 0), 0u) << text;
}

TEST_F(KubeImpactTest, BadNamesAreRefusedBeforeAnyRead) {
  // Resets the request log so that the count below covers only the three refused calls.
  api_->clearRequests();
  for (auto r : {req("delete", "Deployment", "shop", "../x"), req("delete", "Deployment", "a/b", "web"),
                 req("drain", "", "", "")}) {
    auto got = kube_->Impact(ctx, id_, r);
    EXPECT_FALSE(got.ok()) << r.name;
  }
  EXPECT_EQ(requestsTo("/deployments"), 0u);
  // The action is case-sensitive: "Delete" is no known action and gives an empty list, not an
  // error. This test never creates web, and still there is no "not found".
  auto none = kube_->Impact(ctx, id_, req("Delete", "Deployment", "shop", "web"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// The same selector picks the same pods here and in kubectl.
TEST_F(KubeImpactTest, LabelSelectorsAgreeWithKubectl) {
  struct P {
    const char* name;
    const char* labels;
  } pods[] = {
      {"a", R"({"app":"web","tier":"front","gen":"3"})"},
      {"b", R"({"app":"web","tier":"back","gen":"10"})"},
      {"c", R"({"app":"db","env":"prod"})"},
      {"d", R"({"app":"db","env":"dev","legacy":"yes"})"},
      {"e", R"({"example.com/team":"x","app":""})"},
      {"f", R"({})"},
  };
  for (auto& p : pods)
    create(std::string(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")") + p.name +
           R"(","namespace":"team","labels":)" + p.labels + R"(},"spec":{"containers":[{"name":"c","image":"x"}]}})");
  // Some cases tell similar rules apart. For gen>5 the values compare as numbers, so b with 10
  // matches and a with 3 does not, though "10" sorts before "5" as text. A negative such as
  // app!=web also matches f, which has no app label, while app= matches only e, whose value is
  // empty.
  const char* selectors[] = {
      "app=web",          "app==web",       "app!=web",          "tier",
      "!tier",            "app in (web,db)", "app notin (web)",  "env in (prod),app=db",
      "gen>5",            "gen<5",          "example.com/team",  "app=",
      "app in (web), !legacy", "app notin (db,web),app", "env!=prod",  "app in ()",
  };
  for (const char* s : selectors) {
    // The selectors hold characters special to a shell, such as !, > and parentheses, so they are
    // quoted. With -o name a match prints as "pod/a"; other lines are skipped and the
    // four-character prefix is cut off.
    auto r = kubectl("get pods -n team -o name -l " + testing_clusters::shellQuote(s));
    std::set<std::string> theirs;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("pod/", 0) == 0) theirs.insert(line.substr(4));
    auto sel = kube::parseLabelSelector(s);
    // Both sides must agree on validity as well: if our parser refuses a selector, kubectl must
    // fail too, and if ours accepts it, kubectl must succeed.
    if (!sel) {
      EXPECT_NE(r.rc, 0) << s << ": we refuse (" << sel.error().text() << "), kubectl gives " << r.out;
      continue;
    }
    ASSERT_EQ(r.rc, 0) << s << ": " << r.out;
    std::set<std::string> ours;
    for (auto& p : pods) {
      kube::Labels labels;
      Json lj = Json::parse(p.labels);
      for (auto& [k, v] : lj.items()) labels[k] = v.get<std::string>();
      if (sel->matches(labels)) ours.insert(p.name);
    }
    EXPECT_EQ(ours, theirs) << s;
  }
  // The object form: matchLabels and matchExpressions as a workload carries them.
  struct O {
    // Each object is paired with its equivalent in kubectl's text syntax. In the first pair app=db
    // leaves c and d, and excluding env dev leaves only c.
    const char* object;
    const char* text;
  } objects[] = {
      {R"({"matchLabels":{"app":"db"},"matchExpressions":[{"key":"env","operator":"NotIn","values":["dev"]}]})",
       "app=db,env notin (dev)"},
      {R"({"matchExpressions":[{"key":"tier","operator":"Exists"},{"key":"gen","operator":"In","values":["3","10"]}]})",
       "tier,gen in (3,10)"},
      {R"({"matchExpressions":[{"key":"legacy","operator":"DoesNotExist"}]})", "!legacy"},
  };
  for (auto& o : objects) {
    auto a = kube::selectorFromObject(Json::parse(o.object));
    ASSERT_TRUE(a.ok()) << o.object << ": " << a.error().text();
    auto r = kubectl("get pods -n team -o name -l " + testing_clusters::shellQuote(o.text));
    ASSERT_EQ(r.rc, 0) << r.out;
    std::set<std::string> theirs, ours;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("pod/", 0) == 0) theirs.insert(line.substr(4));
    for (auto& p : pods) {
      kube::Labels labels;
      Json lj = Json::parse(p.labels);
      for (auto& [k, v] : lj.items()) labels[k] = v.get<std::string>();
      if (a->matches(labels)) ours.insert(p.name);
    }
    EXPECT_EQ(ours, theirs) << o.text;
  }
  // Null and {} are opposites: a null selector selects nothing, while an empty object has no
  // requirements and so, by the Kubernetes rule, matches every pod.
  EXPECT_TRUE(kube::selectorFromObject(Json()).value().selectsNothing());
  EXPECT_TRUE(kube::selectorFromObject(Json::object()).value().empty());
  // In order: In without values, Exists with values, Gt, which the object form lacks although the
  // text form has gen>5, a key with a space, and a value that starts with a dash.
  for (const char* bad : {R"({"matchExpressions":[{"key":"a","operator":"In"}]})",
                          R"({"matchExpressions":[{"key":"a","operator":"Exists","values":["x"]}]})",
                          R"({"matchExpressions":[{"key":"a","operator":"Gt","values":["1"]}]})",
                          R"({"matchLabels":{"bad key":"x"}})", R"({"matchLabels":{"a":"-x"}})"})
    EXPECT_FALSE(kube::selectorFromObject(Json::parse(bad)).ok()) << bad;
}

}  // namespace
}  // namespace tw::testing_kube
