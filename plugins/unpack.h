// Unpacking plugin archives into a staging folder: gzip-compressed tar read as a
// stream, zip read into memory. Only regular files and folders are written (files 0644,
// folders 0755, whatever the archive says); links, devices, pipes and sockets are
// skipped; sizes are checked against the declared ones before each file is written.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace tw::unpack {

inline constexpr uint64_t kMaxUnpacked = 314572800;  // 300 MiB of regular files
inline constexpr size_t kMaxZipInput = 104857601;    // 100 MiB and one byte
inline constexpr size_t kMaxEntries = 50000;

// An open file read from its current offset, or bytes in memory.
struct Input {
  int fd = -1;
  std::string_view bytes;
};

// The path an entry is written to, "" for an entry to skip, or the refusal of a name
// that leaves the destination.
Result<std::string> safeJoin(const std::string& dest, std::string_view name);

Status untarPlugin(const Input& in, const std::string& dest);
Status unzipPlugin(const Input& in, const std::string& dest);

}  // namespace tw::unpack
