/*
 * Turns saved namespace snapshots into read-only clusters the rest of the program can list,
 * connect to and query. A file opened by the user is checked, copied under a name taken from its
 * contents and put in the registry; the hooks set by install() then lead listings, connections and
 * timeline queries back to it. They share decoded files through a process-wide cache, and where
 * both locks are held the registry's is taken before the cache's. A connection answers from the
 * stored texts where it can and builds in-memory clusters for the rest. Exporting goes the other
 * way, from a live connection to a file.
 */
#include "history/snapshots.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <numeric>
#include <tuple>
#include <unordered_map>

#include "core/streams.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "platform/base/log.h"
#include "platform/kube/memory.h"
#include "platform/kube/memory_client.h"

namespace tw {

namespace {

// A large buffer about to be filled at once: in huge pages where the system offers them
// and committed in one call, which spares a page fault (microseconds on this kind of
// machine) per 4 KiB.
void prepareBuffer(void* p, size_t n) {
#ifndef MADV_POPULATE_WRITE
  // Lets the code build with system headers that lack this constant. A kernel that does not know
  // the advice returns an error, which is ignored below.
  constexpr int MADV_POPULATE_WRITE = 23;
#endif
  constexpr uintptr_t kHuge = uintptr_t(2) << 20, kPage = 4096;
  // Buffers under 4 MiB are left alone: a smaller one may not hold a single whole aligned 2 MiB
  // block.
  if (n < 2 * kHuge) return;
  // The start is rounded up and the end down, so the advice stays inside the buffer. With p at 3
  // MiB and n of 6 MiB, b is 4 MiB and e is 8 MiB: two huge pages are asked for, and the edges
  // keep small ones.
  const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (e > b) (void)::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
  // The same rounding to 4 KiB, since madvise wants a page-aligned start. This comes after the
  // huge-page advice because populating commits the pages: asked for the other way round, they
  // would already be there as small ones. Both results are dropped, as a refusal only means the
  // pages are faulted in when written.
  const uintptr_t pb = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const uintptr_t pe = (reinterpret_cast<uintptr_t>(p) + n) & ~(kPage - 1);
  if (pe > pb) (void)::madvise(reinterpret_cast<void*>(pb), pe - pb, MADV_POPULATE_WRITE);
}

// Decoded files by the stamp of their copy. Entries are const and shared, so a caller may go on
// using one after mu is released; mu covers the map itself.
struct SnapshotCache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const SnapshotData>> byStamp;
};
SnapshotCache& snapshotCache() {
  // Allocated once and not freed, so the reference stays usable even while other statics are being
  // destroyed at exit.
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
                 const SnapshotTexts& texts) {
  // The whole batch is tried first; the slower parse and repair of each object happens only when
  // the store refuses it.
  if (mc.load(gvr, std::vector<std::string>(texts.begin(), texts.end()))) return;
  for (const auto& t : texts) {
    try {
      Json j = Json::parse(t);
      Json& md = j["metadata"];
      // Indexing with a missing key leaves a null here, so an object without metadata is skipped.
      if (!md.is_object()) continue;
      std::string rv = md.value("resourceVersion", "");
      // A version must be all digits: "12a" or an empty one becomes "1", while "0042" is kept as
      // it is.
      if (rv.empty() || rv.find_first_not_of("0123456789") != std::string::npos) md["resourceVersion"] = "1";
      if (namespaced && !md.contains("namespace")) md["namespace"] = ns;
      if (!md.contains("uid")) md["uid"] = "";
      if (!mc.load(gvr, {dump(j)})) logLine("snapshots", "an object of " + gvr.resource + " could not be loaded");
    } catch (const std::exception&) {
    }
  }
}

// Declared here because SnapshotClient calls it before its definition further down; the default
// for only can be given just once, so it stands here and not there.
std::shared_ptr<kube::MemoryCluster> storeOf(const SnapshotData& d, bool withObjects, const kube::GVR* only = nullptr);

// Serves a file's objects straight from their decoded texts: whole lists (a page at a
// time), gets, and watches from a listed version (a snapshot never changes, so they
// stay silent). What needs the store's rules (selectors, a watch's first list) goes to
// an in-memory cluster of the objects, filled on first need; discovery, versions,
// access reviews and the refused writes go to one with the types only.
class SnapshotClient : public kube::Client {
 public:
  // Only the store of types is built now; each type's texts wait for the first call that names it.
  // kinds_ gets its entries here and is not changed afterwards, which is why later calls look
  // things up in it without a lock.
  explicit SnapshotClient(std::shared_ptr<const SnapshotData> d) : d_(std::move(d)) {
    kube::MemoryClient::Options co;
    co.readOnly = true;
    types_ = std::make_shared<kube::MemoryClient>(storeOf(*d_, false), co);
    // Lists made from the texts report the version of the types store, so one client gives the
    // same version on each of them.
    rv_ = types_->cluster().resourceVersion();
    if (d_->resources)
      for (const auto& r : *d_->resources) {
        auto t = std::make_shared<Type>();
        t->rec = r;
        kinds_[kube::GVR{r.group, r.version, r.resource}] = std::move(t);
      }
  }

