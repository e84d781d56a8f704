#include <gtest/gtest.h>
#include <sys/stat.h>

#include "plugins/internal/pluginindex/index_testing.h"
#include "plugins/internal/pluginindex/pluginindex.h"

namespace tw::pluginindex {
namespace {

using namespace testing;

SysTime at(const char* rfc3339) { return parseRFC3339(rfc3339).value(); }

const std::map<std::string, std::string> kBuilt = {{"dist/main.js", "export default {};\n"}};

std::string plugin(const std::string& name, const std::string& version, const std::string& more = "") {
  return npmPack(name, version, R"("engines":{"tarnwick":">=0.8.0"})" + (more.empty() ? "" : "," + more), kBuilt);
}

TEST(Add, AScopedPackageWithReadmeAndIcon) {
  auto files = kBuilt;
  files["README.md"] = "# Cluster cost\n";
  files["readme.md"] = "the second readme";
  files["assets/icon.png"] = image("png");
  std::string archive = npmPack(
      "@acme/cluster-cost", "1.2.0",
      R"J("description":"What it costs","author":"Jane Doe <jane@example.com> (https://jane.example)",)J"
      R"("homepage":"https://acme.example","license":"MIT","keywords":["cost","tarnwick-plugin","money"],)"
      R"("engines":{"tarnwick":">=0.8.0"},)"
      R"("tarnwick":{"displayName":"Cluster Cost","main":"./dist/main.js","icon":"./assets//icon.png","features":["pages"]})",
      files);
  Index index;
  auto p = index.Add(archive, at("2026-05-01T09:30:00.750Z"));
  ASSERT_TRUE(p.ok()) << p.error().text();
  const std::string dir = "@acme+cluster-cost";
  EXPECT_EQ(p->version.archive, dir + "/@acme+cluster-cost-1.2.0.tgz");
  EXPECT_EQ(p->version.sha256, sha256Hex(archive));
  EXPECT_EQ(p->version.size, int64_t(archive.size()));
  EXPECT_EQ(p->version.engine, ">=0.8.0");
  EXPECT_EQ(p->version.published, "2026-05-01T09:30:00Z");
  const Entry& e = p->entry;
  EXPECT_EQ(e.id, "@acme/cluster-cost");
  EXPECT_EQ(e.name, "Cluster Cost");
  EXPECT_EQ(e.description, "What it costs");
  EXPECT_EQ(e.author, "Jane Doe");
  EXPECT_EQ(e.homepage, "https://acme.example");
  EXPECT_EQ(e.license, "MIT");
  EXPECT_EQ(e.keywords, (std::vector<std::string>{"cost", "money"}));
  EXPECT_EQ(e.features, std::vector<std::string>{"pages"});
  EXPECT_EQ(e.readme, dir + "/README.md");
  EXPECT_EQ(e.icon, dir + "/icon.png");
  ASSERT_EQ(p->files.size(), 3u);
  EXPECT_EQ(p->files.at(p->version.archive), archive);
  EXPECT_EQ(p->files.at(e.readme), "# Cluster cost\n");
  EXPECT_EQ(p->files.at(e.icon), image("png"));
  EXPECT_EQ(index.schema, 1);
  EXPECT_EQ(index.updated, "2026-05-01T09:30:00Z");
  ASSERT_EQ(index.plugins.size(), 1u);
  EXPECT_EQ(index.plugins[0].versions.size(), 1u);
}

TEST(Add, VersionsOfOneEntry) {
  std::string v13 = plugin("cost", "1.3.0", R"("tarnwick":{"displayName":"Cost 13"},"description":"thirteen")");
  std::string v12 = plugin("cost", "1.2.0",
                           R"("tarnwick":{"displayName":"Cost 12","icon":"i.png"},"description":"twelve")");
  std::string v14 = plugin("cost", "1.4.0", R"("description":"fourteen")");
  std::string v13b = plugin("cost", "1.3.0", R"("description":"rebuilt")");
  Index index;
  ASSERT_TRUE(index.Add(plugin("zeta", "1.0.0"), at("2026-01-01T00:00:00Z")).ok());
  ASSERT_TRUE(index.Add(v13, at("2026-02-01T00:00:00Z")).ok());
  ASSERT_TRUE(index.Add(plugin("alpha", "1.0.0"), at("2026-02-02T00:00:00Z")).ok());
  // The same archive again: one record, its first publication time.
  auto again = index.Add(v13, at("2026-03-01T00:00:00Z"));
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->version.published, "2026-02-01T00:00:00Z");
  // Another archive under a published version.
  auto other = index.Add(v13b, at("2026-03-02T00:00:00Z"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text(), "cost 1.3.0 is already published, with another archive: publish a new version");
  // An older version goes after the newest and leaves the entry as it was (its icon is
  // not even looked for).
  ASSERT_TRUE(index.Add(v12, at("2026-03-03T00:00:00Z")).ok());
  const Entry* e = index.Find("cost");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->versions.size(), 2u);
  EXPECT_EQ(e->versions[0].version, "1.3.0");
  EXPECT_EQ(e->versions[1].version, "1.2.0");
  EXPECT_EQ(e->name, "Cost 13");
  EXPECT_EQ(e->description, "thirteen");
  EXPECT_EQ(e->icon, "");
  // A newer one refreshes it.
  ASSERT_TRUE(index.Add(v14, at("2026-03-04T00:00:00Z")).ok());
  e = index.Find("cost");
  EXPECT_EQ(e->name, "cost");
  EXPECT_EQ(e->description, "fourteen");
  std::vector<std::string> order, ids;
  for (const auto& v : e->versions) order.push_back(v.version);
  EXPECT_EQ(order, (std::vector<std::string>{"1.4.0", "1.3.0", "1.2.0"}));
  for (const auto& p : index.plugins) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "cost", "zeta"}));
  EXPECT_EQ(index.updated, "2026-03-04T00:00:00Z");
}

