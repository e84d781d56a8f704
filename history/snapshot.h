// Namespace snapshots: the file format, the export of one namespace, and the reader.
//
//   TW_ASSIGN(SnapshotData d, buildSnapshot(ctx, *conn, "prod", "shop", opts, changes));
//   TW_ASSIGN(std::string gz, writeSnapshot(d));        // gzip of one JSON document + "\n"
//   TW_ASSIGN(SnapshotData back, readSnapshot(path));   // refuses what is not a snapshot
//
// Objects are kept as their compact JSON text, never as trees: in memory as list items
// (what the API server returned, without managedFields, kind and apiVersion), in the
// file with the kind and apiVersion of their type's record. No Secret value enters a
// file: values are replaced by keyed digests (one random key per export, so equal
// values look equal within a file and cannot be guessed by hashing candidates), and
// a Secret's last-applied annotation is dropped. Logs are cut at a line and redacted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connections.h"
#include "core/kube.h"
#include "history/timeline.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"

namespace tw {

inline constexpr std::string_view kSnapshotFormat = "tarnwick-snapshot";
inline constexpr size_t kSnapshotMaxText = size_t(1) << 30;      // decompressed
inline constexpr size_t kSnapshotLogCut = size_t(4) << 20;       // one container run
inline constexpr size_t kSnapshotLogBudget = size_t(24) << 20;   // no fetch past it
inline constexpr int kSnapshotLogLines = 300;

// Who an object is, as the reader found it beside its text: views into the same memory
// as the texts of `SnapshotData::objects`, valid as long as those are.
struct SnapshotIdentity {
  std::string_view ns, name, uid, resourceVersion;
};

// Append-only storage for object texts: large blocks that never move, the big ones
// mapped and offered as huge pages, so a file of 100 MB costs neither a heap allocation
// per object nor tens of thousands of small page faults. Shared by the copies of the
// texts that point into it and freed with the last of them.
class SnapshotArena {
 public:
  explicit SnapshotArena(size_t firstBlock = 0) : next_(firstBlock) {}
  SnapshotArena(const SnapshotArena&) = delete;
  SnapshotArena& operator=(const SnapshotArena&) = delete;
  ~SnapshotArena();
  std::string_view add(std::string_view text);
  // Keeps memory that views handed to `SnapshotTexts::push_owned` point into.
  void keep(std::shared_ptr<const void> owner);

 private:
  struct Block {
    char* p;
    size_t cap;
    bool mapped;
  };
  std::mutex mu_;
  std::vector<Block> blocks_;
  size_t used_ = 0;
  size_t next_;
  std::vector<std::shared_ptr<const void>> kept_;
};

// One type's object texts: views into arenas, read like a vector of strings.
class SnapshotTexts {
 public:
  SnapshotTexts() = default;
  explicit SnapshotTexts(std::shared_ptr<SnapshotArena> arena) : arenas_{std::move(arena)} {}
  SnapshotTexts(std::initializer_list<std::string_view> texts) {
    for (auto t : texts) push_back(t);
  }
  void push_back(std::string_view text) {
    if (arenas_.empty()) arenas_.push_back(std::make_shared<SnapshotArena>());
    views_.push_back(arenas_.back()->add(text));
  }
  // A text already in memory the arena keeps (see SnapshotArena::keep).
  void push_owned(std::string_view text) { views_.push_back(text); }
  void reserve(size_t n) { views_.reserve(n); }
  size_t size() const { return views_.size(); }
  bool empty() const { return views_.empty(); }
  std::string_view operator[](size_t i) const { return views_[i]; }
  std::string_view at(size_t i) const { return views_.at(i); }
  auto begin() const { return views_.begin(); }
  auto end() const { return views_.end(); }
  bool operator==(const SnapshotTexts& o) const { return views_ == o.views_; }

 private:
  std::vector<std::string_view> views_;
  std::vector<std::shared_ptr<SnapshotArena>> arenas_;
};

struct SnapshotData {
  std::string format{kSnapshotFormat};
  int64_t version = 1;
  std::string created;  // RFC 3339, UTC, whole seconds
  std::string cluster;
  std::string serverVersion;
  std::string ns;  // "namespace"
  std::optional<std::vector<APIResource>> resources;  // null when no type had objects
  // "group/version/resource" → compact object texts, without kind and apiVersion.
  std::map<std::string, SnapshotTexts> objects;
  // Filled by the reader only: the same keys and order as `objects`, so a connection
  // can serve the texts without parsing them again.
  std::map<std::string, std::vector<SnapshotIdentity>> identities;
  std::map<std::string, std::string> logs;  // "pod/container[/previous]" → text
  std::optional<std::vector<Change>> changes;
  std::vector<std::string> skipped;  // omitted when empty

  size_t objectCount() const;
};

// The key of a type in `objects`: "/v1/pods", "apps/v1/deployments".
std::string snapshotKey(std::string_view group, std::string_view version, std::string_view resource);

// Resource names never exported.
const std::vector<std::string>& skippedSnapshotResources();

struct SnapshotOptions {
  bool logs = false;
  bool changes = false;
};
void from_json(const Json& j, SnapshotOptions& o);

struct SnapshotResult {
  std::string path;
  int64_t objects = 0;
  int64_t logs = 0;
  int64_t bytes = 0;
  std::vector<std::string> skipped;  // null when none
};
void to_json(OrderedJson& j, const SnapshotResult& r);

using ChangeSource = std::function<Result<std::vector<Change>>()>;

// Reads one namespace of the live connection. `now` stamps `created`; `secretKey`
// keys the digests of masked Secret values (empty: a fresh random key).
Result<SnapshotData> buildSnapshot(const CallContext& ctx, const Conn& c, const std::string& cluster,
                                   const std::string& ns, bool logs, bool changes,
                                   const ChangeSource& changeSource, SysTime now,
                                   std::string secretKey = "");

// Masks a Secret with keyed digests: "<secret %s>" (12 hex of HMAC-SHA-256 over the
// value as carried) under data, "<secret, %d characters>" under stringData; drops the
// last-applied annotation. Changes nothing but Secrets (by kind, or when `isSecret`).
void maskSnapshotSecret(Json& object, std::string_view key, bool isSecret);

// The JSON document with its line feed; the gzip file.
std::string encodeSnapshot(const SnapshotData& d);
std::string writeSnapshot(const SnapshotData& d);

// "not a Tarnwick snapshot" for what is not one (not gzip, not JSON, too big, deeper
// than the nesting limit, a wrong type, another format); the newer-version text for
// version 2 and up; the open error as it is.
Result<SnapshotData> readSnapshot(const std::string& path, size_t maxText = kSnapshotMaxText);
Result<SnapshotData> decodeSnapshot(std::string_view json);

// "%s-%s-%s.tarnwick": cluster, namespace, local time as yyyymmdd-hhmm.
std::string snapshotFileName(std::string_view cluster, std::string_view ns, SysTime now);

}  // namespace tw
