#include "platform/shell/bridge.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <simdjson.h>

#include "platform/base/log.h"

namespace tw {

bool isPageEvent(std::string_view name) {
  return std::find(std::begin(kPageEvents), std::end(kPageEvents), name) !=
         std::end(kPageEvents);
}

namespace {

// An answer this small stays as it is when the queue is compacted: an error's text.
constexpr size_t kSmallAnswer = 4 << 10;
// A batch holds messages up to this size (a larger single message goes alone). The page
// parses each batch in one task: kept small, no task runs long.
constexpr size_t kMaxBatch = 128 << 10;

// A page message this large (a terminal's paste) is read with simdjson: nlohmann's reader takes
// about 10 ms a megabyte, and every input call waits its turn behind the one being read.
constexpr size_t kFastRead = 32 << 10;

std::string jsonString(std::string_view s) { return dump(Json(std::string(s))); }

// The value as nlohmann's reader makes it: a non-negative integer unsigned, a negative one
// signed, a later duplicate key over an earlier one. False for what the two may read apart:
// simdjson reads "-0" as the number -0.0, nlohmann as the integer 0.
bool fromDom(simdjson::dom::element e, Json& out) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::ARRAY: {
      out = Json::array();
      simdjson::dom::array items;
      if (e.get(items) != simdjson::SUCCESS) return false;
      for (simdjson::dom::element v : items) {
        Json item;
        if (!fromDom(v, item)) return false;
        out.push_back(std::move(item));
      }
      return true;
    }
    case T::OBJECT: {
      out = Json::object();
      simdjson::dom::object fields;
      if (e.get(fields) != simdjson::SUCCESS) return false;
      for (simdjson::dom::key_value_pair f : fields) {
        Json v;
        if (!fromDom(f.value, v)) return false;
        out[std::string(f.key)] = std::move(v);
      }
      return true;
    }
    case T::INT64: {
      int64_t v = 0;
      if (e.get(v) != simdjson::SUCCESS) return false;
      out = v < 0 ? Json(v) : Json(static_cast<uint64_t>(v));
      return true;
    }
    case T::UINT64: {
      uint64_t v = 0;
      if (e.get(v) != simdjson::SUCCESS) return false;
      out = v;
      return true;
    }
    case T::DOUBLE: {
      double v = 0;
      if (e.get(v) != simdjson::SUCCESS || (v == 0 && std::signbit(v))) return false;
      out = v;
      return true;
    }
    case T::STRING: {
      std::string_view v;
      if (e.get(v) != simdjson::SUCCESS) return false;
      out = std::string(v);
      return true;
    }
    case T::BOOL: {
      bool v = false;
      if (e.get(v) != simdjson::SUCCESS) return false;
      out = v;
      return true;
    }
    case T::NULL_VALUE:
      out = nullptr;
      return true;
  }
  return false;
}

// What nlohmann's reader would make of a large text, else discarded; a text simdjson refuses
// (a number past 64 bits, say) is left to nlohmann, so the two never disagree on what passes.
Json readMessage(std::string_view text) {
  if (text.size() >= kFastRead) {
    simdjson::dom::parser parser;
    simdjson::padded_string padded(text);
    simdjson::dom::element doc;
    Json out;
    if (parser.parse(padded).get(doc) == simdjson::SUCCESS && fromDom(doc, out)) return out;
  }
  return Json::parse(text, nullptr, false);
}

class PeerImpl;

class CallImpl : public BridgeCall {
 public:
  CallImpl(std::shared_ptr<PeerImpl> peer, uint64_t session, int64_t id, CallContext ctx,
           Json args)
      : peer_(std::move(peer)), session_(session), id_(id), ctx_(std::move(ctx)),
        args_(std::move(args)) {}
  ~CallImpl() override {
    if (pump_.joinable()) pump_.join();
  }

  const CallContext& context() const override { return ctx_; }
  const Json& args() const override { return args_; }
  Result<int64_t> channelId(const Json& arg) const override;
  void attachChannel(int64_t id, std::function<std::optional<std::string>()> next,
                     std::function<void()> close) override;
  void finish(Result<std::string> result) override;

