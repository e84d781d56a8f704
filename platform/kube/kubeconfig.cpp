/*
 * Turns kubeconfig text into a Kubeconfig and back, and merges several files into one. parseRoot()
 * checks the types, fills the three entry lists and resolves relative file paths against the
 * file's own directory. loadKubeconfigs() does this for each path in turn and keeps the first
 * value it meets. The paths must be resolved before the merge, because afterwards entries from
 * different directories share one list. The first error ends the work, and no partial result is
 * returned.
 */
#include "platform/kube/kubeconfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "platform/base/yaml.h"

namespace tw::kube {
namespace {

// The pointer leads into the vector, so it holds only until the vector changes. An unknown name
// gives nullptr.
const Json* findNamed(const std::vector<NamedEntry>& v, std::string_view name) {
  for (const auto& e : v)
    if (e.name == name) return &e.value;
  return nullptr;
}

// Go's filepath.Clean for slash paths.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  // Whether the path is rooted decides what a leading ".." does. "/a/./b//../c" becomes "/a/c",
  // since ".." takes away "b"; "a/../../b" becomes "../b", since the second ".." has nothing left
  // to take.
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." that was kept is not removed by the next one, so "../.." stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // Nothing is left of a path such as "a/..", which means the current directory.
  if (out.empty()) out = ".";
  return out;
}

std::string absPath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return cleanPath(p);
  char buf[4096];
  // Without a working directory the path is cleaned but stays relative.
  if (!getcwd(buf, sizeof buf)) return cleanPath(p);
  return cleanPath(std::string(buf) + "/" + p);
}

// Missing, empty, absolute and non-string values stay as they are. With the base "/home/u/.kube",
// "pki/ca.crt" becomes "/home/u/.kube/pki/ca.crt" and "../ca.crt" becomes "/home/u/ca.crt".
void resolveField(Json& obj, const char* key, const std::string& base) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return;
  std::string v = it->get<std::string>();
  if (v.empty() || v[0] == '/') return;
  *it = cleanPath(base + "/" + v);
}

// Field types of the published format we check, as kubectl does (it refuses a
// config whose fields have the wrong type).
enum class T { Str, Bool, B64, StrList, Obj, List };
// One row for each field whose type is checked. A field without a row passes unchecked and stays
// in the entry, so a new row makes the reader stricter.
struct FieldType {
  const char* key;
  T type;
};
const FieldType kClusterFields[] = {
    {"server", T::Str},         {"tls-server-name", T::Str},
    {"insecure-skip-tls-verify", T::Bool}, {"certificate-authority", T::Str},
    {"certificate-authority-data", T::B64}, {"proxy-url", T::Str},
    {"disable-compression", T::Bool},      {"extensions", T::List},
};
const FieldType kUserFields[] = {
    {"client-certificate", T::Str}, {"client-certificate-data", T::B64},
    {"client-key", T::Str},         {"client-key-data", T::B64},
    {"token", T::Str},              {"tokenFile", T::Str},
    {"as", T::Str},                 {"as-uid", T::Str},
    {"as-groups", T::StrList},      {"as-user-extra", T::Obj},
    {"username", T::Str},           {"password", T::Str},
    {"auth-provider", T::Obj},      {"exec", T::Obj},
    {"extensions", T::List},
};
const FieldType kContextFields[] = {
    {"cluster", T::Str}, {"user", T::Str}, {"namespace", T::Str}, {"extensions", T::List}};

// Line breaks are dropped first, so base64 wrapped over several lines passes. This is only a
// check: the stored value keeps its breaks.
bool validBase64(const std::string& s) {
  std::string t;
  t.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n') t += c;
  return base64Decode(t).ok();
}

// Messages name the field, never its value (values may be credentials).
Status checkFields(const Json& obj, const FieldType* begin, const FieldType* end,
                   const std::string& where) {
  for (const FieldType* f = begin; f != end; ++f) {
    auto it = obj.find(f->key);
    // A null counts as a field that is not there.
    if (it == obj.end() || it->is_null()) continue;
    const Json& v = *it;
    bool ok = true;
    switch (f->type) {
      case T::Str: ok = v.is_string(); break;
      case T::Bool: ok = v.is_boolean(); break;
      // Only the type is settled here. The content is checked after the switch, once the value is
      // known to be a string that get() can read.
      case T::B64: ok = v.is_string(); break;
      case T::Obj: ok = v.is_object(); break;
      case T::List: ok = v.is_array(); break;
      case T::StrList:
        ok = v.is_array();
        if (ok)
          for (const auto& x : v) ok = ok && x.is_string();
        break;
    }
    if (!ok) return Err(where + "." + f->key + " has the wrong type");
    if (f->type == T::B64 && !validBase64(v.get<std::string>()))
      return Err(where + "." + f->key + " is not valid base64");
  }
  return Ok();
}

