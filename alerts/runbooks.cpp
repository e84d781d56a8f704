/*
 * Keeps runbooks as Markdown files with optional YAML front matter in one folder and finds the
 * ones that apply to a given cluster, namespace, kind and name. Reading cuts a file into front
 * matter and body and fills gaps in the metadata; saving either formats new text or splices
 * changed keys into the old text and reads the result back before accepting it. Get, Save and
 * Delete turn an id into a path through pathOf, and For scores the targets of what List returns.
 * Runbooks are not cached, so each call works from the files on disk. The folder setting lives in
 * the clusters store and is read and changed under that store's lock.
 */
#include "alerts/runbooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "platform/base/yaml.h"

namespace tw {

namespace fs = std::filesystem;

namespace {

constexpr size_t kListLimit = 1 << 20;  // bigger files are left out of List
// Get reads a file past List's limit, but never an unbounded one.
constexpr size_t kGetLimit = 64u << 20;

// Folds case byte by byte. The cast matters because std::tolower is undefined for negative values,
// which a plain char can hold for bytes above 0x7f.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Text of nothing but whitespace gives an empty string. That case returns early because substr
// with npos as its start would throw.
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// True for a pattern that sets no condition. Such a pattern accepts any value, even an empty one
// or one with a slash, which the "*" of globMatch would refuse.
bool open(std::string_view p) { return p.empty() || p == "*"; }

// Reads a regular file only: a FIFO or device would block or never end. Non-blocking
// open so a FIFO with no writer cannot hang the call before the check.
Result<std::pair<std::string, SysTime>> readRegular(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Err(std::string(std::strerror(errno)));
  struct stat st{};
  // The check runs on the open descriptor and not on the path, so the file that was checked is the
  // same one that is read below.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err("not a regular file");
  }
  // Checked before the buffer is sized, so an oversized file costs no memory. Exactly `limit`
  // bytes is still accepted.
  if (static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return Err("too large");
  }
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // One read may return less than was asked for, so the loop goes on until the size from fstat is
  // reached. A signal (EINTR) repeats the read; zero means the file ended early.
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts the buffer to what arrived; a file that shrank after fstat would otherwise end in zero
  // bytes.
  data.resize(got);
  ::close(fd);
  SysTime t{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  return std::make_pair(std::move(data), t);
}

std::string rfc3339Seconds(SysTime t) {
  return formatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

// Whether `p` (resolved through any links that exist) lies inside the folder `root`.
bool inside(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  // weakly_canonical resolves the part of a path that exists and keeps the rest, so this also
  // works for a file about to be created. An error counts as outside.
  fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  fs::path q = fs::weakly_canonical(p, ec);
  if (ec) return false;
  auto rs = r.native(), qs = q.native();
  // The added slash makes the prefix test respect folder names: with root "/a/books", the path
  // "/a/books-old/x.md" does not start with "/a/books/". The root itself is not inside, since the
  // path must be longer.
  if (!rs.empty() && rs.back() != '/') rs.push_back('/');
  return qs.size() > rs.size() && qs.compare(0, rs.size(), rs) == 0;
}

// The front matter: "---" as the very first line, YAML, then the first line that
// begins with "---" (one line end after it belongs to the front matter too).
struct FrontMatter {
  std::string_view yaml;
  size_t end = 0;  // where the body starts
};
// The views point into `c`, so the text must outlive the result. For "---\ntitle: a\n---\nbody", s
// is 4, the line end at 12 is followed by "---", so yaml is the 8 characters "title: a" and end is
// 17. The line end before the closing line is not part of yaml, which updateRunbook has to allow
// for. Without a closing line there is no front matter and the whole text is body.
std::optional<FrontMatter> frontMatter(std::string_view c) {
  size_t s;
  if (c.starts_with("---\n"))
    s = 4;
  else if (c.starts_with("---\r\n"))
    s = 5;
  else
    return std::nullopt;
  for (size_t p = s; p < c.size(); p++) {
    size_t q;
    if (c[p] == '\n')
      q = p + 1;
    else if (c[p] == '\r' && p + 1 < c.size() && c[p + 1] == '\n')
      q = p + 2;
    else
      continue;
    if (c.substr(q, 3) != "---") continue;
    size_t e = q + 3;
    if (e < c.size() && c[e] == '\r') e++;
    if (e < c.size() && c[e] == '\n') e++;
    return FrontMatter{c.substr(s, p - s), e};
  }
  return std::nullopt;
}

// A scalar read as text; a list or mapping where text is wanted is a wrong type.
bool scalarText(const Json& v, std::string& out) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (v.is_string()) {
    out = v.get<std::string>();
    return true;
  }
  // YAML reads an unquoted title such as 42 or true as a number or boolean; dump turns it back
  // into text.
  if (v.is_boolean() || v.is_number()) {
    out = v.dump();
    return true;
  }
  return false;
}

// What the front matter says about a runbook, before parseRunbook fills in a missing title.
struct Meta {
  std::string title;
  std::vector<RunbookTarget> targets;
  bool hasTargets = false;
};
// None means the YAML did not parse or a wanted key has the wrong type. parseRunbook then goes on
// without metadata, while updateRunbook refuses the save. An empty document is readable and gives
// an empty Meta. Key names are compared without case, and unknown keys are passed over.
std::optional<Meta> readMeta(std::string_view yaml) {
  auto doc = parseYaml(yaml);
  if (!doc) return std::nullopt;
  Meta m;
  if (doc->is_null()) return m;
  if (!doc->is_object()) return std::nullopt;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    std::string k = lower(it.key());
    if (k == "title") {
      if (!scalarText(it.value(), m.title)) return std::nullopt;
    } else if (k == "targets") {
      m.hasTargets = true;
      const Json& l = it.value();
      if (l.is_null()) continue;
      if (!l.is_array()) return std::nullopt;
      for (const auto& t : l) {
        // An empty list item becomes a target with no field set. Its score is 0, so it matches
        // everything until a save that rewrites the targets drops it.
        if (t.is_null()) {
          m.targets.push_back({});
          continue;
        }
        if (!t.is_object()) return std::nullopt;
        RunbookTarget rt;
        for (auto f = t.begin(); f != t.end(); ++f) {
          std::string fk = lower(f.key());
          std::string* dst = fk == "cluster" ? &rt.cluster
                             : fk == "namespace" ? &rt.namespace_
                             : fk == "kind" ? &rt.kind
                             : fk == "name" ? &rt.name
                                            : nullptr;
          // Only the four known fields are checked for type; a list or mapping under another key
          // of the target does no harm here.
          if (dst && !scalarText(f.value(), *dst)) return std::nullopt;
        }
        m.targets.push_back(std::move(rt));
      }
    }
  }
  return m;
}

// Runbooks live in shared folders, so a save edits only what the form shows in the
// file's own front matter: the other keys keep their text byte for byte.
constexpr std::string_view kUnreadableFrontMatter =
    "the front matter of this runbook cannot be read, so saving would lose it: fix it in the file first";
// Returned when topKeys cannot split the text, when a key to be changed occurs twice, or when the
// edited text does not read back as intended.
constexpr std::string_view kUneditableFrontMatter =
    "the front matter of this runbook is written in a form that cannot be changed here without "
    "changing its other keys: edit it in the file";

// One top-level key of a block mapping: its name in lower case and the text of its key
// line and the lines that continue its value (line ends included).
struct KeySpan {
  std::string key;
  size_t begin = 0, end = 0;
};

// None when the text is not a plain block mapping whose keys stand at the line starts.
std::optional<std::vector<KeySpan>> topKeys(std::string_view y) {
  // Splits by lines without parsing YAML, so that spans are byte offsets a save can replace.
  // "title: A\n# note\ntargets:\n  - kind: Pod\nteam: ops" gives title [0,9), targets [16,39) and
  // team [39,48). The comment at [9,16) lies in no span and so survives a change of title or
  // targets.
  std::vector<KeySpan> out;
  for (size_t at = 0; at < y.size();) {
    size_t nl = y.find('\n', at);
    size_t next = nl == std::string_view::npos ? y.size() : nl + 1;
    std::string_view line = y.substr(at, next - at);
    size_t first = line.find_first_not_of(" \t\r\n");
    const bool blank = first == std::string_view::npos || line[first] == '#';
    if (blank) {
      // Blank lines and comments belong to no key unless the value goes on after them.
    } else if (line[0] == ' ' || line[0] == '\t' || line[0] == '-') {
      if (out.empty()) return std::nullopt;
      out.back().end = next;
    } else {
      std::string key;
      size_t i = 0;
      if (line[0] == '"' || line[0] == '\'') {
        char q = line[0];
        for (i = 1; i < line.size() && line[i] != q; i++) {
          // An escape would have to be decoded before the name could be compared, so such a key
          // makes the whole text uneditable.
          if (q == '"' && line[i] == '\\') return std::nullopt;
          key += line[i];
        }
        if (i >= line.size()) return std::nullopt;
        i++;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        if (i >= line.size() || line[i] != ':') return std::nullopt;
      } else {
        // These first characters open flow collections, explicit keys, anchors, aliases, tags,
        // block scalars or directives, which a line-based split cannot follow.
        if (line[0] == '{' || line[0] == '[' || line[0] == '?' || line[0] == '&' || line[0] == '*' ||
            line[0] == '!' || line[0] == '|' || line[0] == '>' || line[0] == '%' || line[0] == '@')
          return std::nullopt;
        for (i = 0; i < line.size(); i++) {
          // A colon ends the key only before a blank or the end of the line, as in YAML: "a:b: 1"
          // has the key "a:b".
          if (line[i] == ':' && (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t' ||
                                 line[i + 1] == '\r' || line[i + 1] == '\n'))
            break;
        }
        if (i >= line.size()) return std::nullopt;
        key = trim(line.substr(0, i));
      }
      out.push_back({lower(key), at, next});
    }
    at = next;
  }
  return out;
}

// The targets a save keeps: fields trimmed, rows with no field dropped.
std::vector<RunbookTarget> keptTargets(const std::vector<RunbookTarget>& in) {
  std::vector<RunbookTarget> kept;
  for (auto t : in) {
    t = {trim(t.cluster), trim(t.namespace_), trim(t.kind), trim(t.name)};
    if (t != RunbookTarget{}) kept.push_back(std::move(t));
  }
  return kept;
}

// Fields left empty are not written, so a target limited to one kind becomes a mapping with that
// single key.
Json targetsJson(const std::vector<RunbookTarget>& targets) {
  Json l = Json::array();
  for (const auto& t : targets) {
    Json m = Json::object();
    if (!t.cluster.empty()) m["cluster"] = t.cluster;
    if (!t.namespace_.empty()) m["namespace"] = t.namespace_;
    if (!t.kind.empty()) m["kind"] = t.kind;
    if (!t.name.empty()) m["name"] = t.name;
    l.push_back(std::move(m));
  }
  return l;
}

// Every key but the two the form edits, for checking that an edit kept them.
Json otherKeys(const Json& doc) {
  Json out = Json::object();
  if (!doc.is_object()) return out;
  // Keys go in with their own spelling, so a change of case in one of them also counts as a
  // difference when two results are compared.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::string k = lower(it.key());
    if (k != "title" && k != "targets") out[it.key()] = it.value();
  }
  return out;
}

