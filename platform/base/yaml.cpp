#include "platform/base/yaml.h"

#include <locale.h>
#include <stdlib.h>
#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "platform/base/encoding.h"
#include "platform/base/internal/yaml_paths.h"

namespace tw {
namespace {

constexpr const char* kTagInt = "tag:yaml.org,2002:int";
constexpr const char* kTagFloat = "tag:yaml.org,2002:float";
constexpr const char* kTagBool = "tag:yaml.org,2002:bool";
constexpr const char* kTagNull = "tag:yaml.org,2002:null";
constexpr const char* kTagBinary = "tag:yaml.org,2002:binary";
constexpr const char* kTagMerge = "tag:yaml.org,2002:merge";

// ---- scalar rules (YAML 1.1 as Kubernetes' decoder applies them) ----

struct Scalar {
  enum Kind { String, Null, Bool, Int, Uint, Float } kind = String;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Go's strconv.ParseUint(s, 0, 64) without underscores (the caller removed them).
bool parseUintBase0(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  int base = 10;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
    if (s.empty()) {
      // "0" itself
      if (base == 8) {
        out = 0;
        return true;
      }
      return false;
    }
  }
  uint64_t v = 0;
  for (char c : s) {
    int d = digitValue(c);
    if (d >= base) return false;
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

// Go's strconv.ParseInt(s, 0, 64).
bool parseIntBase0(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u;
  if (!parseUintBase0(s, u)) return false;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (u > kMax + 1) return false;
    out = u == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
  } else {
    if (u > kMax) return false;
    out = static_cast<int64_t>(u);
  }
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool yamlStyleFloat(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) i++;
  if (i < n && s[i] == '.') {
    i++;
    size_t d = i;
    while (i < n && isDigit(s[i])) i++;
    if (i == d) return false;
  } else {
    size_t d = i;
    while (i < n && isDigit(s[i])) i++;
    if (i == d) return false;
    if (i < n && s[i] == '.') {
      i++;
      while (i < n && isDigit(s[i])) i++;
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    size_t d = i;
    while (i < n && isDigit(s[i])) i++;
    if (i == d) return false;
  }
  return i == n;
}

// A decimal float text already checked by yamlStyleFloat; false when out of range.
// Read in the C locale: the window toolkit sets the user's locale, where the decimal
// point may be a comma.
bool parseFloatText(std::string_view s, double& out) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char small[128];
  std::string big;
  const char* z = small;
  if (s.size() < sizeof small) {
    std::memcpy(small, s.data(), s.size());
    small[s.size()] = '\0';
  } else {
    big.assign(s);
    z = big.c_str();
  }
  char* end = nullptr;
  double v = strtod_l(z, &end, cLocale);
  if (end != z + s.size()) return false;
  if (std::isinf(v)) return false;  // overflow: Go refuses it, so it stays a string
  out = v;
  return true;
}

enum class Word { None, False, True, Null, NaN, Inf, NegInf };

// The YAML 1.1 words Kubernetes' decoder gives a meaning.
Word plainWord(std::string_view s) {
  struct Entry {
    std::string_view text;
    Word word;
  };
  static constexpr Entry kWords[] = {
      {"y", Word::True},      {"Y", Word::True},      {"yes", Word::True},    {"Yes", Word::True},
      {"YES", Word::True},    {"true", Word::True},   {"True", Word::True},   {"TRUE", Word::True},
      {"on", Word::True},     {"On", Word::True},     {"ON", Word::True},     {"n", Word::False},
      {"N", Word::False},     {"no", Word::False},    {"No", Word::False},    {"NO", Word::False},
      {"false", Word::False}, {"False", Word::False}, {"FALSE", Word::False}, {"off", Word::False},
      {"Off", Word::False},   {"OFF", Word::False},   {"~", Word::Null},      {"null", Word::Null},
      {"Null", Word::Null},   {"NULL", Word::Null},   {".nan", Word::NaN},    {".NaN", Word::NaN},
      {".NAN", Word::NaN},    {".inf", Word::Inf},    {".Inf", Word::Inf},    {".INF", Word::Inf},
      {"+.inf", Word::Inf},   {"+.Inf", Word::Inf},   {"+.INF", Word::Inf},   {"-.inf", Word::NegInf},
      {"-.Inf", Word::NegInf}, {"-.INF", Word::NegInf},
  };
  if (s.empty()) return Word::Null;
  // Most scalars are names: one look at the first byte rules the words out.
  if (s.size() > 6 || std::string_view("yYtTnNfFoO~.+-").find(s[0]) == std::string_view::npos) return Word::None;
  for (const auto& e : kWords) {
    if (e.text == s) return e.word;
  }
  return Word::None;
}

Scalar resolvePlain(std::string_view in) {
  Scalar r;
  Word w = plainWord(in);
  switch (w) {
    case Word::None: break;
    case Word::False: case Word::True: r.kind = Scalar::Bool; r.b = w == Word::True; return r;
    case Word::Null: r.kind = Scalar::Null; return r;
    case Word::NaN: r.kind = Scalar::Float; r.f = std::nan(""); return r;
    case Word::Inf: r.kind = Scalar::Float; r.f = HUGE_VAL; return r;
    case Word::NegInf: r.kind = Scalar::Float; r.f = -HUGE_VAL; return r;
  }
  char c = in[0];
  if (c == '.') {
    // ^\.[0-9]+([eE][-+]?[0-9]+)?$ is what Go's ParseFloat takes here.
    if (yamlStyleFloat(in) && parseFloatText(in, r.f)) r.kind = Scalar::Float;
    return r;
  }
  if (!isDigit(c) && c != '+' && c != '-') return r;
  // The decoder drops every '_' before reading the number.
  char small[64];
  std::string big;
  std::string_view plain = in;
  if (in.find('_') != std::string_view::npos) {
    char* out = small;
    if (in.size() > sizeof small) {
      big.resize(in.size());
      out = big.data();
    }
    size_t n = 0;
    for (char ch : in) {
      if (ch != '_') out[n++] = ch;
    }
    plain = std::string_view(out, n);
  }
  if (parseIntBase0(plain, r.i)) {
    r.kind = Scalar::Int;
    return r;
  }
  if (plain[0] != '+' && plain[0] != '-' && parseUintBase0(plain, r.u)) {
    r.kind = Scalar::Uint;
    return r;
  }
  if (yamlStyleFloat(plain) && parseFloatText(plain, r.f)) {
    r.kind = Scalar::Float;
    return r;
  }
  return r;
}

// Kubernetes turns YAML into JSON text and reads that back: a float whose shortest
// text has no fraction or exponent and fits int64 becomes an integer (1.0 → 1,
// 1e3 → 1000), integers past int64 become floats.
Result<Json> kubeNumber(double f) {
  if (!std::isfinite(f)) {
    return Err(std::string("the value ") + (std::isnan(f) ? ".nan" : f > 0 ? ".inf" : "-.inf") +
               " cannot be written as JSON");
  }
  double a = std::fabs(f);
  if (a == 0) return Json(int64_t{0});
  // Below 2^53 every whole number is a double of its own, so the shortest text of f
  // has no fraction exactly when f is whole, and it is that number's digits.
  if (a < 9007199254740992.0) {
    if (std::trunc(f) == f) return Json(static_cast<int64_t>(f));
    return Json(f);
  }
  if (a >= 1e21) return Json(f);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci: [-]d[.ddd]e±XX
  bool neg = sci[0] == '-';
  size_t start = neg ? 1 : 0;
  size_t e = sci.find('e');
  std::string digits;
  for (size_t k = start; k < e; k++) {
    if (sci[k] != '.') digits += sci[k];
  }
  int exp = std::atoi(sci.c_str() + e + 1);
  if (static_cast<int>(digits.size()) > exp + 1) return Json(f);  // has a fraction
  digits.append(static_cast<size_t>(exp + 1) - digits.size(), '0');
  int64_t v;
  if (!parseIntBase0((neg ? "-" : "") + digits, v)) return Json(f);  // past int64
  return Json(v);
}

Result<Json> scalarJson(const Scalar& s, std::string_view text) {
  switch (s.kind) {
    case Scalar::String: return Json(Json::string_t(text));
    case Scalar::Null: return Json(nullptr);
    case Scalar::Bool: return Json(s.b);
    case Scalar::Int: return Json(s.i);
    case Scalar::Uint: return kubeNumber(static_cast<double>(s.u));
    case Scalar::Float: return kubeNumber(s.f);
  }
  return Json(nullptr);
}

// Go's strconv.FormatFloat(f, 'g', -1, 32), which names float map keys.
std::string goFloatKey(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  // Past float32's range (from halfway between its largest value and 2^128) Go's
  // conversion gives an infinity, which the decoder names like the YAML word.
  if (std::fabs(d) >= 0x1.ffffffp127) return d > 0 ? ".inf" : "-.inf";
  float f = static_cast<float>(d);
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  size_t e = sci.find('e');
  std::string digits;
  for (size_t k = neg ? 1 : 0; k < e; k++) {
    if (sci[k] != '.') digits += sci[k];
  }
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string out = neg ? "-" : "";
  // Go uses %e when the exponent is below -4 or at least 6 (the shortest form's rule).
  constexpr int eprec = 6;
  if (exp < -4 || exp >= eprec) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return out + eb;
  }
  if (exp < 0) {
    return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  }
  if (static_cast<int>(digits.size()) <= exp + 1) {
    return out + digits + std::string(static_cast<size_t>(exp + 1) - digits.size(), '0');
  }
  return out + digits.substr(0, static_cast<size_t>(exp) + 1) + "." +
         digits.substr(static_cast<size_t>(exp) + 1);
}

// ---- reading ----

constexpr size_t kMaxAliasNodes = 100000;

struct ParserHandle {
  yaml_parser_t p;
  ParserHandle() { yaml_parser_initialize(&p); }
  ~ParserHandle() { yaml_parser_delete(&p); }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;

