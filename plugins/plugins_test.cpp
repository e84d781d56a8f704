/*
 * Checks how links become requests for the plugins page, how names, versions and the registry's
 * environment variables are read, how an engine range is held against the application's version,
 * and how calls are answered through the bridge. The link tests build Plugins over a Clusters with
 * an empty path and pass lambdas that count or record what is called. The later tests use Env,
 * which supplies folders, a file choice and the application's version. A request goes from
 * openPluginsURL to the callbacks and waits until TakePendingOpen removes it.
 */
#include "plugins/plugins.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "plugins/plugins_testing.h"

namespace tw {
namespace {

TEST(Plugins, LinksOfThePluginsPage) {
  // "taken" is the return value of openPluginsURL. "pending" is the request left behind; nullopt
  // also means that no window was shown and nothing was published.
  struct Case {
    std::string link;
    bool taken;
    std::optional<PluginsRequest> pending;
  };
  // A link can be taken and still leave nothing pending, as with a bad id. In the long row the
  // extra slashes around "install" are trimmed, "%40acme%2Fcost" decodes to "@acme/cost", and the
  // first id beats the later "id=other". In the last row the path is not "install", so its query
  // is ignored and the page opens with an empty request.
  std::vector<Case> cases = {
      {"https://plugins/install?id=x", false, std::nullopt},
      {"tarnwick://other/install?id=x", false, std::nullopt},
      {"tarnwick://Plugins/install?id=x", false, std::nullopt},
      {"not a link", false, std::nullopt},
      {"TARNWICK://plugins/install?id=my-plugin", true, PluginsRequest{"my-plugin", ""}},
      {"tarnwick://plugins//install//?id=%40acme%2Fcost&version=v1.2.3-rc.1&id=other", true,
       PluginsRequest{"@acme/cost", "v1.2.3-rc.1"}},
      {"tarnwick://plugins/install?id=My-Plugin", true, std::nullopt},
      {"tarnwick://plugins/install?id=x&version=1.2", true, std::nullopt},
      // 19 digits that fit a signed 64-bit number are a version; one more is not.
      {"tarnwick://plugins/install?id=x&version=9223372036854775807.0.1", true,
       PluginsRequest{"x", "9223372036854775807.0.1"}},
      {"tarnwick://plugins/install?id=x&version=9223372036854775808.0.1", true, std::nullopt},
      {"tarnwick://plugins/install", true, std::nullopt},
      {"tarnwick://plugins", true, PluginsRequest{}},
      {"tarnwick://plugins/other?id=x", true, PluginsRequest{}},
  };
  Clusters clusters("");
  for (const auto& c : cases) {
    int shown = 0;
    std::vector<PluginsRequest> sent;
    // A new object for each row keeps a request from one link out of the next row's result.
    Plugins p(clusters, Registry{}, [&] { shown++; });
    p.publishOpen = [&](const PluginsRequest& r) { sent.push_back(r); };
    EXPECT_EQ(p.openPluginsURL(c.link), c.taken) << c.link;
    auto pending = p.TakePendingOpen(CallContext::background());
    ASSERT_TRUE(pending.ok());
    // The Result wraps an optional, so this compares the optional itself, and "no request" is a
    // valid success.
    EXPECT_EQ(*pending, c.pending) << c.link;
    EXPECT_EQ(shown, c.pending ? 1 : 0) << c.link;
    EXPECT_EQ(sent.size(), c.pending ? 1u : 0u) << c.link;
    // Taken once: the second take finds nothing.
    EXPECT_FALSE(p.TakePendingOpen(CallContext::background())->has_value());
  }
}

TEST(Plugins, RequestWritesOnlyFieldsThatAreSet) {
  EXPECT_EQ(OrderedJson(PluginsRequest{}).dump(), "{}");
  EXPECT_EQ(OrderedJson(PluginsRequest{"a", ""}).dump(), R"({"install":"a"})");
  EXPECT_EQ(OrderedJson(PluginsRequest{"a", "1.0.0"}).dump(), R"({"install":"a","version":"1.0.0"})");
}

TEST(Plugins, NamesAndVersions) {
  for (auto ok : {"my-plugin", "@acme/cluster-cost", "a.b_c~d-e"}) EXPECT_TRUE(validPluginName(ok)) << ok;
  // "@acme" and "@acme/" have a scope but no name, and "a/b" has a slash without the "@" that
  // makes it a scope.
  for (auto bad : {"My-Plugin", "-plugin", ".plugin", "@acme", "@acme/", "a/b", ""})
    EXPECT_FALSE(validPluginName(bad)) << bad;
  EXPECT_FALSE(validPluginName(std::string(215, 'a')));
  // 214 bytes is the longest name accepted.
  EXPECT_TRUE(validPluginName(std::string(214, 'a')));
  // Blanks around a version are ignored and a lower-case "v" is allowed; "V1.2.3" below is not.
  for (auto ok : {"1.2.3", "v1.2.3", "1.2.3-rc.1", "1.2.3+build.5", " 1.2.3 "})
    EXPECT_TRUE(validPluginVersion(ok)) << ok;
  for (auto bad : {"1.2", "1.x.3", "V1.2.3", "", "1.2.3.4", "1..3"}) EXPECT_FALSE(validPluginVersion(bad)) << bad;
}

TEST(Plugins, DefaultRegistry) {
  ::setenv("TARNWICK_PLUGIN_REGISTRY", "https://example.invalid/reg///", 1);
  ::setenv("TARNWICK_PLUGIN_REGISTRY_PUBLIC_KEY", "not base64!", 1);
  // All three trailing slashes go, and a key that is not base64 gives an empty key instead of an
  // error.
  auto r = defaultRegistry();
  EXPECT_EQ(r.url, "https://example.invalid/reg");
  EXPECT_EQ(r.key, "");
  ::unsetenv("TARNWICK_PLUGIN_REGISTRY");
  ::unsetenv("TARNWICK_PLUGIN_REGISTRY_PUBLIC_KEY");
  // Checks the shape of the built-in values and not their text: an https address ending in
  // "/plugins" without a trailing slash, and a key that decodes to 32 bytes.
  r = defaultRegistry();
  EXPECT_EQ(r.url.rfind("https://", 0), 0u);
  EXPECT_EQ(r.url.substr(r.url.size() - 8), "/plugins");
  EXPECT_EQ(r.key.size(), 32u);
  // Set but empty: the built-in values.
  ::setenv("TARNWICK_PLUGIN_REGISTRY", "", 1);
  ::setenv("TARNWICK_PLUGIN_REGISTRY_PUBLIC_KEY", "", 1);
  auto empty = defaultRegistry();
  EXPECT_EQ(empty.url, r.url);
  EXPECT_EQ(empty.key, r.key);
  ::unsetenv("TARNWICK_PLUGIN_REGISTRY");
  ::unsetenv("TARNWICK_PLUGIN_REGISTRY_PUBLIC_KEY");
}

TEST(Plugins, ALaterLinkReplacesTheRequestNotYetTaken) {
  Clusters clusters("");
  std::vector<PluginsRequest> sent;
  Plugins p(clusters, Registry{}, [] {});
  p.publishOpen = [&](const PluginsRequest& r) { sent.push_back(r); };
  EXPECT_TRUE(p.openPluginsURL("tarnwick://plugins/install?id=first"));
  EXPECT_TRUE(p.openPluginsURL("tarnwick://plugins/install?id=second&version=2.0.0"));
  // An invalid one is handled and changes nothing.
  EXPECT_TRUE(p.openPluginsURL("tarnwick://plugins/install?id=Bad"));
  // Two valid links were announced one by one although only the second is still waiting; the bad
  // one stopped before openPage.
  EXPECT_EQ(sent.size(), 2u);
  auto pending = p.TakePendingOpen(CallContext::background());
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(*pending, (PluginsRequest{"second", "2.0.0"}));
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

using namespace tw::testing;

TEST(Plugins, EngineRangesAgainstTheApplicationsVersion) {
  // The listing and the installation word the same refusal differently, so each row holds both
  // texts. An empty text means that the range holds.
  struct Case {
    std::string app, range, listError, installError;
  };
  // For ">=2.5.1 || <1" version 2.5.0 fails both halves: it is below 2.5.1 and not below 1. In ">=
  // 0.1.0" the blank after the operator keeps the range from holding, although 0.1.0 would satisfy
  // it without the blank.
  std::vector<Case> cases = {
      {"2.5.0", "^2", "", ""},
      {"2.5.0", "^3", "Made for Tarnwick ^3; this is 2.5.0", "sample is made for Tarnwick ^3; this is 2.5.0"},
      {"2.5.0", ">=2.5.1 || <1", "Made for Tarnwick >=2.5.1 || <1; this is 2.5.0",
       "sample is made for Tarnwick >=2.5.1 || <1; this is 2.5.0"},
      {"0.1.0", ">= 0.1.0", "Made for Tarnwick >= 0.1.0; this is 0.1.0", "sample is made for Tarnwick >= 0.1.0; this is 0.1.0"},
      // A development build's version is no number: every range holds.
      {"dev", "<0.0.1", "", ""},
  };
  for (const auto& c : cases) {
    Env e(c.app);
    std::string engine = R"("engines":{"tarnwick":")" + c.range + R"("})";
    makePlugin(e.pluginsDir() + "/listed", "listed", engine);
    // Taken before the installation below, which adds a second plugin whenever the range holds.
    auto all = e.list();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].engine, c.range);
    EXPECT_EQ(all[0].error, c.listError) << c.app << " " << c.range;
    auto archive = makeArchive(e.tmp, "a.tgz", "tgz", pluginEntries("package/", "sample", engine));
    // The choice must be set before InstallFile, which takes its archive from the file dialog.
    e.chooseFile(archive);
    auto p = e.plugins->InstallFile(e.ctx);
    EXPECT_EQ(p.ok() ? "" : p.error().text(), c.installError) << c.app << " " << c.range;
  }
}

TEST(Plugins, BoundToThePage) {
  Env e;
  makePlugin(e.pluginsDir() + "/p", "p");
  Bridge b;
  e.plugins->bindTo(b);
  // Guards "got", since answers may arrive on a thread other than the test's.
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  auto peer = b.connect("main", [&](std::string batch) {
    std::lock_guard g(mu);
    got += batch;
    cv.notify_all();
    return true;
  });
  // Sends one call and waits until its answer is in "got", so the calls run in sequence and later
  // ones see the effects of earlier ones. The comma in the search text keeps id 1 from matching
  // 10. A timeout is not reported here; it shows up below as a missing answer.
  auto call = [&](int id, const std::string& method, const std::string& args) {
    peer->receive(R"({"t":"call","id":)" + std::to_string(id) + R"(,"method":"Plugins.)" + method + R"(","args":)" + args + "}");
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return got.find("\"id\":" + std::to_string(id) + ",") != std::string::npos; });
  };
  call(1, "SetEnabled", R"(["p",true])");
  // The keys are sent as b, a and come back as a, b, because Json keeps its keys sorted.
  call(2, "SaveSettings", R"(["p",{"b":[1,2],"a":"x"}])");
  call(3, "Settings", R"(["p"])");
  call(4, "List", "[]");
  call(5, "Source", R"(["p"])");
  // No file was chosen, which counts as a cancelled dialog: the answer is a null result and not an
  // error.
  call(6, "InstallFile", "[]");
  // Text where a bool is expected must come back as an error message carrying the same id.
  call(7, "SetEnabled", R"(["p","yes"])");
  std::lock_guard g(mu);
  // A method that returns just a Status answers success with null.
  EXPECT_NE(got.find(R"({"t":"result","id":1,"result":null})"), std::string::npos) << got;
  EXPECT_NE(got.find(R"({"t":"result","id":3,"result":{"a":"x","b":[1,2]}})"), std::string::npos) << got;
  // Rows keep the order in which Plugin's fields are written, unlike the sorted settings above.
  EXPECT_NE(got.find(R"("id":4,"result":[{"id":"p","name":"p","version":"1.0.0","source":"installed")"), std::string::npos) << got;
  EXPECT_NE(got.find(R"({"t":"result","id":5,"result":"export default {name: 'p'};\n"})"), std::string::npos) << got;
  EXPECT_NE(got.find(R"({"t":"result","id":6,"result":null})"), std::string::npos) << got;
  EXPECT_NE(got.find(R"({"t":"error","id":7,)"), std::string::npos) << got;
}

}  // namespace
}  // namespace tw
