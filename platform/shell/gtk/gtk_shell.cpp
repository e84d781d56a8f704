/*
 * Implements the desktop shell on GTK and WebKitGTK: windows around a web page, menus, dialogs,
 * tray icon, notifications, stored secrets and opening things with the desktop's programs. GTK
 * work is queued onto the main loop through onUI(), so it takes effect only once run() has the
 * loop going; mu_ guards the state other threads share with it. Batches from the bridge reach the
 * page through GtkWindowImpl::deliver(), and the page's messages go back through pageMessage() and
 * the window's inbox to its bridge peer. The page's own files are answered by serve() under a
 * private scheme.
 */
#include "platform/shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <libsecret/secret.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "frontend/assets.h"
#include "platform/base/channel.h"
#include "platform/base/files.h"
#include "platform/base/json.h"
#include "platform/base/log.h"
#include "platform/base/task.h"
#include "platform/shell/bridge.h"
#include "platform/shell/folder_watch.h"
#include "platform/shell/single_instance.h"

#ifndef TW_VERSION
#define TW_VERSION "0.0.0"
#endif

namespace tw {

namespace {

constexpr const char* kScheme = "tarnwick-app";
// kScheme and the allow pattern in build() spell the same scheme, so the three have to change
// together.
constexpr const char* kOrigin = "tarnwick-app://app";

// Defines the page's port: post() up through the script message handler, deliver()
// down from the shell (buffered until the page listens).
constexpr const char* kUserScript = R"JS(
(function () {
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarnwick;
  if (!h || window.tarnwickPort) return;
  var pending = [], sink = null;
  Object.defineProperty(window, 'tarnwickPort', {
    configurable: false, writable: false,
    value: Object.freeze({
      post: function (t) { h.postMessage(String(t)); },
      deliver: function (b) { if (sink) sink(b); else pending.push(b); },
      listen: function (fn) { sink = fn; var p = pending; pending = []; p.forEach(fn); }
    })
  });
})();
)JS";

// How often the web process looks at its own memory. Each look reads /proc/self/smaps on the
// page's main thread, which at a 30,000-pod list's size (700 MB) takes about 50 ms: with
// WebKit's 30 s that was a hitch twice a minute in a busy list. Its other pressure settings
// stay WebKit's, and the system running short of memory is told to it apart from these looks.
constexpr double kWebMemoryPollSeconds = 300;

// The page's engine collects young objects after this much allocation at least (its own default
// is 32 MB). At 32 MB a 30,000-pod list taking 1,000 events a second now and then falls into full
// collections every 2 s, each stalling the page for 50-75 ms; at 128 MB it did not in 10 runs.
// Read by the web process from its environment at start; a value the user sets is kept.
constexpr const char* kPageHeapSetting = "JSC_largeHeapSize";
// 128 * 1024 * 1024 bytes, the 128 MB named above, as text because it travels in the environment.
constexpr const char* kPageHeapBytes = "134217728";
// With no GPU the web engine's GPU drawing runs in a software GL (llvmpipe): under it a dialog's
// first frame took 250-370 ms and a job's output frames up to 80 ms, against 110-140 ms and
// 55 ms with the engine's own CPU drawing. Read by the web process at start; a value the user
// sets is kept.
constexpr const char* kCpuDrawingSetting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
// WebKit's name for scrolling boxes as layers of their own.
constexpr std::string_view kLayeredScrolling = "AsyncOverflowScrolling";

// Runs fn on the GTK main loop.
void onUI(std::function<void()> fn) {
  // GLib keeps only a plain pointer, so the function moves to the heap. The destroy callback at
  // the end frees it, also when the source is dropped without having run.
  auto* p = new std::function<void()>(std::move(fn));
  // Default priority rather than idle, so tasks do not wait behind redrawing. Tasks of equal
  // priority run in the order they were queued: that keeps deliver()'s batches in order and lets
  // show() or focus(), called right after createWindow(), find the window built.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(d);
        // An exception must not travel through GLib's C frames, so it ends here as a log line.
        try {
          (*f)();
        } catch (const std::exception& e) {
          logLine("shell", std::string("ui task: ") + e.what());
        }
        // Each task runs once; returning the opposite value would make the loop call it again and
        // again.
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower() is undefined for negative values, which a plain char above 127 can be, hence the
  // cast.
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string schemeOf(std::string_view address) {
  auto c = address.find(':');
  return c == std::string_view::npos ? "" : lower(address.substr(0, c));
}

// The complete list of schemes handed to the system's programs. Anything else, such as file: or
// another program's own scheme, is refused by openURL() and by the page's link handling.
bool outsideAddress(std::string_view address) {
  auto s = schemeOf(address);
  return s == "http" || s == "https" || s == "mailto";
}

bool ownPage(std::string_view uri) {
  std::string prefix = std::string(kOrigin) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

// Takes over the error and frees it, so the caller must not read or clear it afterwards. A null
// error gives "unknown error".
std::string errText(GError* e) {
  std::string s = e && e->message ? e->message : "unknown error";
  if (e) g_error_free(e);
  return s;
}

// Asks the session bus whether a service is running and, with activatable set, whether the bus
// could start it on demand. It blocks the calling thread, with up to 2 seconds for each of the two
// questions.
bool sessionBusName(const char* name, bool activatable) {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Without this variable GLib would look for a bus or start one by itself; here that simply
  // counts as not found.
  if (!addr || !*addr) return false;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  bool found = false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  if (r) {
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    found = b;
    g_variant_unref(r);
  }
  // GLib wants a null error pointer at the start of every call, so a failure of the first question
  // is dropped before err is used again.
  g_clear_error(&err);
  if (!found && activatable) {
    r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                    G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                    &err);
    if (r) {
      GVariantIter* it = nullptr;
      g_variant_get(r, "(as)", &it);
      // "&s" lends the string out of the reply: n is not freed and is valid only while r is.
      const char* n = nullptr;
      while (g_variant_iter_next(it, "&s", &n))
        if (std::string_view(n) == name) found = true;
      g_variant_iter_free(it);
      g_variant_unref(r);
    }
    g_clear_error(&err);
  }
  // The bus connection is shared within the process; this gives back only the reference taken
  // here.
  g_object_unref(bus);
  return found;
}

// One attribute, key, identifies a stored item, and lookup, store and delete all go through this
// schema. Renaming the schema or the attribute would leave secrets already stored impossible to
// find. The entry with the null name ends the attribute list.
const SecretSchema* secretSchema() {
  static const SecretSchema schema = {
      "dev.tarnwick.Secret",
      SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

class GtkShell;

// One application window and its web view. The object is made at once on the caller's thread,
// while the widgets appear later, when build() runs on the UI thread; until then win_ and view_
// are null, which show(), focus() and close() check for. Queued tasks hold a shared pointer to the
// window, so it lives until they have run.
class GtkWindowImpl : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(GtkShell* shell, std::string id) : shell_(shell), id_(std::move(id)) {}
  void show() override;
  void focus() override;
  void close() override;
  bool destroyed() const override { return destroyed_; }
  bool visible() const override { return visible_; }
  std::string id() const override { return id_; }

  // UI thread only.
  void build(const WindowOptions& o);
  GtkWidget* widget() const { return win_; }
  WebKitWebView* view() const { return view_; }
  // From the bridge's delivery thread: hands one batch to the page; waits only while
  // the page has kMaxInFlight bytes it has not taken.
  bool deliver(std::string batch);
  void setBackground(bool dark);

  // A new page (a load) forgets what the old one had not taken.
  void pageLoading();

  GtkShell* shell_;
  const std::string id_;
  // Bytes handed to the web view that its page has not taken yet: a page that stopped
  // reading holds at most kMaxInFlight of them; the rest waits, bounded, in the bridge.
  // The web process runs queued deliveries back to back, ahead of the page's timers and
  // frames: at 16 MiB a 150,000-pod listing held the page for 2-20 s at a time. 2 MiB keeps
  // a listing's stalls short and still lets an exec session's output stream (at 512 KiB its
  // round trip took half as long again).
  static constexpr size_t kMaxInFlight = 2 << 20;
  // Guards inFlight_ and loads_, which the bridge's thread and the UI thread both change.
  // flightCv_ is signalled when a batch is done with, when a new page starts to load and when the
  // window goes.
  std::mutex flightMu_;
  std::condition_variable flightCv_;
  size_t inFlight_ = 0;
  // Counts page loads. Each batch remembers the number it was queued under, so an answer that
  // arrives after a reload does not lower the new page's inFlight_.
  uint64_t loads_ = 0;
  // Set on the UI thread and read from others, hence atomic. It never goes back to false; the
  // object can outlive its widgets for as long as a caller holds it.
  std::atomic<bool> destroyed_{false};
  std::atomic<bool> visible_{false};
  // Not reset when the widget is destroyed, so it may be used only while destroyed_ is false.
  // view_ is set to null at that point.
  GtkWidget* win_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WindowOptions opts_;
  // Moved out by windowGone(); from then on pageMessage() drops what the page still sends.
  std::shared_ptr<BridgePeer> peer_;
  // The page's messages, read in order off the main loop: parsing a large one there
  // held up the batches going to the page.
  std::shared_ptr<Channel<std::string>> inbox_ = std::make_shared<Channel<std::string>>(256);
  // Made by the first setBackground(); later calls only load new text into it.
  GtkCssProvider* css_ = nullptr;
  // Position and size from when the window was last not maximized, -1 for an unknown position.
  // saveBounds() gets these, so a window closed while maximized still has a normal size to go back
  // to.
  int x_ = -1, y_ = -1, w_ = 0, h_ = 0;
  bool maximized_ = false;
};

// Most calls queue their work and return, while the dialogs wait for the user's answer and
// therefore refuse to run on the UI thread. The handlers, apart from the notification click, are
// stored without a lock and read on the UI thread, so they have to be set before run().
class GtkShell : public Shell {
 public:
  explicit GtkShell(GtkShellOptions o) : opts_(std::move(o)) {
    data_ = opts_.dataDir.empty() ? userDataDir() : opts_.dataDir;
    // Here, before any thread starts or any web process is spawned.
    ::setenv(kPageHeapSetting, kPageHeapBytes, 0);
    // The final 0 leaves a value already in the environment alone, here as in the line above.
    if (!hasRenderNode()) ::setenv(kCpuDrawingSetting, "1", 0);
  }
  ~GtkShell() override {
    instance_.reset();
    if (app_) g_object_unref(app_);
  }

  std::string appName() const override { return "Tarnwick"; }
  std::string appVersion() const override { return TW_VERSION; }
  Bridge& bridge() override { return bridge_; }
  void serveAssets(std::function<const Asset*(std::string_view)> find) override {
    find_ = std::move(find);
  }

  // False means that a running instance has taken these arguments over. True means that this
  // process goes on, with the arguments kept for the first activation in run(), which turns them
  // into links and files to open.
  bool acquireSingleInstance(const std::vector<std::string>& args, const std::string& cwd) override {
    bool handed = false;
    auto r = SingleInstance::acquire(runtimeDir(), args, cwd, &handed);
    if (!r) {
      // Without the lock the application still runs; two instances may then meet.
      logLine("shell", "single instance: " + r.error().text());
      ownArgs_ = args;
      ownCwd_ = cwd;
      return true;
    }
    if (handed) return false;
    instance_ = std::move(*r);
    ownArgs_ = args;
    ownCwd_ = cwd;
    instance_->listen([this](std::vector<std::string> a, std::string c) {
      // The application's handlers run on the UI thread, so the other instance's arguments are
      // moved there first. second_ is called before the links and files are handed out, so it can
      // bring up a window for them.
      onUI([this, a = std::move(a), c = std::move(c)] {
        if (second_) second_(a, c);
        deliverItems(a, c);
      });
    });
    return true;
  }

  // Called in the order they were added, during the first activation; a callback added after that
  // is not called.
  void onReady(std::function<void()> fn) override { ready_.push_back(std::move(fn)); }
  void onAllWindowsClosed(std::function<void()> fn) override { allClosed_ = std::move(fn); }
  void onActivate(std::function<void(bool)> fn) override { activate_ = std::move(fn); }
  void onSecondInstance(std::function<void(std::vector<std::string>, std::string)> fn) override {
    second_ = std::move(fn);
  }
  void onOpenURL(std::function<void(std::string)> fn) override { openURL_ = std::move(fn); }
  void onOpenFile(std::function<void(std::string)> fn) override { openFile_ = std::move(fn); }
  void onNotificationClick(std::function<void(std::string)> fn) override {
    // Unlike the other handlers this one is locked, and notificationClicked() copies it under the
    // same lock, so it can be replaced while the loop runs.
    std::lock_guard g(mu_);
    click_ = std::move(fn);
  }

  Status run() override;
  void quit() override {
    // Called before run(), this waits in the queue and ends the loop soon after it starts.
    // Quitting works in spite of the hold that run() takes on the application.
    onUI([this] {
      if (app_) g_application_quit(G_APPLICATION(app_));
    });
  }
  void post(std::function<void()> fn) override { onUI(std::move(fn)); }

  std::shared_ptr<Window> createWindow(const WindowOptions& o) override {
    // The id is settled here, "main-1" for the first window and "main-2" for the next, so the
    // caller can use it before the window has been built.
    auto w = std::make_shared<GtkWindowImpl>(this, "main-" + std::to_string(++windowCount_));
    onUI([this, w, o] {
      // The window enters windows_ only after build(), so whoever searches the list finds windows
      // with widgets. The lock is taken after build() because build() itself calls darkMode(),
      // which locks mu_.
      w->build(o);
      std::lock_guard g(mu_);
      windows_.push_back(w);
    });
    return w;
  }

  void setApplicationMenu(std::vector<MenuItem> menu) override {
    onUI([this, menu = std::move(menu)]() mutable { installMenu(std::move(menu)); });
  }

  // Updates are not offered from inside the application here: canUpdate() is false and there is no
  // menu item for them.
  Status registerUpdater() override { return Ok(); }
  bool canUpdate() const override { return false; }
  void checkForUpdates() override {}
  std::optional<MenuItem> updateMenuItem() override { return std::nullopt; }

  Result<std::vector<std::string>> openDialog(const CallContext& ctx, const OpenDialogOptions& o) override {
    return fileDialog(ctx, GTK_FILE_CHOOSER_ACTION_OPEN, o.title, o.buttonLabel, o.defaultPath, "",
                      o.filters, o.multiple, o.showHidden);
  }
  Result<std::string> saveDialog(const CallContext& ctx, const SaveDialogOptions& o) override {
    TW_ASSIGN(auto files, fileDialog(ctx, GTK_FILE_CHOOSER_ACTION_SAVE, o.title, "", o.defaultPath,
                                     o.defaultName, o.filters, false, false));
    // A chooser the user closes without choosing gives an empty list, passed on as an empty path
    // and not as an error. Only a failed or cancelled call returns one.
    return files.empty() ? std::string() : files[0];
  }
  Result<std::string> folderDialog(const CallContext& ctx, const OpenDialogOptions& o) override {
    TW_ASSIGN(auto files, fileDialog(ctx, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, o.title,
                                     o.buttonLabel, o.defaultPath, "", {}, false, o.showHidden));
    return files.empty() ? std::string() : files[0];
  }
  Result<int> messageDialog(const CallContext& ctx, const MessageDialogOptions& o) override;

  Status openURL(std::string_view address) override {
    // Checked before the openExternal option is looked at, so a replacement opener also gets only
    // these schemes. The refused address is quoted and escaped as JSON in the message.
    if (!outsideAddress(address))
      return Err("refusing to open " + dump(Json(std::string(address))) +
                 ": only http, https and mailto addresses are opened");
    if (opts_.openExternal) return opts_.openExternal(address);
    GError* err = nullptr;
    std::string a(address);
    if (!g_app_info_launch_default_for_uri(a.c_str(), nullptr, &err))
      return Err("could not open the address: " + errText(err));
    return Ok();
  }

  Status revealFile(const std::string& path) override;
  Status openFolder(const std::string& path) override;
  Result<std::unique_ptr<FolderWatcher>> watchFolder(const std::string& path,
                                                     const FolderWatchOptions& o) override {
    return watchFolderInotify(path, o);
  }

  void setThemeSource(std::string_view theme) override {
    {
      std::lock_guard g(mu_);
      // Any value other than light or dark counts as "system".
      theme_ = (theme == "light" || theme == "dark") ? std::string(theme) : "system";
    }
    onUI([this] { applyTheme(); });
  }
  std::string themeSource() const override {
    std::lock_guard g(mu_);
    return theme_;
  }
  // An explicit choice wins; under "system" the answer is what run() read from GTK's settings at
  // the first activation. It locks mu_, so it must not be called with that lock held.
  bool darkMode() const override {
    std::lock_guard g(mu_);
    if (theme_ == "dark") return true;
    if (theme_ == "light") return false;
    return systemDark_;
  }

  std::string dataDir() const override { return data_; }

  bool traySupported() const override {
    // The tray host has to be running already: a name the bus could merely start does not count.
    return sessionBusName("org.kde.StatusNotifierWatcher", false);
  }
  Status setTray(const TrayState& state) override;
  void removeTray() override;

  bool notificationsSupported() const override {
    // A notification service the bus can start on demand is good enough, since the first
    // notification will start it.
    return sessionBusName("org.freedesktop.Notifications", true);
  }
  Status notify(const Notification& n) override;

  // Three outcomes: an error when the store is not available or fails, an empty optional when
  // nothing is stored under the key, and otherwise the value. Like secretSet() and secretDelete(),
  // it blocks the calling thread while the store answers.
  Result<std::optional<std::string>> secretGet(std::string_view key) override {
    if (!secretsSupported()) return Err(std::string(kNotSupported));
    GError* err = nullptr;
    // A string_view need not end in a null byte, and libsecret takes C strings, hence the copy.
    std::string k(key);
    gchar* v = secret_password_lookup_sync(secretSchema(), nullptr, &err, "key", k.c_str(), nullptr);
    if (err) return Err("secret store: " + errText(err));
    if (!v) return std::optional<std::string>();
    std::string out(v);
    // The value belongs to libsecret's own allocation and has to go back through its own free
    // function.
    secret_password_free(v);
    return std::optional<std::string>(std::move(out));
  }
  Status secretSet(std::string_view key, std::string_view value) override {
    if (!secretsSupported()) return Err(std::string(kNotSupported));
    GError* err = nullptr;
    // The label is what a keyring program shows to the user; lookups go by the key attribute
    // alone.
    std::string k(key), v(value), label = "Tarnwick: " + k;
    if (!secret_password_store_sync(secretSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                    v.c_str(), nullptr, &err, "key", k.c_str(), nullptr))
      return Err("secret store: " + errText(err));
    return Ok();
  }
  Status secretDelete(std::string_view key) override {
    if (!secretsSupported()) return Err(std::string(kNotSupported));
    GError* err = nullptr;
    std::string k(key);
    // The return value is false also when nothing was stored under the key, so only err decides:
    // deleting a missing secret succeeds.
    secret_password_clear_sync(secretSchema(), nullptr, &err, "key", k.c_str(), nullptr);
    if (err) return Err("secret store: " + errText(err));
    return Ok();
  }

  // --- used by the windows (UI thread) ---------------------------------------------
  WebKitWebContext* context();
  void windowGone(GtkWindowImpl* w);
  void pageMessage(GtkWindowImpl* w, std::string text);
  void saveBounds(const std::string& key, int x, int y, int w, int h, bool maximized);
  bool loadBounds(const std::string& key, int& x, int& y, int& w, int& h, bool& maximized);
  void serve(WebKitURISchemeRequest* req);
  // The newest window that still exists, found by searching from the back, or null when there is
  // none. The shared pointer keeps it valid after the lock is gone.
  std::shared_ptr<GtkWindowImpl> mainWindow() {
    std::lock_guard g(mu_);
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
      if (!(*it)->destroyed()) return *it;
    return nullptr;
  }
  void notificationClicked(const std::string& id) {
    std::function<void(std::string)> fn;
    {
      std::lock_guard g(mu_);
      // Copied under the lock and called outside it, so the handler may itself call methods that
      // lock mu_, such as darkMode().
      fn = click_;
    }
    if (fn) fn(id);
  }

  GtkApplication* app_ = nullptr;
  std::vector<GtkFileChooserNative*> fileDialogs_;  // open ones; UI thread only

 private:
  // Splits a command line into links and files, then hands over the links first. It is called on
  // the UI thread, for this process's own arguments and for those of a later instance.
  void deliverItems(const std::vector<std::string>& args, const std::string& cwd) {
    auto items = launchItems(args, cwd);
    for (auto& l : items.links)
      if (openURL_) openURL_(l);
    for (auto& f : items.files)
      if (openFile_) openFile_(f);
  }
  void installMenu(std::vector<MenuItem> menu);
  GtkWidget* trayMenu(const std::vector<TrayMenuItem>& items);
  GMenu* buildMenu(const std::vector<MenuItem>& items);
  void addStandard(GMenu* menu, const std::string& role);
  void runRole(const std::string& role);
  void applyTheme();
  bool secretsSupported() const { return sessionBusName("org.freedesktop.secrets", true); }
  Result<std::vector<std::string>> fileDialog(const CallContext& ctx, GtkFileChooserAction action,
                                              const std::string& title, const std::string& accept,
                                              const std::string& path, const std::string& name,
                                              const std::vector<FileFilter>& filters,
                                              bool multiple, bool hidden);

  GtkShellOptions opts_;
  std::string data_;
  Bridge bridge_;
  std::function<const Asset*(std::string_view)> find_;
  std::unique_ptr<SingleInstance> instance_;
  std::vector<std::string> ownArgs_;
  std::string ownCwd_;
  std::vector<std::function<void()>> ready_;
  std::function<void()> allClosed_;
  std::function<void(bool)> activate_;
  std::function<void(std::vector<std::string>, std::string)> second_;
  std::function<void(std::string)> openURL_, openFile_, click_;

  // Guards windows_, theme_, systemDark_ and click_, and is not recursive. windows_ is changed
  // only on the UI thread, under the lock, so code on that thread may read it without locking
  // while other threads may not.
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<GtkWindowImpl>> windows_;
  std::atomic<int> windowCount_{0};
  std::string theme_ = "system";
  bool systemDark_ = false;
  bool started_ = false;
  WebKitWebContext* context_ = nullptr;
  // The position in this list is the number in the action's name: entry 3 is run by "app.menu-3".
  std::vector<std::function<void()>> menuActions_;
  AppIndicator* indicator_ = nullptr;
  // The current tray menu's items point into trayActions_. setTray() parks the replaced menu's
  // functions in oldTrayActions_ until the following change of the menu.
  std::deque<std::function<void()>> trayActions_, oldTrayActions_;
  // Shown notifications by the application's id, each holding one reference; UI thread only.
  // Entries are replaced when the same id is notified again.
  std::map<std::string, NotifyNotification*> notes_;
  // Stays false after a failed start, so the next notification tries again.
  bool notifyInit_ = false;
};

// Whether the notification server renders markup in bodies (asked once per show: the
// server may have been replaced).
bool serverRendersMarkup() {
  bool markup = false;
  GList* caps = notify_get_server_caps();
  for (GList* c = caps; c; c = c->next)
    if (std::string(static_cast<const char*>(c->data)) == "body-markup") markup = true;
  // Both the list and the strings in it belong to the caller.
  g_list_free_full(caps, g_free);
  return markup;
}

// --- windows ---------------------------------------------------------------------------

void GtkWindowImpl::show() {
  // Holds the window until the task has run. Whether it still has widgets is asked inside the
  // task, because the user may close it in between.
  auto self = shared_from_this();
  onUI([self] {
    if (self->win_ && !self->destroyed_) {
      gtk_widget_show_all(self->win_);
      self->visible_ = true;
    }
  });
}

void GtkWindowImpl::focus() {
  auto self = shared_from_this();
  onUI([self] {
    if (self->win_ && !self->destroyed_) gtk_window_present(GTK_WINDOW(self->win_));
  });
}

void GtkWindowImpl::close() {
  auto self = shared_from_this();
  onUI([self] {
    // The same route as the title bar's close button. The rest of the clean-up follows from the
    // "destroy" handler connected in build().
    if (self->win_ && !self->destroyed_) gtk_window_close(GTK_WINDOW(self->win_));
  });
}

void GtkWindowImpl::setBackground(bool dark) {
  const std::string& c = dark ? opts_.backgroundDark : opts_.backgroundLight;
  GdkRGBA rgba;
  // A colour GDK cannot read leaves the present background as it is.
  if (!gdk_rgba_parse(&rgba, c.c_str())) return;
  // Both the view and the window behind it are coloured, so neither shows a foreign colour while
  // the page has not painted yet.
  if (view_) webkit_web_view_set_background_color(view_, &rgba);
  if (!css_) {
    css_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(win_), GTK_STYLE_PROVIDER(css_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  std::string css = "window { background-color: " + c + "; }";
  gtk_css_provider_load_from_data(css_, css.c_str(), -1, nullptr);
}

// Forgets the old page's bytes and wakes a deliver() that waits for room. Answers for old batches
// may still arrive; they carry the old load number and so change nothing.
void GtkWindowImpl::pageLoading() {
  std::lock_guard g(flightMu_);
  loads_++;
  inFlight_ = 0;
  flightCv_.notify_all();
}

bool GtkWindowImpl::deliver(std::string batch) {
  if (destroyed_) return false;
  const size_t size = batch.size();
  uint64_t load;
  {
    std::unique_lock lk(flightMu_);
    load = loads_;
    // With nothing in flight any size may pass, otherwise a batch larger than kMaxInFlight would
    // wait for ever. With 1.5 MiB in flight a batch of 1 MiB makes 2.5 MiB and waits until enough
    // has been taken. The wait is cut into seconds so that the conditions are looked at again even
    // without a signal.
    while (inFlight_ > 0 && inFlight_ + size > kMaxInFlight && loads_ == load && !destroyed_)
      flightCv_.wait_for(lk, std::chrono::seconds(1));
    if (destroyed_) return false;
    load = loads_;
    inFlight_ += size;
  }
  // Batches go out without waiting for the page to take each one: the main loop keeps
  // them in order, and waiting made every batch pay a trip through the web process.
  // The argument is made here, off the main loop: checking and copying a large batch's
  // text there held up the page's own messages.
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "batch", g_variant_new_string(batch.c_str()));
  // The dictionary comes back with a floating reference. Sinking it makes the reference ours, and
  // the shared pointer drops it with the last copy of the task.
  GVariant* made = g_variant_ref_sink(g_variant_dict_end(&dict));
  // The variant has its own copy by now; swapping with an empty string gives the batch's memory
  // back at once.
  std::string().swap(batch);
  std::shared_ptr<GVariant> args(made, g_variant_unref);
  auto self = shared_from_this();
  onUI([self, load, size, args = std::move(args)] {
    // Gives the batch's room back, both when it is skipped and when the page has answered. The
    // load number keeps an old batch from counting against a new page, and min() keeps the
    // unsigned count from wrapping below zero.
    auto finish = [self, load, size] {
      std::lock_guard g(self->flightMu_);
      if (self->loads_ == load) self->inFlight_ -= std::min(size, self->inFlight_);
      self->flightCv_.notify_all();
    };
    bool reloaded;
    {
      // Held only for the comparison: finish() locks the same mutex.
      std::lock_guard g(self->flightMu_);
      reloaded = self->loads_ != load;
    }
    // A batch of the page before a reload is never given to the new one.
    if (reloaded || self->destroyed_ || !self->view_) {
      finish();
      return;
    }
    // The web view calls back later with a plain pointer, so the function lives on the heap until
    // the callback deletes it.
    auto* hold = new std::function<void()>(finish);
    // The batch is an argument, never part of the script's text.
    webkit_web_view_call_async_javascript_function(
        self->view_, "window.tarnwickPort && window.tarnwickPort.deliver(batch);", -1, args.get(),
        nullptr, nullptr, nullptr,
        [](GObject* obj, GAsyncResult* res, gpointer d) {
          auto* f = static_cast<std::function<void()>*>(d);
          GError* err = nullptr;
          // The result and any error are dropped on purpose: a batch whose script failed must also
          // give its room back, or deliver() would in time stop for good.
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(obj), res, &err);
          if (v) g_object_unref(v);
          g_clear_error(&err);
          (*f)();
          delete f;
        },
        hold);
  });
  // False tells the bridge that the window is gone. True means that the batch was queued, not that
  // the page has it.
  return !destroyed_;
}

// Fills in the window on the UI thread, in an order that matters: the page script and its message
// handler before the view, the signals and the bridge connection before the address is loaded, so
// that nothing the page does at its start is missed.
void GtkWindowImpl::build(const WindowOptions& o) {
  opts_ = o;
  win_ = gtk_application_window_new(shell_->app_);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(win_), TRUE);
  gtk_window_set_title(GTK_WINDOW(win_), o.title.c_str());
  int x = -1, y = -1, w = o.width, h = o.height;
  bool maxed = false;
  // When nothing usable is stored, loadBounds() leaves its arguments alone and the defaults above
  // stand. A stored size is raised to the minimum: width 300 with a minWidth of 800 opens at 800.
  if (shell_->loadBounds(o.stateKey, x, y, w, h, maxed)) {
    w = std::max(w, o.minWidth);
    h = std::max(h, o.minHeight);
  }
  gtk_window_set_default_size(GTK_WINDOW(win_), w, h);
  // The starting value -1 means no stored position, and the window manager then chooses one.
  if (x >= 0 && y >= 0) gtk_window_move(GTK_WINDOW(win_), x, y);
  if (maxed) gtk_window_maximize(GTK_WINDOW(win_));
  GdkGeometry geo{};
  geo.min_width = o.minWidth;
  geo.min_height = o.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(win_), nullptr, &geo, GDK_HINT_MIN_SIZE);
  // Recorded right away, so that a window closed before its first configure-event, or one that
  // stays maximized throughout, saves the size it was opened with.
  x_ = x;
  y_ = y;
  w_ = w;
  h_ = h;
  maximized_ = maxed;

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const char* allow[] = {"tarnwick-app://*/*", nullptr};
  // Runs only in the top frame of the application's own pages, and before the page's scripts, so
  // that tarnwickPort exists when they look for it.
  WebKitUserScript* script = webkit_user_script_new(
      kUserScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(ucm, "tarnwick");
  g_signal_connect(ucm, "script-message-received::tarnwick",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer d) {
                     auto* self = static_cast<GtkWindowImpl*>(d);
                     JSCValue* v = webkit_javascript_result_get_js_value(r);
                     // post() in the page script always sends a string, so anything else did not
                     // come through the port.
                     if (!jsc_value_is_string(v)) return;
                     // Only the app's own page may post.
                     const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
                     if (!uri || !ownPage(uri)) return;
                     gchar* s = jsc_value_to_string(v);
                     std::string text(s ? s : "");
                     g_free(s);
                     self->shell_->pageMessage(self, std::move(text));
                   }),
                   this);

