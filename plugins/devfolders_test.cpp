/*
 * Drives the registration and watching of development folders against real folders in a temporary
 * place. Each test builds an Env, loads plugin folders through it and compares three views: the
 * stored list, the watched list and the events sent. An empty event means that the list changed, a
 * plugin's name that its files did. Silence cannot be waited for, so tests that expect none make a
 * later change elsewhere and check that nothing else arrived before its event.
 */
#include "plugins/plugins_testing.h"

namespace tw {
namespace {

using namespace tw::testing;

// Reads the store in memory, not clusters.json; tests that care about the file parse it
// themselves. The list is copied while the lock g is held.
std::vector<std::string> storedDirs(Env& e) {
  auto g = e.clusters->lock();
  return e.clusters->store(g).pluginDevDirs;
}

TEST(DevFolders, LoadingByRelativeAndAbsolutePath) {
  Env e;
  std::string dir = e.tmp / "dev";
  makePlugin(dir, "devp");
  {
    auto g = e.clusters->lock();
    // Stored as switched off and with settings, to show that loading flips the switch and leaves
    // the settings alone.
    e.clusters->store(g).plugins["devp"] = PluginPrefs{false, Json{{"kept", true}}};
  }
  // The "/./" at the end needs both the normalising and the cutting of the last slash before it
  // equals dir.
  std::string relative = fs::relative(dir, fs::current_path()).string() + "/./";
  auto p = e.plugins->LoadDevFolder(e.ctx, relative);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->path, dir);
  EXPECT_EQ(p->source, "dev");
  EXPECT_TRUE(p->enabled);  // turned on without asking
  // The second load must recognise the folder: one stored entry and one watcher, yet two empty
  // events, because each load announces itself.
  ASSERT_TRUE(e.plugins->LoadDevFolder(e.ctx, dir).ok());
  EXPECT_EQ(storedDirs(e), std::vector<std::string>{dir});
  EXPECT_EQ(e.plugins->watchedDevDirs(), std::vector<std::string>{dir});
  EXPECT_EQ(e.events.seen(), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(dump(*e.plugins->Settings(e.ctx, "devp")), R"({"kept":true})");
  auto stored = parseJson(readText(e.data + "/clusters.json"));
  EXPECT_EQ(dump((*stored)["pluginDevDirs"]), dump(Json::array({dir})));
}

TEST(DevFolders, FoldersThatAreNoPlugin) {
  Env e;
  fs::create_directories(e.tmp / "empty");
  writeText(e.tmp / "bad/package.json", R"({"name":"Bad","version":"1"})");
  // Both folders fail while the manifest is read, which comes before storing, watching and
  // announcing; the three empty checks at the end depend on that order.
  auto p = e.plugins->LoadDevFolder(e.ctx, e.tmp / "empty");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text(), "no package.json in the folder");
  p = e.plugins->LoadDevFolder(e.ctx, e.tmp / "bad");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text(), "package.json: \"Bad\" is not a package name");
  EXPECT_TRUE(storedDirs(e).empty());
  EXPECT_TRUE(e.plugins->watchedDevDirs().empty());
  EXPECT_TRUE(e.events.seen().empty());
}

TEST(DevFolders, TheFolderDialog) {
  Env e;
  makePlugin(e.tmp / "dev", "devp");
  // No folder has been chosen yet, so the dialog gives an empty path. That counts as success
  // without a plugin, not as an error.
  auto none = e.plugins->AddDevFolder(e.ctx);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  e.chooseFolder(e.tmp / "dev");
  auto p = e.plugins->AddDevFolder(e.ctx);
  ASSERT_TRUE(p.ok()) << p.error().text();
  ASSERT_TRUE(p->has_value());
  EXPECT_EQ((*p)->id, "devp");
  EXPECT_EQ(e.shell->record().back(), "folder dialog Load a plugin in development");
}

