#include "safety/helm_store.h"

#include "platform/base/encoding.h"
#include "platform/base/yaml.h"
#include "safety/helm_testing.h"

namespace tw {
namespace {

using testing_helm::HelmTest;
using testing_helm::record;

const char* kManifest =
    "---\n# Source: webapp/templates/cm.yaml\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: web-config\n"
    "data:\n  note: \"kind: Secret\"\n"
    "---\n# Source: webapp/templates/secret.yaml\napiVersion: v1\nkind: Secret\nmetadata:\n  name: web-creds\n"
    "data:\n  password: aHVudGVyMg==\nstringData:\n  token: abc\n"
    "---\n# Source: webapp/templates/ns.yaml\napiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\n"
    "metadata:\n  name: web-reader\n";

class StoreTest : public HelmTest {
 protected:
  kube::Client& cs() { return *(*conns_->conn(id_))->cs; }
};

TEST_F(StoreTest, ListsTheNewestRevisionOfEachReleaseFromKubectlMadeObjects) {
  for (int rev = 1; rev <= 3; rev++)
    store("Secret", "shop", "web", std::to_string(rev),
          record("web", "shop", rev, rev == 3 ? "deployed" : "superseded", "1.0." + std::to_string(rev), kManifest),
          "gzip", {{"status", rev == 3 ? "deployed" : "superseded"}});
  // The ConfigMap driver, and a plain base64 payload without gzip.
  store("ConfigMap", "ops", "db", "1", record("db", "ops", 1, "failed", "2.0.0", ""), "plain", {{"status", "failed"}});
  // Ignored: no name label, a version that is no number.
  store("Secret", "shop", "", "1", record("x", "shop", 1, "deployed", "1", ""), "gzip", {}, "no-name");
  store("Secret", "shop", "bad", "v2", record("bad", "shop", 1, "deployed", "1", ""));
  // A Secret of another type with Helm's labels is ignored.
  auto r = testing_clusters::sh("env KUBECONFIG=" + testing_clusters::shellQuote(kubeconfig_) +
              " kubectl create secret generic fake -n shop --from-literal=release=x --dry-run=client -o json | "
              "env KUBECONFIG=" + testing_clusters::shellQuote(kubeconfig_) +
              " kubectl label --local -f - owner=helm name=fake version=9 -o json | env KUBECONFIG=" +
              testing_clusters::shellQuote(kubeconfig_) + " kubectl create -f -");
  ASSERT_EQ(r.rc, 0);

  auto list = helmReleases(ctx, cs(), "");
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  OrderedJson j = (*list)[0];
  EXPECT_EQ(j.dump(), R"({"name":"db","namespace":"ops","revision":1,"status":"failed","chart":"webapp",)"
                      R"("chartVersion":"2.0.0","appVersion":"1.1","updated":"2026-12-02T10:00:00.5Z",)"
                      R"("description":"Upgrade complete","icon":"https://example.com/icon.png"})");
  EXPECT_EQ((*list)[1].name, "web");
  EXPECT_EQ((*list)[1].revision, 3);
  EXPECT_EQ((*list)[1].chartVersion, "1.0.3");

  auto shop = helmReleases(ctx, cs(), "shop");
  ASSERT_TRUE(shop.ok());
  ASSERT_EQ(shop->size(), 1u);
  // The selector went to the server.
  bool selected = false;
  for (auto& req : api_->requests())
    if (req.target.find("/api/v1/namespaces/shop/secrets?") != std::string::npos &&
        req.target.find("labelSelector=owner%3Dhelm") != std::string::npos)
      selected = true;
  EXPECT_TRUE(selected);
}

TEST_F(StoreTest, SecretWinsATieAndAnUnreadableNewestRecordIsListedFromItsLabels) {
  store("Secret", "shop", "web", "2", record("web", "shop", 2, "deployed", "1.0.2", "", {}, {}, "from the secret"));
  store("ConfigMap", "shop", "web", "2", record("web", "shop", 2, "deployed", "1.0.2", "", {}, {}, "from the map"));
  store("Secret", "shop", "api", "1", record("api", "shop", 1, "deployed", "1", ""));
  store("Secret", "shop", "api", "2", "not base64 at all", "raw", {{"status", "pending-upgrade"}, {"modifiedAt", "1797364800"}});
  store("Secret", "shop", "cron", "1", "also broken", "raw", {{"modifiedAt", "yesterday"}});
  auto list = helmReleases(ctx, cs(), "shop");
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "api");
  EXPECT_EQ((*list)[0].revision, 2);
  EXPECT_EQ((*list)[0].status, "pending-upgrade");
  EXPECT_EQ((*list)[0].updated, "2026-12-15T20:00:00Z");
  EXPECT_EQ((*list)[0].chart, "");
  EXPECT_EQ((*list)[1].name, "cron");
  EXPECT_EQ((*list)[1].updated, "yesterday");
  EXPECT_EQ((*list)[2].description, "from the secret");
}

TEST_F(StoreTest, DetailShowsOneRevisionWithMaskedManifestAndHistory) {
  Json chart = {{"a", {{"b", 1}, {"c", 2}}}, {"d", 3}, {"image", "nginx"}};
  for (int rev = 1; rev <= 3; rev++)
    store("Secret", "shop", "web", std::to_string(rev),
          record("web", "shop", rev, "deployed", "1.0." + std::to_string(rev), rev == 1 ? "" : kManifest,
                 rev == 3 ? Json{{"a", {{"c", nullptr}, {"e", 4}}}, {"d", nullptr}} : Json::object(), chart));
  auto d = helmRelease(ctx, cs(), "shop", "web", 0);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->release.revision, 3);
  ASSERT_EQ(d->history.size(), 3u);
  EXPECT_EQ(d->history[0].revision, 3);
  EXPECT_EQ(d->history[2].revision, 1);
  EXPECT_EQ(d->allValues, "a:\n  b: 1\n  e: 4\nimage: nginx\n");
  EXPECT_NE(d->values.find("e: 4"), std::string::npos);
  EXPECT_EQ(d->manifest.find("aHVudGVyMg=="), std::string::npos);
  EXPECT_NE(d->manifest.find("# Source: webapp/templates/secret.yaml"), std::string::npos);
  EXPECT_NE(d->manifest.find("<secret, 3 characters>"), std::string::npos);
  ASSERT_EQ(d->objects.size(), 3u);
  EXPECT_EQ(d->objects[2].kind, "ClusterRole");
  EXPECT_EQ(d->objects[2].ns, "shop");
  EXPECT_EQ(d->notes, "Visit http://web.shop/");

