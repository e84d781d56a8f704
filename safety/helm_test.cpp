#include "safety/helm.h"

#include <signal.h>

#include <thread>

#include "safety/helm_testing.h"
#include "testing/eventually.h"

namespace tw {
namespace {

using testing_helm::HelmTest;
using testing_helm::record;

std::string cm(const std::string& name, const std::string& value) {
  return "---\n# Source: webapp/templates/" + name + ".yaml\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " +
         name + "\ndata:\n  v: \"" + value + "\"\n";
}
const std::string kRole = "---\napiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata:\n  name: reader\n";

class RollbackTest : public HelmTest {
 protected:
  void SetUp() override {
    HelmTest::SetUp();
    // Revision 1 has a, b, the role; revision 3 (newest) changed a and replaced b by c.
    store("Secret", "shop", "web", "1", record("web", "shop", 1, "superseded", "1.0.0", cm("a", "1") + cm("b", "1") + kRole));
    store("Secret", "shop", "web", "2", record("web", "shop", 2, "superseded", "1.0.1", cm("a", "2") + kRole));
    store("Secret", "shop", "web", "3",
          record("web", "shop", 3, "deployed", "1.0.2",
                 cm("a", "3") + cm("c", "1") + kRole +
                     "---\napiVersion: v1\nkind: Secret\nmetadata:\n  name: creds\ndata:\n  p: aHVudGVy\n"));
  }
};

TEST_F(RollbackTest, PlanComparesTheTwoStoredManifests) {
  auto p = helm_->PlanRollback(ctx, id_, "shop", "web", 1);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_TRUE(p->helmMissing);  // no helm on PATH: still planned
  ASSERT_EQ(p->diffs.size(), 3u);
  EXPECT_EQ(p->diffs[0].name, "a");
  EXPECT_EQ(p->diffs[0].action, "update");
  EXPECT_NE(p->diffs[0].before.find("v: \"3\""), std::string::npos) << p->diffs[0].before;
  EXPECT_EQ(p->diffs[1].name, "b");
  EXPECT_EQ(p->diffs[1].action, "create");
  EXPECT_EQ(p->diffs[1].before, "");
  EXPECT_EQ(p->diffs[2].kind, "ClusterRole");
  EXPECT_EQ(p->diffs[2].ns, "shop");
  EXPECT_EQ(p->diffs[2].action, "unchanged");
  EXPECT_EQ(p->removed, (std::vector<std::string>{"ConfigMap shop/c", "Secret shop/creds"}));
  OrderedJson j = *p;
  EXPECT_EQ(j.begin().key(), "diffs");
  EXPECT_FALSE(j.dump().find("aHVudGVy") != std::string::npos);

  auto same = helm_->PlanRollback(ctx, id_, "shop", "web", 3);
  ASSERT_TRUE(same.ok());
  for (auto& d : same->diffs) EXPECT_EQ(d.action, "unchanged") << d.name;
  EXPECT_TRUE(same->removed.empty());
  for (auto& d : same->diffs) {
    if (d.kind == "Secret") {
      EXPECT_EQ(d.after.find("aHVudGVy"), std::string::npos);
    }
  }

  EXPECT_EQ(helm_->PlanRollback(ctx, id_, "shop", "web", 9).error().text(), "release web has no revision 9");
  installFakeHelm();
  EXPECT_FALSE(helm_->PlanRollback(ctx, id_, "shop", "web", 1)->helmMissing);
}

// A plan tells a changed Secret value from an unchanged one, though the masks it shows
// can be equal (two values of one length under stringData).
TEST_F(HelmTest, PlanTellsChangedSecretValuesApartWithoutShowingThem) {
  auto secret = [](const std::string& field, const std::string& value) {
    return "---\napiVersion: v1\nkind: Secret\nmetadata:\n  name: creds\n" + field + ":\n  p: " + value + "\n";
  };
  struct Case {
    std::string release, current, target, action;
  };
  const std::vector<Case> cases = {
      {"same-length", secret("stringData", "hunter2-new"), secret("stringData", "hunter2-old"), "update"},
      {"same-string", secret("stringData", "hunter2-old"), secret("stringData", "hunter2-old"), "unchanged"},
      {"other-data", secret("data", "aHVudGVyMg=="), secret("data", "aHVudGVyMw=="), "update"},
      {"same-data", secret("data", "aHVudGVyMg=="), secret("data", "aHVudGVyMg=="), "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    store("Secret", "shop", c.release, "1", record(c.release, "shop", 1, "superseded", "1.0.0", c.target));
    store("Secret", "shop", c.release, "2", record(c.release, "shop", 2, "deployed", "1.0.1", c.current));
    auto p = helm_->PlanRollback(ctx, id_, "shop", c.release, 1);
    ASSERT_TRUE(p.ok()) << p.error().text();
    ASSERT_EQ(p->diffs.size(), 1u);
    EXPECT_EQ(p->diffs[0].action, c.action);
    const std::string json = OrderedJson(*p).dump();
    for (const char* value : {"hunter2", "aHVudGVy"}) EXPECT_EQ(json.find(value), std::string::npos) << json;
  }
}

TEST_F(RollbackTest, RunsHelmWithExactArgumentsAndOneKubeconfigEntry) {
  installFakeHelm();
  setHelm("steps", "out Rollback was a success! Happy Helming!\nerr warning: kept\nout done\n");
  // An inherited KUBECONFIG is replaced, not added to.
  auto out = helm_->Rollback(ctx, id_, "shop", "web", 1);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, "Rollback was a success! Happy Helming!\nwarning: kept\ndone");
  EXPECT_EQ(helmArgs(), (std::vector<std::string>{"rollback", "web", "1", "--namespace", "shop", "--kube-context",
                                                  "fake"}));
  EXPECT_EQ(helmFile("kubeconfig"), kubeconfig_);
  EXPECT_EQ(helmFile("kubeconfig-count"), "1\n");
}

TEST_F(RollbackTest, DefaultSourceOfSeveralFilesAndAStoredSource) {
  installFakeHelm();
  std::string extra = root_ + "/extra";
  testing_helm::writeText(extra, "apiVersion: v1\nkind: Config\nclusters: []\ncontexts: []\nusers: []\n");
  ::setenv("KUBECONFIG", (kubeconfig_ + ":" + extra).c_str(), 1);
  auto out = helm_->Rollback(ctx, id_, "shop", "web", 2);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(helmFile("kubeconfig"), kubeconfig_ + ":" + extra);
  EXPECT_EQ(helmFile("kubeconfig-count"), "1\n");

  fakeapi::KubeconfigOptions ko;
  ko.context = "pasted";
  auto text = api_->kubeconfig(ko);
  ASSERT_TRUE(text.ok());
  auto added = clusters_->AddKubeconfig(ctx, "team", *text);
  ASSERT_TRUE(added.ok()) << added.error().text();
  ASSERT_EQ(added->size(), 1u);
  auto out2 = helm_->Rollback(ctx, (*added)[0].id, "shop", "web", 2);
  ASSERT_TRUE(out2.ok()) << out2.error().text();
  std::string kc = helmFile("kubeconfig");
  EXPECT_NE(kc, kubeconfig_);
  EXPECT_EQ(kc.find(':'), std::string::npos);
  EXPECT_NE(testing_helm::readText(kc).find("pasted"), std::string::npos);
  EXPECT_EQ(helmArgs().back(), "pasted");
}

TEST_F(RollbackTest, FailuresAndRefusals) {
  installFakeHelm();
  setHelm("exit", "1");
  EXPECT_EQ(helm_->Rollback(ctx, id_, "shop", "web", 1).error().text(), "exit status 1");
  setHelm("output", "Error: release has no 9 version\n");
  EXPECT_EQ(helm_->Rollback(ctx, id_, "shop", "web", 1).error().text(), "Error: release has no 9 version");

  std::filesystem::remove(bin_ + "/args");
  EXPECT_EQ(helm_->Rollback(ctx, id_, "shop", "web", 0).error().text(), "choose a revision to roll back to");
  EXPECT_EQ(helm_->Rollback(ctx, id_, "shop", "-x", 1).error().text().rfind("invalid release name", 0), 0u);
  EXPECT_EQ(helm_->Rollback(ctx, id_, "a,b", "web", 1).error().text().rfind("invalid namespace", 0), 0u);
  setReadOnly();
  EXPECT_EQ(helm_->Rollback(ctx, id_, "shop", "web", 1).error().text(), errReadOnly().text());
  EXPECT_FALSE(std::filesystem::exists(bin_ + "/args"));  // helm never ran

  std::filesystem::remove(bin_ + "/helm");
  ClusterPrefs p;
  ASSERT_TRUE(clusters_->Update(ctx, id_, p).ok());
  EXPECT_EQ(helm_->Rollback(ctx, id_, "shop", "web", 1).error().text(),
            "this needs the helm command: install it (sudo snap install helm --classic), then try again");
}

bool gone(const std::string& pidText) {
  int pid = std::atoi(pidText.c_str());
  if (pid <= 0) return false;
  return eventually([&] {  // the orphan is reaped by init shortly after it dies
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(st, s)) return true;
    auto close = s.rfind(')');
    return close != std::string::npos && s.size() > close + 2 && s[close + 2] == 'Z';
  });
}

TEST_F(RollbackTest, TimeOutKillsTheWholeGroup) {
  installFakeHelm();
  setHelm("sleep", "30");
  setHelm("output", "starting\n");
  helm_->rollbackTimeout = std::chrono::seconds(2);  // room for a slow start on a busy machine
  auto r = helm_->Rollback(ctx, id_, "shop", "web", 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "starting");
  EXPECT_TRUE(gone(helmFile("pid")));
  EXPECT_TRUE(gone(helmFile("grandchild.pid")));
}

TEST_F(RollbackTest, CancellingTheCallEndsHelm) {
  installFakeHelm();
  setHelm("sleep", "30");
  auto c = ctx.withCancel();
  std::thread t([&] {
    eventually([&] { return std::filesystem::exists(bin_ + "/grandchild.pid"); });
    c.cancel();
  });
  auto r = helm_->Rollback(c, id_, "shop", "web", 1);
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("context canceled"), std::string::npos) << r.error().text();
  EXPECT_TRUE(gone(helmFile("grandchild.pid")));
}

