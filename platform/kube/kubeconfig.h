// Kubeconfig files: reading, merging as kubectl does, and writing.
//
// Entries keep the file's own field names ("server", "certificate-authority-data",
// "token", "exec", ...) as JSON, so nothing we do not know of is lost, and relative
// paths inside them are resolved against the folder of the file that holds them.
//
//   auto paths = kubeconfigPaths(getenv("KUBECONFIG"));   // split, deduplicated
//   TW_ASSIGN(auto cfg, loadKubeconfigs(paths));         // first file wins per name
//   const Json* ctx = cfg.context(cfg.currentContext);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.h"
#include "platform/base/result.h"

namespace tw::kube {

struct NamedEntry {
  std::string name;
  Json value;          // the "cluster", "user" or "context" object (never null: {} at least)
  std::string origin;  // the file it came from ("" when built in memory)
};

struct Kubeconfig {
  std::vector<NamedEntry> clusters;
  std::vector<NamedEntry> users;
  std::vector<NamedEntry> contexts;
  std::string currentContext;
  Json preferences = Json::object();
  Json extensions = Json::array();

  const Json* cluster(std::string_view name) const;
  const Json* user(std::string_view name) const;
  const Json* context(std::string_view name) const;
  std::vector<std::string> contextNames() const;  // in file order
};

// The KUBECONFIG list: split on ":", empty entries dropped, duplicates kept once;
// unset or empty gives ~/.kube/config.
std::vector<std::string> kubeconfigPaths(const char* kubeconfigEnv);

// One file's text (YAML or JSON); relative paths are resolved against baseDir.
Result<Kubeconfig> parseKubeconfig(std::string_view text, std::string_view baseDir = "",
                                   std::string_view origin = "");
// One file; a missing file is an error here. Errors carry no "error loading" prefix
// (the caller names the file).
Result<Kubeconfig> loadKubeconfigFile(const std::string& path);
// A chain of files merged as kubectl merges them: missing files are skipped, a file
// that does not parse is an error, the first file to name a cluster, user or context
// wins the whole entry, current-context comes from the first file that sets it.
Result<Kubeconfig> loadKubeconfigs(const std::vector<std::string>& paths);

// YAML text that kubectl reads back exactly (strings that look like other types are
// quoted; *-data fields stay base64 text).
std::string writeKubeconfig(const Kubeconfig& cfg);

}  // namespace tw::kube
