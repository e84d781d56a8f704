// The settings file: its text, its decoding, and what survives faults.
#include <sys/stat.h>

#include <functional>

#include "core/clusters_testing.h"
#include "platform/base/encoding.h"

namespace tw {
namespace {

using namespace testing_clusters;
using namespace std::chrono_literals;

using SettingsTest = RegistryTest;

// Exact text of a save from a fresh record. Unset lists are written as null and empty maps as {},
// while keys such as theme, watch and the agent token are left out until they hold something.
// There is no newline at the end.
const char* kFirstSave = R"({
  "files": null,
  "prefs": {},
  "order": null,
  "active": "",
  "namespaces": {},
  "agents": {
    "enabled": false,
    "port": 0
  },
  "assistant": {
    "provider": "",
    "endpoint": "",
    "deployment": "",
    "fallback": "",
    "effort": ""
  }
})";

TEST_F(SettingsTest, FirstSaveWithNoFileMatchesGolden) {
  auto c = make();
  auto st = c->State(ctx);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->theme, "system");
  EXPECT_TRUE(st->namespaces.empty());
  EXPECT_EQ(dump(OrderedJson(*st)), R"({"active":"","namespaces":{},"theme":"system"})");
  // Setting the value already held still writes the file, which gives a save with nothing but
  // defaults. The theme "system" reported above is filled in on reading, so it does not appear in
  // the saved text.
  ASSERT_TRUE(c->SetActive(ctx, "").ok());
  EXPECT_EQ(slurp(c->storePath()), kFirstSave);
  EXPECT_EQ(modeOf(c->storePath()), 0600);
  EXPECT_FALSE(fileExists(c->storePath() + ".tmp"));
}

// Gives nearly every field a value so that the golden text fixes key order and omission together.
// Some empty values must show up and others must not, so adding a field means deciding which kind
// it is.
TEST(SettingsText, EveryKeyInOrderWithItsOmissionRules) {
  ClusterStore s;
  s.files = std::vector<std::string>{"/k/a"};
  s.prefs["b2"] = ClusterPrefs{"", "", true, false, false, ""};
  s.prefs["a1"] = ClusterPrefs{"Prod", "#f00", false, true, true, "read"};
  // An order that is set but empty is written as [], unlike the null of an unset one in
  // kFirstSave.
  s.order = std::vector<std::string>{};
  s.active = "a1";
  // The entries are given out of order, and the text must list them sorted by key. The empty
  // namespace of "z" is kept, because an entry with an empty value differs from no entry.
  s.namespaces = {{"z", ""}, {"a1", "kube-system"}};
  s.theme = "sepia";
  s.watch = {{"a1", ""}, {"b2", "web"}};
  // Port 0 is written out, while an empty token would be omitted.
  s.agents = {true, 0, "tok"};
  // The last field is empty and has no key in the expected text, whereas "project" appears because
  // it is set.
  s.assistant = {"vertex", "e", "d", "f", "high", "proj", ""};
  s.runbookDir = "/rb";
  s.lastSeen = {{"a1", "2026-01-02T03:04:05Z"}};
  // Preferences with nothing set still keep their place as "p2": {}, so the plugin's entry is not
  // lost.
  s.plugins["p2"] = PluginPrefs{};
  s.plugins["p1"] = PluginPrefs{true, Json::parse(R"({"z":1,"a":[true,null]})")};
  s.pluginDevDirs = {"/dev/p"};
  EXPECT_EQ(encodeStore(s), R"({
  "files": [
    "/k/a"
  ],
  "prefs": {
    "a1": {
      "alias": "Prod",
      "color": "#f00",
      "production": true,
      "readOnly": true,
      "agent": "read"
    },
    "b2": {
      "hidden": true
    }
  },
  "order": [],
  "active": "a1",
  "namespaces": {
    "a1": "kube-system",
    "z": ""
  },
  "theme": "sepia",
  "watch": [
    {
      "cluster": "a1",
      "namespace": ""
    },
    {
      "cluster": "b2",
      "namespace": "web"
    }
  ],
  "agents": {
    "enabled": true,
    "port": 0,
    "token": "tok"
  },
  "assistant": {
    "provider": "vertex",
    "endpoint": "e",
    "deployment": "d",
    "fallback": "f",
    "effort": "high",
    "project": "proj"
  },
  "runbookDir": "/rb",
  "lastSeen": {
    "a1": "2026-01-02T03:04:05Z"
  },
  "plugins": {
    "p1": {
      "enabled": true,
      "settings": {
        "a": [
          true,
          null
        ],
        "z": 1
      }
    },
    "p2": {}
  },
  "pluginDevDirs": [
    "/dev/p"
  ]
})");
  // And it reads back to the same record.
  ClusterStore back;
  // The round trip compares the encoded text, so a field that is not encoded would go unnoticed
  // here. A new setting also needs a line in the golden text above.
  ASSERT_TRUE(decodeStore(encodeStore(s), back).ok());
  EXPECT_EQ(encodeStore(back), encodeStore(s));
}

