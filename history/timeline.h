// The change timeline: per cluster, one JSON Lines file of worded changes per local
// day and "snapshot.json" with the last known state of every tracked object.
//
//   Timeline t;                       // start-up: one per process
//   t.tell = [](const std::string& id) { broadcast("timeline:changed", id); };
//   t.init(dataDir);                  // <dataDir>/timeline; prunes day files
//   t.add({change});                  // the recorder is the only writer
//   TW_ASSIGN(auto list, t.Query({.cluster = id, .limit = 100}));   // newest first
//
// Files are 0600 in 0700 folders; "snapshot.json" is replaced through a fsynced
// temporary file. Nothing the store writes reports an error: a change that cannot be
// written is lost. Without a data folder nothing is kept.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/json.h"
#include "platform/base/result.h"

namespace tw {

// One entry of the timeline: a day-file line, a query result, a snapshot record.
struct Change {
  std::string id{};
  SysTime time{};  // zero: unset (add stamps it)
  std::string cluster{};
  std::string kind{};
  std::string namespace_{};
  std::string name{};
  std::string type{};  // "created", "updated", "deleted", "status", "event"
  std::vector<std::string> summary{};
  bool warning = false;
  std::string actor{};
  std::string before{};
  std::string after{};
  bool offline = false;
  // The zone the time was written in, in seconds east of UTC; none: the local zone.
  std::optional<int32_t> zone{};
};
void to_json(OrderedJson& j, const Change& c);
// Strict enough for day files: a wrong type or an unreadable time is an error.
Result<Change> changeFromJson(const Json& j);

struct TimelineQuery {
  std::string cluster{};
  std::string namespace_{};
  std::string kind{};
  std::string name{};
  std::string since{};  // RFC 3339; "" = 24 hours ago
  int64_t limit = 0;    // 1..5000 as given, else 1000
};
void from_json(const Json& j, TimelineQuery& q);
void to_json(OrderedJson& j, const TimelineQuery& q);

// Last known state of one object key or baseline marker.
struct StateEntry {
  std::string hash{};
  std::string spec{};  // "" for Secrets and markers
  bool operator==(const StateEntry&) const = default;
};
using StateMap = std::map<std::string, StateEntry>;

// Local time in RFC 3339 with the zone offset; fractional seconds (trailing zeros
// dropped) when nanos is set.
std::string formatLocalRFC3339(SysTime t, bool nanos = true);
// The same in the zone `offset` seconds east of UTC.
std::string formatRFC3339At(SysTime t, int32_t offset, bool nanos = true);
// The change's time as stored (its own zone, else the local one), and its clock time
// "15:04:05" in that zone.
std::string changeTime(const Change& c);
std::string changeClock(const Change& c);
// The local date of t as "YYYY-MM-DD".
std::string localDate(SysTime t);
// 16 lower-case hex characters: the only names a cluster folder may have.
bool validClusterId(std::string_view id);

class Timeline {
 public:
  explicit Timeline(Clock& clock = systemClock());
  ~Timeline();
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  // Broadcasts "timeline:changed" with the cluster id (called without the lock).
  std::function<void(const std::string& clusterId)> tell;
  // Answers for clusters whose history is not on disk (opened snapshots): nullopt
  // declines, a value (list or error) answers.
  std::function<std::optional<Result<std::vector<Change>>>(const std::string& clusterId,
                                                            const TimelineQuery& q)>
      external;

  // Uses <dataDir>/timeline and prunes day files older than 7 days. "" keeps nothing.
  Status init(const std::string& dataDir);
  std::string dir() const;

  // Stamps (time when unset, id) and appends the changes of one cluster.
  void add(std::vector<Change> changes);
  // The changes of one cluster in a window, newest day file first, each file's lines
  // last first.
  Result<std::vector<Change>> Query(const TimelineQuery& q) const;

  std::optional<StateEntry> lookup(const std::string& cluster, const std::string& key);
  // Sets (or, given none, deletes) one state and schedules a save within 5 s.
  void remember(const std::string& cluster, const std::string& key, std::optional<StateEntry> s);
  // Reads "snapshot.json" on first use; fn runs under the timeline's lock.
  void withSnapshots(const std::string& cluster, const std::function<void(const StateMap&)>& fn);
  // Writes the states of every dirty cluster now (the save timer, an orderly quit).
  void saveSnapshots();

  std::string clusterDir(const std::string& cluster) const;  // "" for a bad id
  std::string snapshotPath(const std::string& cluster) const;

  // Test and benchmark counters.
  int snapshotWrites() const;

 private:
  StateMap& loadLocked(const std::string& cluster);
  std::string clusterDirLocked(const std::string& cluster) const;

  Clock& clock_;
  mutable std::mutex mu_;
  std::string dir_;
  int64_t seq_ = 0;
  std::map<std::string, StateMap> snapshots_;
  std::set<std::string> dirty_;
  std::shared_ptr<void> saveTimer_;
  std::map<std::string, std::shared_ptr<void>> notifyAt_;
  int snapshotWrites_ = 0;
};

}  // namespace tw
