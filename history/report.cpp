#include "history/report.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <optional>
#include <set>

#include "core/kube.h"
#include "history/detect.h"
#include "history/redact.h"
#include "platform/base/encoding.h"

namespace tw {

namespace {

constexpr std::string_view kRedactedMark = "[redacted]";

const kube::GVR kPods{"", "v1", "pods"};
const kube::GVR kNodes{"", "v1", "nodes"};
const kube::GVR kEvents{"", "v1", "events"};
constexpr int64_t kLogLines = 80;
constexpr size_t kLogBytes = 256 * 1024;
constexpr size_t kEventRows = 25;

const Json& child(const Json& j, const char* key) {
  static const Json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}
std::string str(const Json& j, const char* key) {
  const Json& v = child(j, key);
  return v.is_string() ? v.get<std::string>() : "";
}
int64_t num(const Json& j, const char* key) {
  const Json& v = child(j, key);
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}
const Json& list(const Json& j, const char* key) {
  static const Json empty = Json::array();
  const Json& v = child(j, key);
  return v.is_array() ? v : empty;
}

std::string trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(a, b - a + 1));
}
// Trimmed and cut to max bytes with "…" when longer.
std::string clip(std::string_view s, size_t max) {
  std::string t = trim(s);
  if (t.size() <= max) return t;
  return std::string(cutUTF8(t, max)) + "…";
}

std::string conditionStatus(const Json& status, const std::string& type) {
  for (const Json& c : list(status, "conditions"))
    if (str(c, "type") == type) return str(c, "status");
  return "";
}
bool healthy(const Json& pod) {
  const Json& st = child(pod, "status");
  return conditionStatus(st, "Ready") == "True" && str(st, "phase") == "Running";
}

std::string localTime(SysTime t, const char* fmt) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

std::optional<SysTime> timeAt(const Json& j, const char* key) {
  std::string s = str(j, key);
  if (s.empty()) return std::nullopt;
  auto t = parseRFC3339(s);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

RedactedText redactLogs(std::string_view text) {
  Redactor r;
  RedactedText out{r.apply(text), 0};
  out.count = r.count();
  return out;
}

std::string mdCell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == '|') out += "\\|";
    else if (ch == '\n') out += ' ';
    else out += ch;
  }
  return out;
}

std::vector<std::string> workloadConditions(const kube::KubeObject& object) {
  static const std::set<std::string> kinds = {"Deployment", "StatefulSet", "DaemonSet", "ReplicaSet", "Job"};
  std::vector<std::string> out;
  if (!kinds.count(object.kind())) return out;
  auto conds = object.field({"status", "conditions"});
  if (!conds || !conds->is_array()) return out;
  for (const Json& c : *conds)
    out.push_back(trim(str(c, "type") + "=" + str(c, "status") + " " + str(c, "reason") + " " + str(c, "message")));
  return out;
}

std::string shortDuration(std::chrono::nanoseconds d) {
  auto s = std::chrono::round<std::chrono::seconds>(d);
  return formatDuration(s);
}

std::string reportFileName(std::string_view kind, std::string_view name, SysTime now) {
  auto clean = [](std::string_view s, bool lower) {
    std::string out;
    for (unsigned char ch : s) {
      if (ch < 0x20 || ch == 0x7f || ch == '/' || ch == '\\') out += '_';
      else out += static_cast<char>(lower ? std::tolower(ch) : ch);
    }
    return out;
  };
  std::string n = clean(name, false);
  if (n.empty() || n == "." || n == "..") n = "object";
  std::string stamp = formatRFC3339(now).substr(0, 16);  // "2026-12-15T20:04"
  std::erase_if(stamp, [](char ch) { return ch == 'T' || ch == ':'; });
  return clean(kind, true) + "-" + n + "-" + stamp + ".md";
}

// ---- writing ------------------------------------------------------------------------

void reporter::line(std::string_view text) {
  b_.append(text);
  b_ += '\n';
}

void reporter::h2(std::string_view title) { line("\n## " + std::string(title) + "\n"); }

std::string reporter::ago(SysTime t) const { return shortDuration(now_ - t); }

