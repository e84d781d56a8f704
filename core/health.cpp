/*
 * Judges kubeconfig entries without contacting a cluster: certificates, tokens, credential plugins
 * and settings are checked from the files alone. The registry's check walks each source and
 * context, gathers the findings of the cluster and user checks, and builds a key from server,
 * identity and namespace. A second pass over these keys marks contexts that reach the same place
 * as the same user. Findings are then sorted by severity and the results by id. The walk runs
 * under the registry lock with a single reading of the clock.
 */
#include "core/health.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/base/files.h"

namespace tw {

namespace {

constexpr size_t kMaxFile = 1 << 20;

// A regular file of at most 1 MiB. Opened without blocking, so a FIFO or a device is
// refused at once instead of waited on.
Result<std::string> readRegular(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of child processes, and O_NOCTTY stops a terminal device
  // from becoming the controlling terminal.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Err(std::string(std::strerror(errno)));
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the file read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err("not a regular file");
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; try again.
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      int e = errno;
      ::close(fd);
      return Err(std::string(std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Counted while reading, so a file that grows meanwhile is stopped too. Exactly 1,048,576
    // bytes still pass.
    if (out.size() > kMaxFile) {
      ::close(fd);
      return Err("larger than 1 MiB");
    }
  }
  ::close(fd);
  return out;
}

// A missing key, a value that is not a string and a parent that is not an object all give "", so
// callers treat them as not set.
std::string text(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A *-data field: the loader keeps the base64 text.
std::string data(const Json& obj, const char* key) {
  std::string b64 = text(obj, key);
  if (b64.empty()) return "";
  std::string clean;
  // Base64 is often wrapped over several lines; the breaks are removed before decoding.
  for (char c : b64)
    if (c != '\r' && c != '\n') clean += c;
  auto d = base64Decode(clean);
  // Text that does not decode is returned as it was, line breaks included, so the caller can still
  // judge it.
  return d ? *d : b64;
}

// The result points into obj and is valid only as long as obj is. An absent section and one of the
// wrong type both give nullptr.
const Json* section(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return nullptr;
  return &*it;
}

std::string trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Indexed by tm_mon, which counts from 0. A fixed table keeps the names English whatever the
// locale.
const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm localTm(SysTime t) {
  // floor rounds toward the past, so a time before 1970 with a fraction does not move to the next
  // second.
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::floor<std::chrono::seconds>(t)));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

// True if any of the three execute bits is set; it does not ask whether this user may run the
// file. Symbolic links are followed.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Looks the command up on PATH; empty and relative entries are skipped, so nothing in
// the current folder is ever taken for a plugin.
bool onPath(const std::string& command) {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  size_t pos = 0;
  // The <= lets the last entry, which has no colon after it, be visited. For "/a:/b" pos goes 0,
  // 3, 6, and 6 is past the length of 5. An unset PATH is a single empty entry and finds nothing.
  while (pos <= path.size()) {
    size_t colon = path.find(':', pos);
    if (colon == std::string_view::npos) colon = path.size();
    std::string_view dir = path.substr(pos, colon - pos);
    pos = colon + 1;
    if (dir.empty() || dir.front() != '/') continue;
    if (isExecutableFile(joinPath(dir, command))) return true;
  }
  return false;
}

void add(std::vector<HealthIssue>& out, const char* level, std::string text, std::string fix = "") {
  out.push_back(HealthIssue{level, std::move(text), std::move(fix)});
}

// Sort key with the most serious level first; info and unknown levels share the last place.
int rank(const HealthLevel& l) { return l == "bad" ? 0 : l == "warn" ? 1 : 2; }

}  // namespace

void to_json(OrderedJson& j, const HealthIssue& i) {
  j = OrderedJson::object();
  j["level"] = i.level;
  j["text"] = i.text;
  if (!i.fix.empty()) j["fix"] = i.fix;
}

void to_json(OrderedJson& j, const ClusterHealth& h) {
  j = OrderedJson::object();
  j["id"] = h.id;
  // Set even without findings, so the reader always gets an array.
  j["issues"] = OrderedJson::array();
  for (const auto& i : h.issues) j["issues"].push_back(i);
  if (!h.lastSeen.empty()) j["lastSeen"] = h.lastSeen;
}

// Keyed by the command's file name without its folder, the form in which userIssues looks it up.
const std::map<std::string, std::string>& installHints() {
  static const std::map<std::string, std::string> hints = {
      {"gke-gcloud-auth-plugin", "gcloud components install gke-gcloud-auth-plugin"},
      {"kubelogin", "az aks install-cli"},
      {"aws", "sudo apt install awscli"},
      {"aws-iam-authenticator", "go install sigs.k8s.io/aws-iam-authenticator/cmd/aws-iam-authenticator@latest"},
      {"doctl", "sudo snap install doctl"},
      {"oci", "pip install oci-cli"},
      {"kubectl-oidc_login", "kubectl krew install oidc-login"},
  };
  return hints;
}

std::string localDate(SysTime t, bool withYear) {
  std::tm tm = localTm(t);
  std::string out = std::string(kMonths[tm.tm_mon]) + " " + std::to_string(tm.tm_mday);
  if (withYear) out += ", " + std::to_string(tm.tm_year + 1900);
  return out;
}

std::string localDateTime(SysTime t) {
  std::tm tm = localTm(t);
  // "23:59" and its terminating zero need six bytes.
  char hm[8];
  std::snprintf(hm, sizeof hm, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return localDate(t, true) + " " + hm;
}

// Counts full 24-hour spans, not calendar days: 23 hours give "today", 47 hours give "tomorrow"
// and 50 hours give "in 2 days".
std::string inDays(std::chrono::nanoseconds d) {
  auto days = std::chrono::duration_cast<std::chrono::hours>(d).count() / 24;
  if (days == 0) return "today";
  if (days == 1) return "tomorrow";
  return "in " + std::to_string(days) + " days";
}

// Reads the exp claim of a JWT, the middle of three parts separated by dots. nullopt means that no
// expiry is known, not that the token is bad: opaque tokens end up here as well.
std::optional<SysTime> tokenExpiry(std::string_view token) {
  size_t a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = token.find('.', a + 1);
  // Exactly two dots are required; a third one rules the token out.
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  std::string_view claims = token.substr(a + 1, b - a - 1);
  while (!claims.empty() && claims.back() == '=') claims.remove_suffix(1);
  // Padding at the end was removed above. What is refused here does not belong to the URL-safe
  // alphabet.
  for (char c : claims)
    if (c == '=' || c == '+' || c == '/') return std::nullopt;
  auto raw = base64URLDecode(claims);
  if (!raw) return std::nullopt;
  Json j = Json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto exp = j.find("exp");
  if (exp == j.end() || exp->is_null()) return std::nullopt;
  if (!exp->is_number()) return std::nullopt;
  double secs = exp->get<double>();
  if (!(secs > -1e11 && secs < 1e11)) return std::nullopt;  // outside any real date
  // The fraction is cut off, and a result of 0 counts as no expiry.
  auto whole = static_cast<int64_t>(secs);
  if (whole == 0) return std::nullopt;
  return SysTime(std::chrono::seconds(whole));
}

// Gives nullopt when the certificate is valid for at least warnDays more, otherwise one finding.
// Only the end of validity is looked at, and only for the first PEM block in the text.
std::optional<HealthIssue> certIssue(std::string_view what, std::string_view pem, SysTime now,
                                     int warnDays) {
  std::string w(what);
  // The BIO reads the caller's memory without copying it, so pem must stay valid until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return HealthIssue{"bad", w + " is not a PEM certificate", ""};
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio, &name, &header, &der, &len);
  BIO_free(bio);
  // Empties OpenSSL's error queue, so that the reason fetched further down comes from decoding the
  // certificate and not from an earlier step.
  ERR_clear_error();
  if (ok != 1) return HealthIssue{"bad", w + " is not a PEM certificate", ""};
  OPENSSL_free(name);
  OPENSSL_free(header);
  // d2i_X509 moves the pointer it is given; der keeps the start of the buffer for the free below.
  const unsigned char* p = der;
  X509* cert = d2i_X509(nullptr, &p, len);
  OPENSSL_free(der);
  if (!cert) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    return HealthIssue{"bad", w + " cannot be read: x509: " + (reason ? reason : "malformed certificate"), ""};
  }
  std::tm tm{};
  // The end time belongs to the certificate, so it is converted before X509_free.
  int got = ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm);
  X509_free(cert);
  if (got != 1) return HealthIssue{"bad", w + " cannot be read: x509: malformed validity", ""};
  // The converted time is in UTC, hence timegm; mktime would read it as local time.
  SysTime notAfter = SysTime(std::chrono::seconds(::timegm(&tm)));
  auto remaining = notAfter - now;
  // A certificate that ends exactly now has expired. With warnDays 14, exactly 14 days left gives
  // no finding, while 13 days and 5 hours give "in 13 days".
  if (remaining <= std::chrono::nanoseconds(0))
    return HealthIssue{"bad", w + " expired " + localDate(notAfter), ""};
  if (remaining >= std::chrono::hours(24) * warnDays) return std::nullopt;
  return HealthIssue{"warn", w + " expires " + inDays(remaining) + " (" + localDate(notAfter) + ")", ""};
}