// Path-style globs, matched chunk by chunk (a chunk is what stands between stars) with
// the leftmost fit taken for each: linear in practice, where plain backtracking over
// many stars would be exponential on a hostile pattern from a shared folder.
struct Chunk {
  bool star;
  std::string_view chunk, rest;
};
// A run of stars counts as one, and a star that is escaped or stands in brackets is part of the
// chunk. "**a[*]b*c" gives star true, chunk "a[*]b" and rest "*c".
Chunk scanChunk(std::string_view p) {
  bool star = false;
  while (!p.empty() && p[0] == '*') {
    p.remove_prefix(1);
    star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < p.size(); i++) {
    if (p[i] == '\\') {
      if (i + 1 < p.size()) i++;
    } else if (p[i] == '[') {
      inRange = true;
    } else if (p[i] == ']') {
      inRange = false;
    } else if (p[i] == '*' && !inRange) {
      break;
    }
  }
  return {star, p.substr(0, i), p.substr(i)};
}

// One code point (an invalid byte counts as one).
uint32_t decodeRune(std::string_view s, size_t& n, bool& bad) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  uint32_t r = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
  // Setting `bad` for a sequence cut short stops the loop below from reading past the end.
  bad = len == 0 || static_cast<size_t>(len) > s.size();
  for (int k = 1; !bad && k < len; k++) {
    unsigned char d = static_cast<unsigned char>(s[k]);
    if ((d >> 6) != 2) bad = true;
    r = (r << 6) | (d & 0x3f);
  }
  n = bad ? 1 : static_cast<size_t>(len);
  return bad ? 0xFFFD : r;
}

