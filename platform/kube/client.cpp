/*
 * Translates between the API server's JSON and this client's Error and WatchEvent values, and
 * builds a few helpers on the Client interface. Both public watch parsers share readWatchLine,
 * which hands an ERROR event's object to statusErrorFromBody; the resulting reason and code are
 * what the predicates test. In the other direction, watchEventText writes an event as a line and
 * uses statusJson when an error has no object of its own. The parsers are thread_local, so calls
 * on different threads share no state.
 */
#include "platform/kube/client.h"

#include <simdjson.h>

#include "platform/base/encoding.h"

#include "platform/kube/internal/jsontext.h"

namespace tw::kube {

namespace od = simdjson::ondemand;

Error statusError(int code, std::string reason, std::string message) {
  return Error(std::move(message), std::move(reason), code);
}

namespace {

// Fills in a reason when the body gave none. An unlisted code gives "", which leaves hasReason to
// compare the code. 409 becomes Conflict, so AlreadyExists can only come from the server's own
// reason.
std::string reasonForCode(int code) {
  switch (code) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 406: return "NotAcceptable";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "RequestEntityTooLarge";
    case 415: return "UnsupportedMediaType";
    case 422: return "Invalid";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    default: return "";
  }
}

// The texts client-go uses when a body is not a Status.
std::string genericText(int code, std::string_view body) {
  std::string what;
  switch (code) {
    case 400: what = "the server rejected our request for an unknown reason"; break;
    case 401: what = "the server has asked for the client to provide credentials"; break;
    case 403: what = "the server does not allow access to the requested resource"; break;
    case 404: what = "the server could not find the requested resource"; break;
    case 405: what = "the server does not allow this method on the requested resource"; break;
    case 409: what = "the server reported a conflict"; break;
    case 410: what = "the server has asked for the client to re-list"; break;
    case 422: what = "the server rejected our request due to an error in our request"; break;
    case 429: what = "the server has received too many requests and has asked us to try again later"; break;
    case 500: what = "an error on the server has prevented the request from succeeding"; break;
    case 503: what = "the server is currently unable to handle the request"; break;
    case 504: what = "the server was unable to return a response in the time allotted"; break;
    default: what = "an error on the server (\"" + std::to_string(code) + "\") has prevented the request from succeeding"; break;
  }
  std::string_view b = body;
  while (!b.empty() && isspace(static_cast<unsigned char>(b.back()))) b.remove_suffix(1);
  while (!b.empty() && isspace(static_cast<unsigned char>(b.front()))) b.remove_prefix(1);
  // A body of nothing but whitespace adds no empty brackets. For example, 404 with the body "
  // nope\n" gives "the server could not find the requested resource (nope)".
  if (!b.empty()) {
    std::string shown = validUTF8(cutUTF8(b, 512));
    what += " (" + shown + ")";
  }
  return what;
}

}  // namespace

// Never fails: a body that cannot be parsed only leads to the generic text. The code inside the
// body wins over httpCode, so a Status with code 410 read with httpCode 500 gives an error with
// code 410.
Error statusErrorFromBody(int httpCode, std::string_view body) {
  thread_local od::parser parser;
  std::string message, reason;
  int64_t code = 0;
  bool isStatus = false;
  // An empty body, or one of 8 MiB (8388608 bytes) or more, is not parsed and goes straight to the
  // generic text.
  if (!body.empty() && body.size() < (8u << 20)) {
    simdjson::padded_string padded(body);
    od::document doc;
    od::object obj;
    if (!parser.iterate(padded).get(doc) && !doc.get_object().get(obj)) {
      // The on-demand parser finds errors only as it reaches them. Breaking out, rather than
      // returning, keeps the fields read so far, and a field of an unexpected type is left at its
      // default.
      for (auto fr : obj) {
        od::field f;
        if (std::move(fr).get(f)) break;
        std::string_view k;
        if (f.unescaped_key().get(k)) break;
        std::string key(k);
        std::string_view s;
        if (key == "kind") {
          if (!f.value().get_string().get(s)) isStatus = s == "Status";
        } else if (key == "message") {
          if (!f.value().get_string().get(s)) message = s;
        } else if (key == "reason") {
          if (!f.value().get_string().get(s)) reason = s;
        } else if (key == "code") {
          int64_t c;
          if (!f.value().get_int64().get(c)) code = c;
        }
      }
    }
  }
  // Only 1 to 999 is accepted from the body. A missing code stays 0, so an HTTP 403 without one
  // remains 403.
  int c = code > 0 && code < 1000 ? static_cast<int>(code) : httpCode;
  if (isStatus && !message.empty()) {
    if (reason.empty()) reason = reasonForCode(c);
    return statusError(c, reason, message);
  }
  // A Status without a message passes "" here, so its JSON is not repeated in the text; any other
  // body is quoted after the generic words.
  if (reason.empty()) reason = reasonForCode(c);
  return statusError(c, reason, genericText(c, isStatus ? "" : body));
}

