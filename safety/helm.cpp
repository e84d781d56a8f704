/*
 * Serves Helm releases to the bridge: listing and opening go to helmReleases and helmRelease,
 * while a rollback can be planned from stored records and is carried out by the helm program.
 * PlanRollback compares stored manifests and not the live objects, so changes made outside Helm do
 * not show in its diffs. Rollback does not ask for a plan first; it makes its own checks, runs
 * helm and returns the trimmed output. helmSummary builds a text from the same stored data,
 * passing the user's values through maskValues and then redactText. The service holds a reference
 * to Kube, which must outlive it.
 */
#include "safety/helm.h"

#include <algorithm>
#include <map>
#include <cstring>
#include <set>

#include "platform/base/encoding.h"
#include "platform/base/process.h"

namespace tw {

void to_json(OrderedJson& j, const HelmRollbackPlan& p) {
  j = OrderedJson::object();
  // Set up front so that a plan without diffs gives [] and not null.
  j["diffs"] = OrderedJson::array();
  for (const auto& d : p.diffs) j["diffs"].push_back(d);
  j["removed"] = p.removed;
  j["helmMissing"] = p.helmMissing;
}

// The bindings are given this object's address, so it must stay in place for as long as the bridge
// may call it.
void Helm::bindTo(Bridge& b) {
  b.declare("Helm");
  b.bind("Helm.Releases", &Helm::Releases, this);
  b.bind("Helm.Release", &Helm::Release, this);
  b.bind("Helm.PlanRollback", &Helm::PlanRollback, this);
  b.bind("Helm.Rollback", &Helm::Rollback, this);
}

Result<kube::ClientPtr> Helm::clientset(const std::string& id) {
  TW_ASSIGN(ConnPtr c, kube_.connections().conn(id));
  return c->cs;
}

Result<std::vector<HelmRelease>> Helm::Releases(const CallContext& ctx, std::string id, std::string ns) {
  TW_ASSIGN(auto cs, clientset(id));
  return helmReleases(ctx, *cs, ns);
}

Result<HelmReleaseDetail> Helm::Release(const CallContext& ctx, std::string id, std::string ns,
                                        std::string name, int64_t revision) {
  TW_ASSIGN(auto cs, clientset(id));
  return helmRelease(ctx, *cs, ns, name, revision);
}

namespace {

struct Rendered {
  // Kind/namespace/name without the API version, so an object moved to another API version still
  // matches its old self.
  std::string key;
  std::string kind, ns, name;
  std::string text;
  std::string digest;  // comparableDigest: tells changed Secret values apart
};

// The objects of a stored manifest as the plan compares them: the release's namespace
// standing in where an object has none (cluster-scoped ones too, on both sides alike).
std::vector<Rendered> eachRendered(std::string_view manifest, const std::string& ns) {
  std::vector<Rendered> out;
  eachManifestObject(manifest, [&](Json& o) {
    Json& md = o["metadata"];
    if (!md.is_object()) md = Json::object();
    std::string objNs = md.value("namespace", "");
    if (objNs.empty()) {
      objNs = ns;
      // Written into the object as well, so that text and digest do not differ merely because one
      // manifest spells the namespace out. With ns "shop", both forms of Deployment web get the
      // key "Deployment/shop/web".
      md["namespace"] = ns;
    }
    Rendered r;
    r.kind = o.value("kind", "");
    if (!o["kind"].is_string()) r.kind = "";
    r.ns = objNs;
    r.name = md["name"].is_string() ? md["name"].get<std::string>() : "";
    r.key = r.kind + "/" + r.ns + "/" + r.name;
    r.text = comparableYAML(o);
    r.digest = comparableDigest(o);
    out.push_back(std::move(r));
  });
  return out;
}

std::string trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(a, b - a + 1));
}

}  // namespace

