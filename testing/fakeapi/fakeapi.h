// The fake API server: the in-memory cluster over HTTPS on 127.0.0.1, spoken to by
// kubectl and by our own client in tests and benchmarks.
//
// It makes its own test CA at start and serves with a certificate for 127.0.0.1 and
// localhost. Requests must authenticate with a client certificate of that CA, a known
// bearer token or a known user and password (401 otherwise). Discovery (legacy and
// aggregated), tables for kubectl's printing, watches, logs, evictions and access
// reviews are served as a Kubernetes 1.32 server serves them, list items without kind
// and apiVersion.
//
//   TW_ASSIGN(auto api, FakeApiServer::start({}));
//   api->cluster().create(...);
//   TW_TRY(api->writeKubeconfig(dir + "/config"));          // admin by client cert
//   run kubectl with KUBECONFIG=dir/config ...
//   api->failNext(2, 503);  api->forbid("pods");  api->goneOnNextWatch();
//   for (auto& r : api->requests()) r.credentials.user ...
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/kube/memory.h"
#include "testing/fakeapi/certs.h"

namespace tw::fakeapi {

// What a request carried to prove who it is.
struct Credentials {
  std::string method;  // "x509", "bearer", "basic" or "" (none)
  std::string user;    // the authenticated user ("" when not authenticated)
  std::vector<std::string> groups;
  std::string token;                   // bearer
  std::string username, password;      // basic
  std::string certCommonName;          // x509
  std::vector<std::string> certOrganizations;
  std::string impersonateUser;         // Impersonate-User
  std::vector<std::string> impersonateGroups;
  std::string impersonateUid;
};

struct LoggedRequest {
  std::string method;
  std::string path;
  std::string target;  // path with the query as sent
  std::string userAgent;
  std::string accept;
  std::string contentType;
  std::string body;  // request bodies up to 64 KiB
  Credentials credentials;
  int status = 0;
};

struct KubeconfigOptions {
  enum class Auth { ClientCert, Token, Basic, None } auth = Auth::ClientCert;
  std::string user = "admin";           // the user of the certificate or token
  std::vector<std::string> groups = {"system:masters"};
  std::string token;                    // Token: registered with the server when set
  std::string password;                 // Basic
  std::string context = "fake";
  std::string ns;                       // the context's namespace
  bool embedCA = true;                  // certificate-authority-data; else insecure
};

// What a command run by exec sees. The handler runs on the request's thread; read,
// write and nextSize may be called from any thread.
class ExecIO {
 public:
  std::string ns, pod, container;
  std::vector<std::string> command;
  bool tty = false;
  std::string transport;  // "websocket" or "spdy"
  virtual ~ExecIO() = default;
  // The next bytes of standard input; nullopt once it ended (or the client went away).
  virtual std::optional<std::string> read() = 0;
  virtual bool write(std::string_view bytes) = 0;     // standard output (the terminal)
  virtual bool writeErr(std::string_view bytes) = 0;  // standard error (no terminal)
  // The next terminal size (columns, rows) the client sent; nullopt once it ended.
  virtual std::optional<std::pair<uint16_t, uint16_t>> nextSize() = 0;
  // Or: fn is called (from the connection's reader) with each size as it arrives,
  // those already waiting first; it is not called after the handler returned.
  virtual void onSize(std::function<void(uint16_t cols, uint16_t rows)> fn) = 0;
};
// Runs one exec request's command; returns its exit code.
using ExecHandler = std::function<int(ExecIO&)>;

class FakeApiServer {
 public:
  enum class ServerCert { Good, Expired, WrongHost, NoIPSAN };
  struct Options {
    uint16_t port = 0;  // 0: a free port
    std::shared_ptr<kube::MemoryCluster> cluster;  // a new one when unset
    kube::MemoryCluster::Options clusterOptions{};
    ServerCert serverCert = ServerCert::Good;
    // A new cluster refuses objects in namespaces that do not exist, as a server does.
    bool requireNamespaces = true;
  };

  static Result<std::unique_ptr<FakeApiServer>> start(Options opts);
  static Result<std::unique_ptr<FakeApiServer>> start() { return start(Options{}); }
  ~FakeApiServer();
  FakeApiServer(const FakeApiServer&) = delete;
  FakeApiServer& operator=(const FakeApiServer&) = delete;

  kube::MemoryCluster& cluster();
  std::shared_ptr<kube::MemoryCluster> clusterPtr();
  std::string url() const;  // "https://127.0.0.1:PORT"
  uint16_t port() const;
  const TestCert& ca() const;  // signs the server's and the clients' certificates

  // Authentication.
  Result<TestCert> issueClientCert(const std::string& user, const std::vector<std::string>& groups = {},
                                   bool expired = false);
  void addToken(const std::string& token, const std::string& user,
                const std::vector<std::string>& groups = {});
  void addBasicUser(const std::string& user, const std::string& password,
                    const std::vector<std::string>& groups = {});

  // A kubeconfig for this server (YAML), and the same written to a file (0600).
  Result<std::string> kubeconfig(const KubeconfigOptions& opts = {});
  Status writeKubeconfig(const std::string& path, const KubeconfigOptions& opts = {});

  // The request log (oldest first; the last 20,000 requests).
  std::vector<LoggedRequest> requests() const;
  void clearRequests();

  // Fault switches.
  Status refuseConnections(bool refuse);  // closes the port / opens it again
  void forbid(const std::string& resource, bool on = true);  // "pods" or "deployments.apps"
  void goneOnNextWatch();                 // the next watch gets 410 Expired
  // The next watch is answered only after `delay`, with `status` and its Status body:
  // a refusal that comes after a client counts the watch as open.
  void failNextWatch(int status, std::chrono::milliseconds delay);
  // The next watch sends this line (a raw event, such as one of an unknown type) first.
  void lineOnNextWatch(std::string line);
  void closeStreams();                    // ends every open watch and log stream now
  void delayNext(int n, std::chrono::milliseconds delay);
  void failNext(int n, int status = 500);
  void refuseEvictions(bool on = true);   // 429 TooManyRequests on eviction
  int openStreams() const;
  int bookmarksSent() const;  // bookmark events written to watch streams so far

  // Exec and port-forward. Without a handler every command exits 0 at once.
  void setExecHandler(ExecHandler h);
  void refuseWebSocketExec(bool on = true);  // WebSocket upgrades of exec get 400
  // Port forwards to the pod's podPort reach 127.0.0.1:target; other ports fail.
  void setPortForwardTarget(const std::string& ns, const std::string& pod, uint16_t podPort, uint16_t target);
  // Ends every exec and port-forward connection now, as a lost API server would.
  void dropUpgraded();

 private:
  struct Impl;
  explicit FakeApiServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Realistic pods for benchmarks: each about 4.3 KB of JSON with managedFields, owner
// references, probes, volumes and a full status. Texts without kind and apiVersion,
// as list items, with resource versions from firstResourceVersion on.
// The pods run on nodes "node-0"… (`nodes` of them).
std::vector<std::string> generatePods(size_t n, size_t namespaces, uint64_t firstResourceVersion = 1000, size_t nodes = 250);
// Creates namespaces "bench-0"… and loads n generated pods into them.
Status loadPods(kube::MemoryCluster& cluster, size_t n, size_t namespaces = 10, size_t nodes = 250);

}  // namespace tw::fakeapi
