// Byte encodings, digests, compression, random values and text helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace tw {

// base64: standard alphabet with padding; URL form with '-' and '_' (padding optional
// on decode, none on encode). Decoding is strict: any other character, wrong padding
// or non-zero trailing bits is an error. White space is not accepted.
std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);
std::string base64URLEncode(std::string_view bytes);
Result<std::string> base64URLDecode(std::string_view text);

// Lower-case hex; decoding accepts either case and refuses odd lengths.
std::string hexEncode(std::string_view bytes);
Result<std::string> hexDecode(std::string_view text);

// gzip (RFC 1952). gunzip stops with an error as soon as the output would pass maxOut.
std::string gzipCompress(std::string_view data);
Result<std::string> gunzip(std::string_view data, size_t maxOut);

// Raw digests (20 and 32 bytes); hex forms for convenience.
std::string sha1(std::string_view data);
std::string sha256(std::string_view data);
inline std::string sha1Hex(std::string_view d) { return hexEncode(sha1(d)); }
inline std::string sha256Hex(std::string_view d) { return hexEncode(sha256(d)); }

// Cryptographic random bytes; a hex token of n random bytes (2n characters).
std::string randomBytes(size_t n);
std::string randomHex(size_t nBytes);

// Cuts s to at most maxBytes without splitting a UTF-8 character.
std::string_view cutUTF8(std::string_view s, size_t maxBytes);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string validUTF8(std::string_view s);
// Appends code point cp as UTF-8; a surrogate or a value past U+10FFFF appends U+FFFD.
void appendUTF8(std::string& out, uint32_t cp);

// A text safe as a file name: every character other than ASCII letters, digits, "-",
// "." and "_" becomes one "-", then "-" and "." are trimmed from both ends.
std::string safeName(std::string_view s);

// Go's %q: double-quoted with backslash escapes for quotes, backslashes and control
// characters (\a \b \f \n \r \t \v, \x00 forms below 0x20 and for invalid bytes,
// \u/\U for non-printable runes).
std::string quote(std::string_view s);

// Go's Duration.String(): "0s", "1.5s", "15m0s", "2h3m4s", "300ms", "-1m0s".
std::string formatDuration(std::chrono::nanoseconds d);

// RFC 3339. Format: UTC with "Z"; fractional seconds only when nanos is set (trimmed,
// like Go's RFC3339Nano) else whole seconds. Parse: "Z" or ±hh:mm offsets, optional
// fraction up to nanoseconds, 'T' or 't'; the result is a UTC time point.
using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
std::string formatRFC3339(SysTime t, bool nanos = false);
Result<SysTime> parseRFC3339(std::string_view s);

}  // namespace tw
