// The `Stacks` service: the catalogue of installable stacks (the built-in templates
// and the user's files in the data folder's "stacks" folder), reading, checking,
// saving and deleting user templates; the registry of install and uninstall jobs and
// the work they do (helm, downloads, server-side apply, readiness waits, deletion).
//
//   Stacks stacks(kube);                 // once, at start-up
//   stacks.bindTo(bridge);               // "Stacks.Catalog", "Stacks.Save", …
//   TW_ASSIGN(Stack s, stacks.find("prometheus"));
//
// The catalogue is not cached: every call reads the embedded files and the folder
// afresh; a user file with a built-in id takes the built-in's place.
//
//   TW_ASSIGN(auto started, stacks.newJob(id, "shop", "install", stack, steps));
//   auto& [job, jobCtx] = started;
//   stacks.step(job, 0, "running");
//   std::vector<ObjectRef> applied;
//   Status s = stacks.applyManifest(jobCtx, job, *conn, text, "shop", stack.id, true, 15min, applied);
//   stacks.finish(job, s, notes, links);
//
// `mu` guards the job map and every job; events and follow copies go out after it is
// released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/connections.h"
#include "core/kube.h"
#include "platform/base/channel.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/shell/bridge.h"
#include "stacks/jobs.h"
#include "stacks/records.h"
#include "stacks/stack.h"

namespace tw {

struct StackCatalog {
  std::vector<Stack> stacks;
  std::vector<std::string> errors;
  std::string folder;
  bool helmInstalled = false;
};
void to_json(OrderedJson& j, const StackCatalog& c);

struct IngressAddress {
  std::string service;  // "namespace/name"
  std::string address;
  bool isPrivate = false;  // "private"
};
void to_json(OrderedJson& j, const IngressAddress& a);

// What a cluster offers the run form: classes, issuers and where its ingress is.
struct StackClusterOptions {
  std::vector<std::string> ingressClasses;
  std::string defaultIngressClass;
  std::vector<std::string> clusterIssuers;
  std::vector<std::string> storageClasses;
  std::string defaultStorageClass;
  std::vector<IngressAddress> ingressAddresses;
  std::vector<std::string> nodeAddresses;
  std::string apiServerHost;
};
void to_json(OrderedJson& j, const StackClusterOptions& o);

// Private, loopback, link-local, unspecified and shared (100.64.0.0/10) addresses, and
// host names under ".internal" or ".local".
bool privateAddress(std::string_view address);

class Stacks {
 public:
  explicit Stacks(Kube& kube) : kube_(kube) {}
  // Stops the running jobs and waits for their threads, which use this object to the end.
  ~Stacks();
  Stacks(const Stacks&) = delete;
  Stacks& operator=(const Stacks&) = delete;
  void bindTo(Bridge& b);

  StackCatalog Catalog(const CallContext& ctx);
  Result<std::string> Source(const CallContext& ctx, std::string id);
  Result<Stack> Check(const CallContext& ctx, std::string text);
  Result<Stack> Save(const CallContext& ctx, std::string text, std::string previousId);
  Status Delete(const CallContext& ctx, std::string id);
  Status Reveal(const CallContext& ctx);

  // The catalogue entry with that id.
  Result<Stack> find(const std::string& id);
  // The user stacks folder (whether or not it exists).
  std::string folder() const;

  // Opens a folder in the system's file browser (the window shell's, set at start-up).
  std::function<Status(const std::string&)> openFolder;
  // Whether helm is on the search path (tests replace it).
  std::function<bool()> helmFound;

  // ---- installs (page calls)
  Result<std::vector<InstalledStack>> Installed(const CallContext& ctx, std::string cluster);
  Result<StackPlan> Plan(const CallContext& ctx, std::string cluster, StackRequest req);
  // The job id.
  Result<std::string> Install(const CallContext& ctx, std::string cluster, StackRequest req);
  Result<std::string> Uninstall(const CallContext& ctx, std::string cluster, std::string ns, std::string id,
                                bool deleteNamespace);
  // ---- access pages and cluster options (page calls)
  Result<std::string> Password(const CallContext& ctx, std::string cluster, std::string ns, std::string id,
                               int64_t page);
  // The local address of the page, opened in the browser.
  Result<std::string> Open(const CallContext& ctx, std::string cluster, std::string ns, std::string id,
                           int64_t page);
  Result<StackClusterOptions> ClusterOptions(const CallContext& ctx, std::string cluster);

