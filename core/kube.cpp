/*
 * Serves the page's generic reads and live watches of cluster objects, turns its structs to and
 * from JSON, and registers the service's methods with the bridge. A read resolves the cluster id
 * to a connection, asks its client and passes object text on, mostly unparsed. A watch alternates
 * between a paged listing and an event stream, joined by the resource version that the listing
 * yields and the stream moves forward. Impact, report and promotion calls go to function objects
 * that must be set before the first call. Connections, access cache and clock are held by
 * reference and must outlive the service.
 */
#include "core/kube.h"
#include "core/kube_internal.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "platform/base/encoding.h"
#include "platform/base/yaml.h"

namespace tw::kube {

// Absent and null keys leave the field as it was, so {"version":"v1","resource":"pods"} read into
// a fresh GVR keeps an empty group, which is how Kubernetes names the core group. A value that is
// not a string throws from get.
void from_json(const Json& j, GVR& g) {
  if (!j.is_object()) throw Json::type_error::create(302, "a resource must be an object", &j);
  auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    out = it->get<std::string>();
  };
  str("group", g.group);
  str("version", g.version);
  str("resource", g.resource);
}

void to_json(OrderedJson& j, const GVR& g) {
  j = OrderedJson{{"group", g.group}, {"version", g.version}, {"resource", g.resource}};
}

}  // namespace tw::kube

namespace tw {

namespace {

using namespace std::chrono_literals;

// Waits between failed listings double from the start value up to the cap: 1, 2, 4, 8, 16, then 30
// seconds, since 32 is over the cap.
constexpr auto kListBackoffStart = 1s;
constexpr auto kListBackoffMax = 30s;
// Waited before a new listing when a watch could not be opened or ended with an error code. A
// stream that merely ran out waits kResumeWait and goes on without listing again.
constexpr auto kWatchFailWait = 2s;
constexpr auto kResumeWait = 1s;
constexpr size_t kRequestBodyCut = 4096;
// Counts object text only, 131072 bytes; the commas and the envelope come on top.
constexpr size_t kSyncPieceBytes = 128 << 10;
constexpr int64_t kListPage = 500;

// Goes through the JSON serializer so that quotes, backslashes and control characters in the text
// are escaped before it is spliced into a hand-built message.
std::string jsonString(std::string_view s) { return dump(Json(std::string(s))); }

// An empty namespace passes, since it stands for a cluster-scoped kind or for all namespaces.
// Anything else must be valid as one path segment.
Status checkNamespace(const std::string& ns) {
  if (ns.empty()) return Ok();
  return kube::validateSegment("namespace", ns);
}

}  // namespace

namespace watchevent {

std::string sync(const std::vector<kube::KubeObject>& items) {
  return sync(items, 0, items.size(), false);
}

// The range is clamped to the list, and an empty range gives {"type":"SYNC"}, with "more" added if
// asked for. Object texts are spliced in unparsed, so each must already be valid JSON.
std::string sync(const std::vector<kube::KubeObject>& items, size_t from, size_t to, bool more) {
  to = std::min(to, items.size());
  std::string_view tail = more ? R"(,"more":true})" : "}";
  if (from >= to) return std::string(R"({"type":"SYNC")") + std::string(tail);
  // 48 bytes cover the fixed text around the items, and the 1 per item its comma, so the string is
  // allocated once even for a large piece.
  size_t n = 48;
  for (size_t i = from; i < to; i++) n += items[i].text().size() + 1;
  std::string out;
  out.reserve(n);
  out += R"({"type":"SYNC","items":[)";
  for (size_t i = from; i < to; i++) {
    if (i > from) out += ',';
    out += items[i].text();
  }
  out += ']';
  out += tail;
  return out;
}

// The type is written without escaping, so callers must pass a plain event name; text from
// elsewhere belongs in error, which escapes it.
std::string object(std::string_view type, const kube::KubeObject& o) {
  std::string out;
  out.reserve(o.text().size() + 40);
  out += R"({"type":")";
  out += type;
  out += R"(","object":)";
  out += o.text();
  out += '}';
  return out;
}

std::string error(std::string_view text) {
  return R"({"type":"ERROR","error":)" + jsonString(text) + "}";
}

}  // namespace watchevent

