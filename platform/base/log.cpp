/*
 * Writes "component: message" lines to a replaceable sink, or to stderr when none is set, one at a
 * time under a shared lock.
 */
#include "platform/base/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace tw {
namespace {
std::mutex logMu;
std::function<void(std::string_view)> logSink;
}  // namespace

void setLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(logMu);
  logSink = std::move(sink);
}

void logLine(std::string_view component, std::string_view message) {
  std::string line;
  line.reserve(component.size() + message.size() + 3);
  line.append(component).append(": ").append(message);
  std::lock_guard lk(logMu);
  if (logSink) {
    // Runs with logMu held, so the sink must not call logLine or setLogSink.
    logSink(line);
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tw