// Compares the target with the highest-numbered stored revision, whatever its status. If that one
// holds Service web and ConfigMap cfg in "shop", and the target holds Service web and Job init,
// then web is "update" or "unchanged", init is "create" and cfg lands in removed as "ConfigMap
// shop/cfg".
Result<HelmRollbackPlan> Helm::PlanRollback(const CallContext& ctx, std::string id, std::string ns,
                                            std::string name, int64_t revision) {
  TW_ASSIGN(auto cs, clientset(id));
  TW_ASSIGN(auto stored, helmStore(ctx, *cs, ns, name));
  std::optional<HelmRecord> target, current;
  // Points into stored, which must not change until this record has been decoded.
  const HelmStored* cur = nullptr;
  for (const auto& s : stored) {
    if (!ns.empty() && s.ns != ns) continue;
    if (s.revision == revision) {
      auto r = decodeHelmRelease(s.data());
      // A record that cannot be decoded leaves target empty and ends in the same error as a
      // missing revision.
      target = r ? std::optional<HelmRecord>(std::move(*r)) : std::nullopt;
    }
    if (s.revision > 0 && (!cur || s.revision > cur->revision)) cur = &s;
  }
  if (cur) {
    if (auto r = decodeHelmRelease(cur->data())) current = std::move(*r);
  }
  if (!target) return Err("release " + name + " has no revision " + std::to_string(revision));
  HelmRollbackPlan plan;
  // A missing helm is flagged and does not fail the plan, as the comparison does not need the
  // program.
  plan.helmMissing = !helmCommand().ok();
  std::map<std::string, const Rendered*> before;
  std::vector<Rendered> currentObjs;
  if (current) {
    currentObjs = eachRendered(current->manifest, ns);
    // The pointers stay good because currentObjs is complete before they are taken. Of two objects
    // with the same key, the first is kept.
    for (const auto& r : currentObjs) before.emplace(r.key, &r);
  }
  std::set<std::string> present;
  for (auto& r : eachRendered(target->manifest, ns)) {
    present.insert(r.key);
    ObjectDiff d;
    d.kind = r.kind;
    d.ns = r.ns;
    d.name = r.name;
    d.after = r.text;
    auto it = before.find(r.key);
    if (it == before.end()) {
      d.action = "create";
    } else {
      d.before = it->second->text;
      // The digests decide and not the texts, so an "update" may show the same text before and
      // after.
      d.action = it->second->digest == r.digest ? "unchanged" : "update";
    }
    plan.diffs.push_back(std::move(d));
  }
  for (const auto& r : currentObjs)
    if (!present.count(r.key)) plan.removed.push_back(r.kind + " " + r.ns + "/" + r.name);
  return plan;
}

Result<std::string> helmCommand() {
  auto p = lookPath("helm", currentEnv());
  if (!p) return Err("this needs the helm command: install it (sudo snap install helm --classic), then try again");
  return *p;
}

Result<std::string> Helm::Rollback(const CallContext& ctx, std::string id, std::string ns,
                                   std::string name, int64_t revision) {
  TW_TRY(kube_.clusters().writable(id));
  // Helm takes revision 0 to mean the previous release, so the number has to be given outright.
  if (revision <= 0) return Err("choose a revision to roll back to");
  // Checked before they reach the command line, so "-x" can never become a flag.
  TW_TRY(checkReleaseName(name));
  TW_TRY(checkReleaseNamespace(ns));
  TW_ASSIGN(std::string helm, helmCommand());
  TW_ASSIGN(ConnPtr c, kube_.connections().conn(id));
  // The files keep their order, because in a KUBECONFIG list the first file to set a value wins.
  std::string list;
  for (const auto& f : c->src.files) {
    if (!list.empty()) list += ':';
    list += f;
  }
  ProcessSpec spec;
  spec.program = helm;
  spec.args = {"rollback", name, std::to_string(revision), "--namespace", ns, "--kube-context",
               c->cluster.context};
  // One KUBECONFIG entry: a second one appended would be ignored by the C library.
  spec.env = envWith(currentEnv(), "KUBECONFIG", list);
  std::string seen;
  // Kept for the case where runProcess returns an error and so no output of its own. Nothing more
  // is added once 1 MiB is reached.
  spec.onOutput = [&seen](std::string_view piece) {
    if (seen.size() < (size_t(1) << 20)) seen.append(piece);
  };
  auto run = runProcess(ctx.withTimeout(rollbackTimeout), spec);
  if (!run) {
    std::string out = trim(seen);
    return Err(out.empty() ? run.error().text() : out);
  }
  std::string out = trim(run->output);
  // Helm's own words come first, then the signal's name, then the bare exit status.
  if (run->exitCode != 0) {
    if (!out.empty()) return Err(out);
    if (run->signal) return Err("signal: " + std::string(strsignal(run->signal)));
    return Err("exit status " + std::to_string(run->exitCode));
  }
  return out;
}

