// Field sets, managedFields and patches for the in-memory cluster (private).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.h"
#include "platform/base/result.h"

namespace tw::kube::memory {

using Path = std::vector<std::string>;
using FieldSet = std::set<Path>;

// The leaf fields an object sets: maps are walked, everything else (scalars, lists,
// empty maps) is a leaf. Identity fields the server owns are left out.
FieldSet leafFields(const Json& obj);
// Leaves whose value differs between the two (present in `to` and changed or new).
FieldSet changedFields(const Json& from, const Json& to);
Json toFieldsV1(const FieldSet& set);
FieldSet fromFieldsV1(const Json& v);

const Json* at(const Json& j, const Path& p);
void eraseAt(Json& j, const Path& p);
// ".spec.replicas" → {"spec", "replicas"}
Path dotted(std::string_view path);
std::string showPath(const Path& p);  // ".spec.replicas"

// RFC 7386.
Json mergePatch(Json target, const Json& patch);
// Strategic merge patch, approximated: a merge patch in which lists of objects that
// all carry "name" merge by name, "$patch": "delete"/"replace" work on maps and list
// items, and other "$" directives are dropped.
Json strategicPatch(Json target, const Json& patch);
// Server-side apply's merge: maps merge deeply, everything else is replaced.
Json deepMerge(Json target, const Json& config);

// Compact text; invalid UTF-8 replaced.
std::string dumpCompact(const Json& j);

}  // namespace tw::kube::memory