// An error with code 0, such as one that did not come from a server, is reported as 500 so that
// the Status carries a failure code. Null details leave the field out altogether.
Json statusJson(const Error& e, const Json& details) {
  Json j = {{"kind", "Status"},       {"apiVersion", "v1"},    {"metadata", Json::object()},
            {"status", "Failure"},    {"message", e.text()},   {"reason", e.reason()},
            {"code", e.code() ? e.code() : 500}};
  if (!details.is_null()) j["details"] = details;
  return j;
}

// The reason decides whenever there is one, and the code counts only without it. A 409 with reason
// AlreadyExists is therefore not a conflict, while a 409 with no reason is.
static bool hasReason(const Error& e, std::string_view reason, int code) {
  if (!e.reason().empty()) return e.reason() == reason;
  return e.code() == code;
}

// A kind the server does not serve is not found either.
bool isNotFound(const Error& e) { return hasReason(e, "NotFound", 404) || e.reason() == "NoKindMatch"; }
// Has no fallback to the code, because 409 is shared with Conflict and a bare 409 is taken as
// that.
bool isAlreadyExists(const Error& e) { return e.reason() == "AlreadyExists"; }
bool isConflict(const Error& e) { return hasReason(e, "Conflict", 409); }
bool isForbidden(const Error& e) { return hasReason(e, "Forbidden", 403); }
bool isUnauthorized(const Error& e) { return hasReason(e, "Unauthorized", 401); }
// Unlike the predicates built on hasReason, either the reason or the code is enough here: a 410
// counts whatever its reason says.
bool isGone(const Error& e) {
  return e.reason() == "Gone" || e.reason() == "Expired" || e.code() == 410;
}
bool isTooManyRequests(const Error& e) {
  return e.reason() == "TooManyRequests" || e.code() == 429;
}
bool isInvalid(const Error& e) { return hasReason(e, "Invalid", 422); }
bool isBadRequest(const Error& e) { return hasReason(e, "BadRequest", 400); }
bool isMethodNotSupported(const Error& e) { return hasReason(e, "MethodNotAllowed", 405); }

// Returns the first rule broken. The value is meant to be one part of a URL path, so whatever
// could split it, climb out of it or be read as an escape is refused. The length is counted in
// bytes.
Status validateSegment(std::string_view what, std::string_view value) {
  auto bad = [&](std::string_view why) {
    return Status(Error("invalid " + std::string(what) + " " + quote(value) + ": " +
                        std::string(why)));
  };
  if (value.empty()) return bad("must not be empty");
  if (value == "." || value == "..") return bad("may not be '.' or '..'");
  if (value.size() > 253) return bad("must be no more than 253 characters");
  // The loop variable must be unsigned: where char is signed, the bytes of non-ASCII UTF-8 would
  // be negative and fail the control character test below.
  for (unsigned char c : value) {
    if (c == '/') return bad("must be a single path segment");
    if (c == '%') return bad("may not contain '%'");
    if (c < 0x20 || c == 0x7f) return bad("may not contain control characters");
  }
  return Ok();
}

std::string_view watchEventTypeName(WatchEventType t) {
  switch (t) {
    case WatchEventType::Added: return "ADDED";
    case WatchEventType::Modified: return "MODIFIED";
    case WatchEventType::Deleted: return "DELETED";
    case WatchEventType::Bookmark: return "BOOKMARK";
    case WatchEventType::Error: return "ERROR";
  }
  // Reached only by a value outside the enumerators. A new enumerator needs a case here and a line
  // in parseWatchEventType, or it would be written as ERROR.
  return "ERROR";
}

// The match is exact and case-sensitive. An empty name also gives nullopt, so readWatchLine has to
// tell a missing type from an unknown one itself.
std::optional<WatchEventType> parseWatchEventType(std::string_view name) {
  if (name == "ADDED") return WatchEventType::Added;
  if (name == "MODIFIED") return WatchEventType::Modified;
  if (name == "DELETED") return WatchEventType::Deleted;
  if (name == "BOOKMARK") return WatchEventType::Bookmark;
  if (name == "ERROR") return WatchEventType::Error;
  return std::nullopt;
}

