// Approvals: every change an agent asks for waits here for the user's decision.
#include <algorithm>
#include <cctype>

#include "agents/agents.h"
#include "platform/base/encoding.h"
#include "platform/base/log.h"

namespace tw {

namespace {

constexpr auto kWait = std::chrono::minutes(5);
constexpr const char* kWhite = " \t\r\n\v\f";

// How a waiting request ended.
enum How { kWaiting = 0, kApproved, kRejected, kExpired, kCancelled };

std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(kWhite);
  // A text of nothing but white space ends here as empty; without this the substr below would
  // start at npos and throw.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kWhite);
  return std::string(s.substr(b, e - b + 1));
}

std::string cutWithEllipsis(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  // max limits the bytes kept from s, and the ellipsis comes on top, so a cut result may be longer
  // than max.
  return std::string(cutUTF8(s, max)) + "…";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

toolResult failed(std::string text, std::string outcome = "") {
  return toolResult{.text = "", .outcome = std::move(outcome), .error = Error(std::move(text))};
}

// The write's field manager names the client; control characters would corrupt the
// managed-fields record, so they become blanks.
std::string managerFor(const std::string& client) {
  // Trimming comes before the blanking loop, so a line feed at either end disappears instead of
  // becoming a blank inside the brackets.
  std::string name = trimmed(client);
  for (auto& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return "tarnwick-agent (" + cutWithEllipsis(name, 40) + ")";
}

}  // namespace

// Owned jointly by pending_ and the waiting call: settle can erase the map entry and the waiter
// still reads `how` from its own pointer.
struct Agents::Waiting {
  ApprovalRequest req;
  int how = kWaiting;  // guarded by Agents::mu_
  uint64_t seq = 0;     // orders requests made within one clock tick
};

void to_json(OrderedJson& j, const ApprovalRequest& r) {
  j = OrderedJson::object();
  j["id"] = r.id;
  j["client"] = r.client;
  j["cluster"] = r.cluster;
  j["clusterName"] = r.clusterName;
  j["production"] = r.production;
  j["action"] = r.action;
  j["kind"] = r.kind;
  j["namespace"] = r.ns;
  j["name"] = r.name;
  j["summary"] = r.summary;
  if (!r.reason.empty()) j["reason"] = r.reason;
  if (!r.diffs.empty()) j["diffs"] = r.diffs;
  if (!r.impact.empty()) j["impact"] = r.impact;
  j["created"] = formatRFC3339(r.created);
  j["expires"] = formatRFC3339(r.expires);
}

// Works in three stages on the caller's thread: describe and check the change, park it in pending_
// and block until something settles it, then carry it out if approved. Failures in the first stage
// return before a request exists, so the user is never asked about them and the outcome stays
// empty.
toolResult Agents::proposeChange(const CallContext& ctx, const std::string& client, const std::string& tool,
                                 const toolArgs& args) {
  ApprovalRequest r;
  // The ID stands in for the display name when the list can't be read or doesn't hold this
  // cluster.
  r.clusterName = args.cluster;
  if (auto l = clusters_.List(CallContext::background())) {
    for (const auto& c : l->clusters)
      if (c.id == args.cluster) {
        r.clusterName = c.name;
        r.production = c.production;
      }
  }
  r.id = randomHex(8);
  r.client = client;
  r.cluster = args.cluster;
  r.kind = canonicalKind(args.kind);
  r.ns = args.ns;
  r.name = args.name;
  r.reason = cutWithEllipsis(trimmed(args.reason), 600);
  r.created = clock_.now();
  r.expires = r.created + kWait;

  resolvedKind rk;
  // A manifest names its own kinds, so only the other tools need their kind resolved to a
  // resource; rk stays empty for apply_manifest.
  if (tool != "apply_manifest") {
    auto res = resolve(ctx, args.cluster, args.kind);
    if (!res) return toolResult{.text = "", .outcome = "", .error = res.error()};
    rk = *res;
    // Must come before target is built: a node n1 sent with namespace "shop" then reads "n1", not
    // "shop/n1".
    if (!rk.namespaced) r.ns.clear();
  }
  const std::string target = r.ns.empty() ? r.name : r.ns + "/" + r.name;
  auto impactOf = [&](const std::string& action, int64_t replicas) {
    ImpactRequest ir{.action = action, .kind = r.kind, .ns = r.ns, .name = r.name, .replicas = replicas};
    // A failed impact lookup is not an error here: the request goes to the user with an empty
    // impact list.
    if (auto found = kube_.Impact(ctx, args.cluster, ir)) r.impact = std::move(*found);
  };
  if (tool == "scale") {
    // Zero is a valid count; a missing or negative one is refused. The later dereferences of
    // args.replicas rely on this check.
    if (!args.replicas || *args.replicas < 0) return failed("replicas must be 0 or more");
    r.action = "scale";
    r.summary = "Scale " + r.kind + " " + target + " to " + std::to_string(*args.replicas) + " replicas";
    impactOf("scale", *args.replicas);
  } else if (tool == "restart") {
    r.action = "restart";
    r.summary = "Restart " + r.kind + " " + target;
    impactOf("restart", 0);
  } else if (tool == "delete_resource") {
    r.action = "delete";
    r.summary = "Delete " + r.kind + " " + target;
    impactOf("delete", 0);
  } else if (tool == "apply_manifest") {
    r.action = "apply";
    auto plan = kube_.PlanApply(ctx, args.cluster, args.manifest, args.ns);
    if (!plan) return toolResult{.text = "", .outcome = "", .error = plan.error()};
    r.diffs = std::move(*plan);
    bool changes = false;
    std::string lines;
    for (size_t i = 0; i < r.diffs.size(); i++) {
      const auto& d = r.diffs[i];
      if (d.action != "unchanged") changes = true;
      // Skips only the wording, not the loop, because a change in the fifth or a later object must
      // still set `changes`. Six creates give four named objects and "+2 more".
      if (i >= 4) continue;
      if (!lines.empty()) lines += ", ";
      lines += d.action + " " + lower(d.kind) + " " + d.name;
    }
    if (r.diffs.size() > 4) lines += ", +" + std::to_string(r.diffs.size() - 4) + " more";
    r.summary = "Apply: " + lines;
    // With a single object the plan's kind, namespace and name replace those from the arguments,
    // which a manifest call may leave empty.
    if (r.diffs.size() == 1) {
      r.kind = r.diffs[0].kind;
      r.ns = r.diffs[0].ns;
      r.name = r.diffs[0].name;
    }
    if (!changes)
      return toolResult{.text = "Nothing to apply: the objects already match the manifest.", .outcome = "ok",
                        .error = std::nullopt};
  } else {
    return failed("unknown tool: " + tool);
  }

  auto w = std::make_shared<Waiting>();
  w->req = r;
  {
    std::lock_guard g(mu_);
    w->seq = ++pendingSeq_;
    // The entry has to be in the map before the timer and the cancel hook are set; one that fired
    // earlier would find nothing to settle, and the wait below would miss it.
    pending_[r.id] = w;
  }
  // Whichever of the decision, the timer and the caller leaving takes the request out
  // of pending_ first decides it; the others find it gone.
  const std::string id = r.id;
  auto timer = clock_.after(kWait, [this, id] {
    if (settle(id, kExpired) && publish) publish();
  });
  // Only settles; the broadcast for a cancelled request follows on the waiting thread, in the
  // switch below.
  auto onGone = ctx.onCancel([this, id] { settle(id, kCancelled); });
  if (publish) publish();
  notify(r);
  int how;
  {
    std::unique_lock lk(mu_);
    // All waiting calls share decided_, so each wakes on every decision and checks its own `how`.
    // The predicate also covers an answer given while publish or notify was still running, when
    // nobody was waiting yet.
    decided_.wait(lk, [&] { return w->how != kWaiting; });
    how = w->how;
  }
  timer.reset();
  onGone.reset();
  switch (how) {
    case kCancelled:
      // Decide and the timer broadcast for themselves, but the cancel hook does not, so the list
      // is refreshed here.
      if (publish) publish();
      return failed("the request was cancelled", "expired");
    case kExpired:
      return failed("the user did not answer within 5 minutes; ask them, or try again later", "expired");
    case kRejected:
      return failed("the user rejected this change. Ask them what they want instead", "rejected");
    default:
      break;
  }

  CallContext wctx = ctx.withFieldManager(managerFor(client));
  // The outcome records the user's decision, not the write's success: a failed write still returns
  // "approved", together with its error.
  toolResult out{.text = "", .outcome = "approved", .error = std::nullopt};
  Status st = Ok();
  if (tool == "scale") {
    st = kube_.Scale(wctx, args.cluster, rk.gvr(), r.ns, r.name, *args.replicas);
    out.text = "Approved: " + r.kind + " " + target + " scaled to " + std::to_string(*args.replicas) + ".";
  } else if (tool == "restart") {
    st = kube_.Restart(wctx, args.cluster, rk.gvr(), r.ns, r.name);
    out.text = "Approved: " + r.kind + " " + target + " is restarting.";
  } else if (tool == "delete_resource") {
    st = kube_.Delete(wctx, args.cluster, rk.gvr(), r.ns, r.name, false);
    out.text = "Approved: " + r.kind + " " + target + " deleted.";
  } else {
    auto lines = kube_.Apply(wctx, args.cluster, args.manifest, args.ns);
    if (!lines) {
      st = lines.error();
    } else {
      out.text = "Approved and applied:";
      for (const auto& l : *lines) out.text += "\n" + l;
    }
  }
  if (!st) out.error = st.error();
  return out;
}

// Exactly one caller gets true for an ID, since finding and erasing happen under one lock. `how`
// is set under that same lock, so the waiter can't check it in between and miss the wake-up.
bool Agents::settle(const std::string& id, int how) {
  std::lock_guard g(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  it->second->how = how;
  pending_.erase(it);
  decided_.notify_all();
  return true;
}

std::vector<ApprovalRequest> Agents::pending() const {
  std::vector<std::shared_ptr<Waiting>> ws;
  {
    std::lock_guard g(mu_);
    // Copying only the pointers keeps the lock short. The requests can be read after it is
    // released because req is not changed once its entry is in pending_.
    for (const auto& [id, w] : pending_) ws.push_back(w);
  }
  // The map is ordered by random ID, so age must be restored here; requests with an equal creation
  // time fall back to seq.
  std::sort(ws.begin(), ws.end(), [](const auto& a, const auto& b) {
    return a->req.created != b->req.created ? a->req.created < b->req.created : a->seq < b->seq;
  });
  std::vector<ApprovalRequest> out;
  for (const auto& w : ws) out.push_back(w->req);
  return out;
}

Result<std::vector<ApprovalRequest>> Agents::Pending(const CallContext&) { return pending(); }

OrderedJson Agents::pendingJson() const { return OrderedJson(pending()); }

Status Agents::Decide(const CallContext&, std::string id, bool approve) {
  // Fails when the timer, a cancellation or an earlier decision came first; the list is then not
  // broadcast again from here.
  if (!settle(id, approve ? kApproved : kRejected))
    return Err("this request is no longer waiting: it was answered or expired");
  if (publish) publish();
  return Ok();
}

void Agents::drop(const std::string& id) {
  settle(id, kCancelled);
  if (publish) publish();
}

void Agents::notify(const ApprovalRequest& r) {
  if (show_) show_();
  // The assistant's requests stop here, after the window is shown but before a system notification
  // is raised.
  if (r.client == kAssistantClient) return;
  if (!showNotification) return;
  Notification n;
  n.id = "agent|" + r.id;
  n.title = r.client + " asks to " + r.action;
  n.body = r.summary + " · " + r.clusterName;
  showNotification(n);
}

}  // namespace tw
