/*
 * Keeps a Kubernetes-like API server in memory, with objects stored as compact JSON text in one
 * sorted map per resource. A write takes the cluster lock through Notifier, builds the new object
 * and passes it to State::commit, which gives it the next version, replaces the stored entry,
 * feeds live watches and the history, and queues a note for the observer. Notes go out once the
 * lock is released. The mutex is not recursive, so patch and getSubresource call locking methods
 * without holding it. Where two locks are needed, the cluster's comes before that of a Watcher or
 * LogBuf.
 */
#include "platform/kube/memory.h"

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <set>

#include "platform/kube/memory_fields.h"
#include "platform/kube/memory_selector.h"

namespace tw::kube {

using memory::FieldSet;
using memory::Labels;
using memory::Path;
using memory::Selector;

namespace {

using SteadyClock = std::chrono::steady_clock;

// The result is the key of the bucket map and also what a Watcher compares with a Hist. The core
// group is empty, so its keys begin with a slash, as in "/v1/pods".
std::string gvrKey(const GVR& g) { return g.group + "/" + g.version + "/" + g.resource; }

// Gives UTC text such as 2025-01-02T03:04:05Z. With nanos, nine zero-padded digits follow the
// seconds, so the texts have a fixed width and sort in time order, which the log code relies on
// when it compares them as strings.
std::string timeText(SysTime now, bool nanos = false) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string s = buf;
  if (nanos) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    s += frac;
  }
  return s + "Z";
}

// Random bits in the layout of a version 4 UUID: the third group starts with a fixed 4, and OR-ing
// 0x8000 onto 14 random bits makes the fourth start with 8, 9, a or b. The generator is shared by
// all clusters of the process, hence its own lock.
std::string randomUID() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  uint64_t a = gen(), b = gen();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

// Picks five of 27 characters that hold no vowels. sizeof counts the closing NUL of the array, so
// one is taken off to keep it out of the names.
std::string randomSuffix() {
  static const char alphabet[] = "bcdfghjklmnpqrstvwxz2456789";
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  std::string s;
  for (int i = 0; i < 5; ++i) s += alphabet[gen() % (sizeof alphabet - 1)];
  return s;
}

// Error texts name a resource with its group, as in "deployments.apps", and a core resource by its
// plain name, as in "pods".
std::string qualified(const MemoryResource& r) {
  return r.group.empty() ? r.resource : r.resource + "." + r.group;
}

Error notFound(const MemoryResource& r, std::string_view name) {
  return apiError(404, "NotFound", qualified(r) + " \"" + std::string(name) + "\" not found");
}

// patch recognises this error by its reason, "Conflict", and tries again, so the reason has to
// stay as it is.
Error conflict(const MemoryResource& r, std::string_view name) {
  return apiError(409, "Conflict",
                  "Operation cannot be fulfilled on " + qualified(r) + " \"" + std::string(name) +
                      "\": the object has been modified; please apply your changes to the latest "
                      "version and try again");
}

Error invalid(const MemoryResource& r, std::string_view name, const std::string& what) {
  return apiError(422, "Invalid",
                  r.kind + " \"" + std::string(name) + "\" is invalid: " + what);
}

Error badRequest(std::string msg) { return apiError(400, "BadRequest", std::move(msg)); }

// Accepts up to 253 bytes. The cast matters where char is signed: a UTF-8 byte such as 0xC3 would
// otherwise be negative and count as a control character. NUL is refused too, which keeps it free
// as the separator in list's continue token and in cascade.
bool validName(std::string_view n) {
  if (n.empty() || n.size() > 253 || n == "." || n == "..") return false;
  for (char c : n)
    if (c == '/' || c == '%' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

// A missing or null field reads as the empty string, so a field selector treats absent and empty
// alike. Values that are neither strings nor booleans are compared as their compact JSON text.
std::string fieldValue(const Json& obj, std::string_view field) {
  const Json* v = memory::at(obj, memory::dotted(field));
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return memory::dumpCompact(*v);
  return memory::dumpCompact(*v);
}

// Values that are not strings are left out, and an object without a labels map gives an empty set.
Labels labelsOf(const Json& obj) {
  Labels out;
  const Json* l = memory::at(obj, {"metadata", "labels"});
  if (l && l->is_object())
    for (auto it = l->begin(); it != l->end(); ++it)
      if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}

// commit and load work out a value for each of these names, and list and watch hand the same names
// to the selector parser. The two uses must agree, because a selector is matched against the
// stored values and not against the object.
std::vector<std::string> fieldNames(const MemoryResource& r) {
  std::vector<std::string> f = {"metadata.name", "metadata.namespace"};
  f.insert(f.end(), r.selectableFields.begin(), r.selectableFields.end());
  return f;
}

// The fields beside body are derived from it when the object is stored, so that lists, watches and
// deletes need not parse JSON. They have to be replaced together with it, which is why commit
// builds a whole new Obj for a write.
struct Obj {
  std::string ns, name, uid;
  uint64_t rv = 0;
  // The text is immutable and shared. list hands out this pointer without copying, and a later
  // write stores a new string, so a list already returned keeps the text it was made with.
  std::shared_ptr<const std::string> body;  // without kind and apiVersion
  Labels labels;
  Labels fields;
  std::vector<std::string> owners;  // uids of ownerReferences
  bool hasFinalizers = false;
  bool deleting = false;
};

// Objects are keyed by namespace and then name, and cluster-scoped ones use an empty namespace.
// The sorted order keeps a namespace together and gives list a stable place to resume from.
struct Bucket {
  MemoryResource res;
  std::map<std::pair<std::string, std::string>, Obj> objs;
};

// Splices the two fields in behind the opening brace. {"metadata":{}} becomes
// {"apiVersion":"v1","kind":"Pod","metadata":{}}. A body of two bytes is {}, which has nothing to
// put after a comma, so the head is just closed. The body must start with its brace, without
// leading space.
std::string fullText(const MemoryResource& r, const std::string& body) {
  std::string head = "{\"apiVersion\":\"" + r.apiVersion() + "\",\"kind\":\"" + r.kind + "\"";
  if (body.size() <= 2) return head + "}";
  return head + "," + body.substr(1);
}

// One change, with what is needed to filter it later. The earlier labels and fields are kept
// because a watch that replays history must decide whether the object matched before the change,
// and by then the stored object has moved on.
struct Hist {
  uint64_t rv;
  std::string key;  // gvrKey
  std::string type;
  std::string ns;
  Labels labels, fields;
  bool hasPrev = false;
  Labels prevLabels, prevFields;
  std::shared_ptr<const std::string> text;
};

// Shared between the reader's WatchImpl and, weakly, the cluster. mu guards q and stopped. The
// key, namespace and selectors are set before the watcher is registered and are read afterwards
// without that lock.
struct Watcher {
  std::string key;
  std::string kind, apiVersion;
  std::string ns;
  Selector lsel, fsel;
  bool bookmarks = false;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<MemoryEvent> q;
  bool stopped = false;

  // An empty ns on the watcher means all namespaces, and both selectors have to agree. It takes
  // the object's values as arguments so that deliver can ask about its state before and after a
  // change.
  bool matches(const std::string& ons, const Labels& l, const Labels& f) const {
    if (!ns.empty() && ons != ns) return false;
    return lsel.matches(l) && fsel.matches(f);
  }
  // Called with the cluster's lock held.
  void deliver(const Hist& h) {
    if (h.key != key) return;
    bool now = matches(h.ns, h.labels, h.fields);
    std::string type;
    // A change is reported as the watch's selector sees it. With the selector app=a, relabelling
    // an object from app=a to app=b is sent as DELETED and the way back as ADDED. If it matched
    // neither before nor after, type stays empty and nothing is sent.
    if (h.type == "MODIFIED" && h.hasPrev) {
      bool before = matches(h.ns, h.prevLabels, h.prevFields);
      if (now && before) type = "MODIFIED";
      else if (now) type = "ADDED";
      else if (before) type = "DELETED";
    } else if (now) {
      type = h.type;
    }
    if (type.empty()) return;
    std::lock_guard lk(mu);
    if (stopped) return;
    // stopped ends the watch after the queue is drained: next still returns the events queued so
    // far and then reports the end. Later events are turned away by the check above.
    if (q.size() > (1u << 20)) {  // a reader this far behind is dropped, as servers do
      stopped = true;
      cv.notify_all();
      return;
    }
    q.push_back({type, *h.text});
    cv.notify_all();
  }
};

// Streams hold this through a shared_ptr, so the cluster can erase its own entry while a reader
// still has lines to fetch. closed tells such a reader that nothing more will come once those are
// read.
struct LogBuf {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> lines;  // time, text with '\n'
  bool closed = false;
};

}  // namespace

// Held by shared_ptr because an open watch may outlive the MemoryCluster and still reads rv from
// here. mu guards everything but rv, and the methods of State expect the caller to hold it.
struct MemoryCluster::State {
  Options opts;
  mutable std::mutex mu;
  std::map<std::string, Bucket> buckets;
  // Events in ascending version order. Objects put in by load leave no entry here.
  std::deque<Hist> history;
  // The highest version dropped from history by trimming, or the version at the last compact. A
  // watch asks for events after its version, so starting exactly here is still complete and
  // starting below it is refused.
  uint64_t compactedRv = 0;
  // Atomic so that resourceVersion and the bookmarks can read it without the lock. It starts at 1
  // and is raised before use, so the first commit gets version 2.
  std::atomic<uint64_t> rv{1};
  // Weak pointers let a dropped watch disappear by itself. Dead entries are swept out in record,
  // that is, at the next write.
  mutable std::vector<std::weak_ptr<Watcher>> watchers;
  std::map<std::string, std::shared_ptr<LogBuf>> logs;
  std::vector<MemoryAccessRule> rules;
  MemoryServerVersion version;
  std::function<void(const std::string&, const GVR&, const std::string&)> observer;
  std::function<SysTime()> clock;  // empty: the system clock

  SysTime now() const { return clock ? clock() : SysTime(std::chrono::system_clock::now()); }
  std::string nowText(bool nanos = false) const { return timeText(now(), nanos); }

  struct Note {
    std::string type;
    GVR gvr;
    std::shared_ptr<const std::string> text;
  };
  // commit adds to this under mu, and the destructor of the Notifier that holds the lock takes the
  // entries out again.
  std::vector<Note> notes;  // changes waiting for the observer

  // Returns null for a resource that is not served. The pointer stays good while other resources
  // come and go, since nodes of a std::map do not move, and it ends when this entry itself is
  // erased.
  Bucket* bucket(const GVR& g) {
    auto it = buckets.find(gvrKey(g));
    return it == buckets.end() ? nullptr : &it->second;
  }
  const Bucket* bucket(const GVR& g) const {
    auto it = buckets.find(gvrKey(g));
    return it == buckets.end() ? nullptr : &it->second;
  }
  Result<Bucket*> need(const GVR& g) {
    Bucket* b = bucket(g);
    if (!b) return apiError(404, "NotFound", "the server could not find the requested resource");
    return b;
  }
  // The answer is yes as well when the check is turned off or when the cluster serves no
  // namespaces at all, so a cluster without builtins can still hold namespaced objects.
  bool namespaceExists(const std::string& ns) const {
    if (!opts.requireNamespaces) return true;
    const Bucket* b = bucket({"", "v1", "namespaces"});
    if (!b) return true;
    return b->objs.count({"", ns}) > 0;
  }

  // Live watchers get the event first, as h is moved into history afterwards. Trimming then notes
  // the version it drops: with a limit of 2 and versions 5, 6 and 7, event 5 goes and compactedRv
  // becomes 5. A watch from 5 still finds 6 and 7, while one from 4 is told its version has
  // expired.
  void record(Hist h) {
    for (auto it = watchers.begin(); it != watchers.end();) {
      if (auto w = it->lock()) {
        w->deliver(h);
        ++it;
      } else {
        it = watchers.erase(it);
      }
    }
    history.push_back(std::move(h));
    while (history.size() > opts.historyLimit) {
      compactedRv = history.front().rv;
      history.pop_front();
    }
  }

  // Stores obj (a full object Json) as the new state of (ns, name) and records the
  // event. Returns the full text.
  std::shared_ptr<const std::string> commit(Bucket& b, Json obj, const std::string& type) {
    // A DELETED event takes a new version too, so it sorts after the object's last change. The
    // caller holds mu and passes an obj whose metadata is an object. It comes in by value, so the
    // caller's copy does not get the new resourceVersion.
    uint64_t v = ++rv;
    // As a server does, whatever the write: a cluster-scoped object has no namespace.
    if (!b.res.namespaced) obj["metadata"].erase("namespace");
    obj["metadata"]["resourceVersion"] = std::to_string(v);
    const std::string ns = obj["metadata"].value("namespace", "");
    const std::string name = obj["metadata"].value("name", "");
    Json body = obj;
    body.erase("apiVersion");
    body.erase("kind");
    Obj o;
    o.ns = ns;
    o.name = name;
    o.uid = obj["metadata"].value("uid", "");
    o.rv = v;
    o.body = std::make_shared<const std::string>(memory::dumpCompact(body));
    o.labels = labelsOf(obj);
    // The selectable fields are read here, while the parsed object is at hand. A missing one is
    // stored as an empty string and not skipped.
    for (const auto& f : fieldNames(b.res)) o.fields[f] = fieldValue(obj, f);
    if (const Json* refs = memory::at(obj, {"metadata", "ownerReferences"}); refs && refs->is_array())
      for (const auto& r : *refs)
        if (r.is_object() && r.contains("uid") && r["uid"].is_string())
          o.owners.push_back(r["uid"].get<std::string>());
    const Json* fin = memory::at(obj, {"metadata", "finalizers"});
    o.hasFinalizers = fin && fin->is_array() && !fin->empty();
    o.deleting = memory::at(obj, {"metadata", "deletionTimestamp"}) != nullptr;
    auto text = std::make_shared<const std::string>(fullText(b.res, *o.body));

    Hist h;
    h.rv = v;
    h.key = gvrKey(b.res.gvr());
    h.type = type;
    h.ns = ns;
    h.labels = o.labels;
    h.fields = o.fields;
    h.text = text;
    auto key = std::make_pair(ns, name);
    auto old = b.objs.find(key);
    if (type == "DELETED") {
      if (old != b.objs.end()) b.objs.erase(old);
    } else {
      // The old labels and fields must be copied before the entry is overwritten below, as this is
      // the last moment they exist. An ADDED event goes without them and is judged by the new
      // state alone.
      if (old != b.objs.end() && type == "MODIFIED") {
        h.hasPrev = true;
        h.prevLabels = old->second.labels;
        h.prevFields = old->second.fields;
      }
      b.objs[key] = std::move(o);
    }
    record(std::move(h));
    // The note shares the text with the history entry. The observer is not called here because mu
    // is held, and an observer that called back into the cluster would block for good.
    notes.push_back({type, b.res.gvr(), text});
    return text;
  }

  // Adding a resource that is already present replaces its description and keeps its objects.
  // Their stored field values are not worked out again until they are next written.
  void addResourceLocked(MemoryResource r) {
    auto& b = buckets[gvrKey(r.gvr())];
    b.res = std::move(r);
  }

  void customResourceChanged(const Json& crd, bool removed);
  // Marks a served definition Established, as a server does once it serves the kind.
  void establish(const std::string& name);
  // While set, customResourceChanged puts definitions into heldKinds instead of serving them.
  // holdNewKinds(false) then works through what was collected.
  bool holdKinds = false;
  std::map<std::string, Json> heldKinds;  // definitions by name, not served yet
  Result<std::string> removeLocked(Bucket& b, const std::string& ns, const std::string& name,
                                   const MemoryDeleteOptions& opts);
  void cascade(const std::string& uid, const std::string& ns, const std::string& policy);
};

MemoryCluster::MemoryCluster() : MemoryCluster(Options{}) {}

// No lock is taken, since no other thread can know the object yet. With builtins, the four
// namespaces are committed like ordinary writes and take versions 2 to 5.
MemoryCluster::MemoryCluster(Options opts) : s_(std::make_shared<State>()) {
  s_->opts = opts;
  if (opts.builtins) {
    for (auto& r : builtinResources()) s_->addResourceLocked(std::move(r));
    for (const char* ns : {"default", "kube-node-lease", "kube-public", "kube-system"}) {
      Json obj = {{"apiVersion", "v1"},
                  {"kind", "Namespace"},
                  {"metadata",
                   {{"name", ns},
                    {"uid", randomUID()},
                    {"creationTimestamp", s_->nowText()},
                    {"labels", {{"kubernetes.io/metadata.name", ns}}}}},
                  {"spec", {{"finalizers", {"kubernetes"}}}},
                  {"status", {{"phase", "Active"}}}};
      s_->commit(*s_->bucket({"", "v1", "namespaces"}), obj, "ADDED");
    }
    // The built-in namespaces are not news to an observer. Without this the first write after
    // setObserver would report them along with its own change. They do stay in the history.
    s_->notes.clear();
  }
}

// Wakes whoever is blocked in next or read. Those readers hold their own references to the
// watcher, log buffer or state, so they can finish after the cluster object is gone.
MemoryCluster::~MemoryCluster() {
  std::lock_guard lk(s_->mu);
  for (auto& w : s_->watchers)
    if (auto p = w.lock()) {
      std::lock_guard g(p->mu);
      p->stopped = true;
      p->cv.notify_all();
    }
  for (auto& [k, l] : s_->logs) {
    std::lock_guard g(l->mu);
    l->closed = true;
    l->cv.notify_all();
  }
}

Error apiError(int code, std::string reason, std::string message) {
  return Error(std::move(message), std::move(reason), code);
}

namespace {
// The values are put in without JSON escaping. That suits what list supplies: a decimal version
// and a continue token made of hex digits. A negative remainingItemCount means the field is left
// out.
std::string listHead(const MemoryList& l) {
  std::string out = "{\"kind\":\"" + l.kind + "\",\"apiVersion\":\"" + l.apiVersion +
                    "\",\"metadata\":{\"resourceVersion\":\"" + l.resourceVersion + "\"";
  if (!l.continueToken.empty()) out += ",\"continue\":\"" + l.continueToken + "\"";
  if (l.remainingItemCount >= 0) out += ",\"remainingItemCount\":" + std::to_string(l.remainingItemCount);
  out += "},\"items\":[";
  return out;
}
}  // namespace

// Must mirror writeText byte for byte: the head, two bytes for the closing brackets, the items and
// one comma fewer than there are items. Items of 10 and 20 bytes add 30 + 1 + 2 to the head.
size_t MemoryList::textSize() const {
  size_t total = listHead(*this).size() + 2;
  for (const auto& i : items) total += i->size();
  return total + (items.empty() ? 0 : items.size() - 1);
}

// Calls out with pieces that end on an item boundary. A piece is sent once it has reached the
// given size, so it may be longer by most of an item, and the last one may be shorter. The view is
// good just for the call, as the buffer is reused. When out returns false, writing stops and the
// result is false.
bool MemoryList::writeText(const std::function<bool(std::string_view)>& out, size_t piece) const {
  std::string buf = listHead(*this);
  buf.reserve(piece + 4096);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) buf += ',';
    buf += *items[i];
    if (buf.size() >= piece) {
      if (!out(buf)) return false;
      buf.clear();
    }
  }
  buf += "]}";
  return out(buf);
}

