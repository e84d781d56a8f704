#include "history/redact.h"

#include <re2/re2.h>

#include <memory>
#include <vector>

#include "platform/base/encoding.h"

namespace tw {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

struct Rule {
  std::unique_ptr<RE2> re;
  int keep;  // 0: the whole match goes; 1: group 1 stays; 2: groups 1 and 2 stay
};

const std::vector<Rule>& rules() {
  static const auto* r = [] {
    auto* v = new std::vector<Rule>();
    auto add = [&](const char* pattern, int keep) {
      v->push_back(Rule{std::make_unique<RE2>(pattern), keep});
    };
    add(R"((?i)(bearer\s+)[a-z0-9._~+/=-]{12,})", 1);
    // Basic credentials after an Authorization header's name, as headers, JSON (escaped
    // or not) and Go's header maps print it; "Basic" alone is too common a word.
    add(R"((?i)(authorization\\?["']?\s*[:=]\s*\\?["']?\[?basic\s+)[a-z0-9+/=_-]{4,})", 1);
    add(R"(eyJ[a-zA-Z0-9_-]{8,}\.[a-zA-Z0-9_-]{8,}\.[a-zA-Z0-9_-]{8,})", 0);
    // AWS access key ids: long-term and temporary.
    add(R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", 0);
    // GitHub, Slack and Stripe secret tokens.
    add(R"(\b(?:gh[pousr]_[A-Za-z0-9]{20,}|xox[abprs]-[A-Za-z0-9-]{10,}|sk_(?:live|test)_[A-Za-z0-9]{10,})\b)",
        0);
    add(R"((?i)((?:password|passwd|pwd|secret|token|api[_-]?key|access[_-]?key|client[_-]?secret)["']?\s*[:=]\s*["']?)[^\s"'&,;}]{4,})",
        1);
    // The user may be empty ("redis://:pw@host").
    add(R"(([a-z][a-z0-9+.-]*://[^:/\s]*:)[^@/\s]+(@))", 2);
    return v;
  }();
  return *r;
}

// The armour lines of a PEM private key (PKCS #1 and #8, EC, DSA, OpenSSH, encrypted,
// PGP); public keys and certificates are not secrets and stay.
const RE2& pemMarker() {
  static const auto* re = new RE2(R"(-----(BEGIN|END) (?:[A-Z0-9]+ )*PRIVATE KEY(?: BLOCK)?-----)");
  return *re;
}

// A private key keeps its BEGIN and END lines and loses everything between them, its
// line breaks (real or escaped) and any log prefixes included: "-----BEGIN RSA PRIVATE
// KEY-----[redacted]-----END RSA PRIVATE KEY-----", one count per key. Logs are cut by
// line counts and byte limits, so a key may be cut on either side: a BEGIN without its
// END loses the rest of the text, and an END before any BEGIN (a text that starts
// inside a key) loses what comes before it.
std::string maskPrivateKeys(std::string cur, int64_t& count) {
  const RE2& re = pemMarker();
  re2::StringPiece in(cur);
  re2::StringPiece m[2];
  std::string out;
  size_t pos = 0;        // copied up to here
  bool inside = false;   // after a BEGIN, before its END
  bool seenBegin = false;
  bool any = false;
  size_t at = 0;
  while (at < cur.size() && re.Match(in, at, cur.size(), RE2::UNANCHORED, m, 2)) {
    const size_t start = static_cast<size_t>(m[0].data() - cur.data());
    const size_t end = start + m[0].size();
    const bool begin = m[1] == "BEGIN";
    if (begin && !inside) {
      out.append(cur, pos, end - pos);
      pos = end;
      inside = seenBegin = any = true;
    } else if (!begin && (inside || !seenBegin)) {
      if (!inside) out.clear();  // a text that starts inside a key
      out += kRedacted;
      out.append(cur, start, end - start);
      pos = end;
      count++;
      inside = false;
      seenBegin = any = true;
    }
    at = end;
  }
  if (!any) return cur;
  if (inside) {
    out += kRedacted;
    count++;
  } else {
    out.append(cur, pos, std::string::npos);
  }
  return out;
}

}  // namespace

std::string Redactor::apply(std::string_view text) {
  std::string cur = maskPrivateKeys(validUTF8(text), count_);
  for (const Rule& rule : rules()) {
    std::string out;
    re2::StringPiece in(cur);
    re2::StringPiece m[3];
    size_t pos = 0;
    bool any = false;
    while (pos < cur.size() &&
           rule.re->Match(in, pos, cur.size(), RE2::UNANCHORED, m, rule.keep + 1)) {
      any = true;
      count_++;
      size_t start = static_cast<size_t>(m[0].data() - cur.data());
      out.append(cur, pos, start - pos);
      if (rule.keep >= 1) out.append(m[1].data(), m[1].size());
      out += kRedacted;
      if (rule.keep == 2) out.append(m[2].data(), m[2].size());
      pos = start + m[0].size();  // every rule's match is at least 4 bytes long
    }
    if (!any) continue;
    out.append(cur, pos, std::string::npos);
    cur = std::move(out);
  }
  return cur;
}

std::string_view cutAtLine(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::string_view head = text.substr(0, maxBytes);
  size_t nl = head.rfind('\n');
  if (nl != std::string_view::npos) return head.substr(0, nl + 1);
  return cutUTF8(text, maxBytes);
}

}  // namespace tw
