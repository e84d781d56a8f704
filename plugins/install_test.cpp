#include <sys/stat.h>

#include "plugins/plugins_testing.h"

namespace tw {
namespace {

using namespace tw::testing;

Result<std::optional<Plugin>> installFile(Env& e, const std::string& path) {
  e.chooseFile(path);
  return e.plugins->InstallFile(e.ctx);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Install, AnNpmPackArchive) {
  Env e;
  std::string src = e.tmp / "src";
  makePlugin(src, "@acme/sample", R"("tarnwick":{"displayName":"Sample"})");
  writeText(src + "/dist/chunk.js", "chunk");
  ASSERT_EQ(sh("cd '" + src + "' && npm pack --silent >/dev/null 2>&1"), 0);
  std::string archive = src + "/acme-sample-1.0.0.tgz";
  ASSERT_TRUE(fileExists(archive));

  auto p = installFile(e, archive);
  ASSERT_TRUE(p.ok()) << p.error().text();
  ASSERT_TRUE(p->has_value());
  const Plugin& got = **p;
  std::string target = e.pluginsDir() + "/@acme+sample";
  EXPECT_EQ(got.id, "@acme/sample");
  EXPECT_EQ(got.name, "Sample");
  EXPECT_EQ(got.source, "installed");
  EXPECT_EQ(got.path, target);
  EXPECT_EQ(got.origin, "file:" + archive);
  EXPECT_TRUE(parseRFC3339(got.installedAt).ok()) << got.installedAt;
  EXPECT_EQ(got.installedAt.size(), 20u) << got.installedAt;  // to the second, with Z
  EXPECT_FALSE(got.enabled);  // installing never turns a plugin on
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(readText(target + "/dist/chunk.js"), "chunk");
  EXPECT_EQ(e.entries(), std::vector<std::string>{"@acme+sample"});
  EXPECT_EQ(e.events.seen(), std::vector<std::string>{"@acme/sample"});
  EXPECT_EQ(modeOf(target + "/.tarnwick-plugin.json"), 0644u);
  auto shown = e.shell->record();
  EXPECT_EQ(shown.back(), "open dialog Install a plugin [Install] in ");

  // Cancelling the dialog: no plugin and no error.
  auto none = e.plugins->InstallFile(e.ctx);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(Install, WhereThePackageIs) {
  struct Case {
    std::string what, kind, entries, error;
  };
  std::vector<Case> cases = {
      {"top level", "tgz", pluginEntries(""), ""},
      {"the archive's own entries", "tgz",
       concat({R"([{"name":".","type":"dir"},{"name":"package/","type":"dir"}])",
               pluginEntries("package/")}), ""},
      {"dot elements", "tgz", concat({pluginEntries("./package/./"), R"([{"name":"./package/./a/./b","data":"ab"}])"}), ""},
      {"backslash separators", "tgz", concat({pluginEntries("package\\"), R"([{"name":"package\\a\\b","data":"ab"}])"}), ""},
      {"zip", "zip", concat({R"([{"name":"package/","type":"dir"}])", pluginEntries("package/")}), ""},
      {"two top folders", "tgz", concat({pluginEntries("one/"), pluginEntries("two/")}), "the archive has no package.json"},
      {"empty", "tgz", "[]", "the archive has no package.json"},
      {"sources only", "tgz", R"([{"name":"package/package.json","data":"{\"name\":\"lib\",\"version\":\"1\"}"},{"name":"package/src/index.ts","data":"x"}])",
       "the archive has no dist/main.js: it holds the plugin's source, not its build"},
      {"not a plugin", "tgz", R"([{"name":"package/package.json","data":"{\"name\":\"lib\",\"version\":\"1\"}"},{"name":"package/dist/main.js","data":"x"}])",
       "this package is not a Tarnwick plugin: its package.json has neither engines.tarnwick nor tarnwick"},
      {"made for another version", "tgz", pluginEntries("package/", "sample", R"("engines":{"tarnwick":"^3"},"tarnwick":{"displayName":"Nice"})"),
       "Nice is made for Tarnwick ^3; this is 0.1.0"},
      {"a broken manifest", "tgz", R"([{"name":"package/package.json","data":"{\"name\":\"lib\"}"}])", "package.json has no version"},
  };
  for (const auto& c : cases) {
    Env e;
    std::string archive = makeArchive(e.tmp, "a." + std::string(c.kind == "zip" ? "zip" : "tgz"), c.kind, c.entries);
    auto p = installFile(e, archive);
    if (c.error.empty()) {
      ASSERT_TRUE(p.ok()) << c.what << ": " << p.error().text();
      EXPECT_EQ((*p)->id, "sample") << c.what;
      EXPECT_EQ((*p)->error, "") << c.what;
      EXPECT_EQ(e.entries(), std::vector<std::string>{"sample"}) << c.what;
      if (c.entries.find("\"ab\"") != std::string::npos) {
        EXPECT_EQ(readText(e.pluginsDir() + "/sample/a/b"), "ab") << c.what;
      }
    } else {
      ASSERT_FALSE(p.ok()) << c.what;
      EXPECT_EQ(p.error().text(), c.error) << c.what;
      EXPECT_TRUE(e.entries().empty()) << c.what;
    }
  }
}

