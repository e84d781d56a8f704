#include "frontend/assets.h"

#include <cctype>

namespace tw {
namespace detail {
extern const Asset kAssets[];
extern const unsigned kAssetCount;
}  // namespace detail

std::span<const Asset> allAssets() { return {detail::kAssets, detail::kAssetCount}; }

namespace {

// "https://host:port" of an address, or empty when it is not a plain http(s) address.
std::string originOf(std::string_view url) {
  std::string_view scheme;
  if (url.starts_with("https://")) scheme = "https://";
  else if (url.starts_with("http://")) scheme = "http://";
  else return "";
  std::string_view rest = url.substr(scheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty()) return "";
  for (char c : rest) {
    // Host names, IPv4 and bracketed IPv6 and a port; anything else could end the policy's list.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'))
      return "";
  }
  return std::string(scheme) + std::string(rest);
}

}  // namespace

std::string withImageOrigin(std::string_view html, std::string_view registryURL) {
  std::string out(html);
  const std::string origin = originOf(registryURL);
  if (origin.empty()) return out;
  const std::string_view key = "img-src 'self' data:";
  const size_t at = out.find(key);
  if (at == std::string::npos) return out;
  out.insert(at + key.size(), " " + origin);
  return out;
}

const Asset* findAsset(std::string_view path) {
  if (path == "/" || path.empty()) path = "/index.html";
  for (const Asset& a : allAssets())
    if (a.path == path) return &a;
  return nullptr;
}

}  // namespace tw
