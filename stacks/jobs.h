// The records of stack jobs as the page sees them, and the reference to one applied
// object that installs keep.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.h"
#include "stacks/stack.h"

namespace tw {

// The label that marks every object a stack applies; its value is the stack id.
inline constexpr std::string_view kStackLabel = "tarnwick.dev/stack";
// The field manager of every write of the installer.
inline constexpr std::string_view kStackManager = "tarnwick";

struct StackStep {
  std::string name;
  std::string title;
  std::string status;  // "waiting", "running", "done", "failed", "skipped"
  std::string detail;  // omitted when empty
};
void to_json(OrderedJson& j, const StackStep& s);

struct StackJob {
  std::string id;
  std::string cluster;
  std::string ns;  // "namespace"
  std::string stack;
  std::string name;
  std::string action;  // "install" or "uninstall"
  std::string state;   // "running", "done", "failed", "cancelled"
  std::string error;
  std::string notes;
  std::vector<StackLink> links;
  std::string started;
  std::string finished;
  std::vector<StackStep> steps;
  std::vector<std::string> output;
};
void to_json(OrderedJson& j, const StackJob& job);

// One applied object.
struct ObjectRef {
  std::string apiVersion;
  std::string kind;
  std::string ns;  // "namespace"; empty for a cluster-scoped object
  std::string name;

  // "Kind name" or "Kind namespace/name".
  std::string String() const;
  // "kind/name", the kind in lower case, for log lines.
  std::string shortForm() const;
  bool operator==(const ObjectRef&) const = default;
};
void to_json(OrderedJson& j, const ObjectRef& r);
void from_json(const Json& j, ObjectRef& r);

}  // namespace tw