  // Back to the state yaml_parser_initialize leaves, keeping the buffers and stacks
  // (what yaml_parser_delete frees besides them is freed here).
  void reset() {
    while (p.tokens.head != p.tokens.tail) yaml_token_delete(p.tokens.head++);
    while (p.tag_directives.top != p.tag_directives.start) {
      --p.tag_directives.top;
      std::free(p.tag_directives.top->handle);
      std::free(p.tag_directives.top->prefix);
    }
    auto raw = p.raw_buffer;
    auto buffer = p.buffer;
    auto tokens = p.tokens;
    auto indents = p.indents;
    auto keys = p.simple_keys;
    auto states = p.states;
    auto marks = p.marks;
    auto tags = p.tag_directives;
    std::memset(&p, 0, sizeof p);
    p.raw_buffer.start = p.raw_buffer.pointer = p.raw_buffer.last = raw.start;
    p.raw_buffer.end = raw.end;
    p.buffer.start = p.buffer.pointer = p.buffer.last = buffer.start;
    p.buffer.end = buffer.end;
    p.tokens.start = p.tokens.head = p.tokens.tail = tokens.start;
    p.tokens.end = tokens.end;
    p.indents = {indents.start, indents.end, indents.start};
    p.simple_keys = {keys.start, keys.end, keys.start};
    p.states = {states.start, states.end, states.start};
    p.marks = {marks.start, marks.end, marks.start};
    p.tag_directives = {tags.start, tags.end, tags.start};
  }
};

// The reset above knows the parser's layout in the libyaml this was written for.
bool parsersReusable() {
  static const bool ok = [] {
    int major = 0, minor = 0, patch = 0;
    yaml_get_version(&major, &minor, &patch);
    return major == 0 && minor == 2 && patch == 5;
  }();
  return ok;
}

struct EventHandle {
  yaml_event_t e;
  EventHandle() = default;
  ~EventHandle() { yaml_event_delete(&e); }
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;
};

// What a scalar's tag and style make of its text.
struct ScalarRead {
  Scalar scalar;
  std::string_view text;  // the event's text, or the bytes of a !!binary value
  bool mergeKey = false;
};

// An anchored value, with what a mapping needs to use a copy of it as a key.
struct Anchored {
  Json value;
  size_t count = 1;  // nodes inside, for the alias budget
  bool isScalar = false;
  Scalar scalar;
  std::string text;
};

// A mapping or sequence being filled.
struct Frame {
  Json value;
  size_t count = 1;
  bool isMap = false;
  bool haveKey = false;
  bool keyIsMerge = false;
  std::string key;
  std::string anchor;
};

// What reading a document needs, kept by each thread from one document to the next:
// a fresh libyaml parser allocates 64 KiB of buffers, and one per small document of
// a big manifest churns the allocator (each large request sorts its free lists) more
// than the parsing itself costs.
struct Workspace {
  ParserHandle parser;
  std::vector<Frame> stack;
};

class LentWorkspace {
 public:
  LentWorkspace() {
    Spare& s = spare();
    if (!s.lent) {
      s.lent = true;
      ws_ = &s.ws;
    } else {
      own_ = std::make_unique<Workspace>();
      ws_ = own_.get();
    }
  }
  ~LentWorkspace() {
    if (own_) return;
    ws_->stack.clear();
    if (parsersReusable()) {
      ws_->parser.reset();
    } else {
      yaml_parser_delete(&ws_->parser.p);
      yaml_parser_initialize(&ws_->parser.p);
    }
    spare().lent = false;
  }
  LentWorkspace(const LentWorkspace&) = delete;
  LentWorkspace& operator=(const LentWorkspace&) = delete;

