/*
 * Watches the clusters the user picked, keeps the open alerts of each, and passes them on to the
 * page, the tray and notifications. apply() gives each live cluster one runner; its informers feed
 * evaluate(), and replace() merges the result into the runner's alerts. Two delayed paths leave
 * from there: changed() leads to push() with a snapshot, and newly raised alerts wait in queue_
 * for flushQueue(). mu_ guards the shared state, and changed() and the outside callbacks are
 * reached with it released. A runner that was replaced may still call in, so its writes first ask
 * current().
 */
#include "alerts/alerts.h"

#include <time.h>

#include <algorithm>
#include <atomic>

#include "core/connections.h"
#include "history/recorder.h"
#include "platform/base/log.h"
#include "platform/base/task.h"

namespace tw {
namespace {

struct Kind {
  kube::GVR gvr;
  const char* kind;
};

// These are evaluated for alerts and recorded as well, while kRecorderKinds just feed the
// recorder. One namespace thus takes 2 + 9 = 11 informers.
const Kind kAlertKinds[] = {{{"", "v1", "pods"}, "Pod"}, {{"apps", "v1", "deployments"}, "Deployment"}};
const Kind kRecorderKinds[] = {
    {{"apps", "v1", "statefulsets"}, "StatefulSet"},
    {{"apps", "v1", "daemonsets"}, "DaemonSet"},
    {{"", "v1", "services"}, "Service"},
    {{"", "v1", "configmaps"}, "ConfigMap"},
    {{"", "v1", "secrets"}, "Secret"},
    {{"networking.k8s.io", "v1", "ingresses"}, "Ingress"},
    {{"batch", "v1", "cronjobs"}, "CronJob"},
    {{"autoscaling", "v2", "horizontalpodautoscalers"}, "HorizontalPodAutoscaler"},
    {{"", "v1", "events"}, "Event"},
};
// Nodes belong to no namespace, so they are watched only when the whole cluster is.
const Kind kNodes = {{"", "v1", "nodes"}, "Node"};

int64_t threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool mentionsForbidden(const std::string& text) { return text.find("forbidden") != std::string::npos; }

}  // namespace

Alerts::~Alerts() { stop(); }

void to_json(OrderedJson& j, const OpenRequest& r) {
  j = OrderedJson::object();
  j["cluster"] = r.cluster;
  j["kind"] = r.kind;
  j["namespace"] = r.ns;
  j["name"] = r.name;
}

void to_json(OrderedJson& j, const AlertsSnapshot& s) {
  j = OrderedJson::object();
  // Lists and maps are created before their loops, so an empty one is written as [] or {} and not
  // left out.
  j["targets"] = OrderedJson::array();
  for (const auto& t : s.targets) j["targets"].push_back(t);
  j["alerts"] = OrderedJson::array();
  for (const auto& a : s.alerts) j["alerts"].push_back(a);
  j["pausedUntil"] = s.pausedUntil;
  j["errors"] = OrderedJson::object();
  for (const auto& [k, v] : s.errors) j["errors"][k] = v;
  j["syncing"] = OrderedJson::array();
  for (const auto& c : s.syncing) j["syncing"].push_back(c);
}

// Makes namespace lists comparable: {"b", "a", "b"} and {"a", "b"} both become {"a", "b"}, so a
// new order of targets does not restart a runner.
std::vector<std::string> Alerts::sorted(std::vector<std::string> in) {
  std::sort(in.begin(), in.end());
  in.erase(std::unique(in.begin(), in.end()), in.end());
  return in;
}

void Alerts::start() {
  if (onNotificationClick) onNotificationClick([this](std::string id) { openAlert(id); });
  apply();
}

// The ids of the opened snapshots, from the copies on disk (nothing is decoded).
std::set<std::string> Alerts::snapshotIds() {
  std::set<std::string> ids;
  auto g = clusters_.lock();
  for (const Source& s : clusters_.sources(g))
    if (s.kind == "snapshot") ids.insert(clusterID(s.key, "snapshot"));
  return ids;
}

void Alerts::apply() {
  // A snapshot has no live pods: its target only opens its stored changes to the history
  // views, and no runner watches it.
  const std::set<std::string> snapshots = snapshotIds();
  std::vector<std::pair<std::string, std::vector<std::string>>> byCluster;
  for (const auto& t : clusters_.watchTargets()) {
    if (snapshots.count(t.cluster)) continue;
    auto it = std::find_if(byCluster.begin(), byCluster.end(), [&](auto& p) { return p.first == t.cluster; });
    if (it == byCluster.end()) byCluster.push_back({t.cluster, {t.ns}});
    else it->second.push_back(t.ns);
  }
  {
    std::lock_guard g(mu_);
    // Must come before the loop that starts runners: a cluster whose namespaces changed is erased
    // here and started afresh below, with no alerts and not yet synced.
    for (auto it = runners_.begin(); it != runners_.end();) {
      auto want = std::find_if(byCluster.begin(), byCluster.end(), [&](auto& p) { return p.first == it->first; });
      if (want != byCluster.end() && sorted(want->second) == it->second->namespaces) {
        ++it;
        continue;
      }
      it->second->ctx.cancel();
      it = runners_.erase(it);
    }
    for (const auto& [id, namespaces] : byCluster) {
      if (runners_.count(id)) continue;
      auto r = std::make_shared<ClusterWatch>();
      r->id = id;
      r->ctx = CallContext::background().withCancel();
      r->namespaces = sorted(namespaces);
      runners_[id] = r;
      // Counted before the task exists, so that stop() cannot miss one that is about to start.
      running_++;
      spawn("alerts", [this, r] {
        run(r);
        // The count drops and the waiter is woken under mu_, so stop() cannot return, and the
        // object cannot go, before notify_all() is done.
        std::lock_guard g2(mu_);
        running_--;
        runningCv_.notify_all();
      });
    }
  }
  changed();
}

// May run twice, as the destructor calls it too: the second time finds no runners and no timers.
void Alerts::stop() {
  std::shared_ptr<void> q, p;
  {
    std::unique_lock lk(mu_);
    // From here on changed() and replace() arm no timers, even for runners that are still
    // finishing. The wait below gives up mu_, which those runners need to end.
    stopped_ = true;
    for (auto& [id, r] : runners_) r->ctx.cancel();
    runners_.clear();
    runningCv_.wait(lk, [&] { return running_ == 0; });
    q = std::move(queueTimer_);
    p = std::move(pushTimer_);
  }
  // Destroyed outside mu_: a timer that is running waits for its own end.
  q.reset();
  p.reset();
}

// Expects mu_ to be held. It compares the pointer and not just the id: after a restart the same
// cluster has another runner, and late calls of the old one must not queue alerts or clear mutes.
bool Alerts::current(const Runner& r) const {
  auto it = runners_.find(r->id);
  return it != runners_.end() && it->second == r;
}

void Alerts::setError(const Runner& r, const std::string& text) {
  {
    std::lock_guard g(mu_);
    if (current(r)) r->err = text;
  }
  changed();
}

// Attaches the alert handlers to an informer that has not started yet. r and clusterName are
// captured by value, so a renamed cluster keeps its old name until its runner is replaced. kind is
// a plain pointer and must outlive the informer, as the tables above do.
void Alerts::handle(const Runner& r, const std::string& clusterName, kube::Informer& informer,
                    const char* kind) {
  informer.onError([this, r](const Error& e) { setError(r, friendlyError(e)); });
  // Recording resumes before any object changes again: the page must not keep showing
  // the outage until the next event.
  informer.onRecovered([this, r] {
    bool change = false;
    {
      std::lock_guard g(mu_);
      if (current(r) && !r->err.empty()) {
        r->err.clear();
        change = true;
      }
    }
    if (change) changed();
  });
  auto step = [this, r, clusterName, kind](const kube::KubeObject& o, bool deleted) {
    const int64_t t0 = threadCpuNs();
    Evaluation e = evaluate(r->id, clusterName, o, clock->now(), kind);
    // An empty prefix must not reach replace(): it would match each alert of the runner and drop
    // those of other objects.
    if (!e.prefix.empty()) {
      if (deleted) e.alerts.clear();
      replace(r, e.prefix, std::move(e.alerts));
    }
    handlerCpuNs_ += threadCpuNs() - t0;
  };
  informer.onAdd([step](const kube::KubeObject& o) { step(o, false); });
  informer.onUpdate([step](const kube::KubeObject&, const kube::KubeObject& o) { step(o, false); });
  // A tombstone holds the last known state: its alerts go all the same.
  informer.onDelete([step](const kube::DeletedObject& d) { step(d.object, true); });
}

// Makes the runner's alerts under prefix equal to list: known ids keep the time they were first
// seen, new ones get the current time, and those missing from list go. A deleted object comes with
// an empty list, which removes what it had.
void Alerts::replace(const Runner& r, const std::string& prefix, std::vector<Alert> list) {
  bool change = false;
  {
    std::lock_guard g(mu_);
    if (!current(r)) return;
    if (!r->err.empty()) change = true;  // the page would show a stale error
    r->err.clear();
    const SysTime now = clock->now();
    std::set<std::string> ids;
    for (auto& a : list) {
      ids.insert(a.id);
      auto it = r->alerts.find(a.id);
      if (it != r->alerts.end()) {
        a.since = it->second.since;
        if (it->second.message != a.message) change = true;
        it->second = std::move(a);
        continue;
      }
      a.since = now;
      change = true;
      // Until the first lists are through, alerts are stored without being queued, so problems
      // that were there at the start show on the page but send no notification.
      if (r->synced) {
        queue_.push_back(a);
        if (!queueTimer_ && !stopped_) queueTimer_ = clock->after(flushDelay, [this] { flushQueue(); });
      }
      r->alerts.emplace(a.id, std::move(a));
    }
    // The map is ordered by id, so ids with one prefix lie side by side and the walk can end at
    // the first that differs.
    for (auto it = r->alerts.lower_bound(prefix); it != r->alerts.end() && it->first.rfind(prefix, 0) == 0;) {
      if (ids.count(it->first)) {
        ++it;
        continue;
      }
      // The mute goes with the alert: if the same problem comes back, it is shown again.
      muted_.erase(it->first);
      it = r->alerts.erase(it);
      change = true;
    }
  }
  if (change) changed();
}

// Runs for as long as the cluster is watched. On an early return the runner stays in runners_ with
// its error, so the page can show it, and apply() leaves it alone while the namespaces stay the
// same.
void Alerts::run(Runner r) {
  if (!client) {
    setError(r, "no client");
    return;
  }
  auto cs = client(r->id);
  if (!cs) {
    setError(r, cs.error().text());
    return;
  }
  const std::string clusterName = clusters_.name(r->id);
  const CallContext& ctx = r->ctx;
  std::vector<std::string> scopes = r->namespaces;
  // An empty namespace means the whole cluster and covers the others: {"", "shop"} becomes {""},
  // which takes 11 informers plus the one for nodes.
  const bool whole = std::find(scopes.begin(), scopes.end(), "") != scopes.end();
  if (whole) scopes = {""};

  struct Watched {
    std::unique_ptr<kube::Informer> informer;
    std::shared_ptr<std::atomic<bool>> forbidden;  // recorder-only kinds
    std::string kind;
  };
  // Made before the informers, whose handlers use it, so they stop first.
  auto rec = std::make_unique<Recorder>(timeline_, r->id, r->namespaces, ctx);
  std::vector<Watched> all;
  kube::InformerOptions opts{.resync = resync};
  auto make = [&](const Kind& k, const std::string& ns, bool alertKind) {
    Watched w;
    w.informer = std::make_unique<kube::Informer>(*cs, k.gvr, ns, opts);
    w.kind = k.kind;
    if (alertKind) {
      handle(r, clusterName, *w.informer, k.kind);
    } else {
      // Shared and atomic: the error callback sets it while this thread polls it, and w is moved
      // into the vector in between.
      auto flag = std::make_shared<std::atomic<bool>>(false);
      w.informer->onError([flag](const Error& e) {
        const std::string text = e.text();
        const bool forbidden = mentionsForbidden(text);
        if (!forbidden) logLine("timeline", text);
        flag->store(forbidden);
      });
      w.forbidden = flag;
    }
    rec->watch(*w.informer);
    all.push_back(std::move(w));
  };
  for (const auto& ns : scopes) {
    for (const auto& k : kAlertKinds) make(k, ns, true);
    for (const auto& k : kRecorderKinds) make(k, ns, false);
  }
  if (whole) make(kNodes, "", true);
  // Started only after the handlers of each informer are attached, so none of them misses part of
  // a first list.
  for (auto& w : all) w.informer->start(ctx);

  // Synced once every informer's handlers have seen its whole first list; a
  // recorder-only kind the user may not list counts as synced.
  auto passed = [&](const Watched& w) {
    return w.informer->synced() || (w.forbidden && w.forbidden->load());
  };
  // An alert kind has no forbidden flag, so one that cannot be listed keeps the runner syncing,
  // with its error shown.
  while (!ctx.cancelled()) {
    if (std::all_of(all.begin(), all.end(), passed)) break;
    ctx.waitFor(std::chrono::milliseconds(20));
  }
  if (!ctx.cancelled()) {
    std::set<std::string> skipped;
    for (const auto& w : all)
      if (w.forbidden && w.forbidden->load() && !w.informer->synced()) skipped.insert(w.kind);
    rec->markSynced(skipped);
    {
      std::lock_guard g(mu_);
      if (current(r)) {
        r->synced = true;
        r->err.clear();
      }
    }
    changed();
  }
  // The informers go on until the runner is cancelled.
  while (!ctx.waitFor(std::chrono::hours(1))) {
  }
  all.clear();
  rec.reset();
}


// --- notifications --------------------------------------------------------------------

std::string Alerts::summarize(const std::vector<Alert>& group) {
  // A vector rather than a map keeps the reasons in the order they first came: A, B, A gives "2 A
  // · 1 B".
  std::vector<std::pair<std::string, int>> counts;
  for (const auto& a : group) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](auto& c) { return c.first == a.reason; });
    if (it == counts.end()) counts.push_back({a.reason, 1});
    else it->second++;
  }
  std::string out;
  for (const auto& [reason, n] : counts) {
    if (!out.empty()) out += " · ";
    out += std::to_string(n) + " " + reason;
  }
  return out;
}

