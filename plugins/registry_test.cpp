/*
 * Runs the registry client against a real HTTP server on this machine, with a manual clock and
 * keys made for the test. The fixture serves a folder that the publisher program fills, and tests
 * can put signed index texts, altered bodies or redirects in front of it. Each request path is
 * logged, so tests can prove when the cache was used or that nothing was sent. Index rules that
 * need no archives use a handwritten index; installs, updates and readmes go through published
 * ones. The last tests check the path rule on its own and the methods as the page calls them.
 */
#include <sys/stat.h>

#include <map>

#include "platform/base/clock.h"
#include "platform/http/http.h"
#include "plugins/internal/pluginindex/index_testing.h"
#include "plugins/plugins_testing.h"

namespace tw {
namespace {

using tw::testing::Env;
using tw::testing::makePlugin;
using tw::testing::writeText;
namespace ix = tw::pluginindex::testing;

// Compared whole, so the client must pass this error on without a prefix.
const char* kSignatureError = "the plugin index is not signed by the registry's key";

// A registry on this machine over plain http: a folder served as it is, with answers
// that tests put in front of it, and a log of the paths asked for.
class RegistryClient : public ::testing::Test {
 protected:
  // The handler looks for a redirect first, then a set answer, then a file in the folder, and
  // otherwise gives 404. It logs the path before any of these, so failed requests count too.
  void SetUp() override {
    http::ServerConfig cfg;
    cfg.handler = [this](const http::ServerRequest& r, http::ResponseWriter& w) {
      std::string body;
      int status = 200;
      {
        // Requests are handled while the test thread changes the answers and reads the log, so
        // both sides take mu_.
        std::lock_guard g(mu_);
        log_.push_back(r.path);
        if (auto it = redirects_.find(r.path); it != redirects_.end()) {
          w.setStatus(302);
          w.setHeader("Location", it->second);
          w.setHeader("Content-Length", "0");
          return;
        }
        if (auto it = answers_.find(r.path); it != answers_.end()) body = it->second;
        else if (auto f = readFile(folder_ + r.path); f && r.path.find("..") == std::string::npos) body = *f;
        else status = 404;
      }
      w.setStatus(status);
      w.setHeader("Content-Length", std::to_string(body.size()));
      w.write(body);
    };
    auto s = http::Server::start(std::move(cfg));
    ASSERT_TRUE(s.ok()) << s.error().text();
    server_ = std::move(*s);
    // Request paths carry "/reg" and are appended to folder_, so the registry's files lie in
    // served/reg, where publish() puts them.
    base_ = server_->url() + "/reg";
    folder_ = dir_ / "served";
    useRegistry(base_, key_.pub);
  }

  // The service with this registry (made again from what is on disk).
  void useRegistry(const std::string& url, const std::string& key) {
    // A new service starts without a cached index, so the next call has to fetch. Installed
    // plugins stay, as they are on disk. The manual clock lets tests move the cache's age without
    // waiting.
    env_.plugins = std::make_unique<Plugins>(*env_.clusters, tw::Registry{url, key}, [] {});
    env_.plugins->setShell(env_.shell.get());
    env_.plugins->setClock(&clock_);
  }

  // Publishes archives with the publisher program into the served folder.
  void publish(const std::vector<std::string>& archives) {
    // Can be called again in a test: the publisher opens the index already there and adds to it.
    std::string cmd = std::string(TW_PUBLISH) + " --key '" + key_.pem + "' '" + folder_ + "/reg'";
    for (const auto& a : archives) {
      // Named by content, so different archives of one plugin do not overwrite each other.
      std::string path = dir_ / (sha256Hex(a).substr(0, 12) + ".tgz");
      writeText(path, a);
      cmd += " '" + path + "'";
    }
    ASSERT_EQ(ix::sh(cmd + " >/dev/null"), 0);
  }
  // Serves an index of this JSON text, signed by the registry's key.
  void serveIndex(const std::string& indexJson) { answer("/reg/index.json", key_.document(indexJson)); }
  // Hides the file of the same path in the served folder from now on; a later call for that path
  // replaces the body.
  void answer(const std::string& path, const std::string& body) {
    std::lock_guard g(mu_);
    answers_[path] = body;
  }
  void redirect(const std::string& path, const std::string& to) {
    std::lock_guard g(mu_);
    redirects_[path] = to;
  }
  // Counts exact matches of the path, with its "/reg" prefix.
  size_t asked(const std::string& path) {
    std::lock_guard g(mu_);
    return size_t(std::count(log_.begin(), log_.end(), path));
  }
  size_t requests() {
    std::lock_guard g(mu_);
    return log_.size();
  }

