/*
 * Carries many two-way streams over one upgraded connection using SPDY/3 framing. A reader thread
 * cuts the input into frames and updates the stream each belongs to, while callers block on
 * condition variables until data, an answer, window credit or the session's end arrives. One lock
 * guards all stream and session state; another orders frames on the wire together with the header
 * compressor, whose state spans the session. Code that needs both takes the write lock first, so
 * nothing is sent while the state lock is held. Streams keep their session alive, and the session
 * refers to them weakly.
 */
#include "platform/http/spdy.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/log.h"

namespace tw::http::spdy {

namespace {

constexpr uint16_t kVersion = 3;
enum : uint16_t {
  kSynStream = 1,
  kSynReply = 2,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kHeaders = 8,
  kWindowUpdate = 9,
};
constexpr uint8_t kFlagFin = 0x01;
constexpr uint32_t kRstProtocolError = 1;
constexpr uint32_t kRstCancel = 5;
constexpr int64_t kDefaultWindow = 64 * 1024;
// What we let the peer send on one stream before it must wait for us.
constexpr int64_t kRecvWindow = 4 << 20;
constexpr size_t kMaxFrame = 128 * 1024;        // data we put in one frame
constexpr size_t kMaxFrameIn = 16u << 20;       // largest frame we accept
// Checked while inflating, because a small compressed block can expand enormously.
constexpr size_t kMaxHeaderBlock = 1u << 20;    // decompressed headers

// Big-endian, as are all numbers in the frames.
void put32(std::string& s, uint32_t v) {
  s += static_cast<char>(v >> 24);
  s += static_cast<char>(v >> 16);
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v);
}
uint32_t get32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The 8-byte header holds a set top bit and the version, the type, the flags and a 24-bit length,
// so a payload must stay below 16 MiB. A PING with its 4-byte id starts 80 03 00 06 00 00 00 04.
std::string controlFrame(uint16_t type, uint8_t flags, std::string_view payload) {
  std::string f;
  f.reserve(8 + payload.size());
  f += static_cast<char>(0x80 | (kVersion >> 8));
  f += static_cast<char>(kVersion & 0xff);
  f += static_cast<char>(type >> 8);
  f += static_cast<char>(type & 0xff);
  f += static_cast<char>(flags);
  f += static_cast<char>(payload.size() >> 16);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size());
  f.append(payload);
  return f;
}

// Each word is preceded by its 32-bit length, so "get" is stored as 00 00 00 03 and three letters;
// the tail has no lengths. zlib compares a checksum of the dictionary, so one changed byte or a
// new order makes peers refuse the headers.
std::string buildDictionary() {
  static const char* words[] = {
      "options", "head", "post", "put", "delete", "trace", "accept", "accept-charset", "accept-encoding",
      "accept-language", "accept-ranges", "age", "allow", "authorization", "cache-control", "connection",
      "content-base", "content-encoding", "content-language", "content-length", "content-location",
      "content-md5", "content-range", "content-type", "date", "etag", "expect", "expires", "from", "host",
      "if-match", "if-modified-since", "if-none-match", "if-range", "if-unmodified-since", "last-modified",
      "location", "max-forwards", "pragma", "proxy-authenticate", "proxy-authorization", "range", "referer",
      "retry-after", "server", "te", "trailer", "transfer-encoding", "upgrade", "user-agent", "vary", "via",
      "warning", "www-authenticate", "method", "get", "status", "200 OK", "version", "HTTP/1.1", "url",
      "public", "set-cookie", "keep-alive", "origin"};
  std::string d;
  for (const char* w : words) {
    put32(d, static_cast<uint32_t>(std::strlen(w)));
    d += w;
  }
  d +=
      "100101201202205206300302303304305306307402405406407408409410411412413414415416417502504505"
      "203 Non-Authoritative Information204 No Content301 Moved Permanently400 Bad Request401 Unauthorized"
      "403 Forbidden404 Not Found500 Internal Server Error501 Not Implemented503 Service Unavailable"
      "Jan Feb Mar Apr May Jun Jul Aug Sept Oct Nov Dec 00:00:00 Mon, Tue, Wed, Thu, Fri, Sat, Sun, GMT"
      "chunked,text/html,image/png,image/jpg,image/gif,application/xml,application/xhtml+xml,text/plain,"
      "text/javascript,publicprivatemax-age=gzip,deflate,sdchcharset=utf-8charset=iso-8859-1,utf-,*,enq=0.";
  return d;
}

