/*
 * Turns a label selector, given as text or as a JSON object, into a list of requirements, and
 * tests a set of labels against that list. Text is cut at its top-level commas and each part is
 * parsed on its own; the object form builds the same kind of requirements, and both apply the same
 * key and value checks. Matching joins the requirements with "and", so it stops at the first that
 * fails. It relies on the parsers for the number of operands, so a requirement added another way
 * must keep that shape.
 */
#include "platform/kube/selector.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tw::kube {
namespace {

// The split is at the first slash, so in "a/b/c" the name is "b/c" and its slash fails the
// character check. A prefix must be lower case, while the name may mix cases.
bool validLabelKey(std::string_view k) {
  if (k.empty() || k.size() > 253 + 1 + 63) return false;
  auto slash = k.find('/');
  std::string_view name = slash == std::string_view::npos ? k : k.substr(slash + 1);
  if (slash != std::string_view::npos) {
    std::string_view prefix = k.substr(0, slash);
    if (prefix.empty() || prefix.size() > 253) return false;
    for (char c : prefix)
      if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
            c == '-' || c == '.'))
        return false;
  }
  if (name.empty() || name.size() > 63) return false;
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  for (char c : name)
    if (!(alnum(c) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

// Unlike a key's name, a value may be empty. Otherwise it follows the same rule: up to 63
// characters, with a letter or digit at both ends.
bool validLabelValue(std::string_view v) {
  if (v.empty()) return true;
  if (v.size() > 63) return false;
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  if (!alnum(v.front()) || !alnum(v.back())) return false;
  for (char c : v)
    if (!(alnum(c) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits on commas outside parentheses.
std::vector<std::string_view> splitTop(std::string_view s) {
  // The parts are views into the argument, so its text must outlive them.
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    if (s[i] == ')') --depth;
    if (s[i] == ',' && depth == 0) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last part has no comma after it. It is added even when empty, so "a," gives "a" and "",
  // and parseOne refuses the second.
  out.push_back(s.substr(start));
  return out;
}

Error parseErr(std::string_view part, std::string why) {
  return Error("unable to parse requirement: " + why + " (in \"" + std::string(part) + "\")",
               "BadRequest", 400);
}

// Checks the form only: an optional minus and at least one digit, with no plus sign or spaces. The
// size of the number is not checked.
bool isInt(std::string_view v) {
  if (v.empty()) return false;
  size_t i = v[0] == '-' ? 1 : 0;
  if (i == v.size()) return false;
  for (; i < v.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(v[i]))) return false;
  return true;
}

Result<Requirement> parseOne(std::string_view part) {
  std::string_view p = trim(part);
  Requirement r;
  if (p.empty()) return parseErr(part, "found '', expected: identifier");
  if (p[0] == '!') {
    r.key = std::string(trim(p.substr(1)));
    r.op = Requirement::Op::NotExists;
    if (!validLabelKey(r.key)) return parseErr(part, "invalid label key \"" + r.key + "\"");
    return r;
  }
  // Set forms: key in (...), key notin (...)
  auto setForm = [&](std::string_view word, Requirement::Op op) -> std::optional<Result<Requirement>> {
    size_t sp = p.find_first_of(" \t");
    if (sp == std::string_view::npos) return std::nullopt;
    std::string_view key = p.substr(0, sp);
    std::string_view rest = trim(p.substr(sp));
    if (rest.substr(0, word.size()) != word) return std::nullopt;
    rest = trim(rest.substr(word.size()));
    if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')')
      return Result<Requirement>(parseErr(part, "found '" + std::string(rest) + "', expected: '('"));
    Requirement q;
    q.key = std::string(key);
    q.op = op;
    if (!validLabelKey(q.key))
      return Result<Requirement>(parseErr(part, "invalid label key \"" + q.key + "\""));
    std::string_view inner = rest.substr(1, rest.size() - 2);
    size_t start = 0;
    // Runs one step past the end so that the last value, which no comma follows, is stored too.
    // For the same reason "()" yields one empty value, not an empty list.
    for (size_t i = 0; i <= inner.size(); ++i) {
      if (i == inner.size() || inner[i] == ',') {
        std::string v(trim(inner.substr(start, i - start)));
        if (!validLabelValue(v))
          return Result<Requirement>(parseErr(part, "invalid label value: \"" + v + "\""));
        q.values.push_back(v);
        start = i + 1;
      }
    }
    std::sort(q.values.begin(), q.values.end());
    return Result<Requirement>(q);
  };
  // The condition tests whether the form applied, not whether parsing succeeded, so an error is
  // returned here as well.
  if (auto r2 = setForm("notin", Requirement::Op::NotIn)) return *r2;
  if (auto r2 = setForm("in", Requirement::Op::In)) return *r2;

  size_t opAt = p.find_first_of("=!<>");
  // With no operator the whole part is the key, so "foo bar" is refused for its space.
  if (opAt == std::string_view::npos) {
    r.key = std::string(p);
    r.op = Requirement::Op::Exists;
    if (!validLabelKey(r.key)) return parseErr(part, "invalid label key \"" + r.key + "\"");
    return r;
  }
  r.key = std::string(trim(p.substr(0, opAt)));
  std::string_view rest = p.substr(opAt);
  std::string_view value;
  // The two-character operators come before "=": otherwise "a==b" would leave "=b" as its value.
  if (rest.substr(0, 2) == "==") {
    r.op = Requirement::Op::Equals;
    value = rest.substr(2);
  } else if (rest.substr(0, 2) == "!=") {
    r.op = Requirement::Op::NotEquals;
    value = rest.substr(2);
  } else if (rest[0] == '=') {
    r.op = Requirement::Op::Equals;
    value = rest.substr(1);
  } else if (rest[0] == '>') {
    r.op = Requirement::Op::Greater;
    value = rest.substr(1);
  } else if (rest[0] == '<') {
    r.op = Requirement::Op::Less;
    value = rest.substr(1);
  } else {
    // Reached only for a "!" without "=" after it, as in "a!b".
    return parseErr(part, "found '" + std::string(rest) + "', expected: '=', '!=', '==', 'in', 'notin'");
  }
  if (!validLabelKey(r.key)) return parseErr(part, "invalid label key \"" + r.key + "\"");
  std::string v(trim(value));
  if ((r.op == Requirement::Op::Greater || r.op == Requirement::Op::Less) && !isInt(v))
    return parseErr(part, "for 'Gt', 'Lt' operators, the value must be an integer");
  // This also applies to integers: "gen>-5" passes the check above but is refused here, because a
  // value can't start with a minus.
  if (!validLabelValue(v)) return parseErr(part, "invalid label value: \"" + v + "\"");
  // For "app=" this stores one empty value, which matches a label that is present and empty, not
  // an absent one.
  r.values.push_back(v);
  return r;
}

}  // namespace

bool Selector::matches(const Labels& labels) const {
  if (nothing_) return false;
  for (const auto& r : reqs_) {
    auto it = labels.find(r.key);
    bool has = it != labels.end();
    switch (r.op) {
      case Requirement::Op::Exists:
        if (!has) return false;
        break;
      case Requirement::Op::NotExists:
        if (has) return false;
        break;
      // Equality holds a single value, so it is a set test with one member.
      case Requirement::Op::Equals:
      case Requirement::Op::In:
        if (!has || std::find(r.values.begin(), r.values.end(), it->second) == r.values.end())
          return false;
        break;
      // An absent label passes: "tier!=db" matches an object with no tier at all.
      case Requirement::Op::NotEquals:
      case Requirement::Op::NotIn:
        if (has && std::find(r.values.begin(), r.values.end(), it->second) != r.values.end())
          return false;
        break;
      case Requirement::Op::Greater:
      case Requirement::Op::Less: {
        // Labels come from the caller unchecked, so one that is not an integer simply doesn't
        // match.
        if (!has || !isInt(it->second)) return false;
        long long a = std::strtoll(it->second.c_str(), nullptr, 10);
        // parseOne stores exactly one integer for these operators, and the object form can't
        // produce them; without it this index would be out of range.
        long long b = std::strtoll(r.values[0].c_str(), nullptr, 10);
        if (r.op == Requirement::Op::Greater ? !(a > b) : !(a < b)) return false;
        break;
      }
    }
  }
  return true;
}

Result<Selector> parseLabelSelector(std::string_view text) {
  Selector s;
  // Blank text means no requirements, hence everything. It must be caught before the split, which
  // would yield one empty part and an error.
  if (trim(text).empty()) return s;
  for (auto part : splitTop(text)) {
    TW_ASSIGN(auto r, parseOne(part));
    s.reqs_.push_back(std::move(r));
  }
  return s;
}


Result<Selector> selectorFromObject(const Json& sel) {
  // Tested before the object check, which would turn an absent selector into an error.
  if (sel.is_null() || sel.is_discarded()) return Selector::nothing();
  if (!sel.is_object()) return Err("invalid label selector: not an object");
  Selector s;
  auto ml = sel.find("matchLabels");
  if (ml != sel.end() && !ml->is_null()) {
    if (!ml->is_object()) return Err("invalid label selector: matchLabels is not a map");
    for (auto it = ml->begin(); it != ml->end(); ++it) {
      if (!it.value().is_string()) return Err("invalid label selector: value of " + it.key() + " is not a text");
      std::string v = it.value().get<std::string>();
      if (!validLabelKey(it.key())) return Err("invalid label key \"" + it.key() + "\"");
      if (!validLabelValue(v)) return Err("invalid label value: \"" + v + "\"");
      // Each pair becomes an equality requirement, joined with the expressions below in one list.
      s.reqs_.push_back({it.key(), Requirement::Op::Equals, {v}});
    }
  }
  auto me = sel.find("matchExpressions");
  if (me != sel.end() && !me->is_null()) {
    if (!me->is_array()) return Err("invalid label selector: matchExpressions is not a list");
    for (const auto& e : *me) {
      if (!e.is_object()) return Err("invalid label selector: an expression is not an object");
      // A missing or non-text key or operator becomes empty text, which the checks below refuse.
      std::string key = e.contains("key") && e["key"].is_string() ? e["key"].get<std::string>() : "";
      std::string op = e.contains("operator") && e["operator"].is_string() ? e["operator"].get<std::string>() : "";
      std::vector<std::string> values;
      if (e.contains("values") && !e["values"].is_null()) {
        if (!e["values"].is_array()) return Err("invalid label selector: values is not a list");
        for (const auto& v : e["values"]) {
          if (!v.is_string()) return Err("invalid label selector: a value is not a text");
          values.push_back(v.get<std::string>());
        }
      }
      Requirement r;
      r.key = key;
      if (op == "In") r.op = Requirement::Op::In;
      else if (op == "NotIn") r.op = Requirement::Op::NotIn;
      else if (op == "Exists") r.op = Requirement::Op::Exists;
      else if (op == "DoesNotExist") r.op = Requirement::Op::NotExists;
      else return Err("\"" + op + "\" is not a valid label selector operator");
      if (!validLabelKey(key)) return Err("invalid label key \"" + key + "\"");
      bool isSet = r.op == Requirement::Op::In || r.op == Requirement::Op::NotIn;
      // An empty set would make "In" match nothing and "NotIn" match everything, so it is an
      // error.
      if (isSet && values.empty()) return Err("for 'in', 'notin' operators, values set can't be empty");
      if (!isSet && !values.empty()) return Err("values set must be empty for exists and does not exist");
      for (const auto& v : values)
        if (!validLabelValue(v)) return Err("invalid label value: \"" + v + "\"");
      // Sorting gives callers of requirements() an order independent of the input; matching
      // doesn't need it.
      std::sort(values.begin(), values.end());
      r.values = std::move(values);
      s.reqs_.push_back(std::move(r));
    }
  }
  return s;
}

}  // namespace tw::kube