// A range character of a class: "-" and "]" only escaped, and the class must go on.
bool classChar(std::string_view& chunk, uint32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  size_t n;
  bool bad;
  r = decodeRune(chunk, n, bad);
  chunk.remove_prefix(n);
  // Success promises that the chunk is not empty, which lets matchChunk look at chunk[0] next
  // without a check.
  return !bad && !chunk.empty();
}

// Malformed is kept apart from No because trying the same chunk at a later position cannot help;
// globMatch gives up at once.
enum class Fit { Yes, No, Malformed };

// Matches the chunk at the start of s; the whole chunk is always read so that a
// malformed one is found whatever s holds.
Fit matchChunk(std::string_view chunk, std::string_view& s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    if (chunk[0] == '[') {
      uint32_t r = 0;
      if (!failed) {
        size_t n;
        bool bad;
        r = decodeRune(s, n, bad);
        s.remove_prefix(n);
      }
      chunk.remove_prefix(1);
      bool negated = !chunk.empty() && chunk[0] == '^';
      if (negated) chunk.remove_prefix(1);
      bool match = false;
      for (int n = 0;; n++) {
        // A "]" closes the class only after at least one entry, so "[]" goes on to classChar,
        // which refuses it as malformed.
        if (!chunk.empty() && chunk[0] == ']' && n > 0) {
          chunk.remove_prefix(1);
          break;
        }
        uint32_t lo, hi;
        if (!classChar(chunk, lo)) return Fit::Malformed;
        // A single character is a range of one. In "[a-c]", lo is a and hi becomes c; a range
        // written backwards matches nothing.
        hi = lo;
        if (chunk[0] == '-') {
          chunk.remove_prefix(1);
          if (!classChar(chunk, hi)) return Fit::Malformed;
        }
        if (lo <= r && r <= hi) match = true;
      }
      // Covers both forms: a plain class fails without a match, a negated one fails with a match.
      if (match == negated) failed = true;
    } else if (chunk[0] == '?') {
      if (!failed) {
        if (s[0] == '/') failed = true;
        size_t n;
        bool bad;
        decodeRune(s, n, bad);
        s.remove_prefix(n);
      }
      chunk.remove_prefix(1);
    } else {
      if (chunk[0] == '\\') {
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fit::Malformed;
      }
      if (!failed) {
        // Literals are compared byte by byte, which is enough for UTF-8 since equal characters
        // have equal bytes.
        if (chunk[0] != s[0]) failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
    }
  }
  return failed ? Fit::No : Fit::Yes;
}