  Workspace* operator->() const { return ws_; }

 private:
  struct Spare {
    Workspace ws;
    bool lent = false;
  };
  static Spare& spare() {
    thread_local Spare s;
    return s;
  }

  Workspace* ws_ = nullptr;
  std::unique_ptr<Workspace> own_;
};

// Builds the JSON value straight from the parser's events: scalars are resolved from
// the event's own text and land in their container without copies on the way.
class DocumentReader {
 public:
  DocumentReader(std::string_view text, int lineOffset) : lineOffset_(lineOffset) {
    yaml_parser_set_input_string(&ws_->parser.p, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }

  // The first document of the text; null when it has none.
  Result<Json> read() {
    for (;;) {
      EventHandle ev;
      if (!yaml_parser_parse(&ws_->parser.p, &ev.e)) {
        ev.e.type = YAML_NO_EVENT;  // nothing to free
        return parserError();
      }
      const yaml_event_t& e = ev.e;
      line_ = static_cast<int>(e.start_mark.line) + 1;
      switch (e.type) {
        case YAML_STREAM_END_EVENT:
        case YAML_DOCUMENT_END_EVENT:
          return std::move(root_);
        case YAML_SCALAR_EVENT:
          TW_TRY(onScalar(e));
          break;
        case YAML_ALIAS_EVENT:
          TW_TRY(onAlias(reinterpret_cast<const char*>(e.data.alias.anchor)));
          break;
        case YAML_SEQUENCE_START_EVENT:
          TW_TRY(open(false, e.data.sequence_start.anchor));
          break;
        case YAML_MAPPING_START_EVENT:
          TW_TRY(open(true, e.data.mapping_start.anchor));
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          TW_TRY(close());
          break;
        default:
          break;
      }
    }
  }

 private:
  Error fail(const std::string& what) const {
    return Error("yaml: line " + std::to_string(line_ + lineOffset_) + ": " + what);
  }

  Error parserError() const {
    const yaml_parser_t& p = ws_->parser.p;
    int line = static_cast<int>(p.problem_mark.line) + 1 + lineOffset_;
    std::string msg = p.problem ? p.problem : "unknown error";
    if (p.context) msg = std::string(p.context) + ": " + msg;
    return Error("yaml: line " + std::to_string(line) + ": " + msg);
  }

  // Anchored copies count against the same budget as expanded aliases: nested
  // anchors would otherwise copy a big document once per level.
  Status remember(const char* name, Anchored a) {
    TW_TRY(spend(a.count));
    anchors_.insert_or_assign(std::string(name), std::move(a));
    return Ok();
  }

  Status spend(size_t nodes) {
    aliasNodes_ += nodes;
    if (aliasNodes_ > kMaxAliasNodes) {
      return fail("document has too many aliased nodes (more than " + std::to_string(kMaxAliasNodes) + ")");
    }
    return Ok();
  }

  // `decoded` holds the bytes of a !!binary value, which the result then points at.
  Result<ScalarRead> readScalar(const yaml_event_t& e, std::string& decoded) {
    ScalarRead s;
    s.text = std::string_view(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    const char* tag = reinterpret_cast<const char*>(e.data.scalar.tag);
    if (!tag) {
      if (e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE) {
        s.scalar = resolvePlain(s.text);
        s.mergeKey = s.text == "<<";
      }
    } else if (std::strcmp(tag, kTagInt) == 0 || std::strcmp(tag, kTagFloat) == 0 ||
               std::strcmp(tag, kTagBool) == 0) {
      s.scalar = resolvePlain(s.text);
      auto k = s.scalar.kind;
      bool okInt = k == Scalar::Int || k == Scalar::Uint;
      if (std::strcmp(tag, kTagInt) == 0 && !okInt) return fail("cannot read " + quote(s.text) + " as !!int");
      if (std::strcmp(tag, kTagBool) == 0 && k != Scalar::Bool) {
        return fail("cannot read " + quote(s.text) + " as !!bool");
      }
      if (std::strcmp(tag, kTagFloat) == 0) {
        if (k == Scalar::Int) s.scalar.f = static_cast<double>(s.scalar.i);
        else if (k == Scalar::Uint) s.scalar.f = static_cast<double>(s.scalar.u);
        else if (k != Scalar::Float) return fail("cannot read " + quote(s.text) + " as !!float");
        s.scalar.kind = Scalar::Float;
      }
    } else if (std::strcmp(tag, kTagNull) == 0) {
      s.scalar.kind = Scalar::Null;
    } else if (std::strcmp(tag, kTagBinary) == 0) {
      std::string packed;
      for (char c : s.text) {
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') packed += c;
      }
      auto bytes = base64Decode(packed);
      if (!bytes) return fail("invalid !!binary value: " + bytes.error().text());
      decoded = std::move(bytes).value();
      s.text = decoded;
    } else if (std::strcmp(tag, kTagMerge) == 0) {
      s.mergeKey = s.text == "<<";
    }
    // !!str, "!", !!timestamp and tags of other applications keep the text.
    // Non-finite numbers fail here, keys included.
    if (s.scalar.kind == Scalar::Float && !std::isfinite(s.scalar.f)) return fail(kubeNumber(s.scalar.f).error().text());
    return s;
  }

  bool wantsKey() const { return !stack_.empty() && stack_.back().isMap && !stack_.back().haveKey; }

  Status onScalar(const yaml_event_t& e) {
    std::string decoded;
    TW_ASSIGN(ScalarRead s, readScalar(e, decoded));
    if (e.data.scalar.anchor) {
      Anchored a;
      a.isScalar = true;
      a.scalar = s.scalar;
      a.text = std::string(s.text);
      TW_ASSIGN(a.value, scalarJson(s.scalar, s.text));
      TW_TRY(remember(reinterpret_cast<const char*>(e.data.scalar.anchor), std::move(a)));
    }
    if (wantsKey()) {
      Frame& top = stack_.back();
      top.count++;
      top.keyIsMerge = s.mergeKey;
      if (!top.keyIsMerge) TW_TRY(setKey(top, s.scalar, s.text));
      top.haveKey = true;
      return Ok();
    }
    TW_ASSIGN(Json v, scalarJson(s.scalar, s.text));
    return deliver(std::move(v), 1);
  }

  Status onAlias(const char* name) {
    auto it = anchors_.find(std::string_view(name));
    if (it == anchors_.end()) return fail("unknown anchor '" + std::string(name) + "' referenced");
    const Anchored& a = it->second;
    TW_TRY(spend(a.count));
    if (wantsKey()) {
      Frame& top = stack_.back();
      top.count += a.count;
      if (!a.isScalar) return fail("a mapping key must be a scalar, not a list or a mapping");
      top.keyIsMerge = false;
      TW_TRY(setKey(top, a.scalar, a.text));
      top.haveKey = true;
      return Ok();
    }
    return deliver(Json(a.value), a.count);
  }

  Status open(bool isMap, const yaml_char_t* anchor) {
    if (static_cast<int>(stack_.size()) >= kMaxYamlDepth) {
      return fail("nesting deeper than " + std::to_string(kMaxYamlDepth) + " levels");
    }
    Frame& f = stack_.emplace_back();
    f.isMap = isMap;
    f.value = isMap ? Json::object() : Json::array();
    if (anchor) f.anchor = reinterpret_cast<const char*>(anchor);
    return Ok();
  }

  Status close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (!f.anchor.empty()) {
      Anchored a;
      a.value = f.value;
      a.count = f.count;
      TW_TRY(remember(f.anchor.c_str(), std::move(a)));
    }
    if (wantsKey()) return fail("a mapping key must be a scalar, not a list or a mapping");
    return deliver(std::move(f.value), f.count);
  }

  Status setKey(Frame& top, const Scalar& s, std::string_view text) {
    switch (s.kind) {
      case Scalar::String: top.key.assign(text); return Ok();
      case Scalar::Null: return fail("a mapping key cannot be null");
      case Scalar::Bool: top.key = s.b ? "true" : "false"; return Ok();
      case Scalar::Int: top.key = std::to_string(s.i); return Ok();
      case Scalar::Uint:
        return fail("unsupported mapping key " + std::string(text) + " (past the 64-bit integer range)");
      case Scalar::Float: top.key = goFloatKey(s.f); return Ok();
    }
    return Ok();
  }

  Status merge(Frame& into, const Json& src) {
    auto& target = into.value.get_ref<Json::object_t&>();
    auto mergeOne = [&](const Json& m) -> Status {
      if (!m.is_object()) return fail("a merge (<<) needs a mapping or a list of mappings");
      for (const auto& [k, v] : m.get_ref<const Json::object_t&>()) target.insert_or_assign(k, v);
      return Ok();
    };
    if (src.is_array()) {
      // Earlier mappings win, so they are applied last.
      for (auto it = src.rbegin(); it != src.rend(); ++it) TW_TRY(mergeOne(*it));
      return Ok();
    }
    return mergeOne(src);
  }

  // A value (not a key) into its container.
  Status deliver(Json v, size_t count) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return Ok();
    }
    Frame& top = stack_.back();
    top.count += count;
    if (!top.isMap) {
      top.value.get_ref<Json::array_t&>().push_back(std::move(v));
      return Ok();
    }
    top.haveKey = false;
    if (top.keyIsMerge) return merge(top, v);
    // A repeated key: the last one wins.
    top.value.get_ref<Json::object_t&>().insert_or_assign(std::move(top.key), std::move(v));
    top.key.clear();
    return Ok();
  }

