// The window shell as start-up and the services see it: windows, the application menu,
// dialogs, the system browser and file manager, the theme, the data folder, tray,
// notifications, the secret store, the single-instance lock and the process's hooks.
//
// Two implementations: GtkShell (platform/shell/gtk_shell.h, the product) and
// HeadlessShell (testing/host, tests only).
//
//   auto shell = makeGtkShell();
//   shell->serveAssets(&findAsset);
//   if (!shell->acquireSingleInstance(args, cwd)) return 0;  // handed over
//   shell->onReady([&] { showMainWindow(); });
//   return shell->run().ok() ? 0 : 1;
//
// Threads: hooks, ready callbacks and menu actions run on the shell's user-interface
// thread. Dialogs are asked for from worker tasks and block the task (never the UI
// thread) until answered; calling them on the UI thread is an error. Everything else
// may be called from any thread; the shell moves the work onto its UI thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace tw {

class Bridge;
struct Asset;

// --- windows -------------------------------------------------------------------------

struct WindowOptions {
  std::string title = "Tarnwick";
  std::string url = "/";  // the page's start address, relative to the served files
  int width = 1360;
  int height = 860;
  int minWidth = 900;
  int minHeight = 560;
  // "hidden": the page draws its own bar; shells that cannot hide the native bar keep it.
  std::string titleBar = "hidden";
  int titleBarHeight = 44;
  std::string backgroundLight = "#f7f8fa";
  std::string backgroundDark = "#0d0f13";
  std::string stateKey = "main";  // the shell keeps the window's bounds under this key
};

class Window {
 public:
  virtual ~Window() = default;
  virtual void show() = 0;
  virtual void focus() = 0;
  virtual void close() = 0;
  virtual bool destroyed() const = 0;
  virtual bool visible() const = 0;
  // The name of the window in the calls' contexts (CallContext::window()).
  virtual std::string id() const = 0;
};

// --- menus ---------------------------------------------------------------------------

struct MenuItem {
  std::string label;
  // A standard item instead of an action: "about", "quit", "editMenu", "viewMenu",
  // "windowMenu" (these three are whole submenus), "undo", "redo", "cut", "copy",
  // "paste", "selectAll", "reload", "toggleDevTools", "resetZoom", "zoomIn", "zoomOut",
  // "togglefullscreen", "minimize", "close".
  std::string role;
  std::function<void()> action;
  std::vector<MenuItem> submenu;
  bool separator = false;
  std::string accelerator;  // GTK accelerator form, e.g. "<Primary>q"

  static MenuItem sep() {
    MenuItem m;
    m.separator = true;
    return m;
  }
  static MenuItem standard(std::string role) {
    MenuItem m;
    m.role = std::move(role);
    return m;
  }
  static MenuItem entry(std::string label, std::function<void()> action) {
    MenuItem m;
    m.label = std::move(label);
    m.action = std::move(action);
    return m;
  }
};

// --- dialogs -------------------------------------------------------------------------

struct FileFilter {
  std::string name;                   // "Snapshots"
  std::vector<std::string> patterns;  // "*.tarnwick"
};

struct OpenDialogOptions {
  std::string title;
  std::string buttonLabel;  // the accept button's; the platform's own ("Open") when empty
  std::string defaultPath;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool showHidden = false;
  std::string message;         // shown where the platform's dialog has room for one
  bool createFolders = false;  // folder dialogs: let the user make a new folder
};

struct SaveDialogOptions {
  std::string title;
  std::string defaultPath;  // folder or full path
  std::string defaultName;
  std::vector<FileFilter> filters;
};

enum class MessageKind { Info, Warning, Error, Question };

struct MessageDialogOptions {
  MessageKind kind = MessageKind::Info;
  std::string title;
  std::string message;
  std::string detail;
  std::vector<std::string> buttons;  // empty: one "OK" button
  int defaultButton = 0;
};

// --- tray and notifications ----------------------------------------------------------

struct TrayMenuItem {
  std::string label;
  std::function<void()> action;
  bool enabled = true;
  bool separator = false;
  std::vector<TrayMenuItem> submenu;
  std::string role;  // "quit": labelled by the shell, ends the application
};

struct TrayState {
  std::string icon;     // an icon name of the theme, or a path (a template image)
  std::string title;    // the text beside the icon; "" for none
  std::string tooltip;  // the tray's accessible name where it has no tooltips
  std::vector<TrayMenuItem> menu;
};

struct Notification {
  std::string id;  // handed back to the click hook
  std::string title;
  std::string subtitle;
  std::string body;
  bool urgent = false;
  std::string group;
};

// --- folder watching ----------------------------------------------------------------

struct FolderWatchOptions {
  // Folders of these names, at any depth below the watched one, are never watched:
  // nothing inside them is reported.
  std::vector<std::string> ignore;
  // A report waits until the folder has been quiet this long...
  std::chrono::milliseconds quiet{150};
  // ...or, under changes that never pause, until the first change is this old.
  std::chrono::milliseconds maxDelay{2000};
  // Changed paths kept per report; past this the report is an overflow.
  size_t maxPaths = 4096;
};

struct FolderChanges {
  std::vector<std::string> paths;  // relative to the watched folder, sorted
  // Changes were lost (the system's queue overflowed, or too many paths): anything in
  // the folder may have changed.
  bool overflow = false;
};