namespace {

// Looks for fragments in the lower-cased key, so "dbPassword" and "API_KEY" match, and so does
// "tokenizer".
bool secretKey(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* frag : {"password", "passwd", "secret", "token", "apikey", "api_key", "privatekey",
                           "private_key", "credential"})
    if (key.find(frag) != std::string::npos) return true;
  return false;
}

// 0 and false do not count as empty, so maskAll hides them too.
bool emptyValue(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         ((v.is_object() || v.is_array()) && v.empty());
}

// Every non-empty leaf below a secret-looking key.
Json maskAll(const Json& v) {
  // Containers keep their shape and keys: {"a": "x", "b": ""} becomes {"a": "••••", "b": ""}.
  if (v.is_object() || v.is_array()) {
    Json out = v;
    for (auto& e : out) e = maskAll(e);
    return out;
  }
  return emptyValue(v) ? v : Json("••••");
}

}  // namespace

// Goes down until a key matches, then leaves that whole subtree to maskAll. {"db": {"password":
// "x", "port": 5432}} keeps the port and masks only the password.
Json maskValues(const Json& values) {
  if (values.is_array()) {
    Json out = Json::array();
    for (const auto& e : values) out.push_back(maskValues(e));
    return out;
  }
  if (!values.is_object()) return values;
  Json out = Json::object();
  for (auto it = values.begin(); it != values.end(); ++it)
    out[it.key()] = secretKey(it.key()) ? maskAll(*it) : maskValues(*it);
  return out;
}

Result<std::string> helmSummary(const CallContext& ctx, kube::Client& client, const std::string& ns,
                                const std::string& name) {
  if (name.empty()) {
    TW_ASSIGN(auto list, helmReleases(ctx, client, ns));
    if (list.empty()) return std::string("No Helm releases.");
    OrderedJson j = OrderedJson::array();
    for (const auto& r : list) j.push_back(r);
    return dump(j, 2);
  }
  // The same release name can exist in several namespaces, so one has to be chosen.
  if (ns.empty()) return Err("give the namespace of the release");
  // Revision 0 asks for the newest one.
  TW_ASSIGN(auto d, helmRelease(ctx, client, ns, name, 0));
  const auto& r = d.release;
  std::string out = "Release " + r.ns + "/" + r.name + ", revision " + std::to_string(r.revision) + ", " +
                    r.status + "; chart " + r.chart + " " + r.chartVersion + ", app " + r.appVersion +
                    "; updated " + r.updated + "\n";
  out += "\nHistory:\n";
  for (const auto& h : d.history)
    out += "- " + std::to_string(h.revision) + " " + h.updated + " " + h.status + " chart " + h.chartVersion +
           ": " + h.description + "\n";
  out += "\nValues given by the user:\n";
  // d.values is already YAML text and serves only as the test for emptiness; masking by key needs
  // the JSON in d.config. Redaction runs last, on the finished text, for credentials that no key
  // name gives away.
  if (d.values.empty())
    out += "(none)\n";
  else
    out += redactText(yamlOf(maskValues(d.config)));
  out += "\nObjects:\n";
  for (const auto& o : d.objects) out += "- " + o.kind + " " + o.ns + "/" + o.name + "\n";
  return out;
}

}  // namespace tw
