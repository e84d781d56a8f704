// Test helpers of the Helm side: release storage objects made by kubectl (never by our
// own code), and the fake helm program in a private folder on PATH.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/kube_testing.h"
#include "safety/helm.h"

namespace tw::testing_helm {

using testing_clusters::sh;
using testing_clusters::shellQuote;

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

inline std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Helm's record JSON for one revision.
inline std::string record(const std::string& name, const std::string& ns, int rev,
                          const std::string& status, const std::string& chartVersion,
                          const std::string& manifest, const Json& config = Json::object(),
                          const Json& chartValues = Json::object(), const std::string& description = "") {
  Json r = {{"name", name},
            {"namespace", ns},
            {"version", rev},
            {"info",
             {{"first_deployed", "2026-12-01T10:00:00.123456789Z"},
              {"last_deployed", "2026-12-0" + std::to_string(rev % 9 + 1) + "T10:00:00.5Z"},
              {"status", status},
              {"description", description.empty() ? "Upgrade complete" : description},
              {"notes", "Visit http://" + name + "." + ns + "/"}}},
            {"chart",
             {{"metadata",
               {{"name", "webapp"}, {"version", chartVersion}, {"appVersion", "1." + std::to_string(rev)},
                {"icon", "https://example.com/icon.png"}}},
              {"values", chartValues},
              {"templates", Json::array()}}},
            {"config", config},
            {"manifest", manifest}};
  return r.dump();
}

// The fake helm in a bin folder of the test's own, first on PATH while the test runs.
class FakeHelmPath {
 protected:
  void putOnPath(const std::string& root) {
    bin_ = root + "/bin";
    std::filesystem::create_directories(bin_);
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
  }
  void restorePath() { ::setenv("PATH", oldPath_.c_str(), 1); }

  void installFakeHelm() {
    std::filesystem::copy_file(std::string(TW_SOURCE_DIR) + "/testing/fakehelm/helm", bin_ + "/helm",
                               std::filesystem::copy_options::overwrite_existing);
  }
  std::string helmFile(const std::string& f) { return readText(bin_ + "/" + f); }
  void setHelm(const std::string& f, const std::string& text) { writeText(bin_ + "/" + f, text); }
  std::vector<std::string> helmArgs() {
    std::string a = helmFile("args");
    std::vector<std::string> out;
    size_t p = 0;
    for (size_t z; (z = a.find('\0', p)) != std::string::npos; p = z + 1) out.push_back(a.substr(p, z - p));
    return out;
  }

  std::string bin_, oldPath_;
};

class HelmTest : public testing_kube::KubeTest, protected FakeHelmPath {
 protected:
  void SetUp() override {
    KubeTest::SetUp();
    helm_ = std::make_unique<Helm>(*kube_);
    putOnPath(root_);
  }
  void TearDown() override {
    restorePath();
    helm_.reset();
    KubeTest::TearDown();
  }


  // One storage object made by kubectl: a Secret of Helm's type (payload gzipped and
  // base64'd by the shell tools, base64'd again by kubectl) or a ConfigMap, labelled
  // with kubectl label --local and created in the fake cluster by kubectl.
  // encoding: "gzip" (Helm's own), "plain" (base64 of the JSON only) or "raw" (the
  // payload file's text as given).
  void store(const std::string& kind, const std::string& ns, const std::string& name, const std::string& version,
             const std::string& payload, const std::string& encoding = "gzip",
             std::map<std::string, std::string> labels = {}, const std::string& objName = "") {
    static int n = 0;
    std::string file = root_ + "/payload-" + std::to_string(++n);
    writeText(file, payload);
    std::string enc = file + ".enc";
    if (encoding == "gzip")
      ASSERT_EQ(sh("gzip -c " + shellQuote(file) + " | base64 -w0 > " + shellQuote(enc)).rc, 0);
    else if (encoding == "plain")
      ASSERT_EQ(sh("base64 -w0 < " + shellQuote(file) + " > " + shellQuote(enc)).rc, 0);
    else
      enc = file;
    std::string object = objName.empty() ? "sh.helm.release.v1." + name + ".v" + version : objName;
    std::string create =
        kind == "Secret"
            ? "create secret generic " + shellQuote(object) + " --type=helm.sh/release.v1 --from-file=release=" +
                  shellQuote(enc)
            : "create configmap " + shellQuote(object) + " --from-file=release=" + shellQuote(enc);
    if (!labels.count("owner")) labels["owner"] = "helm";
    if (!name.empty() && !labels.count("name")) labels["name"] = name;
    if (!labels.count("version")) labels["version"] = version;
    if (!labels.count("status")) labels["status"] = "deployed";
    std::string lab;
    for (auto& [k, v] : labels)
      if (v != "-") lab += " " + shellQuote(k + "=" + v);
    std::string kc = "env KUBECONFIG=" + shellQuote(kubeconfig_) + " kubectl ";
    auto r = sh(kc + create + " -n " + ns + " --dry-run=client -o json | " + kc + "label --local -f - " + lab +
                " -o json | " + kc + "create -f - -o name");
    ASSERT_EQ(r.rc, 0) << r.out;
  }

  std::unique_ptr<Helm> helm_;
};

}  // namespace tw::testing_helm