// One zlib stream per direction for the whole session, as SPDY/3 asks.
class Compressor {
 public:
  Compressor() {
    // The dictionary has to be set after the init and before the first deflate.
    deflateInit(&z_, Z_DEFAULT_COMPRESSION);
    auto d = dictionary();
    deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size()));
  }
  ~Compressor() { deflateEnd(&z_); }
  // Each result depends on the blocks before it, so blocks must reach the wire in the order they
  // were compressed. Callers hold writeMu_ over both steps.
  std::string compress(std::string_view in) {
    std::string out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[4096];
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      // The sync flush pushes out all the input so far, so the peer can decode this block without
      // waiting for the next.
      deflate(&z_, Z_SYNC_FLUSH);
      out.append(buf, sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0);
    return out;
  }

 private:
  z_stream z_{};
};

class Decompressor {
 public:
  Decompressor() { inflateInit(&z_); }
  ~Decompressor() { inflateEnd(&z_); }
  Result<std::string> decompress(std::string_view in) {
    std::string out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[4096];
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int rc = inflate(&z_, Z_SYNC_FLUSH);
      // zlib asks for the dictionary at the start of the stream, before it yields any output; the
      // same input then continues.
      if (rc == Z_NEED_DICT) {
        auto d = dictionary();
        if (inflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())) != Z_OK)
          return Err("spdy: header dictionary refused");
        continue;
      }
      // Z_BUF_ERROR only means that no progress was possible. The end of the zlib stream counts as
      // corrupt, as the stream must last as long as the session.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Err("spdy: corrupt header block");
      out.append(buf, sizeof buf - z_.avail_out);
      // Tested after each 4 KiB piece, so out passes the limit by at most that much.
      if (out.size() > kMaxHeaderBlock) return Err("spdy: header block too large");
      // Room left in buf shows that inflate has nothing more to give. If the output filled buf
      // exactly, one more round finds no progress and returns below.
      if (z_.avail_in == 0 && z_.avail_out != 0) return out;
      if (rc == Z_BUF_ERROR && z_.avail_in == 0) return out;
    }
  }

 private:
  z_stream z_{};
};

// Writes the number of pairs, then each name and value behind its length. A single "Host" with
// value "a" takes 4 + 4 + 4 + 4 + 1 = 17 bytes. Names are lower-cased, as SPDY requires.
std::string encodeHeaders(const Headers& h) {
  std::string s;
  put32(s, static_cast<uint32_t>(h.size()));
  for (const auto& [k, v] : h) {
    std::string name = k;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    put32(s, static_cast<uint32_t>(name.size()));
    s += name;
    put32(s, static_cast<uint32_t>(v.size()));
    s += v;
  }
  return s;
}

Result<Headers> decodeHeaders(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  size_t at = 0, n = s.size();
  auto need = [&](size_t k) { return at + k <= n; };
  if (!need(4)) return Err("spdy: short header block");
  uint32_t count = get32(p);
  at = 4;
  Headers out;
  // count comes from the peer and reserves no memory; a false, huge count ends at the first check
  // that finds too few bytes.
  for (uint32_t i = 0; i < count; i++) {
    if (!need(4)) return Err("spdy: short header block");
    uint32_t kl = get32(p + at);
    at += 4;
    if (!need(kl)) return Err("spdy: short header block");
    std::string k(s.substr(at, kl));
    at += kl;
    if (!need(4)) return Err("spdy: short header block");
    uint32_t vl = get32(p + at);
    at += 4;
    if (!need(vl)) return Err("spdy: short header block");
    std::string v(s.substr(at, vl));
    at += vl;
    // Several values of one name are joined by NUL.
    size_t from = 0;
    for (;;) {
      size_t z = v.find('\0', from);
      // The value "a", NUL, "b" becomes two entries of the same name; an empty value still gives
      // one entry.
      out.emplace_back(k, v.substr(from, z == std::string::npos ? std::string::npos : z - from));
      if (z == std::string::npos) break;
      from = z + 1;
    }
  }
  return out;
}

class SessionImpl;

