#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/http/http.h"
#include "platform/http/internal/util.h"

namespace tw::http {

namespace {

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

void appendHex(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || u == ' ';
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool isIPLiteral(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  auto hexv = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int a = hexv(s[i + 1]), b = hexv(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out += static_cast<char>(a * 16 + b);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

Query parseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    auto part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos)
      q.emplace_back(percentDecode(part, true), "");
    else
      q.emplace_back(percentDecode(part.substr(0, eq), true),
                     percentDecode(part.substr(eq + 1), true));
  }
  return q;
}

std::optional<std::string> headerValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

void setHeader(Headers& h, std::string_view name, std::string value) {
  h.erase(std::remove_if(h.begin(), h.end(), [&](const auto& kv) { return iequals(kv.first, name); }),
          h.end());
  h.emplace_back(std::string(name), std::move(value));
}

std::string escapePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' ||
        c == '=' || c == '@')
      out += static_cast<char>(c);
    else
      appendHex(out, c);
  }
  return out;
}

std::string escapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c))
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      appendHex(out, c);
  }
  return out;
}

std::string encodeQuery(const Query& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += escapeQuery(k);
    out += '=';
    out += escapeQuery(v);
  }
  return out;
}

Result<Url> Url::parse(std::string_view text) {
  if (hasControl(text)) return Err("invalid URL: it contains spaces or control characters");
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return Err("invalid URL: no scheme (such as https://)");
  Url u;
  u.scheme = lower(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https")
    return Err("unsupported protocol scheme \"" + u.scheme + "\"");
  auto rest = text.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  auto tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (!tail.empty() && (tail.find('?') != std::string_view::npos || tail.find('#') != std::string_view::npos))
    return Err("invalid URL: a server URL has no query or fragment");
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    u.userinfo = percentDecode(authority.substr(0, at), false);
    authority = authority.substr(at + 1);
  }
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Err("invalid URL: missing ']' in host");
    u.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Err("invalid URL: bad text after the IPv6 address");
      portText = after.substr(1);
    }
    if (!isIPLiteral(u.host)) return Err("invalid URL: bad IPv6 address");
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
    }
    u.host = std::string(authority);
  }
  if (u.host.empty()) return Err("invalid URL: no host");
  for (unsigned char c : u.host) {
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == ':' || c == '%'))
      return Err("invalid URL: bad character in host");
  }
  if (!portText.empty()) {
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), ::isdigit))
      return Err("invalid URL: bad port \"" + std::string(portText.substr(0, 16)) + "\"");
    int p = std::atoi(std::string(portText).c_str());
    if (p < 1 || p > 65535) return Err("invalid URL: port out of range");
    u.port = static_cast<uint16_t>(p);
  }
  std::string base(tail);
  while (!base.empty() && base.back() == '/') base.pop_back();
  u.basePath = base;
  return u;
}

uint16_t Url::effectivePort() const {
  if (port) return port;
  return scheme == "https" ? 443 : 80;
}

namespace {
std::string bracketed(const std::string& host) {
  if (host.find(':') == std::string::npos) return host;
  std::string h;
  h.reserve(host.size() + 2);
  h += '[';
  h += host;
  h += ']';
  return h;
}
}  // namespace

std::string Url::hostPort() const {
  std::string h = bracketed(host);
  h += ':';
  h += std::to_string(effectivePort());
  return h;
}

std::string Url::text() const {
  std::string out = scheme;
  out += "://";
  out += bracketed(host);
  if (port) {
    out += ':';
    out += std::to_string(port);
  }
  out += basePath;
  return out;
}

std::string Request::target() const {
  std::string t = url.basePath;
  if (path.empty() || path.front() != '/') t += '/';
  t += path;
  if (!query.empty()) {
    t += '?';
    t += encodeQuery(query);
  }
  return t;
}

// --- Proxy from the environment -------------------------------------------------

