/*
 * Turns the JSON of an object into compact text plus a small identity that is read out once, so
 * common fields need no later parse. Parsing streams the fields into a scratch buffer, dropping
 * metadata.managedFields after noting its latest writer, then minifies the buffer and repairs
 * broken Unicode. Both results end up in one shared data block behind the object. Path lookups
 * scan the stored text again on every call, while the identity accessors return references into
 * the block or to static empties. The remaining functions add a missing kind and apiVersion or
 * wrap object texts into a list.
 */
#include "platform/kube/object.h"

#include <charconv>
#include <cstring>

#include <simdjson.h>

#include <algorithm>

#include "platform/base/encoding.h"
#include "platform/base/json_string.h"
#include "platform/kube/internal/jsontext.h"
#include "platform/kube/internal/list_reader.h"

namespace tw::kube {

namespace od = simdjson::ondemand;

// Splits at the first slash: "apps/v1" gives {"apps", "v1"}, while "v1" has no slash and gives an
// empty group with "v1" as the version.
std::pair<std::string, std::string> splitAPIVersion(std::string_view apiVersion) {
  auto slash = apiVersion.find('/');
  if (slash == std::string_view::npos) return {"", std::string(apiVersion)};
  return {std::string(apiVersion.substr(0, slash)), std::string(apiVersion.substr(slash + 1))};
}

// Held through a shared pointer, so copies of an object share one block. The identity must agree
// with the text, because the accessors read the identity and never check it against the text.
struct KubeObject::Data {
  std::string text;
  Identity id;
};

namespace {

// Objects without data return references to these, so they must outlive every caller; an absent
// object reads as "{}".
const std::string kEmptyText = "{}";
const std::string kEmpty;

}  // namespace

namespace internal {

// The raw text of any value, consuming it.
simdjson::error_code rawValue(od::value& v, std::string_view& out) {
  // Objects and arrays hand back their source span. Scalars are decoded first so that a malformed
  // one is an error here instead of being copied into the output.
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == od::json_type::object) {
    od::object o;
    if (auto e = v.get_object().get(o)) return e;
    return o.raw_json().get(out);
  }
  if (t == od::json_type::array) {
    od::array a;
    if (auto e = v.get_array().get(a)) return e;
    return a.raw_json().get(out);
  }
  // Scalars: validate them, then take the token.
  switch (t) {
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return e;
      break;
    }
    case od::json_type::number: {
      od::number n;
      if (auto e = v.get_number().get(n)) return e;
      break;
    }
    case od::json_type::boolean: {
      bool b;
      if (auto e = v.get_bool().get(b)) return e;
      break;
    }
    // What is left should be null; any other token is refused, so the token below is taken only
    // for a value that was recognized.
    default: {
      bool isNull;
      if (auto e = v.is_null().get(isNull)) return e;
      if (!isNull) return simdjson::INCORRECT_TYPE;
    }
  }
  // The token can run on over the blanks up to the next token, so users must minify or trim it.
  out = v.raw_json_token();
  return simdjson::SUCCESS;
}

// Gives both the decoded string and the raw token. A value of another type is not an error:
// "name": 5 leaves out empty and raw as 5, so the field still reaches the text while the identity
// stays blank.
simdjson::error_code stringValue(od::value& v, std::string& out, std::string_view& raw) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t != od::json_type::string) {
    out.clear();
    return rawValue(v, raw);
  }
  raw = v.raw_json_token();
  std::string_view s;
  if (auto e = v.get_string().get(s)) return e;
  out.assign(s);
  return simdjson::SUCCESS;
}

