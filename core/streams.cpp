/*
 * Carries pod logs, shell sessions, port forwards, saved text and opened addresses between the
 * page and a cluster. A log call starts reader threads that feed a bounded queue or buffer, timer
 * threads that put ticks in the queue, and one sending loop in the caller's thread that batches
 * lines and passes them on; on return it cancels its context first and joins its threads after.
 * Shell sessions and port forwards live in process-wide registries behind a mutex, so that
 * separate calls can reach them by id. Logs of a snapshot come from a third registry, through the
 * same stream interface as live ones.
 */
#include "core/streams.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <set>
#include <thread>
#include <variant>

#include "core/kube.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "platform/base/task.h"
#include "platform/kube/exec.h"
#include "platform/kube/rest.h"
#include "platform/shell/shell.h"

namespace tw {

using namespace std::chrono_literals;

// ---- records -------------------------------------------------------------------------

void from_json(const Json& j, LogOptions& o) {
  // A JSON null in place of the whole object is refused here, while a null member below is skipped
  // and leaves the default of its field. Unknown keys are ignored.
  if (!j.is_object()) throw Json::type_error::create(302, "log options must be an object", &j);
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (v.is_null()) continue;
    auto need = [&](bool ok) {
      if (!ok) throw Json::type_error::create(302, "log option " + k + " has the wrong type", &v);
    };
    if (k == "container") {
      need(v.is_string());
      o.container = v.get<std::string>();
    } else if (k == "tailLines") {
      // A number with a fraction part, even 3.0, is refused instead of being rounded.
      need(v.is_number_integer() || v.is_number_unsigned());
      o.tailLines = v.get<int64_t>();
    } else if (k == "follow") {
      need(v.is_boolean());
      o.follow = v.get<bool>();
    } else if (k == "previous") {
      need(v.is_boolean());
      o.previous = v.get<bool>();
    } else if (k == "timestamps") {
      need(v.is_boolean());
      o.timestamps = v.get<bool>();
    }
  }
}

void to_json(OrderedJson& j, const LogLine& l) {
  j = OrderedJson{{"pod", l.pod}, {"container", l.container}, {"time", l.time}, {"text", l.text}};
  // The key appears for notes alone. Encoder below writes the same keys in the same order by hand,
  // so a field added here has to be added there too.
  if (l.note) j["note"] = true;
}

namespace {

// The length of the well-formed UTF-8 character at p (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF), 0 when there is none.
size_t utf8Char(const unsigned char* p, size_t n) {
  // The test of i against n comes before the read, so a character cut off by the end of the input
  // gives 0 instead of reading past it.
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return i < n && p[i] >= lo && p[i] <= hi; };
  unsigned c = p[0];
  // 0xC0 and 0xC1 are left out since they could only begin overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // After 0xE0 a second byte under 0xA0 would encode something below U+0800, an overlong form;
    // after 0xED one above 0x9F would be a surrogate.
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // The same narrowing for four bytes: 0xF0 needs at least 0x90 to reach U+10000, and 0xF4 at
    // most 0x8F to stay within U+10FFFF.
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Appends s as dump() writes a string; false (out then unusable) when s is not UTF-8,
// which dump() alone repairs.
bool appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // run marks the start of the stretch not copied yet. Bytes that need no escape only move i, and
  // the stretch is appended in one go at the next escape or at the end. For a"b the quote at i = 1
  // copies a, writes the escaped quote and sets run to 2; the final append copies b.
  size_t n = s.size(), i = 0, run = 0;
  out += '"';
  while (i < n) {
    unsigned c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      i++;
      continue;
    }
    if (c >= 0x80) {
      size_t len = utf8Char(p + i, n - i);
      if (!len) return false;
      i += len;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  out += '"';
  return true;
}

}  // namespace

// Writes the JSON array straight into one string, without building a JSON value for each line. The
// slower path through to_json is taken only when a string is not valid UTF-8.
Result<std::string> bridge_detail::Encoder<std::vector<LogLine>>::encode(const std::vector<LogLine>& v) try {
  std::string out;
  size_t size = 2;
  // The keys, quotes and punctuation of a line without a note take 46 bytes, so 48 covers them.
  // Escapes and notes may still make the string grow; the sum is an estimate, not a limit.
  for (const auto& l : v) size += 48 + l.pod.size() + l.container.size() + l.time.size() + l.text.size();
  out.reserve(size);
  out += '[';
  bool ok = true;
  for (size_t i = 0; i < v.size() && ok; i++) {
    const LogLine& l = v[i];
    out += i ? ",{\"pod\":" : "{\"pod\":";
    // Once ok is false the later strings are skipped and the loop ends. The half-written out is
    // then dropped, so the keys still appended to it do no harm.
    ok = appendJsonString(out, l.pod);
    out += ",\"container\":";
    ok = ok && appendJsonString(out, l.container);
    out += ",\"time\":";
    ok = ok && appendJsonString(out, l.time);
    out += ",\"text\":";
    ok = ok && appendJsonString(out, l.text);
    out += l.note ? ",\"note\":true}" : "}";
  }
  if (!ok) {
    // Invalid UTF-8 somewhere: the JSON value repairs it the one way the page knows.
    OrderedJson j = v;
    return dump(j);
  }
  out += ']';
  return out;
} catch (const std::exception& e) {
  return Err(std::string("could not encode the result: ") + e.what());
}

void to_json(OrderedJson& j, const PortForward& p) {
  j = OrderedJson{{"id", p.id},           {"cluster", p.cluster},       {"namespace", p.ns}, {"pod", p.pod},
                  {"remotePort", p.remotePort}, {"localPort", p.localPort}};
  // A forward without an error has no such key at all, rather than an empty one.
  if (!p.error.empty()) j["error"] = p.error;
}

// ---- lines ---------------------------------------------------------------------------

bool LineReader::emit(const std::function<bool(std::string&&)>& onLine) {
  // Takes one trailing carriage return off, so lines ending in CR LF come out like those ending in
  // LF.
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  std::string l;
  // The swap empties line_ before the callback runs, so the next line starts from nothing whatever
  // the callback returns.
  l.swap(line_);
  return onLine(std::move(l));
}

