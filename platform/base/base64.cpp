/*
 * Turns bytes into base64 or hex text and back. Both base64 alphabets share one encoder and one
 * decoder, and the public functions choose the alphabet and the padding rule. Encoding has no
 * error result; decoding reports a wrong length or the offending input and returns no partial
 * output.
 */
#include <array>

#include "platform/base/encoding.h"

namespace tw {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes make four symbols; one or two bytes left over make two or three. "Ma" gives "TWE="
// with padding and "TWE" without.
std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Maps a byte back to its six-bit value, with -1 for bytes outside the alphabet.
std::array<int8_t, 256> table(const char* alphabet) {
  std::array<int8_t, 256> t;
  t.fill(-1);
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

// padRequired: the standard form needs padding to a multiple of 4; the URL form takes
// it or leaves it.
Result<std::string> decode(std::string_view in, const char* alphabet, bool padRequired) {
  static const auto stdTable = table(kStd);
  static const auto urlTable = table(kURL);
  // Compares the pointer, not the text, so a caller must pass kStd itself to get the standard
  // table.
  const auto& t = alphabet == kStd ? stdTable : urlTable;
  size_t pads = 0;
  while (pads < 2 && pads < in.size() && in[in.size() - 1 - pads] == '=') pads++;
  std::string_view body = in.substr(0, in.size() - pads);
  // In the URL form padding may be missing but not wrong: "TWE" and "TWE=" pass, "TWE==" does not.
  if (padRequired || pads > 0) {
    if (in.size() % 4 != 0) return Err("illegal base64 data: wrong length");
  }
  // A single symbol left over holds six bits, too few for a byte.
  if (body.size() % 4 == 1) return Err("illegal base64 data: wrong length");
  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  // Counts the bits in acc not yet written out. "TWE" ends with two, which must be zero, so "TWF"
  // is refused.
  int bits = 0;
  for (size_t i = 0; i < body.size(); i++) {
    int8_t v = t[static_cast<unsigned char>(body[i])];
    if (v < 0) return Err("illegal base64 data at input byte " + std::to_string(i));
    // Bits already written drop off the top of acc in time; only the low ones are read.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, as a strict decoder demands.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return Err("illegal base64 data at input byte " + std::to_string(body.size() - 1));
  return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes) { return encode(bytes, kStd, true); }
Result<std::string> base64Decode(std::string_view text) { return decode(text, kStd, true); }
std::string base64URLEncode(std::string_view bytes) { return encode(bytes, kURL, false); }
Result<std::string> base64URLDecode(std::string_view text) { return decode(text, kURL, false); }

std::string hexEncode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that 0xff gives index 15 and not a negative one.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

Result<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2) return Err("encoding/hex: odd length hex string");
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = val(text[i]), lo = val(text[i + 1]);
    // The error names the first bad digit of the pair.
    if (hi < 0 || lo < 0)
      return Err("encoding/hex: invalid byte: " + quote(text.substr(hi < 0 ? i : i + 1, 1)));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace tw
