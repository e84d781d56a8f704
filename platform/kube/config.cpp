/*
 * Turns one context of a kubeconfig into a RestConfig by following names: the context names a
 * cluster and a user, whose entries supply the address, TLS settings and credentials. The cluster
 * half is filled in first because the exec section copies host, CA and proxy from the partly built
 * result. PEM and token files are read along the way, while an exec plugin is only described, not
 * run. The first problem found ends the work with an error, so a caller gets a whole configuration
 * or none.
 */
#include "platform/kube/config.h"

#include "platform/base/encoding.h"
#include "platform/base/files.h"

namespace tw::kube {

namespace {

// 1 << 20 is 1,048,576 bytes (1 MiB), the limit handed to the reads of PEM files and of the token
// file.
constexpr size_t kMaxCredentialFile = 1 << 20;

// A missing key and a value of another type both give "", so callers cannot tell either from an
// empty string.
std::string str(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Only a JSON boolean true counts: a missing key or the string "true" gives false.
bool flag(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// PEM material from "<field>-data" (base64) or the file "<field>".
Result<std::string> material(const Json& obj, const std::string& field, const std::string& what) {
  // Inline data wins: when it is non-empty the file field is not consulted, not even if the data
  // fails to decode.
  std::string data = str(obj, (field + "-data").c_str());
  if (!data.empty()) {
    auto dec = base64Decode(data);
    if (!dec) return wrap("invalid " + what + " data", dec.error());
    return std::move(*dec);
  }
  std::string path = str(obj, field.c_str());
  // Neither form being set is a success with empty text, which callers read as "not configured";
  // an error is kept for material that is named but unusable.
  if (path.empty()) return std::string();
  auto text = readFileLimited(path, kMaxCredentialFile);
  if (!text) return wrap("could not read " + what + " " + quote(path), text.error());
  return std::move(*text);
}

std::string trimSpace(std::string s) {
  auto sp = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!s.empty() && sp(s.back())) s.pop_back();
  // The first loop has already emptied an all-blank string, so i stays within the size and substr
  // cannot throw.
  size_t i = 0;
  while (i < s.size() && sp(s[i])) ++i;
  return s.substr(i);
}

}  // namespace

std::string defaultUserAgent() { return "kube/0.1.0 (linux/amd64)"; }

Result<RestConfig> configFromKubeconfig(const Kubeconfig& kc, std::string_view contextName) {
  std::string name(contextName.empty() ? kc.currentContext : contextName);
  if (name.empty()) return Err("invalid configuration: no context chosen and no current-context set");
  const Json* ctx = kc.context(name);
  if (!ctx) return Err("context " + quote(name) + " does not exist");
  // Timeouts, qps and burst keep the defaults of RestConfig, and userAgent stays empty for the
  // caller to set.
  RestConfig cfg;
  cfg.contextName = name;
  cfg.namespace_ = str(*ctx, "namespace");
  std::string clusterName = str(*ctx, "cluster");
  // A context without a cluster name skips the lookup and ends in the same error as an unknown
  // cluster, quoted as "".
  const Json* cluster = clusterName.empty() ? nullptr : kc.cluster(clusterName);
  if (!cluster)
    return Err("invalid configuration: cluster " + quote(clusterName) + " of context " +
               quote(name) + " does not exist");
  cfg.host = str(*cluster, "server");
  if (cfg.host.empty())
    return Err("invalid configuration: cluster " + quote(clusterName) + " has no server");
  cfg.insecure = flag(*cluster, "insecure-skip-tls-verify");
  cfg.serverName = str(*cluster, "tls-server-name");
  cfg.proxyUrl = str(*cluster, "proxy-url");
  TW_ASSIGN(cfg.caPem, material(*cluster, "certificate-authority", "certificate authority"));
  // The two settings contradict each other: one names roots to verify against, the other turns
  // verification off. Testing the loaded PEM catches both the inline and the file form.
  if (cfg.insecure && !cfg.caPem.empty())
    return Err("invalid configuration: specifying a root certificates file with the insecure flag is not allowed");

  std::string userName = str(*ctx, "user");
  // An empty object stands in for a missing user, so the lookups below need no null checks and
  // simply find nothing.
  static const Json kNoUser = Json::object();
  const Json* user = userName.empty() ? &kNoUser : kc.user(userName);
  if (!user) user = &kNoUser;  // kubectl treats a missing user as no credentials

  TW_ASSIGN(cfg.certPem, material(*user, "client-certificate", "client certificate"));
  TW_ASSIGN(cfg.keyPem, material(*user, "client-key", "client key"));
  // A client certificate is useless without its key, so both or neither must be set. The
  // comparison differs when exactly one is empty, and the empty one picks the message.
  if (cfg.certPem.empty() != cfg.keyPem.empty())
    return Err(cfg.certPem.empty()
                   ? "invalid configuration: client-key-data or client-key is set without client-certificate-data or client-certificate"
                   : "invalid configuration: client-certificate-data or client-certificate is set without client-key-data or client-key");
  cfg.bearerToken = str(*user, "token");
  cfg.tokenFile = str(*user, "tokenFile");
  // An inline token skips this read. Otherwise the contents are trimmed, since a trailing newline
  // is not part of the token: "  abc\n" becomes "abc".
  if (!cfg.tokenFile.empty() && cfg.bearerToken.empty()) {
    auto t = readFileLimited(cfg.tokenFile, kMaxCredentialFile);
    if (!t) return wrap("could not read token file " + quote(cfg.tokenFile), t.error());
    cfg.bearerToken = trimSpace(*t);
  }
  cfg.username = str(*user, "username");
  cfg.password = str(*user, "password");
  cfg.impersonate.user = str(*user, "as");
  cfg.impersonate.uid = str(*user, "as-uid");
  if (auto g = user->find("as-groups"); g != user->end() && g->is_array())
    for (const auto& v : *g)
      if (v.is_string()) cfg.impersonate.groups.push_back(v.get<std::string>());
  if (auto x = user->find("as-user-extra"); x != user->end() && x->is_object())
    for (auto it = x->begin(); it != x->end(); ++it) {
      // Indexing creates the entry even if its value is not an array, so a key with no usable
      // values still counts as extra in the check below.
      auto& vals = cfg.impersonate.extra[it.key()];
      if (it->is_array())
        for (const auto& v : *it)
          if (v.is_string()) vals.push_back(v.get<std::string>());
    }
  // Groups, uid and extra only qualify an impersonated user, so any of them without "as" is
  // refused.
  if (!cfg.impersonate.user.empty() || !cfg.impersonate.groups.empty() ||
      !cfg.impersonate.uid.empty() || !cfg.impersonate.extra.empty()) {
    if (cfg.impersonate.user.empty())
      return Err("invalid configuration: impersonating groups, uid or extra requires a user name (as)");
  }
  if (auto ap = user->find("auth-provider"); ap != user->end() && ap->is_object()) {
    std::string n = str(*ap, "name");
    return Err("the " + quote(n) + " auth provider is not supported: use an exec credential plugin");
  }
  if (auto ex = user->find("exec"); ex != user->end() && ex->is_object()) {
    ExecConfig e;
    e.command = str(*ex, "command");
    if (e.command.empty()) return Err("invalid configuration: exec plugin has no command");
    e.apiVersion = str(*ex, "apiVersion");
    if (e.apiVersion != "client.authentication.k8s.io/v1" &&
        e.apiVersion != "client.authentication.k8s.io/v1beta1")
      return Err("exec plugin: invalid apiVersion " + quote(e.apiVersion));
    // Only "Always" is refused; a plugin with another mode, or none, is accepted.
    if (str(*ex, "interactiveMode") == "Always")
      return Err("exec plugin cannot support interactive mode: standard input is not a terminal");
    if (auto a = ex->find("args"); a != ex->end() && a->is_array())
      for (const auto& v : *a)
        if (v.is_string()) e.args.push_back(v.get<std::string>());
    if (auto en = ex->find("env"); en != ex->end() && en->is_array())
      for (const auto& v : *en)
        if (v.is_object()) e.env.emplace_back(str(v, "name"), str(v, "value"));
    e.installHint = str(*ex, "installHint");
    e.provideClusterInfo = flag(*ex, "provideClusterInfo");
    if (e.provideClusterInfo) {
      // Built from the resolved fields rather than the raw cluster entry, so a CA that came from a
      // file reaches the plugin as inline base64 data.
      Json c = {{"server", cfg.host}};
      if (!cfg.serverName.empty()) c["tls-server-name"] = cfg.serverName;
      if (cfg.insecure) c["insecure-skip-tls-verify"] = true;
      if (!cfg.caPem.empty()) c["certificate-authority-data"] = base64Encode(cfg.caPem);
      if (!cfg.proxyUrl.empty()) c["proxy-url"] = cfg.proxyUrl;
      if (auto exts = cluster->find("extensions"); exts != cluster->end()) {
        // Either the file's list form or a map.
        if (exts->is_array()) {
          // If several list entries carry this name, the last one with an extension wins.
          for (const auto& x : *exts)
            if (x.is_object() && str(x, "name") == "client.authentication.k8s.io/exec" &&
                x.contains("extension"))
              c["config"] = x["extension"];
        } else if (exts->is_object() && exts->contains("client.authentication.k8s.io/exec")) {
          c["config"] = (*exts)["client.authentication.k8s.io/exec"];
        }
      }
      e.cluster = c;
    }
    cfg.exec = std::move(e);
  }
  return cfg;
}

}  // namespace tw::kube
