/*
 * Sorts command-line arguments into links and existing regular files, builds the per-user data
 * folder's path from the environment, and looks for a GPU render node by file name. No state is
 * kept, and an item that cannot be found is left out or answered with false, not reported as an
 * error.
 */
#include "platform/shell/shell.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/base/files.h"

namespace tw {

namespace {

// Only s is lowered, so prefix must be passed in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

LaunchItems launchItems(const std::vector<std::string>& args, const std::string& cwd) {
  LaunchItems out;
  for (const auto& a : args) {
    if (startsWithNoCase(a, "tarnwick:")) {
      out.links.push_back(a);
      continue;
    }
    // The size test keeps the subtraction from wrapping and drops a bare ".tarnwick" (9
    // characters).
    if (a.size() <= 9 || a.compare(a.size() - 9, 9, ".tarnwick") != 0) continue;
    std::filesystem::path p(a);
    // Relative paths name files in the folder of the process that was started.
    if (p.is_relative()) p = std::filesystem::path(cwd) / p;
    p = p.lexically_normal();
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.files.push_back(p.string());
  }
  return out;
}

std::string userDataDir() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  std::string base = (x && x[0] == '/') ? std::string(x) : joinPath(homeDir(), ".config");
  return joinPath(base, "Tarnwick");
}

bool hasRenderNode(const std::string& driDir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(driDir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
  return false;
}

}  // namespace tw
