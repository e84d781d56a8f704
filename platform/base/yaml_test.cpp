/*
 * Checks that YAML text turns into the JSON values kubectl reads from it, and that JSON written as
 * YAML reads back unchanged. Expected results are mostly JSON literals, compared by a helper that
 * tells integers from floats. Where kubectl is the judge, a scratch folder holds the manifest,
 * kubectl prints it as JSON, and parseDocuments reads that output, so the JSON stream path takes
 * part in those checks too. The tables of scalars and tricky strings are shared between local
 * tests and kubectl tests. A missing kubectl fails a test, while a missing PyYAML or localedef
 * skips one.
 */
#include "platform/base/yaml.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <locale.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <cstdio>
#include <fstream>
#include <sstream>

namespace tw {
namespace {

// ---- helpers ----

// Same value and same kind of number (an integer is not a float here).
::testing::AssertionResult sameJson(const Json& a, const Json& b, const std::string& path = "") {
  // Numbers are handled before the type comparison because the JSON library has separate types for
  // signed and unsigned integers. Here 12 equals 12 whichever of the two holds it, while 1 and 1.0
  // differ.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) {
      return ::testing::AssertionFailure() << path << ": " << dump(a) << " vs " << dump(b)
                                           << " (integer vs float)";
    }
    if (a != b) return ::testing::AssertionFailure() << path << ": " << dump(a) << " vs " << dump(b);
    return ::testing::AssertionSuccess();
  }
  if (a.type() != b.type()) {
    return ::testing::AssertionFailure() << path << ": " << dump(a) << " vs " << dump(b);
  }
  if (a.is_object()) {
    // With equal sizes, finding each key of a in b is enough to prove that the key sets are the
    // same.
    if (a.size() != b.size()) {
      return ::testing::AssertionFailure() << path << ": " << dump(a) << " vs " << dump(b);
    }
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (!b.contains(it.key())) return ::testing::AssertionFailure() << path << ": no key " << it.key() << " in " << dump(b);
      // The path grows on the way down, so a failure names its place, such as ".data.s[1].q", and
      // not just two large objects.
      auto r = sameJson(it.value(), b.at(it.key()), path + "." + it.key());
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_array()) {
    if (a.size() != b.size()) {
      return ::testing::AssertionFailure() << path << ": " << dump(a) << " vs " << dump(b);
    }
    for (size_t i = 0; i < a.size(); i++) {
      auto r = sameJson(a[i], b[i], path + "[" + std::to_string(i) + "]");
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a != b) return ::testing::AssertionFailure() << path << ": " << dump(a) << " vs " << dump(b);
  return ::testing::AssertionSuccess();
}

// Uses EXPECT and not ASSERT, since ASSERT needs a function that returns void. After a failure the
// caller gets a null value, so its own comparison normally fails as well and the test runs on.
Json mustYaml(const std::string& text) {
  auto r = parseYaml(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().text());
  return r.ok() ? *r : Json();
}

// A scratch folder with a kubeconfig naming a server nobody listens on: kubectl's
// offline commands need a configuration but never reach it.
class Kubectl {
 public:
  Kubectl() {
    // mkdtemp writes the generated name over the X characters, so the template has to be a
    // writable array and not a string literal. dir_ takes a copy before the array goes away.
    char tmpl[] = "/tmp/tw-yaml-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    write("kubeconfig",
          "apiVersion: v1\nkind: Config\nclusters:\n- name: x\n  cluster: {server: "
          "\"https://127.0.0.1:1\"}\ncontexts:\n- name: x\n  context: {cluster: x, user: x}\n"
          "users:\n- name: x\n  user: {token: x}\ncurrent-context: x\n");
  }
  // A folder that cannot be removed is only reported on stderr; it does not fail the test.
  ~Kubectl() {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
  }

  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the contents are written out
    // before any command opens the file.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Runs kubectl with fixed arguments (file names are ours); stdout, or an error.
  Result<std::string> run(const std::string& args) {
    // The variable is set for this one command and not for the test process. Standard error goes
    // to a file, so warnings cannot mix with the YAML or JSON on standard output.
    std::string cmd = "KUBECONFIG='" + dir_ + "/kubeconfig' kubectl " + args + " 2>'" + dir_ + "/stderr'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return Err("could not start kubectl");
    std::string out;
    char buf[65536];
    // Output is drained to the end before pclose, which waits for the child: a child blocked on a
    // full pipe would never exit.
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (rc != 0) {
      std::ifstream f(dir_ + "/stderr");
      std::stringstream ss;
      ss << f.rdbuf();
      return Err("kubectl " + args + " failed: " + ss.str());
    }
    return out;
  }

