#include "core/kube.h"
#include "core/kube_internal.h"

namespace tw {

using namespace kubeimpl;

Result<std::vector<ObjectDiff>> Kube::PlanApply(const CallContext& ctx, std::string id,
                                                std::string text, std::string ns) {
  std::vector<ObjectDiff> out;
  TW_TRY(plan(ctx, id, text, ns, out));
  return out;
}

// Makes no change and asks no `writable`: plans work on read-only clusters too.
Status Kube::plan(const CallContext& ctx, const std::string& id, std::string_view text,
                  const std::string& ns, std::vector<ObjectDiff>& done) {
  TW_ASSIGN(ConnPtr c, conns_.conn(id));
  TW_TRY(checkNs(ns));
  // The whole text is read first, as Apply reads it: a broken document anywhere fails
  // the plan before any object is looked up.
  TW_ASSIGN(auto docs, documents(text));
  for (auto& doc : docs) {
    TW_ASSIGN(Target t, target(ctx, *c, std::move(doc), ns, false));
    TW_TRY(checkName(t.name));
    TW_TRY(checkNs(t.ns));
    ObjectDiff d;
    d.kind = t.kind;
    // target() has checked that a namespace, when there is one, is a text.
    if (auto n = t.obj["metadata"].find("namespace"); n != t.obj["metadata"].end() && n->is_string())
      d.ns = n->get<std::string>();
    d.name = t.name;
    d.after = comparableYAML(t.obj);
    auto live = c->dyn->get(ctx, t.gvr, t.ns, t.name);
    if (!live) {
      if (!kube::isNotFound(live.error())) return live.error();
      d.action = "create";
    } else {
      TW_ASSIGN(Json lj, live->toJson());
      d.before = comparableYAML(lj);
      d.action = planAction(lj, t.obj);
    }
    done.push_back(std::move(d));
  }
  if (done.empty()) return Err("the document has no objects");
  return Ok();
}

}  // namespace tw
