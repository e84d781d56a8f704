// The YAML reader against the one it replaced (kept in yaml_reference_test.cpp): over
// the repository's YAML files, mutations of them and generated documents, both give
// the same value with the same kinds of numbers, or the same error text.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <stdlib.h>

#include "platform/base/encoding.h"
#include "platform/base/internal/yaml_paths.h"
#include "platform/base/yaml.h"

namespace tw::reference {
// These are declared by hand rather than through a header, so each signature has to match its
// definition in yaml_reference_test.cpp. A changed parameter type shows up as a link error, but a
// changed return type need not.
Result<Json> parseYaml(std::string_view text);
Result<std::vector<Json>> parseDocuments(std::string_view text);
}  // namespace tw::reference

namespace tw {
namespace {

// Same value, same number kinds, same key and string bytes.
bool identical(const Json& a, const Json& b) {
  // The library's == takes 1 and 1.0 as equal, so the kinds are compared first: signed 1, unsigned
  // 1 and float 1.0 are three different results here.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Both objects are walked in step, which compares the order of iteration as well as the
      // content. The size check above keeps j from running past its end.
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i.key() != j.key() || !identical(i.value(), j.value())) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); i++) {
        if (!identical(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::number_float: {
      double x = a.get<double>(), y = b.get<double>();
      // 0.0 == -0.0 holds, so the sign bit is needed to tell them apart. A NaN would not match
      // even another NaN.
      return x == y && std::signbit(x) == std::signbit(y);
    }
    default:
      return a == b;
  }
}

// Turns either outcome into text for a failure message. Json(*r) takes a single value as it is and
// turns a vector of documents into an array, so one template serves both entry points.
template <typename T>
std::string describe(const Result<T>& r) {
  if (!r) return "error: " + r.error().text();
  return dump(Json(*r));
}

// Two failures agree only when their texts match byte for byte, so rewording an error in one
// reader alone counts as a difference.
template <typename T>
bool sameResult(const Result<T>& a, const Result<T>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.error().text() == b.error().text();
  return identical(Json(*a), Json(*b));
}

::testing::AssertionResult readsAsBefore(std::string_view text) {
  // Both entry points are checked because they can disagree about the same text: parseYaml takes
  // the first document, while parseDocuments reads the whole stream and may choose the JSON path.
  auto one = parseYaml(text);
  auto oneBefore = reference::parseYaml(text);
  if (!sameResult(one, oneBefore)) {
    return ::testing::AssertionFailure() << "parseYaml of " << quote(text) << "\n  now:    " << describe(one)
                                         << "\n  before: " << describe(oneBefore);
  }
  auto docs = parseDocuments(text);
  auto docsBefore = reference::parseDocuments(text);
  if (!sameResult(docs, docsBefore)) {
    return ::testing::AssertionFailure() << "parseDocuments of " << quote(text) << "\n  now:    " << describe(docs)
                                         << "\n  before: " << describe(docsBefore);
  }
  return ::testing::AssertionSuccess();
}

// A file that cannot be opened gives an empty string, not an error, so callers that care have to
// check something else as well. Binary mode keeps carriage returns as they are on disk.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The repository's YAML files (templates, fixtures, kubeconfigs).
std::vector<std::string> repositoryYaml() {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code overload a missing directory throws nothing: the iterator equals end and
  // the result is empty. The caller's minimum file count is what reports that.
  fs::recursive_directory_iterator it(TW_SOURCE_DIR, fs::directory_options::skip_permission_denied, ec), end;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (it->is_directory(ec)) {
      // This only stops the walk from entering the directory it stands on, so it has to run before
      // the next increment. Build output, packages and dot directories such as .git stay out of
      // the corpus.
      if (name == "build" || name == "node_modules" || name.starts_with(".")) it.disable_recursion_pending();
      continue;
    }
    std::string ext = p.extension().string();
    // When the size cannot be read, file_size returns the largest uintmax_t, which is not below 1
    // MiB, so such a file is skipped too.
    if ((ext == ".yaml" || ext == ".yml") && it->file_size(ec) < (1u << 20)) out.push_back(readFile(p));
  }
  return out;
}

// ---- generated documents ----

// Plain scalars where the number and word rules have edges.
const char* const kPlains[] = {
    "true", "True", "TRUE", "tRue", "yes", "Yes", "y", "Y", "n", "N", "no", "on", "On", "off", "OFF", "false",
    "null", "Null", "NULL", "~", "nuLL", "0", "-0", "+0", "+12", "-12", "0123", "017", "08", "-08", "00",
    "0x1F", "0X1f", "-0x1F", "0x_1F", "0o17", "+0o17", "0b101", "0b1_0", "1_000", "1__0", "1_", "_1", "0x", "0xG",
    "1.0", "1.5", "1.", ".5", "-.5e1", "1e3", "1E3", "1e+3", "1.5E-3", "6.0e+3", "1_0.5", "0.1_1", "1e", "._5",
    "1e21", "1e20", "1e22", "-1e20", "1.5e300", "1e-400", "1e400", "1e-7", "1e-6", "0.000001", "0.0000011",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "18446744073709551615", "18446744073709551616", "9007199254740992", "9007199254740993", "9007199254740993.0",
    "9.007199254740993e15", "1.7976931348623157e308", "5e-324", "2.2250738585072014e-308", "123456.7", "3.14159265",
    "-2.5e-7", "1234567.0", "0.0001", "0.00001", "1e6", "100000", "4.35", "0.1", "1e15", "123456789012345678",
    "1152921504606846976", "1.152921504606847e18", "4611686018427387904.5", "12:30", "1:20:30", "2001-12-14",
    "2001-12-14T21:59:43.10-05:00", ".inf", ".Inf", "-.inf", "+.INF", ".nan", ".NaN", ".NAN", "<<", "=", "v1",
    "abc", "a b", "a-b", "ünïcödé", "😀", "1.2.3", "Infinity", "NaN", "0x1p3", "-x", "+", "-", ".", "..", "x~",
    "a\\b", "C:\\x", "web", "registry.example.com/web:1.2.3", "500m", "256Mi", "8080", "info", "s3cret",
    "aGVsbG8=", "%", "@x",
};

