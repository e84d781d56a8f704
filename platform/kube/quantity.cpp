/*
 * Reads, compares, adds and prints resource quantities without floating point, apart from the
 * one-decimal Gi form of bytesStr. A value is a sign, a string of decimal digits and a power of
 * ten, so 1.5 is "15" with exponent -1. parse and the arithmetic finish with normalize, and
 * compare, scaledValue and text build on the form it leaves. A text that is already in an accepted
 * form is kept beside the value and printed unchanged; results of arithmetic have none and are
 * formatted afresh.
 */
#include "platform/kube/quantity.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>

namespace tw::kube {
namespace {

const char* kFormatWrong =
    "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
const char* kSuffixWrong = "unable to parse quantity's suffix";

constexpr int kNano = -9;
// Past this many digits between two addends the smaller one is dropped.
constexpr int64_t kAddDigits = 1100;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string stripLeadingZeros(std::string s) {
  // The last digit is kept even when it is zero, so "000" becomes "0".
  size_t i = 0;
  while (i + 1 < s.size() && s[i] == '0') ++i;
  s.erase(0, i);
  return s.empty() ? "0" : s;
}

// Decimal digit strings (most significant first) as unsigned integers.
std::string mulSmall(const std::string& d, unsigned k) {
  std::string out(d.size(), '0');
  unsigned carry = 0;
  for (size_t i = d.size(); i-- > 0;) {
    unsigned v = static_cast<unsigned>(d[i] - '0') * k + carry;
    out[i] = static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  // With a factor of 1024 the carry left over can have several digits: "5" gives 5120, which
  // writes 0 and leaves 512 to put in front.
  while (carry) {
    out.insert(out.begin(), static_cast<char>('0' + carry % 10));
    carry /= 10;
  }
  return stripLeadingZeros(out);
}

// d / k when k divides it exactly.
bool divExact(const std::string& d, unsigned k, std::string& q) {
  q.clear();
  unsigned rem = 0;
  for (char c : d) {
    // rem is below k before each step, so rem / k is a single digit. q is filled in even when the
    // division is not exact and means nothing then.
    rem = rem * 10 + static_cast<unsigned>(c - '0');
    q += static_cast<char>('0' + rem / k);
    rem %= k;
  }
  q = stripLeadingZeros(q);
  return rem == 0;
}

std::string increment(std::string d) {
  for (size_t i = d.size(); i-- > 0;) {
    if (d[i] != '9') {
      d[i]++;
      return d;
    }
    d[i] = '0';
  }
  // All digits were nines and are now zeros: "99" has become "00" and needs the new leading 1.
  return "1" + d;
}

int cmpDigits(const std::string& a, const std::string& b) {
  // The longer string is the larger number only if neither has leading zeros, so callers must pass
  // stripped digits. At equal length, text order is number order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string addDigits(const std::string& a, const std::string& b) {
  std::string out;
  int carry = 0;
  for (size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
    int v = carry;
    if (i < a.size()) v += a[a.size() - 1 - i] - '0';
    if (i < b.size()) v += b[b.size() - 1 - i] - '0';
    out += static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  std::reverse(out.begin(), out.end());
  return stripLeadingZeros(out);
}

// a - b for a >= b.
std::string subDigits(const std::string& a, const std::string& b) {
  std::string out;
  int borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int v = (a[a.size() - 1 - i] - '0') - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
    borrow = v < 0;
    if (v < 0) v += 10;
    out += static_cast<char>('0' + v);
  }
  std::reverse(out.begin(), out.end());
  return stripLeadingZeros(out);
}

const char* decimalSuffix(int64_t e) {
  switch (e) {
    case -9: return "n";
    case -6: return "u";
    case -3: return "m";
    case 0: return "";
    case 3: return "k";
    case 6: return "M";
    case 9: return "G";
    case 12: return "T";
    case 15: return "P";
    case 18: return "E";
    default: return nullptr;
  }
}

const std::string kMaxInt64 = "9223372036854775807";

}  // namespace

std::string int128Str(__int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  // Negating the lowest __int128 would overflow, so one is added first and put back once the value
  // is unsigned.
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string s;
  while (u) {
    s += static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  if (neg) s += '-';
  std::reverse(s.begin(), s.end());
  return s;
}

int64_t saturate64(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// Brings a value to its single form: no zeros at either end of the digits, and zero as a plain "0"
// without sign or exponent. "001200" with exponent 0 becomes "12" with exponent 2. compare needs
// this to find the leading digit, and scaledValue to know that dropped digits are not all zero.
void Quantity::normalize() {
  digits_ = stripLeadingZeros(digits_);
  if (digits_ == "0") {
    neg_ = false;
    exp_ = 0;
    return;
  }
  size_t z = 0;
  while (z + 1 < digits_.size() && digits_[digits_.size() - 1 - z] == '0') ++z;
  digits_.resize(digits_.size() - z);
  exp_ += static_cast<int64_t>(z);
}

Result<Quantity> Quantity::parse(std::string_view str) {
  if (str.empty()) return Err(kFormatWrong);
  Quantity q;
  if (str == "0") {
    q.original_ = "0";
    return q;
  }
  // Sign, number, fraction and suffix as the API server splits them.
  bool positive = true;
  size_t pos = 0, end = str.size();
  if (str[0] == '-' || str[0] == '+') {
    positive = str[0] != '-';
    pos++;
  }
  while (pos < end && str[pos] == '0') pos++;
  std::string num, denom, suffix;
  size_t i = pos;
  while (i < end && isDigit(str[i])) i++;
  num = std::string(str.substr(pos, i - pos));
  pos = i;
  // Leading zeros were skipped above, so both "0.5" and ".5" arrive here without a whole part.
  if (num.empty()) num = "0";
  if (pos < end && str[pos] == '.') {
    pos++;
    i = pos;
    while (i < end && isDigit(str[i])) i++;
    denom = std::string(str.substr(pos, i - pos));
    pos = i;
  }
  size_t suffixStart = pos;
  while (pos < end && std::string_view("eEinumkKMGTP").find(str[pos]) != std::string_view::npos) pos++;
  if (pos < end && (str[pos] == '-' || str[pos] == '+')) pos++;
  while (pos < end && isDigit(str[pos])) pos++;
  if (pos < end) return Err(kFormatWrong);
  suffix = std::string(str.substr(suffixStart));

  int base = 10;
  int64_t exponent = 0;
  Format format = Format::DecimalSI;
  static const std::pair<const char*, int> kBinary[] = {{"Ki", 10}, {"Mi", 20}, {"Gi", 30},
                                                         {"Ti", 40}, {"Pi", 50}, {"Ei", 60}};
  static const std::pair<const char*, int> kDecimal[] = {{"n", -9}, {"u", -6}, {"m", -3}, {"", 0},
                                                          {"k", 3},  {"M", 6},  {"G", 9},  {"T", 12},
                                                          {"P", 15}, {"E", 18}};
  bool known = false;
  for (auto& [s, e] : kDecimal)
    if (suffix == s) known = true, exponent = e;
  for (auto& [s, e] : kBinary)
    if (suffix == s) known = true, base = 2, exponent = e, format = Format::BinarySI;
  // The tables go first because a lone "E" is the suffix for 10^18, while "E3" is in neither table
  // and is read here as an exponent.
  if (!known) {
    if (suffix.size() < 2 || (suffix[0] != 'e' && suffix[0] != 'E')) return Err(kSuffixWrong);
    std::string_view ex = std::string_view(suffix).substr(1);
    bool neg = false;
    if (ex[0] == '+' || ex[0] == '-') neg = ex[0] == '-', ex.remove_prefix(1);
    while (ex.size() > 1 && ex[0] == '0') ex.remove_prefix(1);
    // Ten digits at most keep v well inside int64_t, so the 32-bit range can be tested after the
    // loop. A sign with nothing behind it ends up empty and fails here too.
    if (ex.empty() || ex.size() > 10) return Err(kSuffixWrong);
    int64_t v = 0;
    for (char c : ex) {
      if (!isDigit(c)) return Err(kSuffixWrong);
      v = v * 10 + (c - '0');
    }
    if (neg) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return Err(kSuffixWrong);
    exponent = v;
    format = Format::DecimalExponent;
  }

  q.neg_ = !positive;
  q.format_ = format;
  std::string shifted = num + denom;

  // Texts the server keeps as they were written: the same tests as its fast path.
  if (base == 10) {
    // "1.500" has scale -3 and digits 1500, so it is kept as written. "1.5" has scale -1 and is
    // printed as "1500m"; "1000m" ends in three zeros and is printed as "1".
    int64_t precision = 18 - static_cast<int64_t>(num.size() + denom.size());
    int64_t scale = exponent - static_cast<int64_t>(denom.size());
    if (precision >= 0 && scale >= kNano && scale % 3 == 0 &&
        !(shifted.size() >= 3 && shifted.compare(shifted.size() - 3, 3, "000") == 0) &&
        shifted[0] != '0')
      q.original_ = std::string(str);
  } else if (denom.empty()) {
    int64_t precision = 15 - static_cast<int64_t>(num.size()) - exponent * 3 / 10 - 1;
    if (precision >= 0) {
      unsigned long long v = std::strtoull(num.c_str(), nullptr, 10);
      bool fits = v == 0 || v <= (static_cast<unsigned long long>(INT64_MAX) >> exponent);
      // A count that is not a multiple of 8 is no multiple of 1024 either, so no larger suffix
      // could hold it whole. "100Mi" is kept, while "1024Ki" is worked out again and printed as
      // "1Mi".
      if (fits && (v & 7) != 0) q.original_ = std::string(str);
    }
  }

  q.digits_ = stripLeadingZeros(shifted);
  q.exp_ = (base == 10 ? exponent : 0) - static_cast<int64_t>(denom.size());
  // One multiplication by 1024 for every ten in the binary exponent; a fraction stays in exp_.
  // "1.5Gi" is 15 times 1024 three times over with exponent -1, which normalizes to 1610612736.
  if (base == 2)
    for (int64_t k = 0; k < exponent; k += 10) q.digits_ = mulSmall(q.digits_, 1024);
  q.normalize();
  if (q.isZero()) return q;
  // Finer than nano rounds up (away from zero), as the server does.
  if (q.exp_ < kNano) {
    // "1.23n" is "123" with exponent -11: two digits are dropped, "1" is kept and raised to "2",
    // giving 2n. If no digit is left, as with "0.1n", the result is 1n.
    int64_t drop = kNano - q.exp_;
    std::string kept = static_cast<int64_t>(q.digits_.size()) > drop
                           ? q.digits_.substr(0, q.digits_.size() - static_cast<size_t>(drop))
                           : "0";
    q.digits_ = increment(kept);  // the dropped digits hold a non-zero one
    q.exp_ = kNano;
    q.normalize();
  }
  if (format == Format::BinarySI && q.exp_ >= 0) {
    std::string whole = q.digits_ + std::string(static_cast<size_t>(q.exp_), '0');
    // "8Ei" is 2^63, one more than int64_t holds, and is cut to the maximum. The sign is
    // untouched, so "-8Ei" becomes the negative of that same number.
    if (cmpDigits(whole, kMaxInt64) > 0) {
      q.digits_ = kMaxInt64;
      q.exp_ = 0;
      q.original_.clear();
      q.normalize();
    }
  }
  return q;
}

Quantity Quantity::fromScaled(__int128 units, int exp10) {
  Quantity q;
  std::string s = int128Str(units);
  q.neg_ = s[0] == '-';
  q.digits_ = q.neg_ ? s.substr(1) : s;
  q.exp_ = exp10;
  q.normalize();
  return q;
}

std::string Quantity::text() const {
  if (!original_.empty()) return original_;
  if (isZero()) return "0";
  std::string sign = neg_ ? "-" : "";
  Format f = format_;
  if (f == Format::BinarySI) {
    // Below 1024, or not whole: decimal SI, which loses nothing.
    Quantity mag = *this;
    // The limit of 1024 applies to the size of the value, so the sign is taken off before
    // comparing.
    mag.neg_ = false;
    mag.original_.clear();
    if (exp_ < 0 || mag.compare(fromScaled(1024, 0)) < 0) f = Format::DecimalSI;
  }
  if (f == Format::BinarySI) {
    std::string v = digits_ + std::string(static_cast<size_t>(exp_), '0'), q;
    int e = 0;
    while (e < 6 && divExact(v, 1024, q)) v = q, e++;
    static const char* kSfx[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    return sign + v + kSfx[e];
  }
  std::string d = digits_;
  int64_t e = exp_;
  // Suffixes exist for multiples of three, so the exponent is lowered to one and zeros make up for
  // it. The extra + 3 is needed because % gives a negative result for a negative e: -1 gives r =
  // 2, turning "15" into "1500" with exponent -3.
  int64_t r = ((e % 3) + 3) % 3;
  d += std::string(static_cast<size_t>(r), '0');
  e -= r;
  if (f == Format::DecimalExponent) return sign + d + (e == 0 ? "" : "e" + std::to_string(e));
  // For example, 1 with exponent 21 becomes "1000E".
  if (e > 18) {  // beyond the largest suffix: written in "E"
    d += std::string(static_cast<size_t>(e - 18), '0');
    e = 18;
  }
  return sign + d + decimalSuffix(e);
}

// Gives the value in units of 10^exp10, rounded towards plus infinity and held to the int64_t
// range. At exp10 0, 1500m gives 2 and -1500m gives -1.
int64_t Quantity::scaledValue(int exp10) const {
  if (isZero()) return 0;
  int64_t shift = exp_ - exp10;
  std::string whole;
  bool remainder = false;
  if (shift >= 0) {
    // Tested before the zeros are appended, so a huge exponent never builds a huge string. More
    // than 19 digits is beyond int64_t in any case.
    if (static_cast<int64_t>(digits_.size()) + shift > 19) return neg_ ? INT64_MIN : INT64_MAX;
    whole = digits_ + std::string(static_cast<size_t>(shift), '0');
  } else {
    int64_t drop = -shift;
    if (static_cast<int64_t>(digits_.size()) > drop) {
      whole = digits_.substr(0, digits_.size() - static_cast<size_t>(drop));
    } else {
      whole = "0";
    }
    remainder = true;  // normalized digits end in a non-zero digit
  }
  if (whole.size() > 19) return neg_ ? INT64_MIN : INT64_MAX;
  __int128 v = 0;
  for (char c : whole) v = v * 10 + (c - '0');
  if (neg_) v = -v;
  else if (remainder) v += 1;
  return saturate64(v);
}

int Quantity::compare(const Quantity& o) const {
  if (isZero() && o.isZero()) return 0;
  // Unless both values are non-zero and of one sign, the signs alone settle the order.
  if (neg_ != o.neg_ || isZero() || o.isZero()) {
    int sa = isZero() ? 0 : neg_ ? -1 : 1, sb = o.isZero() ? 0 : o.neg_ ? -1 : 1;
    return sa < sb ? -1 : sa > sb ? 1 : 0;
  }
  // ta and tb tell where the leading digit stands, and the higher one is the larger number. 1.5
  // and 2 both give 1, so their digits are compared with missing ones read as zero, "15" against
  // "20".
  int64_t ta = static_cast<int64_t>(digits_.size()) + exp_;
  int64_t tb = static_cast<int64_t>(o.digits_.size()) + o.exp_;
  int mag = 0;
  if (ta != tb) {
    mag = ta < tb ? -1 : 1;
  } else {
    size_t n = std::max(digits_.size(), o.digits_.size());
    for (size_t i = 0; i < n && !mag; ++i) {
      char a = i < digits_.size() ? digits_[i] : '0';
      char b = i < o.digits_.size() ? o.digits_[i] : '0';
      if (a != b) mag = a < b ? -1 : 1;
    }
  }
  return neg_ ? -mag : mag;
}

Quantity Quantity::add(const Quantity& o) const {
  Quantity r;
  // The sum prints in the left side's format, unless that side is zero and has no say.
  r.format_ = isZero() ? o.format_ : format_;
  if (o.isZero()) {
    r.neg_ = neg_, r.digits_ = digits_, r.exp_ = exp_;
    return r;
  }
  if (isZero()) {
    r.neg_ = o.neg_, r.digits_ = o.digits_, r.exp_ = o.exp_;
    return r;
  }
  int64_t top = std::max(static_cast<int64_t>(digits_.size()) + exp_,
                         static_cast<int64_t>(o.digits_.size()) + o.exp_);
  int64_t low = std::min(exp_, o.exp_);
  // Exponents may be as large as 32 bits allow, and lining up 1e2000000000 with 1 would need a
  // string of two billion digits.
  if (top - low > kAddDigits) {
    Quantity a = *this, b = o;
    a.neg_ = b.neg_ = false;
    const Quantity& big = a.compare(b) >= 0 ? *this : o;
    r.neg_ = big.neg_, r.digits_ = big.digits_, r.exp_ = big.exp_;
    return r;
  }
  // Both sides are written out at the lower exponent: 1.5 + 2 becomes "15" + "20" at -1, which is
  // "35", or 3.5.
  std::string a = digits_ + std::string(static_cast<size_t>(exp_ - low), '0');
  std::string b = o.digits_ + std::string(static_cast<size_t>(o.exp_ - low), '0');
  if (neg_ == o.neg_) {
    r.digits_ = addDigits(a, b);
    r.neg_ = neg_;
  } else if (cmpDigits(a, b) >= 0) {
    r.digits_ = subDigits(a, b);
    r.neg_ = neg_;
  } else {
    // subDigits needs the larger number first, so the sides are swapped and the result takes the
    // sign of o.
    r.digits_ = subDigits(b, a);
    r.neg_ = o.neg_;
  }
  r.exp_ = low;
  // Also clears the sign when two opposite values cancel out to zero.
  r.normalize();
  return r;
}

std::string cpuStr(__int128 millicores) { return Quantity::fromScaled(millicores, -3).text(); }

// From 1Gi up one decimal is shown, from 1Mi up whole Mi with the rest cut off, and below that
// whole Ki. 1610612736 gives "1.5Gi" but 1572864 gives "1Mi". Negative values, however large, are
// written in Ki.
std::string bytesStr(__int128 bytes) {
  constexpr __int128 kGi = __int128(1) << 30, kMi = __int128(1) << 20;
  char buf[128];
  if (bytes >= kGi) {
    std::snprintf(buf, sizeof buf, "%.1LfGi", static_cast<long double>(bytes) / static_cast<long double>(kGi));
    return buf;
  }
  if (bytes < kMi) {
    __int128 k = bytes / 1024;
    // Division cuts towards zero, so -1 byte would give 0; the correction makes it "-1Ki".
    if (bytes % 1024 != 0 && bytes < 0) k -= 1;  // towards minus infinity
    return int128Str(k) + "Ki";
  }
  return int128Str(bytes / kMi) + "Mi";
}

}  // namespace tw::kube
