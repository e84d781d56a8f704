// The registry client: the signed index fetched, verified and cached, the catalogue,
// readmes, installs checked against the index, and update checks.
#include <algorithm>
#include <map>

#include "platform/base/clock.h"
#include "platform/base/encoding.h"
#include "plugins/internal/pluginindex/pluginindex.h"
#include "plugins/plugins.h"

namespace tw {

namespace {

// An index younger than this is answered from memory; at exactly 300 seconds readIndex fetches
// again.
constexpr auto kIndexCache = std::chrono::seconds(300);
constexpr size_t kMaxReadme = 524288;  // 512 KiB

// Works byte by byte. The cast to unsigned char is needed because tolower is undefined for
// negative values, which the bytes of UTF-8 text can be.
std::string lowerText(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits on runs of white space and yields no empty words, so a blank query gives an empty list.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string w;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // A moved-from string has an unspecified value, hence the clear before the next word starts.
      if (!w.empty()) out.push_back(std::move(w));
      w.clear();
    } else {
      w += c;
    }
  }
  if (!w.empty()) out.push_back(std::move(w));
  return out;
}

// Accepts https to any host and plain http only to this machine. It looks at the text alone and
// sends nothing, so a refused address causes no request.
Status checkRegistryURL(const std::string& base) {
  for (char c : base)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Err("parse " + quote(base) + ": net/url: invalid control character in URL");
  auto colon = base.find(':');
  std::string scheme = colon == std::string::npos ? "" : lowerText(base.substr(0, colon));
  if (scheme == "https") return Ok();
  if (scheme == "http" && base.compare(colon + 1, 2, "//") == 0) {
    std::string_view authority = std::string_view(base).substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority.substr(0, authority.rfind(':'));
    if (host == "localhost" || host == "127.0.0.1") return Ok();
  }
  return Err("the plugin registry must be served over HTTPS: " + base);
}

// A registry on this machine may be served over plain http.
bool loopbackRegistry(const std::string& base) { return lowerText(base.substr(0, 5)) == "http:"; }

}  // namespace

// Empty optional members are left out, but "version" is written even when empty: that tells the
// page no version fits this application. Members keep the order they are set in.
void to_json(OrderedJson& j, const CatalogPlugin& p) {
  j = OrderedJson::object();
  j["id"] = p.id;
  j["name"] = p.name;
  if (!p.description.empty()) j["description"] = p.description;
  if (!p.author.empty()) j["author"] = p.author;
  if (!p.homepage.empty()) j["homepage"] = p.homepage;
  if (!p.license.empty()) j["license"] = p.license;
  if (!p.keywords.empty()) j["keywords"] = p.keywords;
  if (!p.features.empty()) j["features"] = p.features;
  if (!p.icon.empty()) j["icon"] = p.icon;
  j["version"] = p.version;
  j["latest"] = p.latest;
  j["engine"] = p.engine;
  j["size"] = p.size;
  j["published"] = p.published;
  j["hasReadme"] = p.hasReadme;
  if (!p.installed.empty()) j["installed"] = p.installed;
}

void to_json(OrderedJson& j, const PluginUpdate& u) {
  j = OrderedJson::object();
  j["id"] = u.id;
  j["current"] = u.current;
  j["latest"] = u.latest;
}

// Holds mu_ only to copy the registry and look at the cache, not during the fetch. Any failure
// returns before index_ and indexAt_ change, so the earlier index stays in use until it ages out.
// Callers share ownership, so an index being read survives its replacement.
Result<std::shared_ptr<const pluginindex::Index>> Plugins::readIndex(const CallContext& ctx, bool refresh) {
  Registry reg;
  {
    std::lock_guard g(mu_);
    reg = registry_;
    if (!refresh && index_ && clock_->steady() - indexAt_ < kIndexCache) return index_;
  }
  TW_TRY(checkRegistryURL(reg.url));
  auto bytes = fetch(ctx, reg.url + "/index.json", loopbackRegistry(reg.url));
  if (!bytes) return wrap("could not reach the plugin registry", bytes.error());
  TW_ASSIGN(pluginindex::Index opened, pluginindex::Open(*bytes, reg.key));
  auto index = std::make_shared<const pluginindex::Index>(std::move(opened));
  // The age counts from the end of the fetch, on the same steady clock the cache check reads.
  std::lock_guard g(mu_);
  index_ = index;
  indexAt_ = clock_->steady();
  return std::shared_ptr<const pluginindex::Index>(index);
}

// Turns a path from the index into an address under the registry. A colon is refused as well, so a
// path cannot bring a scheme of its own. Takes mu_ itself; the callers here do not hold it.
Result<std::string> Plugins::registryFile(const std::string& path) {
  if (path.empty() || !pluginindex::InPackage(path) || path.find(':') != std::string::npos)
    return Err("the index names a file outside the registry: " + quote(path));
  std::lock_guard g(mu_);
  return registry_.url + "/" + path;
}