// The order matters: a tame Generator leaves out the last three entries. A new key that cannot be
// read as a mapping key belongs at the end, with the count in Generator::key() raised to match.
const char* const kKeys[] = {"a", "b", "name", "kind", "apiVersion", "spec", "data", "yes", "1", "0x10", "1.5",
                             "1e6", "on", "'on'", "\"q\"", "k k", "a very long key name past fifteen bytes", "ü",
                             "1e300", "-1e-50", "~", ".inf", "18446744073709551616"};

// Builds random YAML from a seed. The block methods append to `out` and call each other through
// value(), passing the column to write at and a depth that bounds the recursion. The same seed and
// `wild` repeat a text on one standard library, but uniform_int_distribution may draw differently
// on another, so a failing seed is best replayed with the same toolchain.
class Generator {
 public:
  // A wild generator also writes what fails (null and non-finite keys, bad tags,
  // unknown anchors, tabs); a tame one keeps most documents readable.
  Generator(uint32_t seed, bool wild) : rng_(seed), wild_(wild) {}

  // A document stream: one to three documents, with markers and directives now and then.
  std::string stream() {
    std::string out;
    int docs = 1 + pick(3);
    for (int d = 0; d < docs; d++) {
      // Anchors belong to one document, so the names start again at a0 and aliases cannot count on
      // one from an earlier document.
      anchors_ = 0;
      // Directives: the stream reader refuses them, the one-document reader takes them.
      switch (pick(wild_ || d > 0 ? 8 : 24)) {
        // The first document of a tame stream draws from 24, so one of the three special openings
        // comes up once in eight. Elsewhere the draw is from 8 and they come up three times in
        // eight.
        case 0: out += "%YAML 1.1\n---\n"; break;
        case 1: out += "%TAG !e! tag:example.com,2000:\n--- !e!root\n"; break;
        case 2: out += "--- # next\n"; break;
        // A later document gets a marker on every branch, or its text would run on into the one
        // before. For the first it is optional, so it is written half the time.
        default: if (d > 0 || pick(2)) out += "---\n";
      }
      int shape = pick(10);
      if (shape < 6) {
        blockMap(out, 0, 0);
      } else if (shape < 8) {
        blockSeq(out, 0, 0);
      } else if (shape < 9) {
        out += flow(0) + "\n";
      } else {
        out += scalar(false) + "\n";
      }
      if (pick(6) == 0) out += "...\n";
    }
    return out;
  }

  // A JSON stream of numbers, as the JSON path of the stream reader takes them.
  std::string jsonStream() {
    std::string out;
    int docs = 1 + pick(3);
    for (int d = 0; d < docs; d++) {
      // The leading "{" is what sends the text down the JSON path of parseDocuments. Each document
      // is one object on its own line, holding one to six numbers.
      out += "{\"n\": [";
      int n = 1 + pick(6);
      for (int i = 0; i < n; i++) {
        if (i) out += ", ";
        out += number();
      }
      out += "], \"s\": \"x\"}\n";
    }
    return out;
  }

