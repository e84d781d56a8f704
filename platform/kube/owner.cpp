/*
 * Picks an object's controller out of its owner references and shortens a ReplicaSet's name to the
 * part before its last dash.
 */
#include "platform/kube/owner.h"

namespace tw::kube {

std::optional<OwnerRef> controllerOf(const Json& refs) {
  if (!refs.is_array()) return std::nullopt;
  for (const auto& r : refs) {
    if (!r.is_object()) continue;
    auto c = r.find("controller");
    if (c == r.end() || !c->is_boolean() || !c->get<bool>()) continue;
    // A missing or non-string field becomes "", so a partly filled reference is still returned.
    auto str = [&](const char* k) {
      auto it = r.find(k);
      return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return OwnerRef{str("apiVersion"), str("kind"), str("name"), str("uid"), true};
  }
  return std::nullopt;
}

std::string ownerName(std::string_view kind, std::string_view name) {
  if (kind == "ReplicaSet") {
    auto dash = name.rfind('-');
    if (dash != std::string_view::npos && dash != 0) return std::string(name.substr(0, dash));
  }
  return std::string(name);
}

}  // namespace tw::kube
