// The registry's state: init and save of the settings, the accessors, the cluster
// sources and the listing built from them.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/clusters.h"
#include "core/clusters_internal.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "platform/base/log.h"

namespace tw {

using namespace clusters_detail;

namespace {

// Names of the plain entries of a folder (not folders themselves) with the suffix, in
// name order. A folder that cannot be read gives none.
std::vector<std::string> entriesWithSuffix(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  // The order of readdir is not defined, hence the sort at the end.
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    // The length test must come before substr, since the unsigned subtraction would wrap for a
    // name shorter than the suffix.
    if (n == "." || n == ".." || n.size() < suffix.size() ||
        n.substr(n.size() - suffix.size()) != suffix)
      continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report the entry type. lstat does not follow links, so a link to a
    // folder counts as a plain entry here just as it does by d_type. If lstat fails the entry is
    // kept.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      std::string p = joinPath(dir, n);
      isDir = ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // The view points into readdir's buffer, which the next call may overwrite, so the name is
    // copied here.
    if (!isDir) out.emplace_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// A kubeconfig parse kept while the file's size and modification time stay the same,
// so a listing does not re-read unchanged files.
using SharedConfig = std::shared_ptr<const kube::Kubeconfig>;

// The inode catches a file replaced by rename with the same size and time. The result is kept even
// when it is an error, so a broken file is not parsed again until it changes.
struct ParsedFile {
  int64_t mtimeNs = 0;
  int64_t size = -1;
  ino_t inode = 0;
  Result<SharedConfig> cfg = Err("");
};

// The parse is shared as const, so the cache and its users can hold the same object without
// copying. Whoever wants to edit one needs a copy, as load() makes.
Result<SharedConfig> parseShared(const std::string& path) {
  auto r = kube::loadKubeconfigFile(path);
  if (!r) return r.error();
  return SharedConfig(std::make_shared<const kube::Kubeconfig>(std::move(*r)));
}

// Follows links, so a linked kubeconfig is judged by its target. On failure the outputs are left
// unset and must not be read.
bool statOf(const std::string& path, int64_t& mtimeNs, int64_t& size, ino_t& inode) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  size = st.st_size;
  inode = st.st_ino;
  return true;
}

}  // namespace

// What a listing takes from one context, in listing order.
struct ContextRow {
  std::string id, context, server, ns;
};
using Rows = std::vector<ContextRow>;

// Gives one row per context, sorted by name. Pointers are sorted instead of the entries, so cfg
// keeps its order and nothing large is copied.
Rows rowsOf(const std::string& key, const kube::Kubeconfig& cfg) {
  // A missing field and one that is not a string both read as empty, so odd content does not fail
  // the whole listing.
  auto text = [](const Json& obj, const char* k) -> std::string {
    auto it = obj.find(k);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
  };
  std::vector<const kube::NamedEntry*> ctxs;
  ctxs.reserve(cfg.contexts.size());
  for (const auto& e : cfg.contexts) ctxs.push_back(&e);
  std::sort(ctxs.begin(), ctxs.end(),
            [](const kube::NamedEntry* a, const kube::NamedEntry* b) { return a->name < b->name; });
  Rows rows;
  rows.reserve(ctxs.size());
  for (const kube::NamedEntry* e : ctxs) {
    ContextRow r{clusterID(key, e->name), e->name, "", text(e->value, "namespace")};
    // A context naming an unknown cluster still gets a row, only with an empty server.
    if (const Json* entry = cfg.cluster(text(e->value, "cluster"))) r.server = text(*entry, "server");
    rows.push_back(std::move(r));
  }
  return rows;
}

// Keeps two layers: parses by file path, and rows by source key built from those parses. It has no
// lock of its own, so it may be used only while the registry lock is held.
struct Clusters::FileCache {
  std::map<std::string, ParsedFile> files;
  // Rows per source key, valid while the source's parse is the same object.
  std::map<std::string, std::pair<SharedConfig, std::shared_ptr<const Rows>>> rows;

  // Forgets files and sources that are no longer listed.
  void keepOnly(const std::vector<Source>& srcs) {
    // Two sets are needed because the keys differ: the default source has the key \"~default\" but
    // may have several files.
    std::set<std::string> live, keys;
    for (const auto& s : srcs) {
      live.insert(s.files.begin(), s.files.end());
      keys.insert(s.key);
    }
    std::erase_if(files, [&](const auto& kv) { return !live.count(kv.first); });
    std::erase_if(rows, [&](const auto& kv) { return !keys.count(kv.first); });
  }