  // Packs a plugin with a small built script; a file in more with the same path replaces it. The
  // engine range goes into package.json, from where both the index and the install check can take
  // it.
  static std::string plugin(const std::string& name, const std::string& version, const std::string& engine = ">=0.1.0",
                            const std::map<std::string, std::string>& more = {}) {
    std::map<std::string, std::string> files = {{"dist/main.js", "export default {};\n"}};
    for (const auto& [k, v] : more) files[k] = v;
    return ix::npmPack(name, version, R"("engines":{"tarnwick":")" + engine + "\"}", files);
  }

  // Declared before env_ so that it is destroyed after it: the service holds a pointer to this
  // clock.
  ManualClock clock_{parseRFC3339("2026-05-01T09:30:00Z").value()};
  Env env_;
  ix::TempDir dir_;
  ix::Key key_;
  std::string base_, folder_;
  std::mutex mu_;
  std::vector<std::string> log_;
  std::map<std::string, std::string> answers_, redirects_;
  std::unique_ptr<http::Server> server_;  // stopped first: its handler uses the members above
};

// One version entry for an index written by hand. The month is the first digit of the version, so
// "2.0.0" is published on 2026-02-01 and a row's date shows which version it came from. Archive
// and digest are placeholders; tests with this index download neither.
std::string version(const std::string& v, const std::string& engine, int size = 10) {
  return R"({"version":")" + v + R"(","engine":")" + engine + R"(","archive":"x/x-)" + v + R"(.tgz","sha256":")" +
         std::string(64, 'a') + R"(","size":)" + std::to_string(size) + R"(,"published":"2026-0)" + v.substr(0, 1) +
         R"(-01T00:00:00Z"})";
}

// One entry for each case: two names equal but for case, a plugin whose newest version is too new,
// one where no version fits, one without versions, and one with a colon in its icon path. Versions
// are listed newest first, as the catalogue expects.
const std::string kCatalogIndex = R"({"schema":1,"updated":"2026-05-01T00:00:00Z","plugins":[)"
    R"({"id":"b-one","name":"Beta","description":"Cluster money","keywords":["cost"],"readme":"b-one/README.md","versions":[)" +
    version("1.0.0", ">=0.1.0") + R"(]},)"
    R"({"id":"a-two","name":"beta","versions":[)" + version("1.0.0", "*") + R"(]},)"
    R"({"id":"alpha","name":"Alpha","author":"Jane","icon":"alpha/icon.png","features":["pages"],"versions":[)" +
    version("2.0.0", ">=9.0.0", 20) + "," + version("1.0.0", ">=0.1.0", 10) + R"(]},)"
    R"({"id":"gamma","name":"Gamma","versions":[)" + version("3.0.0", ">=9.0.0", 30) + "," + version("2.0.0", ">=8.0.0") +
    R"(]},)"
    R"({"id":"empty","name":"Empty","versions":[]},)"
    R"({"id":"colon","name":"Delta","icon":"c:icon.png","versions":[)" + version("1.0.0", "") + R"(]}]})";

