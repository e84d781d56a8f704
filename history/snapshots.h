// Snapshot files as offline clusters, and the page's snapshot operations.
//
//   Snapshots snaps(clusters, conns, &timeline);
//   snaps.saveDialog = ...; snaps.openDialog = ...;  // the shell's (tests script them)
//   snaps.install();     // the registry, connection and timeline hooks
//   snaps.bindTo(bridge);  // Kube.ExportSnapshot, Kube.RevealFile, Clusters.OpenSnapshot
//
// An opened file is validated and copied into <data>/snapshots as the first 16 hex of
// its SHA-1 plus ".tarnwick"; the registry lists every copy. Its connection serves the
// stored objects from a read-only in-memory cluster; logs and changes come from the
// file. Decoded files are kept per fingerprint of the copy for the process's life.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clusters.h"
#include "core/connections.h"
#include "history/snapshot.h"
#include "history/timeline.h"
#include "platform/base/clock.h"
#include "platform/kube/memory.h"
#include "platform/shell/bridge.h"
#include "platform/shell/shell.h"

namespace tw {

// The cached read of a copy, by its fingerprint (failures are not cached).
Result<std::shared_ptr<const SnapshotData>> loadSnapshot(const Source& src);
// The listed record of a copy.
Cluster snapshotCluster(const Source& src, const SnapshotData& d);
// The in-memory cluster holding a file's objects under its recorded types.
std::shared_ptr<kube::MemoryCluster> snapshotStore(const SnapshotData& d);
// The read-only connection over a file's objects; never fails.
ConnPtr snapshotConn(const Source& src, std::shared_ptr<const SnapshotData> d, const Cluster& cluster,
                     const std::string& stamp);
// The data behind a snapshot connection; nullptr for a live one.
std::shared_ptr<const SnapshotData> snapshotOf(const Conn& c);
// The stored changes for a query, the window moved back to the file's creation time.
Result<std::vector<Change>> snapshotChanges(const SnapshotData& d, const std::string& clusterId,
                                            const TimelineQuery& q, SysTime now);
// For a copy that failed to load: a damaged one (it no longer reads as a snapshot) is
// renamed with ".damaged" appended, out of the listing, with a log line; the error to
// report, saying where it went.
Error moveDamagedAside(const Source& src, const Error& err);
// "Mar 1 09:30" in local time; the text as it is when it does not read.
std::string takenTime(const std::string& created);

class Snapshots {
 public:
  Snapshots(Clusters& clusters, Connections& conns, Timeline* timeline);

  // Set at start-up from the shell; tests script them.
  std::function<Result<std::string>(const CallContext&, const SaveDialogOptions&)> saveDialog;
  std::function<Result<std::vector<std::string>>(const CallContext&, const OpenDialogOptions&)> openDialog;
  std::function<void(const MessageDialogOptions&)> message;
  std::function<Status(const std::string&)> reveal;
  std::function<void(const Cluster&)> opened;  // broadcasts "snapshot:opened"
  Clock* clock = &systemClock();

  void install();
  void bindTo(Bridge& b);

  // ---- bound to the page
  Result<SnapshotResult> ExportSnapshot(const CallContext& ctx, std::string id, std::string ns,
                                        SnapshotOptions opts);
  Status RevealFile(const CallContext& ctx, std::string path);
  Result<std::vector<Cluster>> OpenSnapshot(const CallContext& ctx);

  // Validates, copies and registers one file.
  Result<Cluster> addSnapshot(const std::string& path);
  // A file handed over by the desktop: added and made active, or an error box.
  void openSnapshotFile(const std::string& path);
  // The timeline's source for opened snapshots: nullopt for other clusters.
  std::optional<Result<std::vector<Change>>> changesOf(const std::string& id, const TimelineQuery& q);

 private:
  Clusters& clusters_;
  Connections& conns_;
  Timeline* timeline_;
};

}  // namespace tw