  // The page closed the channel, or its session ended.
  void closeChannel() {
    std::function<void()> fn;
    {
      std::lock_guard g(mu_);
      pageClosed_ = true;
      fn = closeFn_;
    }
    // Cancel first: a sender that sees its channel closed must also see the call cancelled.
    ctx_.cancel();
    if (fn) fn();
  }
  void end() {
    closeChannel();
    ctx_.cancel();
  }
  uint64_t session() const { return session_; }
  int64_t id() const { return id_; }
  std::optional<int64_t> channel() const {
    std::lock_guard g(mu_);
    return chan_;
  }

 private:
  std::shared_ptr<PeerImpl> peer_;
  const uint64_t session_;
  const int64_t id_;
  CallContext ctx_;
  Json args_;
  mutable std::mutex mu_;
  std::optional<int64_t> chan_;
  std::function<void()> closeFn_;
  bool pageClosed_ = false;
  bool finished_ = false;
  std::thread pump_;
};

class PeerImpl : public std::enable_shared_from_this<PeerImpl> {
 public:
  PeerImpl(std::shared_ptr<Bridge::State> bridge, Bridge::Limits limits, std::string window,
           Bridge::Deliver deliver)
      : bridge_(std::move(bridge)), limits_(limits), window_(std::move(window)),
        deliver_(std::move(deliver)) {}

  void start() {
    auto self = shared_from_this();
    std::thread([self] { self->flushLoop(); }).detach();
  }

  void receive(std::string_view text);
  void close();

