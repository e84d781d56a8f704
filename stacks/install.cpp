// Install runs: the page call that starts one, the run itself, and the removal of
// what a run leaves out.
#include <algorithm>
#include <set>

#include "platform/base/task.h"
#include "platform/kube/client.h"
#include "safety/helm.h"
#include "stacks/stacks.h"

namespace tw {
namespace {

// Used when a component names no timeout, and also when the one it names does not parse.
constexpr std::chrono::minutes kDefaultTimeout{15};
const kube::GVR kNamespaces{"", "v1", "namespaces"};

std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\n\r\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\n\r\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Keeps empty lines: "a\nb" gives two items, but "a\n" gives "a" and "". fetchManifests refuses an
// empty address, so a list of addresses must not end in a newline.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p <= text.size()) {
    size_t nl = text.find('\n', p);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(p, nl - p));
    p = nl + 1;
  }
  return out;
}

}  // namespace

// Does all the checks that can fail at once, then starts the run in the background and returns the
// job's id. Whatever goes wrong after that shows only in the job, not in this result.
Result<std::string> Stacks::Install(const CallContext& ctx, std::string cluster, StackRequest req) {
  TW_TRY(kube_.clusters().writable(cluster));
  TW_ASSIGN(StackPlan plan, Plan(ctx, cluster, req));
  if (!plan.fieldErrors.empty()) {
    std::vector<std::string> parts;
    for (const auto& [k, v] : plan.fieldErrors) parts.push_back(k + ": " + v);
    // Sorted so that the message reads the same whatever order the errors are held in.
    std::sort(parts.begin(), parts.end());
    std::string text;
    for (const auto& p : parts) text += (text.empty() ? "" : ", ") + p;
    return Err("check the settings: " + text);
  }
  for (const auto& c : plan.components)
    if (!c.error.empty()) return Err(c.title + ": " + c.error);
  if (plan.helmMissing) {
    auto helm = helmCommand();
    // helmCommand words the advice itself. The text below covers the case where helm has turned up
    // since the plan was made.
    if (!helm) return helm.error();
    return Err("this needs the helm command: install it (brew install helm), then try again");
  }
  TW_ASSIGN(Stack s, find(req.stack));
  std::string ns = trimmed(req.ns);
  if (ns.empty()) ns = s.ns;
  TW_ASSIGN(ConnPtr conn, kube_.connections().conn(cluster));
  // Step 0 is the namespace and component i is step i + 1. Skipped components get a step too,
  // because install counts on this numbering.
  std::vector<StackStep> steps{{"namespace", "Namespace " + ns, "waiting", ""}};
  for (const auto& c : plan.components) steps.push_back({c.name, c.title, c.skipped ? "skipped" : "waiting", ""});
  TW_ASSIGN(NewJob started, newJob(cluster, ns, "install", s.id, s.name, std::move(steps)));
  // Everything is captured by value because Install returns while the run goes on. Only this is a
  // bare pointer, so the Stacks object has to outlive its jobs.
  auto run = [this, started, conn, ns, s = std::move(s), plan = std::move(plan)] {
    Status st = install(started.ctx, started.job, *conn, ns, s, plan);
    std::string notes;
    std::vector<StackLink> links;
    if (st.ok()) {
      // Notes that fail to render become empty; they must not turn a finished install into a
      // failed one.
      notes = renderStackTemplate("notes", s.notes, templateData(ns, s, plan.values)).value_or("");
      links = stackLinks(plan.values, s);
    }
    finish(started.job, st, notes, links);
  };
  if (!spawnJob("stack install", run)) {
    // Without this the job would stay listed as unfinished with nothing working on it.
    finish(started.job, Err("could not start the install"));
    return Err("could not start the install");
  }
  return started.id;
}

// Puts the failure on the record and on the step, then returns e, so a caller can end its run with
// this call. A failed save is ignored, as the first error matters more.
Status Stacks::saveFailure(const JobPtr& job, const Conn& c, const std::string& ns, const StackValues& passwords,
                           StackRecord& record, size_t step, const Error& e) {
  record.status = "failed";
  record.error = e.text();
  record.updated = localRFC3339(clk().now());
  // Not the job's context: the record must say "failed" after a cancel too, but a hung
  // server must not hold the job forever either.
  (void)saveRecord(CallContext::background().withTimeout(failureSaveTime), c, ns, passwords, record);
  // The parameter step hides the method of that name, hence this->.
  this->step(job, step, "failed", e.text());
  return e;
}