  Result<kube::KubeObject> get(const CallContext& ctx, const kube::GVR& gvr, std::string_view ns,
                               std::string_view name, const kube::GetOptions& opts) override {
    TW_TRY(ctx.err());
    Type* t = type(gvr);
    // A null type means either one the file does not record or one whose texts cannot be served
    // directly; slow() tells the two apart.
    if (!t || !opts.subresource.empty()) return slow(gvr).get(ctx, gvr, ns, name, opts);
    const auto& byName = t->names();
    // A cluster-scoped object has an empty namespace, so its key begins with the slash, as in
    // "/node-1".
    auto it = byName.find(std::string(ns) + "/" + std::string(name));
    if (it == byName.end()) return types_->get(ctx, gvr, ns, name, opts);  // the store's not-found
    return t->object(it->second);
  }

  Result<kube::ObjectList> list(const CallContext& ctx, const kube::GVR& gvr, std::string_view ns,
                                const kube::ListOptions& opts) override {
    TW_TRY(ctx.err());
    Type* t = type(gvr);
    size_t from = 0;
    // A token continueAt() does not recognise is taken as the store's own and handed on to it, so
    // a listing begun there also continues there.
    if (!t || !opts.labelSelector.empty() || !opts.fieldSelector.empty() || !continueAt(opts.continueToken, from))
      return slow(gvr).list(ctx, gvr, ns, opts);
    // Only the error matters: the types store holds no objects, so the answer itself is empty and
    // is dropped.
    if (!ns.empty()) TW_TRY(types_->list(ctx, gvr, ns, {.limit = 1}));  // the store's checks of the name
    kube::ObjectList out;
    out.kind = t->rec.kind + "List";
    out.apiVersion = t->apiVersion;
    out.resourceVersion = rv_;
    // Zero or a negative limit means the whole list.
    const size_t limit = opts.limit > 0 ? static_cast<size_t>(opts.limit) : SIZE_MAX;
    const size_t n = t->order.size();
    out.items.reserve(std::min(limit, n));
    size_t i = from;
    for (; i < n && out.items.size() < limit; i++)
      if (ns.empty() || t->id(t->order[i]).ns == ns) out.items.push_back(t->object(t->order[i]));
    // The token is a position in order, not a count of matches. With namespaces a, a, b, b, b, a
    // list of b with limit 2 skips 0 and 1, takes 2 and 3 and returns "snapshot:4"; the next call
    // takes 4 and ends without a token. A list of a with limit 2 returns "snapshot:2", and its
    // next page is empty.
    if (i < n) out.continueToken = "snapshot:" + std::to_string(i);
    return out;
  }

  // Straight from the texts into the answer: no object is made on the way.
  std::optional<Result<std::string>> listItemsText(const CallContext& ctx, const kube::GVR& gvr,
                                                   std::string_view ns) override {
    if (auto e = ctx.err(); !e) return Result<std::string>(e.error());
    Type* t = type(gvr);
    // No text answer for types left to the store, nor for those parsed into built, whose raw texts
    // may not fit the splicing that append() does.
    if (!t || !t->built.empty()) return std::nullopt;
    if (!ns.empty()) {
      if (auto st = types_->list(ctx, gvr, ns, {.limit = 1}); !st) return Result<std::string>(st.error());
    }
    const auto& texts = *t->texts;
    auto wanted = [&](uint32_t i) { return ns.empty() || t->id(i).ns == ns; };
    // An upper bound, so that out does not grow while it is filled: 2 for the brackets, then head,
    // text and a separator for each object. Two texts of 10 bytes with a head of 30 give 84, and
    // 83 are written, as the first has no separator.
    size_t n = 2;
    for (uint32_t i : t->order)
      if (wanted(i)) n += t->head.size() + texts[i].size() + 1;
    std::string out;
    out.reserve(n);
    // Must follow the reserve, as it works on the memory reserved there; a later reallocation
    // would waste it.
    prepareBuffer(out.data(), n);
    out += '[';
    for (uint32_t i : t->order) {
      if (!wanted(i)) continue;
      // Anything beyond the opening bracket means an object has been written already.
      if (out.size() > 1) out += ',';
      t->append(out, texts[i]);
    }
    out += ']';
    return Result<std::string>(std::move(out));
  }

