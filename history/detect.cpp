/*
 * Turns two states of one Kubernetes object into a history entry with short readable lines. For
 * specs, trackedOf cuts the object down to the form that counts for its kind, specChange compares
 * the fingerprints of both forms, and describeChange words the difference only when they are
 * unequal. Wording specific to the kind comes first, and a list of changed paths is the fallback.
 * podChanges and nodeChanges skip the fingerprints and compare status values directly, and return
 * an empty list when nothing worth noting happened. Secret data enters a form only as digests, so
 * the summary can name keys but not values.
 */
#include "history/detect.h"

#include <algorithm>
#include <set>

#include "platform/base/encoding.h"
#include "platform/base/yaml.h"
#include "platform/kube/quantity.h"

namespace tw {
namespace {

const std::string kArrow = " \xE2\x86\x92 ";  // " → "
// kubectl rollout restart writes a time under this annotation of the pod template, which changes
// the template and so makes the controller replace the pods.
const char* kRestartedAt = "kubectl.kubernetes.io/restartedAt";

// A missing field becomes JSON null, so callers only test the type they need and handle absence
// and a wrong type alike.
Json fieldOr(const kube::KubeObject& o, const kube::FieldPath& path) {
  auto v = o.field(path);
  return v ? std::move(*v) : Json();
}

// Follows object keys only and returns null as soon as a step is missing or is not an object. Each
// step is one whole key, so a key with dots and slashes such as kRestartedAt works. The result
// points into j and must not outlive it.
const Json* at(const Json& j, std::initializer_list<const char*> path) {
  const Json* cur = &j;
  for (const char* k : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// A missing value and one that is not a string both give "".
std::string strAt(const Json& j, std::initializer_list<const char*> path) {
  const Json* v = at(j, path);
  return v && v->is_string() ? v->get<std::string>() : "";
}

int64_t intAt(const Json& j, std::initializer_list<const char*> path, int64_t dflt) {
  const Json* v = at(j, path);
  return v && v->is_number_integer() ? v->get<int64_t>() : dflt;
}

// Values that are not strings are kept as their JSON text, so a change in them can still be seen.
std::map<std::string, std::string> stringMap(const Json* j) {
  std::map<std::string, std::string> out;
  if (!j || !j->is_object()) return out;
  for (auto it = j->begin(); it != j->end(); ++it)
    out[it.key()] = it->is_string() ? it->get<std::string>() : dump(*it);
  return out;
}

// The length counts digest bytes, each giving two hex digits: 6 makes 12 characters, 8 makes 16.
std::string digestHex(std::string_view data, size_t bytes) {
  return hexEncode(sha256(data).substr(0, bytes));
}

// 12 lower-case hex of the SHA-256 of each value's bytes (base64 decoded).
Json secretHashes(const Json* data) {
  Json out = Json::object();
  if (!data || !data->is_object()) return out;
  for (auto it = data->begin(); it != data->end(); ++it) {
    std::string text = it->is_string() ? it->get<std::string>() : dump(*it);
    // Text that is not valid base64 is hashed as it stands, so such a value still gets a digest
    // and a change to it still shows.
    auto bytes = base64Decode(text);
    out[it.key()] = digestHex(bytes ? *bytes : text, 6);
  }
  return out;
}

std::string fmtInt(int64_t v) { return std::to_string(v); }

// The status of the first condition of the given type ("" when none).
std::string conditionStatus(const Json& status, std::string_view type) {
  const Json* conds = at(status, {"conditions"});
  if (!conds || !conds->is_array()) return "";
  for (const auto& c : *conds) {
    if (c.is_object() && c.value("type", "") == type) return c.value("status", "");
  }
  return "";
}

bool oneOf(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// Goes down as long as both sides are objects. Arrays and plain values are compared as a whole, so
// a change inside a list reports the path of the list. It stops once out holds one entry more than
// max; that extra entry tells changedPaths that the list was cut.
void walk(const Json& a, const Json& b, const std::string& path, size_t max, std::vector<std::string>& out) {
  if (out.size() > max) return;
  if (a.is_object() && b.is_object()) {
    // The union of both key sets finds keys that exist on one side only, and its sorted order
    // keeps the output stable.
    std::set<std::string> keys;
    for (auto it = a.begin(); it != a.end(); ++it) keys.insert(it.key());
    for (auto it = b.begin(); it != b.end(); ++it) keys.insert(it.key());
    // Stands in for a key that one side lacks. A missing key and an explicit null therefore count
    // as equal here.
    static const Json null;
    for (const auto& k : keys) {
      if (out.size() > max) return;
      auto ia = a.find(k);
      auto ib = b.find(k);
      walk(ia == a.end() ? null : *ia, ib == b.end() ? null : *ib, path.empty() ? k : path + "." + k,
           max, out);
    }
    return;
  }
  if (a != b) out.push_back(path + " changed");
}

}  // namespace

// Lists waiting reasons that mean trouble. Reasons of a normal start, such as ContainerCreating,
// are absent on purpose of the warning logic: they give neither a line nor a warning in
// podChanges.
bool isBadWaitingReason(std::string_view reason) {
  static const std::set<std::string, std::less<>> bad = {
      "CrashLoopBackOff",           "ImagePullBackOff",      "ErrImagePull",     "InvalidImageName",
      "CreateContainerConfigError", "CreateContainerError", "RunContainerError"};
  return bad.count(reason) > 0;
}

// An owner reference counts only when its controller flag is true; an object may have other owners
// without being managed by them.
bool hasController(const kube::KubeObject& o) {
  Json refs = fieldOr(o, {"metadata", "ownerReferences"});
  if (!refs.is_array()) return false;
  for (const auto& r : refs) {
    if (r.is_object() && r.value("controller", false)) return true;
  }
  return false;
}

// Both API group and kind must match, so a custom resource that is also called Service is not
// taken for the core one, whose group is empty. A kind not named here returns without tracked
// being set, and specChange then ignores it.
Tracked trackedOf(const kube::KubeObject& o) {
  Tracked t;
  t.kind = o.kind();
  const std::string group = o.gvk().group;
  auto is = [&](std::string_view g, std::string_view k) { return group == g && t.kind == k; };
  // keepsYaml is not set for Secrets, so yamlOf gives "" and the stored before and after stay
  // empty. The digests still make a changed value alter the fingerprint.
  if (is("", "Secret")) {
    Json data = fieldOr(o, {"data"});
    t.form = Json{{"data", secretHashes(&data)}, {"type", o.string({"type"}).value_or("")}};
    t.tracked = true;
    return t;
  }
  if (is("", "ConfigMap")) {
    Json data = fieldOr(o, {"data"});
    // Absent data and an empty object give the same form, so going from one to the other is no
    // change.
    if (!data.is_object()) data = Json::object();
    // Binary entries are represented by their key names, which keeps their content out of the
    // stored YAML.
    Json bin = Json::array();
    Json b = fieldOr(o, {"binaryData"});
    if (b.is_object())
      for (auto it = b.begin(); it != b.end(); ++it) bin.push_back(it.key());
    t.form = Json{{"binaryData", bin}, {"data", data}};
    t.keepsYaml = t.tracked = true;
    return t;
  }
  if (is("", "Service")) {
    t.form = fieldOr(o, {"spec"});
    // The cluster address is normally assigned by the server. Blanking it and dropping the list
    // means that two Services differing only in the assigned address have the same fingerprint.
    if (t.form.is_object()) {
      if (t.form.contains("clusterIP")) t.form["clusterIP"] = "";
      t.form.erase("clusterIPs");
    }
    t.keepsYaml = t.tracked = true;
    return t;
  }
  // The whole spec is the form for these kinds. Changes to status or to the object's own metadata
  // leave the fingerprint alone, so frequent status updates cause no entries.
  if (is("apps", "StatefulSet") || is("apps", "DaemonSet") || is("apps", "Deployment") ||
      is("autoscaling", "HorizontalPodAutoscaler") || is("networking.k8s.io", "Ingress") ||
      is("batch", "CronJob")) {
    t.form = fieldOr(o, {"spec"});
    t.keepsYaml = t.tracked = true;
  }
  return t;
}

// Builds keys such as Deployment/shop/web. Kubernetes names cannot contain a slash, so the parts
// cannot run into each other.
std::string objKey(std::string_view kind, const kube::KubeObject& o) {
  std::string k(kind);
  k += '/';
  k += o.namespace_();
  k += '/';
  k += o.name();
  return k;
}

// Equal forms give equal fingerprints; 8 digest bytes make 16 hex digits.
std::string fingerprint(const Tracked& t) { return digestHex(dump(t.form), 8); }

std::string yamlOf(const Tracked& t) { return t.keepsYaml ? toYaml(t.form) : ""; }

SpecOf specOf(const Tracked& t) { return {fingerprint(t), yamlOf(t)}; }

std::string actorOf(const kube::KubeObject& o) { return o.lastManager(); }

// Returns nothing for an untracked kind or when both fingerprints agree, so an update that touches
// only untracked parts leaves no entry. The kind is judged by the new object, and the actor is
// taken from it as well.
std::optional<Change> specChange(const std::string& cluster, const kube::KubeObject& old,
                                 const kube::KubeObject& now) {
  Tracked n = trackedOf(now);
  if (!n.tracked) return std::nullopt;
  Tracked o = trackedOf(old);
  if (fingerprint(o) == fingerprint(n)) return std::nullopt;
  Change c;
  c.cluster = cluster;
  c.kind = n.kind;
  c.namespace_ = now.namespace_();
  c.name = now.name();
  c.type = "updated";
  c.summary = describeChange(old, now, o.form, n.form);
  c.actor = actorOf(now);
  c.before = yamlOf(o);
  c.after = yamlOf(n);
  return c;
}

// Needs the full objects for the lines about workloads, CronJobs and autoscalers, and the reduced
// forms for ConfigMaps, Secrets and the fallback. The returned list has at least one line.
std::vector<std::string> describeChange(const kube::KubeObject& old, const kube::KubeObject& now,
                                        const Json& oldForm, const Json& newForm) {
  std::vector<std::string> lines;
  auto append = [&](std::vector<std::string> more) {
    for (auto& l : more) lines.push_back(std::move(l));
  };
  const std::string& ok = old.kind();
  const std::string& nk = now.kind();
  if (oneOf(ok, {"Deployment", "StatefulSet", "DaemonSet"}) &&
      oneOf(nk, {"Deployment", "StatefulSet", "DaemonSet"})) {
    append(templateChanges(fieldOr(old, {"spec", "template"}), fieldOr(now, {"spec", "template"})));
  }
  // A DaemonSet is left out because it has no replica count. A missing count is read as 1, the
  // Kubernetes default, so writing out that default adds no line.
  if (oneOf(ok, {"Deployment", "StatefulSet"}) && oneOf(nk, {"Deployment", "StatefulSet"})) {
    int64_t a = old.integer({"spec", "replicas"}).value_or(1);
    int64_t b = now.integer({"spec", "replicas"}).value_or(1);
    if (a != b) lines.push_back("replicas " + fmtInt(a) + kArrow + fmtInt(b));
  }
  if (nk == "CronJob") {
    std::string a = old.string({"spec", "schedule"}).value_or("");
    std::string b = now.string({"spec", "schedule"}).value_or("");
    if (a != b) lines.push_back("schedule " + quote(a) + kArrow + quote(b));
    bool sa = old.boolean({"spec", "suspend"}).value_or(false);
    bool sb = now.boolean({"spec", "suspend"}).value_or(false);
    if (sa != sb) lines.push_back(sb ? "suspended" : "resumed");
  } else if (nk == "HorizontalPodAutoscaler") {
    // A missing minimum is read as the Kubernetes default of 1. Both bounds share one line even
    // when only one moved, for example "min/max replicas 1–3 → 1–5".
    int64_t amin = old.integer({"spec", "minReplicas"}).value_or(1);
    int64_t bmin = now.integer({"spec", "minReplicas"}).value_or(1);
    int64_t amax = old.integer({"spec", "maxReplicas"}).value_or(0);
    int64_t bmax = now.integer({"spec", "maxReplicas"}).value_or(0);
    if (amin != bmin || amax != bmax) {
      const std::string dash = "\xE2\x80\x93";  // en dash
      lines.push_back("min/max replicas " + fmtInt(amin) + dash + fmtInt(amax) + kArrow + fmtInt(bmin) +
                      dash + fmtInt(bmax));
    }
  } else if (nk == "ConfigMap") {
    append(mapChanges("key", stringMap(at(oldForm, {"data"})), stringMap(at(newForm, {"data"}))));
  } else if (nk == "Secret") {
    // The values compared here are the digests from secretHashes, and only key names reach the
    // text.
    append(mapChanges("key", stringMap(at(oldForm, {"data"})), stringMap(at(newForm, {"data"}))));
  }
  // Reached when no rule above found anything. A Secret whose type alone changed, for instance,
  // gives "type changed", and paths are relative to the form, not to the whole object.
  if (lines.empty()) lines = changedPaths(oldForm, newForm, 6);
  // The fingerprints can differ while walk sees no difference, for example when a key is missing
  // on one side and null on the other.
  if (lines.empty()) lines.push_back("spec changed");
  return lines;
}

// Matches containers by name, so a new order alone gives no line. Images, resources, env, command
// and args are looked at, plus the restart annotation; changes elsewhere in the template, such as
// volumes, give no line here.
std::vector<std::string> templateChanges(const Json& oldTemplate, const Json& newTemplate) {
  std::vector<std::string> lines;
  auto containers = [](const Json& t) {
    const Json* c = at(t, {"spec", "containers"});
    return c && c->is_array() ? *c : Json::array();
  };
  // Starts with the old containers and loses each one that is matched. What is left after the loop
  // was removed.
  std::map<std::string, Json> index;
  for (const auto& c : containers(oldTemplate))
    if (c.is_object()) index[c.value("name", "")] = c;
  for (const auto& c : containers(newTemplate)) {
    if (!c.is_object()) continue;
    std::string name = c.value("name", "");
    auto it = index.find(name);
    if (it == index.end()) {
      lines.push_back("container " + name + " added (" + strAt(c, {"image"}) + ")");
      continue;
    }
    // The content is moved out first because erase destroys the entry that it refers to.
    Json o = std::move(it->second);
    index.erase(it);
    std::string ai = strAt(o, {"image"}), bi = strAt(c, {"image"});
    if (ai != bi) lines.push_back("image " + name + ": " + ai + kArrow + bi);
    // Missing resources are treated as an empty object, so the two do not count as a change.
    static const Json none = Json::object();
    const Json* ar = at(o, {"resources"});
    const Json* br = at(c, {"resources"});
    Json ra = ar ? *ar : none, rb = br ? *br : none;
    if (ra != rb) lines.push_back("resources of " + name + ": " + resourcesLine(ra) + kArrow + resourcesLine(rb));
    const Json* ae = at(o, {"env"});
    const Json* be = at(c, {"env"});
    // envMap supplies digests, so a line such as "env LOG_LEVEL changed in web" names the variable
    // without showing its value.
    for (auto& l : mapChanges("env", envMap(ae ? *ae : Json()), envMap(be ? *be : Json())))
      lines.push_back(l + " in " + name);
    auto differs = [&](const char* key) {
      const Json* x = at(o, {key});
      const Json* y = at(c, {key});
      // With one side missing, exactly one missing counts as a difference and both missing does
      // not.
      if (!x || !y) return (x == nullptr) != (y == nullptr);
      return *x != *y;
    };
    // One line covers both command and args, even when both changed.
    if (differs("command") || differs("args")) lines.push_back("command of " + name + " changed");
  }
  for (const auto& [name, c] : index) lines.push_back("container " + name + " removed");
  auto restarted = [&](const Json& t) { return strAt(t, {"metadata", "annotations", kRestartedAt}); };
  if (restarted(oldTemplate) != restarted(newTemplate)) lines.push_back("rollout restart");
  return lines;
}

// Gives texts such as "requests cpu 100m, mem 128Mi / limits cpu 1". Only cpu and memory are
// worded, in that order; a list holding nothing else counts as empty, and two empty lists give
// "none".
std::string resourcesLine(const Json& requirements) {
  auto part = [&](const char* which) {
    const Json* list = at(requirements, {which});
    std::vector<std::string> parts;
    if (list && list->is_object()) {
      auto q = [&](const char* k) -> std::string {
        auto it = list->find(k);
        if (it == list->end()) return "";
        // A quantity may be written as a JSON number, so cpu: 2 is turned into the text 2 before
        // parsing. Text that does not parse as a quantity is shown unchanged.
        std::string text = it->is_string() ? it->get<std::string>() : dump(*it);
        // "0.5" and "500m" are one amount: the wording uses the form the server stores.
        if (auto parsed = kube::Quantity::parse(text)) return parsed->text();
        return text;
      };
      if (list->contains("cpu")) parts.push_back("cpu " + q("cpu"));
      if (list->contains("memory")) parts.push_back("mem " + q("memory"));
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) out += (i ? ", " : "") + parts[i];
    return out;
  };
  std::string req = part("requests"), lim = part("limits");
  if (req.empty() && lim.empty()) return "none";
  if (lim.empty()) return "requests " + req;
  if (req.empty()) return "limits " + lim;
  return "requests " + req + " / limits " + lim;
}

// Hashes the whole entry and not just its value, so a switch from a literal to a Secret reference
// is also a change. If a name occurs twice the later entry wins, as it does in Kubernetes.
std::map<std::string, std::string> envMap(const Json& env) {
  std::map<std::string, std::string> out;
  if (!env.is_array()) return out;
  for (const auto& e : env) {
    if (!e.is_object()) continue;
    out[e.value("name", "")] = digestHex(dump(e), 6);
  }
  return out;
}

// Returns at most three lines: added, changed, removed. With the word key, old a=1, b=1 and now
// b=2, c=1 it gives "key c added", "key b changed" and "key a removed".
std::vector<std::string> mapChanges(std::string_view word, const std::map<std::string, std::string>& old,
                                    const std::map<std::string, std::string>& now) {
  std::vector<std::string> added, changed, removed;
  for (const auto& [k, v] : now) {
    auto it = old.find(k);
    if (it == old.end()) added.push_back(k);
    else if (it->second != v) changed.push_back(k);
  }
  for (const auto& [k, v] : old)
    if (!now.count(k)) removed.push_back(k);
  std::vector<std::string> lines;
  auto line = [&](std::vector<std::string>& keys, const char* group) {
    if (keys.empty()) return;
    std::sort(keys.begin(), keys.end());
    std::string label(word);
    if (keys.size() > 1) label += "s";
    std::string text;
    // Names the first six keys and counts the rest: eight added keys a to h read "keys a, b, c, d,
    // e, f, +2 more added".
    for (size_t i = 0; i < keys.size() && i < 6; i++) text += (i ? ", " : "") + keys[i];
    if (keys.size() > 6) text += ", +" + std::to_string(keys.size() - 6) + " more";
    lines.push_back(label + " " + text + " " + group);
  };
  line(added, "added");
  line(changed, "changed");
  line(removed, "removed");
  return lines;
}

// With max 6 and nine changes, walk stops at seven entries; the seventh is cut off and "and more"
// takes its place. Exactly six changes are listed without that ending.
std::vector<std::string> changedPaths(const Json& old, const Json& now, size_t max) {
  std::vector<std::string> out;
  walk(old, now, "", max, out);
  if (out.size() > max) {
    out.resize(max);
    out.push_back("and more");
  }
  return out;
}

// Gathers everything that happened between the two states in a single Change, or returns an empty
// list. One bad line is enough to mark the whole Change as a warning.
std::vector<Change> podChanges(const std::string& cluster, const kube::KubeObject& old,
                               const kube::KubeObject& now) {
  Json os = fieldOr(old, {"status"}), ns = fieldOr(now, {"status"});
  std::vector<std::string> lines;
  bool warning = false;
  std::string op = strAt(os, {"phase"}), np = strAt(ns, {"phase"});
  // A new state without a phase is no change. A pod that gets its first phase reads "phase none →
  // Pending".
  if (!np.empty() && np != op) {
    lines.push_back("phase " + (op.empty() ? std::string("none") : op) + kArrow + np);
    if (np == "Failed") warning = true;
  }
  bool oready = conditionStatus(os, "Ready") == "True", nready = conditionStatus(ns, "Ready") == "True";
  // Readiness is reported only while the pod is Running. A pod that completes also stops being
  // ready, and the phase line already covers that.
  if (oready != nready && np == "Running") {
    if (nready) {
      lines.push_back("became ready");
    } else {
      lines.push_back("became not ready");
      warning = true;
    }
  }
  // Old container statuses by name, since the new list need not have the same order.
  std::map<std::string, Json> before;
  if (const Json* cs = at(os, {"containerStatuses"}); cs && cs->is_array())
    for (const auto& c : *cs)
      if (c.is_object()) before[c.value("name", "")] = c;
  if (const Json* cs = at(ns, {"containerStatuses"}); cs && cs->is_array()) {
    for (const auto& c : *cs) {
      if (!c.is_object()) continue;
      std::string name = c.value("name", "");
      auto it = before.find(name);
      static const Json empty = Json::object();
      // A container without an old status is compared with an empty object, so its restart count
      // starts from 0 and any bad waiting reason is new.
      const Json& o = it == before.end() ? empty : it->second;
      int64_t rb = intAt(o, {"restartCount"}, 0), rn = intAt(c, {"restartCount"}, 0);
      // The number shown is the total and not the increase: from 2 to 4 gives one line with (4). A
      // lower count than before gives no line.
      if (rn > rb) {
        std::string line = "container " + name + " restarted (" + fmtInt(rn) + ")";
        // Adds how the previous run ended, for example "container web restarted (3): OOMKilled,
        // exit code 137". Without a recorded reason the word Error is used.
        if (const Json* term = at(c, {"lastState", "terminated"}); term && term->is_object()) {
          std::string reason = strAt(*term, {"reason"});
          line += ": " + (reason.empty() ? std::string("Error") : reason) + ", exit code " +
                  fmtInt(intAt(*term, {"exitCode"}, 0));
        }
        lines.push_back(line);
        warning = true;
      }
      std::string wb = strAt(o, {"state", "waiting", "reason"}), wn = strAt(c, {"state", "waiting", "reason"});
      // Reported only when the reason changes, so a container that stays in CrashLoopBackOff does
      // not add a line with every update.
      if (wn != wb && isBadWaitingReason(wn)) {
        lines.push_back("container " + name + ": " + wn);
        warning = true;
      }
    }
  }
  if (lines.empty()) return {};
  Change c;
  c.cluster = cluster;
  c.kind = "Pod";
  c.namespace_ = now.namespace_();
  c.name = now.name();
  c.type = "status";
  c.summary = std::move(lines);
  c.warning = warning;
  return {c};
}

// Compares the Ready condition and the cordon flag, and like podChanges returns one Change or
// none.
std::vector<Change> nodeChanges(const std::string& cluster, const kube::KubeObject& old,
                                const kube::KubeObject& now) {
  std::vector<std::string> lines;
  bool warning = false;
  std::string a = conditionStatus(fieldOr(old, {"status"}), "Ready");
  std::string b = conditionStatus(fieldOr(now, {"status"}), "Ready");
  if (a != b) {
    if (b == "True") {
      lines.push_back("became ready");
    } else if (b == "Unknown") {
      // Kubernetes sets Ready to Unknown when the node's kubelet no longer reports. That differs
      // from False, where the node itself says that it is not ready.
      lines.push_back("stopped reporting (unreachable)");
      warning = true;
    } else {
      lines.push_back("became not ready");
      warning = true;
    }
  }
  // Cordoning sets this flag and is a deliberate act, so it adds a line without raising the
  // warning. A missing flag means false.
  bool ua = old.boolean({"spec", "unschedulable"}).value_or(false);
  bool ub = now.boolean({"spec", "unschedulable"}).value_or(false);
  if (ua != ub) lines.push_back(ub ? "cordoned" : "uncordoned");
  if (lines.empty()) return {};
  Change c;
  c.cluster = cluster;
  c.kind = "Node";
  // No namespace is set, because nodes belong to the cluster as a whole.
  c.name = now.name();
  c.type = "status";
  c.summary = std::move(lines);
  c.warning = warning;
  c.actor = actorOf(now);
  return {c};
}

}  // namespace tw
