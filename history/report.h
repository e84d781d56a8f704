// Incident reports: one Markdown document with the state of a pod or a workload, its
// pods and nodes, recent events, redacted log tails, the namespace's recent changes and
// what depends on it.
//
//   installReports(kube, &timeline, safety::reportAnalyses());   // at start-up
//   auto r = kube.Report(ctx, id, "Deployment", "shop", "web");   // Kube.Report
//   reporter rep(ctx, *conn, clock.now());                         // the agents' events
//   rep.events("shop", "", "web");
//
// Only the log blocks pass through the redactor; everything else is written as the API
// or the timeline gives it, with table cells made safe by `mdCell`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connections.h"
#include "core/kube.h"
#include "history/timeline.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/kube/object.h"

namespace tw {

// What change safety lends the report: the workload behind an object and what depends
// on it. Unset, reports cover pods only and have no dependents section.
struct ReportWorkload {
  std::optional<kube::KubeObject> object;  // none: the kind is no workload
  int64_t replicas = 0;
  std::vector<kube::KubeObject> pods;  // live pods of the workload, in list order
};
struct ReportAnalyses {
  std::function<Result<ReportWorkload>(const CallContext&, kube::Client&, const std::string& kind,
                                       const std::string& ns, const std::string& name)>
      workload;
  // The findings' texts of deleting the object, most severe first.
  std::function<Result<std::vector<std::string>>(const CallContext&, kube::Client&, const std::string& kind,
                                                 const std::string& ns, const std::string& name)>
      dependents;
};

// Sets kube.analyses.report; the timeline (may be null) gives the recent changes.
void installReports(Kube& kube, const Timeline* timeline, ReportAnalyses analyses);

// The log redactor as the report uses it: the text with credentials masked and how
// many were masked.
struct RedactedText {
  std::string text;
  int64_t count = 0;
};
RedactedText redactLogs(std::string_view text);

// One table cell: "|" escaped, line feeds made spaces.
std::string mdCell(std::string_view text);
// "Type=Status Reason Message" per status condition of a workload; none for other kinds.
std::vector<std::string> workloadConditions(const kube::KubeObject& object);
// Whole seconds, Go style: "2h3m4s", "5m0s", "45s", "-1m0s".
std::string shortDuration(std::chrono::nanoseconds d);
// "deployment-web-2026-12-15-2004.md": kind in lower case, name, UTC minute; names
// cleaned so the result is one plain file name.
std::string reportFileName(std::string_view kind, std::string_view name, SysTime now);

// Writes one report; owned by the calling task.
class reporter {
 public:
  reporter(const CallContext& ctx, const Conn& c, SysTime now, const ReportAnalyses* analyses = nullptr)
      : ctx_(ctx), c_(c), now_(now), analyses_(analyses) {}

  void line(std::string_view text);
  void h2(std::string_view title);

  void header(const std::string& cluster, const std::string& version, const std::string& kind,
              const std::string& ns, const std::string& name);
  Status object(const std::string& kind, const std::string& ns, const std::string& name);
  void pod(const kube::KubeObject& pod, bool withLogs);
  void node(const std::string& name);
  void logs(const std::string& ns, const std::string& pod, const std::string& container,
            bool previous);
  // The events of the object with that id or name (or of names that start with the
  // name and "-"); with neither, every event of the namespace. Newest 25.
  void events(const std::string& ns, const std::string& uid, const std::string& name);
  void recentChanges(const std::vector<Change>& changes);
  void dependents(const std::string& kind, const std::string& ns, const std::string& name);
  void footer();

  const std::string& text() const { return b_; }
  int64_t redacted() const { return redacted_; }

 private:
  std::string ago(SysTime t) const;

  CallContext ctx_;
  const Conn& c_;
  SysTime now_;
  const ReportAnalyses* analyses_;
  std::string b_;
  int64_t redacted_ = 0;
};

}  // namespace tw
