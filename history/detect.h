// Change detection and wording: which objects the timeline tracks, what of each is
// compared (its "compared form"), and how an edit or a status change is worded.
// Pure functions over informer objects; nothing is read from disk.
//
//   Tracked t = trackedOf(obj);               // t.tracked false: not kept
//   std::string h = fingerprint(t);           // one digest; YAML only when needed
//   if (auto c = specChange(cluster, old, now)) timeline.add({*c});
//   for (auto& c : podChanges(cluster, oldPod, newPod)) ...
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/timeline.h"
#include "platform/base/json.h"
#include "platform/kube/object.h"

namespace tw {

struct Tracked {
  std::string kind{};
  Json form{};  // the compared form
  bool keepsYaml = false;
  bool tracked = false;
};

Tracked trackedOf(const kube::KubeObject& o);
// "<Kind>/<namespace>/<name>".
std::string objKey(std::string_view kind, const kube::KubeObject& o);
// 16 lower-case hex: the first 8 bytes of SHA-256 of the compact compared form.
std::string fingerprint(const Tracked& t);
// The YAML of the compared form ("" when the kind keeps none).
std::string yamlOf(const Tracked& t);
struct SpecOf {
  std::string hash{}, yaml{};
};
SpecOf specOf(const Tracked& t);

// The field manager that last wrote the object outside its status.
std::string actorOf(const kube::KubeObject& o);

std::optional<Change> specChange(const std::string& cluster, const kube::KubeObject& old,
                                 const kube::KubeObject& now);
std::vector<std::string> describeChange(const kube::KubeObject& old, const kube::KubeObject& now,
                                        const Json& oldForm, const Json& newForm);
std::vector<std::string> templateChanges(const Json& oldTemplate, const Json& newTemplate);
std::string resourcesLine(const Json& requirements);
std::map<std::string, std::string> envMap(const Json& env);
std::vector<std::string> mapChanges(std::string_view word, const std::map<std::string, std::string>& old,
                                    const std::map<std::string, std::string>& now);
std::vector<std::string> changedPaths(const Json& old, const Json& now, size_t max);

std::vector<Change> podChanges(const std::string& cluster, const kube::KubeObject& old,
                               const kube::KubeObject& now);
std::vector<Change> nodeChanges(const std::string& cluster, const kube::KubeObject& old,
                                const kube::KubeObject& now);

// Container waiting reasons that mean the container is failing.
bool isBadWaitingReason(std::string_view reason);
// Whether a controller owns the object (an owner reference marked controller).
bool hasController(const kube::KubeObject& o);

}  // namespace tw
