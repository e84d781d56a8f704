/*
 * Talks to a Kubernetes API server: object reads and writes, lists, watches, pod logs, access
 * reviews, discovery and raw GETs. The methods check their arguments, build a path and query, and
 * pass the request to the shared Core, which waits for the rate limiter, adds credentials, picks
 * an HTTP client and sends. Statuses outside 2xx become errors, except in rawGetAnswer, which
 * hands them back. Watches and logs run on a task of their own; their callers wait at a gate until
 * data, an early end, a cancellation or a short grace time settles whether the stream is open.
 */
#include "platform/kube/rest.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include <simdjson.h>

#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "platform/base/log.h"
#include "platform/base/task.h"
#include "platform/http/http.h"
#include "platform/kube/internal/exec_credential.h"
#include "platform/kube/internal/jsontext.h"
#include "platform/kube/internal/list_reader.h"
#include "platform/kube/internal/mapped_buffer.h"
#include "platform/kube/internal/rate_limit.h"

namespace tw::kube {

namespace {

using Clock = std::chrono::steady_clock;

// How long a stream may stay silent before it counts as open: API servers send no
// bytes on a quiet watch, and the HTTP layer reports none before the body.
constexpr auto kOpenGrace = std::chrono::milliseconds(300);
// Bounds how stale a token from a file can get: a rotated token is picked up by the first request
// after a minute, without a file read per request.
constexpr auto kTokenFileReread = std::chrono::seconds(60);

// Reads an optional string from a server's answer. A missing key, a null, a value of another type
// and a non-object all give def, so callers need no checks of their own.
std::string jstr(const Json& o, const char* k, std::string def = "") {
  if (!o.is_object()) return def;
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : def;
}

// Only a JSON true counts: a missing field, a null or the string "true" reads as false, so an
// access review never turns into "allowed" by a loose conversion.
bool jbool(const Json& o, const char* k) {
  if (!o.is_object()) return false;
  auto it = o.find(k);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// Token files usually end with a newline, which an HTTP header value cannot carry.
std::string trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  return std::string(s);
}

// An empty group is legal and means the core API, so it skips the check; version and resource are
// checked in every case.
Status validGVR(const GVR& gvr) {
  if (!gvr.group.empty()) TW_TRY(validateSegment("group", gvr.group));
  TW_TRY(validateSegment("version", gvr.version));
  TW_TRY(validateSegment("resource", gvr.resource));
  return Ok();
}

// /api/v1[/namespaces/NS]/RESOURCE[/NAME[/SUB]]
Result<std::string> resourcePath(const GVR& gvr, std::string_view ns, std::string_view name,
                                 std::string_view sub, bool needName) {
  // Each part is validated before it joins the path. For example apps/v1 deployments, namespace
  // "web", name "api", sub "scale" give /apis/apps/v1/namespaces/web/deployments/api/scale; the
  // core group takes /api/v1 instead of /apis/GROUP/VERSION.
  TW_TRY(validGVR(gvr));
  std::string p = gvr.group.empty() ? "/api/" + gvr.version
                                    : "/apis/" + gvr.group + "/" + gvr.version;
  if (!ns.empty()) {
    TW_TRY(validateSegment("namespace", ns));
    p += "/namespaces/" + http::escapePathSegment(ns);
  }
  p += "/" + gvr.resource;
  // With needName an empty name goes through validateSegment as well, instead of silently turning
  // a request for one object into one for the whole collection. This matters most for DELETE.
  if (needName || !name.empty()) {
    TW_TRY(validateSegment("name", name));
    p += "/" + http::escapePathSegment(name);
  }
  if (!sub.empty()) {
    if (name.empty()) return Err("a subresource needs a name");
    TW_TRY(validateSegment("subresource", sub));
    p += "/" + std::string(sub);
  }
  return p;
}

// Picks the name under which the server records field ownership: the one in the options, then the
// context's, then a fixed default. Changing the default would make applied fields belong to a
// different manager.
std::string fieldManagerOf(const CallContext& ctx, const std::string& given) {
  if (!given.empty()) return given;
  std::string m = ctx.fieldManager();
  return m.empty() ? "tarnwick" : m;
}

// Unset options are left out rather than sent empty, so the server's defaults apply.
// gracePeriodSeconds is optional and not tested for zero: 0 is a real value (delete at once) and
// differs from an unset one.
Json deleteOptionsJson(const DeleteOptions& o) {
  Json j = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
  if (!o.propagationPolicy.empty()) j["propagationPolicy"] = o.propagationPolicy;
  if (o.gracePeriodSeconds) j["gracePeriodSeconds"] = *o.gracePeriodSeconds;
  if (o.dryRun) j["dryRun"] = Json::array({"All"});
  if (!o.preconditionUID.empty()) j["preconditions"]["uid"] = o.preconditionUID;
  if (!o.preconditionResourceVersion.empty())
    j["preconditions"]["resourceVersion"] = o.preconditionResourceVersion;
  return j;
}

// A request in a namespace must carry an object of that namespace. One without a
// namespace (a cluster-scoped resource) sends the object as it is: the server drops
// the namespace of a cluster-scoped object.
Status namespaceMatches(const Json& object, std::string_view ns) {
  if (ns.empty()) return Ok();
  auto m = object.find("metadata");
  if (m == object.end() || !m->is_object()) return Ok();
  auto n = m->find("namespace");
  // An object that names no namespace passes; only a different, non-empty one is refused, before
  // anything is sent.
  if (n != m->end() && n->is_string() && !n->get<std::string>().empty() && *n != ns)
    return Err("the namespace of the provided object does not match the namespace sent on the request");
  return Ok();
}

// Checked on our side so that a misspelt policy fails before a delete or an eviction is sent. Case
// matters: "foreground" is refused. Empty leaves the choice to the server.
Status validPropagation(const DeleteOptions& o) {
  const auto& p = o.propagationPolicy;
  if (p.empty() || p == "Foreground" || p == "Background" || p == "Orphan") return Ok();
  return Err("invalid propagation policy " + quote(p));
}

// In a storm of events a watch reads its socket every few milliseconds rather than
// at each event: what came meanwhile is then read at once, one wake-up for many
// events. Its readers gather events for longer anyway (the page for 60 ms). A chunk
// that was already there (a backlog being read) never pauses, and after a pause the
// next 2 ms read freely, so pauses cannot make the reader fall behind.
class Gather {
 public:
  using Clock = std::chrono::steady_clock;
  // The longest delay Gather adds to an event. It also sets the upper bound of a live gap: chunks
  // 20 ms or more apart are too sparse for gathering to pay.
  static constexpr std::chrono::milliseconds kPause{10};
  static constexpr std::chrono::milliseconds kFree{2};