namespace {

// nullopt: a well-formed event of a type we do not know, named in *unknown.
Result<std::optional<WatchEvent>> readWatchLine(std::string_view line, std::string* unknown) {
  // This parser is separate from the one in statusErrorFromBody, which is called below while this
  // document is still alive; a simdjson parser can serve only one document at a time.
  thread_local od::parser parser;
  std::string scratch;
  std::string fixed;  // an object with text that is not UTF-8 still counts, with U+FFFD for it
  // simdjson refuses input that is not valid UTF-8, so without the repair one bad byte would lose
  // the event. After it, line views fixed, which is why fixed is declared outside the branch.
  if (!simdjson::validate_utf8(line.data(), line.size())) {
    fixed = internal::repairJsonText(line);
    line = fixed;
  }
  simdjson::padded_string padded(line);
  od::document doc;
  od::object root;
  if (auto e = parser.iterate(padded).get(doc)) return internal::jsonError("invalid watch event", e);
  if (auto e = doc.get_object().get(root)) return internal::jsonError("invalid watch event", e);
  std::string type;
  bool haveObject = false;
  KubeObject::Identity id;
  // The fields may come in any order, so type and object are only collected here and judged
  // together after the loop.
  for (auto fr : root) {
    od::field f;
    if (auto e = std::move(fr).get(f)) return internal::jsonError("invalid watch event", e);
    std::string_view k;
    if (auto e = f.unescaped_key().get(k)) return internal::jsonError("invalid watch event", e);
    std::string key(k);
    if (key == "type") {
      std::string_view s;
      if (auto e = f.value().get_string().get(s)) return internal::jsonError("invalid watch event type", e);
      type = s;
    } else if (key == "object") {
      od::object o;
      if (auto e = f.value().get_object().get(o)) return internal::jsonError("invalid watch event object", e);
      // An on-demand value can be read only while the parser stands on it. The object is therefore
      // written to scratch now and completed by finishObject after the loop.
      if (auto e = internal::writeObject(o, scratch, id)) return internal::jsonError("invalid watch event object", e);
      haveObject = true;
    } else {
      // The value itself is not used. Taking the raw text of an object or array walks to its end,
      // so one that is cut short fails the line.
      std::string_view skip;
      od::value& v = f.value();
      od::json_type t;
      if (auto e = v.type().get(t)) return internal::jsonError("invalid watch event", e);
      if (t == od::json_type::object) {
        od::object o;
        if (v.get_object().get(o) || o.raw_json().get(skip)) return Err("invalid watch event");
      } else if (t == od::json_type::array) {
        od::array a;
        if (v.get_array().get(a) || a.raw_json().get(skip)) return Err("invalid watch event");
      }
    }
  }
  auto t = parseWatchEventType(type);
  if (!t) {
    // A missing type and "" both end here as a broken line, while a name such as "FOO" is returned
    // as unknown. A malformed object has already failed in the loop, even for an unknown type.
    if (type.empty()) return Err("invalid watch event: it has no type");
    *unknown = type;
    return std::optional<WatchEvent>();
  }
  WatchEvent ev;
  ev.type = *t;
  if (haveObject) {
    std::string out;
    if (auto e = internal::finishObject(scratch, out, id, "", ""))
      return internal::jsonError("invalid watch event object", e);
    ev.object = KubeObject::fromParts(std::move(out), std::move(id));
  }
  // 500 is only the fallback. A Status with code 410 and reason Expired keeps both, so isGone
  // recognises it and the caller can list again.
  if (ev.type == WatchEventType::Error) {
    ev.error = haveObject ? statusErrorFromBody(500, ev.object.text())
                          : statusError(500, "InternalError", "watch error without a status");
  }
  return std::optional<WatchEvent>(std::move(ev));
}

}  // namespace

Result<std::optional<WatchEvent>> parseWatchLine(std::string_view line) {
  std::string unknown;
  return readWatchLine(line, &unknown);
}

// The strict form: a type that parseWatchLine lets its caller pass over is an error here, and the
// error names it.
Result<WatchEvent> parseWatchEvent(std::string_view line) {
  std::string unknown;
  TW_ASSIGN(auto ev, readWatchLine(line, &unknown));
  if (!ev) return Err("invalid watch event: unknown type " + quote(unknown));
  return std::move(*ev);
}

// Joined without escaping, because the type names are fixed words and the object's text is already
// JSON.
std::string watchEventText(const WatchEvent& ev) {
  std::string out = "{\"type\":\"";
  out += watchEventTypeName(ev.type);
  out += "\",\"object\":";
  // An ERROR event may carry just an Error; its Status object is then built from that, so a reader
  // still finds the message, reason and code.
  if (ev.type == WatchEventType::Error && ev.object.empty())
    out += dump(statusJson(ev.error));
  else
    out += ev.object.text();
  out += "}";
  return out;
}

// Works on a copy of the options: the caller's subresource is replaced and the rest is kept. For 3
// replicas the patch is {"spec":{"replicas":3}}, so no read is needed first and other fields stay
// as they are.
Result<KubeObject> setScale(Client& c, const CallContext& ctx, const GVR& gvr,
                            std::string_view ns, std::string_view name, int64_t replicas,
                            const WriteOptions& opts) {
  WriteOptions o = opts;
  o.subresource = "scale";
  Json patch = {{"spec", {{"replicas", replicas}}}};
  return c.mergePatch(ctx, gvr, ns, name, dump(patch), o);
}

// Pulls events with next(), so opts.onEvent must be unset: with it the stream carries only its end
// and fn would see nothing. A failure to open the watch is returned before fn is ever called.
Status watchEach(Client& c, const CallContext& ctx, const GVR& gvr, std::string_view ns,
                 const WatchOptions& opts, const std::function<bool(const WatchEvent&)>& fn) {
  TW_ASSIGN(auto w, c.watch(ctx, gvr, ns, opts));
  while (auto ev = w->next(ctx)) {
    if (!fn(*ev)) {
      w->stop();
      return Ok();
    }
  }
  // Checked before err(), because next() also returns nullopt when the caller's context ends.
  // Cancelling is a normal way to finish and gives Ok, whatever the stream recorded.
  if (ctx.cancelled()) {
    w->stop();
    return Ok();
  }
  return w->err();
}

}  // namespace tw::kube
