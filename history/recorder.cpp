/*
 * Turns informer callbacks for one cluster into timeline changes and stores a digest and YAML per
 * tracked object, so that edits made between runs can be found. Until markSynced runs, adds count
 * as the initial listing: they are compared with the stored state and their keys gathered in
 * seen_. After it, an add is a new object. markSynced reports stored objects that were not seen as
 * deleted, then writes the "@scope/" entries that mark a namespace as known to the next run. It
 * must therefore follow the initial listing. mu_ guards synced_ and seen_.
 */
#include "history/recorder.h"

#include "history/detect.h"
#include "platform/base/encoding.h"

namespace tw {
namespace {

const char* kWhileClosed = " while Tarnwick was closed";

// Kubernetes serves events from the core group and from events.k8s.io. Checking the group keeps
// out a custom resource that merely shares the kind name.
bool isEvent(const kube::KubeObject& o) {
  auto g = o.gvk().group;
  return o.kind() == "Event" && (g.empty() || g == "events.k8s.io");
}
bool isPod(const kube::KubeObject& o) { return o.kind() == "Pod" && o.gvk().group.empty(); }
bool isNode(const kube::KubeObject& o) { return o.kind() == "Node" && o.gvk().group.empty(); }

// The cast matters: isspace is undefined for negative char values, which bytes of non-ASCII text
// can be.
std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) a++;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) b--;
  return std::string(s.substr(a, b - a));
}

}  // namespace

// `scopes` lists namespaces, with an empty string for the whole cluster. An empty list covers
// nothing, so markSynced would then report no deletions and write no baseline.
Recorder::Recorder(Timeline& timeline, std::string cluster, std::vector<std::string> scopes,
                   CallContext ctx, Clock& clock)
    : timeline_(timeline), cluster_(std::move(cluster)), scopes_(std::move(scopes)), ctx_(std::move(ctx)),
      clock_(clock) {}

// The handlers capture `this`, so the recorder must outlive the informer's use of them.
void Recorder::watch(kube::Informer& informer) {
  informer.onAdd([this](const kube::KubeObject& o) {
    if (live()) added(o);
  });
  informer.onUpdate([this](const kube::KubeObject& a, const kube::KubeObject& b) {
    if (live()) updated(a, b);
  });
  informer.onDelete([this](const kube::DeletedObject& d) {
    if (live()) deleted(d.object);
  });
}

// Sets the cluster on the change, so callers may leave it unset.
void Recorder::add(Change c) {
  // A handler that was already running when its runner was cancelled adds nothing.
  if (!live()) return;
  c.cluster = cluster_;
  timeline_.add({std::move(c)});
}

void Recorder::added(const kube::KubeObject& o) {
  if (isEvent(o)) {
    // Events in the initial listing are passed over; otherwise each start would record old
    // warnings again.
    if (isSynced() && o.string({"type"}).value_or("") == "Warning") add(eventChange(o));
    return;
  }
  if (isPod(o)) {
    // Pods owned by a controller come and go with it, so only standalone pods are recorded here
    // and in deleted().
    if (isSynced() && !hasController(o)) {
      Change c;
      c.kind = "Pod";
      c.namespace_ = o.namespace_();
      c.name = o.name();
      c.type = "created";
      c.summary = {"created"};
      c.actor = actorOf(o);
      add(std::move(c));
    }
    return;
  }
  Tracked t = trackedOf(o);
  if (!t.tracked) return;
  std::string key = objKey(t.kind, o);
  std::string hash = fingerprint(t);
  bool wasSynced;
  {
    // The flag is read and the key inserted under one lock because markSynced sets the flag and
    // takes the set under the same lock. Split in two, a key could arrive after the set was taken,
    // and its object would be reported as deleted.
    std::lock_guard g(mu_);
    wasSynced = synced_;
    if (!wasSynced) seen_.insert(key);
  }
  Change c;
  c.kind = t.kind;
  c.namespace_ = o.namespace_();
  c.name = o.name();
  c.actor = actorOf(o);
  if (wasSynced) {
    std::string yaml = yamlOf(t);
    c.type = "created";
    c.summary = {"created"};
    c.after = yaml;
    add(std::move(c));
    timeline_.remember(cluster_, key, StateEntry{hash, std::move(yaml)});
    return;
  }
  auto stored = timeline_.lookup(cluster_, key);
  // Unchanged since the last run: nothing to say and nothing to build.
  if (stored && stored->hash == hash) return;
  std::string yaml = yamlOf(t);
  // A different digest means an edit between runs. Only the old YAML is at hand, not the old
  // object, so the summary is one general line.
  if (stored) {
    c.type = "updated";
    c.offline = true;
    c.summary = {std::string("changed") + kWhileClosed};
    c.before = stored->spec;
    c.after = yaml;
    c.time = changedAt(o);
    add(std::move(c));
  } else if (hasBaseline(o.namespace_())) {
    // Without a baseline, as on a first run, the object may simply not have been watched before.
    // It is then remembered below without a change.
    c.type = "created";
    c.offline = true;
    c.summary = {std::string("created") + kWhileClosed};
    c.after = yaml;
    if (auto t0 = o.string({"metadata", "creationTimestamp"}); t0) {
      if (auto when = parseRFC3339(*t0)) c.time = *when;
    }
    add(std::move(c));
  }
  timeline_.remember(cluster_, key, StateEntry{hash, std::move(yaml)});
}

