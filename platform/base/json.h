// JSON rules of the back end on nlohmann-json.
//
// Out: dump() never throws (invalid UTF-8 is replaced); records keep their declared
// field order by building them with Record; maps are written with sorted keys (Json's
// object type is a sorted map); empty lists and maps are [] and {}.
// In: strict typed reads. A wrong type is an error, 2.5 is not an integer, unknown keys
// are ignored, and keys can be matched without regard to case.
//
//   TW_ASSIGN(auto j, parseJson(text));
//   Reader r(j);
//   TW_ASSIGN(std::string name, r.string("name"));
//   auto port = r.optionalInt("port");   // absent → nullopt
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.h"

namespace tw {

using Json = nlohmann::json;                // sorted keys
using OrderedJson = nlohmann::ordered_json; // declared field order

// Deeper nesting is refused before parsing (hostile input, recursive writers).
constexpr int kMaxJsonDepth = 512;

Result<Json> parseJson(std::string_view text);
Result<OrderedJson> parseOrderedJson(std::string_view text);
// Fails when brackets outside strings nest deeper than maxDepth.
Status checkJsonDepth(std::string_view text, int maxDepth = kMaxJsonDepth);

// Compact (indent < 0) or indented text; invalid UTF-8 replaced, never thrown.
std::string dump(const Json& j, int indent = -1);
std::string dump(const OrderedJson& j, int indent = -1);
// The same with <, > and & inside strings written as \u003c, \u003e and \u0026, so
// the text is safe to embed in HTML and script (what agents and tool results get).
std::string dumpEscaped(const Json& j, int indent = -1);
std::string dumpEscaped(const OrderedJson& j, int indent = -1);
// Escapes those three characters in JSON text already written (outside strings they
// never occur, so every occurrence is inside one).
std::string escapeJsonHTML(std::string_view jsonText);

// A record written in the order its fields are added.
class Record {
 public:
  Record& add(std::string_view key, OrderedJson value);
  // Adds the field only when `present` (for "written only when not empty" rules).
  Record& addIf(bool present, std::string_view key, OrderedJson value);
  // A value that is already JSON text, spliced as it is (API objects): text() writes
  // it untouched, it is never parsed, and json() holds null in its place.
  Record& addRaw(std::string_view key, std::string_view jsonText);
  const OrderedJson& json() const { return j_; }
  std::string text(int indent = -1) const;

 private:
  OrderedJson j_ = OrderedJson::object();
  std::vector<std::pair<std::string, std::string>> raw_;  // key, JSON text
};

// Empty list / map values that dump as [] and {}.
inline Json emptyList() { return Json::array(); }
inline Json emptyMap() { return Json::object(); }

// Strict typed reading of one object.
class Reader {
 public:
  explicit Reader(const Json& j, bool caseInsensitive = false) : j_(j), ci_(caseInsensitive) {}

  bool has(std::string_view key) const { return find(key) != nullptr; }
  const Json* find(std::string_view key) const;  // nullptr when absent

  // Absent → error "missing field %q"; wrong type → error naming the field.
  Result<std::string> string(std::string_view key) const;
  Result<int64_t> integer(std::string_view key) const;
  Result<double> number(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::vector<std::string>> strings(std::string_view key) const;

  // Absent or null → nullopt; present with a wrong type → error.
  Result<std::optional<std::string>> optionalString(std::string_view key) const;
  Result<std::optional<int64_t>> optionalInt(std::string_view key) const;
  Result<std::optional<bool>> optionalBool(std::string_view key) const;

 private:
  const Json& j_;
  bool ci_;
};

// Typed conversions of one value (used by Reader and the bridge's argument decoding).
Result<std::string> asString(const Json& v);
Result<int64_t> asInt(const Json& v);  // integers only: 2.5 and "2" are errors
Result<double> asNumber(const Json& v);
Result<bool> asBool(const Json& v);
Result<std::vector<std::string>> asStrings(const Json& v);

// Byte lists travel as base64 text.
Json bytesToJson(std::string_view bytes);
Result<std::string> bytesFromJson(const Json& v);

}  // namespace tw
