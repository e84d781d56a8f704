#include <gtest/gtest.h>

#include <map>

#include "platform/http/http.h"

namespace tw::http {
namespace {

TEST(Url, ParsesServerAddresses) {
  struct Case {
    std::string in, scheme, host;
    uint16_t port;
    std::string base, text, hostPort;
  };
  std::vector<Case> cases = {
      {"https://127.0.0.1:6443", "https", "127.0.0.1", 6443, "", "https://127.0.0.1:6443", "127.0.0.1:6443"},
      {"HTTPS://Api.Example:443/", "https", "Api.Example", 443, "", "https://Api.Example:443", "Api.Example:443"},
      {"https://rancher.example/k8s/clusters/c-1/", "https", "rancher.example", 0, "/k8s/clusters/c-1",
       "https://rancher.example/k8s/clusters/c-1", "rancher.example:443"},
      {"http://[::1]:8080", "http", "::1", 8080, "", "http://[::1]:8080", "[::1]:8080"},
      {"http://localhost", "http", "localhost", 0, "", "http://localhost", "localhost:80"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->basePath, c.base) << c.in;
    EXPECT_EQ(u->text(), c.text) << c.in;
    EXPECT_EQ(u->hostPort(), c.hostPort) << c.in;
  }
  auto p = Url::parse("http://user:p%40ss@proxy:3128");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->userinfo, "user:p@ss");
  EXPECT_EQ(p->host, "proxy");
}

TEST(Url, RefusesBadAddresses) {
  for (std::string bad : {"", "127.0.0.1:6443", "ftp://x", "https://", "https://host:0", "https://host:65536",
                          "https://host:12ab", "https://ho st", "https://host/a b", "https://host/\x01",
                          "https://host?x=1", "https://host/#frag", "https://[::1", "https://[zz]:1",
                          "https://a\r\nb", "https://a/b\nHost: evil", "https://h\x7f"}) {
    EXPECT_FALSE(Url::parse(bad)) << bad;
  }
}

TEST(Request, TargetKeepsRepeatedKeysAndEscapes) {
  Request r;
  r.url = *Url::parse("https://h/base");
  r.path = "/api/v1/namespaces/" + escapePathSegment("a b/c") + "/pods";
  r.query = {{"labelSelector", "app in (a,b)"}, {"x", "1"}, {"x", "2&3"}, {"e", ""}};
  EXPECT_EQ(r.target(), "/base/api/v1/namespaces/a%20b%2Fc/pods?labelSelector=app+in+%28a%2Cb%29&x=1&x=2%263&e=");
  Request bare;
  bare.url = *Url::parse("http://h");
  EXPECT_EQ(bare.target(), "/");
}

TEST(Headers, MatchWithoutCase) {
  Headers h = {{"Content-Type", "a"}, {"X-One", "1"}};
  EXPECT_EQ(headerValue(h, "content-type").value_or(""), "a");
  EXPECT_FALSE(headerValue(h, "missing"));
  setHeader(h, "CONTENT-TYPE", "b");
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(headerValue(h, "Content-Type").value_or(""), "b");
}

TEST(Proxy, FromEnvironmentFollowsGoRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string target;
    std::string want;  // "" = direct
  };
  std::vector<Case> cases = {
      {{}, "https://api.example", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https://api.example", "http://p:3128"},
      {{{"https_proxy", "p:3128"}}, "https://api.example", "http://p:3128"},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "http://api.example", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://api.example", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https://127.0.0.1:6443", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https://localhost:6443", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "*"}}, "https://api.example", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "example"}}, "https://api.example", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "ample"}}, "https://api.example", "http://p:3128"},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "a.com, api.example"}}, "https://api.example", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "example"}}, "https://x.example", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", ".example"}}, "https://example", "http://p:3128"},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", ".example"}}, "https://x.example", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "*.example"}}, "https://x.example", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"no_proxy", "10.0.0.0/8"}}, "https://10.1.2.3", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://11.1.2.3", "http://p:3128"},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "10.1.2.3"}}, "https://10.1.2.3", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "api.example:6443"}}, "https://api.example:6443", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "api.example:6443"}}, "https://api.example", "http://p:3128"},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto r = proxyFromEnvironment(*Url::parse(c.target), env);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->has_value() ? (*r)->text() : "", c.want) << c.target;
  }
  auto bad = proxyFromEnvironment(*Url::parse("https://api.example"), [](const char* n) -> const char* {
    return std::string(n) == "HTTPS_PROXY" ? "http://p:99999" : nullptr;
  });
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace tw::http
