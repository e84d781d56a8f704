// HeadlessShell: the Shell with no display, for tests. It serves the embedded page and
// the bridge over a WebSocket on 127.0.0.1 (a random port), open only with the random
// token of the page address and only from the page's own origin, and records what it
// was asked to show.
//
//   HeadlessShell shell({.dataDir = dir, .runtimeDir = run});
//   shell.onListening = [](const std::string& url) { std::cout << url << "\n"; };
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace tw {

struct HeadlessOptions {
  std::string dataDir;     // "" = no data folder
  std::string runtimeDir;  // the single-instance folder; runtimeDir() when empty
  // A test's answer to the next open dialog: this file's lines are the chosen paths; the
  // dialog takes the file away, so a dialog with no file waiting is cancelled.
  std::string openAnswers;
  // The same for save and folder dialogs: the file's first line is the chosen path.
  std::string saveAnswers;
  std::string folderAnswers;
  // The application's version as the shell reports it.
  std::string appVersion = "0.1.0";
};

class HeadlessShell : public Shell {
 public:
  explicit HeadlessShell(HeadlessOptions o);
  ~HeadlessShell() override;

  // Called from run() once the server listens, with the page address (token included).
  std::function<void(const std::string& url)> onListening;
  // What the shell was asked to show, in order ("window create main", "open url …").
  std::vector<std::string> record() const;
  // Called with every notification shown, on the caller's task.
  std::function<void(const Notification&)> onNotify;
  // A click on the notification with this id, as a notification server would hand it
  // over: the handler runs on the UI loop.
  void clickNotification(const std::string& id);
  // Set before run(): called with each line as it joins the record, on the caller's thread.
  std::function<void(const std::string& line)> onRecord;

  std::string appName() const override;
  std::string appVersion() const override;
  Bridge& bridge() override;
  void serveAssets(std::function<const Asset*(std::string_view)> find) override;
  bool acquireSingleInstance(const std::vector<std::string>& args, const std::string& cwd) override;
  void onReady(std::function<void()> fn) override;
  void onAllWindowsClosed(std::function<void()> fn) override;
  void onActivate(std::function<void(bool)> fn) override;
  void onSecondInstance(std::function<void(std::vector<std::string>, std::string)> fn) override;
  void onOpenURL(std::function<void(std::string)> fn) override;
  void onOpenFile(std::function<void(std::string)> fn) override;
  void onNotificationClick(std::function<void(std::string)> fn) override;
  Status run() override;
  void quit() override;
  void post(std::function<void()> fn) override;
  std::shared_ptr<Window> createWindow(const WindowOptions& o) override;
  void setApplicationMenu(std::vector<MenuItem> menu) override;
  Status registerUpdater() override;
  bool canUpdate() const override;
  void checkForUpdates() override;
  std::optional<MenuItem> updateMenuItem() override;
  Result<std::vector<std::string>> openDialog(const CallContext& ctx, const OpenDialogOptions& o) override;
  Result<std::string> saveDialog(const CallContext& ctx, const SaveDialogOptions& o) override;
  Result<std::string> folderDialog(const CallContext& ctx, const OpenDialogOptions& o) override;
  Result<int> messageDialog(const CallContext& ctx, const MessageDialogOptions& o) override;
  Status openURL(std::string_view address) override;
  Status revealFile(const std::string& path) override;
  Status openFolder(const std::string& path) override;
  Result<std::unique_ptr<FolderWatcher>> watchFolder(const std::string& path,
                                                     const FolderWatchOptions& o) override;
  void setThemeSource(std::string_view theme) override;
  std::string themeSource() const override;
  bool darkMode() const override;
  std::string dataDir() const override;
  bool traySupported() const override;
  Status setTray(const TrayState& state) override;
  bool notificationsSupported() const override;
  Status notify(const Notification& n) override;
  Result<std::optional<std::string>> secretGet(std::string_view key) override;
  Status secretSet(std::string_view key, std::string_view value) override;
  Status secretDelete(std::string_view key) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> d_;
};

}  // namespace tw
