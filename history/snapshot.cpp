#include "history/snapshot.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <simdjson.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ctime>
#include <set>

#include "core/plan.h"
#include "core/streams.h"
#include "history/redact.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"

namespace tw {

namespace {

constexpr const char* kLastApplied = "kubectl.kubernetes.io/last-applied-configuration";
constexpr size_t kMaxDepth = 256;

const Error& errNotSnapshot() {
  static const Error e("not a Tarnwick snapshot");
  return e;
}

std::string jsonText(std::string_view s) { return dump(Json(std::string(s))); }

std::string hmac12(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(out), 6));
}

APIResource record(std::string group, std::string version, std::string resource, std::string kind,
                   bool namespaced, std::vector<std::string> shortNames = {}) {
  return APIResource{std::move(group), std::move(version),  std::move(resource),
                     std::move(kind),  namespaced,          {"get", "list", "watch"},
                     std::move(shortNames)};
}

// Adds one type's items under its key as list items (the file writer puts kind and
// apiVersion back), Secrets masked by kind and by resource.
void addItems(SnapshotData& d, const APIResource& rec, std::vector<kube::KubeObject> items,
              std::string_view secretKey) {
  if (items.empty()) return;
  const std::string key = snapshotKey(rec.group, rec.version, rec.resource);
  const bool secrets = key == "/v1/secrets" || rec.kind == "Secret";
  auto& into = d.objects[key];
  for (auto& item : items) {
    if (secrets || item.kind() == "Secret" || !item.kind().empty() || !item.apiVersion().empty()) {
      auto j = item.toJson();
      if (!j) continue;  // what cannot be read cannot be masked: it stays out
      if (secrets || item.kind() == "Secret") maskSnapshotSecret(*j, secretKey, true);
      j->erase("kind");
      j->erase("apiVersion");
      into.push_back(dump(*j));
    } else {
      into.push_back(item.text());
    }
  }
  if (!d.resources) d.resources.emplace();
  d.resources->push_back(rec);
}

// The text of one log run: at most the cut, ended at a whole line when cut.
std::string readLog(const CallContext& ctx, kube::ByteStream& s) {
  std::string text;
  bool cut = false;
  while (auto piece = s.next(ctx)) {
    text += *piece;
    if (text.size() >= kSnapshotLogCut) {
      cut = true;
      break;
    }
  }
  s.stop();
  if (cut) text = std::string(cutAtLine(text, kSnapshotLogCut));
  return text;
}

void addLogs(const CallContext& ctx, const Conn& c, SnapshotData& d) {
  auto pods = d.objects.find("/v1/pods");
  if (pods == d.objects.end()) return;
  Redactor redactor;
  size_t total = 0;
  for (const auto& text : pods->second) {
    Json pod;
    std::vector<std::pair<std::string, bool>> runs;  // container, previous
    std::string podName;
    try {
      pod = Json::parse(text);
      podName = pod.at("metadata").at("name").get<std::string>();
      std::set<std::string> restarted;
      if (auto st = pod.find("status"); st != pod.end() && st->is_object()) {
        for (const char* f : {"initContainerStatuses", "containerStatuses"}) {
          auto l = st->find(f);
          if (l == st->end() || !l->is_array()) continue;
          for (const auto& s : *l)
            if (s.value("restartCount", int64_t(0)) > 0) restarted.insert(s.value("name", ""));
        }
      }
      const Json& spec = pod.at("spec");
      for (const char* f : {"initContainers", "containers"}) {
        auto l = spec.find(f);
        if (l == spec.end() || l->is_null()) continue;
        for (const auto& ct : *l) {
          std::string name = ct.at("name").get<std::string>();
          runs.push_back({name, false});
          if (restarted.count(name)) runs.push_back({name, true});
        }
      }
    } catch (const std::exception&) {
      continue;  // not a pod we can read
    }
    const std::string ns = pod["metadata"].value("namespace", d.ns);
    for (const auto& [container, previous] : runs) {
      if (total > kSnapshotLogBudget) return;
      if (ctx.cancelled()) return;
      kube::LogOptions o;
      o.container = container;
      o.tailLines = kSnapshotLogLines;
      o.timestamps = true;
      o.previous = previous;
      auto s = openLogs(ctx, c, ns, podName, o);
      if (!s) continue;
      std::string raw = readLog(ctx, **s);
      if (raw.empty()) continue;
      std::string safe = redactor.apply(raw);
      total += safe.size();
      d.logs[podName + "/" + container + (previous ? "/previous" : "")] = std::move(safe);
    }
  }
}

}  // namespace

namespace {
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kSmallBlock = size_t(64) << 10;
}  // namespace

SnapshotArena::~SnapshotArena() {
  for (const auto& b : blocks_) {
    if (b.mapped) ::munmap(b.p, b.cap);
    else ::operator delete(b.p);
  }
}

void SnapshotArena::keep(std::shared_ptr<const void> owner) {
  std::lock_guard lock(mu_);
  kept_.push_back(std::move(owner));
}

std::string_view SnapshotArena::add(std::string_view text) {
  if (text.empty()) return {};
  std::lock_guard lock(mu_);
  if (blocks_.empty() || blocks_.back().cap - used_ < text.size()) {
    size_t cap = std::max({text.size(), next_, kSmallBlock});
    Block b{nullptr, cap, false};
    if (cap >= kHugePage) {
      // Address space only: pages are committed as the texts fill them.
      cap = (cap + kHugePage - 1) / kHugePage * kHugePage;
      void* p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      (void)::madvise(p, cap, MADV_HUGEPAGE);
      b = {static_cast<char*>(p), cap, true};
    } else {
      b.p = static_cast<char*>(::operator new(cap));
    }
    blocks_.push_back(b);
    used_ = 0;
    next_ = std::max(next_, cap * 2);
  }
  char* at = blocks_.back().p + used_;
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  return {at, text.size()};
}