std::string MemoryList::text() const {
  std::string out;
  out.reserve(textSize());
  writeText([&](std::string_view s) {
    out += s;
    return true;
  });
  return out;
}

// object is JSON text already and goes in as it is. The 24 bytes of slack cover the 21 of fixed
// text, so the string does not grow again. No line break is added, which leaves framing to the
// caller.
std::string MemoryEvent::line() const {
  std::string out;
  out.reserve(object.size() + type.size() + 24);
  out += "{\"type\":\"" + type + "\",\"object\":";
  out += object;
  out += "}";
  return out;
}

Json MemoryServerVersion::json() const {
  return {{"major", major},        {"minor", minor},
          {"gitVersion", gitVersion}, {"gitCommit", gitCommit},
          {"gitTreeState", "clean"},  {"buildDate", "2025-04-22T16:00:00Z"},
          {"goVersion", "go1.23.6"},  {"compiler", "gc"},
          {"platform", platform}};
}

void MemoryCluster::addResource(MemoryResource r) {
  std::lock_guard lk(s_->mu);
  s_->addResourceLocked(std::move(r));
}

// The objects go without DELETED events and without a cascade. Open watches on the resource are
// not ended and simply hear nothing more from it.
void MemoryCluster::removeResource(const GVR& gvr) {
  std::lock_guard lk(s_->mu);
  s_->buckets.erase(gvrKey(gvr));
}

std::vector<MemoryResource> MemoryCluster::resources() const {
  std::lock_guard lk(s_->mu);
  std::vector<MemoryResource> out;
  for (const auto& [k, b] : s_->buckets) out.push_back(b.res);
  return out;
}

// Returns a copy, so that getSubresource can go on using the description after the lock is
// released.
std::optional<MemoryResource> MemoryCluster::resource(const GVR& gvr) const {
  std::lock_guard lk(s_->mu);
  const Bucket* b = s_->bucket(gvr);
  if (!b) return std::nullopt;
  return b->res;
}

std::optional<MemoryResource> MemoryCluster::resourceForKind(std::string_view apiVersion,
                                                             std::string_view kind) const {
  std::lock_guard lk(s_->mu);
  for (const auto& [k, b] : s_->buckets)
    if (b.res.apiVersion() == apiVersion && b.res.kind == kind) return b.res;
  return std::nullopt;
}

void MemoryCluster::setServerVersion(MemoryServerVersion v) {
  std::lock_guard lk(s_->mu);
  s_->version = std::move(v);
}

MemoryServerVersion MemoryCluster::serverVersion() const {
  std::lock_guard lk(s_->mu);
  return s_->version;
}

std::string MemoryCluster::resourceVersion() const { return std::to_string(s_->rv.load()); }

size_t MemoryCluster::count(const GVR& gvr) const {
  std::lock_guard lk(s_->mu);
  const Bucket* b = s_->bucket(gvr);
  return b ? b->objs.size() : 0;
}

// Takes effect for the notes of the next operation to finish, since Notifier reads the observer
// when it is destroyed.
void MemoryCluster::setObserver(
    std::function<void(const std::string&, const GVR&, const std::string&)> fn) {
  std::lock_guard lk(s_->mu);
  s_->observer = std::move(fn);
}

// The function is called while the cluster lock is held, for instance to stamp creationTimestamp.
// It must not call into the cluster, as the mutex cannot be taken twice by one thread.
void MemoryCluster::setClock(std::function<SysTime()> now) {
  std::lock_guard lk(s_->mu);
  s_->clock = std::move(now);
}