TEST(DevFolders, RebuildsAreAnnouncedAndIgnoredFoldersAreNot) {
  Env e;
  std::string dir = e.tmp / "dev";
  makePlugin(dir, "devp");
  // Written before the watcher starts, so the second round below changes existing files as well as
  // creating new ones. "dist/node_modules" and "lib/src" show that an ignored name counts at any
  // depth.
  for (auto p : {"src/a.ts", "src/deep/b.ts", "node_modules/x/i.js", "dist/node_modules/y.js", ".git/HEAD", "lib/src/c.ts"})
    writeText(dir + "/" + p, "before");
  ASSERT_TRUE(e.plugins->LoadDevFolder(e.ctx, dir).ok());
  e.events.clear();

  for (auto p : {"src/a.ts", "src/deep/b.ts", "src/new/c.ts", "node_modules/x/i.js", "dist/node_modules/y.js",
                 ".git/HEAD", ".git/objects/ab/cd", "lib/src/c.ts"})
    writeText(dir + "/" + p, "after");
  writeText(dir + "/dist/main.js", "rebuilt");
  EXPECT_EQ(e.events.waitCount(1), std::vector<std::string>{"devp"});

  // While package.json does not read, reports pass unannounced. Another folder's two
  // reports bound the wait: the second comes well after this folder's would have.
  std::string other = e.tmp / "other";
  makePlugin(other, "other");
  ASSERT_TRUE(e.plugins->LoadDevFolder(e.ctx, other).ok());
  // Drops the empty event that loading the other folder sent, so the counts below start at zero.
  e.events.clear();
  // With this content the manifest does not parse, so the watcher still gets its report but has no
  // name to announce.
  writeText(dir + "/package.json", "{");
  writeText(dir + "/dist/main.js", "rebuilt again");
  writeText(other + "/dist/main.js", "rebuilt");
  EXPECT_EQ(e.events.waitCount(1), std::vector<std::string>{"other"});
  writeText(other + "/dist/main.js", "rebuilt again");
  EXPECT_EQ(e.events.waitCount(2), (std::vector<std::string>{"other", "other"}));
}

