/*
 * Turns JSON text into values and back, and reads typed values out of them, reporting bad input as
 * a Result error rather than an exception. Parsing goes through a depth scan and then nlohmann's
 * parser. Reader looks a key up with find(), hands the value to one of the as... converters and
 * puts the field name in front of its error. Record keeps ordered fields in j_ and verbatim JSON
 * text beside it in raw_, and text() joins the two.
 */
#include "platform/base/json.h"
#include "platform/base/json_string.h"

#include <cctype>
#include <limits>

#include "platform/base/encoding.h"

namespace tw {
namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string cleanMessage(const char* what) {
  std::string s = what;
  if (!s.empty() && s[0] == '[') {
    auto end = s.find("] ");
    if (end != std::string::npos) s.erase(0, end + 2);
  }
  return s;
}

template <typename J>
Result<J> parseAny(std::string_view text) {
  // Runs before the parser, so text with 513 nested brackets is refused without building a tree.
  TW_TRY(checkJsonDepth(text));
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Err("invalid JSON: " + cleanMessage(e.what()));
  }
}

template <typename J>
std::string dumpAny(const J& j, int indent) {
  try {
    return j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception&) {
    // Only reachable on allocation failure; keep the promise not to throw.
    return "null";
  }
}

const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_float: return "a fractional number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    default: return "an unknown value";
  }
}

Error wrongType(const char* want, const Json& v) {
  std::string got = typeName(v);
  // A fractional number is shown by value, so reading 2.5 as an integer says "expected an integer,
  // got the number 2.5".
  if (v.is_number_float()) got = "the number " + dump(v);
  return Error(std::string("expected ") + want + ", got " + got);
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// T is deduced from the converter passed in. A null value counts as present here and goes to the
// converter, which then reports "got null" rather than a missing field.
template <typename T>
Result<T> field(const Reader& r, std::string_view key, Result<T> (*conv)(const Json&)) {
  const Json* v = r.find(key);
  if (!v) return Err("missing field " + quote(key));
  auto out = conv(*v);
  if (!out) return wrap("field " + quote(key), out.error());
  return out;
}

template <typename T>
Result<std::optional<T>> optionalField(const Reader& r, std::string_view key,
                                       Result<T> (*conv)(const Json&)) {
  const Json* v = r.find(key);
  // Null is treated like an absent key, unlike in field(); a wrong type is still an error.
  if (!v || v->is_null()) return std::optional<T>();
  auto out = conv(*v);
  if (!out) return wrap("field " + quote(key), out.error());
  return std::optional<T>(std::move(out).value());
}

}  // namespace

// Counts open brackets in one pass without recursion, so its own cost does not grow with depth. It
// does not match bracket kinds or check syntax; malformed text that passes is left for the parser
// to reject.
Status checkJsonDepth(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so the \" in "\"[" does not end the string and the bracket
      // after it is not counted.
      if (c == '\\') i++;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      // Incremented before the comparison, so exactly maxDepth levels pass and the next one fails.
      if (++depth > maxDepth) {
        return Err("invalid JSON: nesting deeper than " + std::to_string(maxDepth) + " levels");
      }
    } else if (c == '}' || c == ']') {
      depth--;
    }
  }
  return Ok();
}

Result<Json> parseJson(std::string_view text) { return parseAny<Json>(text); }
Result<OrderedJson> parseOrderedJson(std::string_view text) { return parseAny<OrderedJson>(text); }

std::string dump(const Json& j, int indent) { return dumpAny(j, indent); }
std::string dump(const OrderedJson& j, int indent) { return dumpAny(j, indent); }

