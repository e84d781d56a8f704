// The tray's image: a 32×32 PNG, 8-bit grey with alpha, black on transparent (a
// template image the system tints): a hexagon's outline standing on one corner, a
// filled circle at its centre and a vertical stroke from the top corner to the bottom.
#pragma once

#include <string>

namespace tw {

// The PNG bytes.
std::string trayIconPNG();
// Writes the image as "tray.png" into the folder; its path, or "" when it cannot.
std::string writeTrayIcon(const std::string& dir);

}  // namespace tw
