// Client configuration: what a REST client needs to reach one API server, built
// non-interactively from a merged kubeconfig and a context name.
//
//   TW_ASSIGN(auto cfg, kube::configFromKubeconfig(kubeconfig, "prod"));
//   cfg.userAgent = "tarnwick/" + kube::defaultUserAgent();
//   TW_ASSIGN(auto client, kube::RestClient::create(cfg));
//
// Files named by the kubeconfig (certificate authority, client certificate and key)
// are read here, so a missing file fails now; a token file is read at request time
// and again about once a minute. Exec credential plugins run at request time only.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/kube/kubeconfig.h"

namespace tw::kube {

struct Impersonation {
  std::string user;
  std::string uid;
  std::vector<std::string> groups;
  std::map<std::string, std::vector<std::string>> extra;
  bool empty() const { return user.empty() && uid.empty() && groups.empty() && extra.empty(); }
};

// An exec credential plugin (client.authentication.k8s.io v1 or v1beta1).
struct ExecConfig {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string apiVersion;
  std::string installHint;
  bool provideClusterInfo = false;
  // spec.cluster of KUBERNETES_EXEC_INFO (server, certificate-authority-data, …).
  Json cluster = Json::object();
};

struct RestConfig {
  std::string host;  // "https://host:port/base": the server address as configured
  // TLS
  std::string caPem;  // replaces the system roots when set
  bool insecure = false;
  std::string serverName;
  std::string certPem;
  std::string keyPem;
  // Credentials
  std::string bearerToken;
  std::string tokenFile;  // read at request time (wins over bearerToken when readable)
  std::string username;
  std::string password;
  Impersonation impersonate;
  std::optional<ExecConfig> exec;
  // Transport
  std::string proxyUrl;  // "" = HTTPS_PROXY / NO_PROXY from the environment
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  double qps = 50;
  int burst = 100;
  std::string userAgent;
  // From the context (not used for requests).
  std::string namespace_;
  std::string contextName;
};

// Builds the configuration for a context ("" = the current context). Errors name the
// missing piece: `context "x" does not exist`, `cluster "y" has no server`, …
Result<RestConfig> configFromKubeconfig(const Kubeconfig& cfg, std::string_view context);

// "tarnwick/" is prefixed by the caller: this is the client's own part,
// "kube/0.1.0 (linux/amd64)".
std::string defaultUserAgent();

}  // namespace tw::kube
