// The tool dispatcher, the two sharing policies and the kind lookups.
#include <algorithm>
#include <cctype>

#include "agents/agents.h"
#include "agents/internal/read_tools.h"
#include "platform/base/encoding.h"

namespace tw {

namespace {

constexpr const char* kNoCluster = "cluster is required: call list_clusters first";

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char can hold for bytes above 0x7f;
  // hence the unsigned char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

// Strips characters of set from both ends and returns a view into s, so s must outlive the result.
// Text made up wholly of such characters gives an empty view.
std::string_view trim(std::string_view s, const char* set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

constexpr const char* kWhite = " \t\r\n\v\f";

// These read tools need a cluster that passes access(). compare, list_clusters and search are left
// out because dispatch() handles them before it asks here.
bool isClusterReadTool(std::string_view t) {
  static const char* const tools[] = {"cluster_overview", "list_resources", "get_resource",  "get_logs",
                                      "get_events",       "get_changes",    "incident_report", "preview_impact",
                                      "helm_releases",    "get_runbooks"};
  return std::any_of(std::begin(tools), std::end(tools), [&](const char* x) { return t == x; });
}

// The outcome stays empty so that callTool() fills in "error" and adds the reason to the detail.
toolResult failed(Error e) { return toolResult{.text = "", .outcome = "", .error = std::move(e)}; }

// The activity's short description of a call.
std::string callDetail(const toolArgs& a) {
  // Empty fields in the middle keep their separators: kind Pod and name web-0 without a namespace
  // give "Pod  web-0" with two spaces. The pod counts only when there is no name.
  std::string d = a.kind + " " + a.ns + " " + (a.name.empty() ? a.pod : a.name) + " " + a.query;
  return std::string(trim(d, " "));
}

}  // namespace

const Error& errUnknownTool() {
  static const Error e("unknown tool", "UnknownTool");
  return e;
}

// Compares the reason and not the text, because the text carries the tool's name and may have been
// wrapped.
bool isUnknownTool(const Error& e) { return e.reason() == errUnknownTool().reason(); }

// Tries the searchable kinds and their short names first, then the fixed table. Text found in
// neither comes back unchanged, case included, so "Widget" and "deployment.apps" pass through.
std::string canonicalKind(std::string_view text) {
  for (const auto& k : searchKinds()) {
    if (equalFold(text, k.kind)) return k.kind;
    for (const auto& s : k.shortNames)
      if (equalFold(text, s)) return k.kind;
  }
  static const std::pair<const char*, const char*> fixed[] = {
      {"rs", "ReplicaSet"},
      {"replicaset", "ReplicaSet"},
      {"replicasets", "ReplicaSet"},
      {"job", "Job"},
      {"jobs", "Job"},
      {"pvc", "PersistentVolumeClaim"},
      {"persistentvolumeclaim", "PersistentVolumeClaim"},
      {"persistentvolumeclaims", "PersistentVolumeClaim"},
      {"secret", "Secret"},
      {"secrets", "Secret"},
  };
  // The table's keys are lower case, so "PVC" has to be lowered before it can match.
  std::string l = lower(text);
  for (const auto& [from, to] : fixed)
    if (l == from) return to;
  return std::string(text);
}

// ---- policies -----------------------------------------------------------------------

toolPolicy Agents::mcpPolicy() {
  // An opened snapshot is never shared with outside agents, whatever its preference says.
  auto level = [this](const std::string& id) -> AgentAccess {
    {
      // The guard ends with the inner block, so agentAccess() is called without this lock held.
      auto g = clusters_.lock();
      if (clusters_.snapshots(g).count(id)) return "";
    }
    return clusters_.agentAccess(id);
  };
  // The level is looked up at each question and not stored, so a changed preference applies to the
  // next check even with an existing policy. Any non-empty level allows reading; writing needs
  // exactly "write". The lambdas hold this, so a policy must not outlive its Agents.
  return toolPolicy{
      .caller = "mcp",
      .shared = [level](const std::string& id) { return !level(id).empty(); },
      .canWrite = [level](const std::string& id) { return level(id) == "write"; },
      .notSharedText = "this cluster is not shared with agents: the user can share it in Tarnwick, under AI agents",
      .readOnlyText =
          "agents may only read this cluster: the user can allow proposing changes in Tarnwick, under AI agents",
  };
}

// The assistant sees what the user sees: a cluster counts when it is listed and not hidden,
// whatever its sharing preference. A failed listing counts as not listed.
toolPolicy Agents::assistantPolicy() {
  auto listed = [this](const std::string& id) {
    auto l = clusters_.List(CallContext::background());
    if (!l) return false;
    for (const auto& c : l->clusters)
      if (c.id == id) return !c.hidden;
    return false;
  };
  // The same test serves reading and writing, so for a listed cluster the limit on writes is the
  // writable() check in access().
  return toolPolicy{
      .caller = "assistant",
      .shared = listed,
      .canWrite = listed,
      .notSharedText = "there is no such cluster in Tarnwick: call list_clusters for their IDs",
      .readOnlyText = "",
  };
}

// The checks run from general to specific, and the first refusal decides the text: no cluster, not
// shared, no right to write, read-only. A cluster shared for reading and also read-only thus gives
// an outside agent the policy's text, not errReadOnly(). A policy without a predicate refuses.
Status Agents::access(const std::string& cluster, bool write, const toolPolicy& policy) {
  if (cluster.empty()) return Err(kNoCluster);
  if (!policy.shared || !policy.shared(cluster)) return Err(policy.notSharedText);
  if (write) {
    if (!policy.canWrite || !policy.canWrite(cluster)) return Err(policy.readOnlyText);
    // A snapshot is refused with the read-only text too: agents are told one thing.
    if (!clusters_.writable(cluster)) return Err(errReadOnly());
  }
  return Ok();
}

// Drops hidden clusters under both policies, though access() lets an outside agent use a hidden
// one that is shared if it knows the ID. A failed listing gives an empty result, not an error.
std::vector<Cluster> Agents::sharedClusters(const toolPolicy& policy) {
  std::vector<Cluster> out;
  auto l = clusters_.List(CallContext::background());
  if (!l) return out;
  for (auto& c : l->clusters)
    if (!c.hidden && policy.shared && policy.shared(c.id)) out.push_back(std::move(c));
  return out;
}

// Finds the resource for a kind, plural, singular or short name, in any case. The first match in
// list order wins, which decides between groups that serve the same name.
Result<resolvedKind> Agents::resolve(const CallContext& ctx, const std::string& cluster, const std::string& kind) {
  const std::string text = lower(kind);
  auto matches = [&](const APIResource& r) {
    const std::string k = lower(r.kind);
    if (k == text || r.resource == text) return true;
    // The singular is taken as the plural without its final s: "deployments" also answers to
    // "deployment".
    if (!r.resource.empty() && r.resource.back() == 's' && r.resource.substr(0, r.resource.size() - 1) == text)
      return true;
    for (const auto& s : r.shortNames)
      if (equalFold(s, text)) return true;
    // Lets a caller name the group, as in "deployments.apps" or "deployment.apps".
    return r.resource + "." + r.group == text || k + "." + r.group == text;
  };
  // The cached list is tried first; a fresh one is fetched only when nothing matched, so a kind
  // installed since then is still found and known kinds cost no extra request.
  for (bool fresh : {false, true}) {
    TW_ASSIGN(auto list, kube_.resources(ctx, cluster, fresh));
    for (const auto& r : list)
      if (matches(r)) return resolvedKind{r.group, r.version, r.resource, r.namespaced};
  }
  return Err("the cluster serves no kind " + quote(kind));
}

// ---- dispatch -----------------------------------------------------------------------

toolResult Agents::dispatch(const CallContext& ctx, const std::string& client, const std::string& tool,
                            const toolArgs& args, const toolPolicy& policy) {
  // These tools skip access(), so a missing cluster is not refused here; the policy goes along for
  // readTool to apply.
  if (tool == "compare" || tool == "list_clusters" || tool == "search") return readTool(*this, ctx, tool, args, policy);
  const bool write = isWriteTool(tool);
  // Checked before access(), so a wrong tool name is reported as such even with a missing or
  // unshared cluster. The reason is what isUnknownTool() looks for later.
  if (!write && !isClusterReadTool(tool)) return failed(Error("unknown tool: " + tool, errUnknownTool().reason()));
  if (auto st = access(args.cluster, write, policy); !st) return failed(st.error());
  if (!write) return readTool(*this, ctx, tool, args, policy);
  // The hook may be unset. It is tested after access(), so a refused caller hears about the
  // refusal first.
  if (!propose) return failed(Error("approvals are not available"));
  return propose(ctx, client, tool, args);
}

// Entry point for outside agents: it decodes, dispatches under the MCP policy and logs the call.
// Arguments that do not decode return before there is an entry, so they leave no trace in the
// activity.
Result<std::string> Agents::callTool(const CallContext& ctx, const std::string& client, const std::string& tool,
                                     std::string_view rawArgs) {
  auto args = decodeToolArgs(rawArgs);
  if (!args) return wrap("invalid arguments", args.error());
  AgentActivity entry{.time = "", .client = client, .tool = tool, .cluster = "", .detail = "", .outcome = ""};
  if (!args->cluster.empty()) entry.cluster = clusters_.name(args->cluster);
  entry.detail = callDetail(*args);

  toolResult r = dispatch(ctx, client, tool, *args, mcpPolicy());
  // An outcome set by the tool or the approval, such as "approved", is kept; an empty one becomes
  // "ok" or "error".
  entry.outcome = r.outcome;
  if (entry.outcome.empty()) {
    if (r.error) {
      entry.outcome = "error";
      std::string why(trim(r.error->text(), kWhite));
      // The limit is 160 bytes of error text; the ellipsis comes on top.
      if (why.size() > 160) why = std::string(cutUTF8(why, 160)) + "…";
      // Trimming again matters when the call had no detail: " · why" becomes "· why".
      entry.detail = std::string(trim(entry.detail + " · " + why, kWhite));
    } else {
      entry.outcome = "ok";
    }
  }
  if (!(r.error && isUnknownTool(*r.error))) record(std::move(entry));
  if (r.error) return *r.error;
  return std::move(r.text);
}

}  // namespace tw