TEST(HelmMaskValues, MasksOnTheParsedValues) {
  Json v = Json::parse(R"({
    "db": {"Password": "hunter2", "user": "app", "passwordEmpty": ""},
    "apiToken": "abc", "tokens": ["t1", "t2"], "auth": {"clientSecret": {"a": "x", "b": null}},
    "ssh": {"privateKey": "-----BEGIN KEY-----\nMIIE\n-----END KEY-----\n"},
    "replicas": 3, "list": [{"secretName": "web-tls"}]
  })");
  Json m = maskValues(v);
  EXPECT_EQ(m["db"]["Password"], "••••");
  EXPECT_EQ(m["db"]["user"], "app");
  EXPECT_EQ(m["db"]["passwordEmpty"], "");
  EXPECT_EQ(m["apiToken"], "••••");
  EXPECT_EQ(m["tokens"], Json::parse(R"(["••••","••••"])"));
  EXPECT_EQ(m["auth"]["clientSecret"]["a"], "••••");
  EXPECT_TRUE(m["auth"]["clientSecret"]["b"].is_null());
  EXPECT_EQ(m["ssh"]["privateKey"], "••••");
  EXPECT_EQ(m["replicas"], 3);
  EXPECT_EQ(m["list"][0]["secretName"], "••••");
  std::string y = yamlOf(m);
  EXPECT_EQ(y.find("MIIE"), std::string::npos);
  EXPECT_EQ(y.find("hunter2"), std::string::npos);
}