void reporter::header(const std::string& cluster, const std::string& version, const std::string& kind,
                      const std::string& ns, const std::string& name) {
  line("# " + kind + " " + ns + "/" + name);
  line("");
  line("- **Cluster:** " + cluster + " (Kubernetes " + (version.empty() ? "unknown" : version) + ")");
  line("- **Time:** " + localRFC3339(now_));
}

Status reporter::object(const std::string& kind, const std::string& ns, const std::string& name) {
  if (kind == "Pod") {
    TW_ASSIGN(kube::KubeObject p, c_.cs->get(ctx_, kPods, ns, name));
    pod(p, true);
    events(ns, p.uid(), p.name());
    return Ok();
  }
  if (!analyses_ || !analyses_->workload) return Err("reports cover pods, not " + kind);
  TW_ASSIGN(ReportWorkload w, analyses_->workload(ctx_, *c_.cs, kind, ns, name));
  if (!w.object) return Err("reports cover pods and workloads, not " + kind);
  std::vector<std::pair<kube::KubeObject, bool>> pods;  // object, healthy
  int ready = 0;
  for (const auto& o : w.pods) {
    auto j = o.toJson();
    bool ok = j && healthy(*j);
    ready += ok;
    pods.emplace_back(o, ok);
  }
  line("- **Pods:** " + std::to_string(ready) + " ready of " + std::to_string(pods.size()) + " (" +
       std::to_string(w.replicas) + " wanted)");
  kube::KubeObject obj = w.object->withKind(kind, "");
  auto conds = workloadConditions(obj);
  if (!conds.empty()) {
    line("- **Conditions:**");
    for (const auto& c : conds) line("  - " + trim(c));
  }
  events(ns, obj.uid(), obj.name());
  std::stable_sort(pods.begin(), pods.end(), [](const auto& x, const auto& y) { return !x.second && y.second; });
  for (size_t i = 0; i < pods.size() && i < 3; i++) pod(pods[i].first, i == 0 || !pods[i].second);
  if (pods.size() > 3) line("\n_" + std::to_string(pods.size() - 3) + " more pods are left out._");
  return Ok();
}

void reporter::pod(const kube::KubeObject& p, bool withLogs) {
  auto parsed = p.toJson();
  const Json j = parsed ? std::move(*parsed) : Json::object();
  const Json& meta = child(j, "metadata");
  const Json& spec = child(j, "spec");
  const Json& st = child(j, "status");
  std::string podName = p.name();
  std::string ns = p.namespace_().empty() ? str(meta, "namespace") : p.namespace_();
  h2("Pod " + podName);
  line("- **Phase:** " + str(st, "phase") + (conditionStatus(st, "Ready") == "True" ? ", ready" : ", not ready"));
  std::string nodeName = str(spec, "nodeName");
  line("- **Node:** " + (nodeName.empty() ? std::string("not scheduled") : nodeName));
  for (const Json& o : list(meta, "ownerReferences"))
    if (child(o, "controller").is_boolean() && child(o, "controller").get<bool>()) {
      line("- **Owner:** " + str(o, "kind") + " " + str(o, "name"));
      break;
    }
  if (std::string m = str(st, "message"); !m.empty()) line("- **Message:** " + m);
  for (const Json& c : list(st, "conditions"))
    if (str(c, "status") != "True" && !str(c, "message").empty())
      line("- **" + str(c, "type") + ":** " + str(c, "message") + " (" + str(c, "reason") + ")");

  std::map<std::string, const Json*> statuses;
  for (const char* key : {"initContainerStatuses", "containerStatuses"})
    for (const Json& s : list(st, key)) statuses.emplace(str(s, "name"), &s);
  line("");
  line("| Container | Image | State | Restarts | Last exit |");
  line("|---|---|---|---|---|");
  for (const char* key : {"initContainers", "containers"})
    for (const Json& c : list(spec, key)) {
      std::string name = str(c, "name");
      auto it = statuses.find(name);
      const Json* s = it == statuses.end() ? nullptr : it->second;
      std::string state = "not started", last = "—";
      int64_t restarts = 0;
      if (s) {
        restarts = num(*s, "restartCount");
        const Json& sv = child(*s, "state");
        if (child(sv, "running").is_object()) {
          state = "running";
        } else if (const Json& w = child(sv, "waiting"); w.is_object()) {
          state = "waiting: " + str(w, "reason");
          if (std::string m = str(w, "message"); !m.empty()) state += " — " + clip(m, 120);
        } else if (const Json& t = child(sv, "terminated"); t.is_object()) {
          state = "terminated: " + str(t, "reason") + " (" + std::to_string(num(t, "exitCode")) + ")";
        }
        if (const Json& lt = child(child(*s, "lastState"), "terminated"); lt.is_object()) {
          std::string reason = str(lt, "reason");
          auto fin = timeAt(lt, "finishedAt");
          last = (reason.empty() ? "Error" : reason) + ", exit " + std::to_string(num(lt, "exitCode")) + ", " +
                 ago(fin.value_or(now_)) + " ago";
        }
      }
      line("| " + mdCell(name) + " | `" + mdCell(str(c, "image")) + "` | " + mdCell(state) + " | " +
           std::to_string(restarts) + " | " + mdCell(last) + " |");
    }
  for (const Json& c : list(spec, "containers")) {
    std::string r = resourcesLine(child(c, "resources"));
    if (r != "none") line("\n`" + str(c, "name") + "` resources: " + r);
  }
  node(nodeName);
  if (!withLogs || nodeName.empty()) return;
  for (const Json& c : list(spec, "containers")) {
    std::string name = str(c, "name");
    logs(ns, podName, name, false);
    auto it = statuses.find(name);
    if (it != statuses.end() && num(*it->second, "restartCount") > 0) logs(ns, podName, name, true);
  }
}

