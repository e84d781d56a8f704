/*
 * Works on JSON objects by field path, a path being the list of object keys from the root down.
 * Leaf paths are gathered into field sets, which can be compared between two objects and turned
 * into the nested f: form and back. The merge functions take their target by value and return the
 * result, so the caller's object stays as it was; they differ in what null, lists and $ directives
 * do.
 */
#include "platform/kube/memory_fields.h"

#include <algorithm>

namespace tw::kube::memory {
namespace {

// apiVersion and kind count only at the top level, so a kind deeper in the object is still an
// ordinary field. Under metadata the second key decides.
bool serverOwned(const Path& p) {
  if (p.size() == 1 && (p[0] == "apiVersion" || p[0] == "kind")) return true;
  if (p.size() >= 2 && p[0] == "metadata") {
    static const char* owned[] = {"name", "namespace", "uid", "resourceVersion", "creationTimestamp",
                                  "generation", "managedFields", "deletionTimestamp",
                                  "deletionGracePeriodSeconds", "selfLink"};
    for (const char* o : owned)
      if (p[1] == o) return true;
  }
  return false;
}

// Arrays, scalars and empty objects are leaves: {"spec":{"replicas":3,"sel":{}}} gives
// spec.replicas and spec.sel. Each push onto cur is undone after the visit, so one path serves the
// whole walk. A root without keys adds nothing.
void walk(const Json& j, Path& cur, FieldSet& out) {
  if (j.is_object() && !j.empty()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      cur.push_back(it.key());
      if (!serverOwned(cur)) walk(it.value(), cur, out);
      cur.pop_back();
    }
    return;
  }
  if (!cur.empty()) out.insert(cur);
}

}  // namespace

FieldSet leafFields(const Json& obj) {
  FieldSet out;
  Path cur;
  walk(obj, cur, out);
  return out;
}

// The pointer leads into j and lives no longer than it. A field holding null gives a pointer to
// that null, not nullptr, and an empty path gives j itself.
const Json* at(const Json& j, const Path& p) {
  const Json* cur = &j;
  for (const auto& k : p) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

void eraseAt(Json& j, const Path& p) {
  if (p.empty()) return;
  Json* cur = &j;
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    if (!cur->is_object()) return;
    auto it = cur->find(p[i]);
    if (it == cur->end()) return;
    cur = &*it;
  }
  // Only the last key goes; a parent left empty stays in place.
  if (cur->is_object()) cur->erase(p.back());
}

FieldSet changedFields(const Json& from, const Json& to) {
  FieldSet out;
  // Only the leaves of the new object are visited, so a removed field is not reported. From
  // {a:1,b:2} to {a:1,b:3,c:4} the result is b and c.
  for (const auto& p : leafFields(to)) {
    const Json* a = at(from, p);
    const Json* b = at(to, p);
    if (!a || !b || *a != *b) out.insert(p);
  }
  return out;
}

Json toFieldsV1(const FieldSet& set) {
  Json root = Json::object();
  for (const auto& p : set) {
    Json* cur = &root;
    for (const auto& k : p) {
      Json& next = (*cur)["f:" + k];
      // An existing branch is kept so that sibling paths share it: spec.replicas becomes
      // {"f:spec":{"f:replicas":{}}}, and a second path under spec adds beside it.
      if (!next.is_object()) next = Json::object();
      cur = &next;
    }
  }
  return root;
}

namespace {
void fromWalk(const Json& v, Path& cur, FieldSet& out) {
  bool child = false;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Keys without the f: prefix are skipped, so a node that has only such keys counts as a leaf
      // and its own path is recorded.
      if (it.key().rfind("f:", 0) != 0) continue;
      child = true;
      cur.push_back(it.key().substr(2));
      fromWalk(it.value(), cur, out);
      cur.pop_back();
    }
  }
  if (!child && !cur.empty()) out.insert(cur);
}
}  // namespace

FieldSet fromFieldsV1(const Json& v) {
  FieldSet out;
  Path cur;
  fromWalk(v, cur, out);
  return out;
}