void Alerts::flushQueue() {
  std::vector<Alert> keep;
  std::shared_ptr<void> timer;
  {
    std::lock_guard g(mu_);
    std::vector<Alert> taken = std::move(queue_);
    queue_.clear();
    // Taking the timer out lets replace() arm the next one; the handle itself is released after
    // mu_.
    timer = std::move(queueTimer_);
    const SysTime now = clock->now();
    const bool paused = now < pausedUntil_;
    for (auto& a : taken) {
      // An alert that arrives during a pause is dropped, not held back: Resume() does not bring up
      // its notification, though the alert is on the page.
      if (muted_.count(a.id) || paused) continue;
      auto it = notified_.find(a.id);
      // After a notification at 10:00 the same id is silent at 10:29 and may notify again from
      // 10:30. A skipped alert does not move the time, so a flapping problem is not silenced for
      // good.
      if (it != notified_.end() && now - it->second < std::chrono::minutes(30)) continue;
      notified_[a.id] = now;
      keep.push_back(std::move(a));
    }
    // Older entries no longer decide anything.
    for (auto it = notified_.begin(); it != notified_.end();)
      it = now - it->second >= std::chrono::minutes(30) ? notified_.erase(it) : std::next(it);
  }
  std::vector<std::pair<std::string, std::vector<Alert>>> groups;
  for (auto& a : keep) {
    const std::string cluster = a.cluster;
    auto it = std::find_if(groups.begin(), groups.end(), [&](auto& gr) { return gr.first == cluster; });
    if (it == groups.end()) it = groups.insert(groups.end(), {cluster, {}});
    it->second.push_back(std::move(a));
  }
  for (const auto& [cluster, group] : groups) {
    // Up to 3 go out one by one; 4 or more become a single summary. Its id has two fields, which
    // openAlert() reads as a request to open the cluster.
    if (group.size() > 3) {
      Notification n;
      n.id = "summary|" + cluster;
      n.title = group[0].clusterName + ": " + std::to_string(group.size()) + " new problems";
      n.body = summarize(group);
      n.group = cluster;
      deliver(n);
      continue;
    }
    for (const auto& a : group) {
      Notification n;
      n.id = a.id;
      n.title = a.clusterName + " · " + a.reason;
      n.body = trimCut(a.kind + " " + (a.ns.empty() ? a.name : a.ns + "/" + a.name) + "\n" + a.message,
                       std::string::npos);
      n.group = cluster;
      deliver(n);
    }
  }
}

