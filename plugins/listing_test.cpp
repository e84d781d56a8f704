/*
 * Builds plugin folders on disk and checks what the plugin service reports for them: listing rows
 * with their order and error texts, lookup by id, the script handed out, and the switches and
 * settings kept in clusters.json. Tests start with a fresh Env, write packages under its plugins
 * folder or its temporary folder, then call the service through e.plugins or e.list(). A folder in
 * the temporary folder joins the listing once addDev has registered it. Error texts are compared
 * word for word, so rewording a message in the service means changing it here too.
 */
#include "plugins/plugins_testing.h"

namespace tw {
namespace {

using namespace tw::testing;

// Flattens rows to "id|source|error", so one comparison checks the order, the number of rows and
// the errors together; a healthy row ends in a bare "|".
std::vector<std::string> ids(const std::vector<Plugin>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.id + "|" + p.source + "|" + p.error);
  return out;
}

// Drops the loaded plugin and keeps just success or the error, which is enough for ASSERT_TRUE.
Status addDev(Env& e, const std::string& dir) {
  auto p = e.plugins->LoadDevFolder(e.ctx, dir);
  if (!p) return p.error();
  return Ok();
}

TEST(Listing, FoldersAndTheirProblems) {
  Env e;
  std::string root = e.pluginsDir();
  makePlugin(root + "/good", "good", R"("description":"Does things","author":"Jane Doe <j@example.com>","homepage":"https://example.com")");
  // The folder name is fine but the upper-case "B" makes the package name invalid, so the row
  // below falls back to the folder name as its id.
  writeText(root + "/@scope+broken/package.json", R"({"name":"@scope/Broken","version":"1"})");
  makePlugin(root + "/unbuilt", "unbuilt", R"("tarnwick":{"main":"out/p.js"})", false);
  makePlugin(root + "/future", "future", R"("engines":{"tarnwick":"^2.0.0"})");
  fs::create_directories(root + "/empty");
  // Never plugins: hidden entries, files, and links, even to a plugin's folder.
  makePlugin(root + "/.staging-1234", "staged");
  writeText(root + "/file.tgz", "x");
  makePlugin(e.tmp / "elsewhere", "linked");
  fs::create_directory_symlink(e.tmp / "elsewhere", root + "/linked");
  writeText(root + "/good/.tarnwick-plugin.json", R"({"origin":"file:/tmp/good.tgz","installedAt":"2026-05-01T09:30:00Z"})");
  // A number where origin should be text makes the marker undecodable. The plugin's row must
  // survive that and merely lose its origin.
  writeText(root + "/future/.tarnwick-plugin.json", R"({"origin":5})");

  auto all = e.list();
  // The rows come back sorted, not in the order of creation; "@" sorts before the letters. Folders
  // with a problem stay in the list and carry the reason as their error.
  EXPECT_EQ(ids(all), (std::vector<std::string>{
                          "@scope+broken|installed|package.json: \"@scope/Broken\" is not a package name",
                          "empty|installed|no package.json in the folder",
                          "future|installed|Made for Tarnwick ^2.0.0; this is 0.1.0",
                          "good|installed|",
                          "unbuilt|installed|out/p.js is missing: build the plugin first",
                      }));
  // Stops the test here on a wrong count, because the fixed indexes below would read past the end.
  ASSERT_EQ(all.size(), 5u);
  const Plugin& good = all[3];
  EXPECT_EQ(good.name, "good");
  EXPECT_EQ(good.path, root + "/good");
  // Compares the exact text, so the order of the keys counts too. The author loses the part in
  // angle brackets, "enabled" is written even when false, and the empty error is left out.
  EXPECT_EQ(dump(OrderedJson(good)),
            R"({"id":"good","name":"good","version":"1.0.0","description":"Does things","author":"Jane Doe",)"
            R"("homepage":"https://example.com","source":"installed","path":")" + root +
                R"(/good","origin":"file:/tmp/good.tgz","installedAt":"2026-05-01T09:30:00Z","engine":">=0.1.0","enabled":false})");
  EXPECT_EQ(all[2].origin, "");  // an undecodable marker
  // With no manifest to read, the name is taken from the folder. An empty version is still
  // written, while the empty description, author, origin and engine are omitted.
  EXPECT_EQ(dump(OrderedJson(all[1])),
            R"({"id":"empty","name":"empty","version":"","source":"installed","path":")" + root +
                R"(/empty","enabled":false,"error":"no package.json in the folder"})");

  // A link is no plugin, so nothing removes it or what it points at.
  EXPECT_EQ(e.plugins->Uninstall(e.ctx, "linked").error().text(), "no plugin linked");
  EXPECT_TRUE(fileExists(e.tmp / "elsewhere/package.json"));
  EXPECT_TRUE(fs::is_symlink(root + "/linked"));

  // A broken package's switch is the one stored under its folder name.
  ASSERT_TRUE(e.plugins->SetEnabled(e.ctx, "@scope+broken", true));
  EXPECT_TRUE(e.list()[0].enabled);
}