// Each case puts a file in place, lets the registry read it, and checks three things: what was
// decoded, whether a copy of a faulty file was kept, and that a later save gives a readable file.
TEST_F(SettingsTest, DecodeTable) {
  struct Case {
    const char* what;
    std::string file;
    bool faulty;  // a copy must be kept
    std::function<void(Clusters&)> check;
  } cases[] = {
      {"key spelled Theme", R"({"Theme":"dark"})", false,
       [](Clusters& c) {
         EXPECT_EQ(c.store(c.lock()).theme, "dark");
       }},
      {"other theme words stay stored and read as system", R"({"THEME":"sepia"})", false,
       [&](Clusters& c) {
         // The temporary lock guard ends with this full expression. That is why State, which takes
         // the lock itself, can be called on the next line; a named guard here would abort the
         // test.
         EXPECT_EQ(c.store(c.lock()).theme, "sepia");
         EXPECT_EQ(c.State(ctx)->theme, "system");
       }},
      {"unknown keys ignored, nested keys without case", R"({"bogus":{"x":1},"PREFS":{"Id1":{"ALIAS":"x","readonly":true,"more":2}},"agents":{"PORT":9}})",
       false,
       [](Clusters& c) {
         // The guard is named because several lookups follow, and each of them goes through
         // store(g) without locking again.
         auto g = c.lock();
         ASSERT_EQ(c.store(g).prefs.count("Id1"), 1u);
         EXPECT_EQ(c.store(g).prefs["Id1"].alias, "x");
         EXPECT_TRUE(c.store(g).prefs["Id1"].readOnly);
         EXPECT_EQ(c.store(g).agents.port, 9);
       }},
      {"a bad value after good ones keeps the good ones",
       R"({"active":"a","theme":"dark","agents":{"enabled":true,"port":"80"},"runbookDir":"/r"})",
       true,
       [](Clusters& c) {
         // Values are taken in the order of the file up to the first bad one. "enabled" comes
         // before the bad port and is kept, the port stays 0, and "runbookDir" after it is not
         // read. The 2.5 case shows the same: "active" follows the bad port and stays empty.
         auto g = c.lock();
         EXPECT_EQ(c.store(g).active, "a");
         EXPECT_EQ(c.store(g).theme, "dark");
         EXPECT_TRUE(c.store(g).agents.enabled);
         EXPECT_EQ(c.store(g).agents.port, 0);
         EXPECT_EQ(c.store(g).runbookDir, "");
       }},
      {"2.5 is not a port", R"({"agents":{"port":2.5},"active":"later"})", true,
       [](Clusters& c) { EXPECT_EQ(c.store(c.lock()).active, ""); }},
      {"not JSON at all", R"({"active":"a",)", true,
       [](Clusters& c) { EXPECT_EQ(c.store(c.lock()).active, ""); }},
      {"a list where a map belongs", R"(["active"])", true, [](Clusters&) {}},
      {"null maps become empty maps", R"({"prefs":null,"namespaces":null,"files":null})", false,
       [](Clusters& c) {
         // A null where a map or list belongs is no fault, so no copy is made. The maps end up
         // empty and the file list stays unset.
         auto g = c.lock();
         EXPECT_TRUE(c.store(g).prefs.empty());
         EXPECT_FALSE(c.store(g).files.has_value());
       }},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Each case gets its own folder, data1, data2 and so on, so a copy kept by one case is not
    // counted in the next.
    data_ = root_ + "/data" + std::to_string(++n);
    const std::string path = data_ + "/clusters.json";
    put(path, tc.file);
    auto c = make();
    tc.check(*c);
    std::vector<std::string> copies;
    // The copy's name has a varying ending, so it is found by its prefix.
    for (auto& e : std::filesystem::directory_iterator(data_))
      if (e.path().filename().string().starts_with("clusters.json.bad-"))
        copies.push_back(e.path());
    // This must be an ASSERT, because copies[0] is read further down for faulty cases.
    ASSERT_EQ(copies.size(), tc.faulty ? 1u : 0u);
    EXPECT_EQ(slurp(path), tc.file);  // nothing rewritten by reading
    // A later save writes the application's own file; the original survives as the copy.
    ASSERT_TRUE(c->SetNamespace(ctx, "x", "y").ok());
    if (tc.faulty) {
      EXPECT_EQ(slurp(copies[0]), tc.file);
      EXPECT_EQ(modeOf(copies[0]), 0600);
    }
    // Even after a faulty file the new save has to decode without error and contain the change
    // just made.
    ClusterStore back;
    EXPECT_TRUE(decodeStore(slurp(path), back).ok());
    EXPECT_EQ(back.namespaces["x"], "y");
  }
}

