/*
 * Turns durations into Go-style text such as "1m30.5s", and points in time into and out of RFC
 * 3339 text. The duration side builds its text from the smallest unit leftwards, with one helper
 * peeling the decimals off first. Times are written in UTC with a "Z"; the parser also takes
 * numeric offsets and folds them into the result, so the offset itself is not kept. Parsing is
 * strict and moves one cursor left to right, so the order of its checks decides which error is
 * reported.
 */
#include <cstdio>

#include "platform/base/encoding.h"

namespace tw {
namespace {

// Writes v's lowest `prec` decimal digits as a fraction (trailing zeros and a bare point
// left out) in front of out; returns v without them. Go's fmtFrac.
uint64_t fracPart(uint64_t v, int prec, std::string& out) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    // Digits come lowest first, so nothing is kept until the first nonzero one: 1500 with prec 3
    // gives ".5" and returns 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating the lowest int64 would overflow, so 1 is added before the negation and again after
  // it, unsigned: -5 becomes 4, then 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    int prec;
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
      return neg ? "-" + out : out;
    } else if (u < 1000000ULL) {
      prec = 3;
      out = "\xC2\xB5s";  // µs, as Go writes it
    } else {
      prec = 6;
      out = "ms";
    }
    std::string num;
    u = fracPart(u, prec, num);
    out = std::to_string(u) + num + out;
  } else {
    out = "s";
    std::string frac;
    u = fracPart(u, 9, frac);
    out = std::to_string(u % 60) + frac + out;
    u /= 60;
    // Larger units appear only when reached, but smaller ones stay even at zero: 3600 s gives
    // "1h0m0s". Hours are never split into days.
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string formatRFC3339(SysTime t, bool nanos) {
  using namespace std::chrono;
  // floor, not a truncating cast, keeps the rest non-negative before 1970: one second before the
  // epoch is 23:59:59 on 1969-12-31.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto rest = t - day;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(h.count()), static_cast<int>(m.count()),
                static_cast<long long>(s.count()));
  std::string out = buf;
  if (nanos) {
    long long ns = duration_cast<nanoseconds>(rest).count();
    // A nonzero digit is certain here, so the trimming loop below stops before the point: 5000000
    // gives ".005".
    if (ns > 0) {
      std::snprintf(buf, sizeof buf, ".%09lld", ns);
      std::string f = buf;
      while (f.back() == '0') f.pop_back();
      out += f;
    }
  }
  out += "Z";
  return out;
}

Result<SysTime> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&](const char* why) {
    return Err("parsing time " + quote(s) + " as RFC 3339: " + why);
  };
  size_t i = 0;
  // Takes exactly `width` digits; the cursor moves only on success.
  auto num = [&](int width, int& v) {
    if (i + width > s.size()) return false;
    v = 0;
    for (int k = 0; k < width; k++) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += width;
    return true;
  };
  auto lit = [&](std::string_view chars) {
    if (i < s.size() && chars.find(s[i]) != std::string_view::npos) {
      i++;
      return true;
    }
    return false;
  };
  int Y, M, D, h, m, sec;
  if (!num(4, Y) || !lit("-") || !num(2, M) || !lit("-") || !num(2, D)) return bad("bad date");
  if (!lit("Tt")) return bad("missing T");
  if (!num(2, h) || !lit(":") || !num(2, m) || !lit(":") || !num(2, sec)) return bad("bad time");
  // Checked before the date is built, or a bad month would be reported as a bad day.
  if (M < 1 || M > 12) return bad("month out of range");
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  if (D < 1 || !ymd.ok()) return bad("day out of range");
  if (h > 23) return bad("hour out of range");
  if (m > 59) return bad("minute out of range");
  if (sec > 59) return bad("second out of range");
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but dropped, without rounding.
      if (digits < 9) frac = frac * 10 + (s[i] - '0');
      digits++;
      i++;
    }
    if (digits == 0) return bad("bad fraction");
    // Scales to nanoseconds: ".25" becomes 250000000.
    for (int k = digits; k < 9; k++) frac *= 10;
  }
  int offset = 0;
  if (lit("Zz")) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    i++;
    int oh, om;
    if (!num(2, oh) || !lit(":") || !num(2, om)) return bad("bad time zone offset");
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad("missing time zone");
  }
  if (i != s.size()) return bad("extra text");
  SysTime t = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) + nanoseconds(frac);
  // An offset ahead of UTC is subtracted: 12:00+02:00 is 10:00Z.
  return t - seconds(offset);
}

}  // namespace tw