Status readEntries(const Json& root, const char* listKey, const char* itemKey,
                   const FieldType* fb, const FieldType* fe, std::vector<NamedEntry>& out,
                   std::string_view origin) {
  // A list that is absent or null adds nothing and is no error.
  auto it = root.find(listKey);
  if (it == root.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Err(std::string(listKey) + " is not a list");
  std::set<std::string> names;
  for (const auto& item : *it) {
    if (item.is_null()) continue;
    if (!item.is_object()) return Err(std::string(listKey) + " holds an entry that is not a map");
    NamedEntry e;
    // An entry without a name gets the name "", so two such entries in one list count as
    // duplicates.
    if (auto n = item.find("name"); n != item.end() && !n->is_null()) {
      if (!n->is_string()) return Err(std::string(listKey) + ".name has the wrong type");
      e.name = n->get<std::string>();
    }
    // An entry without its inner map is kept with an empty one, so its name can still be found.
    e.value = Json::object();
    if (auto v = item.find(itemKey); v != item.end() && !v->is_null()) {
      if (!v->is_object())
        return Err(std::string(listKey) + "." + itemKey + " is not a map");
      e.value = *v;
    }
    TW_TRY(checkFields(e.value, fb, fe, std::string(listKey) + "." + itemKey));
    // A repeated name is an error only within one file; between files mergeEntries() lets the
    // first one stand.
    if (!names.insert(e.name).second)
      return Err("duplicate name " + quote(e.name) + " in " + listKey);
    e.origin = std::string(origin);
    out.push_back(std::move(e));
  }
  return Ok();
}

Result<Kubeconfig> parseRoot(const Json& root, std::string_view baseDir, std::string_view origin) {
  Kubeconfig cfg;
  if (root.is_null()) return cfg;
  if (!root.is_object()) return Err("the kubeconfig is not a map of settings");
  // Only the types are checked; an apiVersion or kind with an unexpected text is accepted.
  for (const char* k : {"apiVersion", "kind", "current-context"}) {
    auto it = root.find(k);
    if (it != root.end() && !it->is_null() && !it->is_string())
      return Err(std::string(k) + " has the wrong type");
  }
  TW_TRY(readEntries(root, "clusters", "cluster", std::begin(kClusterFields),
                     std::end(kClusterFields), cfg.clusters, origin));
  TW_TRY(readEntries(root, "users", "user", std::begin(kUserFields), std::end(kUserFields),
                     cfg.users, origin));
  TW_TRY(readEntries(root, "contexts", "context", std::begin(kContextFields),
                     std::end(kContextFields), cfg.contexts, origin));
  // A null leaves currentContext empty, which the merge takes as not set.
  if (auto it = root.find("current-context"); it != root.end() && it->is_string())
    cfg.currentContext = it->get<std::string>();
  if (auto it = root.find("preferences"); it != root.end() && !it->is_null()) {
    if (!it->is_object()) return Err("preferences is not a map");
    cfg.preferences = *it;
  }
  if (auto it = root.find("extensions"); it != root.end() && !it->is_null()) {
    if (!it->is_array()) return Err("extensions is not a list");
    cfg.extensions = *it;
  }
  // With no base directory, relative paths are left as written.
  if (!baseDir.empty()) {
    std::string base = absPath(std::string(baseDir));
    for (auto& c : cfg.clusters) resolveField(c.value, "certificate-authority", base);
    for (auto& u : cfg.users) {
      resolveField(u.value, "client-certificate", base);
      resolveField(u.value, "client-key", base);
      resolveField(u.value, "tokenFile", base);
      // A command found on PATH stays as it is.
      auto ex = u.value.find("exec");
      if (ex != u.value.end() && ex->is_object()) {
        auto cmd = ex->find("command");
        // A slash marks the command as a path: "./login" is resolved against the base, while
        // "login" is left for the search on PATH.
        if (cmd != ex->end() && cmd->is_string() &&
            cmd->get<std::string>().find('/') != std::string::npos)
          resolveField(*ex, "command", base);
      }
    }
  }
  return cfg;
}

// Entries are taken whole or not at all: if both sides have "dev", the one already in the list
// stays and no field of the other is added.
void mergeEntries(std::vector<NamedEntry>& into, const std::vector<NamedEntry>& from) {
  for (const auto& e : from)
    if (!findNamed(into, e.name)) into.push_back(e);
}

}  // namespace