  int lineOffset_;
  LentWorkspace ws_;
  std::vector<Frame>& stack_ = ws_->stack;
  std::map<std::string, Anchored, std::less<>> anchors_;
  size_t aliasNodes_ = 0;
  int line_ = 0;
  Json root_;
};

// ---- the common shape, read without libyaml ----

// Most manifests are block mappings and sequences of one-line scalars. This reads
// that shape in one pass over the text and declines (nullopt) anything past it, which
// the libyaml reader then reads: what it accepts reads exactly as there, and every
// error, with its line, comes from there.
constexpr int kBlockDepth = 64;  // deeper documents go the long way, to its limit

bool isIndicator(char c) { return std::strchr("-?:,[]{}#&*!|>'\"%@`", c) != nullptr; }

class BlockReader {
 public:
  explicit BlockReader(std::string_view t) : t_(t) {}

  std::optional<Json> read() {
    for (char c : t_) {
      auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\n') || u > 0x7e) return std::nullopt;
    }
    Json root;
    next(0);
    if (!eof_ && !node(root)) return std::nullopt;
    if (bad_ || !eof_) return std::nullopt;
    return root;
  }

 private:
  // To the first line from `p` that holds more than blanks and a comment.
  void next(size_t p) {
    while (p < t_.size()) {
      size_t le = t_.find('\n', p);
      if (le == std::string_view::npos) le = t_.size();
      std::string_view l = t_.substr(p, le - p);
      if (l.starts_with("---") || l.starts_with("...") || l.starts_with("%")) {
        eof_ = bad_ = true;  // markers and directives are libyaml's
        return;
      }
      size_t i = p;
      while (i < le && t_[i] == ' ') i++;
      if (i < le && t_[i] != '#') {
        ls_ = p, le_ = le, cs_ = i;
        return;
      }
      p = le + 1;
    }
    eof_ = true;
  }

