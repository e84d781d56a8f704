// The registry's page operations: view state, preferences, order, removal and adding
// kubeconfigs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>

#include "core/clusters.h"
#include "core/clusters_internal.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"

namespace tw {

using namespace clusters_detail;

namespace {

// Turns page calls into edits of the in-memory settings and of kubeconfig files on disk. An
// operation that changes settings takes the lock, edits `store_` and ends in `save`, so an early
// error return leaves the settings file as it was. The ways to add clusters end in two places:
// `AddFile` records a path and leaves the user's file where it is, while pasted text and typed-in
// details go through `addStored`, which writes a new file into the data folder. Removal starts
// from a fresh listing, because the kind of source decides what may be deleted and what can only
// be hidden.
constexpr size_t kDiscoverMaxBytes = 1 << 20;

Status checkAgent(const AgentAccess& a) {
  if (validAgentAccess(a)) return Ok();
  return Err("unknown agent sharing level " + quote(a) + ": it must be empty, \"read\" or \"write\"");
}

// Makes a relative path absolute against the working directory; an empty path gives that directory
// itself. The result may still hold "." or ".." parts, which `cleanPath` takes out.
Result<std::string> absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return Err(std::string("getwd: ") + std::strerror(errno));
  std::string base(buf);
  return path.empty() ? base : joinPath(base, path);
}

// Go's filepath.Clean for slash paths.
std::string cleanPath(const std::string& p) {
  // Works on text alone, without looking at the disk: "/a/b/../c//d/." becomes "/a/c/d", and
  // "a/.." becomes ".".
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // `<=` lets an empty path, or the empty piece after a trailing slash, take one more turn, which
  // the empty-segment test then skips.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." cancels the part before it unless that is itself a kept "..". With nothing to cancel,
      // a relative path keeps it ("../../x" stays as it is) and a rooted one drops it ("/../x"
      // becomes "/x").
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

// A missing key and a value that is not a string both read as "", so callers need no type checks
// on kubeconfig entries.
std::string textOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

Result<ClusterList> Clusters::List(const CallContext&) {
  auto g = lock();
  Listing all = list(g);
  return ClusterList{std::move(all.clusters), std::move(all.errors)};
}

Result<AppState> Clusters::State(const CallContext&) {
  auto g = lock();
  return AppState{store_.active, store_.namespaces, themeOf(store_.theme)};
}

Status Clusters::SetTheme(const CallContext&, const std::string& theme) {
  auto g = lock();
  // The word is stored as given; `State` passes it through `themeOf`, so an unknown one reaches
  // the page as "system".
  store_.theme = theme;
  applyThemeOf(theme);
  return save(g);
}

Status Clusters::SetActive(const CallContext&, const std::string& id) {
  auto g = lock();
  store_.active = id;
  return save(g);
}

Status Clusters::SetNamespace(const CallContext&, const std::string& id, const std::string& ns) {
  auto g = lock();
  store_.namespaces[id] = ns;
  return save(g);
}

Status Clusters::Update(const CallContext&, const std::string& id, const ClusterPrefs& prefs) {
  // Checked before the lock is taken and before anything is changed, so a bad level leaves the
  // preferences untouched.
  TW_TRY(checkAgent(prefs.agent));
  ClusterPrefs p = prefs;
  p.alias = trimSpace(p.alias);
  auto g = lock();
  // A snapshot is listed as never production whatever is stored, so a stored mark
  // would change nothing the user sees.
  if (p.production) {
    // The id is a hash and does not tell its kind, so each snapshot source's id is computed again
    // with the fixed context name "snapshot" and compared.
    for (const auto& src : sources(g))
      if (src.kind == "snapshot" && clusterID(src.key, "snapshot") == id)
        return Err("a snapshot cannot be marked as production: it cannot be changed anyway");
  }
  putPrefs(g, id, p);
  return save(g);
}

Status Clusters::SetHidden(const CallContext&, const std::string& id, bool hidden) {
  auto g = lock();
  // Edits a copy, so the other preferences are kept and `putPrefs` can drop the record when
  // unhiding leaves only defaults.
  ClusterPrefs p = store_.prefs.count(id) ? store_.prefs[id] : ClusterPrefs{};
  p.hidden = hidden;
  putPrefs(g, id, p);
  return save(g);
}

Status Clusters::Reorder(const CallContext&, const NullableStrings& ids) {
  auto g = lock();
  // Null puts the order back to "not set"; an empty list is stored as an empty list, which is a
  // different state.
  store_.order = ids.value;
  return save(g);
}

Status Clusters::Remove(const CallContext&, const std::string& id) {
  auto g = lock();
  Listing all = list(g);
  auto srcIt = all.sourceOf.find(id);
  if (srcIt == all.sourceOf.end()) return Err("unknown cluster");
  const Source src = srcIt->second;
  // The connection is dropped before the source is touched, and stays dropped if a later step
  // fails.
  if (conns_) conns_->drop(g, id);
  const Cluster* self = nullptr;
  for (const auto& c : all.clusters)
    if (c.id == id) self = &c;

  auto hide = [&] { store_.prefs[id].hidden = true; };

  if (src.kind == "file") {
    // A file is one source for several clusters, so it can leave the list only with its last
    // visible one. With contexts a, b and c, removing a and then b hides them; removing c takes
    // the path out of `files` and erases the preferences of all three, so adding the file again
    // does not bring back the hidden marks. The file itself stays on disk.
    int visibleOthers = 0;
    for (const auto& c : all.clusters)
      if (c.id != id && all.sourceOf[c.id].key == src.key && !c.hidden) ++visibleOthers;
    if (visibleOthers > 0) {
      hide();
    } else {
      if (store_.files) std::erase(*store_.files, src.key);
      for (const auto& c : all.clusters)
        if (all.sourceOf[c.id].key == src.key) store_.prefs.erase(c.id);
    }
  } else if (src.kind == "stored") {
    if (!self) return Err("unknown cluster");
    TW_TRY(removeStored(g, src, *self));
  } else if (src.kind == "snapshot") {
    // A snapshot file that is already gone counts as removed, so its settings can still be
    // cleared.
    if (::unlink(src.key.c_str()) != 0 && errno != ENOENT)
      return Err("remove " + src.key + ": " + std::strerror(errno));
    store_.prefs.erase(id);
    if (store_.order) std::erase(*store_.order, id);
  } else {
    hide();  // the default kubeconfig is never edited
  }
  // Applies to each kind of source, hidden clusters included: nothing may stay active or watched
  // under the removed id.
  if (store_.active == id) store_.active.clear();
  std::erase_if(store_.watch, [&](const WatchTarget& w) { return w.cluster == id; });
  return save(g);
}

Status Clusters::removeStored(const Locked& l, const Source& src, const Cluster& c) {
  check(l);
  TW_ASSIGN(std::string text, readFile(src.key));
  // Parsed without resolving paths, so the file keeps what it said.
  auto parsed = kube::parseKubeconfig(text);
  if (!parsed) return wrap("could not read " + src.key, parsed.error());
  kube::Kubeconfig cfg = std::move(*parsed);
  auto ctxIt = std::find_if(cfg.contexts.begin(), cfg.contexts.end(),
                            [&](const kube::NamedEntry& e) { return e.name == c.context; });
  // Changed in memory only; `Remove` saves once this returns without error, also when the context
  // was already missing.
  store_.prefs.erase(c.id);
  if (ctxIt == cfg.contexts.end()) return Ok();  // already gone from the file
  // Both names are copied out first, because erasing the context makes `ctxIt` invalid.
  const std::string clusterName = textOf(ctxIt->value, "cluster");
  const std::string userName = textOf(ctxIt->value, "user");
  cfg.contexts.erase(ctxIt);
  // Looks only at the contexts that are left, so it must run after the erase. If dev and test
  // share cluster c1 but have users u1 and u2, removing dev deletes u1 and keeps c1.
  auto named = [&](const char* key, const std::string& n) {
    for (const auto& e : cfg.contexts)
      if (textOf(e.value, key) == n) return true;
    return false;
  };
  if (!named("cluster", clusterName))
    std::erase_if(cfg.clusters, [&](const kube::NamedEntry& e) { return e.name == clusterName; });
  if (!named("user", userName))
    std::erase_if(cfg.users, [&](const kube::NamedEntry& e) { return e.name == userName; });
  if (cfg.currentContext == c.context) cfg.currentContext.clear();
  // The file is rewritten while it still has a context; with the last one gone it is deleted.
  if (!cfg.contexts.empty()) return writeFileAtomic(src.key, kube::writeKubeconfig(cfg), FileMode::Private);
  if (::unlink(src.key.c_str()) != 0)
    return Err("remove " + src.key + ": " + std::strerror(errno));
  return Ok();
}

Result<std::vector<Cluster>> Clusters::PickFiles(const CallContext& ctx) {
  if (!pickFiles) return Err("no file dialog is available");
  OpenDialog d;
  d.window = ctx.window();
  d.title = "Add kubeconfig files";
  d.buttonLabel = "Add";
  d.directory = joinPath(homeDir(), ".kube");
  d.multiple = true;
  d.showHidden = true;
  TW_ASSIGN(std::vector<std::string> paths, pickFiles(ctx, d));
  std::vector<Cluster> added;
  for (const auto& p : paths) {
    // `AddFile` takes the lock itself, so it must not be held here. Each file is saved on its own:
    // the first failure ends the loop with that file's name in the error, and files before it stay
    // added.
    auto r = AddFile(ctx, p);
    if (!r) return wrap(baseName(p), r.error());
    for (auto& c : *r) added.push_back(std::move(c));
  }
  return added;
}

Result<std::vector<Cluster>> Clusters::AddFile(const CallContext&, const std::string& path) {
  TW_ASSIGN(std::string abs, absolute(path));
  // The path becomes the source key and is compared as plain text, so two spellings of one path
  // must be brought to the same form first.
  abs = cleanPath(abs);
  // Read and parsed before the lock is taken, so slow disk access does not block other calls.
  auto cfg = kube::loadKubeconfigFile(abs);
  if (!cfg) return wrap("not a kubeconfig", cfg.error());
  if (cfg->contexts.empty()) return Err("the kubeconfig has no contexts");
  auto g = lock();
  if (contains(defaultFiles(), abs))
    return Err("this is the default kubeconfig, which the app reads already");
  if (store_.files && contains(*store_.files, abs)) return Err("this kubeconfig was added already");
  if (!store_.files) store_.files.emplace();
  store_.files->push_back(abs);
  TW_TRY(save(g));
  return clustersOf(g, abs);
}

Result<std::vector<Cluster>> Clusters::AddKubeconfig(const CallContext&, const std::string& name,
                                                     const std::string& text) {
  auto parsed = kube::parseKubeconfig(text);
  if (!parsed) return wrap("not a kubeconfig", parsed.error());
  const kube::Kubeconfig& cfg = *parsed;
  if (cfg.contexts.empty()) return Err("the kubeconfig has no contexts");
  // Sorted, so the fault reported is always the same one.
  std::vector<const kube::NamedEntry*> ctxs;
  for (const auto& e : cfg.contexts) ctxs.push_back(&e);
  std::sort(ctxs.begin(), ctxs.end(),
            [](const kube::NamedEntry* a, const kube::NamedEntry* b) { return a->name < b->name; });
  for (const kube::NamedEntry* e : ctxs) {
    const std::string cl = textOf(e->value, "cluster");
    // A cluster is required, and a context without one is looked up under "". A user may be left
    // out, but one that is named must exist.
    if (!cfg.cluster(cl))
      return Err("context " + quote(e->name) + " refers to cluster " + quote(cl) +
                 ", which the kubeconfig lacks");
    const std::string us = textOf(e->value, "user");
    if (!us.empty() && !cfg.user(us))
      return Err("context " + quote(e->name) + " refers to user " + quote(us) +
                 ", which the kubeconfig lacks");
  }
  auto g = lock();
  return addStored(g, trimSpace(name), cfg);
}

Result<std::vector<Cluster>> Clusters::AddManual(const CallContext&, const ManualCluster& m) {
  const std::string name = trimSpace(m.name);
  std::string server = trimSpace(m.server);
  if (server.empty()) return Err("the API server address is required");
  if (!server.starts_with("https://") && !server.starts_with("http://")) server = "https://" + server;
  std::string entry = name;
  // Without a name the entry is called after the address less its scheme, here "host:6443".
  if (entry.empty()) {
    entry = server;
    if (entry.starts_with("https://")) entry = entry.substr(8);
    if (entry.starts_with("http://")) entry = entry.substr(7);
  }
  kube::Kubeconfig cfg;
  Json cluster = Json::object();
  cluster["server"] = server;
  const std::string ca = trimSpace(m.caData);
  // Skipping verification wins over a given certificate, which is then not written. Trimming took
  // the PEM text's last line break, so one is put back before encoding.
  if (m.insecure)
    cluster["insecure-skip-tls-verify"] = true;
  else if (!ca.empty())
    cluster["certificate-authority-data"] = base64Encode(ca + "\n");
  Json user = Json::object();
  if (std::string tok = trimSpace(m.token); !tok.empty()) user["token"] = tok;
  Json context = Json::object();
  // The cluster, user and context share one entry name, so these references resolve. The user
  // entry is written even without a token.
  context["cluster"] = entry;
  context["user"] = entry;
  if (std::string ns = trimSpace(m.ns); !ns.empty()) context["namespace"] = ns;
  cfg.clusters.push_back({entry, std::move(cluster), ""});
  cfg.users.push_back({entry, std::move(user), ""});
  cfg.contexts.push_back({entry, std::move(context), ""});
  cfg.currentContext = entry;
  auto g = lock();
  // Passes the typed name, not `entry`, so a cluster without a name gets no alias.
  return addStored(g, name, cfg);
}

Result<std::vector<Cluster>> Clusters::addStored(const Locked& l, const std::string& name,
                                                 const kube::Kubeconfig& cfg) {
  check(l);
  if (dir_.empty()) return Err("there is no data folder to keep the kubeconfig in");
  const std::string kdir = kubeconfigsDir();
  TW_TRY(makeDirs(kdir, DirMode::Private));
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock->now()));
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string path;
  // The path is also the source key from which cluster ids are made, so a name already in use is
  // passed over and a new random part is drawn.
  for (int attempt = 0; attempt < 8; ++attempt) {
    path = joinPath(kdir, std::string(stamp) + "-" + randomHex(6) + ".yaml");
    if (!fileExists(path)) break;
  }
  // Created 0600 and synced before it takes its name.
  TW_TRY(writeFileAtomic(path, kube::writeKubeconfig(cfg), FileMode::Private));
  if (!name.empty()) {
    const bool one = cfg.contexts.size() == 1;
    for (const auto& c : cfg.contexts) {
      ClusterPrefs p;
      // For the name "lab", a single context gets the alias "lab"; contexts a and b get "lab/a"
      // and "lab/b".
      p.alias = one ? name : name + "/" + c.name;
      store_.prefs[clusterID(path, c.name)] = p;
    }
    // Only aliases need saving here: unlike `AddFile`, the path is not put into `files`.
    TW_TRY(save(l));
  }
  return clustersOf(l, path);
}