// Covers the search, the order of rows and which version's data each row shows, all for
// application 0.1.0.
TEST_F(RegistryClient, CatalogMatchesAndSorts) {
  serveIndex(kCatalogIndex);
  auto names = [&](const std::string& query) {
    std::vector<std::string> out;
    auto rows = env_.plugins->Catalog(env_.ctx, query, false);
    if (!rows.ok()) ADD_FAILURE() << query << ": " << rows.error().text();
    for (const auto& r : rows.value_or({})) out.push_back(r.id);
    return out;
  };
  // The ids are in the expected order, so each case checks matching and sorting together.
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // "cluster cost" finds its words in the description and the keywords of one plugin. "cluster
  // pages" finds them only in two different plugins, so it matches nothing. "empty" names an
  // entry, but one without versions.
  std::vector<Case> cases = {
      // By name in lower case; names equal but for case keep the index order.
      {"", {"alpha", "b-one", "a-two", "colon", "gamma"}},
      {"  ", {"alpha", "b-one", "a-two", "colon", "gamma"}},
      {"CLUSTER money", {"b-one"}},
      {"cluster cost", {"b-one"}},
      {"cluster pages", {}},
      {"jane PAGES", {"alpha"}},
      {"beta", {"b-one", "a-two"}},
      {"empty", {}},
      {"zzz", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.query), c.ids) << c.query;

  // Rows are compared as JSON because the page gets them so; this also checks which members are
  // left out.
  auto rows = env_.plugins->Catalog(env_.ctx, "", false).value();
  std::map<std::string, OrderedJson> byId;
  for (const auto& r : rows) byId[r.id] = OrderedJson(r);
  // The newest version needs a newer application: the older one is offered.
  EXPECT_EQ(byId["alpha"].dump(),
            R"({"id":"alpha","name":"Alpha","author":"Jane","features":["pages"],"icon":")" + base_ +
                R"(/alpha/icon.png","version":"1.0.0","latest":"2.0.0","engine":">=9.0.0","size":10,)"
                R"("published":"2026-01-01T00:00:00Z","hasReadme":false})");
  // None fits: no version, the newest's range and size.
  EXPECT_EQ(byId["gamma"]["version"], "");
  // Version 3.0.0 is first in the list, so its range and its size of 30 are shown rather than
  // those of 2.0.0.
  EXPECT_EQ(byId["gamma"]["engine"], ">=9.0.0");
  EXPECT_EQ(byId["gamma"]["size"], 30);
  EXPECT_EQ(byId["b-one"]["hasReadme"], true);
  // An icon path with ":" leaves the icon out and fails nothing.
  EXPECT_FALSE(byId["colon"].contains("icon"));
  // The blank engine range fits any application, so this version is offered.
  EXPECT_EQ(byId["colon"]["version"], "1.0.0");
}

// Counts requests for index.json while the clock moves by hand.
TEST_F(RegistryClient, TheIndexIsCachedForFiveMinutes) {
  serveIndex(kCatalogIndex);
  ASSERT_TRUE(env_.plugins->Catalog(env_.ctx, "", false).ok());
  // Another query still uses the same cached index, as filtering happens afterwards.
  ASSERT_TRUE(env_.plugins->Catalog(env_.ctx, "beta", false).ok());
  EXPECT_EQ(asked("/reg/index.json"), 1u);
  // A refresh fetches although the copy is fresh, and its age starts again from here.
  ASSERT_TRUE(env_.plugins->Catalog(env_.ctx, "", true).ok());
  EXPECT_EQ(asked("/reg/index.json"), 2u);
  // 299 seconds is still below the limit; one more makes it 300, which no longer is, and the third
  // request follows.
  clock_.advance(std::chrono::seconds(299));
  ASSERT_TRUE(env_.plugins->Catalog(env_.ctx, "", false).ok());
  EXPECT_EQ(asked("/reg/index.json"), 2u);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(env_.plugins->Catalog(env_.ctx, "", false).ok());
  EXPECT_EQ(asked("/reg/index.json"), 3u);

  // A failed fetch keeps the cached index for browsing.
  answer("/reg/index.json", key_.document(kCatalogIndex).substr(1));
  // Without its first character the document is no longer JSON, so opening it fails after a fetch
  // that itself succeeded.
  auto refreshed = env_.plugins->Catalog(env_.ctx, "", true);
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error().text().rfind("the plugin index is not JSON: ", 0), 0u) << refreshed.error().text();
  auto cached = env_.plugins->Catalog(env_.ctx, "", false);
  ASSERT_TRUE(cached.ok());
  // Five rows of six entries: the one without versions is never listed.
  EXPECT_EQ(cached->size(), 5u);
}

