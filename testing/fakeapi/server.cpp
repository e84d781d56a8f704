/*
 * Serves a Kubernetes-style HTTPS API from an in-memory cluster, with switches that let tests
 * delay, refuse or break requests. Each request runs through serve, which logs it, applies pending
 * delays and failures and authenticates it; route then turns the path into a resource, and
 * resource carries out the verb on the cluster. Watches and logs stay open as streams, registered
 * by id so that closeStreams can cancel them. The public methods at the end change shared state
 * under a mutex while handler threads read it, so the switches also work on a running server.
 */
#include <pthread.h>
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "platform/base/log.h"
#include "platform/base/yaml.h"
#include "platform/http/http.h"
#include "platform/kube/client.h"
#include "platform/kube/memory_client.h"
#include "platform/kube/memory_fields.h"
#include "testing/fakeapi/fakeapi.h"
#include "testing/fakeapi/proto.h"
#include "testing/fakeapi/streams.h"

namespace tw::fakeapi {

using kube::GVR;
using kube::MemoryCluster;
using kube::MemoryResource;
using kube::memory::dumpCompact;

namespace {

// Past this many entries record() drops the oldest ones, so a long run does not grow without
// bound.
constexpr size_t kLogLimit = 20000;

struct Identity {
  std::string user;
  std::vector<std::string> groups;
};

// One response under way: remembers the status for the request log.
struct Reply {
  http::ResponseWriter& w;
  int status = 0;
  std::function<void()> started;  // the answer is about to go out: log the request now
  void send(int code, std::string_view body, std::string_view type = "application/json") {
    begin(code, type, body.size());
    w.write(body);
  }
  void json(int code, const Json& j) { send(code, dumpCompact(j)); }
  // A list goes out in pieces, never built whole.
  void sendList(const kube::MemoryList& l) {
    // The length is declared before the pieces are written, so textSize() has to equal the total
    // that writeText() emits.
    begin(200, "application/json", l.textSize());
    l.writeText([&](std::string_view piece) { return w.write(piece); });
  }
  // The status is stored before started() runs, because the log entry is built from it. Logging
  // comes before the first header is set, so a client that already holds its answer can find the
  // request in the log. The length must match the bytes written afterwards.
  void begin(int code, std::string_view type, size_t length) {
    status = code;
    if (started) started();
    w.setStatus(code);
    w.setHeader("Content-Type", std::string(type));
    w.setHeader("Content-Length", std::to_string(length));
    w.setHeader("Cache-Control", "no-cache, private");
  }
  void error(const Error& e) {
    // An error without a code is answered as 500.
    int code = e.code() ? e.code() : 500;
    json(code, kube::statusJson(e));
  }
};

// The first match wins. A missing parameter and an empty one both come back as an empty string, so
// callers cannot tell them apart.
std::string query(const http::ServerRequest& r, std::string_view key) {
  for (const auto& [k, v] : r.query)
    if (k == key) return v;
  return "";
}
bool truthy(const std::string& v) { return v == "true" || v == "1"; }

// Runs of slashes and a trailing slash yield no empty parts: "/api//v1/" gives "api" and "v1".
std::vector<std::string> splitPath(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.emplace_back(p.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole value has to be a number: "10" gives 10, while "10s" gives nothing. stoll throws on
// text without digits and on overflow, and the catch turns both into nothing as well, so a
// malformed parameter acts like a missing one.
std::optional<int64_t> intQuery(const http::ServerRequest& r, std::string_view key) {
  std::string v = query(r, key);
  if (v.empty()) return std::nullopt;
  try {
    size_t used = 0;
    long long n = std::stoll(v, &used);
    if (used != v.size()) return std::nullopt;
    return n;
  } catch (...) {
    return std::nullopt;
  }
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Units change late, so that small ages keep their detail: 119 seconds prints "119s", 120 prints
// "2m", 10799 prints "179m", 10800 prints "3h" and 172800 prints "2d". A creation time in the
// future counts as 0 seconds.
std::string ageOf(std::string_view created) {
  auto t = parseRFC3339(created);
  if (!t) return "<unknown>";
  auto d = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *t).count();
  if (d < 0) d = 0;
  if (d < 120) return std::to_string(d) + "s";
  if (d < 3600 * 3) return std::to_string(d / 60) + "m";
  if (d < 86400 * 2) return std::to_string(d / 3600) + "h";
  return std::to_string(d / 86400) + "d";
}

// kubectl's printing asks for tables: Name and Age, with the object's metadata (or the
// whole object) in each row.
Json tableOf(const std::vector<Json>& objects, const std::string& rv, const std::string& include) {
  Json rows = Json::array();
  for (const auto& o : objects) {
    // The contains check is needed because reading a missing key from a const Json is undefined.
    // The conditional yields a temporary, which the reference keeps alive for the rest of the loop
    // body.
    const Json& md = o.contains("metadata") ? o["metadata"] : Json::object();
    Json row = {{"cells", {md.value("name", ""), ageOf(md.value("creationTimestamp", ""))}}};
    // "Object" puts the whole object in the row and "None" leaves it out. Other values, including
    // the empty string of a missing parameter, give the metadata without managedFields.
    if (include == "Object") {
      row["object"] = o;
    } else if (include != "None") {
      Json meta = md;
      meta.erase("managedFields");
      row["object"] = {{"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", meta}};
    }
    rows.push_back(row);
  }
  return {{"kind", "Table"},
          {"apiVersion", "meta.k8s.io/v1"},
          {"metadata", {{"resourceVersion", rv}}},
          {"columnDefinitions",
           {{{"name", "Name"},
             {"type", "string"},
             {"format", "name"},
             {"description", "Name must be unique within a namespace."},
             {"priority", 0}},
            {{"name", "Age"},
             {"type", "string"},
             {"format", ""},
             {"description", "CreationTimestamp is a timestamp representing the server time when this object was created."},
             {"priority", 0}}}},
          {"rows", rows}};
}

// Looks for the text anywhere in the header, so a table is sent even when the client lists plain
// JSON as an alternative.
bool wantsTable(const http::ServerRequest& r) {
  auto a = r.header("Accept");
  return a && a->find("as=Table") != std::string::npos;
}

// A JSON string is also a valid double-quoted YAML scalar, so colons, quotes or line breaks in a
// name cannot change the structure of the kubeconfig.
std::string yamlQuote(const std::string& s) { return dumpCompact(Json(s)); }

}  // namespace

// Holds the state shared by the handler threads and the public methods. The mutex mu guards the
// members declared after it, except bookmarks, which is atomic, and hooks, which carries a mutex
// of its own. The cluster and the certificates are put in place before listen() first runs.
struct FakeApiServer::Impl {
  Options opts;
  std::shared_ptr<MemoryCluster> cluster;
  TestCert caCert, serverCert;
  std::unique_ptr<http::Server> server;
  // After the first listen() this holds the port the server really got, so a later restart asks
  // for the same one and existing URLs keep working.
  uint16_t port = 0;

  mutable std::mutex mu;
  std::map<std::string, Identity> tokens;
  // Maps a user name to its password and to the identity that a successful login yields.
  std::map<std::string, std::pair<std::string, Identity>> basics;
  std::deque<LoggedRequest> log;
  std::set<std::string> forbidden;
  // One-shot: the next watch that reads it also clears it.
  bool goneNext = false;
  // 0 means no refusal is pending; the next watch takes the value and puts 0 back.
  int watchFailStatus = 0;
  std::chrono::milliseconds watchFailDelay{0};
  std::string watchFirstLine;
  int delayCount = 0;
  std::chrono::milliseconds delay{0};
  int failCount = 0;
  int failStatus = 500;
  bool evictRefused = false;
  // Cancel handles of the open watches and log streams, keyed by the id from addStream. The
  // handler that adds an entry also removes it when its loop ends.
  std::map<int, CallContext> streams;
  std::atomic<int> bookmarks{0};
  int nextStream = 0;
  detail::StreamHooks hooks;

  // Runs at start and again when connections are allowed after a refusal. The certificates are
  // reused, so a kubeconfig written earlier still matches the restarted server.
  Status listen() {
    http::ServerConfig cfg;
    cfg.port = port;
    cfg.certPem = serverCert.certPem;
    cfg.keyPem = serverCert.keyPem;
    cfg.clientCaPem = caCert.certPem;
    cfg.maxBodyBytes = 64u << 20;
    cfg.handler = [this](const http::ServerRequest& r, http::ResponseWriter& w) {
      // Benchmarks tell the server's CPU from their own by this name.
      pthread_setname_np(pthread_self(), "fakeapi");
      // Json::parse and typed JSON access throw on unexpected input. Such an exception ends here
      // as a log line instead of leaving the handler.
      try {
        serve(r, w);
      } catch (const std::exception& e) {
        logLine("fakeapi", std::string("request failed: ") + e.what());
      }
    };
    TW_ASSIGN(server, http::Server::start(std::move(cfg)));
    port = server->port();
    return Ok();
  }

  int addStream(const CallContext& c) {
    std::lock_guard lk(mu);
    streams.emplace(++nextStream, c);
    return nextStream;
  }
  void dropStream(int id) {
    std::lock_guard lk(mu);
    streams.erase(id);
  }

  // A client certificate wins over the Authorization header, which is then not looked at. The
  // credentials are written to c before they are checked, so the request log also shows a token or
  // password that was refused. Whatever does not match ends in the 401 at the bottom.
  Result<Identity> authenticate(const http::ServerRequest& r, Credentials& c) {
    if (!r.clientCommonName.empty()) {
      c.method = "x509";
      c.certCommonName = r.clientCommonName;
      c.certOrganizations = r.clientOrganizations;
      return Identity{r.clientCommonName, r.clientOrganizations};
    }
    auto auth = r.header("Authorization");
    if (auth) {
      std::string a = *auth;
      // The scheme is matched without regard to case. The size must exceed 7, so "Bearer " with
      // nothing after it is not taken as a token.
      if (a.size() > 7 && lower(a.substr(0, 7)) == "bearer ") {
        c.method = "bearer";
        c.token = a.substr(7);
        std::lock_guard lk(mu);
        auto it = tokens.find(c.token);
        if (it != tokens.end()) return it->second;
      } else if (a.size() > 6 && lower(a.substr(0, 6)) == "basic ") {
        c.method = "basic";
        auto raw = base64Decode(a.substr(6));
        if (raw) {
          // Splitting at the first colon lets a password contain colons: "ann:a:b" is user "ann"
          // with password "a:b".
          auto colon = raw->find(':');
          if (colon != std::string::npos) {
            c.username = raw->substr(0, colon);
            c.password = raw->substr(colon + 1);
            std::lock_guard lk(mu);
            auto it = basics.find(c.username);
            if (it != basics.end() && it->second.first == c.password) return it->second.second;
          }
        }
      }
    }
    return kube::statusError(401, "Unauthorized", "Unauthorized");
  }

  // The order of steps is fixed by what later ones need: the log entry is filled before started()
  // can copy it, the pending delay is served before authentication, and the pending failure is
  // applied after it. So an unauthenticated request gets 401 even when a failure was due, and
  // still uses up one count of it.
  void serve(const http::ServerRequest& r, http::ResponseWriter& w) {
    LoggedRequest entry;
    entry.method = r.method;
    entry.path = r.path;
    entry.target = r.target;
    entry.userAgent = r.header("User-Agent").value_or("");
    entry.accept = r.header("Accept").value_or("");
    entry.contentType = r.header("Content-Type").value_or("");
    // The cap applies to the logged copy; the handlers read the full body from r.
    entry.body = r.body.size() <= 65536 ? r.body : r.body.substr(0, 65536);
    Reply reply{w, 0, nullptr};
    bool logged = false;
    // Logs at the moment the answer begins, so a watch shows up in the request log while it is
    // still open. The flag keeps a second call, and the check at the end of serve, from adding the
    // request twice.
    reply.started = [&] {
      if (logged) return;
      logged = true;
      record(entry, reply.status);
    };
    Credentials& cred = entry.credentials;
    cred.impersonateUser = r.header("Impersonate-User").value_or("");
    cred.impersonateUid = r.header("Impersonate-Uid").value_or("");
    // The group header may be repeated, one group in each, so the headers are walked instead of
    // looked up once.
    for (const auto& [k, v] : r.headers)
      if (lower(k) == "impersonate-group") cred.impersonateGroups.push_back(v);

    int failWith = 0;
    std::chrono::milliseconds wait{0};
    {
      // Both counters are taken in one locked step, and one request can use up a delay and a
      // failure together. The wait itself happens after the lock is released, so other requests
      // are not held up by it.
      std::lock_guard lk(mu);
      if (delayCount > 0) {
        --delayCount;
        wait = delay;
      }
      if (failCount > 0) {
        --failCount;
        failWith = failStatus;
      }
    }
    if (wait.count() > 0) w.context().waitFor(wait);

    auto id = authenticate(r, cred);
    if (!id) {
      reply.error(id.error());
    } else {
      cred.user = id->user;
      cred.groups = id->groups;
      Identity effective = *id;
      // Impersonation replaces user and groups together; the real user's groups do not carry over.
      // Groups sent without a user have no effect. The log keeps the authenticated user in
      // cred.user and the impersonated one beside it.
      if (!cred.impersonateUser.empty()) effective = {cred.impersonateUser, cred.impersonateGroups};
      if (failWith) {
        reply.error(kube::statusError(failWith, failWith == 503 ? "ServiceUnavailable" : "InternalError",
                                      "the fake API server was told to fail this request"));
      } else {
        route(r, reply, effective);
      }
    }
    // Reached unlogged by exec and port-forward, which set the status without calling started().
    // They therefore appear in the log when their session is over.
    if (!logged) record(entry, reply.status);
  }

  void record(LoggedRequest entry, int status) {
    // A status of 0 means that none was set on the reply; it is logged as 200.
    entry.status = status ? status : 200;
    std::lock_guard lk(mu);
    log.push_back(std::move(entry));
    while (log.size() > kLogLimit) log.pop_front();
  }

  // A client that asks for the aggregated form gets groups and resources in one document, with v2
  // preferred when the header names both versions. Others get the older form: the version list for
  // core, the group list otherwise.
  void discovery(const http::ServerRequest& r, Reply& reply, bool core) {
    auto accept = r.header("Accept").value_or("");
    bool v2 = accept.find("g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList") != std::string::npos;
    bool v2beta1 = accept.find("g=apidiscovery.k8s.io;v=v2beta1;as=APIGroupDiscoveryList") != std::string::npos;
    if (v2 || v2beta1) {
      Json j = kube::aggregatedDiscovery(*cluster, core);
      std::string v = v2 ? "v2" : "v2beta1";
      j["apiVersion"] = "apidiscovery.k8s.io/" + v;
      // This answer bypasses Reply::begin because its content type has to name the version served,
      // so status, logging and length are handled here. The status must be set before started(),
      // which logs it.
      reply.status = 200;
      reply.started();
      std::string body = dumpCompact(j);
      reply.w.setStatus(200);
      reply.w.setHeader("Content-Type", "application/json;g=apidiscovery.k8s.io;v=" + v + ";as=APIGroupDiscoveryList");
      reply.w.setHeader("Content-Length", std::to_string(body.size()));
      reply.w.setHeader("Vary", "Accept");
      reply.w.write(body);
      return;
    }
    if (core) {
      Json j = kube::discoveryVersions(*cluster);
      // The address is filled in here because the port belongs to this server and not to the
      // cluster.
      j["serverAddressByClientCIDRs"][0]["serverAddress"] = "127.0.0.1:" + std::to_string(port);
      reply.json(200, j);
    } else {
      reply.json(200, kube::discoveryGroups(*cluster));
    }
  }

  // Fixed paths are answered first; the rest is read as group, version, namespace, resource, name
  // and subresource. For "/apis/apps/v1/namespaces/dev/deployments/web/scale", rest is 3, ns is
  // "dev", the resource is "deployments", the name is "web" and sub is "scale". The checks on
  // scope, subresource and forbidden resources run before resource() is called, so it can rely on
  // them.
  void route(const http::ServerRequest& r, Reply& reply, const Identity& who) {
    const std::string& path = r.path;
    if (path == "/version") return reply.json(200, cluster->serverVersion().json());
    if (path == "/healthz" || path == "/livez" || path == "/readyz") return reply.send(200, "ok", "text/plain; charset=utf-8");
    if (path == "/api" || path == "/api/") return discovery(r, reply, true);
    if (path == "/openapi/v3" || path == "/openapi/v3/") return reply.json(200, openapiRoot());
    if (path.rfind("/openapi/v3/", 0) == 0) {
      // 12 is the length of "/openapi/v3/"; what remains, such as "apis/apps/v1", is a key of
      // byGroupVersion().
      auto doc = openapiDoc(path.substr(12));
      if (!doc) return notFound(reply);
      return reply.json(200, *doc);
    }
    if (path == "/apis" || path == "/apis/") return discovery(r, reply, false);
    auto segs = splitPath(path);
    if (segs.empty()) {
      return reply.json(200, {{"paths", {"/api", "/api/v1", "/apis", "/healthz", "/livez", "/readyz", "/version"}}});
    }
    for (const auto& s : segs)
      if (s == "." || s == ".." || s.empty())
        return reply.error(kube::statusError(400, "BadRequest", "invalid path"));
    size_t rest = 0;
    GVR gvr;
    if (segs[0] == "api" && segs.size() >= 2) {
      gvr.version = segs[1];
      rest = 2;
    } else if (segs[0] == "apis" && segs.size() >= 3) {
      gvr.group = segs[1];
      gvr.version = segs[2];
      rest = 3;
    } else if (segs[0] == "apis" && segs.size() == 2) {
      // A path with a group but no version returns that group's entry from the group list, with
      // the kind and apiVersion that a standalone object needs.
      auto groups = kube::discoveryGroups(*cluster);
      for (const auto& g : groups["groups"])
        if (g["name"] == segs[1]) {
          Json j = g;
          j["kind"] = "APIGroup";
          j["apiVersion"] = "v1";
          return reply.json(200, j);
        }
      return notFound(reply);
    } else {
      return notFound(reply);
    }
    if (segs.size() == rest) {
      if (r.method != "GET") return notAllowed(reply);
      auto d = kube::discoveryResources(*cluster, gvr.groupVersion());
      if (!d) return notFound(reply);
      return reply.json(200, *d);
    }
    std::vector<std::string> p(segs.begin() + static_cast<long>(rest), segs.end());
    std::string ns, name, sub;
    // Tells a resource inside a namespace from the namespace object itself. "namespaces/dev/pods"
    // lists pods in dev, while "namespaces/dev/status" and "namespaces/dev/finalize" are
    // subresources of the namespace dev and take the other branch.
    if (p[0] == "namespaces" && p.size() >= 3 && !(p.size() == 3 && (p[2] == "status" || p[2] == "finalize"))) {
      ns = p[1];
      gvr.resource = p[2];
      if (p.size() >= 4) name = p[3];
      if (p.size() >= 5) sub = p[4];
      if (p.size() > 5) return notFound(reply);
    } else {
      gvr.resource = p[0];
      if (p.size() >= 2) name = p[1];
      if (p.size() >= 3) sub = p[2];
      if (p.size() > 3) return notFound(reply);
    }
    auto res = cluster->resource(gvr);
    if (!res) return notFound(reply);
    // A cluster-scoped resource does not accept a namespace. A namespaced one may leave it out as
    // long as no name is given, which is how a list across namespaces arrives.
    if (!res->namespaced && !ns.empty()) return notFound(reply);
    if (res->namespaced && ns.empty() && !name.empty()) return notFound(reply);
    if (!sub.empty() && !res->has(sub)) return notFound(reply);

    std::string verb = verbOf(r, name, sub);
    {
      // A resource can be forbidden as "deployments.apps" or by its plain name. The plain name
      // matches in whatever group it occurs. Subresources and watches of the resource are refused
      // too, since neither verb nor sub takes part in the match.
      std::string key = res->group.empty() ? res->resource : res->resource + "." + res->group;
      bool refused;
      {
        std::lock_guard lk(mu);
        refused = forbidden.count(key) || forbidden.count(res->resource);
      }
      if (refused) {
        std::string scope = ns.empty() ? "at the cluster scope" : "in the namespace \"" + ns + "\"";
        return reply.error(kube::statusError(
            403, "Forbidden",
            key + (name.empty() ? "" : " \"" + name + "\"") + " is forbidden: User \"" + who.user +
                "\" cannot " + verb + " resource \"" + res->resource + (sub.empty() ? "" : "/" + sub) +
                "\" in API group \"" + res->group + "\" " + scope));
      }
    }
    resource(r, reply, *res, ns, name, sub, verb, who);
  }

  // OpenAPI v3, only as far as kubectl reads it: before it sends a create or a replace it
  // checks that the kind's PATCH operation takes the fieldValidation parameter, and
  // then leaves validation to the server.
  std::map<std::string, std::vector<MemoryResource>> byGroupVersion() {
    std::map<std::string, std::vector<MemoryResource>> out;
    for (auto& r : cluster->resources())
      out[r.group.empty() ? "api/" + r.version : "apis/" + r.group + "/" + r.version].push_back(std::move(r));
    return out;
  }
  Json openapiRoot() {
    Json paths = Json::object();
    for (const auto& [gv, rs] : byGroupVersion()) {
      std::string names;
      for (const auto& r : rs) names += r.resource + "," + r.kind + ";";
      // The hash is built from the resource and kind names, so the URL changes when a type is
      // added to or removed from the group version.
      paths[gv] = {{"serverRelativeURL", "/openapi/v3/" + gv + "?hash=" + sha256Hex(names).substr(0, 32)}};
    }
    return {{"paths", paths}};
  }
  std::optional<Json> openapiDoc(const std::string& gv) {
    auto all = byGroupVersion();
    auto it = all.find(gv);
    if (it == all.end()) return std::nullopt;
    Json paths = Json::object();
    for (const auto& r : it->second) {
      // For a namespaced type this gives a path such as
      // "/apis/apps/v1/namespaces/{namespace}/deployments/{name}", with the braces kept as literal
      // template text.
      std::string base = "/" + gv + (r.namespaced ? "/namespaces/{namespace}/" : "/") + r.resource + "/{name}";
      Json params = Json::array();
      for (const char* q : {"dryRun", "fieldManager", "fieldValidation", "force"})
        params.push_back({{"name", q}, {"in", "query"}, {"schema", {{"type", "string"}, {"uniqueItems", true}}}});
      Json op = {{"operationId", "patch" + r.kind},
                 {"parameters", params},
                 {"responses", {{"200", {{"description", "OK"}}}}},
                 {"x-kubernetes-action", "patch"},
                 {"x-kubernetes-group-version-kind", {{"group", r.group}, {"version", r.version}, {"kind", r.kind}}}};
      paths[base] = {{"patch", op}};
    }
    return Json{{"openapi", "3.0.0"},
                {"info", {{"title", "Kubernetes"}, {"version", cluster->serverVersion().gitVersion}}},
                {"paths", paths},
                {"components", {{"schemas", Json::object()}}}};
  }

  // The result is used for dispatch as well as for the forbidden message: resource() starts a
  // watch on "watch". For a GET the watch parameter is tested before the name, so watching a
  // single object also counts as a watch. A GET on exec is a "get" and a POST on it a "create".
  static std::string verbOf(const http::ServerRequest& r, const std::string& name, const std::string& sub) {
    (void)sub;
    if (r.method == "GET") {
      if (truthy(query(r, "watch"))) return "watch";
      return name.empty() ? "list" : "get";
    }
    if (r.method == "POST") return "create";
    if (r.method == "PUT") return "update";
    if (r.method == "PATCH") return "patch";
    if (r.method == "DELETE") return name.empty() ? "deletecollection" : "delete";
    return lower(r.method);
  }

  void notFound(Reply& reply) {
    reply.error(kube::statusError(404, "NotFound", "the server could not find the requested resource"));
  }
  void notAllowed(Reply& reply) {
    reply.error(kube::statusError(405, "MethodNotAllowed", "the server does not allow this method on the requested resource"));
  }

  // The content type picks the parser, and a missing one counts as JSON. Parse failures come back
  // as a 400 status error that the caller can send as it is.
  Result<Json> body(const http::ServerRequest& r) {
    std::string type = lower(r.header("Content-Type").value_or("application/json"));
    if (type.find("yaml") != std::string::npos) {
      size_t i = r.body.find_first_not_of(" \t\r\n");
      // JSON is often sent under a YAML content type. A body whose first character after white
      // space is a brace falls through to the JSON parser below; an empty body goes to the YAML
      // parser.
      if (i == std::string::npos || r.body[i] != '{') {
        auto y = parseYaml(r.body);
        if (!y) return kube::statusError(400, "BadRequest", "the body does not parse as YAML: " + y.error().text());
        return *y;
      }
    }
    if (type.find("protobuf") != std::string::npos) {
      auto j = decodeProtobuf(r.body);
      // 415 is kept apart from 400 so that a client can tell an unsupported kind or encoding from
      // a body that is damaged.
      if (!j && j.error().code() == 415)
        return kube::statusError(415, "UnsupportedMediaType", j.error().message());
      if (!j) return kube::statusError(400, "BadRequest", j.error().message());
      return *j;
    }
    try {
      return Json::parse(r.body);
    } catch (const std::exception& e) {
      return kube::statusError(400, "BadRequest", std::string("the body of the request does not parse: ") + e.what());
    }
  }

  kube::MemoryWriteOptions writeOptions(const http::ServerRequest& r) {
    kube::MemoryWriteOptions o;
    o.fieldManager = query(r, "fieldManager");
    if (o.fieldManager.empty()) {
      // As a server does: the user agent's program name.
      std::string ua = r.header("User-Agent").value_or("");
      // "kubectl/x (linux)" gives "kubectl". Without a slash, find returns npos and substr keeps
      // the whole string.
      o.fieldManager = ua.substr(0, ua.find('/'));
    }
    o.dryRun = query(r, "dryRun") == "All";
    o.force = truthy(query(r, "force"));
    return o;
  }

  void sendObject(const http::ServerRequest& r, Reply& reply, int code, const std::string& text,
                  const MemoryResource& res) {
    // Scale objects go out unchanged even when a table is asked for. For other kinds the text is
    // parsed again, and the table takes its resourceVersion from the object.
    if (wantsTable(r) && res.kind != "Scale") {
      auto j = Json::parse(text);
      std::string include = query(r, "includeObject");
      return reply.json(code, tableOf({j}, j["metadata"].value("resourceVersion", ""), include));
    }
    reply.send(code, text);
  }

  // The order of the branches matters. Watches, logs, exec and port-forward come first, because
  // the general GET and POST branches would otherwise treat them as plain reads, creates or
  // subresources. Errors from the cluster are passed on with their own status.
  void resource(const http::ServerRequest& r, Reply& reply, const MemoryResource& res, const std::string& ns,
                const std::string& name, const std::string& sub, const std::string& verb, const Identity& who) {
    const GVR gvr = res.gvr();
    MemoryCluster& c = *cluster;
    if (verb == "watch") return watch(r, reply, res, ns, name);
    if (r.method == "GET" && sub == "log") return logs(r, reply, ns, name);
    if ((r.method == "GET" || r.method == "POST") && (sub == "exec" || sub == "portforward")) {
      // The pod is looked up first so that a missing one gets an ordinary 404 before the
      // connection is handed to the streaming code.
      if (!c.get(gvr, ns, name)) return reply.error(kube::statusError(404, "NotFound", "pods \"" + name + "\" not found"));
      // These functions write to the response directly and return the status, which is stored so
      // that serve can log it.
      reply.status = sub == "exec" ? detail::serveExec(r, reply.w, ns, name, hooks)
                                   : detail::servePortForward(r, reply.w, ns, name, hooks);
      return;
    }
    if (r.method == "GET" && name.empty()) {
      kube::MemoryListOptions lo;
      lo.labelSelector = query(r, "labelSelector");
      lo.fieldSelector = query(r, "fieldSelector");
      // A missing or malformed limit becomes 0.
      lo.limit = intQuery(r, "limit").value_or(0);
      lo.continueToken = query(r, "continue");
      auto l = c.list(gvr, ns, lo);
      if (!l) return reply.error(l.error());
      if (wantsTable(r)) {
        std::vector<Json> objs;
        for (const auto& i : l->items) objs.push_back(Json::parse(*i));
        Json t = tableOf(objs, l->resourceVersion, query(r, "includeObject"));
        // tableOf sets just the resourceVersion, so the token is added here; without it a client
        // that pages through tables would stop after the first page.
        if (!l->continueToken.empty()) t["metadata"]["continue"] = l->continueToken;
        return reply.json(200, t);
      }
      return reply.sendList(*l);
    }
    if (r.method == "GET") {
      auto t = sub.empty() ? c.get(gvr, ns, name) : c.getSubresource(gvr, ns, name, sub);
      if (!t) return reply.error(t.error());
      return sendObject(r, reply, 200, *t, res);
    }
    if (r.method == "POST") {
      // Access reviews and evictions have to be caught before the name check: an eviction is
      // posted to a named pod and would otherwise be answered with 405.
      if (res.resource == "selfsubjectaccessreviews") return review(r, reply, who);
      if (sub == "eviction") return evict(r, reply, ns, name);
      if (!name.empty()) return notAllowed(reply);
      auto b = body(r);
      if (!b) return reply.error(b.error());
      auto t = c.create(gvr, ns, *b, writeOptions(r));
      if (!t) return reply.error(t.error());
      return sendObject(r, reply, 201, *t, res);
    }
    if (r.method == "PUT") {
      if (name.empty()) return notAllowed(reply);
      auto b = body(r);
      if (!b) return reply.error(b.error());
      auto t = sub.empty() ? c.update(gvr, ns, name, *b, writeOptions(r))
                           : c.updateSubresource(gvr, ns, name, sub, *b, writeOptions(r));
      if (!t) return reply.error(t.error());
      return sendObject(r, reply, 200, *t, res);
    }
    if (r.method == "PATCH") {
      if (name.empty()) return notAllowed(reply);
      std::string type = lower(r.header("Content-Type").value_or(""));
      // Drops parameters, so "application/json-patch+json; charset=utf-8" compares equal to the
      // bare type below.
      type = type.substr(0, type.find(';'));
      // The body is parsed before the patch type is checked, so a body that does not parse gets
      // 400 even under an unknown type.
      auto b = body(r);
      if (!b) return reply.error(b.error());
      if (type == "application/apply-patch+yaml" || type == "application/apply-patch+cbor") {
        if (!sub.empty()) return notAllowed(reply);
        // Has to be read before apply, which creates a missing object; afterwards there is no
        // telling 201 from 200.
        bool existed = c.get(gvr, ns, name).ok();
        auto t = c.apply(gvr, ns, name, *b, writeOptions(r));
        if (!t) return reply.error(t.error());
        return sendObject(r, reply, existed ? 200 : 201, *t, res);
      }
      std::string kind;
      if (type == "application/merge-patch+json") kind = "merge";
      else if (type == "application/strategic-merge-patch+json") kind = "strategic";
      else if (type == "application/json-patch+json") kind = "json";
      else
        return reply.error(kube::statusError(415, "UnsupportedMediaType",
                                             "the body of the request was in an unknown format - accepted media types include: "
                                             "application/json-patch+json, application/merge-patch+json, "
                                             "application/apply-patch+yaml, application/strategic-merge-patch+json"));
      auto t = sub.empty() ? c.patch(gvr, ns, name, kind, *b, writeOptions(r))
                           : c.patchSubresource(gvr, ns, name, sub, kind, *b, writeOptions(r));
      if (!t) return reply.error(t.error());
      return sendObject(r, reply, 200, *t, res);
    }
    if (r.method == "DELETE") {
      // A fault per object for tests: the annotation fakeapi.test/forbid-delete=true
      // (set with kubectl annotate) makes deleting that object forbidden.
      if (!name.empty()) {
        if (auto cur = c.get(gvr, ns, name)) {
          // Parsing without exceptions yields a discarded value on bad text, which is not an
          // object and so counts as having no annotations.
          Json j = Json::parse(*cur, nullptr, false);
          auto a = j.is_object() ? j.value("/metadata/annotations"_json_pointer, Json::object()) : Json::object();
          // The default is a Json and not a string, so an annotation of another type compares
          // unequal instead of throwing.
          if (a.is_object() && a.value("fakeapi.test/forbid-delete", Json("")) == "true")
            return reply.error(kube::statusError(
                403, "Forbidden", res.resource + " \"" + name + "\" is forbidden: User \"" + who.user +
                                      "\" cannot delete resource \"" + res.resource + "\" in the namespace \"" + ns + "\""));
        }
      }
      // Options start from the query, and fields of the body then override them. Body fields of
      // the wrong type are ignored and leave the query's value in place; preconditions are read
      // from the body alone.
      kube::MemoryDeleteOptions d;
      d.propagationPolicy = query(r, "propagationPolicy");
      d.gracePeriodSeconds = intQuery(r, "gracePeriodSeconds");
      d.dryRun = query(r, "dryRun") == "All";
      if (!r.body.empty()) {
        auto b = body(r);
        if (!b) return reply.error(b.error());
        if (b->is_object()) {
          if (b->contains("propagationPolicy") && (*b)["propagationPolicy"].is_string())
            d.propagationPolicy = (*b)["propagationPolicy"];
          if (b->contains("gracePeriodSeconds") && (*b)["gracePeriodSeconds"].is_number_integer())
            d.gracePeriodSeconds = (*b)["gracePeriodSeconds"].get<int64_t>();
          if (const Json* u = kube::memory::at(*b, {"preconditions", "uid"}); u && u->is_string())
            d.preconditionUID = *u;
          if (const Json* v = kube::memory::at(*b, {"preconditions", "resourceVersion"}); v && v->is_string())
            d.preconditionResourceVersion = *v;
          // A non-empty list turns dry run on whatever its entries say; it cannot turn off a dry
          // run asked for in the query.
          if (b->contains("dryRun") && (*b)["dryRun"].is_array() && !(*b)["dryRun"].empty()) d.dryRun = true;
        }
      }
      if (name.empty()) {
        // A collection delete first lists what matches the selectors and then removes the objects
        // one by one, with the same options for each. The answer is the list taken before the
        // removals.
        auto l = c.list(gvr, ns, {.labelSelector = query(r, "labelSelector"), .fieldSelector = query(r, "fieldSelector")});
        if (!l) return reply.error(l.error());
        for (const auto& item : l->items) {
          auto j = Json::parse(*item);
          // The namespace comes from the object, because ns is empty when the request covers
          // several namespaces. A failed removal is passed over, so one object that cannot go does
          // not stop the rest.
          auto gone = c.remove(gvr, j["metadata"].value("namespace", ""), j["metadata"].value("name", ""), d);
          (void)gone;
        }
        return reply.send(200, l->text());
      }
      auto t = c.remove(gvr, ns, name, d);
      if (!t) return reply.error(t.error());
      return reply.send(200, *t);
    }
    notAllowed(reply);
  }

  // Answers by returning the posted review with a status added. The question is asked for the
  // effective user, so an impersonated user gets their own answer. resourceAttributes is preferred
  // when both kinds of attributes are present, and a review with neither is refused with 422.
  void review(const http::ServerRequest& r, Reply& reply, const Identity& who) {
    auto b = body(r);
    if (!b) return reply.error(b.error());
    Json rev = *b;
    const Json* ra = kube::memory::at(rev, {"spec", "resourceAttributes"});
    kube::MemoryAccessRequest q;
    q.user = who.user;
    if (ra && ra->is_object()) {
      q.verb = ra->value("verb", "");
      q.group = ra->value("group", "");
      q.resource = ra->value("resource", "");
      q.subresource = ra->value("subresource", "");
      q.namespace_ = ra->value("namespace", "");
      q.name = ra->value("name", "");
    } else if (const Json* nra = kube::memory::at(rev, {"spec", "nonResourceAttributes"}); nra && nra->is_object()) {
      q.verb = nra->value("verb", "");
      // A non-resource question has no resource, so its URL path travels in that field.
      q.resource = nra->value("path", "");
    } else {
      return reply.error(kube::statusError(422, "Invalid",
                                           "SelfSubjectAccessReview.authorization.k8s.io \"\" is invalid: spec.resourceAttributes: "
                                           "Invalid value: \"null\": exactly one of nonResourceAttributes or resourceAttributes must be specified"));
    }
    std::string reason;
    bool ok = cluster->allowed(q, &reason);
    rev["apiVersion"] = "authorization.k8s.io/v1";
    rev["kind"] = "SelfSubjectAccessReview";
    if (!rev.contains("metadata")) rev["metadata"] = Json::object();
    rev["metadata"]["creationTimestamp"] = nullptr;
    rev["status"] = {{"allowed", ok}};
    // "denied" is present just when access is refused, while "allowed" is there in both cases.
    if (!ok) rev["status"]["denied"] = true;
    if (!reason.empty()) rev["status"]["reason"] = reason;
    reply.json(201, rev);
  }

  void evict(const http::ServerRequest& r, Reply& reply, const std::string& ns, const std::string& name) {
    bool refused;
    {
      std::lock_guard lk(mu);
      // The flag is copied out so that the lock is not held while the cluster evicts or the reply
      // is written.
      refused = evictRefused;
    }
    if (refused)
      return reply.error(kube::statusError(429, "TooManyRequests",
                                           "Cannot evict pod as it would violate the pod's disruption budget."));
    auto b = body(r);
    if (!b) return reply.error(b.error());
    auto s = cluster->evict(ns, name, *b);
    if (!s) return reply.error(s.error());
    reply.json(201, *s);
  }

  // Streams: headers at once, then one JSON line per event, flushed.
  void watch(const http::ServerRequest& r, Reply& reply, const MemoryResource& res, const std::string& ns,
             const std::string& name) {
    kube::MemoryWatchOptions o;
    o.resourceVersion = query(r, "resourceVersion");
    o.labelSelector = query(r, "labelSelector");
    o.fieldSelector = query(r, "fieldSelector");
    // Watching one object is turned into a field selector. With the name "web", an existing
    // "status.phase=Running" becomes "status.phase=Running,metadata.name=web".
    if (!name.empty()) o.fieldSelector = o.fieldSelector.empty() ? "metadata.name=" + name : o.fieldSelector + ",metadata.name=" + name;
    o.allowBookmarks = truthy(query(r, "allowWatchBookmarks"));
    // Zero, negative and malformed values leave the default timeout of the options in place.
    if (auto t = intQuery(r, "timeoutSeconds"); t && *t > 0) o.timeout = std::chrono::seconds(*t);
    bool gone;
    int failStatus;
    std::chrono::milliseconds failDelay;
    std::string firstLine;
    {
      std::lock_guard lk(mu);
      // The one-shot switches are taken together under one lock, so two watches starting at once
      // cannot both get them. A watch that is refused through failStatus also uses up goneNext and
      // the first line.
      gone = goneNext;
      goneNext = false;
      failStatus = std::exchange(watchFailStatus, 0);
      failDelay = watchFailDelay;
      firstLine = std::exchange(watchFirstLine, std::string());
    }
    if (failStatus) {
      if (failDelay.count() > 0 && reply.w.context().waitFor(failDelay)) return;
      std::string reason = failStatus == 410   ? "Expired"
                           : failStatus == 401 ? "Unauthorized"
                           : failStatus == 503 ? "ServiceUnavailable"
                                               : "InternalError";
      return reply.error(kube::statusError(failStatus, reason, "the fake API server was told to refuse this watch"));
    }
    Result<std::unique_ptr<kube::MemoryWatch>> w =
        gone ? Result<std::unique_ptr<kube::MemoryWatch>>(kube::statusError(
                   410, "Expired", "too old resource version: " + o.resourceVersion + " (" + cluster->resourceVersion() + ")"))
             : cluster->watch(res.gvr(), ns, o);
    // 410 is the exception among errors: it is reported inside the stream as an ERROR event after
    // a 200. Other errors can still be sent as a normal status reply, since no header has gone out
    // yet.
    if (!w && w.error().code() != 410) return reply.error(w.error());
    bool table = wantsTable(r);
    std::string include = query(r, "includeObject");
    reply.status = 200;
    reply.started();
    reply.w.setStatus(200);
    reply.w.setHeader("Content-Type", "application/json");
    reply.w.setHeader("Cache-Control", "no-cache, private");
    // Flushing the headers now lets the client see the watch as open even if no event follows for
    // a long time. There is no Content-Length, because the length is unknown.
    reply.w.flush();
    if (!w) {
      Json ev = {{"type", "ERROR"}, {"object", kube::statusJson(w.error())}};
      reply.w.write(dumpCompact(ev) + "\n");
      reply.w.flush();
      return;
    }
    if (!firstLine.empty()) {
      // Sent exactly as given, without parsing, ahead of the cluster's events; tests can use it
      // for a line that is not a valid event.
      reply.w.write(firstLine + "\n");
      reply.w.flush();
    }
    // A child of the request's context, so the stream can be cancelled from closeStreams without
    // touching the request's own. It is registered before the loop and dropped after it, and the
    // loop leaves through break or its condition, so both steps run.
    CallContext ctx = reply.w.context().withCancel();
    int id = addStream(ctx);
    auto watch = std::move(*w);
    while (auto ev = watch->next(ctx)) {
      std::string line;
      // Bookmarks and errors do not describe a listed object, so they keep their own form even in
      // a table watch.
      if (table && ev->type != "BOOKMARK" && ev->type != "ERROR") {
        auto obj = Json::parse(ev->object);
        Json t = tableOf({obj}, obj["metadata"].value("resourceVersion", ""), include);
        line = dumpCompact(Json{{"type", ev->type}, {"object", t}});
      } else {
        line = ev->line();
      }
      line += '\n';
      // A failed write or flush ends the loop, and the watch is then stopped. The bookmark count
      // goes up after a successful flush, so it does not include one that could not be sent.
      if (!reply.w.write(line) || !reply.w.flush()) break;
      if (ev->type == "BOOKMARK") bookmarks++;
    }
    watch->stop();
    dropStream(id);
  }

  void logs(const http::ServerRequest& r, Reply& reply, const std::string& ns, const std::string& name) {
    kube::MemoryLogOptions o;
    o.container = query(r, "container");
    o.follow = truthy(query(r, "follow"));
    o.previous = truthy(query(r, "previous"));
    o.timestamps = truthy(query(r, "timestamps"));
    // These stay optional, so an absent parameter is kept distinct from an explicit 0.
    o.tailLines = intQuery(r, "tailLines");
    o.limitBytes = intQuery(r, "limitBytes");
    o.sinceSeconds = intQuery(r, "sinceSeconds");
    o.sinceTime = query(r, "sinceTime");
    auto s = cluster->logs(ns, name, o);
    // Checked before the headers go out; once the 200 is flushed, an error could no longer be
    // given a status.
    if (!s) return reply.error(s.error());
    reply.status = 200;
    reply.started();
    reply.w.setStatus(200);
    reply.w.setHeader("Content-Type", "text/plain");
    reply.w.flush();
    CallContext ctx = reply.w.context().withCancel();
    int id = addStream(ctx);
    auto stream = std::move(*s);
    while (auto chunk = stream->read(ctx)) {
      // An empty chunk is not the end of the log; the loop ends when read() returns no chunk.
      if (chunk->empty()) continue;
      if (!reply.w.write(*chunk) || !reply.w.flush()) break;
    }
    stream->stop();
    dropStream(id);
  }
};

FakeApiServer::FakeApiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Streams are cancelled first so that handlers waiting for the next event or log chunk can return
// before the server is stopped. The server pointer is null while connections are being refused.
FakeApiServer::~FakeApiServer() {
  closeStreams();
  if (impl_->server) impl_->server->stop();
}

// The steps build on each other: the CA signs the server certificate, and both must exist before
// listen() reads them. A failure along the way returns the error and frees what was built so far.
// A cluster passed in is shared with the caller, and clusterOptions and requireNamespaces then
// have no effect.
Result<std::unique_ptr<FakeApiServer>> FakeApiServer::start(Options opts) {
  auto impl = std::make_unique<Impl>();
  if (!opts.cluster) {
    auto co = opts.clusterOptions;
    co.requireNamespaces = opts.requireNamespaces;
    impl->cluster = std::make_shared<MemoryCluster>(co);
  } else {
    impl->cluster = opts.cluster;
  }
  TW_ASSIGN(impl->caCert, makeCA("fakeapi-ca"));
  CertSpec spec;
  spec.commonName = "fakeapi";
  spec.server = true;
  spec.dnsNames = {"localhost", "kubernetes", "kubernetes.default"};
  spec.ipAddresses = {"127.0.0.1"};
  switch (opts.serverCert) {
    case ServerCert::Good: break;
    case ServerCert::Expired:
      // The validity runs from two days ago to one day ago, so the certificate is over by a full
      // day and small clock differences do not matter.
      spec.notBefore = std::chrono::seconds(-2 * 86400);
      spec.notAfter = std::chrono::seconds(-86400);
      break;
    case ServerCert::WrongHost:
      spec.dnsNames = {"other.example"};
      spec.ipAddresses = {"10.1.2.3"};
      break;
    // The DNS names stay, so connecting by "localhost" still verifies, while the address from
    // url() does not.
    case ServerCert::NoIPSAN: spec.ipAddresses.clear(); break;
  }
  TW_ASSIGN(impl->serverCert, makeCert(spec, impl->caCert));
  impl->port = opts.port;
  // The move comes after the last read of opts; the port and the certificate choice are taken
  // above.
  impl->opts = std::move(opts);
  TW_TRY(impl->listen());
  return std::unique_ptr<FakeApiServer>(new FakeApiServer(std::move(impl)));
}

MemoryCluster& FakeApiServer::cluster() { return *impl_->cluster; }
std::shared_ptr<MemoryCluster> FakeApiServer::clusterPtr() { return impl_->cluster; }
std::string FakeApiServer::url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
uint16_t FakeApiServer::port() const { return impl_->port; }
const TestCert& FakeApiServer::ca() const { return impl_->caCert; }

// The certificate is signed by the CA that listen() gives the server for checking clients. The
// user and groups are carried in the certificate itself and read back by authenticate, so nothing
// has to be registered first.
Result<TestCert> FakeApiServer::issueClientCert(const std::string& user, const std::vector<std::string>& groups,
                                                bool expired) {
  CertSpec spec;
  spec.commonName = user;
  spec.organizations = groups;
  spec.client = true;
  if (expired) {
    spec.notBefore = std::chrono::seconds(-2 * 86400);
    spec.notAfter = std::chrono::seconds(-86400);
  }
  return makeCert(spec, impl_->caCert);
}

// Adding a known token again replaces its identity. It takes effect for requests that authenticate
// after the call.
void FakeApiServer::addToken(const std::string& token, const std::string& user, const std::vector<std::string>& groups) {
  std::lock_guard lk(impl_->mu);
  impl_->tokens[token] = {user, groups};
}

void FakeApiServer::addBasicUser(const std::string& user, const std::string& password,
                                 const std::vector<std::string>& groups) {
  std::lock_guard lk(impl_->mu);
  impl_->basics[user] = {password, {user, groups}};
}

// Builds the text and also makes its login work: the token and basic cases register the
// credentials with this server. Without a given token or password a random one is created on every
// call, and the earlier ones stay valid.
Result<std::string> FakeApiServer::kubeconfig(const KubeconfigOptions& o) {
  using Auth = KubeconfigOptions::Auth;
  std::string user;
  switch (o.auth) {
    case Auth::ClientCert: {
      TW_ASSIGN(TestCert c, issueClientCert(o.user, o.groups));
      user = "    client-certificate-data: " + base64Encode(c.certPem) + "\n    client-key-data: " + base64Encode(c.keyPem) + "\n";
      break;
    }
    case Auth::Token: {
      std::string token = o.token.empty() ? randomHex(24) : o.token;
      addToken(token, o.user, o.groups);
      user = "    token: " + yamlQuote(token) + "\n";
      break;
    }
    case Auth::Basic: {
      std::string pw = o.password.empty() ? randomHex(12) : o.password;
      addBasicUser(o.user, pw, o.groups);
      user = "    username: " + yamlQuote(o.user) + "\n    password: " + yamlQuote(pw) + "\n";
      break;
    }
    case Auth::None: user = "    {}\n"; break;
  }
  // The fragments for cluster and user are indented by four spaces because they are pasted under "
  // cluster:" and "  user:" below.
  std::string cluster = "    server: " + yamlQuote(url()) + "\n";
  if (o.embedCA)
    cluster += "    certificate-authority-data: " + base64Encode(impl_->caCert.certPem) + "\n";
  else
    cluster += "    insecure-skip-tls-verify: true\n";
  // The context name also names the cluster, and the user entry is called context plus user, such
  // as "dev-ann". The references in the context section must be spelled the same way as these
  // entries.
  std::string text = "apiVersion: v1\nkind: Config\nclusters:\n- name: " + yamlQuote(o.context) + "\n  cluster:\n" + cluster +
                     "users:\n- name: " + yamlQuote(o.context + "-" + o.user) + "\n  user:\n" + user +
                     "contexts:\n- name: " + yamlQuote(o.context) + "\n  context:\n    cluster: " + yamlQuote(o.context) +
                     "\n    user: " + yamlQuote(o.context + "-" + o.user) + "\n" +
                     (o.ns.empty() ? "" : "    namespace: " + yamlQuote(o.ns) + "\n") +
                     "current-context: " + yamlQuote(o.context) + "\npreferences: {}\n";
  return text;
}

Status FakeApiServer::writeKubeconfig(const std::string& path, const KubeconfigOptions& opts) {
  TW_ASSIGN(std::string text, kubeconfig(opts));
  // The text can hold a private key, token or password, hence the private file mode.
  return writeFileAtomic(path, text, FileMode::Private);
}

void FakeApiServer::setExecHandler(ExecHandler h) {
  // The exec and port-forward settings are guarded by the mutex inside hooks, not by the one used
  // for the other switches.
  std::lock_guard lk(impl_->hooks.mu);
  impl_->hooks.exec = std::move(h);
}

void FakeApiServer::refuseWebSocketExec(bool on) {
  std::lock_guard lk(impl_->hooks.mu);
  impl_->hooks.refuseWs = on;
}

void FakeApiServer::setPortForwardTarget(const std::string& ns, const std::string& pod, uint16_t podPort,
                                         uint16_t target) {
  std::lock_guard lk(impl_->hooks.mu);
  // The key has the form "dev/web/8080", for namespace, pod and pod port; setting it again
  // replaces the target.
  impl_->hooks.targets[ns + "/" + pod + "/" + std::to_string(podPort)] = target;
}

// Closes the upgraded connections while holding the hooks mutex, so the two collections cannot
// change under the loops as long as their other users take the same lock.
void FakeApiServer::dropUpgraded() {
  std::lock_guard lk(impl_->hooks.mu);
  for (auto& s : impl_->hooks.sessions) s->close();
  for (auto* ws : impl_->hooks.liveWs) ws->close(1011);
}

// Returns a copy, oldest first, so the caller can examine it while new requests are being logged.
std::vector<LoggedRequest> FakeApiServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return {impl_->log.begin(), impl_->log.end()};
}

void FakeApiServer::clearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
}

// Refusing takes the listener down completely, while the cluster, tokens and request log stay.
// Resetting the pointer marks the server as stopped, which the destructor and the next call rely
// on. Allowing connections on a running server changes nothing.
Status FakeApiServer::refuseConnections(bool refuse) {
  if (refuse) {
    closeStreams();
    if (impl_->server) impl_->server->stop();
    impl_->server.reset();
    return Ok();
  }
  if (impl_->server) return Ok();
  // While the port was closed, a client connecting to it may have been given the same port as
  // its own (a connection to itself), or another program may hold it a moment: try for a while.
  Status st = impl_->listen();
  // Up to 100 more attempts 50 ms apart, so the call can block for about five seconds before it
  // returns the last error.
  for (int i = 0; !st && i < 100; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    st = impl_->listen();
  }
  return st;
}

// Removal needs the same spelling as the insertion: "deployments.apps" is not undone by
// "deployments".
void FakeApiServer::forbid(const std::string& resource, bool on) {
  std::lock_guard lk(impl_->mu);
  if (on)
    impl_->forbidden.insert(resource);
  else
    impl_->forbidden.erase(resource);
}

void FakeApiServer::goneOnNextWatch() {
  std::lock_guard lk(impl_->mu);
  impl_->goneNext = true;
}

// A status of 0 withdraws a refusal that has not been used yet.
void FakeApiServer::failNextWatch(int status, std::chrono::milliseconds delay) {
  std::lock_guard lk(impl_->mu);
  impl_->watchFailStatus = status;
  impl_->watchFailDelay = delay;
}

// An empty line is the same as none, so it clears one that is still pending.
void FakeApiServer::lineOnNextWatch(std::string line) {
  std::lock_guard lk(impl_->mu);
  impl_->watchFirstLine = std::move(line);
}

// The handles are copied and cancelled outside the lock, because ending handlers take the same
// mutex in dropStream. The call does not wait for them, so openStreams() may stay above zero for a
// moment.
void FakeApiServer::closeStreams() {
  std::map<int, CallContext> s;
  {
    std::lock_guard lk(impl_->mu);
    s = impl_->streams;
  }
  for (auto& [id, c] : s) c.cancel();
}

// A new call replaces the remaining count instead of adding to it. The count covers requests to
// whatever path, including health checks and discovery.
void FakeApiServer::delayNext(int n, std::chrono::milliseconds delay) {
  std::lock_guard lk(impl_->mu);
  impl_->delayCount = n;
  impl_->delay = delay;
}

// Like the delay, this replaces what was left of an earlier count, and 0 switches it off.
void FakeApiServer::failNext(int n, int status) {
  std::lock_guard lk(impl_->mu);
  impl_->failCount = n;
  impl_->failStatus = status;
}

void FakeApiServer::refuseEvictions(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->evictRefused = on;
}

int FakeApiServer::bookmarksSent() const {
  return impl_->bookmarks.load();
}

// Counts watches and log streams whose handlers have not finished yet; exec and port-forward
// sessions are not included.
int FakeApiServer::openStreams() const {
  std::lock_guard lk(impl_->mu);
  return static_cast<int>(impl_->streams.size());
}

}  // namespace tw::fakeapi