  // Called at the start of each chunk, then after it was handled; false: cancelled.
  void arrived() { arrived_ = Clock::now(); }
  // Waited is the time between the end of the previous chunk's handling and this arrival. Up to 50
  // µs means the data was already there. Example: handled at 0, next chunk at 5 ms, so pause until
  // 15 ms; a chunk at 16 ms is live, but only 1 ms after the pause, so it is read at once; one at
  // 18 ms pauses again.
  bool after(const CallContext& ctx) {
    auto waited = arrived_ - handled_;
    bool live = waited > std::chrono::microseconds(50) && waited < 2 * kPause;
    bool pause = live && arrived_ - paused_ >= kFree;
    if (pause) {
      // waitFor reports true when the context was cancelled during the pause; the feed then
      // returns false and reading stops.
      if (ctx.waitFor(kPause)) return false;
      paused_ = Clock::now();
    }
    // Taken after the pause, so the pause itself does not count as waiting, and data that piled up
    // meanwhile is seen as a backlog.
    handled_ = Clock::now();
    return true;
  }

 private:
  // All three start at the clock's epoch, so the first chunk of a stream normally shows a huge gap
  // and is delivered without a pause.
  Clock::time_point arrived_{}, handled_{}, paused_{};
};

// Splits newline-delimited JSON as it arrives.
class LineSplitter {
 public:
  // Calls onLine for each complete line and keeps the unfinished tail for the next call. Feeding
  // {"a":1}\n{"b" and then :2}\n yields {"a":1} at once and {"b":2} on the second call. False
  // means stop: either onLine asked for it or the tail grew too long.
  template <typename Fn>
  bool feed(std::string_view data, Fn&& onLine) {
    size_t start = 0;
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i] != '\n') continue;
      std::string_view piece = data.substr(start, i - start);
      start = i + 1;
      bool ok;
      // Only a line begun in an earlier chunk is joined in pending_. A line lying wholly within
      // data is passed as a view without a copy, so onLine must not keep the view after it
      // returns.
      if (!pending_.empty()) {
        pending_.append(piece);
        ok = emit(pending_, onLine);
        pending_.clear();
      } else {
        ok = emit(piece, onLine);
      }
      if (!ok) return false;
    }
    pending_.append(data.substr(start));
    // 256 MiB. Without a bound, a body that never sends a newline would grow this buffer until
    // memory ran out.
    if (pending_.size() > (256u << 20)) return false;  // no line is this long
    return true;
  }
  template <typename Fn>
  bool flush(Fn&& onLine) {
    if (pending_.empty()) return true;
    // Moved out first, so the splitter is already empty when onLine runs.
    std::string rest = std::move(pending_);
    pending_.clear();
    return emit(rest, onLine);
  }

 private:
  template <typename Fn>
  static bool emit(std::string_view line, Fn&& onLine) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // Blank lines are skipped, not handed to the parser, where they would count as broken events.
    if (line.empty()) return true;
    return onLine(line);
  }
  std::string pending_;
};

// Lets the caller of startStream learn of an early failure. The first decision wins: the stream's
// task decides on its first data or at its end, the waiter decides by running out of time.
struct OpenGate {
  std::mutex mu;
  std::condition_variable cv;
  bool decided = false;
  Status status;
  void decide(Status s) {
    std::lock_guard lk(mu);
    if (decided) return;
    decided = true;
    status = std::move(s);
    cv.notify_all();
  }
  Status wait(const CallContext& ctx) {
    // Registered before the lock is taken: on a cancelled context the callback runs at
    // once and takes the lock itself.
    auto reg = ctx.onCancel([this] {
      // Taking the lock before notifying closes the gap between the waiter's check of its
      // condition and its going to sleep; a cancellation in that gap would otherwise go unnoticed
      // until the grace time ends.
      std::lock_guard g(mu);
      cv.notify_all();
    });
    // Declared after reg, so it is released first on return: a callback still running can then
    // take the lock while reg is being removed.
    std::unique_lock lk(mu);
    auto until = Clock::now() + kOpenGrace;
    cv.wait_until(lk, until, [&] { return decided || ctx.cancelled(); });
    if (!decided && ctx.cancelled()) return ctx.err();
    // After the grace time the stream counts as open, and a later decide() changes nothing. A 403
    // after 100 ms is thus returned by watch() itself, while one after 500 ms arrives as the end
    // of a stream already handed out.
    decided = true;
    return status;
  }
};

}  // namespace