 private:
  // Gives 0 to n - 1, so n has to be at least 1; a caller drawing from a count that may be zero
  // checks it first, as alias() does.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string number() {
    char buf[64];
    switch (pick(6)) {
      case 0: std::snprintf(buf, sizeof buf, "%d", static_cast<int>(rng_())); break;
      // A 32-bit draw shifted left by 0 to 39 spreads the values over all lengths up to 64 bits.
      // Bits pushed past the top are dropped, which is well defined for an unsigned type.
      case 1: std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(rng_()) << pick(40)); break;
      case 2: {
        // The draw divided by 2^32 lies in [0, 1), and the exponent runs from -70 to 69. Seventeen
        // significant digits are enough to name one double exactly, so a rounding difference
        // between the readers shows.
        double d = std::ldexp(static_cast<double>(rng_()) / 4294967296.0, pick(140) - 70);
        std::snprintf(buf, sizeof buf, "%.17g", pick(2) ? d : -d);
        break;
      }
      case 3: std::snprintf(buf, sizeof buf, "%.*e", pick(20), std::ldexp(1.0, pick(140) - 70)); break;
      case 4: std::snprintf(buf, sizeof buf, "%d.%de%d", pick(1000), pick(100), pick(50) - 25); break;
      // A 32-bit value shifted by at most 31 stays below 2^63, so the signed shift cannot
      // overflow. The ".0" gives a float with a whole value, such as 3 << 2 written as "12.0",
      // which the readers turn into an integer.
      default: std::snprintf(buf, sizeof buf, "%lld.0", static_cast<long long>(rng_()) << pick(32)); break;
    }
    return buf;
  }

  std::string plain() {
    if (pick(4) == 0) return number();
    for (;;) {
      std::string s = kPlains[pick(static_cast<int>(std::size(kPlains)))];
      if (wild_) return s;
      // A tame generator draws again until the text can stand as a value. The first three tests
      // cover text that YAML syntax itself does not take as a plain scalar; the last asks the
      // reference reader.
      bool fails = s == "-" || s[0] == '%' || s[0] == '@' || (resolvesTo(s) == Json::value_t::discarded);
      if (!fails) return s;
    }
  }

  // What a plain scalar reads as; discarded when it cannot be read as a value.
  static Json::value_t resolvesTo(const std::string& s) {
    // The old reader decides, not the one under test, so a mistake in the new reader cannot change
    // which inputs are generated. `discarded` only marks failure here.
    auto r = reference::parseYaml("v: " + s + "\n");
    return r ? (*r)["v"].type() : Json::value_t::discarded;
  }

  std::string anchor() {
    if (pick(8) != 0) return "";
    // The counter moves as soon as a name is handed out, before the anchored node is written. An
    // alias drawn inside an anchored list can therefore point at that same list while it is still
    // open, as in "&a0 [*a0]".
    return "&a" + std::to_string(anchors_++) + " ";
  }

  std::string alias() {
    // Now and then one that was never defined.
    if (!wild_ && anchors_ == 0) return "x";
    // With three anchors so far this gives a0 to a2. A wild generator goes past them once in ten
    // draws, to a3 or a4, and does so every time when there are no anchors yet.
    int n = anchors_ > 0 && (pick(10) || !wild_) ? pick(anchors_) : anchors_ + pick(2);
    return "*a" + std::to_string(n);
  }

  // One scalar on one line (inside flow collections too when `flowSafe`).
  std::string scalar(bool flowSafe) {
    std::string s = plain();
    switch (pick(12)) {
      case 0: {
        std::string q = "'";
        // Doubling the quote is the only escape single-quoted YAML has: it's becomes 'it''s'.
        for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
        return anchor() + q + "'";
      }
      case 1: {
        std::string q = "\"";
        // Backslashes and quotes are escaped so the scalar reads back as the original text: a\b is
        // written "a\\b". The optional tail then adds real escapes for a tab, é and A.
        for (char c : s) q += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
        if (pick(3) == 0) q += "\\t\\u00e9\\x41";
        return anchor() + q + "\"";
      }
      case 2: {
        const char* tags[] = {"!!str ", "!custom ", "! ", "!!timestamp ", "!!int ", "!!float ", "!!bool ", "!!null "};
        // The table's order matters: a tame generator takes only the first four tags. The last
        // four ask for a conversion that much of the drawn text cannot satisfy.
        return tags[pick(wild_ ? static_cast<int>(std::size(tags)) : 4)] + anchor() + s;
      }
      // A wild generator writes "***" once in three draws; the asterisk is outside the base64
      // alphabet, so this reaches the decoding error.
      case 3: return std::string("!!binary ") + (pick(3) || !wild_ ? "aGVsbG8=" : "***");
      case 4: return alias();
      default: {
        // A comma, bracket or colon would end or split a plain scalar inside a flow collection.
        // The swap happens before anchor() is called, so no name is counted that never gets
        // written.
        if (flowSafe && s.find_first_of(",[]{}:#") != std::string::npos) return "x";
        return anchor() + s;
      }
    }
  }

  std::string key() {
    int n = static_cast<int>(std::size(kKeys));
    if (!wild_) {
      // Keys that read as null, infinity or past 64 bits come last in the list.
      n -= 3;
      if (pick(10) == 0) return "<<";
      return (pick(8) ? anchor() : std::string("!!str ")) + kKeys[pick(n)];
    }
    switch (pick(14)) {
      case 0: return alias();
      case 1: return "<<";
      // The trailing newline is a signal to the callers: blockMap() then puts the ":" on a line of
      // its own under the "?", and flow() replaces the key because it cannot stand on one line.
      case 2: return "? [a]\n";
      case 3: return "!!str " + std::string(kKeys[pick(n)]);
      case 4: return plain();
      default: return anchor() + kKeys[pick(n)];
    }
  }

  std::string flow(int depth) {
    // Collections open only at depths 0 to 3, which bounds the recursion; below that a scalar is
    // forced.
    if (depth > 3 || pick(3) == 0) return scalar(true);
    std::string out = anchor();
    int n = pick(4);
    bool map = pick(2);
    out += map ? "{" : "[";
    for (int i = 0; i < n; i++) {
      if (i) out += ", ";
      if (map) {
        std::string k = key();
        // A merge key would need a mapping as its value, and the other two cases would break the
        // one-line form, so all of them become an ordinary key.
        if (k == "<<" || k.find('\n') != std::string::npos || k.find_first_of(",[]{}") != std::string::npos) k = "k";
        out += k + ": ";
      }
      out += flow(depth + 1);
    }
    return out + (map ? "}" : "]");
  }

  void blockScalar(std::string& out, int indent) {
    const char* heads[] = {"|", "|-", "|+", ">", ">-", "|2"};
    out += heads[pick(static_cast<int>(std::size(heads)))];
    out += "\n";
    int lines = 1 + pick(3);
    for (int i = 0; i < lines; i++) {
      // `indent` is the column of the parent, and the text sits two further in, which is also what
      // the "|2" header states outright. Only lines after the first may go deeper, because the
      // first line sets the indentation for headers without a number.
      out += std::string(static_cast<size_t>(indent + 2 + (i > 0 && pick(5) == 0 ? 2 : 0)), ' ') + plain() + "\n";
      if (pick(5) == 0) out += "\n";
    }
  }

  // A value after "key:" or "- ": on the same line, or below at `indent`.
  void value(std::string& out, int indent, int depth) {
    // Past depth 4 only draws 0 to 2 remain, the one-line and block scalars, which ends the
    // recursion between value(), blockMap() and blockSeq().
    int what = depth > 4 ? pick(3) : pick(8);
    if (what == 0 || what == 1) {
      out += " " + scalar(false) + "\n";
    } else if (what == 2) {
      out += " ";
      // `indent` is already the column for children, while blockScalar() expects the parent's and
      // adds two itself.
      blockScalar(out, indent - 2);
    } else if (what == 3) {
      out += " " + flow(depth) + "\n";
    } else if (what < 6) {
      // An anchor for a collection goes on the line of the key or dash, before the newline.
      // Written below, in front of the first key, it would name that key instead.
      out += " " + anchor() + "\n";
      blockMap(out, indent, depth + 1);
    } else {
      out += " " + anchor() + "\n";
      blockSeq(out, indent, depth + 1);
    }
  }

  void blockMap(std::string& out, int indent, int depth) {
    int n = 1 + pick(5);
    for (int i = 0; i < n; i++) {
      std::string k = key();
      out += std::string(static_cast<size_t>(indent), ' ');
      // A merge needs a mapping or a list of mappings, so a tame generator writes one itself. A
      // wild one carries on and gives "<<" any value, which exercises the merge errors.
      if (k == "<<" && !wild_) {
        // A merge of an inline mapping, or of a list of them.
        out += pick(2) ? "<<: {a: 1, m: [x]}\n" : "<<: [{a: 2}, {b: 3, a: 4}]\n";
        continue;
      }
      if (k.back() == '\n') {
        out += k + std::string(static_cast<size_t>(indent), ' ') + ":";
      } else {
        out += k + ":";
      }
      if (wild_ && pick(40) == 0) out += "\t";  // a tab where YAML wants spaces
      value(out, indent + 2, depth);
    }
  }

  void blockSeq(std::string& out, int indent, int depth) {
    int n = 1 + pick(4);
    for (int i = 0; i < n; i++) {
      out += std::string(static_cast<size_t>(indent), ' ') + "-";
      value(out, indent + 2, depth);
    }
  }

  std::mt19937 rng_;
  bool wild_;
  // How many anchor names this document has handed out, and so also the number of the next one.
  int anchors_ = 0;
};