  // The context and the content manager can be given only when the view is created, which is why
  // it is made through g_object_new().
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_->context(),
                                       "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  // Scrolled boxes are painted with the page rather than each as layers of its own. Making a new
  // scroller's layers took 50-90 ms of the page's main thread in the window (the Logs tab's
  // first lines), their layers held 50-90 MB more in a busy list or log, and the page keeps its
  // tasks short, so scrolling on its thread stays smooth.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  // The feature is found by its name; a WebKit that does not have it matches nothing and keeps its
  // settings.
  for (gsize i = 0; i < webkit_feature_list_get_length(features); i++) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(f)) == kLayeredScrolling)
      webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(features);

  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                  gpointer data) -> gboolean {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     // Responses are left to WebKit's own decision. The other two kinds both carry
                     // a navigation decision, which the cast below relies on.
                     if (t == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(d);
                     WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(nd);
                     WebKitURIRequest* req = webkit_navigation_action_get_request(a);
                     std::string uri = webkit_uri_request_get_uri(req);
                     // Only navigation within the same window is let through. A request for a new
                     // window is refused even for one of the application's own pages.
                     if (t == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ownPage(uri)) {
                       webkit_policy_decision_use(d);
                       return TRUE;
                     }
                     // Away from the page, or a new window: refused. Links to the web
                     // and mail go to the system's programs.
                     bool link = webkit_navigation_action_get_navigation_type(a) ==
                                     WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                                 t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
                     webkit_policy_decision_ignore(d);
                     logLine("shell", "refused navigation away from the page");
                     if (link && outsideAddress(uri)) {
                       // openURL() checks the scheme once more and goes through the openExternal
                       // option where that is set.
                       if (auto st = self->shell_->openURL(uri); !st)
                         logLine("shell", st.error().text());
                     }
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                     // Sent for the first load and for every reload, before the new page can take
                     // any batch.
                     if (e == WEBKIT_LOAD_STARTED) static_cast<GtkWindowImpl*>(d)->pageLoading();
                   }),
                   this);
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     // Null tells WebKit that no view was made, so no second window opens.
                     return nullptr;
                   }),
                   nullptr);

  gtk_container_add(GTK_CONTAINER(win_), GTK_WIDGET(view_));
  // Only now, since setBackground() styles both the window and the view.
  setBackground(shell_->darkMode());

  g_signal_connect(win_, "configure-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEventConfigure*, gpointer d) -> gboolean {
                     auto* self = static_cast<GtkWindowImpl*>(d);
                     // A maximized window reports the size of the screen area; skipping that keeps
                     // the normal position and size for the next start.
                     if (!self->maximized_) {
                       gtk_window_get_position(GTK_WINDOW(w), &self->x_, &self->y_);
                       gtk_window_get_size(GTK_WINDOW(w), &self->w_, &self->h_);
                     }
                     return FALSE;
                   }),
                   this);
  g_signal_connect(win_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer d) -> gboolean {
                     auto* self = static_cast<GtkWindowImpl*>(d);
                     // The event comes for other state changes too, so the flag is read from the
                     // whole new state each time.
                     self->maximized_ = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                     return FALSE;
                   }),
                   this);
  // The bounds are saved first. destroyed_ is set before the waiting deliver() is woken, so that
  // it sees the flag and gives up. windowGone() comes last, because it may drop the last reference
  // to the window, after which self must not be touched.
  g_signal_connect(win_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     auto* self = static_cast<GtkWindowImpl*>(d);
                     self->shell_->saveBounds(self->opts_.stateKey, self->x_, self->y_, self->w_,
                                              self->h_, self->maximized_);
                     self->destroyed_ = true;
                     {
                       std::lock_guard g(self->flightMu_);
                       self->flightCv_.notify_all();
                     }
                     self->visible_ = false;
                     self->view_ = nullptr;
                     self->shell_->windowGone(self);
                   }),
                   this);

  // One bridge connection per window; a page load starts a new session in it.
  std::weak_ptr<GtkWindowImpl> weak = shared_from_this();
  // The bridge holds only a weak pointer, so the connection does not keep a closed window alive;
  // false is returned once it is gone.
  peer_ = shell_->bridge().connect(id_, [weak](std::string batch) {
    auto self = weak.lock();
    return self && self->deliver(std::move(batch));
  });
  // The thread holds the peer and the inbox but not the window. It ends by itself when recv()
  // gives nothing more, after windowGone() has closed the inbox.
  std::thread([peer = peer_, inbox = inbox_] {
    while (auto m = inbox->recv()) peer->receive(*m);
  }).detach();

  // Adds the slash where it is missing: an empty address loads the root, "logs" becomes "/logs",
  // and "/logs" stays as it is.
  std::string url = std::string(kOrigin) + (o.url.empty() || o.url[0] != '/' ? "/" : "") + o.url;
  webkit_web_view_load_uri(view_, url.c_str());
  gtk_widget_show_all(win_);
  visible_ = true;
  gtk_window_present(GTK_WINDOW(win_));
}