namespace {
// Runs the observer for the changes an operation made, after the lock is released.
struct Notifier {
  MemoryCluster::State& s;
  std::unique_lock<std::mutex> lk;
  // Taking the lock in the constructor makes this object the first thing a writing method
  // declares. It is then destroyed last, after the result has been built, so the observer has run
  // by the time the caller gets that result.
  explicit Notifier(MemoryCluster::State& st) : s(st), lk(st.mu) {}
  ~Notifier() {
    // The notes and the observer are both taken while the lock is held, since another thread may
    // add notes or replace the observer as soon as it is free. With the lock released, the
    // observer may call into the cluster. Two operations on different threads can therefore have
    // their observers running at the same time.
    auto notes = std::move(s.notes);
    s.notes.clear();
    auto fn = s.observer;
    lk.unlock();
    if (fn)
      for (const auto& n : notes) fn(n.type, n.gvr, *n.text);
  }
};

// A cluster-scoped resource passes with an empty namespace. Callers blank it for such resources
// beforehand, so a namespace in the request is ignored there rather than refused.
Status checkNamespace(const MemoryResource& r, std::string_view ns) {
  if (r.namespaced && ns.empty())
    return badRequest("the namespace of the object cannot be empty for a namespaced resource");
  if (!ns.empty() && !validName(ns)) return badRequest("invalid namespace \"" + std::string(ns) + "\"");
  return Ok();
}
}  // namespace

Result<std::string> MemoryCluster::get(const GVR& gvr, std::string_view ns,
                                       std::string_view name) const {
  std::lock_guard lk(s_->mu);
  const Bucket* b = s_->bucket(gvr);
  if (!b) return apiError(404, "NotFound", "the server could not find the requested resource");
  std::string n = b->res.namespaced ? std::string(ns) : "";
  auto it = b->objs.find({n, std::string(name)});
  if (it == b->objs.end()) return notFound(b->res, name);
  return fullText(b->res, *it->second.body);
}

Result<MemoryList> MemoryCluster::list(const GVR& gvr, std::string_view ns,
                                       const MemoryListOptions& opts) const {
  MemoryList out;
  std::lock_guard lk(s_->mu);
  const Bucket* b = s_->bucket(gvr);
  if (!b) return apiError(404, "NotFound", "the server could not find the requested resource");
  TW_ASSIGN(Selector lsel, memory::parseLabelSelector(opts.labelSelector));
  TW_ASSIGN(Selector fsel, memory::parseFieldSelector(opts.fieldSelector, fieldNames(b->res)));
  out.kind = b->res.kind + "List";
  out.apiVersion = b->res.apiVersion();
  // Read under the same lock as the items, so a watch started from this version continues from
  // this list without missing a change in between.
  out.resourceVersion = std::to_string(s_->rv.load());
  std::string nsFilter = b->res.namespaced ? std::string(ns) : "";
  auto it = b->objs.begin();
  if (!opts.continueToken.empty()) {
    // The token is "namespace/name" of the next item, hex-encoded.
    std::string raw;
    // The decoded bytes are split at a NUL, not at a slash. Namespace "a" and name "b" make the
    // token 610062. An odd length, a character outside lowercase hex or a missing NUL gives a 400
    // error and not an empty page.
    const std::string& t = opts.continueToken;
    if (t.size() % 2) return badRequest("continue key is not valid: invalid continue token");
    for (size_t i = 0; i < t.size(); i += 2) {
      auto hexv = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
      };
      int hi = hexv(t[i]), lo = hexv(t[i + 1]);
      if (hi < 0 || lo < 0) return badRequest("continue key is not valid: invalid continue token");
      raw += static_cast<char>(hi * 16 + lo);
    }
    auto zero = raw.find('\0');
    if (zero == std::string::npos) return badRequest("continue key is not valid: invalid continue token");
    // lower_bound rather than find: if the item named by the token has been deleted between two
    // pages, the listing goes on with the one that follows it.
    it = b->objs.lower_bound({raw.substr(0, zero), raw.substr(zero + 1)});
  } else if (!nsFilter.empty()) {
    // An empty name sorts before any other, so this is the first object of the namespace and the
    // ones ahead of it are not visited.
    it = b->objs.lower_bound({nsFilter, ""});
  }
  for (; it != b->objs.end(); ++it) {
    const Obj& o = it->second;
    // Keys are sorted by namespace first, so once past the wanted one nothing further can match.
    // An earlier one can turn up here when a continue token points before it, and is stepped over.
    if (!nsFilter.empty() && o.ns != nsFilter) {
      if (o.ns > nsFilter) break;
      continue;
    }
    if (!lsel.matches(o.labels) || !fsel.matches(o.fields)) continue;
    // Checked after the selectors, so a token is given only if another matching item exists. With
    // a limit of 2 and exactly 2 matches the loop runs out and no token is set. The token names
    // the first item left out, and that is where the next page starts.
    if (opts.limit > 0 && static_cast<int64_t>(out.items.size()) >= opts.limit) {
      std::string raw = o.ns + std::string(1, '\0') + o.name;
      static const char* hexd = "0123456789abcdef";
      for (unsigned char c : raw) {
        out.continueToken += hexd[c >> 4];
        out.continueToken += hexd[c & 15];
      }
      break;
    }
    out.items.push_back(o.body);
  }
  return out;
}

namespace {

// Also prepares the object for what follows: kind and apiVersion are filled in if missing, and
// metadata is made an object if it was absent or something else. The writing methods index into
// metadata without checking because of this.
Status checkKind(const MemoryResource& r, Json& obj) {
  if (!obj.is_object()) return badRequest("the body of the request was not a JSON object");
  if (obj.contains("kind") && obj["kind"].is_string() && obj["kind"] != r.kind)
    return badRequest("the kind of the object (" + obj["kind"].get<std::string>() +
                      ") does not match the resource (" + r.kind + ")");
  if (obj.contains("apiVersion") && obj["apiVersion"].is_string() && obj["apiVersion"] != r.apiVersion())
    return badRequest("the API version in the data (" + obj["apiVersion"].get<std::string>() +
                      ") does not match the expected API version (" + r.apiVersion() + ")");
  obj["kind"] = r.kind;
  obj["apiVersion"] = r.apiVersion();
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) obj["metadata"] = Json::object();
  return Ok();
}

std::string managerOf(const MemoryWriteOptions& o) {
  return o.fieldManager.empty() ? "unknown" : o.fieldManager;
}

// An editable form of metadata.managedFields. The usual path is of() to read the entries, entry()
// to find or add the writer's own, some moving of fields between entries, and write() to put the
// result back into the object.
struct Managers {
  struct Entry {
    std::string manager, operation, subresource, apiVersion, time;
    FieldSet fields;
  };
  std::vector<Entry> entries;

  static Managers of(const Json& obj) {
    Managers m;
    const Json* mf = memory::at(obj, {"metadata", "managedFields"});
    if (!mf || !mf->is_array()) return m;
    for (const auto& e : *mf) {
      if (!e.is_object()) continue;
      Entry x;
      x.manager = e.value("manager", "");
      x.operation = e.value("operation", "");
      x.subresource = e.value("subresource", "");
      x.apiVersion = e.value("apiVersion", "");
      x.time = e.value("time", "");
      if (e.contains("fieldsV1")) x.fields = memory::fromFieldsV1(e["fieldsV1"]);
      m.entries.push_back(std::move(x));
    }
    return m;
  }
  // apiVersion is no part of the match and is just stored with a new entry. The reference points
  // into a vector, so a later call that appends may leave it dangling. Callers ask for one entry
  // and use it before asking again.
  Entry& entry(const std::string& manager, const std::string& op, const std::string& sub,
               const std::string& apiVersion) {
    for (auto& e : entries)
      if (e.manager == manager && e.operation == op && e.subresource == sub) return e;
    entries.push_back({manager, op, sub, apiVersion, "", {}});
    return entries.back();
  }
  // The writer's entry is told apart by its address, so self has to point into entries and not at
  // a copy.
  void removeFromOthers(const Entry* self, const FieldSet& fs) {
    for (auto& e : entries)
      if (&e != self)
        for (const auto& p : fs) e.fields.erase(p);
  }
  // Run after the object has its final shape. A path that no longer leads to anything is dropped
  // from the entries, so that nobody owns a field that is gone.
  void dropMissing(const Json& obj) {
    for (auto& e : entries)
      for (auto it = e.fields.begin(); it != e.fields.end();)
        it = memory::at(obj, *it) ? std::next(it) : e.fields.erase(it);
  }
  // An entry whose fields were all taken over is left out, and with no entries left the key itself
  // is removed. Entries keep the time they had, and now is used for one that has none, such as the
  // entry of a first apply.
  void write(Json& obj, const std::string& now) {
    Json arr = Json::array();
    for (const auto& e : entries) {
      if (e.fields.empty()) continue;
      Json j = {{"manager", e.manager},
                {"operation", e.operation},
                {"apiVersion", e.apiVersion},
                {"time", e.time.empty() ? now : e.time},
                {"fieldsType", "FieldsV1"},
                {"fieldsV1", memory::toFieldsV1(e.fields)}};
      if (!e.subresource.empty()) j["subresource"] = e.subresource;
      arr.push_back(std::move(j));
    }
    if (arr.empty())
      obj["metadata"].erase("managedFields");
    else
      obj["metadata"]["managedFields"] = std::move(arr);
  }
};

// Records that `manager` changed the fields that differ between old and obj.
void trackUpdate(Json& obj, const Json& old, const std::string& manager, const std::string& sub,
                 const std::string& apiVersion, const std::string& now) {
  // Ownership starts from the stored object, as the caller has stripped managedFields from the new
  // one. If one manager owns spec.replicas and another updates it from 1 to 2, the path moves to
  // the second. On create, old is an empty object, so every field found to differ goes to the
  // creator.
  Managers m = Managers::of(old);
  FieldSet changed = memory::changedFields(old, obj);
  auto& e = m.entry(manager, "Update", sub, apiVersion);
  e.time = now;
  e.fields.insert(changed.begin(), changed.end());
  m.removeFromOthers(&e, changed);
  m.dropMissing(obj);
  m.write(obj, now);
}

// Decides whether generation goes up. Anything outside metadata and status counts, so a change to
// the data of a ConfigMap does as well, although it has no spec.
bool specChanged(const Json& a, const Json& b) {
  Json x = a, y = b;
  for (Json* j : {&x, &y}) {
    j->erase("metadata");
    j->erase("status");
  }
  return x != y;
}

}  // namespace