// The verbs are written even when there are none, as an empty array; of these fields only
// shortNames can be missing from the result.
void to_json(OrderedJson& j, const APIResource& r) {
  j = OrderedJson::object();
  j["group"] = r.group;
  j["version"] = r.version;
  j["resource"] = r.resource;
  j["kind"] = r.kind;
  j["namespaced"] = r.namespaced;
  j["verbs"] = r.verbs;
  if (!r.shortNames.empty()) j["shortNames"] = r.shortNames;
}

void to_json(OrderedJson& j, const ClusterInfo& i) {
  j = OrderedJson{{"version", i.version}, {"server", i.server}};
}

// The offset is the one in force at t, not now, so times on either side of a clock change can
// differ in it. A zone that is at zero offset at that moment also gets "Z".
std::string localRFC3339(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first because division and remainder of a negative offset would give
  // negative parts. An offset of -12600 becomes '-', 12600 / 3600 = 3 and 210 % 60 = 30, so
  // "-03:30".
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}

Kube::Kube(Clusters& clusters, Connections& conns, Clock& clock, AccessCache& access)
    : clusters_(clusters), conns_(conns), clock_(clock), access_(access) {
  // Reconnect drops the cluster's cached access answers (registry lock held).
  auto g = clusters_.lock();
  // The hook holds the access cache by reference, so the cache must live as long as the
  // connections can call it. Building a second service on the same connections replaces the hook.
  conns_.forget = [&access](const Clusters::Locked&, const std::string& id) { access.forget(id); };
}

bool Kube::sleep(const CallContext& ctx, std::chrono::nanoseconds d) { return clock_.sleep(ctx, d); }

// ---- reads -------------------------------------------------------------------------

Result<RawJson> Kube::List(const CallContext& ctx, std::string id, GVR gvr, std::string ns) {
  TW_ASSIGN(ConnPtr c, conns_.conn(id));
  TW_TRY(checkNamespace(ns));
  // The outer optional tells whether the client can give the items as ready text at all. If it is
  // filled, it holds the text or the failure and the method ends here; if it is empty, the objects
  // are listed and joined below.
  if (auto text = c->dyn->listItemsText(ctx, gvr, ns)) {
    if (!*text) return Err(friendlyError(text->error()));
    return RawJson{std::move(**text)};
  }
  auto list = c->dyn->list(ctx, gvr, ns, {});
  if (!list) return Err(friendlyError(list.error()));
  size_t n = 2;
  for (const auto& o : list->items) n += o.text().size() + 1;
  std::string out;
  out.reserve(n);
  out += '[';
  for (const auto& o : list->items) {
    // A size of 1 means that only the bracket has been written, so the first object gets no comma.
    if (out.size() > 1) out += ',';
    out += o.text();
  }
  out += ']';
  return RawJson{std::move(out)};
}