// Takes chunks cut at arbitrary places and calls onLine for each finished line; an unfinished one
// stays in line_ for the next call. False means onLine refused, and the rest of data is then
// dropped.
bool LineReader::feed(std::string_view data, const std::function<bool(std::string&&)>& onLine) {
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view piece = data.substr(0, nl);
    if (!skipping_) {
      // line_ never holds more than max_ bytes between calls, which keeps this unsigned
      // subtraction from wrapping around.
      size_t room = max_ - line_.size();
      if (piece.size() > room) {
        // Cut where a character ends; the rest of this line is dropped.
        std::string joined = line_;
        // Four bytes past the limit are enough to see a character that straddles it, so a huge
        // piece is not copied just to be cut.
        joined.append(piece.substr(0, std::min(piece.size(), room + 4)));
        line_ = std::string(cutUTF8(joined, max_));
        // The cut line goes out at once, not at its newline. Until that newline arrives, perhaps
        // several chunks later, everything is thrown away.
        skipping_ = true;
        if (!emit(onLine)) return false;
      } else {
        line_.append(piece);
      }
    }
    if (nl == std::string_view::npos) break;
    // This newline ends a line that was already sent in its cut form, so nothing is emitted for it
    // a second time.
    if (skipping_) {
      skipping_ = false;
      line_.clear();
    } else if (!emit(onLine)) {
      return false;
    }
    data.remove_prefix(nl + 1);
  }
  return true;
}

// To be called once after the last feed: it emits a last line that had no newline. Text that ended
// in a newline gives no extra empty line, and neither does the dropped rest of a cut one.
bool LineReader::finish(const std::function<bool(std::string&&)>& onLine) {
  if (skipping_ || line_.empty()) return true;
  return emit(onLine);
}

// ---- openLogs ------------------------------------------------------------------------

namespace {

// Keyed by the client's ownership, not its address: a key's control block outlives the
// client it belonged to, so a later client (a live cluster's) never matches it.
struct SnapshotRegistry {
  std::mutex mu;
  std::map<std::weak_ptr<const kube::Client>, std::shared_ptr<const SnapshotLogs>, std::owner_less<>> m;
};
SnapshotRegistry& snapshotClients() {
  // Allocated once and never freed, so threads still running while the process exits do not find
  // it destroyed.
  static auto* r = new SnapshotRegistry;
  return *r;
}

// Splits after each newline and keeps it in its piece: "a\nb\n" gives "a\n", "b\n" and an empty
// last piece. There is always at least one piece, and joining them gives s again. The views point
// into s, which must outlive them.
std::vector<std::string_view> piecesAfterNewline(std::string_view s) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    size_t nl = s.find('\n', at);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(at));
      return out;
    }
    out.push_back(s.substr(at, nl + 1 - at));
    at = nl + 1;
  }
}

// A stream that is complete before anyone reads it: the text as one chunk, or no chunk when it is
// empty, and then the end.
std::unique_ptr<kube::ByteStream> textStream(std::string text) {
  auto [stream, sink] = kube::makeStream<std::string>(2);
  if (!text.empty()) sink.send(std::move(text));
  sink.finish();
  return std::move(stream);
}

}  // namespace

// Ties stored logs to a client, so that openLogs answers for it from memory. Registering the same
// client again replaces its logs.
void registerSnapshotLogs(const std::shared_ptr<const kube::Client>& cs, std::shared_ptr<const SnapshotLogs> logs) {
  auto& r = snapshotClients();
  std::lock_guard lk(r.mu);
  // The logs of a connection that is gone can never be asked for again.
  std::erase_if(r.m, [](const auto& e) { return e.first.expired(); });
  r.m[cs] = std::move(logs);
}

// Keys are "pod/container", with "/previous" after them for the log of the container's previous
// run. The stored lines carry a timestamp up to their first space, which is taken off unless it
// was asked for.
Result<std::string> snapshotLogText(const SnapshotLogs& logs, const std::string& pod, const kube::LogOptions& opts) {
  std::string container = opts.container;
  if (container.empty()) {
    for (const auto& [k, v] : logs) {
      // Without a container the first one stored for the pod is used. The check for the slash
      // keeps the pod "web" from matching the key "web-1/app".
      if (k.size() > pod.size() && k.compare(0, pod.size(), pod) == 0 && k[pod.size()] == '/') {
        std::string rest = k.substr(pod.size() + 1);
        // Drops a "/previous" suffix, which is added again below only if the options ask for it.
        container = rest.substr(0, rest.find('/'));
        break;
      }
    }
  }
  std::string key = pod + "/" + container + (opts.previous ? "/previous" : "");
  auto it = logs.find(key);
  if (it == logs.end()) return Err("this snapshot has no logs of " + pod + "/" + container);
  std::string text = it->second;
  // No value, zero or a negative one means the whole text.
  if (opts.tailLines && *opts.tailLines > 0) {
    auto pieces = piecesAfterNewline(text);
    // One more than asked, because text that ends in a newline has an empty last piece. For
    // "a\nb\nc\n" and a tail of 2 there are four pieces and the last three are kept: "b\n", "c\n"
    // and the empty one.
    size_t keep = static_cast<size_t>(*opts.tailLines) + 1;
    if (pieces.size() > keep) {
      std::string t;
      for (size_t i = pieces.size() - keep; i < pieces.size(); i++) t.append(pieces[i]);
      text = std::move(t);
    }
  }
  if (!opts.timestamps) {
    std::string t;
    for (auto p : piecesAfterNewline(text)) {
      size_t sp = p.find(' ');
      // A line without a space has no timestamp to take off and stays whole, as does the empty
      // last piece.
      t.append(sp == std::string_view::npos ? p : p.substr(sp + 1));
    }
    text = std::move(t);
  }
  return text;
}

Result<std::unique_ptr<kube::ByteStream>> openLogs(const CallContext& ctx, const Conn& c, const std::string& ns,
                                                   const std::string& pod, const kube::LogOptions& opts) {
  std::shared_ptr<const SnapshotLogs> stored;
  {
    auto& r = snapshotClients();
    // The lock covers the lookup alone. The copied pointer keeps the logs alive while their text
    // is put together, even if the entry is replaced meanwhile.
    std::lock_guard lk(r.mu);
    auto it = r.m.find(std::weak_ptr<const kube::Client>(c.cs));
    if (it != r.m.end()) stored = it->second;
  }
  if (!stored) return c.cs->logs(ctx, ns, pod, opts);
  TW_ASSIGN(std::string text, snapshotLogText(*stored, pod, opts));
  // This stream ends after its text even when the options ask to follow.
  return textStream(std::move(text));
}

// ---- Logs ----------------------------------------------------------------------------

