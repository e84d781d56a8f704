// Recursive folder watching on inotify, shared by the shells: one watch per folder,
// new folders added as they appear, ignored names never watched, changes reported
// after a quiet period, an overflow of the kernel's queue reported as one change.
#pragma once

#include <memory>
#include <string>

#include "platform/shell/shell.h"

namespace tw {

Result<std::unique_ptr<FolderWatcher>> watchFolderInotify(const std::string& path,
                                                          const FolderWatchOptions& o);

}  // namespace tw