// Filters the index by the query, picks the version to offer for each plugin and sorts by name. If
// listing the local plugins fails, the rows simply show nothing as installed.
Result<std::vector<CatalogPlugin>> Plugins::Catalog(const CallContext& ctx, const std::string& query, bool refresh) {
  TW_ASSIGN(auto index, readIndex(ctx, refresh));
  std::map<std::string, std::string> installed;
  for (const auto& p : List(ctx).value_or({}))
    if (p.source == "installed") installed.emplace(p.id, p.version);
  std::vector<std::string> want = words(lowerText(query));
  std::string version = appVersion();
  std::vector<CatalogPlugin> rows;
  std::string text;
  for (const auto& e : index->plugins) {
    // Later code takes front() of the versions, so an entry without any must be skipped here.
    if (e.versions.empty()) continue;
    text.clear();
    for (const std::string* part : {&e.id, &e.name, &e.description, &e.author}) (text += *part) += ' ';
    for (const auto& k : e.keywords) (text += k) += ' ';
    for (const auto& f : e.features) (text += f) += ' ';
    text = lowerText(text);
    // Every word must occur somewhere, in any field and as part of a longer word. With no words
    // the test holds for each entry.
    if (!std::all_of(want.begin(), want.end(), [&](const std::string& w) { return text.find(w) != std::string::npos; }))
      continue;
    // The first version in the list is taken as the newest. When none fits the application,
    // version stays empty while size and date come from the newest.
    const pluginindex::Version& newest = e.versions.front();
    const pluginindex::Version* chosen = e.Latest(version);
    const pluginindex::Version& shown = chosen ? *chosen : newest;
    CatalogPlugin row;
    row.id = e.id;
    row.name = e.name;
    row.description = e.description;
    row.author = e.author;
    row.homepage = e.homepage;
    row.license = e.license;
    row.keywords = e.keywords;
    row.features = e.features;
    // A refused icon path costs only the icon, not the row.
    if (!e.icon.empty()) row.icon = registryFile(e.icon).value_or("");
    row.version = chosen ? chosen->version : "";
    row.latest = newest.version;
    row.engine = newest.engine;
    row.size = shown.size;
    row.published = shown.published;
    row.hasReadme = !e.readme.empty();
    if (auto it = installed.find(e.id); it != installed.end()) row.installed = it->second;
    rows.push_back(std::move(row));
  }
  // Sorts positions rather than rows, so each lower-case key is made once. The sort is stable:
  // "Beta" and "beta" keep their index order. Rows are moved out only after sorting.
  std::vector<std::string> keys;
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    order[i] = i;
    keys.push_back(lowerText(rows[i].name));
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<CatalogPlugin> sorted;
  sorted.reserve(rows.size());
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  return sorted;
}

// An unknown id and a plugin without a readme both give empty text, not an error.
Result<std::string> Plugins::Readme(const CallContext& ctx, const std::string& id) {
  TW_ASSIGN(auto index, readIndex(ctx, false));
  const pluginindex::Entry* e = index->Find(id);
  if (!e || e->readme.empty()) return std::string();
  TW_ASSIGN(std::string address, registryFile(e->readme));
  TW_ASSIGN(std::string bytes, fetch(ctx, address, loopbackRegistry(address)));
  return std::string(cutUTF8(bytes, kMaxReadme));
}

// Resolves the version in a freshly fetched index, then downloads the archive and checks it before
// install sees it.
Result<Plugin> Plugins::InstallFromRegistry(const CallContext& ctx, const std::string& id, const std::string& version) {
  TW_ASSIGN(auto index, readIndex(ctx, true));
  const pluginindex::Entry* e = index->Find(id);
  if (!e) return Err("the plugin registry has no " + id);
  const pluginindex::Version* v = nullptr;
  if (!version.empty()) {
    // A version asked for by name is not tested against the application here; only the branch
    // below picks one that fits.
    v = e->Get(version);
    if (!v) return Err("the plugin registry has no " + e->name + " " + version);
  } else {
    if (e->versions.empty()) return Err("the plugin registry lists no version of " + e->name);
    v = e->Latest(appVersion());
    if (!v)
      return Err("no version of " + e->name + " works with Tarnwick " + appVersion() + ": it needs " +
                 e->versions.front().engine);
  }
  TW_ASSIGN(std::string address, registryFile(v->archive));
  TW_ASSIGN(std::string bytes, fetch(ctx, address, loopbackRegistry(address)));
  // The size is compared first, so a digest is computed only for bytes of the right length.
  if (int64_t(bytes.size()) != v->size || sha256Hex(bytes) != v->sha256)
    return Err("the archive does not match the plugin registry's index");
  // The "registry:" origin is what CheckUpdates later looks for, with the id after it.
  return install(Archive{-1, bytes}, v->archive, "registry:" + id, id);
}

// Needs a fresh index and fails without one; a plugin the index lacks, or has no fitting version
// of, is passed over.
Result<std::vector<PluginUpdate>> Plugins::CheckUpdates(const CallContext& ctx) {
  TW_ASSIGN(auto index, readIndex(ctx, true));
  std::string version = appVersion();
  std::vector<PluginUpdate> out;
  for (const auto& p : List(ctx).value_or({})) {
    // rfind from position 0 is a prefix test. The prefix has 9 characters, so "registry:cost" is
    // looked up as "cost".
    if (p.source != "installed" || p.origin.rfind("registry:", 0) != 0) continue;
    const pluginindex::Entry* e = index->Find(std::string_view(p.origin).substr(9));
    if (!e) continue;
    const pluginindex::Version* v = e->Latest(version);
    if (!v) continue;
    // Only a strictly newer version counts; an equal or older one in the index is no update.
    if (pluginindex::Compare(v->version, p.version) > 0) out.push_back({p.id, p.version, v->version});
  }
  return out;
}

}  // namespace tw
