// Self-update and the application menu.
#pragma once

#include <functional>
#include <vector>

#include "core/appinfo.h"
#include "platform/shell/shell.h"

namespace tw {

// Registers the shell's self-update plug-in (its failure is returned and ends start-up),
// binds AppInfo and registers the menu builder as a ready callback.
Status setupUpdates(Shell& shell, Bridge& bridge, AppInfo& info, std::function<void()> buildMenu);

// The application menu: the application entry ("about", the update item where the shell
// has one, "Plugins…", "quit"), then the standard edit, view and window menus. The
// macOS-only roles (services, hide, hide others, unhide) have no Linux form.
std::vector<MenuItem> applicationMenu(Shell& shell, std::function<void()> openPlugins);

}  // namespace tw
