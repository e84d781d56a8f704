#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "platform/base/encoding.h"
#include "platform/http/spdy.h"
#include "platform/kube/exec.h"

namespace tw::kube {

namespace {

constexpr char kProtocol[] = "portforward.k8s.io";

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool writeAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// What the server wrote on an error stream: the first such text ends the forward, as
// with kubectl, since the pod's side of it is not there.
struct Failure {
  std::mutex mu;
  std::string text;
  void set(std::string t) {
    std::lock_guard lk(mu);
    if (text.empty()) text = std::move(t);
  }
  std::string get() {
    std::lock_guard lk(mu);
    return text;
  }
};

constexpr size_t kMaxErrorText = 64 * 1024;

// Carries one local connection through a pair of streams.
void carry(std::shared_ptr<http::spdy::Session> session, int sock, uint16_t localPort, uint16_t remotePort,
           int requestId, std::shared_ptr<Failure> failure) {
  Fd own(sock);
  std::string port = std::to_string(remotePort), id = std::to_string(requestId);
  auto errStream = session->open({{"streamtype", "error"}, {"port", port}, {"requestid", id}});
  if (!errStream) return;
  (void)(*errStream)->closeWrite();
  auto data = session->open({{"streamtype", "data"}, {"port", port}, {"requestid", id}});
  if (!data) return;
  auto bg = CallContext::background();
  if (!(*errStream)->waitReply(bg) || !(*data)->waitReply(bg)) return;
  auto ds = *data;
  auto es = *errStream;
  // The server writes to the error stream when it cannot reach the pod's port, and
  // closes it when the pair ends. Its text is read whole: it may come in pieces.
  std::string message;
  std::thread errWatch([es, sock, &message] {
    char buf[1024];
    for (;;) {
      auto n = es->read(buf, sizeof buf);
      if (!n || *n == 0) return;
      if (message.empty()) ::shutdown(sock, SHUT_RDWR);
      message.append(buf, std::min(*n, kMaxErrorText - std::min(kMaxErrorText, message.size())));
    }
  });
  std::thread up([ds, sock] {
    std::vector<char> buf(128 * 1024);
    for (;;) {
      ssize_t n = ::recv(sock, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!ds->write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    }
    (void)ds->closeWrite();
  });
  std::vector<char> buf(128 * 1024);
  for (;;) {
    auto n = ds->read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (!writeAll(sock, buf.data(), *n)) {
      ds->reset();
      break;
    }
  }
  ::shutdown(sock, SHUT_WR);
  up.join();
  ::shutdown(sock, SHUT_RDWR);
  // The session reads frames in order: an error written before the data stream ended is
  // here by now, and a reset lets the reader take it before it stops.
  es->reset();
  errWatch.join();
  ds->reset();
  if (!message.empty())
    failure->set("an error occurred forwarding " + std::to_string(localPort) + " -> " + port + ": " +
                 std::string(cutUTF8(message, kMaxErrorText)));
}

}  // namespace

Status portForward(const CallContext& stop, RestClient& client, std::string_view ns, std::string_view pod,
                   uint16_t localPort, uint16_t remotePort, const std::function<void(uint16_t)>& ready) {
  TW_ASSIGN(auto up, client.upgradeRequest(stop, "POST", ns, pod, "portforward", {}));
  up.request.headers.emplace_back("X-Stream-Protocol-Version", kProtocol);
  http::Response refused;
  auto conn = up.client->upgrade(stop, up.request, "SPDY/3.1", &refused);
  if (!conn) {
    if (stop.cancelled()) return Ok();
    if (refused.status >= 400 && !refused.body.empty()) return statusErrorFromBody(refused.status, refused.body);
    return conn.error();
  }
  auto session = http::spdy::Session::start(std::move(*conn), http::spdy::Session::Role::Client);
  struct Closer {
    std::shared_ptr<http::spdy::Session> s;
    ~Closer() { s->close(); }
  } closer{session};

  // Only the loopback address: a forward is for this machine's programs alone.
  Fd lis(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (lis.fd < 0) return Err(std::string("listen tcp4: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(lis.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(localPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string where = "127.0.0.1:" + std::to_string(localPort);
  if (::bind(lis.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lis.fd, 128) != 0)
    return Err("unable to listen on port " + std::to_string(localPort) + ": listen tcp4 " + where + ": bind: " +
               std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(lis.fd, reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t bound = ntohs(addr.sin_port);
  if (ready) ready(bound);

  std::list<std::thread> carriers;
  int requestId = 0;
  auto failure = std::make_shared<Failure>();
  Status end = Ok();
  while (!stop.cancelled()) {
    if (std::string f = failure->get(); !f.empty()) {
      end = Err(std::move(f));
      break;
    }
    if (session->ended()) {
      end = Err(std::string("lost connection to pod"));
      break;
    }
    pollfd p{lis.fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;
    int s = ::accept4(lis.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) continue;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    carriers.emplace_back([session, s, bound, remotePort, failure, id = requestId++] {
      carry(session, s, bound, remotePort, id, failure);
    });
  }
  session->close();
  for (auto& t : carriers) t.join();
  return end;
}

}  // namespace tw::kube
