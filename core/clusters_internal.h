// Private helpers of the cluster registry's files.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/json.h"

namespace tw::clusters_detail {

// Go's strings.TrimSpace for the white space people paste.
std::string trimSpace(std::string_view s);

bool equalFoldASCII(std::string_view a, std::string_view b);

// The member of an object whose key matches exactly, else without regard to case
// (the last such key wins, as a decoder reading them in order would leave it).
template <typename J>
const J* findKey(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  const J* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (equalFoldASCII(it.key(), key)) found = &it.value();
  return found;
}

bool validAgentAccess(std::string_view a);

}  // namespace tw::clusters_detail
