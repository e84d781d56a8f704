// The helm runner of stack jobs and the downloads of manifest addresses.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/streams.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "platform/base/process.h"
#include "platform/http/http.h"
#include "safety/helm.h"
#include "stacks/stacks.h"

namespace tw {

namespace {

// Helm output is read in lines of at most 1 MiB (1 << 20 bytes), so a line without an end cannot
// grow memory without bound.
constexpr size_t kMaxHelmLine = 1u << 20;
// 64 << 20 is 64 MiB. The message in fetchManifests spells this number out, so change both
// together.
constexpr size_t kMaxDownload = 64u << 20;
constexpr std::chrono::seconds kDownloadTime{120};

// The separator goes in only once out holds text, so leading empty items leave no trace: {"", "a"}
// gives "a", while {"a", "", "b"} with ":" gives "a::b".
std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Plain http only to this machine, as for a plugin registry.
bool localHost(const http::Url& u) { return u.host == "localhost" || u.host == "127.0.0.1"; }

// Removes the file when the run ends, however it ends.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// Runs helm to its end and picks one error from several sources. A cancel comes first, then a
// failure to run the process, then the last "Error: " line, the last line of output, the signal,
// and the exit status.
Status Stacks::helmRun(const CallContext& ctx, const JobPtr& job, const Conn& c, std::vector<std::string> args) {
  TW_ASSIGN(std::string helm, helmCommand());
  args.push_back("--kube-context");
  args.push_back(c.cluster.context);
  // The whole command line goes to the job's log, so secrets must not be passed as arguments.
  // helmInstall hands the values over in a file for this reason.
  log(job, "$ helm " + joined(args, " "));
  const std::string dir = joinPath(kube_.clusters().dir(), "helm");
  // One entry each: the C library's getenv takes the first of several.
  Env env = envWith(currentEnv(), "KUBECONFIG", joined(c.src.files, ":"));
  env = envWith(std::move(env), "HELM_REPOSITORY_CONFIG", joinPath(dir, "repositories.yaml"));
  env = envWith(std::move(env), "HELM_REPOSITORY_CACHE", joinPath(dir, "cache"));

  std::string lastLine, lastError;
  LineReader lines(kMaxHelmLine);
  auto onLine = [&](std::string&& line) {
    // 7 is the length of "Error: ", so "Error: INSTALLATION FAILED: chart broke" is kept as
    // "INSTALLATION FAILED: chart broke". A later error line replaces an earlier one.
    if (startsWith(line, "Error: ")) lastError = line.substr(7);
    log(job, line);
    // The move comes last, since the log call above still needs the text.
    lastLine = std::move(line);
    return true;
  };
  ProcessSpec spec;
  spec.program = helm;
  spec.args = std::move(args);
  spec.env = std::move(env);
  spec.maxOutput = 0;  // the lines go to the log as they come, nothing is kept
  // A piece may end in the middle of a line; the reader holds the rest until the next piece
  // arrives.
  spec.onOutput = [&](std::string_view piece) { lines.feed(piece, onLine); };
  auto run = runProcess(ctx, spec);
  // Hands over a last line that had no newline. It has to run before the error is chosen, because
  // that line may be the one that explains the failure.
  lines.finish(onLine);
  // Checked before the result of the run, or a helm killed by the cancel would be reported by its
  // signal or by whatever it printed last.
  if (ctx.cancelled()) return ctx.err();
  if (!run) return run.error();
  if (run->exitCode == 0) return Ok();
  if (!lastError.empty()) return Err(lastError);
  if (!lastLine.empty()) return Err(lastLine);
  if (run->signal) return Err("signal: " + std::string(strsignal(run->signal)));
  return Err("exit status " + std::to_string(run->exitCode));
}

Status Stacks::helmInstall(const CallContext& ctx, const JobPtr& job, const Conn& c, const std::string& ns,
                           std::chrono::nanoseconds timeout, const StackComponent& component,
                           const PlannedComponent& planned) {
  if (!component.helm) return Err(component.name + " is not a Helm component");
  const char* tmp = std::getenv("TMPDIR");
  // mkstemps replaces the six X's in place, and its second argument below is the length of
  // ".yaml". Changing the suffix means changing that 5.
  std::string path = joinPath(tmp && *tmp ? tmp : "/tmp", "tarnwick-values-XXXXXX.yaml");
  // mkstemps makes the file 0600: the values hold passwords.
  int fd = ::mkstemps(path.data(), 5);
  if (fd < 0) return Err("could not create the values file: " + std::string(std::strerror(errno)));
  // Declared only after the file exists, and alive until helmRun has returned, since helm opens
  // the values by path.
  RemoveOnExit cleanup{path};
  const std::string& content = planned.content;
  size_t off = 0;
  while (off < content.size()) {
    // write may take fewer bytes than asked for, so the loop goes on from off. An interrupted call
    // is simply repeated.
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is saved first.
      int e = errno;
      ::close(fd);
      return Err("could not write the values file: " + std::string(std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  // A delayed write error can show up only at close, and helm must not start on a file that is not
  // complete.
  if (::close(fd) != 0) return Err("could not write the values file: " + std::string(std::strerror(errno)));

  const StackHelm& h = *component.helm;
  std::vector<std::string> args = {"upgrade", "--install", component.name, h.chart, "--namespace", ns,
                                   "--create-namespace", "--values", path};
  if (!h.repo.empty()) {
    args.push_back("--repo");
    args.push_back(h.repo);
  }
  if (!h.version.empty()) {
    std::string_view src = planned.source;
    size_t end = src.find_last_not_of(" \t\r\n");
    if (end != std::string_view::npos) {
      size_t begin = src.find_last_of(" \t\r\n", end);
      begin = begin == std::string_view::npos ? 0 : begin + 1;
      args.push_back("--version");
      args.push_back(std::string(src.substr(begin, end + 1 - begin)));
    }
  }
  if (!component.noWait) {
    args.push_back("--wait");
    args.push_back("--timeout");
    args.push_back(formatDuration(timeout));
  }
  return helmRun(ctx, job, c, std::move(args));
}

// All or nothing: the first address that is refused or fails ends the call, and the text gathered
// so far is dropped.
Result<std::string> Stacks::fetchManifests(const CallContext& ctx, const JobPtr& job,
                                           const std::vector<std::string>& addresses) {
  std::shared_ptr<http::Client> client;
  std::string out;
  for (size_t i = 0; i < addresses.size(); ++i) {
    const std::string& address = addresses[i];
    bool plain = startsWith(address, "http://");
    if (!plain && !startsWith(address, "https://")) return Err(address + " is not an http(s) URL");
    if (plain) {
      size_t end = address.find_first_of("/?#", 7);
      auto u = http::Url::parse(address.substr(0, end));
      if (!u || !localHost(*u)) return Err(address + ": plain http is only for this machine; use https");
    }
    log(job, "Downloading " + address);
    if (!client) {
      TW_ASSIGN(client, http::Client::create({}));
    }
    http::GetOptions opts;
    opts.maxRedirects = 10;
    opts.maxBody = kMaxDownload;
    opts.checkRedirect = [](const http::Url& from, const http::Url& to) -> Status {
      if (to.scheme != "http") return Ok();
      if (from.scheme == "https") return Err("refusing a redirect from https to plain http");
      if (to.host != from.host || !localHost(to)) return Err("refusing a plain http redirect to another host");
      return Ok();
    };
    // The time limit is set anew for each address and covers its redirects too.
    TW_ASSIGN(http::GetResult got, http::getFollowing(*client, ctx.withTimeout(kDownloadTime), address, opts));
    // A cut text could apply half a manifest.
    if (got.truncated) return Err(address + " is larger than 64 MiB");
    if (got.response.status != 200)
      return Err(address + ": " + std::to_string(got.response.status) + " " + got.response.reason);
    // The leading newline keeps the separator on its own line even if the body before it does not
    // end in one.
    if (i) out += "\n---\n";
    out += got.response.body;
  }
  return out;
}

}  // namespace tw
