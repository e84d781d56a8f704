// Plugins in development: folders the author registers, turned on at once and watched
// so the page reloads the plugin after each build.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "platform/base/log.h"
#include "platform/base/task.h"
#include "plugins/plugins.h"
#include "plugins/plugins_internal.h"

namespace tw {

// Owned jointly by the watchers_ map and the running task, so erasing a map entry leaves the task
// a valid object to finish with.
struct Plugins::Watch {
  CallContext ctx = CallContext::background().withCancel();  // cancelled to stop
  std::atomic<bool> ended{false};                             // the watcher stopped on its own
};

namespace {

// Purely lexical: links are not resolved. Registration and the watcher map compare these strings,
// so "/w/dev/./" and "/w/dev" must both come out as "/w/dev"; the trailing slash that normalising
// leaves is cut off, except for the root itself.
Result<std::string> absolutePath(const std::string& path) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) {
    // With a null buffer getcwd allocates the result, which is why it is freed below.
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return Err("could not find the working folder");
    p = std::filesystem::path(cwd) / p;
    std::free(cwd);
  }
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

void Plugins::watch(const std::string& path) {
  std::lock_guard g(mu_);
  // A watcher that ended on its own (its folder went away) is started again.
  if (auto it = watchers_.find(path); it != watchers_.end() && !it->second->ended) return;
  if (!shell_) return;
  FolderWatchOptions o;
  o.ignore = {"node_modules", ".git", "src"};
  o.quiet = std::chrono::milliseconds(150);
  auto started = shell_->watchFolder(path, o);
  if (!started) {
    logLine("plugins", "could not watch " + path + ": " + started.error().text());
    return;
  }
  auto entry = std::make_shared<Watch>();
  std::shared_ptr<FolderWatcher> watcher(std::move(*started));
  watchers_[path] = entry;
  // Counted under mu_, so the destructor cannot see zero while a task is starting.
  tasks_++;
  bool ok = trySpawn("plugins: watch", [this, path, entry, watcher] {
    while (watcher->next(entry->ctx)) {
      // A manifest being rewritten may not read: that report passes unannounced.
      if (auto m = readPluginManifest(path)) changed(m->name);
    }
    watcher->stop();
    entry->ended = true;
    // Notifying with mu_ held keeps the destructor, which waits on the same mutex, from destroying
    // tasksDone_ between the decrement and the notify.
    std::lock_guard done(mu_);
    tasks_--;
    tasksDone_.notify_all();
  });
  // The entry stays in the map marked as ended, so the next watch() of this path tries again.
  if (!ok) {
    tasks_--;
    entry->ended = true;
  }
}

Plugins::~Plugins() {
  std::unique_lock lk(mu_);
  // Folders already removed have no entry here, but their tasks still count in tasks_. The wait
  // gives up mu_, which each task needs to count itself out.
  for (auto& [path, w] : watchers_) w->ctx.cancel();
  tasksDone_.wait(lk, [&] { return tasks_ == 0; });
}

void Plugins::init() {
  for (const auto& dir : devDirs()) watch(dir);
}

std::vector<std::string> Plugins::watchedDevDirs() const {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  for (const auto& [path, w] : watchers_) out.push_back(path);
  return out;
}

Result<std::optional<Plugin>> Plugins::AddDevFolder(const CallContext& ctx) {
  if (!shell_) return Err(std::string(kNotSupported));
  OpenDialogOptions o;
  o.title = "Load a plugin in development";
  o.buttonLabel = "Load";
  o.message = "Choose the folder of the plugin's package.json. Tarnwick reloads the plugin each time its build changes.";
  TW_ASSIGN(std::string dir, shell_->folderDialog(ctx, o));
  if (dir.empty()) return std::optional<Plugin>();
  TW_ASSIGN(Plugin p, LoadDevFolder(ctx, dir));
  return std::optional<Plugin>(std::move(p));
}

Result<Plugin> Plugins::LoadDevFolder(const CallContext&, const std::string& path) {
  TW_ASSIGN(std::string dir, absolutePath(path));
  // Read before anything is stored, so a folder without a valid manifest leaves no registration,
  // switch or watcher behind.
  TW_ASSIGN(auto m, readPluginManifest(dir));
  {
    auto g = clusters_.lock();
    auto& dirs = clusters_.store(g).pluginDevDirs;
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    TW_TRY(clusters_.save(g));
  }
  TW_TRY(updatePrefs(m.name, [](PluginPrefs& p) { p.enabled = true; }));
  watch(dir);
  Plugin p = read(dir, "dev");
  changed("");
  return p;
}

// path must be spelled as it was stored, since it is compared without normalising. A failed save
// is returned only at the end: the watcher is cancelled and the change announced all the same.
Status Plugins::RemoveDevFolder(const CallContext&, const std::string& path) {
  Status saved = Ok();
  {
    auto g = clusters_.lock();
    auto& dirs = clusters_.store(g).pluginDevDirs;
    dirs.erase(std::remove(dirs.begin(), dirs.end(), path), dirs.end());
    saved = clusters_.save(g);
  }
  {
    std::lock_guard g(mu_);
    if (auto it = watchers_.find(path); it != watchers_.end()) {
      it->second->ctx.cancel();
      watchers_.erase(it);
    }
  }
  changed("");
  return saved;
}

}  // namespace tw