// --- the shell -------------------------------------------------------------------------

WebKitWebContext* GtkShell::context() {
  // Made for the first window and shared by all later ones, so they have one data folder, one
  // cache and one handler for the scheme. Called on the UI thread only.
  if (context_) return context_;
  std::string base = joinPath(data_, "webview");
  (void)makeDirs(base, DirMode::Private);
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory",
      joinPath(base, "cache").c_str(), nullptr);
  WebKitMemoryPressureSettings* mp = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(mp, kWebMemoryPollSeconds);
  // The memory settings, like the data manager, can be given only at creation, hence
  // g_object_new() here as well.
  context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", dm,
                                             "memory-pressure-settings", mp, nullptr));
  webkit_memory_pressure_settings_free(mp);
  g_object_unref(dm);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
  // Pages under the scheme count as a secure origin, so web features that browsers keep for secure
  // pages work in them. Being CORS-enabled lets them make cross-origin style requests to the
  // scheme.
  webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
  webkit_web_context_register_uri_scheme(
      context_, kScheme,
      [](WebKitURISchemeRequest* req, gpointer d) { static_cast<GtkShell*>(d)->serve(req); }, this,
      nullptr);
  return context_;
}

// Answers one request of the page from the embedded files. An address of another host, an unknown
// path or a missing finder all end as the same "not found" error.
void GtkShell::serve(WebKitURISchemeRequest* req) {
  std::string path = webkit_uri_scheme_request_get_path(req);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  const Asset* a = nullptr;
  if (uri && std::string_view(uri).substr(0, std::string_view(kOrigin).size()) == kOrigin && find_)
    a = find_(path.empty() ? "/" : path);
  if (!a) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // The embedded bytes live for the whole process: no copy.
  GInputStream* in = g_memory_input_stream_new_from_data(a->bytes.data(), gssize(a->bytes.size()), nullptr);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, gint64(a->bytes.size()));
  std::string mime(a->mime);
  // WebKit's content type takes the bare type and the header the full text: from "text/html;
  // charset=utf-8" comes "text/html". A type without a semicolon is used whole.
  std::string type = mime.substr(0, mime.find(';'));
  webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", mime.c_str());
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  // The files are in this process's memory already, so keeping copies in the web cache would gain
  // nothing and could bring back an older version's file.
  soup_message_headers_append(h, "Cache-Control", "no-store");
  // The response takes the headers over, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
}

