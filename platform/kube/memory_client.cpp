/*
 * Answers client calls from a cluster held in the same process. A client call first checks its
 * context; calls that change something then check the read-only flag and the path segments before
 * they reach the cluster. Objects come back as text and are parsed here, while watch and logs hand
 * their reader to a detached thread that feeds a stream until the source, the sink or the context
 * ends it. The discovery functions build their documents from the cluster's resource list, and
 * rawGet, serverGroups and serverResources draw on the same helpers, so their answers agree.
 */
#include "platform/kube/memory_client.h"

#include <algorithm>
#include <set>
#include <thread>

#include "platform/base/log.h"
#include "platform/base/yaml.h"
#include "platform/kube/internal/list_reader.h"
#include "platform/kube/memory_fields.h"

namespace tw::kube {
namespace {

// The manager named in the call wins, then the one carried by the context, then the fixed name, so
// the result is never empty.
std::string managerFor(const CallContext& ctx, const std::string& given) {
  if (!given.empty()) return given;
  std::string m = ctx.fieldManager();
  return m.empty() ? "tarnwick" : m;
}

Result<Json> parseObjectText(std::string_view text) {
  // Only the first non-blank byte picks the parser: an opening brace means JSON, and everything
  // else, empty text included, goes to YAML. There is no second try, so {a: 1}, which is valid
  // YAML, fails here as JSON because its key is unquoted, and gives a 400.
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i != std::string_view::npos && text[i] == '{') {
    try {
      return Json::parse(text);
    } catch (const std::exception& e) {
      return statusError(400, "BadRequest", std::string("the body does not parse as JSON: ") + e.what());
    }
  }
  auto y = parseYaml(text);
  if (!y) return statusError(400, "BadRequest", "the body does not parse as YAML: " + y.error().text());
  return *y;
}

// An empty namespace passes as a call without one, while the name is validated even when it is
// empty. Callers run this before they touch the cluster.
Status checkSegments(std::string_view ns, std::string_view name) {
  if (!ns.empty()) TW_TRY(validateSegment("namespace", ns));
  TW_TRY(validateSegment("name", name));
  return Ok();
}

// "v1" > "v1beta2" > "v1beta1" > "v1alpha1"; others after, by name.
int versionRank(std::string_view v) {
  // Rank 0 marks a name that is not in this form; a parsed version gets at least 1000000, so it
  // stays ahead. The casts matter because std::isdigit is undefined for negative char values.
  if (v.size() < 2 || v[0] != 'v' || !std::isdigit(static_cast<unsigned char>(v[1]))) return 0;
  size_t i = 1;
  int major = 0;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) major = major * 10 + (v[i++] - '0');
  std::string_view rest = v.substr(i);
  int stage = 3, minor = 0;
  if (rest.empty()) {
    stage = 3;
  } else if (rest.rfind("beta", 0) == 0) {
    stage = 2;
    rest.remove_prefix(4);
  } else if (rest.rfind("alpha", 0) == 0) {
    stage = 1;
    rest.remove_prefix(5);
  } else {
    return 0;
  }
  for (char c : rest) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
    minor = minor * 10 + (c - '0');
  }
  // Stage outweighs major, and major outweighs minor: v1 gives 3001000, v1beta2 2001002, v1beta1
  // 2001001 and v1alpha1 1001001. So v2beta1, at 2002001, still ranks below v1. The weights keep
  // the parts apart while major and minor stay below 1000.
  return stage * 1000000 + major * 1000 + minor;
}

// What discovery says about one subresource. A blank group or version means the same one as the
// parent resource has.
struct Sub {
  std::string name, group, version, kind;
  std::vector<std::string> verbs;
};

