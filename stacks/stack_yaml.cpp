// The strict reading of a stack template: libyaml's events into a small node tree
// that keeps each scalar as written, then a decoder that knows the record's keys.
// Unknown keys, a key given twice in one mapping and wrong shapes are errors that
// name the line.
#include <yaml.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/base/encoding.h"
#include "stacks/stack.h"

namespace tw {
namespace {

// Anchored copies and expanded aliases share one budget, as in the YAML layer.
constexpr size_t kMaxAliasNodes = 100000;
// Bounds the recursion in YamlReader::node, so a long run of opening brackets gives an error
// instead of exhausting the call stack. The root has depth 0, so depth 256 still passes and 257
// fails.
constexpr int kMaxDepth = 256;

// One value of the document. The kind decides which member is filled: text for a scalar, items for
// a list, pairs for a mapping. A node owns its children, so copying one copies the whole subtree,
// which is why copies are charged to a budget.
struct YNode {
  enum Kind { Scalar, Seq, Map } kind = Scalar;
  std::string text;
  // Written without quotes or block style. Null, bools and whole numbers are recognised only in
  // plain scalars, so "80" in quotes is text.
  bool plain = false;
  bool tagged = false;  // an explicit tag other than !!str
  // Counted from 1 for nodes read from the text. The node that stands for an empty document keeps
  // 0.
  int line = 0;
  std::vector<YNode> items;                          // Seq
  // A vector keeps the order of the text, so the first problem found is the first one written.
  std::vector<std::pair<std::string, YNode>> pairs;  // Map
  // The size of the subtree, this node and the mapping keys included: [x, x] counts 3 and {a: 1}
  // also 3. It is what one copy costs in spend().
  size_t count = 1;

