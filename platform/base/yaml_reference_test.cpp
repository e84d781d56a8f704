// The YAML reader as it was before it built JSON straight from the parser's events:
// kept as the oracle of the differential tests. Not used by the product. One fix came
// along: float keys past float32's range crashed the old key naming.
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

#include "platform/base/encoding.h"

namespace tw::reference {
namespace {

// libyaml hands over resolved tags, so !!int in the text arrives in this long form. scalarNode
// compares against these strings exactly, and a tag that matches none of them leaves the scalar as
// text.
constexpr const char* kTagInt = "tag:yaml.org,2002:int";
constexpr const char* kTagFloat = "tag:yaml.org,2002:float";
constexpr const char* kTagBool = "tag:yaml.org,2002:bool";
constexpr const char* kTagNull = "tag:yaml.org,2002:null";
constexpr const char* kTagBinary = "tag:yaml.org,2002:binary";
constexpr const char* kTagMerge = "tag:yaml.org,2002:merge";

// ---- scalar rules (YAML 1.1 as Kubernetes' decoder applies them) ----

struct Scalar {
  // Readers look just at the field that kind selects. The parse helpers write their output only on
  // success, so a failed attempt leaves its field at zero.
  enum Kind { String, Null, Bool, Int, Uint, Float } kind = String;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// 99 is above every base in use (at most 16), so parseUintBase0 refuses other characters with its
// one test of digit against base.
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
    // A prefix counts only when something follows it, and OR with 0x20 folds its letter to lower
    // case. "0x1F" is base 16 with "1F" left; "0x" is too short, is taken as octal with "x" left,
    // and fails on that digit.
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
    // The test comes before the multiplication, which would otherwise wrap silently. In base 10
    // with v = 1844674407370955161, digit 5 gives exactly 2^64-1 and passes, while digit 6 lowers
    // the limit to 1844674407370955160 and is refused.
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
    // The negative side reaches one further than the positive. 2^63 has no positive int64_t form,
    // so it is mapped straight to the minimum instead of being negated.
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
  // Callers need this check before strtod_l, which would also take hex floats, "inf", "nan" and
  // leading blanks. "0x1p3" stops at the x, short of the end, and so stays a string.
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
bool parseFloatText(const std::string& s, double& out) {
  // Created on the first call and kept for the life of the process. Passing it to strtod_l leaves
  // the thread's own locale untouched.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char* end = nullptr;
  double v = strtod_l(s.c_str(), &end, cLocale);
  if (end != s.c_str() + s.size()) return false;
  if (std::isinf(v)) return false;  // overflow: Go refuses it, so it stays a string
  // Underflow is not refused: "1e-400" gives 0 here and ends as the integer 0.
  out = v;
  return true;
}

// Tries the word table, int64, uint64 and then float; text that fits none stays a String. The
// order matters: "1" would also pass as a float, and "017" must become octal 15 before the float
// rule could read it as 17.
Scalar resolvePlain(std::string_view in) {
  Scalar r;
  // The number is a code for the switch below. Matching is by exact case, so "tRue" is no boolean.
  // The empty text is listed too, which is what makes in[0] valid after the lookup.
  static const std::map<std::string_view, int> words = {
      {"y", 1}, {"Y", 1}, {"yes", 1}, {"Yes", 1}, {"YES", 1},
      {"true", 1}, {"True", 1}, {"TRUE", 1}, {"on", 1}, {"On", 1}, {"ON", 1},
      {"n", 0}, {"N", 0}, {"no", 0}, {"No", 0}, {"NO", 0},
      {"false", 0}, {"False", 0}, {"FALSE", 0}, {"off", 0}, {"Off", 0}, {"OFF", 0},
      {"", 2}, {"~", 2}, {"null", 2}, {"Null", 2}, {"NULL", 2},
      {".nan", 3}, {".NaN", 3}, {".NAN", 3},
      {".inf", 4}, {".Inf", 4}, {".INF", 4}, {"+.inf", 4}, {"+.Inf", 4}, {"+.INF", 4},
      {"-.inf", 5}, {"-.Inf", 5}, {"-.INF", 5},
  };
  auto w = words.find(in);
  if (w != words.end()) {
    switch (w->second) {
      case 0: case 1: r.kind = Scalar::Bool; r.b = w->second == 1; break;
      case 2: r.kind = Scalar::Null; break;
      case 3: r.kind = Scalar::Float; r.f = std::nan(""); break;
      case 4: r.kind = Scalar::Float; r.f = HUGE_VAL; break;
      case 5: r.kind = Scalar::Float; r.f = -HUGE_VAL; break;
    }
    return r;
  }
  char c = in[0];
  // Underscores are not dropped on this path, so "._5" stays a string, while "1_0.5" further down
  // becomes 10.5.
  if (c == '.') {
    // ^\.[0-9]+([eE][-+]?[0-9]+)?$ is what Go's ParseFloat takes here.
    if (yamlStyleFloat(in) && parseFloatText(std::string(in), r.f)) r.kind = Scalar::Float;
    return r;
  }
  if (!isDigit(c) && c != '+' && c != '-') return r;
  std::string plain;
  plain.reserve(in.size());
  for (char ch : in) {
    if (ch != '_') plain += ch;
  }
  if (parseIntBase0(plain, r.i)) {
    r.kind = Scalar::Int;
    return r;
  }
  // Reached by values from 2^63 to 2^64-1, since smaller ones were taken as Int. With a plus sign
  // the same digits go on to the float rule.
  if (plain[0] != '+' && plain[0] != '-' && parseUintBase0(plain, r.u)) {
    r.kind = Scalar::Uint;
    return r;
  }
  // Also takes digits that failed as octal or are too long for 64 bits: "08" fails on the 8 in
  // base 8, then reads here as 8.0, which kubeNumber turns into 8.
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
  // Outside these bounds Go's JSON encoder writes an exponent, so the number stays a float.
  if (a < 1e-6 || a >= 1e21) return Json(f);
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
  // exp + 1 digits stand before the point. 1.5 gives digits "15" and exp 0, and 2 > 1 means a
  // fraction; 1e3 gives "1" and exp 3 and is padded to "1000". The check also keeps the padding
  // count from going negative.
  if (static_cast<int>(digits.size()) > exp + 1) return Json(f);  // has a fraction
  digits.append(static_cast<size_t>(exp + 1) - digits.size(), '0');
  int64_t v;
  // The first digit is never 0, so the text cannot be taken for octal. 2^63 prints as
  // 9.223372036854776e+18, is padded to 9223372036854776000 and stays a float.
  if (!parseIntBase0((neg ? "-" : "") + digits, v)) return Json(f);  // past int64
  return Json(v);
}

Result<Json> scalarJson(const Scalar& s, std::string_view text) {
  switch (s.kind) {
    case Scalar::String: return Json(std::string(text));
    case Scalar::Null: return Json(nullptr);
    case Scalar::Bool: return Json(s.b);
    case Scalar::Int: return Json(s.i);
    // Uint values are past int64, so they end as floats with a double's precision:
    // 12345678901234567890 becomes 1.2345678901234567e19.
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
  // Narrowing must follow the range check, because C++ leaves the conversion of a double beyond
  // float's range undefined. Values too small are fine: 1e-50 becomes 0 and is named "0", and
  // -1e-50 keeps its sign as "-0".
  float f = static_cast<float>(d);
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  // The float overload picks the fewest digits that identify a float32, so 3.14159265 is named
  // "3.1415927".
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
  // exp is the power of ten of the first digit: 100000 has 5 and is written out, 1e6 has 6 and
  // becomes "1e+06"; 0.0001 has -4 and is written out, 0.00001 becomes "1e-05".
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

// The parser owns buffers that yaml_parser_delete frees, so copying is forbidden: two handles
// would free the same memory.
struct ParserHandle {
  yaml_parser_t p;
  ParserHandle() { yaml_parser_initialize(&p); }
  ~ParserHandle() { yaml_parser_delete(&p); }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

// live says whether e holds an event that must be freed. The strings inside an event die with
// reset(), so whatever is needed longer is copied out first.
struct EventHandle {
  yaml_event_t e;
  bool live = false;
  ~EventHandle() {
    if (live) yaml_event_delete(&e);
  }
  void reset() {
    if (live) yaml_event_delete(&e);
    live = false;
  }
};

// One value with what a mapping needs to use it as a key or a merge source.
struct Node {
  Json value;
  size_t count = 1;  // nodes inside, for the alias budget
  bool isScalar = false;
  Scalar scalar;
  // The text as written, or the decoded bytes after !!binary. String keys are named from it.
  std::string text;
  // Marks a "<<" that asks for a merge. An aliased "<<", or a quoted one without a tag, leaves it
  // false and is an ordinary key.
  bool mergeKey = false;
};

// One open list or mapping, filled in place until its end event turns it into a Node for the frame
// below. count starts at 1 for the container itself.
struct Frame {
  bool isMap = false;
  Json value;
  size_t count = 1;
  std::string anchor;
  bool haveKey = false;
  std::string key;
  bool keyIsMerge = false;
};

// Runs libyaml's events through a stack of open containers. A scalar, an alias or a finished
// container becomes a Node, which deliver puts into the innermost open container or, with none
// open, makes the root. Parsing does not recurse, so deep input grows stack_ and not the call
// stack.
class DocumentReader {
 public:
  // libyaml keeps the pointer without copying, so text must outlive the reader. lineOffset is the
  // number of lines that precede text in the caller's input.
  DocumentReader(std::string_view text, int lineOffset) : lineOffset_(lineOffset) {
    yaml_parser_set_input_string(&h_.p, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }

  // The first document of the text; null when it has none.
  Result<Json> read() {
    EventHandle ev;
    for (;;) {
      ev.reset();
      if (!yaml_parser_parse(&h_.p, &ev.e)) return parserError();
      ev.live = true;
      const yaml_event_t& e = ev.e;
      line_ = static_cast<int>(e.start_mark.line) + 1;
      switch (e.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_START_EVENT:
          break;
        case YAML_STREAM_END_EVENT:
        case YAML_DOCUMENT_END_EVENT:
          // Stops at the end of the first document, so later ones are not parsed. An empty stream
          // gets here with root_ still null.
          return std::move(root_);
        case YAML_SCALAR_EVENT: {
          auto n = scalarNode(e);
          if (!n) return n.error();
          // The anchor is stored first, because the node is moved away by the delivery.
          if (e.data.scalar.anchor) TW_TRY(remember(reinterpret_cast<const char*>(e.data.scalar.anchor), *n));
          TW_TRY(deliver(std::move(n).value()));
          break;
        }
        case YAML_ALIAS_EVENT: {
          std::string name = reinterpret_cast<const char*>(e.data.alias.anchor);
          auto it = anchors_.find(name);
          if (it == anchors_.end()) return fail("unknown anchor '" + name + "' referenced");
          // Charged before the copy, so an alias over the budget is refused without building it.
          TW_TRY(spend(it->second.count));
          Node n = it->second;
          n.mergeKey = false;
          TW_TRY(deliver(std::move(n)));
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          // Checked before the push, so exactly kMaxYamlDepth open containers are allowed.
          if (static_cast<int>(stack_.size()) >= kMaxYamlDepth) {
            return fail("nesting deeper than " + std::to_string(kMaxYamlDepth) + " levels");
          }
          Frame f;
          f.isMap = e.type == YAML_MAPPING_START_EVENT;
          f.value = f.isMap ? Json::object() : Json::array();
          const yaml_char_t* a = f.isMap ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
          if (a) f.anchor = reinterpret_cast<const char*>(a);
          stack_.push_back(std::move(f));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          // The frame must leave the stack before deliver runs, since deliver writes into whatever
          // is on top, here the parent.
          Frame f = std::move(stack_.back());
          stack_.pop_back();
          Node n;
          n.value = std::move(f.value);
          n.count = f.count;
          // An anchor becomes known only when its container closes. With no earlier a, "&a [*a]"
          // fails as an unknown anchor, and no cycle can arise.
          if (!f.anchor.empty()) TW_TRY(remember(f.anchor, n));
          TW_TRY(deliver(std::move(n)));
          break;
        }
        default:
          break;
      }
    }
  }

 private:
  Error fail(const std::string& what) const {
    return Error("yaml: line " + std::to_string(line_ + lineOffset_) + ": " + what);
  }

  // Uses the parser's own mark, since line_ still belongs to the last event that was read.
  Error parserError() const {
    const yaml_parser_t& p = h_.p;
    int line = static_cast<int>(p.problem_mark.line) + 1 + lineOffset_;
    std::string msg = p.problem ? p.problem : "unknown error";
    if (p.context) msg = std::string(p.context) + ": " + msg;
    return Error("yaml: line " + std::to_string(line) + ": " + msg);
  }

  // Anchored copies count against the same budget as expanded aliases: nested
  // anchors would otherwise copy a big document once per level.
  Status remember(const std::string& name, const Node& n) {
    TW_TRY(spend(n.count));
    anchors_[name] = n;
    return Ok();
  }

  Status spend(size_t nodes) {
    // The sum never goes down, and nodes that are neither anchored nor aliased cost nothing.
    // Exactly kMaxAliasNodes still passes.
    aliasNodes_ += nodes;
    if (aliasNodes_ > kMaxAliasNodes) {
      return fail("document has too many aliased nodes (more than " + std::to_string(kMaxAliasNodes) + ")");
    }
    return Ok();
  }

  Result<Node> scalarNode(const yaml_event_t& e) {
    Node n;
    n.isScalar = true;
    n.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    const char* tag = reinterpret_cast<const char*>(e.data.scalar.tag);
    bool plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    if (!tag) {
      if (plain) {
        n.scalar = resolvePlain(n.text);
        n.mergeKey = n.text == "<<";
      }
    } else if (std::strcmp(tag, kTagInt) == 0 || std::strcmp(tag, kTagFloat) == 0 ||
               std::strcmp(tag, kTagBool) == 0) {
      // These tags override quoting, so !!int "12" is resolved as if it were plain.
      n.scalar = resolvePlain(n.text);
      auto k = n.scalar.kind;
      bool okInt = k == Scalar::Int || k == Scalar::Uint;
      if (std::strcmp(tag, kTagInt) == 0 && !okInt) return fail("cannot read " + quote(n.text) + " as !!int");
      if (std::strcmp(tag, kTagBool) == 0 && k != Scalar::Bool) {
        return fail("cannot read " + quote(n.text) + " as !!bool");
      }
      if (std::strcmp(tag, kTagFloat) == 0) {
        // As a value the number may turn back into an integer in kubeNumber, but as a key it goes
        // through goFloatKey: !!float 1000000 is named "1e+06".
        if (k == Scalar::Int) n.scalar.f = static_cast<double>(n.scalar.i);
        else if (k == Scalar::Uint) n.scalar.f = static_cast<double>(n.scalar.u);
        else if (k != Scalar::Float) return fail("cannot read " + quote(n.text) + " as !!float");
        n.scalar.kind = Scalar::Float;
      }
    } else if (std::strcmp(tag, kTagNull) == 0) {
      n.scalar.kind = Scalar::Null;
    } else if (std::strcmp(tag, kTagBinary) == 0) {
      std::string packed;
      for (char c : n.text) {
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') packed += c;
      }
      auto bytes = base64Decode(packed);
      if (!bytes) return fail("invalid !!binary value: " + bytes.error().text());
      n.text = std::move(bytes).value();
    } else if (std::strcmp(tag, kTagMerge) == 0) {
      n.mergeKey = n.text == "<<";
    }
    // !!str, "!", !!timestamp and tags of other applications keep the text.
    auto v = scalarJson(n.scalar, n.text);
    if (!v) return fail(v.error().text());
    n.value = std::move(v).value();
    return n;
  }

  // Keys are named from the resolved value, not the spelling: 0x10 becomes "16" and yes becomes
  // "true", so two spellings can name one entry.
  Result<std::string> keyText(const Node& n) {
    if (!n.isScalar) return fail("a mapping key must be a scalar, not a list or a mapping");
    switch (n.scalar.kind) {
      case Scalar::String: return n.text;
      case Scalar::Null: return fail("a mapping key cannot be null");
      case Scalar::Bool: return std::string(n.scalar.b ? "true" : "false");
      case Scalar::Int: return std::to_string(n.scalar.i);
      case Scalar::Uint: return fail("unsupported mapping key " + n.text + " (past the 64-bit integer range)");
      case Scalar::Float: return goFloatKey(n.scalar.f);
    }
    return n.text;
  }

  Status merge(Frame& into, const Node& src) {
    auto mergeOne = [&](const Json& m) -> Status {
      if (!m.is_object()) return fail("a merge (<<) needs a mapping or a list of mappings");
      // Overwrites entries already read, and keys that follow overwrite these in turn: q: 3 and
      // then <<: {q: 2} leaves q at 2.
      for (auto it = m.begin(); it != m.end(); ++it) into.value[it.key()] = it.value();
      return Ok();
    };
    if (src.value.is_array()) {
      // Earlier mappings win, so they are applied last.
      for (auto it = src.value.rbegin(); it != src.value.rend(); ++it) TW_TRY(mergeOne(*it));
      return Ok();
    }
    return mergeOne(src.value);
  }

  Status deliver(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n.value);
      return Ok();
    }
    Frame& top = stack_.back();
    // Keys count as well as values, so {p: 1, q: 2} is 5 nodes: the mapping, two keys and two
    // values.
    top.count += n.count;
    if (!top.isMap) {
      top.value.push_back(std::move(n.value));
      return Ok();
    }
    if (!top.haveKey) {
      top.keyIsMerge = n.isScalar && n.mergeKey;
      if (!top.keyIsMerge) {
        auto k = keyText(n);
        if (!k) return k.error();
        top.key = std::move(k).value();
      }
      top.haveKey = true;
      return Ok();
    }
    // Cleared before either branch, so the node after this value is read as a key again.
    top.haveKey = false;
    if (top.keyIsMerge) return merge(top, n);
    top.value[top.key] = std::move(n.value);  // a repeated key: the last one wins
    return Ok();
  }

  int lineOffset_;
  ParserHandle h_;
  std::vector<Frame> stack_;
  std::map<std::string, Node> anchors_;
  size_t aliasNodes_ = 0;
  int line_ = 0;
  Json root_;
};

Result<Json> readOne(std::string_view text, int lineOffset) {
  try {
    DocumentReader r(text, lineOffset);
    return r.read();
  } catch (const std::exception& e) {
    return Err(std::string("yaml: ") + e.what());
  }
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

// Cuts the text into values by counting brackets and leaves the real syntax check to parseJson:
// "{]" is cut as one value here and refused there. Values may follow each other without a
// separator.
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
          // Skips the escaped character, so \" does not end the string. If the text stops here,
          // inString stays true and the check after the loop reports the early end.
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

}  // namespace

Result<Json> parseYaml(std::string_view text) { return readOne(text, 0); }

Result<std::vector<Json>> parseDocuments(std::string_view text) {
  size_t first = skipSpace(text, 0);
  // Only "{" chooses the JSON path; a leading "[" is read as YAML.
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
    // Only dashes at the very start of a line separate documents; indented ones inside a block
    // scalar remain text.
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

}  // namespace tw::reference
