// Uninstall runs: from the install record alone, last component first.
#include "platform/base/task.h"
#include "platform/kube/client.h"
#include "safety/helm.h"
#include "stacks/stacks.h"

namespace tw {

Result<std::string> Stacks::Uninstall(const CallContext& ctx, std::string cluster, std::string ns, std::string id,
                                      bool deleteNamespace) {
  // These checks run before a job exists, so their errors go straight back to the caller and
  // nothing has been removed yet.
  TW_TRY(kube_.clusters().writable(cluster));
  TW_ASSIGN(ConnPtr conn, kube_.connections().conn(cluster));
  TW_ASSIGN(LoadedRecord loaded, loadRecord(ctx, *conn, ns, id));
  if (!loaded.record) return Err("namespace " + ns + " has no stack " + id);
  StackRecord record = std::move(*loaded.record);
  // The helm command is looked up once, and only when the record holds a helm component. An error
  // ends the call here instead of halfway through the removal.
  for (const auto& c : record.components) {
    if (c.kind != "helm") continue;
    TW_TRY(helmCommand());
    break;
  }
  std::vector<StackStep> steps;
  // uninstall() addresses steps by index, so this order must match its reverse walk, with the
  // record step last at index components.size().
  for (auto it = record.components.rbegin(); it != record.components.rend(); ++it)
    steps.push_back({it->name, it->name, "waiting", ""});
  steps.push_back({"record", deleteNamespace ? "Namespace " + ns : "Record of the stack", "waiting", ""});
  TW_ASSIGN(NewJob started, newJob(cluster, ns, "uninstall", id, record.name, std::move(steps)));
  // The job may outlive this call, so the closure holds its own copies. The record is moved in
  // only after newJob() has read its name.
  auto run = [this, started, conn, ns, deleteNamespace, record = std::move(record)] {
    finish(started.job, uninstall(started.ctx, started.job, *conn, ns, deleteNamespace, record));
  };
  // The job is already registered, so it must be finished with the error or its steps would stay
  // at waiting.
  if (!spawnJob("stack uninstall", run)) {
    finish(started.job, Err("could not start the uninstall"));
    return Err("could not start the uninstall");
  }
  return started.id;
}

Status Stacks::uninstall(const CallContext& ctx, const JobPtr& job, const Conn& c, const std::string& ns,
                         bool deleteNamespace, const StackRecord& record) {
  size_t k = 0;
  for (auto it = record.components.rbegin(); it != record.components.rend(); ++it, ++k) {
    step(job, k, "running");
    // The first failure stops the run with the install record still in place, so a later uninstall
    // can read it again.
    if (Status st = removeComponent(ctx, job, c, ns, record.stack, *it); !st.ok()) {
      step(job, k, "failed", st.error().text());
      return st;
    }
    step(job, k, "done");
  }
  step(job, k, "running");
  auto fail = [&](const Error& e) -> Status {
    step(job, k, "failed", e.text());
    return e;
  };
  // An object that is already missing counts as removed, which lets a repeated uninstall succeed.
  auto gone = [](const Status& st) { return st.ok() || kube::isNotFound(st.error()); };
  // Kubernetes deletes a namespace together with its contents, so the record needs no removal of
  // its own here.
  if (deleteNamespace) {
    logf(job, "Deleting namespace %s", ns);
    Status st = c.cs->remove(ctx, {"", "v1", "namespaces"}, "", ns);
    if (!gone(st)) return fail(st.error());
  } else {
    const std::string name = recordName(record.stack);
    Status st = c.cs->remove(ctx, {"", "v1", "configmaps"}, ns, name);
    if (!gone(st)) return fail(st.error());
    st = c.cs->remove(ctx, {"", "v1", "secrets"}, ns, name);
    if (!gone(st)) return fail(st.error());
  }
  step(job, k, "done");
  logf(job, "✓ %s was removed from %s", record.name, ns);
  return Ok();
}

}  // namespace tw