Result<std::string> MemoryCluster::create(const GVR& gvr, std::string_view ns, const Json& in,
                                          const MemoryWriteOptions& opts) {
  Notifier n(*s_);
  TW_ASSIGN(Bucket * b, s_->need(gvr));
  const MemoryResource& r = b->res;
  Json obj = in;
  TW_TRY(checkKind(r, obj));
  Json& md = obj["metadata"];
  std::string nsv = r.namespaced ? std::string(ns) : "";
  if (r.namespaced) {
    // The namespace of the request comes first, then the one in the object, then "default". The
    // check below can therefore fail on a mismatch just when the request named a namespace.
    if (nsv.empty() && md.contains("namespace") && md["namespace"].is_string())
      nsv = md["namespace"].get<std::string>();
    if (nsv.empty()) nsv = "default";
    if (md.contains("namespace") && md["namespace"].is_string() && md["namespace"] != nsv &&
        !md["namespace"].get<std::string>().empty())
      return badRequest("the namespace of the provided object does not match the namespace sent on the request");
    TW_TRY(checkNamespace(r, nsv));
    md["namespace"] = nsv;
    if (!s_->namespaceExists(nsv))
      return apiError(404, "NotFound", "namespaces \"" + nsv + "\" not found");
  } else {
    md.erase("namespace");
  }
  std::string name = md.value("name", "");
  if (name.empty() && md.contains("generateName") && md["generateName"].is_string() &&
      !md["generateName"].get<std::string>().empty()) {
    // Up to eight random suffixes are tried until one is free. If all are taken, the last name
    // falls through to the AlreadyExists check below, so nothing is overwritten.
    for (int i = 0; i < 8; ++i) {
      name = md["generateName"].get<std::string>() + randomSuffix();
      if (!b->objs.count({nsv, name})) break;
    }
  }
  if (name.empty())
    return invalid(r, "", "metadata.name: Required value: name or generateName is required");
  if (!validName(name))
    return invalid(r, name, "metadata.name: Invalid value: \"" + name + "\": a valid name must not contain '/', '%' or control characters");
  if (b->objs.count({nsv, name}))
    return apiError(409, "AlreadyExists", qualified(r) + " \"" + name + "\" already exists");
  md["name"] = name;
  md["uid"] = randomUID();
  md["creationTimestamp"] = s_->nowText();
  md["generation"] = 1;
  // Fields the server owns are dropped if the client sent them. Otherwise a copied object could
  // arrive marked as being deleted or with another object's managers.
  for (const char* k : {"resourceVersion", "deletionTimestamp", "deletionGracePeriodSeconds", "selfLink",
                        "managedFields"})
    md.erase(k);
  if (r.resource == "namespaces") {
    if (!obj.contains("status") || !obj["status"].is_object()) obj["status"] = Json::object();
    obj["status"]["phase"] = "Active";
    if (!obj.contains("spec")) obj["spec"] = {{"finalizers", {"kubernetes"}}};
    md["labels"]["kubernetes.io/metadata.name"] = name;
  }
  // Comes after all other edits, so that the fields filled in above are part of what is compared.
  // From here to the commit the object is not changed again.
  trackUpdate(obj, Json::object(), managerOf(opts), "", r.apiVersion(), s_->nowText());
  if (opts.dryRun) {
    obj["metadata"].erase("resourceVersion");
    return memory::dumpCompact(obj);
  }
  auto text = s_->commit(*b, obj, "ADDED");
  // Follows the commit because establish looks the definition up in the store. It commits the
  // definition a second time with its conditions, so the text returned here is the one before that
  // change.
  if (r.resource == "customresourcedefinitions") s_->customResourceChanged(obj, false);
  return *text;
}

namespace {
// Turns the parser's exception into an Error, so that callers can pass it on with TW_ASSIGN or
// skip the object, as cascade does.
Result<Json> parseStored(const std::string& body) {
  try {
    return Json::parse(body);
  } catch (const std::exception& e) {
    return Error(std::string("stored object does not parse: ") + e.what());
  }
}
}  // namespace

Result<std::string> MemoryCluster::update(const GVR& gvr, std::string_view ns, std::string_view name,
                                          const Json& in, const MemoryWriteOptions& opts) {
  Notifier n(*s_);
  TW_ASSIGN(Bucket * b, s_->need(gvr));
  const MemoryResource& r = b->res;
  std::string nsv = r.namespaced ? std::string(ns) : "";
  TW_TRY(checkNamespace(r, nsv));
  Json obj = in;
  TW_TRY(checkKind(r, obj));
  Json& md = obj["metadata"];
  if (md.contains("name") && md["name"].is_string() && md["name"] != name)
    return badRequest("the name of the object (" + md["name"].get<std::string>() +
                      ") does not match the name on the URL (" + std::string(name) + ")");
  if (r.namespaced && md.contains("namespace") && md["namespace"].is_string() &&
      !md["namespace"].get<std::string>().empty() && md["namespace"] != nsv)
    return badRequest("the namespace of the provided object does not match the namespace sent on the request");
  auto it = b->objs.find({nsv, std::string(name)});
  if (it == b->objs.end()) return notFound(r, name);
  // A missing or empty resourceVersion means an unconditional write. If given, it is compared as
  // text with the stored version, so "07" does not equal 7.
  std::string wantRV = md.contains("resourceVersion") && md["resourceVersion"].is_string()
                           ? md["resourceVersion"].get<std::string>()
                           : "";
  if (!wantRV.empty() && wantRV != std::to_string(it->second.rv)) return conflict(r, name);
  TW_ASSIGN(Json old, parseStored(*it->second.body));
  old["apiVersion"] = r.apiVersion();
  old["kind"] = r.kind;
  md["name"] = std::string(name);
  if (r.namespaced) md["namespace"] = nsv;
  // Taken from the stored object whatever the client sent, and removed if the stored object lacks
  // them. A client thus cannot clear a deletionTimestamp or change a uid by leaving it out.
  for (const char* k : {"uid", "creationTimestamp", "generation", "deletionTimestamp",
                        "deletionGracePeriodSeconds"}) {
    if (old["metadata"].contains(k))
      md[k] = old["metadata"][k];
    else
      md.erase(k);
  }
  md.erase("managedFields");
  // For a resource with a status subresource, status is carried over from the stored object and
  // the one sent is ignored without an error. It changes through updateSubresource instead. Other
  // resources take status from the request.
  if (r.has("status")) {
    if (old.contains("status"))
      obj["status"] = old["status"];
    else
      obj.erase("status");
  }
  if (r.resource == "namespaces") md["labels"]["kubernetes.io/metadata.name"] = std::string(name);
  // Goes from 3 to 4 when something outside metadata and status differs, and stays as restored
  // above for a change of labels alone.
  if (specChanged(old, obj)) md["generation"] = old["metadata"].value("generation", 0) + 1;
  trackUpdate(obj, old, managerOf(opts), "", r.apiVersion(), s_->nowText());
  if (opts.dryRun) return memory::dumpCompact(obj);
  // Removing the last finalizer of an object being deleted finishes the deletion.
  bool finish = it->second.deleting &&
                !(obj["metadata"].contains("finalizers") && !obj["metadata"]["finalizers"].empty());
  auto text = s_->commit(*b, obj, "MODIFIED");
  if (finish) {
    // Watchers see two events with consecutive versions: first MODIFIED without the finalizers,
    // then DELETED. The second commit is what takes the object out of the store.
    auto t2 = s_->commit(*b, obj, "DELETED");
    return *t2;
  }
  if (r.resource == "customresourcedefinitions") s_->customResourceChanged(obj, false);
  return *text;
}

namespace {
// current is left untouched and the patched result is a new value. A JSON patch throws when a test
// operation fails or a path is missing, which is reported as 422. A type other than these three
// gives 415.
Result<Json> applyPatch(const Json& current, std::string_view type, const Json& patch) {
  if (type == "merge") return memory::mergePatch(current, patch);
  if (type == "strategic") return memory::strategicPatch(current, patch);
  if (type == "json") {
    try {
      return current.patch(patch);
    } catch (const std::exception& e) {
      return apiError(422, "Invalid", std::string("the server rejected our request due to an error in our request: ") + e.what());
    }
  }
  return apiError(415, "UnsupportedMediaType", "the body of the request was in an unknown format");
}
}  // namespace

Result<std::string> MemoryCluster::patch(const GVR& gvr, std::string_view ns, std::string_view name,
                                         std::string_view patchType, const Json& p,
                                         const MemoryWriteOptions& opts) {
  // Read, patch and write back guarded by the version read; a write in between gives a
  // conflict, and the patch is tried again on the newer object as a server does.
  for (int attempt = 0;; ++attempt) {
    // get and update each take the lock for themselves, so this method holds none in between and
    // another writer may get in. The version put into next below is what detects that.
    TW_ASSIGN(std::string current, get(gvr, ns, name));
    TW_ASSIGN(Json cur, parseStored(current));
    TW_ASSIGN(Json next, applyPatch(cur, patchType, p));
    if (!next.is_object()) return badRequest("the patch did not give an object");
    std::string curRV = cur["metadata"].value("resourceVersion", "");
    if (!next.contains("metadata") || !next["metadata"].is_object()) next["metadata"] = Json::object();
    std::string nextRV = next["metadata"].value("resourceVersion", "");
    // If the patch itself sets a different resourceVersion, that is the caller's own precondition.
    // It is sent on as it is, and a conflict goes back to the caller at once, since a retry would
    // fail in the same way.
    bool own = nextRV.empty() || nextRV == curRV;
    next["metadata"]["resourceVersion"] = own ? curRV : nextRV;
    auto r = update(gvr, ns, name, next, opts);
    // Tries run from 0 to 8, so at most nine are made before the conflict is returned. Errors with
    // another reason end the loop on the first try.
    if (r || !own || r.error().reason() != "Conflict" || attempt >= 8) return r;
  }
}

Result<std::string> MemoryCluster::apply(const GVR& gvr, std::string_view ns, std::string_view name,
                                         const Json& in, const MemoryWriteOptions& opts) {
  // Ownership is recorded under the manager's name, so apply has no use for the "unknown" that the
  // other writes fall back to.
  if (opts.fieldManager.empty())
    return badRequest("PATCH " + gvr.resource + "/" + std::string(name) +
                      ": fieldManager is required for apply requests");
  Notifier n(*s_);
  TW_ASSIGN(Bucket * b, s_->need(gvr));
  const MemoryResource& r = b->res;
  Json config = in;
  TW_TRY(checkKind(r, config));
  if (!config.contains("apiVersion") || !config.contains("kind"))
    return badRequest("apply configurations need apiVersion and kind");
  Json& cmd = config["metadata"];
  if (cmd.contains("name") && cmd["name"].is_string() && cmd["name"] != name)
    return badRequest("the name of the object (" + cmd["name"].get<std::string>() +
                      ") does not match the name on the URL (" + std::string(name) + ")");
  std::string nsv = r.namespaced ? std::string(ns) : "";
  TW_TRY(checkNamespace(r, nsv));
  cmd["name"] = std::string(name);
  if (r.namespaced) cmd["namespace"] = nsv;
  auto it = b->objs.find({nsv, std::string(name)});
  FieldSet applied = memory::leafFields(config);
  std::string manager = opts.fieldManager;
  // Applying to an object that does not exist creates it, with the applied fields owned by this
  // manager. The time of the new entry is left empty and filled in by write.
  if (it == b->objs.end()) {
    if (r.namespaced && !s_->namespaceExists(nsv))
      return apiError(404, "NotFound", "namespaces \"" + nsv + "\" not found");
    Json obj = config;
    Json& md = obj["metadata"];
    md["uid"] = randomUID();
    md["creationTimestamp"] = s_->nowText();
    md["generation"] = 1;
    md.erase("resourceVersion");
    md.erase("managedFields");
    Managers m;
    auto& e = m.entry(manager, "Apply", "", r.apiVersion());
    e.fields = applied;
    m.write(obj, s_->nowText());
    if (opts.dryRun) return memory::dumpCompact(obj);
    auto text = s_->commit(*b, obj, "ADDED");
    if (r.resource == "customresourcedefinitions") s_->customResourceChanged(obj, false);
    return *text;
  }
  TW_ASSIGN(Json live, parseStored(*it->second.body));
  live["apiVersion"] = r.apiVersion();
  live["kind"] = r.kind;
  if (cmd.contains("resourceVersion") && cmd["resourceVersion"].is_string() &&
      cmd["resourceVersion"] != std::to_string(it->second.rv))
    return conflict(r, name);
  cmd.erase("resourceVersion");
  Managers m = Managers::of(live);
  // Conflicts: fields this apply sets to another value that other managers own.
  std::vector<std::pair<std::string, Path>> conflicts;
  for (auto& e : m.entries) {
    // Just the manager's own Apply entry is passed over. Fields the same manager set through an
    // update are in a separate entry, which counts as another owner here.
    if (e.manager == manager && e.operation == "Apply") continue;
    for (const auto& p : applied) {
      if (!e.fields.count(p)) continue;
      const Json* lv = memory::at(live, p);
      const Json* cv = memory::at(config, p);
      // Sharing a field is allowed as long as the values agree. If another manager set
      // spec.replicas to 3, applying 3 is no conflict and applying 5 is one. A path owned by two
      // other managers is counted twice.
      if (lv && cv && *lv != *cv) conflicts.push_back({e.manager, p});
    }
  }
  if (!conflicts.empty() && !opts.force) {
    std::string msg = "Apply failed with " + std::to_string(conflicts.size()) + " conflict" +
                      (conflicts.size() == 1 ? "" : "s") + ": ";
    for (size_t i = 0; i < conflicts.size(); ++i)
      msg += (i ? "\n" : "") + std::string("conflict with \"") + conflicts[i].first + "\": " +
             memory::showPath(conflicts[i].second);
    return apiError(409, "Conflict", msg);
  }
  // entry may append to m.entries, so it is called after the loop above has finished with them.
  // previous has to be a copy, because mine.fields is replaced further down while the old set is
  // still needed for the removal.
  auto& mine = m.entry(manager, "Apply", "", r.apiVersion());
  FieldSet previous = mine.fields;
  Json merged = memory::deepMerge(live, config);
  // Fields this manager applied before and no longer sets go, unless someone else owns them.
  for (const auto& p : previous) {
    // Example: the manager applied a and b before and now sends a alone. b is erased from the
    // merged object, unless another entry lists it, in which case the value stays with that owner.
    if (applied.count(p)) continue;
    bool owned = false;
    for (const auto& e : m.entries)
      if (&e != &mine && e.fields.count(p)) owned = true;
    if (!owned) memory::eraseAt(merged, p);
  }
  mine.fields = applied;
  mine.time = s_->nowText();
  // Same values are shared with their other owners; forced ones are taken from them.
  FieldSet taken;
  // Conflicts can be present at this point only when force is set. Without it the set is empty and
  // the other managers keep what they share.
  for (const auto& cf : conflicts) taken.insert(cf.second);
  m.removeFromOthers(&mine, taken);
  m.dropMissing(merged);
  Json& md = merged["metadata"];
  // The applied configuration may carry these, and deepMerge would let them through. Putting the
  // live values back keeps them under the server's control.
  for (const char* k : {"uid", "creationTimestamp", "generation", "deletionTimestamp"})
    if (live["metadata"].contains(k)) md[k] = live["metadata"][k];
  if (specChanged(live, merged)) md["generation"] = live["metadata"].value("generation", 0) + 1;
  m.write(merged, mine.time);
  if (opts.dryRun) return memory::dumpCompact(merged);
  // If the texts are equal, nothing is committed: no new version and no event. managedFields is
  // part of the comparison, including the time just set on this manager's entry.
  if (memory::dumpCompact(merged) == memory::dumpCompact(live)) return fullText(r, *it->second.body);
  auto text = s_->commit(*b, merged, "MODIFIED");
  if (r.resource == "customresourcedefinitions") s_->customResourceChanged(merged, false);
  return *text;
}