void Alerts::deliver(const Notification& n) {
  if (notificationsSupported && notificationsSupported()) showNotification(n);
}

void Alerts::showNotification(const Notification& n) {
  // Shown in a task of its own, so a slow call does not hold up flushQueue(). The task has copies
  // and not this, so it may end after the Alerts object.
  auto show = notify;
  if (!show) return;
  spawn("notification", [show, n] {
    if (auto st = show(n); !st) logLine("alerts", "notification: " + st.error().text());
  });
}

// Calls notify directly, so the caller gets its error, while a failure for a real alert is just
// logged.
Status Alerts::TestNotification(const CallContext&) {
  if (!notificationsSupported || !notify || !notificationsSupported())
    return Err("this build cannot show notifications");
  Notification n;
  n.title = "Tarnwick notifications are on";
  n.body =
      "You'll hear about crash loops, OOM kills, failed image pulls, stuck rollouts and unready nodes in the "
      "namespaces you watch.";
  return notify(n);
}

void Alerts::Pause(const CallContext&, int64_t minutes) {
  {
    std::lock_guard g(mu_);
    // Counts from now and replaces an earlier pause: 60 minutes at 10:00, then 30 at 10:10, ends
    // at 10:40.
    pausedUntil_ = clock->now() + std::chrono::minutes(minutes);
  }
  changed();
}

