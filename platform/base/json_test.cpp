/*
 * Pins down the JSON rules by exact text: what parses, how values are written, and the wording of
 * errors. Most tests parse or build a small value and compare its dump, so a change in spacing,
 * key order or message text shows up as a failure. Tables of cases print the input on failure to
 * tell which row broke.
 */
#include "platform/base/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace tw {
namespace {

TEST(Json, ParseErrorsAreErrorsNotExceptions) {
  // Covers empty and cut-off text, a missing value, a trailing comma, text after the value, an
  // invalid UTF-8 byte and single quotes.
  for (const char* bad : {"", "{", "{\"a\":}", "tru", "[1,]", "{\"a\":1}x", "\"a\xff\"", "{'a':1}"}) {
    auto r = parseJson(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // rfind with position 0 looks at the start alone, so this checks that the message begins with
    // the prefix.
    EXPECT_EQ(r.error().text().rfind("invalid JSON: ", 0), 0u) << r.error().text();
    EXPECT_EQ(r.error().text().find("[json.exception"), std::string::npos) << r.error().text();
    EXPECT_FALSE(parseOrderedJson(bad).ok()) << bad;
  }
  auto ok = parseJson(" {\"b\": [1, 2.5, \"x\", null, true]} ");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(dump(*ok), R"({"b":[1,2.5,"x",null,true]})");
}

TEST(Json, DepthLimit) {
  auto nested = [](int n) { return std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']'); };
  EXPECT_TRUE(parseJson(nested(kMaxJsonDepth)).ok());
  // One level past the limit: 512 opening brackets pass and the 513th is refused.
  auto r = parseJson(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("nesting deeper than 512"), std::string::npos);
  // Brackets inside strings, escaped quotes included, do not count.
  std::string inString = "[\"\\\"" + std::string(1000, '[') + "\"]";
  EXPECT_TRUE(parseJson(inString).ok());
  // The scan gives up at the 513th bracket, so the other two million or so are never looked at.
  EXPECT_FALSE(parseJson(std::string(2000000, '[')).ok());
}

TEST(Json, DumpReplacesInvalidUTF8) {
  // The literal is split before b because a hex escape takes every hex digit that follows, and b
  // is one. The last byte, \xc3, starts a two-byte character that never ends.
  Json j = {{"k", std::string("a\xff\xfe" "b\xc3")}, {"ok", "ünï"}};
  std::string out;
  EXPECT_NO_THROW(out = dump(j));
  // EF BF BD is U+FFFD in UTF-8. It appears three times, once for each bad byte, while the valid
  // ünï is left alone.
  EXPECT_EQ(out, "{\"k\":\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD\",\"ok\":\"ünï\"}");
  OrderedJson o = {{"z", std::string("\xff")}};
  EXPECT_EQ(dump(o), "{\"z\":\"\xEF\xBF\xBD\"}");
  EXPECT_TRUE(parseJson(out).ok());
}

TEST(Json, EscapedDumpHidesMarkupCharacters) {
  struct Case {
    OrderedJson value;
    std::string want;
  };
  const Case cases[] = {
      {OrderedJson{{"b<k>", "<script>&amp;"}, {"a", 1}},
       "{\"b\\u003ck\\u003e\":\"\\u003cscript\\u003e\\u0026amp;\",\"a\":1}"},
      {OrderedJson("plain \"quoted\" \\ text"), "\"plain \\\"quoted\\\" \\\\ text\""},
      {OrderedJson(std::string("x\xff<")), "\"x\xEF\xBF\xBD\\u003c\""},
      {OrderedJson::array(), "[]"},
  };
  for (const auto& c : cases) {
    std::string out = dumpEscaped(c.value);
    EXPECT_EQ(out, c.want);
    // It still reads back as the same value (invalid bytes aside).
    auto back = parseOrderedJson(out);
    ASSERT_TRUE(back.ok()) << out;
    // Both sides are dumped, because the parsed copy holds U+FFFD where the original holds the
    // invalid byte; comparing the values directly would fail for that case.
    EXPECT_EQ(dump(*back), dump(c.value));
  }
  Json sorted = {{"z", "&"}, {"a", ">"}};
  EXPECT_EQ(dumpEscaped(sorted, 2), "{\n  \"a\": \"\\u003e\",\n  \"z\": \"\\u0026\"\n}");
}

TEST(Json, MapsSortedListsAndMapsNeverNull) {
  Json j = Json::object();
  // Added out of order on purpose, so the sorted output cannot come from insertion order.
  j["zeta"] = 1;
  j["alpha"] = 2;
  j["list"] = emptyList();
  j["map"] = emptyMap();
  EXPECT_EQ(dump(j), R"({"alpha":2,"list":[],"map":{},"zeta":1})");
  EXPECT_EQ(dump(j, 2), "{\n  \"alpha\": 2,\n  \"list\": [],\n  \"map\": {},\n  \"zeta\": 1\n}");
}

TEST(Json, RecordKeepsDeclaredOrder) {
  Record r;
  r.add("name", "x").add("count", 3).addIf(false, "skipped", "no").addIf(true, "kept", Json::array());
  // The nested object has b before a, which shows that order is kept below the top level too.
  r.add("items", OrderedJson::array({OrderedJson{{"b", 1}, {"a", 2}}}));
  EXPECT_EQ(r.text(), R"({"name":"x","count":3,"kept":[],"items":[{"b":1,"a":2}]})");
  r.add("name", "y");  // replacing keeps the first place
  EXPECT_EQ(r.text(), R"({"name":"y","count":3,"kept":[],"items":[{"b":1,"a":2}]})");
  EXPECT_EQ(Record().text(), "{}");
}

TEST(Json, RecordSplicesRawTextUntouched) {
  // Odd spacing, key order and an integer past 64 bits prove nothing re-wrote it.
  const std::string raw = R"({"z": 1,  "a": [ 123456789012345678901234567890 ]})";
  Record r;
  // The plain field after the raw one has an invalid byte: it is replaced there, while the raw
  // text stays as given.
  r.add("before", 1).addRaw("object", raw).add("after", "x\xff");
  EXPECT_EQ(r.text(), "{\"before\":1,\"object\":" + raw + ",\"after\":\"x\xEF\xBF\xBD\"}");
  // json() shows the null placeholder, so raw content is visible through text() alone.
  EXPECT_TRUE(r.json().at("object").is_null());
  std::string indented = r.text(2);
  EXPECT_NE(indented.find(raw), std::string::npos) << indented;
  EXPECT_TRUE(parseJson(indented).ok()) << indented;
  // The raw text keeps its own spacing inside the indented output; the layout around it is all
  // that changes.
  EXPECT_EQ(indented, "{\n  \"before\": 1,\n  \"object\": " + raw + ",\n  \"after\": \"x\xEF\xBF\xBD\"\n}");
  // Nested values are indented one level deeper.
  Record n;
  n.addRaw("r", "[]").add("m", OrderedJson{{"k", 1}});
  EXPECT_EQ(n.text(2), "{\n  \"r\": [],\n  \"m\": {\n    \"k\": 1\n  }\n}");
  // A later plain value replaces the raw text.
  r.add("object", 5);
  // The new value takes over the middle position that the raw text held.
  EXPECT_EQ(r.text(), "{\"before\":1,\"object\":5,\"after\":\"x\xEF\xBF\xBD\"}");
}

TEST(Json, StrictConversions) {
  struct Case {
    const char* json;
    bool isString, isInt, isNumber, isBool;
  };
  // Whole numbers written as 2.0 or 1e3 are parsed as floating point, so they are numbers but not
  // integers. 9223372036854775808 fits an unsigned 64-bit value but not int64_t, so asInt refuses
  // it while asNumber takes it.
  const Case cases[] = {
      {"\"2\"", true, false, false, false},
      {"2", false, true, true, false},
      {"-2", false, true, true, false},
      {"2.5", false, false, true, false},
      {"2.0", false, false, true, false},
      {"1e3", false, false, true, false},
      {"9223372036854775807", false, true, true, false},
      {"9223372036854775808", false, false, true, false},
      {"-9223372036854775808", false, true, true, false},
      {"true", false, false, false, true},
      {"false", false, false, false, true},
      {"null", false, false, false, false},
      {"[]", false, false, false, false},
      {"{}", false, false, false, false},
  };
  for (const auto& c : cases) {
    Json v = *parseJson(c.json);
    EXPECT_EQ(asString(v).ok(), c.isString) << c.json;
    EXPECT_EQ(asInt(v).ok(), c.isInt) << c.json;
    EXPECT_EQ(asNumber(v).ok(), c.isNumber) << c.json;
    EXPECT_EQ(asBool(v).ok(), c.isBool) << c.json;
  }
  EXPECT_EQ(*asInt(*parseJson("9223372036854775807")), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(*asInt(*parseJson("-9223372036854775808")), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*asNumber(*parseJson("3")), 3.0);
  EXPECT_EQ(asInt(*parseJson("2.5")).error().text(), "expected an integer, got the number 2.5");
  EXPECT_EQ(asString(*parseJson("true")).error().text(), "expected a string, got a boolean");
}

TEST(Json, ReaderNamesTheField) {
  // Has a wrong type, a null, a list with one bad item, and two keys that differ only in case.
  Json j = *parseJson(R"({"name":"n","port":2.5,"on":true,"tags":["a",1],"nil":null,"Mixed":1,"mixed":2})");
  Reader r(j);
  EXPECT_EQ(*r.string("name"), "n");
  EXPECT_EQ(r.string("missing").error().text(), "missing field \"missing\"");
  EXPECT_EQ(r.integer("port").error().text(), "field \"port\": expected an integer, got the number 2.5");
  EXPECT_DOUBLE_EQ(*r.number("port"), 2.5);
  EXPECT_EQ(r.boolean("name").error().text(), "field \"name\": expected a boolean, got a string");
  EXPECT_EQ(r.string("nil").error().text(), "field \"nil\": expected a string, got null");
  EXPECT_EQ(r.strings("tags").error().text(), "field \"tags\": item 1: expected a string, got an integer");
  EXPECT_EQ(*r.boolean("on"), true);

  // The Result is dereferenced first: the read succeeded, and the optional inside is empty.
  EXPECT_FALSE(r.optionalString("missing")->has_value());
  EXPECT_FALSE(r.optionalString("nil")->has_value());
  EXPECT_FALSE(r.optionalInt("port").ok());
  EXPECT_EQ(r.optionalBool("name").error().text(), "field \"name\": expected a boolean, got a string");
  // The first star opens the Result, the second the optional.
  EXPECT_EQ(**r.optionalString("name"), "n");

  // Keys match exactly, or without regard to case when asked; an exact match wins.
  EXPECT_FALSE(r.has("NAME"));
  Reader ci(j, true);
  EXPECT_EQ(*ci.string("NAME"), "n");
  // Sorted order puts "Mixed" first, so a scan without the exact lookup would return 1 here.
  EXPECT_EQ(*ci.integer("mixed"), 2);
  EXPECT_EQ(*ci.integer("Mixed"), 1);
  EXPECT_TRUE(ci.has("TAGS"));
  // Ignoring case does not mean matching a prefix: "nam" must not find "name".
  EXPECT_FALSE(ci.has("nam"));

  // Not an object: every field is missing.
  Json list = Json::array();
  EXPECT_EQ(Reader(list).string("x").error().text(), "missing field \"x\"");
}

TEST(Json, BytesTravelAsBase64) {
  std::string all;
  // Every byte value, including zero and bytes that are not valid UTF-8, must survive the trip.
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  Json j = bytesToJson(all);
  ASSERT_TRUE(j.is_string());
  EXPECT_TRUE(parseJson(dump(j)).ok());
  EXPECT_EQ(*bytesFromJson(*parseJson(dump(j))), all);
  EXPECT_EQ(bytesToJson(""), Json(""));
  EXPECT_EQ(*bytesFromJson(Json(nullptr)), "");
  EXPECT_EQ(*bytesFromJson(Json("aGk=")), "hi");
  // In turn: missing padding, a space, a character outside the alphabet, and too much padding.
  for (const char* bad : {"aGk", "a Gk=", "aG!=", "aGk=="}) {
    auto r = bytesFromJson(Json(bad));
    EXPECT_FALSE(r.ok()) << bad;
  }
  EXPECT_FALSE(bytesFromJson(Json(5)).ok());
  // Bytes given as a list of numbers are refused; base64 text or null is expected.
  EXPECT_FALSE(bytesFromJson(Json::array({1, 2})).ok());
}

}  // namespace
}  // namespace tw