Result<std::string> MemoryCluster::State::removeLocked(Bucket& b, const std::string& ns,
                                                       const std::string& name,
                                                       const MemoryDeleteOptions& opts) {
  const MemoryResource r = b.res;
  auto it = b.objs.find({ns, name});
  if (it == b.objs.end()) return notFound(r, name);
  // The preconditions are checked before anything is changed and also on a dry run, which returns
  // the object as it stands.
  if (!opts.preconditionUID.empty() && opts.preconditionUID != it->second.uid)
    return apiError(409, "Conflict",
                    "Precondition failed: UID in precondition: " + opts.preconditionUID +
                        ", UID in object meta: " + it->second.uid);
  if (!opts.preconditionResourceVersion.empty() &&
      opts.preconditionResourceVersion != std::to_string(it->second.rv))
    return apiError(409, "Conflict",
                    "Precondition failed: ResourceVersion in precondition: " +
                        opts.preconditionResourceVersion +
                        ", ResourceVersion in object meta: " + std::to_string(it->second.rv));
  TW_ASSIGN(Json obj, parseStored(*it->second.body));
  obj["apiVersion"] = r.apiVersion();
  obj["kind"] = r.kind;
  if (opts.dryRun) return memory::dumpCompact(obj);
  // Copied out now, because the commit below erases the entry that `it` points to and cascade
  // needs the uid after that.
  std::string uid = it->second.uid;
  // An object with finalizers is not removed. The first delete stamps it with a deletionTimestamp
  // and sends MODIFIED, and a further delete returns it unchanged. It goes away when an update
  // takes out the last finalizer.
  if (it->second.hasFinalizers) {
    if (it->second.deleting) return fullText(r, *it->second.body);
    obj["metadata"]["deletionTimestamp"] = nowText();
    obj["metadata"]["deletionGracePeriodSeconds"] = opts.gracePeriodSeconds.value_or(0);
    return *commit(b, obj, "MODIFIED");
  }
  if (r.resource == "namespaces") {
    for (auto& [k, ob] : buckets) {
      if (!ob.res.namespaced) continue;
      // The names are collected first, as removeLocked erases from the map this loop would be
      // walking. The contents are handled before the namespace itself, so their events carry lower
      // versions than its DELETED.
      std::vector<std::string> names;
      for (auto& [key, o] : ob.objs)
        if (o.ns == name) names.push_back(o.name);
      // Removing one object may already have taken a later one on this list through its owner
      // references. The NotFound this gives is expected and ignored.
      for (const auto& nm : names) {
        auto r2 = removeLocked(ob, name, nm, {});
        (void)r2;
      }
    }
    for (auto lit = logs.begin(); lit != logs.end();) {
      // The slash in the prefix keeps namespace "dev" from matching the logs of "dev2". Closing
      // the buffer before it is erased lets open streams deliver what is left and then end.
      if (lit->first.rfind(name + "/", 0) == 0) {
        std::lock_guard g(lit->second->mu);
        lit->second->closed = true;
        lit->second->cv.notify_all();
        lit = logs.erase(lit);
      } else {
        ++lit;
      }
    }
  }
  auto text = commit(b, obj, "DELETED");
  if (r.resource == "pods") {
    // The prefix ends in a slash after the pod's name, so it covers all containers and their
    // "/previous" logs but not those of a pod whose name merely starts the same.
    std::string prefix = ns + "/" + name + "/";
    for (auto lit = logs.begin(); lit != logs.end();) {
      if (lit->first.rfind(prefix, 0) == 0) {
        std::lock_guard g(lit->second->mu);
        lit->second->closed = true;
        lit->second->cv.notify_all();
        lit = logs.erase(lit);
      } else {
        ++lit;
      }
    }
  }
  if (r.resource == "customresourcedefinitions") customResourceChanged(obj, true);
  // Must follow the commit. If two objects name each other as owner, the first is already gone
  // when the cascade of the second looks for dependents, so the recursion ends.
  cascade(uid, ns, opts.propagationPolicy);
  return *text;
}

// An empty ns means the owner was cluster-scoped, and dependents are then looked for everywhere.
// For a namespaced owner just its own namespace is searched, whatever uid other namespaces refer
// to.
void MemoryCluster::State::cascade(const std::string& uid, const std::string& ns,
                                   const std::string& policy) {
  for (auto& [k, b] : buckets) {
    // Keys are gathered before anything is changed, since both branches below alter b.objs. An
    // entry may be gone when its turn comes, and is then passed over.
    std::vector<std::string> dependents;
    for (auto& [key, o] : b.objs) {
      if (!ns.empty() && o.ns != ns) continue;
      if (std::find(o.owners.begin(), o.owners.end(), uid) != o.owners.end())
        dependents.push_back(o.ns + std::string(1, '\0') + o.name);
    }
    for (const auto& d : dependents) {
      auto z = d.find('\0');
      std::string dns = d.substr(0, z), dname = d.substr(z + 1);
      if (policy == "Orphan") {
        auto it = b.objs.find({dns, dname});
        if (it == b.objs.end()) continue;
        auto parsed = parseStored(*it->second.body);
        if (!parsed) continue;
        Json obj = *parsed;
        obj["apiVersion"] = b.res.apiVersion();
        obj["kind"] = b.res.kind;
        // The dependent survives with its other references intact. If this was its last owner, the
        // whole key goes rather than leaving an empty array.
        Json refs = Json::array();
        for (const auto& ref : obj["metadata"]["ownerReferences"])
          if (!(ref.is_object() && ref.value("uid", "") == uid)) refs.push_back(ref);
        if (refs.empty())
          obj["metadata"].erase("ownerReferences");
        else
          obj["metadata"]["ownerReferences"] = refs;
        commit(b, obj, "MODIFIED");
      } else {
        // The dependent goes even if it lists further owners. The policy is handed down so that
        // its own dependents are treated alike, while the preconditions of the first delete are
        // not, since they concern that object alone.
        auto r = removeLocked(b, dns, dname, {.propagationPolicy = policy});
        (void)r;
      }
    }
  }
}

Result<std::string> MemoryCluster::remove(const GVR& gvr, std::string_view ns, std::string_view name,
                                          const MemoryDeleteOptions& opts) {
  Notifier n(*s_);
  TW_ASSIGN(Bucket * b, s_->need(gvr));
  std::string nsv = b->res.namespaced ? std::string(ns) : "";
  TW_TRY(checkNamespace(b->res, nsv));
  // An empty policy, Background and Foreground all lead to the same immediate cascade. Orphan is
  // the one that behaves differently.
  if (opts.propagationPolicy != "" && opts.propagationPolicy != "Background" &&
      opts.propagationPolicy != "Foreground" && opts.propagationPolicy != "Orphan")
    return badRequest("propagationPolicy: Unsupported value: \"" + opts.propagationPolicy +
                      "\": supported values: \"Foreground\", \"Background\", \"Orphan\"");
  return s_->removeLocked(*b, nsv, std::string(name), opts);
}

