// Plugin packages without the application around them: version texts and ranges, the
// package manifest ("package.json") with its checks, and the registry's signed index.
//
//   if (!pluginindex::Satisfies(appVersion, m.engines["tarnwick"])) ...
//   TW_ASSIGN(auto m, pluginindex::ParseManifest(bytes));
//   std::string script = m.Main();  // "dist/main.js" unless the package names another
//   TW_ASSIGN(auto index, pluginindex::Open(indexJson, publicKey));
//   if (auto* e = index.Find(id)) if (auto* v = e->Latest(appVersion)) ...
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

#include "platform/base/encoding.h"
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
// Lexical cleaning of a slash-separated path: "." dropped, ".." resolved, "//" collapsed.
std::string cleanPath(std::string_view path);

// ---- the registry index

// Put in front of the signed bytes, so a signature over an index is never taken for a
// signature over anything else. The publisher signs with the same bytes.
inline constexpr std::string_view kSignedIndexTag = "tarnwick plugin index v1\n";
static_assert(kSignedIndexTag.size() == 25);
inline constexpr int64_t kIndexSchema = 1;
// The most the application downloads; the publisher refuses larger archives.
inline constexpr size_t kMaxArchive = 104857600;
inline constexpr uint64_t kMaxUnpacked = 314572800;
inline constexpr size_t kMaxArchiveEntries = 50000;

struct Version {
  std::string version;
  std::string engine;   // the application versions it works with
  std::string archive;  // relative to the registry base
  std::string sha256;   // lower-case hex
  int64_t size = 0;
  std::string published;  // RFC 3339, UTC
};

struct Entry {
  std::string id;
  std::string name;
  std::string description;  // these and the lists are written only when not empty
  std::string author;
  std::string homepage;
  std::string license;
  std::vector<std::string> keywords;
  std::vector<std::string> features;
  std::string icon;    // relative to the registry base
  std::string readme;  // relative to the registry base
  std::vector<Version> versions;  // newest first

  // The newest version whose engine range holds for the application's version.
  const Version* Latest(std::string_view appVersion) const;
  const Version* Get(std::string_view version) const;
};

// What an addition changed: the entry, the version record, and the registry files to
// write by path relative to the base.
struct Published {
  Entry entry;
  Version version;
  std::map<std::string, std::string> files;
};

struct Index {
  int64_t schema = kIndexSchema;
  std::string updated;  // RFC 3339, UTC
  std::vector<Entry> plugins;  // sorted by id

  const Entry* Find(std::string_view id) const;
  // Publisher side: adds a packed plugin (.tgz). A failure may leave a new entry or
  // version record behind in this index; the caller drops it.
  Result<Published> Add(std::string_view archive, SysTime now);
  // Compact JSON, members in their declared order.
  std::string json() const;
};

// index.json: the index's JSON text as it was signed, and its Ed25519 signature.
struct Document {
  int64_t schema = kIndexSchema;
  std::string signedText;
  std::string signature;  // the 64 raw bytes; written in padded standard base64
  std::string json() const;
};

// Verifies index.json against the registry's 32-byte public key, then reads the index.
Result<Index> Open(std::string_view indexJson, std::string_view publicKey);
// The inner index alone, as Open reads it after the signature check.
Result<Index> parseIndex(std::string_view json);
// Plain Ed25519 (no pre-hash, no context).
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);
// The files of a .tgz by cleaned path; a single top folder (npm's "package/") removed.
Result<std::map<std::string, std::string>> ReadArchive(std::string_view tgz);

}  // namespace tw::pluginindex