// The manager and time of the latest managedFields entry that is not a status write
// (the earlier entry wins on equal times): who last changed the object, and when.
void lastWriter(std::string_view raw, std::string& manager, std::string& time) {
  // This runs while parse() is still iterating its own document, and a simdjson parser serves one
  // document at a time, so it needs a parser of its own. Any error ends the scan quietly and keeps
  // the best entry found so far.
  thread_local od::parser parser;
  // simdjson reads past the end of its input, so the slice is copied into a padded buffer.
  simdjson::padded_string padded(raw);
  od::document doc;
  if (parser.iterate(padded).get(doc)) return;
  od::array entries;
  if (doc.get_array().get(entries)) return;
  SysTime best{};
  for (auto er : entries) {
    od::object entry;
    if (er.get_object().get(entry)) return;
    std::string m, t, sub;
    for (auto fr : entry) {
      od::field f;
      if (std::move(fr).get(f)) return;
      std::string_view k;
      if (f.unescaped_key().get(k)) return;
      std::string* dst = k == "manager" ? &m : k == "time" ? &t : k == "subresource" ? &sub : nullptr;
      std::string_view raw2;
      // Every value is consumed, wanted or not, so a malformed one stops the scan at this entry.
      if (dst) {
        if (stringValue(f.value(), *dst, raw2)) return;
      } else if (rawValue(f.value(), raw2)) {
        return;
      }
    }
    // Entries without a usable time cannot be ranked, so they are skipped here or after the parse
    // below.
    if (t.empty() || sub == "status") continue;
    auto when = parseRFC3339(t);
    if (!when) continue;
    // The caller passes time empty, which lets the first usable entry win whatever its date. After
    // that only a strictly later one replaces it: with 10:00, 12:00 and 12:00 the second entry
    // stays.
    if (time.empty() || *when > best) {
      best = *when;
      manager = m;
      time = t;
    }
  }
}

// Writes one object without metadata.managedFields into `scratch` (not yet compact),
// filling the identity from it.
simdjson::error_code writeObject(od::object& obj, std::string& scratch,
                                 KubeObject::Identity& id) {
  // Fields are copied in source order with their raw values, and the identity strings are picked
  // up on the way. The caller must pass a fresh id, since only fields that are present get
  // assigned. If a key repeats, the last one sets the identity, while the text keeps both.
  scratch.clear();
  scratch.push_back('{');
  bool first = true;
  auto sep = [&] {
    if (!first) scratch.push_back(',');
    first = false;
  };
  for (auto fieldResult : obj) {
    od::field field;
    if (auto e = std::move(fieldResult).get(field)) return e;
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return e;
    // Unescaped keys and strings stay in the parser's buffer for the whole document.
    std::string_view keyCopy = key;
    od::value& v = field.value();
    std::string_view raw;
    if (keyCopy == "kind" || keyCopy == "apiVersion") {
      std::string& dst = keyCopy == "kind" ? id.kind : id.apiVersion;
      if (auto e = stringValue(v, dst, raw)) return e;
    } else if (keyCopy == "metadata") {
      od::json_type t;
      if (auto e = v.type().get(t)) return e;
      if (t == od::json_type::object) {
        od::object meta;
        if (auto e = v.get_object().get(meta)) return e;
        sep();
        scratch += "\"metadata\":{";
        bool mfirst = true;
        for (auto mr : meta) {
          od::field mf;
          if (auto e = std::move(mr).get(mf)) return e;
          std::string_view mkey;
          if (auto e = mf.unescaped_key().get(mkey)) return e;
          std::string_view mk = mkey;
          od::value& mv = mf.value();
          std::string_view mraw;
          // The skip comes before the comma logic, so nothing is left behind:
          // {"managedFields":[],"name":"a"} becomes {"name":"a"} with no leading comma.
          if (mk == "managedFields") {
            if (auto e = rawValue(mv, mraw)) return e;
            lastWriter(mraw, id.lastManager, id.lastManagedTime);
            continue;
          }
          std::string* dst = nullptr;
          if (mk == "name") dst = &id.name;
          else if (mk == "namespace") dst = &id.namespace_;
          else if (mk == "uid") dst = &id.uid;
          else if (mk == "resourceVersion") dst = &id.resourceVersion;
          if (dst) {
            if (auto e = stringValue(mv, *dst, mraw)) return e;
          } else if (auto e = rawValue(mv, mraw)) {
            return e;
          }
          if (!mfirst) scratch.push_back(',');
          mfirst = false;
          appendJsonString(scratch, mk);
          scratch.push_back(':');
          scratch.append(mraw);
        }
        scratch.push_back('}');
        continue;
      }
      // Metadata that is not an object has no identity to offer and is copied like any other
      // field.
      if (auto e = rawValue(v, raw)) return e;
    } else {
      if (auto e = rawValue(v, raw)) return e;
    }
    sep();
    appendJsonString(scratch, keyCopy);
    scratch.push_back(':');
    scratch.append(raw);
  }
  scratch.push_back('}');
  return simdjson::SUCCESS;
}

