// The evaluator of the stack template language and its functions. It keeps Go's
// text/template order of evaluation and its notion of the current node, so that an
// error names the same place Go's would.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/base/encoding.h"
#include "stacks/internal/template_tree.h"
#include "stacks/internal/utf8.h"
#include "stacks/template.h"

namespace tw {
namespace detail {
namespace {

using Value = TemplateValue;
using Kind = TemplateValue::Kind;

// Thrown by Executor::errorf with the finished message and turned into an Err by run(), so the
// functions that walk the tree need no error result of their own.
struct ExecError {
  std::string message;
};
// A function's own failure, reported as "error calling NAME: …".
struct CallError {
  // Holds only the reason. evalCall catches it and adds the function's name and the place, which
  // equal() and call() don't know.
  std::string message;
};

// ---- printing, as Go's fmt prints with %v

// Shortest digits and decimal exponent: v = 0.d1d2d3… × 10^dp.
void shortestDigits(double v, std::string& digits, int& dp) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars takes a leading minus but no plus, so the plus of an exponent such as e+04 is
  // stepped over by hand.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Scientific form has one digit before the point, so 0.d1d2… needs an exponent one higher:
  // 1.25e+01 gives digits 125 and dp 2, that is 0.125 × 10^2.
  dp = exp + 1;
  if (digits == "0") dp = 1;
}

// Needs at least one digit in d and undoes the shift in dp: digits 12345 with dp 5 print as
// 1.2345e+04. The exponent gets a sign and at least two digits.
std::string formatE(bool neg, const std::string& d, int dp) {
  std::string out = neg ? "-" : "";
  out += d[0];
  if (d.size() > 1) out += "." + d.substr(1);
  int exp = d == "0" ? 0 : dp - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

// Places the point by dp. Digits 12 with dp -3 give 0.00012, with dp 4 they are padded to 1200,
// and digits 125 with dp 2 split into 12.5.
std::string formatF(bool neg, const std::string& d, int dp) {
  std::string out = neg ? "-" : "";
  if (dp <= 0) {
    out += "0." + std::string(static_cast<size_t>(-dp), '0') + d;
  } else if (static_cast<size_t>(dp) >= d.size()) {
    out += d + std::string(static_cast<size_t>(dp) - d.size(), '0');
  } else {
    out += d.substr(0, static_cast<size_t>(dp)) + "." + d.substr(static_cast<size_t>(dp));
  }
  return out;
}

// strconv.FormatFloat(v, 'g', -1, 64), which %v uses.
std::string goFloat(double v) {
  // NaN and the infinities have no exponent, so they are answered before shortestDigits looks for
  // an 'e' in the text.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string d;
  int dp;
  shortestDigits(v, d, dp);
  bool neg = std::signbit(v);
  int exp = dp - 1;
  if (d == "0") exp = 0;
  // So 123456 (exp 5) stays plain and 1000000 (exp 6) becomes 1e+06, while 0.0001 stays plain and
  // 0.00001 becomes 1e-05.
  if (exp < -4 || exp >= 6) return formatE(neg, d, dp);  // %v decides as for precision 6
  return formatF(neg, d, dp);
}

// encoding/json's float form.
std::string jsonFloat(double v) {
  double a = std::fabs(v);
  std::string d;
  int dp;
  shortestDigits(v, d, dp);
  bool neg = std::signbit(v);
  // Zero is kept out by hand: it is below 1e-6 and must still print as 0.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = formatE(neg, d, dp);
    size_t n = s.size();
    // formatE pads the exponent to two digits, but JSON here wants 1e-7 and not 1e-07. For 1e-07 n
    // is 5, and erase(3, 1) removes the zero; e-12 doesn't match and stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  return formatF(neg, d, dp);
}

void print(const Value& v, std::string& out);

void printMap(const TemplateData& m, std::string& out) {
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    print(v, out);
  }
  out += ']';
}

void print(const Value& v, std::string& out) {
  switch (v.kind) {
    case Kind::None: out += "<no value>"; break;
    case Kind::Bool: out += v.b ? "true" : "false"; break;
    case Kind::Int: out += std::to_string(v.i); break;
    case Kind::Float: out += goFloat(v.f); break;
    case Kind::String: out += v.s; break;
    case Kind::Map: printMap(*v.map, out); break;
  }
}

// Text form of an argument for the string functions. A string comes back as it is, and the other
// kinds go through print, so a value of Kind::None reads <no value>.
std::string printed(const Value& v) {
  if (v.kind == Kind::String) return v.s;
  std::string out;
  print(v, out);
  return out;
}

// encoding/json's string form with its HTML escapes.
void jsonString(std::string_view s, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      s.remove_prefix(1);
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        out += static_cast<char>(c);
        continue;
      }
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      continue;
    }
    auto [r, w] = decodeRune(s);
    // A width of 1 marks a byte that isn't valid UTF-8. A real U+FFFD in the text is three bytes
    // wide and is copied unchanged.
    if (r == 0xFFFD && w == 1) out += "\\ufffd";
    else if (r == 0x2028) out += "\\u2028";
    else if (r == 0x2029) out += "\\u2029";
    else out.append(s.substr(0, w));
    s.remove_prefix(w);
  }
  out += '"';
}