// Hashes the fields that say who the user is, so equal users compare equal without their secrets
// being kept in the key. No user gives "", which differs from the hash of a user with no fields
// set.
std::string identityOf(const Json* user) {
  if (!user) return "";
  std::string in;
  auto put = [&](const std::string& s) {
    in += s;
    // The zero byte keeps neighbouring fields apart: token "ab" without a file must not match
    // token "a" with file "b".
    in.push_back('\0');
  };
  put(text(*user, "token"));
  put(text(*user, "tokenFile"));
  put(text(*user, "client-certificate"));
  // Hashed in decoded form, so the same certificate wrapped differently gives the same identity.
  put(data(*user, "client-certificate-data"));
  put(text(*user, "username"));
  put(text(*user, "as"));
  if (const Json* ex = section(*user, "exec")) {
    put(text(*ex, "command"));
    // Arguments count in their order; one that is not a string still takes its place as an empty
    // field.
    if (auto it = ex->find("args"); it != ex->end() && it->is_array())
      for (const auto& a : *it) put(a.is_string() ? a.get<std::string>() : "");
  }
  if (const Json* ap = section(*user, "auth-provider")) put(text(*ap, "name"));
  return sha1Hex(in);
}

std::vector<HealthIssue> clusterIssues(const Json& cluster, SysTime now) {
  std::vector<HealthIssue> out;
  if (text(cluster, "server").rfind("http://", 0) == 0)
    add(out, "warn", "The API server is reached over plain HTTP, unencrypted");
  // Only a real boolean true counts; the text "true" does not.
  if (auto it = cluster.find("insecure-skip-tls-verify"); it != cluster.end() && it->is_boolean() && it->get<bool>())
    add(out, "warn", "The server's certificate is not checked (insecure-skip-tls-verify)",
        "Set the cluster's CA certificate instead");
  // Embedded data goes first; the file is read only when there is none.
  std::string ca = data(cluster, "certificate-authority-data");
  if (ca.empty()) {
    std::string path = text(cluster, "certificate-authority");
    if (!path.empty()) {
      auto f = readRegular(path);
      if (!f) {
        add(out, "bad", "The CA certificate file " + baseName(path) + " cannot be read",
            "Check that " + path + " exists");
        // Without the CA there is nothing left to check, and the findings so far are kept.
        return out;
      }
      ca = *f;
    }
  }
  // A cluster that names no CA gets no finding here. The warning starts 30 days ahead, against 14
  // for client certificates.
  if (!ca.empty())
    if (auto i = certIssue("The cluster's CA certificate", ca, now, 30)) out.push_back(*i);
  return out;
}