  auto first = helmRelease(ctx, cs(), "shop", "web", 1);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->objects.empty());
  EXPECT_EQ(first->manifest, "");
  EXPECT_EQ(first->values, "");

  EXPECT_EQ(helmRelease(ctx, cs(), "shop", "web", 7).error().text(), "release web has no revision 7");
  EXPECT_EQ(helmRelease(ctx, cs(), "shop", "nope", 0).error().text(), "no Helm release nope in namespace shop");
  store("Secret", "shop", "web", "4", "broken", "raw");
  EXPECT_EQ(helmRelease(ctx, cs(), "shop", "web", 0).error().text(), "revision 4 of web cannot be read");
  EXPECT_TRUE(helmRelease(ctx, cs(), "shop", "web", 3).ok());
}

TEST_F(StoreTest, NamesAndNamespacesAreCheckedBeforeTheySelectAnything) {
  for (std::string bad : std::vector<std::string>{"-x", "a,b", "Web", "a=b", std::string(54, 'a'), "a..b"}) {
    auto r = helmRelease(ctx, cs(), "shop", bad, 0);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().text().find("invalid release name"), std::string::npos) << r.error().text();
  }
  EXPECT_FALSE(helmReleases(ctx, cs(), "a,b").ok());
  EXPECT_TRUE(checkReleaseName(std::string(53, 'a')).ok());
  EXPECT_TRUE(checkReleaseName("my.app-2").ok());
  EXPECT_EQ(requestsTo("secrets"), 0u);
}

