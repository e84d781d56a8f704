// The values of a run, generated passwords, template data and manifest documents.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/base/encoding.h"
#include "stacks/internal/utf8.h"
#include "stacks/stack.h"

namespace tw {
namespace {

// The three classes leave out characters that are easily confused: l, I, O, 0 and 1.
constexpr std::string_view kLower = "abcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kUpper = "ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::string_view kDigits = "23456789";
constexpr std::string_view kAlphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// The alphabet has to stay the three classes joined: 25 + 24 + 8 = 57.
static_assert(kAlphabet.size() == 57);

// \s also matches line breaks, so the separator can swallow blank lines after it, but it stops
// before the last line break because $ has to hold there.
const RE2 kDocSeparator("(?m)^---\\s*$");

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// strconv.ParseFloat(s, 64) succeeds: decimal and hex forms, inf and nan words,
// underscores only between digits of a prefixed number; out of range fails.
bool readsAsFloat(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (equalFold(body, "inf") || equalFold(body, "infinity") || equalFold(body, "nan")) return true;
  if (body.empty()) return false;
  bool hex = body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  std::string clean;
  for (size_t i = 0; i < body.size(); i++) {
    char c = body[i];
    if (c == '_') {
      // Go allows "_" only after a base prefix, between digits.
      bool prefixed = body.size() > 1 && body[0] == '0' && std::isalpha(static_cast<unsigned char>(body[1]));
      if (!prefixed || i == 0 || i + 1 >= body.size()) return false;
      continue;
    }
    clean += c;
  }
  if (hex) {
    // A hex float needs a binary exponent: "0x1p-2" reads as 0.25 and "0x10" is refused, although
    // strtod alone would take it.
    if (clean.find_first_of("pP") == std::string::npos) return false;
    std::string t = "0x" + clean.substr(2);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(t.c_str(), &end);
    return *end == 0 && errno != ERANGE && std::isfinite(v);
  }
  for (char c : clean)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
      return false;
  double v;
  auto [p, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v);
  // The whole text must be consumed, and a value out of range such as "1e400" comes back as an
  // error code.
  return ec == std::errc() && p == clean.data() + clean.size();
}

// A uniform index below n from the random source: bytes at or past the largest
// multiple of n are drawn again.
size_t uniformIndex(size_t n, std::string& pool) {
  // For n = 57 the limit is 228, so each index owns exactly four byte values and 228 to 255 are
  // redrawn. A plain remainder would favour the low indexes. n must be 1 to 256, since a larger
  // one gives limit 0 and the loop would never end.
  const size_t limit = 256 - 256 % n;
  for (;;) {
    // The pool belongs to the caller, so bytes left over from one draw serve the next.
    if (pool.empty()) pool = randomBytes(64);
    auto b = static_cast<unsigned char>(pool.back());
    pool.pop_back();
    if (b < limit) return b % n;
  }
}

bool hasAny(std::string_view s, std::string_view set) { return s.find_first_of(set) != std::string_view::npos; }

}  // namespace

std::string generatePassword() {
  std::string pool;
  for (;;) {
    std::string p(20, ' ');
    for (auto& c : p) c = kAlphabet[uniformIndex(kAlphabet.size(), pool)];
    p[10] = '-';
    // Position 10 is the dash, so the other 19 characters must supply all three classes. A failed
    // draw is thrown away whole, because patching in a missing class would skew the distribution.
    if (hasAny(p, kLower) && hasAny(p, kUpper) && hasAny(p, kDigits)) return p;
  }
}

std::pair<StackValues, FieldErrors> resolveValues(const StackValues* request, const StackValues* previous,
                                                  const Stack& s) {
  StackValues values;
  FieldErrors errors;
  for (const auto& f : s.fields) {
    std::string v;
    // Presence decides, not content: an empty text in the request still wins over the previous
    // value and the default.
    if (request && request->count(f.key)) v = request->at(f.key);
    else if (previous && previous->count(f.key)) v = previous->at(f.key);
    else v = f.defaultValue;
    if (f.type != "password") v = std::string(detail::goTrimSpace(v));
    if (f.type == "domain" || f.type == "email") v = detail::goLower(v);
    bool isBlank = detail::goTrimSpace(v).empty();
    // Only a blank password is generated, so one carried over from the previous values stays as it
    // is.
    if (isBlank && f.type == "password" && f.generate) {
      v = generatePassword();
      isBlank = false;
    }
    if (isBlank) {
      // Settling a blank bool here means that required has no effect on it.
      if (f.type == "bool") v = "false";
      else if (f.required) errors[f.key] = "required";
    } else {
      std::string err;
      if (f.type == "number" && !readsAsFloat(v)) err = "not a number";
      else if (f.type == "bool" && v != "true" && v != "false") err = "true or false";
      else if (f.type == "select" && std::find(f.options.begin(), f.options.end(), v) == f.options.end())
        err = "not one of the options";
      else if (f.type == "domain" && !matchesDomain(v)) err = "not a domain such as app.example.com";
      else if (f.type == "email" && !matchesEmail(v)) err = "not an email address";
      // The pattern is tried only after the type check passes, so the type error takes precedence.
      // PartialMatch accepts a match anywhere, so a pattern needs its own ^ and $ to cover the
      // whole value.
      if (err.empty() && !f.pattern.empty()) {
        RE2 re(f.pattern, RE2::Quiet);
        if (re.ok() && !RE2::PartialMatch(v, re)) err = "not in the expected form";
      }
      if (!err.empty()) errors[f.key] = err;
    }
    // Stored even when the field has an error, so the caller gets back what was entered.
    values[f.key] = std::move(v);
  }
  // A second pass is needed because showIf may name a field that comes later in the list. A field
  // is hidden when any field up its showIf chain is empty or "false".
  for (const auto& f : s.fields) {
    if (f.showIf.empty()) continue;
    const StackField* cur = &f;
    size_t steps = 0;
    bool hidden = false;
    // The step limit ends the walk when fields name each other in a circle; such fields stay shown
    // if all their values are set.
    while (cur && !cur->showIf.empty() && steps < s.fields.size()) {
      auto it = values.find(cur->showIf);
      if (it == values.end() || it->second.empty() || it->second == "false") {
        hidden = true;
        break;
      }
      cur = s.field(cur->showIf);
      steps++;
    }
    // Only the error goes; a hidden field keeps its value.
    if (hidden) errors.erase(f.key);
  }
  return {std::move(values), std::move(errors)};
}

TemplateData templateData(const std::string& ns, const Stack& s, const StackValues& values) {
  TemplateData d;
  d["Namespace"] = TemplateValue::text(ns);
  d["Stack"] = TemplateValue::text(s.id);
  for (const auto& f : s.fields) {
    auto it = values.find(f.key);
    std::string v = it == values.end() ? "" : it->second;
    // Bools become real booleans, true only for the exact text "true". A field without a value
    // becomes empty text or false, so its key is still present in the data.
    d[f.key] = f.type == "bool" ? TemplateValue::boolean(v == "true") : TemplateValue::text(std::move(v));
  }
  return d;
}

std::vector<std::string> splitYAMLDocs(std::string_view text) {
  // As Go's Regexp.Split(text, -1).
  if (text.empty()) return {""};
  std::vector<std::string> out;
  size_t beg = 0, end = 0, at = 0;
  re2::StringPiece m;
  // In "a: 1\n---\nb: 2\n" the match spans 5 to 8, giving "a: 1\n" and "\nb: 2\n". The line break
  // after the dashes stays with the next piece.
  while (at <= text.size() && kDocSeparator.Match(text, at, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t ms = static_cast<size_t>(m.data() - text.data());
    size_t me = ms + m.size();
    end = ms;
    if (me != 0) out.emplace_back(text.substr(beg, end - beg));
    beg = me;
    at = me > ms ? me : me + 1;
  }
  // end is where the last separator starts, so text that finishes with a separator still yields an
  // empty last piece.
  if (end != text.size()) out.emplace_back(text.substr(beg));
  return out;
}

}  // namespace tw