  Result<std::unique_ptr<kube::WatchStream>> watch(const CallContext& ctx, const kube::GVR& gvr, std::string_view ns,
                                                   const kube::WatchOptions& opts) override {
    TW_TRY(ctx.err());
    // A watch without a version, or from "0", begins with the present objects, which needs the
    // store. The same goes for selectors and for types not served from texts.
    if (!type(gvr) || !opts.labelSelector.empty() || !opts.fieldSelector.empty() || opts.resourceVersion.empty() ||
        opts.resourceVersion == "0")
      return slow(gvr).watch(ctx, gvr, ns, opts);
    auto [stream, sink] = kube::makeStream<kube::WatchEvent>(1, nullptr, opts.onEvent);
    return std::move(stream);
  }

  Result<kube::KubeObject> create(const CallContext& ctx, const kube::GVR& gvr, std::string_view ns,
                                  const Json& object, const kube::WriteOptions& opts) override {
    return types_->create(ctx, gvr, ns, object, opts);
  }
  Result<kube::KubeObject> update(const CallContext& ctx, const kube::GVR& gvr, std::string_view ns,
                                  const Json& object, const kube::WriteOptions& opts) override {
    return types_->update(ctx, gvr, ns, object, opts);
  }
  Result<kube::KubeObject> mergePatch(const CallContext& ctx, const kube::GVR& gvr, std::string_view ns,
                                      std::string_view name, std::string_view patch,
                                      const kube::WriteOptions& opts) override {
    return types_->mergePatch(ctx, gvr, ns, name, patch, opts);
  }
  Result<kube::KubeObject> apply(const CallContext& ctx, const kube::GVR& gvr, std::string_view ns,
                                 std::string_view name, std::string_view object,
                                 const kube::ApplyOptions& opts) override {
    return types_->apply(ctx, gvr, ns, name, object, opts);
  }
  Status remove(const CallContext& ctx, const kube::GVR& gvr, std::string_view ns, std::string_view name,
                const kube::DeleteOptions& opts) override {
    return types_->remove(ctx, gvr, ns, name, opts);
  }
  Status evict(const CallContext& ctx, std::string_view ns, std::string_view pod,
               const kube::DeleteOptions& opts) override {
    return types_->evict(ctx, ns, pod, opts);
  }
  Result<std::unique_ptr<kube::ByteStream>> logs(const CallContext& ctx, std::string_view ns, std::string_view pod,
                                                 const kube::LogOptions& opts) override {
    return types_->logs(ctx, ns, pod, opts);
  }
  Result<kube::AccessReviewResult> selfSubjectAccessReview(const CallContext& ctx,
                                                           const kube::ResourceAttributes& attrs) override {
    return types_->selfSubjectAccessReview(ctx, attrs);
  }
  Result<kube::VersionInfo> serverVersion(const CallContext& ctx) override { return types_->serverVersion(ctx); }
  Result<std::string> rawGet(const CallContext& ctx, std::string_view path,
                             const std::vector<std::pair<std::string, std::string>>& query) override {
    return types_->rawGet(ctx, path, query);
  }
  Result<std::vector<kube::APIGroup>> serverGroups(const CallContext& ctx) override {
    return types_->serverGroups(ctx);
  }
  Result<kube::APIResourceList> serverResources(const CallContext& ctx, std::string_view groupVersion) override {
    return types_->serverResources(ctx, groupVersion);
  }