void GtkShell::pageMessage(GtkWindowImpl* w, std::string text) {
  // Moved on: a paste's message is a megabyte, copied on the main loop once already.
  if (w->peer_) w->inbox_->send(std::move(text));
}

// Ends the window's connection in order. Taking peer_ away stops new messages, closing the inbox
// lets the reader thread finish, and then the peer is closed. The reader has its own reference to
// the peer, so it may still be handling a message meanwhile.
void GtkShell::windowGone(GtkWindowImpl* w) {
  std::shared_ptr<BridgePeer> peer = std::move(w->peer_);
  w->inbox_->close();
  if (peer) peer->close();
  bool any = false;
  {
    std::lock_guard g(mu_);
    for (auto& x : windows_)
      if (!x->destroyed()) any = true;
    windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                  [](auto& x) { return x->destroyed(); }),
                   windows_.end());
  }
  // Called after the lock is released, so the handler may open a new window or ask for the theme.
  if (!any && allClosed_) allClosed_();
}

void GtkShell::saveBounds(const std::string& key, int x, int y, int w, int h, bool maximized) {
  // A window without a state key is not remembered, and a size never learnt must not replace a
  // good one.
  if (key.empty() || w <= 0 || h <= 0) return;
  std::string path = joinPath(data_, "window-state.json");
  // The file holds one entry per key, so the other windows' entries are read first and written
  // back. Unreadable or broken content counts as empty: parse() is told not to throw, and what it
  // then returns is no object.
  Json all = Json::object();
  if (auto text = readFileLimited(path, 1 << 20)) {
    Json j = Json::parse(*text, nullptr, false);
    if (j.is_object()) all = j;
  }
  all[key] = {{"x", x}, {"y", y}, {"width", w}, {"height", h}, {"maximized", maximized}};
  (void)makeDirs(data_, DirMode::Private);
  // Replaced in one step, so a crash does not leave half a file. A failure is only logged, since
  // the window is closing anyway.
  if (auto st = writeFileAtomic(path, dump(all, 2)); !st) logLine("shell", st.error().text());
}