void reporter::node(const std::string& name) {
  if (name.empty()) return;
  auto n = c_.cs->get(ctx_, kNodes, "", name);
  if (!n) return;
  auto j = n->toJson();
  if (!j) return;
  std::string state;
  for (const Json& c : list(child(*j, "status"), "conditions")) {
    bool isTrue = str(c, "status") == "True";
    if (isTrue != (str(c, "type") == "Ready"))
      state += (state.empty() ? "" : ", ") + str(c, "type") + "=" + str(c, "status");
  }
  if (state.empty()) state = "healthy";
  const Json& unsched = child(child(*j, "spec"), "unschedulable");
  if (unsched.is_boolean() && unsched.get<bool>()) state += ", cordoned";
  line("\nNode `" + name + "`: " + state);
}

void reporter::logs(const std::string& ns, const std::string& pod, const std::string& container, bool previous) {
  kube::LogOptions o;
  o.container = container;
  o.tailLines = kLogLines;
  o.timestamps = true;
  o.previous = previous;
  auto s = openLogs(ctx_, c_, ns, pod, o);
  line("\n**" + (previous ? "Logs of " + container + " before its last restart"
                          : "Logs of " + container + ", last " + std::to_string(kLogLines) + " lines") +
       "**\n");
  if (!s) {
    line("_Unavailable: " + friendlyError(s.error()) + "_");
    return;
  }
  std::string text;
  while (text.size() < kLogBytes) {
    auto chunk = (*s)->next(ctx_);
    if (!chunk) break;
    text.append(*chunk, 0, std::min(chunk->size(), kLogBytes - text.size()));
  }
  (*s)->stop();
  auto r = redactLogs(text);
  if (c_.isSnapshot()) {
    // The file's logs were redacted when it was taken: what they hide is counted from
    // its marks, so the count is the live cluster's, not what a second pass finds.
    r.count = 0;
    for (size_t at = r.text.find(kRedactedMark); at != std::string::npos; at = r.text.find(kRedactedMark, at + 1))
      r.count++;
  }
  redacted_ += r.count;
  while (!r.text.empty() && r.text.back() == '\n') r.text.pop_back();
  if (r.text.empty()) line("_No lines._");
  else line("```\n" + r.text + "\n```");
}