namespace {

// The kLog values belong to Logs, the others to workloadLogs and its readers: sizes of queues and
// batches, the time between timed sends, and the pauses between reads or requests.
constexpr size_t kLogQueue = 1024;
constexpr size_t kLogBatch = 500;
constexpr auto kLogTick = 80ms;
constexpr size_t kWorkloadQueue = 4096;
constexpr size_t kWorkloadBytes = 8u << 20;
constexpr size_t kWorkloadBatch = 1000;
constexpr auto kWorkloadTick = 100ms;
// Longer than a tick, so that the first lines of several containers can gather and be sorted
// together before anything is sent.
constexpr auto kWorkloadFirstFlush = 700ms;
// Counted over a whole call: a container whose log has ended does not free its place.
constexpr size_t kMaxContainers = 40;
constexpr auto kWorkloadPace = 100ms;
constexpr size_t kWorkloadBacklog = 8 * 1024;
constexpr auto kWatchPace = 1s;
constexpr auto kWatchRetry = 2s;

kube::LogOptions requestOptions(const LogOptions& o) {
  kube::LogOptions r;
  r.container = o.container;
  r.follow = o.follow;
  r.previous = o.previous;
  r.timestamps = o.timestamps;
  // Zero or less leaves the tail unset, so the request asks for the log from its start.
  if (o.tailLines > 0) r.tailLines = o.tailLines;
  return r;
}

// Reads the stream line by line into onLine until it ends, fails or onLine refuses.
Status readLines(const CallContext& ctx, kube::ByteStream& s, const std::function<bool(std::string&&)>& onLine) {
  // There are three ways out: onLine refused, which counts as success; the context ended, also
  // success and without the unfinished last line; or the stream ended, when that line is delivered
  // and the stream's own status is returned.
  LineReader lr;
  while (auto chunk = s.next(ctx)) {
    if (!lr.feed(*chunk, onLine)) return Ok();
  }
  if (ctx.cancelled()) return Ok();
  lr.finish(onLine);
  return s.err();
}

std::string nowText(Clock& clock) { return formatRFC3339(clock.now(), true); }

struct Tick {};
struct FirstFlush {};
struct AllDone {};

// A timer on the service's clock that puts a value into a queue every period.
template <typename Q, typename V>
std::thread ticker(Clock& clock, CallContext ctx, Q& q, std::chrono::nanoseconds period, V v, bool once = false) {
  // clock and q are captured by reference, so the thread has to be joined before either goes away.
  // It ends when ctx does, when the queue refuses a value or, with once, after a single send.
  return std::thread([&clock, ctx, &q, period, v, once] {
    while (clock.sleep(ctx, period)) {
      if (!q.send(ctx, v) || once) return;
    }
  });
}

}  // namespace

// Follows one container's log. A batch goes out when it holds kLogBatch lines or at the next tick,
// so a quiet log is still shown within about kLogTick and a busy one does not cost a message per
// line.
Status Kube::Logs(const CallContext& ctx, std::string id, std::string ns, std::string pod, LogOptions opts,
                  ChannelPtr<std::vector<std::string>> out) {
  TW_ASSIGN(ConnPtr c, conns_.conn(id));
  auto stream = openLogs(ctx, *c, ns, pod, requestOptions(opts));
  if (!stream) return Err(friendlyError(stream.error()));
  // Shared, as the reader thread uses the stream while the cleanup below stops it.
  std::shared_ptr<kube::ByteStream> s = std::move(*stream);
  using Item = std::variant<std::string, Tick>;
  Channel<Item> q(kLogQueue);
  CallContext run = ctx.withCancel();
  auto result = std::make_shared<std::promise<Status>>();
  auto resultF = result->get_future();
  std::thread reader([&q, s, run, result] {
    Status st = readLines(run, *s, [&](std::string&& l) { return q.send(run, Item(std::move(l))); });
    // The status is set before the queue is closed. When the loop below finds the queue closed,
    // resultF is therefore ready and get() does not wait.
    result->set_value(st);
    q.close();
  });
  std::thread tick = ticker(clock_, run, q, kLogTick, Item(Tick{}));
  // Declared after the queue and both threads, so it runs before they are destroyed on every
  // return; a std::thread destroyed while joinable would end the process. Cancelling, stopping and
  // closing come before the joins because the threads may be waiting in a read, a send or a sleep.
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } fin{[&] {
    run.cancel();
    s->stop();
    q.close();
    reader.join();
    tick.join();
  }};
  std::vector<std::string> batch;
  // True also when there was nothing to send; false means the page no longer takes messages, which
  // ends the call without an error.
  auto flush = [&] {
    if (batch.empty()) return true;
    std::vector<std::string> b;
    b.swap(batch);
    return out->send(ctx, std::move(b));
  };
  for (;;) {
    auto item = q.recv(run);
    if (!item) break;
    if (std::holds_alternative<Tick>(*item)) {
      if (!flush()) return Ok();
      continue;
    }
    batch.push_back(std::move(std::get<std::string>(*item)));
    if (batch.size() >= kLogBatch && !flush()) return Ok();
  }
  // The lines read before a failure are sent first and its error is returned after them. A call
  // that was cancelled reports no error, whatever the stream said.
  if (ctx.cancelled()) return Ok();
  if (!flush()) return Ok();
  Status st = resultF.get();
  if (!st.ok() && !ctx.cancelled()) return st;
  return Ok();
}

// ---- WorkloadLogs --------------------------------------------------------------------

Status Kube::WorkloadLogs(const CallContext& ctx, std::string id, std::string ns,
                          std::map<std::string, std::string> selector, std::string container, LogOptions opts,
                          ChannelPtr<std::vector<LogLine>> out) {
  // Only adapts the page's channel to the callback that workloadLogs sends its batches to.
  return workloadLogs(ctx, id, ns, selector, container, opts,
                      [&](std::vector<LogLine> b) { return out->send(ctx, std::move(b)); });
}