namespace {

bool parseCidr(std::string_view entry, unsigned char* net, int& family, int& bits) {
  auto slash = entry.find('/');
  if (slash == std::string_view::npos) return false;
  std::string ip(entry.substr(0, slash));
  std::string b(entry.substr(slash + 1));
  if (b.empty() || !std::all_of(b.begin(), b.end(), ::isdigit)) return false;
  bits = std::atoi(b.c_str());
  if (inet_pton(AF_INET, ip.c_str(), net) == 1) {
    family = AF_INET;
    return bits <= 32;
  }
  if (inet_pton(AF_INET6, ip.c_str(), net) == 1) {
    family = AF_INET6;
    return bits <= 128;
  }
  return false;
}

bool inCidr(const std::string& host, const unsigned char* net, int family, int bits) {
  unsigned char a[16];
  if (inet_pton(family, host.c_str(), a) != 1) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((net[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool isLoopback(const std::string& host) {
  if (iequals(host, "localhost")) return true;
  unsigned char a[16];
  if (inet_pton(AF_INET, host.c_str(), a) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), a) == 1) {
    for (int i = 0; i < 15; ++i)
      if (a[i]) return false;
    return a[15] == 1;
  }
  return false;
}

// Go's httpproxy rules for NO_PROXY.
bool noProxyMatches(std::string_view noProxy, const Url& target) {
  std::string host = lower(target.host);
  uint16_t port = target.effectivePort();
  while (!noProxy.empty()) {
    auto comma = noProxy.find(',');
    std::string entry = lower(noProxy.substr(0, comma));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    unsigned char net[16];
    int family = 0, bits = 0;
    if (parseCidr(entry, net, family, bits)) {
      if (inCidr(host, net, family, bits)) return true;
      continue;
    }
    if (isIPLiteral(entry)) {
      if (entry == host) return true;
      continue;
    }
    // host[:port], "[v6]:port"
    std::string name = entry;
    int wantPort = 0;
    auto colon = entry.rfind(':');
    if (colon != std::string::npos && entry.find(']') == std::string::npos &&
        entry.find(':') == colon) {
      name = entry.substr(0, colon);
      wantPort = std::atoi(entry.substr(colon + 1).c_str());
    } else if (!entry.empty() && entry.front() == '[') {
      auto close = entry.find(']');
      if (close == std::string::npos) continue;
      name = entry.substr(1, close - 1);
      if (close + 2 < entry.size() && entry[close + 1] == ':')
        wantPort = std::atoi(entry.substr(close + 2).c_str());
      if (name == host && (wantPort == 0 || wantPort == port)) return true;
      continue;
    }
    if (wantPort && wantPort != port) continue;
    if (name.rfind("*.", 0) == 0) name.erase(0, 1);
    if (!name.empty() && name.front() == '.') {
      // ".example.com" matches sub-domains only
      if (host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0)
        return true;
      continue;
    }
    if (host == name) return true;
    if (host.size() > name.size() + 1 &&
        host.compare(host.size() - name.size(), name.size(), name) == 0 &&
        host[host.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace

Result<std::optional<Url>> proxyFromEnvironment(const Url& target,
                                                std::function<const char*(const char*)> env) {
  auto get = [&](const char* upper, const char* lowerName) -> std::string {
    const char* v = env ? env(upper) : std::getenv(upper);
    if (!v || !*v) v = env ? env(lowerName) : std::getenv(lowerName);
    return v ? v : "";
  };
  std::string proxy = target.scheme == "https" ? get("HTTPS_PROXY", "https_proxy")
                                               : get("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::optional<Url>();
  if (isLoopback(target.host)) return std::optional<Url>();
  if (noProxyMatches(get("NO_PROXY", "no_proxy"), target)) return std::optional<Url>();
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto u = Url::parse(proxy);
  if (!u) return wrap("invalid proxy address in the environment", u.error());
  return std::optional<Url>(*u);
}

}  // namespace tw::http
