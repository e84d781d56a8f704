/*
 * Checks plugin archives and writes them to a folder through libarchive. untarPlugin feeds it
 * gzip-compressed tar through Source's read callback, unzipPlugin hands it a whole zip in memory,
 * and both then run unpackEntries over the opened reader. That loop turns each name into a path
 * with safeJoin, skips what is neither a regular file nor a folder, and adds up the declared sizes
 * before writeFile copies the data out. The first error ends the run and leaves what was already
 * written in place, so clearing the folder is up to the caller.
 */
#include "plugins/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/base/files.h"

namespace tw::unpack {

namespace {

Error errnoErr(const std::string& what, int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return Error(what + ": " + s);
}

Error outside(std::string_view name) {
  return Error("the archive has a file outside its folder: " + std::string(name));
}

Error tooMuch() { return Error("the archive unpacks to too much"); }

Error readError(archive* a) {
  const char* msg = archive_error_string(a);
  return Error(std::string("could not read the archive: ") + (msg ? msg : "unknown error"));
}

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;

// Reads the input for libarchive, remembering how it starts (a gzip stream starts
// 1f 8b) so a failed open can tell "not gzip" from a damaged archive.
struct Source {
  Input in;
  size_t at = 0;
  std::string first;
  // Libarchive reads straight from this block until the next call of read, so it has to live in
  // the Source and not on the callback's stack.
  std::vector<char> buf = std::vector<char>(64 * 1024);

  // A return of 0 tells libarchive the input has ended; for bytes in memory that happens once `at`
  // reaches their size.
  static la_ssize_t read(archive* a, void* self, const void** out) {
    auto* s = static_cast<Source*>(self);
    if (s->in.fd < 0) {
      size_t n = std::min<size_t>(s->in.bytes.size() - s->at, 1 << 20);
      *out = s->in.bytes.data() + s->at;
      s->note(s->in.bytes.data() + s->at, n);
      s->at += n;
      return la_ssize_t(n);
    }
    for (;;) {
      ssize_t n = ::read(s->in.fd, s->buf.data(), s->buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        archive_set_error(a, errno, "%s", std::strerror(errno));
        return -1;
      }
      *out = s->buf.data();
      s->note(s->buf.data(), size_t(n));
      return n;
    }
  }
  // Collects across short reads: a first block of one byte leaves room for one more from the next.
  void note(const char* p, size_t n) {
    if (first.size() < 2) first.append(p, std::min(n, 2 - first.size()));
  }
  bool gzip() const { return first.size() == 2 && first[0] == '\x1f' && first[1] == '\x8b'; }
};

// Creates or truncates the file (never through a link) and writes at most `declared`
// bytes of the entry's data.
Status writeFile(archive* a, const std::string& path, int64_t declared) {
  // An archive need not list a folder before the files in it.
  TW_TRY(makeDirs(dirName(path), DirMode::Public));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errnoErr("open " + path, errno);
  Status result = Ok();
  // The mode given to open is cut by the umask and ignored for a file that already exists, so it
  // is set again here.
  if (::fchmod(fd, 0644) != 0) result = errnoErr("chmod " + path, errno);
  std::vector<char> buf(64 * 1024);
  int64_t left = declared;
  while (result && left > 0) {
    // Asking for no more than `left` caps the file at its declared size: for 100000 bytes the
    // first request is for 65536 and, if that comes back full, the second for 34464.
    la_ssize_t n = archive_read_data(a, buf.data(), std::min<size_t>(buf.size(), size_t(left)));
    if (n < 0) {
      result = readError(a);
      break;
    }
    if (n == 0) break;  // shorter than declared: written as it is
    for (la_ssize_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf.data() + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = errnoErr("write " + path, errno);
        break;
      }
      off += w;
    }
    left -= n;
  }
  // A close error counts only when nothing failed earlier, so the first cause is the one reported.
  if (::close(fd) != 0 && result) result = errnoErr("close " + path, errno);
  return result;
}

// The plain getter can give null when the name does not convert to the current locale, hence the
// UTF-8 one. With neither, "" goes to safeJoin and the entry is skipped.
const char* entryName(archive_entry* e) {
  const char* n = archive_entry_pathname(e);
  if (!n) n = archive_entry_pathname_utf8(e);
  return n ? n : "";
}

// The entries in order, each placed, counted and written; shared by both formats.
Status unpackEntries(archive* a, const std::string& dest) {
  uint64_t total = 0;
  size_t entries = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return Ok();
    if (r < ARCHIVE_WARN) return readError(a);
    // Counted before the skips below, so links and folders use up the limit too.
    if (++entries > kMaxEntries) return tooMuch();
    std::string name = entryName(e);
    // The name is checked before the type: a link with an outside name fails the whole archive,
    // although it would not be written.
    TW_ASSIGN(std::string path, safeJoin(dest, name));
    if (path.empty()) continue;
    // A hard link arrives as a regular file that names its target: skipped like a
    // symbolic link.
    if (archive_entry_hardlink(e)) continue;
    auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      TW_TRY(makeDirs(path, DirMode::Public));
      continue;
    }
    if (type != AE_IFREG) continue;
    int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    if (size < 0) size = 0;
    // Cannot wrap: total is at most kMaxUnpacked before this, and a signed 64-bit size still fits
    // on top.
    total += uint64_t(size);
    if (total > kMaxUnpacked) return tooMuch();
    TW_TRY(writeFile(a, path, size));
  }
}

}  // namespace