 private:
  // One type's objects: made from the texts as they are asked for, in the store's order.
  struct Type {
    APIResource rec;
    std::string apiVersion, head;  // head: `{"kind":…,"apiVersion":…`
    // Guards the filling of the fields from apiVersion to order, apart from rec. They may be read
    // only after type() has returned this entry.
    std::once_flag once;
    // Set when the texts cannot stand in for the store; type() then gives nullptr on this and
    // later calls.
    bool odd = false;
    // Points into the snapshot held by d_, or at a shared empty list when the file has no objects
    // of this type.
    const SnapshotTexts* texts = nullptr;
    // Runs parallel to texts: entry i describes text i. It points at the file's own identities or
    // at builtIds.
    const std::vector<SnapshotIdentity>* ids = nullptr;
    std::vector<kube::KubeObject> built;  // texts the reader did not check: parsed here
    std::vector<SnapshotIdentity> builtIds;
    // Strictly ascending by namespace, then name, which is what makes continue positions stable
    // from one page to the next.
    std::vector<uint32_t> order;  // indexes into texts
    // Separate from once, so the name index is made on the first get and listings do not pay for
    // it.
    std::once_flag namesOnce;
    std::unordered_map<std::string, uint32_t> byName;  // "namespace/name" → index

    const SnapshotIdentity& id(uint32_t i) const { return (*ids)[i]; }
    // Swaps the text's opening brace for head, so the text must be an object without kind and
    // apiVersion of its own. {"a":1} becomes head, a comma and "a":1}; an empty {} adds only the
    // closing brace, with no comma.
    void append(std::string& out, std::string_view text) const {
      out += head;
      if (text.size() > 2) out += ',';
      out.append(text.substr(1));
    }
    kube::KubeObject object(uint32_t i) const {
      // When built is in use it holds an object for each text, so the same index fits both.
      if (!built.empty()) return built[i];
      const std::string_view text = (*texts)[i];
      std::string whole;
      whole.reserve(head.size() + text.size() + 1);
      append(whole, text);
      // The identity comes from the stored list, so the joined text need not be parsed to learn
      // its name or version.
      const auto& k = id(i);
      kube::KubeObject::Identity oid;
      oid.kind = rec.kind;
      oid.apiVersion = apiVersion;
      oid.namespace_ = k.ns;
      oid.name = k.name;
      oid.uid = k.uid;
      oid.resourceVersion = k.resourceVersion;
      return kube::KubeObject::fromParts(std::move(whole), std::move(oid));
    }
    const std::unordered_map<std::string, uint32_t>& names() {
      // Reads order and ids, so type() must have run first. It has also ruled out duplicates, so
      // emplace drops nothing.
      std::call_once(namesOnce, [&] {
        byName.reserve(order.size());
        for (uint32_t i : order) byName.emplace(std::string(id(i).ns) + "/" + std::string(id(i).name), i);
      });
      return byName;
    }
  };

  static bool continueAt(const std::string& token, size_t& at) {
    // No token starts from the beginning: at keeps the caller's value.
    if (token.empty()) return true;
    constexpr std::string_view kPrefix = "snapshot:";
    if (!token.starts_with(kPrefix)) return false;
    const char* b = token.data() + kPrefix.size();
    const char* e = token.data() + token.size();
    auto [p, ec] = std::from_chars(b, e, at);
    // The digits must reach the end of the token: "snapshot:12" gives 12, while "snapshot:" and
    // "snapshot:12x" are refused. After a refusal the value of at is not to be used.
    return ec == std::errc() && p == e && b != e;
  }

