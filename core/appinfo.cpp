/*
 * Passes the page's questions about version and updates straight to the shell, holding no state of
 * its own; bindTo registers both methods under the names the page calls.
 */
#include "core/appinfo.h"

namespace tw {

void to_json(OrderedJson& j, const About& a) {
  j = OrderedJson::object();
  j["version"] = a.version;
  j["canUpdate"] = a.canUpdate;
}

Result<About> AppInfo::About(const CallContext&) {
  return tw::About{shell_.appVersion(), shell_.canUpdate()};
}

Status AppInfo::CheckForUpdates(const CallContext&) {
  shell_.checkForUpdates();
  return Ok();
}

void AppInfo::bindTo(Bridge& b) {
  b.bind("AppInfo.About", &AppInfo::About, this);
  b.bind("AppInfo.CheckForUpdates", &AppInfo::CheckForUpdates, this);
}

}  // namespace tw
