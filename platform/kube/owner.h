// Owner references: the controller of an object and the short name users know it by.
//
//   if (auto c = controllerOf(obj["metadata"]["ownerReferences"])) use(c->kind, c->name);
//   ownerName("ReplicaSet", "web-5d4f8c9b7");   // "web"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/json.h"

namespace tw::kube {

struct OwnerRef {
  std::string apiVersion, kind, name, uid;
  bool controller = false;
};

// The first owner reference marked as controller; none for anything else.
std::optional<OwnerRef> controllerOf(const Json& ownerReferences);
// A ReplicaSet's name without its template hash (up to its last "-" when that is not
// the first character); every other name unchanged.
std::string ownerName(std::string_view kind, std::string_view name);

}  // namespace tw::kube