  void advance() { next(le_ + 1); }
  size_t ind() const { return cs_ - ls_; }
  bool seqItem() const { return t_[cs_] == '-' && (cs_ + 1 == le_ || t_[cs_ + 1] == ' '); }
  // Nothing but blanks, or blanks and a comment, from `k` to the line's end.
  bool restBlank(size_t k) const {
    size_t s = k;
    while (k < le_ && t_[k] == ' ') k++;
    return k == le_ || (t_[k] == '#' && k > s);
  }

  bool node(Json& out) {
    if (bad_ || ++depth_ > kBlockDepth) return false;
    bool ok = seqItem() ? seq(out) : map(out);
    --depth_;
    return ok;
  }

  bool map(Json& out) {
    size_t at = ind();
    out = Json::object();
    auto& obj = out.get_ref<Json::object_t&>();
    for (;;) {
      std::string key;
      size_t after;
      if (!readKey(key, after)) return false;
      Json v;
      if (!valueAfter(at, after, true, v)) return false;
      obj.insert_or_assign(std::move(key), std::move(v));
      if (eof_ || ind() < at) return !bad_;
      if (ind() > at) return false;
    }
  }

  bool seq(Json& out) {
    size_t at = ind();
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    for (;;) {
      Json item;
      if (!valueAfter(at, cs_ + 1, false, item)) return false;
      arr.push_back(std::move(item));
      if (eof_ || ind() < at) return !bad_;
      if (ind() > at) return false;
      if (!seqItem()) return true;  // a key of the mapping this sequence is the value of
    }
  }

  // A key at the cursor; `after` is just past its colon.
  bool readKey(std::string& key, size_t& after) {
    char c = t_[cs_];
    if (c == '"' || c == '\'') {
      size_t e;
      if (!quoted(cs_, key, e) || e - cs_ > 1000) return false;  // libyaml's keys end at 1024
      if (e >= le_ || t_[e] != ':' || (e + 1 < le_ && t_[e + 1] != ' ')) return false;
      after = e + 1;
      return true;
    }
    if (isIndicator(c)) return false;
    for (size_t i = cs_; i < le_; i++) {
      if (t_[i] == '#' && t_[i - 1] == ' ') return false;
      if (t_[i] == ':' && (i + 1 == le_ || t_[i + 1] == ' ')) {
        if (t_[i - 1] == ' ' || i - cs_ > 1000) return false;
        std::string_view k = t_.substr(cs_, i - cs_);
        if (k == "<<" || resolvePlain(k).kind != Scalar::String) return false;
        key.assign(k);
        after = i + 1;
        return true;
      }
    }
    return false;
  }

  // Whether the cursor's line is a key, not a scalar (after "- ").
  bool keyLine() const {
    char c = t_[cs_];
    if (c == '"' || c == '\'') {
      size_t i = cs_ + 1;
      while (i < le_ && t_[i] != c) i++;  // a doubled quote or an escape only reads as no key
      return i + 1 < le_ && t_[i + 1] == ':';
    }
    if (c == '|' || c == '>' || c == '[' || c == '{') return false;
    for (size_t i = cs_; i < le_; i++) {
      if (t_[i] == '#' && i > cs_ && t_[i - 1] == ' ') return false;
      if (t_[i] == ':' && (i + 1 == le_ || t_[i + 1] == ' ')) return true;
    }
    return false;
  }

  // What follows "key:" or "-" (at `i`) of a collection at column `at`; leaves the
  // cursor at the next line with content.
  bool valueAfter(size_t at, size_t i, bool inMap, Json& v) {
    size_t j = i;
    while (j < le_ && t_[j] == ' ') j++;
    if (j == le_ || t_[j] == '#') {
      advance();
      if (eof_ || bad_) return !bad_;
      if (ind() > at || (inMap && ind() == at && seqItem())) return node(v);
      return true;  // null
    }
    if (!inMap) {
      // "- key: value" and "- - x" open a collection at that column.
      cs_ = j;
      if (seqItem() || keyLine()) {
        if (!node(v)) return false;
        return eof_ || ind() <= at;
      }
    }
    if (!inlineValue(at, j, v)) return false;
    return eof_ || ind() <= at;
  }

  bool inlineValue(size_t at, size_t j, Json& v) {
    char c = t_[j];
    if (c == '"' || c == '\'') {
      std::string s;
      size_t e;
      if (!quoted(j, s, e) || !restBlank(e)) return false;
      v = Json(std::move(s));
      advance();
      return true;
    }
    if (c == '|') return literal(at, j, v);
    if (c == '[') return flowSeq(j, v);
    if (c == '{') {
      size_t k = j + 1;
      while (k < le_ && t_[k] == ' ') k++;
      if (k >= le_ || t_[k] != '}' || !restBlank(k + 1)) return false;
      v = Json::object();
      advance();
      return true;
    }
    if (isIndicator(c) && !((c == '-' || c == '?' || c == ':') && j + 1 < le_ && t_[j + 1] != ' ')) return false;
    size_t end = le_;
    for (size_t k = j; k < le_; k++) {
      if (t_[k] == '#' && t_[k - 1] == ' ') {
        end = k;
        break;
      }
      if (t_[k] == ':' && (k + 1 == le_ || t_[k + 1] == ' ')) return false;
    }
    while (end > j && t_[end - 1] == ' ') end--;
    if (!plainValue(t_.substr(j, end - j), v)) return false;
    advance();
    return true;
  }