  // kubectl's reading of a manifest file: the objects as JSON, in order.
  Result<std::vector<Json>> read(const std::string& fileText) {
    // The name is fixed, so each call overwrites the previous manifest. The results are parsed
    // before returning and do not depend on the file.
    std::string path = write("in.yaml", fileText);
    // annotate --local works on the file without asking a server and prints the resulting object.
    // It needs some annotation to set, so a probe is added here and taken out again below.
    TW_ASSIGN(std::string out, run("annotate --local -f '" + path + "' tw-probe=1 -o json"));
    TW_ASSIGN(auto docs, parseDocuments(out));
    for (auto& d : docs) {
      d["metadata"]["annotations"].erase("tw-probe");
      // If the probe was the only annotation, the emptied map goes too; otherwise objects that had
      // no annotations would differ from our own reading.
      if (d["metadata"]["annotations"].empty()) d["metadata"].erase("annotations");
    }
    return docs;
  }

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Asks the shell to look the program up, with the output discarded; only the exit status counts.
bool haveKubectl() { return std::system("command -v kubectl >/dev/null 2>&1") == 0; }

// ---- scalar rules ----

struct ScalarCase {
  const char* plain;
  const char* json;  // what the plain scalar reads as, written as JSON
};

// Plain scalars as Kubernetes reads them (YAML 1.1 words, Go number syntax, and the
// YAML-to-JSON step that makes integral floats integers).
const ScalarCase kScalars[] = {
    {"true", "true"},      {"True", "true"},         {"TRUE", "true"},     {"tRue", "\"tRue\""},
    {"yes", "true"},       {"Yes", "true"},          {"YES", "true"},      {"y", "true"},
    {"Y", "true"},         {"on", "true"},           {"On", "true"},       {"ON", "true"},
    {"false", "false"},    {"no", "false"},          {"No", "false"},      {"n", "false"},
    {"N", "false"},        {"off", "false"},         {"OFF", "false"},     {"nO", "\"nO\""},
    {"null", "null"},      {"Null", "null"},         {"NULL", "null"},     {"~", "null"},
    {"nuLL", "\"nuLL\""},  {"0", "0"},               {"-0", "0"},          {"+12", "12"},
    {"-12", "-12"},        {"0123", "83"},           {"017", "15"},        {"08", "8"},
    {"-08", "-8"},         {"00", "0"},              {"0x1F", "31"},       {"0X1f", "31"},
    {"-0x1F", "-31"},      {"0x_1F", "31"},          {"0o17", "15"},       {"+0o17", "15"},
    {"0b101", "5"},        {"0b1_0", "2"},           {"1_000", "1000"},    {"1__0", "10"},
    {"1_", "1"},           {"_1", "\"_1\""},         {"0x", "\"0x\""},     {"0xG", "\"0xG\""},
    {"1.0", "1"},          {"1.5", "1.5"},           {"1.", "1"},          {".5", "0.5"},
    {"-.5e1", "-5"},       {"1e3", "1000"},          {"1E3", "1000"},      {"1e+3", "1000"},
    {"1.5E-3", "0.0015"},  {"6.0e+3", "6000"},       {"1_0.5", "10.5"},    {"0.1_1", "0.11"},
    {"1e", "\"1e\""},      {"._5", "\"._5\""},       {"1e21", "1e+21"},    {"1.5e300", "1.5e+300"},
    {"1e-400", "0"},       {"1e400", "\"1e400\""},   {"1e-7", "1e-07"},
    {"9223372036854775807", "9223372036854775807"},
    {"-9223372036854775808", "-9223372036854775808"},
    {"12:30", "\"12:30\""},   {"1:20:30", "\"1:20:30\""}, {"2001-12-14", "\"2001-12-14\""},
    {"2001-12-14T21:59:43.10-05:00", "\"2001-12-14T21:59:43.10-05:00\""},
    {"1.2.3", "\"1.2.3\""},   {"v1", "\"v1\""},          {"-x", "\"-x\""},
    {"Infinity", "\"Infinity\""}, {"NaN", "\"NaN\""},    {"0x1p3", "\"0x1p3\""},
};

// Runs without kubectl, so the table is checked on each machine. TheRulesAgreeWithKubectl puts the
// same plain scalars to kubectl itself.
TEST(YamlScalars, PlainScalarsReadAsKubernetesReadsThem) {
  for (const auto& c : kScalars) {
    // The scalar is placed as a mapping value, which keeps it plain; got is not const, so indexing
    // a null result after a failed parse is still possible.
    Json got = mustYaml(std::string("v: ") + c.plain + "\n");
    auto want = parseJson(c.json);
    ASSERT_TRUE(want.ok()) << c.json;
    EXPECT_TRUE(sameJson(got["v"], *want)) << "plain scalar " << c.plain;
  }
}

// Quotes and block styles keep words and digits as text: the literal block gives "yes\n" with its
// newline, and the folded one with a minus gives "12" without it. Tags then override style: !!int
// "12" is the number 12, the !!binary value is joined over two lines before decoding, and an
// unknown tag keeps the text.
TEST(YamlScalars, QuotedBlockAndTaggedScalars) {
  Json j = mustYaml(
      "a: 'true'\nb: \"0123\"\nc: |\n  yes\nd: >-\n  12\ne: !!str 1\nf: !!int \"12\"\n"
      "g: !!float 1.5\nh: !!bool \"yes\"\ni: !!binary aGVs\n  bG8=\nj: !custom 12\nk: ! 12\n"
      "l: !!null x\nm: !!timestamp 2001-12-14\n");
  EXPECT_TRUE(sameJson(j, *parseJson(R"({"a":"true","b":"0123","c":"yes\n","d":"12","e":"1","f":12,
      "g":1.5,"h":true,"i":"hello","j":"12","k":"12","l":null,"m":"2001-12-14"})")));
  // A known tag is a demand and not a hint. !!bool 1 is refused because 1 resolves to an integer,
  // and !!int abc does not fall back to a string.
  for (const char* bad : {"v: !!int abc\n", "v: !!bool 1\n", "v: !!float x\n", "v: !!binary ***\n"}) {
    auto r = parseYaml(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
}

TEST(YamlScalars, KeysBecomeStringsAsKubernetesNamesThem) {
  const std::string keys =
      "  yes: a\n  1: b\n  0x10: c\n  1.5: d\n  1e6: e\n  100000: f\n  'on': g\n  1234567.0: h\n"
      "  0.0001: i\n  0.00001: j\n  123456.7: k\n  3.14159265: l\n  -2.5e-7: m\n  1e21: z\n";
  // Integer keys are written in decimal, so 0x10 becomes "16". Float keys are shortened through
  // float32 and get an exponent from 1e6 up: 100000 stays as it is, 1e6 becomes "1e+06" and
  // 1234567.0 becomes "1.234567e+06".
  const char* want = R"({"true":"a","1":"b","16":"c","1.5":"d","1e+06":"e","100000":"f","on":"g",
      "1.234567e+06":"h","0.0001":"i","1e-05":"j","123456.7":"k","3.1415927":"l","-2.5e-07":"m",
      "1e+21":"z"})";
  Json j = mustYaml("data:\n" + keys);
  EXPECT_TRUE(sameJson(j["data"], *parseJson(want))) << dump(j);
  for (const char* bad : {"~: 1\n", "[a]: 1\n", "? {a: 1}\n: 1\n", "0x8000000000000000: 1\n"}) {
    auto r = parseYaml(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().text().find("line 1"), std::string::npos) << r.error().text();
  }
  // The local checks stand before this line, so they still report when kubectl is missing.
  if (!haveKubectl()) GTEST_FAIL() << "kubectl is not on PATH";
  Kubectl k;
  auto theirs = k.read("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: keys\ndata:\n" + keys);
  ASSERT_TRUE(theirs.ok()) << theirs.error().text();
  EXPECT_TRUE(sameJson((*theirs)[0]["data"], *parseJson(want)));
}

// The inputs sit on both sides of float32's limits. Key i is a little below the halfway point
// between float32's largest value and 2^128, so it rounds down to "3.4028235e+38"; the separate
// key h is exactly halfway and becomes ".inf". At the small end 1e-45 still rounds to the smallest
// subnormal, while 1e-50 becomes zero with its sign kept.
TEST(YamlScalars, FloatKeysPastFloat32AreNamedAsKubectlNamesThem) {
  // Float keys are named through float32: past its range they are infinities, below
  // it zeros. (kubectl picks at random among keys that end up alike.)
  const std::string keys =
      "  1.7976931348623157e308: a\n  -1e300: b\n  3.4e38: d\n  1e-50: e\n  -1e-50: f\n  1e-45: g\n"
      "  340282356779733600000000000000000000000.0: i\n";
  const char* want = R"({"-.inf":"b","-0":"f",".inf":"a","0":"e","1e-45":"g","3.4e+38":"d","3.4028235e+38":"i"})";
  Json j = mustYaml("data:\n" + keys);
  EXPECT_TRUE(sameJson(j["data"], *parseJson(want))) << dump(j);
  // Halfway between float32's largest value and 2^128 rounds up.
  EXPECT_EQ(dump(mustYaml("340282356779733661637539395458142568448.0: h\n")), R"({".inf":"h"})");
  if (!haveKubectl()) GTEST_FAIL() << "kubectl is not on PATH";
  Kubectl k;
  auto theirs = k.read("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: keys\ndata:\n" + keys);
  ASSERT_TRUE(theirs.ok()) << theirs.error().text();
  EXPECT_TRUE(sameJson((*theirs)[0]["data"], *parseJson(want)));
}

// The values parse as floats, so the refusal comes from the step to JSON, and the message has to
// say so.
TEST(YamlScalars, InfinityAndNaNHaveNoJsonForm) {
  for (const char* t : {"v: .inf\n", "v: -.Inf\n", "v: .NaN\n"}) {
    auto r = parseYaml(t);
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_NE(r.error().text().find("cannot be written as JSON"), std::string::npos) << r.error().text();
  }
}

// Puts the whole scalar table into one manifest, so kubectl starts once and not once per scalar.
TEST(YamlScalars, TheRulesAgreeWithKubectl) {
  if (!haveKubectl()) GTEST_FAIL() << "kubectl is not on PATH";
  Kubectl k;
  std::string file = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: scalars\ndata:\n";
  for (size_t i = 0; i < std::size(kScalars); i++) {
    // The index becomes part of the key. Keys come back in sorted order, k10 before k2, so the
    // loop below recovers the index from the key instead of counting.
    file += "  k" + std::to_string(i) + ": " + kScalars[i].plain + "\n";
  }
  auto theirs = k.read(file);
  ASSERT_TRUE(theirs.ok()) << theirs.error().text();
  ASSERT_EQ(theirs->size(), 1u);
  auto ours = parseDocuments(file);
  ASSERT_TRUE(ours.ok()) << ours.error().text();
  ASSERT_EQ(ours->size(), 1u);
  const Json& td = (*theirs)[0]["data"];
  const Json& od = (*ours)[0]["data"];
  for (auto it = td.begin(); it != td.end(); ++it) {
    size_t i = std::stoul(it.key().substr(1));
    EXPECT_TRUE(sameJson(od[it.key()], it.value())) << "plain scalar " << kScalars[i].plain;
  }
  // The loop walks kubectl's keys only; equal sizes rule out an extra key on our side.
  EXPECT_EQ(td.size(), od.size());
}

// Position decides between a merge and a direct key. In data, q: 3 comes before the merge and is
// overwritten by 2. In extra, the earlier mapping of the list wins, so q is 2 from b and only r
// comes from m, and the quoted "<<" is an ordinary key.
TEST(YamlScalars, MergeKeysAndAnchorsAsKubectlReadsThem) {
  const std::string file =
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: merge\n"
      "base: &b {p: 1, q: 2}\nmore: &m {q: 5, r: 6}\n"
      "data:\n  q: 3\n  <<: *b\n  s: [*b, *m]\n"
      "extra:\n  <<: [*b, *m]\n  \"<<\": quoted\n";
  Json ours = mustYaml(file);
  EXPECT_TRUE(sameJson(ours["data"], *parseJson(R"({"p":1,"q":2,"s":[{"p":1,"q":2},{"q":5,"r":6}]})")));
  EXPECT_TRUE(sameJson(ours["extra"], *parseJson(R"({"p":1,"q":2,"r":6,"<<":"quoted"})")));
  if (!haveKubectl()) GTEST_FAIL() << "kubectl is not on PATH";
  Kubectl k;
  auto theirs = k.read(file);
  ASSERT_TRUE(theirs.ok()) << theirs.error().text();
  EXPECT_TRUE(sameJson(ours, (*theirs)[0]));
  // A merge needs a mapping or a list of mappings, so an alias to the scalar 1 is refused; the
  // next line covers an alias whose anchor does not exist.
  EXPECT_FALSE(parseYaml("a: &a 1\nb:\n  <<: *a\n").ok());
  EXPECT_FALSE(parseYaml("b: *nothing\n").ok());
}

TEST(YamlScalars, NumbersIgnoreTheProcessLocale) {
  // The window toolkit switches to the user's locale; a comma there must not change
  // what "1.5" is.
  Kubectl scratch;
  // Builds a locale with a decimal comma inside the scratch folder, so the test does not need one
  // installed on the system.
  std::string cmd = "localedef -i de_DE -f UTF-8 '" + scratch.dir() + "/de_DE.UTF-8' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "localedef cannot make de_DE.UTF-8";
  // This thread only, so other threads of the test process are not disturbed.
  setenv("LOCPATH", scratch.dir().c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();  // glibc keeps the LOCPATH list of a new locale without a reference
#endif
  locale_t de = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  // LOCPATH is needed only while newlocale looks for the files. Left set, it would send later
  // locale lookups and child processes to a folder that is about to be removed.
  unsetenv("LOCPATH");
  ASSERT_NE(de, static_cast<locale_t>(nullptr));
  locale_t before = uselocale(de);
  // Reading and writing both happen while the comma locale is active. The results are only stored
  // here and are checked after the old locale is back, so a failing check cannot leave the thread
  // in the wrong one.
  Json j = mustYaml("a: 1.5\nb: 2.5e-3\nc: .5\n");
  std::string text = toYaml(Json{{"f", 0.25}});
  // The old locale must be restored before freelocale, as a locale still in use by a thread may
  // not be freed.
  uselocale(before);
  freelocale(de);
  EXPECT_TRUE(sameJson(j, *parseJson(R"({"a":1.5,"b":0.0025,"c":0.5})")));
  EXPECT_EQ(text, "f: 0.25\n");
}

// ---- limits ----

TEST(YamlLimits, NestingDeeperThanTheLimitIsRefused) {
  // Builds text with exactly depth open containers. Depth 2 in flow style is "[[]]"; in block
  // style it is "a:", then an indented "a:", then the scalar 1, indented once more.
  auto nested = [](int depth, bool flow) {
    std::string s;
    if (flow) {
      s = std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
    } else {
      for (int i = 0; i < depth; i++) s += std::string(static_cast<size_t>(i) * 2, ' ') + "a:\n";
      s += std::string(static_cast<size_t>(depth) * 2, ' ') + "1\n";
    }
    return s;
  };
  for (bool flow : {true, false}) {
    // The limit itself must pass and one level more must fail, in both styles, which pins down an
    // off-by-one error on either side.
    EXPECT_TRUE(parseYaml(nested(kMaxYamlDepth, flow)).ok()) << flow;
    auto r = parseYaml(nested(kMaxYamlDepth + 1, flow));
    ASSERT_FALSE(r.ok()) << flow;
    EXPECT_NE(r.error().text().find("nesting deeper than 256"), std::string::npos) << r.error().text();
  }
  // A million open brackets must end in an error and not in a crash from exhausting the stack.
  auto huge = parseYaml(std::string(1000000, '['));
  EXPECT_FALSE(huge.ok());
}

// Each list holds the previous one ten times, so a0 has 10 leaves, a1 has 100 and a9 would have
// 10^10. The text is tiny, so only counting the expanded nodes can stop it early.
TEST(YamlLimits, AliasBombFailsFast) {
  std::string s = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; i++) {
    s += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; j++) s += (j ? ", *a" : "*a") + std::to_string(i - 1);
    s += "]\n";
  }
  auto start = std::chrono::steady_clock::now();
  auto r = parseYaml(s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("too many aliased nodes"), std::string::npos) << r.error().text();
  // A generous bound: full expansion could not finish in this time, while a refusal by the node
  // budget takes a fraction of it even on a slow machine.
  EXPECT_LT(took, std::chrono::seconds(5));
  // Nested anchors over a wide document copy it once per level.
  std::string nested;
  // A list of 1000 ones goes into each of the 200 anchored levels. Storing each anchor with all it
  // contains costs about 1000 nodes for the innermost, 2000 for the next and so on, roughly 20
  // million in sum, although no alias appears.
  std::string pad = "[1";
  for (int i = 0; i < 999; i++) pad += ",1";
  pad += "]";
  // Level i is indented by 2i spaces, and its pad is a sibling of the next level's key. 200 levels
  // stay below the nesting limit of 256, so the budget is what refuses this text.
  for (int i = 0; i < 200; i++) nested += std::string(static_cast<size_t>(i) * 2, ' ') + "l" + std::to_string(i) + ": &l" + std::to_string(i) + "\n" + std::string(static_cast<size_t>(i + 1) * 2, ' ') + "pad: " + pad + "\n";
  nested += std::string(400, ' ') + "end: 1\n";
  auto n = parseYaml(nested);
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error().text().find("too many aliased nodes"), std::string::npos) << n.error().text();
  // Ordinary reuse stays fine.
  EXPECT_TRUE(parseYaml("a: &x {b: 1}\nc: [*x, *x, *x]\n").ok());
}

