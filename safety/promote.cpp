/*
 * Builds the YAML that recreates one object of a source cluster in a target cluster, then plans or
 * applies it. promoteManifest does the shared work: it reads the object, cleans it with
 * promotable, locates its pod spec with templateOf, collects the names that spec uses with
 * podSpecRefs and writes the result as one text. planPromote adds the target's diffs, while
 * promote checks that the target is writable and applies the text. Both build the manifest afresh,
 * so a source object changed between the two is applied as it then stands.
 */
#include "safety/promote.h"

#include <algorithm>
#include <set>

#include "core/connections.h"
#include "platform/base/yaml.h"

namespace tw {

namespace {

// The result points into j, so writing through it changes the caller's object. Unlike operator[],
// the walk adds no missing key: it gives null when a step is absent or its parent is not an
// object. The value found may have any type, so callers test it.
Json* at(Json& j, std::initializer_list<const char*> path) {
  Json* cur = &j;
  for (const char* k : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// The same walk for a path built at run time, such as PodTemplate::path.
Json* atPath(Json& j, const std::vector<std::string>& path) {
  Json* cur = &j;
  for (const auto& k : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Does nothing when the parent or the key is absent, so promotable can call it without first
// checking an object's shape.
void eraseAt(Json& j, std::initializer_list<const char*> parent, const char* key) {
  if (Json* p = at(j, parent); p && p->is_object()) p->erase(key);
}

// Absent, non-string and empty values all come back as "", so a malformed object cannot throw
// here.
std::string text(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Needs kind to be present, which is why promoteManifest fills in a missing kind before it asks.
bool isTokenSecret(const Json& o) {
  return text(o, "kind") == "Secret" && text(o, "type") == "kubernetes.io/service-account-token";
}

}  // namespace

Json promotable(const Json& object, const std::string& ns) {
  Json o = object;
  if (!o.is_object()) return o;
  o.erase("status");
  if (Json* md = at(o, {"metadata"}); md && md->is_object()) {
    // These tie the object to its source cluster. A uid or resourceVersion matches nothing in the
    // target, owner references name owners by source uid, and a finalizer could block deletion
    // where no controller clears it.
    for (const char* k : {"managedFields", "resourceVersion", "uid", "creationTimestamp", "generation", "selfLink",
                          "ownerReferences", "finalizers", "deletionTimestamp", "deletionGracePeriodSeconds",
                          "generateName"})
      md->erase(k);
    // An empty ns leaves metadata.namespace as it was, so cluster-scoped objects gain none.
    if (!ns.empty()) (*md)["namespace"] = ns;
    if (auto an = md->find("annotations"); an != md->end() && an->is_object()) {
      // One value that is not a string keeps the whole map unfiltered.
      bool allText = std::all_of(an->begin(), an->end(), [](const Json& v) { return v.is_string(); });
      if (allText) {
        Json kept = Json::object();
        for (auto it = an->begin(); it != an->end(); ++it) {
          const std::string& k = it.key();
          if (k == "kubectl.kubernetes.io/last-applied-configuration" || k == "deployment.kubernetes.io/revision" ||
              k.starts_with("pv.kubernetes.io/") || k.starts_with("volume.beta.kubernetes.io/") ||
              k.starts_with("volume.kubernetes.io/"))
            continue;
          kept[k] = *it;
        }
        // An emptied map is dropped with its key. With revision "3" and team "shop", only team
        // remains; with revision alone, no annotations key is written.
        if (kept.empty())
          md->erase("annotations");
        else
          *an = std::move(kept);
      }
    }
  }
  const std::string kind = text(o, "kind");
  if (kind == "Service") {
    // A headless Service stays headless: "None" is asked for, not assigned.
    Json* ip = at(o, {"spec", "clusterIP"});
    bool headless = ip && ip->is_string() && ip->get<std::string>() == "None";
    if (!headless) {
      eraseAt(o, {"spec"}, "clusterIP");
      eraseAt(o, {"spec"}, "clusterIPs");
    }
    // Node ports are allocated per cluster, so the source's numbers may be taken in the target.
    eraseAt(o, {"spec"}, "healthCheckNodePort");
    if (Json* ports = at(o, {"spec", "ports"}); ports && ports->is_array())
      for (auto& p : *ports)
        if (p.is_object()) p.erase("nodePort");
  } else if (kind == "PersistentVolumeClaim") {
    // volumeName binds the claim to one volume of the source. Without it the target finds or
    // provisions its own.
    eraseAt(o, {"spec"}, "volumeName");
  } else if (kind == "Job") {
    // The Job controller generates the selector and the matching template labels from the Job's
    // uid. They are removed together so that the target can generate a matching pair; a selector
    // left behind would be refused.
    eraseAt(o, {"spec"}, "selector");
    eraseAt(o, {"spec"}, "manualSelector");
    for (const char* l : {"controller-uid", "batch.kubernetes.io/controller-uid", "job-name",
                          "batch.kubernetes.io/job-name"})
      eraseAt(o, {"spec", "template", "metadata", "labels"}, l);
  }
  eraseAt(o, {"spec", "template", "metadata", "labels"}, "pod-template-hash");
  eraseAt(o, {"spec", "template", "metadata"}, "creationTimestamp");
  return o;
}

// Returns the first place that holds a non-empty containers array made of objects, so callers may
// loop over containers without further checks. A CronJob fails the first path and matches the
// second, five keys deep. The copy is needed because atPath takes a mutable reference.
std::optional<PodTemplate> templateOf(const Json& object) {
  std::vector<std::vector<std::string>> candidates;
  if (text(object, "kind") == "Pod")
    candidates = {{"spec"}};
  else
    candidates = {{"spec", "template", "spec"}, {"spec", "jobTemplate", "spec", "template", "spec"}};
  for (auto& path : candidates) {
    Json copy = object;
    Json* spec = atPath(copy, path);
    if (!spec || !spec->is_object()) continue;
    auto cs = spec->find("containers");
    if (cs == spec->end() || !cs->is_array() || cs->empty()) continue;
    if (!std::all_of(cs->begin(), cs->end(), [](const Json& c) { return c.is_object(); })) continue;
    return PodTemplate{*spec, path};
  }
  return std::nullopt;
}

// Collects into sets, which gives the sorted order and drops repeats. It only gathers names:
// whether the objects exist, or are token Secrets, is left to the callers.
std::pair<std::vector<std::string>, std::vector<std::string>> podSpecRefs(const Json& spec) {
  std::set<std::string> cms, secrets;
  auto add = [](std::set<std::string>& s, const Json* v, const char* key) {
    if (!v || !v->is_object()) return;
    std::string n = text(*v, key);
    // Kubernetes publishes kube-root-ca.crt in each namespace by itself, with that cluster's own
    // certificate.
    if (!n.empty() && n != "kube-root-ca.crt") s.insert(n);
  };
  auto field = [](const Json& j, const char* k) -> const Json* {
    if (!j.is_object()) return nullptr;
    auto it = j.find(k);
    return it == j.end() ? nullptr : &*it;
  };
  if (const Json* vols = field(spec, "volumes"); vols && vols->is_array()) {
    for (const auto& v : *vols) {
      add(cms, field(v, "configMap"), "name");
      // A secret volume names its Secret under secretName, while a projected source uses name.
      add(secrets, field(v, "secret"), "secretName");
      if (const Json* pr = field(v, "projected")) {
        if (const Json* srcs = field(*pr, "sources"); srcs && srcs->is_array())
          for (const auto& s : *srcs) {
            add(cms, field(s, "configMap"), "name");
            add(secrets, field(s, "secret"), "name");
          }
      }
    }
  }
  for (const char* list : {"initContainers", "containers"}) {
    const Json* cs = field(spec, list);
    if (!cs || !cs->is_array()) continue;
    for (const auto& c : *cs) {
      if (const Json* ef = field(c, "envFrom"); ef && ef->is_array())
        for (const auto& e : *ef) {
          add(cms, field(e, "configMapRef"), "name");
          add(secrets, field(e, "secretRef"), "name");
        }
      if (const Json* env = field(c, "env"); env && env->is_array())
        for (const auto& e : *env) {
          const Json* vf = field(e, "valueFrom");
          if (!vf) continue;
          add(cms, field(*vf, "configMapKeyRef"), "name");
          add(secrets, field(*vf, "secretKeyRef"), "name");
        }
    }
  }
  if (const Json* ips = field(spec, "imagePullSecrets"); ips && ips->is_array())
    for (const auto& s : *ips) add(secrets, &s, "name");
  return {{cms.begin(), cms.end()}, {secrets.begin(), secrets.end()}};
}

namespace {

std::string trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

}  // namespace

// Sends only reads to either cluster. Failing to read the main object ends the call, but a missing
// ConfigMap or Secret becomes a note.
Result<PromoteManifest> promoteManifest(const CallContext& ctx, Kube& kube, const PromoteRequest& req) {
  if (req.from == req.to) return Err("choose another cluster to promote to");
  TW_ASSIGN(ConnPtr src, kube.connections().conn(req.from));
  auto got = src->dyn->get(ctx, req.gvr, req.ns, req.name);
  if (!got) return Err(friendlyError(got.error()));
  TW_ASSIGN(Json obj, got->toJson());
  if (isTokenSecret(obj)) return Err("service account tokens belong to their cluster: they cannot be promoted");
  // A snapshot keeps Secret values as masked placeholders: promoting them would write
  // the placeholders as the values.
  if (src->isSnapshot() && text(obj, "kind") == "Secret")
    return Err("a snapshot holds Secret values masked: promote the Secret from its live cluster");
  const std::string tns = req.targetNs();
  PromoteManifest out;
  PromotePlan& plan = out.plan;
  Json main = promotable(obj, tns);
  // The template comes from the uncleaned source object, so plan.containers shows the images now
  // running, not the replacements. Its path also fits main, since promotable removes nothing along
  // it.
  if (auto tpl = templateOf(obj)) {
    for (const auto& c : tpl->spec["containers"]) plan.containers.push_back({text(c, "name"), text(c, "image")});
    if (Json* spec = atPath(main, tpl->path); spec && spec->is_object()) {
      for (const char* list : {"containers", "initContainers"}) {
        auto cs = spec->find(list);
        if (cs == spec->end() || !cs->is_array()) continue;
        for (auto& c : *cs) {
          auto it = req.images.find(text(c, "name"));
          if (it == req.images.end()) continue;
          // Overrides match by container name, in init containers too. " nginx:2 " becomes
          // "nginx:2", and a blank override keeps the source image.
          std::string img = trimmed(it->second);
          if (!img.empty()) c["image"] = img;
        }
      }
    }
    std::tie(plan.configMaps, plan.secrets) = podSpecRefs(tpl->spec);
  }
  // Order matters: the Namespace comes first, then ConfigMaps and Secrets, and the main object
  // last, so that what its pods need precedes it.
  std::vector<Json> objects;
  if (!req.ns.empty()) {
    if (auto dst = kube.connections().conn(req.to)) {
      auto nsObj = (*dst)->cs->get(ctx, {"", "v1", "namespaces"}, "", tns);
      // Only a definite "not found" adds a Namespace. Another failure, such as missing rights to
      // read namespaces, adds neither object nor note.
      if (!nsObj && kube::isNotFound(nsObj.error())) {
        objects.push_back({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", tns}}}});
        plan.notes.push_back("Namespace " + tns + " does not exist in the target cluster: it will be created");
      }
    }
  }
  auto copy = [&](const char* kind, const char* resource, const std::vector<std::string>& names) {
    for (const auto& n : names) {
      auto o = src->dyn->get(ctx, {"", "v1", resource}, req.ns, n);
      if (!o) {
        plan.notes.push_back(std::string(kind) + " " + n + " is not in the source cluster");
        continue;
      }
      auto j = o->toJson();
      if (!j) continue;
      // Set before the two calls below, since both isTokenSecret and promotable decide by kind.
      if (j->value("kind", "").empty()) (*j)["kind"] = kind;
      if (!j->contains("apiVersion")) (*j)["apiVersion"] = "v1";
      // Left out without a note, though the name stays in plan.secrets.
      if (isTokenSecret(*j)) continue;
      objects.push_back(promotable(*j, tns));
    }
  };
  if (req.withConfig) copy("ConfigMap", "configmaps", plan.configMaps);
  if (req.withSecrets && !plan.secrets.empty()) {
    if (src->isSnapshot())
      plan.notes.push_back("Secrets are not brought from a snapshot, whose Secret values are masked: " +
                           [&] {
                             std::string s;
                             for (const auto& n : plan.secrets) s += (s.empty() ? "" : ", ") + n;
                             return s;
                           }());
    else
      copy("Secret", "secrets", plan.secrets);
  }
  objects.push_back(std::move(main));
  for (const auto& o : objects) {
    try {
      out.text += "---\n" + toYaml(o);
    } catch (const std::exception& e) {
      return Err(std::string("could not write the manifest: ") + e.what());
    }
  }
  return out;
}

// Does not ask whether the target is writable, so a read-only cluster can still be planned
// against.
Result<PromotePlan> planPromote(const CallContext& ctx, Kube& kube, const PromoteRequest& req) {
  TW_ASSIGN(PromoteManifest m, promoteManifest(ctx, kube, req));
  const std::string tns = req.targetNs();
  std::vector<ObjectDiff> diffs;
  if (auto st = kube.plan(ctx, req.to, m.text, tns, diffs); !st) return Err(friendlyError(st.error()));
  m.plan.diffs = std::move(diffs);
  // Checked only when Secrets are not brought along. As with the Namespace, only "not found"
  // counts as lacking.
  if (!req.withSecrets && !m.plan.secrets.empty()) {
    if (auto dst = kube.connections().conn(req.to)) {
      std::vector<std::string> lacking;
      for (const auto& n : m.plan.secrets) {
        auto s = (*dst)->dyn->get(ctx, {"", "v1", "secrets"}, tns, n);
        if (!s && kube::isNotFound(s.error())) lacking.push_back(n);
      }
      if (!lacking.empty()) {
        std::string list;
        for (const auto& n : lacking) list += (list.empty() ? "" : ", ") + n;
        m.plan.notes.push_back("The target cluster lacks secrets the pods need: " + list);
      }
    }
  }
  // m.plan is a member, not a local, so without std::move it would be copied.
  return std::move(m.plan);
}

Result<std::vector<std::string>> promote(const CallContext& ctx, Kube& kube, const PromoteRequest& req) {
  // Comes first so that a read-only target is refused before either cluster is read.
  TW_TRY(kube.clusters().writable(req.to));
  TW_ASSIGN(PromoteManifest m, promoteManifest(ctx, kube, req));
  return kube.Apply(ctx.withFieldManager(kPromoteManager), req.to, m.text, req.targetNs());
}

// The hooks hold a reference to this Kube, so they must not be called after it is gone.
void installPromotion(Kube& kube) {
  kube.promotion.plan = [&kube](const CallContext& ctx, const PromoteRequest& r) { return planPromote(ctx, kube, r); };
  kube.promotion.promote = [&kube](const CallContext& ctx, const PromoteRequest& r) { return promote(ctx, kube, r); };
}

}  // namespace tw