  static bool plainValue(std::string_view s, Json& v) {
    auto r = scalarJson(resolvePlain(s), s);
    if (!r) return false;
    v = std::move(r).value();
    return true;
  }

  // A one-line quoted scalar from its opening quote at `j`; `e` is just past the close.
  bool quoted(size_t j, std::string& s, size_t& e) const {
    char q = t_[j];
    size_t k = j + 1;
    while (k < le_) {
      char c = t_[k];
      if (c == q) {
        if (q == '\'' && k + 1 < le_ && t_[k + 1] == '\'') {
          s += '\'';
          k += 2;
          continue;
        }
        e = k + 1;
        return true;
      }
      if (c == '\\' && q == '"') {
        if (k + 1 >= le_ || !escape(k, s)) return false;
        continue;
      }
      s += c;
      k++;
    }
    return false;  // runs on to the next line
  }

  // One escape of a double-quoted scalar at `k`, moving `k` past it.
  bool escape(size_t& k, std::string& s) const {
    char c = t_[k + 1];
    int hex = 0;
    switch (c) {
      case '0': s += '\0'; break;
      case 'a': s += '\a'; break;
      case 'b': s += '\b'; break;
      case 't': s += '\t'; break;
      case 'n': s += '\n'; break;
      case 'v': s += '\v'; break;
      case 'f': s += '\f'; break;
      case 'r': s += '\r'; break;
      case 'e': s += '\x1b'; break;
      case ' ': s += ' '; break;
      case '"': s += '"'; break;
      case '/': s += '/'; break;
      case '\\': s += '\\'; break;
      case 'N': s += "\xc2\x85"; break;
      case '_': s += "\xc2\xa0"; break;
      case 'L': s += "\xe2\x80\xa8"; break;
      case 'P': s += "\xe2\x80\xa9"; break;
      case 'x': hex = 2; break;
      case 'u': hex = 4; break;
      case 'U': hex = 8; break;
      default: return false;
    }
    k += 2;
    if (!hex) return true;
    if (k + static_cast<size_t>(hex) > le_) return false;
    uint32_t cp = 0;
    for (int d = 0; d < hex; d++) {
      int x = digitValue(t_[k + static_cast<size_t>(d)]);
      if (x > 15) return false;
      cp = cp * 16 + static_cast<uint32_t>(x);
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    k += static_cast<size_t>(hex);
    appendUTF8(s, cp);
    return true;
  }

  // "[a, 'b', 3]" on one line, of scalars only.
  bool flowSeq(size_t j, Json& v) {
    v = Json::array();
    auto& arr = v.get_ref<Json::array_t&>();
    size_t k = j + 1;
    auto blanks = [&] {
      while (k < le_ && t_[k] == ' ') k++;
    };
    blanks();
    if (k < le_ && t_[k] == ']') {
      k++;
    } else {
      for (;;) {
        blanks();
        if (k >= le_) return false;
        char c = t_[k];
        if (c == '"' || c == '\'') {
          std::string s;
          size_t e;
          if (!quoted(k, s, e)) return false;
          arr.emplace_back(std::move(s));
          k = e;
        } else {
          if (isIndicator(c)) return false;
          size_t s = k;
          while (k < le_ && t_[k] != ',' && t_[k] != ']') {
            if (std::strchr("[{}:#'\"", t_[k])) return false;
            k++;
          }
          size_t end = k;
          while (end > s && t_[end - 1] == ' ') end--;
          Json x;
          if (!plainValue(t_.substr(s, end - s), x)) return false;
          arr.push_back(std::move(x));
        }
        blanks();
        if (k >= le_) return false;
        if (t_[k] == ']') {
          k++;
          break;
        }
        if (t_[k] != ',') return false;
        k++;
        blanks();
        if (k < le_ && t_[k] == ']') return false;  // a trailing comma
      }
    }
    if (!restBlank(k)) return false;
    advance();
    return true;
  }

  // "|" or "|-" with the text on the lines below, deeper than `at`.
  bool literal(size_t at, size_t j, Json& v) {
    size_t k = j + 1;
    bool strip = k < le_ && t_[k] == '-';
    if (strip) k++;
    if (!restBlank(k) || (k < le_ && t_[k] != ' ')) return false;
    if (le_ >= t_.size()) return false;
    size_t p = le_ + 1, indent = 0;
    // The first line with text sets the indentation; blank lines before it must be empty.
    for (;;) {
      if (p >= t_.size()) return false;
      size_t le = t_.find('\n', p);
      if (le == std::string_view::npos) return false;
      size_t i = p;
      while (i < le && t_[i] == ' ') i++;
      if (i < le) {
        indent = i - p;
        break;
      }
      if (i > p) return false;
      p = le + 1;
    }
    if (indent <= at) return false;
    std::string s;
    size_t text = 0, lineStart = le_ + 1;
    for (p = lineStart; p < t_.size();) {
      size_t le = t_.find('\n', p);
      if (le == std::string_view::npos) return false;  // the last line lacks its line break
      size_t i = p;
      while (i < le && t_[i] == ' ') i++;
      if (i < le && i - p < indent) break;
      if (le - p > indent) {
        s.append(t_.substr(p + indent, le - p - indent));
        s += '\n';
        text = s.size();
      } else {
        s += '\n';
      }
      p = le + 1;
    }
    s.resize(strip ? (text ? text - 1 : 0) : text);
    v = Json(std::move(s));
    next(p);
    return true;
  }

  std::string_view t_;
  size_t ls_ = 0, le_ = 0, cs_ = 0;  // the cursor's line and where its content starts
  bool eof_ = false, bad_ = false;
  int depth_ = 0;
};

std::optional<Json> readBlock(std::string_view text) {
  try {
    return BlockReader(text).read();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<Json> readWithLibyaml(std::string_view text, int lineOffset) {
  try {
    DocumentReader r(text, lineOffset);
    return r.read();
  } catch (const std::exception& e) {
    return Err(std::string("yaml: ") + e.what());
  }
}

Result<Json> readOne(std::string_view text, int lineOffset) {
  if (auto v = readBlock(text)) return std::move(*v);
  return readWithLibyaml(text, lineOffset);
}

// Kubernetes' reading of a JSON document gives the same numbers as its YAML path.
Json normalizeNumbers(Json v) {
  if (v.is_object() || v.is_array()) {
    for (auto& x : v) x = normalizeNumbers(std::move(x));
    return v;
  }
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      auto n = kubeNumber(v.get<double>());
      return n ? std::move(n).value() : v;
    }
    return v;
  }
  if (v.is_number_float()) {
    auto n = kubeNumber(v.get<double>());
    return n ? std::move(n).value() : v;
  }
  return v;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Result<std::vector<Json>> parseJsonStream(std::string_view text) {
  std::vector<Json> out;
  size_t i = 0, n = text.size();
  size_t counted = 0;
  int line = 1;
  for (;;) {
    while (i < n && isJsonSpace(text[i])) i++;
    if (i >= n) break;
    size_t start = i;
    char c = text[i];
    if (c == '{' || c == '[') {
      int depth = 0;
      bool inString = false;
      for (; i < n; i++) {
        char ch = text[i];
        if (inString) {
          if (ch == '\\') i++;
          else if (ch == '"') inString = false;
        } else if (ch == '"') {
          inString = true;
        } else if (ch == '{' || ch == '[') {
          depth++;
        } else if (ch == '}' || ch == ']') {
          if (--depth == 0) {
            i++;
            break;
          }
        }
      }
      if (depth != 0 || inString) return Err("invalid JSON: unexpected end of input");
    } else if (c == '"') {
      for (i++; i < n && text[i] != '"'; i++) {
        if (text[i] == '\\') i++;
      }
      if (i >= n) return Err("invalid JSON: unexpected end of input");
      i++;
    } else {
      while (i < n && !isJsonSpace(text[i]) && !std::strchr(",:[]{}\"", text[i])) i++;
      if (i == start) return Err(std::string("invalid JSON: unexpected character '") + c + "'");
    }
    auto v = parseJson(text.substr(start, i - start));
    if (!v) {
      // The parser counts lines from the start of the value; name where that is.
      for (; counted < start; counted++) {
        if (text[counted] == '\n') line++;
      }
      std::string detail = v.error().text();
      const std::string prefix = "invalid JSON: ";
      if (detail.rfind(prefix, 0) == 0) detail.erase(0, prefix.size());
      return Err("invalid JSON in the document at line " + std::to_string(line) + ": " + detail);
    }
    if (!v->is_null()) out.push_back(normalizeNumbers(std::move(v).value()));
  }
  return out;
}

// Leading white space as Go's unicode.IsSpace sees it.
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      i++;
    } else if (c == 0xC2 && i + 1 < s.size() &&
               (static_cast<unsigned char>(s[i + 1]) == 0x85 || static_cast<unsigned char>(s[i + 1]) == 0xA0)) {
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

// ---- writing ----

bool inWords(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

// Numbers in any YAML 1.1 or 1.2 form, after an optional sign and with '_' removed:
// decimal and float forms, 0x/0o/0b, leading-zero octal, base 60 ("1:30", "1:30.5").
bool looksNumeric(std::string_view s) {
  std::string t;
  for (char c : s) {
    if (c != '_') t += c;
  }
  std::string_view v = t;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  if (v.empty()) return false;
  if (yamlStyleFloat(v)) return true;
  if (v.size() >= 2 && v[0] == '0') {
    char p = static_cast<char>(v[1] | 0x20);
    int base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
    if (base) {
      auto rest = v.substr(2);
      bool ok = !rest.empty();
      for (char c : rest) ok = ok && digitValue(c) < base;
      if (ok) return true;
    }
  }
  // Base 60: digits, then one or more ":" groups of digits, then an optional fraction.
  size_t i = 0;
  while (i < v.size() && isDigit(v[i])) i++;
  if (i == 0 || i >= v.size() || v[i] != ':') return false;
  while (i < v.size() && v[i] == ':') {
    i++;
    size_t d = i;
    while (i < v.size() && isDigit(v[i])) i++;
    if (i == d) return false;
  }
  if (i < v.size() && v[i] == '.') {
    i++;
    while (i < v.size() && isDigit(v[i])) i++;
  }
  return i == v.size();
}

bool looksLikeDate(std::string_view s) {
  return s.size() >= 6 && isDigit(s[0]) && isDigit(s[1]) && isDigit(s[2]) && isDigit(s[3]) &&
         s[4] == '-' && isDigit(s[5]);
}

// Characters that YAML readers turn into other characters or line breaks.
bool hasTroubleChars(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r' || c == '\t') return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return true;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
      return true;
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
        static_cast<unsigned char>(s[i + 2]) == 0xBF)
      return true;
  }
  return false;
}

struct EmitterHandle {
  yaml_emitter_t e;
  std::string out;
  EmitterHandle() {
    yaml_emitter_initialize(&e);
    yaml_emitter_set_output(&e, &EmitterHandle::write, this);
    yaml_emitter_set_unicode(&e, 1);
    yaml_emitter_set_width(&e, -1);  // no folding: long lines stay one line
    yaml_emitter_set_indent(&e, 2);
  }
  ~EmitterHandle() { yaml_emitter_delete(&e); }
  EmitterHandle(const EmitterHandle&) = delete;
  EmitterHandle& operator=(const EmitterHandle&) = delete;

