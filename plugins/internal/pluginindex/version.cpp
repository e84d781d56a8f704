/*
 * Reads version texts into three numbers and decides whether a version lies in a range such as
 * ">=0.8.0 <0.9.0 || ^0.9.1". Satisfies needs one "||" alternative to hold; an alternative is
 * either a hyphen range or a list of comparators that must hold together. Both end in cmpV, which
 * compares part by part and stops at a wildcard of the bound. The pieces cut along the way are
 * views into the caller's text, so nothing here may outlive it.
 */
#include "plugins/internal/pluginindex/pluginindex.h"

#include <limits>

namespace tw::pluginindex {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Digits only, leading zeros allowed, within a signed 64-bit number.
bool parseNumber(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    // Tested before multiplying, since signed overflow is undefined. With v = 922337203685477580 a
    // digit 7 still fits and an 8 does not.
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    // Without a separator the whole rest is one piece, so even an empty text yields one empty
    // piece.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + sep.size());
  }
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) i++;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

ParsedVersion parseVersion(std::string_view text) {
  ParsedVersion out;
  std::string_view v = trim(text);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  // Cut before splitting, or the dot in "1.2.3-rc.1" would count as a fourth part.
  if (auto cut = v.find_first_of("-+"); cut != std::string_view::npos) v = v.substr(0, cut);
  auto parts = split(v, ".");
  if (parts.size() > 3) return out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (parts[i] == "x" || parts[i] == "X" || parts[i] == "*") {
      out.parts[i] = kWildcard;
    } else if (!parseNumber(parts[i], out.parts[i])) {
      for (size_t j = i; j < 3; j++) out.parts[j] = 0;
      return out;
    }
  }
  for (size_t i = parts.size(); i < 3; i++) out.parts[i] = kWildcard;
  out.ok = true;
  return out;
}

bool Valid(std::string_view text) {
  auto p = parseVersion(text);
  return p.ok && p.parts[0] >= 0 && p.parts[1] >= 0 && p.parts[2] >= 0;
}

int Compare(std::string_view a, std::string_view b) {
  auto x = parseVersion(a).parts, y = parseVersion(b).parts;
  for (int i = 0; i < 3; i++) {
    // Wildcards count as 0 here, so "2" equals "2.0.0"; cmpV treats them differently.
    int64_t l = x[i] < 0 ? 0 : x[i], r = y[i] < 0 ? 0 : y[i];
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

int cmpV(std::string_view bound, const VersionParts& v) {
  auto b = parseVersion(bound).parts;
  for (int i = 0; i < 3; i++) {
    // The bound "1.2" equals 1.2.7, so "<=1.2" holds for it and ">1.2" does not.
    if (b[i] == kWildcard) return 0;
    if (v[i] != b[i]) return v[i] < b[i] ? -1 : 1;
  }
  return 0;
}

bool satisfiesOne(std::string_view comparator, const VersionParts& v) {
  // Two-character operators come first; otherwise ">=1.0" would match ">" and leave "=1.0", which
  // does not read.
  static constexpr std::string_view kOps[] = {">=", "<=", ">", "<", "=", "^", "~"};
  for (auto op : kOps) {
    if (comparator.substr(0, op.size()) != op) continue;
    std::string_view rest = comparator.substr(op.size());
    auto r = parseVersion(rest);
    if (!r.ok) return false;
    int c = cmpV(rest, v);
    if (op == ">=") return c >= 0;
    if (op == "<=") return c <= 0;
    if (op == ">") return c > 0;
    if (op == "<") return c < 0;
    if (op == "=") return c == 0;
    const auto& p = r.parts;
    if (c < 0) return false;
    if (op == "~") return v[0] == p[0] && (p[1] == kWildcard || v[1] == p[1]);
    // The caret fixes the parts up to the first one that is not zero: "^0.9.1" allows 0.9.5 but
    // not 0.10.0, and "^0.0.3" allows 0.0.3 alone.
    if (p[0] > 0 || p[1] == kWildcard) return v[0] == p[0];
    if (p[1] > 0 || p[2] == kWildcard) return v[0] == 0 && v[1] == p[1];
    return v[0] == 0 && v[1] == 0 && v[2] == p[2];
  }
  return cmpV(comparator, v) == 0;
}

bool Satisfies(std::string_view version, std::string_view range) {
  auto v = parseVersion(version);
  if (!v.ok) return true;
  for (auto alt : split(range, "||")) {
    alt = trim(alt);
    if (alt.empty() || alt == "*") return true;
    // The blanks are required, so the dash of a suffix is not taken for a range.
    if (auto dash = alt.find(" - "); dash != std::string_view::npos) {
      if (cmpV(alt.substr(0, dash), v.parts) >= 0 && cmpV(alt.substr(dash + 3), v.parts) <= 0)
        return true;
      continue;
    }
    bool all = true;
    // Blanks separate comparators, so ">= 0.8.0" yields a bare ">=" whose empty bound does not
    // read, and the alternative fails.
    for (auto comp : fields(alt)) all = all && satisfiesOne(comp, v.parts);
    if (all) return true;
  }
  return false;
}

}  // namespace tw::pluginindex
