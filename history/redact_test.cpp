#include "history/redact.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "platform/base/files.h"
#include "platform/base/json.h"

namespace tw {
namespace {

struct Case {
  std::string in, out;
  int64_t count;
};

TEST(Redactor, Table) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fw";
  const std::string jwt7 = "eyJhbGciOiJIUzI1NiJ9.abcdefg.SflKxwRJSMeKKF2QT4fw";
  const std::string tok40(40, 'a');
  const std::vector<Case> cases = {
      {"Authorization: Bearer " + tok40, "Authorization: Bearer [redacted]", 1},
      {"authorization: BEARER\t" + tok40 + " end", "authorization: BEARER\t[redacted] end", 1},
      {"Bearer abcdefghijk", "Bearer abcdefghijk", 0},
      {"t=" + jwt, "t=[redacted]", 1},
      {jwt7, jwt7, 0},
      {"key AKIAABCDEFGHIJKLMNOP end", "key [redacted] end", 1},
      {"ASIAABCDEFGHIJKLMNOP", "[redacted]", 1},
      {"xAKIAABCDEFGHIJKLMNOP1", "xAKIAABCDEFGHIJKLMNOP1", 0},
      {"ghp_" + std::string(20, 'Z') + " x", "[redacted] x", 1},
      {"xoxb-1234567890-abc", "[redacted]", 1},
      {"sk_live_abcdefghij", "[redacted]", 1},
      {"PASSWORD=abcd", "PASSWORD=[redacted]", 1},
      {"PASSWORD=abc", "PASSWORD=abc", 0},
      {"  dbPassword: \"hunter22\"", "  dbPassword: \"[redacted]\"", 1},
      {"api-key = 'abcdef', x", "api-key = '[redacted]', x", 1},
      {"url: postgres://app:s3cret@db:5432/x", "url: postgres://app:[redacted]@db:5432/x", 1},
      {"postgres://db:5432/x", "postgres://db:5432/x", 0},
      {"FTP://u:p@h", "FTP://u:p@h", 0},
      {"redis://:pw@h", "redis://:[redacted]@h", 1},
      // A signed token after a password-like key is replaced twice.
      {"token: " + jwt, "token: [redacted]", 2},
      {"", "", 0},
      // Invalid UTF-8 is replaced first; the rules still match around it.
      {"\xff password=abcd", "\xef\xbf\xbd password=[redacted]", 1},
  };
  for (const auto& c : cases) {
    Redactor r;
    EXPECT_EQ(r.apply(c.in), c.out) << c.in;
    EXPECT_EQ(r.count(), c.count) << c.in;
  }
}

TEST(Redactor, BasicCredentials) {
  const std::vector<Case> cases = {
      {"Authorization: Basic dXNlcjpodW50ZXIy", "Authorization: Basic [redacted]", 1},
      {"proxy-authorization:basic\tdXNlcjpwdw== next", "proxy-authorization:basic\t[redacted] next", 1},
      {R"({"Authorization":"Basic dXNlcjpodW50ZXIy","x":1})", R"({"Authorization":"Basic [redacted]","x":1})", 1},
      // A JSON log line that carries headers as an escaped JSON text, and Go's header map.
      {R"("{\"Authorization\":\"Basic dXNlcjpodW50ZXIy\"}")", R"("{\"Authorization\":\"Basic [redacted]\"}")", 1},
      {"map[Authorization:[Basic dXNlcjpodW50ZXIy]]", "map[Authorization:[Basic [redacted]]]", 1},
      // "Basic" alone is a common word, and a realm is no credential.
      {"Basic authentication is enabled", "Basic authentication is enabled", 0},
      {"WWW-Authenticate: Basic realm=\"x\"", "WWW-Authenticate: Basic realm=\"x\"", 0},
      {"Authorization: Basic abc", "Authorization: Basic abc", 0},
  };
  for (const auto& c : cases) {
    Redactor r;
    EXPECT_EQ(r.apply(c.in), c.out) << c.in;
    EXPECT_EQ(r.count(), c.count) << c.in;
  }
}

TEST(Redactor, PrivateKeys) {
  auto pem = [](const std::string& label, const std::string& nl) {
    return "-----BEGIN " + label + "-----" + nl + "MIIEowIBAAKCAQEAx5gq8Yb0" + nl + "c2VjcmV0LWtleS1ib2R5" + nl +
           "-----END " + label + "-----";
  };
  auto masked = [](const std::string& label) {
    return "-----BEGIN " + label + "-----[redacted]-----END " + label + "-----";
  };
  const std::string ts = "2026-03-01T09:30:00.000000000Z ";
  std::vector<Case> cases;
  for (std::string label : {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", "OPENSSH PRIVATE KEY",
                            "ENCRYPTED PRIVATE KEY", "DSA PRIVATE KEY", "PGP PRIVATE KEY BLOCK"}) {
    cases.push_back({"key:\n" + pem(label, "\n") + "\nnext line", "key:\n" + masked(label) + "\nnext line", 1});
  }
  // Inside one JSON log line, its line breaks escaped.
  cases.push_back({R"({"level":"debug","key":")" + pem("RSA PRIVATE KEY", "\\n") + R"(\n","msg":"loaded"})",
                   R"({"level":"debug","key":")" + masked("RSA PRIVATE KEY") + R"(\n","msg":"loaded"})", 1});
  // As a container log stores it: each line behind the server's timestamp.
  cases.push_back({ts + "-----BEGIN EC PRIVATE KEY-----\n" + ts + "MHcCAQEEIBkg4LVWM9nuwNSk\n" + ts +
                       "-----END EC PRIVATE KEY-----\n" + ts + "ready\n",
                   ts + masked("EC PRIVATE KEY") + "\n" + ts + "ready\n", 1});
  // Cut by a limit: the rest of the text after a BEGIN, what comes before an END that
  // has no BEGIN (the text starts inside a key).
  cases.push_back({"start\n-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAx5gq8Yb0\nc2Vj",
                   "start\n-----BEGIN RSA PRIVATE KEY-----[redacted]", 1});
  cases.push_back({"c2VjcmV0LWtleS1ib2R5\nMIIEowIBAAKCAQEA\n-----END RSA PRIVATE KEY-----\nafter\n",
                   "[redacted]-----END RSA PRIVATE KEY-----\nafter\n", 1});
  // Two keys, each counted; public keys and certificates stay.
  cases.push_back({pem("PRIVATE KEY", "\n") + " and " + pem("EC PRIVATE KEY", "\n"),
                   masked("PRIVATE KEY") + " and " + masked("EC PRIVATE KEY"), 2});
  for (std::string label : {"CERTIFICATE", "PUBLIC KEY", "RSA PUBLIC KEY", "PGP PUBLIC KEY BLOCK"})
    cases.push_back({pem(label, "\n"), pem(label, "\n"), 0});
  cases.push_back({"-----END CERTIFICATE-----\n", "-----END CERTIFICATE-----\n", 0});
  // The other rules still run over what is left.
  cases.push_back({pem("PRIVATE KEY", "\n") + "\npassword=hunter22",
                   masked("PRIVATE KEY") + "\npassword=[redacted]", 2});
  for (const auto& c : cases) {
    Redactor r;
    EXPECT_EQ(r.apply(c.in), c.out) << c.in;
    EXPECT_EQ(r.count(), c.count) << c.in;
  }
}

TEST(Redactor, CountAddsUpOverCalls) {
  Redactor r;
  r.apply("password=abcd");
  r.apply("");
  r.apply("secret=wxyz and token=1234");
  EXPECT_EQ(r.count(), 3);
}

TEST(Redactor, CutAtLine) {
  struct Row {
    std::string_view text;
    size_t max;
    std::string_view want;
  };
  for (const Row& r : {Row{"ab\ncd\nef", 100, "ab\ncd\nef"},
                       Row{"ab\ncd\nef", 8, "ab\ncd\nef"},  // exactly at the limit: whole
                       Row{"ab\ncd\nef", 7, "ab\ncd\n"},
                       Row{"ab\ncd\n", 6, "ab\ncd\n"},
                       Row{"abcdef", 6, "abcdef"},
                       Row{"abcdef", 3, "abc"},
                       Row{"a\xc3\xa9", 3, "a\xc3\xa9"},
                       Row{"a\xc3\xa9", 2, "a"},
                       Row{"", 0, ""}}) {
    EXPECT_EQ(cutAtLine(r.text, r.max), r.want) << "max " << r.max << " of " << r.text.size();
  }
}

// Python's re in bytes mode is an independent engine with the same semantics for these
// patterns: random texts built from the rules' own pieces must come out the same.
TEST(Redactor, AgreesWithPython) {
  if (::system("python3 -c 'import re' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  std::mt19937 rng(21);
  const std::vector<std::string> pieces = {
      "bearer ", "Bearer\t", "eyJ", "abcdefgh", ".", "AKIA", "ASIA", "ABCDEFGHIJKLMNOP",
      "ghp_", "xoxb-", "sk_test_", "password", "API_KEY", "client-secret", "token", "\"",
      "'", ":", "=", " ", "\n", "://", "redis", "@", "/", "x9", "&", ",", ";", "}", "-",
      "_", "Z", "0123456789", "[redacted]", "pwd", "Authorization", "basic ", "Basic\t", "[",
      "\\\"", "dXNlcjpw"};
  Json inputs = Json::array();
  for (int i = 0; i < 400; i++) {
    std::string s;
    int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; k++) s += pieces[rng() % pieces.size()];
    inputs.push_back(s);
  }
  const char* script = R"PY(
import json, re, sys
R = [
  (rb'(?i)(bearer\s+)[a-z0-9._~+/=-]{12,}', 1),
  (rb'(?i)(authorization\\?["\']?[ \t\n\f\r]*[:=][ \t\n\f\r]*\\?["\']?\[?basic[ \t\n\f\r]+)[a-z0-9+/=_-]{4,}', 1),
  (rb'eyJ[a-zA-Z0-9_-]{8,}\.[a-zA-Z0-9_-]{8,}\.[a-zA-Z0-9_-]{8,}', 0),
  (rb'\b(?:AKIA|ASIA)[A-Z0-9]{16}\b', 0),
  (rb'\b(?:gh[pousr]_[A-Za-z0-9]{20,}|xox[abprs]-[A-Za-z0-9-]{10,}|sk_(?:live|test)_[A-Za-z0-9]{10,})\b', 0),
  (rb'(?i)((?:password|passwd|pwd|secret|token|api[_-]?key|access[_-]?key|client[_-]?secret)["\']?[ \t\n\f\r]*[:=][ \t\n\f\r]*["\']?)[^ \t\n\f\r"\'&,;}]{4,}', 1),
  (rb'([a-z][a-z0-9+.-]*://[^:/ \t\n\f\r]*:)[^@/ \t\n\f\r]+(@)', 2),
]
out = []
for s in json.load(open(sys.argv[1])):
    b = s.encode(); n = 0
    for pat, keep in R:
        def rep(m, keep=keep):
            return (m.group(1) if keep >= 1 else b'') + b'[redacted]' + (m.group(2) if keep == 2 else b'')
        b, k = re.subn(pat, rep, b); n += k
    out.append([b.decode(), n])
json.dump(out, open(sys.argv[2], 'w'))
)PY";
  char dir[] = "/tmp/redactXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string in = joinPath(dir, "in.json"), out = joinPath(dir, "out.json"),
              py = joinPath(dir, "o.py");
  ASSERT_TRUE(writeFileAtomic(in, dump(inputs)));
  ASSERT_TRUE(writeFileAtomic(py, script));
  std::string cmd = "python3 " + py + " " + in + " " + out;
  ASSERT_EQ(::system(cmd.c_str()), 0);
  auto text = readFile(out);
  ASSERT_TRUE(text);
  Json want = Json::parse(*text);
  ASSERT_EQ(want.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); i++) {
    Redactor r;
    EXPECT_EQ(r.apply(inputs[i].get<std::string>()), want[i][0].get<std::string>()) << inputs[i];
    EXPECT_EQ(r.count(), want[i][1].get<int64_t>()) << inputs[i];
  }
  std::string rm = std::string("rm -rf ") + dir;
  (void)::system(rm.c_str());
}

}  // namespace
}  // namespace tw