// Compacts scratch into out (with kind and apiVersion first when the object lacks them),
// writing each byte once.
simdjson::error_code finishObject(const std::string& scratch, std::string& out,
                                  KubeObject::Identity& id, std::string_view kind,
                                  std::string_view apiVersion) {
  // The prefix takes over the opening brace, so the copy below starts at scratch's second byte. A
  // kind or apiVersion is added to both the prefix and the id, which keeps text and identity in
  // step.
  thread_local std::string prefix;
  prefix.clear();
  prefix.push_back('{');
  if (id.kind.empty() && !kind.empty()) {
    id.kind = kind;
    prefix += "\"kind\":";
    appendJsonString(prefix, kind);
    prefix.push_back(',');
  }
  if (id.apiVersion.empty() && !apiVersion.empty()) {
    id.apiVersion = apiVersion;
    prefix += "\"apiVersion\":";
    appendJsonString(prefix, apiVersion);
    prefix.push_back(',');
  }
  // scratch always starts with '{', outside any string.
  out.resize(prefix.size() + scratch.size());
  std::memcpy(out.data(), prefix.data(), prefix.size());
  size_t n = 0;
  // For scratch {"a": 1} and kind "Pod", the prefix is {"kind":"Pod", and the minified rest is
  // "a":1} right behind it. Minifying also removes blanks that came along with scalar tokens.
  if (auto e = simdjson::minify(scratch.data() + 1, scratch.size() - 1, out.data() + prefix.size(), n))
    return e;
  out.resize(prefix.size() + n);
  // With n == 1 only the closing brace followed the prefix, so {"kind":"Pod",} has its last comma
  // dropped and becomes {"kind":"Pod"}.
  if (prefix.size() > 1 && n == 1) {  // was "{}": no comma before '}'
    out.assign(prefix, 0, prefix.size() - 1);
    out.push_back('}');
  }
  // Copied values are not unescaped on the way: a lone surrogate would fail every
  // later reader of the text.
  if (hasLoneSurrogate(out)) out = repairJsonText(out);
  return simdjson::SUCCESS;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// The code unit of a "\uXXXX" escape at s[i] (s[i] == '\\'), or -1.
int escapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; k++) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}
// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8At(std::string_view s, size_t i) {
  // The index i must lie inside s. Lead bytes 0x80 to 0xC1 and above 0xF4 get n = 0, since no
  // valid sequence starts with them.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
  if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
  if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
  if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // past U+10FFFF
  return n;
}
// How many bytes of the escape at s[i] form a lone surrogate (6), else 0; a valid
// pair is passed over by the caller as two escapes.
bool loneAt(std::string_view s, size_t i, size_t& pairLen) {
  pairLen = 0;
  int v = escapeAt(s, i);
  if (v < 0xD800 || v > 0xDFFF) return false;
  // The bound covers the read of s[i + 6]; escapeAt then checks that the second escape is
  // complete.
  if (v <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\') {
    int w = escapeAt(s, i + 6);
    if (w >= 0xDC00 && w <= 0xDFFF) {
      pairLen = 12;
      return false;
    }
  }
  return true;
}
}  // namespace

bool hasLoneSurrogate(std::string_view s) {
  for (size_t i = s.find('\\'); i != std::string_view::npos && i < s.size(); i = s.find('\\', i)) {
    size_t pair = 0;
    if (loneAt(s, i, pair)) return true;
    i += pair ? pair : 2;  // an escape is a backslash and at least one more byte
  }
  return false;
}

