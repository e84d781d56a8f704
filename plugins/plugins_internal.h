// Shared by the plugin service's files.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "plugins/internal/pluginindex/pluginindex.h"

namespace tw {

// Written into an installed plugin's folder: where it came from and when.
inline constexpr std::string_view kMarkerFile = ".tarnwick-plugin.json";

// "package.json" of the folder, parsed and checked.
Result<pluginindex::Manifest> readPluginManifest(const std::string& folder);

}  // namespace tw