void toJson(const Value& v, std::string& out) {
  switch (v.kind) {
    case Kind::None: out += "null"; break;
    case Kind::Bool: out += v.b ? "true" : "false"; break;
    case Kind::Int: out += std::to_string(v.i); break;
    case Kind::Float: out += jsonFloat(v.f); break;
    case Kind::String: jsonString(v.s, out); break;
    case Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, x] : *v.map) {
        if (!first) out += ',';
        first = false;
        jsonString(k, out);
        out += ':';
        toJson(x, out);
      }
      out += '}';
    }
  }
}

// Decides if, and, or and not. Only emptiness counts for a string, so the text "false" is true.
bool truth(const Value& v) {
  switch (v.kind) {
    case Kind::None: return false;
    case Kind::Bool: return v.b;
    case Kind::Int: return v.i != 0;
    case Kind::Float: return v.f != 0;
    case Kind::String: return !v.s.empty();
    case Kind::Map: return !v.map->empty();
  }
  return false;
}

const char* typeName(const Value& v) {
  switch (v.kind) {
    case Kind::None: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float64";
    case Kind::String: return "string";
    case Kind::Map: return "map[string]interface {}";
  }
  return "";
}

// Values of different kinds don't compare: an int against a float throws, even for 1 and 1.0.
// Kind::None is the exception, as it equals only itself and gives false against the rest. Two maps
// throw, since maps can't be compared.
bool equal(const Value& a, const Value& b) {
  bool basicA = a.kind != Kind::None && a.kind != Kind::Map;
  bool basicB = b.kind != Kind::None && b.kind != Kind::Map;
  if (a.kind != b.kind && (basicA || basicB)) {
    if (a.kind != Kind::None && b.kind != Kind::None) throw CallError{"incompatible types for comparison"};
    return false;
  }
  switch (a.kind) {
    case Kind::Bool: return a.b == b.b;
    case Kind::Int: return a.i == b.i;
    case Kind::Float: return a.f == b.f;
    case Kind::String: return a.s == b.s;
    default: break;
  }
  if (a.kind == Kind::None || b.kind == Kind::None) return a.kind == b.kind;
  throw CallError{"non-comparable type " + printed(b) + ": " + typeName(b)};
}

// ---- the functions

enum class Fn { And, Or, Not, Eq, Ne, Quote, ToJson, B64enc, Default, Lower, Upper, Trim, Indent, Nindent };

struct FnInfo {
  std::string_view name;
  Fn fn;
  int fixed;       // parameters before a variadic tail, or all of them
  bool variadic;
  bool intFirst;   // the first parameter is an int (indent, nindent)
};

