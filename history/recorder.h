// The change recorder: turns the informer events of one watched cluster into timeline
// entries, and at start finds what changed while the application was closed.
//
//   Recorder rec(timeline, clusterId, {"shop"}, runnerCtx);
//   rec.watch(deployments);  ...            // before the informers start
//   ... all informers synced ...
//   rec.markSynced({"Secret"});             // kinds that ended their sync forbidden
//
// During the first sync adds are compared with the stored last known states (and
// noted in `seen`); markSynced reports stored objects that were not met as deleted
// while closed and writes the scopes' baseline markers. Once the runner's context is
// cancelled the handlers record nothing.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "history/timeline.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/kube/informer.h"

namespace tw {

class Recorder {
 public:
  Recorder(Timeline& timeline, std::string cluster, std::vector<std::string> scopes, CallContext ctx,
           Clock& clock = systemClock());

  void watch(kube::Informer& informer);

  void added(const kube::KubeObject& o);
  void updated(const kube::KubeObject& old, const kube::KubeObject& now);
  void deleted(const kube::KubeObject& o);

  // Ends the first sync. Stored objects of the skipped kinds (their informer could
  // not list them) are neither reported as deleted nor forgotten.
  void markSynced(const std::set<std::string>& skippedKinds = {});
  bool isSynced() const;
  bool hasBaseline(const std::string& ns);

  Change eventChange(const kube::KubeObject& event) const;
  SysTime changedAt(const kube::KubeObject& o) const;

 private:
  bool live() const { return !ctx_.cancelled(); }
  void add(Change c);

  Timeline& timeline_;
  const std::string cluster_;
  const std::vector<std::string> scopes_;
  CallContext ctx_;
  Clock& clock_;
  mutable std::mutex mu_;
  bool synced_ = false;
  std::set<std::string> seen_;
};

}  // namespace tw
