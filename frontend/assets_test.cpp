/*
 * Checks the embedded page and script, and the rewriting of the page's image policy. One table
 * feeds addresses through withImageOrigin on a small fixed policy; the other tests read the real
 * embedded files through findAsset.
 */
#include "frontend/assets.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tw {
namespace {

// Must hold the text "img-src 'self' data:" exactly, since withImageOrigin searches for that
// string and otherwise returns the page unchanged.
constexpr std::string_view kPolicy =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; script-src 'self' 'unsafe-eval'; "
    "img-src 'self' data:; style-src 'self'\" />";

// Needs "img-src" to be present: with npos, substr throws. The result stops before the next
// semicolon.
std::string imgSources(const std::string& html) {
  const size_t at = html.find("img-src");
  return html.substr(at, html.find(';', at) - at);
}

TEST(Assets, ImageOriginIsTheRegistrysOriginOnly) {
  struct Case {
    std::string_view url;
    std::string_view want;
  } cases[] = {
      {"https://plugins.tarnwick.dev", "img-src 'self' data: https://plugins.tarnwick.dev"},
      {"https://plugins.tarnwick.dev/plugins/", "img-src 'self' data: https://plugins.tarnwick.dev"},
      {"http://127.0.0.1:8123/reg?x#y", "img-src 'self' data: http://127.0.0.1:8123"},
      {"http://[::1]:80/r", "img-src 'self' data: http://[::1]:80"},
      // Nothing that would widen the list or end the policy.
      {"https://a.example; script-src *", "img-src 'self' data:"},
      {"https://a.example 'unsafe-inline'", "img-src 'self' data:"},
      {"https://*", "img-src 'self' data:"},
      {"ftp://a.example", "img-src 'self' data:"},
      {"https://", "img-src 'self' data:"},
      {"", "img-src 'self' data:"},
  };
  for (const auto& c : cases) EXPECT_EQ(imgSources(withImageOrigin(kPolicy, c.url)), c.want) << c.url;
}

TEST(Assets, ThePageAllowsEvaluatingPluginCodeAndNoWiderImages) {
  const Asset* page = findAsset("/");
  ASSERT_NE(page, nullptr);
  const std::string html(page->bytes);
  // The semicolon in the searched text proves that nothing follows 'unsafe-eval' in the directive.
  EXPECT_NE(html.find("script-src 'self' 'unsafe-eval';"), std::string::npos);
  EXPECT_EQ(imgSources(html), "img-src 'self' data:");
  EXPECT_EQ(imgSources(withImageOrigin(html, "https://r.example/plugins")), "img-src 'self' data: https://r.example");
  EXPECT_EQ(withImageOrigin("no policy here", "https://r.example"), "no policy here");
}

// A single non-ASCII character makes the window's engine hold the whole script as 16-bit text,
// which made each function's first call cost it tens of milliseconds.
TEST(Assets, TheScriptIsASCIIOnly) {
  const Asset* script = findAsset("/assets/app.js");
  ASSERT_NE(script, nullptr);
  // The cast matters where char is signed: bytes above 0x7f would be negative there and pass
  // unnoticed.
  const auto wide = std::find_if(script->bytes.begin(), script->bytes.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7f; });
  // Prints up to 80 bytes around the hit, starting 40 before it, or at 0 when the hit is nearer
  // the start.
  EXPECT_EQ(wide, script->bytes.end()) << "at byte " << (wide - script->bytes.begin()) << ": "
                                       << script->bytes.substr(std::max<ptrdiff_t>(0, wide - script->bytes.begin() - 40), 80);
}

}  // namespace
}  // namespace tw