// Guards paths given by callers of the raw GETs, which are sent without resourcePath's checks. The
// path must stay on the configured server and must be free of anything that could split the
// request line or smuggle in a query; parameters are passed separately.
Status validateRawPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return Err("the path must start with /");
  if (path.size() > 1 && path[1] == '/') return Err("the path must not name a host");
  if (path.find("://") != std::string_view::npos) return Err("the path must not name a host");
  for (unsigned char c : path) {
    if (c < 0x21 || c == 0x7f) return Err("the path must not contain control characters or blanks");
    if (c == '\\') return Err("the path must not contain backslashes");
    if (c == '?' || c == '#') return Err("the path must not contain a query or fragment");
  }
  // Walks from slash to slash with i on the slash before the segment. For "/api/../x" the segments
  // are "api" (i = 0, j = 4) and ".." (i = 4, j = 7), which is refused. Names that merely contain
  // dots, such as "a..b", pass.
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i + 1);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i + 1, j - i - 1);
    if (seg == "." || seg == "..") return Err("the path must not contain . or .. segments");
    i = j;
  }
  return Ok();
}

// ---- the client's shared state (outlives the RestClient while streams run) ----------

struct Core {
  RestConfig cfg;
  http::Url url;
  // Kept as the template for clients built later with an exec plugin's certificate, so they share
  // the CA, proxy and timeouts of the configured client.
  http::ClientConfig httpCfg;
  std::shared_ptr<http::Client> http;  // the configured client certificate (if any)
  internal::RateLimiter limiter;
  internal::ExecCredentials exec;

  std::mutex mu;  // guards what follows
  std::string fileToken;
  Clock::time_point fileTokenAt{};
  bool fileTokenRead = false;
  // A client per exec-provided certificate (keyed by its digest).
  std::string execCertKey;
  std::shared_ptr<http::Client> execHttp;

  // Leaves url, httpCfg and http unset; RestClient::create fills them before anyone can get hold
  // of the client.
  Core(const RestConfig& c) : cfg(c), limiter(c.qps, c.burst), exec(c.exec) {}

  // Returns the token for the next request, or an empty string when none is configured. The lock
  // is held during the file read, so concurrent requests wait for one read instead of each doing
  // their own.
  std::string token() {
    if (cfg.tokenFile.empty()) return cfg.bearerToken;
    std::lock_guard lk(mu);
    auto now = Clock::now();
    if (!fileTokenRead || now - fileTokenAt >= kTokenFileReread) {
      auto t = readFileLimited(cfg.tokenFile, 1 << 20);
      // Set even if the read failed: once a token has been read, a file that is gone for a while
      // is tried again only after the interval, and the old token stays in use.
      fileTokenAt = now;
      if (t) {
        fileToken = trimSpace(*t);
        fileTokenRead = true;
      } else if (!fileTokenRead) {
        // Reached only before the first successful read. fileTokenRead stays false, so every
        // request tries the file again until it can be read.
        fileToken = cfg.bearerToken;  // keep the last good value otherwise
      }
    }
    return fileToken.empty() ? cfg.bearerToken : fileToken;
  }

  // Adds credentials; picks the HTTP client (an exec plugin may give a certificate).
  Result<std::shared_ptr<http::Client>> authorize(const CallContext& ctx, http::Request& req) {
    // The order decides which credential wins: a token, then user name and password, then the exec
    // plugin. The plugin is not run when one of the others is configured.
    std::string tok = token();
    if (!tok.empty()) {
      http::setHeader(req.headers, "Authorization", "Bearer " + tok);
    } else if (!cfg.username.empty() || !cfg.password.empty()) {
      http::setHeader(req.headers, "Authorization",
                      "Basic " + base64Encode(cfg.username + ":" + cfg.password));
    } else if (cfg.exec) {
      TW_ASSIGN(auto cred, exec.get(ctx));
      if (!cred.token.empty()) http::setHeader(req.headers, "Authorization", "Bearer " + cred.token);
      if (!cred.certPem.empty()) {
        // The digest covers certificate and key together, so a renewal of either gives a new
        // client, while an unchanged pair reuses the client and its connections.
        std::string key = sha256Hex(cred.certPem + "\n" + cred.keyPem);
        std::lock_guard lk(mu);
        if (key != execCertKey || !execHttp) {
          // A client's certificate is fixed when it is created, hence a new client for a new pair.
          // Requests still running hold their own shared_ptr to the old one.
          http::ClientConfig hc = httpCfg;
          hc.tls.certPem = cred.certPem;
          hc.tls.keyPem = cred.keyPem;
          auto c = http::Client::create(hc);
          if (!c) return wrap("could not use the exec plugin's client certificate", c.error());
          execHttp = *c;
          execCertKey = key;
        }
        return execHttp;
      }
    }
    const auto& im = cfg.impersonate;
    if (!im.user.empty()) http::setHeader(req.headers, "Impersonate-User", im.user);
    if (!im.uid.empty()) http::setHeader(req.headers, "Impersonate-Uid", im.uid);
    // Appended rather than set, because this header is repeated once per group and setHeader would
    // keep a single value.
    for (const auto& g : im.groups) req.headers.emplace_back("Impersonate-Group", g);
    for (const auto& [k, vals] : im.extra)
      for (const auto& v : vals)
        req.headers.emplace_back("Impersonate-Extra-" + http::escapeQuery(k), v);
    return http;
  }