std::string entries(const std::string& manifest, const std::string& prefix = "package/",
                    const std::string& extra = "") {
  Json list = Json::array({{{"name", prefix + "package.json"}, {"data", manifest}},
                           {{"name", prefix + "dist/main.js"}, {"data", "x"}}});
  if (!extra.empty())
    for (const auto& e : Json::parse(extra)) list.push_back(e);
  return dump(list);
}

TEST(Add, Refusals) {
  const std::string ok = R"({"name":"p","version":"1.0.0","engines":{"tarnwick":">=0.8.0"}})";
  struct Case {
    std::string what, archive, error;
  };
  std::vector<Case> cases = {
      {"not gzip", "plain text", "not a .tgz archive"},
      {"over the download limit", std::string(kMaxArchive + 1, '\x1f'),
       "the archive is larger than 100 MB, more than Tarnwick downloads"},
      {"a parent folder", pyArchive(entries(ok, "package/", R"([{"name":"package/../evil","data":"x"}])")),
       "the archive has a file outside its folder: package/../evil"},
      {"an absolute path", pyArchive(entries(ok, "package/", R"([{"name":"/etc/x","data":"x"}])")),
       "the archive has a file outside its folder: /etc/x"},
      {"a backslash", pyArchive(entries(ok, "package/", R"([{"name":"package\\dist\\x.js","data":"x"}])")),
       "the archive has a file name with a backslash: package\\dist\\x.js"},
      {"two top folders", pyArchive(entries(ok, "one/", R"([{"name":"two/x","data":"x"}])")),
       "the archive has no package.json"},
      {"a broken manifest", pyArchive(entries(R"({"name":"P","version":"1.0.0"})")),
       "package.json: \"P\" is not a package name"},
      {"an incomplete version", pyArchive(entries(R"({"name":"p","version":"1.2","engines":{"tarnwick":"*"}})")),
       "\"1.2\" is not a version such as 1.2.3"},
      {"no engine", pyArchive(entries(R"({"name":"p","version":"1.0.0","tarnwick":{"main":"dist/main.js"}})")),
       "package.json needs engines.tarnwick, the Tarnwick versions the plugin works with, such as \">=0.8.0\""},
      {"no build",
       pyArchive(entries(R"({"name":"p","version":"1.0.0","engines":{"tarnwick":"*"},"tarnwick":{"main":"./out/m.js"}})")),
       "the archive has no ./out/m.js: build the plugin before packing it"},
      {"a JPEG icon",
       npmPack("jpeg", "1.0.0", R"("engines":{"tarnwick":"*"},"tarnwick":{"icon":"icon.png"})",
               {{"dist/main.js", "x"}, {"icon.png", image("jpg")}}),
       "the icon must be a PNG"},
      {"a missing icon", pyArchive(entries(R"({"name":"p","version":"1.0.0","engines":{"tarnwick":"*"},"tarnwick":{"icon":"i.png"}})")),
       "the archive has no i.png, the icon"},
  };
  for (const auto& c : cases) {
    Index index;
    auto p = index.Add(c.archive, at("2026-05-01T00:00:00Z"));
    ASSERT_FALSE(p.ok()) << c.what;
    EXPECT_EQ(p.error().text(), c.error) << c.what;
  }
}

TEST(ReadArchive, Layouts) {
  const std::string ok = R"({"name":"p","version":"1.0.0","engines":{"tarnwick":"*"}})";
  // npm's package/ folder is removed; "." elements are cleaned away; links are not files.
  auto npm = ReadArchive(pyArchive(entries(ok, "package/", R"([{"name":"package/./a//b.txt","data":"ab"},)"
                                                            R"({"name":"package/link","type":"symlink","link":"a"}])")));
  ASSERT_TRUE(npm.ok()) << npm.error().text();
  std::vector<std::string> paths;
  for (const auto& [p, _] : *npm) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"a/b.txt", "dist/main.js", "package.json"}));
  // package.json at the top: nothing removed, even with one folder beside it.
  auto top = ReadArchive(pyArchive(entries(ok, "")));
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->count("dist/main.js"), 1u);
  // Two top folders keep their paths.
  auto two = ReadArchive(pyArchive(entries(ok, "one/", R"([{"name":"two/x","data":"x"}])")));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->count("one/package.json"), 1u);
  EXPECT_EQ(two->count("two/x"), 1u);
}