  // Queues one channel value of call `id`; false when the session or connection is gone.
  // The caller waits for room.
  bool enqueueValue(uint64_t session, int64_t id, std::string msg) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || session != session_ || queued_ < limits_.values; });
    if (closed_ || session != session_) return false;
    push(Out{std::move(msg), id, Out::Value, {}});
    return true;
  }
  // Queues the result or error of call `id`. A result waits for room (one larger than the
  // room for an empty queue); while waiting results already hold the room, it becomes
  // kNotReading instead. Small answers (errors) never wait.
  void enqueueAnswer(uint64_t session, int64_t id, std::string msg) {
    std::vector<std::shared_ptr<CallImpl>> ended;
    {
      std::unique_lock lk(mu_);
      if (closed_ || session != session_) return;
      // The page was told already that this call failed.
      if (failed_.erase(id)) return;
      auto fits = [&] { return queued_ == 0 || queued_ + msg.size() <= limits_.results; };
      if (msg.size() > kSmallAnswer && !fits()) {
        if (waitingResults_ > 0 && waitingResults_ + msg.size() > limits_.results) {
          msg = notReading(id);
        } else {
          const size_t size = msg.size();
          waitingResults_ += size;
          cv_.wait(lk, [&] { return closed_ || session != session_ || fits(); });
          waitingResults_ -= size;
          if (closed_ || session != session_) return;
          if (failed_.erase(id)) return;
        }
      }
      push(Out{std::move(msg), id, Out::Answer, {}});
      ended = compactIfOver();
    }
    for (auto& c : ended) c->end();
  }
  bool broadcast(const std::string& name, const std::string& msg) {
    std::vector<std::shared_ptr<CallImpl>> ended;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      push(Out{msg, -1, Out::Event, name});
      ended = compactIfOver();
    }
    for (auto& c : ended) c->end();
    return true;
  }
  BridgePeer::Waiting waiting() {
    std::lock_guard lk(mu_);
    return {queued_, out_.size()};
  }

  // Claims a channel id for a call of the session.
  bool claimChannel(uint64_t session, int64_t ch, const std::shared_ptr<CallImpl>& call) {
    std::lock_guard g(mu_);
    if (closed_ || session != session_) return false;
    if (chans_.count(ch)) return false;
    chans_[ch] = call;
    return true;
  }
  void done(const CallImpl& call) {
    std::lock_guard g(mu_);
    if (call.session() != session_) return;
    calls_.erase(call.id());
    if (auto ch = call.channel()) {
      auto it = chans_.find(*ch);
      if (it != chans_.end() && it->second.get() == &call) chans_.erase(it);
    }
  }
  std::shared_ptr<CallImpl> findCall(uint64_t session, int64_t id) {
    std::lock_guard g(mu_);
    if (session != session_) return nullptr;
    auto it = calls_.find(id);
    return it == calls_.end() ? nullptr : it->second;
  }

 private:
  void newSession();
  void endCalls(std::map<int64_t, std::shared_ptr<CallImpl>> calls) {
    for (auto& [id, c] : calls) c->end();
  }
  void flushLoop();
  void startCall(Json& msg);
  void runLane(const std::string& key);
  void fail(uint64_t session, int64_t id, const std::string& text) {
    enqueueAnswer(session, id, errorText(id, text));
  }
  static std::string errorText(int64_t id, std::string_view text) {
    return "{\"t\":\"error\",\"id\":" + std::to_string(id) + ",\"error\":" + jsonString(text) + "}";
  }
  static std::string notReading(int64_t id) { return errorText(id, Bridge::kNotReading); }

  struct Out {
    std::string text;
    int64_t call;  // -1 for events
    enum Kind { Value, Answer, Event } kind;
    std::string event;
  };
  void push(Out o) {
    queued_ += o.text.size();
    out_.push_back(std::move(o));
    cv_.notify_all();
  }
  // Past the results' room and the slack, the page has not read for long: what waits is
  // cut to what tells it so (the calls' errors) and the newest event of each name. The
  // calls whose values were dropped are returned, to be ended outside the lock.
  std::vector<std::shared_ptr<CallImpl>> compactIfOver() {
    std::vector<std::shared_ptr<CallImpl>> ended;
    if (queued_ <= limits_.results + limits_.slack) return ended;
    std::set<std::string> events;
    std::set<int64_t> answered, dropped;
    std::deque<Out> kept;
    for (auto it = out_.rbegin(); it != out_.rend(); ++it) {
      if (it->kind == Out::Event) {
        if (events.insert(it->event).second) kept.push_front(std::move(*it));
      } else if (it->kind == Out::Answer) {
        answered.insert(it->call);
        if (it->text.size() > kSmallAnswer) it->text = notReading(it->call);
        kept.push_front(std::move(*it));
      } else {
        dropped.insert(it->call);
      }
    }
    for (int64_t id : dropped) {
      if (answered.count(id)) continue;
      kept.push_back(Out{notReading(id), id, Out::Answer, {}});
      failed_.insert(id);
      if (auto c = calls_.find(id); c != calls_.end()) ended.push_back(c->second);
    }
    out_.swap(kept);
    queued_ = 0;
    for (auto& o : out_) queued_ += o.text.size();
    logLine("bridge", "window " + window_ + ": the page is not reading its results; what waited for it was cut");
    cv_.notify_all();
    return ended;
  }

  std::shared_ptr<Bridge::State> bridge_;
  const Bridge::Limits limits_;
  const std::string window_;
  Bridge::Deliver deliver_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  uint64_t session_ = 0;
  std::deque<Out> out_;
  size_t queued_ = 0;
  size_t waitingResults_ = 0;  // bytes of results that wait for room
  // Calls told kNotReading whose own answer is still to come: it is dropped.
  std::set<int64_t> failed_;
  std::map<int64_t, std::shared_ptr<CallImpl>> calls_;
  std::map<int64_t, std::shared_ptr<CallImpl>> chans_;
  // The calls of each in-order lane still to run; a lane is here while its task runs.
  std::map<std::string, std::deque<std::function<void()>>> lanes_;
  // Held while a batch is delivered, so that a new page session never receives a batch
  // of the previous one.
  std::mutex deliverMu_;
};

// The transport's handle: dropping it closes the connection.
class PeerHandle : public BridgePeer {
 public:
  explicit PeerHandle(std::shared_ptr<PeerImpl> p) : p_(std::move(p)) {}
  ~PeerHandle() override { p_->close(); }
  void receive(std::string_view message) override { p_->receive(message); }
  void close() override { p_->close(); }
  Waiting waiting() const override { return p_->waiting(); }