// Holds its session strongly, so the session lives at least as long as its streams in use.
class StreamImpl final : public Stream {
 public:
  StreamImpl(std::shared_ptr<SessionImpl> s, uint32_t id, Headers h) : s_(std::move(s)), id_(id), headers_(std::move(h)) {}
  uint32_t id() const override { return id_; }
  const Headers& headers() const override { return headers_; }
  Status waitReply(const CallContext& ctx) override;
  Status reply(const Headers& h, bool fin) override;
  Result<size_t> read(char* buf, size_t max) override;
  Status write(std::string_view data) override;
  Status closeWrite() override;
  void reset() override;

  // Guarded by the session's lock.
  std::string in;
  // Read position in in; moving it is cheaper than cutting the front off at each read.
  size_t inAt = 0;
  bool remoteFin = false, localFin = false, replied = false, wasReset = false;
  // Also counts down while the peer's windows are ignored, so it can go below zero: 128 KiB sent
  // at the start leaves it at minus 64 KiB.
  int64_t sendWindow = kDefaultWindow;
  int64_t unacked = 0;  // consumed, not yet granted back
  // Its reader and writer wait here, so a frame wakes only the threads of its stream.
  std::condition_variable cv;

 private:
  std::shared_ptr<SessionImpl> s_;
  uint32_t id_;
  Headers headers_;
};

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  // The client numbers its streams and pings odd and the server even, so the two sides never pick
  // the same id.
  SessionImpl(std::unique_ptr<Upgraded> conn, Role role)
      : conn_(std::move(conn)), nextId_(role == Role::Client ? 1 : 2), nextPing_(role == Role::Client ? 1 : 2) {}
  ~SessionImpl() override {
    // Ends the reader's blocking read, without which the join would not return.
    conn_->close();
    if (reader_.joinable()) {
      if (reader_.get_id() == std::this_thread::get_id())
        reader_.detach();
      else
        reader_.join();
    }
  }

  // Not part of the constructor: the reader calls shared_from_this(), which works only once a
  // shared_ptr owns the session.
  void run() {
    reader_ = std::thread([this] { readLoop(); });
  }

  Result<std::shared_ptr<Stream>> open(const Headers& h, bool fin) override {
    std::shared_ptr<StreamImpl> st;
    std::string frame;
    {
      // Held from choosing the id to the write, so ids appear on the wire in rising order and
      // header blocks in the order of compression.
      std::lock_guard w(writeMu_);
      uint32_t id;
      {
        std::lock_guard lk(mu_);
        if (ended_ || goingAway_) return Err(std::string("spdy: the session has ended"));
        id = nextId_;
        nextId_ += 2;
        st = std::make_shared<StreamImpl>(shared_from_this(), id, h);
        st->localFin = fin;
        // Registered before the frame goes out; otherwise a quick reply would find no stream.
        streams_[id] = st;
      }
      std::string p;
      put32(p, id);
      // No associated stream; the two zero bytes after it are the priority and the slot.
      put32(p, 0);
      p += '\0';
      p += '\0';
      p += compressor_.compress(encodeHeaders(h));
      frame = controlFrame(kSynStream, fin ? kFlagFin : 0, p);
      // The peer starts with 64 KiB of credit, so this grants the other 4128768 bytes of the 4 MiB
      // window.
      frame += windowFrame(id, kRecvWindow - kDefaultWindow);
      // Written directly because send() would lock writeMu_ a second time.
      if (auto ws = conn_->write(frame); !ws) {
        fail(ws.error().text());
        return ws.error();
      }
    }
    return std::shared_ptr<Stream>(st);
  }

  // Null means the session ended or ctx was cancelled. A stream already queued is handed out even
  // if ctx is cancelled.
  std::shared_ptr<Stream> accept(const CallContext& ctx) override {
    std::unique_lock lk(mu_);
    // The callback takes mu_ so that its wake-up can't fall between a waiter's check and its
    // sleep.
    auto reg = ctx.onCancel([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    cv_.wait(lk, [&] { return !acceptQ_.empty() || ended_ || ctx.cancelled(); });
    if (acceptQ_.empty()) return nullptr;
    auto s = acceptQ_.front();
    acceptQ_.pop_front();
    return s;
  }

  Status ping(const CallContext& ctx) override {
    uint32_t id;
    {
      std::lock_guard lk(mu_);
      if (ended_) return Err(std::string("spdy: the session has ended"));
      id = nextPing_;
      nextPing_ += 2;
      // Entered before sending, so that even an immediate echo finds its entry.
      pings_[id] = false;
    }
    std::string p;
    put32(p, id);
    TW_TRY(send(controlFrame(kPing, 0, p)));
    std::unique_lock lk(mu_);
    auto reg = ctx.onCancel([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    cv_.wait(lk, [&] { return pings_[id] || ended_ || ctx.cancelled(); });
    bool got = pings_[id];
    pings_.erase(id);
    if (got) return Ok();
    if (ctx.cancelled()) return ctx.err();
    return Err(std::string("spdy: the session has ended"));
  }

  void close() override {
    uint32_t last;
    {
      std::lock_guard lk(mu_);
      if (ended_) return;
      // Set before the connection closes, so fail() treats the read error that follows as expected
      // and records none.
      goingAway_ = true;
      last = lastPeerId_;
    }
    std::string p;
    put32(p, last);
    put32(p, 0);
    (void)send(controlFrame(kGoAway, 0, p));
    conn_->close();
  }

  void wait(const CallContext& ctx) override {
    std::unique_lock lk(mu_);
    auto reg = ctx.onCancel([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    cv_.wait(lk, [&] { return ended_ || ctx.cancelled(); });
  }

  bool ended() const override {
    std::lock_guard lk(mu_);
    return ended_;
  }
  std::string error() const override {
    std::lock_guard lk(mu_);
    return error_;
  }

  // ---- for streams
  Status send(std::string_view frame) {
    std::lock_guard w(writeMu_);
    auto st = conn_->write(frame);
    if (!st) fail(st.error().text());
    return st;
  }

  std::string windowFrame(uint32_t id, int64_t delta) {
    std::string p;
    put32(p, id & 0x7fffffff);
    put32(p, static_cast<uint32_t>(delta));
    return controlFrame(kWindowUpdate, 0, p);
  }

  // A clear top bit marks a data frame. Three last bytes on stream 5 are headed by 00 00 00 05 01
  // 00 00 03.
  Status dataFrame(uint32_t id, std::string_view data, bool fin) {
    std::string f;
    f.reserve(8 + data.size());
    put32(f, id & 0x7fffffff);
    f += static_cast<char>(fin ? kFlagFin : 0);
    f += static_cast<char>(data.size() >> 16);
    f += static_cast<char>(data.size() >> 8);
    f += static_cast<char>(data.size());
    f.append(data);
    return send(f);
  }

  Status replyFrame(uint32_t id, const Headers& h, bool fin) {
    // Compressing and writing under one lock keeps the two orders equal, as in open().
    std::lock_guard w(writeMu_);
    std::string p;
    put32(p, id);
    p += compressor_.compress(encodeHeaders(h));
    std::string frame = controlFrame(kSynReply, fin ? kFlagFin : 0, p);
    frame += windowFrame(id, kRecvWindow - kDefaultWindow);
    auto st = conn_->write(frame);
    if (!st) fail(st.error().text());
    return st;
  }

  void resetFrame(uint32_t id, uint32_t code) {
    std::string p;
    put32(p, id);
    put32(p, code);
    (void)send(controlFrame(kRstStream, 0, p));
  }

  // Call with mu_ held. A finished stream stays until its buffered input has been read; a reset
  // one goes at once.
  void forget(uint32_t id) {
    // Both sides done: the stream needs no more frames.
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    auto sp = it->second.lock();
    if (!sp) {
      streams_.erase(it);
      return;
    }
    auto& s = *sp;
    if ((s.remoteFin && s.localFin && s.inAt >= s.in.size()) || s.wasReset) streams_.erase(it);
  }

  // With mu_ held.
  bool endedLocked() const { return ended_; }
  const std::string& errorLocked() const { return error_; }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool peerFlow_ = false;  // the peer sent WINDOW_UPDATE: it counts windows

 private:
  // Ends the session for all waiters. Only the first call counts, so the earliest cause is the one
  // kept, and a session already going away ends without an error.
  void fail(const std::string& why) {
    // The tables are swapped into these so that queued streams are released after mu_ is unlocked.
    std::map<uint32_t, std::weak_ptr<StreamImpl>> drop;
    std::deque<std::shared_ptr<StreamImpl>> waiting;
    {
      std::lock_guard lk(mu_);
      if (ended_) return;
      ended_ = true;
      if (!goingAway_) error_ = why;
      drop.swap(streams_);
      waiting.swap(acceptQ_);
      for (auto& [id, w] : drop)
        if (auto sp = w.lock()) sp->cv.notify_all();
      cv_.notify_all();
    }
    conn_->close();
  }

  void readLoop() {
    // Frames are read straight into buf and parsed where they lie; only a partial frame
    // left at the end moves to the front.
    constexpr size_t kRead = 256 * 1024;
    std::vector<char> buf(kRead);
    size_t len = 0;
    std::string why;
    for (;;) {
      size_t at = 0;
      bool bad = false;
      while (len - at >= 8) {
        auto p = reinterpret_cast<const unsigned char*>(buf.data() + at);
        // The length leaves out the 8 header bytes, hence the 8 + flen below.
        size_t flen = (size_t(p[5]) << 16) | (size_t(p[6]) << 8) | p[7];
        if (flen > kMaxFrameIn) {
          why = "spdy: frame too large";
          bad = true;
          break;
        }
        // An incomplete frame waits for more input. With 20 bytes held, a first frame of 8 + 4 is
        // handled; if the next announces 100, its 8 header bytes move to the front and len becomes
        // 8.
        if (len - at < 8 + flen) break;
        std::string_view payload(buf.data() + at + 8, flen);
        // payload points into buf, which is moved and resized later, so frame() must copy what it
        // keeps.
        if (!frame(p, payload, why)) {
          bad = true;
          break;
        }
        at += 8 + flen;
      }
      if (bad) break;
      if (at) {
        std::memmove(buf.data(), buf.data() + at, len - at);
        len -= at;
      }
      // With 200 KiB held in a 256 KiB buffer, the 56 KiB left are under a quarter of kRead, so it
      // grows to 512 KiB. This also makes room for a frame larger than the buffer.
      if (buf.size() - len < kRead / 4) buf.resize(std::max(buf.size() * 2, len + kRead));
      auto n = conn_->read(buf.data() + len, buf.size() - len);
      if (!n) {
        why = n.error().text();
        break;
      }
      // The peer closed in good order, which is no error.
      if (*n == 0) {
        why = "";
        break;
      }
      len += *n;
    }
    fail(why.empty() ? "" : why);
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  // False ends the whole session, with why as the reason; frames for unknown streams are skipped
  // and return true.
  bool frame(const unsigned char* h, std::string_view payload, std::string& why) {
    auto pp = reinterpret_cast<const unsigned char*>(payload.data());
    uint8_t flags = h[4];
    if (!(h[0] & 0x80)) {
      uint32_t id = get32(h) & 0x7fffffff;
      std::lock_guard lk(mu_);
      auto it = streams_.find(id);
      if (it == streams_.end()) return true;  // a stream already reset or forgotten
      auto sp = it->second.lock();
      if (!sp) {
        // The user let go of the stream, so its data has no reader and is dropped.
        streams_.erase(it);
        return true;
      }
      auto& s = *sp;
      s.in.append(payload);
      if (flags & kFlagFin) s.remoteFin = true;
      s.cv.notify_all();
      return true;
    }
    uint16_t version = static_cast<uint16_t>(((h[0] & 0x7f) << 8) | h[1]);
    uint16_t type = static_cast<uint16_t>((h[2] << 8) | h[3]);
    if (version != kVersion) {
      why = "spdy: unsupported version " + std::to_string(version);
      return false;
    }
    switch (type) {
      case kSynStream: {
        // Two ids of 4 bytes, then the priority and the slot, come before the header block.
        if (payload.size() < 10) return (why = "spdy: short SYN_STREAM", false);
        uint32_t id = get32(pp) & 0x7fffffff;
        auto hs = decompressor_.decompress(payload.substr(10));
        if (!hs) return (why = hs.error().text(), false);
        auto headers = decodeHeaders(*hs);
        if (!headers) return (why = headers.error().text(), false);
        auto st = std::make_shared<StreamImpl>(shared_from_this(), id, std::move(*headers));
        if (flags & kFlagFin) st->remoteFin = true;
        std::lock_guard lk(mu_);
        // An id in use, or 0, is ignored; the header block was decoded already, so the later ones
        // still decode.
        if (streams_.count(id) || id == 0) return true;
        lastPeerId_ = std::max(lastPeerId_, id);
        streams_[id] = st;
        // The queue owns the stream until accept() takes it; the weak entry in streams_ alone
        // would let it die here.
        acceptQ_.push_back(st);
        cv_.notify_all();
        return true;
      }
      case kSynReply:
      case kHeaders: {
        if (payload.size() < 4) return (why = "spdy: short header frame", false);
        uint32_t id = get32(pp) & 0x7fffffff;
        // Done even if the stream is gone: skipping a block would leave the shared zlib state
        // behind the peer's and spoil all later headers.
        auto hs = decompressor_.decompress(payload.substr(4));
        if (!hs) return (why = hs.error().text(), false);
        std::lock_guard lk(mu_);
        auto it = streams_.find(id);
        if (it == streams_.end()) return true;
        auto sp = it->second.lock();
        if (!sp) return true;
        if (type == kSynReply) sp->replied = true;
        if (flags & kFlagFin) sp->remoteFin = true;
        sp->cv.notify_all();
        // waitReply() sleeps on the session's cv_, not on the stream's, so both are notified.
        cv_.notify_all();
        return true;
      }
      case kRstStream: {
        if (payload.size() < 8) return (why = "spdy: short RST_STREAM", false);
        uint32_t id = get32(pp) & 0x7fffffff;
        std::lock_guard lk(mu_);
        auto it = streams_.find(id);
        if (it != streams_.end()) {
          if (auto sp = it->second.lock()) {
            sp->wasReset = true;
            sp->cv.notify_all();
          }
          streams_.erase(it);
        }
        cv_.notify_all();
        return true;
      }
      case kPing: {
        if (payload.size() < 4) return (why = "spdy: short PING", false);
        uint32_t id = get32(pp);
        bool ours;
        {
          std::lock_guard lk(mu_);
          // nextPing_ moves in steps of two, so its parity tells our own pings from the peer's.
          ours = (id % 2) == (nextPing_ % 2);
          if (ours) {
            if (pings_.count(id)) pings_[id] = true;
            cv_.notify_all();
          }
        }
        // The peer's ping is echoed unchanged, after mu_ is released.
        if (!ours) (void)send(controlFrame(kPing, 0, payload));
        return true;
      }
      case kGoAway: {
        std::lock_guard lk(mu_);
        // Only new streams are refused from now on; the open ones carry on.
        goingAway_ = true;
        cv_.notify_all();
        return true;
      }
      case kWindowUpdate: {
        if (payload.size() < 8) return (why = "spdy: short WINDOW_UPDATE", false);
        uint32_t id = get32(pp) & 0x7fffffff;
        int64_t delta = get32(pp + 4) & 0x7fffffff;
        std::lock_guard lk(mu_);
        if (id != 0) {
          // From the first such frame on, write() respects the windows of all streams.
          peerFlow_ = true;
          auto it = streams_.find(id);
          if (it != streams_.end())
            if (auto sp = it->second.lock()) {
              sp->sendWindow += delta;
              sp->cv.notify_all();
            }
        }
        return true;
      }
      case kSettings:
      default:
        return true;  // nothing we act on
    }
  }

  std::unique_ptr<Upgraded> conn_;
  std::mutex writeMu_;  // frame order on the wire and the compressor's state
  Compressor compressor_;
  Decompressor decompressor_;  // the reader thread's only
  // Weak, because streams hold the session strongly and the two would otherwise keep each other
  // alive.
  std::map<uint32_t, std::weak_ptr<StreamImpl>> streams_;
  std::deque<std::shared_ptr<StreamImpl>> acceptQ_;
  // False until the echo arrives; ping() removes its entry after the wait.
  std::map<uint32_t, bool> pings_;
  uint32_t nextId_, nextPing_;
  uint32_t lastPeerId_ = 0;
  bool ended_ = false, goingAway_ = false;
  std::string error_;
  std::thread reader_;
};

// An answer wins over a reset or an end that came after it.
Status StreamImpl::waitReply(const CallContext& ctx) {
  std::unique_lock lk(s_->mu_);
  auto reg = ctx.onCancel([this] {
    std::lock_guard g(s_->mu_);
    s_->cv_.notify_all();
  });
  s_->cv_.wait(lk, [&] { return replied || wasReset || s_->endedLocked() || ctx.cancelled(); });
  if (replied) return Ok();
  if (wasReset) return Err("spdy: stream " + std::to_string(id_) + " was reset");
  if (ctx.cancelled()) return ctx.err();
  return Err(std::string("spdy: the session ended before the stream was answered"));
}

Status StreamImpl::reply(const Headers& h, bool fin) {
  {
    std::lock_guard lk(s_->mu_);
    // Set before the frame is sent, so that a write() from another thread is refused from here on.
    if (fin) localFin = true;
  }
  return s_->replyFrame(id_, h, fin);
}

// Buffered bytes come first, even after a reset or the session's end. Zero means the peer
// finished, so max should be above 0 to keep the two cases apart.
Result<size_t> StreamImpl::read(char* buf, size_t max) {
  size_t n = 0;
  int64_t grant = 0;
  {
    std::unique_lock lk(s_->mu_);
    cv.wait(lk, [&] { return inAt < in.size() || remoteFin || wasReset || s_->endedLocked(); });
    if (inAt < in.size()) {
      n = std::min(max, in.size() - inAt);
      std::memcpy(buf, in.data() + inAt, n);
      inAt += n;
      if (inAt == in.size()) {
        in.clear();
        inAt = 0;
      } else if (inAt > (1u << 20)) {
        // Reached only if a reader stays behind the sender. Waiting for 1 MiB of read bytes avoids
        // moving the remainder at each call.
        in.erase(0, inAt);
        inAt = 0;
      }
      unacked += static_cast<int64_t>(n);
      // Credit goes back in steps of at least 2 MiB, not for each read. With reads of 600 KiB the
      // fourth reaches 2400 KiB and grants it all. A peer that has finished needs none.
      if (unacked >= kRecvWindow / 2 && !remoteFin) {
        grant = unacked;
        unacked = 0;
      }
    } else if (wasReset) {
      return Err("spdy: stream " + std::to_string(id_) + " was reset");
    } else if (!remoteFin) {
      std::string e = s_->errorLocked();
      return Err(e.empty() ? std::string("spdy: the session has ended") : e);
    } else {
      // Having read to the end may have been the last thing that kept the stream registered.
      s_->forget(id_);
      return size_t{0};
    }
  }
  if (grant) (void)s_->send(s_->windowFrame(id_, grant));
  return n;
}

// Without peer windows, 300 KiB go out as frames of 128, 128 and 44 KiB. With 64 KiB of credit,
// the first frame is 64 KiB and the rest waits for more.
Status StreamImpl::write(std::string_view data) {
  while (!data.empty()) {
    size_t n;
    {
      std::unique_lock lk(s_->mu_);
      cv.wait(lk, [&] { return !s_->peerFlow_ || sendWindow > 0 || wasReset || s_->endedLocked(); });
      if (wasReset) return Err("spdy: stream " + std::to_string(id_) + " was reset");
      if (s_->endedLocked()) return Err(std::string("spdy: the session has ended"));
      if (localFin) return Err(std::string("spdy: write after the stream was closed"));
      n = std::min(data.size(), kMaxFrame);
      if (s_->peerFlow_) n = std::min<size_t>(n, static_cast<size_t>(sendWindow));
      // Taken off in the same locked section as the check, so two writers can't spend the same
      // credit.
      sendWindow -= static_cast<int64_t>(n);
    }
    TW_TRY(s_->dataFrame(id_, data.substr(0, n), false));
    data.remove_prefix(n);
  }
  return Ok();
}

// Repeated calls send nothing. The end is marked by an empty data frame with the FIN flag.
Status StreamImpl::closeWrite() {
  {
    std::lock_guard lk(s_->mu_);
    if (localFin || wasReset) return Ok();
    localFin = true;
  }
  return s_->dataFrame(id_, {}, true);
}

// Local waiters are woken before the frame is sent, so a slow connection doesn't hold them up.
// After a reset by the peer nothing is sent.
void StreamImpl::reset() {
  {
    std::lock_guard lk(s_->mu_);
    if (wasReset) return;
    wasReset = true;
    localFin = remoteFin = true;
    cv.notify_all();
    s_->cv_.notify_all();
  }
  s_->resetFrame(id_, kRstCancel);
  std::lock_guard lk(s_->mu_);
  s_->forget(id_);
}

}  // namespace

// Built once at first use and kept for the program's lifetime, so the view stays valid.
std::string_view dictionary() {
  static const std::string d = buildDictionary();
  return d;
}

// The session is owned by a shared_ptr before its reader starts, as run() requires.
std::shared_ptr<Session> Session::start(std::unique_ptr<Upgraded> conn, Role role) {
  auto s = std::make_shared<SessionImpl>(std::move(conn), role);
  s->run();
  return s;
}

}  // namespace tw::http::spdy
