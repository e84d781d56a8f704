// Cluster sources, ids, the listing and its order, names and the write check.
#include "core/clusters_testing.h"

namespace tw {
namespace {

using namespace testing_clusters;

using SourcesTest = RegistryTest;

// Builds a kubeconfig with a single cluster entry, "main", shared by each context. Context c gets
// the namespace "ns-" + c, so a test can tell which context a listed cluster came from. Contexts
// are written in the order given, so any sorting seen later comes from the listing.
std::string ctxFile(const std::vector<std::string>& contexts, const std::string& current = "") {
  std::string s = "apiVersion: v1\nkind: Config\ncurrent-context: \"" + current + "\"\n";
  s += "clusters:\n- name: main\n  cluster:\n    server: https://main.example\n";
  s += "contexts:\n";
  for (const auto& c : contexts) s += "- name: \"" + c + "\"\n  context:\n    cluster: main\n    namespace: ns-" + c + "\n";
  return s;
}

std::vector<std::string> namesOf(const std::vector<Cluster>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.name);
  return out;
}

// Recomputes each id with the shell's sha1sum, so the expected value does not come from the code
// under test. The id is the first 16 hex digits of the SHA-1 over the source key, one NUL byte and
// the context name.
TEST(ClusterID, MatchesSha1sum) {
  struct Case {
    std::string key, context;
  } cases[] = {
      {"~default", "kind-kind"},
      {"/home/u/.kube/other config.yaml", "prod"},
      {"/data/kubeconfigs/20260101-101010-0123456789ab.yaml", "ünï cøde"},
      {"/k", ""},
  };
  for (const auto& c : cases) {
    // The doubled backslash leaves \0 for the shell's printf, which turns it into the NUL
    // separator. Without a separator the pairs "ab" + "c" and "a" + "bc" would hash alike.
    // shellQuote keeps the space and the non-ASCII letters in the cases intact.
    auto r = sh("printf '%s\\0%s' " + shellQuote(c.key) + " " + shellQuote(c.context) + " | sha1sum");
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(clusterID(c.key, c.context), r.out.substr(0, 16)) << c.key << " / " << c.context;
  }
  EXPECT_EQ(clusterID("~default", "a").size(), 16u);
}

TEST_F(SourcesTest, NothingAtAllListsNothing) {
  auto c = make();
  auto l = c->List(ctx);
  ASSERT_TRUE(l.ok());
  // Both lists must be written as [] and never as null, and the absence of any kubeconfig is not
  // an error.
  EXPECT_EQ(dump(OrderedJson(*l)), R"({"clusters":[],"errors":[]})");
}

// The contexts are written as b, a, C on purpose. Byte order puts "C" (0x43) before "a" (0x61), so
// a sort that ignored case, or no sort, would fail the first case.
TEST_F(SourcesTest, ListingOrder) {
  put(defaultConfig(), ctxFile({"b", "a", "C"}, "a"));
  const std::string added = home_ + "/added.yaml";
  put(added, ctxFile({"y", "x"}));
  auto c = make();
  ASSERT_TRUE(c->AddFile(ctx, added).ok());
  // Contexts of the default kubeconfig are hashed under the fixed key "~default", while those of
  // an added file are hashed under its path.
  auto id = [&](const std::string& key, const std::string& ctxName) { return clusterID(key, ctxName); };
  const std::string A = id("~default", "a"), B = id("~default", "b"), C = id("~default", "C");
  const std::string X = id(added, "x"), Y = id(added, "y");
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> order;
    std::vector<std::string> want;
  } cases[] = {
      {"no order: sources in order, contexts by bytes", std::nullopt, {"C", "a", "b", "x", "y"}},
      {"empty order", std::vector<std::string>{}, {"C", "a", "b", "x", "y"}},
      {"two of five first", std::vector<std::string>{Y, A}, {"y", "a", "C", "b", "x"}},
      {"listed twice takes the last place", std::vector<std::string>{A, B, A}, {"b", "a", "C", "x", "y"}},
      {"unknown ids are ignored", std::vector<std::string>{"feedfacefeedface", X}, {"x", "C", "a", "b", "y"}},
      {"all listed", std::vector<std::string>{X, Y, C, B, A}, {"x", "y", "C", "b", "a"}},
  };
  // All cases run on one registry, so each Reorder must fully replace the order before it. Ids in
  // the order come first and the rest follow in default order: {Y, A} gives y, a, then C, b, x. In
  // {A, B, A} the last position of A counts, so b comes before a.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    ASSERT_TRUE(c->Reorder(ctx, NullableStrings{tc.order}).ok());
    auto l = c->List(ctx);
    ASSERT_TRUE(l.ok());
    EXPECT_TRUE(l->errors.empty());
    EXPECT_EQ(namesOf(l->clusters), tc.want);
  }
  // Fields of a listed cluster.
  ASSERT_TRUE(c->Reorder(ctx, NullableStrings{}).ok());
  // With the order cleared the list is C, a, b, x, y again. Index 1 is therefore "a", index 0 is
  // "C", and index 3 is "x", the first cluster of the added file.
  auto l = *c->List(ctx);
  const Cluster& a = l.clusters[1];
  EXPECT_EQ(a.id, A);
  EXPECT_EQ(a.context, "a");
  EXPECT_EQ(a.server, "https://main.example");
  EXPECT_EQ(a.ns, "ns-a");
  EXPECT_EQ(a.source, defaultConfig());
  EXPECT_EQ(a.sourceKind, "default");
  EXPECT_TRUE(a.current);
  EXPECT_FALSE(l.clusters[0].current);
  EXPECT_EQ(l.clusters[3].sourceKind, "file");
  EXPECT_EQ(l.clusters[3].source, added);
  // Pins the exact text, including key order. An empty colour is left out altogether, while an
  // empty agent level is still written as "".
  EXPECT_EQ(dump(OrderedJson(a)),
            R"({"id":")" + A +
                R"(","name":"a","context":"a","server":"https://main.example","namespace":"ns-a","source":")" +
                defaultConfig() +
                R"(","sourceKind":"default","hidden":false,"production":false,"readOnly":false,"agent":"","current":true})");
}