size_t SnapshotData::objectCount() const {
  size_t n = 0;
  for (const auto& [k, v] : objects) n += v.size();
  return n;
}

std::string snapshotKey(std::string_view group, std::string_view version, std::string_view resource) {
  std::string k(group);
  k += "/";
  k += version;
  k += "/";
  k += resource;
  return k;
}

const std::vector<std::string>& skippedSnapshotResources() {
  static const auto* s = new std::vector<std::string>{"controllerrevisions", "leases", "endpoints",
                                                      "csistoragecapacities"};
  return *s;
}

void from_json(const Json& j, SnapshotOptions& o) {
  if (!j.is_object()) throw Json::type_error::create(302, "options must be an object", &j);
  if (auto it = j.find("logs"); it != j.end() && !it->is_null()) o.logs = it->get<bool>();
  if (auto it = j.find("changes"); it != j.end() && !it->is_null()) o.changes = it->get<bool>();
}

void to_json(OrderedJson& j, const SnapshotResult& r) {
  j = OrderedJson::object();
  j["path"] = r.path;
  j["objects"] = r.objects;
  j["logs"] = r.logs;
  j["bytes"] = r.bytes;
  if (r.skipped.empty()) j["skipped"] = nullptr;
  else j["skipped"] = r.skipped;
}

void maskSnapshotSecret(Json& object, std::string_view key, bool isSecret) {
  if (!object.is_object()) return;
  auto kind = object.find("kind");
  const bool byKind = kind != object.end() && kind->is_string() && kind->get<std::string>() == "Secret";
  if (!byKind && !isSecret) return;
  if (auto md = object.find("metadata"); md != object.end() && md->is_object()) {
    if (auto an = md->find("annotations"); an != md->end() && an->is_object()) {
      an->erase(kLastApplied);
      if (an->empty()) md->erase("annotations");
    }
  }
  for (const char* field : {"data", "stringData"}) {
    auto it = object.find(field);
    if (it == object.end()) continue;
    if (!it->is_object()) {
      object.erase(it);  // an odd shape is dropped rather than written as it stands
      continue;
    }
    const bool isData = std::string_view(field) == "data";
    Json masked = Json::object();
    for (auto e = it->begin(); e != it->end(); ++e) {
      std::string text = e.value().is_string() ? e.value().get<std::string>() : dump(e.value());
      masked[e.key()] = isData ? "<secret " + hmac12(key, text) + ">"
                               : "<secret, " + std::to_string(text.size()) + " characters>";
    }
    *it = std::move(masked);
  }
}

Result<SnapshotData> buildSnapshot(const CallContext& ctx, const Conn& c, const std::string& cluster,
                                   const std::string& ns, bool logs, bool changes,
                                   const ChangeSource& changeSource, SysTime now,
                                   std::string secretKey) {
  if (secretKey.empty()) secretKey = randomBytes(32);
  SnapshotData d;
  d.created = formatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(now));
  d.cluster = cluster;
  d.ns = ns;
  if (auto v = serverVersion(ctx, c)) d.serverVersion = *v;
  if (!c.disc) return Err("the connection has no discovery");
  auto pref = c.disc->preferredResources(ctx);
  if (!pref) return Err(friendlyError(pref.error()));
  const auto& skip = skippedSnapshotResources();
  for (const auto& list : pref->lists) {
    auto [group, version] = kube::splitAPIVersion(list.groupVersion);
    if (version.empty()) continue;
    for (const auto& r : list.resources) {
      if (!r.namespaced || r.name.find('/') != std::string::npos) continue;
      if (std::find(skip.begin(), skip.end(), r.name) != skip.end()) continue;
      bool canList = false;
      for (const auto& v : r.verbs) {
        std::string low = v;
        std::transform(low.begin(), low.end(), low.begin(), [](unsigned char ch) { return std::tolower(ch); });
        canList = canList || low == "list";
      }
      if (!canList) continue;
      if (r.name == "events" && !group.empty()) continue;
      auto items = c.dyn->list(ctx, GVR{group, version, r.name}, ns);
      if (!items) {
        d.skipped.push_back(r.name);
        continue;
      }
      addItems(d, record(group, version, r.name, r.kind, true, r.shortNames), std::move(items->items),
               secretKey);
    }
  }
  if (auto nsObj = c.dyn->get(ctx, GVR{"", "v1", "namespaces"}, "", ns); nsObj)
    addItems(d, record("", "v1", "namespaces", "Namespace", false), {*nsObj}, secretKey);
  std::set<std::string> nodeNames;
  if (auto pods = d.objects.find("/v1/pods"); pods != d.objects.end()) {
    for (const auto& text : pods->second) {
      auto o = kube::KubeObject::parse(text);
      if (!o) continue;
      if (auto n = o->string({"spec", "nodeName"}); n && !n->empty()) nodeNames.insert(*n);
    }
  }
  std::vector<kube::KubeObject> nodes;  // a std::set walks in byte order already
  for (const auto& n : nodeNames)
    if (auto node = c.dyn->get(ctx, GVR{"", "v1", "nodes"}, "", n)) nodes.push_back(*node);
  addItems(d, record("", "v1", "nodes", "Node", false), std::move(nodes), secretKey);
  if (logs) addLogs(ctx, c, d);
  if (changes && changeSource) {
    if (auto ch = changeSource()) d.changes = std::move(*ch);
  }
  return d;
}