// Goes through the addresses and keys a registry can be set up with, from one that works to one
// that does not answer.
TEST_F(RegistryClient, WhereTheRegistryIs) {
  publish({plugin("cost", "1.0.0")});
  std::string port = std::to_string(server_->port());
  // From the environment, trailing slashes removed.
  ::setenv("TARNWICK_PLUGIN_REGISTRY", (server_->url() + "/reg///").c_str(), 1);
  ::setenv("TARNWICK_PLUGIN_REGISTRY_PUBLIC_KEY", key_.pubBase64().c_str(), 1);
  // The variables are removed right after the call, before any check can end the test, so they do
  // not leak into others.
  auto r = defaultRegistry();
  ::unsetenv("TARNWICK_PLUGIN_REGISTRY");
  ::unsetenv("TARNWICK_PLUGIN_REGISTRY_PUBLIC_KEY");
  EXPECT_EQ(r.url, base_);
  useRegistry(r.url, r.key);
  auto rows = env_.plugins->Catalog(env_.ctx, "", false);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_EQ(rows->size(), 1u);

  // Plain http to another host is refused before any request, by every operation.
  size_t before = requests();
  // Each address breaks the rule in its own way: a remote host, another loopback address, another
  // scheme, a host that only begins with localhost, and no scheme at all.
  for (const std::string& url : std::vector<std::string>{"http://example.com/reg", "http://127.0.0.2:" + port + "/reg",
                                                        "ftp://127.0.0.1/reg", "http://localhost.example/reg",
                                                        "127.0.0.1/reg"}) {
    // The new service has no cached index, so even Readme, which does not ask for a refresh, has
    // to reach the address check.
    useRegistry(url, key_.pub);
    std::string want = "the plugin registry must be served over HTTPS: " + url;
    auto c = env_.plugins->Catalog(env_.ctx, "", true);
    auto i = env_.plugins->InstallFromRegistry(env_.ctx, "cost", "");
    auto u = env_.plugins->CheckUpdates(env_.ctx);
    auto m = env_.plugins->Readme(env_.ctx, "cost");
    // A call that succeeded gives a null pointer here, which the check below turns into a failure
    // naming the address.
    for (const Error* e : {c.ok() ? nullptr : &c.error(), i.ok() ? nullptr : &i.error(),
                           u.ok() ? nullptr : &u.error(), m.ok() ? nullptr : &m.error()}) {
      ASSERT_NE(e, nullptr) << url;
      EXPECT_EQ(e->text(), want);
    }
  }
  // The server's log did not grow, so none of the refused calls reached it.
  EXPECT_EQ(requests(), before);

  // A wrong key refuses every catalogue and install.
  useRegistry(base_, ix::Key().pub);
  // The key is another pair's public half, so the index, intact as it is, fails its signature
  // check.
  auto c = env_.plugins->Catalog(env_.ctx, "", false);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), kSignatureError);
  auto i = env_.plugins->InstallFromRegistry(env_.ctx, "cost", "");
  ASSERT_FALSE(i.ok());
  EXPECT_EQ(i.error().text(), kSignatureError);
  // The index is opened before anything is downloaded, so no plugin folder appears.
  EXPECT_TRUE(env_.entries().empty());

  // A registry that is not there.
  useRegistry("http://127.0.0.1:1/reg", key_.pub);
  auto gone = env_.plugins->Catalog(env_.ctx, "", false);
  ASSERT_FALSE(gone.ok());
  // Only the prefix is compared, since the rest is the network error's own text.
  EXPECT_EQ(gone.error().text().rfind("could not reach the plugin registry: ", 0), 0u) << gone.error().text();
}

