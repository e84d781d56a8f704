// Registry operations: removing clusters of every source kind, adding kubeconfigs by
// file, dialog, text and by hand, and discovering candidates.
#include "core/clusters_testing.h"
#include "platform/base/encoding.h"

namespace tw {
namespace {

using namespace testing_clusters;

using OpsTest = RegistryTest;

// The result points into the caller's vector, so that vector must outlive it. An unknown context
// gives null, and among equal names the first one wins.
const Cluster* byContext(const std::vector<Cluster>& cs, const std::string& context) {
  for (const auto& c : cs)
    if (c.context == context) return &c;
  return nullptr;
}

// Walks an added file through both outcomes of Remove. While another context of the file is
// visible, removing one only sets its hidden flag; removing the last visible one takes the file
// off the list.
TEST_F(OpsTest, RemoveFromAnAddedFile) {
  const std::string f = home_ + "/team.yaml";
  put(f, kKubeconfigAB);
  auto c = make();
  ASSERT_TRUE(c->AddFile(ctx, f).ok());
  const std::string A = clusterID(f, "a"), B = clusterID(f, "b");
  // Gives A a non-empty preference entry, so the count of zero at the end proves that it was
  // erased and not that it never existed.
  ASSERT_TRUE(c->Update(ctx, A, ClusterPrefs{"Alias A", "", false, false, false, ""}).ok());

  // One of two visible contexts: only hidden, the file stays.
  ASSERT_TRUE(c->Remove(ctx, B).ok());
  {
    // The inner braces end this token before the next registry call. The lock cannot be taken
    // twice by one thread: lockOnce aborts the process.
    auto g = c->lock();
    EXPECT_EQ(c->store(g).files, std::vector<std::string>{f});
    // If B had no entry, operator[] would insert a default one whose hidden flag is unset, so the
    // check would still fail as it should.
    EXPECT_TRUE(c->store(g).prefs[B].hidden);
  }
  // The last visible one: the file goes, with the preferences of all its contexts.
  ASSERT_TRUE(c->Remove(ctx, A).ok());
  // This token lives to the end of the test, so only calls that take no lock may follow. storePath
  // is one of them.
  auto g = c->lock();
  EXPECT_EQ(c->store(g).files, std::vector<std::string>{});
  EXPECT_EQ(c->store(g).prefs.count(A) + c->store(g).prefs.count(B), 0u);
  EXPECT_EQ(slurp(f), kKubeconfigAB);  // the user's file is never edited
  // Decodes the file on disk as well, because the checks above see only the state in memory and
  // would pass even if nothing had been saved.
  ClusterStore saved;
  ASSERT_TRUE(decodeStore(slurp(c->storePath()), saved).ok());
  EXPECT_TRUE(saved.prefs.empty());
}

// Stands in for the live connections. It records dropped ids in call order, and its empty
// contextOf makes name() fall back to the listing.
struct Dropper : Clusters::ConnectionCache {
  std::vector<std::string> dropped;
  void drop(const Clusters::Locked&, const std::string& id) override { dropped.push_back(id); }
  std::optional<std::string> contextOf(const Clusters::Locked&, const std::string&) override {
    return std::nullopt;
  }
};

TEST_F(OpsTest, RemoveFromAStoredKubeconfig) {
  auto c = make();
  auto dropper = std::make_unique<Dropper>();
  // The registry takes ownership of the cache in setConnections, so this raw pointer is the test's
  // only way to read the record. It is good while the registry keeps that cache.
  Dropper* d = dropper.get();
  c->setConnections(c->lock(), std::move(dropper));

  // Two contexts sharing one cluster entry, each with its own user.
  auto added = c->AddKubeconfig(ctx, "Team", kKubeconfigAB);
  ASSERT_TRUE(added.ok()) << added.error().text();
  ASSERT_EQ(added->size(), 2u);
  // For a stored kubeconfig the source text is the path of its file, and the ids are derived from
  // that path and the context name.
  const std::string path = (*added)[0].source;
  const std::string A = clusterID(path, "a"), B = clusterID(path, "b");
  // One watch has an empty namespace and the other names \"web\", so the later check shows that
  // removing A takes A's target and leaves B's as it was.
  ASSERT_TRUE(c->setWatched(A, "", true).ok());
  ASSERT_TRUE(c->setWatched(B, "web", true).ok());
  ASSERT_TRUE(c->SetActive(ctx, A).ok());

  ASSERT_TRUE(c->Remove(ctx, A).ok());
  EXPECT_EQ(d->dropped, std::vector<std::string>{A});
  // Looks at the rewritten file through its parsed content. A goes together with the user that
  // only it named, while entries it shared or never named stay.
  Json view = kubectlView(path);
  ASSERT_TRUE(view.is_object()) << slurp(path);
  EXPECT_EQ(view["contexts"].size(), 1u);
  EXPECT_NE(named(view["contexts"], "b"), nullptr);
  EXPECT_NE(named(view["clusters"], "c1"), nullptr) << "still named by b";
  EXPECT_NE(named(view["clusters"], "c2"), nullptr) << "not the removed context's entry";
  EXPECT_EQ(named(view["users"], "u1"), nullptr);
  EXPECT_NE(named(view["users"], "u2"), nullptr);
  // The file's current context was \"a\". Once that is removed the field is emptied and does not
  // move on to \"b\".
  EXPECT_EQ(view["current-context"], "");
  // The file holds tokens, so the rewrite must keep it readable by the owner only and leave no
  // temporary copy beside it.
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_FALSE(fileExists(path + ".tmp"));
  {
    auto g = c->lock();
    EXPECT_EQ(c->store(g).active, "");
    EXPECT_EQ(c->store(g).prefs.count(A), 0u);
    // The alias was set when the file had two contexts. It keeps its \"Team/b\" form although b is
    // now the only one.
    EXPECT_EQ(c->store(g).prefs[B].alias, "Team/b");
    EXPECT_EQ(c->store(g).watch, (std::vector<WatchTarget>{{B, "web"}}));
  }
  // The only context left: the file is deleted.
  ASSERT_TRUE(c->Remove(ctx, B).ok());
  EXPECT_FALSE(fileExists(path));
  EXPECT_TRUE(c->List(ctx)->clusters.empty());
  EXPECT_TRUE(c->watchTargets().empty());
}

// The counterpart of the test above: there c2 stayed because the removed context did not name it,
// here b is its only user, so it goes.
TEST_F(OpsTest, RemoveDropsEntriesNoContextNames) {
  auto c = make();
  std::string text = kKubeconfigAB;
  // The searched text is 11 characters long and its replacement is as long. rfind takes the last
  // occurrence, so context a keeps naming c1.
  text.replace(text.rfind("cluster: c1"), 11, "cluster: c2");  // b names c2
  auto added = c->AddKubeconfig(ctx, "", text);
  ASSERT_TRUE(added.ok()) << added.error().text();
  const std::string path = (*added)[0].source;
  ASSERT_TRUE(c->Remove(ctx, clusterID(path, "b")).ok());
  Json view = kubectlView(path);
  ASSERT_TRUE(view.is_object());
  EXPECT_EQ(named(view["clusters"], "c2"), nullptr);
  EXPECT_EQ(named(view["users"], "u2"), nullptr);
  EXPECT_NE(named(view["clusters"], "c1"), nullptr);
  EXPECT_EQ(view["current-context"], "a");  // not the removed one: kept
}

// The default kubeconfig is shared with kubectl and other tools, so removal may touch only the
// app's own preferences. The file is compared byte for byte.
TEST_F(OpsTest, RemoveFromTheDefaultKubeconfigOnlyHides) {
  put(defaultConfig(), kKubeconfigAB);
  auto c = make();
  // Ids of the default source come from the fixed key \"~default\" and not from a path, which is
  // how sources() keys it.
  const std::string A = clusterID("~default", "a");
  ASSERT_TRUE(c->Remove(ctx, A).ok());
  EXPECT_EQ(slurp(defaultConfig()), kKubeconfigAB);
  auto l = *c->List(ctx);
  // A hidden cluster is still listed, only flagged, so the count stays at two. Its current mark
  // comes from the file, which hiding does not change.
  ASSERT_EQ(l.clusters.size(), 2u);
  EXPECT_TRUE(byContext(l.clusters, "a")->hidden);
  EXPECT_TRUE(byContext(l.clusters, "a")->current);
  EXPECT_EQ(c->Remove(ctx, "0000000000000000").error().text(), "unknown cluster");
}

// Removing a snapshot deletes its file and clears its id from the preferences, the order and the
// active choice.
TEST_F(OpsTest, RemoveASnapshot) {
  auto c = make();
  const std::string key = c->snapshotsDir() + "/00112233445566ff.tarnwick";
  put(key, "bytes");
  // The hook replaces the real opening of a snapshot, so the file may hold any bytes. Its id must
  // be built from the key and \"snapshot\" to equal S below.
  c->snapshotCluster = [](const Clusters::Locked&, const Source& s) -> Result<Cluster> {
    Cluster cl;
    cl.id = clusterID(s.key, "snapshot");
    cl.name = cl.context = "snapshot";
    cl.sourceKind = "snapshot";
    return cl;
  };
  const std::string S = clusterID(key, "snapshot");
  ASSERT_TRUE(c->Update(ctx, S, ClusterPrefs{"S", "", false, false, false, ""}).ok());
  // \"x\" and \"y\" belong to no cluster. They must survive, which shows that removal takes out
  // just the one id and does not prune unknown ones.
  ASSERT_TRUE(c->Reorder(ctx, NullableStrings{std::vector<std::string>{"x", S, "y"}}).ok());
  ASSERT_TRUE(c->SetActive(ctx, S).ok());
  ASSERT_TRUE(c->Remove(ctx, S).ok());
  EXPECT_FALSE(fileExists(key));
  auto g = c->lock();
  EXPECT_EQ(c->store(g).prefs.count(S), 0u);
  EXPECT_EQ(c->store(g).order, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(c->store(g).active, "");
}

// Each refusal is tried after one file was added successfully, so that the duplicate cases have
// something to collide with.
TEST_F(OpsTest, AddFileErrors) {
  put(defaultConfig(), kKubeconfigAB);
  const std::string good = home_ + "/good.yaml";
  put(good, kKubeconfigAB);
  put(home_ + "/broken.yaml", "contexts: [\n");
  put(home_ + "/none.yaml", "apiVersion: v1\nkind: Config\nclusters: []\n");
  auto c = make();
  auto ok = c->AddFile(ctx, good);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->size(), 2u);
  // The path through \"sub\" goes by a folder this test does not create. It can match good.yaml
  // only if the dots are resolved in the text of the path, not by asking the file system.
  struct Case {
    std::string path;
    std::string want;  // exact text, or a prefix ending in ": "
  } cases[] = {
      {defaultConfig(), "this is the default kubeconfig, which the app reads already"},
      {good, "this kubeconfig was added already"},
      {home_ + "/./sub/../good.yaml", "this kubeconfig was added already"},
      {home_ + "/broken.yaml", "not a kubeconfig: "},
      {home_ + "/missing.yaml", "not a kubeconfig: "},
      {home_ + "/none.yaml", "the kubeconfig has no contexts"},
  };
  for (const auto& tc : cases) {
    auto r = c->AddFile(ctx, tc.path);
    ASSERT_FALSE(r.ok()) << tc.path;
    // A wanted text that ends in \": \" is a prefix, since the detail after it comes from the
    // parser or the system.
    if (tc.want.ends_with(": "))
      EXPECT_TRUE(r.error().text().starts_with(tc.want)) << r.error().text();
    else
      EXPECT_EQ(r.error().text(), tc.want);
  }
  // A relative path is made absolute.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(home_);
  put(home_ + "/rel.yaml", kKubeconfigAB);
  auto rel = c->AddFile(ctx, "rel.yaml");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(rel.ok()) << rel.error().text();
  EXPECT_EQ((*rel)[0].source, home_ + "/rel.yaml");
  // Exactly the two good files are stored, in the order they were added, so none of the refused
  // paths left a trace.
  EXPECT_EQ(c->store(c->lock()).files, (std::vector<std::string>{good, home_ + "/rel.yaml"}));
}

// Files are added one after another: the first is good, the second broken, and the third must not
// be reached.
TEST_F(OpsTest, PickFilesStopsAtTheFirstFault) {
  put(home_ + "/.kube/one.yaml", kKubeconfigAB);
  put(home_ + "/.kube/two.yaml", "not: [a kubeconfig\n");
  put(home_ + "/.kube/three.yaml", kKubeconfigAB);
  auto c = make();
  std::vector<OpenDialog> asked;
  std::vector<std::string> answer = {home_ + "/.kube/one.yaml", home_ + "/.kube/two.yaml",
                                     home_ + "/.kube/three.yaml"};
  c->pickFiles = [&](const CallContext& cc, const OpenDialog& d) -> Result<std::vector<std::string>> {
    EXPECT_EQ(cc.window(), "main");
    asked.push_back(d);
    return answer;
  };
  auto r = c->PickFiles(ctx);
  ASSERT_FALSE(r.ok());
  // The error starts with the bare file name, which tells the user which of several picked files
  // failed.
  EXPECT_TRUE(r.error().text().starts_with("two.yaml: not a kubeconfig: ")) << r.error().text();
  // Files added before the fault stay added; there is no rollback.
  EXPECT_EQ(c->store(c->lock()).files, std::vector<std::string>{home_ + "/.kube/one.yaml"});
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].window, "main");
  EXPECT_EQ(asked[0].title, "Add kubeconfig files");
  EXPECT_EQ(asked[0].buttonLabel, "Add");
  EXPECT_EQ(asked[0].directory, home_ + "/.kube");
  EXPECT_TRUE(asked[0].multiple);
  EXPECT_TRUE(asked[0].showHidden);