// Works in a fixed order: namespace, a first record marked "installing", each component in turn,
// then the removal of what is left out, and last the record marked "installed". The record is
// saved after each component, so a run that breaks off leaves a list of what it made.
Status Stacks::install(const CallContext& ctx, const JobPtr& job, const Conn& c, const std::string& ns,
                       const Stack& s, const StackPlan& plan) {
  StackRecord record;
  record.stack = s.id;
  record.name = s.name;
  record.status = "installing";
  record.installed = record.updated = localRFC3339(clk().now());
  StackValues passwords;
  for (const auto& f : s.fields) {
    auto it = plan.values.find(f.key);
    // Passwords are kept apart from the record's plain values and go to saveRecord as a separate
    // argument.
    if (it == plan.values.end()) continue;
    (f.type == "password" ? passwords : record.values)[f.key] = it->second;
  }
  std::vector<RecordComponent> previous;
  // On a repeated run the record keeps the time of the first install, and the earlier components
  // are loaded so that objects no longer wanted can be found later.
  if (plan.installed) {
    if (auto at = plan.installed->find("installed"); at != plan.installed->end() && at->is_string())
      record.installed = at->get<std::string>();
    if (auto loaded = loadRecord(ctx, c, ns, s.id); loaded && loaded->record) previous = loaded->record->components;
  }

  step(job, 0, "running");
  if (Status st = ensureNamespace(ctx, c, ns, s.id); !st.ok()) {
    step(job, 0, "failed", st.error().text());
    return st;
  }
  // The first save already lists the old components; otherwise a run that stopped here would lose
  // track of objects still in the cluster.
  record.components = previous;
  if (Status st = saveRecord(ctx, c, ns, passwords, record); !st.ok()) {
    step(job, 0, "failed", st.error().text());
    return st;
  }
  step(job, 0, "done");

  // The latest known entry for each component name. It starts with the last run's entries and is
  // updated as this run goes on; setComponents turns it back into the record's list.
  std::map<std::string, RecordComponent> stored;
  for (const auto& p : previous) stored[p.name] = p;
  // Lists the components in the stack's own order and then, if asked, the others by name. The
  // others are old entries that the stack no longer has but that have not been removed yet.
  auto setComponents = [&](bool withOthers) {
    record.components.clear();
    std::set<std::string> placed;
    for (const auto& comp : s.components) {
      auto it = stored.find(comp.name);
      if (it == stored.end()) continue;
      record.components.push_back(it->second);
      placed.insert(comp.name);
    }
    if (!withOthers) return;
    for (const auto& [name, entry] : stored)
      if (!placed.count(name)) record.components.push_back(entry);
  };

  std::set<std::string> planned;
  for (size_t i = 0; i < plan.components.size(); ++i) {
    const PlannedComponent& p = plan.components[i];
    // A skipped component stays out of planned, so one that an earlier run installed is removed
    // after the loop.
    if (p.skipped) continue;
    planned.insert(p.name);
    const size_t k = i + 1;
    step(job, k, "running");
    const StackComponent* comp = nullptr;
    for (const auto& sc : s.components)
      if (sc.name == p.name) comp = &sc;
    if (!comp) return saveFailure(job, c, ns, passwords, record, k, Error("the stack has no component " + p.name));
    std::chrono::nanoseconds timeout = kDefaultTimeout;
    if (!comp->timeout.empty()) timeout = parseDuration(comp->timeout).value_or(timeout);

    // The namespace is stored only if it differs from the stack's own; removeComponent reads an
    // empty one as the stack's.
    RecordComponent entry{p.name, p.kind, p.source, p.ns != ns ? p.ns : "", {}};
    Status work = Ok();
    if (p.kind == "helm") {
      work = helmInstall(ctx, job, c, p.ns, timeout, *comp, p);
    } else {
      // Helm components skip this because helm gets --create-namespace.
      work = ensureNamespace(ctx, c, p.ns, s.id);
      std::string text = p.content;
      if (work.ok() && p.kind == "urls") {
        auto fetched = fetchManifests(ctx, job, lines(p.source));
        if (fetched) text = std::move(fetched).value();
        else work = fetched.error();
      }
      if (work.ok()) work = applyManifest(ctx, job, c, text, p.ns, s.id, !comp->noWait, timeout, entry.objects);
    }
    auto prev = stored.find(p.name);
    // Old objects go only after the new ones have been applied. Helm keeps track of its releases
    // itself, so its components have no object list to compare.
    if (work.ok() && p.kind != "helm")
      work = prune(ctx, job, c, ns, s.id, prev == stored.end() ? std::vector<ObjectRef>{} : prev->second.objects,
                   entry.objects);
    // With {A, B} on record and a run that failed after applying C, the entry becomes {C, A, B}.
    if (!work.ok() && prev != stored.end()) {
      // The record must still name everything that may exist.
      for (const auto& o : prev->second.objects)
        if (std::find(entry.objects.begin(), entry.objects.end(), o) == entry.objects.end())
          entry.objects.push_back(o);
    }
    // Must come before the failure is saved, so that the record includes what this attempt made.
    stored[p.name] = std::move(entry);
    setComponents(true);
    if (!work.ok()) return saveFailure(job, c, ns, passwords, record, k, work.error());
    (void)saveRecord(ctx, c, ns, passwords, record);
    step(job, k, "done");
  }

  // The names are collected first, because the loop below erases from stored and that would
  // invalidate an iterator over it.
  std::vector<std::string> leftOut;
  for (const auto& [name, entry] : stored)
    if (!planned.count(name)) leftOut.push_back(name);
  for (const auto& name : leftOut) {
    logf(job, "Removing %s, which this run leaves out", name);
    if (Status st = removeComponent(ctx, job, c, ns, s.id, stored[name]); !st.ok()) {
      setComponents(true);
      // Removals have no step of their own, so the last component's step takes the failure: with
      // three components that is step 3. Entries already removed are gone from the record, and the
      // failing one stays on it.
      return saveFailure(job, c, ns, passwords, record, plan.components.size(), st.error());
    }
    stored.erase(name);
  }
  setComponents(false);
  record.status = "installed";
  record.error.clear();
  record.updated = localRFC3339(clk().now());
  // Unlike the saves between components, this one must succeed, or the record would go on saying
  // "installing" for a job reported as done.
  TW_TRY(saveRecord(ctx, c, ns, passwords, record));
  logf(job, "✓ %s is running in %s", s.name, ns);
  return Ok();
}