// Installs from published archives, then goes through refusals and redirects. The copy of cost
// from the first step stays installed throughout.
TEST_F(RegistryClient, InstallsWhatTheIndexNames) {
  // cost has a newer version that needs 9.0.0, so a request without a version must settle on
  // 1.0.0. future has no fitting version at all.
  publish({plugin("cost", "1.0.0"), plugin("cost", "1.1.0", ">=9.0.0"), plugin("future", "1.0.0", ">=9.0.0"),
           plugin("short", "1.0.0"), plugin("other", "1.0.0")});
  auto p = env_.plugins->InstallFromRegistry(env_.ctx, "cost", "");
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->version, "1.0.0");
  EXPECT_EQ(p->origin, "registry:cost");
  EXPECT_EQ(env_.entries(), std::vector<std::string>{"cost"});
  // The catalogue tells which version is installed.
  auto rows = env_.plugins->Catalog(env_.ctx, "cost", false);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().installed, "1.0.0");
  // latest names the newest version even though this application cannot run it.
  EXPECT_EQ(rows->front().latest, "1.1.0");

  // The archive served one byte short, or of its size with another digest.
  std::string archive = ix::readText(folder_ + "/reg/short/short-1.0.0.tgz");
  std::string flipped = archive;
  // Flipping one bit keeps the length, so the size check passes and the digest has to catch it.
  // The shortened archive is caught by its size.
  flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 1);
  struct Case {
    std::string id, version, serve, error;
  };
  // Versions are looked up exactly, so "1.0" does not stand for 1.0.0.
  std::vector<Case> cases = {
      {"nope", "", "", "the plugin registry has no nope"},
      {"cost", "2.0.0", "", "the plugin registry has no cost 2.0.0"},
      {"cost", "1.0", "", "the plugin registry has no cost 1.0"},
      {"future", "", "", "no version of future works with Tarnwick 0.1.0: it needs >=9.0.0"},
      // An explicit version is taken whatever the index says; the package's own range
      // still holds.
      {"cost", "1.1.0", "", "cost is made for Tarnwick >=9.0.0; this is 0.1.0"},
      {"short", "", archive.substr(0, archive.size() - 1), "the archive does not match the plugin registry's index"},
      {"short", "", flipped, "the archive does not match the plugin registry's index"},
  };
  for (const auto& c : cases) {
    // Set just before the call: it replaces only the archive, while the signed index still gives
    // the old size and digest.
    if (!c.serve.empty()) answer("/reg/short/short-1.0.0.tgz", c.serve);
    auto got = env_.plugins->InstallFromRegistry(env_.ctx, c.id, c.version);
    ASSERT_FALSE(got.ok()) << c.id << " " << c.version;
    EXPECT_EQ(got.error().text(), c.error);
    // No refusal may leave a folder behind or touch the plugin installed before.
    EXPECT_EQ(env_.entries(), std::vector<std::string>{"cost"}) << c.id << " " << c.version;
  }

  // Redirects stay on the registry's own server.
  std::string index = ix::readText(folder_ + "/reg/index.json");
  // The published document holds the index as a string in "signed". That inner text is edited and
  // signed again, since the old signature covers the old text.
  auto doc = Json::parse(index);
  std::string inner = doc["signed"].get<std::string>();
  std::string moved = inner;
  // 21 is the length of "other/other-1.0.0.tgz"; only the folder in the archive's path changes, so
  // size and digest still match.
  moved.replace(moved.find("other/other-1.0.0.tgz"), 21, "moved/other-1.0.0.tgz");
  serveIndex(moved);
  redirect("/reg/moved/other-1.0.0.tgz", "/reg/other/other-1.0.0.tgz");
  // The redirect gives a path on the same server, so it is followed and the bytes pass the index
  // check.
  auto followed = env_.plugins->InstallFromRegistry(env_.ctx, "other", "");
  ASSERT_TRUE(followed.ok()) << followed.error().text();
  redirect("/reg/moved/other-1.0.0.tgz", "http://localhost:" + std::to_string(server_->port()) + "/reg/other/other-1.0.0.tgz");
  auto away = env_.plugins->InstallFromRegistry(env_.ctx, "other", "");
  ASSERT_FALSE(away.ok());
  EXPECT_NE(away.error().text().find("refusing the redirect"), std::string::npos) << away.error().text();
}