// A recursive watch of one folder. One task calls next() at a time; stop() may be
// called from any thread.
class FolderWatcher {
 public:
  virtual ~FolderWatcher() = default;
  // Waits for the next report. Fails once the watcher is stopped, ctx is cancelled or
  // the folder itself is gone (removed or moved away).
  virtual Result<FolderChanges> next(const CallContext& ctx) = 0;
  virtual void stop() = 0;
  // The folders watched now (the watched folder included).
  virtual size_t watchCount() const = 0;
};

// --- launch items --------------------------------------------------------------------

// Links of the `tarnwick` scheme and existing `.tarnwick` files among the arguments;
// relative file paths are resolved against `cwd`.
struct LaunchItems {
  std::vector<std::string> links;
  std::vector<std::string> files;
};
LaunchItems launchItems(const std::vector<std::string>& args, const std::string& cwd);

// $XDG_CONFIG_HOME (when absolute), else ~/.config, joined with "Tarnwick".
std::string userDataDir();

// Whether the folder (the system's /dev/dri) holds a GPU's render node. Without one, drawing the
// page on the GPU runs in a software GL, about twice as slow as the web engine's own CPU drawing.
bool hasRenderNode(const std::string& driDir = "/dev/dri");

// The shell's refusal of a platform service that is not running ("not supported").
inline constexpr std::string_view kNotSupported = "not supported";

// --- the shell -----------------------------------------------------------------------

class Shell {
 public:
  virtual ~Shell() = default;

  virtual std::string appName() const = 0;  // "Tarnwick"
  virtual std::string appVersion() const = 0;

  // The page bridge of this shell's windows.
  virtual Bridge& bridge() = 0;
  // The page's files: looked up by path ("/" is the HTML page).
  virtual void serveAssets(std::function<const Asset*(std::string_view path)> find) = 0;

  // Takes the single-instance lock. False when another instance holds it: this
  // command line was handed over to it and the caller should end (code 0).
  virtual bool acquireSingleInstance(const std::vector<std::string>& args,
                                     const std::string& cwd) = 0;

  // Hooks; each may be set once. Links and files of the first instance's own command
  // line reach onOpenURL/onOpenFile when run() starts, before the ready callbacks.
  virtual void onReady(std::function<void()> fn) = 0;  // appended, run in order
  virtual void onAllWindowsClosed(std::function<void()> fn) = 0;
  virtual void onActivate(std::function<void(bool anyVisible)> fn) = 0;
  virtual void onSecondInstance(
      std::function<void(std::vector<std::string> args, std::string cwd)> fn) = 0;
  virtual void onOpenURL(std::function<void(std::string address)> fn) = 0;
  virtual void onOpenFile(std::function<void(std::string path)> fn) = 0;
  virtual void onNotificationClick(std::function<void(std::string id)> fn) = 0;

  // The event loop: returns when quit() was asked (Ok) or the loop failed.
  virtual Status run() = 0;
  virtual void quit() = 0;
  // Runs fn on the user-interface thread, later (never inline).
  virtual void post(std::function<void()> fn) = 0;

  virtual std::shared_ptr<Window> createWindow(const WindowOptions& options) = 0;
  virtual void setApplicationMenu(std::vector<MenuItem> menu) = 0;

  // The self-update plug-in. Where there is none (Linux): registering succeeds,
  // canUpdate() is false and there is no menu item.
  virtual Status registerUpdater() = 0;
  virtual bool canUpdate() const = 0;
  virtual void checkForUpdates() = 0;
  virtual std::optional<MenuItem> updateMenuItem() = 0;

  // Dialogs, attached to the calling window (ctx.window()) when it exists. An empty
  // answer is a cancelled dialog.
  virtual Result<std::vector<std::string>> openDialog(const CallContext& ctx,
                                                      const OpenDialogOptions& o) = 0;
  virtual Result<std::string> saveDialog(const CallContext& ctx, const SaveDialogOptions& o) = 0;
  virtual Result<std::string> folderDialog(const CallContext& ctx, const OpenDialogOptions& o) = 0;
  // The index of the button pressed (-1 when closed without one).
  virtual Result<int> messageDialog(const CallContext& ctx, const MessageDialogOptions& o) = 0;

  // http, https and mailto addresses in the system's programs; anything else refused.
  virtual Status openURL(std::string_view address) = 0;
  // Shows the file selected in its folder.
  virtual Status revealFile(const std::string& path) = 0;
  // Opens the folder itself in the file manager.
  virtual Status openFolder(const std::string& path) { return revealFile(path); }

  // Watches a folder and every folder below it (new ones as they appear). Fails when
  // the folder cannot be read or the system's watch limit is reached.
  virtual Result<std::unique_ptr<FolderWatcher>> watchFolder(const std::string& path,
                                                             const FolderWatchOptions& o) {
    (void)path;
    (void)o;
    return Err(std::string(kNotSupported));
  }

  // "light", "dark" or "system".
  virtual void setThemeSource(std::string_view theme) = 0;
  virtual std::string themeSource() const = 0;
  virtual bool darkMode() const = 0;  // the effective theme

  virtual std::string dataDir() const = 0;

  virtual bool traySupported() const = 0;
  virtual Status setTray(const TrayState& state) = 0;
  virtual void removeTray() {}

  virtual bool notificationsSupported() const = 0;
  virtual Status notify(const Notification& n) = 0;

  // The operating system's secret store; nullopt when there is no such entry.
  virtual Result<std::optional<std::string>> secretGet(std::string_view key) = 0;
  virtual Status secretSet(std::string_view key, std::string_view value) = 0;
  virtual Status secretDelete(std::string_view key) = 0;
};

}  // namespace tw
