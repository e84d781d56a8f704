/*
 * Tests the text and byte helpers against fixed tables and against the system's own tools. The
 * tool checks run a command through a shell, mostly on a temporary file, and compare its output,
 * so they need base64, sha1sum, sha256sum, gzip and date on the machine. Table rows that expect a
 * refusal check only that an error comes back, not its text.
 */
#include "platform/base/encoding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

using namespace std::chrono;
using namespace std::chrono_literals;

namespace tw {
namespace {

// Collects standard output up to end of file, with any final newline kept: the digest tests cut it
// off with substr, and stoll stops in front of it.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string tempFile(const std::string& data) {
  // An array and not a pointer to a literal, because mkstemp writes the chosen name over the X
  // characters. The caller has to remove the file.
  char path[] = "/tmp/twencXXXXXX";
  int fd = mkstemp(path);
  close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes the data before a
  // command reads the file.
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

// "YQ==" and "YR==" differ only in bits that carry no data: Q is 16 (010000) and R is 17 (010001),
// and with one output byte the last four bits must be zero.
TEST(Base64, StrictDecodeTable) {
  struct Case {
    const char* in;
    bool url;
    bool ok;
    std::string out;
  } cases[] = {
      {"", false, true, ""},
      {"YQ==", false, true, "a"},
      {"YWI=", false, true, "ab"},
      {"YWJj", false, true, "abc"},
      {"YQ", false, false, ""},      // the standard form needs its padding
      {"YR==", false, false, ""},    // non-zero trailing bits
      {"Y Q==", false, false, ""},   // no white space
      {"YQ==\n", false, false, ""},
      {"Y===", false, false, ""},
      {"-_8=", false, false, ""},    // URL alphabet in the standard form
      {"YQ", true, true, "a"},
      {"YQ==", true, true, "a"},
      {"-_8", true, true, "\xfb\xff"},
      {"+/8", true, false, ""},
  };
  for (const auto& c : cases) {
    auto r = c.url ? base64URLDecode(c.in) : base64Decode(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
  // The bytes fb ff split into 62, 63 and 60, which are '-', '_' and '8'; the last group is filled
  // up with two zero bits and gets no '='.
  EXPECT_EQ(base64URLEncode("\xfb\xff"), "-_8");
}

TEST(Base64, AgreesWithCoreutils) {
  // The lengths cover all three remainders of division by 3. 57 bytes make exactly 76 characters,
  // where base64 wraps by default, so the longer ones need -w0.
  for (size_t len : {0u, 1u, 2u, 3u, 4u, 5u, 57u, 58u, 1000u}) {
    std::string data = randomBytes(len);
    std::string path = tempFile(data);
    std::string theirs = shell("base64 -w0 " + path);
    EXPECT_EQ(base64Encode(data), theirs) << len;
    auto back = base64Decode(theirs);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, data);
    std::remove(path.c_str());
  }
}

TEST(Hex, RoundTripAndErrors) {
  // The explicit length matters: the data starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(hexEncode(std::string_view("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(*hexDecode("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(hexDecode("abc").ok());
  EXPECT_FALSE(hexDecode("zz").ok());
}

TEST(Digest, AgreesWithCoreutils) {
  std::string data = "hello\0world\n" + randomBytes(300);
  std::string path = tempFile(data);
  EXPECT_EQ(sha1Hex(data), shell("sha1sum " + path).substr(0, 40));
  EXPECT_EQ(sha256Hex(data), shell("sha256sum " + path).substr(0, 64));
  std::remove(path.c_str());
}

TEST(Random, TokensDiffer) {
  auto a = randomHex(24), b = randomHex(24);
  EXPECT_EQ(a.size(), 48u);
  EXPECT_NE(a, b);
}

TEST(Gzip, RoundTripAndCap) {
  std::string data(200000, 'x');
  data += randomBytes(1000);
  auto back = gunzip(gzipCompress(data), 1 << 20);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, data);
  // A small file that inflates far past the cap fails without inflating it all.
  std::string bomb = gzipCompress(std::string(32 << 20, '\0'));
  // Shows that the input alone is below the cap, so the refusal that follows must come from the 32
  // MiB of output.
  ASSERT_LT(bomb.size(), 1u << 20);
  auto start = steady_clock::now();
  auto r = gunzip(bomb, 1 << 20);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(steady_clock::now() - start, 5s);
  EXPECT_FALSE(gunzip("not gzip at all", 1000).ok());
  std::string cut = gzipCompress(data);
  EXPECT_FALSE(gunzip(cut.substr(0, cut.size() / 2), 1 << 20).ok());
}

TEST(Gzip, ReadsWhatGzipWrites) {
  std::string path = tempFile("line one\nline two\n");
  // gzip stores the file's name in the header by default, so this also covers an optional field
  // that gunzip has to skip.
  std::string gz = shell("gzip -c " + path);
  EXPECT_EQ(*gunzip(gz, 1000), "line one\nline two\n");
  std::remove(path.c_str());
}

TEST(UTF8, CutTable) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"hello", 10, "hello"},   {"hello", 5, "hello"}, {"hello", 3, "hel"},
      {"h\xC3\xA9llo", 2, "h"}, {"h\xC3\xA9llo", 3, "h\xC3\xA9"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", 4, "\xE6\x97\xA5"}, {"\xE6\x97\xA5", 2, ""},
      {"\xF0\x9F\x98\x80x", 3, ""}, {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cutUTF8(c.in, c.max), c.out) << c.in << " " << c.max;
  // The run of two bad bytes gives one U+FFFD, not two. The literal is split because b is a hex
  // digit and would be read as part of the \xfe escape.
  EXPECT_EQ(validUTF8("a\xff\xfe" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(validUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD");  // a surrogate is not valid UTF-8
}

TEST(Quote, GoTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"hello", "\"hello\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\xA0", "\"\\u00a0\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"\xE2\x98\xBA", "\"\xE2\x98\xBA\""},
      {"\xF4\x8F\xBF\xBF", "\"\\U0010ffff\""},
      {"it's", "\"it's\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

// INT64_MIN has no positive counterpart in 64 bits, so its text ends in 8 where that of INT64_MAX
// ends in 7; plain negation in the formatter would overflow.
TEST(Duration, GoTable) {
  struct Case {
    nanoseconds d;
    const char* out;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {1ms, "1ms"},
      {300ms, "300ms"},
      {3300ms, "3.3s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {15min, "15m0s"},
      {1h, "1h0m0s"},
      {-1min, "-1m0s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.out) << c.d.count();
}

// The offset is subtracted to get UTC: 00:00 at +02:00 is 22:00 the day before, and 00:00 at
// -01:30 is 01:30.
TEST(RFC3339, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* utc;  // nullptr: refused
  } cases[] = {
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"2024-01-01T00:00:00.123456789+02:00", "2023-12-31T22:00:00.123456789Z"},
      {"2024-01-01T00:00:00.5-01:30", "2024-01-01T01:30:00.5Z"},
      {"2024-06-01t10:20:30z", "2024-06-01T10:20:30Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"2023-02-29T12:00:00Z", nullptr},
      {"2024-04-31T12:00:00Z", nullptr},
      {"2024-01-01T24:00:00Z", nullptr},
      {"2024-01-01T23:60:00Z", nullptr},
      {"2024-01-01T23:59:60Z", nullptr},
      {"2024-13-01T00:00:00Z", nullptr},
      {"2024-01-01 00:00:00Z", nullptr},
      {"2024-01-01T00:00:00", nullptr},
      {"2024-01-01T00:00:00+0200", nullptr},
      {"2024-01-01T00:00:00.Z", nullptr},
      {"2024-01-01T00:00:00Zjunk", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parseRFC3339(c.in);
    EXPECT_EQ(r.ok(), c.utc != nullptr) << c.in;
    if (r.ok() && c.utc) {
      EXPECT_EQ(formatRFC3339(*r, true), c.utc) << c.in;
    }
  }
  auto t = *parseRFC3339("2024-05-06T07:08:09.25Z");
  EXPECT_EQ(formatRFC3339(t), "2024-05-06T07:08:09Z");
  // The same instant as date(1) counts it.
  EXPECT_EQ(duration_cast<seconds>(t.time_since_epoch()).count(),
            std::stoll(shell("date -u -d 2024-05-06T07:08:09Z +%s")));
}

}  // namespace
}  // namespace tw
