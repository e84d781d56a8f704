/*
 * Tests opening, lookups and the JSON form of the index against signatures made outside the code
 * under test, by the openssl command through Key and once by Node. Open is given both good and
 * damaged documents, and most errors are compared word for word, so rewording a message in
 * index.cpp fails here. Lookups and writing work on entries built in memory and need no key. The
 * signing tests need openssl and node to be installed.
 */
#include <gtest/gtest.h>

#include "plugins/internal/pluginindex/index_testing.h"
#include "plugins/internal/pluginindex/pluginindex.h"

namespace tw::pluginindex {
namespace {

using namespace testing;

// Must equal the text in Open. It also serves the other way round, to show that an error came from
// a later step.
const char* kSignatureError = "the plugin index is not signed by the registry's key";

// One plugin with one version of size 12, the value the accepted case looks for after opening.
std::string smallIndex() {
  return R"({"schema":1,"updated":"2026-05-01T09:30:00Z","plugins":[{"id":"cost","name":"Cost","versions":[)"
         R"({"version":"1.0.0","engine":">=0.1.0","archive":"cost/cost-1.0.0.tgz","sha256":")" +
         std::string(64, 'a') + R"(","size":12,"published":"2026-05-01T09:30:00Z"}]}]})";
}

// index.json with each member given as JSON text.
std::string document(const std::string& schema, const std::string& signedText, const std::string& signature64) {
  // Takes the signature as given, where Key::document always makes a matching one, so text and
  // signature can be made to disagree. schema is pasted in raw, the other two are quoted and
  // escaped.
  return R"({"schema":)" + schema + R"(,"signed":)" + dump(Json(signedText)) + R"(,"signature":)" +
         dump(Json(signature64)) + "}";
}