TEST(DevFolders, ARealViteBuildIsOneChange) {
  std::string vite = TW_SOURCE_DIR "/frontend/node_modules/vite/dist/node/index.js";
  if (!fileExists(vite) || sh("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no node or no vite in frontend/node_modules";
  Env e;
  std::string dir = e.tmp / "vite-plugin";
  writeText(dir + "/package.json", R"({"name":"vite-sample","version":"1.0.0","type":"module","engines":{"tarnwick":">=0.1.0"}})");
  writeText(dir + "/src/main.js", "export function activate(api) { return api.name + ' ready'; }\nexport default { activate };\n");
  // Puts a dist folder in place before the watcher starts, so the build replaces output instead of
  // making the first.
  writeText(dir + "/dist/main.js", "an older build\n");
  ASSERT_TRUE(e.plugins->LoadDevFolder(e.ctx, dir).ok());
  e.events.clear();

  // Runs to its end before the events are checked; the paths are in single quotes because the
  // command goes through a shell.
  ASSERT_EQ(sh("node " TW_TESTDATA "/vite_build.mjs '" + vite + "' '" + dir + "'"), 0);
  EXPECT_NE(readText(dir + "/dist/main.js").find("activate"), std::string::npos);
  EXPECT_EQ(e.events.waitCount(1), std::vector<std::string>{"vite-sample"});
  // A later change is the second report: the build made exactly one.
  writeText(dir + "/dist/later.txt", "x");
  EXPECT_EQ(e.events.waitCount(2), (std::vector<std::string>{"vite-sample", "vite-sample"}));
}

TEST(DevFolders, RemovingStopsTheWatcher) {
  Env e;
  std::string a = e.tmp / "a", b = e.tmp / "b";
  makePlugin(a, "pa");
  makePlugin(b, "pb");
  ASSERT_TRUE(e.plugins->LoadDevFolder(e.ctx, a).ok());
  ASSERT_TRUE(e.plugins->LoadDevFolder(e.ctx, b).ok());
  // Gives the plugin settings that must outlive the removal, checked below in memory; the switch
  // is checked in the file.
  ASSERT_TRUE(e.plugins->SaveSettings(e.ctx, "pa", Json{{"x", 1}}));
  e.events.clear();

  ASSERT_TRUE(e.plugins->RemoveDevFolder(e.ctx, a));
  // The removal announces itself before it returns, so the events can be read without waiting.
  EXPECT_EQ(e.events.seen(), std::vector<std::string>{""});
  EXPECT_EQ(storedDirs(e), std::vector<std::string>{b});
  EXPECT_EQ(e.plugins->watchedDevDirs(), std::vector<std::string>{b});
  // Its folder, switch and settings stay.
  EXPECT_TRUE(fileExists(a + "/package.json"));
  EXPECT_EQ(dump(*e.plugins->Settings(e.ctx, "pa")), R"({"x":1})");
  auto stored = parseJson(readText(e.data + "/clusters.json"));
  EXPECT_EQ(dump((*stored)["plugins"]["pa"]["enabled"]), "true");

  // Changes in the removed folder send nothing: two reports of the other folder, the
  // second well after any report of the first could have come.
  writeText(a + "/dist/main.js", "changed");
  writeText(b + "/dist/main.js", "changed");
  // The events were not cleared after the removal, so its empty event still leads the list.
  EXPECT_EQ(e.events.waitCount(2), (std::vector<std::string>{"", "pb"}));
  writeText(b + "/dist/main.js", "changed again");
  EXPECT_EQ(e.events.waitCount(3), (std::vector<std::string>{"", "pb", "pb"}));

  // Removing a folder that is not registered still saves and tells the page.
  fs::remove(e.data + "/clusters.json");
  // The file was deleted just before, so finding it again proves that the call saved even with
  // nothing to erase.
  ASSERT_TRUE(e.plugins->RemoveDevFolder(e.ctx, e.tmp / "never"));
  EXPECT_TRUE(fileExists(e.data + "/clusters.json"));
  EXPECT_EQ(e.events.seen().back(), "");
}

TEST(DevFolders, AfterARestartEveryFolderIsWatchedAgain) {
  Env e;
  std::string a = e.tmp / "a", b = e.tmp / "b";
  makePlugin(a, "pa");
  makePlugin(b, "pb");
  ASSERT_TRUE(e.plugins->LoadDevFolder(e.ctx, a).ok());
  ASSERT_TRUE(e.plugins->LoadDevFolder(e.ctx, b).ok());
  e.restart();
  e.events.clear();
  // The stored list outlives the restart but the watchers do not: they start only with init().
  EXPECT_TRUE(e.plugins->watchedDevDirs().empty());
  e.plugins->init();
  EXPECT_EQ(e.plugins->watchedDevDirs(), (std::vector<std::string>{a, b}));
  EXPECT_TRUE(e.events.seen().empty());
  writeText(b + "/dist/main.js", "changed");
  // The first event is the change: nothing was sent at start.
  EXPECT_EQ(e.events.waitCount(1), std::vector<std::string>{"pb"});
  writeText(a + "/dist/main.js", "changed");
  EXPECT_EQ(e.events.waitCount(2), (std::vector<std::string>{"pb", "pa"}));
  // Starting again changes nothing.
  e.plugins->init();
  // watch() finds a live entry for both paths and returns early, so no second watcher is made.
  EXPECT_EQ(e.plugins->watchedDevDirs().size(), 2u);
}

TEST(DevFolders, AFolderThatCannotBeWatchedIsStillListed) {
  Env e;
  std::string dir = e.tmp / "dev";
  makePlugin(dir, "devp");
  ASSERT_TRUE(e.plugins->LoadDevFolder(e.ctx, dir).ok());
  // Gone before the restart, so starting the watcher fails in init() and no map entry is made; the
  // stored registration is untouched.
  fs::remove_all(dir);
  e.restart();
  e.plugins->init();  // logs one line
  EXPECT_TRUE(e.plugins->watchedDevDirs().empty());
  // The list is built from the registration, so the folder shows up with an error instead of
  // vanishing.
  auto all = e.list();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].error, "no package.json in the folder");
  // Made again, it is watched again when loaded.
  makePlugin(dir, "devp");
  // The path is still registered and is not added twice; with no entry in the watcher map, loading
  // starts a fresh watcher.
  ASSERT_TRUE(e.plugins->LoadDevFolder(e.ctx, dir).ok());
  EXPECT_EQ(e.plugins->watchedDevDirs(), std::vector<std::string>{dir});
}

}  // namespace
}  // namespace tw