  // A type's texts, checked on first use against what the store would do with them.
  Type* type(const kube::GVR& gvr) {
    auto it = kinds_.find(gvr);
    if (it == kinds_.end()) return nullptr;
    Type& t = *it->second;
    // Threads that ask for the same type at once wait here for a single preparation; different
    // types do not hold each other up.
    std::call_once(t.once, [&] {
      const auto& r = t.rec;
      t.apiVersion = r.group.empty() ? r.version : r.group + "/" + r.version;
      // As the store gives them: with kind and apiVersion.
      t.head = "{\"kind\":" + dump(Json(r.kind)) + ",\"apiVersion\":" + dump(Json(t.apiVersion));
      const std::string key = snapshotKey(r.group, r.version, r.resource);
      static const SnapshotTexts kNone;
      static const std::vector<SnapshotIdentity> kNoIds;
      auto texts = d_->objects.find(key);
      // A recorded type without stored texts is still served here, as an empty list.
      t.texts = texts == d_->objects.end() ? &kNone : &texts->second;
      auto ids = d_->identities.find(key);
      // Stored identities are used only if there is one for each text, since the two are matched
      // by index. Otherwise the texts are parsed to find them.
      if (ids != d_->identities.end() && ids->second.size() == t.texts->size()) {
        t.ids = &ids->second;
      } else {
        for (auto text : *t.texts) {
          auto o = kube::KubeObject::parse(text);
          // One text that does not parse sends the whole type to the store, so its objects are not
          // split between two sources.
          if (!o) return fail(t);
          // The views go into the kept object's own data, which outlives this parse.
          const auto& b = t.built.emplace_back(o->withKind(r.kind, t.apiVersion));
          t.builtIds.push_back({b.namespace_(), b.name(), b.uid(), b.resourceVersion()});
        }
        t.ids = t.builtIds.empty() ? &kNoIds : &t.builtIds;
      }
      for (const auto& k : *t.ids) {
        // The middle test catches both mismatches of scope: a namespaced type with an object
        // lacking a namespace, and a cluster-scoped type with an object that has one.
        if (k.name.empty() || r.namespaced == k.ns.empty() || k.resourceVersion.empty() ||
            k.resourceVersion.find_first_not_of("0123456789") != std::string_view::npos)
          return fail(t);  // the store mends or drops such objects: this type is served by it
      }
      t.order.resize(t.ids->size());
      for (uint32_t i = 0; i < t.order.size(); i++) t.order[i] = i;
      auto before = [&](uint32_t a, uint32_t b) {
        return std::tie(t.id(a).ns, t.id(a).name) < std::tie(t.id(b).ns, t.id(b).name);
      };
      // The check is a single pass, so texts already in order are spared the sort.
      if (!std::is_sorted(t.order.begin(), t.order.end(), before))
        std::sort(t.order.begin(), t.order.end(), before);
      // After sorting, a neighbour that is not strictly less must be equal in both namespace and
      // name.
      for (size_t i = 1; i < t.order.size(); i++)
        if (!before(t.order[i - 1], t.order[i])) return fail(t);  // the same name twice: the store keeps one
    });
    return t.odd ? nullptr : &t;
  }

  // Runs inside the call_once of type(), so it needs no lock. It drops what was parsed so far, as
  // the store will load the texts itself.
  static void fail(Type& t) {
    t.odd = true;
    t.built.clear();
    t.builtIds.clear();
    t.order.clear();
  }

  // Where a call the texts cannot answer goes: types the file does not record have no
  // objects, so the store of types answers for them as the full one would.
  kube::Client& slow(const kube::GVR& gvr) { return kinds_.count(gvr) ? full(gvr) : *types_; }

  // A store of every type with the objects of this one: a call names one type, so the
  // others' objects need not be loaded for it.
  kube::Client& full(const kube::GVR& gvr) {
    // Held while the store is filled, so calls for one type load its objects once; first calls for
    // other types wait meanwhile. Entries are not removed, so the returned reference lasts as long
    // as this client.
    std::lock_guard lk(fullMu_);
    auto& c = full_[gvr];
    if (!c) {
      kube::MemoryClient::Options co;
      co.readOnly = true;
      c = std::make_shared<kube::MemoryClient>(storeOf(*d_, true, &gvr), co);
    }
    return *c;
  }

  // Keeps the file's data alive for the pointers and views that the Type entries hold into it.
  std::shared_ptr<const SnapshotData> d_;
  std::shared_ptr<kube::MemoryClient> types_;
  std::string rv_;
  std::map<kube::GVR, std::shared_ptr<Type>> kinds_;
  std::mutex fullMu_;
  std::map<kube::GVR, std::shared_ptr<kube::MemoryClient>> full_;
};

}  // namespace

Result<std::shared_ptr<const SnapshotData>> loadSnapshot(const Source& src) {
  const std::string fp = stamp(src);
  auto& c = snapshotCache();
  // Held over the read as well, so two callers wanting the same copy decode it once. A failed read
  // returns before the insert, and the next call tries again.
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
  // Fixed names keep the month in English whatever the process locale is.
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %d %02d:%02d", months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

Cluster snapshotCluster(const Source& src, const SnapshotData& d) {
  const std::string taken = takenTime(d.created);
  Cluster c;
  // The id depends on the copy's path, so the same copy keeps its id over restarts.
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

std::shared_ptr<kube::MemoryCluster> snapshotStore(const SnapshotData& file) { return storeOf(file, true); }

namespace {

std::shared_ptr<kube::MemoryCluster> storeOf(const SnapshotData& file, bool withObjects, const kube::GVR* only) {
  const SnapshotData* d = &file;
  kube::MemoryCluster::Options mo;
  // With the built-in types off, the cluster offers only what the file recorded.
  mo.builtins = false;
  auto mc = std::make_shared<kube::MemoryCluster>(mo);
  kube::MemoryServerVersion v;
  // The file keeps just one version string, so the other parts are blanked instead of showing the
  // store's defaults.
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
      // only limits whose objects are loaded; the types are added regardless, so discovery is the
      // same on each store made from this file.
      if (withObjects && it != d->objects.end() && (!only || *only == mr.gvr()))
        loadObjects(*mc, mr.gvr(), r.namespaced, d->ns, it->second);
    }
  }
  return mc;
}

}  // namespace