  // An empty pick is a success with no clusters, not an error.
  answer = {};  // cancelled
  r = c->PickFiles(ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());

  // This file can be added now, which confirms that the first call stopped before it; otherwise it
  // would be refused as a duplicate. Two clusters come back, one for each context.
  answer = {home_ + "/.kube/three.yaml"};
  r = c->PickFiles(ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 2u);

  c->pickFiles = [](const CallContext&, const OpenDialog&) -> Result<std::vector<std::string>> {
    return Err("the dialog failed");
  };
  EXPECT_EQ(c->PickFiles(ctx).error().text(), "the dialog failed");
}

// The given name is trimmed. With several contexts each alias is \"name/context\", with one it is
// the name alone, and a blank name leaves the context's own name.
TEST_F(OpsTest, AddKubeconfigNamesAndFaults) {
  auto c = make();
  auto two = c->AddKubeconfig(ctx, "  Prod ", kKubeconfigAB);
  ASSERT_TRUE(two.ok()) << two.error().text();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].name, "Prod/a");
  EXPECT_EQ((*two)[1].name, "Prod/b");
  EXPECT_EQ((*two)[0].sourceKind, "stored");
  const std::string file = baseName((*two)[0].source);
  // Local date and time, a dash, 12 hex characters.
  ASSERT_EQ(file.size(), std::string("20260101-101010-0123456789ab.yaml").size()) << file;
  // In 20260101-101010-0123456789ab.yaml the date takes positions 0 to 7, the time 9 to 14 and the
  // hex part 16 to 27, so the dashes sit at 8 and 15.
  EXPECT_EQ(file.substr(8, 1), "-");
  EXPECT_EQ(file.substr(15, 1), "-");
  EXPECT_TRUE(hexDecode(file.substr(16, 12)).ok());
  EXPECT_TRUE(file.ends_with(".yaml"));
  Json view = kubectlView((*two)[0].source);
  ASSERT_TRUE(view.is_object());
  EXPECT_EQ(view["current-context"], "a");
  EXPECT_EQ((*named(view["users"], "u1"))["user"]["token"], "tok-1");

  const std::string one = "clusters:\n- name: c\n  cluster: {server: 'https://c'}\n"
                          "contexts:\n- name: only\n  context: {cluster: c}\n";
  // The name \"Prod\" is already in use above, and the same text is added again below. Neither is
  // refused, since each addition gets a file of its own.
  auto single = c->AddKubeconfig(ctx, "Prod", one);
  ASSERT_TRUE(single.ok());
  EXPECT_EQ((*single)[0].name, "Prod");
  auto unnamed = c->AddKubeconfig(ctx, " ", one);
  ASSERT_TRUE(unnamed.ok());
  EXPECT_EQ((*unnamed)[0].name, "only");

  // In the third case z comes first in the file and is faulty too, yet the error is about a. In
  // the fourth, m passes and z is reported.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"contexts: [\n", "not a kubeconfig: "},
      {"clusters: []\n", "the kubeconfig has no contexts"},
      // Checked in sorted order: "a" before "z", whatever the file's order.
      {"users:\n- name: u\n  user: {token: SECRET-TOKEN}\nclusters:\n- name: c\n  cluster: {server: s}\n"
       "contexts:\n- name: z\n  context: {cluster: gone}\n- name: a\n  context: {cluster: c, user: nobody}\n",
       "context \"a\" refers to user \"nobody\", which the kubeconfig lacks"},
      {"clusters:\n- name: c\n  cluster: {server: s}\ncontexts:\n- name: z\n  context: {cluster: gone}\n"
       "- name: m\n  context: {cluster: c}\n",
       "context \"z\" refers to cluster \"gone\", which the kubeconfig lacks"},
  };
  for (const auto& tc : cases) {
    auto r = c->AddKubeconfig(ctx, "x", tc.text);
    ASSERT_FALSE(r.ok()) << tc.text;
    if (tc.want.ends_with(": "))
      EXPECT_TRUE(r.error().text().starts_with(tc.want)) << r.error().text();
    else
      EXPECT_EQ(r.error().text(), tc.want);
    // Error texts may be shown or logged, so they must not repeat credentials from the pasted
    // text.
    EXPECT_EQ(r.error().text().find("SECRET"), std::string::npos);
  }
  // Two clusters from the first text and one from each of the two single ones make four.
  EXPECT_EQ(c->List(ctx)->clusters.size(), 4u);  // the faulty ones stored nothing
}