// ---- documents and streams ----

TEST(YamlDocuments, StreamsSplitAtSeparatorLines) {
  struct Case {
    std::string text;
    std::string want;  // JSON list of documents, or "error:<part of the message>"
  };
  // Line numbers in the errors count from the start of the whole text, not of the failing
  // document. A line with three dashes splits only at column 0, documents that are empty or null
  // are dropped, and text after "..." is ignored. The dashes are no separator between JSON values.
  // With 5000 leading blanks the "{" lies past the 4096-byte window, so the YAML path has to give
  // the same object.
  const Case cases[] = {
      {"", "[]"},
      {"# only a comment\n", "[]"},
      {"a: 1\n---\nb: 2\n", R"([{"a":1},{"b":2}])"},
      {"---\na: 1\n--- # next\nb: 2\n---   \n---\n", R"([{"a":1},{"b":2}])"},
      {"a: 1\r\n---\r\nb: 2\r\n", R"([{"a":1},{"b":2}])"},
      {"a: 1\n---\n~\n---\nnull\n---\nb: 2", R"([{"a":1},{"b":2}])"},
      {"a: |\n  x\n  ---\n  y\n", R"([{"a":"x\n---\ny\n"}])"},
      {"a: 1\n...\nb: 2\n", R"([{"a":1}])"},
      {"a: 1\n--- b: 2\n", "error:line 2: invalid document separator: b: 2"},
      {"a: 1\n---\nb: [\n", "error:line 4"},
      {"a: 1\n---\nb: 1\n c: 2\n", "error:line 4"},
      // JSON: "{" first within 4096 bytes; a sequence of values.
      {" \n\t{\"a\": 1.0}\n{\"b\": [1e3, 12345678901234567890]} null {\"c\":\"---\"}",
       R"([{"a":1},{"b":[1000,1.2345678901234567e19]},{"c":"---"}])"},
      {"{\"a\":1}{\"b\":2}", R"([{"a":1},{"b":2}])"},
      {"{\"a\":1},{\"b\":2}", "error:invalid JSON"},
      {"{\"a\":1}\n\n{\"b\": x}", "error:invalid JSON in the document at line 3: "},
      {"{\"a\":1}\n---\n{\"b\": 2}", "error:invalid JSON in the document at line 2: "},
      {"{\"a\": [1, 2}", "error:invalid JSON"},
      {"{\"a\": \"x", "error:invalid JSON"},
      {"[1, 2]", R"([[1,2]])"},
      {std::string(5000, ' ') + "{\"a\": 1}", R"([{"a":1}])"},
  };
  for (const auto& c : cases) {
    auto r = parseDocuments(c.text);
    if (c.want.rfind("error:", 0) == 0) {
      ASSERT_FALSE(r.ok()) << c.text;
      // Cuts off the six characters of "error:" and looks for the rest anywhere in the message.
      EXPECT_NE(r.error().text().find(c.want.substr(6)), std::string::npos)
          << c.text << " → " << r.error().text();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << " → " << r.error().text();
    EXPECT_TRUE(sameJson(Json(*r), *parseJson(c.want))) << c.text << " → " << dump(Json(*r));
  }
}

// The outer object and 600 lists make 601 levels. The text starts with "{", so it is the JSON path
// that has to refuse the depth.
TEST(YamlDocuments, JsonDepthLimitInStreams) {
  std::string deep = "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}";
  auto r = parseDocuments(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("nesting deeper"), std::string::npos) << r.error().text();
}

// An empty text gives null and not an error, and a leading byte order mark does not become part of
// the first key. A raw control character and a byte that is not UTF-8 are refused.
TEST(YamlDocuments, ParseYamlTakesTheFirstDocument) {
  EXPECT_TRUE(sameJson(mustYaml("a: 1\n---\nb: 2\n"), *parseJson(R"({"a":1})")));
  EXPECT_TRUE(mustYaml("").is_null());
  EXPECT_TRUE(sameJson(mustYaml("\xEF\xBB\xBF" "a: b\n"), *parseJson(R"({"a":"b"})")));
  EXPECT_FALSE(parseYaml("a: \x01\n").ok());
  EXPECT_FALSE(parseYaml("a: \xff\n").ok());
}

// What kubectl writes, we read as kubectl does.
TEST(YamlDocuments, KubectlOutputReadsAsKubectlReadsIt) {
  if (!haveKubectl()) GTEST_FAIL() << "kubectl is not on PATH";
  Kubectl k;
  // The letter before "=" becomes the key and the rest, from the third character on, the expected
  // value. The values are strings that need quoting or a block style to survive in YAML.
  const std::string literals[] = {
      "a=true", "b=0123", "c=multi\nline\n", "d=", "e= lead", "f=yes", "g=1e3", "h=null",
      "i=~", "j=- x", "k=a: b", "l=#c", "m=tab\there", "n=\n\nx\n\n", "o=12:30", "p=0x1F",
      "q=ünï 😀", "r=trailing space \nnext", "s=---", "t=y", "u=1.0", "v='q'", "w=\"dq\"",
  };
  std::string args = "create configmap kubectl-made --dry-run=client";
  for (size_t i = 0; i < std::size(literals); i++) {
    // Values reach kubectl through files, so newlines, quotes and blanks need no escaping for the
    // shell.
    std::string path = k.write("lit" + std::to_string(i), literals[i].substr(2));
    args += " --from-file=" + literals[i].substr(0, 1) + "='" + path + "'";
  }
  auto asYaml = k.run(args + " -o yaml");
  auto asJson = k.run(args + " -o json");
  ASSERT_TRUE(asYaml.ok()) << asYaml.error().text();
  ASSERT_TRUE(asJson.ok()) << asJson.error().text();
  auto want = parseJson(*asJson);
  ASSERT_TRUE(want.ok());
  // First makes sure that kubectl's JSON holds the literals unchanged; otherwise a difference
  // below could come from its input and not from our reading.
  for (const auto& l : literals) {
    EXPECT_EQ((*want)["data"][l.substr(0, 1)], l.substr(2)) << "kubectl itself changed " << l;
  }
  auto ours = parseDocuments(*asYaml);
  ASSERT_TRUE(ours.ok()) << ours.error().text();
  ASSERT_EQ(ours->size(), 1u);
  EXPECT_TRUE(sameJson((*ours)[0], *want));

  // Several objects: kubectl writes YAML documents split by "---" and a JSON stream.
  std::string multi = *asYaml + "---\n" + *asYaml + "---\n# nothing\n---\n" +
                      "apiVersion: v1\nkind: Secret\nmetadata: {name: s}\nstringData: {on: off}\n";
  std::string path = k.write("multi.yaml", multi);
  auto yamlOut = k.run("annotate --local -f '" + path + "' x=1 -o yaml");
  auto jsonOut = k.run("annotate --local -f '" + path + "' x=1 -o json");
  ASSERT_TRUE(yamlOut.ok()) << yamlOut.error().text();
  ASSERT_TRUE(jsonOut.ok()) << jsonOut.error().text();
  auto fromYaml = parseDocuments(*yamlOut);
  auto fromJson = parseDocuments(*jsonOut);
  ASSERT_TRUE(fromYaml.ok()) << fromYaml.error().text();
  ASSERT_TRUE(fromJson.ok()) << fromJson.error().text();
  // The input has two copies of the ConfigMap, a document with only a comment, and a Secret. The
  // comment document yields no object, which leaves three.
  ASSERT_EQ(fromJson->size(), 3u);
  EXPECT_TRUE(sameJson(Json(*fromYaml), Json(*fromJson)));
  // Both on and off are YAML 1.1 booleans: the key turns into the string "true" and the value into
  // false.
  EXPECT_EQ((*fromJson)[2]["stringData"], Json::parse(R"({"true":false})"));
}

// Fixtures: YAML files with kubectl's JSON reading of them beside them.
std::string readFile(const std::string& path) {
  // A file that cannot be opened gives an empty string, not an error, so the fixtures test asserts
  // that the YAML text is not empty.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Compares against stored results first, so most of the test works without kubectl. The last part
// repeats the reading with the installed kubectl, which separates a change in its behaviour from a
// change in our reader.
TEST(YamlDocuments, FixturesReadAsKubectlReadThem) {
  for (const char* name : {"manifests", "kubectl-configmap"}) {
    std::string yaml = readFile(std::string(TW_TESTDATA) + "/" + name + ".yaml");
    std::string json = readFile(std::string(TW_TESTDATA) + "/" + name + ".json");
    ASSERT_FALSE(yaml.empty()) << name;
    auto ours = parseDocuments(yaml);
    ASSERT_TRUE(ours.ok()) << name << ": " << ours.error().text();
    auto want = parseDocuments(json);
    ASSERT_TRUE(want.ok()) << name << ": " << want.error().text();
    // manifests.json holds one list of the objects.
    Json w = want->size() == 1 && (*want)[0].is_array() ? (*want)[0] : Json(*want);
    EXPECT_TRUE(sameJson(Json(*ours), w)) << name;
    // What we write of them reads back the same.
    for (const auto& doc : *ours) {
      // A second pass through the writer and the reader must give the object back, including its
      // kinds of numbers.
      auto again = parseYaml(toYaml(doc));
      ASSERT_TRUE(again.ok()) << again.error().text();
      EXPECT_TRUE(sameJson(*again, doc)) << toYaml(doc);
    }
  }
  if (!haveKubectl()) GTEST_FAIL() << "kubectl is not on PATH";
  Kubectl k;
  auto live = k.read(readFile(std::string(TW_TESTDATA) + "/manifests.yaml"));
  ASSERT_TRUE(live.ok()) << live.error().text();
  auto want = parseDocuments(readFile(std::string(TW_TESTDATA) + "/manifests.json"));
  ASSERT_TRUE(want.ok());
  EXPECT_TRUE(sameJson(Json(*live), (*want)[0])) << "kubectl reads the fixture differently now";
}

// ---- writing ----

// Strings that a careless writer would let a reader turn into something else.
const char* const kTrickyStrings[] = {
    "true", "True", "TRUE", "yes", "Yes", "y", "Y", "n", "N", "no", "on", "On", "off", "OFF",
    "null", "Null", "~", "", "0", "-0", "0123", "08", "0x1F", "0o17", "0b101", "1e3", "1E3",
    "1e+3", "1.5", "1.", ".5", "-.5", "+12", "1_000", "1_", "_1", "12:30", "1:20:30", "190:20:30.15",
    "2001-12-14", "2001-12-14T21:59:43Z", "2001-12-14 21:59:43.10 -5", ".inf", "-.inf", "+.INF",
    ".nan", ".NaN", "<<", "=", "-", "- a", "--", "---", "...", "--- a", "a: b", "a:b", ":a", "a:",
    "#x", "a #b", "a#b", "[x]", "]", "{x}", "}", "*x", "&x", "!x", "!!str", "%x", "@x", "`x",
    "? x", "?", "|", ">", "'quoted'", "\"dq\"", "it's", " lead", "trail ", " ", "  ", "a  b",
    "multi\nline", "multi\nline\n", "trailing newlines\n\n\n", "\nleading newline",
    "  indented\nfirst", "line with trailing space \nnext", "\n", "\n\n", " \n", "x\n ",
    "tab\there", "\t", "cr\r\nlf", "nel\xC2\x85x", "ls\xE2\x80\xA8x", "bom\xEF\xBB\xBFx",
    "\x01" "ctrl", "del\x7f", "ünïcödé", "emoji 😀", "a\n---\nb", "a\n...\nb", "key: value\n- item",
    "a\\b", "C:\\path\\x", "1.2.3", "v1", "0x", "1e", "1e400", "NaN", "Infinity", "null\n",
    "yes\n", "{\"json\": true}", "[1, 2]", "a, b", "x: y: z", "- - -",
};

// Puts each tricky string in three places, as a mapping value, a list element and a mapping key,
// since the writer may have to quote differently in each. The result is one ConfigMap-shaped
// object shared by three tests.
Json trickyConfigMap() {
  Json data = Json::object();
  Json list = Json::array();
  for (size_t i = 0; i < std::size(kTrickyStrings); i++) {
    data["k" + std::to_string(i)] = kTrickyStrings[i];
    list.push_back(kTrickyStrings[i]);
  }
  // As keys too: each key maps to its index.
  Json keyed = Json::object();
  for (size_t i = 0; i < std::size(kTrickyStrings); i++) keyed[kTrickyStrings[i]] = i;
  // NUL bytes, and keys too long for the short "key: value" form.
  data["nul"] = std::string("a\0b", 3);
  keyed[std::string(300, 'k')] = "long key";
  // The key contains both ": " and a newline, either of which would break it if it were written
  // plain.
  keyed[std::string(150, 'y') + ": x\nz"] = "long multi-line key";
  // The numbers are picked for their edges. 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so a detour through floating point would show. 2.0 must be written as a float although
  // Kubernetes later reads it as an integer, and 1e-7 and 1e21 need exponents.
  return Json{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "tricky"}}},
              {"data", data}, {"list", list}, {"keyed", keyed},
              {"numbers", {{"int", 3}, {"neg", -7}, {"big", 9007199254740993}, {"float", 1.5},
                           {"floatWhole", 2.0}, {"tiny", 1e-7}, {"huge", 1e21}, {"t", true},
                           {"nil", nullptr}, {"emptyList", Json::array()}, {"emptyMap", Json::object()}}}};
}