// The whole name must be used up. For "*-db" and "a-b-db" the chunk is "-db": it does not fit at
// offset 0, 1 or 2, fits at 3 and leaves nothing, so the result is true. A malformed pattern
// matches nothing.
bool globMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = scanChunk(pattern);
    pattern = c.rest;
    // A star at the end takes all that is left, except that a star does not cross a slash.
    if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t = name;
    Fit f = matchChunk(c.chunk, t);
    // The last chunk must also reach the end of the name; otherwise "web" would match "web-1".
    // While more pattern follows, leftover text is for the next chunk.
    if (f == Fit::Yes && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (f == Fit::Malformed) return false;
    bool next = false;
    if (c.star) {
      // Lets the star swallow i + 1 bytes, stopping at a slash. The fit with an empty star was
      // already tried above.
      for (size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        std::string_view u = name.substr(i + 1);
        Fit g = matchChunk(c.chunk, u);
        if (g == Fit::Yes) {
          // The last chunk has to end the name, so an early fit is passed over: "*b" on "abb"
          // first fits the middle b and must go on to the final one.
          if (pattern.empty() && !u.empty()) continue;
          name = u;
          next = true;
          break;
        }
        if (g == Fit::Malformed) return false;
      }
    }
    if (next) continue;
    // A failed match still refuses a malformed rest.
    while (!pattern.empty()) {
      Chunk r = scanChunk(pattern);
      pattern = r.rest;
      std::string_view empty;
      if (matchChunk(r.chunk, empty) == Fit::Malformed) return false;
    }
    return false;
  }
  return name.empty();
}

}  // namespace

// ---------------------------------------------------------------------------
// records

void to_json(OrderedJson& j, const RunbookTarget& t) {
  // Empty fields are left out. from_json reads a missing field as empty, so a target comes back
  // the same.
  j = OrderedJson::object();
  if (!t.cluster.empty()) j["cluster"] = t.cluster;
  if (!t.namespace_.empty()) j["namespace"] = t.namespace_;
  if (!t.kind.empty()) j["kind"] = t.kind;
  if (!t.name.empty()) j["name"] = t.name;
}

namespace {
// An absent field gives an empty string. A wrong type becomes an exception, since from_json
// returns nothing through which it could report an error.
std::string field(const Reader& r, std::string_view key) {
  auto v = r.optionalString(key);
  if (!v) throw std::runtime_error(v.error().text());
  return v->value_or("");
}
}  // namespace

void from_json(const Json& j, RunbookTarget& t) {
  if (!j.is_object()) throw std::runtime_error("a target must be an object");
  Reader r(j, true);
  t.cluster = field(r, "cluster");
  t.namespace_ = field(r, "namespace");
  t.kind = field(r, "kind");
  t.name = field(r, "name");
}

void to_json(OrderedJson& j, const Runbook& r) {
  j = OrderedJson::object();
  j["id"] = r.id;
  j["title"] = r.title;
  // The list is present even when empty, so a reader finds an array in each runbook.
  j["targets"] = OrderedJson::array();
  for (const auto& t : r.targets) j["targets"].push_back(t);
  j["updated"] = r.updated;
  j["body"] = r.body;
}

void from_json(const Json& j, Runbook& rb) {
  if (!j.is_object()) throw std::runtime_error("a runbook must be an object");
  Reader r(j, true);
  rb.id = field(r, "id");
  rb.title = field(r, "title");
  rb.updated = field(r, "updated");
  rb.body = field(r, "body");
  // Cleared first so that targets already in `rb` do not mix with the new ones. A missing or null
  // list means no targets.
  rb.targets.clear();
  if (const Json* t = r.find("targets"); t && !t->is_null()) {
    if (!t->is_array()) throw std::runtime_error("targets: expected a list");
    for (const auto& x : *t) rb.targets.push_back(x.get<RunbookTarget>());
  }
}

void to_json(OrderedJson& j, const RunbookFolder& f) {
  j = OrderedJson::object();
  j["path"] = f.path;
  j["default"] = f.isDefault;
}

// ---------------------------------------------------------------------------
// files and matching

