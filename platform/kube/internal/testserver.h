// Test-only: a scripted API server on 127.0.0.1 that records what it was sent.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/http.h"

namespace tw::kube::testing {

struct Recorded {
  std::string method, path, target, body, contentType, authorization, userAgent, client;
  http::Query query;
  http::Headers headers;
  // A header that was not sent reads as "", the same as one sent empty.
  std::string header(std::string_view name) const {
    return http::headerValue(headers, name).value_or("");
  }
  // The first value wins when a key is repeated.
  std::string queryValue(std::string_view k) const {
    for (const auto& [a, b] : query)
      if (a == k) return b;
    return "";
  }
};

// Each request is logged before its route runs, so a test that has a route's answer also finds the
// request in requests(). The handler and the test may run on different threads, and mu guards both
// log and route.
class ScriptedServer {
 public:
  using Route = std::function<void(const http::ServerRequest&, http::ResponseWriter&)>;

  explicit ScriptedServer(std::string certPem = "", std::string keyPem = "",
                          std::string clientCaPem = "") {
    http::ServerConfig cfg;
    cfg.certPem = std::move(certPem);
    cfg.keyPem = std::move(keyPem);
    cfg.clientCaPem = std::move(clientCaPem);
    cfg.handler = [this](const http::ServerRequest& r, http::ResponseWriter& w) {
      Recorded rec;
      rec.method = r.method;
      rec.path = r.path;
      rec.target = r.target;
      rec.body = r.body;
      rec.query = r.query;
      rec.headers = r.headers;
      rec.contentType = r.header("Content-Type").value_or("");
      rec.authorization = r.header("Authorization").value_or("");
      rec.userAgent = r.header("User-Agent").value_or("");
      rec.client = r.clientCommonName;
      Route route;
      {
        std::lock_guard lk(mu);
        log.push_back(rec);
        // The route is copied under the lock and called after it is released, so a slow route
        // holds up neither other requests nor the test, and a route may itself call requests() or
        // setRoute().
        route = this->route;
      }
      if (route) {
        route(r, w);
      } else {
        w.setStatus(200);
        w.setHeader("Content-Type", "application/json");
        w.write(R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"x"}})");
      }
    };
    auto s = http::Server::start(std::move(cfg));
    if (!s) {
      // A constructor has no result to return, so a failed start is recorded as a test failure,
      // and url() then gives "".
      ADD_FAILURE() << "server: " << s.error().text();
      return;
    }
    server = std::move(*s);
  }

  // Takes effect from the next request; one already being answered keeps its copy. An empty route
  // brings back the default Pod answer.
  void setRoute(Route r) {
    std::lock_guard lk(mu);
    route = std::move(r);
  }
  std::vector<Recorded> requests() {
    std::lock_guard lk(mu);
    return log;
  }
  // Gives an empty record when nothing has arrived, so a test can compare fields without a check
  // first.
  Recorded last() {
    std::lock_guard lk(mu);
    return log.empty() ? Recorded{} : log.back();
  }
  void clear() {
    std::lock_guard lk(mu);
    log.clear();
  }
  std::string url() const { return server ? server->url() : ""; }

  std::unique_ptr<http::Server> server;

 private:
  std::mutex mu;
  Route route;
  std::vector<Recorded> log;
};

inline void reply(http::ResponseWriter& w, int status, std::string_view body) {
  w.setStatus(status);
  w.setHeader("Content-Type", "application/json");
  w.write(body);
}

}  // namespace tw::kube::testing