TEST_F(StoreTest, ForbiddenSecretsSayWhereHelmKeepsReleases) {
  api_->forbid("secrets");
  auto r = helmReleases(ctx, cs(), "shop");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("reading Helm releases needs access to Secrets, where Helm keeps them: ", 0), 0u)
      << r.error().text();
}

TEST(HelmDecode, Cases) {
  std::string rec = record("web", "shop", 1, "deployed", "1.0.0", "");
  auto ok = decodeHelmRelease(" " + base64Encode(gzipCompress(rec)) + "\n");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->chartVersion, "1.0.0");
  auto plain = decodeHelmRelease(base64Encode(rec));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->status, "deployed");

  std::string gz = gzipCompress(rec);
  gz[gz.size() / 2] ^= 0x55;
  gz.resize(gz.size() - 4);
  auto broken = decodeHelmRelease(base64Encode(gz));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text().rfind("gzip: ", 0), 0u) << broken.error().text();

  // 80 MiB of zeros gzip to about 80 KiB; decoding stops at the cap.
  std::string bomb = gzipCompress(std::string(size_t(80) << 20, '\0'));
  auto b = decodeHelmRelease(base64Encode(bomb));
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().text().find("larger than"), std::string::npos) << b.error().text();

  EXPECT_EQ(decodeHelmRelease("!!!").error().text().rfind("not a Helm release: ", 0), 0u);
  EXPECT_EQ(decodeHelmRelease(base64Encode("[1,2]")).error().text().rfind("not a Helm release", 0), 0u);
  EXPECT_EQ(decodeHelmRelease(base64Encode("{nope")).error().text().rfind("not a Helm release: ", 0), 0u);
  EXPECT_FALSE(decodeHelmRelease(base64Encode(R"({"config":[1]})")).ok());
  EXPECT_FALSE(decodeHelmRelease("").ok());
}

TEST(HelmValues, CoalesceRemovesNullsAndMergesMaps) {
  Json base = Json::parse(R"({"a":{"b":1,"c":2},"d":3})");
  Json over = Json::parse(R"({"a":{"c":null,"e":4},"d":null,"f":{"g":null}})");
  EXPECT_EQ(coalesceValues(base, over).dump(), R"({"a":{"b":1,"e":4},"f":{"g":null}})");
  EXPECT_EQ(base.dump(), R"({"a":{"b":1,"c":2},"d":3})");
  EXPECT_EQ(yamlOf(Json::object()), "");
  EXPECT_EQ(yamlOf(Json()), "");
}

// Our split of a multi-document file agrees with kubectl's.
TEST_F(StoreTest, ManifestWalkAgreesWithKubectl) {
  std::string multi =
      "# leading comment\n---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: one\ndata:\n  x: \"---\"\n"
      "---   \n---\n# only a comment\n--- # separator with a comment\napiVersion: v1\nkind: Service\n"
      "metadata:\n  name: two\nspec:\n  ports:\n  - port: 80\n---\n{\"apiVersion\": \"v1\", \"kind\": \"ConfigMap\", "
      "\"metadata\": {\"name\": \"three\"}}\n---\napiVersion: v1\nkind: Secret\nmetadata:\n  name: four\n"
      "data:\n  k: |-\n    dmFs\n";
  std::string file = root_ + "/multi.yaml";
  testing_helm::writeText(file, multi);
  auto r = kubectl("label --local -f " + file + " t=1 -o name");
  ASSERT_EQ(r.rc, 0) << r.out;
  std::vector<std::string> theirs, ours;
  for (size_t p = 0, nl; (nl = r.out.find('\n', p)) != std::string::npos; p = nl + 1) theirs.push_back(r.out.substr(p, nl - p));
  eachManifestObject(multi, [&](Json& o) {
    std::string kind = o["kind"].get<std::string>();
    for (auto& ch : kind) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    ours.push_back(kind + "/" + o["metadata"]["name"].get<std::string>());
  });
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(ours.size(), 4u);

  // A malformed third document ends the walk after the first two.
  std::vector<std::string> two;
  eachManifestObject("kind: A\n---\nkind: B\n---\nkind: [C\n---\nkind: D\n",
                     [&](Json& o) { two.push_back(o["kind"].get<std::string>()); });
  EXPECT_EQ(two, (std::vector<std::string>{"A", "B"}));
  std::vector<std::string> js;
  eachManifestObject(R"({"kind":"A"} {"kind":"B","x":"}"} {"kind": )", [&](Json& o) { js.push_back(o["kind"]); });
  EXPECT_EQ(js, (std::vector<std::string>{"A", "B"}));
}

