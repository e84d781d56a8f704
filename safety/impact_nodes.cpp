// The scale rules with the node capacity arithmetic, and the cordon, drain and
// restart rules. Amounts are 128-bit, so no sum of requests or capacities overflows.
#include <algorithm>

#include "platform/kube/quantity.h"
#include "safety/impact.h"
#include "safety/internal/json_at.h"

namespace tw::safety {
namespace {

using internal::at;
using internal::intAt;
using internal::strAt;
using kube::isAre;
using kube::plural;

const kube::GVR kNodes{"", "v1", "nodes"};
const kube::GVR kBudgets{"policy", "v1", "poddisruptionbudgets"};

// Hides the int64_t version used by the delete rules, as the amounts here are 128-bit.
std::string n(__int128 v) { return kube::int128Str(v); }


// Converts a Kubernetes amount to an integer in units of 10^exp10. With -3, "3500m" and "3.5" CPU
// both give 3500. With 0, memory comes out in bytes. Missing or unreadable amounts count as 0, so
// a node without allocatable offers no room.
__int128 quantity(const Json& v, int exp10) {
  std::string text;
  if (v.is_string()) text = v.get<std::string>();
  else if (v.is_number_integer()) text = v.dump();
  else return 0;
  auto q = kube::Quantity::parse(text);
  return q ? q->scaledValue(exp10) : 0;
}

// Finished pods stay listed with their node name but no longer hold its CPU and memory. A pending
// pod that has a node does, so it counts.
bool running(const Pod& p) { return p.phase != "Succeeded" && p.phase != "Failed"; }

// spec.minAvailable scaled against d pods; none when it is neither a number nor "N%".
std::optional<int64_t> scaledMinAvailable(const Json& v, int64_t d) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_string()) return std::nullopt;
  std::string s = v.get<std::string>();
  if (s.size() < 2 || s.back() != '%') return std::nullopt;
  s.pop_back();
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  // Refuses a sign without digits, and keeps the number short enough that stoll can't throw for
  // overflow and the product below fits 128 bits.
  if (i == s.size() || s.size() > 12) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  __int128 pct = std::stoll(s);
  __int128 num = pct * d;
  __int128 q = num / 100;
  // 50% of 5 pods is 250 / 100, which is 2 with 50 left, so 3. Division truncates toward zero and
  // leaves no positive remainder for a negative percentage, so -250 / 100 stays -2, already the
  // upper bound.
  if (num % 100 > 0) q += 1;  // rounded up
  return kube::saturate64(q);
}

}  // namespace

// Compares the wanted replicas with the present ones and runs the rules for stopping, shrinking or
// growing. Each change of the count also gets the autoscaler rule.
Status Impact::scale(const std::string& kind, const std::string& ns, const std::string& name,
                     int64_t replicas) {
  TW_ASSIGN(Workload w, workload(kind, ns, name));
  // A kind without replicas has no object here and gives no items. A workload that doesn't exist
  // is an error from the line above.
  if (!w.object) return Ok();
  int64_t c = w.replicas;
  // Replicas are an int32 in Kubernetes, so only the low 32 bits are kept and read as signed: 2^32
  // + 3 becomes 3, and 2^32 - 1 becomes -1.
  int64_t r = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(replicas) & 0xffffffffu));
  int64_t live = static_cast<int64_t>(w.pods.size());
  if (r == c) {
    add("info", "It already has " + n(c) + " replica" + plural(c));
    return Ok();
  }
  if (r == 0) {
    // Reports the live pods, while the shrinking case below reports the difference of the replica
    // counts. The two differ while a rollout or an earlier scaling is under way.
    add("danger", "All " + n(live) + " pod" + plural(live) + " stop");
    TW_TRY(endpointsLost(ns, w.pods));
  } else if (r < c) {
    int64_t gone = c - r;
    add("warning", n(gone) + " pod" + plural(gone) + " " + isAre(gone) + " removed");
    // Services are not checked here, since some pods remain. Budgets are, as a minimum may be
    // above r.
    minAvailable(ns, w.pods, r);
  } else {
    TW_TRY(capacityFor(w.pods, r - c));
  }
  autoscalersOf(kind, ns, name, "will set the replicas back");
  return Ok();
}

// Warns when r is below the minimum a budget asks for. A percentage is taken of d, the workload's
// pods that the budget selects. With 5 pods and "50%" the minimum is 3, so r = 2 warns and r = 3
// does not. Budgets that set maxUnavailable instead have no minAvailable and are skipped.
void Impact::minAvailable(const std::string& ns, const Pods& pods, int64_t r) {
  for (const Json& pdb : optionalList(kBudgets, ns)) {
    int64_t d = podsOfBudget(pdb, pods);
    const Json& min = at(at(pdb, "spec"), "minAvailable");
    if (d == 0 || min.is_null()) continue;
    auto v = scaledMinAvailable(min, d);
    if (!v || r >= *v) continue;
    std::string bn = strAt(at(pdb, "metadata"), "name");
    add("warning", "Disruption budget " + bn + " asks for at least " + n(*v) + " available pods",
        "PodDisruptionBudget", ns, bn);
  }
}

