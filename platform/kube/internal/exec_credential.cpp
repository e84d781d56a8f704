/*
 * Obtains a client credential by running the configured plugin program and keeps it for later
 * requests. get() answers from the cache until the credential expires; otherwise it prepares the
 * environment, finds and runs the program, and lets parseExecCredential() check the output before
 * anything is cached. One mutex is held through all of this, the run included, so callers that
 * arrive meanwhile wait and then find the new credential. A failed run is not cached, so the next
 * get() tries again.
 */
#include "platform/kube/internal/exec_credential.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/base/files.h"
#include "platform/base/json.h"
#include "platform/base/process.h"

namespace tw::kube::internal {

namespace {

// A missing key and a value of another type both give "", so callers treat a wrong type as an
// absent field.
std::string jstr(const Json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// A private temporary file for the plugin's standard error, removed with this.
struct TempFile {
  std::string path;
  TempFile() {
    char tmpl[] = "/tmp/tarnwick-exec-XXXXXX";
    int fd = mkstemp(tmpl);
    // If no file can be made, path stays empty and get() runs the plugin without the redirection.
    if (fd >= 0) {
      close(fd);
      path = tmpl;
    }
  }
  ~TempFile() {
    if (!path.empty()) unlink(path.c_str());
  }
};

}  // namespace

Result<ExecCredential> parseExecCredential(std::string_view output, std::string_view apiVersion) {
  auto j = parseJson(output);
  if (!j || !j->is_object()) return Err("exec plugin: the plugin's output is not an ExecCredential");
  std::string got = jstr(*j, "apiVersion");
  if (got != apiVersion)
    return Err("exec plugin is configured to use API version " + std::string(apiVersion) +
               ", plugin returned version " + got);
  if (jstr(*j, "kind") != "ExecCredential")
    return Err("exec plugin: the plugin's output is not an ExecCredential");
  auto st = j->find("status");
  if (st == j->end() || !st->is_object()) return Err("exec plugin didn't return a status field");
  ExecCredential c;
  c.token = jstr(*st, "token");
  c.certPem = jstr(*st, "clientCertificateData");
  c.keyPem = jstr(*st, "clientKeyData");
  // Past this check certPem and keyPem are both set or both empty, so the next test needs to look
  // only at certPem.
  if (c.certPem.empty() != c.keyPem.empty())
    return Err("exec plugin returned only one of clientCertificateData and clientKeyData");
  if (c.token.empty() && c.certPem.empty())
    return Err("exec plugin didn't return a token or cert/key pair");
  std::string exp = jstr(*st, "expirationTimestamp");
  if (!exp.empty()) {
    auto t = parseRFC3339(exp);
    if (!t) return wrap("exec plugin: invalid expirationTimestamp", t.error());
    c.expiry = *t;
  }
  return c;
}

Result<ExecCredential> ExecCredentials::get(const CallContext& ctx) {
  std::lock_guard lk(mu_);
  if (!cfg_) return Err("no exec plugin is configured");
  if (cached_) {
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    // A credential without an expiry is served until invalidate() drops it.
    if (!cached_->expiry || *cached_->expiry > now) return *cached_;
  }
  const ExecConfig& e = *cfg_;
  Env env = currentEnv();
  // Applied before lookPath(), so a PATH set in the configuration decides where the command is
  // found.
  for (const auto& [k, v] : e.env)
    if (!k.empty()) env = envWith(env, k, v);
  Json info = {{"apiVersion", e.apiVersion},
               {"kind", "ExecCredential"},
               {"spec", {{"interactive", false}}}};
  if (e.provideClusterInfo) info["spec"]["cluster"] = e.cluster;
  // Set after the configured variables, so that none of them replaces it.
  env = envWith(env, "KUBERNETES_EXEC_INFO", dump(info));
  auto program = lookPath(e.command, env);
  if (!program) {
    Error err = wrap("getting credentials", program.error());
    if (!e.installHint.empty()) err = Error(err.text() + "\n\n" + e.installHint);
    return err;
  }
  TempFile errFile;
  ProcessSpec spec;
  if (!errFile.path.empty()) {
    // Standard error goes to its own file so it cannot spoil the JSON on standard output;
    // the program and its arguments are passed as they are, never through a script.
    spec.program = "/bin/sh";
    // The shell takes "sh" as $0 and the file as $1. After the shift, "$@" is the program and the
    // arguments appended below, each kept whole by the quotes, and exec puts the program in the
    // shell's place.
    spec.args = {"-c", "f=$1; shift; exec \"$@\" 2>\"$f\"", "sh", errFile.path, *program};
  } else {
    spec.program = *program;
  }
  for (const auto& a : e.args) spec.args.push_back(a);
  spec.env = env;
  spec.maxOutput = 4 << 20;
  auto r = runProcess(ctx.withTimeout(std::chrono::minutes(1)), spec);
  // Counts runs that failed too, but not a command that lookPath() did not find.
  ++runs_;
  if (!r) return wrap("getting credentials: exec", r.error());
  if (r->exitCode != 0)
    return Err("getting credentials: exec: executable " + e.command + " failed with exit code " +
               std::to_string(r->exitCode));
  TW_ASSIGN(auto cred, parseExecCredential(r->output, e.apiVersion));
  cached_ = cred;
  return cred;
}

void ExecCredentials::invalidate() {
  std::lock_guard lk(mu_);
  cached_.reset();
}

int ExecCredentials::runs() const {
  std::lock_guard lk(mu_);
  return runs_;
}

}  // namespace tw::kube::internal
