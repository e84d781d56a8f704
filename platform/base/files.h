// Whole-file writes that never leave a half-written file, and private folders.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace tw {

enum class FileMode { Private = 0600, Public = 0644 };
enum class DirMode { Private = 0700, Public = 0755 };

// Writes `data` to path + ".tmp" created with exactly the mode (set at creation and
// independent of the umask), fsyncs it, renames it over `path` and fsyncs the folder. On any failure the old file stays as it was and the temporary is removed.
Status writeFileAtomic(const std::string& path, std::string_view data,
                       FileMode mode = FileMode::Private);

// Creates the folder and missing parents with the mode (existing folders are left as
// they are).
Status makeDirs(const std::string& path, DirMode mode = DirMode::Private);

Result<std::string> readFile(const std::string& path);
// Reads at most maxBytes; a larger file is an error "… is larger than N bytes".
Result<std::string> readFileLimited(const std::string& path, size_t maxBytes);

bool fileExists(const std::string& path);
std::string joinPath(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
// Home folder from $HOME, else the password database.
std::string homeDir();

}  // namespace tw