  // An empty or null word in quotes is text, not null, because plain is false for it. Other
  // spellings, such as nULL, are text too.
  bool isNull() const {
    return kind == Scalar && plain && (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL");
  }
};

// Ties the libyaml parser to the reader's lifetime, so the early returns on errors release it as
// well.
struct Parser {
  yaml_parser_t p;
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() { yaml_parser_delete(&p); }
};
// Owns one libyaml event. live must be set right after a successful yaml_parser_parse: set
// earlier, a failed call would lead to deleting an event that was not delivered; left unset, the
// event's memory would leak.
struct Event {
  yaml_event_t e;
  bool live = false;
  ~Event() {
    if (live) yaml_event_delete(&e);
  }
};

// Pulls events from libyaml and builds the node tree by recursion. The parser, the anchors and the
// budget belong to one pass over one text, so a reader serves a single call of read().
class YamlReader {
 public:
  // libyaml keeps a pointer to the text instead of a copy, so the text must outlive the reader.
  // The length is passed along, so no closing NUL is needed.
  explicit YamlReader(std::string_view text) {
    yaml_parser_set_input_string(&h_.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }

  // The first document; a null scalar when there is none.
  Result<YNode> read() {
    // Skips the stream and document start events until the first one with content. Reading ends
    // with that root node, so a second document is not looked at.
    for (;;) {
      Event ev;
      if (!yaml_parser_parse(&h_.p, &ev.e)) return parserError();
      ev.live = true;
      switch (ev.e.type) {
        case YAML_STREAM_END_EVENT: {
          // Text that is empty or holds just comments ends up here. A plain scalar with no text
          // counts as null, which readStack accepts as a record with nothing set.
          YNode n;
          n.plain = true;
          return n;
        }
        case YAML_SCALAR_EVENT: case YAML_ALIAS_EVENT: case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT:
          return node(ev.e, 0);
        default:
          break;
      }
    }
  }

 private:
  Error fail(int line, const std::string& what) { return Error("line " + std::to_string(line) + ": " + what); }

  // libyaml counts lines from 0. It may leave the problem or its context null, and building a
  // string from a null pointer is undefined, hence both tests.
  Error parserError() {
    int line = static_cast<int>(h_.p.problem_mark.line) + 1;
    std::string msg = h_.p.problem ? h_.p.problem : "unknown error";
    if (h_.p.context) msg = std::string(h_.p.context) + ": " + msg;
    return Error("yaml: line " + std::to_string(line) + ": " + msg);
  }

  // The budget only grows during a read; nothing is given back when an anchor is replaced.
  Status spend(size_t n, int line) {
    budget_ += n;
    if (budget_ > kMaxAliasNodes)
      return fail(line, "too many aliased nodes (more than " + std::to_string(kMaxAliasNodes) + ")");
    return Ok();
  }

  // Called once a node is complete, so an alias inside its own anchored node does not find it and
  // fails as unknown. A later anchor of the same name replaces the earlier one, as YAML allows.
  Status remember(const yaml_char_t* anchor, const YNode& n) {
    if (!anchor) return Ok();
    // Charged before the copy is made, so a subtree that is too large is refused without
    // allocating it again.
    TW_TRY(spend(n.count, n.line));
    anchors_[reinterpret_cast<const char*>(anchor)] = std::make_shared<YNode>(n);
    return Ok();
  }

  // Takes an event that has already been read. For a list or mapping it pulls further events up to
  // the matching end, so on return the parser stands just behind the node and the caller can go on
  // with the next one.
  Result<YNode> node(const yaml_event_t& e, int depth) {
    int line = static_cast<int>(e.start_mark.line) + 1;
    if (depth > kMaxDepth) return fail(line, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        YNode n;
        n.line = line;
        // The length is used because a double-quoted scalar may contain an escaped NUL.
        n.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        n.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        const char* tag = reinterpret_cast<const char*>(e.data.scalar.tag);
        if (tag && std::strcmp(tag, "tag:yaml.org,2002:str") != 0 && std::strcmp(tag, "!") != 0) n.tagged = true;
        // An explicit !!str makes a scalar count as quoted, so !!str null is the text "null" and
        // !!str true is refused where a bool is wanted.
        if (tag && std::strcmp(tag, "tag:yaml.org,2002:str") == 0) n.plain = false;
        TW_TRY(remember(e.data.scalar.anchor, n));
        return n;
      }
      case YAML_ALIAS_EVENT: {
        std::string name = reinterpret_cast<const char*>(e.data.alias.anchor);
        auto it = anchors_.find(name);
        if (it == anchors_.end()) return fail(line, "unknown anchor '" + name + "' referenced");
        TW_TRY(spend(it->second->count, line));
        // The copy keeps the line of the anchored node, so an error inside it names the place
        // where the text was written, not where the alias stands.
        return *it->second;
      }
      case YAML_SEQUENCE_START_EVENT: case YAML_MAPPING_START_EVENT: {
        bool isMap = e.type == YAML_MAPPING_START_EVENT;
        std::string anchor;
        const yaml_char_t* a = isMap ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
        if (a) anchor = reinterpret_cast<const char*>(a);
        YNode n;
        n.kind = isMap ? YNode::Map : YNode::Seq;
        n.line = line;
        // Merged pairs wait here until the mapping ends, since a key of the mapping itself wins
        // even when it comes after the merge.
        std::vector<std::pair<std::string, YNode>> merged;
        for (;;) {
          Event ev;
          if (!yaml_parser_parse(&h_.p, &ev.e)) return parserError();
          ev.live = true;
          // Nested lists and mappings consume their own end events in the recursive call, so an
          // end seen here belongs to this node.
          if (ev.e.type == YAML_SEQUENCE_END_EVENT || ev.e.type == YAML_MAPPING_END_EVENT) break;
          TW_ASSIGN(YNode child, node(ev.e, depth + 1));
          n.count += child.count;
          if (!isMap) {
            n.items.push_back(std::move(child));
            continue;
          }
          if (child.kind != YNode::Scalar) return fail(child.line, "a mapping key must be a scalar");
          std::string key = child.text;
          Event vev;
          if (!yaml_parser_parse(&h_.p, &vev.e)) return parserError();
          vev.live = true;
          TW_ASSIGN(YNode value, node(vev.e, depth + 1));
          n.count += value.count;
          // A quoted "<<" is an ordinary key. The continue below skips the test for repeated keys,
          // so a mapping may hold more than one merge.
          if (key == "<<" && child.plain) {
            // Merged keys fill in what the mapping does not give itself.
            auto mergeOne = [&](const YNode& m) -> Status {
              if (m.kind != YNode::Map) return fail(m.line, "a merge (<<) needs a mapping or a list of mappings");
              for (const auto& kv : m.pairs) merged.push_back(kv);
              return Ok();
            };
            if (value.kind == YNode::Seq) {
              for (const auto& m : value.items) TW_TRY(mergeOne(m));
            } else {
              TW_TRY(mergeOne(value));
            }
            continue;
          }
          // This comparison is exact; spellings that differ in case are left to readMap. The line
          // named is that of the second key.
          for (const auto& kv : n.pairs)
            if (kv.first == key) return fail(child.line, "key " + quote(key) + " is given twice");
          n.pairs.emplace_back(std::move(key), std::move(value));
        }
        // The test runs against the pairs added so far, so of several merged mappings the first to
        // give a key wins. Example: {<<: {a: 1, b: 2}, b: 3} becomes b: 3, a: 1.
        for (auto& kv : merged) {
          bool have = false;
          for (const auto& own : n.pairs) have = have || own.first == kv.first;
          if (!have) n.pairs.push_back(std::move(kv));
        }
        // Stored after the merge, so an alias of this mapping brings the merged keys along.
        if (!anchor.empty()) TW_TRY(remember(reinterpret_cast<const yaml_char_t*>(anchor.c_str()), n));
        return n;
      }
      default:
        return fail(line, "unexpected YAML event");
    }
  }