// Backslashes count as separators, and a ".." element is refused even where the path would stay
// inside. With dest "/d", "./a\b//c" becomes "/d/a/b/c", "./" gives "" and "a/../b" is an error.
Result<std::string> safeJoin(const std::string& dest, std::string_view name) {
  std::string n(name);
  for (auto& c : n)
    if (c == '\\') c = '/';
  if (!n.empty() && n.front() == '/') return outside(name);
  std::vector<std::string_view> parts;
  std::string_view all = n;
  for (size_t start = 0;;) {
    size_t slash = all.find('/', start);
    auto el = all.substr(start, slash == std::string_view::npos ? all.npos : slash - start);
    if (el == "..") return outside(name);
    if (!el.empty() && el != ".") parts.push_back(el);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.empty()) return std::string();
  std::string out = dest;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  if (out.compare(0, dest.size() + 1, dest + "/") != 0) return outside(name);
  return out;
}

Status untarPlugin(const Input& in, const std::string& dest) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  Source src;
  src.in = in;
  if (archive_read_open(a.get(), &src, nullptr, &Source::read, nullptr) != ARCHIVE_OK) {
    // Other first bytes mean the wrong kind of file; after gzip's own, libarchive's message
    // describes the damage.
    if (!src.gzip()) return Err("not a .tgz archive");
    return readError(a.get());
  }
  // Without the gzip filter a plain tar would read too.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return Err("not a .tgz archive");
  return unpackEntries(a.get(), dest);
}

Status unzipPlugin(const Input& in, const std::string& dest) {
  std::string held;
  std::string_view bytes = in.bytes;
  if (in.fd >= 0) {
    std::vector<char> buf(1 << 20);
    // A zip keeps its directory at the end, so the input is gathered in memory first, and what
    // lies past kMaxZipInput is cut off.
    while (held.size() < kMaxZipInput) {
      ssize_t n = ::read(in.fd, buf.data(), std::min(buf.size(), kMaxZipInput - held.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errnoErr("read the archive", errno);
      if (n == 0) break;
      held.append(buf.data(), size_t(n));
    }
    // Viewed only after the last append, since growth may move the buffer. held is declared before
    // the reader, so it is still there when the reader is freed.
    bytes = held;
  } else if (bytes.size() > kMaxZipInput) {
    bytes = bytes.substr(0, kMaxZipInput);
  }
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return Err("not a .zip archive");
  return unpackEntries(a.get(), dest);
}

}  // namespace tw::unpack