// Takes the first pod as the model for the new ones. With no pod there is no request to multiply,
// so nothing is said. It compares totals over the nodes, unlike drain, which places pod by pod.
Status Impact::capacityFor(const Pods& pods, int64_t added) {
  if (pods.empty() || added <= 0) return Ok();
  auto [cpu, mem] = requestsOf(*pods.front());
  TW_ASSIGN(std::vector<NodeRoom> rooms, freeCapacity(""));
  __int128 freeCpu = 0, freeMem = 0;
  for (const auto& room : rooms) freeCpu += room.cpu, freeMem += room.mem;
  __int128 needCpu = cpu * added, needMem = mem * added;
  std::string a = n(added), nc = kube::cpuStr(needCpu), nm = kube::bytesStr(needMem),
              fc = kube::cpuStr(freeCpu), fm = kube::bytesStr(freeMem);
  // One shortage is enough for the warning: plenty of memory doesn't help when CPU runs out.
  if (freeCpu < needCpu || freeMem < needMem)
    add("warning", a + " more pods ask for " + nc + " CPU and " + nm + " memory; the nodes have " + fc + " CPU and " +
                       fm + " memory free: some may stay pending");
  else
    add("info", a + " more pods fit: they ask for " + nc + " CPU and " + nm + " memory of the " + fc + " CPU and " +
                    fm + " memory free");
  return Ok();
}

// Gives the room left on each ready, schedulable node: allocatable less the requests of its
// unfinished pods. It also fills nodeLabels_ on the way, which the selector check in drain relies
// on.
Result<std::vector<NodeRoom>> Impact::freeCapacity(const std::string& skipNode) {
  TW_ASSIGN(kube::ObjectList nodes, cs_.list(ctx_, kNodes, ""));
  TW_ASSIGN(const std::vector<Pod>* pods, podsIn(""));
  std::map<std::string, std::pair<__int128, __int128>> usage;
  for (const Pod& p : *pods) {
    if (p.nodeName.empty() || !running(p)) continue;
    auto& u = usage[p.nodeName];
    u.first += p.cpu;
    u.second += p.mem;
  }
  std::vector<NodeRoom> rooms;
  for (const auto& o : nodes.items) {
    auto j = o.toJson();
    if (!j) continue;
    // Stored ahead of the checks below, so labels are known even for nodes that are skipped.
    nodeLabels_[o.name()] = o.labels();
    if (o.name() == skipNode) continue;
    if (at(at(*j, "spec"), "unschedulable") == Json(true)) continue;
    bool ready = false;
    const Json& conds = at(at(*j, "status"), "conditions");
    if (conds.is_array())
      for (const auto& c : conds)
        if (strAt(c, "type") == "Ready") {
          // The status can also be "Unknown", when the node has stopped reporting, and that counts
          // as not ready. So does a node with no Ready condition.
          ready = strAt(c, "status") == "True";
          break;
        }
    if (!ready) continue;
    const Json& alloc = at(at(*j, "status"), "allocatable");
    NodeRoom room{o.name(), quantity(at(alloc, "cpu"), -3), quantity(at(alloc, "memory"), 0)};
    // Room is signed and falls below zero when the requests exceed what the node offers.
    if (auto u = usage.find(o.name()); u != usage.end()) room.cpu -= u->second.first, room.mem -= u->second.second;
    rooms.push_back(std::move(room));
  }
  return rooms;
}

// Answers from the labels freeCapacity stored and asks the cluster only for other nodes. Failures
// are not stored, so the next call asks again. Without labels the result is none, which
// fitsSelector takes as a fit.
std::optional<kube::Labels> Impact::nodeLabels(const std::string& node) {
  if (auto it = nodeLabels_.find(node); it != nodeLabels_.end()) return it->second;
  auto o = cs_.get(ctx_, kNodes, "", node);
  if (!o) {
    if (!kube::isNotFound(o.error())) noteUnread(kNodes, o.error());
    return std::nullopt;
  }
  return nodeLabels_[node] = o->labels();
}