// Fails only before the loop, for an unknown cluster or a bad namespace. After that, errors go to
// the page as ERROR messages or lead to a retry, and the call returns Ok once the context is
// cancelled or the channel takes no more.
Status Kube::Watch(const CallContext& ctx, std::string id, GVR gvr, std::string ns,
                   ChannelPtr<RawJson> out) {
  TW_ASSIGN(ConnPtr c, conns_.conn(id));
  TW_TRY(checkNamespace(ns));
  auto send = [&](std::string text) { return out->send(ctx, RawJson{std::move(text)}); };
  for (;;) {
    // Set anew for each relisting, so failures of an earlier listing do not lengthen the waits of
    // this one.
    std::chrono::nanoseconds backoff = kListBackoffStart;
    std::string rv;
    for (;;) {
      // Listed a page at a time and sent as SYNC pieces while the rest arrives: the page
      // shows the first rows at once and never parses one huge message. The piece
      // without "more" ends the listing; an ERROR in between abandons it.
      kube::ListOptions lo;
      // The options are built afresh for each attempt, so a retry starts at the first page and
      // never reuses a continue token from the abandoned listing.
      lo.limit = kListPage;
      bool listed = false, failed = false;
      while (!listed) {
        auto page = c->dyn->list(ctx, gvr, ns, lo);
        // Asked before the page's error is looked at, so that a cancelled request is not reported
        // to the page as a failure.
        if (ctx.cancelled()) return Ok();
        if (!page) {
          if (!send(watchevent::error(friendlyError(page.error())))) return Ok();
          failed = true;
          break;
        }
        // Only the request without a token sets the version. The watch therefore starts from the
        // first page's version, and changes made while later pages were being fetched are not
        // passed over.
        if (lo.continueToken.empty()) rv = page->resourceVersion;
        listed = page->continueToken.empty();
        const auto& items = page->items;
        size_t from = 0;
        // The body runs at least once, so an empty page still sends a piece. Without that, an
        // empty last page would leave the listing without its closing message.
        do {
          size_t to = from, bytes = 0;
          // The first object of a piece is taken whatever its size, or one larger than the limit
          // would stall the loop. With texts of 100, 20 and 50 KiB the first piece takes two (120
          // KiB), and the third, which would make 170, starts the next.
          while (to < items.size() && (to == from || bytes + items[to].text().size() <= kSyncPieceBytes))
            bytes += items[to++].text().size();
          // The flag is dropped only when the last page has come and this piece reaches its end;
          // both are needed, since either a further page or a further piece may follow.
          if (!send(watchevent::sync(items, from, to, !listed || to < items.size()))) return Ok();
          from = to;
        } while (from < items.size());
        lo.continueToken = std::move(page->continueToken);
      }
      if (failed) {
        if (!sleep(ctx, backoff)) return Ok();
        backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kListBackoffMax);
        continue;
      }
      break;
    }
    // Each pass goes on from the version the previous stream reached, as watchFrom updates rv.
    // Leaving this loop starts a full listing, which replaces rv.
    for (;;) {
      WatchEnd end = watchFrom(ctx, *c, gvr, ns, rv, *out);
      if (end == WatchEnd::Stop) return Ok();
      if (end == WatchEnd::Relist) break;
      if (!sleep(ctx, kResumeWait)) return Ok();
    }
  }
}

// Runs one watch from rv and says how to go on: Stop when the page or context is gone, Relist when
// the version can no longer be relied on, Resume when the stream just ended. Once a stream was
// opened, rv is moved to the newest version seen.
Kube::WatchEnd Kube::watchFrom(const CallContext& ctx, const Conn& c, const GVR& gvr,
                               const std::string& ns, std::string& rv, Channel<RawJson>& out) {
  // Events are handled on the stream's own thread; this one waits for the end.
  WatchEnd end = WatchEnd::Resume;
  // Kept apart from rv while the stream runs, because the handler writes it on the stream's
  // thread. It is copied back only after stop.
  std::string newest = rv;
  auto handle = [&](kube::WatchEvent& ev) {
    switch (ev.type) {
      case kube::WatchEventType::Bookmark:
        // A bookmark carries no change, only a newer version, so nothing is sent. It keeps the
        // version fresh on a quiet watch, which makes a later resume less likely to be refused as
        // too old.
        if (!ev.object.empty() && !ev.object.resourceVersion().empty())
          newest = ev.object.resourceVersion();
        return true;
      case kube::WatchEventType::Added:
      case kube::WatchEventType::Modified:
      case kube::WatchEventType::Deleted:
        if (ev.object.empty()) return true;
        newest = ev.object.resourceVersion();
        if (!out.send(ctx, RawJson{watchevent::object(kube::watchEventTypeName(ev.type), ev.object)})) {
          end = WatchEnd::Stop;
          return false;
        }
        return true;
      case kube::WatchEventType::Error:
        // The server sends this when, for example, the requested version has expired. Resuming
        // from the same version would fail again, so the caller must list anew.
        end = WatchEnd::Relist;
        return false;
    }
    return true;
  };
  kube::WatchOptions opts;
  opts.resourceVersion = rv;
  opts.allowBookmarks = true;
  opts.onEvent = handle;
  auto w = c.dyn->watch(ctx, gvr, ns, opts);
  if (ctx.cancelled()) return WatchEnd::Stop;
  // The wait keeps a server that refuses watches from being listed in a tight loop. If the context
  // ends during it, there is nothing left to do but stop.
  if (!w) return sleep(ctx, kWatchFailWait) ? WatchEnd::Relist : WatchEnd::Stop;
  auto& stream = **w;
  // An event that next returns goes through the same handler, so both ways of delivery follow the
  // same rules. A false from the handler ends the loop.
  while (auto ev = stream.next(ctx)) {
    if (!handle(*ev)) break;
  }
  Status why = stream.err();
  stream.stop();  // no event is handled after this
  rv = newest;
  // Cancelling also ends the stream, which would otherwise look like an ordinary end and be
  // resumed. A Stop or Relist chosen by the handler is left as it is.
  if (end == WatchEnd::Resume && ctx.cancelled()) return WatchEnd::Stop;
  // An error status ends the call as a failed one, however late it came (the client
  // counts a quiet watch as open before the server has answered).
  if (end == WatchEnd::Resume && !why.ok() && why.error().code() != 0)
    return sleep(ctx, kWatchFailWait) ? WatchEnd::Relist : WatchEnd::Stop;
  return end;
}

