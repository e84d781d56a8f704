/*
 * Decodes, encodes, classifies and case-maps UTF-8 text one code point at a time, matching Go's
 * treatment of malformed bytes. Nearly everything rests on decodeRune(), which yields 0xFFFD with
 * width 1 for a bad byte, so loops over non-empty text always advance. Code points below 0x80 are
 * mostly answered by arithmetic, the rest by binary search in the included range tables. The
 * tables must be sorted by their lower bound and must not overlap.
 */
#include "stacks/internal/utf8.h"

#include <algorithm>
#include <iterator>

#include "platform/base/encoding.h"

namespace tw::detail {
namespace {

// Covers lo to hi inclusive, but only each stride-th code point counted from lo moves by delta.
// The stride must not be 0, as mapCase() divides by it.
struct CaseRange {
  uint32_t lo, hi, stride;
  int32_t delta;
};
struct RuneRange {
  uint32_t lo, hi;
};

#include "stacks/internal/unicode_tables.inc"

template <size_t N>
bool inSet(const RuneRange (&set)[N], uint32_t r) {
  // Finds the first range starting past r, so the one before it is the only range that can hold r.
  auto it = std::upper_bound(std::begin(set), std::end(set), r,
                             [](uint32_t v, const RuneRange& x) { return v < x.lo; });
  return it != std::begin(set) && r <= std::prev(it)->hi;
}

template <size_t N>
uint32_t mapCase(const CaseRange (&table)[N], uint32_t r) {
  auto it = std::upper_bound(std::begin(table), std::end(table), r,
                             [](uint32_t v, const CaseRange& x) { return v < x.lo; });
  if (it == std::begin(table)) return r;
  const CaseRange& c = *std::prev(it);
  // With a range of {0x100, 0x12E, 2, 1}, 0x102 lies on the stride and becomes 0x103, while 0x103
  // itself is returned unchanged.
  if (r > c.hi || (r - c.lo) % c.stride != 0) return r;
  // The sum is signed and 64 bits wide because delta may be negative.
  return static_cast<uint32_t>(static_cast<int64_t>(r) + c.delta);
}

std::string mapRunes(std::string_view s, uint32_t (*f)(uint32_t)) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, w] = decodeRune(s);
    out += encodeRune(f(r));
    s.remove_prefix(w);
  }
  return out;
}

}  // namespace

// Width tells the cases apart: 0 for empty input, 1 with 0xFFFD for a malformed byte, 3 for a real
// U+FFFD in the text.
std::pair<uint32_t, size_t> decodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n;
  uint32_t r;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2, r = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F;
    // The second byte has tighter bounds after some leads: E0 and F0 shut out overlong forms, ED
    // shuts out surrogates, and F4 shuts out values above 0x10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1};
  }
  if (s.size() < n) return {0xFFFD, 1};
  if (b(1) < lo || b(1) > hi) return {0xFFFD, 1};
  // Each continuation byte adds six bits. E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
  r = (r << 6) | (b(1) & 0x3F);
  for (size_t i = 2; i < n; i++) {
    if (b(i) < 0x80 || b(i) > 0xBF) return {0xFFFD, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  return {r, n};
}

std::pair<uint32_t, size_t> decodeLastRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  size_t end = s.size();
  // A sequence has at most four bytes, so the search for its lead byte goes no further back.
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
  auto [r, w] = decodeRune(s.substr(start));
  // The sequence found must end exactly at the end of s. For 'a' followed by 0x80, decoding from
  // 'a' covers one byte of two, so the last byte is reported as malformed.
  if (start + w != end) return {0xFFFD, 1};
  return {r, w};
}

std::string encodeRune(uint32_t r) {
  std::string out;
  appendUTF8(out, r);
  return out;
}

size_t utf8Count(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(decodeRune(s).second);
    n++;
  }
  return n;
}

std::string_view utf8Prefix(std::string_view s, size_t n) {
  size_t at = 0;
  // Counts a malformed byte as one rune and never cuts a valid sequence. The result is a view into
  // s.
  for (size_t i = 0; i < n && at < s.size(); i++) at += decodeRune(s.substr(at)).second;
  return s.substr(0, at);
}

bool unicodeIsLetter(uint32_t r) {
  // Setting bit 0x20 folds capitals onto small letters. '@' becomes 0x60 and '[' becomes 0x7B,
  // both just outside the range.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return inSet(kLetters, r);
}
bool unicodeIsDigit(uint32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return inSet(kDigits, r);
}
bool unicodeIsPrint(uint32_t r) { return inSet(kPrintable, r); }
bool unicodeIsSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}
uint32_t unicodeToLower(uint32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  return mapCase(kToLower, r);
}
uint32_t unicodeToUpper(uint32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 32 : r;
  return mapCase(kToUpper, r);
}

std::string goLower(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  return mapRunes(s, unicodeToLower);
}

std::string goUpper(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
  }
  return mapRunes(s, unicodeToUpper);
}

std::string_view goTrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, w] = decodeRune(s);
    if (!unicodeIsSpace(r) || (r == 0xFFFD && w == 1)) break;
    s.remove_prefix(w);
  }
  while (!s.empty()) {
    auto [r, w] = decodeLastRune(s);
    if (!unicodeIsSpace(r)) break;
    s.remove_suffix(w);
  }
  return s;
}

}  // namespace tw::detail
