// Tolerant reads of object fields for the impact rules: a missing key or another type
// reads as null, "" or the default.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/json.h"

namespace tw::safety::internal {

inline const Json& at(const Json& j, const char* key) {
  static const Json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

inline std::string strAt(const Json& j, const char* key) {
  const Json& v = at(j, key);
  return v.is_string() ? v.get<std::string>() : "";
}

inline int64_t intAt(const Json& j, const char* key, int64_t dflt) {
  const Json& v = at(j, key);
  return v.is_number_integer() ? v.get<int64_t>() : dflt;
}

}  // namespace tw::safety::internal
