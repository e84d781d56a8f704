/*
 * Holds the fixed table of agent tools and turns a call's JSON into one argument record.
 * buildTable() assembles the rows from shared argument descriptions, toolTable() keeps the result,
 * and findTool() hands out pointers into it. Decoding runs apart from the table: the text overload
 * parses and passes on to the Json overload, which walks kFields and checks types without looking
 * at the schemas. Required arguments, enum values and the limits named in descriptions are
 * therefore not enforced here. A new argument needs a place in both halves.
 */
#include "agents/tools.h"

#include <array>

namespace tw {

namespace {

// No default or range goes into the schema; the description tells them in words, and the table's
// test rejects such keys.
Json prop(const char* type, const char* description) {
  return Json{{"type", type}, {"description", description}};
}

// One wording for arguments that several tools take. Rows copy these values, so the struct may go
// once the table is built.
struct Shared {
  Json cluster = prop("string", "Cluster ID, from list_clusters");
  Json kind = prop("string", "Kind, plural or short name: Pod, deployments, svc, a custom resource…");
  Json ns = prop("string", "Namespace; empty for cluster-scoped objects, or all namespaces when listing");
  Json name = prop("string", "Object name");
  Json reason = prop("string", "Why you make this change, shown to the user who approves it");
  Json read = Json{{"readOnlyHint", true}, {"openWorldHint", false}};
  Json write = Json{{"readOnlyHint", false}, {"destructiveHint", true}, {"openWorldHint", false}};
};

// Starts from an explicit object so that a tool without arguments gets "properties": {} and not
// null; the empty vector likewise gives "required": []. Json sorts its keys, so the order of props
// does not show in the output, while the order of required does.
Json schema(std::vector<std::pair<const char*, Json>> props, std::vector<std::string> required) {
  Json p = Json::object();
  for (auto& [k, v] : props) p[k] = std::move(v);
  return Json{{"type", "object"}, {"properties", std::move(p)}, {"required", Json(std::move(required))}};
}

std::vector<toolDef> buildTable() {
  const Shared s;
  std::vector<toolDef> t;
  // The write flag picks the hints and nothing else. isWriteTool() has its own list of names, so a
  // new row with true must be added there as well.
  auto row = [&](const char* name, const char* title, bool write, const char* description, Json inputSchema) {
    t.push_back({name, title, description, std::move(inputSchema), write ? s.write : s.read});
  };
  row("list_clusters", "List clusters", false,
      "The clusters the user shares with agents, with what each allows: read, or read and propose changes.",
      schema({}, {}));
  row("cluster_overview", "Cluster overview", false,
      "The whole cluster at a glance: nodes and their state, every namespace with its pods by status, workloads "
      "that are not fully ready, pods restarting, and warning events of the last hour. Start here.",
      schema({{"cluster", s.cluster}}, {"cluster"}));
  // A limit that is left out decodes to 0, just as an explicit 0 does, so the 200 in the text has
  // to be applied by the code that runs the tool.
  row("list_resources", "List resources", false,
      "Lists objects of a kind with their state: pods with status, readiness, restarts and node; workloads with "
      "ready replicas and images.",
      schema({{"cluster", s.cluster},
              {"kind", s.kind},
              {"namespace", s.ns},
              {"label_selector", prop("string", "Label selector, such as app=web")},
              {"limit", prop("integer", "At most this many, 200 by default")}},
             {"cluster", "kind"}));
  row("get_resource", "Get a resource", false,
      "The YAML of an object, status included, managed fields left out. Secret values are masked.",
      schema({{"cluster", s.cluster}, {"kind", s.kind}, {"namespace", s.ns}, {"name", s.name}},
             {"cluster", "kind", "name"}));
  // The namespace is required because pods live in one, while get_resource leaves it optional for
  // kinds such as Node. A tail_lines of 5000 still decodes as 5000: the bound of 2000 is not
  // checked here.
  row("get_logs", "Get logs", false,
      "The last lines of a container's logs, or of its previous run. Tokens and passwords are masked.",
      schema({{"cluster", s.cluster},
              {"namespace", s.ns},
              {"pod", prop("string", "Pod name")},
              {"container", prop("string", "Container; the first one by default")},
              {"tail_lines", prop("integer", "Lines from the end, 200 by default, at most 2000")},
              {"previous", prop("boolean", "The logs of the run before the last restart")}},
             {"cluster", "namespace", "pod"}));
  row("get_events", "Get events", false, "Recent events of a namespace, or of one object, newest first.",
      schema({{"cluster", s.cluster},
              {"namespace", s.ns},
              {"name", prop("string", "Only events of objects with this name, or whose names start with it")}},
             {"cluster"}));
  row("get_changes", "Get recent changes", false,
      "What changed in watched namespaces, recorded by Tarnwick: spec changes with who made them, restarts, "
      "readiness, warnings. Empty when the namespace is not watched.",
      schema({{"cluster", s.cluster},
              {"namespace", s.ns},
              {"kind", prop("string", "Only this kind, such as Deployment")},
              {"name", s.name},
              {"since_minutes", prop("integer", "How far back, 360 by default")}},
             {"cluster"}));
  row("incident_report", "Incident report", false,
      "A Markdown report of a pod or workload: state, events, logs of each container and of their previous runs, "
      "node, recent changes and what depends on it.",
      schema({{"cluster", s.cluster},
              {"kind", prop("string", "Pod, Deployment, StatefulSet, DaemonSet, ReplicaSet or Job")},
              {"namespace", s.ns},
              {"name", s.name}},
             {"cluster", "kind", "namespace", "name"}));
  row("helm_releases", "Helm releases", false,
      "Helm releases, read from the cluster: without a name, every release with its chart, revision and status; "
      "with a name and namespace, its history, the values the user gave (secrets masked) and the objects it "
      "deployed.",
      schema({{"cluster", s.cluster}, {"namespace", s.ns}, {"name", prop("string", "Release name, for one release")}},
             {"cluster"}));
  row("get_runbooks", "Runbooks", false,
      "The team's runbooks for an object, or for a namespace or a cluster with fewer fields: what to check and "
      "what to do when it fails. Read them before proposing a fix, and follow them.",
      schema({{"cluster", s.cluster},
              {"namespace", s.ns},
              {"kind", prop("string", "Kind of the object, such as Deployment")},
              {"name", s.name}},
             {"cluster"}));
  row("search", "Search clusters", false,
      "Finds objects in every shared cluster at once. Words match names; filters: image:nginx, app=web, kind:pod, "
      "ns:shop, node:n1, is:failing, status:CrashLoopBackOff.",
      schema({{"query", prop("string", "Search words and filters")}}, {"query"}));
  // The doubled braces around "type" and "string" make items an object; a single pair would build
  // the array ["type", "string"]. The list of clusters takes the place of the usual single
  // cluster, and decodeToolArgs() reads it outside kFields.
  row("compare", "Compare across clusters", false,
      "Lines up an object's fields (images, replicas, resources, environment, keys) across clusters, and marks "
      "what differs.",
      schema({{"kind", s.kind},
              {"namespace", s.ns},
              {"name", s.name},
              {"clusters", Json{{"type", "array"},
                                {"items", {{"type", "string"}}},
                                {"description", "Cluster IDs; all shared clusters by default"}}}},
             {"kind", "name"}));
  // The enum guides the agent, but decoding takes any string as the action, so "cordon" arrives
  // unchanged.
  row("preview_impact", "Preview the impact of a change", false,
      "What a delete, scale, restart or drain would affect, without changing anything: services left without "
      "endpoints, ingresses, disruption budgets, data, capacity.",
      schema({{"cluster", s.cluster},
              {"action", Json{{"type", "string"}, {"enum", {"delete", "scale", "restart", "drain"}}}},
              {"kind", s.kind},
              {"namespace", s.ns},
              {"name", s.name},
              {"replicas", prop("integer", "For scale")}},
             {"cluster", "action", "kind", "name"}));
  row("apply_manifest", "Apply a manifest", true,
      "Creates or replaces objects from YAML, after the user approves it in Tarnwick with a diff of each object.",
      schema({{"cluster", s.cluster},
              {"manifest", prop("string", "YAML of one or more objects, separated by ---")},
              {"namespace", prop("string", "For objects that name none")},
              {"reason", s.reason}},
             {"cluster", "manifest", "reason"}));
  row("delete_resource", "Delete a resource", true,
      "Deletes an object, after the user approves it in Tarnwick with what the deletion affects.",
      schema({{"cluster", s.cluster}, {"kind", s.kind}, {"namespace", s.ns}, {"name", s.name}, {"reason", s.reason}},
             {"cluster", "kind", "name", "reason"}));
  // replicas is required here but optional in preview_impact. 0 is a proper count, so a call that
  // leaves it out must not be taken for scaling to none.
  row("scale", "Scale a workload", true,
      "Sets the replicas of a deployment, stateful set or replica set, after the user approves it.",
      schema({{"cluster", s.cluster},
              {"kind", prop("string", "Deployment, StatefulSet or ReplicaSet")},
              {"namespace", s.ns},
              {"name", s.name},
              {"replicas", prop("integer", "Replicas wanted")},
              {"reason", s.reason}},
             {"cluster", "kind", "namespace", "name", "replicas", "reason"}));
  row("restart", "Restart a workload", true,
      "Restarts the pods of a deployment, stateful set or daemon set, like kubectl rollout restart, after the "
      "user approves it.",
      schema({{"cluster", s.cluster},
              {"kind", prop("string", "Deployment, StatefulSet or DaemonSet")},
              {"namespace", s.ns},
              {"name", s.name},
              {"reason", s.reason}},
             {"cluster", "kind", "namespace", "name", "reason"}));
  return t;
}

// Strings, integers and booleans by their JSON names, read into the record.
struct field {
  // Exactly one of the three pointers below is set in each row. The decoder tries text, then
  // integer, and otherwise takes flag for granted, so a row with none set would go through a null
  // member pointer.
  const char* key;
  std::string toolArgs::*text = nullptr;
  int64_t toolArgs::*integer = nullptr;
  bool toolArgs::*flag = nullptr;
};

// The size must match the rows: a spare element would have a null key and no target. clusters and
// replicas are read separately, as a list and an optional number fit none of the three pointer
// types. With several wrong fields, the first in this order is the one reported.
const std::array<field, 15> kFields = {{
    {"cluster", &toolArgs::cluster},
    {"kind", &toolArgs::kind},
    {"namespace", &toolArgs::ns},
    {"name", &toolArgs::name},
    {"pod", &toolArgs::pod},
    {"container", &toolArgs::container},
    {"label_selector", &toolArgs::labelSelector},
    {"limit", nullptr, &toolArgs::limit},
    {"tail_lines", nullptr, &toolArgs::tailLines},
    {"previous", nullptr, nullptr, &toolArgs::previous},
    {"since_minutes", nullptr, &toolArgs::sinceMinutes},
    {"query", &toolArgs::query},
    {"action", &toolArgs::action},
    {"manifest", &toolArgs::manifest},
    {"reason", &toolArgs::reason},
}};

}  // namespace

// The outer keys keep the order of these lines; the two Json values were sorted already and stay
// so.
void to_json(OrderedJson& j, const toolDef& t) {
  j = OrderedJson::object();
  j["name"] = t.name;
  j["title"] = t.title;
  j["description"] = t.description;
  j["inputSchema"] = OrderedJson(t.inputSchema);
  j["annotations"] = OrderedJson(t.annotations);
}

// The language makes concurrent first calls wait for the one that builds the table. The vector
// does not change afterwards, so row addresses stay valid.
const std::vector<toolDef>& toolTable() {
  static const std::vector<toolDef> table = buildTable();
  return table;
}

const toolDef* findTool(std::string_view name) {
  for (const auto& t : toolTable())
    if (t.name == name) return &t;
  return nullptr;
}

bool isWriteTool(std::string_view name) {
  return name == "apply_manifest" || name == "delete_resource" || name == "scale" || name == "restart";
}

Result<toolArgs> decodeToolArgs(const Json& value) {
  toolArgs a;
  // The record comes back with its defaults and no complaint about required arguments, so a tool
  // must check those itself.
  if (value.is_null()) return a;
  if (!value.is_object()) return Err("expected an object of arguments, got " + std::string(value.type_name()));
  Reader r(value, true);
  for (const field& f : kFields) {
    if (f.text) {
      TW_ASSIGN(auto v, r.optionalString(f.key));
      if (v) a.*f.text = std::move(*v);
    } else if (f.integer) {
      TW_ASSIGN(auto v, r.optionalInt(f.key));
      if (v) a.*f.integer = *v;
    } else {
      TW_ASSIGN(auto v, r.optionalBool(f.key));
      if (v) a.*f.flag = *v;
    }
  }
  // Null counts as absent. A wrong type gets the field's name in front, as in: field "clusters":
  // expected a list of strings, got a string.
  if (const Json* v = r.find("clusters"); v && !v->is_null()) {
    auto list = asStrings(*v);
    if (!list) return wrap("field \"clusters\"", list.error());
    a.clusters = std::move(*list);
  }
  // The optional is kept whole: {"replicas":0} gives 0 and {} gives no value, so a tool can tell
  // scaling to zero from a missing count.
  TW_ASSIGN(a.replicas, r.optionalInt("replicas"));
  return a;
}

Result<toolArgs> decodeToolArgs(std::string_view raw) {
  // Blank text must be caught before parsing, since an empty string is not valid JSON. The text
  // "null" does parse and ends at the null check of the other overload.
  if (raw.find_first_not_of(" \t\r\n") == std::string_view::npos) return toolArgs{};
  TW_ASSIGN(Json j, parseJson(raw));
  return decodeToolArgs(j);
}

}  // namespace tw
