// The page bridge: one message protocol between the page and the bound services.
//
// Services register their page methods in a table ("Service.Method" → handler). The
// template bind() takes a member function whose first parameter is the call's context
// (never sent by the page) and decodes the page's JSON arguments strictly: the count
// must match and every argument must have the declared type. A streaming method takes
// a ChannelPtr<V> as its last parameter; every value it sends reaches the page before
// the call's result, and the page closing the channel closes it and cancels the call.
//
//   Result<std::vector<Cluster>> Clusters::List(const CallContext& ctx);
//   Status Kube::Watch(const CallContext& ctx, std::string id, GVR gvr, std::string ns,
//                      ChannelPtr<RawJson> out);
//   bridge.bind("Clusters.List", &Clusters::List, &clusters);
//   bridge.bind("Kube.Watch", &Kube::Watch, &kube);
//   bridge.broadcast("alerts:changed", state);
//
// Records travel through nlohmann's from_json (arguments) and to_json into OrderedJson
// (results and channel values); RawJson values are already JSON text and are spliced
// into the outgoing message as they are. A Status result reaches the page as null.
//
// Transports (the window's script message handler, the test host's WebSocket) attach a
// page connection with connect(): the page's message texts go in through receive(), and
// batches of messages (a JSON array per delivery) come out through the deliver function.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/channel.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"

namespace tw {

// A value that is already JSON text (API objects): spliced into messages unparsed.
struct RawJson {
  std::string text;
};

// The nine events the page listens to; broadcasting any other name is refused.
inline constexpr std::string_view kPageEvents[] = {
    "agents:approvals", "agents:activity", "alerts:changed",  "open-object",
    "plugins:changed",  "plugins:open",    "snapshot:opened", "stacks:changed",
    "timeline:changed"};
bool isPageEvent(std::string_view name);

namespace bridge_detail {

// --- argument decoding: strict, one value at a time -----------------------------------

template <typename T>
struct Decoder {
  static Result<T> decode(const Json& j) {
    // Records: their from_json overload. nlohmann throws on a wrong type.
    try {
      T v{};
      from_json(j, v);
      return v;
    } catch (const std::exception& e) {
      return Err(std::string(e.what()));
    }
  }
};

template <>
struct Decoder<Json> {
  static Result<Json> decode(const Json& j) { return j; }
};
template <>
struct Decoder<std::string> {
  static Result<std::string> decode(const Json& j) { return asString(j); }
};
template <>
struct Decoder<bool> {
  static Result<bool> decode(const Json& j) { return asBool(j); }
};
template <>
struct Decoder<double> {
  static Result<double> decode(const Json& j) { return asNumber(j); }
};
template <>
struct Decoder<float> {
  static Result<float> decode(const Json& j) {
    TW_ASSIGN(double d, asNumber(j));
    return static_cast<float>(d);
  }
};

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Decoder<T> {
  static Result<T> decode(const Json& j) {
    TW_ASSIGN(int64_t v, asInt(j));
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0) return Err("expected a number not below 0");
      if (static_cast<uint64_t>(v) > std::numeric_limits<T>::max())
        return Err("number out of range");
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
        return Err("number out of range");
    }
    return static_cast<T>(v);
  }
};

template <typename T>
struct Decoder<std::optional<T>> {
  static Result<std::optional<T>> decode(const Json& j) {
    if (j.is_null()) return std::optional<T>{};
    TW_ASSIGN(T v, Decoder<T>::decode(j));
    return std::optional<T>(std::move(v));
  }
};

template <typename T>
struct Decoder<std::vector<T>> {
  static Result<std::vector<T>> decode(const Json& j) {
    if (!j.is_array()) return Err("expected a list");
    std::vector<T> out;
    out.reserve(j.size());
    for (size_t i = 0; i < j.size(); i++) {
      auto v = Decoder<T>::decode(j[i]);
      if (!v) return wrap("item " + std::to_string(i), v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }
};

template <typename T>
struct Decoder<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> decode(const Json& j) {
    if (!j.is_object()) return Err("expected an object");
    std::map<std::string, T> out;
    for (auto it = j.begin(); it != j.end(); ++it) {
      auto v = Decoder<T>::decode(it.value());
      if (!v) return wrap("key " + it.key(), v.error());
      out.emplace(it.key(), std::move(*v));
    }
    return out;
  }
};

// --- result and value encoding: JSON text -------------------------------------------

template <typename T>
struct Encoder {
  static Result<std::string> encode(const T& v) {
    try {
      OrderedJson j = v;
      return dump(j);
    } catch (const std::exception& e) {
      return Err(std::string("could not encode the result: ") + e.what());
    }
  }
};
template <>
struct Encoder<RawJson> {
  static Result<std::string> encode(const RawJson& v) {
    if (v.text.empty()) return std::string("null");
    return v.text;
  }
  static Result<std::string> encode(RawJson&& v) {
    if (v.text.empty()) return std::string("null");
    return std::move(v.text);
  }
};
template <>
struct Encoder<Json> {
  static Result<std::string> encode(const Json& v) { return dump(v); }
};
template <>
struct Encoder<OrderedJson> {
  static Result<std::string> encode(const OrderedJson& v) { return dump(v); }
};
template <>
struct Encoder<std::vector<RawJson>> {
  static Result<std::string> encode(const std::vector<RawJson>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); i++) {
      if (i) out += ',';
      out += v[i].text.empty() ? std::string("null") : v[i].text;
    }
    out += ']';
    return out;
  }
};

