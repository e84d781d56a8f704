/*
 * Carries out the read tools an agent can call and answers each with text. readTool hands the call
 * to run, which picks a function by the tool's name; that function works through a cluster
 * connection or one of the services behind Agents and returns indented JSON, YAML or plain lines.
 * An empty answer mostly becomes a short sentence, so the agent is told that nothing was found.
 * Failures travel back as Result errors, which readTool places in toolResult. The constants at the
 * top bound how much a call gathers or returns.
 */
#include "agents/internal/read_tools.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "agents/overview.h"
#include "core/connections.h"
#include "core/plan.h"
#include "core/search.h"
#include "core/streams.h"
#include "history/redact.h"
#include "history/report.h"
#include "platform/base/yaml.h"
#include "safety/helm.h"

namespace tw {

namespace {

constexpr size_t kLogBytes = 1u << 20;
// Tested after each runbook is added, so the text can end up longer than this.
constexpr size_t kRunbookBytes = 40000;
constexpr size_t kSearchHits = 300;
// A row limit outside 1 to kMaxRows falls back to the default and is not clamped: 1500 gives 200
// rows.
constexpr int64_t kDefaultRows = 200, kMaxRows = 1000;
// Line counts are clamped instead: 0 gives 200 and 5000 gives 2000.
constexpr int64_t kDefaultLines = 200, kMaxLines = 2000;
constexpr int64_t kDefaultMinutes = 360;
// Keeps "now less the minutes" inside the clock's range (about a century).
constexpr int64_t kMaxMinutes = 100LL * 366 * 24 * 60;
const char* const kNoneShared = "no cluster is shared with agents";
const char* const kLastApplied = "kubectl.kubernetes.io/last-applied-configuration";

std::string pretty(const OrderedJson& j) { return dumpEscaped(j, 2); }

// True for an empty string as well.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

std::string trimmed(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// ---- list_clusters ------------------------------------------------------------------

Result<std::string> listClusters(Agents& a, const toolPolicy& policy) {
  auto shared = a.sharedClusters(policy);
  // Having nothing shared is a normal answer here, whereas search and compare treat it as an
  // error.
  if (shared.empty())
    return std::string("No cluster is shared with agents. The user can share clusters in Tarnwick, under AI agents.");
  OrderedJson rows = OrderedJson::array();
  for (const auto& c : shared) {
    // Only the "mcp" caller gets the access set for each cluster; other callers start from
    // "write". The read-only flag is applied afterwards so that it overrides both.
    std::string access = policy.caller == "mcp" ? a.clusters().agentAccess(c.id) : "write";
    if (c.readOnly) access = "read";
    OrderedJson row = OrderedJson::object();
    row["id"] = c.id;
    row["name"] = c.name;
    row["server"] = c.server;
    row["access"] = access;
    row["production"] = c.production;
    row["readOnly"] = c.readOnly;
    rows.push_back(std::move(row));
  }
  return pretty(rows);
}

// ---- list_resources -----------------------------------------------------------------

int64_t num(const kube::KubeObject& o, const kube::FieldPath& p) { return o.integer(p).value_or(0); }

// Init containers first, then the containers, repeats kept.
std::string templateImages(const kube::KubeObject& o) {
  std::string out;
  for (const char* list : {"initContainers", "containers"}) {
    auto cs = o.field({"spec", "template", "spec", list});
    if (!cs || !cs->is_array()) continue;
    for (const auto& c : *cs) {
      if (!c.is_object()) continue;
      auto it = c.find("image");
      // A container without a string image adds an empty entry, so images a, none and b give "a, ,
      // b".
      out += (out.empty() ? "" : ", ") + (it != c.end() && it->is_string() ? it->get<std::string>() : "");
    }
  }
  return out;
}

// The ready count comes from the status and the total from the spec, so a pod with two containers
// and no statuses yet shows 0/2. Restarts leave out init containers. An empty result, when podOf
// cannot read the object, makes listResources omit the state.
std::string podState(const kube::KubeObject& o) {
  auto pod = podOf(o);
  if (!pod) return "";
  int64_t ready = 0, restarts = 0, containers = 0;
  if (auto st = o.field({"status", "containerStatuses"}); st && st->is_array()) {
    for (const auto& s : *st) {
      if (!s.is_object()) continue;
      if (auto r = s.find("ready"); r != s.end() && r->is_boolean() && r->get<bool>()) ready++;
      if (auto r = s.find("restartCount"); r != s.end() && r->is_number_integer()) restarts += r->get<int64_t>();
    }
  }
  if (auto cs = o.field({"spec", "containers"}); cs && cs->is_array()) containers = static_cast<int64_t>(cs->size());
  return podReason(*pod).first + ", " + std::to_string(ready) + "/" + std::to_string(containers) + " ready, " +
         std::to_string(restarts) + " restarts, node " + (pod->nodeName.empty() ? "none" : pod->nodeName);
}

// An empty result means the state cannot be told, because a field has an unexpected type. Absent
// conditions are different: they give NotReady.
std::string nodeState(const kube::KubeObject& o) {
  auto conds = o.field({"status", "conditions"});
  if (conds && !conds->is_array()) return "";
  auto unsched = o.raw({"spec", "unschedulable"});
  // raw gives the JSON text, so a quoted "true" does not match and leaves the state unknown.
  if (unsched && *unsched != "true" && *unsched != "false" && *unsched != "null") return "";
  bool ready = false;
  if (conds) {
    for (const auto& c : *conds) {
      // The Json default accepts a value of another type, where a string default would throw.
      if (!c.is_object() || c.value("type", Json()) != "Ready") continue;
      ready = c.value("status", Json()) == "True";
      break;
    }
  }
  return std::string(ready ? "Ready" : "NotReady") + (unsched && *unsched == "true" ? ", cordoned" : "");
}

// Counts missing from the object read as 0 through num. Kinds not named here give an empty string,
// and their rows carry no state.
std::string stateOf(const std::string& kind, const kube::KubeObject& o) {
  if (kind == "Pod") return podState(o);
  if (kind == "Node") return nodeState(o);
  if (kind == "DaemonSet")
    return std::to_string(num(o, {"status", "numberReady"})) + "/" +
           std::to_string(num(o, {"status", "desiredNumberScheduled"})) + " ready";
  if (kind == "Deployment" || kind == "ReplicaSet" || kind == "StatefulSet")
    return std::to_string(num(o, {"status", "readyReplicas"})) + "/" + std::to_string(num(o, {"spec", "replicas"})) +
           " ready, " + templateImages(o);
  return "";
}

Result<std::string> listResources(Agents& a, const CallContext& ctx, const toolArgs& args) {
  TW_ASSIGN(resolvedKind rk, a.resolve(ctx, args.cluster, args.kind));
  // A namespace given for a cluster-wide kind is dropped, so it cannot end up in the request.
  const std::string ns = rk.namespaced ? args.ns : "";
  TW_ASSIGN(ConnPtr c, a.kube().connections().conn(args.cluster));
  const size_t limit = static_cast<size_t>(args.limit >= 1 && args.limit <= kMaxRows ? args.limit : kDefaultRows);

  // The whole kind is listed so the count is true, but only the rows shown are read.
  std::mutex mu;
  size_t total = 0;
  // Indexed by place in the list. A slot stays empty when its object could not be parsed, and such
  // rows are skipped later though total still counts them.
  std::vector<std::optional<kube::KubeObject>> shown;
  kube::ListOptions opts;
  opts.labelSelector = args.labelSelector;
  // Objects are parsed before the lock is taken and kept with their index, so batches may finish
  // in any order and the rows still come out in list order.
  opts.onItems = [&](size_t first, const std::vector<std::string_view>& texts) -> Status {
    std::vector<std::pair<size_t, kube::KubeObject>> keep;
    for (size_t i = 0; i < texts.size() && first + i < limit; i++)
      if (auto o = kube::KubeObject::parse(texts[i])) keep.emplace_back(first + i, std::move(*o));
    std::lock_guard lk(mu);
    // The end of the furthest batch seen so far; taking the larger value keeps a late, earlier
    // batch from lowering it.
    total = std::max(total, first + texts.size());
    // Never grows past the limit: with a limit of 200, a batch of 100 starting at 150 makes total
    // 250 but shown 200 slots long.
    if (shown.size() < std::min(total, limit)) shown.resize(std::min(total, limit));
    for (auto& [i, o] : keep) shown[i] = std::move(o);
    return Ok();
  };
  auto list = c->dyn->list(ctx, rk.gvr(), ns, opts);
  if (!list) return Err(friendlyError(list.error()));
  // A client that hands back the items instead of passing them on.
  if (!list->items.empty()) {
    // These items are the whole answer, so they replace the count and rows instead of adding to
    // them.
    total = list->items.size();
    shown.clear();
    for (size_t i = 0; i < total && i < limit; i++) shown.emplace_back(list->items[i]);
  }

  // Items inside a Kubernetes list often carry no kind of their own, and stateOf needs one to
  // choose the right summary.
  const std::string fallbackKind = canonicalKind(args.kind);
  const SysTime now = a.clock().now();
  OrderedJson rows = OrderedJson::array();
  for (const auto& o : shown) {
    if (!o) continue;
    const std::string kind = o->kind().empty() ? fallbackKind : o->kind();
    OrderedJson row = OrderedJson::object();
    row["name"] = o->name();
    if (!o->namespace_().empty()) row["namespace"] = o->namespace_();
    if (std::string st = stateOf(kind, *o); !st.empty()) row["state"] = st;
    SysTime created{};
    if (auto t = o->string({"metadata", "creationTimestamp"}))
      if (auto p = parseRFC3339(*t)) created = *p;
    row["age"] = listAge(now - created);
    rows.push_back(std::move(row));
  }
  std::string out = pretty(rows);
  // Added after the JSON, so the text as a whole is no longer a JSON document when rows were cut.
  if (total > limit) out += "\n(" + std::to_string(limit) + " of " + std::to_string(total) + " shown)";
  return out;
}

// ---- get_resource -------------------------------------------------------------------

Result<std::string> getResource(Agents& a, const CallContext& ctx, const toolArgs& args) {
  TW_ASSIGN(resolvedKind rk, a.resolve(ctx, args.cluster, args.kind));
  const std::string ns = rk.namespaced ? args.ns : "";
  TW_ASSIGN(ConnPtr c, a.kube().connections().conn(args.cluster));
  TW_ASSIGN(kube::KubeObject obj, c->dyn->get(ctx, rk.gvr(), ns, args.name));
  TW_ASSIGN(Json j, obj.toJson());
  // erase throws on a value that is not an object, hence the type check first.
  if (auto md = j.find("metadata"); md != j.end() && md->is_object()) md->erase("managedFields");
  maskSecret(j);
  // kubectl apply keeps the whole Secret, values in the clear, in this annotation.
  if (j.value("kind", Json()) == "Secret") {
    if (auto md = j.find("metadata"); md != j.end() && md->is_object()) {
      if (auto an = md->find("annotations"); an != md->end() && an->is_object()) {
        if (auto la = an->find(kLastApplied); la != an->end()) {
          // The length is taken before the value is overwritten, so the answer still shows that
          // the annotation was there and how long it was. A value that is not a string is measured
          // by its JSON text.
          size_t n = la->is_string() ? la->get_ref<const std::string&>().size() : dump(*la).size();
          *la = "<secret, " + std::to_string(n) + " characters>";
        }
      }
    }
  }
  // Written through text once so invalid UTF-8 is replaced before the YAML writer sees it.
  TW_ASSIGN(Json clean, parseJson(dump(j)));
  return toYaml(clean);
}

// ---- get_logs -----------------------------------------------------------------------

Result<std::string> getLogs(Agents& a, const CallContext& ctx, const toolArgs& args) {
  TW_ASSIGN(ConnPtr c, a.kube().connections().conn(args.cluster));
  const int64_t lines = args.tailLines <= 0 ? kDefaultLines : std::min(args.tailLines, kMaxLines);
  kube::LogOptions opts;
  opts.container = args.container;
  opts.previous = args.previous;
  opts.timestamps = true;
  opts.tailLines = lines;
  // If the pod cannot be read, the container stays empty and openLogs is still tried, so any error
  // the agent sees comes from the log request.
  if (opts.container.empty()) {
    // The pod's first container, as the description promises; a pod with several
    // would otherwise be refused by the server.
    if (auto pod = c->cs->get(ctx, {"", "v1", "pods"}, args.ns, args.pod))
      opts.container = pod->string({"spec", "containers", "0", "name"}).value_or("");
  }
  auto stream = openLogs(ctx, *c, args.ns, args.pod, opts);
  if (!stream) return Err(friendlyError(stream.error()));
  std::string text;
  while (text.size() < kLogBytes) {
    auto chunk = (*stream)->next(ctx);
    // The end of the stream and a failed read both end the loop; unless the call was cancelled,
    // the text read so far is still returned.
    if (!chunk) break;
    // Takes only what still fits: with 1,048,000 bytes held, 576 bytes of the next chunk are added
    // and the loop ends.
    text.append(*chunk, 0, std::min(chunk->size(), kLogBytes - text.size()));
  }
  (*stream)->stop();
  // A call that went away ends with its own error, never with what it read by then.
  if (ctx.cancelled()) return Err(ctx.err().error().text());
  // Redaction runs on the joined text, so a value split between two chunks is seen whole.
  Redactor r;
  std::string out = r.apply(cutUTF8(text, kLogBytes));
  // Checked after redaction, so output of blanks and line breaks alone also gives the sentence.
  if (blank(out)) return std::string("(no lines)");
  return out;
}

// ---- get_events, get_changes, incident_report, helm_releases, get_runbooks ----------

Result<std::string> getEvents(Agents& a, const CallContext& ctx, const toolArgs& args) {
  TW_ASSIGN(ConnPtr c, a.kube().connections().conn(args.cluster));
  reporter rep(ctx, *c, a.clock().now());
  // events adds to the reporter's own text, so text() has to be read after it.
  rep.events(args.ns, "", args.name);
  if (rep.text().empty()) return std::string("No events.");
  return rep.text();
}

Result<std::string> getChanges(Agents& a, const toolArgs& args) {
  // Zero and negative values mean the default of six hours. The upper clamp has to come before the
  // subtraction below, which could otherwise leave the clock's range.
  const int64_t minutes = args.sinceMinutes <= 0 ? kDefaultMinutes : std::min(args.sinceMinutes, kMaxMinutes);
  TimelineQuery q;
  q.cluster = args.cluster;
  q.namespace_ = args.ns;
  q.kind = args.kind;
  q.name = args.name;
  q.since = formatRFC3339(a.clock().now() - std::chrono::minutes(minutes));
  q.limit = 200;
  TW_ASSIGN(auto changes, a.timeline().Query(q));
  if (changes.empty())
    return std::string("No changes recorded. Tarnwick records changes in the namespaces the user watches, while it runs.");
  std::string out;
  for (const auto& ch : changes) {
    std::string summary;
    // Joins the parts with "; " between them, so two parts a and b give "a; b".
    for (size_t i = 0; i < ch.summary.size(); i++) summary += (i ? "; " : "") + ch.summary[i];
    // One line for each change; " by " and the actor appear only when an actor is recorded.
    out += changeTime(ch) + " " + ch.kind + " " + ch.namespace_ + "/" + ch.name + " " + ch.type +
           (ch.actor.empty() ? "" : " by " + ch.actor) + ": " + summary + "\n";
  }
  return out;
}

Result<std::string> incidentReport(Agents& a, const CallContext& ctx, const toolArgs& args) {
  TW_ASSIGN(Report r, a.kube().Report(ctx, args.cluster, canonicalKind(args.kind), args.ns, args.name));
  return r.markdown;
}

Result<std::string> helmReleases(Agents& a, const CallContext& ctx, const toolArgs& args) {
  TW_ASSIGN(ConnPtr c, a.kube().connections().conn(args.cluster));
  return helmSummary(ctx, *c->cs, args.ns, args.name);
}

Result<std::string> getRunbooks(Agents& a, const CallContext& ctx, const toolArgs& args) {
  TW_ASSIGN(auto found, a.runbooks().For(ctx, args.cluster, args.ns, canonicalKind(args.kind), args.name));
  if (found.empty()) return std::string("No runbook covers this. The user can write one in Tarnwick, under Runbooks.");
  std::string out;
  for (const auto& r : found) {
    out += "# Runbook: " + r.title + " (" + r.id + ")\n\n" + trimmed(r.body) + "\n\n";
    // The runbook that crosses the limit is kept whole and those after it are dropped. With bodies
    // of 30,000 and 20,000 bytes both appear, and a third does not.
    if (out.size() > kRunbookBytes) break;
  }
  return out;
}

// ---- search, compare, preview_impact --------------------------------------------------

Result<std::string> search(Agents& a, const CallContext& ctx, const toolArgs& args, const toolPolicy& policy) {
  std::vector<std::string> ids;
  // Only clusters shared under this policy are searched; the query cannot widen the set.
  for (const auto& c : a.sharedClusters(policy)) ids.push_back(c.id);
  if (ids.empty()) return Err(kNoneShared);
  std::vector<SearchHit> hits;
  // Batches come one at a time under the search's own lock.
  TW_TRY(a.kube().search(ctx, args.query, ids, [&](std::vector<SearchHit> batch) {
    for (auto& h : batch) {
      // Leaves only this batch. The search itself runs on, and later batches find the list full
      // and add nothing.
      if (hits.size() >= kSearchHits) break;
      hits.push_back(std::move(h));
    }
  }));
  if (hits.empty()) return std::string("null");
  return pretty(OrderedJson(hits));
}

Result<std::string> compare(Agents& a, const CallContext& ctx, const toolArgs& args, const toolPolicy& policy) {
  std::vector<std::string> ids = args.clusters;
  if (ids.empty())
    for (const auto& c : a.sharedClusters(policy)) ids.push_back(c.id);
  // Each cluster is checked, including those the agent named itself, before the kind is resolved
  // or anything is compared. The first refusal ends the call, with the cluster's id in front of
  // the error.
  for (const auto& id : ids)
    if (auto st = a.access(id, false, policy); !st) return Err(id + ": " + st.error().text());
  if (ids.empty()) return Err(kNoneShared);
  // The kind is resolved on the first cluster only, and the resource found there is used for all
  // of them.
  TW_ASSIGN(resolvedKind rk, a.resolve(ctx, ids.front(), args.kind));
  CompareRequest req{rk.gvr(), args.kind, args.ns, args.name, ids};
  TW_ASSIGN(CompareResult r, a.comparer().Compare(ctx, req));
  // Drops each column's full YAML before writing, so the answer carries only the rest of the
  // comparison.
  for (auto& col : r.columns) col.yaml.clear();
  return pretty(OrderedJson(r));
}

Result<std::string> previewImpact(Agents& a, const CallContext& ctx, const toolArgs& args) {
  ImpactRequest req;
  req.action = args.action;
  req.kind = canonicalKind(args.kind);
  req.ns = args.ns;
  req.name = args.name;
  // An absent replica count is passed on as 0, so the request does not tell the two apart.
  req.replicas = args.replicas.value_or(0);
  TW_ASSIGN(auto items, a.kube().Impact(ctx, args.cluster, req));
  if (items.empty()) return std::string("Nothing else depends on it.");
  return pretty(OrderedJson(items));
}

Result<std::string> run(Agents& a, const CallContext& ctx, const std::string& tool, const toolArgs& args,
                        const toolPolicy& policy) {
  if (tool == "list_clusters") return listClusters(a, policy);
  if (tool == "cluster_overview") {
    TW_ASSIGN(ConnPtr c, a.kube().connections().conn(args.cluster));
    auto o = clusterOverview(ctx, *c->cs, a.clock().now());
    // The overview returns the client's error as it is; the wording for the agent is applied here.
    if (!o) return Err(friendlyError(o.error()));
    return pretty(OrderedJson(*o));
  }
  if (tool == "list_resources") return listResources(a, ctx, args);
  if (tool == "get_resource") return getResource(a, ctx, args);
  if (tool == "get_logs") return getLogs(a, ctx, args);
  if (tool == "get_events") return getEvents(a, ctx, args);
  if (tool == "get_changes") return getChanges(a, args);
  if (tool == "incident_report") return incidentReport(a, ctx, args);
  if (tool == "helm_releases") return helmReleases(a, ctx, args);
  if (tool == "get_runbooks") return getRunbooks(a, ctx, args);
  if (tool == "search") return search(a, ctx, args, policy);
  if (tool == "compare") return compare(a, ctx, args, policy);
  if (tool == "preview_impact") return previewImpact(a, ctx, args);
  // The message names the tool, while the reason is that of errUnknownTool, so code can recognise
  // the case without reading the text.
  return Error("unknown tool: " + tool, errUnknownTool().reason());
}

}  // namespace

// Rounds an age to the nearest minute before formatting: 89 seconds become one minute and 90
// become two. Negative ages, from a creation time ahead of the clock, mirror this, so -90 seconds
// become minus two minutes.
std::string listAge(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const int64_t m = duration_cast<nanoseconds>(minutes(1)).count();
  int64_t n = d.count();
  // Halves away from zero; at the ends of the range the value stays as it is.
  int64_t r = n % m;
  if (r != 0) {
    // The room is checked before adding, since signed overflow is undefined. When rounding up
    // would not fit, the next branch cuts down to the whole minute instead.
    if (n > 0 && r >= m / 2 && n <= INT64_MAX - (m - r)) n += m - r;
    else if (n > 0) n -= r;
    else if (n < 0 && -r >= m / 2 && n >= INT64_MIN + (m + r)) n -= m + r;
    else if (n < 0) n -= r;
  }
  return formatDuration(nanoseconds(n));
}

toolResult readTool(Agents& agents, const CallContext& ctx, const std::string& tool, const toolArgs& args,
                    const toolPolicy& policy) {
  auto r = run(agents, ctx, tool, args, policy);
  // A failed call leaves text empty and sets only error; a successful one sets text and leaves
  // error unset.
  if (!r) return toolResult{.text = "", .outcome = "", .error = r.error()};
  return toolResult{.text = std::move(*r), .outcome = "", .error = std::nullopt};
}

}  // namespace tw
