// Helm releases read straight from their storage objects in the cluster.
//
// Helm 3 keeps every revision of a release as a Secret of type "helm.sh/release.v1"
// (or a ConfigMap) labelled owner=helm, name=<release>, version=<revision>; the payload
// under data.release is base64 of (usually gzipped) JSON. Nothing here needs the helm
// program or writes anything.
//
//   TW_ASSIGN(auto releases, helmReleases(ctx, *conn->cs, ""));      // newest of each
//   TW_ASSIGN(auto detail, helmRelease(ctx, *conn->cs, "shop", "web", 0));
//   eachManifestObject(detail.manifest, [](const Json& obj) { ... });
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/kube/client.h"

namespace tw {

// Decompressed payloads beyond this fail (never a cut record).
constexpr size_t kMaxHelmPayload = size_t(64) << 20;

// The part of Helm's release JSON that is read.
struct HelmRecord {
  std::string name;
  std::string lastDeployed;
  std::string description;
  std::string status;
  std::string notes;
  std::string chart;
  std::string chartVersion;
  std::string appVersion;
  std::string icon;
  Json chartValues = Json::object();
  Json config = Json::object();
  std::string manifest;
  int64_t version = 0;
  std::string ns;
};

// One storage object as read.
struct HelmStored {
  std::string name;
  std::string ns;
  std::string status;
  int64_t revision = 0;
  std::string modified;
  kube::KubeObject object;  // the Secret or ConfigMap the payload is read from
  bool secret = false;
  // The payload under data.release ("" when absent or not readable).
  std::string data() const;
};

struct HelmRelease {
  std::string name;
  std::string ns;  // "namespace" in JSON
  int64_t revision = 0;
  std::string status;
  std::string chart;
  std::string chartVersion;
  std::string appVersion;
  std::string updated;
  std::string description;
  std::string icon;  // omitted when empty
};
void to_json(OrderedJson& j, const HelmRelease& r);

struct HelmRevision {
  int64_t revision = 0;
  std::string status;
  std::string chartVersion;
  std::string appVersion;
  std::string updated;
  std::string description;
};
void to_json(OrderedJson& j, const HelmRevision& r);

struct HelmObject {
  std::string apiVersion;
  std::string kind;
  std::string ns;  // "namespace" in JSON
  std::string name;
};
void to_json(OrderedJson& j, const HelmObject& o);

struct HelmReleaseDetail {
  HelmRelease release;  // its keys at the top level
  std::string values;
  std::string allValues;
  std::string manifest;  // Secret values masked
  std::string notes;
  std::vector<HelmObject> objects;
  std::vector<HelmRevision> history;  // newest first
  Json config = Json::object();       // the user's values, parsed (not sent)
};
void to_json(OrderedJson& j, const HelmReleaseDetail& d);

// Helm's rule for release names: DNS-style (lower-case letters, digits, "-" and "."),
// at most 53 characters. Namespaces must be DNS labels. Checked before a name reaches a
// label selector or a command line.
Status checkReleaseName(std::string_view name);
Status checkReleaseNamespace(std::string_view ns);  // "" allowed (all namespaces)

// The storage of one namespace ("" = all), of one release when name is given: the
// Secrets' records first, then the ConfigMaps'.
Result<std::vector<HelmStored>> helmStore(const CallContext& ctx, kube::Client& client,
                                          const std::string& ns, const std::string& name);
Result<HelmRecord> decodeHelmRelease(std::string_view payload);
HelmRelease releaseOf(const HelmRecord* record, const HelmStored& stored);

// The newest revision of every release, sorted by namespace and name.
Result<std::vector<HelmRelease>> helmReleases(const CallContext& ctx, kube::Client& client,
                                              const std::string& ns);
// One release at one revision (0 or less: the newest), with its whole history.
Result<HelmReleaseDetail> helmRelease(const CallContext& ctx, kube::Client& client,
                                      const std::string& ns, const std::string& name,
                                      int64_t revision);

std::string yamlOf(const Json& values);
Json coalesceValues(const Json& base, const Json& over);

// The documents of a stream: YAML documents cut at separator lines, or JSON values one
// after another (json set); a piece that is neither ends the list, as it is.
std::vector<std::string_view> manifestDocuments(std::string_view text, bool& json);
// Calls fn with each non-empty map of a YAML or JSON document stream, in order; stops
// quietly at the first document that cannot be read.
void eachManifestObject(std::string_view text, const std::function<void(Json&)>& fn);
std::vector<HelmObject> manifestObjects(std::string_view manifest, const std::string& ns);
// The manifest with the values of its Secret documents masked; other documents stay
// byte for byte, and one that cannot be read but mentions a Secret is left out.
std::string maskManifest(std::string_view manifest);

}  // namespace tw
