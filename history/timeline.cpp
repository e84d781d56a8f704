/*
 * Keeps each cluster's changes in one file per local day and its last known object states in a
 * JSON snapshot. Changes go in through add, which stamps them, groups them by day file and appends
 * them under mu_; they come back through Query, which holds the lock only to find the folder and
 * then reads the files from their ends. States live in snapshots_: remember marks a cluster dirty
 * and a timer later runs saveSnapshots. init has to run first, because an empty dir_ makes the
 * folder lookups return "" and nothing reaches the disk.
 */
#include "history/timeline.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/base/encoding.h"
#include "platform/base/files.h"

namespace tw {
namespace {

// Counts a line without its newline: 16 << 20 is 16777216 bytes, and a line of exactly that length
// is still delivered.
constexpr size_t kMaxLine = 16u << 20;
// Both delays run from the first request and are not restarted by later ones, so steady traffic
// cannot put off a notice or a save.
constexpr auto kNotifyDelay = std::chrono::milliseconds(500);
constexpr auto kSaveDelay = std::chrono::seconds(5);

std::tm localTm(SysTime t) {
  // Rounds down rather than toward zero, so half a second before 1970 gives -1 and not 0.
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Names come in readdir order, so a caller that needs an order must sort. A path that cannot be
// opened as a folder gives an empty list, which lets init walk over stray files beside the cluster
// folders.
std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  return out;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take fewer bytes than it was given; the loop drops what went out and goes on with
    // the rest.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends lines to a day file. A last line torn by a crash gets its newline first, so
// the new change is not glued to the fragment.
void appendLines(const std::string& path, const std::string& text) {
  // Read access is for the pread of the last byte below; O_APPEND puts each write at the end the
  // file has at that moment.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') writeAll(fd, "\n");
  }
  writeAll(fd, text);
  ::close(fd);
}

// Calls fn for each complete line of the file, last line first, until fn returns false.
// A line longer than kMaxLine is passed over without being held; the lines around it
// are read all the same.
void eachLineBackwards(const std::string& path, const std::function<bool(std::string_view)>& fn) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  // The size is taken once, so lines appended while this runs are left for a later call.
  off_t pos = st.st_size;
  std::string carry;  // the start of a line whose beginning is not read yet
  bool skipping = false;  // inside a line over kMaxLine: read on to its beginning
  std::string buf;
  const size_t chunk = 64 * 1024;
  bool failed = false;
  while (pos > 0) {
    // Chunks grow with the carried line, so a long line is copied a bounded number of times.
    size_t want = std::max(chunk, carry.size());
    size_t n = static_cast<size_t>(std::min<off_t>(pos, static_cast<off_t>(want)));
    pos -= static_cast<off_t>(n);
    buf.resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, buf.data() + got, n - got, pos + static_cast<off_t>(got));
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        break;
      }
      got += static_cast<size_t>(r);
    }
    // A short read leaves a gap in front of the carried text, so the scan stops and the carried
    // fragment is not delivered either.
    if (got < n) {
      failed = true;
      break;
    }
    // If "ab\ncd\n" were read as "d\n" and then "ab\nc", the first round would carry "d", the
    // second would join "ab\ncd" and deliver "cd", and "ab" would be left for the call after the
    // loop.
    std::string data = buf + carry;
    carry.clear();
    // Lines end at '\n'; everything after the last '\n' of the whole file is a torn
    // line that still decodes or not on its own.
    size_t end = data.size();
    if (skipping) {
      // The last newline in this chunk closes the line before the long one; what follows it
      // belongs to the long line and is dropped.
      size_t nl = data.rfind('\n');
      if (nl == std::string::npos) continue;  // still inside the long line
      end = nl;
      skipping = false;
    }
    for (;;) {
      // end is the index of the newline that closes the current line, or the data size. At 0, end
      // - 1 would wrap around and rfind would search the whole string again.
      size_t nl = end == 0 ? std::string::npos : data.rfind('\n', end - 1);
      if (nl == std::string::npos) break;
      std::string_view line(data.data() + nl + 1, end - nl - 1);
      if (!line.empty() && line.size() <= kMaxLine && !fn(line)) {
        ::close(fd);
        return;
      }
      end = nl;
    }
    carry.assign(data, 0, end);
    if (carry.size() > kMaxLine) {
      carry.clear();
      // clear keeps the capacity, so this asks for the large buffer to be given back.
      carry.shrink_to_fit();
      skipping = true;
    }
  }
  // The first line of the file has no newline before it, so it is still in carry when pos reaches
  // 0.
  if (!failed && !skipping && !carry.empty()) fn(carry);
  ::close(fd);
}

