// Error texts for failed system calls in the form Go programs print them:
// "open /x/y: permission denied".
#pragma once

#include <cctype>
#include <cstring>
#include <string>

#include "platform/base/result.h"

namespace tw::detail {

inline std::string errnoText(int e) {
  char buf[256];
  // The GNU strerror_r returns the text, which may not be in buf.
  std::string s = ::strerror_r(e, buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

inline Status errnoError(const std::string& what, int e) {
  return Error(what + ": " + errnoText(e));
}

}  // namespace tw::detail
