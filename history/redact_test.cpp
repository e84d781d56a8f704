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
      "_", "Z", "0123456789", "[redacted]", "pwd"};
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