// Reads "snapshot.json" entry by entry so a file cut short keeps what came before.
class SnapshotSax : public nlohmann::json_sax<Json> {
 public:
  explicit SnapshotSax(StateMap& out) : out_(out) {}
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& v) override {
    // In {"a":{"hash":"h"}} the outer braces are depth 1, where a key names the entry, and the
    // inner ones depth 2, where a key names a field. Deeper values move depth_ but set nothing.
    if (depth_ == 2) {
      if (field_ == "hash") entry_.hash = v, hasHash_ = true;
      else if (field_ == "spec") entry_.spec = v;
    }
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    depth_++;
    // Starts from blank fields, so an entry without a spec does not inherit the one before it.
    if (depth_ == 2) entry_ = {}, hasHash_ = false;
    return true;
  }
  bool end_object() override {
    // An entry is stored only when its brace closes and a hash was seen, so one cut off halfway is
    // dropped even if its hash had been read.
    if (depth_ == 2 && hasHash_) out_[key_] = entry_;
    depth_--;
    return true;
  }
  bool start_array(std::size_t) override {
    depth_++;
    return true;
  }
  bool end_array() override {
    depth_--;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    else if (depth_ == 2) field_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Ends the parse without an exception; entries already put in out_ stay.
    return false;
  }

 private:
  StateMap& out_;
  int depth_ = 0;
  std::string key_, field_;
  StateEntry entry_;
  bool hasHash_ = false;
};

}  // namespace

std::string formatRFC3339At(SysTime t, int32_t offset, bool nanos) {
  // Adding the offset and then splitting the sum as UTC gives the wall clock of that zone without
  // using the process time zone.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t)) + offset;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (nanos) {
    auto frac = t - std::chrono::floor<std::chrono::seconds>(t);
    long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(frac).count();
    // 500000000 ns prints as ".500000000" and is cut to ".5". Being above zero guarantees a digit
    // that stops the trimming loop; a whole second gets no fraction.
    if (ns > 0) {
      std::snprintf(buf, sizeof buf, ".%09lld", ns);
      std::string f = buf;
      while (f.back() == '0') f.pop_back();
      out += f;
    }
  }
  long off = offset;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing: -19800 becomes '-' and 19800, then 5 hours and 30
  // minutes, "-05:30".
  off = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}

std::string formatLocalRFC3339(SysTime t, bool nanos) {
  return formatRFC3339At(t, static_cast<int32_t>(localTm(t).tm_gmtoff), nanos);
}

std::string changeTime(const Change& c) {
  return c.zone ? formatRFC3339At(c.time, *c.zone) : formatLocalRFC3339(c.time);
}

std::string changeClock(const Change& c) {
  std::string t = c.zone ? formatRFC3339At(c.time, *c.zone, false) : formatLocalRFC3339(c.time, false);
  // "YYYY-MM-DDT" takes 11 characters, so the next eight are the clock time.
  return t.substr(11, 8);
}