// Parser::isFunction keeps its own list of these names, and both must change together: a name
// absent there is refused at parse time, and one absent here fails only when it is run.
constexpr FnInfo kFunctions[] = {
    {"and", Fn::And, 1, true, false},        {"or", Fn::Or, 1, true, false},
    {"not", Fn::Not, 1, false, false},       {"eq", Fn::Eq, 1, true, false},
    {"ne", Fn::Ne, 2, false, false},         {"quote", Fn::Quote, 1, false, false},
    {"toJson", Fn::ToJson, 1, false, false}, {"b64enc", Fn::B64enc, 1, false, false},
    {"default", Fn::Default, 2, false, false}, {"lower", Fn::Lower, 1, false, false},
    {"upper", Fn::Upper, 1, false, false},   {"trim", Fn::Trim, 1, false, false},
    {"indent", Fn::Indent, 2, false, true},  {"nindent", Fn::Nindent, 2, false, true},
};

const FnInfo* findFunction(std::string_view name) {
  for (const auto& f : kFunctions)
    if (f.name == name) return &f;
  return nullptr;
}

Value textValue(std::string s) { return Value::text(std::move(s)); }

class Executor {
 public:
  // Keeps a reference to the tree and a pointer to the data, not copies, so both must outlive the
  // executor.
  Executor(const TemplateTree& t, const TemplateData& data) : t_(t) {
    dot_.kind = Kind::Map;
    dot_.map = &data;
  }

  // Works once per executor, as the output is moved out at the end. On failure the text written so
  // far is dropped and only the message is returned.
  Result<std::string> run() {
    try {
      walk(*t_.root);
      return std::move(out_);
    } catch (const ExecError& e) {
      return Err(e.message);
    }
  }

 private:
  // Works out the place from node_, so an evaluator must set node_ before it can fail. The line
  // counts from 1 and the column counts bytes from 0: in "a\n{{.x}}" the field has pos 4 and the
  // newline is at 1, which gives 2:2.
  [[noreturn]] void errorf(const std::string& msg) {
    if (!node_) throw ExecError{"template: " + t_.name + ": " + msg};
    size_t pos = node_->pos;
    std::string_view before = std::string_view(t_.text).substr(0, pos);
    size_t nl = before.rfind('\n');
    size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
    size_t line = 1;
    for (char c : before) line += c == '\n';
    throw ExecError{"template: " + t_.name + ":" + std::to_string(line) + ":" + std::to_string(col) +
                    ": executing " + quote(t_.name) + " at <" + nodeString(*node_) + ">: " + msg};
  }

  // Checks before appending, so the output doesn't grow past the limit; exactly the limit is
  // allowed.
  void write(std::string_view s) {
    if (out_.size() + s.size() > kMaxTemplateOutput) errorf("the output passes 64 MiB");
    out_ += s;
  }

  void walk(const Node& n) {
    node_ = &n;
    switch (n.type) {
      case NodeType::Action: {
        Value v = evalPipeline(*n.pipe);
        // Evaluating the pipeline moved node_ to some inner node. It is set back so that a failure
        // in write names the whole action.
        node_ = &n;
        if (v.kind == Kind::String) {
          write(v.s);
        } else {
          std::string s;
          print(v, s);
          write(s);
        }
        break;
      }
      case NodeType::If: {
        Value v = evalPipeline(*n.pipe);
        if (truth(v)) walk(*n.list);
        else if (n.elseList) walk(*n.elseList);
        break;
      }
      case NodeType::List:
        for (const Node* k : n.kids) walk(*k);
        break;
      case NodeType::Text:
        write(n.text);
        break;
      default:
        errorf("unknown node: " + nodeString(n));
    }
  }

  // Feeds the result of each command to the next as its last argument. have tells whether there is
  // an earlier result at all, because that result may be Kind::None and must still count as an
  // argument. v is overwritten only after evalCommand has returned, so the pointer stays good
  // during the call.
  Value evalPipeline(const Node& pipe) {
    node_ = &pipe;
    Value v;
    bool have = false;
    for (const Node* cmd : pipe.kids) {
      v = evalCommand(*cmd, have ? &v : nullptr);
      have = true;
    }
    return v;
  }