  // Builds the parts common to all requests. Credentials are not added here; authorize does that
  // just before sending, so a request built early does not carry an old token.
  http::Request request(std::string method, std::string path, http::Query query = {}) {
    http::Request r;
    r.method = std::move(method);
    r.url = url;
    r.path = std::move(path);
    r.query = std::move(query);
    r.headers.emplace_back("Accept", "application/json, */*");
    return r;
  }

  // Sends once or, after a 401 with an exec plugin, twice. onData set: streamed 2xx body.
  Result<http::Response> execute(const CallContext& ctx, const http::Request& base,
                                 const std::function<bool(std::string_view)>* onData) {
    for (int attempt = 0;; ++attempt) {
      // Each attempt takes its own turn at the limiter, so a retry counts against the rate too.
      // Credentials are fetched after the wait, which may be long enough for them to change.
      TW_TRY(limiter.wait(ctx));
      // Each attempt starts from a fresh copy: authorize appends headers, and working on the same
      // request would send them twice after a retry.
      http::Request req = base;
      TW_ASSIGN(auto client, authorize(ctx, req));
      Result<http::Response> r = onData ? client->stream(ctx, req, *onData) : client->send(ctx, req);
      if (!r) return r.error();
      // The retry helps only if the plugin supplied the credentials, so the other kinds must be
      // unset. The rejected ones are dropped first, which makes the next authorize ask for new
      // ones. A second 401 is returned as an ordinary response, so this cannot loop.
      if (r->status == 401 && cfg.exec && attempt == 0 && cfg.bearerToken.empty() &&
          cfg.tokenFile.empty() && cfg.username.empty()) {
        exec.invalidate();
        continue;
      }
      return r;
    }
  }

  // For callers that want the body of a success only. Any other status becomes an error built from
  // the server's body, where Kubernetes puts its reason and message.
  Result<std::string> call(const CallContext& ctx, const http::Request& req) {
    TW_ASSIGN(auto resp, execute(ctx, req, nullptr));
    if (resp.status < 200 || resp.status >= 300) return statusErrorFromBody(resp.status, resp.body);
    return std::move(resp.body);
  }

  Result<KubeObject> callObject(const CallContext& ctx, const http::Request& req) {
    TW_ASSIGN(auto body, call(ctx, req));
    return KubeObject::parse(body);
  }
};

struct RestClient::Impl {
  std::shared_ptr<Core> core;
};

RestClient::RestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RestClient::~RestClient() = default;

const RestConfig& RestClient::config() const { return impl_->core->cfg; }

Result<std::shared_ptr<RestClient>> RestClient::create(const RestConfig& cfg) {
  auto core = std::make_shared<Core>(cfg);
  auto url = http::Url::parse(cfg.host);
  if (!url) return wrap("invalid server address " + quote(cfg.host), url.error());
  core->url = *url;
  // Written to the Core's own copy, so config() shows the user agent really sent and the caller's
  // cfg stays as it was.
  if (core->cfg.userAgent.empty()) core->cfg.userAgent = "tarnwick/" + defaultUserAgent();
  http::ClientConfig hc;
  hc.tls.caPem = cfg.caPem;
  hc.tls.insecureSkipVerify = cfg.insecure;
  hc.tls.serverName = cfg.serverName;
  hc.tls.certPem = cfg.certPem;
  hc.tls.keyPem = cfg.keyPem;
  hc.proxyUrl = cfg.proxyUrl;
  hc.connectTimeout = cfg.connectTimeout;
  hc.tlsHandshakeTimeout = cfg.tlsHandshakeTimeout;
  hc.userAgent = core->cfg.userAgent;
  core->httpCfg = hc;
  // Fails here, at creation, if the configuration cannot give a usable HTTP client, and not at the
  // first request.
  TW_ASSIGN(core->http, http::Client::create(hc));
  auto impl = std::make_unique<Impl>();
  impl->core = std::move(core);
  return std::shared_ptr<RestClient>(new RestClient(std::move(impl)));
}

Result<KubeObject> RestClient::get(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                                   std::string_view name, const GetOptions& opts) {
  // The last argument makes the name mandatory; without it an empty name would fetch the
  // collection.
  TW_ASSIGN(auto path, resourcePath(gvr, ns, name, opts.subresource, true));
  http::Query q;
  if (!opts.resourceVersion.empty()) q.emplace_back("resourceVersion", opts.resourceVersion);
  return impl_->core->callObject(ctx, impl_->core->request("GET", path, q));
}

Result<ObjectList> RestClient::list(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                                    const ListOptions& opts) {
  TW_ASSIGN(auto path, resourcePath(gvr, ns, "", "", false));
  http::Query q;
  if (!opts.labelSelector.empty()) q.emplace_back("labelSelector", opts.labelSelector);
  if (!opts.fieldSelector.empty()) q.emplace_back("fieldSelector", opts.fieldSelector);
  if (!opts.resourceVersion.empty()) q.emplace_back("resourceVersion", opts.resourceVersion);
  // Zero or less means no limit: the server then answers with the whole list and continueToken is
  // not needed.
  if (opts.limit > 0) q.emplace_back("limit", std::to_string(opts.limit));
  if (!opts.continueToken.empty()) q.emplace_back("continue", opts.continueToken);
  auto& core = *impl_->core;
  auto req = core.request("GET", path, q);
  // The body goes into a mapping of our own that neither moves nor copies as it grows
  // and has simdjson's padding behind it; the reader finds and writes items meanwhile.
  internal::MappedBuffer body;
  // Parses while the download goes on. advance() is given everything received so far, not just the
  // new piece, and finish() completes the list from the same bytes, so body must stay alive and
  // unchanged until then.
  internal::ListReader reader(std::nullopt, opts.onItems);
  bool full = false;
  std::function<bool(std::string_view)> onData = [&](std::string_view d) {
    if (!body.append(d)) {
      // Remembers why reading stopped, so that running out of memory can be told apart from an
      // answer that simply ended.
      full = true;
      return false;
    }
    reader.advance(body.data(), body.size());
    return true;
  };
  TW_ASSIGN(auto resp, core.execute(ctx, req, &onData));
  if (full) return Err("out of memory reading the list");
  // onData sees only the body of a 2xx answer; an error body is collected in resp.body, which is
  // why it can be read here.
  if (resp.status < 200 || resp.status >= 300) return statusErrorFromBody(resp.status, resp.body);
  if (body.size() == 0) return Err("invalid list: empty response");
  return reader.finish(body.data(), body.size(), body.capacity());
}