// Builds a kubeconfig from typed fields. The entry name comes from the name field, or from the
// address when the name is empty.
TEST_F(OpsTest, AddManual) {
  auto c = make();
  // An address of only blanks counts as missing, so trimming has to come before the check.
  EXPECT_EQ(c->AddManual(ctx, ManualCluster{"x", " \t", "t", "", false, ""}).error().text(),
            "the API server address is required");

  auto r = c->AddManual(ctx, ManualCluster{"", " 10.0.0.1:6443 ", " tok-123 ", "", false, ""});
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].name, "10.0.0.1:6443");
  EXPECT_EQ((*r)[0].server, "https://10.0.0.1:6443");
  EXPECT_EQ(c->store(c->lock()).prefs.count((*r)[0].id), 0u) << "no alias without a name";
  Json v = kubectlView((*r)[0].source);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v["current-context"], "10.0.0.1:6443");
  EXPECT_EQ((*named(v["clusters"], "10.0.0.1:6443"))["cluster"]["server"], "https://10.0.0.1:6443");
  EXPECT_EQ((*named(v["users"], "10.0.0.1:6443"))["user"]["token"], "tok-123");
  EXPECT_EQ((*named(v["contexts"], "10.0.0.1:6443"))["context"],
            Json::parse(R"({"cluster":"10.0.0.1:6443","user":"10.0.0.1:6443"})"));

  // Has no final newline on purpose: one case adds blanks around it, and the stored certificate
  // must still be this text plus exactly one newline.
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIBzz==\n-----END CERTIFICATE-----";
  // The names \"true\" and \"0123\" would be read as a boolean or a number if written to YAML
  // without quotes, so these cases check that they come back as strings. The second case gives a
  // certificate and insecure together, and the certificate is left out, because Kubernetes clients
  // reject that combination.
  struct Case {
    ManualCluster m;
    std::string entry, server, alias;
    bool insecure;
    bool ca;
  } cases[] = {
      {{"true", "http://plain.example", "0123", "  " + pem + "\n\n", false, " web "}, "true",
       "http://plain.example", "true", false, true},
      {{"0123", "https://secure.example", "", pem, true, ""}, "0123", "https://secure.example", "0123",
       true, false},
      {{" Lab ", "lab.example:443", "t", "", false, ""}, "Lab", "https://lab.example:443", "Lab", false,
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.entry);
    auto added = c->AddManual(ctx, tc.m);
    ASSERT_TRUE(added.ok()) << added.error().text();
    ASSERT_EQ(added->size(), 1u);
    EXPECT_EQ((*added)[0].context, tc.entry);
    EXPECT_EQ((*added)[0].name, tc.alias);
    Json kv = kubectlView((*added)[0].source);
    ASSERT_TRUE(kv.is_object()) << slurp((*added)[0].source);
    const Json* cl = named(kv["clusters"], tc.entry);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ((*cl)["cluster"]["server"], tc.server);
    // The default makes a missing key equal to false, so the file may either leave the flag out or
    // write it as false.
    EXPECT_EQ((*cl)["cluster"].value("insecure-skip-tls-verify", false), tc.insecure);
    if (tc.ca) {
      auto ca = base64Decode((*cl)["cluster"].value("certificate-authority-data", ""));
      ASSERT_TRUE(ca.ok());
      EXPECT_EQ(*ca, pem + "\n");
    } else {
      EXPECT_FALSE((*cl)["cluster"].contains("certificate-authority-data"));
    }
    const Json* ctxEntry = named(kv["contexts"], tc.entry);
    ASSERT_NE(ctxEntry, nullptr);
    // Only the first case has a namespace, typed as \" web \", and it must be stored trimmed.
    EXPECT_EQ((*ctxEntry)["context"].value("namespace", ""), tc.m.ns.empty() ? "" : "web");
    EXPECT_EQ(kv["current-context"], tc.entry);
  }
}