// With evict false this is a cordon and ends after counting pods. Otherwise it reports which pods
// go and which are lost, which budgets block the drain, and whether the other nodes have room.
Status Impact::drain(const std::string& node, bool evict) {
  TW_ASSIGN(const std::vector<Pod>* pods, podsIn(""));
  Pods onNode, toEvict;
  int64_t daemons = 0;
  for (const Pod& p : *pods) {
    if (p.nodeName != node || !running(p)) continue;
    onNode.push_back(&p);
    // A mirror pod stands for a static pod that the kubelet runs, so eviction can't move it. It is
    // counted in onNode and nowhere else.
    if (p.mirror) continue;
    // Daemon set pods are bound to their node and would be made again on it, so a drain leaves
    // them.
    if (p.controllerKind && *p.controllerKind == "DaemonSet") daemons++;
    else toEvict.push_back(&p);
  }
  int64_t l = static_cast<int64_t>(onNode.size());
  if (!evict) {
    add("info", "Its " + n(l) + " pod" + plural(l) + " keep running; no new pods are scheduled on it");
    return Ok();
  }
  int64_t k = static_cast<int64_t>(toEvict.size());
  add("info", n(k) + " pod" + plural(k) + " " + isAre(k) + " evicted, and their controllers start them on other nodes");
  if (daemons >= 1) add("info", n(daemons) + " daemon set pod" + plural(daemons) + " stay");
  for (const Pod* p : toEvict)
    if (!p->controllerKind)
      add("danger", "Pod " + p->ns + "/" + p->name + " has no controller: evicting it deletes it for good", "Pod", p->ns,
          p->name);
  localData(toEvict);
  std::map<std::string, Pods> byNamespace;
  // A budget covers its own namespace, so the pods are split up and each namespace's budgets are
  // listed once.
  for (const Pod* p : toEvict) byNamespace[p->ns].push_back(p);
  for (const auto& [ns, nsPods] : byNamespace)
    for (const Json& pdb : optionalList(kBudgets, ns)) {
      int64_t count = podsOfBudget(pdb, nsPods);
      int64_t allowed = 0;
      const Json& a = at(at(pdb, "status"), "disruptionsAllowed");
      if (a.is_number_integer()) allowed = a.get<int64_t>();
      // With 2 pods here, a budget allowing 1 stops the drain and one allowing 2 lets both go. A
      // budget that selects none of them has count 0 and passes.
      if (allowed >= count) continue;
      std::string bn = strAt(at(pdb, "metadata"), "name");
      add("danger",
          "Disruption budget " + ns + "/" + bn + " allows " + n(allowed) + " disruption" + plural(allowed) + ", and " +
              n(count) + " of its pods are here: the drain will stop at them",
          "PodDisruptionBudget", ns, bn);
    }
  // Leaves out the drained node, whose own room is of no use to the evicted pods.
  TW_ASSIGN(std::vector<NodeRoom> rooms, freeCapacity(node));
  if (rooms.empty()) {
    if (k >= 1) add("danger", "No other node is ready and schedulable: the evicted pods stay pending");
    return Ok();
  }
  Pods order = toEvict;
  // Places the pods that ask for the most CPU first, as small ones fit more easily into what is
  // left. It works on a copy.
  std::stable_sort(order.begin(), order.end(), [](const Pod* a, const Pod* b) { return a->cpu > b->cpu; });
  std::vector<std::string> unplaced;
  for (const Pod* p : order) {
    bool placed = false;
    for (auto& room : rooms) {
      if (room.cpu < p->cpu || room.mem < p->mem) continue;
      // A pod without a selector skips the label lookup.
      if (!fitsSelector(*p, p->nodeSelector.empty() ? std::nullopt : nodeLabels(room.name))) continue;
      // Taken off at once, so the next pod sees what is left. Without this, several pods could
      // claim the same room.
      room.cpu -= p->cpu;
      room.mem -= p->mem;
      placed = true;
      break;
    }
    if (!placed) unplaced.push_back(p->ns + "/" + p->name);
  }
  if (!unplaced.empty()) {
    int64_t u = static_cast<int64_t>(unplaced.size());
    std::string list;
    for (size_t i = 0; i < unplaced.size() && i < 5; ++i) list += (i ? ", " : "") + unplaced[i];
    // Five names are listed, so 7 unplaced pods end in "+2 more".
    if (unplaced.size() > 5) list += ", +" + n(u - 5) + " more";
    add("danger", n(u) + " pod" + plural(u) + " may not fit on the other nodes and stay pending: " + list);
  } else if (k >= 1) {
    int64_t m = static_cast<int64_t>(rooms.size());
    add("info", "The other " + n(m) + " node" + plural(m) + " have room for them, by their requests");
  }
  return Ok();
}

// Describes the downtime to expect. Deployments and stateful sets are read for their settings, so
// a missing one is an error. A daemon set gets its item unread.
Status Impact::restart(const std::string& kind, const std::string& ns, const std::string& name) {
  if (kind == "Deployment") {
    TW_ASSIGN(kube::KubeObject d, cs_.get(ctx_, {"apps", "v1", "deployments"}, ns, name));
    // A deployment that names no strategy uses RollingUpdate, the Kubernetes default, so it takes
    // the other branch.
    if (d.string({"spec", "strategy", "type"}).value_or("") == "Recreate")
      add("danger", "Its strategy is Recreate: all pods stop before new ones start, so it is down for a while");
    else
      add("info", "Pods are replaced a few at a time; the old ones stop once new ones are ready");
  } else if (kind == "StatefulSet") {
    TW_ASSIGN(kube::KubeObject s, cs_.get(ctx_, {"apps", "v1", "statefulsets"}, ns, name));
    // Missing replicas mean 1 in Kubernetes. With a single pod there is no other to serve while it
    // restarts.
    if (s.integer({"spec", "replicas"}).value_or(1) == 1)
      add("warning", "It has a single replica: it is down while its pod restarts");
    else
      add("info", "Pods restart one at a time, from the last one");
  } else if (kind == "DaemonSet") {
    add("info", "The pod of each node restarts in turn");
  }
  return Ok();
}

}  // namespace tw::safety