std::string encodeSnapshot(const SnapshotData& d) {
  size_t total = 1 << 16;
  for (const auto& [key, items] : d.objects)
    for (const auto& t : items) total += t.size() + 64;
  for (const auto& [key, text] : d.logs) total += key.size() + text.size() + 16;
  std::string out;
  out.reserve(total);
  out += "{\"format\":" + jsonText(d.format);
  out += ",\"version\":" + std::to_string(d.version);
  out += ",\"created\":" + jsonText(d.created);
  out += ",\"cluster\":" + jsonText(d.cluster);
  out += ",\"serverVersion\":" + jsonText(d.serverVersion);
  out += ",\"namespace\":" + jsonText(d.ns);
  out += ",\"resources\":";
  if (!d.resources) {
    out += "null";
  } else {
    OrderedJson r = OrderedJson::array();
    for (const auto& x : *d.resources) r.push_back(x);
    out += dump(r);
  }
  // Each object carries its kind and apiVersion in the file, as a reader of one object expects.
  std::map<std::string, std::string> heads;
  if (d.resources)
    for (const auto& r : *d.resources) {
      const std::string apiVersion = r.group.empty() ? r.version : r.group + "/" + r.version;
      heads[snapshotKey(r.group, r.version, r.resource)] =
          "{\"kind\":" + jsonText(r.kind) + ",\"apiVersion\":" + jsonText(apiVersion);
    }
  out += ",\"objects\":{";
  bool first = true;
  for (const auto& [key, items] : d.objects) {
    if (!first) out += ",";
    first = false;
    out += jsonText(key) + ":[";
    auto head = heads.find(key);
    for (size_t i = 0; i < items.size(); i++) {
      if (i) out += ",";
      const std::string_view t = items[i];
      if (head == heads.end() || t.size() < 2 || t[0] != '{' || t.starts_with("{\"kind\":")) {
        out += t;
        continue;
      }
      out += head->second;
      if (t != "{}") out.push_back(',');
      out.append(t, 1);
    }
    out += "]";
  }
  out += "},\"logs\":{";
  first = true;
  for (const auto& [key, text] : d.logs) {
    if (!first) out += ",";
    first = false;
    out += jsonText(key) + ":" + jsonText(text);
  }
  out += "},\"changes\":";
  if (!d.changes) {
    out += "null";
  } else {
    OrderedJson ch = OrderedJson::array();
    for (const auto& c : *d.changes) ch.push_back(c);
    out += dump(ch);
  }
  if (!d.skipped.empty()) out += ",\"skipped\":" + dump(OrderedJson(d.skipped));
  out += "}\n";
  return out;
}

std::string writeSnapshot(const SnapshotData& d) { return gzipCompress(encodeSnapshot(d)); }

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Each reader returns false for a wrong type; null reads as the empty value.
bool readString(element e, std::string& out) {
  if (e.is_null()) return true;
  std::string_view s;
  if (e.get_string().get(s)) return false;
  out = std::string(s);
  return true;
}