namespace {

// The queue carries notes and signals; the containers' bytes wait in `Lines`, which
// wakes the sending loop only when a batch could be full, not at every read.
struct LinesReady {};
using WItem = std::variant<LogLine, Tick, FirstFlush, AllDone, LinesReady>;

// One container's log. Its bytes are cut into lines by the sending loop, so the lines are
// made and freed on one thread rather than on forty.
struct Source {
  std::string pod, container;
  LineReader lines;  // touched by the sending loop only
};
struct Piece {
  std::shared_ptr<Source> src;
  std::string bytes;
  bool end = false;  // the log ended: a last line without a newline is whole
};

// What the readers read and the sending loop has not taken yet: room for kWorkloadQueue
// lines (a read may go past by its own lines) or kWorkloadBytes; readers wait while full.
class Lines {
 public:
  // Waits for room unless ctx ends; false when it ended. `wake`: the sending loop should
  // be woken.
  bool put(const CallContext& ctx, Piece p, bool& wake) {
    // Lines are counted by their newlines. The end of a log counts as one more, since it may
    // complete a last line that has none.
    size_t n = static_cast<size_t>(std::count(p.bytes.begin(), p.bytes.end(), '\n')) + (p.end ? 1 : 0);
    std::unique_lock lk(mu_);
    if (full()) {
      // Takes mu_ before notifying, so that a cancellation cannot fall between the test of the
      // condition and the start of the wait and be missed.
      auto reg = ctx.onCancel([this] {
        std::lock_guard g(mu_);
        room_.notify_all();
      });
      room_.wait(lk, [&] { return !full() || ctx.cancelled(); });
    }
    if (ctx.cancelled()) return false;
    lines_ += n;
    bytes_ += p.bytes.size();
    pieces_.push_back(std::move(p));
    // At most one wake-up is outstanding: posted_ stays set until take(). Being full also wakes
    // the loop, even below wakeAt_ lines; otherwise a few very long lines could fill the bytes and
    // leave the readers waiting for a loop that nobody woke.
    wake = !posted_ && (lines_ >= wakeAt_ || full());
    if (wake) posted_ = true;
    return true;
  }
  // Everything waiting, into the empty out; the next wake comes once `wanted` lines are here.
  void take(std::vector<Piece>& out, size_t wanted) {
    std::lock_guard lk(mu_);
    // A swap, so the lock is not held while lines are cut, and pieces_ goes on with the vector the
    // loop emptied last time.
    out.swap(pieces_);
    lines_ = bytes_ = 0;
    posted_ = false;
    // At least 1: with 0 even a read without a complete line would wake the loop.
    wakeAt_ = std::max<size_t>(wanted, 1);
    room_.notify_all();
  }

 private:
  bool full() const { return lines_ >= kWorkloadQueue || bytes_ >= kWorkloadBytes; }
  std::mutex mu_;
  std::condition_variable room_;
  std::vector<Piece> pieces_;
  size_t lines_ = 0, bytes_ = 0;
  size_t wakeAt_ = kWorkloadBatch;
  bool posted_ = false;
};

// Cuts a piece into the batch's lines: "<time> <text>", as asked with timestamps.
void cutLines(Piece& p, std::vector<LogLine>& batch) {
  // Runs in the sending loop, the one user of the source's LineReader. Bytes that do not finish a
  // line stay there and join the source's next piece.
  Source& s = *p.src;
  auto onLine = [&](std::string&& l) {
    LogLine& line = batch.emplace_back(LogLine{s.pod, s.container, "", "", false});
    // Splits at the first space only, so later spaces stay in the text. A line without one keeps
    // its whole content as text with an empty time, which sorts to the front of its batch.
    size_t sp = l.find(' ');
    if (sp == std::string::npos) {
      line.text = std::move(l);
    } else {
      line.time.assign(l, 0, sp);
      l.erase(0, sp + 1);  // in place: one allocation less per line
      line.text = std::move(l);
    }
    return true;
  };
  s.lines.feed(p.bytes, onLine);
  if (p.end) s.lines.finish(onLine);
}

// The state of one workloadLogs call, shared by its threads. started, followed, limitNoted and
// readers have no lock: the calling thread fills them before the watcher starts, from then on the
// watcher alone does, and readers is read again only after the watcher was joined.
struct Workload {
  Workload(Clock& c, ConnPtr cn, std::string n, std::string f, LogOptions o, CallContext x)
      : clock(c), conn(std::move(cn)), ns(std::move(n)), filter(std::move(f)), opts(o), ctx(std::move(x)) {}
  Clock& clock;
  ConnPtr conn;
  // An empty filter follows every container listed in a pod's spec.
  std::string ns, filter;
  LogOptions opts;
  CallContext ctx;
  Channel<WItem> q{kWorkloadQueue};
  Lines lines;
  // Keys "pod/container" of what is already followed, so that repeated watch events do not open a
  // log twice.
  std::set<std::string> started;
  size_t followed = 0;
  bool limitNoted = false;
  // The container-limit note never waits for room in the queue: it waits here.
  std::mutex noteMu;
  std::optional<LogLine> limitNote;
  void takeNote(std::vector<LogLine>& batch) {
    std::lock_guard lk(noteMu);
    if (limitNote) batch.push_back(std::move(*limitNote));
    limitNote.reset();
  }
  std::mutex wgMu;
  std::condition_variable wgCv;
  // Readers not finished yet, guarded by wgMu. Without follow, the call is complete when this
  // falls to zero.
  int running = 0;
  std::vector<std::thread> readers;

  // Stamped with the current time, so that notes take their place among the log lines when a batch
  // is sorted.
  LogLine note(std::string pod, std::string text) {
    return LogLine{std::move(pod), "", nowText(clock), std::move(text), true};
  }

  // Body of one reader thread. Bytes go into lines, and the sending loop hears of them through a
  // LinesReady in q when put() asks for it. A log that cannot be opened becomes a note in the
  // output and does not end the other logs.
  void streamPodLogs(const std::string& pod, const std::string& cont, kube::LogOptions o) {
    auto src = std::make_shared<Source>(Source{pod, cont, LineReader{}});
    auto put = [&](std::string bytes, bool end) {
      bool wake = false;
      if (!lines.put(ctx, Piece{src, std::move(bytes), end}, wake)) return false;
      return !wake || q.send(ctx, WItem(LinesReady{}));
    };
    bool open = true;
    // One wake-up per read: the bytes go as they are to the sending loop. A trickle is
    // gathered: after a read that had to wait, the reader pauses for kWorkloadPace and
    // then reads what came meanwhile without waiting, as the sending loop gathers for
    // longer anyway. A backlog never pauses.
    using Steady = std::chrono::steady_clock;
    // Far in the past, so the first read counts as one that had to wait.
    Steady::time_point handled{};
    // A context of this reader's own for the pause: forty readers waiting on the call's
    // one context would contend for its lock at every pause.
    CallContext pace = ctx.withCancel();
    auto onData = [&](std::string& chunk) {
      // Taken before put(), which may itself wait for room; that time must not pass for waiting on
      // the server.
      auto arrived = Steady::now();
      size_t size = chunk.size();
      if (size && !put(std::move(chunk), false)) {
        open = false;
        return false;
      }
      // If more than 100 microseconds passed between handling the last chunk and getting this one,
      // the data was not already there. Together with a size below 8192 bytes this marks a
      // trickle.
      bool waited = arrived - handled > std::chrono::microseconds(100);
      if (o.follow && waited && size < kWorkloadBacklog && pace.waitFor(kWorkloadPace)) return false;
      handled = Steady::now();
      return true;
    };
    // The callback refers to locals of this method. The stream that uses it is a later local and
    // so is destroyed before them.
    o.onData = onData;
    auto s = openLogs(ctx, *conn, ns, pod, o);
    if (!s) {
      if (ctx.cancelled()) return;
      q.send(ctx, WItem(LogLine{pod, cont, nowText(clock), friendlyError(s.error()), true}));
      return;
    }
    auto& stream = **s;
    // Streams that do not take onData bring their bytes here.
    while (auto chunk = stream.next(ctx)) {
      if (!onData(*chunk)) break;
    }
    stream.stop();
    // An empty piece marked as the end, so that the sending loop also delivers a last line without
    // a newline. It is left out if an earlier piece was refused.
    if (open && !ctx.cancelled()) (void)put({}, true);
  }

