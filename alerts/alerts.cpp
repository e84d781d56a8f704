#include "alerts/alerts.h"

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
const Kind kNodes = {{"", "v1", "nodes"}, "Node"};

bool mentionsForbidden(const std::string& text) { return text.find("forbidden") != std::string::npos; }

}  // namespace

Alerts::~Alerts() { stop(); }

std::vector<std::string> Alerts::sorted(std::vector<std::string> in) {
  std::sort(in.begin(), in.end());
  in.erase(std::unique(in.begin(), in.end()), in.end());
  return in;
}

void Alerts::start() {
  if (onNotificationClick) onNotificationClick([this](std::string id) { clicked(id); });
  apply();
}

void Alerts::apply() {
  std::vector<std::pair<std::string, std::vector<std::string>>> byCluster;
  for (const auto& t : clusters_.watchTargets()) {
    auto it = std::find_if(byCluster.begin(), byCluster.end(), [&](auto& p) { return p.first == t.cluster; });
    if (it == byCluster.end()) byCluster.push_back({t.cluster, {t.ns}});
    else it->second.push_back(t.ns);
  }
  {
    std::lock_guard g(mu_);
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
      running_++;
      spawn("alerts", [this, r] {
        run(r);
        std::lock_guard g2(mu_);
        running_--;
        runningCv_.notify_all();
      });
    }
  }
  changed();
}

void Alerts::stop() {
  std::unique_lock lk(mu_);
  for (auto& [id, r] : runners_) r->ctx.cancel();
  runners_.clear();
  runningCv_.wait(lk, [&] { return running_ == 0; });
}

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

void Alerts::handle(const Runner& r, kube::Informer& informer) {
  informer.onError([this, r](const Error& e) { setError(r, friendlyError(e)); });
  // The alert rules attach here; until then an event of an alert kind only clears the
  // runner's error, as a rules update would.
  auto seen = [this, r] {
    bool had = false;
    {
      std::lock_guard g(mu_);
      if (!current(r)) return;
      had = !r->err.empty();
      r->err.clear();
    }
    if (had) changed();
  };
  informer.onAdd([seen](const kube::KubeObject&) { seen(); });
  informer.onUpdate([seen](const kube::KubeObject&, const kube::KubeObject&) { seen(); });
  informer.onDelete([seen](const kube::DeletedObject&) { seen(); });
}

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
  const CallContext& ctx = r->ctx;
  std::vector<std::string> scopes = r->namespaces;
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
      handle(r, *w.informer);
    } else {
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
  for (auto& w : all) w.informer->start(ctx);

  // Synced once every informer's handlers have seen its whole first list; a
  // recorder-only kind the user may not list counts as synced.
  auto passed = [&](const Watched& w) {
    return w.informer->synced() || (w.forbidden && w.forbidden->load());
  };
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

OrderedJson Alerts::state() {
  OrderedJson targets = OrderedJson::array();
  for (const auto& t : clusters_.watchTargets()) targets.push_back(t);
  OrderedJson errors = OrderedJson::object();
  std::vector<std::string> syncing;
  {
    std::lock_guard g(mu_);
    for (const auto& [id, r] : runners_) {
      if (!r->err.empty()) errors[id] = r->err;
      if (!r->synced) syncing.push_back(id);
    }
  }
  OrderedJson s = OrderedJson::object();
  s["targets"] = std::move(targets);
  s["alerts"] = OrderedJson::array();
  s["pausedUntil"] = "";
  s["errors"] = std::move(errors);
  s["syncing"] = syncing;
  return s;
}

void Alerts::changed() {
  if (publish) publish(state());
}

Status Alerts::SetWatched(const CallContext&, const std::string& cluster, const std::string& ns, bool on) {
  TW_TRY(clusters_.setWatched(cluster, ns, on));
  apply();
  return Ok();
}

Result<std::vector<Change>> Alerts::Changes(const CallContext&, const TimelineQuery& q) {
  return timeline_.Query(q);
}

OrderedJson Alerts::State(const CallContext&) { return state(); }

std::optional<OrderedJson> Alerts::TakePendingOpen(const CallContext&) {
  // Opening alerted objects comes with the notifications.
  return std::nullopt;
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
}

void Alerts::clicked(const std::string&) {
  // Opening the alerted object comes with the alert rules; the window at least shows.
  if (show_) show_();
}

}  // namespace tw