ConnPtr snapshotConn(const Source& src, std::shared_ptr<const SnapshotData> d, const Cluster& cluster,
                     const std::string& fp) {
  // One client serves both interfaces and discovery, so they share its prepared types and filled
  // stores.
  auto client = std::make_shared<SnapshotClient>(d);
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
  // The pointer handed over aims at the logs but shares ownership of the whole snapshot, so the
  // logs stay valid while it is held.
  registerSnapshotLogs(client, std::shared_ptr<const SnapshotLogs>(d, &d->logs));
  return c;
}

std::shared_ptr<const SnapshotData> snapshotOf(const Conn& c) {
  // The cast is unchecked: c.snapshot must have been set from a SnapshotData, as snapshotConn
  // does. A null pointer stays null.
  return std::static_pointer_cast<const SnapshotData>(c.snapshot);
}

Result<std::vector<Change>> snapshotChanges(const SnapshotData& d, const std::string& clusterId,
                                            const TimelineQuery& q, SysTime now) {
  SysTime base = now;
  // Without a readable creation time the base is now, and the window is not shifted.
  if (auto t = parseRFC3339(d.created)) base = *t;
  SysTime start = base - std::chrono::hours(24);
  if (!q.since.empty()) {
    auto s = parseRFC3339(q.since);
    if (!s) return wrap("since", s.error());
    // Keeps the window's length and moves its end from now to the base. With now at 12:00, since
    // at 11:00 and a file made at 09:00, changes from 08:00 on are given.
    start = *s - (now - base);
  }
  // A limit outside 1 to 5000 falls back to 1000 and is not clamped: 6000 gives 1000, not 5000.
  const size_t limit = q.limit >= 1 && q.limit <= 5000 ? static_cast<size_t>(q.limit) : 1000;
  std::vector<Change> out;
  if (!d.changes) return out;
  for (const auto& c : *d.changes) {
    // Counts matches only, and keeps the first ones in the stored order.
    if (out.size() >= limit) break;
    if (c.time < start) continue;
    if (!q.namespace_.empty() && c.namespace_ != q.namespace_) continue;
    if (!q.kind.empty() && c.kind != q.kind) continue;
    if (!q.name.empty() && c.name != q.name) continue;
    Change copy = c;
    // The copy is relabelled so that callers see the id of the opened snapshot.
    copy.cluster = clusterId;
    out.push_back(std::move(copy));
  }
  return out;
}

// The kind of failure is told by the exact wording of the error, so that text must stay the same
// as the one the reader gives.
Error moveDamagedAside(const Source& src, const Error& err) {
  // Copies are validated before they are written, so one that no longer reads as a
  // snapshot was damaged on disk: it would fail every listing and, never listed, could
  // not be removed. It is renamed out of the listing, kept for whoever wants to look,
  // and reported once. A copy that cannot be opened (permissions, a passing I/O error)
  // or is from a newer version is left where it is.
  if (err.text() != "not a Tarnwick snapshot" || src.kind != "snapshot") return err;
  const std::string aside = src.key + ".damaged";
  // rename replaces an earlier file of the same name, so at most one damaged version of a copy is
  // kept. If it fails, the original error is returned without a claim that the file was moved.
  if (::rename(src.key.c_str(), aside.c_str()) != 0) {
    logLine("snapshots", "could not move the damaged copy " + src.key + " aside: " + std::strerror(errno));
    return err;
  }
  logLine("snapshots", "moved the damaged copy " + src.key + " aside as " + baseName(aside) + ": " + err.text());
  return Error(err.text() + "; moved aside as " + baseName(aside));
}

// ---------------------------------------------------------------------------