  void notAFunction(const Node& cmd, const Value* final) {
    if (cmd.kids.size() > 1 || final) errorf("can't give argument to non-function " + nodeString(*cmd.kids[0]));
  }

  // Passes the whole kids list on, with the callee itself at index 0; evalField and evalCall rely
  // on that when they count or skip arguments.
  Value evalCommand(const Node& cmd, const Value* final) {
    const Node& first = *cmd.kids[0];
    switch (first.type) {
      case NodeType::Field: return evalFieldNode(first, &cmd.kids, final);
      case NodeType::Chain: return evalChainNode(first, &cmd.kids, final);
      case NodeType::Identifier: return evalFunction(first, cmd, &cmd.kids, final);
      case NodeType::Pipe:
        notAFunction(cmd, final);
        return evalPipeline(first);
      default:
        break;
    }
    node_ = &first;
    notAFunction(cmd, final);
    switch (first.type) {
      case NodeType::Bool: return Value::boolean(first.boolean);
      case NodeType::Dot: return dot_;
      case NodeType::Nil: errorf("nil is not a command");
      case NodeType::Number: return idealConstant(first);
      case NodeType::String: return textValue(first.text);
      default: errorf("can't evaluate command " + quote(nodeString(first)));
    }
  }

  Value idealConstant(const Node& c) {
    node_ = &c;
    // A hex number may contain the digit e, and a character constant may be '.' or 'e', so neither
    // may be taken for a float by the search below.
    bool hexInt = c.text.size() > 2 && c.text[0] == '0' && (c.text[1] == 'x' || c.text[1] == 'X') &&
                  c.text.find_first_of("pP") == std::string::npos;
    bool runeInt = !c.text.empty() && c.text[0] == '\'';
    Value v;
    // The spelling decides the kind: the parser also sets isInt for 1e3 and 4.0, yet both become
    // floats here, while 1000 becomes an int.
    if (c.isFloat && !hexInt && !runeInt && c.text.find_first_of(".eEpP") != std::string::npos) {
      v.kind = Kind::Float;
      v.f = c.floatValue;
      return v;
    }
    if (c.isInt) {
      v.kind = Kind::Int;
      v.i = c.intValue;
      return v;
    }
    if (c.isUint) errorf(c.text + " overflows int");
    return v;
  }

  using Args = std::vector<const Node*>;

  Value evalFieldNode(const Node& field, const Args* args, const Value* final) {
    node_ = &field;
    return evalFieldChain(dot_, field.idents, args, final);
  }

  Value evalChainNode(const Node& chain, const Args* args, const Value* final) {
    node_ = &chain;
    if (chain.pipe->type == NodeType::Nil) errorf("indirection through explicit nil in " + nodeString(chain));
    Value recv = evalArgAny(*chain.pipe);
    return evalFieldChain(recv, chain.idents, args, final);
  }

  // Arguments go to the last name only; the earlier names are plain lookups. For .a.b the value of
  // a becomes the receiver for b.
  Value evalFieldChain(Value recv, const std::vector<std::string>& idents, const Args* args,
                       const Value* final) {
    for (size_t i = 0; i + 1 < idents.size(); i++) recv = evalField(idents[i], nullptr, nullptr, recv);
    return evalField(idents.back(), args, final, recv);
  }

  // A size above 1 means real arguments, as index 0 is the field itself. An absent key is an error
  // and not an empty value, so .x | default "y" fails when x has no entry and helps only when x is
  // present but empty.
  Value evalField(const std::string& name, const Args* args, const Value* final, const Value& recv) {
    if (recv.kind == Kind::None) errorf("nil data; no entry for key " + quote(name));
    bool hasArgs = (args && args->size() > 1) || final;
    if (recv.kind == Kind::Map) {
      if (hasArgs) errorf(name + " is not a method but has arguments");
      auto it = recv.map->find(name);
      if (it == recv.map->end()) errorf("map has no entry for key " + quote(name));
      return it->second;
    }
    errorf("can't evaluate field " + name + " in type " + typeName(recv));
  }