// Seen times are stored in whole seconds: 10:00:00.75 becomes 10:00:00Z. The hour is measured
// against the stored value, so a call at 59 minutes writes nothing and one at 60 minutes stores
// 11:00:00Z.
TEST_F(SettingsTest, SeenWritesAtMostHourly) {
  auto c = make();
  const SysTime t0 = *parseRFC3339("2026-03-01T10:00:00.75Z");
  // A save that moves a new file into place changes the inode. Comparing it reveals a rewrite even
  // when the content is the same.
  auto inode = [&] {
    struct stat st {};
    ::stat(c->storePath().c_str(), &st);
    return st.st_ino;
  };
  c->seen("id1", t0);
  ClusterStore s;
  ASSERT_TRUE(decodeStore(slurp(c->storePath()), s).ok());
  EXPECT_EQ(s.lastSeen["id1"], "2026-03-01T10:00:00Z");
  auto first = inode();
  c->seen("id1", t0 + 59min);
  EXPECT_EQ(inode(), first) << "rewritten within the hour";
  ASSERT_TRUE(decodeStore(slurp(c->storePath()), s).ok());
  EXPECT_EQ(s.lastSeen["id1"], "2026-03-01T10:00:00Z");
  c->seen("id1", t0 + 60min);
  ASSERT_TRUE(decodeStore(slurp(c->storePath()), s).ok());
  EXPECT_EQ(s.lastSeen["id1"], "2026-03-01T11:00:00Z");
  // Another cluster is its own entry; an unparsable old value is replaced.
  c->store(c->lock()).lastSeen["id2"] = "yesterday";
  c->seen("id2", t0);
  ASSERT_TRUE(decodeStore(slurp(c->storePath()), s).ok());
  EXPECT_EQ(s.lastSeen["id2"], "2026-03-01T10:00:00Z");
}

TEST_F(SettingsTest, ModesUnderUmaskZero) {
  // With the umask at 0 the system removes no permission bits, so the modes checked below must
  // come from the code itself. The umask belongs to the whole process, so it is put back before
  // the first assertion that could leave the test.
  mode_t old = ::umask(0);
  auto c = make();
  ASSERT_TRUE(c->SetTheme(ctx, "dark").ok());
  auto added = c->AddManual(ctx, ManualCluster{"m", "https://m.example", "tok", "", false, ""});
  ::umask(old);
  ASSERT_TRUE(added.ok()) << added.error().text();
  EXPECT_EQ(modeOf(data_), 0700);
  EXPECT_EQ(modeOf(c->kubeconfigsDir()), 0700);
  EXPECT_EQ(modeOf(c->storePath()), 0600);
  ASSERT_EQ(added->size(), 1u);
  // The source of a manually added cluster is the kubeconfig written for it, which needs a private
  // mode as it can hold a token.
  EXPECT_EQ(modeOf((*added)[0].source), 0600);
}