// All or nothing: the arguments are written only after every check has passed, so on false the
// caller's defaults are untouched.
bool GtkShell::loadBounds(const std::string& key, int& x, int& y, int& w, int& h, bool& maximized) {
  auto text = readFileLimited(joinPath(data_, "window-state.json"), 1 << 20);
  if (!text) return false;
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains(key) || !j[key].is_object()) return false;
  Reader r(j[key]);
  auto rx = r.integer("x"), ry = r.integer("y"), rw = r.integer("width"), rh = r.integer("height");
  // Sizes of zero or less, or above 20000, are taken as a damaged entry, and the whole entry is
  // ignored.
  if (!rx || !ry || !rw || !rh || *rw <= 0 || *rh <= 0 || *rw > 20000 || *rh > 20000) return false;
  x = int(*rx);
  y = int(*ry);
  w = int(*rw);
  h = int(*rh);
  // A missing value and one of the wrong type both count as not maximized.
  maximized = r.optionalBool("maximized").value_or(std::nullopt).value_or(false);
  return true;
}

void GtkShell::applyTheme() {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return;
  std::string theme;
  {
    std::lock_guard g(mu_);
    theme = theme_;
  }
  if (theme == "system") {
    // An earlier explicit choice has overwritten GTK's setting, so going back to "system" restores
    // the value remembered at the start.
    g_object_set(s, "gtk-application-prefer-dark-theme", systemDark_ ? TRUE : FALSE, nullptr);
  } else {
    g_object_set(s, "gtk-application-prefer-dark-theme", theme == "dark" ? TRUE : FALSE, nullptr);
  }
  // Asked before the lock below is taken, because darkMode() locks the same mutex.
  bool dark = darkMode();
  std::lock_guard g(mu_);
  for (auto& w : windows_)
    if (!w->destroyed() && w->widget()) w->setBackground(dark);
}