Sub subresourceOf(const MemoryResource& r, const std::string& sub) {
  if (sub == "status") return {sub, "", "", r.kind, {"get", "patch", "update"}};
  if (sub == "scale") return {sub, "autoscaling", "v1", "Scale", {"get", "patch", "update"}};
  if (sub == "eviction") return {sub, "policy", "v1", "Eviction", {"create"}};
  if (sub == "log") return {sub, "", "", "Pod", {"get"}};
  if (sub == "exec") return {sub, "", "", "PodExecOptions", {"create", "get"}};
  if (sub == "attach") return {sub, "", "", "PodAttachOptions", {"create", "get"}};
  if (sub == "portforward") return {sub, "", "", "PodPortForwardOptions", {"create", "get"}};
  if (sub == "binding") return {sub, "", "", "Binding", {"create"}};
  if (sub == "ephemeralcontainers") return {sub, "", "", "Pod", {"get", "patch", "update"}};
  if (sub == "finalize") return {sub, "", "", r.kind, {"update"}};
  if (sub == "token") return {sub, "authentication.k8s.io", "v1", "TokenRequest", {"create"}};
  if (sub == "proxy")
    return {sub, "", "", r.kind + "ProxyOptions", {"create", "delete", "get", "patch", "update"}};
  // A subresource without a row above is described as read-only and as returning the parent's own
  // kind.
  return {sub, "", "", r.kind, {"get"}};
}

// Starting from an explicit array makes an empty vector come out as [] and not as null.
Json strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

std::vector<MemoryResource> ofGroupVersion(const MemoryCluster& c, std::string_view gv) {
  std::vector<MemoryResource> out;
  for (auto& r : c.resources())
    if (r.apiVersion() == gv) out.push_back(std::move(r));
  // Sorting by resource name keeps the documents the same whatever order the cluster lists its
  // resources in.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.resource < b.resource; });
  return out;
}

struct GroupInfo {
  std::string name;
  std::vector<std::string> versions;  // preferred first
};

// The set drops repeats, since many resources can share one group and version. A group enters the
// map only together with a version, so versions is never empty and discoveryGroups may read
// versions[0] without a check.
std::vector<GroupInfo> groupsOf(const MemoryCluster& c) {
  std::map<std::string, std::set<std::string>> byGroup;
  for (const auto& r : c.resources()) byGroup[r.group].insert(r.version);
  std::vector<GroupInfo> out;
  for (auto& [g, vs] : byGroup) {
    GroupInfo gi{g, {vs.begin(), vs.end()}};
    std::stable_sort(gi.versions.begin(), gi.versions.end(), [](const auto& a, const auto& b) {
      int ra = versionRank(a), rb = versionRank(b);
      // Versions of equal rank, such as two names of rank 0, fall back to name order, so the
      // preferred version does not depend on chance.
      return ra != rb ? ra > rb : a < b;
    });
    out.push_back(std::move(gi));
  }
  // The core group first; the others in name order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.name.empty() && !b.name.empty();
  });
  return out;
}

}  // namespace

