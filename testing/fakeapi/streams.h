// Exec and port-forward serving of the fake API server.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/http/http.h"
#include "platform/http/spdy.h"
#include "testing/fakeapi/fakeapi.h"

namespace tw::fakeapi::detail {

struct StreamHooks {
  std::mutex mu;
  ExecHandler exec;
  bool refuseWs = false;
  std::map<std::string, uint16_t> targets;  // "ns/pod/port" → 127.0.0.1 port
  // Running upgraded connections, to drop them all at once.
  std::set<std::shared_ptr<http::spdy::Session>> sessions;
  std::set<http::WebSocket*> liveWs;
};

// Both return the status they answered with (101 on success).
int serveExec(const http::ServerRequest& r, http::ResponseWriter& w, const std::string& ns,
              const std::string& pod, StreamHooks& hooks);
int servePortForward(const http::ServerRequest& r, http::ResponseWriter& w, const std::string& ns,
                     const std::string& pod, StreamHooks& hooks);

}  // namespace tw::fakeapi::detail
