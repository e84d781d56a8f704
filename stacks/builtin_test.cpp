// The built-in stacks: each is read and checked, rendered with its defaults and with
// every optional field set; the manifests are read back by kubectl and the Helm values
// by python3-yaml, and the tests look at what they hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/clusters_testing.h"
#include "platform/base/encoding.h"
#include "platform/base/yaml.h"
#include "stacks/builtin.h"
#include "stacks/stack.h"
#include "stacks/builtin_testing.h"

namespace tw {
namespace {

using testing_clusters::sh;
using testing_clusters::shellQuote;

// A missing or unreadable template records a failure and gives back an empty Stack, so the calling
// test goes on instead of dereferencing nothing.
Stack builtin(const std::string& id) {
  const EmbeddedFile* f = findBuiltinStack("stacks/" + id + ".yaml");
  if (!f) {
    ADD_FAILURE() << "no built-in " << id;
    return {};
  }
  auto s = parseStack(f->bytes);
  if (!s) {
    ADD_FAILURE() << id << ": " << s.error().text();
    return {};
  }
  return *s;
}

// Generated passwords would differ between renders; these stand in for them.
StackValues fixPasswords(const Stack& s, StackValues v) {
  // Only passwords the request leaves out are filled, so one from everythingSet() stays
  // "Given-pass-1". render() and readers() both come through here: their texts must match byte for
  // byte, since the text is the lookup key.
  for (const auto& f : s.fields)
    if (f.type == "password" && !v.count(f.key)) v[f.key] = "Made-pass-2";
  return v;
}

// The resolved values are kept beside the components so that notes and links can be made from the
// same run.
struct Rendered {
  std::map<std::string, PlannedComponent> byName;
  StackValues values;
};

// Turns a request into components by the same steps as readers(): fill passwords, resolve values,
// plan. Errors are recorded as failures but do not stop the run, so the caller still gets whatever
// was planned.
Rendered render(const Stack& s, const StackValues& given) {
  StackValues request = fixPasswords(s, given);
  auto [values, errors] = resolveValues(&request, nullptr, s);
  EXPECT_TRUE(errors.empty()) << s.id << ": " << dump(OrderedJson(errors));
  Rendered r;
  r.values = values;
  for (auto& c : planStack(s.ns, values, {}, s)) {
    EXPECT_EQ(c.error, "") << s.id << "/" << c.name << ":\n" << c.content;
    r.byName[c.name] = c;
  }
  return r;
}

std::string tempFile(const std::string& text) {
  // mkstemp writes the real name over the X's, so this has to be a writable array and not a string
  // literal pointer. The caller removes the file.
  char tmpl[] = "/tmp/tw-stack-XXXXXX";
  int fd = ::mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  return tmpl;
}

// Must stay in file-name order with one entry for each built-in file: AllReadAndCheck compares the
// two lists position by position.
const char* kIds[] = {"argocd", "elk", "ingress", "kafka", "loki", "opensearch", "postgres", "prometheus", "valkey"};

// What the readers make of every rendered text of the tests, read in one kubectl and
// one python3 run (each start costs a good part of a second).
struct Readers {
  // The whole rendered text is the key, so a test finds its result only if it renders exactly what
  // readers() rendered.
  std::map<std::string, Json> objects;  // manifest text -> the objects kubectl read
  std::map<std::string, Json> values;   // Helm values text -> what python3-yaml read
};

// Each request whose manifests or Helm values a test reads back has to be listed here, or
// kubectlObjects() and pyYaml() fail with "did not read". That is why elk has a third entry, the
// one without Logstash.
std::vector<StackValues> requestsFor(const Stack& s) {
  std::vector<StackValues> out{{}, everythingSet(s)};
  if (s.id == "elk") out.push_back({{"logstash", "false"}});
  return out;
}

const Readers& readers() {
  // A function-local static: the first test that asks pays for both tool runs, and later calls in
  // the process reuse the result.
  static const Readers r = [] {
    Readers r;
    std::vector<std::string> manifests, values;
    for (const char* id : kIds) {
      Stack s = builtin(id);
      for (const auto& given : requestsFor(s)) {
        StackValues req = fixPasswords(s, given);
        auto [vals, errors] = resolveValues(&req, nullptr, s);
        for (const auto& c : planStack(s.ns, vals, {}, s)) {
          // Skipped components, address lists and failed renders have no text for either tool;
          // render() reports the errors when a test renders the same request.
          if (c.skipped || c.kind == "urls" || !c.error.empty()) continue;
          if (c.kind == "manifest" && !r.objects.count(c.content)) {
            // The null entry marks the text as queued, so a second request that renders the same
            // text does not add it again. If the tool gives nothing back, the null remains and the
            // lookup reports it.
            r.objects[c.content] = Json();
            manifests.push_back(c.content);
          } else if (c.kind == "helm" && !r.values.count(c.content)) {
            r.values[c.content] = Json();
            values.push_back(c.content);
          }
        }
      }
    }
    // kubectl reads all manifests at once; our reader counts each one's documents to
    // share the objects out again.
    std::string all;
    // With counts {3, 1}, objects 0 to 2 of kubectl's output belong to the first manifest and
    // object 3 to the second.
    std::vector<size_t> counts;
    for (const auto& m : manifests) {
      size_t n = 0;
      for (const auto& doc : splitYAMLDocs(m)) {
        auto j = parseYaml(doc);
        // A document holding only comments or blank lines parses to null and yields no object, so
        // counting it would shift the share of every manifest after it.
        if (j && !j->is_null()) n++;
      }
      counts.push_back(n);
      // The newline before the separator keeps "---" on its own line even when a manifest does not
      // end with one.
      all += m + "\n---\n";
    }
    std::string path = tempFile(all);
    // With --local kubectl works on the file alone and asks no cluster. The label is there because
    // the command needs one; it shows up in each object's metadata, which the tests read only for
    // names and annotations.
    auto k = sh("kubectl label --local -f " + shellQuote(path) + " t=1 -o json");
    ::unlink(path.c_str());
    auto objs = parseDocuments(k.out);
    EXPECT_TRUE(objs.ok()) << k.out;
    size_t at = 0;
    for (size_t i = 0; i < manifests.size(); i++) {
      Json list = Json::array();
      // The index runs on across manifests, and the bound stops it at the end of a short output.
      for (size_t n = 0; n < counts[i] && objs && at < objs->size(); n++) list.push_back((*objs)[at++]);
      r.objects[manifests[i]] = list;
    }
    // Objects left over after the sharing out mean that our reader and kubectl disagree about the
    // number of documents.
    EXPECT_TRUE(objs && at == objs->size()) << "kubectl read " << (objs ? objs->size() : 0) << " objects, "
                                           << at << " expected";
    // All texts travel as one JSON array of strings, so a single file serves them all and the
    // position in the array ties each answer to its text.
    path = tempFile(dump(Json(values)));
    // safe_load gives None for an empty text; "or {}" turns that into an empty object, so null
    // keeps meaning "not read" in pyYaml().
    auto py = sh("python3 -c 'import json,sys,yaml; print(json.dumps([yaml.safe_load(d) or {} for d in json.load(open(sys.argv[1]))]))' " +
                 shellQuote(path));
    ::unlink(path.c_str());
    auto docs = parseJson(py.out);
    EXPECT_TRUE(docs && docs->is_array() && docs->size() == values.size()) << "python3-yaml: " << py.out;
    for (size_t i = 0; docs && i < values.size() && i < docs->size(); i++) r.values[values[i]] = (*docs)[i];
    return r;
  }();
  return r;
}

// The objects of a manifest as kubectl reads them: "Kind/name" in order.
std::vector<std::string> kubectlObjects(const std::string& manifest, Json* items = nullptr) {
  // A text that was never queued and one still holding its null placeholder end up in the same
  // failure.
  auto it = readers().objects.find(manifest);
  if (it == readers().objects.end() || !it->second.is_array()) {
    ADD_FAILURE() << "kubectl did not read\n" << manifest;
    return {};
  }
  std::vector<std::string> out;
  for (const auto& o : it->second) out.push_back(o.value("kind", "") + "/" + o["metadata"].value("name", ""));
  // Written only on success: after a failure the caller's items keep what they held before.
  if (items) *items = it->second;
  return out;
}

// A Helm values text as python3-yaml reads it.
Json pyYaml(const std::string& text) {
  auto it = readers().values.find(text);
  if (it == readers().values.end() || it->second.is_null()) {
    ADD_FAILURE() << "python3-yaml did not read\n" << text;
    return Json::object();
  }
  return it->second;
}

// Follows a path through objects by key and through arrays by number: {"tls", "0", "secretName"}
// takes the first tls entry. Returns nullptr at the first step that does not exist. The result
// points into j, so j must outlive it.
const Json* at(const Json& j, std::initializer_list<std::string> path) {
  const Json* cur = &j;
  for (const auto& k : path) {
    // Objects are tried first, so a numeric step on an object is looked up as a key. Each step is
    // one whole key, so dots and slashes in names such as "cert-manager.io/cluster-issuer" need no
    // escaping.
    if (cur->is_object() && cur->contains(k)) cur = &(*cur)[k];
    else if (cur->is_array() && !k.empty() && std::isdigit(static_cast<unsigned char>(k[0])) &&
             std::stoul(k) < cur->size())
      cur = &(*cur)[std::stoul(k)];
    else return nullptr;
  }
  return cur;
}

TEST(BuiltinStacks, AllReadAndCheck) {
  // An ASSERT, because the loop below indexes kIds once for each file and a tenth file would run
  // past its end.
  ASSERT_EQ(builtinStackFiles().size(), 9u);
  size_t i = 0;
  for (const auto& f : builtinStackFiles()) {
    EXPECT_EQ(f.name, std::string("stacks/") + kIds[i++] + ".yaml");
    auto s = parseStack(f.bytes);
    ASSERT_TRUE(s.ok()) << f.name << ": " << s.error().text();
    EXPECT_EQ("stacks/" + s->id + ".yaml", f.name);
    // These two are expected to install without Helm; the other seven must report that they need
    // it.
    bool noHelm = s->id == "elk" || s->id == "valkey";
    EXPECT_EQ(s->needsHelm, !noHelm) << s->id;
    for (const auto& a : s->access) EXPECT_FALSE(a.label.empty()) << s->id;
  }
}

// Every template renders with defaults and with every field set; every manifest is
// read by kubectl, every Helm values text by python3-yaml.
TEST(BuiltinStacks, RenderAndReadBack) {
  for (const char* id : kIds) {
    Stack s = builtin(id);
    // Both passes use requests that requestsFor() also lists, so their texts are already in
    // readers().
    for (bool all : {false, true}) {
      StackValues req = all ? everythingSet(s) : StackValues{};
      auto r = render(s, req);
      for (const auto& [name, c] : r.byName) {
        if (c.skipped || c.kind == "urls") continue;
        if (c.kind == "manifest") {
          EXPECT_FALSE(kubectlObjects(c.content).empty()) << id << "/" << name;
        } else {
          EXPECT_TRUE(pyYaml(c.content).is_object()) << id << "/" << name;
        }
      }
      // The notes render with the run's values too.
      auto notes = renderStackTemplate("notes", s.notes, templateData(s.ns, s, r.values));
      EXPECT_TRUE(notes.ok()) << id << ": " << (notes.ok() ? "" : notes.error().text());
      // With the defaults there must be no links at all; with every field set the condition holds
      // whatever the number.
      EXPECT_TRUE(stackLinks(r.values, s).size() == 0 || all) << id;
    }
  }
}

// Each row renders one stack, takes one component's values text as python3-yaml read it and
// compares the value at a path. The rows with nullopt guard against keys written with an empty
// value when their field is not set.
TEST(BuiltinStacks, HelmValuesHoldWhatTheFieldsSay) {
  struct Check {
    const char* stack;
    const char* component;
    bool all;  // with every field set, else with the defaults
    std::vector<std::string> path;
    std::optional<Json> want;  // nullopt: the key is absent
  } checks[] = {
      {"prometheus", "kube-prometheus-stack", true, {"grafana", "adminPassword"}, Json("Given-pass-1")},
      {"prometheus", "kube-prometheus-stack", true, {"grafana", "persistence", "storageClassName"}, Json("fast")},
      {"prometheus", "kube-prometheus-stack", false, {"grafana", "persistence", "storageClassName"}, std::nullopt},
      {"prometheus", "kube-prometheus-stack", true, {"grafana", "ingress", "annotations", "cert-manager.io/cluster-issuer"}, Json("letsencrypt")},
      {"prometheus", "kube-prometheus-stack", true, {"grafana", "ingress", "tls", "0", "secretName"}, Json("grafana-tls")},
      {"prometheus", "kube-prometheus-stack", true, {"alertmanager", "ingress", "tls", "0", "secretName"}, Json("alertmanager-tls")},
      {"prometheus", "kube-prometheus-stack", true, {"prometheus", "ingress", "tls", "0", "secretName"}, Json("prometheus-tls")},
      {"prometheus", "kube-prometheus-stack", true, {"prometheus", "prometheusSpec", "storageSpec", "volumeClaimTemplate", "spec", "storageClassName"}, Json("fast")},
      {"prometheus", "kube-prometheus-stack", false, {"grafana", "ingress"}, std::nullopt},
      {"prometheus", "kube-prometheus-stack", false, {"alertmanager", "enabled"}, Json(true)},
      {"prometheus", "kube-prometheus-stack", false, {"kubeEtcd", "enabled"}, Json(false)},
      {"prometheus", "kube-prometheus-stack", false, {"prometheus", "prometheusSpec", "retention"}, Json("15d")},
      {"loki", "grafana", true, {"adminPassword"}, Json("Given-pass-1")},
      {"loki", "grafana", true, {"ingress", "tls", "0", "secretName"}, Json("grafana-tls")},
      {"loki", "grafana", true, {"ingress", "annotations", "cert-manager.io/cluster-issuer"}, Json("letsencrypt")},
      {"loki", "grafana", false, {"persistence", "storageClassName"}, std::nullopt},
      {"loki", "loki", true, {"gateway", "ingress", "tls", "0", "secretName"}, Json("loki-push-tls")},
      {"loki", "loki", true, {"gateway", "basicAuth", "username"}, Json("logs")},
      {"loki", "loki", true, {"singleBinary", "persistence", "storageClass"}, Json("fast")},
      {"loki", "loki", false, {"gateway", "enabled"}, Json(false)},
      {"loki", "loki", false, {"loki", "limits_config", "retention_period"}, Json("7d")},
      {"argocd", "argocd", true, {"server", "ingress", "tls"}, Json(true)},
      {"argocd", "argocd", true, {"server", "ingress", "annotations", "cert-manager.io/cluster-issuer"}, Json("letsencrypt")},
      {"argocd", "argocd", true, {"global", "domain"}, Json("domain.example.com")},
      {"argocd", "argocd", false, {"server"}, std::nullopt},
      {"argocd", "argocd", false, {"configs", "params", "server.insecure"}, Json(true)},
      {"argocd", "argocd", true, {"redis-ha", "enabled"}, Json(true)},
      {"opensearch", "dashboards", true, {"ingress", "tls", "0", "secretName"}, Json("dashboards-tls")},
      {"opensearch", "opensearch", true, {"persistence", "storageClass"}, Json("fast")},
      {"opensearch", "opensearch", false, {"opensearchJavaOpts"}, Json("-Xms1g -Xmx1g")},
      {"ingress", "traefik", false, {"ingressClass", "name"}, Json("traefik")},
      {"ingress", "traefik", false, {"service", "type"}, Json("LoadBalancer")},
      {"ingress", "cert-manager", false, {"crds", "enabled"}, Json(true)},
      {"kafka", "strimzi", false, {"watchAnyNamespace"}, Json(true)},
  };
  for (const auto& c : checks) {
    Stack s = builtin(c.stack);
    auto r = render(s, c.all ? everythingSet(s) : StackValues{});
    // An unknown component name does not throw here: operator[] adds an empty component, and the
    // lookup then runs on empty text.
    Json doc = pyYaml(r.byName[c.component].content);
    std::string where = std::string(c.stack) + "/" + c.component + (c.all ? " (all set) " : " (defaults) ");
    for (const auto& p : c.path) where += "." + p;
    const Json* got = &doc;
    // The path is a run-time vector while at() takes an initializer list, so it is walked one step
    // at a time. Once a step is missing, got stays nullptr for the rest.
    for (const auto& p : c.path) got = got ? at(*got, {p}) : nullptr;
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << where << " is " << (got ? got->dump() : "");
    } else {
      // An ASSERT, since the next line dereferences got; a missing key therefore ends the test and
      // later rows are not checked.
      ASSERT_NE(got, nullptr) << where << " is missing in\n" << r.byName[c.component].content;
      EXPECT_EQ(*got, *c.want) << where;
    }
  }
}

// The vectors are compared whole, so an extra object, a missing one or a changed order fails. The
// checks below the table rely on that order when they pick objects by index.
TEST(BuiltinStacks, ManifestsHoldTheExpectedObjects) {
  struct Check {
    const char* stack;
    const char* component;
    bool all;
    std::vector<std::string> objects;
  } checks[] = {
      {"valkey", "valkey", false, {"Secret/valkey", "Service/valkey", "StatefulSet/valkey"}},
      {"elk", "elasticsearch", false, {"Elasticsearch/elasticsearch"}},
      {"elk", "kibana", false, {"Kibana/kibana"}},
      {"elk", "kibana", true, {"Kibana/kibana", "Ingress/kibana"}},
      {"elk", "logstash", false, {"Logstash/logstash"}},
      {"elk", "filebeat", false,
       {"ServiceAccount/filebeat", "ClusterRole/elk-filebeat", "ClusterRoleBinding/elk-filebeat", "Beat/filebeat"}},
      {"ingress", "issuers", false, {"ClusterIssuer/selfsigned"}},
      {"ingress", "issuers", true, {"ClusterIssuer/selfsigned", "ClusterIssuer/letsencrypt", "ClusterIssuer/letsencrypt-staging"}},
      {"kafka", "cluster", false, {"KafkaNodePool/kafka-nodes", "Kafka/kafka"}},
      {"postgres", "cluster", false, {"Cluster/postgres"}},
      {"opensearch", "account", false, {"Secret/opensearch-admin"}},
  };
  for (const auto& c : checks) {
    Stack s = builtin(c.stack);
    auto r = render(s, c.all ? everythingSet(s) : StackValues{});
    EXPECT_EQ(kubectlObjects(r.byName[c.component].content), c.objects) << c.stack << "/" << c.component;
  }

  // The storage class reaches the volume claims only when it is set.
  Stack v = builtin("valkey");
  // Index 2 is the StatefulSet and index 0 the Secret, in the order given in the table above; the
  // size check guards both.
  for (bool all : {false, true}) {
    Json items;
    kubectlObjects(render(v, all ? everythingSet(v) : StackValues{}).byName["valkey"].content, &items);
    ASSERT_EQ(items.size(), 3u);
    const Json* sc = at(items[2], {"spec", "volumeClaimTemplates", "0", "spec", "storageClassName"});
    if (all) {
      ASSERT_NE(sc, nullptr);
      EXPECT_EQ(*sc, "fast");
      // The password is readable as plain text because stringData is encoded into data only by the
      // API server, which is not involved here.
      EXPECT_EQ(*at(items[0], {"stringData", "password"}), "Given-pass-1");
    } else {
      EXPECT_EQ(sc, nullptr);
    }
  }
  // The Kibana Ingress carries the class, the issuer and the tls Secret.
  Stack elk = builtin("elk");
  Json items;
  kubectlObjects(render(elk, everythingSet(elk)).byName["kibana"].content, &items);
  // The second object is the Ingress, present because everythingSet() fills the domain; the values
  // compared below are the fixed ones it gives.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(*at(items[1], {"spec", "ingressClassName"}), "nginx");
  EXPECT_EQ(*at(items[1], {"metadata", "annotations", "cert-manager.io/cluster-issuer"}), "letsencrypt");
  EXPECT_EQ(*at(items[1], {"spec", "tls", "0", "secretName"}), "kibana-tls");
}

// Filebeat must have exactly one target: the Elasticsearch reference when Logstash is off, the
// Logstash output when it is on. Both settings are rendered, and each time the other target must
// be absent.
TEST(BuiltinStacks, ElkWithoutLogstashShipsStraightToElasticsearch) {
  Stack s = builtin("elk");
  auto r = render(s, {{"logstash", "false"}});
  // A skipped component stays in the plan under its name, with empty content, rather than
  // disappearing from it.
  EXPECT_TRUE(r.byName["logstash"].skipped);
  EXPECT_EQ(r.byName["logstash"].content, "");
  Json items;
  kubectlObjects(r.byName["filebeat"].content, &items);
  // The Beat comes fourth, after the service account, the role and its binding, hence items[3]
  // below.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(*at(items[3], {"spec", "elasticsearchRef", "name"}), "elasticsearch");
  // "output.logstash" is a single key with a dot in it, not two levels.
  EXPECT_EQ(at(items[3], {"spec", "config", "output.logstash"}), nullptr);

  // An empty request leaves Logstash on, its default.
  auto with = render(s, {});
  kubectlObjects(with.byName["filebeat"].content, &items);
  EXPECT_EQ(at(items[3], {"spec", "elasticsearchRef"}), nullptr);
  EXPECT_NE(at(items[3], {"spec", "config", "output.logstash"}), nullptr);
}

TEST(BuiltinStacks, FieldChecks) {
  Stack kafka = builtin("kafka");
  StackValues req{{"replicas", "1.5"}};
  // Called directly because render() would count the expected error as a failure.
  auto [values, errors] = resolveValues(&req, nullptr, kafka);
  EXPECT_EQ(errors["replicas"], "not in the expected form");

  // The ELK operator's addresses carry the chosen version.
  Stack elk = builtin("elk");
  // This request is not in requestsFor() and need not be: only the source and the namespace are
  // compared, never a text read back by kubectl.
  auto r = render(elk, {{"eckVersion", "3.6.1"}});
  EXPECT_EQ(r.byName["eck-operator"].source,
            "https://download.elastic.co/downloads/eck/3.6.1/crds.yaml\n"
            "https://download.elastic.co/downloads/eck/3.6.1/operator.yaml");
  EXPECT_EQ(r.byName["eck-operator"].ns, "elastic-system");
}

}  // namespace
}  // namespace tw