Result<RawJson> Kube::Get(const CallContext& ctx, std::string id, GVR gvr, std::string ns,
                          std::string name) {
  TW_ASSIGN(ConnPtr c, conns_.conn(id));
  // Refused here before the client is called, since without a name the request would not point at
  // a single object.
  if (name.empty()) return Err("resource name may not be empty");
  TW_TRY(checkNamespace(ns));
  TW_ASSIGN(auto o, c->dyn->get(ctx, gvr, ns, name));
  return RawJson{o.text()};
}

Result<std::string> Kube::GetYAML(const CallContext& ctx, std::string id, GVR gvr,
                                  std::string ns, std::string name) {
  TW_ASSIGN(ConnPtr c, conns_.conn(id));
  if (name.empty()) return Err("resource name may not be empty");
  TW_TRY(checkNamespace(ns));
  TW_ASSIGN(auto o, c->dyn->get(ctx, gvr, ns, name));
  // YAML has to be written from a parsed tree, so unlike Get this parses the object and can also
  // fail on that step.
  TW_ASSIGN(Json j, o.toJson());
  return toYaml(j);
}

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit, which the caller must test before
// computing with it.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query text to its pairs, percent-decoded ("+" is a space), keys repeated as given.
Result<std::vector<std::pair<std::string, std::string>>> parseURLQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view s) -> Result<std::string> {
    std::string r;
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] == '+') {
        r += ' ';
      } else if (s[i] == '%') {
        // Both digits must lie within the text, so "%4" at the end fails like "%zz" does. "%2F"
        // gives 2 * 16 + 15 = 47, which is '/'.
        int a = i + 2 < s.size() ? hexVal(s[i + 1]) : -1;
        int b = i + 2 < s.size() ? hexVal(s[i + 2]) : -1;
        if (a < 0 || b < 0) return Err("invalid URL escape " + quote(s.substr(i, 3)));
        r += static_cast<char>(a * 16 + b);
        // Skips the two digits; the loop's own step passes the percent sign.
        i += 2;
      } else {
        r += s[i];
      }
    }
    return r;
  };
  size_t pos = 0;
  // The bound includes the size itself, so a query ending in '&' gets one last, empty part, which
  // is skipped. An empty query passes once and yields no pairs.
  while (pos <= q.size()) {
    size_t amp = q.find('&', pos);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view part = q.substr(pos, amp - pos);
    if (!part.empty()) {
      // Only the first '=' separates, so "a=b=c" has the value "b=c". Without one, the whole part
      // is the key and the value stays empty.
      size_t eq = part.find('=');
      TW_ASSIGN(std::string k, decode(part.substr(0, eq)));
      std::string v;
      if (eq != std::string_view::npos) {
        TW_ASSIGN(v, decode(part.substr(eq + 1)));
      }
      out.emplace_back(std::move(k), std::move(v));
    }
    pos = amp + 1;
  }
  return out;
}

}  // namespace