  // Starts a reader for each container in the pod's spec that passes the filter and is not
  // followed yet. first marks pods of the opening list: the tail applies to those, while pods that
  // turn up later are read from their beginning.
  void startContainers(const Json& pod, bool first) {
    std::string name = pod["metadata"].value("name", "");
    const Json* cs = nullptr;
    if (auto sp = pod.find("spec"); sp != pod.end() && sp->is_object())
      if (auto c = sp->find("containers"); c != sp->end() && c->is_array()) cs = &*c;
    if (!cs) return;
    for (const auto& c : *cs) {
      std::string cn = c.is_object() ? c.value("name", "") : "";
      if (!filter.empty() && cn != filter) continue;
      std::string key = name + "/" + cn;
      if (started.count(key)) continue;
      if (followed >= kMaxContainers) {
        if (!limitNoted) {
          limitNoted = true;
          std::lock_guard lk(noteMu);
          // Kept outside the queue because the first call comes before the sending loop runs, when
          // nothing empties the queue. The loop picks it up the next time it wakes.
          limitNote = note("", "Following the first " + std::to_string(kMaxContainers) + " containers only");
        }
        return;
      }
      started.insert(key);
      followed++;
      kube::LogOptions o;
      o.container = cn;
      o.follow = opts.follow;
      o.previous = opts.previous;
      // Asked for whatever the caller chose: cutLines splits the time off and sortSend orders by
      // it.
      o.timestamps = true;
      if (first && opts.tailLines > 0) o.tailLines = opts.tailLines;
      {
        std::lock_guard lk(wgMu);
        // Counted before the thread exists. Were the reader to count itself, the waiter could see
        // zero too early and report that everything is done.
        running++;
      }
      readers.emplace_back([this, name, cn, o] {
        streamPodLogs(name, cn, o);
        std::lock_guard lk(wgMu);
        running--;
        wgCv.notify_all();
      });
    }
  }

  // Other phases, such as Pending, are passed over; the watch brings the pod again when its status
  // changes.
  static bool live(const Json& pod) {
    std::string phase;
    if (auto st = pod.find("status"); st != pod.end() && st->is_object()) phase = st->value("phase", "");
    return phase == "Running" || phase == "Succeeded" || phase == "Failed";
  }

  // A pod from the watch or a fresh listing: announced and followed once it is live.
  bool seen(const Json& pj) {
    // False only when the queue refuses the note, which tells the watcher to stop. A pod that is
    // skipped gives true.
    if (!pj.is_object() || !live(pj)) return true;
    std::string name = pj["metadata"].value("name", "");
    // One container stands for the pod: the filtered one, or else the first in its spec. If it is
    // in started, this is a further event of a pod already followed and is not announced.
    std::string keyC = filter;
    if (keyC.empty()) {
      auto sp = pj.find("spec");
      if (sp != pj.end() && sp->is_object()) {
        auto c = sp->find("containers");
        if (c != sp->end() && c->is_array() && !c->empty() && (*c)[0].is_object()) keyC = (*c)[0].value("name", "");
      }
    }
    if (!started.count(name + "/" + keyC)) {
      if (!q.send(ctx, WItem(note(name, "pod " + name + " started")))) return false;
    }
    startContainers(pj, false);
    return true;
  }

  // Watches from rv on; a watch the server ends with an error (an expired version, say)
  // is followed by a fresh listing, and the next watch starts from its version. A watch
  // opens at most once per kWatchPace (two seconds after a refused one), so with the
  // listing at most two requests go out in that time, however fast the server refuses.
  // The pause is measured on the clock from the last opening, so time that passed
  // meanwhile counts.
  void watcher(const std::string& selector, std::string rv, Clock& clk) {
    bool relist = false;
    // Empty at first, so the first watch opens without a pause.
    std::optional<std::chrono::steady_clock::time_point> next;
    while (!ctx.cancelled()) {
      if (next && !clk.sleepUntil(ctx, *next)) return;
      auto opened = clk.steady();
      next = opened + kWatchPace;
      if (relist) {
        kube::ListOptions lo;
        lo.labelSelector = selector;
        auto pods = conn->cs->list(ctx, {"", "v1", "pods"}, ns, lo);
        // relist stays set, so after the pause the listing is tried again before any watch.
        if (!pods) continue;
        relist = false;
        rv = pods->resourceVersion;
        for (const auto& item : pods->items) {
          auto pj = item.toJson();
          // The listing may show pods that began while no watch was open; those already followed
          // are sorted out by started.
          if (pj && !seen(*pj)) return;
        }
      }
      kube::WatchOptions wo;
      wo.labelSelector = selector;
      wo.resourceVersion = rv;
      // Bookmarks carry no change to a pod, only a newer version. The loop below stores it before
      // it looks at the event's type, so a restart resumes from a more recent point.
      wo.allowBookmarks = true;
      auto w = conn->cs->watch(ctx, {"", "v1", "pods"}, ns, wo);
      if (!w) {
        // A version the server no longer has needs a new listing. After other errors the next try
        // uses the same rv.
        relist = kube::isGone(w.error());
        next = opened + kWatchRetry;
        continue;
      }
      // When the server ends the watch without an error, the outer loop opens the next one from
      // the last version seen, without a listing.
      while (auto ev = (*w)->next(ctx)) {
        if (ev->type == kube::WatchEventType::Error) {
          relist = true;
          break;
        }
        if (ev->object.empty()) continue;
        if (!ev->object.resourceVersion().empty()) rv = ev->object.resourceVersion();
        if (ev->type != kube::WatchEventType::Added && ev->type != kube::WatchEventType::Modified) continue;
        auto pj = ev->object.toJson();
        if (pj && !seen(*pj)) return;
      }
      (*w)->stop();
    }
  }
};

}  // namespace