// Makes text decodable without touching its structure. Valid escapes and UTF-8 are copied as they
// are, and everything else becomes U+FFFD.
std::string repairJsonText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\\') {
      size_t pair = 0;
      if (loneAt(s, i, pair)) {
        out += "\\ufffd";
        i += 6;
        continue;
      }
      // At the very end a backslash may stand alone, so the copy is limited to the bytes that are
      // left.
      size_t n = pair ? pair : std::min<size_t>(2, s.size() - i);
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    size_t n = utf8At(s, i);
    // Advances one byte only, so a valid character after a broken sequence survives: E2 82
    // followed by x gives two replacement characters and then x.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

Error jsonError(std::string_view what, simdjson::error_code e) {
  return Error(std::string(what) + ": " + simdjson::error_message(e));
}

}  // namespace internal

using internal::appendJsonString;

// Reads the input as it is first and pays for the repair pass only when the error is one that a
// repair may cure. The scratch buffer is kept per thread to reuse its memory.
Result<KubeObject> KubeObject::parse(std::string_view json) {
  thread_local od::parser parser;
  thread_local std::string scratch;
  Identity id;
  auto write = [&](std::string_view text) -> simdjson::error_code {
    // The padded copy and the document live only inside this lambda. That is enough, because
    // writeObject copies all it needs into scratch and id.
    simdjson::padded_string padded(text);
    od::document doc;
    od::object obj;
    if (auto e = parser.iterate(padded).get(doc)) return e;
    if (auto e = doc.get_object().get(obj)) return e;
    // A failed first attempt may have filled some fields, so the second one has to start from an
    // empty identity.
    id = Identity{};
    return internal::writeObject(obj, scratch, id);
  };
  auto e = write(json);
  if (internal::repairable(e)) e = write(internal::repairJsonText(json));
  if (e) return internal::jsonError("invalid object", e);
  std::string out;
  if (auto e = internal::finishObject(scratch, out, id, "", ""))
    return internal::jsonError("invalid object", e);
  // After a huge object the buffer is released, so that a thread does not hold on to more than 1
  // MiB (1 << 20 bytes) between calls.
  if (scratch.capacity() > (1u << 20)) std::string().swap(scratch);
  return fromParts(std::move(out), std::move(id));
}

KubeObject KubeObject::fromJson(const Json& value) {
  Identity id;
  // A value that is not an object becomes an empty object with no identity, not an error.
  if (!value.is_object()) return fromParts("{}", id);
  Json copy = value;
  auto meta = copy.find("metadata");
  // The last writer has to be read before the erase. managedFields is removed even when it is not
  // an array, and identity fields that are not strings are left empty.
  if (meta != copy.end() && meta->is_object()) {
    if (auto mf = meta->find("managedFields"); mf != meta->end() && mf->is_array())
      internal::lastWriter(dump(*mf), id.lastManager, id.lastManagedTime);
    meta->erase("managedFields");
    auto str = [&](const char* k, std::string& dst) {
      auto it = meta->find(k);
      if (it != meta->end() && it->is_string()) dst = it->get<std::string>();
    };
    str("name", id.name);
    str("namespace", id.namespace_);
    str("uid", id.uid);
    str("resourceVersion", id.resourceVersion);
  }
  if (auto it = copy.find("kind"); it != copy.end() && it->is_string()) id.kind = *it;
  if (auto it = copy.find("apiVersion"); it != copy.end() && it->is_string()) id.apiVersion = *it;
  return fromParts(dump(copy), std::move(id));
}

// Stores both parts as given, without parsing. The caller must pass compact JSON whose fields
// match id: raw() relies on the text being compact, and withKind() compares it with "{}".
KubeObject KubeObject::fromParts(std::string compactText, Identity id) {
  KubeObject o;
  auto d = std::make_shared<Data>();
  d->text = std::move(compactText);
  d->id = std::move(id);
  o.d_ = std::move(d);
  return o;
}