std::string localDate(SysTime t) {
  std::tm tm = localTm(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

namespace {
// The offset of an RFC 3339 time that parsed: "Z", or "+hh:mm" / "-hh:mm" at the end.
std::optional<int32_t> zoneOf(std::string_view t) {
  if (t.ends_with('Z') || t.ends_with('z')) return 0;
  if (t.size() < 6) return std::nullopt;
  std::string_view o = t.substr(t.size() - 6);
  if ((o[0] != '+' && o[0] != '-') || o[3] != ':') return std::nullopt;
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  if (!digit(o[1]) || !digit(o[2]) || !digit(o[4]) || !digit(o[5])) return std::nullopt;
  // "+09:00" gives 32400, "-05:30" gives -19800.
  int32_t secs = ((o[1] - '0') * 10 + (o[2] - '0')) * 3600 + ((o[4] - '0') * 10 + (o[5] - '0')) * 60;
  return o[0] == '-' ? -secs : secs;
}
}  // namespace

bool validClusterId(std::string_view id) {
  // With only hex digits let through, neither a slash nor ".." can become part of a folder path.
  if (id.size() != 16) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void to_json(OrderedJson& j, const Change& c) {
  j = OrderedJson::object();
  j["id"] = c.id;
  j["time"] = changeTime(c);
  j["cluster"] = c.cluster;
  j["kind"] = c.kind;
  j["namespace"] = c.namespace_;
  j["name"] = c.name;
  j["type"] = c.type;
  j["summary"] = c.summary;
  // From here on fields are left out when false or empty; changeFromJson gives an absent one the
  // same default.
  if (c.warning) j["warning"] = true;
  if (!c.actor.empty()) j["actor"] = c.actor;
  if (!c.before.empty()) j["before"] = c.before;
  if (!c.after.empty()) j["after"] = c.after;
  if (c.offline) j["offline"] = true;
}

Result<Change> changeFromJson(const Json& j) {
  if (!j.is_object()) return Err("a change must be an object");
  Reader r(j);
  Change c;
  auto str = [&](std::string_view key, std::string& out) -> Status {
    TW_ASSIGN(auto v, r.optionalString(key));
    if (v) out = std::move(*v);
    return Ok();
  };
  auto flag = [&](std::string_view key, bool& out) -> Status {
    TW_ASSIGN(auto v, r.optionalBool(key));
    out = v.value_or(false);
    return Ok();
  };
  TW_TRY(str("id", c.id));
  std::string time;
  TW_TRY(str("time", time));
  TW_ASSIGN(c.time, parseRFC3339(time));
  // SysTime holds no offset, so it is taken from the text again; changeTime needs it to write the
  // time back in its own zone.
  c.zone = zoneOf(time);
  TW_TRY(str("cluster", c.cluster));
  TW_TRY(str("kind", c.kind));
  TW_TRY(str("namespace", c.namespace_));
  TW_TRY(str("name", c.name));
  TW_TRY(str("type", c.type));
  if (const Json* s = r.find("summary"); s && !s->is_null()) {
    TW_ASSIGN(c.summary, asStrings(*s));
  }
  TW_TRY(flag("warning", c.warning));
  TW_TRY(str("actor", c.actor));
  TW_TRY(str("before", c.before));
  TW_TRY(str("after", c.after));
  TW_TRY(flag("offline", c.offline));
  return c;
}

void from_json(const Json& j, TimelineQuery& q) {
  if (!j.is_object()) throw std::runtime_error("expected an object");
  Reader r(j, true);
  auto str = [&](std::string_view key, std::string& out) {
    // A from_json hook has no return value, so a bad field is reported by throwing.
    auto v = r.optionalString(key);
    if (!v) throw std::runtime_error(v.error().text());
    if (*v) out = **v;
  };
  str("cluster", q.cluster);
  str("namespace", q.namespace_);
  str("kind", q.kind);
  str("name", q.name);
  str("since", q.since);
  auto l = r.optionalInt("limit");
  if (!l) throw std::runtime_error(l.error().text());
  // An absent limit becomes 0, which Query turns into 1000.
  q.limit = l->value_or(0);
}

void to_json(OrderedJson& j, const TimelineQuery& q) {
  j = OrderedJson::object();
  j["cluster"] = q.cluster;
  if (!q.namespace_.empty()) j["namespace"] = q.namespace_;
  if (!q.kind.empty()) j["kind"] = q.kind;
  if (!q.name.empty()) j["name"] = q.name;
  if (!q.since.empty()) j["since"] = q.since;
  if (q.limit != 0) j["limit"] = q.limit;
}

Timeline::Timeline(Clock& clock) : clock_(clock) {}

Timeline::~Timeline() {
  // Timers wait for a running callback, which may wait for the lock.
  std::shared_ptr<void> save;
  std::map<std::string, std::shared_ptr<void>> notify;
  {
    // The handles are only moved out here and are released after the guard has unlocked. Pending
    // states are not written, so saveSnapshots must be called before destruction to keep them.
    std::lock_guard g(mu_);
    save = std::move(saveTimer_);
    notify = std::move(notifyAt_);
  }
}

Status Timeline::init(const std::string& dataDir) {
  std::lock_guard g(mu_);
  // Without a data folder nothing is kept: never a "timeline" in the working folder.
  if (dataDir.empty()) return Ok();
  dir_ = joinPath(dataDir, "timeline");
  (void)makeDirs(dir_, DirMode::Private);
  std::tm tm = localTm(clock_.now());
  // mktime brings an out-of-range day back into the calendar: 3 March gives day -4, which becomes
  // 24 February in a common year.
  tm.tm_mday -= 7;
  tm.tm_hour = 12;  // away from a daylight-saving edge
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  std::string cutoff = localDate(SysTime(std::chrono::seconds(t)));
  for (const auto& sub : listNames(dir_)) {
    std::string folder = joinPath(dir_, sub);
    for (const auto& name : listNames(folder)) {
      if (!endsWith(name, ".jsonl")) continue;
      // Dates in this form sort as text. On 14 December the cutoff is 7 December, and the file of
      // that day itself stays.
      if (name.substr(0, name.size() - 6) < cutoff) ::unlink(joinPath(folder, name).c_str());
    }
  }
  return Ok();
}

std::string Timeline::dir() const {
  std::lock_guard g(mu_);
  return dir_;
}

// The caller must hold mu_. Methods that already hold it use this one, because clusterDir would
// lock the same std::mutex twice.
std::string Timeline::clusterDirLocked(const std::string& cluster) const {
  if (dir_.empty() || !validClusterId(cluster)) return "";
  return joinPath(dir_, cluster);
}

std::string Timeline::clusterDir(const std::string& cluster) const {
  std::lock_guard g(mu_);
  return clusterDirLocked(cluster);
}

std::string Timeline::snapshotPath(const std::string& cluster) const {
  std::string d = clusterDir(cluster);
  return d.empty() ? "" : joinPath(d, "snapshot.json");
}

void Timeline::add(std::vector<Change> changes) {
  if (changes.empty()) return;
  // The batch is announced under the first change's cluster, so one call is expected to carry one
  // cluster.
  std::string cluster = changes.front().cluster;
  {
    std::lock_guard g(mu_);
    if (dir_.empty()) return;
    std::map<std::string, std::string> groups;  // day file → lines
    for (auto& c : changes) {
      // Counts changes that are dropped below as well. It starts from 0 in each Timeline, which is
      // why the id carries the time too.
      seq_++;
      if (c.time == SysTime{}) c.time = clock_.now();
      c.id = std::to_string(c.time.time_since_epoch().count()) + "-" + std::to_string(seq_);
      std::string folder = clusterDirLocked(c.cluster);
      if (folder.empty()) continue;
      OrderedJson j = c;
      // The day comes from the change's own time, not from the present, and a batch opens each day
      // file once.
      std::string& text = groups[joinPath(folder, localDate(c.time) + ".jsonl")];
      text += dump(j);
      text += '\n';
    }
    for (const auto& [path, text] : groups) {
      (void)makeDirs(dirName(path), DirMode::Private);
      appendLines(path, text);
    }
    // A timer already waiting for this cluster will announce these lines too.
    if (groups.empty() || notifyAt_.count(cluster)) return;
    notifyAt_[cluster] = clock_.after(kNotifyDelay, [this, cluster] {
      // Declared outside the locked block so that the handle is not released while mu_ is held.
      std::shared_ptr<void> self;
      {
        std::lock_guard g(mu_);
        auto it = notifyAt_.find(cluster);
        if (it != notifyAt_.end()) {
          self = std::move(it->second);
          // Erased before tell runs, so an add that arrives meanwhile can start a new timer and is
          // announced as well.
          notifyAt_.erase(it);
        }
      }
      if (tell) tell(cluster);
    });
  }
}

Result<std::vector<Change>> Timeline::Query(const TimelineQuery& q) const {
  // Asked before the id is checked, so an id that could not name a folder can still be answered.
  if (external) {
    if (auto answer = external(q.cluster, q)) return std::move(*answer);
  }
  SysTime since;
  if (!q.since.empty()) {
    auto t = parseRFC3339(q.since);
    if (!t) return Err("since: " + t.error().text());
    since = *t;
  } else {
    since = clock_.now() - std::chrono::hours(24);
  }
  // A limit out of range is replaced, not clamped: 5001 gives 1000, not 5000.
  size_t limit = q.limit >= 1 && q.limit <= 5000 ? static_cast<size_t>(q.limit) : 1000;
  std::vector<Change> out;
  std::string folder = clusterDir(q.cluster);
  if (folder.empty()) return out;
  // Files of earlier days cannot match, as each is named after the local date of its changes. The
  // first one can still hold older lines, hence the time check on each line.
  std::string first = localDate(since);
  std::vector<std::string> files;
  for (auto& name : listNames(folder)) {
    if (endsWith(name, ".jsonl") && name.substr(0, name.size() - 6) >= first)
      files.push_back(std::move(name));
  }
  std::sort(files.rbegin(), files.rend());
  for (const auto& f : files) {
    eachLineBackwards(joinPath(folder, f), [&](std::string_view line) {
      auto j = parseJson(line);
      // A line that is torn or still being written does not parse and is passed over; the files
      // are read without the lock.
      if (!j) return true;
      auto c = changeFromJson(*j);
      // Lines stand in order of arrival, not of time, so an older one is skipped and does not end
      // the scan.
      if (!c || c->time < since) return true;
      if (!q.namespace_.empty() && c->namespace_ != q.namespace_) return true;
      if (!q.kind.empty() && c->kind != q.kind) return true;
      if (!q.name.empty() && c->name != q.name) return true;
      out.push_back(std::move(*c));
      return out.size() < limit;
    });
    if (out.size() >= limit) break;
  }
  return out;
}

StateMap& Timeline::loadLocked(const std::string& cluster) {
  auto it = snapshots_.find(cluster);
  if (it != snapshots_.end()) return it->second;
  // Inserted before reading, so a missing or damaged file counts as loaded and is not tried again.
  // The reference stays valid because std::map does not move its elements.
  StateMap& m = snapshots_[cluster];
  std::string folder = clusterDirLocked(cluster);
  if (folder.empty()) return m;
  auto text = readFile(joinPath(folder, "snapshot.json"));
  if (!text) return m;
  SnapshotSax sax(m);
  try {
    Json::sax_parse(*text, &sax);
  } catch (...) {
  }
  return m;
}

void Timeline::withSnapshots(const std::string& cluster,
                             const std::function<void(const StateMap&)>& fn) {
  // fn must not call a Timeline method that takes mu_, or the thread blocks on itself.
  std::lock_guard g(mu_);
  fn(loadLocked(cluster));
}

std::optional<StateEntry> Timeline::lookup(const std::string& cluster, const std::string& key) {
  std::lock_guard g(mu_);
  const StateMap& m = loadLocked(cluster);
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

void Timeline::remember(const std::string& cluster, const std::string& key,
                        std::optional<StateEntry> s) {
  std::lock_guard g(mu_);
  StateMap& m = snapshots_[cluster];
  auto it = m.find(key);
  if (s) {
    // An unchanged state (a resync) costs no save.
    if (it != m.end() && it->second == *s) return;
    m[key] = std::move(*s);
  } else {
    if (it == m.end()) return;
    m.erase(it);
  }
  dirty_.insert(cluster);
  // One timer serves all clusters; those that become dirty while it waits join the same save.
  if (saveTimer_) return;
  saveTimer_ = clock_.after(kSaveDelay, [this] { saveSnapshots(); });
}

void Timeline::saveSnapshots() {
  // Declared before the guard and so destroyed after it: the handle is released without the lock.
  std::shared_ptr<void> timer;
  std::lock_guard g(mu_);
  // Leaves saveTimer_ empty, so the next changed state can start a new timer.
  timer = std::move(saveTimer_);
  for (const auto& cluster : dirty_) {
    std::string folder = clusterDirLocked(cluster);
    if (folder.empty()) continue;
    Json j = Json::object();
    // The whole map is written each time, because the file is replaced and not patched.
    for (const auto& [k, v] : snapshots_[cluster]) {
      Json e = {{"hash", v.hash}};
      if (!v.spec.empty()) e["spec"] = v.spec;
      j[k] = std::move(e);
    }
    if (!makeDirs(folder, DirMode::Private)) continue;
    if (writeFileAtomic(joinPath(folder, "snapshot.json"), dump(j), FileMode::Private))
      snapshotWrites_++;
  }
  dirty_.clear();
}

int Timeline::snapshotWrites() const {
  std::lock_guard g(mu_);
  return snapshotWrites_;
}

}  // namespace tw