Result<std::vector<KubeconfigCandidate>> Clusters::Discover(const CallContext&) {
  std::vector<std::string> known;
  {
    // Held just long enough to copy the list; the folder is read without the lock.
    auto g = lock();
    if (store_.files) known = *store_.files;
  }
  for (auto& f : defaultFiles()) known.push_back(f);
  std::vector<KubeconfigCandidate> out;
  const std::string home = homeDir();
  // No home folder or no readable ".kube" gives an empty list, not an error.
  if (home.empty()) return out;
  const std::string kdir = joinPath(home, ".kube");
  DIR* d = ::opendir(kdir.c_str());
  if (!d) return out;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  }
  ::closedir(d);
  // `readdir` promises no order, so sorting keeps the candidates in the same order from call to
  // call.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string p = joinPath(kdir, n);
    struct stat st;
    // `lstat` describes a link and not its target, so a link is not skipped here for what it
    // points to.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) || contains(known, p) || size_t(st.st_size) > kDiscoverMaxBytes ||
        n[0] == '.')
      continue;
    // The limit also holds for a link to a larger file.
    auto text = readFileLimited(p, kDiscoverMaxBytes);
    // The folder may hold files of other kinds, so what cannot be read, does not parse or has no
    // contexts is passed over silently.
    if (!text) continue;
    auto cfg = kube::parseKubeconfig(*text, kdir, p);
    if (!cfg || cfg->contexts.empty()) continue;
    KubeconfigCandidate c{p, cfg->contextNames()};
    std::sort(c.contexts.begin(), c.contexts.end());
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tw
