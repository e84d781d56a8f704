/*
 * Compresses bytes to gzip and unpacks them again with zlib, holding input and output wholly in
 * memory. Compression is one call into a buffer sized up front, while decompression loops over a
 * fixed buffer because the output size is unknown and capped by the caller.
 */
#include <zlib.h>

#include <cstring>

#include "platform/base/encoding.h"

namespace tw {

std::string gzipCompress(std::string_view data) {
  z_stream zs{};
  // 15 + 16: gzip wrapper.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  // deflateBound depends on the settings given to deflateInit2, so it comes after it; the room
  // lets one Z_FINISH call write everything.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Result<std::string> gunzip(std::string_view data, size_t maxOut) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Err("gzip: could not start decompression");
  std::string out;
  char buf[64 * 1024];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      if (rc == Z_BUF_ERROR) return Err("gzip: unexpected end of data");
      return Err(std::string("gzip: invalid data") + (zs.msg ? std::string(": ") + zs.msg : ""));
    }
    size_t got = sizeof buf - zs.avail_out;
    // Checked before the append, so out never grows past maxOut; exactly maxOut bytes still pass.
    if (out.size() + got > maxOut) {
      inflateEnd(&zs);
      return Err("gzip: decompressed data is larger than " + std::to_string(maxOut) + " bytes");
    }
    out.append(buf, got);
    if (rc == Z_STREAM_END) {
      // Concatenated members are one stream, as gzip itself reads them.
      if (zs.avail_in == 0) break;
      if (inflateReset(&zs) != Z_OK) break;
      continue;
    }
    // Input is used up and nothing came out, yet no end marker was seen: the data is cut short.
    if (zs.avail_in == 0 && got == 0) {
      inflateEnd(&zs);
      return Err("gzip: unexpected end of data");
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace tw