// Merges the logs of the pods that match the selector. Pods are listed once and their readers
// started; with follow a watcher adds later pods until the caller cancels or send refuses, without
// it a waiter reports when the readers are done. Lines are sorted within a batch, not across
// batches.
Status Kube::workloadLogs(const CallContext& callCtx, const std::string& id, const std::string& ns,
                          const std::map<std::string, std::string>& selector, const std::string& container,
                          const LogOptions& opts, const std::function<bool(std::vector<LogLine>)>& send) {
  // An empty label selector would match every pod in the namespace.
  if (selector.empty()) return Err("the workload has no label selector");
  TW_ASSIGN(ConnPtr c, conns_.conn(id));
  // A context of its own, so that the cleanup can end the threads without cancelling the caller's.
  CallContext ctx = callCtx.withCancel();
  std::string sel;
  // The labels app: web and tier: front give "app=web,tier=front", which asks for pods that have
  // both.
  for (const auto& [k, v] : selector) sel += (sel.empty() ? "" : ",") + k + "=" + v;
  kube::ListOptions lo;
  lo.labelSelector = sel;
  auto pods = c->cs->list(ctx, {"", "v1", "pods"}, ns, lo);
  if (!pods) return Err(friendlyError(pods.error()));
  Workload wl(clock_, c, ns, container, opts, ctx);
  std::thread watch, waiter;
  std::thread tick = ticker(clock_, ctx, wl.q, kWorkloadTick, WItem(Tick{}));
  std::thread first = ticker(clock_, ctx, wl.q, kWorkloadFirstFlush, WItem(FirstFlush{}), true);
  // The watcher is joined before the readers because it can still add to wl.readers; once it is
  // gone the vector no longer changes.
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } fin{[&] {
    ctx.cancel();
    wl.q.close();
    if (watch.joinable()) watch.join();
    if (waiter.joinable()) waiter.join();
    tick.join();
    first.join();
    for (auto& t : wl.readers) t.join();
  }};
  for (const auto& item : pods->items) {
    auto pj = item.toJson();
    if (!pj || !pj->is_object() || !Workload::live(*pj)) continue;
    wl.startContainers(*pj, true);
  }
  if (opts.follow) {
    // Starts from the version of the listing, so a change between the listing and the opening of
    // the watch is not missed.
    watch = std::thread([&wl, &sel, rv = pods->resourceVersion, this] { wl.watcher(sel, rv, clock_); });
  } else {
    waiter = std::thread([&wl] {
      {
        std::unique_lock lk(wl.wgMu);
        auto reg = wl.ctx.onCancel([&wl] {
          std::lock_guard g(wl.wgMu);
          wl.wgCv.notify_all();
        });
        // Zero is also the count when no reader was started, so a workload without live pods
        // finishes at once.
        wl.wgCv.wait(lk, [&] { return wl.running == 0 || wl.ctx.cancelled(); });
      }
      (void)wl.q.send(wl.ctx, WItem(AllDone{}));
    });
  }
  std::vector<LogLine> batch;
  std::vector<Piece> pieces;
  // False until the first-flush timer fires. Until then lines only gather, even beyond
  // kWorkloadBatch.
  bool flushing = false;
  auto sortSend = [&]() {
    // Times are compared as text. The sort is stable, so lines with equal times keep the order in
    // which they were taken.
    std::stable_sort(batch.begin(), batch.end(), [](const LogLine& a, const LogLine& b) { return a.time < b.time; });
    std::vector<LogLine> b;
    b.swap(batch);
    return send(std::move(b));
  };
  // The lines waiting go into the batch; the readers wake this loop again once the batch
  // could be full.
  auto takeLines = [&] {
    // Asks to be woken when the batch would become full: with 300 lines in it that is after 700
    // more, and with 1000 or more after a single one. Before the first flush a full batch is not
    // sent anyway, so kWorkloadBatch is used.
    wl.lines.take(pieces, flushing && batch.size() < kWorkloadBatch ? kWorkloadBatch - batch.size()
                          : flushing                             ? 1
                                                                 : kWorkloadBatch);
    for (auto& p : pieces) cutLines(p, batch);
    pieces.clear();
  };
  for (;;) {
    auto item = wl.q.recv(ctx);
    if (!item) return Ok();
    wl.takeNote(batch);
    if (std::holds_alternative<AllDone>(*item)) {
      // Readers put their lines in before they finished: take what is left.
      while (auto more = wl.q.tryRecv())
        if (auto* l = std::get_if<LogLine>(&*more)) batch.push_back(std::move(*l));
      wl.takeNote(batch);
      takeLines();
      // Sent whether or not the first flush has come, so a short log does not wait for it.
      if (!batch.empty()) (void)sortSend();
      return Ok();
    }
    if (auto* l = std::get_if<LogLine>(&*item)) batch.push_back(std::move(*l));
    takeLines();
    // A tick sends once flushing is on; the first-flush timer sends and turns it on.
    bool firstFlush = std::holds_alternative<FirstFlush>(*item);
    if (firstFlush || std::holds_alternative<Tick>(*item)) {
      if ((flushing || firstFlush) && !batch.empty() && !sortSend()) return Ok();
      flushing = flushing || firstFlush;
      // Sending emptied the batch, so this also raises the wake-up mark: a batch of 400 had asked
      // for 600 more, the empty one asks for 1000.
      takeLines();
    }
    // Repeats because the lines taken after a send may fill the next batch. A send carries the
    // whole batch, which can be above kWorkloadBatch.
    while (flushing && batch.size() >= kWorkloadBatch) {
      if (!sortSend()) return Ok();
      takeLines();
    }
  }
}

// ---- SaveText and OpenURL ------------------------------------------------------------

Result<std::string> Kube::SaveText(const CallContext& ctx, std::string name, std::string text) {
  if (!shell_) return Err(std::string(kNotSupported));
  SaveDialogOptions o;
  o.defaultName = name;
  TW_ASSIGN(std::string path, shell_->saveDialog(ctx, o));
  // No path was chosen: nothing is written and the empty result tells the caller so.
  if (path.empty()) return std::string();
  // Through a temporary file and a rename: a failed write leaves the old file whole.
  TW_TRY(writeFileAtomic(path, text, FileMode::Public));
  return path;
}

// Decides by the scheme alone which addresses OpenURL may hand to the system; the rest of the
// address is checked for control characters only.
Status checkOpenable(std::string_view address) {
  size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return Err("only http, https and mailto addresses can be opened");
  std::string scheme(address.substr(0, colon));
  for (char ch : scheme) {
    // Keeps a colon further on from being taken for the end of a scheme: "/path:80" fails at its
    // slash. It also limits what the last message can repeat to letters, digits and three signs.
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.')
      return Err("only http, https and mailto addresses can be opened");
  }
  // Schemes do not depend on case, so "HTTPS:" is accepted like "https:".
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (unsigned char ch : address)
    if (ch < 0x20 || ch == 0x7f) return Err("the address contains control characters");
  if (scheme != "http" && scheme != "https" && scheme != "mailto")
    return Err("only http, https and mailto addresses can be opened, not " + scheme + ":");
  return Ok();
}