  static int write(void* data, unsigned char* buf, size_t size) {
    static_cast<EmitterHandle*>(data)->out.append(reinterpret_cast<const char*>(buf), size);
    return 1;
  }

  bool emit(yaml_event_t* ev) { return yaml_emitter_emit(&e, ev) != 0; }

  bool scalar(const std::string& text, yaml_scalar_style_t style, bool plainImplicit) {
    yaml_event_t ev;
    if (!yaml_scalar_event_initialize(
            &ev, nullptr, nullptr,
            reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.c_str())),
            static_cast<int>(text.size()), plainImplicit ? 1 : 0, 1, style))
      return false;
    return emit(&ev);
  }

  bool string(std::string_view raw, bool root) {
    std::string s = validUTF8(raw);
    yaml_scalar_style_t style = YAML_PLAIN_SCALAR_STYLE;
    bool multiLine = s.find('\n') != std::string::npos;
    if (yamlNeedsQuotes(s) || hasTroubleChars(s) || (multiLine && root)) {
      style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    } else if (multiLine) {
      style = YAML_LITERAL_SCALAR_STYLE;  // the emitter falls back to quotes when it must
    }
    return scalar(s, style, style == YAML_PLAIN_SCALAR_STYLE);
  }

  bool node(const Json& v, bool root) {
    switch (v.type()) {
      case Json::value_t::object: {
        yaml_event_t ev;
        yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
        if (!emit(&ev)) return false;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!string(it.key(), false) || !node(it.value(), false)) return false;
        }
        yaml_mapping_end_event_initialize(&ev);
        return emit(&ev);
      }
      case Json::value_t::array: {
        yaml_event_t ev;
        yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
        if (!emit(&ev)) return false;
        for (const auto& x : v) {
          if (!node(x, false)) return false;
        }
        yaml_sequence_end_event_initialize(&ev);
        return emit(&ev);
      }
      case Json::value_t::string:
        return string(v.get_ref<const std::string&>(), root);
      case Json::value_t::boolean:
        return scalar(v.get<bool>() ? "true" : "false", YAML_PLAIN_SCALAR_STYLE, true);
      case Json::value_t::number_integer:
        return scalar(std::to_string(v.get<int64_t>()), YAML_PLAIN_SCALAR_STYLE, true);
      case Json::value_t::number_unsigned:
        return scalar(std::to_string(v.get<uint64_t>()), YAML_PLAIN_SCALAR_STYLE, true);
      case Json::value_t::number_float:
        return scalar(floatText(v.get<double>()), YAML_PLAIN_SCALAR_STYLE, true);
      case Json::value_t::binary: {
        const auto& b = v.get_binary();
        return string(base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())),
                      root);
      }
      default:
        return scalar("null", YAML_PLAIN_SCALAR_STYLE, true);
    }
  }

  // A float that every YAML reader takes for a float: always a point, signed exponent.
  static std::string floatText(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    std::string s = Json(d).dump();
    auto e = s.find_first_of("eE");
    std::string mant = s.substr(0, e);
    std::string exp = e == std::string::npos ? "" : s.substr(e);
    if (mant.find('.') == std::string::npos) mant += ".0";
    if (!exp.empty() && exp[1] != '+' && exp[1] != '-') exp.insert(1, "+");
    return mant + exp;
  }
};

}  // namespace