void Alerts::Resume(const CallContext&) {
  {
    std::lock_guard g(mu_);
    pausedUntil_ = SysTime{};
  }
  changed();
}

// The alert stays in the runner's map and goes on being updated; snapshot() and flushQueue() leave
// it out.
void Alerts::Mute(const CallContext&, const std::string& id) {
  {
    std::lock_guard g(mu_);
    muted_.insert(id);
  }
  changed();
}

std::optional<OpenRequest> Alerts::TakePendingOpen(const CallContext&) {
  std::lock_guard g(mu_);
  auto p = std::move(pending_);
  // A moved-from optional still holds a value, so without the reset a second call would return an
  // emptied request.
  pending_.reset();
  return p;
}

// Splits at "|" and keeps empty fields: "summary|c1" opens the cluster c1, and an id of six fields
// opens the object named by its first four. For another shape it just calls show_.
void Alerts::openAlert(const std::string& id) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    size_t bar = id.find('|', from);
    parts.push_back(id.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  if (parts.size() == 2 && parts[0] == "summary") open(parts[1], "", "", "");
  else if (parts.size() == 6) open(parts[0], parts[1], parts[2], parts[3]);
  else if (show_) show_();
}

void Alerts::open(const std::string& cluster, const std::string& kind, const std::string& ns,
                  const std::string& name) {
  OpenRequest req{cluster, kind, ns, name};
  {
    std::lock_guard g(mu_);
    // Stored before show_ runs, so a page that starts only now can ask TakePendingOpen(), while
    // one already open gets the broadcast.
    pending_ = req;
  }
  if (show_) show_();
  if (broadcastOpen) broadcastOpen(OrderedJson(req));
}