Status Kube::OpenURL(const CallContext&, std::string address) {
  // Checked before the shell is looked at, so a refused address gives the same error with or
  // without one.
  TW_TRY(checkOpenable(address));
  if (!shell_) return Err(std::string(kNotSupported));
  return shell_->openURL(address);
}

// ---- Exec ----------------------------------------------------------------------------

namespace {

// The standard input pipe: writes wait until the exec stream took every byte.
// A write returns once what it hands over fits in kHeld unread bytes: the page keeps one
// input call in flight, and waiting for every byte to be read would leave the stream idle
// for a round trip between calls.
class Pipe {
 public:
  static constexpr uint64_t kHeld = 4 << 20;
  Status write(std::string_view data) {
    std::unique_lock lk(mu_);
    if (closed_) return Err("io: read/write on closed pipe");
    buf_.append(data);
    // Both counters run over the whole life of the pipe. target is where the stream of bytes
    // stands after this write. With an empty pipe, a write of 5 MiB returns once 1 MiB was read, a
    // write of up to 4 MiB at once.
    uint64_t target = (written_ += data.size());
    cv_.notify_all();
    cv_.wait(lk, [&] { return taken_ + kHeld >= target || closed_; });
    // Reached when the pipe was closed during the wait; a write that had already met its target
    // still succeeds.
    if (taken_ + kHeld < target) return Err("io: read/write on closed pipe");
    return Ok();
  }
  Result<size_t> read(char* out, size_t max) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return buf_.size() > off_ || closed_; });
    // Bytes left at the time of close() are still handed out; 0 comes only after them and means
    // the end of the input.
    if (buf_.size() == off_) return size_t{0};
    size_t n = std::min(max, buf_.size() - off_);
    std::memcpy(out, buf_.data() + off_, n);
    off_ += n;
    // Moved down only once half is read, so a large held input is not copied per read.
    if (off_ * 2 >= buf_.size()) {
      // With 10 bytes held, reading 4 only moves off_, while reading 5 drops them and sets off_
      // back to 0. taken_ is counted apart, so the move does not disturb waiting writers.
      buf_.erase(0, off_);
      off_ = 0;
    }
    taken_ += n;
    cv_.notify_all();
    return n;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  size_t off_ = 0;
  uint64_t written_ = 0, taken_ = 0;
  bool closed_ = false;
};

// Terminal sizes waiting for the exec stream: room for 4, later ones dropped.
class SizeQueue {
 public:
  bool offer(kube::TerminalSize s) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= 4) return false;
    q_.push_back(s);
    cv_.notify_all();
    return true;
  }
  std::optional<kube::TerminalSize> recv() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    // Unlike Pipe, sizes still waiting at close() are dropped; they would have no terminal to
    // apply to.
    if (closed_) return std::nullopt;
    auto s = q_.front();
    q_.pop_front();
    return s;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<kube::TerminalSize> q_;
  bool closed_ = false;
};

// What ExecInput and ExecResize need of a running Exec. The stream's callbacks hold it too, so it
// outlives its place in the registry for as long as one of them uses it.
struct ExecSession {
  std::shared_ptr<Pipe> stdin = std::make_shared<Pipe>();
  std::shared_ptr<SizeQueue> resize = std::make_shared<SizeQueue>();
};

struct ExecRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<ExecSession>> m;
};
ExecRegistry& execSessions() {
  static auto* r = new ExecRegistry;
  return *r;
}

// exec replaces the starting shell, so when the user leaves bash or sh the command itself ends.
const char* kShellLine = "if command -v bash >/dev/null 2>&1; then exec bash; else exec sh; fi";

}  // namespace

// Runs until the command ends or ctx does. The session is registered before the stream opens, so
// input and sizes that arrive early wait in it instead of being refused.
Status Kube::Exec(const CallContext& ctx, std::string id, std::string ns, std::string pod, std::string container,
                  std::vector<std::string> command, std::string session, ChannelPtr<RawJson> out) {
  TW_TRY(clusters_.writable(id));
  TW_ASSIGN(ConnPtr c, conns_.conn(id));
  if (command.empty()) command = {"/bin/sh", "-c", kShellLine};
  auto rest = std::dynamic_pointer_cast<kube::RestClient>(c->cs);
  if (!rest) return Err("this cluster has no live pods to run commands in");
  auto s = std::make_shared<ExecSession>();
  {
    auto& r = execSessions();
    std::lock_guard lk(r.mu);
    // A second Exec under the same session id takes the entry over; input then goes to the newer
    // one.
    r.m[session] = s;
  }
  kube::ExecOptions o;
  o.container = container;
  o.command = command;
  kube::ExecStreams io;
  io.stdin = [s](char* b, size_t n) { return s->stdin->read(b, n); };
  io.stopInput = [s] { s->stdin->close(); };
  io.stdout = [&](std::string_view b) -> Status {
    // base64 needs no escapes: its JSON text is the encoding between quotes.
    std::string text;
    // Four characters for each three bytes begun, plus the quotes: 5 bytes need 2 * 4 + 2 = 10.
    text.reserve((b.size() + 2) / 3 * 4 + 2);
    text += '"';
    text += base64Encode(b);
    text += '"';
    if (!out->send(ctx, RawJson{std::move(text)})) return Err("the page closed the stream");
    return Ok();
  };
  io.nextSize = [s]() -> std::optional<kube::TerminalSize> { return s->resize->recv(); };
  io.stopSizes = [s] { s->resize->close(); };
  Status st = kube::exec(ctx, *rest, ns, pod, o, io);
  {
    auto& r = execSessions();
    std::lock_guard lk(r.mu);
    auto it = r.m.find(session);
    // The pointers are compared so that an Exec that ends late does not remove the entry of a
    // newer one with the same id.
    if (it != r.m.end() && it->second == s) r.m.erase(it);
  }
  // Wakes an ExecInput that found the session before it was removed and still waits in write(); it
  // then returns an error instead of hanging.
  s->stdin->close();
  s->resize->close();
  if (ctx.cancelled()) return Ok();
  return st;
}

Status Kube::ExecInput(const CallContext&, std::string session, std::string text) {
  std::shared_ptr<ExecSession> s;
  {
    auto& r = execSessions();
    std::lock_guard lk(r.mu);
    auto it = r.m.find(session);
    if (it != r.m.end()) s = it->second;
  }
  if (!s) return Err("the session ended");
  // Outside the registry's lock, since write() may wait for the stream; holding the lock would
  // stall the other sessions as well.
  return s->stdin->write(text);
}

