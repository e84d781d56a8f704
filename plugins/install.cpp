// Installing plugins from archives (a chosen file, an https address, the registry),
// removing them, and the downloader the registry client shares.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "platform/http/http.h"
#include "plugins/plugins.h"
#include "plugins/plugins_internal.h"
#include "plugins/unpack.h"

namespace tw {

namespace {

// Inclusive: a body of exactly this size passes, one byte more is refused.
constexpr size_t kMaxDownload = 104857600;  // 100 MiB
// Counts redirects, not requests: the loop in fetch() runs for hops 0 to 10, so up to 11 requests
// are made.
constexpr int kMaxRedirects = 10;

std::string lowerText(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which a plain char can hold.
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Lower case so that the text reads on after a colon, as in "open x: no such file or directory".
std::string errnoText(int e) { return lowerText(std::strerror(e)); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%" with two hex digits, so "p%2Ezip" becomes "p.zip" (2 * 16 + 14 = 46, the dot). An
// incomplete or invalid escape is kept as written, and "+" stays a plus. The result serves to
// recognise the kind of archive; requests use the undecoded target.
std::string unescapePath(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// An address split for a request: the server, the request target as the user wrote it
// (path and query; the fragment dropped) and the decoded path.
struct Address {
  http::Url url;
  std::string target;
  std::string path;
  std::string host;  // as written, with the port when one is given
};

bool loopbackHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1"; }

// https, or plain http to this machine when loopbackHttp (a registry on this machine).
Result<Address> parseAddress(std::string_view text, bool loopbackHttp = false) {
  auto refuse = [] { return Err("the address must start with https://"); };
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return refuse();
  std::string scheme = lowerText(text.substr(0, colon));
  if (scheme != "https" && !(loopbackHttp && scheme == "http")) return refuse();
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return refuse();
  rest.remove_prefix(2);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Only the scheme and the authority are parsed as a URL; the rest is kept as text, so its
  // escapes reach the server unchanged.
  auto url = http::Url::parse(scheme + "://" + std::string(authority));
  if (!url || url->host.empty()) return refuse();
  if (scheme == "http" && !loopbackHost(url->host)) return refuse();
  Address a;
  a.url = *url;
  // A user name or password written before the host is not passed on with the request's URL.
  a.url.userinfo.clear();
  a.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  a.path = unescapePath(tail.substr(0, tail.find('?')));
  a.host = url->port ? url->host + ":" + std::to_string(url->port) : url->host;
  return a;
}

// A redirect's Location against the address it came from.
std::string resolve(const Address& from, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  std::string base = from.url.scheme + "://" + from.url.hostPort();
  // Tested before the single slash, which would match too: "//other/p.tgz" names another host and
  // takes over only the scheme.
  if (location.rfind("//", 0) == 0) return from.url.scheme + ":" + location;
  if (!location.empty() && location.front() == '/') return base + location;
  // A relative location replaces the last part of the path: from "/a/b.tgz?v=1", "c.tgz" leads to
  // "/a/c.tgz". The query goes first because it may contain slashes of its own.
  std::string dir = from.target.substr(0, from.target.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return base + dir + location;
}

Error errnoErr(const std::string& what, int e) { return Error(what + ": " + errnoText(e)); }

// Removes a folder with its content when the installation ends, whatever the outcome.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    // With an error code remove_all reports failure instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Finds the folder holding package.json: the top of the archive, or a single folder in it, such as
// the "package/" that npm pack makes. With anything beside that folder the choice would be
// unclear, so it is refused.
Result<std::string> pluginRoot(const std::string& staging) {
  if (fileExists(joinPath(staging, "package.json"))) return staging;
  DIR* d = ::opendir(staging.c_str());
  if (!d) return errnoErr("open " + staging, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  if (names.size() == 1) {
    std::string only = joinPath(staging, names[0]);
    struct stat st;
    // lstat does not follow links, so a symbolic link to a folder does not count as the plugin's
    // folder.
    if (::lstat(only.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && fileExists(joinPath(only, "package.json")))
      return only;
  }
  return Err("the archive has no package.json");
}

// True for a dangling link as well, since that also occupies the name and has to be moved aside.
bool isEntry(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errnoErr("rename " + from + " " + to, errno);
  return Ok();
}

}  // namespace

Result<std::string> Plugins::download(const CallContext& ctx, const std::string& address) {
  return fetch(ctx, address, false);
}

// Follows redirects by hand so that each target passes the scheme check before it is requested.
Result<std::string> Plugins::fetch(const CallContext& ctx, const std::string& address, bool loopbackHttp) {
  TW_ASSIGN(Address at, parseAddress(address, loopbackHttp));
  if (!client_) return Err(clientError_);
  // One limit of 60 seconds for the whole chain of redirects, not for each request.
  auto call = ctx.withTimeout(std::chrono::seconds(60));
  for (int hop = 0; hop <= kMaxRedirects; hop++) {
    http::Request req;
    req.url = at.url;
    req.path = at.target;
    req.headers = {{"User-Agent", "Tarnwick/" + appVersion()}};
    std::string body;
    bool tooLarge = false;
    auto resp = client_->stream(call, req, [&](std::string_view data) {
      // Checked before appending, so body stays within the limit whatever length the server
      // announces; returning false stops the stream.
      if (body.size() + data.size() > kMaxDownload) {
        tooLarge = true;
        return false;
      }
      body.append(data);
      return true;
    });
    // Comes before the check of resp, so that a stream stopped for its size gives this message
    // whatever the stream itself returned.
    if (tooLarge) return Err("larger than 100 MB");
    if (!resp) return resp.error();
    int status = resp->status;
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      // A redirect without a Location falls through and is reported as an ordinary answer with its
      // status.
      if (auto loc = resp->header("Location"); loc && !loc->empty()) {
        std::string next = resolve(at, *loc);
        // A download stays on https; plain http only within the same server on this
        // machine.
        auto nextAt = parseAddress(next, loopbackHttp);
        // From https only https is allowed. From http, which parseAddress accepts only with
        // loopbackHttp and a loopback host, the next address must be https or have the same host
        // and port.
        bool allowed = nextAt && (nextAt->url.scheme == "https" ||
                                  (at.url.scheme == "http" && nextAt->url.hostPort() == at.url.hostPort()));
        if (!allowed) return Err("refusing the redirect of " + at.host + " to " + quote(next) + ": it is not https");
        at = std::move(*nextAt);
        continue;
      }
    }
    // Names the address the caller gave, while the message for other statuses names the server
    // that answered, which may differ after a redirect.
    if (status == 404) return Err("not found: " + address);
    if (status == 200) return body;
    return Err(at.host + " answered " + std::to_string(status) + (resp->reason.empty() ? "" : " " + resp->reason));
  }
  return Err("stopped after " + std::to_string(kMaxRedirects) + " redirects");
}

// Unpacks and checks everything in a staging folder and only then swaps it in by renaming, so a
// refused archive leaves an installed copy untouched. The archive comes as an open descriptor or
// as bytes; the caller keeps the descriptor. name only decides between zip and tar, and an empty
// expected accepts any package name.
Result<Plugin> Plugins::install(const Archive& archive, const std::string& name, const std::string& origin,
                                const std::string& expected) {
  std::string root = pluginsDir();
  TW_TRY(makeDirs(root, DirMode::Public));
  // Placed inside the plugins folder because rename does not work across file systems.
  std::string staging = joinPath(root, ".staging-" + randomHex(8));
  if (::mkdir(staging.c_str(), 0755) != 0) return errnoErr("mkdir " + staging, errno);
  RemoveOnExit cleanup{staging};

  unpack::Input in{archive.fd, archive.bytes};
  std::string lowerName = lowerText(name);
  // Anything not named ".zip", in either case, is treated as a tar.
  bool zip = lowerName.size() >= 4 && lowerName.compare(lowerName.size() - 4, 4, ".zip") == 0;
  TW_TRY(zip ? unpack::unzipPlugin(in, staging) : unpack::untarPlugin(in, staging));
  TW_ASSIGN(std::string pkg, pluginRoot(staging));
  TW_ASSIGN(auto m, readPluginManifest(pkg));
  if (!fileExists(joinPath(pkg, m.Main())))
    return Err("the archive has no " + m.Main() + ": it holds the plugin's source, not its build");
  if (!m.IsPlugin())
    return Err("this package is not a Tarnwick plugin: its package.json has neither engines.tarnwick nor tarnwick");
  if (!expected.empty() && m.name != expected) return Err("the archive holds " + m.name + ", not " + expected);
  std::string version = appVersion();
  if (!m.engine().empty() && !pluginindex::Satisfies(version, m.engine()))
    return Err(m.DisplayName() + " is made for Tarnwick " + m.engine() + "; this is " + version);

  auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  Record marker;
  marker.add("origin", origin).add("installedAt", formatRFC3339(SysTime(now)));
  // Written before the move, so the folder does not appear under its final name without its
  // marker.
  TW_TRY(writeFileAtomic(joinPath(pkg, kMarkerFile), marker.text(), FileMode::Public));

  // A scoped name must stay one folder: "@a/b" becomes "@a+b". Uninstall relies on this, as it
  // accepts only direct children of the plugins folder.
  std::string folder = m.name;
  for (auto& c : folder)
    if (c == '/') c = '+';
  std::string target = joinPath(root, folder);
  // The older copy waits under a hidden name: "<name>.old" could be another package's
  // folder, and a leftover would be listed as a plugin.
  std::string old = joinPath(root, "." + folder + ".old");
  std::error_code ec;
  // Clears what an interrupted installation may have left, since a folder cannot be renamed onto
  // one that is not empty.
  std::filesystem::remove_all(old, ec);
  bool replaced = false;
  if (isEntry(target)) {
    TW_TRY(renameFile(target, old));
    replaced = true;
  }
  Status moved = renameHook ? renameHook(pkg, target) : renameFile(pkg, target);
  if (!moved) {
    // Puts the older copy back. The result is ignored so that the caller gets the error of the
    // failed move itself.
    if (replaced) (void)renameFile(old, target);
    return moved.error();
  }
  std::filesystem::remove_all(old, ec);
  Plugin p = read(target, "installed");
  changed(p.id);
  return p;
}

Result<std::optional<Plugin>> Plugins::InstallFile(const CallContext& ctx) {
  if (!shell_) return Err(std::string(kNotSupported));
  OpenDialogOptions o;
  o.title = "Install a plugin";
  o.buttonLabel = "Install";
  o.message = "Choose a plugin's archive, as npm pack makes it.";
  o.filters = {{"Plugin archives", {"*.tgz", "*.gz", "*.zip"}}};
  o.multiple = false;
  TW_ASSIGN(auto files, shell_->openDialog(ctx, o));
  // Nothing chosen is a success without a plugin, not an error.
  if (files.empty()) return std::optional<Plugin>();
  const std::string& path = files[0];
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoErr("open " + path, errno);
  // The result is held until the descriptor is closed, so success and failure both release it.
  auto p = install(Archive{fd, {}}, path, "file:" + path, "");
  ::close(fd);
  if (!p) return p.error();
  return std::optional<Plugin>(std::move(*p));
}

Result<Plugin> Plugins::InstallURL(const CallContext& ctx, const std::string& address, const std::string& checksum) {
  // Needed here for the path, whose ending picks the kind of archive; download() parses the
  // address again for the request.
  TW_ASSIGN(Address at, parseAddress(address));
  TW_ASSIGN(std::string bytes, download(ctx, address));
  if (!checksum.empty()) {
    std::string want = trimSpace(checksum);
    if (want.rfind("sha256:", 0) == 0) want.erase(0, 7);
    // Compared before install(), so an archive that does not match is not unpacked at all.
    if (lowerText(want) != sha256Hex(bytes)) return Err("the archive does not match the checksum");
  }
  return install(Archive{-1, bytes}, at.path, address, "");
}

// A plugin in development is only unregistered and its folder stays; an installed one loses its
// folder and its stored preferences.
Status Plugins::Uninstall(const CallContext& ctx, const std::string& id) {
  TW_ASSIGN(Plugin p, find(id));
  if (p.source == "dev") return RemoveDevFolder(ctx, p.path);
  struct stat st;
  // Only a real folder directly inside the plugins folder may be deleted. lstat makes a symbolic
  // link fail this test instead of following it.
  if (dirName(p.path) != pluginsDir() || ::lstat(p.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Err("not in the plugins folder");
  std::error_code ec;
  std::filesystem::remove_all(p.path, ec);
  // Returning here keeps the stored preferences as long as the folder could not be fully removed.
  if (ec) return Err("remove " + p.path + ": " + ec.message());
  Status saved = Ok();
  {
    auto g = clusters_.lock();
    clusters_.store(g).plugins.erase(id);
    saved = clusters_.save(g);
  }
  // Sent even when saving failed, because the folder is gone by now and the page's list is out of
  // date.
  changed("");
  return saved;
}

Status Plugins::RevealFolder(const CallContext&) {
  std::string dir = pluginsDir();
  // Made first, so that there is a folder to open even before any plugin has been installed.
  TW_TRY(makeDirs(dir, DirMode::Public));
  if (!shell_) return Err(std::string(kNotSupported));
  return shell_->openFolder(dir);
}

}  // namespace tw
