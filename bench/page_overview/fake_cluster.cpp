// The fake API server for the Overview and Map benchmark: generated pods on ready nodes, and
// one namespace ("bench-map") of related objects for the Map.
//   page_overview_fake KUBECONFIG PODS NODES MAPOBJECTS [NAMESPACES]   (10 namespaces by default)
// prints "ready" once the kubeconfig is written and serves until its input ends.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/base/json.h"
#include "testing/fakeapi/fakeapi.h"

using namespace tw;

namespace {

// Creates an object and gives back the uid the server chose.
Result<std::string> create(kube::MemoryCluster& c, const kube::GVR& gvr, const std::string& ns, const Json& obj) {
  auto r = c.create(gvr, ns, obj);
  if (!r) return r.error();
  return Json::parse(*r)["metadata"]["uid"].get<std::string>();
}

Status created(kube::MemoryCluster& c, const kube::GVR& gvr, const std::string& ns, const Json& obj) {
  auto r = create(c, gvr, ns, obj);
  if (!r) return r.error();
  return {};
}

// Groups of eight: a Deployment, its ReplicaSet, four pods, a Service selecting them and the
// ConfigMap they mount.
Status loadMap(kube::MemoryCluster& c, size_t objects) {
  const std::string ns = "bench-map";
  // Namespaces are cluster-scoped, so the namespace argument is empty here, while everything
  // created below passes ns.
  if (auto r = create(c, {"", "v1", "namespaces"}, "", Json{{"metadata", {{"name", ns}}}}); !r) return r.error();
  // The count is rounded up to whole groups and leaves the namespace itself out: 20 asked for runs
  // g = 0, 1, 2 and creates 24 objects, and 0 creates just the namespace.
  for (size_t g = 0; g * 8 < objects; ++g) {
    std::string app = "app-" + std::to_string(g);
    // The Deployment's matchLabels, the pods' labels and the Service's selector all use this one
    // value. Its app name differs per group, so a selector matches the four pods of its own group
    // and no others.
    Json labels = {{"app", app}};
    // Owners have to be created before what they own, because an owner reference needs the uid
    // that the server hands out: Deployment, then ReplicaSet, then pods.
    auto duid = create(c, {"apps", "v1", "deployments"}, ns,
                       Json{{"metadata", {{"name", app}, {"namespace", ns}}},
                            {"spec", {{"replicas", 4}, {"selector", {{"matchLabels", labels}}}}},
                            {"status", {{"readyReplicas", 4}}}});
    if (!duid) return duid.error();
    Json owner = Json::array({{{"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"name", app}, {"uid", *duid}, {"controller", true}}});
    auto rsuid = create(c, {"apps", "v1", "replicasets"}, ns,
                        Json{{"metadata", {{"name", app + "-rs"}, {"namespace", ns}, {"ownerReferences", owner}}},
                             {"spec", {{"replicas", 4}}},
                             {"status", {{"replicas", 4}, {"readyReplicas", 4}}}});
    if (!rsuid) return rsuid.error();
    // The pods name the ReplicaSet as their owner, not the Deployment, so the way from a pod to
    // its Deployment takes two steps, as in a real cluster.
    Json rsOwner = Json::array({{{"apiVersion", "apps/v1"}, {"kind", "ReplicaSet"}, {"name", app + "-rs"}, {"uid", *rsuid}, {"controller", true}}});
    // Four pods match the replica counts written into the Deployment and the ReplicaSet above;
    // change them together, and the group size of eight with them.
    for (int p = 0; p < 4; ++p) {
      TW_TRY(created(c, {"", "v1", "pods"}, ns,
                    Json{{"metadata", {{"name", app + "-" + std::to_string(p)}, {"namespace", ns}, {"labels", labels}, {"ownerReferences", rsOwner}}},
                         {"spec", {{"containers", Json::array({{{"name", "c"}, {"image", "registry.example/app:1"}}})},
                                   {"volumes", Json::array({{{"name", "cfg"}, {"configMap", {{"name", app + "-config"}}}}})}}},
                         {"status", {{"phase", "Running"},
                                     {"containerStatuses", Json::array({{{"name", "c"}, {"ready", true}, {"state", {{"running", Json::object()}}}}})}}}}));
    }
    TW_TRY(created(c, {"", "v1", "services"}, ns,
                  Json{{"metadata", {{"name", app}, {"namespace", ns}}}, {"spec", {{"selector", labels}}}}));
    // The name must equal the one in the pods' "cfg" volume. That link goes by name and needs no
    // uid, which is why the ConfigMap can come after the pods.
    TW_TRY(created(c, {"", "v1", "configmaps"}, ns,
                  Json{{"metadata", {{"name", app + "-config"}, {"namespace", ns}}}, {"data", {{"k", "v"}}}}));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return std::fprintf(stderr, "usage: page_overview_fake KUBECONFIG PODS NODES MAPOBJECTS [NAMESPACES]\n"), 2;
  size_t pods = std::strtoul(argv[2], nullptr, 10);
  size_t nodes = std::strtoul(argv[3], nullptr, 10);
  size_t mapObjects = std::strtoul(argv[4], nullptr, 10);
  size_t namespaces = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 10;
  auto api = fakeapi::FakeApiServer::start();
  if (!api) return std::fprintf(stderr, "fake API server: %s\n", api.error().text().c_str()), 1;
  auto& srv = **api;
  auto& c = srv.cluster();
  // The command line has NODES before NAMESPACES, but loadPods takes namespaces first. Both are
  // size_t, so swapping them would still compile.
  if (auto st = fakeapi::loadPods(c, pods, namespaces, nodes); !st)
    return std::fprintf(stderr, "loading pods: %s\n", st.error().text().c_str()), 1;
  for (size_t i = 0; i < nodes; ++i) {
    Json n = {{"metadata", {{"name", "node-" + std::to_string(i)}}},
              {"status", {{"conditions", Json::array({{{"type", "Ready"}, {"status", "True"}}})},
                          {"allocatable", {{"cpu", "16"}, {"memory", "64Gi"}, {"pods", "110"}}},
                          {"capacity", {{"cpu", "16"}, {"memory", "64Gi"}, {"pods", "110"}}}}}};
    if (auto st = created(c, {"", "v1", "nodes"}, "", n); !st)
      return std::fprintf(stderr, "node: %s\n", st.error().text().c_str()), 1;
  }
  if (auto st = loadMap(c, mapObjects); !st)
    return std::fprintf(stderr, "map objects: %s\n", st.error().text().c_str()), 1;
  // Written after all objects are loaded, so a client that waits for "ready" finds the complete
  // cluster.
  if (auto st = srv.writeKubeconfig(argv[1]); !st)
    return std::fprintf(stderr, "kubeconfig: %s\n", st.error().text().c_str()), 1;
  std::printf("ready\n");
  // Standard output is buffered when it is a pipe, and the loop below blocks; without the flush, a
  // parent process waiting for "ready" would not see it.
  std::fflush(stdout);
  std::string line;
  // The content of the lines is ignored. The loop keeps main, and with it the server owned by api,
  // alive until the input closes.
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