  std::shared_ptr<const Rows> rowsFor(const std::string& key, const SharedConfig& cfg) {
    auto it = rows.find(key);
    // Compares object identity, not content. The entry holds the parse itself, so its address
    // cannot be reused by a newer one while the entry exists.
    if (it != rows.end() && it->second.first == cfg) return it->second.second;
    auto r = std::make_shared<const Rows>(rowsOf(key, *cfg));
    rows[key] = {cfg, r};
    return r;
  }

  // One file, parsed alone (a missing file is an error).
  Result<SharedConfig> file(const std::string& path) {
    int64_t m, s;
    ino_t ino;
    if (!statOf(path, m, s, ino)) {
      // Dropping the entry makes a file that comes back later be parsed afresh.
      files.erase(path);
      return parseShared(path);  // gives the read error
    }
    auto it = files.find(path);
    if (it != files.end() && it->second.mtimeNs == m && it->second.size == s &&
        it->second.inode == ino)
      return it->second.cfg;
    // The stamp was taken before the parse. If the file changes in between, the stored stamp is
    // the older one, so the next call sees a difference and parses again.
    ParsedFile pf{m, s, ino, parseShared(path)};
    auto r = pf.cfg;
    files[path] = std::move(pf);
    return r;
  }
};

Clusters::Clusters(std::string dataDir)
    : dir_(std::move(dataDir)), files_(std::make_unique<FileCache>()) {}
// Defined here because the unique_ptr member needs the complete FileCache type to destroy it.
Clusters::~Clusters() = default;

std::unique_lock<std::mutex> Clusters::lockOnce() const {
  // Locking a std::mutex again on the thread that holds it is undefined and usually hangs.
  // Aborting with a log line makes the mistake visible at once.
  if (holder_.load() == std::this_thread::get_id()) {
    logLine("clusters", "the registry lock was taken again by the thread that holds it");
    std::abort();
  }
  return std::unique_lock<std::mutex>(mu_);
}

void Clusters::check(const Locked& l) const {
  // A token of another registry would mean this one's lock is not held.
  assert(l.owner_ == this);
  // The assert disappears in builds with NDEBUG, so this test keeps the rule there too.
  if (l.owner_ != this) std::abort();
}

// Without a data folder these three give an empty string, so callers test dir_ before they use the
// paths.
std::string Clusters::storePath() const { return dir_.empty() ? "" : joinPath(dir_, "clusters.json"); }
std::string Clusters::snapshotsDir() const { return dir_.empty() ? "" : joinPath(dir_, "snapshots"); }
std::string Clusters::kubeconfigsDir() const { return dir_.empty() ? "" : joinPath(dir_, "kubeconfigs"); }

// The variable is read on each call, so a change to it shows in the next listing.
std::vector<std::string> Clusters::defaultFiles() const {
  return kube::kubeconfigPaths(std::getenv("KUBECONFIG"));
}

void Clusters::applyThemeOf(const std::string& stored) {
  if (applyTheme) applyTheme(themeOf(stored));
}

// Reads the settings once and decides whether they may be written. loaded_ is the gate: it becomes
// true only when there is no file yet, when the file decoded, or when a copy of a bad one was put
// aside. On the other paths save() refuses, so an unread file is not overwritten.
Status Clusters::init() {
  auto g = lock();
  if (dir_.empty()) return Err("the data folder is unknown, so settings are kept in memory only");
  TW_TRY(makeDirs(kubeconfigsDir(), DirMode::Private));
  // Folders made earlier by someone else may be open to others: the settings hold
  // tokens and "kubeconfigs" holds credentials.
  for (const std::string& d : {dir_, kubeconfigsDir()}) {
    struct stat ds;
    // The mask clears the group and other bits and leaves the owner's: 0755 becomes 0700, and 0550
    // becomes 0500.
    if (::stat(d.c_str(), &ds) == 0 && (ds.st_mode & 077)) ::chmod(d.c_str(), ds.st_mode & 0700);
  }
  const std::string path = storePath();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT means that there is no file. With another error one may well exist, so loaded_
    // stays false.
    if (errno != ENOENT) {
      applyThemeOf(store_.theme);
      return Err("could not read the settings file (" + std::string(std::strerror(errno)) +
                 "); changes will not be saved over it");
    }
    loaded_ = true;  // no file yet: the first save makes it
    applyThemeOf(store_.theme);
    return Ok();
  }
  auto text = readFile(path);
  if (!text) {
    applyThemeOf(store_.theme);
    return wrap("could not read the settings file; changes will not be saved over it",
                text.error());
  }
  ClusterStore s;
  // decodeStore may fill s in part before it fails. What it could read is used below in either
  // case.
  if (auto d = decodeStore(*text, s); !d) {
    // Keep the user's file before any save replaces it.
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    // The stamp is in UTC and gives names such as clusters.json.bad-20260101-101010.
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    std::string copy = path + ".bad-" + stamp;
    // The copy must succeed before loaded_ is set, because the next save replaces the original. If
    // it fails, the partly read settings serve in memory only.
    if (auto w = writeFileAtomic(copy, *text, FileMode::Private); !w) {
      store_ = std::move(s);
      applyThemeOf(store_.theme);
      return wrap("the settings file did not decode (" + d.error().text() +
                      ") and could not be copied aside, so changes will not be saved over it",
                  w.error());
    }
    logLine("clusters", "the settings file did not decode in full (" + d.error().text() +
                            "); the original is kept as " + copy);
  }
  store_ = std::move(s);
  loaded_ = true;
  applyThemeOf(store_.theme);
  return Ok();
}

