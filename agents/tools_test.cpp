/*
 * Checks the tool table and the argument decoder from the outside. The table is compared with a
 * stored file, walked row by row for the rules its hints and schemas keep, and handed to a Python
 * JSON Schema validator together with sample calls. The decoder then runs through a list of texts,
 * each with either an exact error or a check of the record. The schema test needs python3 with the
 * jsonschema package and a writable /tmp; the golden test reads its file from TW_TESTDATA.
 */
#include "agents/tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>

#include "core/clusters_testing.h"
#include "platform/base/files.h"

namespace tw {
namespace {

using testing_clusters::sh;
using testing_clusters::shellQuote;

// Goes through to_json(), so the key order and the final line feed are part of what the golden
// file fixes.
std::string tableText() {
  OrderedJson rows = OrderedJson::array();
  for (const auto& t : toolTable()) rows.push_back(OrderedJson(t));
  return dumpEscaped(rows, 2) + "\n";
}

TEST(ToolTable, MatchesTheGoldenFileByteForByte) {
  // TW_UPDATE_GOLDEN=1 rewrites the file (then read the change before committing it).
  if (std::getenv("TW_UPDATE_GOLDEN")) {
    // Just the presence of the variable counts, so TW_UPDATE_GOLDEN=0 rewrites too. The test then
    // goes on to read the file back and compares against what it has just written.
    ASSERT_TRUE(writeFileAtomic(std::string(TW_TESTDATA) + "/tools.json", tableText(), FileMode::Public).ok());
  }
  auto golden = readFile(std::string(TW_TESTDATA) + "/tools.json");
  ASSERT_TRUE(golden.ok()) << golden.error().text();
  EXPECT_EQ(tableText(), *golden);
}

TEST(ToolTable, RowsSchemasAndHints) {
  const auto& t = toolTable();
  ASSERT_EQ(t.size(), 17u);
  int writes = 0;
  for (const auto& row : t) {
    SCOPED_TRACE(row.name);
    // Exactly three schema keys; no defaults or limits anywhere.
    EXPECT_EQ(row.inputSchema.size(), 3u);
    EXPECT_EQ(row.inputSchema["type"], "object");
    for (auto& [name, p] : row.inputSchema["properties"].items()) {
      for (const char* banned : {"default", "minimum", "maximum"}) EXPECT_FALSE(p.contains(banned)) << name;
    }
    EXPECT_EQ(row.annotations["openWorldHint"], false);
    // Ties the name list in isWriteTool() to the flag given in the row: a write row missing from
    // that list ends in the else branch and fails there.
    if (isWriteTool(row.name)) {
      writes++;
      EXPECT_EQ(row.annotations["readOnlyHint"], false);
      EXPECT_EQ(row.annotations["destructiveHint"], true);
    } else {
      EXPECT_EQ(row.annotations["readOnlyHint"], true);
      EXPECT_FALSE(row.annotations.contains("destructiveHint"));
    }
    // Comparing addresses also proves that names are unique: for a repeated name, findTool() would
    // return the earlier row.
    EXPECT_EQ(findTool(row.name), &row);
  }
  // Catches a name in isWriteTool() that no row carries, which the loop itself would not notice.
  EXPECT_EQ(writes, 4);
  EXPECT_EQ(findTool("nope"), nullptr);
  // Keys come out sorted, and a tool without arguments still has {} and [] rather than null.
  EXPECT_EQ(dump(t[0].inputSchema), R"({"properties":{},"required":[],"type":"object"})");
  EXPECT_EQ(dump(findTool("preview_impact")->inputSchema["properties"]["action"]),
            R"({"enum":["delete","scale","restart","drain"],"type":"string"})");
}

// python3-jsonschema checks every schema and the argument cases against them.
TEST(ToolTable, SchemasAreValidJSONSchemaAndTakeTheCases) {
  struct Case {
    const char* tool;
    const char* args;
    // The schema's verdict, not the decoder's: a call without "kind" is invalid here and yet
    // decodes.
    bool valid;
  };
  const Case cases[] = {
      {"list_clusters", "{}", true},
      {"list_resources", R"({"cluster":"a","kind":"pods","limit":5,"label_selector":"app=web"})", true},
      {"list_resources", R"({"cluster":"a","kind":"pods","limit":2.5})", false},
      {"list_resources", R"({"cluster":"a","kind":"pods","limit":"5"})", false},
      {"list_resources", R"({"cluster":"a"})", false},
      {"get_logs", R"({"cluster":"a","namespace":"shop","pod":"web-0","previous":true,"tail_lines":0})", true},
      {"get_logs", R"({"cluster":"a","namespace":"shop","pod":"web-0","previous":"yes"})", false},
      {"compare", R"({"kind":"Deployment","name":"web","clusters":["a","b"]})", true},
      {"compare", R"({"kind":"Deployment","name":"web","clusters":"a"})", false},
      {"preview_impact", R"({"cluster":"a","action":"scale","kind":"Deployment","name":"web","replicas":0})", true},
      {"preview_impact", R"({"cluster":"a","action":"cordon","kind":"Node","name":"n1"})", false},
      {"scale", R"({"cluster":"a","kind":"Deployment","namespace":"shop","name":"web","replicas":3,"reason":"load"})",
       true},
      {"scale", R"({"cluster":"a","kind":"Deployment","namespace":"shop","name":"web","reason":"load"})", false},
      {"search", R"({"query":"image:nginx"})", true},
  };
  Json doc = {{"tools", Json::array()}, {"cases", Json::array()}};
  for (const auto& t : toolTable()) doc["tools"].push_back({{"name", t.name}, {"schema", t.inputSchema}});
  for (const auto& c : cases)
    doc["cases"].push_back({{"tool", c.tool}, {"args", Json::parse(c.args)}, {"valid", c.valid}});
  // mkdtemp() writes the final name into this buffer, so it must be an array and not a pointer to
  // a literal.
  char dir[] = "/tmp/tw-schemas-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/doc.json";
  ASSERT_TRUE(writeFileAtomic(path, dump(doc)).ok());
  // check_schema raises on a malformed schema, which ends the script with a nonzero code. Each
  // case prints one line, so an unexpected verdict shows as a differing line with the tool's name.
  const char* script =
      "import json, sys\n"
      "from jsonschema import Draft202012Validator as V\n"
      "doc = json.load(open(sys.argv[1]))\n"
      "schemas = {}\n"
      "for t in doc['tools']:\n"
      "    V.check_schema(t['schema'])\n"
      "    schemas[t['name']] = t['schema']\n"
      "for c in doc['cases']:\n"
      "    ok = V(schemas[c['tool']]).is_valid(c['args'])\n"
      "    print(c['tool'], 'valid' if ok else 'invalid')\n";
  auto r = sh("python3 -c " + shellQuote(script) + " " + shellQuote(path));
  // Removed ahead of the ASSERT, which leaves the test at once when it fails.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(r.rc, 0) << r.out;
  std::string want;
  for (const auto& c : cases) want += std::string(c.tool) + (c.valid ? " valid\n" : " invalid\n");
  EXPECT_EQ(r.out, want);
}

TEST(ToolArgs, Decoding) {
  struct Case {
    const char* raw;
    std::string error;  // empty: decodes
    // Null for the error cases, which leave the loop body before it would be called.
    std::function<void(const toolArgs&)> check;
  };
  const Case cases[] = {
      {R"({"Cluster":"abc","NAMESPACE":"shop"})", "",
       [](const toolArgs& a) {
         EXPECT_EQ(a.cluster, "abc");
         EXPECT_EQ(a.ns, "shop");
       }},
      {R"({"cluster":"abc","whatever":[1,2],"label_selector":"app=web","tail_lines":7,"since_minutes":-1})", "",
       [](const toolArgs& a) {
         EXPECT_EQ(a.cluster, "abc");
         EXPECT_EQ(a.labelSelector, "app=web");
         EXPECT_EQ(a.tailLines, 7);
         // The type is checked but the range is not: -1 stays -1.
         EXPECT_EQ(a.sinceMinutes, -1);
       }},
      {R"({"limit":2.5})", "field \"limit\": expected an integer, got the number 2.5", nullptr},
      {R"({"limit":"5"})", "field \"limit\": expected an integer, got a string", nullptr},
      {R"({"previous":"true"})", "field \"previous\": expected a boolean, got a string", nullptr},
      {R"({"clusters":"a"})", "field \"clusters\": expected a list of strings, got a string", nullptr},
      {"null", "",
       [](const toolArgs& a) {
         EXPECT_EQ(a.cluster, "");
         EXPECT_FALSE(a.replicas.has_value());
       }},
      {R"({"cluster":null,"limit":null,"replicas":null})", "",
       [](const toolArgs& a) {
         EXPECT_EQ(a.cluster, "");
         EXPECT_EQ(a.limit, 0);
         EXPECT_FALSE(a.replicas.has_value());
       }},
      {R"({"replicas":0})", "", [](const toolArgs& a) { EXPECT_EQ(a.replicas, std::optional<int64_t>(0)); }},
      {R"({"replicas":3})", "", [](const toolArgs& a) { EXPECT_EQ(a.replicas, std::optional<int64_t>(3)); }},
      {R"({"kind":"Pod"})", "", [](const toolArgs& a) { EXPECT_FALSE(a.replicas.has_value()); }},
      {R"({"clusters":["a","b"]})", "",
       [](const toolArgs& a) { EXPECT_EQ(a.clusters, (std::vector<std::string>{"a", "b"})); }},
      {"", "", [](const toolArgs& a) { EXPECT_TRUE(a.clusters.empty()); }},
      {"[1]", "expected an object of arguments, got array", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto a = decodeToolArgs(std::string_view(c.raw));
    if (!c.error.empty()) {
      ASSERT_FALSE(a.ok());
      // The whole text is compared, so a change of wording, or of the field name put in front,
      // fails here.
      EXPECT_EQ(a.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(a.ok()) << a.error().text();
    c.check(*a);
  }
}

}  // namespace
}  // namespace tw