  Value evalFunction(const Node& ident, const Node& cmdNode, const Args* args, const Value* final) {
    node_ = &ident;
    const FnInfo* f = findFunction(ident.text);
    if (!f) errorf(quote(ident.text) + " is not a defined function");
    return evalCall(*f, cmdNode, args, final);
  }

  // An argument for an interface{} (or reflect.Value) parameter.
  Value evalArgAny(const Node& n) {
    node_ = &n;
    switch (n.type) {
      case NodeType::Dot: return dot_;
      case NodeType::Nil: return Value{};
      case NodeType::Field: {
        Args self{&n};
        return evalFieldNode(n, &self, nullptr);
      }
      case NodeType::Pipe: return evalPipeline(n);
      // A bare function name gets no arguments here, and each function needs at least one, so this
      // ends in a wrong-number error. A nested call must stand in parentheses, which makes it a
      // Pipe.
      case NodeType::Identifier: return evalFunction(n, n, nullptr, nullptr);
      case NodeType::Chain: return evalChainNode(n, nullptr, nullptr);
      case NodeType::Bool: return Value::boolean(n.boolean);
      case NodeType::Number: return idealConstant(n);
      case NodeType::String: return textValue(n.text);
      default: errorf("can't handle " + nodeString(n) + " for arg of type interface {}");
    }
  }

  Value validateInt(const Value& v) {
    if (v.kind == Kind::None) errorf("invalid value; expected int");
    if (v.kind != Kind::Int) errorf(std::string("wrong type for value; expected int; got ") + typeName(v));
    return v;
  }

  // An argument for an int parameter.
  Value evalArgInt(const Node& n) {
    node_ = &n;
    switch (n.type) {
      case NodeType::Dot: return validateInt(dot_);
      case NodeType::Nil: errorf("cannot assign nil to int");
      case NodeType::Field: case NodeType::Pipe: case NodeType::Identifier: case NodeType::Chain:
        return validateInt(evalArgAny(n));
      case NodeType::Number:
        // The parser sets isInt for whole floats too, so indent 2.0 works, while 2.5 falls through
        // to the error.
        if (n.isInt) {
          Value v;
          v.kind = Kind::Int;
          v.i = n.intValue;
          return v;
        }
        [[fallthrough]];
      default:
        errorf("expected integer; found " + nodeString(n));
    }
  }

  Value evalCall(const FnInfo& f, const Node& node, const Args* argsIn, const Value* final) {
    std::vector<const Node*> args;
    if (argsIn) args.assign(argsIn->begin() + 1, argsIn->end());
    size_t numIn = args.size() + (final ? 1 : 0);
    if (f.variadic) {
      if (numIn < static_cast<size_t>(f.fixed))
        errorf("wrong number of args for " + std::string(f.name) + ": want at least " +
               std::to_string(f.fixed) + " got " + std::to_string(args.size()));
    } else if (numIn != static_cast<size_t>(f.fixed)) {
      errorf("wrong number of args for " + std::string(f.name) + ": want " + std::to_string(f.fixed) +
             " got " + std::to_string(numIn));
    }
    // Comes before the arguments are evaluated, so operands after the deciding one are skipped:
    // and stops at the first false value, or at the first true one. The value itself is returned,
    // not a bool, so or "" "b" gives b. A piped value is already computed and counts as the last
    // operand.
    if (f.fn == Fn::And || f.fn == Fn::Or) {
      Value v;
      for (const Node* a : args) {
        v = evalArgAny(*a);
        if (truth(v) == (f.fn == Fn::Or)) return v;
      }
      if (final) v = *final;
      return v;
    }
    std::vector<Value> argv;
    argv.reserve(numIn);
    for (size_t i = 0; i < args.size(); i++) {
      argv.push_back(i == 0 && f.intFirst ? evalArgInt(*args[i]) : evalArgAny(*args[i]));
    }
    // The piped value fills the last place: .x | indent 4 calls indent with 4 and then .x.
    if (final) {
      if (f.intFirst && argv.empty()) argv.push_back(validateInt(*final));
      else argv.push_back(*final);
    }
    try {
      return call(f.fn, argv);
    } catch (const CallError& e) {
      // The arguments moved node_; the failure belongs to the call as a whole.
      node_ = &node;
      errorf("error calling " + std::string(f.name) + ": " + e.message);
    }
  }

