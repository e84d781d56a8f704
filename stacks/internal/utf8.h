// UTF-8 decoding and the few Unicode classes the template language needs, with Go's
// rules: an invalid byte decodes as U+FFFD of width 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tw::detail {

// (rune, width); width is 0 only for empty input.
std::pair<uint32_t, size_t> decodeRune(std::string_view s);
std::pair<uint32_t, size_t> decodeLastRune(std::string_view s);
std::string encodeRune(uint32_t r);
size_t utf8Count(std::string_view s);
// The first n runes (Go's %.Nq precision).
std::string_view utf8Prefix(std::string_view s, size_t n);

bool unicodeIsLetter(uint32_t r);
bool unicodeIsDigit(uint32_t r);
bool unicodeIsPrint(uint32_t r);
bool unicodeIsSpace(uint32_t r);
uint32_t unicodeToLower(uint32_t r);
uint32_t unicodeToUpper(uint32_t r);

// strings.ToLower, strings.ToUpper and strings.TrimSpace.
std::string goLower(std::string_view s);
std::string goUpper(std::string_view s);
std::string_view goTrimSpace(std::string_view s);

}  // namespace tw::detail