TEST(Install, HostileArchives) {
  std::string body = pluginEntries("package/");
  struct Case {
    std::string what, kind, entries, error;
  };
  std::vector<Case> cases = {
      {"parent", "tgz", concat({body, R"([{"name":"../evil","data":"x"}])"}), "the archive has a file outside its folder: ../evil"},
      {"parent inside", "tgz", concat({body, R"([{"name":"a/../../evil","data":"x"}])"}), "the archive has a file outside its folder: a/../../evil"},
      {"absolute", "tgz", concat({body, R"([{"name":"/etc/x","data":"x"}])"}), "the archive has a file outside its folder: /etc/x"},
      {"backslash root", "tgz", concat({body, R"([{"name":"\\evil","data":"x"}])"}), "the archive has a file outside its folder: \\evil"},
      {"backslash parent", "zip", concat({body, R"([{"name":"package\\..\\..\\evil","data":"x"}])"}),
       // The zip reader hands the name over with its separators turned to slashes.
       "the archive has a file outside its folder: package/../../evil"},
      {"zip parent", "zip", concat({body, R"([{"name":"../evil","data":"x"}])"}), "the archive has a file outside its folder: ../evil"},
      {"declared total over 300 MiB", "tgz",
       concat({body, R"([{"name":"package/a","data":"x"},{"name":"package/big","declared":314572800}])"}),
       "the archive unpacks to too much"},
      {"zip bomb", "zip", concat({body, R"([{"name":"package/big","zeros":1073741824}])"}), "the archive unpacks to too much"},
      {"too many entries", "tgz",
       [] {
         Json e = Json::array();
         for (int i = 0; i < 50001; i++) e.push_back({{"name", "package/l" + std::to_string(i)}, {"type", "symlink"}, {"link", "x"}});
         return dump(e);
       }(),
       "the archive unpacks to too much"},
      {"plain tar named .tgz", "tar", body, "not a .tgz archive"},
      {"gzip of no tar", "gz", "", "could not read the archive: Unrecognized archive format"},
      {"zip that is not one", "junk.zip", "", "not a .zip archive"},
      {"tgz that is a zip", "zip.tgz", body, "not a .tgz archive"},
  };
  for (const auto& c : cases) {
    Env e;
    // An installed plugin that every refusal leaves as it was.
    makePlugin(e.pluginsDir() + "/keep", "keep");
    ASSERT_TRUE(e.plugins->SetEnabled(e.ctx, "keep", true));
    std::string archive;
    if (c.kind == "gz") {
      archive = e.tmp / "a.tgz";
      writeText(e.tmp / "plain", "not a tar at all, only text");
      ASSERT_EQ(sh("gzip -c '" + (e.tmp / "plain") + "' > '" + archive + "'"), 0);
    } else if (c.kind == "junk.zip") {
      archive = e.tmp / "a.zip";
      writeText(archive, "PK\x03\x04 and then nothing a zip reader wants");
    } else if (c.kind == "zip.tgz") {
      archive = makeArchive(e.tmp, "a.tgz", "zip", c.entries);
    } else {
      archive = makeArchive(e.tmp, c.kind == "zip" ? "a.zip" : "a.tgz", c.kind, c.entries);
    }
    auto p = installFile(e, archive);
    ASSERT_FALSE(p.ok()) << c.what;
    EXPECT_EQ(p.error().text(), c.error) << c.what;
    EXPECT_EQ(e.entries(), std::vector<std::string>{"keep"}) << c.what;
    EXPECT_FALSE(fileExists(e.tmp / "evil")) << c.what;
    EXPECT_FALSE(fileExists(e.pluginsDir() + "/evil")) << c.what;
    EXPECT_EQ(readText(e.pluginsDir() + "/keep/dist/main.js"), "export default {name: 'keep'};\n") << c.what;
    EXPECT_TRUE(e.list()[0].enabled) << c.what;
  }
}