TEST(YamlWrite, TrickyStringsReadBackExactly) {
  Json obj = trickyConfigMap();
  std::string text = toYaml(obj);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto back = parseDocuments(text);
  ASSERT_TRUE(back.ok()) << back.error().text() << "\n" << text;
  // Strings such as "---" and "a\n---\nb" are in the object, so a second document here would mean
  // that one of them was written as a separator.
  ASSERT_EQ(back->size(), 1u) << text;
  Json want = obj;
  want["numbers"]["floatWhole"] = 2;  // Kubernetes reads 2.0 as the integer 2
  EXPECT_TRUE(sameJson((*back)[0], want)) << text;
}

// Goes further than reading back our own text, where a mistake shared by writer and reader would
// cancel out: here kubectl is the reader.
TEST(YamlWrite, KubectlReadsWhatWeWriteWithTheTypesWeMeant) {
  if (!haveKubectl()) GTEST_FAIL() << "kubectl is not on PATH";
  Kubectl k;
  Json obj = trickyConfigMap();
  std::string text = toYaml(obj);
  auto theirs = k.read(text);
  ASSERT_TRUE(theirs.ok()) << theirs.error().text();
  ASSERT_EQ(theirs->size(), 1u);
  Json want = obj;
  want["numbers"]["floatWhole"] = 2;
  EXPECT_TRUE(sameJson((*theirs)[0], want)) << text;
  // Our reading of our text is kubectl's reading of it.
  auto ours = parseDocuments(text);
  ASSERT_TRUE(ours.ok());
  // Compares the two readings directly, so a failure points at the reader even when both differ
  // from the expected object.
  EXPECT_TRUE(sameJson((*ours)[0], (*theirs)[0]));
}