std::string escapeJsonHTML(std::string_view text) {
  std::string out;
  // The extra sixteenth is only a guess at the growth: each replaced character becomes six, and
  // the string grows further if needed.
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::string dumpEscaped(const Json& j, int indent) { return escapeJsonHTML(dumpAny(j, indent)); }
std::string dumpEscaped(const OrderedJson& j, int indent) { return escapeJsonHTML(dumpAny(j, indent)); }

Record& Record::add(std::string_view key, OrderedJson value) {
  std::string k(key);
  // text() prefers raw text over the value in j_, so an older raw entry for this key must go or it
  // would hide the new value. Assigning to an existing key keeps its first position.
  std::erase_if(raw_, [&](const auto& r) { return r.first == k; });
  j_[k] = std::move(value);
  return *this;
}

Record& Record::addIf(bool present, std::string_view key, OrderedJson value) {
  if (present) add(key, std::move(value));
  return *this;
}

Record& Record::addRaw(std::string_view key, std::string_view jsonText) {
  std::string k(key);
  j_[k] = nullptr;  // keeps the field's place in the order
  // Overwriting an existing entry keeps at most one raw text per key.
  for (auto& r : raw_) {
    if (r.first == k) {
      r.second.assign(jsonText);
      return *this;
    }
  }
  raw_.emplace_back(k, std::string(jsonText));
  return *this;
}

std::string Record::text(int indent) const {
  if (raw_.empty()) return dump(j_, indent);
  // Fields are written one by one so raw values go out exactly as given.
  std::string out = "{";
  bool first = true;
  const std::string pad = indent >= 0 ? std::string(static_cast<size_t>(indent), ' ') : "";
  for (auto it = j_.begin(); it != j_.end(); ++it) {
    if (!first) out += ',';
    first = false;
    if (indent >= 0) out += "\n" + pad;
    // Dumping the key as a JSON string gives it the same quoting and escaping as any value.
    out += dump(OrderedJson(it.key()));
    out += indent >= 0 ? ": " : ":";
    const std::string* rawText = nullptr;
    for (const auto& r : raw_) {
      if (r.first == it.key()) rawText = &r.second;
    }
    if (rawText) {
      // Raw text gets no extra indentation, even when it spans several lines.
      out += *rawText;
    } else {
      std::string v = dump(it.value(), indent);
      if (indent >= 0) {
        // Indent nested lines by one level.
        std::string shifted;
        // The nested dump starts at column zero, so each line after its first is moved right. With
        // indent 2, {"k":1} has its field at 2 spaces and its brace at 0, which become 4 and 2.
        // Line breaks inside strings are written as \n escapes, so this loop meets layout breaks
        // alone.
        for (char c : v) {
          shifted += c;
          if (c == '\n') shifted += pad;
        }
        v = std::move(shifted);
      }
      out += v;
    }
  }
  if (indent >= 0 && !first) out += "\n";
  out += "}";
  return out;
}

// The pointer leads into the Json the Reader refers to, so that value must outlive both. An exact
// match wins; otherwise the scan follows sorted key order and takes the first match, so with
// "Mixed" and "mixed" present, "MIXED" finds "Mixed". A value that is not an object has no fields.
const Json* Reader::find(std::string_view key) const {
  if (!j_.is_object()) return nullptr;
  auto it = j_.find(key);
  if (it != j_.end()) return &*it;
  if (!ci_) return nullptr;
  for (auto i = j_.begin(); i != j_.end(); ++i) {
    if (equalFoldASCII(i.key(), key)) return &*i;
  }
  return nullptr;
}

Result<std::string> Reader::string(std::string_view key) const { return field(*this, key, asString); }
Result<int64_t> Reader::integer(std::string_view key) const { return field(*this, key, asInt); }
Result<double> Reader::number(std::string_view key) const { return field(*this, key, asNumber); }
Result<bool> Reader::boolean(std::string_view key) const { return field(*this, key, asBool); }

Result<std::vector<std::string>> Reader::strings(std::string_view key) const {
  return field(*this, key, asStrings);
}

Result<std::optional<std::string>> Reader::optionalString(std::string_view key) const {
  return optionalField(*this, key, asString);
}
Result<std::optional<int64_t>> Reader::optionalInt(std::string_view key) const {
  return optionalField(*this, key, asInt);
}
Result<std::optional<bool>> Reader::optionalBool(std::string_view key) const {
  return optionalField(*this, key, asBool);
}

Result<std::string> asString(const Json& v) {
  if (!v.is_string()) return wrongType("a string", v);
  return v.get<std::string>();
}

Result<int64_t> asInt(const Json& v) {
  // nlohmann stores parsed non-negative integers as unsigned and negative ones as signed, and
  // is_number_integer() is true for both, so the unsigned kind is kept for the range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // 9223372036854775807 still fits; 9223372036854775808 would turn negative in the cast, so it
    // is refused.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Err("integer " + std::to_string(u) + " is out of range");
    }
    return static_cast<int64_t>(u);
  }
  return wrongType("an integer", v);
}

Result<double> asNumber(const Json& v) {
  // Integers are accepted too, so 3 reads as 3.0; those beyond 2^53 may be rounded.
  if (!v.is_number()) return wrongType("a number", v);
  return v.get<double>();
}

Result<bool> asBool(const Json& v) {
  if (!v.is_boolean()) return wrongType("a boolean", v);
  return v.get<bool>();
}

Result<std::vector<std::string>> asStrings(const Json& v) {
  if (!v.is_array()) return wrongType("a list of strings", v);
  std::vector<std::string> out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); i++) {
    // One wrong item fails the whole list, named by its zero-based index: ["a",1] gives "item 1:
    // expected a string, got an integer".
    if (!v[i].is_string()) return wrap("item " + std::to_string(i), wrongType("a string", v[i]));
    out.push_back(v[i].get<std::string>());
  }
  return out;
}

Json bytesToJson(std::string_view bytes) { return Json(base64Encode(bytes)); }

Result<std::string> bytesFromJson(const Json& v) {
  // Null reads as no bytes, the same result as an empty string.
  if (v.is_null()) return std::string();
  if (!v.is_string()) return wrongType("base64 text", v);
  auto out = base64Decode(v.get_ref<const std::string&>());
  if (!out) return wrap("invalid base64", out.error());
  return out;
}

// Appends to out without clearing it. Bytes that need no escape are gathered into runs and copied
// together; bytes from 0x80 up are among them, so UTF-8 passes through unchecked, unlike in
// dump().
void appendJsonString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the characters that go out as they are
  for (size_t i = 0; i < s.size(); i++) {
    auto u = static_cast<unsigned char>(s[i]);
    if (u >= 0x20 && u != '"' && u != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (u) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += hex[u >> 4];
        out += hex[u & 15];
    }
  }
  // Writes what follows the last escaped character, or the whole string if nothing was escaped.
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace tw
