// Private pieces shared by the write and plan code of Kube.
#pragma once

#include <string>
#include <vector>

#include "core/connections.h"
#include "platform/base/json.h"
#include "platform/kube/client.h"

namespace tw::kubeimpl {

// One object of a text, mapped and addressed.
struct Target {
  Json obj;
  std::string kind;
  std::string name;
  std::string ns;  // "" for a cluster-scoped kind
  kube::GVR gvr;
  bool namespaced = false;
};

// The text's objects (YAML or JSON documents; empty ones left out).
Result<std::vector<Json>> documents(std::string_view text);

// Checks apiVersion and kind (and refuses kind "List" when asked), maps the kind
// (resetting the mapper once on a miss), fills in the namespace and checks the name
// and namespace as path segments.
Result<Target> target(const CallContext& ctx, const Conn& c, Json obj, const std::string& defaultNs,
                      bool refuseList);

// The call's field manager, "tarnwick" when none is set.
std::string manager(const CallContext& ctx);

// The error of a raw request answered with an error status: the client's error, ": "
// and the body trimmed, cut after 4 KiB at a character boundary ("…" marks the cut).
Error requestError(int status, std::string_view body);

// Name and namespace of a page call, checked before any request.
Status checkName(const std::string& name);
Status checkNs(const std::string& ns);

}  // namespace tw::kubeimpl