namespace {

// Runs a streamed GET on a task of its own; `onLine`/`onBytes` feed the sink. Returns
// once the stream counts as open.
template <typename T, typename Feed>
Result<std::unique_ptr<Stream<T>>> startStream(std::shared_ptr<Core> core, const CallContext& ctx,
                                               http::Request req, Feed feed, const char* task,
                                               std::function<bool(T&)> direct = nullptr) {
  // A context of its own lets the reader stop this stream without cancelling ctx, while a
  // cancelled ctx still ends the stream.
  CallContext child = ctx.withCancel();
  auto [stream, sink] = makeStream<T>(256, [child] { child.cancel(); }, std::move(direct));
  auto gate = std::make_shared<OpenGate>();
  // The task holds copies or shared pointers of all it uses, because it runs on after startStream
  // has returned and its locals are gone.
  spawn(task, [core, child, req = std::move(req), sink = sink, gate, feed]() mutable {
    bool opened = false;
    std::function<bool(std::string_view)> onData = [&](std::string_view d) {
      if (!opened) {
        opened = true;
        // The first data proves that the server accepted the request, as only a 2xx body is
        // streamed. This releases the caller before the grace time is over.
        gate->decide(Ok());
      }
      return feed(child, sink, d, false);
    };
    auto r = core->execute(child, req, &onData);
    Status end = Ok();
    if (!r) {
      end = r.error();
    } else if (r->status < 200 || r->status >= 300) {
      end = statusErrorFromBody(r->status, r->body);
    } else {
      // An empty chunk with the end flag lets the feed deliver what it still holds, such as a last
      // line without a newline. It is skipped after errors, where a partial line means nothing.
      feed(child, sink, std::string_view(), true);
    }
    // A stop asked for by the reader makes the HTTP call fail, but for the reader that is a normal
    // end and not an error.
    if (child.cancelled()) end = Ok();  // stopped by the reader
    // Comes before finish so that a caller still waiting gets an early failure as the result of
    // its call. An empty 2xx answer decides Ok: the stream opens and ends at once.
    if (!opened) gate->decide(end);
    sink.finish(end);
  });
  Status st = gate->wait(ctx);
  if (!st) {
    // The stream is not handed out on failure, so the task behind it is told to stop.
    stream->stop();
    return st.error();
  }
  return std::move(stream);
}

}  // namespace

Result<std::unique_ptr<WatchStream>> RestClient::watch(const CallContext& ctx, const GVR& gvr,
                                                       std::string_view ns,
                                                       const WatchOptions& opts) {
  // A watch addresses the collection, so there is no name; one object is watched through a field
  // selector.
  TW_ASSIGN(auto path, resourcePath(gvr, ns, "", "", false));
  http::Query q{{"watch", "true"}};
  if (!opts.labelSelector.empty()) q.emplace_back("labelSelector", opts.labelSelector);
  if (!opts.fieldSelector.empty()) q.emplace_back("fieldSelector", opts.fieldSelector);
  if (!opts.resourceVersion.empty()) q.emplace_back("resourceVersion", opts.resourceVersion);
  if (opts.allowBookmarks) q.emplace_back("allowWatchBookmarks", "true");
  if (opts.timeoutSeconds > 0) q.emplace_back("timeoutSeconds", std::to_string(opts.timeoutSeconds));
  auto req = impl_->core->request("GET", path, q);
  // Shared pointers, because startStream copies the feed: all copies must work on the same
  // half-read line and the same timing.
  auto splitter = std::make_shared<LineSplitter>();
  auto gather = std::make_shared<Gather>();
  auto feed = [splitter, gather](const CallContext& c, const StreamSink<WatchEvent>& sink,
                                 std::string_view data, bool end) {
    auto onLine = [&](std::string_view line) {
      auto ev = parseWatchLine(line);
      if (!ev) {
        // Reports the parse error first; returning false then stops the reading, so no event after
        // a broken line is delivered.
        sink.finish(wrap("could not read the watch stream", ev.error()));
        return false;
      }
      if (!*ev) return true;  // a type we do not know: passed over
      return sink.send(c, std::move(**ev));
    };
    if (end) return splitter->flush(onLine);
    // Marked before the lines are handled, so the time spent parsing and delivering does not look
    // like waiting for the server.
    gather->arrived();
    if (!splitter->feed(data, onLine)) return false;
    return gather->after(c);
  };
  return startStream<WatchEvent>(impl_->core, ctx, std::move(req), feed, "kube-watch", opts.onEvent);
}