 private:
  std::shared_ptr<PeerImpl> p_;
};

}  // namespace

struct Bridge::State {
  mutable std::mutex mu;
  std::map<std::string, Handler, std::less<>> methods;
  std::vector<std::string> services;
  std::vector<std::weak_ptr<PeerImpl>> peers;
  std::set<std::string, std::less<>> inOrder;
  Bridge::Limits limits;

  void declare(std::string_view service) {
    if (std::find(services.begin(), services.end(), service) == services.end())
      services.emplace_back(service);
  }
};

namespace {

Result<int64_t> CallImpl::channelId(const Json& arg) const {
  if (!arg.is_object() || arg.size() != 1 || !arg.contains("$channel"))
    return Err("expected a channel");
  return asInt(arg["$channel"]);
}

void CallImpl::attachChannel(int64_t id, std::function<std::optional<std::string>()> next,
                             std::function<void()> close) {
  {
    std::lock_guard g(mu_);
    chan_ = id;
    closeFn_ = close;
  }
  // shared_from_this is not available on the interface: the peer holds the call.
  auto call = peer_->findCall(session_, id_);
  if (!call || !peer_->claimChannel(session_, id, call)) {
    // The page is gone or reused the id: nothing may reach it.
    {
      std::lock_guard g(mu_);
      pageClosed_ = true;
    }
    ctx_.cancel();
    close();
  }
  auto peer = peer_;
  const uint64_t session = session_;
  const std::string prefix = "{\"t\":\"chan\",\"ch\":" + std::to_string(id) + ",\"v\":";
  pump_ = std::thread([this, peer, session, id, prefix, next = std::move(next), close] {
    try {
      for (;;) {
        auto v = next();
        if (!v) break;
        {
          std::lock_guard g(mu_);
          if (pageClosed_) continue;  // drained and dropped
        }
        std::string msg;
        msg.reserve(prefix.size() + v->size() + 1);
        msg += prefix;
        msg += *v;
        msg += '}';
        if (!peer->enqueueValue(session, id, std::move(msg))) {
          {
            std::lock_guard g(mu_);
            pageClosed_ = true;
          }
          ctx_.cancel();
          close();
        }
      }
    } catch (const std::exception& e) {
      logLine("bridge", std::string("channel: ") + e.what());
      close();
    }
  });
}

void CallImpl::finish(Result<std::string> result) {
  {
    std::lock_guard g(mu_);
    if (finished_) return;
    finished_ = true;
  }
  // Every value goes out before the result.
  if (pump_.joinable()) pump_.join();
  std::string msg;
  if (result) {
    // Results can be large: one buffer, one copy.
    std::string head = "{\"t\":\"result\",\"id\":" + std::to_string(id_) + ",\"result\":";
    msg.reserve(head.size() + result->size() + 1);
    msg += head;
    msg += *result;
    msg += '}';
  } else {
    msg = "{\"t\":\"error\",\"id\":" + std::to_string(id_) +
          ",\"error\":" + jsonString(result.error().text()) + "}";
  }
  peer_->enqueueAnswer(session_, id_, std::move(msg));
  peer_->done(*this);
}

void PeerImpl::receive(std::string_view text) {
  try {
    Json msg = readMessage(text);
    if (msg.is_discarded() || !msg.is_object()) {
      logLine("bridge", "a page message that is not a JSON object");
      return;
    }
    auto t = msg.find("t");
    if (t == msg.end() || !t->is_string()) return;
    const std::string& kind = t->get_ref<const std::string&>();
    if (kind == "hello") {
      newSession();
    } else if (kind == "call") {
      startCall(msg);  // takes the arguments out of msg
    } else if (kind == "close") {
      auto ch = msg.find("ch");
      if (ch == msg.end()) return;
      auto id = asInt(*ch);
      if (!id) return;
      std::shared_ptr<CallImpl> call;
      {
        std::lock_guard g(mu_);
        auto it = chans_.find(*id);
        if (it == chans_.end()) return;
        call = it->second;
        chans_.erase(it);
      }
      call->closeChannel();
    }
  } catch (const std::exception& e) {
    logLine("bridge", std::string("page message: ") + e.what());
  }
}

void PeerImpl::newSession() {
  std::map<int64_t, std::shared_ptr<CallImpl>> old;
  {
    // Waits for a batch in delivery: the new page must not receive the old page's.
    std::lock_guard d(deliverMu_);
    std::lock_guard g(mu_);
    session_++;
    old.swap(calls_);
    chans_.clear();
    out_.clear();
    failed_.clear();
    queued_ = 0;
    cv_.notify_all();
  }
  endCalls(std::move(old));
}

void PeerImpl::startCall(Json& msg) {
  uint64_t session;
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    session = session_;
  }
  auto idIt = msg.find("id");
  if (idIt == msg.end()) return;
  auto id = asInt(*idIt);
  if (!id) return;  // nothing to answer to
  auto m = msg.find("method");
  if (m == msg.end() || !m->is_string()) {
    fail(session, *id, "a call needs a method name");
    return;
  }
  const std::string& method = m->get_ref<const std::string&>();
  Json args = Json::array();
  if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) {
    if (!a->is_array()) {
      fail(session, *id, method + ": the arguments must be a list");
      return;
    }
    // Moved, not copied: a terminal's paste brings megabytes.
    args = std::move(*a);
  }
  Bridge::Handler handler;
  bool ordered = false;
  {
    std::lock_guard g(bridge_->mu);
    auto it = bridge_->methods.find(method);
    if (it != bridge_->methods.end()) handler = it->second;
    ordered = bridge_->inOrder.count(method) > 0;
  }
  if (!handler) {
    fail(session, *id, "unknown method " + jsonString(method));
    return;
  }
  auto ctx = CallContext::background().withCancel().withWindow(window_);
  auto call = std::make_shared<CallImpl>(shared_from_this(), session, *id, ctx, std::move(args));
  bool registered = false;
  {
    std::lock_guard g(mu_);
    if (session != session_ || closed_) return;
    registered = calls_.emplace(*id, call).second;
  }
  if (!registered) {
    fail(session, *id, "call id " + std::to_string(*id) + " is in use");
    return;
  }
  auto run = [call, handler = std::move(handler), method] {
    try {
      handler(*call);
    } catch (const std::exception& e) {
      call->finish(Err("internal error: " + std::string(e.what())));
    } catch (...) {
      call->finish(Err("internal error"));
    }
    // A handler that never finished (it should always) still ends the call.
    call->finish(Err(method + ": no result"));
  };
  const Json& args0 = call->args();
  if (!ordered || args0.empty() || !args0[0].is_string()) {
    std::thread(std::move(run)).detach();
    return;
  }
  // Per connection, not per page session: a new page's call waits behind the old page's
  // ended ones, which are passed over at once.
  std::string key = method + '\n' + args0[0].get_ref<const std::string&>();
  {
    std::lock_guard g(mu_);
    auto [lane, fresh] = lanes_.try_emplace(key);
    lane->second.push_back([call, run = std::move(run)] {
      // Ended while it waited (a new page, a closed connection): nothing of it may act.
      if (call->context().cancelled()) {
        call->finish(call->context().err().error());
        return;
      }
      run();
    });
    if (!fresh) return;  // the lane's task takes it in its turn
  }
  std::thread([self = shared_from_this(), key = std::move(key)] { self->runLane(key); }).detach();
}

