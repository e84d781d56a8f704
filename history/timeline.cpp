#include "history/timeline.h"

#include "platform/base/files.h"

namespace tw {

Status Timeline::init(const std::string& dataDir) {
  std::lock_guard g(mu_);
  if (dataDir.empty()) return Ok();
  dir_ = joinPath(dataDir, "timeline");
  return makeDirs(dir_, DirMode::Private);
}

std::string Timeline::dir() const {
  std::lock_guard g(mu_);
  return dir_;
}

}  // namespace tw