TEST(HelmRedact, Rules) {
  EXPECT_EQ(redactText("Authorization: Bearer abcdefghijklmnop"), "Authorization: Bearer [redacted]");
  EXPECT_EQ(redactText("Bearer abcdefghijk"), "Bearer abcdefghijk");
  EXPECT_EQ(redactText("url: postgres://app:s3cret@db:5432/x"), "url: postgres://app:[redacted]@db:5432/x");
  EXPECT_EQ(redactText("key AKIAABCDEFGHIJKLMNOP end"), "key [redacted] end");
  EXPECT_EQ(redactText("PASSWORD=abcd"), "PASSWORD=[redacted]");
  EXPECT_EQ(redactText("PASSWORD=abc"), "PASSWORD=abc");
  EXPECT_EQ(redactText(""), "");
}

TEST_F(HelmTest, SummaryForAgents) {
  std::string manifest = "---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a\n";
  store("Secret", "shop", "web", "1",
        record("web", "shop", 1, "deployed", "1.0.0", manifest,
               Json::parse(R"({"db":{"password":"hunter2","url":"postgres://u:pw1234@h/x"},"note":"Bearer abcdefghijklmnopq"})")));
  store("Secret", "shop", "api", "1", record("api", "shop", 1, "deployed", "2.0.0", manifest));
  auto& cs = *(*conns_->conn(id_))->cs;
  auto one = helmSummary(ctx, cs, "shop", "web");
  ASSERT_TRUE(one.ok()) << one.error().text();
  EXPECT_EQ(one->rfind("Release shop/web, revision 1, deployed; chart webapp 1.0.0, app 1.1; updated ", 0), 0u) << *one;
  EXPECT_NE(one->find("\nHistory:\n- 1 "), std::string::npos);
  EXPECT_NE(one->find("\nValues given by the user:\n"), std::string::npos);
  EXPECT_EQ(one->find("hunter2"), std::string::npos) << *one;
  EXPECT_EQ(one->find("pw1234"), std::string::npos) << *one;
  EXPECT_EQ(one->find("abcdefghijklmnopq"), std::string::npos) << *one;
  EXPECT_NE(one->find("\nObjects:\n- ConfigMap shop/a\n"), std::string::npos) << *one;
  auto none = helmSummary(ctx, cs, "shop", "api");
  ASSERT_TRUE(none.ok());
  EXPECT_NE(none->find("Values given by the user:\n(none)\n"), std::string::npos) << *none;
  auto list = helmSummary(ctx, cs, "", "");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->rfind("[\n  {\n    \"name\": \"api\",", 0), 0u) << *list;
  EXPECT_EQ(helmSummary(ctx, cs, "", "web").error().text(), "give the namespace of the release");
  EXPECT_EQ(*helmSummary(ctx, cs, "ops", ""), "No Helm releases.");
}

TEST_F(HelmTest, BoundMethods) {
  store("Secret", "shop", "web", "1", record("web", "shop", 1, "deployed", "1.0.0", ""));
  auto list = helm_->Releases(ctx, id_, "shop");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 1u);
  EXPECT_FALSE(helm_->Releases(ctx, "nope", "").ok());
  auto d = helm_->Release(ctx, id_, "shop", "web", 0);
  ASSERT_TRUE(d.ok());
  OrderedJson j = *d;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "namespace", "revision", "status", "chart", "chartVersion",
                                            "appVersion", "updated", "description", "icon", "values", "allValues",
                                            "manifest", "notes", "objects", "history"}));
  EXPECT_TRUE(j["objects"].is_array());
}

}  // namespace
}  // namespace tw