// Five plugins have an older copy here or a newer version in the registry; only the one that is
// both installed from the registry and outdated may be reported.
TEST_F(RegistryClient, UpdatesOnlyForRegistryCopies) {
  publish({plugin("cost", "1.0.0"), plugin("kept", "1.0.0")});
  ASSERT_TRUE(env_.plugins->InstallFromRegistry(env_.ctx, "cost", "").ok());
  ASSERT_TRUE(env_.plugins->InstallFromRegistry(env_.ctx, "kept", "").ok());
  // Copies from a file and an address, and a development folder, all of ids the
  // registry has, with older versions.
  for (auto [id, origin] : {std::pair{"fromfile", "file:/tmp/fromfile.tgz"}, std::pair{"fromurl", "https://h/u.tgz"}}) {
    // Placed by hand, at version 1.0.0 and with an origin that lacks the "registry:" prefix, so
    // the later 2.0.0 must not be offered.
    makePlugin(env_.pluginsDir() + "/" + id, id);
    writeText(env_.pluginsDir() + "/" + id + "/.tarnwick-plugin.json", R"({"origin":")" + std::string(origin) + R"("})");
  }
  std::string dev = env_.tmp / "dev";
  makePlugin(dev, "indev");
  // The folder claims a registry origin, yet a folder under development must not be reported.
  writeText(dev + "/.tarnwick-plugin.json", R"({"origin":"registry:indev"})");
  ASSERT_TRUE(env_.plugins->LoadDevFolder(env_.ctx, dev).ok());
  // For cost, 1.3.0 needs a newer application, so 1.2.0 is the update. kept gets no new version
  // and drops out.
  publish({plugin("cost", "1.2.0"), plugin("cost", "1.3.0", ">=9.0.0"), plugin("fromfile", "2.0.0"),
           plugin("fromurl", "2.0.0"), plugin("indev", "2.0.0")});
  // Both installs and this check fetch the index afresh, which makes the three requests counted at
  // the end.
  auto updates = env_.plugins->CheckUpdates(env_.ctx);
  ASSERT_TRUE(updates.ok()) << updates.error().text();
  EXPECT_EQ(*updates, (std::vector<PluginUpdate>{{"cost", "1.0.0", "1.2.0"}}));
  EXPECT_EQ(OrderedJson((*updates)[0]).dump(), R"({"id":"cost","current":"1.0.0","latest":"1.2.0"})");
  // Always against the newest index, cache or not.
  EXPECT_EQ(asked("/reg/index.json"), 3u);
}

