// API objects as compact JSON text.
//
// A list of 30,000 pods is a 128 MB response; building a nlohmann tree of it costs
// eight times its size. So an object is kept as its compact JSON text (managedFields
// removed) with its identity beside it; fields are read on demand with simdjson, and
// only code that changes an object converts it to a Json value.
//
//   TW_ASSIGN(auto list, parseList(body));          // items carry the list's kind
//   for (const KubeObject& o : list.items) send(o.text());
//   auto image = o.string({"spec", "containers", "0", "image"});
//   TW_ASSIGN(Json j, o.toJson());                    // to change it
//
// Copies are cheap: the text is shared and never changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/base/json.h"
#include "platform/base/result.h"

namespace tw::kube {

// A group-version-resource; the core group is "".
struct GVR {
  std::string group{};
  std::string version{};
  std::string resource{};  // plural, lower case: "deployments"

  std::string groupVersion() const { return group.empty() ? version : group + "/" + version; }
  bool operator==(const GVR&) const = default;
  bool operator<(const GVR& o) const {
    return std::tie(group, version, resource) < std::tie(o.group, o.version, o.resource);
  }
};

// A group-version-kind.
struct GVK {
  std::string group{};
  std::string version{};
  std::string kind{};

  std::string groupVersion() const { return group.empty() ? version : group + "/" + version; }
  bool operator==(const GVK&) const = default;
};

// "apps/v1" → {"apps", "v1"}; "v1" → {"", "v1"}.
std::pair<std::string, std::string> splitAPIVersion(std::string_view apiVersion);

// One step of a field path: a key of a map, or (all digits) an index of a list.
using FieldPath = std::vector<std::string_view>;

class KubeObject {
 public:
  KubeObject() = default;

  // From JSON text: parses it, removes metadata.managedFields and keeps the compact
  // text. The text must be a JSON object.
  static Result<KubeObject> parse(std::string_view json);
  // From a Json value (managedFields removed); never fails for an object value.
  static KubeObject fromJson(const Json& value);
  // From compact text already free of managedFields and the identity read from it
  // (used by the list parser and the in-memory store, which know both).
  struct Identity {
    std::string kind{}, apiVersion{}, namespace_{}, name{}, uid{}, resourceVersion{};
    // From the removed managedFields: the latest entry that is not a status write.
    std::string lastManager{}, lastManagedTime{};
  };
  static KubeObject fromParts(std::string compactText, Identity id);

  bool empty() const { return !d_; }
  // Compact JSON text, ready for the page; "{}" for an empty object.
  const std::string& text() const;
  const std::string& kind() const;
  const std::string& apiVersion() const;
  const std::string& namespace_() const;
  const std::string& name() const;
  const std::string& uid() const;
  const std::string& resourceVersion() const;
  // Who last wrote the object outside its status, and when (RFC 3339), as its
  // managedFields said before they were removed; "" when unknown.
  const std::string& lastManager() const;
  const std::string& lastManagedTime() const;
  GVK gvk() const;

  // Field reads on demand (nullopt when absent or of another type).
  std::optional<std::string> string(const FieldPath& path) const;
  std::optional<int64_t> integer(const FieldPath& path) const;
  std::optional<bool> boolean(const FieldPath& path) const;
  // Compact JSON text of any value at the path.
  std::optional<std::string> raw(const FieldPath& path) const;
  // The subtree as a Json value (small parts: a spec, a status).
  std::optional<Json> field(const FieldPath& path) const;
  // metadata.labels / metadata.annotations ({} when absent).
  std::map<std::string, std::string> labels() const;
  std::map<std::string, std::string> annotations() const;

  // The whole object as a Json value, for code that changes it.
  Result<Json> toJson() const;

  // A copy with kind and apiVersion set when the text lacks them (list items).
  KubeObject withKind(std::string_view kind, std::string_view apiVersion) const;

 private:
  struct Data;
  std::shared_ptr<const Data> d_;
};

// The result of a list call. Item kinds are filled in from the list's kind ("PodList"
// gives "Pod") since servers leave them off.
struct ObjectList {
  std::string kind{};        // "PodList"
  std::string apiVersion{};  // "v1"
  std::string resourceVersion{};
  std::string continueToken{};  // metadata.continue; "" when complete
  std::vector<KubeObject> items{};
};

// Parses a list response (simdjson; no nlohmann tree is built).
Result<ObjectList> parseList(std::string_view json);

// Writes a list back as JSON text from the items' text (for servers and caches).
std::string listText(const ObjectList& list);

}  // namespace tw::kube