// Small edits of real text: each one can turn it into an error somewhere else.
std::string mutate(std::string s, std::mt19937& rng) {
  auto pick = [&](size_t n) { return static_cast<size_t>(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
  const char* inserts[] = {":", "-", " ", "\n", "&x ", "*x", "!", "'", "\"", "[", "{", "#", "|", ">", "<<: ", "\t",
                           "\xff", "\xc3", "---\n", "? ", ",", "\r", "~", "1e3", "0x1F", "yes", "\\"};
  int edits = 1 + static_cast<int>(pick(3));
  // The empty check is needed for pick(): with n at 0, n - 1 wraps to the largest size_t and the
  // position would lie far outside the string. Erasing or truncating can empty the text between
  // edits.
  for (int e = 0; e < edits && !s.empty(); e++) {
    size_t at = pick(s.size());
    switch (pick(5)) {
      case 0: s.erase(at, 1 + pick(3)); break;
      case 1: s.insert(at, inserts[pick(std::size(inserts))]); break;
      case 2: s.resize(at); break;
      case 3: {
        size_t nl = s.find('\n', at);
        size_t start = s.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        // Copies the line holding `at` in front of itself. In "a\nb\n" with at = 2, start is 2 and
        // nl is 3, giving "a\nb\nb\n". With at = 1, on the newline itself, start is 2 and nl is 1,
        // so the copied length is 0 and nothing changes.
        if (nl != std::string::npos) s.insert(start, s.substr(start, nl + 1 - start));  // a repeated line
        break;
      }
      // Overwrites one byte with the first byte of an entry, so "---\n" counts as "-" here and the
      // length stays the same.
      default: s[at] = inserts[pick(std::size(inserts))][0]; break;
    }
  }
  return s;
}

// A window of a file that starts at a line, so big files stay cheap to mutate.
std::string window(const std::string& s, std::mt19937& rng) {
  if (s.size() <= 800) return s;
  // The offset is drawn by byte, so long lines are chosen more often. The window may end in the
  // middle of a line, and it is short, or even empty, when it starts near the end of the file.
  size_t at = std::uniform_int_distribution<size_t>(0, s.size() - 1)(rng);
  size_t start = s.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return s.substr(start, 800);
}

TEST(YamlReaderAsBefore, RepositoryFilesAndMutationsOfThem) {
  auto files = repositoryYaml();
  ASSERT_GE(files.size(), 10u) << "the repository's YAML files were not found under " << TW_SOURCE_DIR;
  // The seed is fixed, but one generator runs through all files in the order the directory walk
  // gives them. That order is unspecified, so a failing mutation may not come back on another
  // machine or after a file is added.
  std::mt19937 rng(42);
  size_t failed = 0, errors = 0;
  for (const auto& f : files) {
    EXPECT_TRUE(readsAsBefore(f));
    for (int i = 0; i < 150; i++) {
      std::string m = mutate(window(f, rng), rng);
      auto r = readsAsBefore(m);
      // The counter is raised only on a mismatch, and five messages at most are printed; the total
      // is still checked after the loop.
      if (!r && ++failed <= 5) ADD_FAILURE() << r.message();
      if (!parseDocuments(m).ok()) errors++;
    }
  }
  EXPECT_EQ(failed, 0u);
  // The mutations reach both outcomes.
  EXPECT_GT(errors, files.size() * 20);
  // On average between 20 and 140 of a file's 150 mutations must fail. With 10 files that means
  // more than 200 and fewer than 1400 errors out of 1500, so neither valid nor broken text can
  // crowd out the other.
  EXPECT_LT(errors, files.size() * 140);
}

TEST(YamlReaderAsBefore, GeneratedDocuments) {
  size_t failed = 0, errors = 0, total = 3000;
  for (uint32_t seed = 1; seed <= total; seed++) {
    Generator g(seed, seed % 3 == 0);
    // Every tenth seed gives JSON, 300 of the 3000. jsonStream() does not look at the wild flag,
    // so that flag matters only for the YAML texts.
    std::string text = seed % 10 == 0 ? g.jsonStream() : g.stream();
    auto r = readsAsBefore(text);
    if (!r && ++failed <= 5) ADD_FAILURE() << "seed " << seed << ": " << r.message();
    if (!parseDocuments(text).ok()) errors++;
  }
  EXPECT_EQ(failed, 0u);
  // For 3000 texts the bounds are more than 150 and fewer than 2700 errors; a change to the
  // generator that makes nearly everything valid or invalid fails here.
  EXPECT_GT(errors, total / 20);
  EXPECT_LT(errors, total * 9 / 10);
}

TEST(YamlReaderAsBefore, EdgesOfTheNewPath) {
  // What the reused parser and the direct building could get wrong: state left by a
  // failed document, directives, anchors as keys, merges, repeated keys, number edges.
  const char* const cases[] = {
      "%TAG !e! tag:example.com,2000:\n--- !e!x\na: [1, 2\n",
      "%TAG !e! tag:example.com,2000:\n--- !e!x\na: !e!y 1\n",
      "a: 1\n",
      "a: [1, {b: 2}, *nope]\n",
      "a: &k key\n*k : v\n",
      "a: &k [1]\n*k : v\n",
      "a: &k 1.5\nb:\n  *k : v\n",
      "a: &k .inf\n",
      "? &k .inf\n: 1\n",
      ".inf: 1\n",
      "18446744073709551616: 1\n",
      "a: &m {x: 1}\nb:\n  <<: *m\n  x: 2\nc:\n  x: 2\n  <<: *m\nd:\n  <<: [*m, {y: 3}]\n",
      "a: {<<: 1}\n",
      "a: {<<: [1]}\n",
      "a: {<<: ~}\n",
      "a: {!!merge <<: {z: 1}}\n",
      "a: {'<<': {z: 1}}\n",
      "a: &x {<<: {p: 1}}\nb: *x\n",
      "a: 1\na: 2\na: {b: 3}\n",
      "&r [*r]\n",
      "&s scalar\n",
      "a: !!binary aGVs\n  bG8=\nb: !!binary ' aGVsbG8= '\n",
      "!!binary aGVsbG8=: x\n",
      "a: !!float 1\nb: !!float 18446744073709551616\nc: !!int 1.5\n",
      "a: !!int 0x_1F\nb: !!bool on\nc: !!null whatever\n",
      "a: 1_000_000_000_000_000_000_000\nb: 1______________________________________________________________________0\n",
      "a: 0.0000010\nb: 0.00000099999\nc: 9007199254740991.0\nd: 9007199254740993\ne: 1e300\n",
      "a: -0.0\nb: -0\nc: +0.0\nd: -9007199254740992.0\n",
      "- [a, b]: 1\n",
      "[a]: 1\n",
      "{a: 1}: 2\n",
      "",
      "...\n",
      "--- |\n  text\n",
      "a: b\n...\nc: [\n",
  };
  // The cases run in order on one thread, and that order is part of the test: the first fails
  // inside an open list after declaring a tag handle, and the second declares the same handle
  // again.
  for (const char* c : cases) EXPECT_TRUE(readsAsBefore(c));
  // A failed document leaves the thread's parser ready for the next one.
  EXPECT_FALSE(parseYaml("a: [1, 2\n").ok());
  auto next = parseYaml("b: 2\n");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(dump(*next), R"({"b":2})");
}

TEST(YamlReaderAsBefore, NumbersOfEveryMagnitude) {
  // Whole and fractional floats around 2^53, 2^63 and the 1e-6 and 1e21 bounds of
  // the integer reading, as YAML and as JSON.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; round++) {
    std::string yaml, json = "{\"n\": [";
    for (int i = 0; i < 500; i++) {
      // Dropping 11 of 64 bits leaves 53, which a double holds exactly. Scaling by 2^-110 to 2^49
      // then covers values from 2^-110 up to just under 2^102.
      double d = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 160) - 110);
      if (rng() % 3 == 0) d = std::trunc(d);
      if (rng() % 2) d = -d;
      const char* formats[] = {"%.17g", "%.15g", "%.1f", "%g", "%.3e"};
      // "%.1f" writes every digit before the point, about 31 for values near 2^102, so this buffer
      // needs more room than exponent forms would.
      char buf[512];
      std::snprintf(buf, sizeof buf, formats[rng() % std::size(formats)], d);
      yaml += std::string("- ") + buf + "\n";
      // The same digits go into both texts, so the YAML and JSON number paths face identical
      // input. Each of the formats is valid in both languages.
      json += (i ? ", " : "") + std::string(buf);
    }
    EXPECT_TRUE(readsAsBefore(yaml));
    EXPECT_TRUE(readsAsBefore(json + "]}"));
  }
}