// The folders exist beforehand with wide modes, so setting a mode only at creation would not be
// enough. Making the registry has to tighten both.
TEST_F(SettingsTest, OpenFoldersAreClosedToOthers) {
  std::filesystem::create_directories(data_ + "/kubeconfigs");
  ::chmod(data_.c_str(), 0755);
  ::chmod((data_ + "/kubeconfigs").c_str(), 0777);
  auto c = make();
  EXPECT_EQ(modeOf(data_), 0700);
  EXPECT_EQ(modeOf(data_ + "/kubeconfigs"), 0700);
}

TEST_F(SettingsTest, UnwritableFolderGivesAnErrorAndKeepsTheChange) {
  auto c = make();
  ASSERT_TRUE(c->SetTheme(ctx, "light").ok());
  const std::string before = slurp(c->storePath());
  ::chmod(data_.c_str(), 0500);
  // Root writes through folder modes; a folder where the file should be stops it too.
  bool blocked = ::access((data_ + "/probe").c_str(), F_OK) != 0 &&
                 ::mkdir((data_ + "/probe").c_str(), 0700) != 0;
  // For root the mkdir probe succeeds in spite of mode 0500, so the failure is forced another way.
  // The settings path becomes a directory with something in it, which a plain file cannot replace.
  if (!blocked) {
    ::rmdir((data_ + "/probe").c_str());
    ::chmod(data_.c_str(), 0700);
    std::filesystem::remove(c->storePath());
    std::filesystem::create_directory(c->storePath());
    std::filesystem::create_directory(c->storePath() + "/keep");
  }
  auto st = c->SetTheme(ctx, "dark");
  EXPECT_FALSE(st.ok());
  // A failed save returns an error but does not roll back, so memory and disk differ until a later
  // save works.
  EXPECT_EQ(c->State(ctx)->theme, "dark");
  EXPECT_FALSE(fileExists(c->storePath() + ".tmp"));
  // Only in this branch is the settings file still there to compare; the other one replaced it
  // with a directory.
  if (blocked) {
    EXPECT_EQ(slurp(c->storePath()), before);
  }
}

// Saving is refused until the settings file has been read. Otherwise a record of defaults would
// overwrite the user's settings, here the active cluster "keep-me".
TEST_F(SettingsTest, NothingIsSavedOverAFileNotRead) {
  const std::string path = data_ + "/clusters.json";
  const std::string original = R"({"active":"keep-me","theme":"dark"})";
  put(path, original);
  {
    auto c = make(false);  // before init
    EXPECT_FALSE(c->SetActive(ctx, "other").ok());
    EXPECT_EQ(slurp(path), original);
  }
  {
    // The "kubeconfigs" folder cannot be made: init stops before reading the file.
    put(data_ + "/kubeconfigs", "a file in the way");
    auto c = make(false);
    EXPECT_FALSE(c->init().ok());
    EXPECT_FALSE(c->SetActive(ctx, "other").ok());
    // seen returns no status, so the unchanged file is the only evidence that it held back as
    // well.
    c->seen("id", SysTime{});
    EXPECT_EQ(slurp(path), original);
    // The obstacle has to go, or the registry made below could not create its folder either.
    std::filesystem::remove(data_ + "/kubeconfigs");
  }
  auto c = make();
  EXPECT_EQ(c->State(ctx)->active, "keep-me");
}

TEST_F(SettingsTest, NoDataFolderWritesNothing) {
  const auto cwd = std::filesystem::current_path();
  // Working inside root_ makes a stray write to a relative path show up in the directory listing
  // below. The old working directory is restored before the final check.
  std::filesystem::current_path(root_);
  Clusters c("");
  EXPECT_FALSE(c.init().ok());
  // Without a data folder, settings still change in memory and report success. Adding a manual
  // cluster fails, since it needs a file of its own.
  EXPECT_TRUE(c.SetTheme(ctx, "dark").ok());
  EXPECT_EQ(c.State(ctx)->theme, "dark");
  c.seen("id", SysTime{});
  auto added = c.AddManual(ctx, ManualCluster{"", "https://x", "", "", false, ""});
  EXPECT_FALSE(added.ok());
  std::vector<std::string> entries;
  for (auto& e : std::filesystem::directory_iterator(root_)) entries.push_back(e.path().filename());
  std::filesystem::current_path(cwd);
  EXPECT_EQ(entries, std::vector<std::string>{"home"});
}