TEST(Install, OnlyFilesAndFoldersAreWritten) {
  Env e;
  std::string outside = e.tmp / "outside";
  std::string entries = concat({pluginEntries("package/"), R"([
      {"name":"package/link","type":"symlink","link":")" + outside + R"("},
      {"name":"package/link/x","data":"through the link"},
      {"name":"package/hard","type":"hardlink","link":"package/package.json"},
      {"name":"package/fifo","type":"fifo"},
      {"name":"package/dev","type":"chardev"},
      {"name":"package/tool","data":"#!/bin/sh","mode":"6755"},
      {"name":"package/private","type":"dir","mode":"700"}])"});
  auto p = installFile(e, makeArchive(e.tmp, "a.tgz", "tgz", entries));
  ASSERT_TRUE(p.ok()) << p.error().text();
  std::string dir = e.pluginsDir() + "/sample";
  EXPECT_FALSE(fileExists(outside));
  EXPECT_FALSE(fs::is_symlink(dir + "/link"));
  EXPECT_EQ(readText(dir + "/link/x"), "through the link");  // a real folder of its own
  EXPECT_FALSE(fileExists(dir + "/hard"));
  EXPECT_FALSE(fileExists(dir + "/fifo"));
  EXPECT_FALSE(fileExists(dir + "/dev"));
  EXPECT_EQ(modeOf(dir + "/tool"), 0644u);
  EXPECT_EQ(modeOf(dir + "/private"), 0755u);
  EXPECT_EQ(modeOf(dir + "/dist"), 0755u);

  // Links as GNU tar, bsdtar and zip store them.
  std::string src = e.tmp / "tree";
  makePlugin(src + "/package", "other");
  writeText(src + "/package/one.txt", "1");
  ASSERT_EQ(::link((src + "/package/one.txt").c_str(), (src + "/package/two.txt").c_str()), 0);
  fs::create_symlink("/etc/passwd", src + "/package/passwd");
  ASSERT_EQ(sh("tar -C '" + src + "' -czf '" + (e.tmp / "gnu.tgz") + "' package"), 0);
  ASSERT_EQ(sh("bsdtar -C '" + src + "' -czf '" + (e.tmp / "bsd.tgz") + "' package"), 0);
  ASSERT_EQ(sh("cd '" + src + "' && zip -qry '" + (e.tmp / "links.zip") + "' package"), 0);
  for (auto archive : {e.tmp / "gnu.tgz", e.tmp / "bsd.tgz", e.tmp / "links.zip"}) {
    auto q = installFile(e, archive);
    ASSERT_TRUE(q.ok()) << archive << ": " << q.error().text();
    std::string d = e.pluginsDir() + "/other";
    EXPECT_TRUE(fileExists(d + "/package.json")) << archive;
    EXPECT_FALSE(fs::is_symlink(d + "/passwd")) << archive;
    EXPECT_FALSE(fileExists(d + "/passwd")) << archive;
    // tar keeps the second name as a link to the first: only one is written. zip knows
    // no hard links and stores both as files.
    bool zip = archive.find(".zip") != std::string::npos;
    EXPECT_EQ(fileExists(d + "/one.txt") && fileExists(d + "/two.txt"), zip) << archive;
    EXPECT_TRUE(fileExists(d + "/one.txt") || fileExists(d + "/two.txt")) << archive;
  }
}

TEST(Install, TheTotalIsCheckedAtTheLimit) {
  Env e;
  std::string body = pluginEntries("package/");
  size_t small = 0;
  for (const auto& x : Json::parse(body)) small += x["data"].get<std::string>().size();
  // Regular files of exactly 314,572,800 bytes unpack.
  std::string exact = concat({body, R"([{"name":"package/big","zeros":)" + std::to_string(314572800 - small) + "}]"});
  auto p = installFile(e, makeArchive(e.tmp, "exact.tgz", "tgz", exact));
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(fs::file_size(e.pluginsDir() + "/sample/big"), 314572800 - small);
  // One byte more, as a header that claims it: refused before it is written.
  std::string over = concat({body, R"([{"name":"package/big","declared":)" + std::to_string(314572801 - small) + "}]"});
  auto q = installFile(e, makeArchive(e.tmp, "over.tgz", "tgz", over));
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().text(), "the archive unpacks to too much");
  EXPECT_EQ(e.entries(), std::vector<std::string>{"sample"});
  // A header that claims less than follows writes only what it claims.
  std::string lying = concat({body, R"([{"name":"package/short","declared":3,"data":"abc"}])"});
  ASSERT_TRUE(installFile(e, makeArchive(e.tmp, "short.tgz", "tgz", lying)).ok());
  EXPECT_EQ(readText(e.pluginsDir() + "/sample/short"), "abc");
}

