// The installed stacks of a cluster and the plans of a run.
#include <algorithm>

#include "platform/base/encoding.h"
#include "safety/helm.h"
#include "safety/helm_store.h"
#include "stacks/stacks.h"

namespace tw {
namespace {

// Lists the stacks recorded in a cluster and builds the plan of a run. Plan settles the namespace,
// loads the earlier record for it, resolves the values against that record and only then renders
// the components with them. Problems with input or with loading the record are collected in the
// plan; only an unknown stack or a failed connection ends it with an error.
std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\n\r\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\n\r\v\f");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

Result<std::vector<InstalledStack>> Stacks::Installed(const CallContext& ctx, std::string cluster) {
  TW_ASSIGN(ConnPtr c, kube_.connections().conn(cluster));
  TW_ASSIGN(auto items, recordConfigMaps(ctx, *c));
  StackCatalog cat = catalog();
  CatalogIndex index;
  // The index holds pointers into cat, so cat must stay alive and unchanged while the index is
  // used.
  for (const auto& s : cat.stacks) index[s.id] = &s;
  std::vector<InstalledStack> out;
  for (const auto& cm : items) {
    auto rec = readRecord(cm);
    // A record counts only if it can be read and its name is the one derived from its stack label.
    if (!rec || cm.name() != recordName(cm.labels()[std::string(kStackLabel)])) continue;
    out.push_back(installedOf(cm.namespace_(), index, *rec));
  }
  std::sort(out.begin(), out.end(), [](const InstalledStack& a, const InstalledStack& b) {
    // The joined text is compared, so "a-b/x" comes before "a/x" because a dash sorts below a
    // slash.
    return a.ns + "/" + a.id < b.ns + "/" + b.id;
  });
  return out;
}

std::vector<std::string> Stacks::conflicts(const CallContext& ctx, const Conn& c, const std::string& ns,
                                           const Stack& s) {
  std::vector<std::string> out;
  auto releases = helmReleases(ctx, *c.cs, ns);
  if (!releases) return out;
  for (const auto& comp : s.components) {
    if (!comp.helm) continue;
    for (const auto& r : *releases) {
      if (r.name != comp.name) continue;
      out.push_back("Namespace " + ns + " already has the Helm release " + r.name + " (" + r.chart + " " +
                    r.chartVersion + "): it will be upgraded with this stack's chart and values.");
      // One warning for each component is enough.
      break;
    }
  }
  return out;
}

Result<StackPlan> Stacks::Plan(const CallContext& ctx, std::string cluster, StackRequest req) {
  TW_ASSIGN(Stack s, find(req.stack));
  TW_ASSIGN(ConnPtr c, kube_.connections().conn(cluster));
  std::string ns = trimmed(req.ns);
  if (ns.empty()) ns = s.ns;
  StackPlan plan;
  // Stays empty when there is no record, when loading fails or when the namespace is invalid.
  std::optional<StackValues> previous;
  if (!matchesDNSLabel(ns)) {
    plan.fieldErrors["namespace"] = "lowercase letters, digits and dashes";
  } else {
    auto loaded = loadRecord(ctx, *c, ns, s.id);
    if (!loaded) {
      plan.warnings.push_back("Could not check what the namespace has: " + loaded.error().text());
    } else if (loaded->record) {
      CatalogIndex index{{s.id, &s}};
      plan.installed = OrderedJson(installedOf(ns, index, *loaded->record));
      previous = loaded->record->values;
      // Passwords are loaded apart from the record's values and win over them under the same key.
      for (const auto& [k, v] : loaded->passwords) (*previous)[k] = v;
    }
    // With a record present, its own releases would show up as conflicts, so the check is left
    // out.
    if (!previous) {
      for (auto& w : conflicts(ctx, *c, ns, s)) plan.warnings.push_back(std::move(w));
    }
  }
  // A null second argument means there are no earlier values. Field errors do not stop the plan:
  // the components are rendered all the same.
  auto [values, errors] = resolveValues(&req.values, previous ? &*previous : nullptr, s);
  plan.values = std::move(values);
  for (auto& [k, v] : errors) plan.fieldErrors[k] = std::move(v);
  plan.components = planStack(ns, plan.values, req.overrides, s);
  plan.helmMissing = s.needsHelm && !helmAvailable();
  return plan;
}

}  // namespace tw
