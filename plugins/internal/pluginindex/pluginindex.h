// Plugin packages without the application around them: version texts and ranges, and
// the package manifest ("package.json") with its checks.
//
//   if (!pluginindex::Satisfies(appVersion, m.engines["tarnwick"])) ...
//   TW_ASSIGN(auto m, pluginindex::ParseManifest(bytes));
//   std::string script = m.Main();  // "dist/main.js" unless the package names another
//
// Versions are read in a reduced semantic-versioning form: suffixes after "-" or "+"
// are ignored and at most three numeric parts are read; a part may be a wildcard.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.h"
#include "platform/base/result.h"

namespace tw::pluginindex {

// A wildcard part ("x", "X", "*" or a part not given): below every number.
constexpr int64_t kWildcard = -1;
using VersionParts = std::array<int64_t, 3>;

struct ParsedVersion {
  bool ok = false;
  // When reading failed: the parts before the failing one, zeros from it on.
  VersionParts parts{0, 0, 0};
};

ParsedVersion parseVersion(std::string_view text);
// Three numeric parts (an optional leading "v", suffixes ignored).
bool Valid(std::string_view text);
// -1, 0 or 1; texts that do not read order by the parts they came out with.
int Compare(std::string_view a, std::string_view b);
// True when the version lies in the range; a version that does not read satisfies all.
bool Satisfies(std::string_view version, std::string_view range);
// The tested version against a bound; a wildcard part of the bound ends as equal.
int cmpV(std::string_view bound, const VersionParts& v);
bool satisfiesOne(std::string_view comparator, const VersionParts& v);

// The members of package.json that are read.
struct PluginSection {
  std::string displayName;
  std::string main;
  std::string icon;
  std::vector<std::string> features;
};

inline constexpr std::string_view kDefaultMain = "dist/main.js";

struct Manifest {
  std::string name;
  std::string version;
  std::string description;
  Json author;  // any value: a text or an object with a name
  std::string homepage;
  std::vector<std::string> keywords;
  std::string license;
  std::map<std::string, std::string> engines;
  PluginSection tarnwick;

  // A package of this application: a tarnwick engine range or a main script of its own.
  bool IsPlugin() const;
  std::string Main() const;
  std::string DisplayName() const;
  // "Jane Doe <jane@example.com> (https://…)" gives "Jane Doe"; {"name": …} its name.
  std::string AuthorName() const;
  std::string engine() const;  // the tarnwick entry of engines, or ""
};

bool ValidName(std::string_view name);
Result<Manifest> ParseManifest(std::string_view bytes);
// Whether a relative path named by a package stays inside it.
bool InPackage(std::string_view path);

}  // namespace tw::pluginindex
