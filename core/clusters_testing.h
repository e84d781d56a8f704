// Test helpers of the cluster registry's tests: a private home and data folder per
// test, file helpers and kubectl as the reader of the files we write.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/clusters.h"
#include "platform/base/files.h"

namespace tw::testing_clusters {

// Returns a readable failure text instead of an error, so a test that compares contents fails with
// the path in its message.
inline std::string slurp(const std::string& path) {
  auto t = readFile(path);
  return t.ok() ? *t : std::string("(unreadable: " + path + ")");
}

// Creates missing parent folders first. A failed ASSERT_NE ends put alone: the calling test goes
// on, already marked as failed.
inline void put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Permission bits with the file type masked off, so a regular file of mode 0100600 gives 0600. A
// path that cannot be examined gives -1, which no real mode equals.
inline int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

// Wraps the text in single quotes, where the shell expands nothing. A quote inside closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

struct CmdResult {
  int rc = -1;
  std::string out;
};

// Collects standard output and drops standard error. rc stays -1 when the shell cannot be started
// or does not exit normally, for example when a signal ends it.
inline CmdResult sh(const std::string& cmd) {
  CmdResult r;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // The output is read to its end first, so the command cannot block on a full pipe while pclose
  // waits for it.
  int st = ::pclose(p);
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// `kubectl config view --raw -o json` of one file.
inline Json kubectlView(const std::string& path) {
  auto r = sh("env KUBECONFIG=" + shellQuote(path) + " kubectl config view --raw -o json");
  // A failed command gives a null value; output that is not JSON gives a discarded one, because
  // parsing is told not to throw.
  if (r.rc != 0) return Json();
  return Json::parse(r.out, nullptr, false);
}

// The result points into list, so the list must outlive it; do not pass a temporary and keep the
// pointer.
inline const Json* named(const Json& list, const std::string& name) {
  if (!list.is_array()) return nullptr;
  for (const auto& e : list)
    if (e.value("name", "") == name) return &e;
  return nullptr;
}

// Contexts a and b share cluster c1 but differ in user, and a alone sets a namespace. Cluster c2
// is used by no context.
inline const char* kKubeconfigAB =
    "apiVersion: v1\nkind: Config\ncurrent-context: a\n"
    "clusters:\n- name: c1\n  cluster:\n    server: https://one.example\n"
    "- name: c2\n  cluster:\n    server: https://two.example\n"
    "users:\n- name: u1\n  user:\n    token: tok-1\n- name: u2\n  user:\n    token: tok-2\n"
    "contexts:\n- name: a\n  context:\n    cluster: c1\n    user: u1\n    namespace: ns-a\n"
    "- name: b\n  context:\n    cluster: c1\n    user: u2\n";

// A private HOME (with .kube) and data folder; KUBECONFIG unset.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/tw-clusters-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    home_ = root_ + "/home";
    data_ = root_ + "/data/Tarnwick";
    std::filesystem::create_directories(home_ + "/.kube");
    oldHome_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("KUBECONFIG");
  }
  void TearDown() override {
    ::setenv("HOME", oldHome_.c_str(), 1);
    ::unsetenv("KUBECONFIG");
    // The root needs its owner rights back before the iterator can open it.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    std::error_code ec;
    // Each entry gets its rights back before the iterator steps into it, so folders a test has
    // locked can still be walked and removed.
    for (auto& e : std::filesystem::recursive_directory_iterator(root_, ec))
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }

  // With init false the registry comes back before init, for tests that prepare or check that step
  // themselves.
  std::unique_ptr<Clusters> make(bool init = true) {
    auto c = std::make_unique<Clusters>(data_);
    if (init) {
      auto st = c->init();
      EXPECT_TRUE(st.ok()) << st.error().text();
    }
    return c;
  }

  std::string defaultConfig() const { return home_ + "/.kube/config"; }

  CallContext ctx = CallContext::background().withWindow("main");
  std::string root_, home_, data_, oldHome_;
};

}  // namespace tw::testing_clusters