Status Kube::ExecResize(const CallContext&, std::string session, int64_t cols, int64_t rows) {
  auto& r = execSessions();
  // Held through offer(), which never waits. A size dropped because the queue is full is no error
  // to the caller.
  std::lock_guard lk(r.mu);
  auto it = r.m.find(session);
  if (it == r.m.end()) return Err("no such session");
  (void)it->second->resize->offer(
      kube::TerminalSize{static_cast<uint16_t>(cols & 0xffff), static_cast<uint16_t>(rows & 0xffff)});
  return Ok();
}

// ---- port forwards -------------------------------------------------------------------

Forwardings& forwardings() {
  static auto* f = new Forwardings;
  return *f;
}

namespace {

// Binds to port 0, for which the kernel picks a free port, and reads the chosen number back with
// getsockname.
Result<uint16_t> freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(std::string("listen tcp 127.0.0.1:0: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Copied before close(), which may change errno.
    std::string e = std::strerror(errno);
    ::close(fd);
    return Err("listen tcp 127.0.0.1:0: " + e);
  }
  ::close(fd);
  // The socket address holds the port in network byte order.
  return ntohs(a.sin_port);
}

}  // namespace

// Starts the forward in a task of its own and waits until it is ready, has ended, or
// portForwardTimeout has passed. On success the task and its entry in the registry stay after the
// call returns; on failure the entry is removed.
Result<PortForward> Kube::StartPortForward(const CallContext& ctx, std::string id, std::string ns, std::string pod,
                                           int64_t remotePort, int64_t localPort) {
  TW_ASSIGN(ConnPtr c, conns_.conn(id));
  if (c->isSnapshot()) return errSnapshot();
  if (remotePort <= 0 || remotePort > 65535) return Err("invalid remote port " + std::to_string(remotePort));
  if (localPort < 0 || localPort > 65535) return Err("invalid local port " + std::to_string(localPort));
  if (localPort == 0) {
    TW_ASSIGN(uint16_t p, freeLoopbackPort());
    localPort = p;
  }
  auto rest = std::dynamic_pointer_cast<kube::RestClient>(c->cs);
  if (!rest) return Err("this cluster has no live pods to forward to");
  TW_TRY(kube::validateSegment("namespace", ns));
  TW_TRY(kube::validateSegment("name", pod));
  auto& reg = forwardings();
  // Not derived from ctx, as the forward has to outlive this call. StopPortForward and the timeout
  // path below end it through this context.
  CallContext stop = CallContext::background().withCancel();
  PortForward info{"", id, ns, pod, remotePort, localPort, ""};
  {
    std::lock_guard lk(reg.lock);
    info.id = std::to_string(++reg.counter);
    // Entered before the task starts, so that a task that ends at once finds the entry it has to
    // update.
    reg.entries[info.id] = Forwarding{info, stop};
  }
  // Held by shared_ptr, since after a timeout this call returns while the task may still write its
  // result.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false, ended = false;
    Status result;
  };
  auto sh = std::make_shared<Shared>();
  std::string fid = info.id;
  spawn("port-forward", [rest, stop, ns, pod, localPort, remotePort, sh, fid] {
    Status st = kube::portForward(stop, *rest, ns, pod, static_cast<uint16_t>(localPort),
                                  static_cast<uint16_t>(remotePort), [sh](uint16_t) {
                                    std::lock_guard lk(sh->mu);
                                    sh->ready = true;
                                    sh->cv.notify_all();
                                  });
    {
      auto& reg = forwardings();
      std::lock_guard lk(reg.lock);
      auto it = reg.entries.find(fid);
      if (it != reg.entries.end()) {
        // A forward that broke stays listed with its error, so PortForwards can show it; one that
        // ended without an error is taken out. If StopPortForward was faster there is no entry
        // left to change.
        if (!st.ok())
          it->second.info.error = st.error().text();
        else
          reg.entries.erase(it);
      }
    }
    std::lock_guard lk(sh->mu);
    // Set after the registry was updated, so a caller that sees ended can remove the entry without
    // the task touching it later.
    sh->ended = true;
    sh->result = st;
    sh->cv.notify_all();
  });
  std::unique_lock lk(sh->mu);
  auto wake = ctx.onCancel([sh] {
    std::lock_guard g(sh->mu);
    sh->cv.notify_all();
  });
  sh->cv.wait_for(lk, portForwardTimeout, [&] { return sh->ready || sh->ended || ctx.cancelled(); });
  if (sh->ready) {
    // Taken while sh->mu is held. The task takes the two locks one after the other, never
    // together, so the order cannot cross.
    std::lock_guard g(reg.lock);
    auto it = reg.entries.find(fid);
    // The stored copy may already carry an error if the forward broke just after it was ready. If
    // it was stopped meanwhile, the values from the start are returned.
    return it != reg.entries.end() ? it->second.info : info;
  }
  if (sh->ended) {
    Status r = sh->result;
    lk.unlock();
    std::lock_guard g(reg.lock);
    // The error goes back to the caller directly, so the entry the task may have marked with it is
    // not kept.
    reg.entries.erase(fid);
    if (!r.ok()) return r.error();
    return Err("the port forward ended");
  }
  lk.unlock();
  stop.cancel();
  {
    // Told it failed, the user must not find it listed while its stream winds down.
    std::lock_guard g(reg.lock);
    reg.entries.erase(fid);
  }
  if (ctx.cancelled()) return ctx.err().error();
  return Err("timed out starting the port forward");
}

// Removes the entry at once, without waiting for the task to end. An unknown id is a success, so
// stopping twice does no harm.
Status Kube::StopPortForward(const CallContext&, std::string id) {
  auto& reg = forwardings();
  std::lock_guard lk(reg.lock);
  auto it = reg.entries.find(id);
  if (it == reg.entries.end()) return Ok();
  it->second.stop.cancel();
  reg.entries.erase(it);
  return Ok();
}

Result<std::vector<PortForward>> Kube::PortForwards(const CallContext&) {
  auto& reg = forwardings();
  std::lock_guard lk(reg.lock);
  std::vector<PortForward> out;
  // Copies, so the result stays valid after the lock is released. Forwards that broke are among
  // them, with their error set.
  for (const auto& [k, f] : reg.entries) out.push_back(f.info);
  std::sort(out.begin(), out.end(), [](const PortForward& a, const PortForward& b) { return a.id < b.id; });
  return out;
}

}  // namespace tw
