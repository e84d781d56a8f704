// The page's files, embedded at build time.
#pragma once

#include <span>
#include <string_view>

namespace tw {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/app.js", "/assets/app.css"
  std::string_view mime;
  std::string_view bytes;
};

// nullptr when no such file; "/" is the page itself.
const Asset* findAsset(std::string_view path);
// All embedded files.
std::span<const Asset> allAssets();

}  // namespace tw
