// The page's files, embedded at build time.
#pragma once

#include <span>
#include <string>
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

// The page with the plugin registry's origin (scheme, host and port of the address) allowed as
// an image source, for catalogue icons. An address that gives no plain http(s) origin leaves the
// page as it is: nothing wider than that one origin is ever allowed.
std::string withImageOrigin(std::string_view html, std::string_view registryURL);

}  // namespace tw