// Sends a GET for a path typed in full and returns the body of a 2xx answer as it came. Other
// statuses become an error that quotes the body, while a failure to get an answer at all keeps the
// client's own text.
Result<std::string> Kube::Request(const CallContext& ctx, std::string id, std::string path) {
  if (path.empty() || path[0] != '/') return Err("the path must start with /");
  TW_ASSIGN(ConnPtr c, conns_.conn(id));
  if (c->isSnapshot()) return errSnapshot();
  std::string_view p = path;
  // The fragment goes first, so a '?' inside it is not taken for the start of the query:
  // "/api/v1/pods?limit=5#a?b" leaves the path "/api/v1/pods" and the query "limit=5".
  if (auto hash = p.find('#'); hash != std::string_view::npos) p = p.substr(0, hash);
  std::string_view query;
  if (auto qm = p.find('?'); qm != std::string_view::npos) {
    query = p.substr(qm + 1);
    p = p.substr(0, qm);
  }
  TW_ASSIGN(auto params, parseURLQuery(query));
  TW_ASSIGN(kube::RawAnswer a, c->cs->rawGetAnswer(ctx, p, params));
  if (a.status >= 200 && a.status < 300) return std::move(a.body);
  return kubeimpl::requestError(a.status, a.body);
}

namespace kubeimpl {

// Joins the status error's text and the trimmed body with a colon, keeping the error's reason and
// code so that callers can still tell failures apart. A body of nothing but white space adds
// nothing.
Error requestError(int status, std::string_view body) {
  Error e = kube::statusErrorFromBody(status, body);
  // A body that is no Status gives a generic text with the body's start: the body
  // follows in full below, so the generic text goes without it.
  Error generic = kube::statusErrorFromBody(status, "");
  if (e.text().starts_with(generic.text() + " (")) e = generic;
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.remove_prefix(1);
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.remove_suffix(1);
  if (body.empty()) return e;
  // A whole error page would flood the page: its start says enough.
  std::string text = e.text() + ": " + validUTF8(cutUTF8(body, kRequestBodyCut));
  // Compares the trimmed length, so white space around a short body does not earn it an ellipsis.
  if (body.size() > kRequestBodyCut) text += "…";
  return Error(std::move(text), e.reason(), e.code());
}

}  // namespace kubeimpl

Result<std::vector<APIResource>> Kube::Resources(const CallContext& ctx, std::string id) {
  return resources(ctx, id, true);
}

// Flattens the preferred version's resource lists into one sorted list. With invalidate set, the
// connection's mapper is reset before discovery runs; a caller passing false leaves the mapper's
// state alone.
Result<std::vector<APIResource>> Kube::resources(const CallContext& ctx, const std::string& id,
                                                 bool invalidate) {
  TW_ASSIGN(ConnPtr c, conns_.conn(id));
  if (invalidate) c->mapper->reset();
  auto pref = c->disc->preferredResources(ctx);
  if (!pref) return Err(friendlyError(pref.error()));
  std::vector<APIResource> out;
  for (const auto& list : pref->lists) {
    if (list.groupVersion.empty()) continue;
    auto [group, version] = kube::splitAPIVersion(list.groupVersion);
    // "apps/v1" splits into a group and a version, and "v1" into an empty group and a version. A
    // version that is empty or still holds a slash is malformed, and its whole list is left out.
    if (version.empty() || version.find('/') != std::string::npos) continue;
    for (const auto& r : list.resources) {
      // A slash marks a subresource such as "pods/log", which cannot be listed as a type of its
      // own.
      if (r.name.find('/') != std::string::npos) continue;
      out.push_back(APIResource{group, version, r.name, r.kind, r.namespaced, r.verbs, r.shortNames});
    }
  }
  // The core group's empty name puts its kinds ahead of the named groups.
  std::sort(out.begin(), out.end(), [](const APIResource& a, const APIResource& b) {
    return std::tie(a.group, a.kind) < std::tie(b.group, b.kind);
  });
  return out;
}

Result<ClusterInfo> Kube::Info(const CallContext& ctx, std::string id) {
  TW_ASSIGN(ConnPtr c, conns_.conn(id));
  auto v = serverVersion(ctx, *c);
  if (!v) return Err(friendlyError(v.error()));
  // A snapshot has no server address to show, so a fixed word takes its place.
  return ClusterInfo{*v, c->isSnapshot() ? std::string("snapshot") : c->cfg.host};
}