  // ---- jobs (page calls)
  std::vector<StackJob> Jobs(const CallContext& ctx);
  Status Follow(const CallContext& ctx, std::string id, ChannelPtr<StackJob> out);
  Status Cancel(const CallContext& ctx, std::string id);

  // ---- jobs (for the runs)
  struct stackJob;
  using JobPtr = std::shared_ptr<stackJob>;
  struct NewJob {
    JobPtr job;
    CallContext ctx;  // ends on Cancel and at finish
    std::string id;
  };
  // Refuses a second running job on the same cluster, namespace and stack.
  Result<NewJob> newJob(const std::string& cluster, const std::string& ns, const std::string& action,
                        const std::string& stackId, const std::string& stackName,
                        std::vector<StackStep> steps);
  void update(const JobPtr& job, bool broadcast, const std::function<void(StackJob&)>& change);
  // The jobs without output, newest first; the caller holds `mu`.
  std::vector<StackJob> listLocked();
  // Lines are cut at 2000 bytes (at a character boundary, then "…"); the last 4000 stay.
  void log(const JobPtr& job, std::string_view line);
  // Each "%s", "%d" or "%v" of the format takes the next argument.
  template <typename... A>
  void logf(const JobPtr& job, std::string_view format, const A&... args) {
    log(job, formatLine(format, {toText(args)...}));
  }
  void step(const JobPtr& job, size_t index, const std::string& status, const std::string& detail = "");
  void finish(const JobPtr& job, const Status& err, const std::string& notes = "",
              const std::vector<StackLink>& links = {});

  // Called with the job list on every step change ("stacks:changed"); set at start-up.
  std::function<void(const OrderedJson&)> publish;

  // ---- the work of a run (the job's context cancels each)
  // Runs helm with the cluster's kube context, kubeconfig and the repository folders of
  // the data folder; its output goes to the job's log. The error is helm's last
  // "Error: " line, else its last line, else its exit.
  Status helmRun(const CallContext& ctx, const JobPtr& job, const Conn& c, std::vector<std::string> args);
  // helm upgrade --install of one component with its planned values.
  Status helmInstall(const CallContext& ctx, const JobPtr& job, const Conn& c, const std::string& ns,
                     std::chrono::nanoseconds timeout, const StackComponent& component,
                     const PlannedComponent& planned);
  // The bodies of the addresses joined with "\n---\n".
  Result<std::string> fetchManifests(const CallContext& ctx, const JobPtr& job,
                                     const std::vector<std::string>& addresses);
  // Applies the objects of a manifest in order, labelled with the stack; `applied`
  // holds what was applied, also after a failure. With wait, waits for readiness.
  Status applyManifest(const CallContext& ctx, const JobPtr& job, const Conn& c, std::string_view text,
                       const std::string& ns, const std::string& stackId, bool wait,
                       std::chrono::nanoseconds timeout, std::vector<ObjectRef>& applied);
  Status waitReady(const CallContext& ctx, const JobPtr& job, const Conn& c, const std::vector<ObjectRef>& refs,
                   std::chrono::nanoseconds timeout);
  std::pair<bool, std::string> objectReady(const CallContext& ctx, const Conn& c, std::chrono::nanoseconds since,
                                           const std::string& apiVersion, const std::string& kind,
                                           const std::string& ns, const std::string& name);
  // Deletes from the last to the first; CustomResourceDefinitions and Namespaces stay.
  Status deleteObjects(const CallContext& ctx, const JobPtr& job, const Conn& c,
                       const std::vector<ObjectRef>& refs);

