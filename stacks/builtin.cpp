/*
 * Wraps the embedded file table, an array and its count defined elsewhere, in a span and finds
 * names by linear scan.
 */
#include "stacks/builtin.h"

namespace tw {
namespace detail {
extern const EmbeddedFile kBuiltinStacks[];
extern const unsigned kBuiltinStackCount;
}  // namespace detail

std::span<const EmbeddedFile> builtinStackFiles() {
  return {detail::kBuiltinStacks, detail::kBuiltinStackCount};
}

const EmbeddedFile* findBuiltinStack(std::string_view name) {
  for (const auto& f : builtinStackFiles())
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace tw