bool matchGlob(std::string_view pattern, std::string_view value) {
  // Tested before the glob because "*" must also accept values with a slash. The comparison
  // ignores case on both sides.
  if (open(pattern)) return true;
  return globMatch(lower(pattern), lower(value));
}

// Gives -1 for no match, otherwise a sum that ranks exact fields above globs: 2 for a field
// without a star, 1 for one with a star, 0 for an open one. A matching target with cluster "prod",
// namespace "web-*", no kind and name "api" scores 2 + 1 + 0 + 2 = 5. Zero is still a match, for a
// target that sets no condition.
int RunbookTarget::score(const std::vector<std::string>& names, std::string_view ns,
                         std::string_view k, std::string_view n) const {
  // A cluster can go by several names, and one that fits is enough.
  bool clusterOk = open(cluster) ||
                   std::any_of(names.begin(), names.end(),
                               [&](const std::string& c) { return matchGlob(cluster, c); });
  if (!clusterOk || !matchGlob(namespace_, ns) || !matchGlob(kind, k) || !matchGlob(name, n))
    return -1;
  // A pattern such as "**" is not open but does match an empty string; a request without a name or
  // kind is turned down here.
  if ((!open(name) && n.empty()) || (!open(kind) && k.empty())) return -1;
  int s = 0;
  for (const std::string* p : {&cluster, &namespace_, &kind, &name})
    if (!open(*p)) s += p->find('*') != std::string::npos ? 1 : 2;
  return s;
}

// The title comes from the front matter, else from the first "# " line of the body, else from the
// file name: "ops/disk-full.md" gives "disk-full". Front matter that cannot be read is still cut
// from the body, and only its values are ignored. Nothing here fails, so List can show a file with
// broken metadata.
Runbook parseRunbook(const std::string& id, std::string_view content, SysTime modified) {
  Runbook r;
  r.id = id;
  r.updated = rfc3339Seconds(modified);
  std::string_view text = content;
  if (auto fm = frontMatter(content)) {
    if (auto m = readMeta(fm->yaml)) {
      r.title = m->title;
      if (m->hasTargets) r.targets = m->targets;
    }
    text = content.substr(fm->end);
  }
  // Leading line feeds are not part of the body. updateRunbook strips them in the same way, so a
  // body that was read and sent back unchanged compares equal.
  size_t b = text.find_first_not_of('\n');
  r.body = b == std::string_view::npos ? "" : std::string(text.substr(b));
  if (r.title.empty()) {
    std::string_view rest = r.body;
    while (!rest.empty()) {
      size_t e = rest.find('\n');
      std::string_view line = rest.substr(0, e);
      if (line.starts_with("# ")) {
        // A heading with no text leaves the title empty and ends the search, so the file name is
        // used.
        r.title = trim(line.substr(1));
        break;
      }
      if (e == std::string_view::npos) break;
      rest = rest.substr(e + 1);
    }
  }
  if (r.title.empty()) {
    std::string last = id.substr(id.rfind('/') == std::string::npos ? 0 : id.rfind('/') + 1);
    if (auto dot = last.rfind('.'); dot != std::string::npos) last.resize(dot);
    r.title = last;
  }
  return r;
}

// The text of a new file, or of one that had no front matter. It relies on toYaml ending its text
// with a line end, or the closing line would join the last value.
std::string formatRunbook(const Runbook& r) {
  Json meta = Json::object();
  meta["title"] = r.title;
  if (!r.targets.empty()) meta["targets"] = targetsJson(r.targets);
  size_t b = r.body.find_first_not_of('\n');
  std::string body = b == std::string::npos ? "" : r.body.substr(b);
  return "---\n" + toYaml(meta) + "---\n\n" + body;
}