Result<std::unique_ptr<ByteStream>> RestClient::logs(const CallContext& ctx, std::string_view ns,
                                                     std::string_view pod,
                                                     const LogOptions& opts) {
  TW_ASSIGN(auto path, resourcePath({"", "v1", "pods"}, ns, pod, "log", true));
  // resourcePath accepts an empty namespace, since cluster-scoped resources have none; a pod
  // always lives in one.
  if (ns.empty()) return Err("a pod's log needs its namespace");
  http::Query q;
  if (!opts.container.empty()) q.emplace_back("container", opts.container);
  if (opts.follow) q.emplace_back("follow", "true");
  if (opts.previous) q.emplace_back("previous", "true");
  if (opts.timestamps) q.emplace_back("timestamps", "true");
  // Optional numbers are tested for presence, not for zero: tailLines 0 is a valid request for no
  // old lines, while leaving it out asks for the whole log.
  if (opts.tailLines) q.emplace_back("tailLines", std::to_string(*opts.tailLines));
  if (opts.sinceSeconds) q.emplace_back("sinceSeconds", std::to_string(*opts.sinceSeconds));
  if (!opts.sinceTime.empty()) q.emplace_back("sinceTime", opts.sinceTime);
  if (opts.limitBytes) q.emplace_back("limitBytes", std::to_string(*opts.limitBytes));
  auto req = impl_->core->request("GET", path, q);
  auto feed = [](const CallContext& c, const StreamSink<std::string>& sink, std::string_view data,
                 bool end) {
    // Log bytes are passed on as they arrive, not split into lines, so a chunk may end in the
    // middle of a line or of a UTF-8 character. Nothing is held back, so the end needs no flush.
    if (end || data.empty()) return true;
    return sink.send(c, std::string(data));
  };
  return startStream<std::string>(impl_->core, ctx, std::move(req), feed, "kube-logs", opts.onData);
}

Result<RestClient::Upgrade> RestClient::upgradeRequest(const CallContext& ctx, std::string method,
                                                       std::string_view ns, std::string_view pod,
                                                       std::string_view subresource, http::Query query) {
  if (ns.empty()) return Err("a pod's " + std::string(subresource) + " needs its namespace");
  TW_ASSIGN(auto path, resourcePath({"", "v1", "pods"}, ns, pod, subresource, true));
  auto& core = *impl_->core;
  // This request does not pass through execute: the caller sends it with the returned client. The
  // limiter and the credentials are therefore applied here, and there is no retry after a 401.
  TW_TRY(core.limiter.wait(ctx));
  Upgrade u;
  u.request = core.request(std::move(method), path, std::move(query));
  TW_ASSIGN(u.client, core.authorize(ctx, u.request));
  return u;
}

Result<KubeObject> RestClient::create(const CallContext& ctx, const GVR& gvr,
                                      std::string_view ns, const Json& object,
                                      const WriteOptions& opts) {
  if (!object.is_object()) return Err("the object must be a JSON object");
  TW_TRY(namespaceMatches(object, ns));
  std::string name;
  // A plain create posts to the collection and the name stays in the body. Only a subresource,
  // such as a pod's binding, needs the name in the path, so it is taken from the object's
  // metadata.
  if (!opts.subresource.empty()) {
    auto n = object.find("metadata");
    if (n != object.end() && n->is_object() && n->contains("name") && (*n)["name"].is_string())
      name = (*n)["name"].get<std::string>();
  }
  TW_ASSIGN(auto path, resourcePath(gvr, ns, name, opts.subresource, !opts.subresource.empty()));
  http::Query q;
  // Sent only if someone chose a manager; otherwise the server derives one from the user agent.
  if (!opts.fieldManager.empty() || !ctx.fieldManager().empty())
    q.emplace_back("fieldManager", fieldManagerOf(ctx, opts.fieldManager));
  if (opts.dryRun) q.emplace_back("dryRun", "All");
  auto req = impl_->core->request("POST", path, q);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = dump(object);
  return impl_->core->callObject(ctx, req);
}

Result<KubeObject> RestClient::update(const CallContext& ctx, const GVR& gvr,
                                      std::string_view ns, const Json& object,
                                      const WriteOptions& opts) {
  if (!object.is_object()) return Err("the object must be a JSON object");
  std::string name;
  // The path takes its name from the object itself, so the two cannot disagree. The object is sent
  // whole: a resourceVersion in it lets the server refuse the update with a conflict if someone
  // else wrote in between.
  if (auto m = object.find("metadata"); m != object.end() && m->is_object()) {
    if (auto n = m->find("name"); n != m->end() && n->is_string()) name = n->get<std::string>();
  }
  TW_TRY(namespaceMatches(object, ns));
  if (name.empty()) return Err("the object has no metadata.name");
  TW_ASSIGN(auto path, resourcePath(gvr, ns, name, opts.subresource, true));
  http::Query q;
  if (!opts.fieldManager.empty() || !ctx.fieldManager().empty())
    q.emplace_back("fieldManager", fieldManagerOf(ctx, opts.fieldManager));
  if (opts.dryRun) q.emplace_back("dryRun", "All");
  auto req = impl_->core->request("PUT", path, q);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = dump(object);
  return impl_->core->callObject(ctx, req);
}