void PeerImpl::runLane(const std::string& key) {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard g(mu_);
      auto lane = lanes_.find(key);
      if (lane->second.empty()) {
        lanes_.erase(lane);
        return;
      }
      next = std::move(lane->second.front());
      lane->second.pop_front();
    }
    next();
  }
}

void PeerImpl::flushLoop() {
  for (;;) {
    std::string batch;
    uint64_t session;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_ || !out_.empty(); });
      if (closed_) return;
      session = session_;
      batch.reserve(std::min(queued_, kMaxBatch) + 2);
      batch += '[';
      size_t taken = 0;
      while (!out_.empty()) {
        std::string& m = out_.front().text;
        if (taken > 0 && batch.size() + m.size() > kMaxBatch) break;
        if (taken > 0) batch += ',';
        batch += m;
        queued_ -= m.size();
        out_.pop_front();
        taken++;
      }
      batch += ']';
      cv_.notify_all();  // room for waiting producers
    }
    bool ok;
    {
      std::lock_guard d(deliverMu_);
      {
        std::lock_guard g(mu_);
        if (closed_) return;
        if (session != session_) continue;  // the page was reloaded meanwhile
      }
      try {
        ok = deliver_(std::move(batch));
      } catch (const std::exception& e) {
        logLine("bridge", std::string("delivery: ") + e.what());
        ok = false;
      }
    }
    if (!ok) {
      close();
      return;
    }
  }
}