template <typename T>
struct Encoder<std::optional<T>> {
  static Result<std::string> encode(const std::optional<T>& v) {
    if (!v) return std::string("null");
    return Encoder<T>::encode(*v);
  }
};

template <typename T>
struct IsChannel : std::false_type {};
template <typename V>
struct IsChannel<ChannelPtr<V>> : std::true_type {
  using Value = V;
};

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {
  using Value = T;
};

}  // namespace bridge_detail

// One running call as the bridge's handlers see it. Made by the bridge per call.
class BridgeCall {
 public:
  virtual ~BridgeCall() = default;
  virtual const CallContext& context() const = 0;
  virtual const Json& args() const = 0;  // always an array
  // The page's channel id of a channel argument ({"$channel":C}), or an error.
  virtual Result<int64_t> channelId(const Json& arg) const = 0;
  // Connects a channel: `next` yields the encoded next value (nullopt once the channel
  // is closed and drained) and `close` closes it. Values are sent as they come, on a
  // task of the bridge's own, and all of them before the call's result.
  virtual void attachChannel(int64_t id, std::function<std::optional<std::string>()> next,
                             std::function<void()> close) = 0;
  // The call's outcome: JSON text of the result, or the error.
  virtual void finish(Result<std::string> result) = 0;
};

// One page connection: a web view or a test socket.
class BridgePeer {
 public:
  virtual ~BridgePeer() = default;
  // One message text from the page.
  virtual void receive(std::string_view message) = 0;
  // The connection is gone: ends its calls and stops delivering.
  virtual void close() = 0;
  // What waits for the page: bytes and messages queued, not yet handed to the transport.
  struct Waiting {
    size_t bytes = 0;
    size_t messages = 0;
  };
  virtual Waiting waiting() const = 0;
};

class Bridge {
 public:
  using Handler = std::function<void(BridgeCall&)>;
  // Delivers one batch (a JSON array of messages); false when the connection is gone.
  // It may block: the bridge delivers one batch at a time per connection.
  using Deliver = std::function<bool(std::string batch)>;

  // What may wait for one page that does not read. Channel producers wait for room
  // below `values`. A result waits for room below `results` (one larger than that, for an
  // empty queue); while the results that wait already hold `results` bytes, a further one
  // reaches the page as the call's error kNotReading instead, so every call is answered.
  // Errors and events never wait; past `results` + `slack` the queue is compacted: every
  // large result in it becomes kNotReading, its channel values are dropped and their calls
  // end with kNotReading, and of its events only the newest of each name stays.
  struct Limits {
    size_t values = 8 << 20;
    size_t results = 64 << 20;
    size_t slack = 8 << 20;
  };
  static constexpr std::string_view kNotReading = "the page is not reading its results";

  Bridge();
  explicit Bridge(Limits limits);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Declares a service (in binding order) even before it has methods.
  void declare(std::string_view service);
  // The raw form behind bind(): name is "Service.Method".
  void add(std::string name, Handler handler);
  // Calls of `method` whose first argument is the same text run one after another in the
  // order the page sent them, each once the one before it returned: the page may keep
  // several in flight (a terminal's input) without them overtaking each other. Calls with
  // another first argument run beside them; a call ended before its turn does not run.
  void inOrder(std::string method);

  template <typename Obj, typename R, typename... Args>
  void bind(std::string name, R (Obj::*method)(const CallContext&, Args...), Obj* obj) {
    add(std::move(name), makeHandler<R, Args...>(
                             [obj, method](const CallContext& ctx, Args... a) -> R {
                               return (obj->*method)(ctx, std::forward<Args>(a)...);
                             }));
  }
  template <typename Obj, typename R, typename... Args>
  void bind(std::string name, R (Obj::*method)(const CallContext&, Args...) const,
            const Obj* obj) {
    add(std::move(name), makeHandler<R, Args...>(
                             [obj, method](const CallContext& ctx, Args... a) -> R {
                               return (obj->*method)(ctx, std::forward<Args>(a)...);
                             }));
  }
  // A free function or lambda of the same form.
  template <typename R, typename... Args>
  void bindFunction(std::string name, std::function<R(const CallContext&, Args...)> fn) {
    add(std::move(name), makeHandler<R, Args...>(std::move(fn)));
  }

  // Sends a named event to every page; never waits for a page. A name that is not
  // among kPageEvents is a programming error: logged, nothing sent, false returned.
  bool broadcast(std::string_view event, const OrderedJson& data);
  bool broadcastRaw(std::string_view event, std::string_view jsonText);
  template <typename T>
    requires(!std::is_convertible_v<const T&, const OrderedJson&>)
  bool broadcast(std::string_view event, const T& data) {
    auto text = bridge_detail::Encoder<T>::encode(data);
    if (!text) return false;
    return broadcastRaw(event, *text);
  }

