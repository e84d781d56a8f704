#include "plugins/plugins.h"

#include <cstdlib>

#include "platform/base/clock.h"
#include "platform/base/encoding.h"
#include "platform/http/http.h"
#include "plugins/internal/pluginindex/pluginindex.h"

namespace tw {

namespace {

// Each is used when its own environment variable is unset or empty. They are chosen independently,
// so overriding just the address leaves this key in force.
constexpr const char* kRegistryURL = "https://registry.tarnwick.dev/plugins";
constexpr const char* kRegistryKey = "k2ZT/AfRWz+aDvGSWFBjAl8+j1OFDxSS5hCZitdXxh8=";

// Gives 0 to 15, or -1 for a character that is no hex digit; unescape relies on the negative value
// to spot a broken escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query text decoding: "+" is a space, %XX a byte; a broken escape stays as it is.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      // Skips the two digits; the loop's own step moves past the "%".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast is needed because std::tolower is undefined for negative values, which a plain char
  // may hold.
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The pieces of a link, still percent-encoded. The query lacks its "?", and the path keeps its
// leading slash.
struct Link {
  std::string scheme, host, path, query;
};

// scheme "://" host path "?" query "#" fragment; false when there is no scheme.
bool parseLink(std::string_view s, Link& l) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; i++) {
    char c = s[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return false;
  }
  l.scheme = std::string(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  // The fragment is cut before the query is looked for, so a "?" after "#" does not start a query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    l.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    l.host = std::string(rest.substr(0, slash));
    l.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  } else {
    l.path = std::string(rest);
  }
  return true;
}

// Returns the decoded value of the first part whose decoded key matches, so in "id=a&id=b" the
// answer for "id" is "a". A missing key, a key without "=" and an empty value all give "", and
// callers cannot tell them apart.
std::string firstQueryValue(const std::string& query, std::string_view key) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view part(query.data() + start,
                          (amp == std::string::npos ? query.size() : amp) - start);
    auto eq = part.find('=');
    std::string k = unescape(part.substr(0, eq));
    if (k == key) return eq == std::string_view::npos ? "" : unescape(part.substr(eq + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return "";
}

// A variable that is set but empty counts as not set.
const char* setting(const char* name, const char* builtIn) {
  const char* v = std::getenv(name);
  return v && *v ? v : builtIn;
}

}  // namespace

Registry defaultRegistry() {
  Registry r;
  r.url = setting("TARNWICK_PLUGIN_REGISTRY", kRegistryURL);
  while (!r.url.empty() && r.url.back() == '/') r.url.pop_back();
  auto bytes = base64Decode(setting("TARNWICK_PLUGIN_REGISTRY_PUBLIC_KEY", kRegistryKey));
  // A key that does not decode becomes empty instead of failing here.
  r.key = bytes ? *bytes : "";
  return r;
}

void to_json(OrderedJson& j, const PluginsRequest& r) {
  // Starts from an empty object so that a request with no fields is written as {} and not as null.
  j = OrderedJson::object();
  if (!r.install.empty()) j["install"] = r.install;
  if (!r.version.empty()) j["version"] = r.version;
}

bool validPluginName(std::string_view name) { return pluginindex::ValidName(name); }

bool validPluginVersion(std::string_view v) { return pluginindex::Valid(v); }

Plugins::Plugins(Clusters& clusters, Registry registry, std::function<void()> show)
    : clusters_(clusters), registry_(std::move(registry)), show_(std::move(show)), clock_(&systemClock()) {
  // The system's roots (SSL_CERT_FILE and the other OpenSSL defaults included).
  auto c = http::Client::create(http::ClientConfig{});
  // A client that cannot be created does not stop construction; the reason is kept in clientError_
  // and client_ stays null.
  if (c) client_ = *c;
  else clientError_ = c.error().text();
}

void Plugins::bindTo(Bridge& b) {
  // These strings are the names the page calls, so renaming a method must leave its string alone
  // unless the page changes too. The bridge receives this object's address, so the object must
  // outlive any call made through it.
  b.bind("Plugins.TakePendingOpen", &Plugins::TakePendingOpen, this);
  b.bind("Plugins.List", &Plugins::List, this);
  b.bind("Plugins.Source", &Plugins::Source, this);
  b.bind("Plugins.SetEnabled", &Plugins::SetEnabled, this);
  b.bind("Plugins.Settings", &Plugins::Settings, this);
  b.bind("Plugins.SaveSettings", &Plugins::SaveSettings, this);
  b.bind("Plugins.InstallFile", &Plugins::InstallFile, this);
  b.bind("Plugins.InstallURL", &Plugins::InstallURL, this);
  b.bind("Plugins.Uninstall", &Plugins::Uninstall, this);
  b.bind("Plugins.RevealFolder", &Plugins::RevealFolder, this);
  b.bind("Plugins.AddDevFolder", &Plugins::AddDevFolder, this);
  b.bind("Plugins.LoadDevFolder", &Plugins::LoadDevFolder, this);
  b.bind("Plugins.RemoveDevFolder", &Plugins::RemoveDevFolder, this);
  b.bind("Plugins.Catalog", &Plugins::Catalog, this);
  b.bind("Plugins.Readme", &Plugins::Readme, this);
  b.bind("Plugins.InstallFromRegistry", &Plugins::InstallFromRegistry, this);
  b.bind("Plugins.CheckUpdates", &Plugins::CheckUpdates, this);
}

bool Plugins::openPluginsURL(const std::string& address) {
  Link l;
  // The scheme is compared without regard to case, but the host below must be exactly "plugins".
  if (!parseLink(address, l) || lower(l.scheme) != "tarnwick") return false;
  if (l.host != "plugins") return false;
  PluginsRequest req;
  std::string_view path = l.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path == "install") {
    req.install = firstQueryValue(l.query, "id");
    req.version = firstQueryValue(l.query, "version");
    // True means the link was ours, not that the page opened: a bad or missing id, or a bad
    // version, is swallowed without touching pending_. A path other than "install" opens the page
    // with an empty request.
    if (!validPluginName(req.install)) return true;
    if (!req.version.empty() && !validPluginVersion(req.version)) return true;
  }
  openPage(req);
  return true;
}

void Plugins::openPage(const PluginsRequest& request) {
  {
    // The lock ends before the callbacks run, since one that called TakePendingOpen would
    // otherwise block on the same mutex. Storing first also means the request is already there
    // when the window appears.
    std::lock_guard g(mu_);
    pending_ = request;
  }
  if (show_) show_();
  if (publishOpen) publishOpen(request);
}

Result<std::optional<PluginsRequest>> Plugins::TakePendingOpen(const CallContext&) {
  std::lock_guard g(mu_);
  auto out = std::move(pending_);
  // A moved-from optional still holds a value, so without this reset the next call would return an
  // emptied request instead of nothing.
  pending_.reset();
  return out;
}

}  // namespace tw