// The reference is good only while the caller holds the token; after that another thread may
// change the store.
ClusterStore& Clusters::store(const Locked& l) {
  check(l);
  return store_;
}

// Writes the whole store, replacing the file in one step. Callers change store_ first, so after an
// error the new values still apply in memory but are not on disk.
Status Clusters::save(const Locked& l) {
  check(l);
  if (dir_.empty()) return Ok();  // no data folder: settings live in memory only
  if (!loaded_)
    return Err("the settings file has not been read, so it is not saved over");
  return writeFileAtomic(storePath(), encodeStore(store_), FileMode::Private);
}

// Writes at most about once an hour per cluster, as each save rewrites the whole file. With
// 10:00:00 stored, a call at 10:59:59 returns early and one at 11:00:00 is stored. A stored time
// that does not parse is replaced.
void Clusters::seen(const std::string& id, SysTime t) {
  auto g = lock();
  auto it = store_.lastSeen.find(id);
  if (it != store_.lastSeen.end()) {
    if (auto prev = parseRFC3339(it->second); prev && t - *prev < std::chrono::hours(1)) return;
  }
  store_.lastSeen[id] = formatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
  // A failed save is ignored here; the time still stands in memory and goes out with the next
  // successful save.
  if (!dir_.empty()) (void)save(g);
}

AgentSettings Clusters::agentSettings() {
  auto g = lock();
  AgentSettings a = store_.agents;
  // The default port is filled in only in the returned copy. The store keeps 0, which means that
  // no port was chosen.
  if (a.port == 0) a.port = kDefaultAgentPort;
  return a;
}

Status Clusters::setAgentSettings(const AgentSettings& s) {
  auto g = lock();
  store_.agents = s;
  return save(g);
}

AssistantSettings Clusters::assistantSettings() {
  auto g = lock();
  return store_.assistant;
}

Status Clusters::setAssistantSettings(const AssistantSettings& s) {
  auto g = lock();
  store_.assistant = s;
  return save(g);
}

AgentAccess Clusters::agentAccess(const std::string& id) {
  auto g = lock();
  auto it = store_.prefs.find(id);
  // An unknown id reads as the empty level, the same as a cluster with no sharing level set.
  return it == store_.prefs.end() ? "" : it->second.agent;
}

Status Clusters::setAgentAccess(const std::string& id, const AgentAccess& access) {
  // Checked before the lock is taken and before anything changes, so a bad level leaves the store
  // as it was.
  if (!validAgentAccess(access))
    return Err("unknown agent sharing level " + quote(access) +
               ": it must be empty, \"read\" or \"write\"");
  auto g = lock();
  // Starts from the existing entry so that the alias, color and flags survive. If clearing the
  // level leaves nothing set, putPrefs removes the entry.
  ClusterPrefs p = store_.prefs.count(id) ? store_.prefs[id] : ClusterPrefs{};
  p.agent = access;
  putPrefs(g, id, p);
  return save(g);
}

std::vector<WatchTarget> Clusters::watchTargets() {
  auto g = lock();
  // Returns a copy, because the lock ends with this call.
  return store_.watch;
}

Status Clusters::setWatched(const std::string& id, const std::string& ns, bool on) {
  auto g = lock();
  WatchTarget t{id, ns};
  // Erasing first keeps each target in the list at most once. Turning on one that is already
  // watched moves it to the end: A, B becomes B, A. The id is not checked against the listing.
  std::erase(store_.watch, t);
  if (on) store_.watch.push_back(t);
  return save(g);
}

void Clusters::setConnections(const Locked& l, std::unique_ptr<ConnectionCache> cache) {
  check(l);
  // The previous cache is destroyed here with the lock held, so its destructor must not take the
  // registry lock.
  conns_ = std::move(cache);
}

