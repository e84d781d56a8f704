// Cross-cluster search: the query language, the kind table, the matching rules and a
// short-lived cache of full listings; also the pod status reason and the images of a
// workload, which the agents reuse.
//
//   auto q = parseQuery("kind:deploy image:nginx ns:shop");
//   kube.search(ctx, "app=web", {}, [&](std::vector<SearchHit> hits) { ... });
//   auto [reason, failing] = podReason(*podOf(object));
//   auto images = imagesOf("Deployment", json);
//
// Matching is plain substring and equality tests: nothing in a query is a pattern, and
// nothing of it reaches a label or field selector. The cache keeps of each object only
// what matching and the detail line read (name, namespace, labels, images, the pod's
// reason and node), not the object.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/kube/object.h"

namespace simdjson::dom {
class element;
}

namespace tw {

class Kube;

// The page's request: the query line and the clusters ([] or absent: every cluster
// that is not hidden).
struct SearchQuery {
  std::string text;
  std::vector<std::string> clusters;
};
void from_json(const Json& j, SearchQuery& q);
void from_json(const OrderedJson& j, SearchQuery& q);

struct SearchHit {
  std::string cluster;
  std::string clusterName;
  kube::GVR gvr;
  std::string kind;
  std::string ns;      // "namespace" in JSON
  std::string name;
  std::string detail;  // omitted when empty
  std::string error;   // omitted when empty; set only on an error hit
};
void to_json(OrderedJson& j, const SearchHit& h);

struct parsedQuery {
  std::vector<std::string> words;   // lower case
  std::vector<std::string> images;  // lower case
  std::vector<std::string> kinds;   // lower case
  std::map<std::string, std::string> labels;  // "" value: the key must be present
  std::string ns;                   // case kept
  std::string node;                 // lower case
  std::string status;               // lower case
  bool failing = false;

  // Whether the table row of this kind is searched.
  bool wantsKind(std::string_view kind, const std::vector<std::string>& shortNames) const;
};

parsedQuery parseQuery(std::string_view text);

struct SearchKind {
  kube::GVR gvr;
  std::string kind;
  std::vector<std::string> shortNames;
};
// The ten kinds search walks, in their fixed order.
const std::vector<SearchKind>& searchKinds();

// The waiting reasons that make a container count as failing.
bool badWaitingReason(std::string_view reason);

// A pod as podReason reads it.
struct Pod {
  struct ContainerStatus {
    std::optional<std::string> waitingReason;  // set while waiting
    bool terminated = false;
    int64_t exitCode = 0;
    std::string terminatedReason;
  };
  struct Condition {
    std::string type, status, reason;
  };
  bool deleting = false;  // metadata.deletionTimestamp set
  std::string phase;
  std::string reason;    // status.reason
  std::string nodeName;  // spec.nodeName
  std::vector<ContainerStatus> initContainerStatuses;
  std::vector<ContainerStatus> containerStatuses;
  std::vector<Condition> conditions;
};

// The typed pod of an object; an error when a field it reads has the wrong type.
Result<Pod> podOf(const kube::KubeObject& o);
Result<Pod> podOf(std::string_view json);

// (reason, failing)
std::pair<std::string, bool> podReason(const Pod& pod);

// The container images of a Pod, Deployment, StatefulSet, DaemonSet or CronJob: init
// containers first, duplicates kept; none for other kinds.
std::vector<std::string> imagesOf(std::string_view kind, const Json& object);
std::vector<std::string> imagesOf(std::string_view kind, const kube::KubeObject& object);

// What the cache keeps of one listing: the objects' searched fields, their strings in
// one arena (repeated ones stored once).
class searchItems {
 public:
  struct Str {
    uint32_t off = 0, len = 0;
  };
  struct Item {
    Str name, ns;
    uint32_t labels = 0, labelsEnd = 0;  // [labels, labelsEnd) of labelPairs
    uint32_t images = 0, imagesEnd = 0;  // [images, imagesEnd) of imageList
    Str reason, node;                     // pods only
    bool pod = false;                     // a pod that converted
    bool failing = false;
  };

  // Adds one object of the kind (a Pod that does not convert is kept as never matching).
  void add(std::string_view kind, const kube::KubeObject& o);
  // The same for a list item's text as the list carried it, read where it lies: it is
  // followed by kube::kListItemPadding readable bytes. An error when it is not a JSON
  // object.
  Status addItem(std::string_view kind, std::string_view text);
  // Adds every item of another listing after this one's (its strings are not merged
  // with ours).
  void append(const searchItems& other);
  // The parts one after another, in one listing of their exact size.
  static searchItems joined(const std::vector<const searchItems*>& parts);
  void shrink();

  size_t size() const { return items_.size(); }
  const Item& item(size_t i) const { return items_[i]; }
  std::string_view str(Str s) const { return std::string_view(arena_).substr(s.off, s.len); }
  std::vector<std::pair<std::string_view, std::string_view>> labels(const Item& it) const;
  std::vector<std::string_view> images(const Item& it) const;
  // Bytes held (for the benchmark).
  size_t bytes() const;

 private:
  Str intern(std::string_view s);
  Str append(std::string_view s);
  void addParsed(std::string_view kind, std::string_view name, std::string_view ns,
                 const simdjson::dom::element& root);

  std::string arena_;
  std::vector<Item> items_;
  std::vector<std::pair<Str, Str>> labelPairs_;
  std::vector<Str> imageList_;
  std::map<std::string, Str, std::less<>> pool_;  // cleared by shrink()
  bool badPod_ = false;
};

// (detail, matched) of item i of a listing of the kind.
std::pair<std::string, bool> matchObject(std::string_view kind, const searchItems& items,
                                         size_t i, const parsedQuery& q);
// The same for one object.
std::pair<std::string, bool> matchObject(std::string_view kind, const kube::KubeObject& o,
                                         const parsedQuery& q);

struct cachedList {
  SysTime at;
  std::shared_ptr<const searchItems> items;
};

// Full listings by cluster and kind (the version is not part of the key), served for 30 s.
class SearchCache {
 public:
  static constexpr std::chrono::seconds kFresh{30};

  Result<std::shared_ptr<const searchItems>> list(const CallContext& ctx, Kube& kube,
                                                  const std::string& id, const kube::GVR& gvr);
  // Bytes held by every entry (for the benchmark).
  size_t bytes() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, cachedList> entries_;
};

// The process's cache.
SearchCache& searchCache();

}  // namespace tw