// The references here and below point into the shared block, so they stay valid only while some
// object still holds it.
const std::string& KubeObject::text() const { return d_ ? d_->text : kEmptyText; }
const std::string& KubeObject::kind() const { return d_ ? d_->id.kind : kEmpty; }
const std::string& KubeObject::apiVersion() const { return d_ ? d_->id.apiVersion : kEmpty; }
const std::string& KubeObject::namespace_() const { return d_ ? d_->id.namespace_ : kEmpty; }
const std::string& KubeObject::name() const { return d_ ? d_->id.name : kEmpty; }
const std::string& KubeObject::uid() const { return d_ ? d_->id.uid : kEmpty; }
const std::string& KubeObject::lastManager() const { return d_ ? d_->id.lastManager : kEmpty; }
const std::string& KubeObject::lastManagedTime() const {
  return d_ ? d_->id.lastManagedTime : kEmpty;
}
const std::string& KubeObject::resourceVersion() const {
  return d_ ? d_->id.resourceVersion : kEmpty;
}

// For "apps/v1" and kind "Deployment" this gives apps, v1, Deployment; a core "v1" leaves the
// group empty.
GVK KubeObject::gvk() const {
  auto [g, v] = splitAPIVersion(apiVersion());
  return GVK{g, v, kind()};
}

namespace {

// Runs fn on the value at path, if there is one.
template <typename Fn>
bool atPath(const std::string& text, const FieldPath& path, Fn&& fn) {
  // Returns false when the text does not parse, a step is missing or a step meets a scalar;
  // otherwise the result is that of fn. An empty path hands fn the whole object.
  thread_local od::parser parser;
  // Each lookup copies and indexes the full text, so its cost grows with the object. The buffer
  // dies on return, so fn must copy out whatever it wants to keep.
  simdjson::padded_string padded(text);
  od::document doc;
  if (parser.iterate(padded).get(doc)) return false;
  od::value cur;
  if (doc.get_value().get(cur)) return false;
  for (std::string_view seg : path) {
    od::json_type t;
    if (cur.type().get(t)) return false;
    if (t == od::json_type::object) {
      od::object o;
      if (cur.get_object().get(o)) return false;
      if (o.find_field_unordered(seg).get(cur)) return false;
    } else if (t == od::json_type::array) {
      size_t idx = 0;
      // Inside an array the segment must be a whole decimal index: "0" works in {"spec",
      // "containers", "0", "image"}, while "-1", "1x", an empty segment or a number too large for
      // size_t counts as not found.
      auto [p, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), idx);
      if (ec != std::errc() || p != seg.data() + seg.size() || seg.empty()) return false;
      od::array a;
      if (cur.get_array().get(a)) return false;
      if (a.at(idx).get(cur)) return false;
    } else {
      return false;
    }
  }
  return fn(cur);
}

// A missing or non-object field gives an empty map. Entries whose value is not a string are
// skipped, a repeated key keeps its last value, and an error midway keeps what was read before it.
std::map<std::string, std::string> stringMap(const KubeObject& o, std::string_view key) {
  std::map<std::string, std::string> out;
  atPath(o.text(), {"metadata", key}, [&](od::value& v) {
    od::object obj;
    if (v.get_object().get(obj)) return false;
    for (auto fr : obj) {
      od::field f;
      if (std::move(fr).get(f)) return false;
      std::string_view k, s;
      if (f.unescaped_key().get(k)) return false;
      std::string kk(k);
      if (f.value().get_string().get(s)) continue;
      out[kk] = std::string(s);
    }
    return true;
  });
  return out;
}

}  // namespace

// Absent, null and wrongly typed values all give nullopt, so callers cannot tell them apart here.
std::optional<std::string> KubeObject::string(const FieldPath& path) const {
  std::optional<std::string> out;
  atPath(text(), path, [&](od::value& v) {
    std::string_view s;
    if (v.get_string().get(s)) return false;
    out = std::string(s);
    return true;
  });
  return out;
}

// Nothing is converted: 5 is accepted, while "5" and 5.5 give nullopt.
std::optional<int64_t> KubeObject::integer(const FieldPath& path) const {
  std::optional<int64_t> out;
  atPath(text(), path, [&](od::value& v) {
    int64_t n;
    if (v.get_int64().get(n)) return false;
    out = n;
    return true;
  });
  return out;
}