void Recorder::updated(const kube::KubeObject& old, const kube::KubeObject& now) {
  // A repeated event arrives as an update of the same object and is not recorded again.
  if (isEvent(now)) return;
  if (isNode(now)) {
    for (auto& c : nodeChanges(cluster_, old, now)) add(std::move(c));
    return;
  }
  if (isPod(now)) {
    for (auto& c : podChanges(cluster_, old, now)) add(std::move(c));
    return;
  }
  Tracked t = trackedOf(now);
  if (!t.tracked) return;
  std::string key = objKey(t.kind, now);
  std::string hash = fingerprint(t);
  // Old against new decides whether a change is reported; stored against new, below, decides
  // whether the state is written.
  if (fingerprint(trackedOf(old)) != hash) {
    if (auto c = specChange(cluster_, old, now)) add(std::move(*c));
  }
  // A resync (old and new the same) neither builds YAML nor rewrites the stored state.
  auto stored = timeline_.lookup(cluster_, key);
  if (stored && stored->hash == hash) return;
  timeline_.remember(cluster_, key, StateEntry{hash, yamlOf(t)});
}

void Recorder::deleted(const kube::KubeObject& o) {
  if (isEvent(o)) return;
  Change c;
  c.namespace_ = o.namespace_();
  c.name = o.name();
  c.type = "deleted";
  if (isNode(o)) {
    c.kind = "Node";
    c.namespace_.clear();
    c.summary = {"removed from the cluster"};
    c.warning = true;
    add(std::move(c));
    return;
  }
  if (isPod(o)) {
    if (hasController(o)) return;
    c.kind = "Pod";
    c.summary = {"deleted"};
    add(std::move(c));
    return;
  }
  Tracked t = trackedOf(o);
  if (!t.tracked) return;
  c.kind = t.kind;
  c.summary = {"deleted"};
  c.before = yamlOf(t);
  add(std::move(c));
  // Clears the stored state; an entry left behind could be reported as deleted again at the next
  // start.
  timeline_.remember(cluster_, objKey(t.kind, o), std::nullopt);
}

bool Recorder::isSynced() const {
  std::lock_guard g(mu_);
  return synced_;
}

// "@scope/" alone stands for the whole cluster and covers any namespace.
bool Recorder::hasBaseline(const std::string& ns) {
  return timeline_.lookup(cluster_, "@scope/").has_value() ||
         timeline_.lookup(cluster_, "@scope/" + ns).has_value();
}

