/*
 * Pins down how version texts are read, ordered and matched against ranges, mostly with tables
 * whose rows state the input and the exact outcome. Texts that do not read get as much attention
 * as good ones, because comparing uses the parts they leave behind. The last test calls the bound
 * helpers directly, for cases a range text would hide.
 */
#include <gtest/gtest.h>

#include "plugins/internal/pluginindex/pluginindex.h"

namespace tw::pluginindex {
namespace {

constexpr int64_t W = kWildcard;

TEST(Versions, Reading) {
  struct Case {
    std::string text;
    bool ok;
    VersionParts parts;
  };
  // A failing part keeps the numbers before it, so "1.2.beta" gives 1, 2, 0, but a fourth part
  // gives zeros throughout. "1.-2.3" is cut at the dash to "1." and fails on the empty second
  // part. One lower-case "v" is dropped, no more.
  std::vector<Case> cases = {
      {"1.2.3", true, {1, 2, 3}},
      {" v1.2.3\t", true, {1, 2, 3}},
      {"1.2.3-rc.1", true, {1, 2, 3}},
      {"1.2.3+build.5", true, {1, 2, 3}},
      {"1.2", true, {1, 2, W}},
      {"1", true, {1, W, W}},
      {"1.x.3", true, {1, W, 3}},
      {"*", true, {W, W, W}},
      {"1.X.*", true, {1, W, W}},
      {"007.0.01", true, {7, 0, 1}},
      {"V1.2.3", false, {0, 0, 0}},
      {"vv1.2.3", false, {0, 0, 0}},
      {"", false, {0, 0, 0}},
      {"1.2.3.4", false, {0, 0, 0}},
      {"1..3", false, {1, 0, 0}},
      {"1.2.beta", false, {1, 2, 0}},
      {"dev", false, {0, 0, 0}},
      {"1.-2.3", false, {1, 0, 0}},
      // 19 digits: the largest signed 64-bit number, and one more.
      {"9223372036854775807.0.0", true, {9223372036854775807, 0, 0}},
      {"1.9223372036854775808.0", false, {1, 0, 0}},
      {"1.2.99999999999999999999", false, {1, 2, 0}},
      // 20 digits that fit, through leading zeros.
      {"1.2.00000000000000000009", true, {1, 2, 9}},
  };
  for (const auto& c : cases) {
    auto p = parseVersion(c.text);
    EXPECT_EQ(p.ok, c.ok) << c.text;
    // The parts are compared for failed readings too, since Compare goes by them without looking
    // at ok.
    EXPECT_EQ(p.parts, c.parts) << c.text;
  }
}

TEST(Versions, Complete) {
  for (auto ok : {"1.2.3", "v1.2.3", "1.2.3-rc.1", "1.2.3+build.5", "9223372036854775807.0.1"})
    EXPECT_TRUE(Valid(ok)) << ok;
  // "1.2" and "1.2.*" read well but leave a wildcard, and Valid wants three numbers; the last text
  // is one above the largest signed 64-bit number.
  for (auto bad : {"1.2", "1.x.3", "V1.2.3", "", "1.2.*", "9223372036854775808.0.1"})
    EXPECT_FALSE(Valid(bad)) << bad;
}

TEST(Versions, Ordering) {
  struct Case {
    std::string a, b;
    int want;
  };
  // The parts compare as numbers, so 1.10.0 is above 1.9.9. Suffixes do not count, which makes
  // "1.2.3-beta" equal to "1.2.3", and "dev" ranks as 0.0.0.
  std::vector<Case> cases = {
      {"1.10.0", "1.9.9", 1},  {"1.9.9", "1.10.0", -1},     {"2", "2.0.0", 0},
      {"1.2.3-beta", "1.2.3", 0}, {"v1.2", "1.2.0", 0},     {"dev", "0.0.0", 0},
      {"1.2.beta", "1.2.0", 0}, {"1.x", "1.0.0", 0},        {"0.0.1", "dev", 1},
      {"9223372036854775807.0.0", "9223372036854775806.9.9", 1},
      {"1.2.99999999999999999999", "1.2.0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // The swapped order must give the opposite sign; a 0 stays 0.
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Versions, Ranges) {
  struct Case {
    std::string version, range;
    bool want;
  };
  // In ">=0.8.0 <0.9.0 || ^0.9.1" version 0.9.5 fails the first alternative at "<0.9.0" and passes
  // by the second. "  ||  " consists of two empty alternatives, and an empty one holds for any
  // version. "dev" does not read and so satisfies even ">=5.0.0".
  std::vector<Case> cases = {
      {"0.9.5", ">=0.8.0", true},
      {"0.9.5", ">0.9.5", false},
      {"0.9.5", "<0.9.5", false},
      {"0.9.5", "<=0.9.5", true},
      {"0.9.5", "=0.9.5", true},
      {"0.9.5", "^0.8.0", false},
      {"0.9.5", "^0.9.0", true},
      {"0.9.5", "^0.9.5", true},
      {"0.9.5", "^0.9.6", false},
      {"0.9.5", "~0.9", true},
      {"0.9.5", "~0.9.2", true},
      {"0.9.5", "~0.8", false},
      {"0.9.5", "~0", true},
      {"0.9.5", "0.9", true},
      {"0.9.5", "0", true},
      {"0.9.5", "0.x", true},
      {"0.9.5", "0.9.4", false},
      {"0.9.5", "0.9.0 - 1.0", true},
      {"0.9.5", "0.9.6 - 1.0", false},
      {"0.9.5", ">=0.8.0 <0.9.0", false},
      {"0.9.5", ">=0.8.0 <0.9.0 || ^0.9.1", true},
      {"0.9.5", "", true},
      {"0.9.5", "*", true},
      {"0.9.5", "  ||  ", true},
      {"0.9.5", ">= 0.8.0", false},
      {"0.9.5", ">=banana", false},
      // A bare text that does not read compares as 0.0.0.
      {"0.9.5", "banana", false},
      {"0.0.0", "banana", true},
      {"dev", "<0.0.1", true},
      {"dev", ">=5.0.0", true},
      {"1.0.0", "^0.9.0", false},
      {"1.0.0", "^1", true},
      {"1.0.0", "^1.0.0", true},
      {"1.0.0", "^0.0.3", false},
      {"0.0.3", "^0.0.3", true},
      {"0.0.4", "^0.0.3", false},
      {"0.0.4", "^0.0", true},
      {"0.1.4", "^0.0", false},
      {"0.5.0", "^0", true},
      {"1.5.0", "^0.x", false},
      {"2.0.0", "~1", false},
      {"1.2.0", "1.2.0 - 1.2.0", true},
      {"1.0.0", ">=1.0.0 <=1.0.0 =1.0.0", true},
      {"1.2.3-rc.1", "=1.2.3", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Satisfies(c.version, c.range), c.want) << c.version << " in " << c.range;
}

TEST(Versions, BoundsWithWildcards) {
  // The missing third part of the bound ends the comparison as equal, whatever the version has
  // there.
  EXPECT_EQ(cmpV("1.2", {1, 2, 7}), 0);
  EXPECT_EQ(cmpV("1", {1, 9, 9}), 0);
  // The second part decides, 2 against 3, before the 9 is looked at.
  EXPECT_EQ(cmpV("1.3", {1, 2, 9}), -1);
  // A wildcard of the tested version lies below every number of the bound.
  EXPECT_EQ(cmpV("1.2.0", {1, 2, W}), -1);
  // An operator with no bound after it is false, not a match for everything.
  EXPECT_FALSE(satisfiesOne(">=", {1, 0, 0}));
}

}  // namespace
}  // namespace tw::pluginindex
