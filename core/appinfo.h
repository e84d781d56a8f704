// AppInfo: the application's version and its self-update plug-in, bound to the page last.
#pragma once

#include <string>

#include "platform/shell/bridge.h"
#include "platform/shell/shell.h"

namespace tw {

struct About {
  std::string version;
  bool canUpdate = false;
};
void to_json(OrderedJson& j, const About& a);

class AppInfo {
 public:
  explicit AppInfo(Shell& shell) : shell_(shell) {}
  Result<tw::About> About(const CallContext& ctx);
  // Asks the self-update plug-in to check now (it shows its own window).
  Status CheckForUpdates(const CallContext& ctx);
  void bindTo(Bridge& b);

 private:
  Shell& shell_;
};

}  // namespace tw
