// The built-in stack templates embedded in the program: files "stacks/<id>.yaml".
#pragma once

#include <span>
#include <string_view>

namespace tw {

struct EmbeddedFile {
  std::string_view name;  // "stacks/argocd.yaml"
  std::string_view bytes;
};

// In file-name order.
std::span<const EmbeddedFile> builtinStackFiles();
// nullptr when there is no such file.
const EmbeddedFile* findBuiltinStack(std::string_view name);

}  // namespace tw
