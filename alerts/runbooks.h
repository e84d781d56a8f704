// Runbooks: Markdown notes kept as files in one folder (the app's own, or one the user
// chooses, such as a shared git repository), each with an optional front matter naming
// the objects it is for. Nothing is cached: every call reads the folder again, so the
// page's instance and the agents' instance always agree.
//
//   Runbooks rb(clusters);
//   rb.pickFolder = [&](const CallContext& ctx, const OpenDialogOptions& o) { ... };
//   TW_ASSIGN(auto saved, rb.Save(ctx, Runbook{.title = "When ledger-sync crash loops"}));
//   TW_ASSIGN(auto hits, rb.For(ctx, clusterId, "payments", "Deployment", "ledger-sync"));
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/clusters.h"
#include "platform/base/clock.h"
#include "platform/shell/bridge.h"
#include "platform/shell/shell.h"

namespace tw {

// Each field is a glob pattern; empty or "*" matches anything.
struct RunbookTarget {
  std::string cluster{}, namespace_{}, kind{}, name{};
  bool operator==(const RunbookTarget&) const = default;
  // The target's score for an object, or -1 when it does not match. `names` are the
  // cluster's display name and context, never its id.
  int score(const std::vector<std::string>& names, std::string_view ns, std::string_view kind,
            std::string_view name) const;
};
void to_json(OrderedJson& j, const RunbookTarget& t);
void from_json(const Json& j, RunbookTarget& t);

struct Runbook {
  std::string id{};  // path relative to the folder, "/"-separated
  std::string title{};
  std::vector<RunbookTarget> targets{};
  std::string updated{};  // RFC 3339, UTC, whole seconds
  std::string body{};
};
void to_json(OrderedJson& j, const Runbook& r);
void from_json(const Json& j, Runbook& r);

struct RunbookFolder {
  std::string path;
  bool isDefault = false;
};
void to_json(OrderedJson& j, const RunbookFolder& f);

// Path-style glob, case-blind: "*" and "?" stop at "/", "[...]" classes, "\" escapes.
// A malformed pattern matches nothing.
bool matchGlob(std::string_view pattern, std::string_view value);

// The file's text → its runbook (a broken front matter is ignored, never an error).
Runbook parseRunbook(const std::string& id, std::string_view content, SysTime modified);
std::string formatRunbook(const Runbook& r);
// The file's text with the runbook's title, targets and body put in. Front matter keys
// the runbook does not hold keep their text; front matter that cannot be read, or not
// edited without touching other keys, is refused. No front matter: formatRunbook.
Result<std::string> updateRunbook(std::string_view content, const Runbook& r);

class Runbooks {
 public:
  explicit Runbooks(Clusters& clusters) : clusters_(clusters) {}

  // Set by start-up: the shell's folder dialog and file manager.
  std::function<Result<std::string>(const CallContext&, const OpenDialogOptions&)> pickFolder;
  std::function<Status(const std::string&)> openFolder;

  void bindTo(Bridge& b);
  Clusters& clusters() { return clusters_; }

  std::string dir();
  Result<std::string> pathOf(const std::string& id);

  // ---- bound to the page
  Result<RunbookFolder> Folder(const CallContext& ctx);
  Result<RunbookFolder> ChooseFolder(const CallContext& ctx);
  Result<RunbookFolder> SetFolder(const CallContext& ctx, std::string path);
  Status Reveal(const CallContext& ctx);
  Result<std::vector<Runbook>> List(const CallContext& ctx);
  Result<Runbook> Get(const CallContext& ctx, std::string id);
  Result<Runbook> Save(const CallContext& ctx, Runbook r);
  Status Delete(const CallContext& ctx, std::string id);
  Result<std::vector<Runbook>> For(const CallContext& ctx, std::string cluster, std::string ns,
                                   std::string kind, std::string name);

 private:
  RunbookFolder folderOf(const std::string& path);
  Clusters& clusters_;
};

}  // namespace tw