bool readStrings(element e, std::vector<std::string>& out) {
  if (e.is_null()) return true;
  simdjson::dom::array a;
  if (e.get_array().get(a)) return false;
  for (element x : a) {
    std::string s;
    if (x.is_null() || !readString(x, s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

// A key as JSON text; most need no escaping.
void appendKey(std::string& out, std::string_view k) {
  if (std::all_of(k.begin(), k.end(), [](unsigned char ch) { return ch >= 0x20 && ch != '"' && ch != '\\'; })) {
    out.push_back('"');
    out.append(k);
    out.push_back('"');
  } else {
    out += jsonText(k);
  }
}

// An object as a list item: compact, without kind and apiVersion (the type's record
// says them), so the in-memory store takes it without a second parse into a tree.
std::string listItemText(simdjson::dom::object o) {
  // The usual case, a file this system wrote: kind and apiVersion lead the object, and
  // the object is written whole and its head cut off.
  element kind, apiVersion;
  const bool hasKind = !o["kind"].get(kind), hasVersion = !o["apiVersion"].get(apiVersion);
  if (!hasKind && !hasVersion) return simdjson::minify(o);
  if (hasKind && hasVersion) {
    std::string t = simdjson::minify(o);
    std::string head = "{\"kind\":" + simdjson::minify(kind) + ",\"apiVersion\":" + simdjson::minify(apiVersion);
    if (t.starts_with(head) && t.size() > head.size()) {
      if (t[head.size()] == ',') t.erase(1, head.size());
      else t.erase(1, head.size() - 1);  // nothing else: "{}"
      return t;
    }
  }
  std::string out = "{";
  for (auto f : o) {
    if (f.key == "kind" || f.key == "apiVersion") continue;
    if (out.size() > 1) out.push_back(',');
    appendKey(out, f.key);
    out.push_back(':');
    out += simdjson::minify(f.value);
  }
  out.push_back('}');
  return out;
}

bool readResource(element e, APIResource& r) {
  simdjson::dom::object o;
  if (e.get_object().get(o)) return false;
  for (auto f : o) {
    std::string_view k = f.key;
    bool ok = true;
    if (k == "group") ok = readString(f.value, r.group);
    else if (k == "version") ok = readString(f.value, r.version);
    else if (k == "resource") ok = readString(f.value, r.resource);
    else if (k == "kind") ok = readString(f.value, r.kind);
    else if (k == "namespaced") ok = f.value.is_null() || !f.value.get_bool().get(r.namespaced);
    else if (k == "verbs") ok = readStrings(f.value, r.verbs);
    else if (k == "shortNames") ok = readStrings(f.value, r.shortNames);
    if (!ok) return false;
  }
  return true;
}

// One top-level field other than "objects", read from its own parse.
bool readTopField(SnapshotData& d, std::string_view k, element v) {
  if (k == "format") return readString(v, d.format);
  if (k == "version") {
    if (v.is_null()) return true;
    int64_t n = 0;
    uint64_t u = 0;
    if (!v.get_int64().get(n)) d.version = n;
    else if (!v.get_uint64().get(u)) d.version = INT64_MAX;
    else return false;
    return true;
  }
  if (k == "created") return readString(v, d.created);
  if (k == "cluster") return readString(v, d.cluster);
  if (k == "serverVersion") return readString(v, d.serverVersion);
  if (k == "namespace") return readString(v, d.ns);
  if (k == "resources") {
    if (v.is_null()) return true;
    simdjson::dom::array a;
    if (v.get_array().get(a)) return false;
    d.resources.emplace();
    for (element x : a) {
      APIResource r;
      if (!readResource(x, r)) return false;
      d.resources->push_back(std::move(r));
    }
    return true;
  }
  if (k == "logs") {
    if (v.is_null()) return true;
    simdjson::dom::object o;
    if (v.get_object().get(o)) return false;
    for (auto kv : o) {
      std::string s;
      if (!readString(kv.value, s)) return false;
      d.logs[std::string(kv.key)] = std::move(s);
    }
    return true;
  }
  if (k == "changes") {
    if (v.is_null()) return true;
    simdjson::dom::array a;
    if (v.get_array().get(a)) return false;
    d.changes.emplace();
    for (element x : a) {
      try {
        auto c = changeFromJson(Json::parse(simdjson::minify(x)));
        if (!c) return false;
        d.changes->push_back(std::move(*c));
      } catch (const std::exception&) {
        return false;
      }
    }
    return true;
  }
  if (k == "skipped") return readStrings(v, d.skipped);
  return true;  // other fields are checked as JSON and otherwise ignored
}

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::string_view trimEnd(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Gives the whole pages between two points of a buffer back to the system (they read
// as zeros afterwards): for parts of the document that have been read and copied.
void releasePages(const char* from, const char* to) {
  constexpr uintptr_t kPage = 4096;
  const uintptr_t b = (reinterpret_cast<uintptr_t>(from) + kPage - 1) & ~(kPage - 1);
  const uintptr_t e = reinterpret_cast<uintptr_t>(to) & ~(kPage - 1);
  if (e > b) (void)::madvise(reinterpret_cast<void*>(b), e - b, MADV_DONTNEED);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex4(const char* p, const char* end, uint32_t& v) {
  if (end - p < 4) return false;
  v = 0;
  for (int i = 0; i < 4; i++) {
    const int d = hexDigit(p[i]);
    if (d < 0) return false;
    v = v << 4 | uint32_t(d);
  }
  return true;
}

// Writes a code point as UTF-8 (at most 4 bytes, from an escape of at least 6).
char* appendUTF8(char* o, uint32_t cp) {
  if (cp < 0x80) {
    *o++ = char(cp);
  } else if (cp < 0x800) {
    *o++ = char(0xc0 | cp >> 6);
    *o++ = char(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    *o++ = char(0xe0 | cp >> 12);
    *o++ = char(0x80 | (cp >> 6 & 0x3f));
    *o++ = char(0x80 | (cp & 0x3f));
  } else {
    *o++ = char(0xf0 | cp >> 18);
    *o++ = char(0x80 | (cp >> 12 & 0x3f));
    *o++ = char(0x80 | (cp >> 6 & 0x3f));
    *o++ = char(0x80 | (cp & 0x3f));
  }
  return o;
}

// The text of the JSON string between `from` (after its opening quote) and `end` (its
// closing quote), with JSON's rules: no raw control characters, only JSON's escapes,
// escaped code points with whole surrogate pairs, valid UTF-8. A long text gives the pages it
// was read from back as it goes (see releasePages): nothing else points into them.
bool unescapeString(const char* from, const char* end, std::string& out) {
  constexpr size_t kChunk = size_t(8) << 20;
  const bool release = size_t(end - from) >= 2 * kChunk;
  out.clear();
  out.reserve(size_t(end - from));
  const char* r = from;
  const char* given = from;
  while (r < end) {
    const char* stop = end - r > ptrdiff_t(kChunk) ? r + kChunk : end;
    // Room for the chunk and for an escape that runs past its end; never more than the
    // input, so the reserved capacity is enough.
    const size_t base = out.size();
    out.resize(base + std::min<size_t>(size_t(stop - r) + 16, size_t(end - r)));
    char* o = out.data() + base;
    bool control = false;
    while (r < stop) {
      const char c = *r;
      if (c != '\\') {
        control |= static_cast<unsigned char>(c) < 0x20;
        *o++ = c;
        r++;
        continue;
      }
      if (end - r < 2) return false;
      switch (r[1]) {
        case '"': *o++ = '"'; break;
        case '\\': *o++ = '\\'; break;
        case '/': *o++ = '/'; break;
        case 'b': *o++ = '\b'; break;
        case 'f': *o++ = '\f'; break;
        case 'n': *o++ = '\n'; break;
        case 'r': *o++ = '\r'; break;
        case 't': *o++ = '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(r + 2, end, cp)) return false;
          if (cp >= 0xdc00 && cp <= 0xdfff) return false;  // a low surrogate alone
          if (cp >= 0xd800 && cp <= 0xdbff) {
            uint32_t lo = 0;
            if (end - r < 12 || r[6] != '\\' || r[7] != 'u' || !hex4(r + 8, end, lo) || lo < 0xdc00 || lo > 0xdfff)
              return false;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
            r += 6;
          }
          o = appendUTF8(o, cp);
          r += 4;
          break;
        }
        default:
          return false;
      }
      r += 2;
    }
    if (control) return false;
    out.resize(size_t(o - out.data()));
    if (release) {
      releasePages(given, r);
      given = r;
    }
  }
  return simdjson::validate_utf8(out.data(), out.size());
}

// Reads the document without a tree or an index of the whole file. The top levels (the
// document, "objects" and each type's list) are followed here; every other top-level
// value is parsed on its own, and each list is parsed a piece of about a megabyte at a
// time, its objects walked to their last value with the document's nesting limit: so
// nothing in the file goes unchecked, and the parser's memory is reused from piece to
// piece instead of growing with the file. The objects' texts stay where they are in
// `text` when they are compact already (what the export writes): the document is cut in
// place (kind and apiVersion lead each object and are dropped by moving the object's
// "{" over them) and `text` is kept by the arena.
class SnapshotDecoder {
 public:
  Result<SnapshotData> decode(std::shared_ptr<char> owner, char* text, size_t size, size_t capacity) {
    p_ = text;
    end_ = text + size;
    cap_ = text + capacity;
    SnapshotData d;
    d.format.clear();
    d.version = 0;
    arena_ = std::make_shared<SnapshotArena>();
    if (!readTop(d)) return errNotSnapshot();
    if (d.format != kSnapshotFormat) return errNotSnapshot();
    if (d.version >= 2) return Err("this snapshot is from a newer Tarnwick: update the app to open it");
    if (inPlace_) arena_->keep(std::move(owner));
    return d;
  }

 private:
  using Code = simdjson::error_code;
  using Type = simdjson::ondemand::json_type;

  // What the walk of one object found beside checking it.
  struct Scan {
    SnapshotIdentity id;
    std::string_view kind, apiVersion;
    bool sawMetadata = false, sawKind = false, sawVersion = false, headFirst = false, oddHead = false;
    bool sawNs = false, sawName = false, sawUid = false, sawRv = false;
  };
  enum class At { Inside, Object, Metadata };

  // A piece of the document, parsed where it lies (the document's padding is behind it).
  static Code parse(simdjson::dom::parser& p, size_t depth, std::string_view raw, element& e) {
    if (p.max_depth() != depth || p.capacity() < raw.size()) {
      if (auto err = p.allocate(std::max(raw.size(), p.capacity()), depth)) return err;
    }
    return p.parse(raw.data(), raw.size(), false).get(e);
  }

  // A key as written when it has no escapes (the usual case: nothing is copied).
  Code keyOf(simdjson::ondemand::field& f, std::string_view& key) {
    const char* p = reinterpret_cast<const char*>(f.key().raw());
    const char* q = static_cast<const char*>(std::memchr(p, '"', size_t(end_ - p)));
    if (!q) return simdjson::TAPE_ERROR;
    if (!std::memchr(p, '\\', size_t(q - p))) {
      key = std::string_view(p, size_t(q - p));
      return simdjson::SUCCESS;
    }
    return f.unescaped_key().get(key);
  }

  static Code text(simdjson::ondemand::value v, std::string_view& out) { return v.get_string().get(out); }

  // A string value where it lies in the document when it has no escapes (the usual
  // case), else unescaped into the arena: either way it lasts as long as the texts.
  Code lasting(simdjson::ondemand::value v, std::string_view& out) {
    const std::string_view tok = v.raw_json_token();
    if (!std::memchr(tok.data(), '\\', tok.size())) {
      simdjson::ondemand::raw_json_string r;
      if (auto e = v.get_raw_json_string().get(r)) return e;
      out = tok.substr(1, tok.rfind('"') - 1);
      inPlace_ = true;
      return simdjson::SUCCESS;
    }
    std::string_view s;
    if (auto e = text(v, s)) return e;
    out = arena_->add(s);
    return simdjson::SUCCESS;
  }

  // Visits every value below `v`, so malformed JSON anywhere in it is refused.
  Code walk(simdjson::ondemand::value v, size_t depth, At at, Scan& scan) {
    if (depth > kMaxDepth - 3) return simdjson::DEPTH_ERROR;
    Type t;
    if (auto e = v.type().get(t)) return e;
    switch (t) {
      case Type::object: {
        simdjson::ondemand::object o;
        if (auto e = v.get_object().get(o)) return e;
        size_t i = 0;
        for (auto fr : o) {
          simdjson::ondemand::field f;
          std::string_view key;
          if (auto e = std::move(fr).get(f)) return e;
          if (auto e = keyOf(f, key)) return e;
          simdjson::ondemand::value fv = f.value();
          Type ft;
          if (auto e = fv.type().get(ft)) return e;
          Code e = simdjson::SUCCESS;
          auto once = [&](bool& seen, std::string_view& into) {
            if (seen || ft != Type::string) return false;
            seen = true;
            return !(e = lasting(fv, into));
          };
          if (at == At::Object && key == "kind" && once(scan.sawKind, scan.kind)) {
            if (i == 0) scan.headFirst = true;
          } else if (at == At::Object && key == "apiVersion" && once(scan.sawVersion, scan.apiVersion)) {
            if (i != 1) scan.headFirst = false;
          } else if (at == At::Object && key == "metadata" && !scan.sawMetadata && ft == Type::object) {
            scan.sawMetadata = true;
            e = walk(fv, depth + 1, At::Metadata, scan);
          } else if (at == At::Metadata && key == "namespace" && once(scan.sawNs, scan.id.ns)) {
          } else if (at == At::Metadata && key == "name" && once(scan.sawName, scan.id.name)) {
          } else if (at == At::Metadata && key == "uid" && once(scan.sawUid, scan.id.uid)) {
          } else if (at == At::Metadata && key == "resourceVersion" && once(scan.sawRv, scan.id.resourceVersion)) {
          } else if (!e) {
            e = walk(fv, depth + 1, At::Inside, scan);
          }
          if (e) return e;
          if (at == At::Object && (key == "kind" || key == "apiVersion") && (i > 1 || ft != Type::string))
            scan.oddHead = true;
          i++;
        }
        return simdjson::SUCCESS;
      }
      case Type::array: {
        simdjson::ondemand::array a;
        if (auto e = v.get_array().get(a)) return e;
        for (auto er : a) {
          simdjson::ondemand::value ev;
          if (auto e = std::move(er).get(ev)) return e;
          if (auto e = walk(ev, depth + 1, At::Inside, scan)) return e;
        }
        return simdjson::SUCCESS;
      }
      case Type::string: {
        // Only escapes need checking: the first pass has checked the text's UTF-8 and
        // its control characters.
        const std::string_view tok = v.raw_json_token();
        if (std::memchr(tok.data(), '\\', tok.size())) {
          std::string_view s;
          return text(v, s);
        }
        simdjson::ondemand::raw_json_string r;
        return v.get_raw_json_string().get(r);
      }
      case Type::number: {
        simdjson::ondemand::number n;
        return v.get_number().get(n);
      }
      case Type::boolean: {
        bool b;
        return v.get_bool().get(b);
      }
      case Type::null: {
        bool n = false;
        if (auto e = v.is_null().get(n)) return e;
        return n ? simdjson::SUCCESS : simdjson::INCORRECT_TYPE;
      }
    }
    return simdjson::INCORRECT_TYPE;
  }

  static constexpr size_t kPiece = size_t(1) << 20;

  void blanks() {
    while (p_ < end_ && isSpace(*p_)) p_++;
  }
  bool eat(char c) {
    blanks();
    if (p_ < end_ && *p_ == c) {
      p_++;
      return true;
    }
    return false;
  }
  // The closing quote of the string opened at p; nullptr when the text ends first.
  const char* stringEnd(const char* p) const {
    for (const char* q = p + 1; q < end_; q++) {
      q = static_cast<const char*>(std::memchr(q, '"', size_t(end_ - q)));
      if (!q) return nullptr;
      size_t escapes = 0;
      for (const char* b = q - 1; b > p && *b == '\\'; b--) escapes++;
      if (escapes % 2 == 0) return q;
    }
    return nullptr;
  }
  // Where the value at p ends, by its brackets and strings; its own parse checks it.
  char* valueEnd(char* p) const {
    if (p >= end_) return nullptr;
    if (*p == '"') {
      const char* q = stringEnd(p);
      return q ? p + (q - p) + 1 : nullptr;
    }
    if (*p == '{' || *p == '[') {
      size_t depth = 0;
      for (; p < end_; p++) {
        const char c = *p;
        if (c == '"') {
          const char* q = stringEnd(p);
          if (!q) return nullptr;
          p += q - p;
        } else if (c == '{' || c == '[') {
          depth++;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return p + 1;
        }
      }
      return nullptr;
    }
    while (p < end_ && !isSpace(*p) && *p != ',' && *p != '}' && *p != ']') p++;  // a number or a literal
    return p;
  }
  // The value at p_, parsed on its own.
  bool value(size_t depth, element& e) {
    blanks();
    char* stop = valueEnd(p_);
    if (!stop || stop == p_ || parse(values_, depth, std::string_view(p_, size_t(stop - p_)), e)) return false;
    p_ = stop;
    return true;
  }
  // An object's fields at p_: `field(key)` reads the value that follows.
  template <class F>
  bool fields(F&& field) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    for (;;) {
      element k;
      std::string_view key;
      blanks();
      if (p_ >= end_ || *p_ != '"' || !value(kMaxDepth, k) || k.get_string().get(key) || !eat(':')) return false;
      if (!field(std::string(key))) return false;
      if (eat(',')) continue;
      return eat('}');
    }
  }

  bool readTop(SnapshotData& d) {
    return fields([&](const std::string& key) {
      if (key == "objects") return readObjects(d);
      if (key == "logs") return readLogs(d);
      element e;
      return value(kMaxDepth - 1, e) && readTopField(d, key, e);
    });
  }

  // The logs: each text unescaped straight from the document into its own string, the
  // document's pages behind it given back as it goes, so a log as big as the file is
  // held once and not twice or three times (a parsed copy, then the kept one).
  bool readLogs(SnapshotData& d) {
    blanks();
    if (p_ < end_ && *p_ == 'n') {
      element e;
      return value(kMaxDepth - 1, e) && e.is_null();
    }
    return fields([&](const std::string& key) {
      blanks();
      if (p_ >= end_ || *p_ != '"') return false;
      const char* q = stringEnd(p_);
      if (!q) return false;
      std::string text;
      if (!unescapeString(p_ + 1, q, text)) return false;
      d.logs[key] = std::move(text);
      p_ = const_cast<char*>(q) + 1;
      return true;
    });
  }

  bool readObjects(SnapshotData& d) {
    blanks();
    if (p_ < end_ && *p_ == 'n') {
      element e;
      return value(kMaxDepth - 1, e) && e.is_null();
    }
    return fields([&](const std::string& key) {
      auto& into = d.objects[key];
      if (into.empty()) into = SnapshotTexts(arena_);
      auto& ids = d.identities[key];
      if (!eat('[')) return false;
      if (eat(']')) return true;
      // The pieces first, so the lists are sized once rather than grown (a copy of
      // everything so far each time, into memory never touched before).
      std::vector<std::pair<char*, char*>> pieces;
      size_t count = 0;
      for (bool more = true; more;) {
        blanks();
        char* first = p_;
        char* last = nullptr;
        for (;;) {
          blanks();
          if (p_ >= end_ || *p_ != '{') return false;  // only objects
          last = valueEnd(p_);
          if (!last) return false;
          p_ = last;
          count++;
          if (eat(',')) {
            if (size_t(p_ - first) >= kPiece) break;
            continue;
          }
          if (!eat(']')) return false;
          more = false;
          break;
        }
        pieces.emplace_back(first, last);
      }
      into.reserve(into.size() + count);
      ids.reserve(ids.size() + count);
      for (auto [first, last] : pieces)
        if (!readPiece(first, last, into, ids)) return false;
      return true;
    });
  }

  // Objects from `first` to `last`, parsed as one list: the bytes on either side of
  // them (a separator or a blank) stand in for its brackets while it is read.
  bool readPiece(char* first, char* last, SnapshotTexts& into, std::vector<SnapshotIdentity>& ids) {
    char* open = first - 1;
    const char before = *open, after = *last;
    *open = '[';
    *last = ']';
    simdjson::ondemand::array items;
    bool ok = !piece_.iterate(simdjson::padded_string_view(open, size_t(last + 1 - open), size_t(cap_ - open)))
                   .get(doc_) &&
              !doc_.get_array().get(items);
    if (ok) {
      for (auto ir : items) {
        if (!(ok = readItem(std::move(ir), into, ids))) break;
      }
    }
    *open = before;
    *last = after;
    return ok;
  }

  bool readItem(simdjson::simdjson_result<simdjson::ondemand::value> ir, SnapshotTexts& into,
                std::vector<SnapshotIdentity>& ids) {
    simdjson::ondemand::value item;
    Type t;
    if (std::move(ir).get(item) || item.type().get(t) || t != Type::object) return false;
    const char* start = item.raw_json_token().data();
    Scan scan;
    // The document, "objects" and its type's list are above the object.
    if (walk(item, 1, At::Object, scan)) return false;
    const char* stop = nullptr;
    if (doc_.current_location().get(stop)) return false;
    const std::string_view raw = trimEnd(std::string_view(start, size_t(stop - start)));
    std::string_view kept;
    if (compactItem(raw, scan, kept)) {
      into.push_owned(kept);
      inPlace_ = true;
    } else {
      element e;
      simdjson::dom::object obj;
      if (parse(items_, kMaxDepth - 3, raw, e) || e.get_object().get(obj)) return false;
      into.push_back(listItemText(obj));
    }
    ids.push_back(std::move(scan.id));
    return true;
  }

  // The list item as a view into the document when the object is compact: as it is
  // without kind and apiVersion, or with a leading kind and apiVersion cut off.
  bool compactItem(std::string_view raw, const Scan& scan, std::string_view& out) {
    if (scratch_.size() < raw.size() + simdjson::SIMDJSON_PADDING) scratch_.resize(raw.size() + simdjson::SIMDJSON_PADDING);
    size_t n = 0;
    if (simdjson::minify(raw.data(), raw.size(), scratch_.data(), n) || n != raw.size()) return false;
    if (scan.oddHead) return false;  // not text, twice or further on: the general path
    if (!scan.sawKind && !scan.sawVersion) {
      out = raw;
      return true;
    }
    if (!scan.sawKind || !scan.sawVersion || !scan.headFirst) return false;
    std::string& head = head_;
    head = "{\"kind\":\"";
    head.append(scan.kind);
    head += "\",\"apiVersion\":\"";
    head.append(scan.apiVersion);
    head += '"';
    if (!raw.starts_with(head) || raw.size() <= head.size() + 1) return false;
    char* at = const_cast<char*>(raw.data()) + head.size();
    if (*at == '}') {
      out = "{}";
      return true;
    }
    if (*at != ',') return false;
    *at = '{';  // the walk is past this object: its text is ours to cut
    out = std::string_view(at, raw.size() - head.size());
    return true;
  }

  simdjson::ondemand::parser piece_;
  simdjson::ondemand::document doc_;
  char* p_ = nullptr;
  const char* end_ = nullptr;
  const char* cap_ = nullptr;
  std::string head_;
  std::shared_ptr<SnapshotArena> arena_;
  simdjson::dom::parser values_, items_;
  std::string scratch_;
  bool inPlace_ = false;
};

}  // namespace

namespace {

// A decompressed document with simdjson's padding behind it, so it is parsed in place.
struct PaddedText {
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> p;
  size_t size = 0, cap = 0;
  char* data() const { return p.get(); }
  bool reserve(size_t n) {
    if (n <= cap) return true;
    // Big buffers in huge pages where the system offers them: a 100 MB document is
    // otherwise tens of thousands of page faults.
    constexpr size_t kHuge = size_t(2) << 20;
    const size_t bytes = (n + simdjson::SIMDJSON_PADDING + kHuge - 1) / kHuge * kHuge;
    char* q = static_cast<char*>(std::aligned_alloc(kHuge, bytes));
    if (!q) return false;
    (void)::madvise(q, bytes, MADV_HUGEPAGE);
    prefault(q, size);
    if (size) std::memcpy(q, p.get(), size);  // not zeroed: written by inflate
    p.reset(q);
    cap = n;
    return true;
  }
  void pad() { std::memset(p.get() + size, 0, simdjson::SIMDJSON_PADDING); }

  // Commits the pages about to be written in one call rather than a fault each (on
  // this kind of machine a fault costs microseconds); only what is written next, so a
  // forged size in the gzip trailer commits nothing. Kernels without it fault as usual.
  static void prefault(char* at, size_t n) {
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;
#endif
    constexpr uintptr_t kPage = 4096;
    if (n == 0) return;
    const uintptr_t b = reinterpret_cast<uintptr_t>(at) & ~(kPage - 1);
    const uintptr_t e = (reinterpret_cast<uintptr_t>(at) + n + kPage - 1) & ~(kPage - 1);
    (void)::madvise(reinterpret_cast<void*>(b), e - b, MADV_POPULATE_WRITE);
  }
};

// How one inflation went: the whole stream fit, it gave more than the buffer holds, or
// it is not a gzip stream by gunzip's rules (concatenated members are one stream;
// anything else after the end or a cut stream fails).
enum class Inflated { Done, Full, Bad };

// Inflates the whole stream into `out` of capacity `cap` (only the pages written are
// committed), or, without a buffer, counts its bytes up to `cap`.
Inflated inflateInto(std::string_view gz, PaddedText* out, size_t cap, size_t& total) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Inflated::Bad;
  std::unique_ptr<char[]> scratch;
  constexpr size_t kScratch = size_t(256) << 10;
  if (out) {
    if (!out->reserve(cap)) {
      inflateEnd(&zs);
      return Inflated::Bad;
    }
  } else {
    scratch.reset(new char[kScratch]);
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  total = 0;
  Inflated how = Inflated::Bad;
  for (;;) {
    if (total == cap) {
      how = Inflated::Full;
      break;
    }
    char* at = out ? out->data() + total : scratch.get();
    const size_t room = std::min<size_t>(cap - total, out ? size_t(8) << 20 : kScratch);
    if (out) PaddedText::prefault(at, room);
    zs.next_out = reinterpret_cast<Bytef*>(at);
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = room - zs.avail_out;
    total += got;
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) {
        how = Inflated::Done;
        break;
      }
      if (inflateReset(&zs) != Z_OK) break;
      continue;
    }
    if (rc != Z_OK) break;
    if (zs.avail_in == 0 && got == 0) break;
  }
  inflateEnd(&zs);
  if (out) out->size = total;
  return how;
}

// The decompressed document, held once: in one buffer of the size the gzip trailer
// records. A stream past maxOut is refused without being held: at once when the
// trailer says so, else when the stream outgrows the trailer's size, by counting the
// rest before anything more is kept (and then inflating once more into a buffer of the
// counted size, rather than growing one with a copy of everything so far).
std::optional<PaddedText> inflateText(std::string_view gz, size_t maxOut) {
  if (gz.size() > UINT32_MAX) return std::nullopt;  // past any cap, and past what one inflate call takes
  size_t hint = 1 << 16;
  if (gz.size() >= 4) {
    const auto* t = reinterpret_cast<const unsigned char*>(gz.data() + gz.size() - 4);
    const size_t recorded = size_t(t[0]) | size_t(t[1]) << 8 | size_t(t[2]) << 16 | size_t(t[3]) << 24;
    // The size of the last member, modulo 4 GiB: the whole is at least that.
    if (recorded > maxOut) return std::nullopt;
    hint = std::max(hint, recorded);
  }
  // One byte past the size is room enough to tell a stream of that size from a bigger one.
  const size_t limit = maxOut == SIZE_MAX ? maxOut : maxOut + 1;
  size_t total = 0;
  {
    PaddedText out;
    switch (inflateInto(gz, &out, std::min(hint + 1, limit), total)) {
      case Inflated::Done:
        if (total > maxOut) return std::nullopt;  // it ended right at the cap's last byte
        out.pad();
        return out;
      case Inflated::Bad:
        return std::nullopt;
      case Inflated::Full:
        break;
    }
  }
  if (inflateInto(gz, nullptr, limit, total) != Inflated::Done || total > maxOut) return std::nullopt;
  PaddedText out;
  if (inflateInto(gz, &out, total + 1, total) != Inflated::Done || total > maxOut) return std::nullopt;
  out.pad();
  return out;
}

Result<SnapshotData> decodePadded(PaddedText text) {
  char* p = text.data();
  return SnapshotDecoder().decode(std::shared_ptr<char>(text.p.release(), PaddedText::Free{}), p, text.size,
                                  text.cap + simdjson::SIMDJSON_PADDING);
}

}  // namespace

Result<SnapshotData> decodeSnapshot(std::string_view json) {
  PaddedText text;
  if (!text.reserve(json.size())) return errNotSnapshot();
  std::memcpy(text.data(), json.data(), json.size());
  text.size = json.size();
  text.pad();
  return decodePadded(std::move(text));
}

Result<SnapshotData> readSnapshot(const std::string& path, size_t maxText) {
  TW_ASSIGN(std::string gz, readFile(path));
  if (gz.size() < 2 || static_cast<unsigned char>(gz[0]) != 0x1f || static_cast<unsigned char>(gz[1]) != 0x8b)
    return errNotSnapshot();
  auto text = inflateText(gz, maxText);
  if (!text) return errNotSnapshot();
  std::string().swap(gz);
  return decodePadded(std::move(*text));
}

std::string snapshotFileName(std::string_view cluster, std::string_view ns, SysTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M", &tm);
  return safeName(cluster) + "-" + safeName(ns) + "-" + buf + ".tarnwick";
}

}  // namespace tw