void reporter::events(const std::string& ns, const std::string& uid, const std::string& name) {
  auto evs = c_.cs->list(ctx_, kEvents, ns);
  if (!evs) return;
  std::vector<std::pair<SysTime, Json>> kept;
  for (const auto& e : evs->items) {
    auto j = e.toJson();
    if (!j) continue;
    const Json& inv = child(*j, "involvedObject");
    std::string iname = str(inv, "name");
    // Neither an id nor a name: every event of the namespace.
    bool match = (uid.empty() && name.empty()) || (!uid.empty() && str(inv, "uid") == uid) ||
                 (!name.empty() && (iname == name || (iname.size() > name.size() &&
                                                      iname.compare(0, name.size(), name) == 0 &&
                                                      iname[name.size()] == '-')));
    if (!match) continue;
    auto t = timeAt(*j, "lastTimestamp");
    if (!t) t = timeAt(*j, "eventTime");
    if (!t) t = timeAt(child(*j, "metadata"), "creationTimestamp");
    kept.emplace_back(t.value_or(SysTime{}), std::move(*j));
  }
  if (kept.empty()) return;
  std::sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  h2("Events");
  line("| When | Type | Object | Reason | Message |");
  line("|---|---|---|---|---|");
  for (size_t i = 0; i < kept.size() && i < kEventRows; i++) {
    const Json& e = kept[i].second;
    const Json& inv = child(e, "involvedObject");
    int64_t count = num(e, "count");
    std::string kind = str(inv, "kind");
    std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char ch) { return std::tolower(ch); });
    line("| " + ago(kept[i].first) + " ago" + (count > 1 ? " ×" + std::to_string(count) : "") + " | " +
         mdCell(str(e, "type")) + " | " + mdCell(kind + "/" + str(inv, "name")) + " | " + mdCell(str(e, "reason")) +
         " | " + mdCell(clip(str(e, "message"), 200)) + " |");
  }
}

void reporter::recentChanges(const std::vector<Change>& changes) {
  if (changes.empty()) return;
  h2("Recent changes in the namespace");
  for (const Change& c : changes) {
    std::string summary;
    for (size_t i = 0; i < c.summary.size(); i++) summary += (i ? "; " : "") + c.summary[i];
    line("- " + changeClock(c) + " · " + c.kind + " " + c.name + " " + c.type +
         (c.actor.empty() ? "" : " by " + c.actor) + ": " + summary);
  }
}

void reporter::dependents(const std::string& kind, const std::string& ns, const std::string& name) {
  if (!analyses_ || !analyses_->dependents) return;
  auto found = analyses_->dependents(ctx_, *c_.cs, kind, ns, name);
  if (!found || found->empty()) return;
  h2("What depends on it");
  for (const auto& f : *found) line("- " + f);
}

void reporter::footer() {
  line("\n---\n_Made by Tarnwick on " + localTime(now_, "%a, %d %b %Y %H:%M:%S %Z") +
       ". Secrets in logs are masked; check before sharing._");
}

// ---- Kube.Report --------------------------------------------------------------------

void installReports(Kube& kube, const Timeline* timeline, ReportAnalyses analyses) {
  kube.analyses.report = [&kube, timeline, analyses = std::move(analyses)](
                             const CallContext& ctx, const std::string& id, const std::string& kind,
                             const std::string& ns, const std::string& name) -> Result<Report> {
    TW_ASSIGN(ConnPtr c, kube.connections().conn(id));
    SysTime now = kube.clock().now();
    std::string version = serverVersion(ctx, *c).value_or("");
    std::vector<Change> changes;
    if (timeline) {
      TimelineQuery q;
      q.cluster = id;
      q.namespace_ = ns;
      q.since = formatRFC3339(now - std::chrono::hours(6));
      q.limit = 40;
      if (auto got = timeline->Query(q)) changes = std::move(*got);
    }
    reporter r(ctx, *c, now, &analyses);
    r.header(kube.clusters().name(id), version, kind, ns, name);
    TW_TRY(r.object(kind, ns, name));
    r.recentChanges(changes);
    if (kind != "Pod") r.dependents(kind, ns, name);
    r.footer();
    return Report{kind + " " + ns + "/" + name, r.text(), r.redacted()};
  };
}

}  // namespace tw
