/*
 * Drives the manifest code with tables of accepted and refused inputs: names, paths, whole
 * manifests with their exact error texts, JSON of the wrong shape, and the values the accessors
 * derive. The manifest tests go through ParseManifest, so decoding and checking are tested
 * together and in their real order. Each failure message carries the input that caused it, since
 * one loop covers many rows.
 */
#include <gtest/gtest.h>

#include "plugins/internal/pluginindex/pluginindex.h"

namespace tw::pluginindex {
namespace {

TEST(Manifest, Names) {
  for (auto ok : {"my-plugin", "@acme/cluster-cost", "a.b_c~d-e", "0", "@0/0"}) EXPECT_TRUE(ValidName(ok)) << ok;
  // "@acme/" lacks the part after the scope, "a/b" has a slash without "@", and "@acme/x/y" has
  // one slash too many.
  for (auto bad : {"My-Plugin", "-plugin", ".plugin", "@acme", "@acme/", "a/b", "", "@acme/x/y", "_x", "a b"})
    EXPECT_FALSE(ValidName(bad)) << bad;
  // The two sides of the length limit: 214 characters pass, 215 do not.
  EXPECT_TRUE(ValidName(std::string(214, 'a')));
  EXPECT_FALSE(ValidName(std::string(215, 'a')));
  // "@s/" is 3 characters, so 3 + 212 = 215 and the scope pushes the name over the limit.
  EXPECT_FALSE(ValidName("@s/" + std::string(212, 'a')));
}

TEST(Manifest, PathsInsideThePackage) {
  // "" and "a/.." both clean to "."; the second has no slash after its dots, so the search for
  // "/../" does not find it either.
  for (auto ok : {"dist/main.js", "./dist/index.js", "a/./b.js", "a//b.js", "dist/..x.js", "", "a/.."})
    EXPECT_TRUE(InPackage(ok)) << ok;
  // "a/../b.js" and "a/b/../c.js" stay inside once cleaned and fail only for the "/../" in them;
  // "./../a" cleans to "../a" and fails on its start.
  for (auto bad : {"../index.js", "dist/../../index.js", "/index.js", "dist\\index.js", "a/../b.js", "..hidden.js", "..",
                   "a/b/../c.js", "x/../..", "./../a"})
    EXPECT_FALSE(InPackage(bad)) << bad;
}

TEST(Manifest, Checks) {
  struct Case {
    std::string json;
    std::string error;  // "" = accepted
  };
  // Version "banana" is accepted because only an empty version is refused here. A missing name
  // stays empty and is reported as "". In the backslash row the JSON escape yields one backslash,
  // which the message shows doubled again.
  std::vector<Case> cases = {
      {R"({"name":"p","version":"1.0.0"})", ""},
      {R"({"name":"p","version":"banana"})", ""},
      {R"({"name":"p","version":"1","description":null,"extra":{"x":[1]}})", ""},
      {R"({"name":"p","tarnwick":{"main":"dist/x.js"},"engines":{"tarnwick":"^1"}})", "package.json has no version"},
      {R"({"name":"p","version":""})", "package.json has no version"},
      {R"({"name":"P","version":"1"})", R"(package.json: "P" is not a package name)"},
      {R"({"version":"1"})", R"(package.json: "" is not a package name)"},
      {R"({"name":"p","version":"1","tarnwick":{"main":"./dist/index.js"}})", ""},
      {R"({"name":"p","version":"1","tarnwick":{"main":"../index.js"}})", R"(package.json: "../index.js" is outside the plugin)"},
      {R"({"name":"p","version":"1","tarnwick":{"main":"dist/../../index.js"}})", R"(package.json: "dist/../../index.js" is outside the plugin)"},
      {R"({"name":"p","version":"1","tarnwick":{"main":"/index.js"}})", R"(package.json: "/index.js" is outside the plugin)"},
      {R"({"name":"p","version":"1","tarnwick":{"main":"dist\\index.js"}})", R"(package.json: "dist\\index.js" is outside the plugin)"},
      {R"({"name":"p","version":"1","tarnwick":{"main":"a/../b.js"}})", R"(package.json: "a/../b.js" is outside the plugin)"},
      {R"({"name":"p","version":"1","tarnwick":{"main":"..hidden.js"}})", R"(package.json: "..hidden.js" is outside the plugin)"},
      {R"({"name":"p","version":"1","tarnwick":{"icon":""}})", ""},
      {R"({"name":"p","version":"1","tarnwick":{"icon":"../icon.png"}})", R"(package.json: "../icon.png" is outside the plugin)"},
      // The main script is checked before the icon.
      {R"({"name":"p","version":"1","tarnwick":{"icon":"../i.png","main":"../m.js"}})", R"(package.json: "../m.js" is outside the plugin)"},
  };
  for (const auto& c : cases) {
    auto m = ParseManifest(c.json);
    if (c.error.empty()) {
      // The streamed part runs only when the expectation fails, so error() is not asked of a good
      // result.
      EXPECT_TRUE(m.ok()) << c.json << ": " << m.error().text();
    } else {
      // ASSERT leaves the test at once, so the next line does not read an error from a success.
      ASSERT_FALSE(m.ok()) << c.json;
      EXPECT_EQ(m.error().text(), c.error) << c.json;
    }
  }
}

TEST(Manifest, DecodingFailures) {
  // The first two inputs fail in the parser; "[1]" and the bare text parse but are no objects; the
  // others have a member of the wrong type.
  for (auto bad : {"", "not json", "[1]", "\"text\"", R"({"name":5,"version":"1"})",
                   R"({"name":"p","version":1})", R"({"name":"p","version":"1","keywords":"a"})",
                   R"({"name":"p","version":"1","keywords":[1]})", R"({"name":"p","version":"1","engines":{"tarnwick":1}})",
                   R"({"name":"p","version":"1","engines":[]})", R"({"name":"p","version":"1","tarnwick":"x"})",
                   R"({"name":"p","version":"1","tarnwick":{"features":[true]}})"}) {
    auto m = ParseManifest(bad);
    ASSERT_FALSE(m.ok()) << bad;
    // Only the prefix is compared, which leaves the wording of the parser's own messages open.
    EXPECT_EQ(m.error().text().rfind("package.json: ", 0), 0u) << m.error().text();
  }
}

TEST(Manifest, Questions) {
  // An engine range for something else does not make a plugin, yet Main() still answers with the
  // default script.
  auto m = ParseManifest(R"({"name":"@acme/cluster-cost","version":"1.0.0","engines":{"node":">=18"}})");
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->IsPlugin());
  EXPECT_EQ(m->Main(), "dist/main.js");
  EXPECT_EQ(m->DisplayName(), "@acme/cluster-cost");
  EXPECT_EQ(m->AuthorName(), "");