TEST(Index, OpenChecksFormatThenSignatureThenIndex) {
  Key key;
  std::string text = smallIndex();
  std::string sig = key.sign(std::string(kSignedIndexTag) + text);
  ASSERT_EQ(sig.size(), 64u);
  std::string good = base64Encode(sig);
  std::string flipped = sig;
  // Flips one bit and keeps the length at 64, so the size check passes and the verification itself
  // has to refuse it.
  flipped[10] = char(flipped[10] ^ 1);
  std::string changed = text;
  // Turns the name into "Kost". The text stays valid JSON of the same length, so nothing but the
  // signature can give the change away.
  changed[changed.find("Cost")] = 'K';
  // 64 bytes are 21 groups of three and one byte over, so the base64 ends in "==" and 86
  // characters remain.
  std::string noPad = good.substr(0, good.find('='));
  std::string spaced = good.substr(0, 20) + "\n" + good.substr(20);
  std::string notJsonInside = "{not json";
  std::string wrongType = R"({"plugins":[{"id":"x","versions":"many"}]})";

  struct Case {
    std::string what, json, key, error;  // error "" = opens
  };
  // Some rows carry two faults to pin the order of checks: format 2 comes with a garbage signature
  // and must still be reported as a format error. The last three rows are properly signed, so
  // their errors come from reading the text inside.
  std::vector<Case> cases = {
      {"signed by the key", document("1", text, good), key.pub, ""},
      {"format 2, before the signature", document("2", text, "garbage"), key.pub,
       "the plugin index has format 2; this version of Tarnwick reads 1"},
      {"no format", R"({"signed":"x","signature":"y"})", key.pub,
       "the plugin index has format 0; this version of Tarnwick reads 1"},
      {"one byte of signed", document("1", changed, good), key.pub, kSignatureError},
      {"one byte of the signature", document("1", text, base64Encode(flipped)), key.pub, kSignatureError},
      {"signed without the tag", document("1", text, base64Encode(key.sign(text))), key.pub, kSignatureError},
      {"a key of 31 bytes", document("1", text, good), key.pub.substr(0, 31), kSignatureError},
      {"a key of 33 bytes", document("1", text, good), key.pub + "x", kSignatureError},
      {"another key", document("1", text, good), Key().pub, kSignatureError},
      {"base64 without padding", document("1", text, noPad), key.pub, kSignatureError},
      {"base64 with white space", document("1", text, spaced), key.pub, kSignatureError},
      {"a short signature", document("1", text, base64Encode(sig.substr(0, 63))), key.pub, kSignatureError},
      {"not JSON inside", key.document(notJsonInside), key.pub, "*"},
      {"a member of the wrong type inside", key.document(wrongType), key.pub,
       "plugins[0].versions: expected a list"},
      {"a size that is no integer", key.document(R"({"plugins":[{"id":"x"},{"versions":[{},{"size":2.5}]}]})"), key.pub,
       "plugins[1].versions[1].size: expected an integer"},
  };
  for (const auto& c : cases) {
    auto index = Open(c.json, c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(index.ok()) << c.what << ": " << index.error().text();
      ASSERT_EQ(index->plugins.size(), 1u);
      EXPECT_EQ(index->plugins[0].versions[0].size, 12);
    } else {
      ASSERT_FALSE(index.ok()) << c.what;
      if (c.error == "*") {
        // The wording here is simdjson's, so the test rules out the other sources instead: neither
        // the signature nor the outer object may be blamed.
        EXPECT_NE(index.error().text(), kSignatureError) << c.what;
        EXPECT_EQ(index.error().text().find("the plugin index is not JSON"), std::string::npos) << c.what;
      } else {
        EXPECT_EQ(index.error().text(), c.error) << c.what;
      }
    }
  }

  // Lists left out or null are empty.
  for (std::string text : {"{}", R"({"plugins":null})", R"({"plugins":[{"id":"x","versions":null}]})"}) {
    auto index = Open(key.document(text), key.pub);
    ASSERT_TRUE(index.ok()) << text << ": " << index.error().text();
    for (const auto& e : index->plugins) EXPECT_TRUE(e.versions.empty()) << text;
  }

  // The first is no JSON at all; the others parse but have the wrong shape or a member of the
  // wrong type. All must get the same prefix.
  for (std::string bad : {std::string("not json"), std::string("[1]"), std::string(R"({"schema":"1"})"),
                          std::string(R"({"schema":1.5})"), std::string(R"({"schema":1,"signed":7})")}) {
    auto index = Open(bad, key.pub);
    ASSERT_FALSE(index.ok()) << bad;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(index.error().text().rfind("the plugin index is not JSON: ", 0), 0u) << index.error().text();
  }
}

// Spells the tag out in the script instead of using kSignedIndexTag, so a change to the constant
// alone fails here. The non-ASCII id and name check that both sides sign the same UTF-8 bytes.
TEST(Index, AnIndexSignedByNodeOpens) {
  Key key;
  TempDir dir;
  std::string script = dir / "sign.js";
  // In a raw string \n reaches Node as two characters. JavaScript turns it into a line break,
  // which the last check expects at the end of the name.
  writeText(script, R"(
const crypto = require('crypto'), fs = require('fs');
const [keyFile, out] = process.argv.slice(2);
const key = crypto.createPrivateKey(fs.readFileSync(keyFile));
const signed = JSON.stringify({schema: 1, updated: '2026-05-01T09:30:00Z', plugins: [
  {id: 'ünïcode', name: 'Ünïcode "quoted"\n', versions: []}]});
const sig = crypto.sign(null, Buffer.concat([Buffer.from('tarnwick plugin index v1\n'), Buffer.from(signed)]), key);
fs.writeFileSync(out, JSON.stringify({schema: 1, signed, signature: sig.toString('base64')}));
)");
  ASSERT_EQ(sh("node '" + script + "' '" + key.pem + "' '" + dir / "index.json" + "'"), 0);
  auto index = Open(readText(dir / "index.json"), key.pub);
  ASSERT_TRUE(index.ok()) << index.error().text();
  ASSERT_EQ(index->plugins.size(), 1u);
  EXPECT_EQ(index->plugins[0].id, "ünïcode");
  EXPECT_EQ(index->plugins[0].name, "Ünïcode \"quoted\"\n");
}