// Ends the text with exactly one newline, whatever the writer left there: "a: 1" followed by two
// newlines has b = 0 and e = 3, so four characters are kept and one newline is added. Blank output
// becomes a lone newline.
Result<std::string> Kube::ToYAML(const CallContext&, Json object) {
  std::string y = toYaml(object);
  size_t b = y.find_first_not_of(" \t\r\n");
  size_t e = y.find_last_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string("\n");
  return y.substr(b, e - b + 1) + "\n";
}

// ---- access ------------------------------------------------------------------------

Result<std::vector<bool>> Kube::Can(const CallContext& ctx, std::string id,
                                    std::vector<AccessCheck> checks) {
  TW_ASSIGN(ConnPtr c, conns_.conn(id));
  // The time comes from the service's own clock, the one its waits use, so a replaced clock
  // governs the cached answers too.
  return access_.can(ctx, id, *c->cs, checks, clock_.now());
}

// ---- the page ----------------------------------------------------------------------

Result<std::vector<ImpactItem>> Kube::Impact(const CallContext& ctx, std::string id,
                                             ImpactRequest req) {
  // An unset function object would throw when called, so each of the calls of this kind tests it
  // and answers with an ordinary error instead.
  if (!analyses.impact) return Err("the impact analysis is not available");
  return analyses.impact(ctx, id, req);
}

Result<Report> Kube::Report(const CallContext& ctx, std::string id, std::string kind, std::string ns,
                            std::string name) {
  if (!analyses.report) return Err("incident reports are not available");
  return analyses.report(ctx, id, kind, ns, name);
}

// The bridge is given the service's address, so the service must outlive the calls made through
// it. The strings are the names the page calls by; renaming one here breaks the page's calls.
void bindKube(Bridge& b, Kube& k) {
  b.declare("Kube");
  b.bind("Kube.List", &Kube::List, &k);
  b.bind("Kube.Watch", &Kube::Watch, &k);
  b.bind("Kube.Get", &Kube::Get, &k);
  b.bind("Kube.GetYAML", &Kube::GetYAML, &k);
  b.bind("Kube.Request", &Kube::Request, &k);
  b.bind("Kube.Resources", &Kube::Resources, &k);
  b.bind("Kube.Info", &Kube::Info, &k);
  b.bind("Kube.ToYAML", &Kube::ToYAML, &k);
  b.bind("Kube.Apply", &Kube::Apply, &k);
  b.bind("Kube.Delete", &Kube::Delete, &k);
  b.bind("Kube.Scale", &Kube::Scale, &k);
  b.bind("Kube.Restart", &Kube::Restart, &k);
  b.bind("Kube.SetSuspended", &Kube::SetSuspended, &k);
  b.bind("Kube.TriggerCronJob", &Kube::TriggerCronJob, &k);
  b.bind("Kube.Cordon", &Kube::Cordon, &k);
  b.bind("Kube.Drain", &Kube::Drain, &k);
  b.bind("Kube.PlanApply", &Kube::PlanApply, &k);
  b.bind("Kube.Can", &Kube::Can, &k);
  b.bind("Kube.Search", &Kube::Search, &k);
  b.bind("Kube.Impact", &Kube::Impact, &k);
  b.bind("Kube.Report", &Kube::Report, &k);
  b.bind("Kube.PlanPromote", &Kube::PlanPromote, &k);
  b.bind("Kube.Promote", &Kube::Promote, &k);
  b.bind("Kube.Logs", &Kube::Logs, &k);
  b.bind("Kube.WorkloadLogs", &Kube::WorkloadLogs, &k);
  b.bind("Kube.SaveText", &Kube::SaveText, &k);
  b.bind("Kube.Exec", &Kube::Exec, &k);
  b.bind("Kube.ExecInput", &Kube::ExecInput, &k);
  // The page keeps several input calls in flight; a session's keystrokes keep their order.
  b.inOrder("Kube.ExecInput");
  b.bind("Kube.ExecResize", &Kube::ExecResize, &k);
  b.bind("Kube.StartPortForward", &Kube::StartPortForward, &k);
  b.bind("Kube.StopPortForward", &Kube::StopPortForward, &k);
  b.bind("Kube.PortForwards", &Kube::PortForwards, &k);
  b.bind("Kube.OpenURL", &Kube::OpenURL, &k);
}