Result<KubeObject> RestClient::mergePatch(const CallContext& ctx, const GVR& gvr,
                                          std::string_view ns, std::string_view name,
                                          std::string_view patch, const WriteOptions& opts) {
  TW_ASSIGN(auto path, resourcePath(gvr, ns, name, opts.subresource, true));
  // Parsed only to catch mistakes before sending. The request carries the caller's own text, so
  // numbers and nulls (which delete fields in a merge patch) go out exactly as written.
  auto j = parseJson(patch);
  if (!j) return wrap("invalid merge patch", j.error());
  if (!j->is_object()) return Err("invalid merge patch: not a JSON object");
  http::Query q;
  if (!opts.fieldManager.empty() || !ctx.fieldManager().empty())
    q.emplace_back("fieldManager", fieldManagerOf(ctx, opts.fieldManager));
  if (opts.dryRun) q.emplace_back("dryRun", "All");
  auto req = impl_->core->request("PATCH", path, q);
  req.headers.emplace_back("Content-Type", "application/merge-patch+json");
  req.body = std::string(patch);
  return impl_->core->callObject(ctx, req);
}

Result<KubeObject> RestClient::apply(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                                     std::string_view name, std::string_view object,
                                     const ApplyOptions& opts) {
  TW_ASSIGN(auto path, resourcePath(gvr, ns, name, opts.subresource, true));
  // Unlike in the other writes the manager is sent in every case, because the server refuses an
  // apply without one.
  http::Query q{{"fieldManager", fieldManagerOf(ctx, opts.fieldManager)}};
  if (opts.force) q.emplace_back("force", "true");
  if (opts.dryRun) q.emplace_back("dryRun", "All");
  auto req = impl_->core->request("PATCH", path, q);
  // JSON is valid YAML, so object may be either. It is not parsed here; errors in it come back
  // from the server.
  req.headers.emplace_back("Content-Type", "application/apply-patch+yaml");
  req.body = std::string(object);
  return impl_->core->callObject(ctx, req);
}

Status RestClient::remove(const CallContext& ctx, const GVR& gvr, std::string_view ns,
                          std::string_view name, const DeleteOptions& opts) {
  TW_TRY(validPropagation(opts));
  TW_ASSIGN(auto path, resourcePath(gvr, ns, name, "", true));
  auto req = impl_->core->request("DELETE", path);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = dump(deleteOptionsJson(opts));
  // The answer's body is dropped. Ok means the server accepted the deletion: with finalizers or a
  // grace period the object can still exist for some time.
  TW_TRY(impl_->core->call(ctx, req));
  return Ok();
}

Status RestClient::evict(const CallContext& ctx, std::string_view ns, std::string_view pod,
                         const DeleteOptions& opts) {
  TW_TRY(validPropagation(opts));
  if (ns.empty()) return Err("an eviction needs the pod's namespace");
  // Eviction goes through a subresource of the pod, so the server can weigh disruption budgets. A
  // refusal on their account comes back as an error from call(), and the pod keeps running.
  TW_ASSIGN(auto path, resourcePath({"", "v1", "pods"}, ns, pod, "eviction", true));
  Json body = {{"apiVersion", "policy/v1"},
               {"kind", "Eviction"},
               {"metadata", {{"name", std::string(pod)}, {"namespace", std::string(ns)}}}};
  Json d = deleteOptionsJson(opts);
  // Without these two fields d holds just what the caller set. With no options it is empty and
  // deleteOptions is left out; a grace period of 30 gives {"gracePeriodSeconds": 30}.
  d.erase("kind");
  d.erase("apiVersion");
  if (!d.empty()) body["deleteOptions"] = d;
  auto req = impl_->core->request("POST", path);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = dump(body);
  TW_TRY(impl_->core->call(ctx, req));
  return Ok();
}

Result<AccessReviewResult> RestClient::selfSubjectAccessReview(const CallContext& ctx,
                                                               const ResourceAttributes& a) {
  Json attrs = Json::object();
  // Empty attributes are left out. In an access review an absent name or namespace widens the
  // question, to all names or all namespaces.
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) attrs[k] = v;
  };
  put("namespace", a.namespace_);
  put("verb", a.verb);
  put("group", a.group);
  put("version", a.version);
  put("resource", a.resource);
  put("subresource", a.subresource);
  put("name", a.name);
  Json body = {{"apiVersion", "authorization.k8s.io/v1"},
               {"kind", "SelfSubjectAccessReview"},
               {"spec", {{"resourceAttributes", attrs}}}};
  auto req = impl_->core->request("POST", "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews");
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = dump(body);
  TW_ASSIGN(auto text, impl_->core->call(ctx, req));
  TW_ASSIGN(auto j, parseJson(text));
  AccessReviewResult r;
  // An answer without a status leaves r at its defaults. evaluationError can be set along with a
  // decision, so it is passed on and not turned into a failure.
  if (auto st = j.find("status"); st != j.end() && st->is_object()) {
    r.allowed = jbool(*st, "allowed");
    r.denied = jbool(*st, "denied");
    r.reason = jstr(*st, "reason");
    r.evaluationError = jstr(*st, "evaluationError");
  }
  return r;
}

