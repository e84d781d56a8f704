// Install records: the ConfigMap (and, for password fields, the Secret) that every
// stack install leaves in its namespace. The cluster is the only store of installs.
//
//   TW_ASSIGN(LoadedRecord got, loadRecord(ctx, *conn, "shop", "valkey"));
//   if (got.record) { ... got.passwords ... }
//   TW_TRY(saveRecord(ctx, *conn, "shop", passwords, record));
//   TW_ASSIGN(auto claimed, sharedParts(ctx, *conn, "shop", "valkey"));  // key → owner
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/connections.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/kube/object.h"
#include "stacks/jobs.h"
#include "stacks/stack.h"

namespace tw {

// "tarnwick-stack-" and the stack id: the name of both record objects.
std::string recordName(const std::string& stackId);

struct RecordComponent {
  std::string name;
  std::string kind;  // "helm", "urls", "manifest"
  std::string source;
  std::string ns;  // "namespace"; empty for the install namespace
  std::vector<ObjectRef> objects;
};
void to_json(OrderedJson& j, const RecordComponent& c);

struct StackRecord {
  std::string stack;
  std::string name;
  std::string status;  // "installing", "installed", "failed"
  std::string error;
  std::string installed;
  std::string updated;
  StackValues values;  // never passwords
  std::vector<RecordComponent> components;
};
void to_json(OrderedJson& j, const StackRecord& r);
// The text of "record.json": keys in any case, unknown keys ignored; a wrong type is
// an error.
Result<StackRecord> recordFromText(std::string_view text);

struct InstalledComponent {
  std::string name;
  std::string kind;
  std::string source;
  int64_t objects = 0;
};
void to_json(OrderedJson& j, const InstalledComponent& c);

struct InstalledStack {
  std::string id;
  std::string name;
  std::string ns;  // "namespace"
  std::string status;
  std::string error;
  std::string installed;
  std::string updated;
  std::vector<InstalledComponent> components;
  StackValues values;
  bool inCatalog = false;
  std::vector<StackAccess> access;
  std::vector<StackLink> links;
};
void to_json(OrderedJson& j, const InstalledStack& s);

// The record a ConfigMap holds; none when it carries no stack label value or its
// "record.json" does not decode.
std::optional<StackRecord> readRecord(const kube::KubeObject& configMap);

struct LoadedRecord {
  std::optional<StackRecord> record;
  StackValues passwords;  // from the record Secret; empty when it cannot be read
};
Result<LoadedRecord> loadRecord(const CallContext& ctx, const Conn& c, const std::string& ns,
                                const std::string& stackId);
// The ConfigMap first; the Secret only when there are password values.
Status saveRecord(const CallContext& ctx, const Conn& c, const std::string& ns, const StackValues& passwords,
                  const StackRecord& record);
// Server-side apply of one object built here (field manager "tarnwick", force).
Status applyTyped(const CallContext& ctx, const Conn& c, const Json& object);

using CatalogIndex = std::map<std::string, const Stack*>;
InstalledStack installedOf(const std::string& ns, const CatalogIndex& catalog, const StackRecord& record);

// Every record ConfigMap of the cluster (all namespaces), as listed.
Result<std::vector<kube::KubeObject>> recordConfigMaps(const CallContext& ctx, const Conn& c);

// What the other installs of the cluster claim: "helm/NS/NAME" for their Helm
// releases and the text form of each of their objects, each mapped to "NAME in NS".
Result<std::map<std::string, std::string>> sharedParts(const CallContext& ctx, const Conn& c,
                                                       const std::string& ns, const std::string& stackId);

}  // namespace tw