#ifdef TW_PUBLISH
// The publisher program as whoever runs the registry uses it.
class Publisher : public ::testing::Test {
 protected:
  Key key;
  TempDir dir;
  std::string registry = dir / "registry";

  int publish(const std::string& keyFile, const std::vector<std::string>& archives, std::string* out = nullptr) {
    std::string cmd = std::string(TW_PUBLISH) + " --key '" + keyFile + "' '" + registry + "'";
    for (size_t i = 0; i < archives.size(); i++) {
      std::string path = dir / ("a" + std::to_string(i) + "-" + sha256Hex(archives[i]).substr(0, 8) + ".tgz");
      writeText(path, archives[i]);
      cmd += " '" + path + "'";
    }
    std::string text = output(cmd + " 2>&1; echo \"rc=$?\"");
    if (out) *out = text;
    auto rc = text.rfind("rc=");
    return rc == std::string::npos ? -1 : std::atoi(text.c_str() + rc + 3);
  }
};

TEST_F(Publisher, SignsAnIndexThatOthersVerify) {
  std::string out;
  ASSERT_EQ(publish(key.pem, {plugin("cost", "1.0.0", R"("tarnwick":{"main":"./dist/main.js"})")}, &out), 0) << out;
  EXPECT_EQ(out, "cost/cost-1.0.0.tgz\nindex.json\nrc=0\n");
  std::string indexJson = readText(registry + "/index.json");
  auto index = Open(indexJson, key.pub);
  ASSERT_TRUE(index.ok()) << index.error().text();
  ASSERT_NE(index->Find("cost"), nullptr);
  EXPECT_EQ(readText(registry + "/cost/cost-1.0.0.tgz"), plugin("cost", "1.0.0", R"("tarnwick":{"main":"./dist/main.js"})"));

  // node's crypto and the openssl command both verify tag + signed against the key.
  auto doc = Json::parse(indexJson);
  writeText(dir / "message", std::string(kSignedIndexTag) + doc["signed"].get<std::string>());
  writeText(dir / "signature", base64Decode(doc["signature"].get<std::string>()).value_or(""));
  EXPECT_EQ(sh("openssl pkeyutl -verify -rawin -pubin -inkey '" + key.pubPem() + "' -in '" + dir / "message" +
               "' -sigfile '" + dir / "signature" + "' >/dev/null"),
            0);
  std::string script = dir / "verify.js";
  writeText(script, R"(
const c = require('crypto'), f = require('fs');
const d = JSON.parse(f.readFileSync(process.argv[2]));
const ok = c.verify(null, Buffer.concat([Buffer.from('tarnwick plugin index v1\n'), Buffer.from(d.signed)]),
                    c.createPublicKey(f.readFileSync(process.argv[3])), Buffer.from(d.signature, 'base64'));
process.exit(ok ? 0 : 1);
)");
  std::string verify = "node '" + script + "' '" + registry + "/index.json' '" + key.pubPem() + "'";
  EXPECT_EQ(sh(verify), 0);

  // A second run adds to what is there.
  ASSERT_EQ(publish(key.pem, {plugin("cost", "1.1.0")}, &out), 0) << out;
  index = Open(readText(registry + "/index.json"), key.pub);
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->Find("cost")->versions.size(), 2u);
}

TEST_F(Publisher, RefusesWithoutWritingAnything) {
  ASSERT_EQ(publish(key.pem, {plugin("cost", "1.0.0")}), 0);
  std::string before = readText(registry + "/index.json");
  std::string out;
  // A key that others can read.
  ::chmod(key.pem.c_str(), 0640);
  EXPECT_EQ(publish(key.pem, {plugin("cost", "1.1.0")}, &out), 1);
  EXPECT_NE(out.find("can be read by others"), std::string::npos) << out;
  ::chmod(key.pem.c_str(), 0600);
  // An index signed with another key.
  Key other;
  EXPECT_EQ(publish(other.pem, {plugin("cost", "1.1.0")}, &out), 1);
  EXPECT_NE(out.find("the plugin index is not signed by the registry's key"), std::string::npos) << out;
  // One archive of two refused: neither is published.
  EXPECT_EQ(publish(key.pem, {plugin("cost", "1.1.0"), "not an archive"}, &out), 1);
  EXPECT_NE(out.find("not a .tgz archive"), std::string::npos) << out;
  EXPECT_EQ(readText(registry + "/index.json"), before);
  EXPECT_FALSE(fileExists(registry + "/cost/cost-1.1.0.tgz"));
}
#endif

}  // namespace
}  // namespace tw::pluginindex
