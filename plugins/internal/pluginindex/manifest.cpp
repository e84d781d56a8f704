/*
 * Turns the bytes of a package.json into a Manifest and answers questions about it. ParseManifest
 * parses the JSON, lets decode copy the members it knows, and then checks name, version, main
 * script and icon in that order, so the first failing check decides the error text. Members it
 * does not know are passed over. Defaults are not written into the Manifest: the accessors supply
 * them on each call, and ParseManifest checks the main script through Main() as well.
 */
#include <re2/re2.h>

#include "platform/base/encoding.h"
#include "plugins/internal/pluginindex/pluginindex.h"

namespace tw::pluginindex {

namespace {

// Members of the wrong type fail the whole manifest; null counts as absent.
Status text(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // Leaves out untouched, so an absent member keeps the empty string the Manifest started with.
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Err(std::string(key) + ": expected a string");
  out = it->get<std::string>();
  return Ok();
}

Status texts(const Json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Err(std::string(key) + ": expected a list");
  for (const auto& v : *it) {
    if (!v.is_string()) return Err(std::string(key) + ": expected a list of strings");
    out.push_back(v.get<std::string>());
  }
  return Ok();
}

Status decode(const Json& j, Manifest& m) {
  if (!j.is_object()) return Err("expected an object");
  TW_TRY(text(j, "name", m.name));
  TW_TRY(text(j, "version", m.version));
  TW_TRY(text(j, "description", m.description));
  // Copied whatever its type, so an odd author does not fail the manifest; AuthorName sorts out
  // the shapes later.
  if (auto it = j.find("author"); it != j.end()) m.author = *it;
  TW_TRY(text(j, "homepage", m.homepage));
  TW_TRY(texts(j, "keywords", m.keywords));
  TW_TRY(text(j, "license", m.license));
  if (auto it = j.find("engines"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Err("engines: expected an object");
    for (auto e = it->begin(); e != it->end(); ++e) {
      // A null range adds no key, so engine() answers "" as if the entry were not there.
      if (e->is_null()) continue;
      if (!e->is_string()) return Err("engines." + e.key() + ": expected a string");
      m.engines[e.key()] = e->get<std::string>();
    }
  }
  if (auto it = j.find("tarnwick"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Err("tarnwick: expected an object");
    TW_TRY(text(*it, "displayName", m.tarnwick.displayName));
    TW_TRY(text(*it, "main", m.tarnwick.main));
    TW_TRY(text(*it, "icon", m.tarnwick.icon));
    TW_TRY(texts(*it, "features", m.tarnwick.features));
  }
  return Ok();
}

}  // namespace

// As Go's path.Clean does it.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." takes back the last kept element. With nothing to take back, a relative path keeps
      // the ".." and a rooted one drops it: "x/../.." gives "..", "/.." gives "/".
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!rooted) out.push_back(el);
      continue;
    }
    out.push_back(el);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); k++) {
    if (k) s += '/';
    s += out[k];
  }
  // A relative path that cancels out, such as "a/..", ends as "." and not as an empty text.
  return s.empty() ? "." : s;
}

bool ValidName(std::string_view name) {
  static const RE2 pattern("^(@[a-z0-9][a-z0-9._~-]*/)?[a-z0-9][a-z0-9._~-]*$");
  // At most 214 characters, and a scope counts towards them.
  return name.size() < 215 && RE2::FullMatch(name, pattern);
}

bool InPackage(std::string_view path) {
  if (!path.empty() && path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos) return false;
  // A prefix test, so "..hidden.js" is refused along with "../index.js", while "dist/..x.js"
  // passes. The empty path cleans to "." and passes too.
  if (cleanPath(path).rfind("..", 0) == 0) return false;
  // Looks at the path as written: "a/../b.js" cleans to "b.js" but is still refused.
  return path.find("/../") == std::string_view::npos;
}

Result<Manifest> ParseManifest(std::string_view bytes) {
  Manifest m;
  auto j = parseJson(bytes);
  if (!j) return wrap("package.json", j.error());
  if (auto st = decode(*j, m); !st) return wrap("package.json", st.error());
  if (!ValidName(m.name)) return Err("package.json: " + quote(m.name) + " is not a package name");
  if (m.version.empty()) return Err("package.json has no version");
  if (!InPackage(m.Main())) return Err("package.json: " + quote(m.Main()) + " is outside the plugin");
  if (!m.tarnwick.icon.empty() && !InPackage(m.tarnwick.icon))
    return Err("package.json: " + quote(m.tarnwick.icon) + " is outside the plugin");
  return m;
}

// Asks tarnwick.main itself, because Main() falls back to the default and would make any package a
// plugin.
bool Manifest::IsPlugin() const { return !engine().empty() || !tarnwick.main.empty(); }

std::string Manifest::Main() const {
  return tarnwick.main.empty() ? std::string(kDefaultMain) : tarnwick.main;
}

std::string Manifest::DisplayName() const {
  return tarnwick.displayName.empty() ? name : tarnwick.displayName;
}

std::string Manifest::engine() const {
  auto it = engines.find("tarnwick");
  return it == engines.end() ? "" : it->second;
}

std::string Manifest::AuthorName() const {
  if (author.is_string()) {
    std::string s = author.get<std::string>();
    // Cuts at the first "<" or "(", whichever comes first. A text that starts with one has no name
    // in front and is kept whole.
    if (auto cut = s.find_first_of("<("); cut != std::string::npos && cut > 0) s.resize(cut);
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) b++;
    while (e > b && isSpace(s[e - 1])) e--;
    return s.substr(b, e - b);
  }
  if (author.is_object()) {
    // Unlike the text form, a name from an object is returned with its blanks.
    auto it = author.find("name");
    if (it != author.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

}  // namespace tw::pluginindex