Result<Json> parseYaml(std::string_view text) { return readOne(text, 0); }

Result<std::vector<Json>> parseDocuments(std::string_view text) {
  size_t first = skipSpace(text, 0);
  if (first < text.size() && first < 4096 && text[first] == '{') return parseJsonStream(text);

  std::vector<Json> docs;
  size_t pos = 0, docStart = 0;
  int line = 0, docLine = 0;
  auto flush = [&](size_t end) -> Status {
    if (end > docStart) {
      auto v = readOne(text.substr(docStart, end - docStart), docLine);
      if (!v) return v.error();
      if (!v->is_null()) docs.push_back(std::move(v).value());
    }
    return Ok();
  };
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view l = text.substr(pos, next - pos);
    if (l.substr(0, 3) == "---") {
      size_t k = skipSpace(l, 3);
      if (k < l.size() && l[k] != '#') {
        std::string rest(l.substr(k));
        while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' ')) rest.pop_back();
        return Err("yaml: line " + std::to_string(line + 1) + ": invalid document separator: " + rest);
      }
      TW_TRY(flush(pos));
      docStart = next;
      docLine = line + 1;
    }
    pos = next;
    line++;
  }
  TW_TRY(flush(text.size()));
  return docs;
}

std::string toYaml(const Json& value) {
  EmitterHandle h;
  yaml_event_t ev;
  bool ok = yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING) && h.emit(&ev) &&
            yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1) && h.emit(&ev) &&
            h.node(value, true) && yaml_document_end_event_initialize(&ev, 1) && h.emit(&ev) &&
            yaml_stream_end_event_initialize(&ev) && h.emit(&ev);
  (void)ok;  // inputs are made valid first; on a failure the text so far is all there is
  if (h.out.empty() || h.out.back() != '\n') h.out += '\n';
  return std::move(h.out);
}

bool yamlNeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  if (resolvePlain(s).kind != Scalar::String) return true;
  if (inWords(s, {"<<", "=", "~", "y", "Y", "n", "N", "yes", "Yes", "YES", "no", "No", "NO", "on", "On",
                  "ON", "off", "Off", "OFF", "true", "True", "TRUE", "false", "False", "FALSE", "null",
                  "Null", "NULL"}))
    return true;
  std::string_view t = s;
  if (t[0] == '+' || t[0] == '-') t.remove_prefix(1);
  if (inWords(t, {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"})) return true;
  return looksNumeric(s) || looksLikeDate(s);
}

namespace detail {

std::optional<Json> readBlockYaml(std::string_view text) { return readBlock(text); }
Result<Json> readYamlWithLibyaml(std::string_view text) { return readWithLibyaml(text, 0); }

}  // namespace detail
}  // namespace tw
