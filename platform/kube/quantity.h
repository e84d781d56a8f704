// Kubernetes resource quantities ("100m", "1.5Gi", "1e3") and the formats of CPU and
// memory amounts shown to users.
//
//   TW_ASSIGN(Quantity q, Quantity::parse("1.5Gi"));
//   q.text();            // "1536Mi", the text the API server stores
//   q.value();           // 1610612736 (bytes, rounded up, saturated to int64)
//   q.milliValue();      // for CPU: millicores, rounded up
//   cpuStr(1500);        // "1500m";  bytesStr(1610612736) → "1.5Gi"
//
// Values are exact decimals (digits and a power of ten), rounded up to nano units as
// the API server rounds them, so no input overflows: huge amounts stay exact, and the
// int64 views saturate. Exponents must fit 32 bits; beyond that servers wrap them into
// other numbers, so they are refused here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace tw::kube {

class Quantity {
 public:
  enum class Format { DecimalSI, BinarySI, DecimalExponent };

  Quantity() = default;  // zero
  static Result<Quantity> parse(std::string_view text);
  // An exact count of units × 10^exp10 (millicores: exp10 = -3), in decimal SI form.
  static Quantity fromScaled(__int128 units, int exp10);

  // The canonical text ("0" for zero).
  std::string text() const;
  Format format() const { return format_; }
  bool isZero() const { return digits_ == "0"; }
  bool negative() const { return neg_; }

  // ceil(value × 10^-exp10), saturated to the int64 range: value(): whole units,
  // milliValue(): thousandths.
  int64_t scaledValue(int exp10) const;
  int64_t value() const { return scaledValue(0); }
  int64_t milliValue() const { return scaledValue(-3); }

  int compare(const Quantity& o) const;  // -1, 0, 1
  bool operator==(const Quantity& o) const { return compare(o) == 0; }
  bool operator<(const Quantity& o) const { return compare(o) < 0; }
  // Exact while the two values lie within about a thousand digits of each other;
  // beyond that the smaller is below the precision kept and the larger is returned.
  Quantity add(const Quantity& o) const;

 private:
  bool neg_ = false;
  std::string digits_ = "0";  // no leading zeros; "0" for zero
  int64_t exp_ = 0;           // value = digits × 10^exp
  Format format_ = Format::DecimalSI;
  std::string original_;  // the input, kept when it is already canonical

  void normalize();
};

// Millicores as a canonical decimal SI quantity: "0", "250m", "2", "1500m", "1k".
std::string cpuStr(__int128 millicores);
// Bytes for users: "1.5Gi" from 2^30 up, "1023Mi" from 2^20 up, else "512Ki"
// (rounded towards minus infinity, so -1 is "-1Ki").
std::string bytesStr(__int128 bytes);

// "s" unless n is 1; "is" for exactly 1, else "are".
inline const char* plural(__int128 n) { return n == 1 ? "" : "s"; }
inline const char* isAre(__int128 n) { return n == 1 ? "is" : "are"; }

// Decimal text of a 128-bit integer.
std::string int128Str(__int128 v);
// Saturating conversion and arithmetic on 64-bit amounts.
int64_t saturate64(__int128 v);

}  // namespace tw::kube