Version version(const std::string& v, const std::string& engine) {
  Version out;
  out.version = v;
  out.engine = engine;
  return out;
}

Entry entry(const std::string& id, const std::string& name = "") {
  Entry e;
  e.id = id;
  e.name = name;
  return e;
}

TEST(Index, Lookups) {
  Entry e;
  // Listed newest first, as Latest needs. The ranges overlap, so an app at 1.0.0 satisfies all
  // three and must get the first.
  e.versions = {version("2.0.0", ">=1.0.0"), version("1.4.0", ">=0.9.0"), version("1.3.0", ">=0.8.0")};
  struct Case {
    std::string app, want;
  };
  // 0.9.5 fails >=1.0.0 and stops at 1.4.0, though 1.3.0 would fit too. An empty want stands for
  // nullptr, and "dev" is expected to satisfy the first entry's range.
  for (const auto& c : std::vector<Case>{{"0.9.5", "1.4.0"}, {"0.8.2", "1.3.0"}, {"0.7.0", ""}, {"1.0.0", "2.0.0"},
                                         {"dev", "2.0.0"}}) {
    const Version* v = e.Latest(c.app);
    EXPECT_EQ(v ? v->version : "", c.want) << c.app;
  }
  EXPECT_EQ(Entry{}.Latest("0.9.5"), nullptr);
  EXPECT_EQ(e.Get("1.4"), nullptr);
  ASSERT_NE(e.Get("1.4.0"), nullptr);
  EXPECT_EQ(e.Get("1.4.0")->engine, ">=0.9.0");

  Index index;
  // Two entries share the id "b" to show that the earlier one is returned.
  index.plugins = {entry("a"), entry("b", "first"), entry("b", "second")};
  ASSERT_NE(index.Find("b"), nullptr);
  EXPECT_EQ(index.Find("b")->name, "first");
  EXPECT_EQ(index.Find("B"), nullptr);
  EXPECT_EQ(index.Find(""), nullptr);
}

TEST(Index, JSONReadsBackAsWritten) {
  Index index;
  index.updated = "2026-05-01T09:30:00Z";
  Entry e = entry("a", "A \"b\"\t\x01");
  e.keywords = {"k"};
  e.icon = "a/icon.png";
  // The size is 2^53 + 1, which a double cannot hold: it would come back as 9007199254740992 if
  // any step went through floating point.
  e.versions = {{"1.0.0", ">=0.1.0", "a/a-1.0.0.tgz", std::string(64, 'f'), 9007199254740993, "2026-05-01T09:30:00Z"}};
  // The byte 0xFF never occurs in UTF-8. It is written as U+FFFD, the three bytes EF BF BD
  // expected at the end.
  index.plugins = {e, entry("b", "bad \xff utf-8")};
  std::string text = index.json();
  // Empty members are left out; an entry always lists its versions.
  EXPECT_EQ(text.find("description"), std::string::npos);
  EXPECT_NE(text.find(R"("id":"b","name":"bad )"), std::string::npos);
  EXPECT_NE(text.find(R"("versions":[]})"), std::string::npos);
  auto j = parseJson(text);
  ASSERT_TRUE(j.ok()) << j.error().text();
  auto back = parseIndex(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Holds despite the bad byte, because it was already replaced in the first writing and the
  // second finds nothing left to change.
  EXPECT_EQ(back->json(), text);
  EXPECT_EQ(back->plugins[0].name, e.name);
  EXPECT_EQ(back->plugins[0].versions[0].size, 9007199254740993);
  EXPECT_EQ(back->plugins[1].name, "bad \xEF\xBF\xBD utf-8");
}

}  // namespace
}  // namespace tw::pluginindex