Status GtkShell::run() {
  // The application object and the first activation are good for one run only.
  if (started_) return Err("the shell runs once");
  started_ = true;
  // GTK's own single-instance handling is switched off: acquireSingleInstance() does that work and
  // also passes on the folder the arguments belong to.
  app_ = gtk_application_new("dev.tarnwick.Tarnwick", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication* app, gpointer d) {
                     auto* self = static_cast<GtkShell*>(d);
                     static bool first = true;
                     // Later activations only tell the application whether a window is on screen;
                     // start-up is not repeated.
                     if (!first) {
                       bool any = false;
                       for (auto& w : self->windows_)
                         if (w->visible()) any = true;
                       if (self->activate_) self->activate_(any);
                       return;
                     }
                     first = false;
                     g_application_hold(app);  // the process lives on in the tray
                     if (GtkSettings* s = gtk_settings_get_default()) {
                       gboolean dark = FALSE;
                       gchar* name = nullptr;
                       g_object_get(s, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name",
                                    &name, nullptr);
                       std::string n = name ? lower(name) : "";
                       g_free(name);
                       // The theme counts as dark by GTK's setting or by its name, as in
                       // "Adwaita-dark". The lock ends with this block, before handlers run that
                       // may take it themselves.
                       std::lock_guard g(self->mu_);
                       self->systemDark_ = dark || n.find("dark") != std::string::npos;
                     }
                     // The first instance's own command line, before the ready callbacks.
                     self->deliverItems(self->ownArgs_, self->ownCwd_);
                     for (auto& fn : self->ready_) {
                       // One failing callback is logged and the others still run.
                       try {
                         fn();
                       } catch (const std::exception& e) {
                         logLine("shell", std::string("ready: ") + e.what());
                       }
                     }
                   }),
                   this);
  // Blocks until quit(). No arguments are passed, since this process's command line is handed out
  // separately in the handler above.
  int code = g_application_run(G_APPLICATION(app_), 0, nullptr);
  if (code != 0) return Err("the event loop ended with code " + std::to_string(code));
  return Ok();
}

void GtkShell::runRole(const std::string& role) {
  auto w = mainWindow();
  // Without a window only "quit" and "about" do anything; every other role needs the page or its
  // window and is ignored.
  WebKitWebView* v = w ? w->view() : nullptr;
  if (role == "quit") {
    quit();
  } else if (role == "about") {
    gtk_show_about_dialog(w ? GTK_WINDOW(w->widget()) : nullptr, "program-name", "Tarnwick",
                          "version", TW_VERSION, "comments",
                          "Kubernetes clusters in one window", nullptr);
  } else if (v) {
    // WebKit applies these to whatever has the focus in the page, so the page needs no code of its
    // own for them.
    static const std::map<std::string, const char*> edits = {
        {"undo", WEBKIT_EDITING_COMMAND_UNDO},     {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},       {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE},   {"selectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    if (auto it = edits.find(role); it != edits.end()) {
      webkit_web_view_execute_editing_command(v, it->second);
    } else if (role == "reload") {
      webkit_web_view_reload(v);
    } else if (role == "resetZoom") {
      webkit_web_view_set_zoom_level(v, 1.0);
    } else if (role == "zoomIn") {
      // Steps of 0.1, held between 0.3 and 3.0: from 2.95 one step would give 3.05 and stops at
      // 3.0.
      webkit_web_view_set_zoom_level(v, std::min(3.0, webkit_web_view_get_zoom_level(v) + 0.1));
    } else if (role == "zoomOut") {
      webkit_web_view_set_zoom_level(v, std::max(0.3, webkit_web_view_get_zoom_level(v) - 0.1));
    } else if (role == "togglefullscreen") {
      // The GDK window exists only once the widget is realized; without one the window is taken as
      // not being in full screen.
      GdkWindow* gw = gtk_widget_get_window(w->widget());
      if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN))
        gtk_window_unfullscreen(GTK_WINDOW(w->widget()));
      else
        gtk_window_fullscreen(GTK_WINDOW(w->widget()));
    } else if (role == "minimize") {
      gtk_window_iconify(GTK_WINDOW(w->widget()));
    } else if (role == "close") {
      gtk_window_close(GTK_WINDOW(w->widget()));
    }
  }
}

// Turns a role into ready-made menu entries: the three menu roles add a whole submenu, "about" and
// "quit" a single item, and a role not listed adds nothing.
void GtkShell::addStandard(GMenu* menu, const std::string& role) {
  struct Item {
    const char* role;
    const char* label;
    const char* accel;
  };
  auto add = [&](GMenu* m, const Item& it) {
    // The number is the place the function is about to take in menuActions_. The item is tied to
    // it by name only; installMenu() creates the action of that name afterwards.
    int n = int(menuActions_.size());
    std::string r = it.role;
    menuActions_.push_back([this, r] { runRole(r); });
    std::string action = "app.menu-" + std::to_string(n);
    g_menu_append(m, it.label, action.c_str());
    if (it.accel) {
      const char* accels[] = {it.accel, nullptr};
      gtk_application_set_accels_for_action(app_, action.c_str(), accels);
    }
  };
  auto sub = [&](const char* label, std::vector<Item> items) {
    GMenu* s = g_menu_new();
    for (auto& i : items) add(s, i);
    g_menu_append_submenu(menu, label, G_MENU_MODEL(s));
    // The parent menu holds its own reference to the submenu.
    g_object_unref(s);
  };
  if (role == "editMenu") {
    // The underscore marks the letter that picks the item from the keyboard: T in "Cu_t".
    sub("_Edit", {{"undo", "_Undo", "<Primary>z"},
                  {"redo", "_Redo", "<Primary><Shift>z"},
                  {"cut", "Cu_t", "<Primary>x"},
                  {"copy", "_Copy", "<Primary>c"},
                  {"paste", "_Paste", "<Primary>v"},
                  {"selectAll", "Select _All", "<Primary>a"}});
  } else if (role == "viewMenu") {
    sub("_View", {{"reload", "_Reload", "<Primary>r"},
                  {"resetZoom", "Actual _Size", "<Primary>0"},
                  {"zoomIn", "Zoom _In", "<Primary>plus"},
                  {"zoomOut", "Zoom _Out", "<Primary>minus"},
                  {"togglefullscreen", "_Full Screen", "F11"}});
  } else if (role == "windowMenu") {
    sub("_Window", {{"minimize", "_Minimize", "<Primary>m"}, {"close", "_Close", "<Primary>w"}});
  } else if (role == "about") {
    add(menu, {"about", "_About Tarnwick", nullptr});
  } else if (role == "quit") {
    add(menu, {"quit", "_Quit", "<Primary>q"});
  }
}

// GMenu has no separator items: lines are drawn between sections. Items are therefore gathered in
// the current section, which a separator or the end of the list closes. The caller owns the menu
// returned.
GMenu* GtkShell::buildMenu(const std::vector<MenuItem>& items) {
  GMenu* menu = g_menu_new();
  GMenu* section = g_menu_new();
  auto flush = [&] {
    // Empty sections are left out, so a separator at the start, at the end or next to another one
    // draws no extra line.
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    section = g_menu_new();
  };
  for (const auto& it : items) {
    if (it.separator) {
      flush();
    } else if (!it.role.empty()) {
      addStandard(section, it.role);
    } else if (!it.submenu.empty()) {
      GMenu* s = buildMenu(it.submenu);
      g_menu_append_submenu(section, it.label.c_str(), G_MENU_MODEL(s));
      g_object_unref(s);
    } else {
      int n = int(menuActions_.size());
      // The function may be empty; the handler in installMenu() checks for that before calling it.
      menuActions_.push_back(it.action);
      std::string action = "app.menu-" + std::to_string(n);
      g_menu_append(section, it.label.c_str(), action.c_str());
      if (!it.accelerator.empty()) {
        const char* accels[] = {it.accelerator.c_str(), nullptr};
        gtk_application_set_accels_for_action(app_, action.c_str(), accels);
      }
    }
  }
  flush();
  // flush() always begins a new section, so after the last one an empty section is left to
  // release.
  g_object_unref(section);
  return menu;
}

// buildMenu() collects the functions and names the items; the loop then creates the matching
// action for each index it added. The items carry the prefix "app.", while the action added to the
// application is named without it, "menu-0" for "app.menu-0".
void GtkShell::installMenu(std::vector<MenuItem> items) {
  if (!app_) return;
  size_t before = menuActions_.size();
  GMenu* bar = buildMenu(items);
  for (size_t i = before; i < menuActions_.size(); i++) {
    std::string name = "menu-" + std::to_string(i);
    GSimpleAction* a = g_simple_action_new(name.c_str(), nullptr);
    g_signal_connect(a, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
                       auto* fn = static_cast<std::function<void()>*>(d);
                       if (*fn) (*fn)();
                     }),
                     &menuActions_[i]);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(a));
    g_object_unref(a);
  }
  gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