  // ---- install and uninstall runs
  // Warnings about Helm releases of the namespace that a new install would take over.
  std::vector<std::string> conflicts(const CallContext& ctx, const Conn& c, const std::string& ns, const Stack& s);
  Status install(const CallContext& ctx, const JobPtr& job, const Conn& c, const std::string& ns, const Stack& s,
                 const StackPlan& plan);
  // Deletes the previous objects that the new ones no longer hold, unless another
  // install claims them.
  Status prune(const CallContext& ctx, const JobPtr& job, const Conn& c, const std::string& ns,
               const std::string& stackId, const std::vector<ObjectRef>& previous,
               const std::vector<ObjectRef>& current);
  Status removeComponent(const CallContext& ctx, const JobPtr& job, const Conn& c, const std::string& ns,
                         const std::string& stackId, const RecordComponent& entry);
  Status ensureNamespace(const CallContext& ctx, const Conn& c, const std::string& ns, const std::string& stackId);
  Status uninstall(const CallContext& ctx, const JobPtr& job, const Conn& c, const std::string& ns,
                   bool deleteNamespace, const StackRecord& record);

  // ---- access pages
  struct AccessPage {
    ConnPtr conn;
    Stack stack;
    StackAccess page;
  };
  Result<AccessPage> access(const std::string& cluster, const std::string& ns, const std::string& id,
                            int64_t page);
  // A ready pod behind the service's port, and the pod's port.
  static Result<std::pair<std::string, int64_t>> servicePod(const CallContext& ctx, const Conn& c,
                                                            const std::string& ns, const std::string& service,
                                                            int64_t port);

  // How long the save of a failed run may take (it outlives a cancelled job).
  std::chrono::nanoseconds failureSaveTime = std::chrono::seconds(30);
  // How long a kind that is not served yet is retried (tests shorten it).
  std::chrono::nanoseconds unservedKindWait = std::chrono::seconds(90);
  // The clock of waits and job times; the resource service's when unset.
  Clock* clock = nullptr;

 private:
  StackCatalog catalog();
  bool helmAvailable();
  Status saveFailure(const JobPtr& job, const Conn& c, const std::string& ns, const StackValues& passwords,
                     StackRecord& record, size_t step, const Error& e);
  Clock& clk() { return clock ? *clock : kube_.clock(); }
  static std::string formatLine(std::string_view format, std::vector<std::string> args);
  static std::string toText(const std::string& s) { return s; }
  static std::string toText(std::string_view s) { return std::string(s); }
  static std::string toText(const char* s) { return s; }
  template <typename N>
  static std::string toText(N n) requires std::is_arithmetic_v<N> { return std::to_string(n); }
  static std::string toText(const Error& e) { return e.text(); }

  // Runs a job's work on a thread of its own, counted until it has returned; false when no
  // thread could be started.
  bool spawnJob(const char* name, std::function<void()> run);

  Kube& kube_;
  std::mutex mu_;
  std::map<uint64_t, JobPtr> jobs_;
  uint64_t seq_ = 0;
  size_t running_ = 0;
  std::condition_variable idle_;
};

// ---- manifests, readiness

// One object of a manifest as its compact JSON text: a big manifest holds hundreds of
// thousands, and as trees they take ten times the text. Apply reads one at a time.
struct DecodedObject {
  std::string text;
  Result<Json> toJson() const { return parseJson(text); }
};

// The objects of a manifest (YAML documents or JSON values, list documents opened),
// Namespaces first, then CustomResourceDefinitions, then the rest in text order.
Result<std::vector<DecodedObject>> decodeManifest(std::string_view text);
// Server-side apply of one object (field manager "tarnwick", force); the reference is
// the object as sent, also when the apply failed.
std::pair<ObjectRef, Status> applyObject(const CallContext& ctx, const Conn& c, Json object,
                                         const std::string& ns);
// Whether an object counts as ready, and why not.
std::pair<bool, std::string> readiness(const Json& object, std::chrono::nanoseconds since);
// The status of the object's condition of that type; "" when none.
std::string cond(const Json& object, std::string_view type);

}  // namespace tw