  m = ParseManifest(R"({"name":"p","version":"1","tarnwick":{"main":"out/p.js","displayName":"Pretty"}})");
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->IsPlugin());
  EXPECT_EQ(m->Main(), "out/p.js");
  EXPECT_EQ(m->DisplayName(), "Pretty");
  // The engine range alone is enough, without a main script.
  m = ParseManifest(R"({"name":"p","version":"1","engines":{"tarnwick":"^0.1"}})");
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->IsPlugin());
  EXPECT_EQ(m->engine(), "^0.1");

  struct Author {
    std::string json, want;
  };
  // Name and contact parts are cut in either order. A text that begins with "<" is kept and only
  // trimmed, an object's name keeps its blanks, and a number, null or list gives "" without
  // failing the manifest.
  std::vector<Author> authors = {
      {R"x("Jane Doe <jane@example.com> (https://jane.example)")x", "Jane Doe"},
      {R"x("Jane Doe (https://jane.example) <jane@example.com>")x", "Jane Doe"},
      {R"("  Jane  ")", "Jane"},
      {R"({"name":"Jane","email":"j@example.com"})", "Jane"},
      {R"({"name":"  Jane "})", "  Jane "},
      {R"("<jane@example.com>  ")", "<jane@example.com>"},
      {R"(5)", ""},
      {R"({"name":5})", ""},
      {R"(null)", ""},
      {R"(["Jane"])", ""},
  };
  for (const auto& a : authors) {
    // The author is spliced in as raw JSON, so the texts in the table carry their own quotes.
    auto m = ParseManifest(R"({"name":"p","version":"1","author":)" + a.json + "}");
    ASSERT_TRUE(m.ok()) << a.json;
    EXPECT_EQ(m->AuthorName(), a.want) << a.json;
  }
}

}  // namespace
}  // namespace tw::pluginindex
