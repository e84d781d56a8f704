/*
 * Does the shell's start-up wiring and assembles the menu list, from the shell's own name and
 * update item and the standard entries.
 */
#include "core/updates.h"

namespace tw {

Status setupUpdates(Shell& shell, Bridge& bridge, AppInfo& info, std::function<void()> buildMenu) {
  TW_TRY(shell.registerUpdater());
  info.bindTo(bridge);
  shell.onReady(std::move(buildMenu));
  return Ok();
}

std::vector<MenuItem> applicationMenu(Shell& shell, std::function<void()> openPlugins) {
  MenuItem app;
  app.label = shell.appName();
  app.submenu.push_back(MenuItem::standard("about"));
  // The update item is optional; without one, the plug-ins entry directly follows "about".
  if (auto update = shell.updateMenuItem()) app.submenu.push_back(*update);
  app.submenu.push_back(MenuItem::entry("Plugins…", std::move(openPlugins)));
  app.submenu.push_back(MenuItem::sep());
  app.submenu.push_back(MenuItem::standard("quit"));
  return {app, MenuItem::standard("editMenu"), MenuItem::standard("viewMenu"),
          MenuItem::standard("windowMenu")};
}

}  // namespace tw