Result<VersionInfo> RestClient::serverVersion(const CallContext& ctx) {
  TW_ASSIGN(auto text, impl_->core->call(ctx, impl_->core->request("GET", "/version")));
  auto j = parseJson(text);
  if (!j) return wrap("could not read the server version", j.error());
  if (!j->is_object()) return Err("could not read the server version: not an object");
  VersionInfo v;
  // Missing fields become empty strings, so a server that reports only some of them still gives a
  // usable result.
  auto s = [&](const char* k) {
    auto it = j->find(k);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  v.major = s("major");
  v.minor = s("minor");
  v.gitVersion = s("gitVersion");
  v.gitCommit = s("gitCommit");
  v.platform = s("platform");
  return v;
}

Result<std::string> RestClient::rawGet(
    const CallContext& ctx, std::string_view path,
    const std::vector<std::pair<std::string, std::string>>& query) {
  TW_ASSIGN(RawAnswer a, rawGetAnswer(ctx, path, query));
  // The only difference from rawGetAnswer: a status outside 2xx becomes an error here, while there
  // the caller gets status and body to judge.
  if (a.status < 200 || a.status >= 300) return statusErrorFromBody(a.status, a.body);
  return std::move(a.body);
}

Result<RawAnswer> RestClient::rawGetAnswer(
    const CallContext& ctx, std::string_view path,
    const std::vector<std::pair<std::string, std::string>>& query) {
  // Checks come before any traffic. The query rule is looser than the path rule: blanks are
  // allowed in keys and values, control characters are not.
  TW_TRY(validateRawPath(path));
  for (const auto& [k, v] : query) {
    for (unsigned char c : k + v)
      if (c < 0x20 || c == 0x7f) return Err("query parameters must not contain control characters");
  }
  // Escape nothing but what a request line cannot carry (the path is checked above).
  http::Query q(query.begin(), query.end());
  TW_ASSIGN(auto resp, impl_->core->execute(ctx, impl_->core->request("GET", std::string(path), q), nullptr));
  return RawAnswer{resp.status, std::move(resp.body)};
}

Result<std::vector<APIGroup>> RestClient::serverGroups(const CallContext& ctx) {
  std::vector<APIGroup> out;
  TW_ASSIGN(auto coreText, impl_->core->call(ctx, impl_->core->request("GET", "/api")));
  auto cj = parseJson(coreText);
  if (!cj) return wrap("could not read /api", cj.error());
  // The core group is served under /api with a plain list of version strings and has no name. It
  // goes first in the result, and its first version counts as preferred.
  APIGroup coreGroup;
  if (auto v = cj->find("versions"); v != cj->end() && v->is_array())
    for (const auto& x : *v)
      if (x.is_string()) coreGroup.versions.push_back(x.get<std::string>());
  if (!coreGroup.versions.empty()) {
    coreGroup.preferredVersion = coreGroup.versions.front();
    out.push_back(coreGroup);
  }
  auto r = impl_->core->call(ctx, impl_->core->request("GET", "/apis"));
  if (!r) {
    // Only a 404 is taken as "no groups". Other failures are returned, since a list with just the
    // core group would look complete.
    if (isNotFound(r.error())) return out;  // servers without groups
    return r.error();
  }
  auto gj = parseJson(*r);
  if (!gj) return wrap("could not read /apis", gj.error());
  if (auto gs = gj->find("groups"); gs != gj->end() && gs->is_array()) {
    for (const auto& g : *gs) {
      if (!g.is_object()) continue;
      APIGroup ag;
      ag.name = jstr(g, "name");
      if (auto vs = g.find("versions"); vs != g.end() && vs->is_array())
        for (const auto& v : *vs)
          if (v.is_object()) ag.versions.push_back(jstr(v, "groupVersion"));
      if (auto pv = g.find("preferredVersion"); pv != g.end() && pv->is_object())
        ag.preferredVersion = jstr(*pv, "groupVersion");
      // A group without a stated preference falls back to its first listed version, so
      // preferredVersion is empty only if the group names no version at all.
      if (ag.preferredVersion.empty() && !ag.versions.empty()) ag.preferredVersion = ag.versions[0];
      out.push_back(std::move(ag));
    }
  }
  return out;
}

Result<APIResourceList> RestClient::serverResources(const CallContext& ctx,
                                                    std::string_view groupVersion) {
  auto [group, version] = splitAPIVersion(groupVersion);
  // Both parts come from the caller and go straight into the path, so they are checked first. "v1"
  // leads to /api/v1, "apps/v1" to /apis/apps/v1.
  if (!group.empty()) TW_TRY(validateSegment("group", group));
  TW_TRY(validateSegment("version", version));
  std::string path = group.empty() ? "/api/" + version : "/apis/" + group + "/" + version;
  TW_ASSIGN(auto text, impl_->core->call(ctx, impl_->core->request("GET", path)));
  auto j = parseJson(text);
  if (!j) return wrap("could not read " + path, j.error());
  APIResourceList list;
  list.groupVersion = jstr(*j, "groupVersion", std::string(groupVersion));
  // Collects the strings of an array; a missing field gives an empty list and other element types
  // are skipped.
  auto strs = [](const Json& o, const char* k) {
    std::vector<std::string> v;
    if (auto it = o.find(k); it != o.end() && it->is_array())
      for (const auto& x : *it)
        if (x.is_string()) v.push_back(x.get<std::string>());
    return v;
  };
  if (auto rs = j->find("resources"); rs != j->end() && rs->is_array()) {
    for (const auto& r : *rs) {
      if (!r.is_object()) continue;
      APIResource a;
      a.name = jstr(r, "name");
      a.singularName = jstr(r, "singularName");
      a.namespaced = jbool(r, "namespaced");
      // Often empty, as the server fills in group and version only where they differ from those of
      // the list. Users of the entry must then fall back to list.groupVersion.
      a.group = jstr(r, "group");
      a.version = jstr(r, "version");
      a.kind = jstr(r, "kind");
      a.verbs = strs(r, "verbs");
      a.shortNames = strs(r, "shortNames");
      a.categories = strs(r, "categories");
      list.resources.push_back(std::move(a));
    }
  }
  return list;
}

}  // namespace tw::kube