// Deletes what the last run made and this one did not, except objects that another stack claims.
// With previous {A, B, C}, current {A} and C claimed elsewhere, only B goes.
Status Stacks::prune(const CallContext& ctx, const JobPtr& job, const Conn& c, const std::string& ns,
                     const std::string& stackId, const std::vector<ObjectRef>& previous,
                     const std::vector<ObjectRef>& current) {
  std::vector<ObjectRef> gone;
  for (const auto& o : previous)
    if (std::find(current.begin(), current.end(), o) == current.end()) gone.push_back(o);
  if (gone.empty()) return Ok();
  // If the claims cannot be read, the call ends here and nothing is deleted.
  TW_ASSIGN(auto claimed, sharedParts(ctx, c, ns, stackId));
  std::vector<ObjectRef> doomed;
  for (auto& o : gone)
    if (!claimed.count(o.String())) doomed.push_back(std::move(o));
  return deleteObjects(ctx, job, c, doomed);
}

Status Stacks::removeComponent(const CallContext& ctx, const JobPtr& job, const Conn& c, const std::string& ns,
                               const std::string& stackId, const RecordComponent& entry) {
  TW_ASSIGN(auto claimed, sharedParts(ctx, c, ns, stackId));
  if (entry.kind == "helm") {
    const std::string releaseNs = entry.ns.empty() ? ns : entry.ns;
    // The key has the form "helm/shop/web" and must match the one that sharedParts builds, or a
    // shared release would be uninstalled.
    if (auto it = claimed.find("helm/" + releaseNs + "/" + entry.name); it != claimed.end()) {
      logf(job, "Keeping the Helm release %s/%s: %s has it too", releaseNs, entry.name, it->second);
      return Ok();
    }
    // A release that is already gone counts as removed, so a removal that broke off can be
    // repeated.
    return helmRun(ctx, job, c, {"uninstall", entry.name, "--namespace", releaseNs, "--ignore-not-found"});
  }
  std::vector<ObjectRef> doomed;
  for (const auto& o : entry.objects) {
    if (auto it = claimed.find(o.String()); it != claimed.end()) {
      logf(job, "Keeping %s: %s has it too", o.String(), it->second);
      continue;
    }
    doomed.push_back(o);
  }
  return deleteObjects(ctx, job, c, doomed);
}

// Creates the namespace only if it is missing. An existing one is left as it is, without the
// labels that mark one made here.
Status Stacks::ensureNamespace(const CallContext& ctx, const Conn& c, const std::string& ns,
                               const std::string& stackId) {
  auto got = c.cs->get(ctx, kNamespaces, "", ns);
  if (got) return Ok();
  // Only "not found" leads to a create; another error, such as a denied read, says nothing about
  // whether the namespace exists.
  if (!kube::isNotFound(got.error())) return Err(friendlyError(got.error()));
  Json obj{{"apiVersion", "v1"},
           {"kind", "Namespace"},
           {"metadata",
            {{"name", ns},
             {"labels", {{"app.kubernetes.io/managed-by", "tarnwick"}, {std::string(kStackLabel), stackId}}}}}};
  auto made = c.cs->create(ctx, kNamespaces, "", obj, {.fieldManager = std::string(kStackManager)});
  // Someone else may create it between the get and the create; that is as good as having made it.
  if (made || kube::isAlreadyExists(made.error())) return Ok();
  return made.error();
}

}  // namespace tw