TEST_F(SettingsTest, Accessors) {
  put(data_ + "/clusters.json", R"({"agents":{"enabled":true,"port":0}})");
  auto c = make();
  // A stored port of 0 reads as the default port through this accessor. The save below must keep
  // the 0, so the default is applied on reading and not fixed in the file.
  EXPECT_EQ(c->agentSettings().port, kDefaultAgentPort);
  ASSERT_TRUE(c->SetActive(ctx, "x").ok());
  EXPECT_NE(slurp(c->storePath()).find("\"port\": 0"), std::string::npos);
  ASSERT_TRUE(c->setAgentSettings(AgentSettings{true, 5000, "t"}).ok());
  EXPECT_EQ(c->agentSettings(), (AgentSettings{true, 5000, "t"}));

  AssistantSettings a{"foundry", "https://e", "d", "", "", "", "eu"};
  ASSERT_TRUE(c->setAssistantSettings(a).ok());
  EXPECT_EQ(c->assistantSettings(), a);

  // Agent sharing: only the level changes; an all-empty entry goes away.
  ASSERT_TRUE(c->setAgentAccess("id1", "write").ok());
  EXPECT_EQ(c->agentAccess("id1"), "write");
  ASSERT_TRUE(c->setAgentAccess("id1", "").ok());
  // Clearing the level leaves the entry with nothing set, and such an entry is removed instead of
  // being stored empty.
  EXPECT_EQ(c->store(c->lock()).prefs.count("id1"), 0u);
  ASSERT_TRUE(c->Update(ctx, "id2", ClusterPrefs{"Alias", "", false, false, true, ""}).ok());
  ASSERT_TRUE(c->setAgentAccess("id2", "read").ok());
  EXPECT_EQ(c->store(c->lock()).prefs["id2"], (ClusterPrefs{"Alias", "", false, false, true, "read"}));
  // Levels must match exactly, with no trimming or change of case. Update applies the same check
  // as setAgentAccess, and a refused value leaves the earlier level "read" in place.
  for (const char* bad : {"admin", "READ", " read", "readwrite"}) {
    auto st = c->setAgentAccess("id2", bad);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_NE(st.error().text().find("sharing level"), std::string::npos);
    EXPECT_FALSE(c->Update(ctx, "id3", ClusterPrefs{"", "", false, false, false, bad}).ok());
  }
  EXPECT_EQ(c->agentAccess("id2"), "read");
  EXPECT_EQ(c->agentAccess("id3"), "");

  // Watching a pair again moves it to the end; off removes every copy.
  ASSERT_TRUE(c->setWatched("a", "", true).ok());
  ASSERT_TRUE(c->setWatched("b", "web", true).ok());
  ASSERT_TRUE(c->setWatched("a", "", true).ok());
  // Pairs were added as a, b, a. The second a replaces the first and goes to the end, which gives
  // b, a with no duplicate.
  EXPECT_EQ(c->watchTargets(), (std::vector<WatchTarget>{{"b", "web"}, {"a", ""}}));
  ASSERT_TRUE(c->setWatched("b", "web", false).ok());
  EXPECT_EQ(c->watchTargets(), (std::vector<WatchTarget>{{"a", ""}}));
  ClusterStore s;
  ASSERT_TRUE(decodeStore(slurp(c->storePath()), s).ok());
  EXPECT_EQ(s.watch, (std::vector<WatchTarget>{{"a", ""}}));
}

TEST_F(SettingsTest, ThemeReachesTheShell) {
  put(data_ + "/clusters.json", R"({"theme":"sepia"})");
  std::vector<std::string> applied;
  Clusters c(data_);
  // The callback is set before init because init already reports the theme once. It receives the
  // resolved value, so both the stored "sepia" and the cleared theme arrive as "system".
  c.applyTheme = [&](const std::string& t) { applied.push_back(t); };
  ASSERT_TRUE(c.init().ok());
  ASSERT_TRUE(c.SetTheme(ctx, "dark").ok());
  ASSERT_TRUE(c.SetTheme(ctx, "light").ok());
  ASSERT_TRUE(c.SetTheme(ctx, "").ok());
  EXPECT_EQ(applied, (std::vector<std::string>{"system", "dark", "light", "system"}));
  EXPECT_EQ(slurp(c.storePath()).find("theme"), std::string::npos);  // empty: not written
}

