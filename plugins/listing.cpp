// The plugins on this machine: installed copies and development folders, their
// switches and settings, and the delivery of a plugin's script to the page.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/base/files.h"
#include "plugins/internal/pluginindex/pluginindex.h"
#include "plugins/plugins.h"
#include "plugins/plugins_internal.h"

namespace tw {

namespace {

constexpr size_t kMaxScript = 33554432;   // 32 MiB
constexpr size_t kMaxSettings = 262144;   // 256 KiB

std::string lowerText(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which a plain char may hold for
  // bytes above 127.
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Optional texts are left out when empty. Version is written even when empty, as it is for a
// plugin whose manifest could not be read.
void to_json(OrderedJson& j, const Plugin& p) {
  Record r;
  r.add("id", p.id).add("name", p.name).add("version", p.version);
  r.addIf(!p.description.empty(), "description", p.description);
  r.addIf(!p.author.empty(), "author", p.author);
  r.addIf(!p.homepage.empty(), "homepage", p.homepage);
  r.add("source", p.source).add("path", p.path);
  r.addIf(!p.origin.empty(), "origin", p.origin);
  r.addIf(!p.installedAt.empty(), "installedAt", p.installedAt);
  r.addIf(!p.engine.empty(), "engine", p.engine);
  r.add("enabled", p.enabled);
  r.addIf(!p.error.empty(), "error", p.error);
  j = r.json();
}

Result<pluginindex::Manifest> readPluginManifest(const std::string& folder) {
  auto bytes = readFile(joinPath(folder, "package.json"));
  // Any failure to read the file gets this one message; errors from parsing pass through with
  // their own text.
  if (!bytes) return Err("no package.json in the folder");
  return pluginindex::ParseManifest(*bytes);
}

std::string Plugins::pluginsDir() const { return joinPath(clusters_.dir(), "plugins"); }

// Without a shell the version is "0.0.0", which still reads as a version, so a plugin made for
// ">=1.0.0" is then marked as not fitting.
std::string Plugins::appVersion() const { return shell_ ? shell_->appVersion() : "0.0.0"; }

// Returns a copy, because the lock ends with this call. An unknown id gives default preferences
// and adds no entry.
PluginPrefs Plugins::prefs(const std::string& id) {
  auto g = clusters_.lock();
  auto& all = clusters_.store(g).plugins;
  auto it = all.find(id);
  return it == all.end() ? PluginPrefs{} : it->second;
}

// Reads, changes and saves under one lock, so two updates cannot overwrite each other's fields.
// The change works on a copy, and an id seen for the first time starts from the defaults.
Status Plugins::updatePrefs(const std::string& id, const std::function<void(PluginPrefs&)>& change) {
  auto g = clusters_.lock();
  auto& all = clusters_.store(g).plugins;
  PluginPrefs p;
  if (auto it = all.find(id); it != all.end()) p = it->second;
  change(p);
  all[id] = std::move(p);
  return clusters_.save(g);
}

std::vector<std::string> Plugins::devDirs() {
  auto g = clusters_.lock();
  return clusters_.store(g).pluginDevDirs;
}

// Does not fail: what is wrong goes into p.error, so a broken folder still shows up in the list
// with its reason.
Plugin Plugins::read(const std::string& folder, const std::string& source) {
  Plugin p;
  // The folder name stands in until the manifest has been read, so a plugin with a broken manifest
  // still has an id.
  p.id = p.name = baseName(folder);
  p.source = source;
  p.path = folder;
  auto m = readPluginManifest(folder);
  if (!m) {
    p.error = m.error().text();
  } else {
    p.id = m->name;
    p.name = m->DisplayName();
    p.version = m->version;
    p.description = m->description;
    p.author = m->AuthorName();
    p.homepage = m->homepage;
    p.engine = m->engine();
    std::string version = appVersion();
    // A missing script is reported before an unsuitable engine range, and a plugin that names no
    // range is not tested against one.
    if (!fileExists(joinPath(folder, m->Main())))
      p.error = m->Main() + " is missing: build the plugin first";
    else if (!p.engine.empty() && !pluginindex::Satisfies(version, p.engine))
      p.error = "Made for Tarnwick " + p.engine + "; this is " + version;
  }
  // The marker is optional: if it is absent or does not parse to an object, origin and installedAt
  // stay empty.
  if (auto text = readFile(joinPath(folder, kMarkerFile))) {
    if (auto j = parseJson(*text); j && j->is_object()) {
      // Decoded whole or not at all: a member of another type leaves both empty.
      std::string origin, at;
      bool ok = true;
      for (auto [key, out] : {std::pair{"origin", &origin}, std::pair{"installedAt", &at}}) {
        auto it = j->find(key);
        if (it == j->end() || it->is_null()) continue;
        if (!it->is_string()) ok = false;
        else *out = it->get<std::string>();
      }
      if (ok) {
        p.origin = origin;
        p.installedAt = at;
      }
    }
  }
  // Must follow the manifest, which may replace the id; earlier, the switch would be looked up
  // under the folder name.
  p.enabled = prefs(p.id).enabled;
  return p;
}

Result<std::vector<Plugin>> Plugins::List(const CallContext&) {
  std::vector<Plugin> dev;
  std::set<std::string> devIds;
  for (const auto& dir : devDirs()) {
    Plugin p = read(dir, "dev");
    // The first folder with an id keeps it. Later ones stay in the list, with this error in place
    // of any they had.
    if (!devIds.insert(p.id).second) p.error = "Another folder has a plugin with this name";
    dev.push_back(std::move(p));
  }
  std::vector<Plugin> installed;
  std::string root = pluginsDir();
  // A plugins folder that cannot be opened means nothing is installed, not a failure.
  if (DIR* d = ::opendir(root.c_str())) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      // Drops "." and ".." together with hidden entries.
      if (e->d_name[0] == '.') continue;
      // The entry itself, never a link's target: a link is no plugin.
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& n : names) {
      Plugin p = read(joinPath(root, n), "installed");
      // Both copies are listed, and only the installed one gets the error.
      if (devIds.count(p.id)) p.error = "A plugin in development with this name replaces it";
      installed.push_back(std::move(p));
    }
  }
  // Sorted by display name without regard to case; equal names keep the order the directory gave.
  // Development plugins stay in front, in their configured order.
  std::stable_sort(installed.begin(), installed.end(),
                   [](const Plugin& a, const Plugin& b) { return lowerText(a.name) < lowerText(b.name); });
  for (auto& p : installed) dev.push_back(std::move(p));
  return dev;
}

Result<Plugin> Plugins::find(const std::string& id) {
  // Builds the whole list anew, so the result carries the errors about duplicate names. The first
  // match wins, which puts a development folder before an installed copy.
  TW_ASSIGN(auto all, List(CallContext::background()));
  for (auto& p : all)
    if (p.id == id) return std::move(p);
  return Err("no plugin " + id);
}

Result<std::string> Plugins::Source(const CallContext&, const std::string& id) {
  TW_ASSIGN(Plugin p, find(id));
  // Being turned off is reported before any error of the plugin.
  if (!p.enabled) return Err(p.name + " is turned off");
  if (!p.error.empty()) return Err(p.error);
  // The script's path is not kept in the Plugin, so the manifest is read again, and its path
  // checks apply to this reading too.
  TW_ASSIGN(auto m, readPluginManifest(p.path));
  std::string path = joinPath(p.path, m.Main());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err("open " + path + ": " + lowerText(std::strerror(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    // Asks for at most one byte beyond the limit: a script of exactly 33554432 bytes passes, and
    // one more byte proves it too large without reading the rest. The request cannot reach zero,
    // which would look like the end of the file, because the loop stops once the limit is
    // exceeded.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxScript + 1 - out.size()));
    // A signal interrupted the read before any data came, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Err("read " + path + ": " + lowerText(std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
    if (out.size() > kMaxScript) break;
  }
  ::close(fd);
  if (out.size() > kMaxScript) return Err(m.Main() + " is larger than 32 MB");
  return out;
}

Status Plugins::SetEnabled(const CallContext&, const std::string& id, bool on) {
  // Looked up first, so an unknown id leaves no preferences behind. A plugin with an error can
  // still be switched.
  TW_TRY(find(id));
  TW_TRY(updatePrefs(id, [on](PluginPrefs& p) { p.enabled = on; }));
  changed("");
  return Ok();
}

Result<Json> Plugins::Settings(const CallContext&, const std::string& id) {
  Json s = prefs(id).settings;
  // Callers get an object whatever was stored, also for an id without preferences.
  if (!s.is_object()) s = Json::object();
  return s;
}

Status Plugins::SaveSettings(const CallContext&, const std::string& id, const Json& settings) {
  if (!settings.is_object()) return Err("the settings must be an object");
  // Measured on the JSON text, not on the values in memory; exactly 262144 bytes still pass.
  if (dump(settings).size() > kMaxSettings) return Err("the settings are larger than 256 KB");
  // Replaces the settings as a whole without merging, while the enabled switch keeps its stored
  // value.
  return updatePrefs(id, [&](PluginPrefs& p) { p.settings = settings; });
}

}  // namespace tw