TEST_F(SourcesTest, PreferencesApply) {
  put(defaultConfig(), ctxFile({"a"}));
  auto c = make();
  const std::string A = clusterID("~default", "a");
  // The positional fields are alias, colour, hidden, production, read-only and agent level. The
  // three flags sit side by side, so swapping two of them would still compile.
  ASSERT_TRUE(c->Update(ctx, A, ClusterPrefs{"Alias", "#123", true, true, true, "write"}).ok());
  auto l = *c->List(ctx);
  ASSERT_EQ(l.clusters.size(), 1u);
  const Cluster& a = l.clusters[0];
  // The alias replaces only the displayed name. The context stays "a", and since the id is hashed
  // from the context, renaming a cluster leaves its id and its stored preferences valid.
  EXPECT_EQ(a.name, "Alias");
  EXPECT_EQ(a.context, "a");
  EXPECT_EQ(a.color, "#123");
  EXPECT_TRUE(a.hidden && a.production && a.readOnly);
  EXPECT_EQ(a.agent, "write");
  EXPECT_NE(dump(OrderedJson(a)).find(R"("source":")" + defaultConfig() + R"(","sourceKind":"default","color":"#123","hidden":true)"),
            std::string::npos);
}

// Only regular files ending in exactly ".yaml" count here. The .yml file, the .yaml.tmp file and
// the directory are passed over silently, without an entry in errors.
TEST_F(SourcesTest, StoredFolderTakesOnlyYamlFiles) {
  auto c = make();
  const std::string k = c->kubeconfigsDir();
  put(k + "/20260101-000000-aaaaaaaaaaaa.yaml", ctxFile({"s"}));
  put(k + "/20260101-000000-bbbbbbbbbbbb.yml", ctxFile({"yml"}));
  put(k + "/20260101-000000-cccccccccccc.yaml.tmp", ctxFile({"tmp"}));
  // A directory with a matching name shows that the extension alone is not enough to be picked up.
  std::filesystem::create_directories(k + "/folder.yaml");
  put(k + "/0-first.yaml", ctxFile({"first"}));
  auto l = *c->List(ctx);
  // "0-first" was written last but is listed first, because stored files are ordered by name.
  // Directory iteration itself promises no order.
  EXPECT_EQ(namesOf(l.clusters), (std::vector<std::string>{"first", "s"}));
  EXPECT_EQ(l.clusters[1].sourceKind, "stored");
  EXPECT_EQ(l.clusters[1].source, k + "/20260101-000000-aaaaaaaaaaaa.yaml");
  EXPECT_TRUE(l.errors.empty());
}

// Several files in KUBECONFIG form one source, so one broken file costs the whole group: the
// context "g" from the good file is not listed either. The added file and the stored file are
// separate sources with an error each, which makes three.
TEST_F(SourcesTest, SourceErrors) {
  const std::string good = home_ + "/good.yaml", bad = home_ + "/bad.yaml";
  put(good, ctxFile({"g"}));
  put(bad, "contexts: [\n");
  ::setenv("KUBECONFIG", (good + ":" + bad + ":" + home_ + "/missing.yaml").c_str(), 1);
  auto c = make();
  const std::string added = home_ + "/added.yaml";
  put(added, ctxFile({"f"}));
  ASSERT_TRUE(c->AddFile(ctx, added).ok());
  std::filesystem::remove(added);  // an added file that has gone away
  put(c->kubeconfigsDir() + "/x.yaml", "clusters: 5\n");
  auto l = *c->List(ctx);
  EXPECT_TRUE(l.clusters.empty());
  ASSERT_EQ(l.errors.size(), 3u);
  // The label of the default source joins its paths with ";", although KUBECONFIG itself separates
  // them with ":". The missing file is named in it too. The error text must name the file that
  // failed to parse, as the label alone would not tell.
  EXPECT_EQ(l.errors[0].source, good + ";" + bad + ";" + home_ + "/missing.yaml");
  EXPECT_NE(l.errors[0].error.find(bad), std::string::npos) << l.errors[0].error;
  EXPECT_EQ(l.errors[1].source, added);
  EXPECT_EQ(l.errors[2].source, c->kubeconfigsDir() + "/x.yaml");
  // Only missing default files: no error, no clusters.
  ::setenv("KUBECONFIG", (home_ + "/missing.yaml").c_str(), 1);
  // KUBECONFIG changed after the registry was made, so the variable has to be looked at on each
  // listing. The two errors left are those of the added and the stored file.
  l = *c->List(ctx);
  EXPECT_EQ(l.errors.size(), 2u);
  EXPECT_EQ(l.errors[0].source, added);
}

// One file reached by two routes has two source keys, "~default" and its own path. The ids
// therefore differ, and preferences set on one entry do not touch the other.
TEST_F(SourcesTest, SameFileAsDefaultAndAddedGivesTwoClusters) {
  const std::string f = home_ + "/shared.yaml";
  put(f, ctxFile({"one"}, "one"));
  auto c = make();
  ASSERT_TRUE(c->AddFile(ctx, f).ok());
  ::setenv("KUBECONFIG", f.c_str(), 1);
  auto l = *c->List(ctx);
  ASSERT_EQ(l.clusters.size(), 2u);
  EXPECT_NE(l.clusters[0].id, l.clusters[1].id);
  EXPECT_TRUE(l.clusters[0].current);
  EXPECT_FALSE(l.clusters[1].current);  // only the default kubeconfig has a current cluster
}

// A context that names an absent cluster entry is kept in the list with no server, instead of
// turning the whole source into an error.
TEST_F(SourcesTest, MissingClusterEntryListsWithEmptyServer) {
  put(defaultConfig(), "contexts:\n- name: lost\n  context:\n    cluster: nowhere\n");
  auto c = make();
  auto l = *c->List(ctx);
  ASSERT_EQ(l.clusters.size(), 1u);
  EXPECT_EQ(l.clusters[0].server, "");
}

// One registry serves all three listings, so each must reflect the file as it is at that moment. A
// parse kept from an earlier call would still show the old contexts.
TEST_F(SourcesTest, EditedFilesAreReadAgain) {
  put(defaultConfig(), ctxFile({"a"}));
  auto c = make();
  EXPECT_EQ(namesOf(c->List(ctx)->clusters), std::vector<std::string>{"a"});
  put(defaultConfig(), ctxFile({"a", "bb"}));
  EXPECT_EQ(namesOf(c->List(ctx)->clusters), (std::vector<std::string>{"a", "bb"}));
  put(defaultConfig(), ctxFile({"cc"}));  // same size as before, new content
  EXPECT_EQ(namesOf(c->List(ctx)->clusters), (std::vector<std::string>{"cc"}));
}

// In-memory connection cache: contextOf answers from a map that the test fills, and drop logs the
// id and forgets it. Both receive Clusters::Locked, so they run under the registry lock and must
// not call a registry method that takes it again.
struct FakeConns : Clusters::ConnectionCache {
  std::map<std::string, std::string> cached;  // id → context name
  std::vector<std::string> dropped;
  void drop(const Clusters::Locked&, const std::string& id) override {
    dropped.push_back(id);
    cached.erase(id);
  }
  std::optional<std::string> contextOf(const Clusters::Locked&, const std::string& id) override {
    auto it = cached.find(id);
    if (it == cached.end()) return std::nullopt;
    return it->second;
  }
};

// Follows the fallbacks of name(): an unknown id comes back unchanged, a listed cluster gives its
// context name, a connection's record replaces that, and an alias is returned once one is set.
TEST_F(SourcesTest, NameOfACluster) {
  put(defaultConfig(), ctxFile({"a", "b"}));
  auto c = make();
  auto conns = std::make_unique<FakeConns>();
  // The pointer is taken before the move because the registry owns the cache afterwards. It stays
  // usable only while the registry keeps that object.
  FakeConns* fc = conns.get();
  c->setConnections(c->lock(), std::move(conns));
  const std::string A = clusterID("~default", "a"), B = clusterID("~default", "b");
  EXPECT_EQ(c->name("0000000000000000"), "0000000000000000");
  EXPECT_EQ(c->name(A), "a");
  fc->cached[A] = "snapshot 2026-01-01T00:00:00Z";
  EXPECT_EQ(c->name(A), "snapshot 2026-01-01T00:00:00Z");  // the connection's record wins
  ASSERT_TRUE(c->Update(ctx, A, ClusterPrefs{"Alias", "", false, false, false, ""}).ok());
  ASSERT_TRUE(c->Update(ctx, B, ClusterPrefs{"Bee", "", false, false, false, ""}).ok());
  EXPECT_EQ(c->name(A), "Alias");
  EXPECT_EQ(c->name(B), "Bee");
}

TEST_F(SourcesTest, WritableAndSnapshots) {
  put(defaultConfig(), ctxFile({"live"}));
  auto c = make();
  put(c->snapshotsDir() + "/0123456789abcdef.tarnwick", "snapshot bytes");
  put(c->snapshotsDir() + "/broken.tarnwick", "x");
  put(c->snapshotsDir() + "/other.json", "x");
  const std::string snapKey = c->snapshotsDir() + "/0123456789abcdef.tarnwick";
  // A snapshot's id uses its file path as the key and the fixed word "snapshot" as the context.
  const std::string S = clusterID(snapKey, "snapshot");
  const std::string L = clusterID("~default", "live");

  // Without the snapshot side, snapshot files are listed as errors.
  auto l = *c->List(ctx);
  // Both .tarnwick files are reported, while other.json is ignored because of its extension.
  EXPECT_EQ(l.errors.size(), 2u);
  EXPECT_TRUE(c->writable(S).ok());

  // Called under the registry lock for each snapshot source. A returned Cluster goes into the
  // list, and a returned error becomes an entry in errors with that text, as broken.tarnwick shows
  // below.
  c->snapshotCluster = [&](const Clusters::Locked&, const Source& s) -> Result<Cluster> {
    if (s.key != snapKey) return Err("not a snapshot file");
    Cluster cl;
    cl.id = clusterID(s.key, "snapshot");
    cl.name = "prod · web";
    cl.context = "snapshot";
    cl.source = s.label();
    cl.sourceKind = "snapshot";
    cl.readOnly = true;
    return cl;
  };
  // Marking a snapshot production is refused; one stored anyway (by an older version)
  // is not listed.
  EXPECT_EQ(c->Update(ctx, S, ClusterPrefs{"Snap", "#fff", true, true, false, "write"}).error().text(),
            "a snapshot cannot be marked as production: it cannot be changed anyway");
  ASSERT_TRUE(c->Update(ctx, S, ClusterPrefs{"Snap", "#fff", true, false, false, "write"}).ok());
  {
    // Writes to the store directly, since Update refuses this value. The inner block releases the
    // lock before List, which takes it itself.
    auto g = c->lock();
    c->store(g).prefs[S].production = true;
  }
  l = *c->List(ctx);
  ASSERT_EQ(l.errors.size(), 1u);
  EXPECT_EQ(l.errors[0].source, c->snapshotsDir() + "/broken.tarnwick");
  EXPECT_EQ(l.errors[0].error, "not a snapshot file");
  ASSERT_EQ(l.clusters.size(), 2u);
  const Cluster& snap = l.clusters[1];
  EXPECT_EQ(snap.id, S);
  EXPECT_EQ(snap.name, "Snap");
  EXPECT_EQ(snap.color, "#fff");
  EXPECT_TRUE(snap.hidden);
  EXPECT_FALSE(snap.production);  // only alias, colour and hidden apply to a snapshot
  EXPECT_EQ(snap.agent, "");
  EXPECT_TRUE(snap.readOnly);

  // The listing shows this snapshot as read-only, yet the snapshot message is given. The flag
  // checked first is the stored preference, still off here, and not the one in the listing.
  EXPECT_EQ(c->writable(S).error().text(), errSnapshot().text());
  EXPECT_TRUE(c->writable(L).ok());
  ASSERT_TRUE(c->Update(ctx, L, ClusterPrefs{"", "", false, false, true, ""}).ok());
  EXPECT_EQ(c->writable(L).error().text(), errReadOnly().text());
  ASSERT_TRUE(c->Update(ctx, S, ClusterPrefs{"", "", false, false, true, ""}).ok());
  EXPECT_EQ(c->writable(S).error().text(), errReadOnly().text());  // read-only comes first
  EXPECT_EQ(errReadOnly().text(),
            "this cluster is read-only in Tarnwick: turn it off in the cluster's settings to make changes");
  EXPECT_EQ(errSnapshot().text(), "this is a snapshot of a namespace: it cannot be changed, and has no live pods");

  // The guard lives to the end of the test, so only calls that accept it may follow.
  auto g = c->lock();
  auto m = c->load(g, Source{snapKey, "snapshot", {snapKey}});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "a snapshot has no kubeconfig");
}

// EXPECT_DEATH runs the block in a child process and matches its error output, so the abort does
// not end the test run. Public accessors take the lock themselves, so code holding the guard must
// use store(g) instead.
TEST_F(SourcesTest, TakingTheLockTwiceStopsInsteadOfHanging) {
  auto c = make();
  EXPECT_DEATH(
      {
        auto g = c->lock();
        (void)c->watchTargets();  // an accessor under the lock
      },
      "registry lock was taken again");
}

}  // namespace
}  // namespace tw
