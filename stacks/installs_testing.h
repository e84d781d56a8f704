// Test fixture of installs: the stacks fixture plus user templates, job waits, kubectl
// reads of the records and Helm release Secrets made by kubectl.
#pragma once

#include <filesystem>
#include <string>

#include "safety/helm_testing.h"
#include "stacks/stacks_testing.h"
#include "testing/eventually.h"

namespace tw::testing_installs {

using namespace std::chrono_literals;
using testing_clusters::sh;
using testing_clusters::shellQuote;
using tw::eventually;

// A small user stack: a password, a text and a bool field; a manifest component, one
// switched by the bool, and an access page.
inline std::string demoStack(const std::string& configManifest = "", bool withExtra = true) {
  std::string config = configManifest.empty() ? "    apiVersion: v1\n"
                                                "    kind: ConfigMap\n"
                                                "    metadata:\n"
                                                "      name: demo-a\n"
                                                "    data:\n"
                                                "      msg: {{ quote .msg }}\n"
                                                "    ---\n"
                                                "    apiVersion: v1\n"
                                                "    kind: ConfigMap\n"
                                                "    metadata:\n"
                                                "      name: demo-b\n"
                                              : configManifest;
  return "id: demo\n"
         "name: Demo\n"
         "category: Other\n"
         "namespace: demo\n"
         "description: A stack of tests.\n"
         "fields:\n"
         "- key: pass\n"
         "  label: Password\n"
         "  type: password\n"
         "  generate: true\n"
         "- key: msg\n"
         "  label: Message\n"
         "  default: hello\n"
         "  required: true\n"
         "- key: extra\n"
         "  label: Extra\n"
         "  type: bool\n"
         "  default: \"true\"\n"
         "components:\n"
         "- name: config\n"
         "  title: Config\n"
         "  manifest: |\n" +
         config +
         (withExtra ? "- name: extra\n"
                      "  title: Extra\n"
                      "  when: extra\n"
                      "  manifest: |\n"
                      "    apiVersion: v1\n"
                      "    kind: ConfigMap\n"
                      "    metadata:\n"
                      "      name: demo-extra\n"
                    : "") +
         "access:\n"
         "- label: Web\n"
         "  service: web\n"
         "  port: 80\n"
         "  password: pass\n"
         "- label: Admin\n"
         "  service: web\n"
         "  port: 80\n"
         "  scheme: \"{{ if .extra }}https{{ end }}\"\n"
         "  path: /{{ .Namespace }}/\n"
         "  passwordSecret: grafana-admin/admin-password\n"
         "- label: Odd\n"
         "  service: web\n"
         "  port: 80\n"
         "  scheme: ftp\n";
}

class InstallsTest : public testing_stacks::StacksTest {
 protected:
  void SetUp() override {
    StacksTest::SetUp();
    installFakeHelm();
  }

  void writeStack(const std::string& id, const std::string& text) {
    std::filesystem::create_directories(stacks_->folder());
    testing_stacks::writeText(stacks_->folder() + "/" + id + ".yaml", text);
    auto s = stacks_->find(id);
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  StackRequest request(const std::string& stack, const std::string& ns, StackValues values = {},
                       std::map<std::string, std::string> overrides = {}) {
    return StackRequest{stack, ns, std::move(values), std::move(overrides)};
  }

  // The job once it stopped running, with its output.
  StackJob waitJob(const std::string& id) {
    StackJob out;
    bool ended = eventually([&] {
      for (auto& j : stacks_->Jobs(ctx))
        if (j.id == id && j.state != "running") {
          out = j;
          return true;
        }
      return false;
    });
    EXPECT_TRUE(ended) << "job " << id << " still runs";
    out.output = output(id);
    return out;
  }
  StackJob run(const StackRequest& req) {
    auto id = stacks_->Install(ctx, id_, req);
    EXPECT_TRUE(id.ok()) << id.error().text();
    if (!id) return {};
    return waitJob(*id);
  }

  // kubectl's view of both record objects: kind → object.
  std::map<std::string, Json> recordObjects(const std::string& ns, const std::string& stack) {
    auto r = kubectl("get cm,secret tarnwick-stack-" + stack + " -n " + ns + " -o json --ignore-not-found");
    std::map<std::string, Json> out;
    if (r.rc != 0 || r.out.empty()) return out;
    auto j = parseJson(r.out);
    if (!j) return out;
    const Json& items = j->contains("items") ? (*j)["items"] : Json::array({*j});
    for (const auto& i : items) out[i.value("kind", "")] = i;
    return out;
  }
  Json recordJson(const std::string& ns, const std::string& stack) {
    auto objs = recordObjects(ns, stack);
    if (!objs.count("ConfigMap")) return Json();
    return parseJson(objs["ConfigMap"]["data"].value("record.json", "")).value_or(Json());
  }
  // Names of the objects of a kind that carry the stack label with that value.
  std::vector<std::string> labelled(const std::string& kind, const std::string& stack, const std::string& ns = "") {
    auto r = kubectl("get " + kind + " -l " + std::string(kStackLabel) + "=" + stack +
                     (ns.empty() ? " -A" : " -n " + ns) + " -o jsonpath='{range .items[*]}{.metadata.name}{\"\\n\"}{end}'");
    std::vector<std::string> out;
    size_t p = 0;
    while (p < r.out.size()) {
      size_t nl = r.out.find('\n', p);
      if (nl == std::string::npos) nl = r.out.size();
      if (nl > p) out.push_back(r.out.substr(p, nl - p));
      p = nl + 1;
    }
    return out;
  }

  // A Helm release Secret made by kubectl, as Helm stores it.
  void helmRelease(const std::string& ns, const std::string& name, const std::string& chartVersion) {
    static int n = 0;
    std::string file = root_ + "/release-" + std::to_string(++n);
    testing_stacks::writeText(file, testing_helm::record(name, ns, 1, "deployed", chartVersion, ""));
    ASSERT_EQ(sh("gzip -c " + shellQuote(file) + " | base64 -w0 > " + shellQuote(file + ".enc")).rc, 0);
    std::string kc = "env KUBECONFIG=" + shellQuote(kubeconfig_) + " kubectl ";
    auto r = sh(kc + "create secret generic sh.helm.release.v1." + name + ".v1 --type=helm.sh/release.v1" +
                " --from-file=release=" + shellQuote(file + ".enc") + " -n " + ns +
                " --dry-run=client -o json | " + kc + "label --local -f - owner=helm name=" + name +
                " version=1 status=deployed -o json | " + kc + "create -f - -o name");
    ASSERT_EQ(r.rc, 0) << r.out;
  }
};

}  // namespace tw::testing_installs