std::optional<bool> KubeObject::boolean(const FieldPath& path) const {
  std::optional<bool> out;
  atPath(text(), path, [&](od::value& v) {
    bool b;
    if (v.get_bool().get(b)) return false;
    out = b;
    return true;
  });
  return out;
}

// Returns JSON and not the decoded value, so a string keeps its quotes and escapes.
std::optional<std::string> KubeObject::raw(const FieldPath& path) const {
  std::optional<std::string> out;
  atPath(text(), path, [&](od::value& v) {
    std::string_view r;
    if (internal::rawValue(v, r)) return false;
    // Object text is compact already; scalar tokens may carry trailing blanks.
    while (!r.empty() && (r.back() == ' ' || r.back() == '\n' || r.back() == '\t' ||
                          r.back() == '\r'))
      r.remove_suffix(1);
    out = std::string(r);
    return true;
  });
  return out;
}

// Goes through raw(), so a value of any type can be returned; an explicit null arrives there as
// the text null, unlike a missing field.
std::optional<Json> KubeObject::field(const FieldPath& path) const {
  auto r = raw(path);
  if (!r) return std::nullopt;
  auto j = parseJson(*r);
  if (!j) return std::nullopt;
  return std::move(*j);
}

std::map<std::string, std::string> KubeObject::labels() const { return stringMap(*this, "labels"); }
std::map<std::string, std::string> KubeObject::annotations() const {
  return stringMap(*this, "annotations");
}

Result<Json> KubeObject::toJson() const { return parseJson(text()); }

KubeObject KubeObject::withKind(std::string_view kind, std::string_view apiVersion) const {
  // An object without data is returned unchanged and gains no kind.
  if (!d_) return *this;
  // Nothing to add means the same shared block is returned without copying the text. Past this
  // point at least one of the two is added, so the prefix is never empty.
  if ((!d_->id.kind.empty() || kind.empty()) && (!d_->id.apiVersion.empty() || apiVersion.empty()))
    return *this;
  Identity id = d_->id;
  std::string prefix;
  if (id.kind.empty() && !kind.empty()) {
    id.kind = kind;
    prefix += "\"kind\":";
    appendJsonString(prefix, kind);
    prefix.push_back(',');
  }
  if (id.apiVersion.empty() && !apiVersion.empty()) {
    id.apiVersion = apiVersion;
    prefix += "\"apiVersion\":";
    appendJsonString(prefix, apiVersion);
    prefix.push_back(',');
  }
  // Works on a copy, so other objects sharing the block keep their text.
  std::string text = d_->text;
  if (text.size() < 2 || text.front() != '{') return *this;
  // The trailing comma is right only if a field follows. {"a":1} becomes {"kind":"Pod","a":1}, but
  // for {} the comma must go.
  if (text == "{}") prefix.pop_back();
  text.insert(1, prefix);
  return fromParts(std::move(text), std::move(id));
}

Result<ObjectList> parseList(std::string_view json) { return internal::readList(json); }

std::string listText(const ObjectList& list) {
  // Only a size estimate to avoid regrowing: each item's text plus a comma, and 128 bytes for the
  // envelope. A longer envelope still works, as the string grows.
  size_t total = 128;
  for (const auto& it : list.items) total += it.text().size() + 1;
  std::string out;
  out.reserve(total);
  out += "{\"kind\":";
  appendJsonString(out, list.kind.empty() ? "List" : list.kind);
  out += ",\"apiVersion\":";
  appendJsonString(out, list.apiVersion.empty() ? "v1" : list.apiVersion);
  out += ",\"metadata\":{\"resourceVersion\":";
  appendJsonString(out, list.resourceVersion);
  // The continue key is written only when there is a token, whereas resourceVersion is written
  // even when empty.
  if (!list.continueToken.empty()) {
    out += ",\"continue\":";
    appendJsonString(out, list.continueToken);
  }
  out += "},\"items\":[";
  for (size_t i = 0; i < list.items.size(); ++i) {
    if (i) out.push_back(',');
    // Item text is already JSON, so it goes in unescaped; an item without data contributes {}.
    out += list.items[i].text();
  }
  out += "]}";
  return out;
}

}  // namespace tw::kube