Clusters::ConnectionCache* Clusters::connections(const Locked& l) {
  check(l);
  // May be null when no cache was set. The pointer ends with the next setConnections.
  return conns_.get();
}

const std::set<std::string>& Clusters::snapshots(const Locked& l) {
  check(l);
  // Holds what the last list() found, so it is empty until the first listing.
  return snapshots_;
}

// ---------------------------------------------------------------------------
// Sources and the listing

std::vector<Source> Clusters::sources(const Locked& l) {
  check(l);
  std::vector<Source> out;
  // The order of this vector is the listing's base order: default, added files, stored ones, then
  // snapshots. The default source has a fixed key, so its cluster ids stay the same when
  // KUBECONFIG changes. The others are keyed by path.
  out.push_back(Source{"~default", "default", defaultFiles()});
  if (store_.files)
    for (const auto& f : *store_.files) out.push_back(Source{f, "file", {f}});
  if (!dir_.empty()) {
    const std::string kdir = kubeconfigsDir();
    // The folder is read on each call, so a file that appears or vanishes there shows in the next
    // listing without any change to the settings.
    for (const auto& n : entriesWithSuffix(kdir, ".yaml")) {
      std::string p = joinPath(kdir, n);
      out.push_back(Source{p, "stored", {p}});
    }
    const std::string sdir = snapshotsDir();
    for (const auto& n : entriesWithSuffix(sdir, ".tarnwick")) {
      std::string p = joinPath(sdir, n);
      out.push_back(Source{p, "snapshot", {p}});
    }
  }
  return out;
}

Result<kube::Kubeconfig> Clusters::load(const Locked& l, const Source& s) {
  TW_ASSIGN(SharedConfig cfg, loadShared(l, s));
  // Copies the parse, so the caller may edit the result without changing the cached one.
  return kube::Kubeconfig(*cfg);
}

Result<std::shared_ptr<const kube::Kubeconfig>> Clusters::loadShared(const Locked& l,
                                                                     const Source& s) {
  check(l);
  if (s.kind == "snapshot") return Err("a snapshot has no kubeconfig");
  if (s.kind == "default") {
    // Merged the way kubectl merges; each file's parse is reused while it is unchanged.
    kube::Kubeconfig merged;
    bool prefsSet = false;
    for (const auto& p : s.files) {
      struct stat st;
      // A missing file is skipped, as kubectl does, so with all of them missing the result is an
      // empty config and no error. Other stat errors go on to file(), which reports them.
      if (::stat(p.c_str(), &st) != 0 && errno == ENOENT) continue;
      auto one = files_->file(p);
      // One unreadable file fails the whole default source, not just its own contexts.
      if (!one) return wrap("error loading config file " + quote(p), one.error());
      // The first entry of a name wins. If the first file has c1 and the second has c1 and c2, the
      // result is c1 from the first file and c2 from the second.
      auto add = [](std::vector<kube::NamedEntry>& into, const std::vector<kube::NamedEntry>& from) {
        for (const auto& e : from) {
          bool have = false;
          for (const auto& x : into) have = have || x.name == e.name;
          if (!have) into.push_back(e);
        }
      };
      const kube::Kubeconfig& f = **one;
      add(merged.clusters, f.clusters);
      add(merged.users, f.users);
      add(merged.contexts, f.contexts);
      // The first file that sets a current context decides it, even if that context is defined in
      // another file.
      if (merged.currentContext.empty()) merged.currentContext = f.currentContext;
      if (!prefsSet && !f.preferences.empty()) {
        merged.preferences = f.preferences;
        prefsSet = true;
      }
      if (merged.extensions.empty() && !f.extensions.empty()) merged.extensions = f.extensions;
    }
    return SharedConfig(std::make_shared<const kube::Kubeconfig>(std::move(merged)));
  }
  if (s.files.empty()) return Err("the source has no file");
  return files_->file(s.files.front());
}