const Json* Kubeconfig::cluster(std::string_view name) const { return findNamed(clusters, name); }
const Json* Kubeconfig::user(std::string_view name) const { return findNamed(users, name); }
const Json* Kubeconfig::context(std::string_view name) const { return findNamed(contexts, name); }

std::vector<std::string> Kubeconfig::contextNames() const {
  std::vector<std::string> out;
  out.reserve(contexts.size());
  for (const auto& c : contexts) out.push_back(c.name);
  return out;
}

// Splits the value at colons and drops empty and repeated parts, keeping the order, which later
// decides which file wins: "a::b:a" gives a, b.
std::vector<std::string> kubeconfigPaths(const char* env) {
  std::vector<std::string> out;
  if (env && *env) {
    std::set<std::string> seen;
    std::string_view s(env);
    size_t i = 0;
    // i ends at size + 1 after the last part, so the loop stops. With "<" instead, only an empty
    // last part would be left out, and that is skipped anyway.
    while (i <= s.size()) {
      size_t j = s.find(':', i);
      if (j == std::string_view::npos) j = s.size();
      std::string p(s.substr(i, j - i));
      i = j + 1;
      if (p.empty() || !seen.insert(p).second) continue;
      out.push_back(std::move(p));
    }
  }
  // The default path serves an unset or empty variable, and also one that holds nothing but
  // colons.
  if (out.empty()) out.push_back(joinPath(joinPath(homeDir(), ".kube"), "config"));
  return out;
}

Result<Kubeconfig> parseKubeconfig(std::string_view text, std::string_view baseDir,
                                   std::string_view origin) {
  // YAML or JSON; an empty file is an empty kubeconfig.
  auto docs = parseDocuments(text);
  if (!docs) return docs.error();
  if (docs->empty()) return Kubeconfig{};
  // Only the first document of the text is used.
  return parseRoot(docs->front(), baseDir, origin);
}

Result<Kubeconfig> loadKubeconfigFile(const std::string& path) {
  TW_ASSIGN(std::string text, readFile(path));
  // The file's directory becomes the base for its relative paths, and the path is noted in each
  // entry as its origin.
  return parseKubeconfig(text, dirName(path), path);
}

// Earlier paths win. If none of the files exists, the result is an empty config and not an error.
Result<Kubeconfig> loadKubeconfigs(const std::vector<std::string>& paths) {
  Kubeconfig merged;
  bool prefsSet = false;
  for (const auto& p : paths) {
    struct stat st;
    // Only a missing file is skipped; after another stat failure the load is still tried, and its
    // error is reported with the path.
    if (::stat(p.c_str(), &st) != 0 && errno == ENOENT) continue;
    auto loaded = loadKubeconfigFile(p);
    if (!loaded) return wrap("error loading config file " + quote(p), loaded.error());
    const Kubeconfig& one = *loaded;
    mergeEntries(merged.clusters, one.clusters);
    mergeEntries(merged.users, one.users);
    mergeEntries(merged.contexts, one.contexts);
    if (merged.currentContext.empty()) merged.currentContext = one.currentContext;
    // Preferences come whole from the first file that has some; they are not combined key by key.
    if (!prefsSet && !one.preferences.empty()) {
      merged.preferences = one.preferences;
      prefsSet = true;
    }
    if (merged.extensions.empty() && !one.extensions.empty()) merged.extensions = one.extensions;
  }
  return merged;
}

// Writes the entries as they are held, so paths resolved while loading come out resolved, and
// tokens and keys stand in the text in full. The origin of an entry is not written, nor are
// top-level keys that parseRoot() does not keep.
std::string writeKubeconfig(const Kubeconfig& cfg) {
  auto list = [](const std::vector<NamedEntry>& v, const char* itemKey) {
    Json a = Json::array();
    for (const auto& e : v) {
      Json item = Json::object();
      item["name"] = e.name;
      // A value that is not a map is written as an empty one, because readEntries() would refuse
      // it.
      item[itemKey] = e.value.is_object() ? e.value : Json::object();
      a.push_back(std::move(item));
    }
    return a;
  };
  Json root = Json::object();
  root["apiVersion"] = "v1";
  root["kind"] = "Config";
  root["clusters"] = list(cfg.clusters, "cluster");
  root["users"] = list(cfg.users, "user");
  root["contexts"] = list(cfg.contexts, "context");
  root["current-context"] = cfg.currentContext;
  root["preferences"] = cfg.preferences.is_object() ? cfg.preferences : Json::object();
  // Unlike preferences, which are written even when empty, extensions appear only when there are
  // some.
  if (cfg.extensions.is_array() && !cfg.extensions.empty()) root["extensions"] = cfg.extensions;
  return toYaml(root);
}

}  // namespace tw::kube
