// Plain log lines with a component prefix, to standard error:
//   logf("clusters", "could not save: " + err.text());  →  "clusters: could not save: …"
// Never log tokens, kubeconfig contents, Secret data, bridge arguments or terminal input.
#pragma once

#include <functional>
#include <string_view>

namespace tw {

void logLine(std::string_view component, std::string_view message);

// Tests capture log lines; nullptr restores standard error.
void setLogSink(std::function<void(std::string_view line)> sink);

}  // namespace tw