  // evalCall has checked the argument counts, so a[0], and a[1] for two-parameter functions, can
  // be read directly. eq has one fixed parameter and a variadic tail, hence its own test.
  static Value call(Fn fn, const std::vector<Value>& a) {
    switch (fn) {
      case Fn::Not: return Value::boolean(!truth(a[0]));
      case Fn::Eq: {
        if (a.size() < 2) throw CallError{"missing argument for comparison"};
        // Stops at the first match, so eq 1 1 "a" is true, whereas eq 1 "a" 1 fails on the
        // mismatched types before it reaches the match.
        for (size_t i = 1; i < a.size(); i++)
          if (equal(a[0], a[i])) return Value::boolean(true);
        return Value::boolean(false);
      }
      case Fn::Ne: return Value::boolean(!equal(a[0], a[1]));
      case Fn::Quote: {
        std::string out;
        jsonString(printed(a[0]), out);
        return textValue(std::move(out));
      }
      case Fn::ToJson: {
        std::string out;
        toJson(a[0], out);
        return textValue(std::move(out));
      }
      case Fn::B64enc: return textValue(base64Encode(printed(a[0])));
      case Fn::Default: {
        // The fallback comes first and the tested value second, which suits .x | default "y".
        // Empty is narrower than false in truth(): 0 and an empty map are kept.
        const Value& v = a[1];
        bool empty = v.kind == Kind::None || (v.kind == Kind::String && v.s.empty()) ||
                     (v.kind == Kind::Bool && !v.b);
        return empty ? a[0] : v;
      }
      case Fn::Lower: return textValue(goLower(printed(a[0])));
      case Fn::Upper: return textValue(goUpper(printed(a[0])));
      case Fn::Trim: return textValue(std::string(goTrimSpace(printed(a[0]))));
      case Fn::Indent: case Fn::Nindent: {
        int64_t n = a[0].i;
        if (n < 0) throw CallError{"negative count " + std::to_string(n)};
        std::string text = printed(a[1]);
        size_t lines = 1;
        for (char c : text) lines += c == '\n';
        // Dividing first keeps n * lines from overflowing; past that test the product is at most
        // the limit, so the sum can be formed. lines is one more than the newlines, the number of
        // pads indentText adds.
        if (static_cast<uint64_t>(n) > kMaxTemplateOutput / lines ||
            text.size() + static_cast<uint64_t>(n) * lines > kMaxTemplateOutput)
          throw CallError{"the text would pass 64 MiB"};
        std::string out = fn == Fn::Nindent ? "\n" : "";
        out += indentText(n, text);
        return textValue(std::move(out));
      }
      case Fn::And: case Fn::Or: break;
    }
    return Value{};
  }

  const TemplateTree& t_;
  Value dot_;
  const Node* node_ = nullptr;
  std::string out_;
};

}  // namespace
}  // namespace detail

Result<std::string> StackTemplate::execute(const TemplateData& data) const {
  detail::Executor e(*tree_, data);
  return e.run();
}

// Parses the text on each call; to render one template with several sets of data, parse it once
// and call execute.
Result<std::string> renderStackTemplate(std::string_view name, std::string_view text,
                                        const TemplateData& data) {
  TW_ASSIGN(StackTemplate t, parseStackTemplate(name, text));
  return t.execute(data);
}

// Pads the start and the place after each newline, even a trailing one: "a\n" with count 2 becomes
// two spaces, a, a newline and two more spaces. A negative count is taken as 0 here, though the
// template functions reject one earlier.
std::string indentText(int64_t count, std::string_view value) {
  if (count < 0) count = 0;
  std::string pad(static_cast<size_t>(count), ' ');
  std::string out;
  out.reserve(value.size() + pad.size() * 2);
  out += pad;
  for (char c : value) {
    out += c;
    if (c == '\n') out += pad;
  }
  return out;
}

}  // namespace tw
