// One object across several clusters: each copy reduced to readable fields chosen by
// kind, one column per cluster and one row per field, differing rows marked.
//
//   Comparer cmp(clusters, conns);
//   CompareResult r = *cmp.Compare(ctx, {gvr, "Deployment", "shop", "web", {a, b}});
//   cmp.bindTo(bridge);   // Kube.Compare
//
// It never fails as a whole: a cluster that cannot answer says why in its column.
// Secret values are compared by digest only.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/clusters.h"
#include "core/connections.h"
#include "core/kube.h"
#include "platform/base/json.h"
#include "platform/shell/bridge.h"

namespace tw {

struct CompareRequest {
  GVR gvr;
  std::string kind;
  std::string ns;  // "namespace"
  std::string name;
  std::vector<std::string> clusters;
};
void from_json(const Json& j, CompareRequest& r);

struct CompareColumn {
  std::string cluster;
  std::string clusterName;
  bool found = false;
  std::string error;  // omitted when empty
  std::string yaml;   // omitted when empty
};

struct CompareRow {
  std::string field;
  std::vector<std::string> values;
  bool differs = false;
  // A found column's value could not be compared (a Secret value an opened snapshot
  // keeps masked); "notCompared" in JSON, omitted when false.
  bool notCompared = false;
};

struct CompareResult {
  std::vector<CompareColumn> columns;
  std::vector<CompareRow> rows;
};
void to_json(OrderedJson& j, const CompareColumn& c);
void to_json(OrderedJson& j, const CompareRow& r);
void to_json(OrderedJson& j, const CompareResult& r);

using FieldMap = std::map<std::string, std::string>;
using FieldSet = std::set<std::string>;

// The text of a value that cannot be compared, in place of its digest.
extern const char* const kNotCompared;

// `uncompared`, when given, gets the fields whose value is kNotCompared.
FieldMap compareFields(const Json& object, FieldSet* uncompared = nullptr);
void podFields(FieldMap& out, const Json& podSpec);
FieldMap genericFields(const Json& object);
std::string labelsLine(const Json& labels);
int fieldRank(std::string_view field);
// Rows from per-column field maps (found[i] false: column i has no object). A field in
// uncompared[i] counts for column i only as present, never as a differing value.
std::vector<CompareRow> compareRows(const std::vector<FieldMap>& maps, const std::vector<bool>& found,
                                    const std::vector<FieldSet>& uncompared = {});

class Comparer {
 public:
  Comparer(Clusters& clusters, Connections& conns);
  Result<CompareResult> Compare(const CallContext& ctx, CompareRequest req);
  void bindTo(Bridge& b);
  std::chrono::nanoseconds readLimit = std::chrono::seconds(10);

 private:
  Clusters& clusters_;
  Connections& conns_;
};

}  // namespace tw