  // Attaches a page connection. `window` names it in the calls' contexts.
  std::shared_ptr<BridgePeer> connect(std::string window, Deliver deliver);

  bool has(std::string_view method) const;
  std::vector<std::string> methods() const;   // sorted
  std::vector<std::string> services() const;  // in declaration order

  // Values per channel that a producer may queue before it waits for the page.
  static constexpr size_t kChannelCapacity = 256;

  struct State;

 private:
  template <typename R, typename... Args, typename F>
  static Handler makeHandler(F fn);

  std::shared_ptr<State> s_;
};

// --- the handler template ------------------------------------------------------------

namespace bridge_detail {

template <typename T>
using Plain = std::remove_cvref_t<T>;

template <typename... Args>
constexpr bool lastIsChannel() {
  if constexpr (sizeof...(Args) == 0) {
    return false;
  } else {
    using Last = std::tuple_element_t<sizeof...(Args) - 1, std::tuple<Plain<Args>...>>;
    return IsChannel<Last>::value;
  }
}

template <typename Tuple, size_t... I>
Status decodeInto(Tuple& out, const Json& args, std::index_sequence<I...>) {
  Status st;
  auto one = [&](auto& slot, size_t i) {
    if (!st.ok()) return;
    using T = Plain<decltype(slot)>;
    auto v = Decoder<T>::decode(args[i]);
    if (!v) {
      st = wrap("argument " + std::to_string(i + 1), v.error());
      return;
    }
    slot = std::move(*v);
  };
  (one(std::get<I>(out), I), ...);
  (void)one;
  (void)args;
  return st;
}

template <typename R>
Result<std::string> encodeOutcome(R&& r) {
  using P = Plain<R>;
  if constexpr (std::is_same_v<P, Status>) {
    if (!r.ok()) return r.error();
    return std::string("null");
  } else if constexpr (IsResult<P>::value) {
    if (!r.ok()) return r.error();
    return Encoder<typename IsResult<P>::Value>::encode(std::move(r).value());
  } else if constexpr (std::is_void_v<P>) {
    return std::string("null");
  } else {
    return Encoder<P>::encode(r);
  }
}

}  // namespace bridge_detail

template <typename R, typename... Args, typename F>
Bridge::Handler Bridge::makeHandler(F fn) {
  using namespace bridge_detail;
  constexpr bool streaming = lastIsChannel<Args...>();
  constexpr size_t n = sizeof...(Args);
  return [fn = std::move(fn)](BridgeCall& call) {
    const Json& args = call.args();
    if (args.size() != n) {
      call.finish(Err("expected " + std::to_string(n) + " argument" + (n == 1 ? "" : "s") +
                      ", got " + std::to_string(args.size())));
      return;
    }
    std::tuple<Plain<Args>...> values;
    std::function<void()> closeChannel;
    if constexpr (streaming) {
      constexpr size_t last = n - 1;
      using ChanT = std::tuple_element_t<last, std::tuple<Plain<Args>...>>;
      using V = typename IsChannel<ChanT>::Value;
      Status st = decodeInto(values, args, std::make_index_sequence<last>{});
      if (!st.ok()) {
        call.finish(st.error());
        return;
      }
      auto id = call.channelId(args[last]);
      if (!id) {
        call.finish(wrap("argument " + std::to_string(n), id.error()));
        return;
      }
      auto ch = std::make_shared<Channel<V>>(kChannelCapacity);
      std::get<last>(values) = ch;
      call.attachChannel(
          *id,
          [ch]() -> std::optional<std::string> {
            for (;;) {
              auto v = ch->recv();
              if (!v) return std::nullopt;
              auto text = Encoder<V>::encode(*v);
              if (text) return std::move(*text);
              // A value that cannot be encoded is dropped rather than sent half-made.
            }
          },
          [ch] { ch->close(); });
      closeChannel = [ch] { ch->close(); };
    } else {
      Status st = decodeInto(values, args, std::make_index_sequence<n>{});
      if (!st.ok()) {
        call.finish(st.error());
        return;
      }
    }
    const CallContext& ctx = call.context();
    Result<std::string> out = Err("internal error");
    try {
      if constexpr (std::is_void_v<R>) {
        std::apply([&](auto&... a) { fn(ctx, std::move(a)...); }, values);
        out = std::string("null");
      } else {
        out = encodeOutcome(std::apply(
            [&](auto&... a) -> R { return fn(ctx, std::move(a)...); }, values));
      }
    } catch (const std::exception& e) {
      out = Err(std::string("internal error: ") + e.what());
    } catch (...) {
      out = Err("internal error");
    }
    // The method is done: no more values; what is queued still goes out first.
    if (closeChannel) closeChannel();
    call.finish(std::move(out));
  };
}

}  // namespace tw