// Compares the file's title and targets with those of `r`, replaces only the keys that differ and
// keeps all other text. Expects the title trimmed and the targets as keptTargets leaves them,
// which Save sees to; otherwise equal values would look changed. An edit that cannot be done
// cleanly is an error and no text is returned.
Result<std::string> updateRunbook(std::string_view content, const Runbook& r) {
  auto fm = frontMatter(content);
  if (!fm) return formatRunbook(r);
  auto old = readMeta(fm->yaml);
  if (!old) return Err(std::string(kUnreadableFrontMatter));
  // Only a front matter that must change has to be a plain block mapping.
  const auto spans = topKeys(fm->yaml);
  const std::string_view y = fm->yaml;
  const std::string nl = y.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  // New YAML is made with plain line feeds and is converted when the front matter uses CRLF, so
  // the file does not end up with mixed line ends.
  auto lineEnds = [&](std::string text) {
    if (nl == "\n") return text;
    std::string out;
    for (char ch : text) out += ch == '\n' ? nl : std::string(1, ch);
    return out;
  };

  struct Edit {
    size_t begin, end;
    std::string text;
  };
  std::vector<Edit> edits;
  // Queues one edit; a null value removes the key, and removing a key that is not there does
  // nothing. Offsets refer to the original text `y`, which stays unchanged until all edits are
  // known.
  auto setKey = [&](const std::string& key, const Json* value) -> Status {
    if (!spans) return Err(std::string(kUneditableFrontMatter));
    std::vector<const KeySpan*> found;
    for (const auto& k : *spans)
      if (k.key == key) found.push_back(&k);
    // Names are in lower case here, so "Title" beside "title" counts as two. Changing one of them
    // would leave the other to contradict it.
    if (found.size() > 1) return Err(std::string(kUneditableFrontMatter));
    std::string text = value ? lineEnds(toYaml(Json{{key, *value}})) : "";
    if (found.empty()) {
      // A new key goes at the end. The line end before the closing line is not in `y`, so one is
      // added first, or the key would run on from the last value.
      if (value) edits.push_back({y.size(), y.size(), (y.empty() || y.ends_with('\n') ? "" : nl) + text});
      return Ok();
    }
    edits.push_back({found[0]->begin, found[0]->end, text});
    return Ok();
  };
  // An equal title is left alone, which keeps its quoting and any comment on its line.
  if (trim(old->title) != r.title) {
    Json t = r.title;
    TW_TRY(setKey("title", &t));
  }
  if (keptTargets(old->targets) != r.targets) {
    Json t = targetsJson(r.targets);
    // Without targets the key is removed and not written as an empty list.
    TW_TRY(setKey("targets", r.targets.empty() ? nullptr : &t));
  }
  // Applied from the back to the front, so that a replacement of a different length does not shift
  // the offsets of edits still to come.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
  std::string yaml(y);
  for (const auto& e : edits) yaml.replace(e.begin, e.end - e.begin, e.text);
  // The closing line's line end follows the text: no line end of its own at the end
  // unless the file had one there (a blank line before the closing line).
  if (!y.ends_with('\n')) {
    if (yaml.ends_with("\r\n")) yaml.resize(yaml.size() - 2);
    else if (yaml.ends_with("\n")) yaml.resize(yaml.size() - 1);
  }

  // Read back: the form's title and targets, every other key as the file had it.
  auto now = readMeta(yaml);
  auto before = parseYaml(y), after = parseYaml(yaml);
  // topKeys knows only line shapes, so some edits can go wrong unnoticed until here. If another
  // key refers to an anchor inside the old targets, rewriting them breaks that reference, and the
  // comparison refuses the save.
  if (!now || !before || !after || trim(now->title) != r.title || keptTargets(now->targets) != r.targets ||
      otherKeys(*before) != otherKeys(*after))
    return Err(std::string(kUneditableFrontMatter));

  // `y` is a view into `content`, so the difference of the pointers is its offset: 4 after
  // "---\n", 5 after "---\r\n".
  const size_t yamlAt = static_cast<size_t>(y.data() - content.data());
  std::string out(content.substr(0, yamlAt));
  out += yaml;
  std::string_view closing = content.substr(yamlAt + y.size(), fm->end - yamlAt - y.size());
  out += closing;
  std::string_view rest = content.substr(fm->end);
  size_t b = rest.find_first_not_of('\n');
  std::string_view oldBody = b == std::string_view::npos ? "" : rest.substr(b);
  size_t nb = r.body.find_first_not_of('\n');
  std::string_view body = nb == std::string::npos ? std::string_view() : std::string_view(r.body).substr(nb);
  // An unchanged body is copied with the blank lines around it, byte for byte.
  if (body == oldBody) {
    out += rest;
  } else {
    // The blank lines after the front matter stay as the file had them; a file with
    // none gets the one this service writes.
    std::string_view gap = rest.substr(0, b == std::string_view::npos ? rest.size() : b);
    // With no gap, two line feeds are needed if the closing line has no line end of its own, and
    // one if it has. An existing gap is reused as it is.
    out += gap.empty() && !closing.ends_with("\n") ? "\n\n" : gap.empty() ? "\n" : gap;
    out += body;
  }
  return out;
}

// ---------------------------------------------------------------------------
// the service

void Runbooks::bindTo(Bridge& b) {
  // The names are what callers of the bridge use. The bindings hold `this`, so the service must
  // live as long as calls can arrive.
  b.declare("Runbooks");
  b.bind("Runbooks.Folder", &Runbooks::Folder, this);
  b.bind("Runbooks.ChooseFolder", &Runbooks::ChooseFolder, this);
  b.bind("Runbooks.SetFolder", &Runbooks::SetFolder, this);
  b.bind("Runbooks.Reveal", &Runbooks::Reveal, this);
  b.bind("Runbooks.List", &Runbooks::List, this);
  b.bind("Runbooks.Get", &Runbooks::Get, this);
  b.bind("Runbooks.Save", &Runbooks::Save, this);
  b.bind("Runbooks.Delete", &Runbooks::Delete, this);
  b.bind("Runbooks.For", &Runbooks::For, this);
}

