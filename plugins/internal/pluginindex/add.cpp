// The publisher's side of the index: reading a packed plugin and adding it. It refuses
// what the application's installer would refuse, so an index never names an archive
// that no copy of the application can install.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>

#include "plugins/internal/pluginindex/pluginindex.h"

namespace tw::pluginindex {

namespace {

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;

Error readError(archive* a) {
  const char* msg = archive_error_string(a);
  return Error(std::string("could not read the archive: ") + (msg ? msg : "unknown error"));
}

// The installer refuses these names, so the publisher does too.
Status checkName(std::string_view name) {
  if (name.find('\\') != std::string_view::npos)
    return Error("the archive has a file name with a backslash: " + std::string(name));
  bool outside = !name.empty() && name.front() == '/';
  for (size_t start = 0; !outside;) {
    size_t slash = name.find('/', start);
    if (name.substr(start, slash == std::string_view::npos ? name.npos : slash - start) == "..") outside = true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (outside) return Error("the archive has a file outside its folder: " + std::string(name));
  return Ok();
}

bool isPNG(std::string_view bytes) {
  static constexpr std::string_view sig("\x89PNG\r\n\x1a\n", 8);
  return bytes.size() >= 8 && bytes.substr(0, 8) == sig;
}

std::string safeFolder(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '/', '+');
  return s;
}

}  // namespace

Result<std::map<std::string, std::string>> ReadArchive(std::string_view tgz) {
  if (tgz.size() < 2 || tgz[0] != '\x1f' || tgz[1] != '\x8b') return Err("not a .tgz archive");
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_memory(a.get(), tgz.data(), tgz.size()) != ARCHIVE_OK) return Err("not a .tgz archive");
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return Err("not a .tgz archive");
  std::map<std::string, std::string> files;
  uint64_t total = 0;
  size_t entries = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return readError(a.get());
    if (++entries > kMaxArchiveEntries) return Err("the archive unpacks to too much");
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    TW_TRY(checkName(name));
    if (archive_entry_hardlink(e) || archive_entry_filetype(e) != AE_IFREG) continue;
    int64_t size = archive_entry_size_is_set(e) ? std::max<int64_t>(archive_entry_size(e), 0) : 0;
    total += uint64_t(size);
    if (total > kMaxUnpacked) return Err("the archive unpacks to too much");
    std::string data;
    data.resize(size_t(size));
    size_t got = 0;
    while (got < data.size()) {
      la_ssize_t n = archive_read_data(a.get(), data.data() + got, data.size() - got);
      if (n < 0) return readError(a.get());
      if (n == 0) break;
      got += size_t(n);
    }
    data.resize(got);
    std::string path = cleanPath("/" + name).substr(1);
    if (path.empty()) continue;
    files[path] = std::move(data);
  }
  if (files.count("package.json") || files.empty()) return files;
  std::string top;
  for (const auto& [path, _] : files) {
    std::string first = path.substr(0, path.find('/'));
    if (top.empty()) top = first;
    else if (first != top) return files;
  }
  std::map<std::string, std::string> inner;
  std::string prefix = top + "/";
  for (auto& [path, data] : files) {
    if (path.compare(0, prefix.size(), prefix) == 0) inner[path.substr(prefix.size())] = std::move(data);
    else inner[path] = std::move(data);
  }
  return inner;
}

Result<Published> Index::Add(std::string_view archive, SysTime now) {
  if (archive.size() > kMaxArchive)
    return Err("the archive is larger than " + std::to_string(kMaxArchive / (1 << 20)) +
               " MB, more than Tarnwick downloads");
  TW_ASSIGN(auto files, ReadArchive(archive));
  auto pkg = files.find("package.json");
  if (pkg == files.end()) return Err("the archive has no package.json");
  TW_ASSIGN(Manifest m, ParseManifest(pkg->second));
  if (!Valid(m.version)) return Err(quote(m.version) + " is not a version such as 1.2.3");
  std::string engine = m.engine();
  if (engine.empty())
    return Err("package.json needs engines.tarnwick, the Tarnwick versions the plugin works with, such as " +
               quote(">=0.8.0"));
  if (!files.count(cleanPath(m.Main()))) return Err("the archive has no " + m.Main() + ": build the plugin before packing it");

  std::string safe = safeFolder(m.name);
  std::string published = formatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(now));
  Version record;
  record.version = m.version;
  record.engine = engine;
  record.archive = safe + "/" + safe + "-" + m.version + ".tgz";
  record.sha256 = sha256Hex(archive);
  record.size = int64_t(archive.size());
  record.published = published;

  auto it = std::find_if(plugins.begin(), plugins.end(), [&](const Entry& e) { return e.id == m.name; });
  if (it == plugins.end()) {
    plugins.emplace_back();
    plugins.back().id = m.name;
    it = plugins.end() - 1;
  }
  Entry& entry = *it;
  if (const Version* had = entry.Get(m.version)) {
    if (had->sha256 != record.sha256)
      return Err(m.name + " " + m.version + " is already published, with another archive: publish a new version");
    record = *had;
  } else {
    entry.versions.push_back(record);
  }
  std::stable_sort(entry.versions.begin(), entry.versions.end(),
                   [](const Version& a, const Version& b) { return Compare(a.version, b.version) > 0; });

  Published out;
  out.files[record.archive] = std::string(archive);
  if (entry.versions.front().version == record.version) {
    entry.name = m.DisplayName();
    entry.description = m.description;
    entry.author = m.AuthorName();
    entry.homepage = m.homepage;
    entry.license = m.license;
    entry.keywords.clear();
    for (const auto& k : m.keywords)
      if (k != "tarnwick-plugin") entry.keywords.push_back(k);
    entry.features = m.tarnwick.features;
    entry.icon.clear();
    entry.readme.clear();
    for (const char* readme : {"README.md", "readme.md", "Readme.md"}) {
      if (auto r = files.find(readme); r != files.end()) {
        entry.readme = safe + "/README.md";
        out.files[entry.readme] = r->second;
        break;
      }
    }
    if (!m.tarnwick.icon.empty()) {
      auto icon = files.find(cleanPath(m.tarnwick.icon));
      if (icon == files.end()) return Err("the archive has no " + m.tarnwick.icon + ", the icon");
      if (!isPNG(icon->second)) return Err("the icon must be a PNG");
      entry.icon = safe + "/icon.png";
      out.files[entry.icon] = icon->second;
    }
  }
  out.entry = entry;
  out.version = record;
  std::stable_sort(plugins.begin(), plugins.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  schema = kIndexSchema;
  updated = published;
  return out;
}

}  // namespace tw::pluginindex