Path dotted(std::string_view path) {
  Path p;
  size_t start = 0;
  if (!path.empty() && path[0] == '.') start = 1;
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) dot = path.size();
    // Empty segments are dropped, so .spec..replicas gives spec and replicas, and an empty string
    // gives an empty path.
    if (dot > start) p.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
  return p;
}

std::string showPath(const Path& p) {
  std::string s;
  for (const auto& k : p) s += "." + k;
  return s;
}

// Null deletes a key, objects merge, and anything else replaces. Patching {a:{b:1,c:2}} with
// {a:{b:null,d:3}} gives {a:{c:2,d:3}}. A missing key starts from null, so nested nulls in the
// patch are not stored.
Json mergePatch(Json target, const Json& patch) {
  if (!patch.is_object()) return patch;
  if (!target.is_object()) target = Json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it.value().is_null())
      target.erase(it.key());
    else
      target[it.key()] = mergePatch(target.contains(it.key()) ? target[it.key()] : Json(), it.value());
  }
  return target;
}

namespace {
bool allNamed(const Json& list) {
  // An empty list does not count as named, so in strategicPatch it replaces the target's list and
  // thereby clears it.
  if (!list.is_array() || list.empty()) return false;
  for (const auto& e : list)
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) return false;
  return true;
}

Json stripDirectives(const Json& j) {
  if (j.is_object()) {
    Json out = Json::object();
    for (auto it = j.begin(); it != j.end(); ++it)
      if (it.key().empty() || it.key()[0] != '$') out[it.key()] = stripDirectives(it.value());
    return out;
  }
  if (j.is_array()) {
    Json out = Json::array();
    for (const auto& e : j) out.push_back(stripDirectives(e));
    return out;
  }
  return j;
}
}  // namespace

Json strategicPatch(Json target, const Json& patch) {
  if (!patch.is_object()) return patch;
  if (patch.contains("$patch") && patch["$patch"] == "replace") return stripDirectives(patch);
  if (!target.is_object()) target = Json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string& k = it.key();
    if (!k.empty() && k[0] == '$') continue;
    const Json& v = it.value();
    if (v.is_null()) {
      target.erase(k);
    } else if (v.is_object() && v.contains("$patch") && v["$patch"] == "delete") {
      target.erase(k);
    } else if (v.is_array() && allNamed(v) && target.contains(k) && target[k].is_array()) {
      Json merged = target[k];
      for (const auto& item : v) {
        // Items pair up by name. A match is patched in its place, a new one is appended, and
        // deleting an absent name does nothing. The search runs afresh for each item, as erase and
        // push_back invalidate iterators.
        auto same = std::find_if(merged.begin(), merged.end(), [&](const Json& e) {
          return e.is_object() && e.contains("name") && e["name"] == item["name"];
        });
        bool del = item.contains("$patch") && item["$patch"] == "delete";
        if (same != merged.end()) {
          if (del)
            merged.erase(same);
          else
            *same = strategicPatch(*same, item);
        } else if (!del) {
          merged.push_back(stripDirectives(item));
        }
      }
      target[k] = merged;
    } else if (v.is_object()) {
      target[k] = strategicPatch(target.contains(k) ? target[k] : Json(), v);
    } else {
      target[k] = stripDirectives(v);
    }
  }
  return target;
}

// Unlike the patches, null is stored as a value here and lists are replaced whole:
// {a:{x:1},l:[1,2]} with {a:{y:null},l:[3]} gives {a:{x:1,y:null},l:[3]}.
Json deepMerge(Json target, const Json& config) {
  if (!config.is_object() || !target.is_object()) return config;
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (target.contains(it.key()))
      target[it.key()] = deepMerge(target[it.key()], it.value());
    else
      target[it.key()] = it.value();
  }
  return target;
}

std::string dumpCompact(const Json& j) {
  // An indent of -1 writes a single line. The replace handler substitutes invalid UTF-8, where the
  // default one would throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tw::kube::memory