// Takes the store's lock itself and returns a copy, since the reference into the store is good
// only while the lock is held. An empty setting stands for the "runbooks" folder beside the
// cluster data.
std::string Runbooks::dir() {
  auto g = clusters_.lock();
  const std::string& set = clusters_.store(g).runbookDir;
  if (!set.empty()) return set;
  return joinPath(clusters_.dir(), "runbooks");
}

RunbookFolder Runbooks::folderOf(const std::string& path) {
  // The flag compares paths, so picking the default folder by hand also counts as default.
  return RunbookFolder{path, path == joinPath(clusters_.dir(), "runbooks")};
}

Result<RunbookFolder> Runbooks::Folder(const CallContext&) { return folderOf(dir()); }

Result<RunbookFolder> Runbooks::ChooseFolder(const CallContext& ctx) {
  OpenDialogOptions o;
  o.title = "Choose the folder of your runbooks";
  o.buttonLabel = "Use this folder";
  o.message =
      "Tarnwick reads and writes runbooks there as Markdown files. A folder in a git repository "
      "lets your team share them.";
  o.defaultPath = dir();
  o.createFolders = true;
  // Without a folder picker the result is an empty path, handled like a dialog in which nothing
  // was chosen: the current folder is returned unchanged.
  Result<std::string> picked = pickFolder ? pickFolder(ctx, o) : Result<std::string>(std::string());
  if (picked && !picked->empty()) return SetFolder(ctx, *picked);
  if (!picked) return picked.error();
  return Folder(ctx);
}

Result<RunbookFolder> Runbooks::SetFolder(const CallContext& ctx, std::string path) {
  // An empty path goes back to the default folder. The inner block ends before Folder is called,
  // because dir() takes the same lock again.
  Status st = Ok();
  {
    auto g = clusters_.lock();
    clusters_.store(g).runbookDir = path;
    st = clusters_.save(g);
  }
  TW_ASSIGN(auto f, Folder(ctx));
  if (!st) return st.error();
  return f;
}

Status Runbooks::Reveal(const CallContext&) {
  std::string d = dir();
  // The default folder may not exist yet, as List accepts a missing one, so it is made before it
  // is opened.
  TW_TRY(makeDirs(d, DirMode::Public));
  if (!openFolder) return Err("this build cannot open folders");
  return openFolder(d);
}

// Builds the normal form of the id and accepts the id only if it already has that form.
// "ops//disk.md", "../disk.md" and "/disk.md" all differ from their normal form and are refused;
// "ops\disk.md" passes because backslashes become slashes first. The file need not exist, so Save
// can use this for new names.
Result<std::string> Runbooks::pathOf(const std::string& rawId) {
  std::string id = rawId;
  std::replace(id.begin(), id.end(), '\\', '/');
  std::vector<std::string> parts;
  size_t i = 0;
  // Runs up to and including size() so that the part after the last slash is seen too; the step
  // past the end then stops the loop.
  while (i <= id.size()) {
    size_t e = id.find('/', i);
    if (e == std::string::npos) e = id.size();
    std::string part = id.substr(i, e - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = e + 1;
  }
  std::string clean;
  for (const auto& p : parts) clean += (clean.empty() ? "" : "/") + p;
  // A zero byte is refused because the C calls that take the path would stop at it and act on a
  // shorter name.
  if (clean.empty() || clean != id || !lower(clean).ends_with(".md") ||
      clean.find('\0') != std::string::npos)
    return Err("invalid runbook");
  std::string root = dir();
  std::string path = joinPath(root, clean);
  // A link inside the folder must not lead out of it.
  if (!inside(root, path)) return Err("invalid runbook");
  return path;
}

Result<std::vector<Runbook>> Runbooks::List(const CallContext& ctx) {
  std::vector<Runbook> out;
  fs::path root = dir();
  std::error_code ec;
  // A folder that does not exist gives an empty list and no error, which is the normal state
  // before the first save.
  if (!fs::is_directory(root, ec)) return out;
  // Depth first, names in lexical order; links are followed only to files that stay
  // inside the folder, never into folders (a loop, or a way out).
  std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& d,
                                                                    const std::string& rel) {
    // Cancelling ends the walk early; what was found so far is still sorted and returned.
    if (ctx.cancelled()) return;
    std::vector<fs::directory_entry> entries;
    std::error_code e2;
    // The error-code forms keep the iterator from throwing. If reading a folder fails halfway, the
    // entries already collected are used.
    for (fs::directory_iterator it(d, e2), end; !e2 && it != end; it.increment(e2))
      entries.push_back(*it);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& en : entries) {
      std::string name = en.path().filename().string();
      std::string id = rel.empty() ? name : rel + "/" + name;
      std::error_code e3;
      // Looks at the entry itself and not at what a link points to, so a link to a folder is not
      // taken for a folder and is not walked into.
      auto st = en.symlink_status(e3);
      if (e3) continue;
      if (fs::is_directory(st)) {
        // Hidden folders such as ".git" are left out.
        if (!name.starts_with(".")) walk(en.path(), id);
        continue;
      }
      if (!lower(name).ends_with(".md")) continue;
      if (fs::is_symlink(st) && !inside(root, en.path())) continue;
      auto file = readRegular(en.path().string(), kListLimit);
      // A file that cannot be read or is too large is skipped, so one bad entry does not spoil the
      // whole list.
      if (!file) continue;
      out.push_back(parseRunbook(id, file->first, file->second));
    }
  };
  walk(root, "");
  // Titles are sorted without case. The stable sort leaves equal titles in the order of the walk,
  // so the list does not jump between calls.
  std::stable_sort(out.begin(), out.end(),
                   [](const Runbook& a, const Runbook& b) { return lower(a.title) < lower(b.title); });
  return out;
}