void PeerImpl::close() {
  std::map<int64_t, std::shared_ptr<CallImpl>> old;
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    closed_ = true;
    old.swap(calls_);
    chans_.clear();
    out_.clear();
    queued_ = 0;
    cv_.notify_all();
  }
  endCalls(std::move(old));
}

}  // namespace

Bridge::Bridge() : Bridge(Limits{}) {}

Bridge::Bridge(Limits limits) : s_(std::make_shared<State>()) { s_->limits = limits; }

Bridge::~Bridge() {
  std::vector<std::weak_ptr<PeerImpl>> peers;
  {
    std::lock_guard g(s_->mu);
    peers.swap(s_->peers);
  }
  for (auto& w : peers)
    if (auto p = w.lock()) p->close();
}

void Bridge::declare(std::string_view service) {
  std::lock_guard g(s_->mu);
  s_->declare(service);
}

void Bridge::add(std::string name, Handler handler) {
  std::lock_guard g(s_->mu);
  auto dot = name.find('.');
  s_->declare(std::string_view(name).substr(0, dot));
  s_->methods[std::move(name)] = std::move(handler);
}

void Bridge::inOrder(std::string method) {
  std::lock_guard g(s_->mu);
  s_->inOrder.insert(std::move(method));
}

bool Bridge::has(std::string_view method) const {
  std::lock_guard g(s_->mu);
  return s_->methods.find(method) != s_->methods.end();
}

std::vector<std::string> Bridge::methods() const {
  std::lock_guard g(s_->mu);
  std::vector<std::string> out;
  for (auto& [k, v] : s_->methods) out.push_back(k);
  return out;
}

std::vector<std::string> Bridge::services() const {
  std::lock_guard g(s_->mu);
  return s_->services;
}

bool Bridge::broadcast(std::string_view event, const OrderedJson& data) {
  return broadcastRaw(event, dump(data));
}

bool Bridge::broadcastRaw(std::string_view event, std::string_view jsonText) {
  if (!isPageEvent(event)) {
    logLine("bridge", "refused to broadcast an unknown event " + jsonString(event));
    return false;
  }
  std::string msg = "{\"t\":\"event\",\"name\":" + jsonString(event) + ",\"data\":" +
                    std::string(jsonText.empty() ? "null" : jsonText) + "}";
  std::vector<std::shared_ptr<PeerImpl>> peers;
  {
    std::lock_guard g(s_->mu);
    auto& v = s_->peers;
    v.erase(std::remove_if(v.begin(), v.end(), [](auto& w) { return w.expired(); }), v.end());
    for (auto& w : v)
      if (auto p = w.lock()) peers.push_back(std::move(p));
  }
  for (auto& p : peers) p->broadcast(std::string(event), msg);
  return true;
}

std::shared_ptr<BridgePeer> Bridge::connect(std::string window, Deliver deliver) {
  auto impl = std::make_shared<PeerImpl>(s_, s_->limits, std::move(window), std::move(deliver));
  {
    std::lock_guard g(s_->mu);
    s_->peers.push_back(impl);
  }
  impl->start();
  return std::make_shared<PeerHandle>(impl);
}

}  // namespace tw