void Recorder::markSynced(const std::set<std::string>& skippedKinds) {
  std::set<std::string> seen;
  {
    std::lock_guard g(mu_);
    if (synced_) return;
    synced_ = true;
    // Taking the set out by swap lets the slower work below run without the lock.
    seen.swap(seen_);
  }
  if (!live()) return;
  std::vector<Change> gone;
  std::vector<std::string> goneKeys;
  timeline_.withSnapshots(cluster_, [&](const StateMap& states) {
    const bool wholeBaseline = states.count("@scope/") > 0;
    for (const auto& [key, state] : states) {
      if (key.empty() || key[0] == '@') continue;
      // "Deployment/shop/web" has slashes at 10 and 15, giving "Deployment", "shop" and "web". Two
      // adjacent slashes give an empty namespace.
      size_t a = key.find('/');
      if (a == std::string::npos) continue;
      size_t b = key.find('/', a + 1);
      if (b == std::string::npos) continue;
      std::string kind = key.substr(0, a), ns = key.substr(a + 1, b - a - 1), name = key.substr(b + 1);
      bool covered = false;
      for (const auto& s : scopes_) covered = covered || s.empty() || s == ns;
      // An object outside the scopes or of a skipped kind was not looked for, so its absence
      // proves nothing.
      if (!covered || seen.count(key) || skippedKinds.count(kind)) continue;
      if (!wholeBaseline && !states.count("@scope/" + ns)) continue;
      Change c;
      c.cluster = cluster_;
      c.kind = kind;
      c.namespace_ = ns;
      c.name = name;
      c.type = "deleted";
      c.offline = true;
      c.summary = {std::string("deleted") + kWhileClosed};
      c.before = state.spec;
      gone.push_back(std::move(c));
      goneKeys.push_back(key);
    }
  });
  timeline_.add(std::move(gone));
  // Done after the callback, so the states are not altered while the loop walks them.
  for (const auto& k : goneKeys) timeline_.remember(cluster_, k, std::nullopt);
  std::string now = formatLocalRFC3339(clock_.now(), false);
  // Written last: the loop above must judge by the earlier baseline, or a newly watched namespace
  // would pass as already known. Readers test only that the entry exists.
  for (const auto& s : scopes_) timeline_.remember(cluster_, "@scope/" + s, StateEntry{now, ""});
}

// Falls back to the current time when the last managed time is missing or unreadable.
SysTime Recorder::changedAt(const kube::KubeObject& o) const {
  if (auto t = parseRFC3339(o.lastManagedTime())) return *t;
  return clock_.now();
}

// The change is filed under the object the event is about, not under the Event itself.
Change Recorder::eventChange(const kube::KubeObject& e) const {
  Change c;
  c.cluster = cluster_;
  c.kind = e.string({"involvedObject", "kind"}).value_or("");
  c.namespace_ = e.string({"involvedObject", "namespace"}).value_or("");
  c.name = e.string({"involvedObject", "name"}).value_or("");
  c.type = "event";
  c.warning = true;
  c.actor = e.string({"source", "component"}).value_or("");
  SysTime now = clock_.now();
  std::optional<SysTime> when;
  // The first field that parses wins; eventTime serves events without a usable lastTimestamp.
  for (const char* f : {"lastTimestamp", "eventTime"}) {
    if (auto t = e.string({f}); t && !t->empty()) {
      if (auto p = parseRFC3339(*t)) {
        when = *p;
        break;
      }
    }
  }
  // A time more than an hour old is replaced by the current one: at 12:00, 11:30 is kept but 10:30
  // becomes 12:00.
  c.time = when && *when >= now - std::chrono::hours(1) ? *when : now;
  std::string line = e.string({"reason"}).value_or("");
  std::string msg = trim(e.string({"message"}).value_or(""));
  if (!msg.empty()) {
    line += ": ";
    // The limit counts bytes, not characters, and the closing mark comes on top of it.
    if (msg.size() > 240) {
      // Cut at a character boundary so the line stays valid UTF-8.
      line += std::string(cutUTF8(msg, 240));
      line += "\xE2\x80\xA6";
    } else {
      line += msg;
    }
  }
  c.summary = {line};
  return c;
}

}  // namespace tw