  Parser h_;
  std::map<std::string, std::shared_ptr<YNode>> anchors_;
  size_t budget_ = 0;
};

// ---- decoding into the records

const char* shapeName(const YNode& n) {
  // The words complete "want a list, not ..." in wrongShape.
  switch (n.kind) {
    case YNode::Map: return "a mapping";
    case YNode::Seq: return "a list";
    case YNode::Scalar: return "a scalar";
  }
  return "";
}

Error wrongShape(const YNode& n, const std::string& key, const char* want) {
  return Error("line " + std::to_string(n.line) + ": " + key + ": want " + want + ", not " + shapeName(n));
}

// Null gives empty text, so "name: ~" reads the same as a missing name. Quoting makes no other
// difference here.
Status readText(const YNode& n, const std::string& key, std::string& out) {
  if (n.isNull()) {
    out.clear();
    return Ok();
  }
  if (n.kind != YNode::Scalar) return wrongShape(n, key, "text");
  out = n.text;  // a plain 1.10, 0123 or yes stays as written
  return Ok();
}

// v is written only when a word matches. Mixed spellings such as tRUE are not in the lists and are
// refused.
bool boolWord(const std::string& s, bool& v) {
  static const char* kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"};
  static const char* kFalse[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"};
  for (const char* w : kTrue)
    if (s == w) return v = true, true;
  for (const char* w : kFalse)
    if (s == w) return v = false, true;
  return false;
}

Status readBool(const YNode& n, const std::string& key, bool& out) {
  if (n.isNull()) {
    out = false;
    return Ok();
  }
  // A quoted "true" is refused because it is not plain. For a list or mapping the text is empty,
  // so the message ends in an empty quote.
  if (n.kind != YNode::Scalar || !n.plain || !boolWord(n.text, out))
    return Error("line " + std::to_string(n.line) + ": " + key + ": want true or false, not " + quote(n.text));
  return Ok();
}

// Takes decimal, 0x and 0o numbers with an optional sign, and drops underscores: 1_000 is 1000. A
// leading zero alone does not mean octal, so 0123 is 123.
Status readInt(const YNode& n, const std::string& key, int64_t& out) {
  if (n.isNull()) {
    out = 0;
    return Ok();
  }
  auto bad = [&] { return Error("line " + std::to_string(n.line) + ": " + key + ": want a whole number, not " + quote(n.text)); };
  if (n.kind != YNode::Scalar || !n.plain) return bad();
  std::string s;
  for (char c : n.text)
    if (c != '_') s += c;
  if (s.empty()) return bad();
  // strtoll reports overflow through errno and does not clear it on success, so an old ERANGE
  // would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  int base = 10;
  const char* p = s.c_str();
  // The sign is taken off first so that a prefix behind it is seen: -0x10 becomes base 16 with the
  // digits 10, then -16.
  bool neg = *p == '-';
  if (*p == '-' || *p == '+') p++;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) base = 16, p += 2;
  else if (p[0] == '0' && (p[1] == 'o' || p[1] == 'O')) base = 8, p += 2;
  if (!*p) return bad();
  long long v = std::strtoll(p, &end, base);
  if (*end || errno == ERANGE) {
    // A float with a whole value (80.0) reads as that number.
    errno = 0;
    // Reads s again from its start, sign included: -80.0 gives -80 and 1e3 gives 1000. 80.5 is
    // refused, since the cast to an integer changes it.
    double d = std::strtod(s.c_str(), &end);
    if (*end || errno == ERANGE || d != static_cast<double>(static_cast<int64_t>(d))) return bad();
    out = static_cast<int64_t>(d);
    return Ok();
  }
  out = neg ? -v : v;
  return Ok();
}

// Items are named by position in errors, as in tags[2]. A null item becomes empty text and is
// kept, so later positions do not shift.
Status readTexts(const YNode& n, const std::string& key, std::vector<std::string>& out) {
  out.clear();
  if (n.isNull()) return Ok();
  if (n.kind != YNode::Seq) return wrongShape(n, key, "a list");
  for (size_t i = 0; i < n.items.size(); i++) {
    std::string s;
    TW_TRY(readText(n.items[i], key + "[" + std::to_string(i) + "]", s));
    out.push_back(std::move(s));
  }
  return Ok();
}

// Keys match the record's names without regard to case, as the back end reads JSON.
bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for negative values, which bytes above 127 would
  // be where char is signed.
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Calls fn(key, value) for every pair; fn returns false for a key it does not know.
template <typename Fn>
Status readMap(const YNode& n, const std::string& where, Fn fn) {
  if (n.kind != YNode::Map) return wrongShape(n, where, "a mapping");
  for (size_t i = 0; i < n.pairs.size(); i++) {
    const auto& [k, v] = n.pairs[i];
    // "name" and "Name" would fill one field twice.
    for (size_t j = 0; j < i; j++)
      if (same(n.pairs[j].first, k))
        return Error("line " + std::to_string(v.line) + ": key " + quote(k) + " is given twice");
    // Errors show the full path as written: "colour" at the top, "fields[0].colour" inside a list
    // item.
    std::string path = where.empty() ? k : where + "." + k;
    // The callback has three outcomes: an error of the value is passed on, true means the key was
    // stored, and false becomes the unknown-key error.
    TW_ASSIGN(bool known, fn(k, v, path));
    if (!known) return Error("line " + std::to_string(v.line) + ": unknown key " + quote(path));
  }
  return Ok();
}

// Reads a list of records, handing each mapping to one() with its path. A null item is stored as a
// record with its default values, so positions stay true and the later checks judge it.
template <typename T, typename Fn>
Status readList(const YNode& n, const std::string& key, std::vector<T>& out, Fn one) {
  out.clear();
  if (n.isNull()) return Ok();
  if (n.kind != YNode::Seq) return wrongShape(n, key, "a list");
  for (size_t i = 0; i < n.items.size(); i++) {
    T v;
    std::string path = key + "[" + std::to_string(i) + "]";
    if (!n.items[i].isNull()) TW_TRY(one(n.items[i], path, v));
    out.push_back(std::move(v));
  }
  return Ok();
}

// The table pairs the YAML keys with the members they fill. A new text member needs an entry here,
// or its key is refused as unknown.
Status readField(const YNode& n, const std::string& where, StackField& f) {
  return readMap(n, where, [&](const std::string& k, const YNode& v, const std::string& p) -> Result<bool> {
    std::pair<const char*, std::string*> texts[] = {
        {"key", &f.key},     {"label", &f.label},   {"type", &f.type},       {"default", &f.defaultValue},
        {"hint", &f.hint},   {"placeholder", &f.placeholder}, {"section", &f.section}, {"showIf", &f.showIf},
        {"pattern", &f.pattern},
    };
    for (auto& [name, dst] : texts)
      if (same(k, name)) {
        TW_TRY(readText(v, p, *dst));
        return true;
      }
    std::pair<const char*, bool*> bools[] = {{"required", &f.required}, {"generate", &f.generate}, {"advanced", &f.advanced}};
    for (auto& [name, dst] : bools)
      if (same(k, name)) {
        TW_TRY(readBool(v, p, *dst));
        return true;
      }
    if (same(k, "options")) {
      TW_TRY(readTexts(v, p, f.options));
      return true;
    }
    return false;
  });
}

// values is text, not a nested mapping: Helm values must be written as a block scalar, or readText
// answers "want text, not a mapping".
Status readHelm(const YNode& n, const std::string& where, StackHelm& h) {
  return readMap(n, where, [&](const std::string& k, const YNode& v, const std::string& p) -> Result<bool> {
    std::pair<const char*, std::string*> texts[] = {
        {"repo", &h.repo}, {"chart", &h.chart}, {"version", &h.version}, {"values", &h.values}};
    for (auto& [name, dst] : texts)
      if (same(k, name)) {
        TW_TRY(readText(v, p, *dst));
        return true;
      }
    return false;
  });
}

// manifest is text for the same reason, while helm and urls have their own shapes. That a
// component uses just one of the three is left to checkStack.
Status readComponent(const YNode& n, const std::string& where, StackComponent& c) {
  return readMap(n, where, [&](const std::string& k, const YNode& v, const std::string& p) -> Result<bool> {
    std::pair<const char*, std::string*> texts[] = {{"name", &c.name},         {"title", &c.title},
                                                    {"when", &c.when},         {"namespace", &c.ns},
                                                    {"manifest", &c.manifest}, {"timeout", &c.timeout}};
    for (auto& [name, dst] : texts)
      if (same(k, name)) {
        TW_TRY(readText(v, p, *dst));
        return true;
      }
    if (same(k, "noWait") || same(k, "noTemplate")) {
      TW_TRY(readBool(v, p, same(k, "noWait") ? c.noWait : c.noTemplate));
      return true;
    }
    if (same(k, "urls")) {
      TW_TRY(readTexts(v, p, c.urls));
      return true;
    }
    if (same(k, "helm")) {
      // A bare "helm:" means no chart at all, the same as leaving the key out. An empty mapping {}
      // differs: it does set helm, with empty members.
      if (v.isNull()) {
        c.helm.reset();
        return true;
      }
      StackHelm h;
      TW_TRY(readHelm(v, p, h));
      c.helm = std::move(h);
      return true;
    }
    return false;
  });
}

Status readAccess(const YNode& n, const std::string& where, StackAccess& a) {
  return readMap(n, where, [&](const std::string& k, const YNode& v, const std::string& p) -> Result<bool> {
    std::pair<const char*, std::string*> texts[] = {
        {"label", &a.label}, {"service", &a.service}, {"scheme", &a.scheme},     {"path", &a.path},
        {"domain", &a.domain}, {"tls", &a.tls},       {"user", &a.user},         {"password", &a.password},
        {"passwordSecret", &a.passwordSecret}};
    for (auto& [name, dst] : texts)
      if (same(k, name)) {
        TW_TRY(readText(v, p, *dst));
        return true;
      }
    // A null port reads as 0, the same value as a missing one.
    if (same(k, "port")) {
      TW_TRY(readInt(v, p, a.port));
      return true;
    }
    if (same(k, "noOpen")) {
      TW_TRY(readBool(v, p, a.noOpen));
      return true;
    }
    return false;
  });
}

Status readStack(const YNode& root, Stack& s) {
  // An empty document leaves the record untouched, so the error comes from checkStack, which
  // misses the id first.
  if (root.isNull()) return Ok();
  return readMap(root, "", [&](const std::string& k, const YNode& v, const std::string& p) -> Result<bool> {
    std::pair<const char*, std::string*> texts[] = {
        {"id", &s.id},       {"name", &s.name},         {"category", &s.category}, {"description", &s.description},
        {"namespace", &s.ns}, {"requires", &s.requires_}, {"notes", &s.notes},       {"source", &s.source}};
    for (auto& [name, dst] : texts)
      if (same(k, name)) {
        TW_TRY(readText(v, p, *dst));
        return true;
      }
    if (same(k, "needsHelm")) {
      TW_TRY(readBool(v, p, s.needsHelm));
      return true;
    }
    if (same(k, "tags")) {
      TW_TRY(readTexts(v, p, s.tags));
      return true;
    }
    // The three lists of records share readList and differ in the reader for one item, which gets
    // paths such as components[0].
    if (same(k, "fields")) {
      TW_TRY(readList(v, p, s.fields, readField));
      return true;
    }
    if (same(k, "components")) {
      TW_TRY(readList(v, p, s.components, readComponent));
      return true;
    }
    if (same(k, "access")) {
      TW_TRY(readList(v, p, s.access, readAccess));
      return true;
    }
    return false;
  });
}

}  // namespace

Result<Stack> parseStack(std::string_view text) {
  Stack s;
  Status read = [&]() -> Status {
    // Turns exceptions thrown while the tree is built, such as std::bad_alloc, into an ordinary
    // error, so the caller has one way of failing to handle.
    try {
      YamlReader r(text);
      TW_ASSIGN(YNode root, r.read());
      return readStack(root, s);
    } catch (const std::exception& e) {
      return Err(std::string("yaml: ") + e.what());
    }
  }();
  // Reading errors get the prefix "invalid stack"; the messages of the checks below are returned
  // as they are. The tests rely on this difference.
  if (!read) return wrap("invalid stack", read.error());
  // This step also fills in defaults in s, so the record must not be handed out before it. On
  // failure only the error leaves the function and the half-filled record is dropped.
  if (auto st = checkStack(s); !st) return st.error();
  return s;
}

}  // namespace tw