TEST(HelmMask, Cases) {
  struct Case {
    const char* name;
    std::string in;
    bool same;             // byte for byte
    const char* absent;    // must not appear in the output
    const char* present;   // must appear
  };
  std::string cm = "---\n# Source: a/cm.yaml\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c\ndata:\n"
                   "  doc: |\n    kind: Secret\n    data:\n      k: dmFsdWU=\n";
  std::vector<Case> cases = {
      {"no secret", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c\ndata:\n  a:   'x'  # odd spacing\n", true,
       nullptr, nullptr},
      {"secret mentioned in a config map", cm, true, nullptr, nullptr},
      {"block secret", "---\n# Source: a/s.yaml\napiVersion: v1\nkind: Secret\nmetadata:\n  name: s\ndata:\n  k: c2VjcmV0\n",
       false, "c2VjcmV0", "# Source: a/s.yaml\n"},
      {"quoted kind", "apiVersion: v1\nkind: \"Secret\"\nmetadata:\n  name: s\nstringData:\n  p: hunter2\n", false,
       "hunter2", "<secret, 7 characters>"},
      {"flow style", "{apiVersion: v1, kind: Secret, metadata: {name: s}, data: {k: c2VjcmV0}}\n", false, "c2VjcmV0",
       "<secret "},
      {"json", "{\"apiVersion\":\"v1\",\"kind\":\"Secret\",\"metadata\":{\"name\":\"s\"},\"data\":{\"k\":\"c2VjcmV0\"}}\n",
       false, "c2VjcmV0", "<secret "},
      {"unreadable secret", "apiVersion: v1\nkind: Secret\ndata:\n  k: [c2VjcmV0\n", false, "c2VjcmV0",
       "could not be read"},
  };
  for (const auto& c : cases) {
    std::string out = maskManifest(c.in);
    if (c.same) {
      EXPECT_EQ(out, c.in) << c.name;
    }
    if (c.absent) {
      EXPECT_EQ(out.find(c.absent), std::string::npos) << c.name << "\n" << out;
    }
    if (c.present) {
      EXPECT_NE(out.find(c.present), std::string::npos) << c.name << "\n" << out;
    }
  }
  // Only the Secret document changes; its neighbours stay byte for byte.
  std::string mixed = cm + "---\napiVersion: v1\nkind: Secret\nmetadata:\n  name: s\ndata:\n  k: c2VjcmV0\n" + cm;
  std::string out = maskManifest(mixed);
  EXPECT_EQ(out.substr(0, cm.size()), cm);
  EXPECT_EQ(out.substr(out.size() - cm.size() + 4), cm.substr(4));
  EXPECT_EQ(out.find("c2VjcmV0"), std::string::npos);
  auto docs = parseDocuments(out);
  ASSERT_TRUE(docs.ok()) << docs.error().text();
  EXPECT_EQ(docs->size(), 3u);
}

}  // namespace
}  // namespace tw