TEST(Listing, OrderAndDevelopmentFolders) {
  Env e;
  std::string root = e.pluginsDir();
  makePlugin(root + "/b", "b", R"("tarnwick":{"displayName":"beta"})");
  makePlugin(root + "/a", "a", R"("tarnwick":{"displayName":"Alpha"})");
  makePlugin(root + "/g", "g", R"("tarnwick":{"displayName":"gamma"})");
  makePlugin(root + "/shared", "shared", R"("tarnwick":{"displayName":"Shared installed"})");
  makePlugin(e.tmp / "dev2", "zeta");
  makePlugin(e.tmp / "dev1", "shared", R"("tarnwick":{"displayName":"Shared first"})");
  makePlugin(e.tmp / "dev3", "shared", R"("tarnwick":{"displayName":"Shared second"})");
  // The order of these calls matters: development folders are listed in the order they were added,
  // and the first one to claim a name keeps it. Here dev1 is added before dev3, so dev3 gets the
  // duplicate error.
  ASSERT_TRUE(addDev(e, e.tmp / "dev2"));
  ASSERT_TRUE(addDev(e, e.tmp / "dev1"));
  ASSERT_TRUE(addDev(e, e.tmp / "dev3"));

  auto all = e.list();
  std::vector<std::string> names;
  for (const auto& p : all) names.push_back(p.name + "|" + p.error);
  // Development folders come first, in the order added, so "zeta" stands ahead of "Shared first".
  // Installed plugins follow, sorted by display name without regard to case: "Alpha", "beta",
  // "gamma", "Shared installed".
  EXPECT_EQ(names, (std::vector<std::string>{
                       "zeta|", "Shared first|", "Shared second|Another folder has a plugin with this name",
                       "Alpha|", "beta|", "gamma|",
                       "Shared installed|A plugin in development with this name replaces it"}));

  // Everything by id reaches the first development folder.
  auto found = e.plugins->find("shared");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->path, e.tmp / "dev1");
  // A distinct script text shows which of the three folders named "shared" was read.
  writeText(e.tmp / "dev1/dist/main.js", "first");
  // No SetEnabled call came before this, so a plugin loaded from a development folder starts
  // switched on; an installed one starts off.
  auto src = e.plugins->Source(e.ctx, "shared");
  ASSERT_TRUE(src.ok()) << src.error().text();
  EXPECT_EQ(*src, "first");
  ASSERT_TRUE(e.plugins->SetEnabled(e.ctx, "shared", false));
  src = e.plugins->Source(e.ctx, "shared");
  ASSERT_FALSE(src.ok());
  // The message uses the display name, whereas the unknown-id errors below can only repeat the id.
  EXPECT_EQ(src.error().text(), "Shared first is turned off");
  auto missing = e.plugins->find("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "no plugin nope");
  EXPECT_EQ(e.plugins->SetEnabled(e.ctx, "nope", true).error().text(), "no plugin nope");
  EXPECT_EQ(e.plugins->Source(e.ctx, "nope").error().text(), "no plugin nope");
}

