/*
 * Checks JSON text against the grammar and cuts it into raw slices without converting numbers, so
 * an id can be sent back exactly as it came. value() validates the whole text first; members() and
 * items() then walk the same text again with eachPart(), which relies on that validation and does
 * no checks of its own. decode() builds a message from the members, and result() and error() paste
 * the raw id into the reply. The slices are views into the caller's text, which must outlive them.
 */
#include "agents/internal/jsonrpc.h"

namespace tw::jsonrpc {

namespace {

// Bounds the recursion of any(), so deeply nested input is refused before it can exhaust the
// stack. The outermost value has depth 0; depth 512 still passes and 513 fails.
constexpr int kMaxDepth = 512;

// A cursor over s: a method that succeeds leaves i just past what it read. After a failure i is
// not moved back, so the scan has to be given up.
struct scanner {
  std::string_view s;
  size_t i = 0;

  void space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  }
  bool literal(std::string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  }
  bool digits() {
    size_t b = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    return i > b;
  }
  bool number() {
    if (i < s.size() && s[i] == '-') i++;
    // A leading zero stands alone. In "012" the scan stops after the 0, and the caller fails on
    // the digits left over.
    if (i < s.size() && s[i] == '0') {
      i++;
    } else if (!digits()) {
      return false;
    }
    if (i < s.size() && s[i] == '.') {
      i++;
      if (!digits()) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      i++;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
      if (!digits()) return false;
    }
    return true;
  }
  bool string() {
    if (i >= s.size() || s[i] != '"') return false;
    i++;
    while (i < s.size()) {
      // As a signed char, a byte of a UTF-8 sequence could be negative and would be refused below
      // as a control character.
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        i++;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        i++;
        if (i >= s.size()) return false;
        char e = s[i];
        if (e == 'u') {
          // i stands on the u, so the four hex digits are at i + 1 to i + 4. Adding 4 leaves i on
          // the last one, and the shared i++ below steps past it.
          for (int k = 1; k <= 4; k++)
            if (i + k >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + k]))) return false;
          i += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
      i++;
    }
    return false;
  }
  // Skips white space before the value but not after it; callers do that themselves.
  bool any(int depth) {
    if (depth > kMaxDepth) return false;
    space();
    if (i >= s.size()) return false;
    switch (s[i]) {
      case '{': {
        i++;
        space();
        // The empty object is handled apart because the loop demands a key after each brace or
        // comma, which is what refuses {"a":1,}.
        if (i < s.size() && s[i] == '}') return ++i, true;
        for (;;) {
          space();
          if (!string()) return false;
          space();
          if (i >= s.size() || s[i] != ':') return false;
          i++;
          if (!any(depth + 1)) return false;
          space();
          if (i < s.size() && s[i] == ',') {
            i++;
            continue;
          }
          if (i < s.size() && s[i] == '}') return ++i, true;
          return false;
        }
      }
      case '[': {
        i++;
        space();
        if (i < s.size() && s[i] == ']') return ++i, true;
        for (;;) {
          if (!any(depth + 1)) return false;
          space();
          if (i < s.size() && s[i] == ',') {
            i++;
            continue;
          }
          if (i < s.size() && s[i] == ']') return ++i, true;
          return false;
        }
      }
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        // Whatever starts no other value is tried as a number, which fails on anything but a minus
        // sign or a digit.
        return number();
    }
  }
};

std::string_view trimmed(std::string_view t) {
  size_t b = t.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
}

// Splits a valid container into its raw parts (keys stay raw here).
template <class Fn>
void eachPart(std::string_view v, bool object, Fn&& fn) {
  // v must have passed value(): scanning starts just past the opening bracket, and the results of
  // string() and any() are ignored below.
  scanner sc{v, 1};
  sc.space();
  if (sc.i < v.size() && (v[sc.i] == '}' || v[sc.i] == ']')) return;
  for (;;) {
    sc.space();
    std::string_view key;
    if (object) {
      size_t k = sc.i;
      sc.string();
      key = v.substr(k, sc.i - k);
      sc.space();
      sc.i++;  // ':'
    }
    sc.space();
    size_t b = sc.i;
    // Starting at depth 0 again cannot fail, since the part was within the limit when the whole
    // text was checked.
    sc.any(0);
    fn(key, v.substr(b, sc.i - b));
    sc.space();
    // No bounds check is needed: in a valid container a comma or the closing bracket follows each
    // part.
    if (v[sc.i] != ',') return;
    sc.i++;
  }
}

}  // namespace

std::optional<std::string_view> value(std::string_view text) {
  std::string_view t = trimmed(text);
  scanner sc{t};
  // The scan must also reach the end: "1 2" reads the 1 and stops at position 1 of 3, so it is
  // refused. Blank text fails in any().
  if (!sc.any(0) || sc.i != t.size()) return std::nullopt;
  return t;
}

// Members keep their order, and duplicate keys are all returned.
std::optional<std::vector<std::pair<std::string, std::string_view>>> members(std::string_view text) {
  auto v = value(text);
  if (!v || v->front() != '{') return std::nullopt;
  std::vector<std::pair<std::string, std::string_view>> out;
  bool ok = true;
  eachPart(*v, true, [&](std::string_view key, std::string_view raw) {
    auto k = parseJson(key);
    if (!k || !k->is_string()) {
      ok = false;
      return;
    }
    out.emplace_back(k->get<std::string>(), raw);
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string_view>> items(std::string_view text) {
  auto v = value(text);
  if (!v || v->front() != '[') return std::nullopt;
  std::vector<std::string_view> out;
  eachPart(*v, false, [&](std::string_view, std::string_view raw) { out.push_back(raw); });
  return out;
}

// With duplicate keys the last one wins, and unknown keys are ignored. An id of null is kept as
// the text "null", which differs from an absent id, the mark of a notification.
std::optional<message> decode(std::string_view text) {
  auto ms = members(text);
  if (!ms) return std::nullopt;
  message m;
  for (const auto& [key, raw] : *ms) {
    if (key == "id") {
      m.id = std::string(raw);
    } else if (key == "method") {
      // A null method reads the same as a missing one: empty.
      if (raw == "null") {
        m.method.clear();
        continue;
      }
      auto s = parseJson(raw);
      if (!s || !s->is_string()) return std::nullopt;
      m.method = s->get<std::string>();
    } else if (key == "params") {
      m.params = std::string(raw);
    } else if (key == "jsonrpc") {
      if (raw != "null" && raw.front() != '"') return std::nullopt;
    }
  }
  return m;
}

// The id is inserted as it stands, so it must be valid JSON text; 1e400 goes out as 1e400.
std::string result(std::string_view id, const OrderedJson& result) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) + ",\"result\":" + dump(result) + "}";
}

// An empty id is written as null, for replies to messages whose id is not known.
std::string error(std::string_view id, int code, const std::string& message) {
  OrderedJson e = OrderedJson::object();
  e["code"] = code;
  e["message"] = message;
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id.empty() ? "null" : id) + ",\"error\":" + dump(e) + "}";
}

}  // namespace tw::jsonrpc