// Reads over the given request: a missing or null key leaves the field's current value, so a fresh
// request keeps its defaults. A wrong type throws, and fields read before it stay changed.
void from_json(const Json& j, PromoteRequest& r) {
  if (!j.is_object()) throw Json::type_error::create(302, "a promote request must be an object", &j);
  auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) out = it->get<std::string>();
  };
  str("from", r.from);
  str("to", r.to);
  if (auto it = j.find("gvr"); it != j.end() && !it->is_null()) kube::from_json(*it, r.gvr);
  str("kind", r.kind);
  str("namespace", r.ns);
  str("name", r.name);
  str("targetNamespace", r.targetNamespace);
  if (auto it = j.find("images"); it != j.end() && !it->is_null())
    r.images = it->get<std::map<std::string, std::string>>();
  if (auto it = j.find("withConfig"); it != j.end() && !it->is_null()) r.withConfig = it->get<bool>();
  if (auto it = j.find("withSecrets"); it != j.end() && !it->is_null()) r.withSecrets = it->get<bool>();
}

// What is left out equals the default that from_json keeps for a missing key, so writing and
// reading back gives the same request.
void to_json(OrderedJson& j, const PromoteRequest& r) {
  j = OrderedJson{{"from", r.from}, {"to", r.to}};
  kube::to_json(j["gvr"], r.gvr);
  j["kind"] = r.kind;
  j["namespace"] = r.ns;
  j["name"] = r.name;
  if (!r.targetNamespace.empty()) j["targetNamespace"] = r.targetNamespace;
  if (!r.images.empty()) j["images"] = r.images;
  if (r.withConfig) j["withConfig"] = true;
  if (r.withSecrets) j["withSecrets"] = true;
}

void to_json(OrderedJson& j, const ImpactItem& i) {
  j = OrderedJson{{"severity", i.severity}, {"text", i.text}};
  if (!i.kind.empty()) j["kind"] = i.kind;
  if (!i.ns.empty()) j["namespace"] = i.ns;
  if (!i.name.empty()) j["name"] = i.name;
}

void to_json(OrderedJson& j, const ImpactRequest& r) {
  j = OrderedJson{{"action", r.action}, {"kind", r.kind}, {"namespace", r.ns}, {"name", r.name}};
  // A scale to 0 is also left out, and reads back as 0 because that is the field's default.
  if (r.replicas != 0) j["replicas"] = r.replicas;
}

void from_json(const Json& j, ImpactRequest& r) {
  if (!j.is_object()) throw Json::type_error::create(302, "an impact request must be an object", &j);
  auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    out = it->get<std::string>();
  };
  str("action", r.action);
  str("kind", r.kind);
  str("namespace", r.ns);
  str("name", r.name);
  auto it = j.find("replicas");
  if (it != j.end() && !it->is_null()) {
    // Tested by hand because the library's conversion accepts any number and would silently cut
    // 2.5 to 2. A value written as 3.0 is refused too, as it parses as a float.
    if (!it->is_number_integer()) throw Json::type_error::create(302, "replicas must be an integer", &*it);
    r.replicas = it->get<int64_t>();
  }
}

void to_json(OrderedJson& j, const Report& r) {
  j = OrderedJson{{"title", r.title}, {"markdown", r.markdown}, {"redacted", r.redacted}};
}

void to_json(OrderedJson& j, const PromotePlan& p) {
  j = OrderedJson::object();
  // Made an array before the loop, so a plan without diffs is written as [] and not as null; the
  // containers below are treated the same way.
  j["diffs"] = OrderedJson::array();
  for (const auto& d : p.diffs) j["diffs"].push_back(d);
  j["containers"] = OrderedJson::array();
  for (const auto& c : p.containers) j["containers"].push_back({{"name", c.name}, {"image", c.image}});
  j["configMaps"] = p.configMaps;
  j["secrets"] = p.secrets;
  j["notes"] = p.notes;
}

Result<PromotePlan> Kube::PlanPromote(const CallContext& ctx, PromoteRequest req) {
  if (!promotion.plan) return Err("promotion is not available");
  return promotion.plan(ctx, req);
}

Result<std::vector<std::string>> Kube::Promote(const CallContext& ctx, PromoteRequest req) {
  if (!promotion.promote) return Err("promotion is not available");
  return promotion.promote(ctx, req);
}

}  // namespace tw