// --- state and tray --------------------------------------------------------------------

AlertsSnapshot Alerts::snapshot() {
  AlertsSnapshot s;
  s.targets = clusters_.watchTargets();
  {
    std::lock_guard g(mu_);
    if (clock->now() < pausedUntil_) s.pausedUntil = formatLocalRFC3339(pausedUntil_, false);
    for (const auto& [id, r] : runners_) {
      if (!r->err.empty()) s.errors[id] = r->err;
      if (!r->synced) s.syncing.push_back(id);
      for (const auto& [aid, a] : r->alerts)
        if (!muted_.count(aid)) s.alerts.push_back(a);
    }
  }
  std::sort(s.alerts.begin(), s.alerts.end(), [](const Alert& a, const Alert& b) {
    if (a.severity != b.severity) return a.severity == "critical";
    return a.since > b.since;
  });
  return s;
}

OrderedJson Alerts::State(const CallContext&) { return OrderedJson(snapshot()); }

// Takes mu_ itself, so a caller must have released it. While a timer is set, further changes ride
// along: 50 events within pushDelay make one push.
void Alerts::changed() {
  std::lock_guard g(mu_);
  if (pushTimer_ || stopped_) return;
  pushTimer_ = clock->after(pushDelay, [this] { push(); });
}

void Alerts::push() {
  std::shared_ptr<void> timer;
  {
    std::lock_guard g(mu_);
    // The timer is taken out before the snapshot is built, so a change that arrives meanwhile arms
    // a new push and is not lost.
    timer = std::move(pushTimer_);
    pushes_++;
  }
  AlertsSnapshot s = snapshot();
  if (publish) publish(OrderedJson(s));
  updateTray(s);
}

int64_t Alerts::pushes() const {
  std::lock_guard g(mu_);
  return pushes_;
}