std::vector<HealthIssue> userIssues(const Json& user, SysTime now) {
  std::vector<HealthIssue> out;
  std::string cert = data(user, "client-certificate-data");
  bool certOk = true;
  if (cert.empty()) {
    std::string path = text(user, "client-certificate");
    if (!path.empty()) {
      auto f = readRegular(path);
      if (!f) {
        certOk = false;
        add(out, "bad", "The client certificate file " + baseName(path) + " cannot be read",
            "Check that " + path + " exists");
      } else {
        cert = *f;
      }
    }
  }
  if (certOk && !cert.empty()) {
    if (auto i = certIssue("Your client certificate", cert, now, 14)) {
      // The same advice fits an unreadable, an expired and an expiring certificate, so it replaces
      // the empty fix of each.
      i->fix = "Get a new kubeconfig from the cluster's administrator or provider";
      out.push_back(*i);
    }
  }
  std::string token = text(user, "token");
  if (token.empty()) {
    std::string path = text(user, "tokenFile");
    if (!path.empty()) {
      auto f = readRegular(path);
      if (!f)
        add(out, "bad", "The token file " + baseName(path) + " cannot be read", "Check that " + path + " exists");
      else
        token = trimSpace(*f);
    }
  }
  // An empty or opaque token has no known expiry and passes without a finding. Exactly seven days
  // left is also quiet; 6 days and 23 hours give "in 6 days".
  if (auto exp = tokenExpiry(token)) {
    if (*exp <= now)
      add(out, "bad", "The token expired " + localDateTime(*exp), "Create a new token, and replace it in the kubeconfig");
    else if (*exp - now < std::chrono::hours(24 * 7))
      add(out, "warn", "The token expires " + inDays(*exp - now) + " (" + localDate(*exp, false) + ")");
  }
  if (const Json* ex = section(user, "exec")) {
    std::string cmd = text(*ex, "command");
    if (!cmd.empty()) {
      bool found;
      // An absolute path is checked directly and a bare name is searched on PATH. A relative path
      // containing a slash counts as not found.
      if (cmd.front() == '/') {
        struct stat st {};
        found = ::stat(cmd.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      } else {
        found = cmd.find('/') == std::string::npos && onPath(cmd);
      }
      if (!found) {
        std::string base = baseName(cmd);
        // Looked up by file name, so /usr/local/bin/aws still finds the hint for aws.
        auto hint = installHints().find(base);
        add(out, "bad", "The credential plugin " + base + " is not installed",
            hint != installHints().end() ? "Install it: " + hint->second
                                         : "Install it, or make sure your login shell has it on its PATH");
      }
    }
  }
  if (const Json* ap = section(user, "auth-provider")) {
    std::string name = text(*ap, "name");
    if (name == "gcp")
      add(out, "bad", "The gcp auth provider was removed from Kubernetes clients",
          "Install gke-gcloud-auth-plugin, then run gcloud container clusters get-credentials again");
    else if (name == "azure")
      add(out, "bad", "The azure auth provider was removed from Kubernetes clients",
          "Install kubelogin, then run kubelogin convert-kubeconfig");
  }
  return out;
}

// ---- the registry's check ----------------------------------------------------------

std::vector<ClusterHealth> Clusters::Health(const CallContext&) {
  auto g = lock();
  // One reading of the clock serves the whole check, so all entries are judged against the same
  // moment.
  return health(g, clock->now());
}

std::vector<ClusterHealth> Clusters::health(const Locked& l, SysTime now) {
  struct Seen {
    std::string id, name, source;
  };
  std::map<std::string, std::string> names;
  for (const auto& c : list(l).clusters) names[c.id] = c.name;
  std::vector<ClusterHealth> out;
  // Holds positions, not pointers, because out may move its elements as it grows.
  std::map<std::string, std::vector<std::pair<Seen, size_t>>> byIdentity;  // → seen, index in out
  std::vector<std::string> identityOrder;
  const auto& lastSeen = store(l).lastSeen;
  for (const Source& src : sources(l)) {
    if (src.kind == "snapshot") continue;
    auto cfg = loadShared(l, src);
    // A source that cannot be loaded contributes no entries; the other sources are still checked.
    if (!cfg) continue;
    for (const auto& ctx : (*cfg)->contexts) {
      ClusterHealth h;
      h.id = clusterID(src.key, ctx.name);
      if (auto it = lastSeen.find(h.id); it != lastSeen.end()) h.lastSeen = it->second;
      std::string clusterName = text(ctx.value, "cluster");
      std::string userName = text(ctx.value, "user");
      const Json* cluster = (*cfg)->cluster(clusterName);
      // Without a cluster there is neither a server to check nor a key to compare, so the entry is
      // stored with this one finding.
      if (!cluster) {
        add(h.issues, "bad", "The context names the cluster " + quote(clusterName) + ", which the kubeconfig does not define");
        out.push_back(std::move(h));
        continue;
      }
      // A context without a user is accepted; only a name that leads nowhere is reported.
      const Json* user = userName.empty() ? nullptr : (*cfg)->user(userName);
      if (!userName.empty() && !user)
        add(h.issues, "bad", "The context names the user " + quote(userName) + ", which the kubeconfig does not define");
      for (auto& i : clusterIssues(*cluster, now)) h.issues.push_back(std::move(i));
      if (user)
        for (auto& i : userIssues(*user, now)) h.issues.push_back(std::move(i));
      // Server, identity and namespace joined by zero bytes. Cluster and context names are left
      // out, so differently named copies still match, while two namespaces of one cluster do not.
      std::string key = text(*cluster, "server");
      key.push_back('\0');
      key += identityOf(user);
      key.push_back('\0');
      key += text(ctx.value, "namespace");
      auto& group = byIdentity[key];
      // An empty group means that the key is new. Noting it here makes the second pass follow the
      // order of discovery.
      if (group.empty()) identityOrder.push_back(key);
      // out.size() is the position h is about to take, so this must come before the push_back,
      // which also empties h.
      group.push_back({Seen{h.id, ctx.name, src.label()}, out.size()});
      out.push_back(std::move(h));
    }
  }
  for (const auto& key : identityOrder) {
    const auto& group = byIdentity[key];
    if (group.size() < 2) continue;
    // Each member names the others: of three matching contexts A, B and C, the entry of A lists B
    // and C.
    for (const auto& [self, index] : group) {
      std::string others;
      for (const auto& [other, _] : group) {
        if (other.id == self.id) continue;
        if (!others.empty()) others += ", ";
        auto n = names.find(other.id);
        others += (n != names.end() ? n->second : std::string()) + " (" + other.source + ")";
      }
      add(out[index].issues, "info", "The same cluster and user as " + others,
          "Hide or remove one of them, if you do not need both");
    }
  }
  for (auto& h : out)
    std::stable_sort(h.issues.begin(), h.issues.end(),
                     [](const HealthIssue& a, const HealthIssue& b) { return rank(a.level) < rank(b.level); });
  // Must come last: the groups refer to positions in out, which sorting changes.
  std::sort(out.begin(), out.end(), [](const ClusterHealth& a, const ClusterHealth& b) { return a.id < b.id; });
  return out;
}

}  // namespace tw