Result<std::vector<std::string>> GtkShell::fileDialog(const CallContext& ctx, GtkFileChooserAction action,
                                                      const std::string& title, const std::string& accept,
                                                      const std::string& path, const std::string& name,
                                                      const std::vector<FileFilter>& filters,
                                                      bool multiple, bool hidden) {
  // The caller waits below for a task that the main loop has to run; on the loop's own thread that
  // wait would never end.
  if (g_main_context_is_owner(g_main_context_default()))
    return Err("dialogs cannot be asked for on the user-interface thread");
  // Shared by the waiting caller and the dialog's handler, because either may be finished first.
  // dialog is set while the chooser is open and becomes null with the answer.
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<std::string> files;
    GtkFileChooserNative* dialog = nullptr;
  };
  auto ans = std::make_shared<Answer>();
  std::string window = ctx.window();
  onUI([this, ans, action, title, accept, path, name, filters, multiple, hidden, window] {
    GtkWindow* parent = nullptr;
    {
      std::lock_guard g(mu_);
      for (auto& w : windows_)
        if (!w->destroyed() && (window.empty() || w->id() == window)) parent = GTK_WINDOW(w->widget());
    }
    GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), parent, action,
                                                          accept.empty() ? nullptr : accept.c_str(), nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_select_multiple(fc, multiple);
    gtk_file_chooser_set_show_hidden(fc, hidden);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!path.empty()) {
      // A folder is opened as it is, while any other path opens its folder with that file
      // selected.
      if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(fc, path.c_str());
      else gtk_file_chooser_set_filename(fc, path.c_str());
    }
    if (!name.empty()) gtk_file_chooser_set_current_name(fc, name.c_str());
    for (const auto& f : filters) {
      GtkFileFilter* ff = gtk_file_filter_new();
      gtk_file_filter_set_name(ff, f.name.c_str());
      for (const auto& p : f.patterns) gtk_file_filter_add_pattern(ff, p.c_str());
      gtk_file_chooser_add_filter(fc, ff);
    }
    ans->dialog = d;
    fileDialogs_.push_back(d);
    // Handlers run in the order they were connected: this one takes the dialog off the open list
    // before the next one gives up the reference to it.
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkNativeDialog* nd, gint, gpointer self) {
                       auto& open = static_cast<GtkShell*>(self)->fileDialogs_;
                       std::erase(open, GTK_FILE_CHOOSER_NATIVE(nd));
                     }),
                     this);
    auto* hold = new std::shared_ptr<Answer>(ans);
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkNativeDialog* nd, gint resp, gpointer data) {
                       auto* a = static_cast<std::shared_ptr<Answer>*>(data);
                       std::vector<std::string> files;
                       // Any other response leaves the list empty, which is how the callers
                       // recognise that nothing was chosen.
                       if (resp == GTK_RESPONSE_ACCEPT) {
                         GSList* list = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(nd));
                         for (GSList* l = list; l; l = l->next) {
                           files.emplace_back(static_cast<char*>(l->data));
                           g_free(l->data);
                         }
                         g_slist_free(list);
                       }
                       {
                         std::lock_guard g((*a)->mu);
                         (*a)->files = std::move(files);
                         (*a)->done = true;
                         (*a)->dialog = nullptr;
                         (*a)->cv.notify_all();
                       }
                       g_object_unref(nd);
                       delete a;
                     }),
                     hold);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));  // never a nested main loop
  });
  auto reg = ctx.onCancel([ans] {
    // The lock matters although nothing is changed under it: the waiter either has not tested the
    // condition yet or is already waiting, so the signal cannot fall in between and be lost.
    std::lock_guard g(ans->mu);
    ans->cv.notify_all();
  });
  std::unique_lock lk(ans->mu);
  ans->cv.wait(lk, [&] { return ans->done || ctx.cancelled(); });
  // An answer that came together with the cancel still counts; only without one does the call end
  // with the context's error.
  if (!ans->done) {
    onUI([this, ans] {
      std::lock_guard g(ans->mu);
      // The user may have answered between the cancel and this task; the dialog is then gone
      // already.
      if (!ans->dialog) return;
      std::erase(fileDialogs_, ans->dialog);
      gtk_native_dialog_hide(GTK_NATIVE_DIALOG(ans->dialog));
    });
    return ctx.err().error();
  }
  return ans->files;
}

Result<int> GtkShell::messageDialog(const CallContext& ctx, const MessageDialogOptions& o) {
  if (g_main_context_is_owner(g_main_context_default()))
    return Err("dialogs cannot be asked for on the user-interface thread");
  // Shared, so that an answer arriving after the caller has left on a cancel still has a promise
  // to go to.
  auto p = std::make_shared<std::promise<int>>();
  auto f = p->get_future();
  std::string window = ctx.window();
  onUI([this, p, o, window] {
    GtkWindow* parent = nullptr;
    {
      std::lock_guard g(mu_);
      for (auto& w : windows_)
        if (!w->destroyed() && (window.empty() || w->id() == window)) parent = GTK_WINDOW(w->widget());
    }
    GtkMessageType type = o.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : o.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                          : o.kind == MessageKind::Question ? GTK_MESSAGE_QUESTION
                                                            : GTK_MESSAGE_INFO;
    // The text is passed as an argument to "%s", so percent signs in a message stay as they are.
    GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                          GTK_BUTTONS_NONE, "%s", o.message.c_str());
    if (!o.title.empty()) gtk_window_set_title(GTK_WINDOW(d), o.title.c_str());
    if (!o.detail.empty())
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", o.detail.c_str());
    std::vector<std::string> buttons = o.buttons.empty() ? std::vector<std::string>{"OK"} : o.buttons;
    // A button's position is its response number, so with the buttons Delete and Cancel the answer
    // for Cancel is 1. Closing the dialog gives one of GTK's negative numbers, turned into -1
    // below.
    for (size_t i = 0; i < buttons.size(); i++) gtk_dialog_add_button(GTK_DIALOG(d), buttons[i].c_str(), int(i));
    gtk_dialog_set_default_response(GTK_DIALOG(d), o.defaultButton);
    auto* hold = new std::shared_ptr<std::promise<int>>(p);
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint resp, gpointer data) {
                       auto* pp = static_cast<std::shared_ptr<std::promise<int>>*>(data);
                       (*pp)->set_value(resp >= 0 ? resp : -1);
                       delete pp;
                       gtk_widget_destroy(GTK_WIDGET(dlg));
                     }),
                     hold);
    gtk_widget_show_all(d);
  });
  // A future cannot be woken by the context, so a cancel is looked for every 100 ms.
  while (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (ctx.cancelled()) return ctx.err().error();
  }
  return f.get();
}

// Asks the desktop's file manager to show the file selected in its folder and, where that does not
// work, opens the folder. Both are done on the calling thread, with up to 5 seconds for the file
// manager's reply.
Status GtkShell::revealFile(const std::string& path) {
  if (path.empty() || path[0] != '/') return Err("the file's path must be absolute");
  if (!fileExists(path)) return Err("no such file: " + path);
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (!uri) return Err("could not name the file: " + errText(err));
  std::string u(uri);
  g_free(uri);
  if (sessionBusName("org.freedesktop.FileManager1", true)) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus) {
      const char* uris[] = {u.c_str(), nullptr};
      // "(^ass)" builds the two arguments of the call from a null-ended array of addresses and a
      // start-up id, empty here.
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
      g_object_unref(bus);
      if (r) {
        g_variant_unref(r);
        return Ok();
      }
      // A failed call is not the end: the error is dropped, so that err can be used again, and the
      // folder is opened below.
      g_clear_error(&err);
    }
  }
  // No file manager service: open the folder itself.
  gchar* dir = g_path_get_dirname(path.c_str());
  gchar* duri = g_filename_to_uri(dir, nullptr, nullptr);
  g_free(dir);
  // If the folder's address could not be made, err stays null and the message ends in "unknown
  // error".
  bool ok = duri && g_app_info_launch_default_for_uri(duri, nullptr, &err);
  g_free(duri);
  if (!ok) return Err("could not show the file: " + errText(err));
  return Ok();
}

Status GtkShell::openFolder(const std::string& path) {
  // A file: address can be made only from an absolute path.
  if (path.empty() || path[0] != '/') return Err("the folder's path must be absolute");
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (!uri) return Err("could not name the folder: " + errText(err));
  bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &err);
  g_free(uri);
  if (!ok) return Err("could not open the folder: " + errText(err));
  return Ok();
}

