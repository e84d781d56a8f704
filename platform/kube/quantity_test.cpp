/*
 * Checks Quantity and the formatting helpers, mostly against kubectl itself, so the tests need a
 * kubectl binary on the PATH and a writable /tmp. One pod file carries the valid inputs as CPU
 * requests; a single kubectl run rewrites them to canonical text, and these texts must match
 * Quantity::text(). Refused inputs go to kubectl one at a time, and our error text must appear in
 * its output. The other tests use fixed tables for the places where servers differ, and for
 * rounding, saturation, addition and display formats.
 */
#include "platform/kube/quantity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/json.h"

namespace tw::kube {
namespace {

// Runs a shell command and returns stdout and stderr together, so kubectl's error messages can be
// searched. rc receives the raw pclose status, which is 0 just when the command exited with 0;
// compare it with 0 only.
std::string run(const std::string& cmd, int* rc) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *rc = ::pclose(p);
  return out;
}

// Inputs kubectl accepts; their canonical texts are compared with kubectl's.
const std::vector<std::string> kValid = {
    "0", "0.5", "1e3", "100m", "1Ki", "-1", "1.5Gi", "1e100", "1e-100", "1Ei", "9Ei", "10Ei",
    "-9Ei", "7.99Ei", "1.0000000001", "0.1u", "1E", "1E3", "12e-1", "1.Ki", ".5", "+5", "00100",
    "1k", "100Mi", "1024Ki", "1536Mi", "0.001", "1n", "1e2147483647", "1e19", "1.5e18",
    "123456789012345678901234", "0.0000000001", "-0.5", "-1.5Gi", "1.5Ki", "1.1Ki", "1023.5Ki",
    "0.5Ki", "-0", "0.0", "0m", "0Ki", "1.0", "1000m", "1000", "1100", "5Mi", "1e+3", "1e-9",
    "1e-10", "2e-10", "9223372036854775807", "9223372036854775808", "9223372036854775807Ki",
    "2000000k", "1.5", "3.5", "1000e-3", "8Ki", "1023Ki", "1025", "1024", "-1024", "1023",
    "0.000001", "1u", "-1n", "-0.0000000001", "1.234567891234Gi", "999999999999999999",
    "1000000000000000000", "0.5Gi", "1e0", "1e-0", "1e-3", "100e-3"};
// Inputs kubectl refuses.
const std::vector<std::string> kInvalid = {"", " 1", "1e", "1K", "1ki", "1mi", "1Mi+", "1.2.3",
                                           "1Ki1", "abc", "1 Gi", "1e3.5", "1ee3", "5e9223372036854775808"};

TEST(Quantity, AgreesWithKubectl) {
  char tmpl[] = "/tmp/tw-quantity-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string file = dir + "/pod.yaml";
  {
    Json pod = {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", "q"}}}};
    Json cs = Json::array();
    // Container i holds kValid[i], so the results can be matched by index. The amounts are written
    // as JSON strings, exactly as typed in the table.
    for (size_t i = 0; i < kValid.size(); ++i)
      cs.push_back({{"name", "c" + std::to_string(i)}, {"image", "x"},
                    {"resources", {{"requests", {{"cpu", kValid[i]}}}}}});
    // The container that kubectl is told to change. It comes after the others, so their indexes
    // stay equal to those of kValid and their requests pass through with only the text made
    // canonical.
    cs.push_back({{"name", "last"}, {"image", "x"}});
    pod["spec"]["containers"] = cs;
    std::ofstream(file) << pod.dump();
  }
  int rc = 0;
  // --local keeps kubectl from contacting a server: it decodes the file, sets the CPU of "last"
  // and prints the whole pod.
  std::string out = run("kubectl set resources --local -f " + file + " -c last --requests=cpu=1 -o json", &rc);
  ASSERT_EQ(rc, 0) << out;
  Json got = Json::parse(out);
  for (size_t i = 0; i < kValid.size(); ++i) {
    std::string want = got["spec"]["containers"][i]["resources"]["requests"]["cpu"].get<std::string>();
    auto q = Quantity::parse(kValid[i]);
    // ASSERT rather than EXPECT: the next line dereferences q, which holds no value after a failed
    // parse.
    ASSERT_TRUE(q.ok()) << kValid[i] << ": " << q.error().text();
    EXPECT_EQ(q->text(), want) << "input " << kValid[i];
  }
  for (const auto& in : kInvalid) {
    int rc2 = 0;
    // The single quotes keep inputs with blanks, such as "1 Gi", in one shell argument.
    std::string o = run("kubectl set resources --local -f " + file + " -c last '--requests=cpu=" + in + "' -o name", &rc2);
    EXPECT_NE(rc2, 0) << "kubectl accepted [" << in << "]: " << o;
    auto q = Quantity::parse(in);
    // The streamed message is evaluated only when the check fails, which is when q has a value to
    // print.
    EXPECT_FALSE(q.ok()) << "we accepted [" << in << "] as " << q->text();
    if (!q.ok()) {
      // Our message must occur word for word in kubectl's output, so rewording a parse error
      // breaks this test.
      EXPECT_NE(o.find(q.error().text()), std::string::npos) << "[" << in << "] " << o;
    }
  }
  (void)run("rm -rf " + dir, &rc);
}

// Where the server's own text is wrong, ours stays the same number.
TEST(Quantity, SoundWhereServersWrapOrDropTheSuffix) {
  // A server writes 1e21 as "1" (it has no suffix beyond E).
  EXPECT_EQ(Quantity::parse("1000000000000000000000")->text(), "1000E");
  EXPECT_EQ(Quantity::parse("1000000000000000000000")->compare(*Quantity::parse("1e21")), 0);
  // Exponents beyond 32 bits wrap into other numbers there; refused here.
  EXPECT_FALSE(Quantity::parse("1e2147483648").ok());
  // 4294967297 is 2^32 + 1, so an exponent cut to 32 bits would read as 1e1.
  EXPECT_FALSE(Quantity::parse("1e4294967297").ok());
  EXPECT_FALSE(Quantity::parse("1e-2147483649").ok());
}

// Rounding is towards plus infinity: 100u is 0.1 millis and gives 1, while -0.5 gives 0 whole
// units. 9Ei is 2^63 + 2^60, just past int64, so both views saturate.
TEST(Quantity, ValuesRoundUpAndSaturate) {
  struct Case {
    std::string in;
    int64_t value, milli;
  } cases[] = {
      {"0.1", 1, 100},       {"100u", 1, 1},   {"1.5Ki", 1536, 1536000},
      {"0.5", 1, 500},       {"-0.5", 0, -500}, {"250m", 1, 250},
      {"1e100", INT64_MAX, INT64_MAX}, {"-1e100", INT64_MIN, INT64_MIN},
      {"9Ei", INT64_MAX, INT64_MAX},   {"2", 2, 2000}, {"0", 0, 0},
  };
  for (const auto& c : cases) {
    auto q = Quantity::parse(c.in);
    ASSERT_TRUE(q.ok()) << c.in;
    EXPECT_EQ(q->value(), c.value) << c.in;
    EXPECT_EQ(q->milliValue(), c.milli) << c.in;
  }
}

TEST(Quantity, CompareAndAdd) {
  auto q = [](const char* s) { return *Quantity::parse(s); };
  EXPECT_EQ(q("1Ki").compare(q("1024")), 0);
  EXPECT_LT(q("999m").compare(q("1")), 0);
  EXPECT_GT(q("1e3").compare(q("999")), 0);
  EXPECT_LT(q("-2").compare(q("-1")), 0);
  EXPECT_LT(q("-1").compare(q("0")), 0);
  EXPECT_EQ(q("100m").add(q("1.9")).text(), "2");
  EXPECT_EQ(q("1Gi").add(q("-1Gi")).text(), "0");
  // The sum is -0.5; canonical text has no fraction, so it moves to the milli suffix.
  EXPECT_EQ(q("500m").add(q("-1")).text(), "-500m");
  EXPECT_EQ(q("1Mi").add(q("1Mi")).text(), "2Mi");
  // Far beyond int64, exactly.
  EXPECT_EQ(q("9223372036854775807").add(q("9223372036854775807")).text(), "18446744073709551614");
  // The exact sum has 301 digits, well within the precision add() keeps, so the added 1 must still
  // show.
  EXPECT_EQ(q("1e300").add(q("1")).compare(q("1e300")), 1);
}

TEST(Quantity, Formats) {
  struct {
    __int128 milli;
    const char* text;
  } cpu[] = {{0, "0"}, {250, "250m"}, {2000, "2"}, {1500, "1500m"}, {1000000, "1k"}, {-500, "-500m"}, {3000, "3"}, {800, "800m"}};
  for (const auto& c : cpu) EXPECT_EQ(cpuStr(c.milli), c.text);
  // Values one below a power of two pin the rounding: 1048575 bytes are 1023.999 Ki and print as
  // 1023Ki, not as 1024Ki or 1Mi.
  struct {
    __int128 bytes;
    const char* text;
  } mem[] = {{1048575, "1023Ki"}, {1048576, "1Mi"}, {1073741823, "1023Mi"}, {1073741824, "1.0Gi"},
             {1610612736, "1.5Gi"}, {0, "0Ki"}, {-1, "-1Ki"}, {524288, "512Ki"},
             {__int128(12) << 30, "12.0Gi"}, {__int128(1) << 100, "1180591620717411303424.0Gi"}};
  for (const auto& m : mem) EXPECT_EQ(bytesStr(m.bytes), m.text);
  EXPECT_STREQ(plural(0), "s");
  EXPECT_STREQ(plural(1), "");
  EXPECT_STREQ(isAre(1), "is");
  EXPECT_STREQ(isAre(2), "are");
  EXPECT_EQ(int128Str(-(__int128(1) << 100)), "-1267650600228229401496703205376");
  EXPECT_EQ(saturate64(__int128(1) << 80), INT64_MAX);
}

}  // namespace
}  // namespace tw::kube
