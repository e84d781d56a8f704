// Test helpers of the plugin service: a data folder with the settings registry, the
// headless shell (scripted dialogs, folder watching) and the service, and plugin
// folders and archives made on the spot.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clusters.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "plugins/plugins.h"
#include "testing/host/headless_shell.h"

namespace tw::testing {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/tw-plugins-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& rel) const { return (path / rel).string(); }
};

inline void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

inline std::string readText(const std::string& path) { return readFile(path).value_or(""); }

// Runs a shell command line; its exit code.
inline int sh(const std::string& command) { return std::system(command.c_str()); }

// A plugin folder: package.json with the name and version (and more members when
// given) and, when built, its script at dist/main.js.
inline void makePlugin(const std::string& dir, const std::string& name, const std::string& more = "",
                       bool built = true) {
  writeText(dir + "/package.json", R"({"name":")" + name + R"(","version":"1.0.0","engines":{"tarnwick":">=0.1.0"})" +
                                       (more.empty() ? "" : "," + more) + "}");
  if (built) writeText(dir + "/dist/main.js", "export default {name: '" + name + "'};\n");
}

// "plugins:changed" as the service broadcasts it.
class Events {
 public:
  void push(const std::string& id) {
    std::lock_guard g(mu_);
    seen_.push_back(id);
    cv_.notify_all();
  }
  std::vector<std::string> seen() const {
    std::lock_guard g(mu_);
    return seen_;
  }
  // Waits until at least n events came (30 s at most, as a safety net).
  std::vector<std::string> waitCount(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return seen_.size() >= n; });
    return seen_;
  }
  void clear() {
    std::lock_guard g(mu_);
    seen_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// The service on a data folder of its own; restart() makes it again from what is on disk.
struct Env {
  TempDir tmp;
  std::string data = tmp / "data";
  std::string answers = tmp / "open-answers";
  std::string folderAnswers = tmp / "folder-answers";
  std::string version;
  std::unique_ptr<Clusters> clusters;
  std::unique_ptr<HeadlessShell> shell;
  std::unique_ptr<Plugins> plugins;
  Events events;
  CallContext ctx = CallContext::background();

  explicit Env(std::string appVersion = "0.1.0") : version(std::move(appVersion)) { start(); }
  ~Env() { stop(); }

  void start() {
    fs::create_directories(data);
    clusters = std::make_unique<Clusters>(data);
    if (auto st = clusters->init(); !st) ADD_FAILURE() << st.error().text();
    HeadlessOptions o;
    o.dataDir = data;
    o.openAnswers = answers;
    o.folderAnswers = folderAnswers;
    o.appVersion = version;
    shell = std::make_unique<HeadlessShell>(o);
    plugins = std::make_unique<Plugins>(*clusters, Registry{}, [] {});
    plugins->setShell(shell.get());
    plugins->publishChanged = [this](const std::string& id) { events.push(id); };
  }
  void stop() {
    plugins.reset();
    shell.reset();
    clusters.reset();
  }
  void restart() {
    stop();
    start();
  }

  std::string pluginsDir() const { return data + "/plugins"; }
  std::vector<Plugin> list() { return plugins->List(ctx).value_or({}); }
  // The entries of the plugins folder, sorted ("" when it is missing).
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(pluginsDir(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void chooseFile(const std::string& path) { writeText(answers, path + "\n"); }
  void chooseFolder(const std::string& path) { writeText(folderAnswers, path + "\n"); }
};

}  // namespace tw::testing

namespace tw::testing {

// An archive made by plugins/testdata/archive.py from a JSON list of entries. Archives
// are made once per process (a repeated run reuses them) and read only.
inline std::string makeArchive(const TempDir&, const std::string& name, const std::string& kind,
                               const std::string& entries) {
  static TempDir cache;
  std::string dir = cache / sha256Hex(kind + "\n" + entries).substr(0, 16);
  std::string out = dir + "/" + name;
  if (fileExists(out)) return out;
  fs::create_directories(dir);
  std::string listFile = dir + "/entries.json";
  writeText(listFile, entries);
  int rc = sh("/usr/bin/python3 " TW_TESTDATA "/archive.py '" + out + "' " + kind + " '" + listFile + "'");
  if (rc != 0) ADD_FAILURE() << "archive.py failed for " << name;
  return out;
}

// The package.json and built script of a plugin as archive entries under a prefix.
inline std::string pluginEntries(const std::string& prefix, const std::string& name = "sample",
                                 const std::string& more = "") {
  std::string manifest = R"({"name":")" + name + R"(","version":"1.0.0","engines":{"tarnwick":">=0.1.0"})" +
                         (more.empty() ? "" : "," + more) + "}";
  Json entries = Json::array({{{"name", prefix + "package.json"}, {"data", manifest}},
                              {{"name", prefix + "dist/main.js"}, {"data", "export default {};"}}});
  return dump(entries);
}

// Joins JSON lists of entries.
inline std::string concat(const std::vector<std::string>& lists) {
  Json all = Json::array();
  for (const auto& l : lists)
    for (const auto& e : Json::parse(l)) all.push_back(e);
  return dump(all);
}

}  // namespace tw::testing