Result<Runbook> Runbooks::Get(const CallContext&, std::string id) {
  TW_ASSIGN(std::string path, pathOf(id));
  auto file = readRegular(path, kGetLimit);
  if (!file) return Err("this runbook is no longer in the folder");
  return parseRunbook(id, file->first, file->second);
}

// An empty id creates a file, any other id writes to that name. The title and targets are
// normalised before anything else because updateRunbook compares them with the file's values. All
// checks and the new text come before the write, so a refused save leaves the file as it was.
Result<Runbook> Runbooks::Save(const CallContext& ctx, Runbook r) {
  r.title = trim(r.title);
  if (r.title.empty()) return Err("give the runbook a title");
  r.targets = keptTargets(r.targets);
  if (r.id.empty()) {
    std::string spaced = r.title;
    std::replace(spaced.begin(), spaced.end(), ' ', '-');
    std::string base = safeName(lower(spaced));
    if (base.empty()) base = "runbook";
    // Bounded: a folder that answers neither way still ends the search.
    for (int n = 1; n <= 10000 && r.id.empty(); n++) {
      // The first try has no number, the next ones start at 2: "disk-full.md", "disk-full-2.md",
      // "disk-full-3.md".
      std::string cand = n == 1 ? base + ".md" : base + "-" + std::to_string(n) + ".md";
      TW_ASSIGN(std::string p, pathOf(cand));
      std::error_code ec;
      // The link itself is looked at, so a link whose target is gone still counts as a taken name.
      bool exists = fs::exists(fs::symlink_status(p, ec));
      // "No such file" is the answer hoped for. Any other error ends the search, since it does not
      // show whether the name is free.
      if (ec && ec != std::errc::no_such_file_or_directory) return Err(ec.message());
      if (!exists) r.id = cand;
    }
    if (r.id.empty()) return Err("could not find a free file name for the runbook");
  }
  TW_ASSIGN(std::string path, pathOf(r.id));
  std::string content;
  if (auto file = readRegular(path, kGetLimit)) {
    TW_ASSIGN(content, updateRunbook(file->first, r));
  } else {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    // Something is there but could not be read. Writing fresh text would drop its other keys, so
    // new text is used only when nothing stands at the path.
    if (!ec && fs::exists(st)) return Err("could not read the runbook to keep what it holds: " + file.error().text());
    content = formatRunbook(r);
  }
  // The id may name a subfolder, and on the first save even the main folder may be missing.
  TW_TRY(makeDirs(dirName(path), DirMode::Public));
  TW_TRY(writeFileAtomic(path, content, FileMode::Public));
  // Reads the file again, so the caller gets the stored text and the new modification time.
  return Get(ctx, r.id);
}

Status Runbooks::Delete(const CallContext&, std::string id) {
  TW_ASSIGN(std::string path, pathOf(id));
  // unlink removes a link itself and leaves its target in place.
  if (::unlink(path.c_str()) != 0) return Err(path + ": " + std::strerror(errno));
  return Ok();
}

Result<std::vector<Runbook>> Runbooks::For(const CallContext& ctx, std::string cluster,
                                           std::string ns, std::string kind, std::string name) {
  TW_ASSIGN(auto all, List(ctx));
  // A target may name the cluster either by its name or by its context, so both are offered to
  // score.
  std::vector<std::string> names{clusters_.name(cluster)};
  {
    auto g = clusters_.lock();
    for (const auto& c : clusters_.list(g).clusters)
      if (c.id == cluster) names.push_back(c.context);
  }
  std::vector<std::pair<int, Runbook>> hits;
  for (auto& r : all) {
    // A runbook ranks by its best target. One without targets stays at -1 and is left out.
    int best = -1;
    for (const auto& t : r.targets) best = std::max(best, t.score(names, ns, kind, name));
    if (best >= 0) hits.emplace_back(best, std::move(r));
  }
  // Best score first. The sort is stable, so runbooks with equal scores keep the title order from
  // List.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Runbook> out;
  for (auto& h : hits) out.push_back(std::move(h.second));
  return out;
}

}  // namespace tw