TEST(Install, ReplacingKeepsTheSwitchAndRestoresOnFailure) {
  Env e;
  auto first = installFile(e, makeArchive(e.tmp, "v1.tgz", "tgz", concat({pluginEntries("package/"), R"([{"name":"package/v1","data":"1"}])"})));
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(e.plugins->SetEnabled(e.ctx, "sample", true));
  ASSERT_TRUE(e.plugins->SaveSettings(e.ctx, "sample", Json{{"colour", "red"}}));
  // A leftover older copy from an earlier run is cleared away.
  makePlugin(e.pluginsDir() + "/.sample.old", "sample");

  std::string v2 = makeArchive(e.tmp, "v2.tgz", "tgz", concat({pluginEntries("package/"), R"([{"name":"package/v2","data":"2"}])"}));
  auto second = installFile(e, v2);
  ASSERT_TRUE(second.ok()) << second.error().text();
  std::string dir = e.pluginsDir() + "/sample";
  EXPECT_TRUE(fileExists(dir + "/v2"));
  EXPECT_FALSE(fileExists(dir + "/v1"));
  EXPECT_TRUE((*second)->enabled);
  EXPECT_EQ(dump(*e.plugins->Settings(e.ctx, "sample")), R"({"colour":"red"})");
  EXPECT_EQ(e.entries(), std::vector<std::string>{"sample"});

  // The final move fails: the previous folder is back in place.
  e.plugins->renameHook = [](const std::string&, const std::string&) -> Status { return Err("rename: disk on fire"); };
  auto third = installFile(e, makeArchive(e.tmp, "v3.tgz", "tgz", concat({pluginEntries("package/"), R"([{"name":"package/v3","data":"3"}])"})));
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().text(), "rename: disk on fire");
  EXPECT_TRUE(fileExists(dir + "/v2"));
  EXPECT_FALSE(fileExists(dir + "/v3"));
  EXPECT_EQ(e.entries(), std::vector<std::string>{"sample"});
}

TEST(Install, AnOlderCopyNeverTakesAnotherPackagesFolder) {
  Env e;
  makePlugin(e.pluginsDir() + "/sample.old", "sample.old");
  ASSERT_TRUE(installFile(e, makeArchive(e.tmp, "a.tgz", "tgz", pluginEntries("package/"))).ok());
  ASSERT_TRUE(installFile(e, makeArchive(e.tmp, "b.tgz", "tgz", pluginEntries("package/"))).ok());
  EXPECT_EQ(e.entries(), (std::vector<std::string>{"sample", "sample.old"}));
  EXPECT_TRUE(e.plugins->find("sample.old").ok());
}

TEST(Install, UninstallAndReveal) {
  Env e;
  ASSERT_TRUE(installFile(e, makeArchive(e.tmp, "a.tgz", "tgz", pluginEntries("package/"))).ok());
  ASSERT_TRUE(e.plugins->SetEnabled(e.ctx, "sample", true));
  e.events.clear();
  ASSERT_TRUE(e.plugins->Uninstall(e.ctx, "sample"));
  EXPECT_TRUE(e.entries().empty());
  EXPECT_EQ(e.events.seen(), std::vector<std::string>{""});
  auto stored = parseJson(readText(e.data + "/clusters.json"));
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(stored->contains("plugins"));
  EXPECT_EQ(e.plugins->Uninstall(e.ctx, "sample").error().text(), "no plugin sample");

  // A development plugin: its folder stays, and so do its switch and settings.
  std::string dev = e.tmp / "dev";
  makePlugin(dev, "devp");
  ASSERT_TRUE(e.plugins->LoadDevFolder(e.ctx, dev).ok());
  ASSERT_TRUE(e.plugins->SaveSettings(e.ctx, "devp", Json{{"a", 1}}));
  ASSERT_TRUE(e.plugins->Uninstall(e.ctx, "devp"));
  EXPECT_TRUE(fileExists(dev + "/package.json"));
  EXPECT_TRUE(e.list().empty());
  EXPECT_EQ(dump(*e.plugins->Settings(e.ctx, "devp")), R"({"a":1})");
  stored = parseJson(readText(e.data + "/clusters.json"));
  EXPECT_EQ(dump((*stored)["plugins"]["devp"]["enabled"]), "true");

  fs::remove_all(e.pluginsDir());
  ASSERT_TRUE(e.plugins->RevealFolder(e.ctx));
  EXPECT_TRUE(fs::is_directory(e.pluginsDir()));
  EXPECT_EQ(modeOf(e.pluginsDir()), 0755u);
  EXPECT_EQ(e.shell->record().back(), "open folder " + e.pluginsDir());
}

}  // namespace
}  // namespace tw