TEST_F(SettingsTest, ViewStateAndPreferences) {
  auto c = make();
  ASSERT_TRUE(c->SetNamespace(ctx, "id1", "").ok());
  ASSERT_TRUE(c->SetNamespace(ctx, "id2", "web").ok());
  // The active id is stored without checking that such a cluster exists.
  ASSERT_TRUE(c->SetActive(ctx, "nowhere").ok());
  auto st = c->State(ctx);
  EXPECT_EQ(st->active, "nowhere");
  EXPECT_EQ(st->namespaces, (std::map<std::string, std::string>{{"id1", ""}, {"id2", "web"}}));

  // Blanks, tabs and newlines around the alias are trimmed, but the colour keeps its trailing
  // space.
  ASSERT_TRUE(c->Update(ctx, "id1", ClusterPrefs{" \t Prod \n", "#abc ", false, false, false, ""}).ok());
  EXPECT_EQ(c->store(c->lock()).prefs["id1"], (ClusterPrefs{"Prod", "#abc ", false, false, false, ""}));
  // An alias of blanks trims to nothing. With the other fields unset as well, the whole entry
  // disappears.
  ASSERT_TRUE(c->Update(ctx, "id1", ClusterPrefs{"   ", "", false, false, false, ""}).ok());
  EXPECT_EQ(c->store(c->lock()).prefs.count("id1"), 0u);

  ASSERT_TRUE(c->SetHidden(ctx, "id2", true).ok());
  EXPECT_TRUE(c->store(c->lock()).prefs["id2"].hidden);
  ASSERT_TRUE(c->SetHidden(ctx, "id2", false).ok());
  EXPECT_EQ(c->store(c->lock()).prefs.count("id2"), 0u);

  ASSERT_TRUE(c->Reorder(ctx, NullableStrings{std::vector<std::string>{"b", "zz", "b"}}).ok());
  // The order is stored as sent, with duplicates and unknown ids. They are sorted out only when
  // clusters are listed.
  EXPECT_EQ(c->store(c->lock()).order, (std::vector<std::string>{"b", "zz", "b"}));
  ASSERT_TRUE(c->Reorder(ctx, NullableStrings{}).ok());
  EXPECT_NE(slurp(c->storePath()).find("\"order\": null"), std::string::npos);
}

// Decoding arguments from the page ignores key case and unknown keys, and takes null as unset. A
// value of the wrong type throws: neither "yes" nor 1 passes for a boolean. Decoding the settings
// file instead returns an error and keeps the values read so far.
TEST(SettingsJson, PageArgumentsDecodeStrictly) {
  ClusterPrefs p;
  from_json(Json::parse(R"({"alias":"a","Hidden":true,"agent":null,"extra":1})"), p);
  EXPECT_EQ(p, (ClusterPrefs{"a", "", true, false, false, ""}));
  EXPECT_THROW(from_json(Json::parse(R"({"hidden":"yes"})"), p), nlohmann::json::exception);
  EXPECT_THROW(from_json(Json::parse(R"([1])"), p), nlohmann::json::exception);
  ManualCluster m;
  from_json(Json::parse(R"({"server":"s","token":"t","namespace":"n"})"), m);
  EXPECT_EQ(m.server, "s");
  EXPECT_EQ(m.ns, "n");
  EXPECT_FALSE(m.insecure);
  EXPECT_THROW(from_json(Json::parse(R"({"insecure":1})"), m), nlohmann::json::exception);
  NullableStrings l;
  // Null gives no value at all, which Reorder uses to clear the order, while a list is taken only
  // if its items are strings.
  from_json(Json(nullptr), l);
  EXPECT_FALSE(l.value.has_value());
  from_json(Json::parse(R"(["a"])"), l);
  EXPECT_EQ(*l.value, std::vector<std::string>{"a"});
  EXPECT_THROW(from_json(Json::parse(R"([1])"), l), nlohmann::json::exception);
}

}  // namespace
}  // namespace tw