// Fills the .kube folder with one file for each reason to be passed over, and expects just the two
// that qualify.
TEST_F(OpsTest, DiscoverCandidates) {
  const std::string k = home_ + "/.kube";
  put(k + "/config", kKubeconfigAB);  // the default file: known
  put(k + "/added.yaml", kKubeconfigAB);
  auto c = make();
  ASSERT_TRUE(c->AddFile(ctx, k + "/added.yaml").ok());
  const std::string one =
      "contexts:\n- name: zeta\n  context: {cluster: c}\n- name: Alpha\n  context: {cluster: c}\n"
      "- name: beta\n  context: {cluster: c}\n";
  // Pads with a YAML comment to exactly the asked size: the text and \"#\", then x characters,
  // then one byte for the newline. The size must be at least two more than the text's length, or
  // the unsigned subtraction wraps.
  auto padded = [&](size_t size) {
    std::string s = one + "#";
    s.append(size - s.size() - 1, 'x');
    return s + "\n";
  };
  // The size limit is inclusive: 1048576 bytes are accepted and one more is not.
  put(k + "/exact.yaml", padded(1 << 20));
  put(k + "/over.yaml", padded((1 << 20) + 1));
  // This and the file under cache are valid kubeconfigs. They are left out for their place alone:
  // a leading dot, and a subfolder that is not searched.
  put(k + "/.hidden", one);
  put(k + "/broken", "contexts: [\n");
  put(k + "/empty-contexts", "clusters: []\n");
  put(k + "/cache/discovery.yaml", one);
  put(k + "/b-plain", one);
  // Confirms the padding itself, so that a wrong size cannot pass for a wrong limit. The link made
  // below must be judged by its target's size, as the link itself is tiny.
  ASSERT_EQ(std::filesystem::file_size(k + "/exact.yaml"), 1048576u);
  ASSERT_EQ(std::filesystem::file_size(k + "/over.yaml"), 1048577u);
  ::symlink((k + "/over.yaml").c_str(), (k + "/link-to-over").c_str());

  auto r = c->Discover(ctx);
  ASSERT_TRUE(r.ok());
  // Candidates come in path order with their context names sorted, although the file lists zeta
  // first. b-plain shows that no .yaml ending is needed.
  EXPECT_EQ(dump(OrderedJson(*r)),
            R"([{"path":")" + k + R"(/b-plain","contexts":["Alpha","beta","zeta"]},{"path":")" + k +
                R"(/exact.yaml","contexts":["Alpha","beta","zeta"]}])");
  EXPECT_EQ(c->store(c->lock()).files, std::vector<std::string>{k + "/added.yaml"});  // nothing added

  ::setenv("HOME", (root_ + "/nohome").c_str(), 1);
  // A home without a .kube folder gives an empty list and no error.
  EXPECT_TRUE(c->Discover(ctx)->empty());
}

}  // namespace
}  // namespace tw