// Builds the listing from disk and preferences each time. A source that fails adds an error and
// the others go on, so one bad file does not empty the list. As a side effect it refills
// snapshots_, which name() and writable() rely on.
Clusters::Listing Clusters::list(const Locked& l) {
  check(l);
  Listing out;
  snapshots_.clear();
  const std::vector<Source> srcs = sources(l);
  // Done before loading, so parses of files that left the list do not pile up.
  files_->keepOnly(srcs);
  for (const Source& src : srcs) {
    const std::string label = src.label();
    if (src.kind == "snapshot") {
      if (!snapshotCluster) {
        out.errors.push_back({label, "snapshots cannot be opened in this build"});
        continue;
      }
      auto c = snapshotCluster(l, src);
      if (!c) {
        out.errors.push_back({label, c.error().text()});
        continue;
      }
      Cluster cl = std::move(*c);
      // Snapshots take only the alias, color and hidden flag from the preferences. Writes to them
      // are refused by writable() through snapshots_.
      if (auto it = store_.prefs.find(cl.id); it != store_.prefs.end()) {
        if (!it->second.alias.empty()) cl.name = it->second.alias;
        cl.color = it->second.color;
        cl.hidden = it->second.hidden;
      }
      out.sourceOf[cl.id] = src;
      snapshots_.insert(cl.id);
      out.clusters.push_back(std::move(cl));
      continue;
    }
    auto loaded = loadShared(l, src);
    if (!loaded) {
      out.errors.push_back({label, loaded.error().text()});
      continue;
    }
    const SharedConfig& cfg = *loaded;
    auto rows = files_->rowsFor(src.key, cfg);
    for (const ContextRow& r : *rows) {
      Cluster c;
      c.id = r.id;
      c.name = c.context = r.context;
      c.server = r.server;
      c.ns = r.ns;
      c.source = label;
      c.sourceKind = src.kind;
      // Only the default source can have a current cluster; the current-context of an added or
      // stored file is not shown.
      c.current = src.kind == "default" && r.context == cfg->currentContext;
      if (auto it = store_.prefs.find(c.id); it != store_.prefs.end()) {
        const ClusterPrefs& p = it->second;
        // The alias replaces just the shown name; c.context keeps the real one.
        if (!p.alias.empty()) c.name = p.alias;
        c.color = p.color;
        c.hidden = p.hidden;
        c.production = p.production;
        c.readOnly = p.readOnly;
        c.agent = p.agent;
      }
      out.sourceOf[c.id] = src;
      out.clusters.push_back(std::move(c));
    }
  }
  // The user's order first (an id listed twice takes its last place), then the rest
  // in source order.
  if (store_.order && !store_.order->empty()) {
    std::map<std::string, size_t> pos;
    // Later places overwrite earlier ones: for the order x, S, x the map holds x at 2 and S at 1,
    // so S comes first.
    for (size_t i = 0; i < store_.order->size(); ++i) pos[(*store_.order)[i]] = i;
    auto rank = [&](const Cluster& c) {
      auto it = pos.find(c.id);
      // Unranked clusters all get the largest value and so go last. The sort must be stable to
      // keep them in source order among themselves.
      return it == pos.end() ? SIZE_MAX : it->second;
    };
    std::stable_sort(out.clusters.begin(), out.clusters.end(),
                     [&](const Cluster& a, const Cluster& b) { return rank(a) < rank(b); });
  }
  return out;
}

// Runs a full listing and keeps the clusters of one source, in the user's order. Hidden ones are
// included, and a source that failed to load gives none.
std::vector<Cluster> Clusters::clustersOf(const Locked& l, const std::string& key) {
  Listing all = list(l);
  std::vector<Cluster> out;
  for (auto& c : all.clusters) {
    auto it = all.sourceOf.find(c.id);
    if (it != all.sourceOf.end() && it->second.key == key) out.push_back(std::move(c));
  }
  return out;
}

// An open connection answers without touching the disk; otherwise a full listing is made. An id
// found in neither is returned as it is, so the caller has some text to show.
std::string Clusters::name(const std::string& id) {
  auto g = lock();
  // An opened snapshot's context is its taken time, not a name: it is named by listing.
  if (conns_ && !snapshots_.count(id)) {
    if (auto ctx = conns_->contextOf(g, id)) {
      auto it = store_.prefs.find(id);
      if (it != store_.prefs.end() && !it->second.alias.empty()) return it->second.alias;
      return *ctx;
    }
  }
  for (const auto& c : list(g).clusters)
    if (c.id == id) return c.name;
  return id;
}

// The read-only preference is tested first, so a cluster that is both gets that error. An unknown
// id passes, so this does not prove that the cluster exists.
Status Clusters::writable(const std::string& id) {
  auto g = lock();
  if (auto it = store_.prefs.find(id); it != store_.prefs.end() && it->second.readOnly)
    return errReadOnly();
  if (snapshots_.count(id)) return errSnapshot();
  return Ok();
}

// Keeps the rule that the store holds no empty entries: setting all fields back to their defaults
// removes the id. It changes memory only, so the caller has to save.
void Clusters::putPrefs(const Locked&, const std::string& id, const ClusterPrefs& p) {
  if (p.empty())
    store_.prefs.erase(id);
  else
    store_.prefs[id] = p;
}

}  // namespace tw