// Brings the served resources in line with a definition. A definition without a group, a plural or
// its names object is ignored without an error.
void MemoryCluster::State::customResourceChanged(const Json& crd, bool removed) {
  const Json* spec = memory::at(crd, {"spec"});
  if (!spec || !spec->is_object()) return;
  std::string group = spec->value("group", "");
  const Json* names = memory::at(*spec, {"names"});
  if (!names || !names->is_object()) return;
  std::string plural = names->value("plural", "");
  if (group.empty() || plural.empty()) return;
  std::string crdName = crd.contains("metadata") ? crd["metadata"].value("name", "") : "";
  // A definition deleted while still held must be forgotten, or holdNewKinds(false) would start
  // serving a kind that no longer has one.
  if (removed) {
    heldKinds.erase(crdName);
  } else if (holdKinds) {
    heldKinds[crdName] = crd;
    return;
  }
  // Drop every version first, then add the served ones.
  for (auto it = buckets.begin(); it != buckets.end();) {
    // On a change, a version that still has objects keeps its bucket, and empty ones are dropped
    // and made again if served. On removal the buckets go with whatever they contain, without
    // events for those objects.
    if (it->second.res.group == group && it->second.res.resource == plural &&
        (removed || it->second.objs.empty()))
      it = buckets.erase(it);
    else
      ++it;
  }
  if (removed) return;
  const Json* versions = memory::at(*spec, {"versions"});
  if (!versions || !versions->is_array()) return;
  for (const auto& v : *versions) {
    // served counts as true when the field is missing. A version that is not served gets no bucket
    // from this loop.
    if (!v.is_object() || !v.value("served", true)) continue;
    MemoryResource r;
    r.group = group;
    r.version = v.value("name", "");
    if (r.version.empty()) continue;
    r.resource = plural;
    r.kind = names->value("kind", "");
    r.singular = names->value("singular", "");
    // Without a singular name the kind is lowercased, so CronTab gives crontab.
    if (r.singular.empty()) {
      r.singular = r.kind;
      std::transform(r.singular.begin(), r.singular.end(), r.singular.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    r.namespaced = spec->value("scope", "Namespaced") == "Namespaced";
    if (names->contains("shortNames") && (*names)["shortNames"].is_array())
      for (const auto& s : (*names)["shortNames"])
        if (s.is_string()) r.shortNames.push_back(s.get<std::string>());
    if (names->contains("categories") && (*names)["categories"].is_array())
      for (const auto& s : (*names)["categories"])
        if (s.is_string()) r.categories.push_back(s.get<std::string>());
    // The paths default to the usual .spec.replicas and .status.replicas. An empty
    // labelSelectorPath means that the scale object is given without a selector.
    if (const Json* sub = memory::at(v, {"subresources"}); sub && sub->is_object()) {
      if (sub->contains("status")) r.subresources.push_back("status");
      if (sub->contains("scale") && (*sub)["scale"].is_object()) {
        r.subresources.push_back("scale");
        const Json& sc = (*sub)["scale"];
        r.specReplicasPath = sc.value("specReplicasPath", ".spec.replicas");
        r.statusReplicasPath = sc.value("statusReplicasPath", ".status.replicas");
        r.labelSelectorPath = sc.value("labelSelectorPath", "");
      }
    }
    // operator[] finds the bucket of a version that was kept for its objects, so those survive
    // while its description is replaced.
    auto& b = buckets[gvrKey(r.gvr())];
    b.res = std::move(r);
  }
  establish(crdName);
}

namespace {
std::string cond(const Json& obj, std::string_view type) {
  const Json* conds = memory::at(obj, {"status", "conditions"});
  if (!conds || !conds->is_array()) return "";
  for (const auto& c : *conds)
    if (c.is_object() && c.value("type", "") == type) return c.value("status", "");
  return "";
}
}  // namespace

void MemoryCluster::State::establish(const std::string& name) {
  Bucket* b = bucket({"apiextensions.k8s.io", "v1", "customresourcedefinitions"});
  if (!b) return;
  auto it = b->objs.find({"", name});
  if (it == b->objs.end()) return;
  auto parsed = parseStored(*it->second.body);
  if (!parsed) return;
  Json obj = *parsed;
  // Keeps a later change of the definition from being followed by a second commit each time. The
  // commit below does not go through customResourceChanged, so there is no loop between the two.
  if (cond(obj, "Established") == "True") return;
  obj["apiVersion"] = b->res.apiVersion();
  obj["kind"] = b->res.kind;
  if (!obj.contains("status") || !obj["status"].is_object()) obj["status"] = Json::object();
  Json conds = Json::array();
  for (const char* type : {"NamesAccepted", "Established"})
    conds.push_back({{"type", type},
                     {"status", "True"},
                     {"lastTransitionTime", nowText()},
                     {"reason", type == std::string_view("Established") ? "InitialNamesAccepted" : "NoConflicts"},
                     {"message", type == std::string_view("Established") ? "the initial names have been accepted"
                                                                         : "no conflicts found"}});
  // Both conditions are written together and replace whatever conditions were there.
  obj["status"]["conditions"] = conds;
  if (const Json* names = memory::at(obj, {"spec", "names"})) obj["status"]["acceptedNames"] = *names;
  commit(*b, obj, "MODIFIED");
}

void MemoryCluster::holdNewKinds(bool hold) {
  // Needed although no object is written directly here, because establish commits each definition
  // that is released and those notes must reach the observer.
  Notifier n(*s_);
  s_->holdKinds = hold;
  if (hold) return;
  // holdKinds is already false at this point, otherwise customResourceChanged would put each
  // definition straight back. The map is emptied first because that method also works on
  // heldKinds.
  auto held = std::move(s_->heldKinds);
  s_->heldKinds.clear();
  for (const auto& [name, crd] : held) s_->customResourceChanged(crd, false);
}

// Subresources ---------------------------------------------------------------------

namespace {
// Builds the autoscaling/v1 view from the paths in the resource's description. A count that is
// missing or not an integer is shown as 0. resourceVersion is copied too, so a client can send the
// scale back as a guarded write.
Result<Json> scaleOf(const MemoryResource& r, const Json& obj) {
  Json scale = {{"apiVersion", "autoscaling/v1"}, {"kind", "Scale"}};
  Json md = Json::object();
  for (const char* k : {"name", "namespace", "uid", "resourceVersion", "creationTimestamp"})
    if (obj["metadata"].contains(k)) md[k] = obj["metadata"][k];
  scale["metadata"] = md;
  const Json* spec = memory::at(obj, memory::dotted(r.specReplicasPath));
  const Json* stat = memory::at(obj, memory::dotted(r.statusReplicasPath));
  scale["spec"] = {{"replicas", spec && spec->is_number_integer() ? spec->get<int64_t>() : 0}};
  scale["status"] = {{"replicas", stat && stat->is_number_integer() ? stat->get<int64_t>() : 0}};
  if (!r.labelSelectorPath.empty()) {
    const Json* sel = memory::at(obj, memory::dotted(r.labelSelectorPath));
    // The path may lead to a ready selector string, which is passed through, or to a selector
    // object, whose matchLabels are turned into text.
    if (sel && sel->is_string()) {
      scale["status"]["selector"] = *sel;
    } else if (sel && sel->is_object()) {
      Labels ml;
      std::vector<memory::Requirement> exprs;
      if (sel->contains("matchLabels") && (*sel)["matchLabels"].is_object())
        for (auto it = (*sel)["matchLabels"].begin(); it != (*sel)["matchLabels"].end(); ++it)
          if (it.value().is_string()) ml[it.key()] = it.value().get<std::string>();
      scale["status"]["selector"] = memory::selectorText(ml, exprs);
    }
  } else if (r.resource == "replicationcontrollers") {
    // Here the selector is a plain map of labels with no matchLabels level, so it is read
    // directly.
    const Json* sel = memory::at(obj, {"spec", "selector"});
    if (sel && sel->is_object()) {
      Labels ml;
      for (auto it = sel->begin(); it != sel->end(); ++it)
        if (it.value().is_string()) ml[it.key()] = it.value().get<std::string>();
      scale["status"]["selector"] = memory::selectorText(ml);
    }
  }
  return scale;
}

// Makes the objects along the path as needed: setting spec.replicas to 3 on {} gives
// {"spec":{"replicas":3}}. A value in the way that is not an object is replaced by one. An empty
// path replaces the whole document.
void setAt(Json& j, const Path& p, Json v) {
  Json* cur = &j;
  for (const auto& k : p) {
    if (!cur->is_object()) *cur = Json::object();
    cur = &(*cur)[k];
  }
  *cur = std::move(v);
}
}  // namespace

Result<std::string> MemoryCluster::getSubresource(const GVR& gvr, std::string_view ns,
                                                  std::string_view name, std::string_view sub) const {
  // resource and get lock separately, which is why this method takes no lock. For status the
  // answer is the whole object, and for scale it is the derived view.
  auto r = resource(gvr);
  if (!r || !r->has(sub)) return apiError(404, "NotFound", "the server could not find the requested resource");
  TW_ASSIGN(std::string text, get(gvr, ns, name));
  if (sub == "status") return text;
  if (sub != "scale") return apiError(405, "MethodNotAllowed", "the server does not allow this method on the requested resource");
  TW_ASSIGN(Json obj, parseStored(text));
  TW_ASSIGN(Json scale, scaleOf(*r, obj));
  return memory::dumpCompact(scale);
}

Result<std::string> MemoryCluster::updateSubresource(const GVR& gvr, std::string_view ns,
                                                     std::string_view name, std::string_view sub,
                                                     const Json& in, const MemoryWriteOptions& opts) {
  Notifier n(*s_);
  TW_ASSIGN(Bucket * b, s_->need(gvr));
  const MemoryResource& r = b->res;
  if (!r.has(sub) || (sub != "status" && sub != "scale"))
    return apiError(404, "NotFound", "the server could not find the requested resource");
  std::string nsv = r.namespaced ? std::string(ns) : "";
  auto it = b->objs.find({nsv, std::string(name)});
  if (it == b->objs.end()) return notFound(r, name);
  if (!in.is_object()) return badRequest("the body of the request was not a JSON object");
  std::string wantRV;
  if (const Json* v = memory::at(in, {"metadata", "resourceVersion"}); v && v->is_string())
    wantRV = v->get<std::string>();
  if (!wantRV.empty() && wantRV != std::to_string(it->second.rv)) return conflict(r, name);
  TW_ASSIGN(Json old, parseStored(*it->second.body));
  old["apiVersion"] = r.apiVersion();
  old["kind"] = r.kind;
  // The new object starts as a copy of the stored one and takes a single part from the request.
  // Changes to labels or other fields sent along are dropped without an error.
  Json obj = old;
  if (sub == "status") {
    if (in.contains("status"))
      obj["status"] = in["status"];
    else
      obj.erase("status");
  } else {
    const Json* rep = memory::at(in, {"spec", "replicas"});
    if (!rep || !rep->is_number_integer() || rep->get<int64_t>() < 0)
      return apiError(422, "Invalid",
                      "Scale.autoscaling \"" + std::string(name) +
                          "\" is invalid: spec.replicas: Invalid value: must be greater than or equal to 0");
    // A change of the replica count is a change of the spec and raises generation. A status write
    // does not, so generation still tells which spec a status belongs to.
    setAt(obj, memory::dotted(r.specReplicasPath), *rep);
    if (specChanged(old, obj)) obj["metadata"]["generation"] = old["metadata"].value("generation", 0) + 1;
  }
  trackUpdate(obj, old, managerOf(opts), std::string(sub), r.apiVersion(), s_->nowText());
  if (opts.dryRun) return memory::dumpCompact(obj);
  auto text = s_->commit(*b, obj, "MODIFIED");
  if (sub == "status") return *text;
  // obj still carries the old resourceVersion, as commit worked on its own copy. The stored text
  // is parsed again so that the scale returned shows the new one.
  TW_ASSIGN(Json fresh, parseStored(*text));
  TW_ASSIGN(Json scale, scaleOf(r, fresh));
  return memory::dumpCompact(scale);
}

Result<std::string> MemoryCluster::patchSubresource(const GVR& gvr, std::string_view ns,
                                                    std::string_view name, std::string_view sub,
                                                    std::string_view patchType, const Json& p,
                                                    const MemoryWriteOptions& opts) {
  TW_ASSIGN(std::string cur, getSubresource(gvr, ns, name, sub));
  TW_ASSIGN(Json curJ, parseStored(cur));
  TW_ASSIGN(Json next, applyPatch(curJ, patchType, p));
  // A version the patch did not touch is removed, which makes the write unconditional, so a change
  // made since the read causes no conflict. If the patch sets another version, it stays and is
  // checked by updateSubresource.
  if (next.is_object() && next.contains("metadata") && next["metadata"].is_object() &&
      next["metadata"].value("resourceVersion", "") == curJ["metadata"].value("resourceVersion", ""))
    next["metadata"].erase("resourceVersion");
  return updateSubresource(gvr, ns, name, sub, next, opts);
}

Result<Json> MemoryCluster::evict(std::string_view ns, std::string_view name, const Json& eviction) {
  const GVR pods{"", "v1", "pods"};
  if (!eviction.is_object()) return badRequest("the body of the request was not a JSON object");
  if (const Json* n = memory::at(eviction, {"metadata", "name"}); n && n->is_string() && *n != name)
    return badRequest("name in URL does not match name in Eviction object");
  Notifier n(*s_);
  TW_ASSIGN(Bucket * b, s_->need(pods));
  auto it = b->objs.find({std::string(ns), std::string(name)});
  if (it == b->objs.end()) return notFound(b->res, name);
  // Copied for the budget checks, which are made against the labels the pod has now under the
  // lock.
  Labels podLabels = it->second.labels;
  // Disruption budgets of the namespace that select the pod.
  if (Bucket* pdbs = s_->bucket({"policy", "v1", "poddisruptionbudgets"})) {
    for (auto& [k, pdb] : pdbs->objs) {
      if (pdb.ns != ns) continue;
      auto pj = parseStored(*pdb.body);
      if (!pj) continue;
      const Json* sel = memory::at(*pj, {"spec", "selector"});
      if (!sel || !sel->is_object()) continue;
      Labels ml;
      if (sel->contains("matchLabels") && (*sel)["matchLabels"].is_object())
        for (auto l = (*sel)["matchLabels"].begin(); l != (*sel)["matchLabels"].end(); ++l)
          if (l.value().is_string()) ml[l.key()] = l.value().get<std::string>();
      auto parsed = memory::parseLabelSelector(memory::selectorText(ml));
      if (!parsed || !parsed->matches(podLabels)) continue;
      int64_t matching = 0;
      for (auto& [pk, po] : b->objs)
        if (po.ns == ns && parsed->matches(po.labels)) ++matching;
      // The allowance comes from the first of these that is an integer: disruptionsAllowed in
      // status, maxUnavailable, or matching pods less minAvailable. With 3 matching pods,
      // minAvailable 2 leaves 1 and minAvailable 3 leaves 0, which refuses the eviction. A
      // percentage is a string and is passed over, and with none of the three one eviction is
      // allowed.
      int64_t allowed = 1;
      if (const Json* da = memory::at(*pj, {"status", "disruptionsAllowed"}); da && da->is_number_integer())
        allowed = da->get<int64_t>();
      else if (const Json* mu = memory::at(*pj, {"spec", "maxUnavailable"}); mu && mu->is_number_integer())
        allowed = mu->get<int64_t>();
      else if (const Json* ma = memory::at(*pj, {"spec", "minAvailable"}); ma && ma->is_number_integer())
        allowed = matching - ma->get<int64_t>();
      if (allowed <= 0)
        return apiError(429, "TooManyRequests",
                        "Cannot evict pod as it would violate the pod's disruption budget.");
    }
  }
  MemoryDeleteOptions del;
  if (const Json* d = memory::at(eviction, {"deleteOptions"}); d && d->is_object()) {
    if (d->contains("gracePeriodSeconds") && (*d)["gracePeriodSeconds"].is_number_integer())
      del.gracePeriodSeconds = (*d)["gracePeriodSeconds"].get<int64_t>();
    if (const Json* u = memory::at(*d, {"preconditions", "uid"}); u && u->is_string())
      del.preconditionUID = u->get<std::string>();
    if (const Json* dr = memory::at(*d, {"dryRun"}); dr && dr->is_array() && !dr->empty()) del.dryRun = true;
  }
  // removeLocked is used since this method already holds the lock. Keeping it from the budget
  // check to the removal means no other eviction can come between them.
  TW_ASSIGN(std::string gone, s_->removeLocked(*b, std::string(ns), std::string(name), del));
  (void)gone;
  return Json{{"kind", "Status"},
              {"apiVersion", "v1"},
              {"metadata", Json::object()},
              {"status", "Success"},
              {"code", 201}};
}

// Watches ---------------------------------------------------------------------------

namespace {
// The reader's end of a watch. It keeps the State alive for the version that goes into bookmarks.
// The watcher itself is held here and just weakly by the cluster, so destroying this object
// unsubscribes.
class WatchImpl : public MemoryWatch {
 public:
  WatchImpl(std::shared_ptr<Watcher> w, std::shared_ptr<MemoryCluster::State> s,
            std::chrono::milliseconds bookmarkEvery, std::chrono::milliseconds timeout)
      : w_(std::move(w)), s_(std::move(s)), every_(bookmarkEvery) {
    // A timeout of zero or less means no deadline. The steady clock is used, so neither setClock
    // nor a change of the system time affects it.
    if (timeout.count() > 0) deadline_ = SteadyClock::now() + timeout;
    nextBookmark_ = SteadyClock::now() + every_;
  }
  ~WatchImpl() override { stop(); }

  std::optional<MemoryEvent> next(const CallContext& ctx) override {
    auto w = w_;
    // The callback holds its own reference to the watcher and locks mu, so it is set up before
    // this thread takes that lock. Locals are destroyed in reverse order, so the lock is also
    // released before the registration ends.
    auto reg = ctx.onCancel([w] {
      std::lock_guard g(w->mu);
      w->cv.notify_all();
    });
    std::unique_lock lk(w->mu);
    for (;;) {
      // Looked at before stopped, cancellation and the deadline, so events that were queued in
      // time are still delivered. A bookmark is made only when the queue is empty.
      if (!w->q.empty()) {
        MemoryEvent e = std::move(w->q.front());
        w->q.pop_front();
        return e;
      }
      if (w->stopped || ctx.cancelled()) return std::nullopt;
      auto now = SteadyClock::now();
      if (deadline_ && now >= *deadline_) return std::nullopt;
      if (w->bookmarks && now >= nextBookmark_) {
        nextBookmark_ = now + every_;
        std::string rv = std::to_string(s_->rv.load());
        return MemoryEvent{"BOOKMARK", "{\"kind\":\"" + w->kind + "\",\"apiVersion\":\"" + w->apiVersion +
                                           "\",\"metadata\":{\"resourceVersion\":\"" + rv + "\"}}"};
      }
      // Sleeps until the next thing due, and at most 250 ms. With the deadline 100 ms away and a
      // bookmark due in 180 ms, it wakes after 100 ms. An early wake is harmless, since the loop
      // checks everything again.
      auto until = now + std::chrono::milliseconds(250);
      if (w->bookmarks) until = std::min(until, nextBookmark_);
      if (deadline_) until = std::min(until, *deadline_);
      w->cv.wait_until(lk, until);
    }
  }

  void stop() override {
    std::lock_guard g(w_->mu);
    w_->stopped = true;
    w_->cv.notify_all();
  }

 private:
  std::shared_ptr<Watcher> w_;
  std::shared_ptr<MemoryCluster::State> s_;
  std::chrono::milliseconds every_;
  std::optional<SteadyClock::time_point> deadline_;
  SteadyClock::time_point nextBookmark_;
};

// The limit of 19 digits keeps std::stoull from overflowing: the largest such number,
// 9999999999999999999, still fits into 64 unsigned bits. Signs and spaces are refused.
bool numeric(std::string_view s) {
  if (s.empty() || s.size() > 19) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

Result<std::unique_ptr<MemoryWatch>> MemoryCluster::watch(const GVR& gvr, std::string_view ns,
                                                          const MemoryWatchOptions& opts) const {
  std::lock_guard lk(s_->mu);
  const Bucket* b = s_->bucket(gvr);
  if (!b) return apiError(404, "NotFound", "the server could not find the requested resource");
  auto w = std::make_shared<Watcher>();
  w->key = gvrKey(gvr);
  w->kind = b->res.kind;
  w->apiVersion = b->res.apiVersion();
  w->ns = b->res.namespaced ? std::string(ns) : "";
  TW_ASSIGN(w->lsel, memory::parseLabelSelector(opts.labelSelector));
  TW_ASSIGN(w->fsel, memory::parseFieldSelector(opts.fieldSelector, fieldNames(b->res)));
  w->bookmarks = opts.allowBookmarks;
  const std::string& rv = opts.resourceVersion;
  // Without a version, or with "0", the watch begins with the present objects as ADDED events in
  // key order. The queue is filled without the watcher's lock, as nobody else can see it yet.
  if (rv.empty() || rv == "0") {
    for (const auto& [k, o] : b->objs)
      if (w->matches(o.ns, o.labels, o.fields))
        w->q.push_back({"ADDED", fullText(b->res, *o.body)});
  } else {
    if (!numeric(rv))
      return apiError(400, "BadRequest", "resourceVersion: Invalid value: \"" + rv + "\": must be a number");
    uint64_t from = std::stoull(rv);
    // If versions up to 5 are gone, a watch from 5 is accepted and one from 4 gets 410, with 6
    // named as the oldest version still held. The client then has to list again.
    if (from < s_->compactedRv)
      return apiError(410, "Expired",
                      "too old resource version: " + rv + " (" + std::to_string(s_->compactedRv + 1) + ")");
    // Replay uses deliver, so old events are filtered and renamed just like live ones.
    for (const auto& h : s_->history)
      if (h.rv > from) w->deliver(h);
  }
  // Registered under the same cluster lock as the snapshot or replay, so a write comes either
  // before both or after both and is seen exactly once.
  s_->watchers.push_back(w);
  return std::unique_ptr<MemoryWatch>(
      std::make_unique<WatchImpl>(w, s_, s_->opts.bookmarkInterval, opts.timeout));
}

// Has the effect of a full history trim: a watch from the current version still works and one from
// any earlier version gets 410. Open watches go on undisturbed.
void MemoryCluster::compact() {
  std::lock_guard lk(s_->mu);
  s_->compactedRv = s_->rv.load();
  s_->history.clear();
}

// Logs ------------------------------------------------------------------------------

namespace {
std::string logKey(std::string_view ns, std::string_view pod, std::string_view c, bool previous) {
  return std::string(ns) + "/" + std::string(pod) + "/" + std::string(c) + (previous ? "/previous" : "");
}

// Line breaks stay with their lines, so "a\nb" gives "a\n" and "b". A last part without a break
// becomes an entry of its own, and later text is not joined to it. Lines added in one call share
// one time.
void appendLines(LogBuf& buf, std::string_view text, SysTime now) {
  std::string t = timeText(now, true);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    buf.lines.push_back({t, std::string(text.substr(0, len))});
    text.remove_prefix(len);
  }
}

// Reads a LogBuf by position. The first read works out where to begin from the options, and later
// reads of a following stream wait for lines beyond next_. The buffer's mutex also guards the
// stream's own counters.
class LogStreamImpl : public MemoryLogStream {
 public:
  LogStreamImpl(std::shared_ptr<LogBuf> buf, MemoryLogOptions opts, SysTime opened)
      : buf_(std::move(buf)), o_(std::move(opts)), opened_(opened) {}

  std::optional<std::string> read(const CallContext& ctx) override {
    auto buf = buf_;
    auto reg = ctx.onCancel([buf] {
      std::lock_guard g(buf->mu);
      buf->cv.notify_all();
    });
    std::unique_lock lk(buf->mu);
    if (first_) {
      first_ = false;
      size_t start = 0;
      // With tailLines 2 and 5 stored lines the start is 3. A tail of at least the stored number
      // leaves the start at 0. The time limits below can only move it further on, so the stricter
      // option wins.
      if (o_.tailLines && *o_.tailLines >= 0 && static_cast<size_t>(*o_.tailLines) < buf->lines.size())
        start = buf->lines.size() - static_cast<size_t>(*o_.tailLines);
      if (o_.sinceSeconds && *o_.sinceSeconds >= 0) {
        // The cutoff is cut to whole seconds and has no fraction. As text, "...:05" sorts before
        // "...:05.120000000Z", so lines from the cutoff second itself are kept.
        auto cutoff = std::chrono::time_point_cast<std::chrono::seconds>(opened_) -
                      std::chrono::seconds(*o_.sinceSeconds);
        std::time_t ct = std::chrono::system_clock::to_time_t(cutoff);
        std::tm tm{};
        gmtime_r(&ct, &tm);
        char b[32];
        std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tm);
        while (start < buf->lines.size() && buf->lines[start].first < b) ++start;
      }
      if (!o_.sinceTime.empty()) {
        // Stored times are UTC with nanoseconds; compare the common prefix form.
        std::string since = o_.sinceTime;
        // Without the Z, and with stored times cut to the same length, the comparison is as fine
        // as the time given. For a value in whole seconds, lines within that second are kept.
        if (!since.empty() && since.back() == 'Z') since.pop_back();
        while (start < buf->lines.size() && buf->lines[start].first.substr(0, since.size()) < since) ++start;
      }
      next_ = start;
      std::string out = take(*buf);
      // A following stream with nothing to show yet returns an empty string at once, which tells
      // the caller that it is open. Without follow, nothing to show is the end of the stream.
      if (!out.empty() || !o_.follow) return out.empty() && !o_.follow ? std::optional<std::string>(std::nullopt) : out;
    }
    if (!o_.follow) return std::nullopt;
    for (;;) {
      // Lines are looked for before closed is checked, so what was written ahead of the pod's
      // removal still gets out. The byte limit comes first, because beyond it take would keep
      // returning empty strings.
      if (limitReached()) return std::nullopt;
      if (next_ < buf->lines.size()) return take(*buf);
      if (buf->closed || stopped_ || ctx.cancelled()) return std::nullopt;
      buf->cv.wait_for(lk, std::chrono::milliseconds(250));
    }
  }

  void stop() override {
    std::lock_guard g(buf_->mu);
    stopped_ = true;
    buf_->cv.notify_all();
  }

 private:
  bool limitReached() const { return o_.limitBytes && sent_ >= static_cast<size_t>(*o_.limitBytes); }
  // Called with the buffer's lock held. Moves next_ past all lines present and then cuts the text
  // to the bytes left: with a limit of 10, 6 sent and 8 waiting, 4 go out. Timestamps count
  // towards the limit.
  std::string take(LogBuf& buf) {
    std::string out;
    for (; next_ < buf.lines.size(); ++next_) {
      if (o_.timestamps) out += buf.lines[next_].first + " ";
      out += buf.lines[next_].second;
    }
    if (o_.limitBytes && *o_.limitBytes >= 0) {
      size_t room = static_cast<size_t>(*o_.limitBytes) > sent_ ? static_cast<size_t>(*o_.limitBytes) - sent_ : 0;
      if (out.size() > room) out.resize(room);
    }
    sent_ += out.size();
    return out;
  }

  std::shared_ptr<LogBuf> buf_;
  MemoryLogOptions o_;
  SysTime opened_;
  bool first_ = true;
  bool stopped_ = false;
  size_t next_ = 0;
  size_t sent_ = 0;
};
}  // namespace

void MemoryCluster::setLogs(std::string_view ns, std::string_view pod, std::string_view container,
                            std::string_view text, bool previous) {
  std::lock_guard lk(s_->mu);
  // The reference goes straight into the map. A new key starts with a null pointer, and the buffer
  // is then made in place. An existing one is reused, so open streams stay attached to it.
  auto& buf = s_->logs[logKey(ns, pod, container, previous)];
  if (!buf) buf = std::make_shared<LogBuf>();
  std::lock_guard g(buf->mu);
  buf->lines.clear();
  appendLines(*buf, text, s_->now());
  buf->cv.notify_all();
}

// Adds to the current log, as there is no way to append to a previous one. Whether the pod exists
// is not checked, so text may be stored before the pod is created.
void MemoryCluster::appendLogs(std::string_view ns, std::string_view pod, std::string_view container,
                               std::string_view text) {
  std::lock_guard lk(s_->mu);
  auto& buf = s_->logs[logKey(ns, pod, container, false)];
  if (!buf) buf = std::make_shared<LogBuf>();
  std::lock_guard g(buf->mu);
  appendLines(*buf, text, s_->now());
  buf->cv.notify_all();
}

Result<std::unique_ptr<MemoryLogStream>> MemoryCluster::logs(std::string_view ns, std::string_view pod,
                                                             const MemoryLogOptions& opts) const {
  // get takes and releases the cluster lock, so the lock further down can be taken without
  // blocking on itself.
  TW_ASSIGN(std::string text, get({"", "v1", "pods"}, ns, pod));
  TW_ASSIGN(Json obj, parseStored(text));
  std::vector<std::string> names;
  std::vector<std::string> main;
  for (const char* list : {"containers", "initContainers", "ephemeralContainers"}) {
    const Json* cs = memory::at(obj, {"spec", list});
    if (!cs || !cs->is_array()) continue;
    for (const auto& c : *cs)
      if (c.is_object() && c.contains("name") && c["name"].is_string()) {
        names.push_back(c["name"].get<std::string>());
        // Init and ephemeral containers may be asked for by name, but just the regular ones count
        // when a default is chosen and are offered in the error text.
        if (std::string_view(list) == "containers") main.push_back(names.back());
      }
  }
  std::string container = opts.container;
  if (container.empty()) {
    if (main.size() == 1) {
      container = main[0];
    } else {
      std::string choices;
      for (size_t i = 0; i < main.size(); ++i) choices += (i ? " " : "") + main[i];
      return badRequest("a container name must be specified for pod " + std::string(pod) +
                        ", choose one of: [" + choices + "]");
    }
  }
  if (std::find(names.begin(), names.end(), container) == names.end())
    return badRequest("container " + container + " is not valid for pod " + std::string(pod));
  std::lock_guard lk(s_->mu);
  auto key = logKey(ns, pod, container, opts.previous);
  auto it = s_->logs.find(key);
  std::shared_ptr<LogBuf> buf;
  if (it != s_->logs.end()) {
    buf = it->second;
  } else if (opts.previous) {
    return badRequest("previous terminated container \"" + container + "\" in pod \"" +
                      std::string(pod) + "\" not found");
  } else {
    // A container that has written nothing yet gets an empty buffer, which is put into the map. A
    // later appendLogs then writes to the same buffer and wakes this stream.
    buf = std::make_shared<LogBuf>();
    s_->logs[key] = buf;
  }
  MemoryLogOptions o = opts;
  // A previous container has ended and its log will not grow, so following would just wait.
  if (opts.previous) o.follow = false;
  return std::unique_ptr<MemoryLogStream>(std::make_unique<LogStreamImpl>(buf, o, s_->now()));
}

// Access reviews -------------------------------------------------------------------

void MemoryCluster::setAccessRules(std::vector<MemoryAccessRule> rules) {
  std::lock_guard lk(s_->mu);
  s_->rules = std::move(rules);
}

// The rules are tried in order and the first match decides, so a narrow rule must come before a
// broad one: a denial for "secrets" after an allowing "*" has no effect. An empty field in a rule
// matches anything. If no rule matches, access is allowed.
bool MemoryCluster::allowed(const MemoryAccessRequest& req, std::string* reason) const {
  std::lock_guard lk(s_->mu);
  auto m = [](const std::string& rule, const std::string& v) { return rule.empty() || rule == "*" || rule == v; };
  for (const auto& r : s_->rules) {
    if (m(r.user, req.user) && m(r.verb, req.verb) && m(r.group, req.group) && m(r.resource, req.resource) &&
        m(r.subresource, req.subresource) && m(r.namespace_, req.namespace_) && m(r.name, req.name)) {
      if (reason) *reason = r.reason;
      return r.allowed;
    }
  }
  if (reason) *reason = "";
  return true;
}

// Bulk load -------------------------------------------------------------------------

Status MemoryCluster::load(const GVR& gvr, std::vector<std::string> texts) {
  // A plain lock and no Notifier: loading bypasses commit, so there are no events, no history and
  // no notes. uid, versions and the rest are taken as the texts give them.
  std::lock_guard lk(s_->mu);
  TW_ASSIGN(Bucket * b, s_->need(gvr));
  const auto fields = fieldNames(b->res);
  simdjson::dom::parser parser;
  uint64_t maxRV = s_->rv.load();
  for (auto& text : texts) {
    simdjson::dom::element doc;
    if (parser.parse(text).get(doc) != simdjson::SUCCESS || !doc.is_object())
      return Error("could not load an object: it is not a JSON object");
    // The text is rewritten without the two fields and parsed again, because doc must describe the
    // text that is stored. Texts without them skip the slower parse and are kept byte for byte.
    if (doc["kind"].error() == simdjson::SUCCESS || doc["apiVersion"].error() == simdjson::SUCCESS) {
      // Texts with kind and apiVersion are stored without them, as list items are sent.
      Json j;
      try {
        j = Json::parse(text);
      } catch (const std::exception&) {
        return Error("could not load an object: it does not parse");
      }
      j.erase("kind");
      j.erase("apiVersion");
      text = memory::dumpCompact(j);
      if (parser.parse(text).get(doc) != simdjson::SUCCESS) return Error("could not load an object");
    }
    Obj o;
    // A missing value and one that is not a string both give an empty string. It returns a copy,
    // as the parser reuses its memory for the next text.
    auto str = [&](const char* ptr) -> std::string {
      std::string_view v;
      if (doc.at_pointer(ptr).get(v) == simdjson::SUCCESS) return std::string(v);
      return "";
    };
    o.name = str("/metadata/name");
    o.ns = b->res.namespaced ? str("/metadata/namespace") : "";
    o.uid = str("/metadata/uid");
    std::string rv = str("/metadata/resourceVersion");
    // numeric has to pass before std::stoull below, which would throw on other text.
    if (o.name.empty() || !numeric(rv) || (b->res.namespaced && o.ns.empty()))
      return Error("could not load an object: it needs a name, a namespace and a numeric resourceVersion");
    o.rv = std::stoull(rv);
    maxRV = std::max(maxRV, o.rv);
    simdjson::dom::object labels;
    if (doc.at_pointer("/metadata/labels").get(labels) == simdjson::SUCCESS)
      for (auto field : labels) {
        std::string_view v;
        if (field.value.get(v) == simdjson::SUCCESS) o.labels[std::string(field.key)] = std::string(v);
      }
    for (const auto& f : fields) {
      // The field name becomes a JSON pointer: "spec.nodeName" turns into "/spec/nodeName". The
      // values are written by the same rules as in fieldValue, with an empty string for a missing
      // field, so selectors treat loaded and committed objects alike.
      std::string ptr = "/" + f;
      std::replace(ptr.begin(), ptr.end(), '.', '/');
      simdjson::dom::element v;
      std::string value;
      if (doc.at_pointer(ptr).get(v) == simdjson::SUCCESS) {
        if (v.is_string()) value = std::string(v.get_string().value());
        else if (v.is_bool()) value = v.get_bool().value() ? "true" : "false";
        else value = simdjson::minify(v);
      }
      o.fields[f] = value;
    }
    simdjson::dom::array refs;
    if (doc.at_pointer("/metadata/ownerReferences").get(refs) == simdjson::SUCCESS)
      for (auto ref : refs) {
        std::string_view u;
        if (ref["uid"].get(u) == simdjson::SUCCESS) o.owners.emplace_back(u);
      }
    simdjson::dom::array fin;
    o.hasFinalizers = doc.at_pointer("/metadata/finalizers").get(fin) == simdjson::SUCCESS && fin.size() > 0;
    o.body = std::make_shared<const std::string>(std::move(text));
    // The key is copied out before o is moved into the map. A second text with the same key
    // replaces the first.
    auto key = std::make_pair(o.ns, o.name);
    b->objs[key] = std::move(o);
  }
  // Raised to the highest version loaded and never lowered, so the next commit gets a version
  // above those of all the objects just loaded.
  s_->rv = maxRV;
  return Ok();
}

}  // namespace tw::kube