TEST(Listing, ScriptLimitAndMissingScript) {
  Env e;
  std::string dir = e.pluginsDir() + "/p";
  makePlugin(dir, "p");
  ASSERT_TRUE(e.plugins->SetEnabled(e.ctx, "p", true));
  // 33554432 is 32 * 1024 * 1024. A script of exactly this size is accepted, and one byte more is
  // refused.
  std::string exact(33554432, 'a');
  writeText(dir + "/dist/main.js", exact);
  auto src = e.plugins->Source(e.ctx, "p");
  ASSERT_TRUE(src.ok()) << src.error().text();
  EXPECT_EQ(src->size(), exact.size());
  writeText(dir + "/dist/main.js", exact + "b");
  src = e.plugins->Source(e.ctx, "p");
  ASSERT_FALSE(src.ok());
  EXPECT_EQ(src.error().text(), "dist/main.js is larger than 32 MB");

  // The plugin is still switched on, so both errors come from the missing script; the listing and
  // Source must give the same text.
  fs::remove(dir + "/dist/main.js");
  EXPECT_EQ(e.list()[0].error, "dist/main.js is missing: build the plugin first");
  EXPECT_EQ(e.plugins->Source(e.ctx, "p").error().text(), "dist/main.js is missing: build the plugin first");
}

TEST(Listing, SwitchesAndSettings) {
  Env e;
  makePlugin(e.pluginsDir() + "/p", "p");
  // An id that was never stored yields an empty object, not an error.
  auto s = e.plugins->Settings(e.ctx, "never-seen");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(dump(*s), "{}");

  ASSERT_TRUE(e.plugins->SetEnabled(e.ctx, "p", false));
  // Switching an installed plugin publishes the empty id, meaning the whole list, even though "p"
  // was already off.
  EXPECT_EQ(e.events.seen(), std::vector<std::string>{""});
  auto stored = parseJson(readText(e.data + "/clusters.json"));
  ASSERT_TRUE(stored.ok());
  // Off is stored as the absence of a field: the entry exists but is empty.
  EXPECT_EQ(dump((*stored)["plugins"]), R"({"p":{}})");

  // 262,144 bytes once encoded are stored; one more is refused.
  std::string filler(262144 - 8, 'x');
  Json fits = {{"k", filler}};
  ASSERT_EQ(dump(fits).size(), 262144u);
  ASSERT_TRUE(e.plugins->SaveSettings(e.ctx, "p", fits));
  Json over = {{"k", filler + "x"}};
  auto st = e.plugins->SaveSettings(e.ctx, "p", over);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "the settings are larger than 256 KB");
  EXPECT_EQ(e.plugins->SaveSettings(e.ctx, "p", Json::array()).error().text(), "the settings must be an object");
  // Both refused saves left the earlier settings as they were.
  EXPECT_EQ(dump(*e.plugins->Settings(e.ctx, "p")), dump(fits));
  // Settings of any id, plugin or not; no event.
  ASSERT_TRUE(e.plugins->SaveSettings(e.ctx, "ghost", Json{{"a", 1}}));
  // The one event is still that of the SetEnabled call at the top.
  EXPECT_EQ(e.events.seen().size(), 1u);

  // They survive a restart, and turning the plugin on keeps them.
  e.restart();
  ASSERT_TRUE(e.plugins->SetEnabled(e.ctx, "p", true));
  EXPECT_EQ(dump(*e.plugins->Settings(e.ctx, "p")), dump(fits));
  EXPECT_EQ(dump(*e.plugins->Settings(e.ctx, "ghost")), R"({"a":1})");
  EXPECT_TRUE(e.list()[0].enabled);
}

// A failed write is returned to the caller, yet the switch is not rolled back.
TEST(Listing, ASettingsFileThatCannotBeWrittenIsTheError) {
  Env e;
  makePlugin(e.pluginsDir() + "/p", "p");
  // The file cannot be replaced by a folder, whoever runs the test.
  fs::create_directories(e.data + "/clusters.json/x");
  auto st = e.plugins->SetEnabled(e.ctx, "p", true);
  ASSERT_FALSE(st.ok());
  // The change is announced after a successful write, so a failed one publishes nothing.
  EXPECT_TRUE(e.events.seen().empty());
  // The switch stays changed in memory.
  EXPECT_TRUE(e.list()[0].enabled);
}

}  // namespace
}  // namespace tw