TEST(YamlReaderAsBefore, ThreadsReadAtOnce) {
  std::vector<std::string> texts;
  for (uint32_t seed = 5000; seed < 5400; seed++) texts.push_back(Generator(seed, seed % 2 == 0).stream());
  std::vector<Result<std::vector<Json>>> want;
  // The expected results are worked out before any thread starts and are only read afterwards, so
  // the threads share them without a lock and only the new reader runs concurrently.
  for (const auto& t : texts) want.push_back(reference::parseDocuments(t));
  std::atomic<size_t> failed{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; k++) {
    threads.emplace_back([&, k] {
      for (size_t i = 0; i < texts.size(); i++) {
        // Thread k starts k * 97 texts further on, at 0, 97, 194 and 291, and wraps round. Each
        // thread covers all 400 texts, but they tend to be busy with different ones at the same
        // moment.
        size_t at = (i + static_cast<size_t>(k) * 97) % texts.size();
        // Threads only count mismatches in an atomic; the assertion is made once, after all of
        // them have been joined.
        if (!sameResult(parseDocuments(texts[at]), want[at])) failed++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0u);
}

// ---- the one-pass block reader against libyaml ----

struct BlockTally {
  // `failed` counts within `accepted`, since only text the block reader took is compared. One text
  // can add several to these counts, one for each piece it is split into.
  size_t accepted = 0, declined = 0, failed = 0;
  std::string firstFailure{};
};

// The text whole and each of its documents through both readers: whatever the block
// reader reads, libyaml reads too, to the same value with the same kinds of numbers.
void blockReadsAlike(std::string_view text, BlockTally& t) {
  std::vector<std::string_view> docs{text};
  size_t start = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    // Any line that begins with "---" splits here, even "----" or text inside a literal. That is
    // harmless, because each piece is only compared between the two readers and need not be a true
    // document.
    if (text.substr(pos, 3) == "---") {
      docs.push_back(text.substr(start, pos - start));
      // The rest of the marker line is dropped. "a: 1\n---\nb: 2\n" gives three pieces: the whole
      // text, "a: 1\n", and "b: 2\n" from offset 9.
      start = next;
    }
    pos = next;
  }
  // `start` leaves 0 only when a marker was seen; without one the last piece would repeat the
  // whole text.
  if (start > 0) docs.push_back(text.substr(start));
  for (std::string_view d : docs) {
    // No value means the block reader declines and leaves the text to libyaml. That is a permitted
    // answer, so it is counted and not treated as a failure.
    auto fast = detail::readBlockYaml(d);
    if (!fast) {
      t.declined++;
      continue;
    }
    t.accepted++;
    auto slow = detail::readYamlWithLibyaml(d);
    // The order matters: `slow` holds a value only when the first test passes. Text that the block
    // reader accepts and libyaml refuses counts as a failure.
    if (!slow.ok() || !identical(*fast, *slow) || dump(*fast) != dump(*slow)) {
      if (t.failed++ == 0) {
        t.firstFailure = "of " + quote(d) + "\n  block:  " + dump(*fast) + "\n  libyaml: " +
                         (slow ? dump(*slow) : "error: " + slow.error().text());
      }
    }
  }
}

// Documents of the block shape, with its edges: every kind of scalar, quotes and their
// escapes, literal text with blank and deeper lines, comments, one-line flow lists,
// lists at their key's indentation, mappings and lists opened after "- ".
class BlockGenerator {
 public:
  // A wild generator also writes what the block reader leaves to libyaml.
  BlockGenerator(uint32_t seed, bool wild) : rng_(seed), wild_(wild) {}

  std::string document() {
    std::string out;
    if (pick(6) == 0) out += "# a manifest\n\n";
    if (pick(4)) map(out, pick(8) == 0 ? 2 : 0, 0);
    else seq(out, 0, 0);
    // "# end" is written without a newline, so some documents finish in the middle of a comment
    // line.
    if (pick(5) == 0) out += pick(2) ? "\n" : "# end";
    return out;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string plain() {
    for (;;) {
      std::string s = kPlains[pick(static_cast<int>(std::size(kPlains)))];
      bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      if (wild_ || (ascii && s != "-" && s[0] != '%' && s[0] != '@' && s.find_first_of("#:") == std::string::npos))
        return s;
    }
  }
  // Of the first `tame` choices unless wild.
  int choose(int all, int tame) { return pick(wild_ ? all : tame); }

  std::string scalar() {
    switch (pick(10)) {
      case 0: {
        std::string q = "'";
        for (char c : plain()) q += c == '\'' ? std::string("''") : std::string(1, c);
        return q + (pick(4) ? "" : "it''s") + "'";
      }
      case 1: {
        const char* escapes[] = {"\\n", "\\t", "\\\"", "\\\\", "\\x41", "\\xe9", "\\u00e9", "\\U0001F600", "\\/",
                                 "\\0", "\\e", "\\N", "\\_", "\\L", "\\P", "\\ud800", "\\q", "\\x4", "\\ ", "'"};
        // plain() goes in without escaping, so a backslash in it starts an escape: the entry a\b
        // reads as a backspace here, unlike in the single-quoted case.
        std::string q = "\"" + plain();
        for (int i = pick(3); i > 0; i--) q += escapes[choose(static_cast<int>(std::size(escapes)), 16)];
        return q + "\"";
      }
      case 2: {
        const char* flows[] = {"[]", "{}", "[a, b]", "[\"\"]", "[get, list, 'watch']", "[ 1 , 2.5 ,true ]",
                               "[a,]", "[a b, c]", "{a: 1}", "[[a]]", "[a, b", "[-1]", "[x] # c", "{ }"};
        return flows[choose(static_cast<int>(std::size(flows)), 6)];
      }
      case 3: return plain() + " # a comment";
      // Two plain scalars with a space between them make one longer scalar, so "true 12" should
      // read as a string although each half has a type of its own.
      case 4: return plain() + " " + plain();
      default: return plain();
    }
  }

  std::string key() {
    switch (pick(8)) {
      case 0: return "'" + std::string(kKeys[pick(static_cast<int>(std::size(kKeys)))]) + "'";
      case 1: return "\"k\\t" + std::to_string(pick(5)) + "\"";
      case 2: if (wild_) return kKeys[pick(static_cast<int>(std::size(kKeys)))]; [[fallthrough]];
      default: {
        const char* names[] = {"name", "image", "a", "b", "app.kubernetes.io/name", "x-y", "k k", "port", "data"};
        return names[pick(static_cast<int>(std::size(names)))];
      }
    }
  }

  // `indent` is the column of the text itself, not of the parent as in Generator::blockScalar().
  void literal(std::string& out, int indent) {
    const char* heads[] = {"|", "|-", "| # text", "|+", "|2", ">"};
    out += heads[choose(static_cast<int>(std::size(heads)), 3)];
    out += "\n";
    if (pick(8) == 0) out += wild_ && pick(2) ? "   \n" : "\n";
    int lines = 1 + pick(4);
    for (int i = 0; i < lines; i++) {
      size_t extra = i > 0 && pick(5) == 0 ? 2 : 0;
      out += std::string(static_cast<size_t>(indent) + extra, ' ') + (pick(6) ? plain() : "# not a comment") + "\n";
      // Blank lines carry 0 to indent + 3 spaces. With text at column 2, a line of five spaces is
      // deeper than the text, and its last three spaces belong to the value.
      if (pick(5) == 0) out += std::string(static_cast<size_t>(pick(indent + 4)), ' ') + "\n";
    }
  }

  // After "key:" or "-", for a collection at `indent`.
  void value(std::string& out, int indent, int depth, bool inMap) {
    // Past depth 5 only draws 0 to 3 remain, scalars and literals, so nesting stops.
    int what = depth > 5 ? pick(4) : pick(10);
    if (what < 3) {
      out += " " + scalar() + "\n";
    } else if (what == 3) {
      out += " ";
      literal(out, indent + 2);
    } else if (what == 4) {
      // A key or dash with nothing after it stands for null; the comment variant checks that the
      // comment is not taken for the value.
      out += pick(2) ? "\n" : "  # nothing\n";
    } else if (what < 8) {
      out += pick(4) ? "\n" : " # below\n";
      if (pick(6) == 0) out += "\n" + std::string(static_cast<size_t>(pick(6)), ' ') + "# between\n";
      map(out, indent + 2, depth + 1);
    } else {
      out += "\n";
      // Under a mapping key a list may start at the key's own column. Under a dash it may not,
      // because a "-" in the same column would be the next item of the outer list.
      seq(out, inMap && pick(2) ? indent : indent + 2, depth + 1);
    }
  }

  void map(std::string& out, int indent, int depth) {
    int n = 1 + pick(5);
    for (int i = 0; i < n; i++) {
      out += std::string(static_cast<size_t>(indent), ' ') + key() + ":";
      value(out, indent, depth, true);
    }
  }

  void seq(std::string& out, int indent, int depth) {
    int n = 1 + pick(4);
    for (int i = 0; i < n; i++) {
      out += std::string(static_cast<size_t>(indent), ' ') + "-";
      int what = depth > 5 ? 0 : pick(6);
      if (what == 0 || what == 1) {
        value(out, indent, depth, false);
      } else if (what == 2) {
        // A mapping that starts after the dash.
        std::string sub;
        map(sub, indent + 2, depth + 1);
        // `sub` is written at indent + 2, and the padding of its first line is cut because the
        // dash and space already fill those two columns. At indent 0, "  a: 1\n  b: 2\n" becomes
        // "- a: 1\n  b: 2\n", with both keys still lined up.
        out += " " + sub.substr(static_cast<size_t>(indent) + 2);
      } else if (what == 3) {
        std::string sub;
        seq(sub, indent + 2, depth + 1);
        out += " " + sub.substr(static_cast<size_t>(indent) + 2);
      } else {
        out += " " + scalar() + "\n";
      }
    }
  }

  std::mt19937 rng_;
  bool wild_;
};

TEST(BlockReaderAsLibyaml, GeneratedBlockDocumentsAndMutationsOfThem) {
  BlockTally plain, mutated;
  std::mt19937 rng(11);
  for (uint32_t seed = 1; seed <= 4000; seed++) {
    std::string doc = BlockGenerator(seed, seed % 4 == 0).document();
    blockReadsAlike(doc, plain);
    // Each mutation starts from the intact document, since mutate() works on its own copy.
    for (int i = 0; i < 2; i++) blockReadsAlike(mutate(doc, rng), mutated);
  }
  std::printf("block reader: %zu read, %zu declined; mutated %zu read, %zu declined\n", plain.accepted, plain.declined, mutated.accepted, mutated.declined);
  // Only accepted text is compared, so a reader that declined everything would pass this check;
  // the floors on the counts below rule that out.
  EXPECT_EQ(plain.failed, 0u) << plain.firstFailure;
  EXPECT_EQ(mutated.failed, 0u) << mutated.firstFailure;
  // Both ways are taken often, mutated or not.
  EXPECT_GT(plain.accepted, 1000u);
  EXPECT_GT(plain.declined, 400u);
  EXPECT_GT(mutated.accepted, 1000u);
  EXPECT_GT(mutated.declined, 1000u);
}

TEST(BlockReaderAsLibyaml, RepositoryFilesGeneratedStreamsAndMutations) {
  BlockTally t;
  std::mt19937 rng(43);
  for (const auto& f : repositoryYaml()) {
    blockReadsAlike(f, t);
    for (int i = 0; i < 150; i++) blockReadsAlike(mutate(window(f, rng), rng), t);
  }
  // These streams hold markers, anchors and tags that the block reader does not take as a whole,
  // so much of the use comes from the single pieces blockReadsAlike() cuts out.
  for (uint32_t seed = 1; seed <= 3000; seed++) blockReadsAlike(Generator(seed, seed % 3 == 0).stream(), t);
  EXPECT_EQ(t.failed, 0u) << t.firstFailure;
  EXPECT_GT(t.accepted, 2000u);
}

TEST(BlockReaderAsLibyaml, LeavesHostileTextToLibyaml) {
  // Nesting past any limit, a key too long for libyaml, markers inside a document,
  // tabs, carriage returns and bytes past ASCII: all go the long way, with its errors.
  std::string deepSeq, deepMap;
  // Line i is indented by i spaces, so each of the 5000 lines opens one more level, about 12.5 MB
  // of spaces in total. `compact` reaches the same depth on a single line.
  for (int i = 0; i < 5000; i++) deepSeq += std::string(static_cast<size_t>(i), ' ') + "-\n";
  for (int i = 0; i < 5000; i++) deepMap += std::string(static_cast<size_t>(i), ' ') + "a:\n";
  std::string compact;
  for (int i = 0; i < 5000; i++) compact += "- ";
  compact += "x\n";
  const std::string cases[] = {deepSeq, deepMap, compact, std::string(2000, 'k') + ": v\n", "'" + std::string(2000, 'k') + "': v\n", "a: 1\n---\nb: 2\n",
                               "a: 1\n...\n", "%YAML 1.1\n---\na: 1\n", "a:\tb\n", "a: b\r\n", "a: \xc3\xa9\n",
                               "a: |\n  x", "a: &x 1\nb: *x\n", "a: !!str 1\n", "<<: {a: 1}\n", "a: >\n  x\n"};
  for (const auto& c : cases) {
    EXPECT_FALSE(detail::readBlockYaml(c).has_value()) << quote(c.substr(0, 60));
    // Declining is half of the check: the full reader must still give what the reference gives,
    // down to the error text.
    EXPECT_TRUE(readsAsBefore(c)) << quote(c.substr(0, 60));
  }
  // Agreement with the reference would also hold if both accepted this text, so the refusal of
  // 5000 levels against kMaxYamlDepth of 256 is checked separately.
  EXPECT_FALSE(parseYaml(deepMap).ok());
}

TEST(BlockReaderAsLibyaml, ReadsTheCommonShape) {
  // The shape of a manifest takes the short way, so the figures above test it.
  const char* doc = "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web  # the name\n  labels:\n"
                    "    app: web\nspec:\n  replicas: 2\n  template:\n    spec:\n      containers:\n      - name: web\n"
                    "        image: \"registry.example.com/web:1.2.3\"\n        args: ['--port', \"8080\"]\n"
                    "        ports:\n        - containerPort: 8080\n        env: []\n      volumes:\n      - name: cfg\n"
                    "        configMap: {}\n---\napiVersion: v1\nkind: ConfigMap\ndata:\n  a.yaml: |\n    level: info\n\n"
                    "      deeper\n  b: |-\n    x\nrules:\n- apiGroups: [\"\"]\n  verbs: [get, list]\n";
  BlockTally t;
  blockReadsAlike(doc, t);
  EXPECT_EQ(t.failed, 0u) << t.firstFailure;
  EXPECT_EQ(t.accepted, 2u);  // each document; the whole text holds a marker
  auto v = detail::readBlockYaml("a: |\n  x\n\n  y\n\nb: |-\n  z\n\nc:\n- 1\n- {}\nd: 'it''s'\n");
  ASSERT_TRUE(v.has_value());
  // Plain "|" keeps the blank line between x and y but only one newline at the end, while "|-"
  // drops the final newline. The \n in the expected text are JSON escapes, as the literal is raw.
  EXPECT_EQ(dump(*v), R"({"a":"x\n\ny\n","b":"z","c":[1,{}],"d":"it's"})");
}

// ---- PyYAML as an outside reader ----

// Documents within what PyYAML's YAML 1.1 reading shares with Kubernetes' one:
// strings, decimal integers, booleans, nulls, fractions, every collection style,
// anchors, aliases and merges of keys the mapping does not have itself.
class CommonGenerator {
 public:
  explicit CommonGenerator(uint32_t seed) : rng_(seed) {}

  std::string document() {
    anchors_ = 0;
    // Every document opens with a marker, so the texts can simply be joined into one stream. It
    // also keeps the stream from starting with "{" and being read as JSON.
    std::string out = "---\n";
    map(out, 0, 0);
    return out;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string scalar() {
    // The floats all have a fraction, because a whole one such as 1.0 becomes an integer in this
    // reader and stays a float in PyYAML. Forms like 1e3 are absent, as PyYAML reads them as
    // strings.
    const char* plains[] = {"web", "v1", "a b", "ünïcödé", "x-y", "registry.example.com/web:1.2.3", "500m",
                            "0", "12", "-7", "1000000", "true", "false", "yes", "no", "on", "off", "True", "NO",
                            "null", "~", "1.5", "-0.25", "3.75", "_x", "a'b", "it's", "C:\\x"};
    const char* quoted[] = {"'true'", "'012'", "\"1.0\"", "\"tab\\there\"", "\"\\u00e9\\x41\\n\"", "'a''b'",
                            "\"\"", "''", "\"null\"", "'~'", "\"multi\\nline\""};
    switch (pick(5)) {
      case 0: return quoted[pick(static_cast<int>(std::size(quoted)))];
      case 1:
        // An alias is possible only once an anchor has been written; until then this case falls
        // through to a plain scalar.
        if (anchors_ > 0) return "*c" + std::to_string(pick(anchors_));
        [[fallthrough]];
      default: return plains[pick(static_cast<int>(std::size(plains)))];
    }
  }

  // A letter from a to f and the index modulo 3. Entries 0 and 3 of a mapping can therefore repeat
  // a key, but none can equal the merged "m0" or "nn", so which side wins a merge never matters.
  std::string key(int i) { return std::string(1, static_cast<char>('a' + pick(6))) + std::to_string(i % 3); }

  std::string flow(int depth) {
    if (depth > 2 || pick(2)) {
      std::string s = scalar();
      return s.find_first_of(",[]{}:#") == std::string::npos ? s : "x";
    }
    bool isMap = pick(2);
    std::string out = isMap ? "{" : "[";
    int n = pick(4);
    for (int i = 0; i < n; i++) {
      if (i) out += ", ";
      if (isMap) out += key(i) + ": ";
      out += flow(depth + 1);
    }
    return out + (isMap ? "}" : "]");
  }

  void value(std::string& out, int indent, int depth) {
    switch (depth > 3 ? pick(3) : pick(7)) {
      case 0: {
        std::string v = scalar();
        // YAML does not allow an anchor on an alias, hence the test for "*". The counter moves
        // only after the scalar is written, so an alias here refers back to a finished value.
        std::string a = pick(5) == 0 && v[0] != '*' ? "&c" + std::to_string(anchors_) + " " : "";
        out += " " + a + v + "\n";
        if (!a.empty()) anchors_++;
        break;
      }
      case 1: out += " " + flow(depth) + "\n"; break;
      case 2:
        out += pick(2) ? " |\n" : " >-\n";
        out += std::string(static_cast<size_t>(indent), ' ') + "first line\n";
        // Under ">-" the two lines fold into "first line second: line # not a comment"; under "|"
        // they stay two lines. In both, the colon and the hash are plain text.
        out += std::string(static_cast<size_t>(indent), ' ') + "second: line # not a comment\n";
        break;
      case 3: case 4: out += "\n"; map(out, indent, depth + 1); break;
      default:
        out += "\n";
        for (int i = 0, n = 1 + pick(3); i < n; i++) {
          out += std::string(static_cast<size_t>(indent), ' ') + "-";
          value(out, indent + 2, depth + 1);
        }
    }
  }

  void map(std::string& out, int indent, int depth) {
    std::string pad(static_cast<size_t>(indent), ' ');
    if (pick(6) == 0) out += pad + "<<: {m" + std::to_string(depth) + ": merged, nn: [1, 2]}\n";
    for (int i = 0, n = 1 + pick(5); i < n; i++) {
      out += pad + key(i) + ":";
      value(out, indent + 2, depth);
    }
  }

  std::mt19937 rng_;
  int anchors_ = 0;
};

// Equal values; integers of either sign kind are alike, an integer is not a float.
bool sameValue(const Json& a, const Json& b) {
  // is_number_integer() holds for signed and unsigned alike, so 12 matches whichever way each
  // parser stored it. When only one side is an integer, the type check below makes 1 and 1.0
  // differ.
  if (a.is_number_integer() && b.is_number_integer()) return a == b;
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !sameValue(i.value(), j.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
      if (!sameValue(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

TEST(YamlReaderAsPyYaml, CommonDocumentsReadAlike) {
  // Without python3 or PyYAML the test fails rather than being skipped, so a machine that lacks
  // them cannot pass unnoticed.
  if (std::system("python3 -c 'import yaml' >/dev/null 2>&1") != 0) GTEST_FAIL() << "PyYAML is not installed";
  // mkdtemp() writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/tw-yaml-py-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::vector<std::string> docs;
  std::string stream;
  for (uint32_t seed = 1; seed <= 120; seed++) {
    docs.push_back(CommonGenerator(seed).document());
    stream += docs.back();
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(dir + "/in.yaml", std::ios::binary) << stream;
  // The script drops null documents, as parseDocuments does, so both results line up by index.
  std::string cmd = "python3 -c 'import sys, yaml, json; json.dump([d for d in yaml.safe_load_all(open(sys.argv[1], "
                    "encoding=\"utf-8\")) if d is not None], open(sys.argv[2], \"w\"), ensure_ascii=False)' '" +
                    dir + "/in.yaml' '" + dir + "/out.json'";
  int rc = std::system(cmd.c_str());
  std::string py = readFile(dir + "/out.json");
  // The output is read and the directory removed before the first ASSERT, which returns from the
  // test on failure and would leave the files behind. A missing output file just reads as empty
  // until rc is checked.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(rc, 0);
  auto theirs = parseJson(py);
  ASSERT_TRUE(theirs.ok()) << theirs.error().text();
  auto ours = parseDocuments(stream);
  ASSERT_TRUE(ours.ok()) << ours.error().text();
  ASSERT_EQ(ours->size(), theirs->size());
  size_t failed = 0;
  for (size_t i = 0; i < ours->size(); i++) {
    if (!sameValue((*ours)[i], (*theirs)[i]) && ++failed <= 3) {
      // docs[i] matches result i because each generated document is a mapping with at least one
      // key, so none is null and skipped.
      ADD_FAILURE() << docs[i] << "\n  ours:   " << dump((*ours)[i]) << "\n  PyYAML: " << dump((*theirs)[i]);
    }
  }
  EXPECT_EQ(failed, 0u);
}

}  // namespace
}  // namespace tw