// Builds the tray's menu, calling itself for submenus. Items with a function put it into
// trayActions_, so setTray() has to empty that list before it calls this.
GtkWidget* GtkShell::trayMenu(const std::vector<TrayMenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& it : items) {
    GtkWidget* mi = nullptr;
    if (it.separator) {
      mi = gtk_separator_menu_item_new();
    } else {
      // The "quit" role brings its own label and function, whatever the item carries; an item with
      // neither role nor action is only a label or the head of a submenu.
      mi = gtk_menu_item_new_with_label(it.role == "quit" ? "Quit" : it.label.c_str());
      gtk_widget_set_sensitive(mi, it.enabled);
      if (!it.submenu.empty()) gtk_menu_item_set_submenu(GTK_MENU_ITEM(mi), trayMenu(it.submenu));
      std::function<void()> fn = it.action;
      if (it.role == "quit") fn = [this] { quit(); };
      if (fn) {
        // std::deque keeps the addresses of earlier actions stable.
        trayActions_.push_back(std::move(fn));
        g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                           // Off the UI thread: the action may take the services' locks.
                           spawn("tray", *static_cast<std::function<void()>*>(d));
                         }),
                         &trayActions_.back());
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  return menu;
}

Status GtkShell::setTray(const TrayState& state) {
  // Checked on the calling thread, so the caller learns at once that there is no tray host. What
  // follows is queued and reports nothing back.
  if (!traySupported()) return Err(std::string(kNotSupported));
  onUI([this, state] {
    const char* icon = state.icon.empty() ? "application-x-executable" : state.icon.c_str();
    // One indicator serves the whole run; later calls change its icon, texts and menu in place,
    // until removeTray().
    if (!indicator_) {
      indicator_ = app_indicator_new("tarnwick", icon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    } else {
      app_indicator_set_icon_full(indicator_, icon, "Tarnwick");
    }
    // The host shows the title as the icon's tooltip where it has one.
    app_indicator_set_title(indicator_, state.tooltip.c_str());
    // The second text is a guide for the width the host should reserve for labels.
    app_indicator_set_label(indicator_, state.title.c_str(), "99");
    // The old menu's actions live until the new menu replaces it.
    std::deque<std::function<void()>> old;
    old.swap(trayActions_);
    GtkWidget* menu = trayMenu(state.menu);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    // Kept a little longer than the menu itself; the next setTray() lets these go.
    oldTrayActions_ = std::move(old);
  });
  return Ok();
}

void GtkShell::removeTray() {
  onUI([this] {
    if (!indicator_) return;
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    // With the pointer null again, a later setTray() makes a new indicator.
    indicator_ = nullptr;
  });
}

Status GtkShell::notify(const Notification& n) {
  if (!notificationsSupported()) return Err(std::string(kNotSupported));
  onUI([this, n] {
    if (!notifyInit_) notifyInit_ = notify_init("Tarnwick");
    if (!notifyInit_) return;
    // There is no field for a subtitle, so it becomes the first line of the body.
    std::string body = n.subtitle.empty() ? n.body : n.subtitle + "\n" + n.body;
    // Bodies carry workloads' texts: a server that renders markup must show them as text.
    if (serverRendersMarkup()) {
      gchar* esc = g_markup_escape_text(body.c_str(), -1);
      body = esc;
      g_free(esc);
    }
    // A notification with an id already shown takes the earlier one's place: that one is closed
    // and its reference released.
    if (auto it = notes_.find(n.id); it != notes_.end()) {
      notify_notification_close(it->second, nullptr);
      g_object_unref(it->second);
      notes_.erase(it);
    }
    NotifyNotification* note = notify_notification_new(n.title.c_str(), body.c_str(), nullptr);
    notify_notification_set_urgency(note, n.urgent ? NOTIFY_URGENCY_CRITICAL : NOTIFY_URGENCY_NORMAL);
    if (!n.group.empty()) notify_notification_set_category(note, n.group.c_str());
    struct Click {
      GtkShell* shell;
      std::string id;
    };
    // By the notification standard the action called "default" is the click on the notification
    // itself. Its data is freed by the last function when the notification goes.
    notify_notification_add_action(
        note, "default", "Open",
        [](NotifyNotification*, char*, gpointer d) {
          auto* c = static_cast<Click*>(d);
          c->shell->notificationClicked(c->id);
        },
        new Click{this, n.id}, [](gpointer d) { delete static_cast<Click*>(d); });
    GError* err = nullptr;
    // notify() has already returned Ok by now, so a failure can only be logged. Such a
    // notification is not put into notes_.
    if (!notify_notification_show(note, &err)) {
      logLine("shell", "notification: " + errText(err));
      g_object_unref(note);
      return;
    }
    notes_[n.id] = note;  // kept so that its click reaches us
  });
  return Ok();
}

}  // namespace

std::unique_ptr<Shell> makeGtkShell(GtkShellOptions options) {
  return std::make_unique<GtkShell>(std::move(options));
}

// Runs a script in the newest window and gives its value as JSON text. done is called directly
// when the shell is of another kind, and otherwise on the UI thread. The shell has to outlive the
// call, since the task keeps a plain pointer to it.
void gtkShellEvaluate(Shell& shell, std::string script, std::function<void(Result<std::string>)> done) {
  auto* gs = dynamic_cast<GtkShell*>(&shell);
  if (!gs) {
    done(Err("not a GTK shell"));
    return;
  }
  onUI([gs, script = std::move(script), done = std::move(done)] {
    auto w = gs->mainWindow();
    if (!w || !w->view()) {
      done(Err("no window"));
      return;
    }
    auto* hold = new std::function<void(Result<std::string>)>(done);
    // A function body: `return` gives the value, and a promise is waited for.
    webkit_web_view_call_async_javascript_function(
        w->view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* obj, GAsyncResult* res, gpointer d) {
          auto* f = static_cast<std::function<void(Result<std::string>)>*>(d);
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
          // No value means that the script threw or could not be run; the error text says which.
          if (!v) {
            (*f)(Err(errText(err)));
          } else {
            // undefined has no JSON form and is returned as "null", the same as a real null.
            gchar* s = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
            (*f)(std::string(s ? s : "null"));
            g_free(s);
            g_object_unref(v);
          }
          delete f;
        },
        hold);
  });
}

// Writes the part of the page now visible to a PNG file. As with gtkShellEvaluate(), done hears of
// every outcome, and on the UI thread once the shell is known to be a GTK one.
void gtkShellSnapshot(Shell& shell, std::string pngPath, std::function<void(Status)> done) {
  auto* gs = dynamic_cast<GtkShell*>(&shell);
  if (!gs) {
    done(Err("not a GTK shell"));
    return;
  }
  onUI([gs, pngPath = std::move(pngPath), done = std::move(done)] {
    auto w = gs->mainWindow();
    if (!w || !w->view()) {
      done(Err("no window"));
      return;
    }
    // Carries the path and the callback to the asynchronous answer, which deletes it on both
    // outcomes.
    struct Job {
      std::string path;
      std::function<void(Status)> done;
    };
    webkit_web_view_get_snapshot(
        w->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* obj, GAsyncResult* res, gpointer d) {
          auto* job = static_cast<Job*>(d);
          GError* err = nullptr;
          cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(obj), res, &err);
          if (!s) {
            job->done(Err(errText(err)));
          } else {
            auto rc = cairo_surface_write_to_png(s, job->path.c_str());
            cairo_surface_destroy(s);
            job->done(rc == CAIRO_STATUS_SUCCESS ? Ok() : Status(Err("could not write the PNG")));
          }
          delete job;
        },
        new Job{pngPath, done});
  });
}

// Lists the file choosers now open by title and accept label, and with cancel set also closes them
// as if the user had cancelled.
void gtkShellFileDialogs(Shell& shell, bool cancel, std::function<void(std::vector<FileDialogSeen>)> done) {
  auto* gs = dynamic_cast<GtkShell*>(&shell);
  if (!gs) {
    done({});
    return;
  }
  onUI([gs, cancel, done = std::move(done)] {
    std::vector<FileDialogSeen> seen;
    // A copy, because the response sent below makes fileDialog()'s handler remove the entry from
    // fileDialogs_ during the loop.
    auto open = gs->fileDialogs_;
    for (GtkFileChooserNative* d : open) {
      const char* title = gtk_native_dialog_get_title(GTK_NATIVE_DIALOG(d));
      const char* accept = gtk_file_chooser_native_get_accept_label(d);
      seen.push_back({title ? title : "", accept ? accept : ""});
      if (cancel) {
        gtk_native_dialog_hide(GTK_NATIVE_DIALOG(d));
        // Hiding alone sends no response, so it is sent by hand. fileDialog()'s handlers then wake
        // the waiting caller with an empty list and release the dialog, so d must not be used
        // after this; the texts were copied before.
        g_signal_emit_by_name(d, "response", GTK_RESPONSE_CANCEL);
      }
    }
    done(std::move(seen));
  });
}

}  // namespace tw