Json discoveryVersions(const MemoryCluster&) {
  return {{"kind", "APIVersions"},
          {"versions", {"v1"}},
          {"serverAddressByClientCIDRs", Json::array({{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", "127.0.0.1:6443"}}})}};
}

Json discoveryGroups(const MemoryCluster& c) {
  Json groups = Json::array();
  for (const auto& g : groupsOf(c)) {
    // The core group has an empty name and is served under /api, so it has no entry in this list.
    if (g.name.empty()) continue;
    Json versions = Json::array();
    for (const auto& v : g.versions) versions.push_back({{"groupVersion", g.name + "/" + v}, {"version", v}});
    groups.push_back({{"name", g.name},
                      {"versions", versions},
                      {"preferredVersion", {{"groupVersion", g.name + "/" + g.versions[0]}, {"version", g.versions[0]}}}});
  }
  return {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}};
}

std::optional<Json> discoveryResources(const MemoryCluster& c, std::string_view groupVersion) {
  auto rs = ofGroupVersion(c, groupVersion);
  if (rs.empty()) return std::nullopt;
  Json list = Json::array();
  for (const auto& r : rs) {
    Json j = {{"name", r.resource},
              {"singularName", r.singular},
              {"namespaced", r.namespaced},
              {"kind", r.kind},
              {"verbs", strings(r.allVerbs())}};
    if (!r.shortNames.empty()) j["shortNames"] = strings(r.shortNames);
    if (!r.categories.empty()) j["categories"] = strings(r.categories);
    list.push_back(j);
    // Subresources follow their parent as entries of their own, named like pods/log, and take over
    // its namespaced flag.
    for (const auto& s : r.subresources) {
      Sub sub = subresourceOf(r, s);
      Json sj = {{"name", r.resource + "/" + s},
                 {"singularName", ""},
                 {"namespaced", r.namespaced},
                 {"kind", sub.kind},
                 {"verbs", strings(sub.verbs)}};
      // Group and version appear only where the subresource's kind belongs elsewhere, as scale
      // does in autoscaling/v1. Their absence means the group-version of the list itself.
      if (!sub.group.empty()) sj["group"] = sub.group;
      if (!sub.version.empty()) sj["version"] = sub.version;
      list.push_back(sj);
    }
  }
  return Json{{"kind", "APIResourceList"},
              {"apiVersion", "v1"},
              {"groupVersion", std::string(groupVersion)},
              {"resources", list}};
}

Json aggregatedDiscovery(const MemoryCluster& c, bool core) {
  Json items = Json::array();
  for (const auto& g : groupsOf(c)) {
    // With core true just the unnamed group passes, with core false just the named ones, so the
    // two calls together cover each group once.
    if (g.name.empty() != core) continue;
    Json versions = Json::array();
    for (const auto& v : g.versions) {
      Json resources = Json::array();
      // The lookup compares the whole string, so a core version is passed bare, as v1, and a named
      // one is joined, as apps/v1.
      for (const auto& r : ofGroupVersion(c, g.name.empty() ? v : g.name + "/" + v)) {
        Json j = {{"resource", r.resource},
                  {"responseKind", {{"group", r.group}, {"version", r.version}, {"kind", r.kind}}},
                  {"scope", r.namespaced ? "Namespaced" : "Cluster"},
                  {"singularResource", r.singular},
                  {"verbs", strings(r.allVerbs())}};
        if (!r.shortNames.empty()) j["shortNames"] = strings(r.shortNames);
        if (!r.categories.empty()) j["categories"] = strings(r.categories);
        Json subs = Json::array();
        for (const auto& s : r.subresources) {
          Sub sub = subresourceOf(r, s);
          // The response kind is written out in full here, so a blank group or version is filled
          // in from the parent, where discoveryResources leaves the key out.
          subs.push_back({{"subresource", s},
                          {"responseKind",
                           {{"group", sub.group.empty() ? r.group : sub.group},
                            {"version", sub.version.empty() ? r.version : sub.version},
                            {"kind", sub.kind}}},
                          {"verbs", strings(sub.verbs)}});
        }
        if (!subs.empty()) j["subresources"] = subs;
        resources.push_back(j);
      }
      versions.push_back({{"version", v}, {"resources", resources}, {"freshness", "Current"}});
    }
    Json md = Json::object();
    md["creationTimestamp"] = nullptr;
    if (!g.name.empty()) md["name"] = g.name;
    items.push_back({{"metadata", md}, {"versions", versions}});
  }
  return {{"kind", "APIGroupDiscoveryList"},
          {"apiVersion", "apidiscovery.k8s.io/v2"},
          {"metadata", Json::object()},
          {"items", items}};
}

// Delegates with default options: a writable client whose access reviews are answered for admin.
MemoryClient::MemoryClient(std::shared_ptr<MemoryCluster> cluster) : MemoryClient(std::move(cluster), Options{}) {}
MemoryClient::MemoryClient(std::shared_ptr<MemoryCluster> cluster, Options opts)
    : c_(std::move(cluster)), o_(std::move(opts)) {}

// The changing methods call this before they look at names or bodies, so a read-only client
// answers 403 even when the request is malformed too. A new method that changes the cluster has to
// call it as well.
Status MemoryClient::writable() const {
  if (o_.readOnly) return statusError(403, "Forbidden", "forbidden: this cluster is read-only");
  return Ok();
}

Result<KubeObject> MemoryClient::get(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                                     std::string_view name, const GetOptions& opts) {
  TW_TRY(ctx.err());
  TW_TRY(checkSegments(ns, name));
  // The object and its subresources come from different cluster calls, but both give text that
  // goes through the same parse below.
  std::string text;
  if (opts.subresource.empty()) {
    TW_ASSIGN(text, c_->get(gvr, ns, name));
  } else {
    TW_ASSIGN(text, c_->getSubresource(gvr, ns, name, opts.subresource));
  }
  return KubeObject::parse(text);
}

Result<ObjectList> MemoryClient::list(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                                      const ListOptions& opts) {
  TW_TRY(ctx.err());
  if (!ns.empty()) TW_TRY(validateSegment("namespace", ns));
  // This fetches a single page: limit and continue token go to the cluster as given, and nothing
  // here loops for the rest.
  TW_ASSIGN(MemoryList l, c_->list(gvr, ns,
                                   {.labelSelector = opts.labelSelector,
                                    .fieldSelector = opts.fieldSelector,
                                    .limit = opts.limit,
                                    .continueToken = opts.continueToken}));
  return internal::readList(l.text(), opts.onItems);
}

Result<std::unique_ptr<WatchStream>> MemoryClient::watch(const CallContext& ctx, const GVR& gvr,
                                                         std::string_view ns, const WatchOptions& opts) {
  TW_TRY(ctx.err());
  if (!ns.empty()) TW_TRY(validateSegment("namespace", ns));
  auto w = c_->watch(gvr, ns,
                     {.resourceVersion = opts.resourceVersion,
                      .labelSelector = opts.labelSelector,
                      .fieldSelector = opts.fieldSelector,
                      .allowBookmarks = opts.allowBookmarks,
                      .timeout = std::chrono::seconds(opts.timeoutSeconds)});
  // Only a gone version carries on from here without a watch. Other failures are returned at once
  // and no stream is opened.
  if (!w && !isGone(w.error())) return w.error();
  std::shared_ptr<MemoryWatch> mw;
  if (w) mw = std::move(*w);
  auto [stream, sink] = makeStream<WatchEvent>(
      256,
      [mw] {
        // This callback is also installed when the version is gone, and mw is null then.
        if (mw) mw->stop();
      },
      opts.onEvent);
  if (!mw) {
    // As a server does: the watch opens, then an ERROR event says the version is gone.
    WatchEvent ev;
    ev.type = WatchEventType::Error;
    ev.error = w.error();
    ev.object = KubeObject::fromJson(statusJson(w.error()));
    sink.send(ctx, std::move(ev));
    sink.finish();
    return std::move(stream);
  }
  // The thread is detached and may outlive this call and the client, so it captures the watch, the
  // sink and the context by value and never this. The stop callback shares mw, which is how
  // stopping the stream reaches a loop waiting in next.
  CallContext wctx = ctx.withCancel();
  std::thread([mw, sink = sink, wctx] {
    try {
      while (auto ev = mw->next(wctx)) {
        auto parsed = parseWatchEvent(ev->line());
        if (!parsed) {
          // A line that does not parse ends the whole watch with its error. Skipping it would
          // leave the reader with a gap it could not notice.
          sink.finish(parsed.error());
          return;
        }
        if (!sink.send(wctx, std::move(*parsed))) break;
      }
      // Ended by the reader's context or a stop: a normal end, as when a server
      // closes the stream.
      sink.finish();
    } catch (const std::exception& e) {
      // An exception leaving a thread function would terminate the process, so it becomes the end
      // of the stream. The detail goes to the log, and the reader gets a fixed text.
      logLine("kube", std::string("memory watch failed: ") + e.what());
      sink.finish(Error("watch failed"));
    }
  }).detach();
  // The explicit move is needed: stream is a structured binding, and a return statement does not
  // move from one on its own.
  return std::move(stream);
}

Result<KubeObject> MemoryClient::create(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                                        const Json& object, const WriteOptions& opts) {
  TW_TRY(ctx.err());
  TW_TRY(writable());
  if (!ns.empty()) TW_TRY(validateSegment("namespace", ns));
  // No name is checked here, unlike in the other writes; the body goes to the cluster with
  // whatever name it carries.
  TW_ASSIGN(std::string text, c_->create(gvr, ns, object,
                                         {.fieldManager = managerFor(ctx, opts.fieldManager), .dryRun = opts.dryRun}));
  return KubeObject::parse(text);
}

Result<KubeObject> MemoryClient::update(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                                        const Json& object, const WriteOptions& opts) {
  TW_TRY(ctx.err());
  TW_TRY(writable());
  std::string name;
  // The signature has no name parameter, so the target is read from the object itself. A missing
  // or non-string metadata.name leaves name empty, and checkSegments then validates that empty
  // string.
  if (const Json* n = memory::at(object, {"metadata", "name"}); n && n->is_string()) name = n->get<std::string>();
  TW_TRY(checkSegments(ns, name));
  MemoryWriteOptions w{.fieldManager = managerFor(ctx, opts.fieldManager), .dryRun = opts.dryRun};
  std::string text;
  if (opts.subresource.empty()) {
    TW_ASSIGN(text, c_->update(gvr, ns, name, object, w));
  } else {
    TW_ASSIGN(text, c_->updateSubresource(gvr, ns, name, opts.subresource, object, w));
  }
  return KubeObject::parse(text);
}

Result<KubeObject> MemoryClient::mergePatch(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                                            std::string_view name, std::string_view patch,
                                            const WriteOptions& opts) {
  TW_TRY(ctx.err());
  TW_TRY(writable());
  TW_TRY(checkSegments(ns, name));
  // Json::parse throws on bad input. Catching it here keeps to the Result style of the interface
  // and reports a 400 to the caller. Only JSON is taken, whereas apply also takes YAML.
  Json p;
  try {
    p = Json::parse(patch);
  } catch (const std::exception& e) {
    return statusError(400, "BadRequest", std::string("the patch does not parse: ") + e.what());
  }
  MemoryWriteOptions w{.fieldManager = managerFor(ctx, opts.fieldManager), .dryRun = opts.dryRun};
  std::string text;
  if (opts.subresource.empty()) {
    TW_ASSIGN(text, c_->patch(gvr, ns, name, "merge", p, w));
  } else {
    TW_ASSIGN(text, c_->patchSubresource(gvr, ns, name, opts.subresource, "merge", p, w));
  }
  return KubeObject::parse(text);
}

Result<KubeObject> MemoryClient::apply(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                                       std::string_view name, std::string_view object,
                                       const ApplyOptions& opts) {
  TW_TRY(ctx.err());
  TW_TRY(writable());
  TW_TRY(checkSegments(ns, name));
  // The text is parsed before the cluster is called, so a malformed body changes nothing. The name
  // comes from the argument, not from the parsed object.
  TW_ASSIGN(Json cfg, parseObjectText(object));
  TW_ASSIGN(std::string text, c_->apply(gvr, ns, name, cfg,
                                        {.fieldManager = managerFor(ctx, opts.fieldManager),
                                         .dryRun = opts.dryRun,
                                         .force = opts.force}));
  return KubeObject::parse(text);
}

Status MemoryClient::remove(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                            std::string_view name, const DeleteOptions& opts) {
  TW_TRY(ctx.err());
  TW_TRY(writable());
  TW_TRY(checkSegments(ns, name));
  // The cluster returns a text on success, but this interface reports only the status, so the text
  // is dropped. The preconditions are passed along for the cluster to judge.
  TW_ASSIGN(std::string gone, c_->remove(gvr, ns, name,
                                         {.propagationPolicy = opts.propagationPolicy,
                                          .gracePeriodSeconds = opts.gracePeriodSeconds,
                                          .preconditionUID = opts.preconditionUID,
                                          .preconditionResourceVersion = opts.preconditionResourceVersion,
                                          .dryRun = opts.dryRun}));
  (void)gone;
  return Ok();
}

Status MemoryClient::evict(const CallContext& ctx, std::string_view ns, std::string_view pod,
                           const DeleteOptions& opts) {
  TW_TRY(ctx.err());
  TW_TRY(writable());
  TW_TRY(checkSegments(ns, pod));
  Json ev = {{"apiVersion", "policy/v1"},
             {"kind", "Eviction"},
             {"metadata", {{"name", std::string(pod)}, {"namespace", std::string(ns)}}}};
  // Presence is tested, not the value, so a grace period of 0 is still sent. Indexing creates
  // deleteOptions on first use, so the body has no such key when neither option is set.
  if (opts.gracePeriodSeconds) ev["deleteOptions"]["gracePeriodSeconds"] = *opts.gracePeriodSeconds;
  if (opts.dryRun) ev["deleteOptions"]["dryRun"] = {"All"};
  TW_ASSIGN(Json status, c_->evict(ns, pod, ev));
  (void)status;
  return Ok();
}

Result<std::unique_ptr<ByteStream>> MemoryClient::logs(const CallContext& ctx, std::string_view ns,
                                                       std::string_view pod, const LogOptions& opts) {
  TW_TRY(ctx.err());
  TW_TRY(checkSegments(ns, pod));
  TW_ASSIGN(auto ls, c_->logs(ns, pod,
                              {.container = opts.container,
                               .follow = opts.follow,
                               .previous = opts.previous,
                               .timestamps = opts.timestamps,
                               .tailLines = opts.tailLines,
                               .limitBytes = opts.limitBytes,
                               .sinceSeconds = opts.sinceSeconds,
                               .sinceTime = opts.sinceTime}));
  // Shared ownership lets both the stop callback and the reading thread hold the log reader,
  // whichever of them finishes last.
  std::shared_ptr<MemoryLogStream> reader = std::move(ls);
  auto [stream, sink] = makeStream<std::string>(64, [reader] { reader->stop(); });
  CallContext lctx = ctx.withCancel();
  // Follows the pattern of watch: values are captured by copy, exceptions end the stream with an
  // error, and a refused send or the end of the log finishes it normally.
  std::thread([reader, sink = sink, lctx] {
    try {
      while (auto chunk = reader->read(lctx)) {
        // An empty chunk holds no log text, so it is not passed on; it does not end the stream
        // either.
        if (chunk->empty()) continue;
        if (!sink.send(lctx, std::move(*chunk))) break;
      }
      sink.finish();
    } catch (const std::exception& e) {
      logLine("kube", std::string("memory log stream failed: ") + e.what());
      sink.finish(Error("log stream failed"));
    }
  }).detach();
  return std::move(stream);
}

Result<AccessReviewResult> MemoryClient::selfSubjectAccessReview(const CallContext& ctx,
                                                                 const ResourceAttributes& a) {
  TW_TRY(ctx.err());
  AccessReviewResult r;
  // The review is for the user in the options, not for one taken from the context. A denial is a
  // successful result with allowed false and the reason filled in by the cluster; it is not an
  // error.
  r.allowed = c_->allowed({.user = o_.user,
                           .verb = a.verb,
                           .group = a.group,
                           .resource = a.resource,
                           .subresource = a.subresource,
                           .namespace_ = a.namespace_,
                           .name = a.name},
                          &r.reason);
  return r;
}

Result<VersionInfo> MemoryClient::serverVersion(const CallContext& ctx) {
  TW_TRY(ctx.err());
  auto v = c_->serverVersion();
  return VersionInfo{v.major, v.minor, v.gitVersion, v.gitCommit, v.platform};
}

Result<std::string> MemoryClient::rawGet(const CallContext& ctx, std::string_view path,
                                         const std::vector<std::pair<std::string, std::string>>&) {
  TW_TRY(ctx.err());
  // The leading slash and the ban on :// keep the argument a path, so a full URL is refused before
  // any matching. The query parameter is unnamed and has no effect on the answer.
  if (path.empty() || path[0] != '/' || path.find("://") != std::string_view::npos)
    return Error("refusing a raw path that is not an absolute path on the server");
  // The cast is needed where char is signed: the UTF-8 byte 0xC3 would be -61 there and would
  // count as a control character.
  for (char ch : path)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return Error("refusing a raw path with control characters");
  if (path == "/version") return memory::dumpCompact(c_->serverVersion().json());
  if (path == "/api") return memory::dumpCompact(discoveryVersions(*c_));
  if (path == "/apis") return memory::dumpCompact(discoveryGroups(*c_));
  if (path == "/healthz" || path == "/readyz" || path == "/livez") return std::string("ok");
  std::string_view gv;
  // The rest of the path is the group-version: /api/v1 gives v1 and /apis/apps/v1 gives apps/v1.
  // The two prefixes cannot both match, since the fifth character is a slash in one and an s in
  // the other. A bare /api/ leaves gv empty and ends in the 404.
  if (path.rfind("/api/", 0) == 0) gv = path.substr(5);
  if (path.rfind("/apis/", 0) == 0) gv = path.substr(6);
  if (!gv.empty()) {
    if (auto d = discoveryResources(*c_, gv)) return memory::dumpCompact(*d);
  }
  return statusError(404, "NotFound", "the server could not find the requested resource");
}

Result<std::vector<APIGroup>> MemoryClient::serverGroups(const CallContext& ctx) {
  TW_TRY(ctx.err());
  std::vector<APIGroup> out;
  for (const auto& g : groupsOf(*c_)) {
    APIGroup a;
    a.name = g.name;
    // The core group is kept here, unlike in discoveryGroups, and its versions have no group
    // prefix. As groupsOf puts the preferred version first, index 0 is the right one to name
    // below.
    for (const auto& v : g.versions) a.versions.push_back(g.name.empty() ? v : g.name + "/" + v);
    a.preferredVersion = a.versions.empty() ? "" : a.versions[0];
    out.push_back(std::move(a));
  }
  return out;
}

Result<APIResourceList> MemoryClient::serverResources(const CallContext& ctx, std::string_view groupVersion) {
  TW_TRY(ctx.err());
  // Reading back the discovery document, instead of the cluster's resources, keeps this list equal
  // to what rawGet returns for the same group-version, subresource entries included.
  auto d = discoveryResources(*c_, groupVersion);
  if (!d) return statusError(404, "NotFound", "the server could not find the requested resource");
  APIResourceList out;
  out.groupVersion = std::string(groupVersion);
  for (const auto& r : (*d)["resources"]) {
    APIResource a;
    a.name = r.value("name", "");
    a.singularName = r.value("singularName", "");
    a.namespaced = r.value("namespaced", false);
    // Group and version stay empty unless the document sets them, which it does just for
    // subresources whose kind belongs to another group.
    a.group = r.value("group", "");
    a.version = r.value("version", "");
    a.kind = r.value("kind", "");
    for (const auto& v : r["verbs"]) a.verbs.push_back(v.get<std::string>());
    if (r.contains("shortNames"))
      for (const auto& v : r["shortNames"]) a.shortNames.push_back(v.get<std::string>());
    if (r.contains("categories"))
      for (const auto& v : r["categories"]) a.categories.push_back(v.get<std::string>());
    out.resources.push_back(std::move(a));
  }
  return out;
}

}  // namespace tw::kube
