#include "frontend/assets.h"

namespace tw {
namespace detail {
extern const Asset kAssets[];
extern const unsigned kAssetCount;
}  // namespace detail

std::span<const Asset> allAssets() { return {detail::kAssets, detail::kAssetCount}; }

const Asset* findAsset(std::string_view path) {
  if (path == "/" || path.empty()) path = "/index.html";
  for (const Asset& a : allAssets())
    if (a.path == path) return &a;
  return nullptr;
}

}  // namespace tw
