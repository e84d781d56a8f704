/*
 * Serves the exec and port-forward calls of a fake Kubernetes API server over upgraded
 * connections. For exec, a WebSocket or SPDY transport is wrapped in one IO object: a reader side
 * feeds its stdin and size channels, the test's handler runs against it on the request's thread,
 * and the exit code goes back as a status JSON. For port-forward, streams are paired by request id
 * and each data stream is joined to a TCP socket on 127.0.0.1. The shared StreamHooks is used
 * under its mutex, which is let go before handlers or network work run.
 */
#include "testing/fakeapi/streams.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/base/channel.h"
#include "platform/base/json.h"

namespace tw::fakeapi::detail {

namespace {

using Size = std::pair<uint16_t, uint16_t>;

// The JSON that ends an exec. For code 1 and the command {"sh", "-c", "false"} the message ends in
// "[sh -c false], exit code 1", and details.causes carries the code again as the string "1".
std::string statusText(int code, const std::vector<std::string>& cmd) {
  if (code == 0) return R"({"metadata":{},"status":"Success"})";
  std::string joined;
  for (const auto& c : cmd) joined += (joined.empty() ? "" : " ") + c;
  Json j = {{"metadata", Json::object()},
            {"status", "Failure"},
            {"message", "command terminated with non-zero exit code: error executing command [" + joined +
                            "], exit code " + std::to_string(code)},
            {"reason", "NonZeroExitCode"},
            {"details", {{"causes", Json::array({{{"reason", "ExitCode"}, {"message", std::to_string(code)}}})}}}};
  return dump(j);
}

class IO;
void pushSize(IO& io, Size s);

// Sizes from a stream of JSON objects ({"Width":80,"Height":24}), as they arrive.
void parseSizes(std::string& pending, IO& out) {
  // One object is taken per closing brace, so the objects must be flat. With
  // {"Width":80,"Height":24}{"Wid pending, 80x24 is pushed and {"Wid stays for the next call.
  for (;;) {
    auto end = pending.find('}');
    if (end == std::string::npos) return;
    std::string one = pending.substr(0, end + 1);
    pending.erase(0, end + 1);
    // The object has already left pending, so a malformed one is skipped and can't block those
    // behind it. A missing opening brace ends here too: substr() throws when find() returned npos.
    try {
      Json j = Json::parse(one.substr(one.find('{')));
      pushSize(out, Size{j.value("Width", 0), j.value("Height", 0)});
    } catch (const std::exception&) {
    }
  }
}

// What a handler sees of either transport. Input and sizes arrive through channels filled by
// reader threads; output goes through the out function, which the transport must set before the
// handler runs, with 1 for stdout and 2 for stderr.
class IO final : public ExecIO {
 public:
  Channel<std::string> in{64};
  Channel<Size> sizes{64};
  std::function<bool(int, std::string_view)> out;
  std::optional<std::string> read() override { return in.recv(); }
  bool write(std::string_view b) override { return out(1, b); }
  bool writeErr(std::string_view b) override { return out(2, b); }
  std::optional<Size> nextSize() override { return sizes.recv(); }
  void onSize(std::function<void(uint16_t, uint16_t)> fn) override {
    // Queued sizes are handed over under the same lock that pushSize() takes, so a newer size
    // can't overtake them. The callback runs with sizeMu held and must not call onSize() itself.
    // Once onSize(nullptr) has returned, the old callback is not called again.
    std::lock_guard lk(sizeMu);
    sizeFn = std::move(fn);
    if (sizeFn)
      while (auto s = sizes.tryRecv()) sizeFn(s->first, s->second);
  }
  std::mutex sizeMu;
  std::function<void(uint16_t, uint16_t)> sizeFn;
};

void pushSize(IO& io, Size s) {
  std::lock_guard lk(io.sizeMu);
  if (io.sizeFn)
    io.sizeFn(s.first, s.second);
  else
    io.sizes.send(s);
}

// Returns a copy, so the handler runs without hooks.mu and a test can change the hooks meanwhile.
// Both transports take an empty handler as exit code 0.
ExecHandler handlerOf(StreamHooks& hooks) {
  std::lock_guard lk(hooks.mu);
  return hooks.exec;
}

std::string q(const http::ServerRequest& r, std::string_view key) {
  for (const auto& [k, v] : r.query)
    if (k == key) return v;
  return "";
}

void fill(IO& io, const http::ServerRequest& r, const std::string& ns, const std::string& pod) {
  io.ns = ns;
  io.pod = pod;
  io.container = q(r, "container");
  // The command comes as one query parameter per argument: command=ls&command=-l gives {"ls",
  // "-l"}, in the order of the query.
  for (const auto& [k, v] : r.query)
    if (k == "command") io.command.push_back(v);
  io.tty = q(r, "tty") == "true";
}

int execWebSocket(const http::ServerRequest& r, http::ResponseWriter& w, const std::string& ns,
                  const std::string& pod, StreamHooks& hooks) {
  auto ws = w.acceptWebSocket({"v5.channel.k8s.io", "v4.channel.k8s.io"});
  if (!ws) return 400;
  {
    std::lock_guard lk(hooks.mu);
    // Only a raw pointer is kept, so it has to be erased again before ws is destroyed at the end
    // of this function.
    hooks.liveWs.insert(ws.get());
  }
  IO io;
  fill(io, r, ns, pod);
  io.transport = "websocket";
  std::mutex wmu;
  auto bg = CallContext::background();
  // Each message starts with one byte naming its channel: 1 stdout, 2 stderr, 3 the final status.
  // The lock lets a handler write from several threads without two writes running at once.
  io.out = [&](int ch, std::string_view b) {
    std::string m(1, static_cast<char>(ch));
    m.append(b);
    std::lock_guard lk(wmu);
    return ws->write(bg, m).ok();
  };
  std::thread reader([&] {
    std::string pendingSizes;
    for (;;) {
      auto m = ws->read(bg);
      if (!m) break;
      if (m->data.empty()) continue;
      // Incoming messages use the same leading byte: 0 is stdin and 4 is a terminal resize. 255
      // closes the channel named by the next byte, and only the bytes 255, 0, the end of stdin,
      // are acted on.
      uint8_t ch = static_cast<uint8_t>(m->data[0]);
      std::string body = m->data.substr(1);
      if (ch == 0) {
        io.in.send(std::move(body));
      } else if (ch == 4) {
        pendingSizes += body;
        parseSizes(pendingSizes, io);
      } else if (ch == 255 && !body.empty() && body[0] == 0) {
        io.in.close();
      }
    }
    // Closed also when the connection breaks, so a handler waiting for input or a size sees the
    // end.
    io.in.close();
    io.sizes.close();
  });
  auto h = handlerOf(hooks);
  int code = h ? h(io) : 0;
  // The order matters: the size callback goes first, as it may refer to things that ended with the
  // handler; then the status is sent, then the close that lets the reader's loop finish, and only
  // then the join.
  io.onSize(nullptr);
  io.out(3, statusText(code, io.command));
  ws->close(1000);
  reader.join();
  {
    std::lock_guard lk(hooks.mu);
    hooks.liveWs.erase(ws.get());
  }
  return 101;
}

// Keeps a session listed in the hooks for as long as its request is served, early returns
// included. The destructor waits without holding hooks.mu, so others can use the hooks while the
// connection winds down.
struct Registered {
  StreamHooks& hooks;
  std::shared_ptr<http::spdy::Session> s;
  Registered(StreamHooks& h, std::shared_ptr<http::spdy::Session> session) : hooks(h), s(std::move(session)) {
    std::lock_guard lk(hooks.mu);
    hooks.sessions.insert(s);
  }
  ~Registered() {
    s->close();
    // The connection must be gone before the handler returns.
    s->wait(CallContext::background());
    std::lock_guard lk(hooks.mu);
    hooks.sessions.erase(s);
  }
};

std::string headerOf(const http::spdy::Stream& s, std::string_view name) {
  auto v = http::headerValue(s.headers(), name);
  return v.value_or("");
}

int execSpdy(const http::ServerRequest& r, http::ResponseWriter& w, const std::string& ns, const std::string& pod,
             StreamHooks& hooks) {
  // The header may be repeated, so the values of all matching ones are joined before the search
  // for the one version spoken here.
  std::string offered;
  for (const auto& [k, v] : r.headers)
    if (http::headerValue({{k, v}}, "X-Stream-Protocol-Version")) offered += v + ",";
  if (offered.find("v4.channel.k8s.io") == std::string::npos) {
    w.setStatus(400);
    w.write("no supported stream protocol");
    return 400;
  }
  auto up = w.acceptUpgrade("SPDY/3.1", {{"X-Stream-Protocol-Version", "v4.channel.k8s.io"}});
  if (!up) return 400;
  auto session = http::spdy::Session::start(std::move(up), http::spdy::Session::Role::Server);
  Registered reg(hooks, session);
  IO io;
  fill(io, r, ns, pod);
  io.transport = "spdy";
  bool wantIn = q(r, "stdin") == "true", wantOut = q(r, "stdout") == "true";
  // A terminal has a single output, so with tty no separate stderr stream is expected.
  bool wantErr = q(r, "stderr") == "true" && !io.tty;
  std::shared_ptr<http::spdy::Stream> err, in, out, errOut, resize;
  // The error stream is always expected, the others as asked. stdin, stdout and stderr without tty
  // give 1+1+1+1+0 = 4; the same with tty give 1+1+1+0+1 = 4.
  int expected = 1 + wantIn + wantOut + wantErr + io.tty;
  auto bg = CallContext::background().withTimeout(std::chrono::seconds(30));
  for (int got = 0; got < expected;) {
    auto s = session->accept(bg);
    // The upgrade has already been answered with 101, so giving up here reports 101 as well; reg
    // closes the session.
    if (!s) return 101;
    std::string type = headerOf(*s, "streamtype");
    if (!s->reply()) return 101;
    got++;
    if (type == "error") err = s;
    else if (type == "stdin") in = s;
    else if (type == "stdout") out = s;
    else if (type == "stderr") errOut = s;
    else if (type == "resize") resize = s;
  }
  std::mutex wmu;
  io.out = [&](int ch, std::string_view b) {
    // A write to a stream the client did not open returns false instead of failing the exec.
    auto& s = ch == 1 ? out : errOut;
    if (!s) return false;
    return s->write(b).ok();
  };
  std::thread stdinReader, sizeReader;
  if (in) {
    stdinReader = std::thread([&] {
      std::vector<char> buf(64 * 1024);
      for (;;) {
        auto n = in->read(buf.data(), buf.size());
        if (!n || *n == 0) break;
        if (!io.in.send(std::string(buf.data(), *n))) break;
      }
      io.in.close();
    });
  } else {
    // Without a stdin stream the handler sees the end of input at once instead of waiting for data
    // that can't come.
    io.in.close();
  }
  if (resize) {
    sizeReader = std::thread([&] {
      std::string pending;
      char buf[1024];
      for (;;) {
        auto n = resize->read(buf, sizeof buf);
        if (!n || *n == 0) break;
        pending.append(buf, *n);
        parseSizes(pending, io);
      }
      io.sizes.close();
    });
  } else {
    io.sizes.close();
  }
  auto h = handlerOf(hooks);
  int code = h ? h(io) : 0;
  io.onSize(nullptr);
  if (err) {
    (void)err->write(statusText(code, io.command));
    (void)err->closeWrite();
  }
  if (out) (void)out->closeWrite();
  if (errOut) (void)errOut->closeWrite();
  // The client closes its side once it read the status; then the session goes.
  session->wait(CallContext::background().withTimeout(std::chrono::seconds(5)));
  // Closing the session and both channels comes before the joins, so that a reader still waiting
  // on its stream or channel can leave its loop.
  session->close();
  io.in.close();
  io.sizes.close();
  if (stdinReader.joinable()) stdinReader.join();
  if (sizeReader.joinable()) sizeReader.join();
  return 101;
}

// The caller owns the returned socket; -1 means nothing could be connected, with no socket left
// open.
int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// As a kubelet does: both streams are closed when the pair ends.
void forwardPair(std::shared_ptr<http::spdy::Stream> err, std::shared_ptr<http::spdy::Stream> data, int target) {
  // One thread copies client to target while the calling thread copies target to client. A failure
  // in this direction shuts the socket down both ways, which also ends the recv() loop below.
  std::thread up([data, target] {
    std::vector<char> buf(128 * 1024);
    for (;;) {
      auto n = data->read(buf.data(), buf.size());
      if (!n) {
        ::shutdown(target, SHUT_RDWR);
        return;
      }
      if (*n == 0) break;
      const char* p = buf.data();
      size_t left = *n;
      while (left) {
        // send() may take only part of the buffer, hence the inner loop. MSG_NOSIGNAL turns a
        // closed target into an error return; otherwise SIGPIPE would by default end the process.
        ssize_t k = ::send(target, p, left, MSG_NOSIGNAL);
        if (k <= 0) {
          data->reset();
          ::shutdown(target, SHUT_RDWR);
          return;
        }
        p += k;
        left -= static_cast<size_t>(k);
      }
    }
    ::shutdown(target, SHUT_WR);
  });
  std::vector<char> buf(128 * 1024);
  for (;;) {
    ssize_t n = ::recv(target, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (!data->write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
  }
  (void)data->closeWrite();
  // The join comes before the close: the thread still uses the descriptor, whose number could be
  // given to another socket once closed.
  up.join();
  ::close(target);
  if (err) (void)err->closeWrite();
}

}  // namespace

int serveExec(const http::ServerRequest& r, http::ResponseWriter& w, const std::string& ns, const std::string& pod,
              StreamHooks& hooks) {
  bool refuseWs;
  {
    std::lock_guard lk(hooks.mu);
    refuseWs = hooks.refuseWs;
  }
  auto upgrade = r.header("Upgrade").value_or("");
  // Lower case for the comparison, so "SPDY/3.1" becomes "spdy/3.1" and passes the "spdy/3" prefix
  // test below.
  for (auto& c : upgrade) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (upgrade == "websocket") {
    if (refuseWs) {
      w.setStatus(400);
      w.setHeader("Content-Type", "text/plain");
      w.write("websocket upgrades are turned off");
      return 400;
    }
    return execWebSocket(r, w, ns, pod, hooks);
  }
  if (upgrade.rfind("spdy/3", 0) == 0) return execSpdy(r, w, ns, pod, hooks);
  w.setStatus(400);
  w.setHeader("Content-Type", "text/plain");
  w.write("exec needs a WebSocket or SPDY upgrade");
  return 400;
}

int servePortForward(const http::ServerRequest& r, http::ResponseWriter& w, const std::string& ns,
                     const std::string& pod, StreamHooks& hooks) {
  auto upgrade = r.header("Upgrade").value_or("");
  for (auto& c : upgrade) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (upgrade.rfind("spdy/3", 0) != 0) {
    w.setStatus(400);
    w.setHeader("Content-Type", "text/plain");
    w.write("port-forward needs a SPDY upgrade");
    return 400;
  }
  auto up = w.acceptUpgrade("SPDY/3.1", {{"X-Stream-Protocol-Version", "portforward.k8s.io"}});
  if (!up) return 400;
  auto session = http::spdy::Session::start(std::move(up), http::spdy::Session::Role::Server);
  Registered reg(hooks, session);
  std::map<std::string, std::shared_ptr<http::spdy::Stream>> errors;
  std::vector<std::thread> pairs;
  auto bg = CallContext::background();
  // Runs until the session ends. Clients open a pair's error stream before its data stream; it
  // waits in errors under the request id until the data stream claims it.
  while (auto s = session->accept(bg)) {
    if (!s->reply()) break;
    std::string type = headerOf(*s, "streamtype"), id = headerOf(*s, "requestid"), port = headerOf(*s, "port");
    if (type == "error") {
      errors[id] = s;
      continue;
    }
    if (type != "data") {
      s->reset();
      continue;
    }
    // Null when no error stream came with this id. The [] then adds an empty entry, which the
    // erase removes again.
    auto err = errors[id];
    errors.erase(id);
    uint16_t target = 0;
    {
      std::lock_guard lk(hooks.mu);
      // For pod "web" in "default" and port "8080" the key is "default/web/8080". A target of 0
      // stands for no entry and is treated like a refused connection.
      auto it = hooks.targets.find(ns + "/" + pod + "/" + port);
      if (it != hooks.targets.end()) target = it->second;
    }
    int fd = target ? connectLoopback(target) : -1;
    if (fd < 0) {
      // A kubelet's words for a port nothing listens on; it writes them on the error
      // stream and then closes both streams of the pair.
      if (err) {
        (void)err->write("error forwarding port " + port + " to pod " + pod + ", uid : failed to connect to localhost:" +
                         port + " inside namespace \"" + pod + "\", IPv4: dial tcp4 127.0.0.1:" + port +
                         ": connect: connection refused");
        (void)err->closeWrite();
      }
      (void)s->closeWrite();
      continue;
    }
    pairs.emplace_back(forwardPair, err, s, fd);
  }
  // Closed before the joins: a failed stream read makes forwardPair() shut its socket down, which
  // ends its recv() and lets the thread finish.
  session->close();
  for (auto& t : pairs) t.join();
  return 101;
}

}  // namespace tw::fakeapi::detail