Snapshots::Snapshots(Clusters& clusters, Connections& conns, Timeline* timeline)
    : clusters_(clusters), conns_(conns), timeline_(timeline) {}

void Snapshots::install() {
  // Both this hook and the connection one are handed the registry's lock, so they must not take it
  // again; loadSnapshot takes only the cache's. Damaged copies are moved aside here, on listing,
  // while a failed connection just returns its error.
  clusters_.snapshotCluster = [](const Clusters::Locked&, const Source& src) -> Result<Cluster> {
    auto d = loadSnapshot(src);
    if (!d) return moveDamagedAside(src, d.error());
    return snapshotCluster(src, **d);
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
    // id and ns are captured by value, so the source does not depend on this call's variables.
    // Without a timeline, changes stays an empty function.
    changes = [this, id, ns] {
      TimelineQuery q;
      q.cluster = id;
      q.namespace_ = ns;
      q.limit = 2000;
      return timeline_->Query(q);
    };
  }
  // One reading of the clock serves both the contents and the suggested file name.
  const SysTime now = clock->now();
  // The data is gathered before the dialog opens, so the file shows the namespace as it was when
  // asked for, however long the user takes to choose a place.
  TW_ASSIGN(SnapshotData d, buildSnapshot(ctx, *c, name, ns, opts.logs, opts.changes, changes, now));
  std::string bytes = writeSnapshot(d);
  if (!saveDialog) return Err("there is no save dialog here");
  SaveDialogOptions so;
  so.title = "Save the snapshot";
  so.defaultName = snapshotFileName(name, ns, now);
  so.filters = {snapshotFilter()};
  TW_ASSIGN(std::string path, saveDialog(ctx, so));
  // An empty path writes nothing and returns an empty result, not an error.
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
  // Showing the file is best effort: a missing hook or a failed reveal still counts as success.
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
    // Stops at the first file that fails and names it. Those before it have already been copied
    // and registered, and they stay so.
    if (!c) return wrap(baseName(p), c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

Result<Cluster> Snapshots::addSnapshot(const std::string& path) {
  // Decoding comes first, so a file that does not read leaves nothing in the data folder.
  TW_ASSIGN(SnapshotData d, readSnapshot(path));
  TW_ASSIGN(std::string bytes, readFile(path));
  // Named by content, so opening the same file again rewrites the same copy instead of adding a
  // second one.
  const std::string name = hexEncode(sha1(bytes).substr(0, 8)) + ".tarnwick";
  // Held to the end, so the new copy and its place in the saved order change together for others
  // who take this lock.
  auto g = clusters_.lock();
  const std::string dir = clusters_.snapshotsDir();
  if (dir.empty()) return Err("there is no data folder to keep the snapshot in");
  TW_TRY(makeDirs(dir, DirMode::Private));
  const std::string copy = joinPath(dir, name);
  TW_TRY(writeFileAtomic(copy, bytes, FileMode::Private));
  Source src{copy, "snapshot", {copy}};
  // Has to be made before d is moved into the cache below.
  Cluster c = snapshotCluster(src, d);
  {
    // The copy's first listing need not read it again.
    auto& cache = snapshotCache();
    std::lock_guard lk(cache.mu);
    cache.byStamp[stamp(src)] = std::make_shared<const SnapshotData>(std::move(d));
  }
  auto& order = clusters_.store(g).order;
  if (!order) order.emplace();
  // Removed before it is appended, so a snapshot opened again moves to the end and is not listed
  // twice.
  std::erase(*order, c.id);
  order->push_back(c.id);
  // The copy is already in place, so a failed save is only logged and the cluster is still
  // returned.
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
  // Comes after the cluster was made active; the outcome of that step is ignored, so listeners
  // hear of the snapshot either way.
  if (opened) opened(*c);
}

std::optional<Result<std::vector<Change>>> Snapshots::changesOf(const std::string& id, const TimelineQuery& q) {
  {
    // The scope gives the registry lock back before conns_.conn, since making a snapshot
    // connection runs a hook that is itself handed that lock.
    auto g = clusters_.lock();
    if (!clusters_.snapshots(g).count(id)) return std::nullopt;
  }
  auto c = conns_.conn(id);
  if (!c) return Result<std::vector<Change>>(c.error());
  auto d = snapshotOf(**c);
  // A connection without snapshot data is left to the timeline's own source.
  if (!d) return std::nullopt;
  return snapshotChanges(*d, id, q, clock->now());
}

}  // namespace tw
