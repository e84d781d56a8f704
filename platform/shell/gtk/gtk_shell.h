// The product's window shell: GTK 3 windows with a WebKitGTK view of the embedded page,
// served from the private, secure "tarnwick-app" scheme; the page bridge through a
// script message handler; native dialogs; tray, notifications and the secret store
// through their desktop services, each "not supported" when its service is absent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.h"

namespace tw {

struct GtkShellOptions {
  // Where http, https and mailto addresses go; the system's default programs when unset.
  std::function<Status(std::string_view address)> openExternal;
  // The per-user data folder; userDataDir() when empty.
  std::string dataDir;
};

std::unique_ptr<Shell> makeGtkShell(GtkShellOptions options = {});

// For the window tests only: a function body run in the main window's page (its
// returned value, promises waited for, as JSON) and a snapshot of the page as PNG. Both run on the UI thread and answer through the callback.
void gtkShellEvaluate(Shell& shell, std::string script,
                      std::function<void(Result<std::string> json)> done);
void gtkShellSnapshot(Shell& shell, std::string pngPath, std::function<void(Status)> done);
// The open file dialogs (title and accept button label); with cancel, each is then
// answered as if its Cancel button was pressed.
struct FileDialogSeen {
  std::string title;
  std::string acceptLabel;
};
void gtkShellFileDialogs(Shell& shell, bool cancel, std::function<void(std::vector<FileDialogSeen>)> done);

}  // namespace tw
