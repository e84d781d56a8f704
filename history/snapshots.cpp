#include "history/snapshots.h"

#include <ctime>
#include <map>
#include <mutex>

#include "core/streams.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "platform/base/log.h"
#include "platform/kube/memory.h"
#include "platform/kube/memory_client.h"

namespace tw {

namespace {

struct SnapshotCache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const SnapshotData>> byStamp;
};
SnapshotCache& snapshotCache() {
  static auto* c = new SnapshotCache;
  return *c;
}

const FileFilter& snapshotFilter() {
  static const FileFilter f{"Tarnwick snapshot", {"*.tarnwick"}};
  return f;
}

// Loads one type's texts; objects the store cannot take as they are get a numeric
// resource version and the file's namespace, and any still refused are left out.
void loadObjects(kube::MemoryCluster& mc, const kube::GVR& gvr, bool namespaced, const std::string& ns,
                 const std::vector<std::string>& texts) {
  if (mc.load(gvr, texts)) return;
  for (const auto& t : texts) {
    try {
      Json j = Json::parse(t);
      Json& md = j["metadata"];
      if (!md.is_object()) continue;
      std::string rv = md.value("resourceVersion", "");
      if (rv.empty() || rv.find_first_not_of("0123456789") != std::string::npos) md["resourceVersion"] = "1";
      if (namespaced && !md.contains("namespace")) md["namespace"] = ns;
      if (!md.contains("uid")) md["uid"] = "";
      if (!mc.load(gvr, {dump(j)})) logLine("snapshots", "an object of " + gvr.resource + " could not be loaded");
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

Result<std::shared_ptr<const SnapshotData>> loadSnapshot(const Source& src) {
  const std::string fp = stamp(src);
  auto& c = snapshotCache();
  std::lock_guard lk(c.mu);
  if (auto it = c.byStamp.find(fp); it != c.byStamp.end()) return it->second;
  TW_ASSIGN(SnapshotData d, readSnapshot(src.key));
  auto p = std::make_shared<const SnapshotData>(std::move(d));
  c.byStamp[fp] = p;
  return p;
}

std::string takenTime(const std::string& created) {
  auto t = parseRFC3339(created);
  if (!t) return created;
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %d %02d:%02d", months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

Cluster snapshotCluster(const Source& src, const SnapshotData& d) {
  const std::string taken = takenTime(d.created);
  Cluster c;
  c.id = clusterID(src.key, "snapshot");
  c.name = d.cluster + " \u00b7 " + d.ns;
  c.context = "snapshot " + taken;
  c.server = "snapshot of " + d.cluster + ", taken " + taken;
  c.ns = d.ns;
  c.source = src.key;
  c.sourceKind = "snapshot";
  c.readOnly = true;
  return c;
}

std::shared_ptr<kube::MemoryCluster> snapshotStore(const SnapshotData& file) {
  const SnapshotData* d = &file;
  kube::MemoryCluster::Options mo;
  mo.builtins = false;
  auto mc = std::make_shared<kube::MemoryCluster>(mo);
  kube::MemoryServerVersion v;
  v.major = v.minor = v.gitCommit = v.platform = "";
  v.gitVersion = d->serverVersion;
  mc->setServerVersion(v);
  if (d->resources) {
    for (const auto& r : *d->resources) {
      kube::MemoryResource mr;
      mr.group = r.group;
      mr.version = r.version;
      mr.resource = r.resource;
      mr.kind = r.kind;
      mr.namespaced = r.namespaced;
      mr.shortNames = r.shortNames;
      mr.verbs = {"get", "list", "watch"};
      mc->addResource(mr);
      auto it = d->objects.find(snapshotKey(r.group, r.version, r.resource));
      if (it != d->objects.end()) loadObjects(*mc, mr.gvr(), r.namespaced, d->ns, it->second);
    }
  }
  return mc;
}

ConnPtr snapshotConn(const Source& src, std::shared_ptr<const SnapshotData> d, const Cluster& cluster,
                     const std::string& fp) {
  auto mc = snapshotStore(*d);
  kube::MemoryClient::Options co;
  co.readOnly = true;
  auto client = std::make_shared<kube::MemoryClient>(mc, co);
  auto c = std::make_shared<Conn>();
  c->cluster = cluster;
  c->cfg.host = "snapshot";
  c->cs = client;
  c->dyn = client;
  c->disc = std::make_shared<kube::CachedDiscovery>(client);
  c->mapper = std::make_shared<kube::RESTMapper>(c->disc);
  c->src = src;
  c->stamp = fp;
  c->snapshot = d;
  c->snapshotServerVersion = d->serverVersion;
  registerSnapshotLogs(client.get(), std::shared_ptr<const SnapshotLogs>(d, &d->logs));
  return c;
}

std::shared_ptr<const SnapshotData> snapshotOf(const Conn& c) {
  return std::static_pointer_cast<const SnapshotData>(c.snapshot);
}

Result<std::vector<Change>> snapshotChanges(const SnapshotData& d, const std::string& clusterId,
                                            const TimelineQuery& q, SysTime now) {
  SysTime base = now;
  if (auto t = parseRFC3339(d.created)) base = *t;
  SysTime start = base - std::chrono::hours(24);
  if (!q.since.empty()) {
    auto s = parseRFC3339(q.since);
    if (!s) return wrap("since", s.error());
    start = *s - (now - base);
  }
  const size_t limit = q.limit >= 1 && q.limit <= 5000 ? static_cast<size_t>(q.limit) : 1000;
  std::vector<Change> out;
  if (!d.changes) return out;
  for (const auto& c : *d.changes) {
    if (out.size() >= limit) break;
    if (c.time < start) continue;
    if (!q.namespace_.empty() && c.namespace_ != q.namespace_) continue;
    if (!q.kind.empty() && c.kind != q.kind) continue;
    if (!q.name.empty() && c.name != q.name) continue;
    Change copy = c;
    copy.cluster = clusterId;
    out.push_back(std::move(copy));
  }
  return out;
}

// ---------------------------------------------------------------------------

Snapshots::Snapshots(Clusters& clusters, Connections& conns, Timeline* timeline)
    : clusters_(clusters), conns_(conns), timeline_(timeline) {}

void Snapshots::install() {
  clusters_.snapshotCluster = [](const Clusters::Locked&, const Source& src) -> Result<Cluster> {
    TW_ASSIGN(auto d, loadSnapshot(src));
    return snapshotCluster(src, *d);
  };
  conns_.snapshotConn = [](const Clusters::Locked&, const Source& src, const Cluster& cluster,
                           const std::string& fp) -> Result<ConnPtr> {
    TW_ASSIGN(auto d, loadSnapshot(src));
    return snapshotConn(src, d, cluster, fp);
  };
  if (timeline_)
    timeline_->external = [this](const std::string& id, const TimelineQuery& q) { return changesOf(id, q); };
}

void Snapshots::bindTo(Bridge& b) {
  b.bind("Kube.ExportSnapshot", &Snapshots::ExportSnapshot, this);
  b.bind("Kube.RevealFile", &Snapshots::RevealFile, this);
  b.bind("Clusters.OpenSnapshot", &Snapshots::OpenSnapshot, this);
}

Result<SnapshotResult> Snapshots::ExportSnapshot(const CallContext& ctx, std::string id, std::string ns,
                                                 SnapshotOptions opts) {
  if (ns.empty()) return Err("choose a namespace to take a snapshot of");
  TW_ASSIGN(ConnPtr c, conns_.conn(id));
  if (c->isSnapshot()) return Err("this is a snapshot already");
  const std::string name = clusters_.name(id);
  ChangeSource changes;
  if (timeline_) {
    changes = [this, id, ns] {
      TimelineQuery q;
      q.cluster = id;
      q.namespace_ = ns;
      q.limit = 2000;
      return timeline_->Query(q);
    };
  }
  const SysTime now = clock->now();
  TW_ASSIGN(SnapshotData d, buildSnapshot(ctx, *c, name, ns, opts.logs, opts.changes, changes, now));
  std::string bytes = writeSnapshot(d);
  if (!saveDialog) return Err("there is no save dialog here");
  SaveDialogOptions so;
  so.title = "Save the snapshot";
  so.defaultName = snapshotFileName(name, ns, now);
  so.filters = {snapshotFilter()};
  TW_ASSIGN(std::string path, saveDialog(ctx, so));
  if (path.empty()) return SnapshotResult{};
  TW_TRY(writeFileAtomic(path, bytes, FileMode::Private));
  SnapshotResult r;
  r.path = path;
  r.objects = static_cast<int64_t>(d.objectCount());
  r.logs = static_cast<int64_t>(d.logs.size());
  r.bytes = static_cast<int64_t>(bytes.size());
  r.skipped = d.skipped;
  return r;
}

Status Snapshots::RevealFile(const CallContext&, std::string path) {
  if (path.empty() || path[0] != '/') return Err("not a file");
  if (reveal) (void)reveal(path);
  return Ok();
}

Result<std::vector<Cluster>> Snapshots::OpenSnapshot(const CallContext& ctx) {
  if (!openDialog) return Err("there is no open dialog here");
  OpenDialogOptions o;
  o.title = "Open a namespace snapshot";
  o.buttonLabel = "Open";
  o.filters = {snapshotFilter()};
  o.multiple = true;
  TW_ASSIGN(auto paths, openDialog(ctx, o));
  std::vector<Cluster> out;
  for (const auto& p : paths) {
    auto c = addSnapshot(p);
    if (!c) return wrap(baseName(p), c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

Result<Cluster> Snapshots::addSnapshot(const std::string& path) {
  TW_ASSIGN(SnapshotData d, readSnapshot(path));
  TW_ASSIGN(std::string bytes, readFile(path));
  const std::string name = hexEncode(sha1(bytes).substr(0, 8)) + ".tarnwick";
  auto g = clusters_.lock();
  const std::string dir = clusters_.snapshotsDir();
  if (dir.empty()) return Err("there is no data folder to keep the snapshot in");
  TW_TRY(makeDirs(dir, DirMode::Private));
  const std::string copy = joinPath(dir, name);
  TW_TRY(writeFileAtomic(copy, bytes, FileMode::Private));
  Source src{copy, "snapshot", {copy}};
  Cluster c = snapshotCluster(src, d);
  {
    // The copy's first listing need not read it again.
    auto& cache = snapshotCache();
    std::lock_guard lk(cache.mu);
    cache.byStamp[stamp(src)] = std::make_shared<const SnapshotData>(std::move(d));
  }
  auto& order = clusters_.store(g).order;
  if (!order) order.emplace();
  std::erase(*order, c.id);
  order->push_back(c.id);
  if (auto st = clusters_.save(g); !st) logLine("snapshots", st.error().text());
  return c;
}

void Snapshots::openSnapshotFile(const std::string& path) {
  auto c = addSnapshot(path);
  if (!c) {
    if (message) {
      MessageDialogOptions m;
      m.kind = MessageKind::Error;
      m.message = "Could not open " + baseName(path);
      m.detail = c.error().text();
      message(m);
    }
    return;
  }
  (void)clusters_.SetActive(CallContext::background(), c->id);
  if (opened) opened(*c);
}

std::optional<Result<std::vector<Change>>> Snapshots::changesOf(const std::string& id, const TimelineQuery& q) {
  {
    auto g = clusters_.lock();
    if (!clusters_.snapshots(g).count(id)) return std::nullopt;
  }
  auto c = conns_.conn(id);
  if (!c) return Result<std::vector<Change>>(c.error());
  auto d = snapshotOf(**c);
  if (!d) return std::nullopt;
  return snapshotChanges(*d, id, q, clock->now());
}

}  // namespace tw