// Covers the size limit, plugins without a readme, the cache and a file that has gone.
TEST_F(RegistryClient, Readmes) {
  // 600 KiB of single bytes, above the limit of 512 KiB, so the cut falls exactly at 524288.
  std::string ascii(600 * 1024, 'r');
  // The leading single byte puts each two-byte character at an odd offset. One starts at 524287
  // and would be split by a cut at 524288, so the result must end one byte earlier.
  std::string wide = "a";
  while (wide.size() < 600 * 1024) wide += "\xC3\xA9";  // é
  publish({plugin("long", "1.0.0", ">=0.1.0", {{"README.md", ascii}}),
           plugin("wide", "1.0.0", ">=0.1.0", {{"readme.md", wide}}), plugin("plain", "1.0.0")});
  auto r = env_.plugins->Readme(env_.ctx, "long");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->size(), 524288u);
  // Cut on a character boundary.
  r = env_.plugins->Readme(env_.ctx, "wide");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, wide.substr(0, 524287));
  // One plugin without a readme and one the index does not have: both give empty text and no
  // error.
  for (auto none : {"plain", "nope"}) {
    r = env_.plugins->Readme(env_.ctx, none);
    ASSERT_TRUE(r.ok()) << none;
    EXPECT_EQ(*r, "") << none;
  }
  // Readmes use the cached index.
  EXPECT_EQ(asked("/reg/index.json"), 1u);
  // A readme the server no longer has.
  ASSERT_EQ(::unlink((folder_ + "/reg/long/README.md").c_str()), 0);
  // The cached index still names the readme, so the request is made and the server's 404 comes
  // back as an error with the full address.
  r = env_.plugins->Readme(env_.ctx, "long");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "not found: " + base_ + "/long/README.md");
}

// Calls registryFile directly; it only builds text, so the host need not exist.
TEST(RegistryFile, PathsTheIndexNames) {
  Env e;
  e.plugins = std::make_unique<Plugins>(*e.clusters, tw::Registry{"https://r.example/plugins", ""}, [] {});
  // A scoped name, a plus sign and a leading "./" are kept as written, not escaped or shortened.
  for (auto ok : {"a/icon.png", "@s+n/README.md", "./a/b"})
    EXPECT_EQ(e.plugins->registryFile(ok).value_or("refused"), std::string("https://r.example/plugins/") + ok);
  // Refused are the empty path, absolute paths, backslashes, anything with a colon and paths that
  // climb out, even when the ".." comes later, as in "a/../../b".
  for (auto bad : {"", "../x", "/abs", "a\\b", "c:icon.png", "https://elsewhere/x", "a/../../b"}) {
    auto got = e.plugins->registryFile(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().text(), "the index names a file outside the registry: " + quote(bad));
  }
}

// Calls the methods by name through the bridge, as the page does, and checks the JSON that comes
// back.
TEST_F(RegistryClient, BoundToThePage) {
  serveIndex(kCatalogIndex);
  Bridge b;
  env_.plugins->bindTo(b);
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  // Replies may arrive in batches and on another thread, so they are collected in one string under
  // the mutex.
  auto peer = b.connect("main", [&](std::string batch) {
    std::lock_guard g(mu);
    got += batch;
    cv.notify_all();
    return true;
  });
  // Sends one call and waits for its reply, so the calls run one after another. The comma after
  // the id keeps 1 from matching 10. After 30 seconds it gives up, and the checks below then fail
  // with the text received.
  auto call = [&](int id, const std::string& method, const std::string& args) {
    peer->receive(R"({"t":"call","id":)" + std::to_string(id) + R"(,"method":"Plugins.)" + method +
                  R"(","args":)" + args + "}");
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(30),
                [&] { return got.find("\"id\":" + std::to_string(id) + ",") != std::string::npos; });
  };
  call(1, "Catalog", R"(["jane",false])");
  call(2, "CheckUpdates", "[]");
  call(3, "Readme", R"(["nope"])");
  call(4, "InstallFromRegistry", R"(["nope",""])");
  std::lock_guard g(mu);
  // Only the start of the row is compared; the full row is checked in the catalogue test.
  EXPECT_NE(got.find(R"({"t":"result","id":1,"result":[{"id":"alpha","name":"Alpha")"), std::string::npos) << got;
  // No updates must reach the page as an empty list.
  EXPECT_NE(got.find(R"({"t":"result","id":2,"result":[]})"), std::string::npos) << got;
  EXPECT_NE(got.find(R"({"t":"result","id":3,"result":""})"), std::string::npos) << got;
  // A failed call comes back as an "error" message with the plain error text.
  EXPECT_NE(got.find(R"({"t":"error","id":4,"error":"the plugin registry has no nope"})"), std::string::npos) << got;
}

}  // namespace
}  // namespace tw