TrayState Alerts::trayFor(const AlertsSnapshot& s) {
  TrayState t;
  t.icon = trayIcon;
  t.title = s.alerts.empty() ? "" : std::to_string(s.alerts.size());
  t.tooltip = s.alerts.empty() ? "Tarnwick: all watched namespaces are healthy"
                               : "Tarnwick: " + std::to_string(s.alerts.size()) + " problems";
  auto item = [](std::string label, std::function<void()> action) {
    TrayMenuItem m;
    m.label = std::move(label);
    m.action = std::move(action);
    return m;
  };
  auto disabled = [&](std::string label) {
    TrayMenuItem m = item(std::move(label), nullptr);
    m.enabled = false;
    return m;
  };
  auto sep = [] {
    TrayMenuItem m;
    m.separator = true;
    return m;
  };
  if (s.alerts.empty())
    t.menu.push_back(disabled(s.syncing.empty() ? "All watched namespaces are healthy" : "Checking watched namespaces…"));
  for (size_t i = 0; i < s.alerts.size(); i++) {
    // With 9 alerts the menu has 8 rows and "1 more…", while title and tooltip still count 9.
    if (i == 8) {
      t.menu.push_back(item(std::to_string(s.alerts.size() - 8) + " more…", [this] {
        if (show_) show_();
      }));
      break;
    }
    const Alert& a = s.alerts[i];
    std::string object = trimCut(a.ns.empty() ? a.name : a.ns + "/" + a.name, 48);
    // The action copies the alert, since s may be gone by the time the row is clicked.
    t.menu.push_back(item((a.severity == "warning" ? "🟠 " : "🔴 ") + object + " — " + a.reason,
                          [this, a] { open(a.cluster, a.kind, a.ns, a.name); }));
  }
  for (const auto& [id, err] : s.errors) t.menu.push_back(disabled("⚠️ " + clusters_.name(id) + ": cannot watch"));
  t.menu.push_back(sep());
  TrayMenuItem watching = item("Watching " + std::to_string(s.targets.size()), nullptr);
  for (const auto& w : s.targets) {
    std::string cluster = w.cluster;
    watching.submenu.push_back(item(clusters_.name(cluster) + " · " + (w.ns.empty() ? "whole cluster" : w.ns),
                                    [this, cluster] { open(cluster, "", "", ""); }));
  }
  t.menu.push_back(std::move(watching));
  if (!s.pausedUntil.empty())
    t.menu.push_back(item("Resume notifications", [this] { Resume(CallContext::background()); }));
  else
    t.menu.push_back(item("Pause notifications for 1 hour", [this] { Pause(CallContext::background(), 60); }));
  t.menu.push_back(sep());
  t.menu.push_back(item("Open Tarnwick", [this] {
    if (show_) show_();
  }));
  TrayMenuItem q = item("", [this] {
    if (quit) quit();
  });
  q.role = "quit";
  t.menu.push_back(std::move(q));
  return t;
}

void Alerts::updateTray(const AlertsSnapshot& s) {
  std::lock_guard g(trayMu_);
  // Without targets there is no icon. tray_ remembers whether one is up, so the removal is not
  // repeated on each push.
  if (s.targets.empty()) {
    if (tray_ && removeTray) removeTray();
    tray_ = false;
    return;
  }
  if (!setTray) return;
  if (auto st = setTray(trayFor(s)); !st) {
    // Tried again on every push; said once per kind of failure.
    if (st.error().text() != trayErr_) logLine("alerts", "tray: " + st.error().text());
    trayErr_ = st.error().text();
    return;
  }
  trayErr_.clear();
  tray_ = true;
}

// --- the page ----------------------------------------------------------------------

Status Alerts::SetWatched(const CallContext&, const std::string& cluster, const std::string& ns, bool on) {
  // On failure the error is returned from here and the runners stay as they are.
  TW_TRY(clusters_.setWatched(cluster, ns, on));
  apply();
  return Ok();
}

Result<std::vector<Change>> Alerts::Changes(const CallContext&, const TimelineQuery& q) {
  return timeline_.Query(q);
}

std::vector<std::string> Alerts::watched() const {
  std::lock_guard g(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, r] : runners_) ids.push_back(id);
  return ids;
}

bool Alerts::synced(const std::string& cluster) const {
  std::lock_guard g(mu_);
  auto it = runners_.find(cluster);
  return it != runners_.end() && it->second->synced;
}

void Alerts::bindTo(Bridge& b) {
  b.declare("Alerts");
  b.bind("Alerts.SetWatched", &Alerts::SetWatched, this);
  b.bind("Alerts.Changes", &Alerts::Changes, this);
  b.bind("Alerts.State", &Alerts::State, this);
  b.bind("Alerts.TakePendingOpen", &Alerts::TakePendingOpen, this);
  b.bind("Alerts.Pause", &Alerts::Pause, this);
  b.bind("Alerts.Resume", &Alerts::Resume, this);
  b.bind("Alerts.Mute", &Alerts::Mute, this);
  b.bind("Alerts.TestNotification", &Alerts::TestNotification, this);
}

}  // namespace tw