TEST(YamlWrite, PyYamlReadsWhatWeWrite) {
  // A second, YAML 1.1 reader with its own resolver (base 60 numbers, dates).
  if (std::system("python3 -c 'import yaml' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no PyYAML";
  Kubectl scratch;
  Json obj = trickyConfigMap();
  std::string in = scratch.write("ours.yaml", toYaml(obj));
  std::string out = scratch.dir() + "/py.json";
  // The file names are passed as arguments and not pasted into the script, which keeps its quoting
  // simple. ensure_ascii=False leaves non-ASCII text as UTF-8 in the output.
  std::string cmd = "python3 -c 'import sys, yaml, json; json.dump(yaml.safe_load(open(sys.argv[1], encoding=\"utf-8\")), "
                    "open(sys.argv[2], \"w\"), ensure_ascii=False)' '" + in + "' '" + out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(out);
  std::stringstream ss;
  ss << f.rdbuf();
  auto py = parseJson(ss.str());
  ASSERT_TRUE(py.ok()) << py.error().text();
  // Unlike in the Kubernetes tests, floatWhole stays 2.0: PyYAML and Python's JSON writer keep it
  // a float.
  Json want = obj;
  EXPECT_TRUE(sameJson(*py, want));
}

// The tables pair near misses. "12:30" is a base 60 number in YAML 1.1 but "12:30pm" is not;
// "0x_a" has a digit after its prefix but "0x" has none; "y" is a boolean, "yess" a plain word.
// Needless quotes count as a failure as much as missing ones.
TEST(YamlWrite, NeedsQuotesTable) {
  const char* quoted[] = {"", "true", "y", "N", "Off", "null", "~", "0123", "1e3", "1_000", "12:30",
                          "2001-12-14", "0o17", "0b1", ".inf", "-.Inf", ".nan", "<<", "=", "1.",
                          "+.5", "0x_a", "1:2:3.5", "-0", "1E+3"};
  const char* plain[] = {"hello", "v1", "1.2.3", "yess", "nope", "0x", "1e", "Infinity", "NaN",
                         "nulls", "a-b", "12:30pm", "2001-x", "tRue", "0xG", "abc123"};
  for (auto s : quoted) EXPECT_TRUE(yamlNeedsQuotes(s)) << s;
  for (auto s : plain) EXPECT_FALSE(yamlNeedsQuotes(s)) << s;
}

TEST(YamlWrite, ShapeOfTheText) {
  // The input keys are out of order on purpose: the text below has them sorted as a, m, z. It also
  // shows list items at their key's own indentation, "|-" for a string without a final newline,
  // and the key y in quotes because it would read as true.
  Json obj = *parseJson(R"({"z":{"b":[1,{"y":2,"x":"t"}],"a":[]},"m":{},"a":"x\ny"})");
  EXPECT_EQ(toYaml(obj),
            "a: |-\n  x\n  y\nm: {}\nz:\n  a: []\n  b:\n  - 1\n  - x: t\n    \"y\": 2\n");
  EXPECT_EQ(toYaml(Json("yes")), "\"yes\"\n");
  EXPECT_EQ(toYaml(Json(1.0)), "1.0\n");
  // The point and the signed exponent are both there because PyYAML takes text without them for a
  // string.
  EXPECT_EQ(toYaml(Json(1e21)), "1.0e+21\n");
  EXPECT_EQ(toYaml(Json::object()), "{}\n");
  EXPECT_EQ(toYaml(Json(nullptr)), "null\n");
  std::string longLine(500, 'x');
  // A blank at each eleventh position offers the writer plenty of places to fold the line; the
  // expected text keeps it whole.
  for (size_t i = 10; i < longLine.size(); i += 11) longLine[i] = ' ';
  EXPECT_EQ(toYaml(Json{{"k", longLine}}), "k: " + longLine + "\n");
  // Invalid UTF-8 is replaced, not refused.
  auto back = parseYaml(toYaml(Json{{"k", "a\xff" "b"}}));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)["k"], "a\xEF\xBF\xBD" "b");
  // A top-level multi-line string stays clear of document markers.
  auto top = parseDocuments(toYaml(Json("a\n---\nb")));
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0], "a\n---\nb");
}

// The two inputs differ only in key order, at both levels, so the text must depend on content
// alone and a comparison of texts shows real changes.
TEST(YamlWrite, SameObjectSameText) {
  Json a = *parseJson(R"({"b":1,"a":{"d":[1,2],"c":"x"}})");
  Json b = *parseJson(R"({"a":{"c":"x","d":[1,2]},"b":1})");
  EXPECT_EQ(toYaml(a), toYaml(b));
}

}  // namespace
}  // namespace tw
