// The access pages of installed stacks (passwords, local port forwards) and what a
// cluster offers the run form.
#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/streams.h"
#include "platform/base/encoding.h"
#include "platform/http/http.h"
#include "platform/kube/client.h"
#include "stacks/stacks.h"

namespace tw {
namespace {

// An empty group means the Kubernetes core API. ClusterIssuer is a custom resource that exists
// only where cert-manager is installed.
const kube::GVR kSecrets{"", "v1", "secrets"};
const kube::GVR kServices{"", "v1", "services"};
const kube::GVR kPods{"", "v1", "pods"};
const kube::GVR kNodes{"", "v1", "nodes"};
const kube::GVR kIngressClasses{"networking.k8s.io", "v1", "ingressclasses"};
const kube::GVR kStorageClasses{"storage.k8s.io", "v1", "storageclasses"};
const kube::GVR kClusterIssuers{"cert-manager.io", "v1", "clusterissuers"};

std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\n\r\v\f");
  // Text of nothing but white space ends here; without this, substr would throw on npos.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\n\r\v\f");
  return std::string(s.substr(b, e - b + 1));
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test has to come first: for a shorter s the subtraction would wrap round and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool privateIPv4(const uint8_t* a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) || a[0] == 127 ||
         (a[0] == 169 && a[1] == 254) || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) ||
         (a[0] == 100 && (a[1] & 0xc0) == 64);
}

// The names of a list, and the one whose annotation marks it the default (the last).
void namesAndDefault(const Result<kube::ObjectList>& list, std::string_view annotation,
                     std::vector<std::string>& names, std::string& def) {
  // A failed list leaves names and def untouched, so a cluster without the resource, or without
  // the right to list it, simply offers no choices.
  if (!list) return;
  for (const auto& o : list->items) {
    names.push_back(o.name());
    auto a = o.annotations();
    // The default is picked in the order of the list, before the sort below.
    if (auto it = a.find(std::string(annotation)); it != a.end() && it->second == "true") def = o.name();
  }
  std::sort(names.begin(), names.end());
}

}  // namespace

// Tries IPv4, then IPv6, then the name's ending. Names are not resolved, so a host name with
// another ending counts as public whatever it points to.
bool privateAddress(std::string_view address) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(address);
  std::array<uint8_t, 16> b{};
  if (::inet_pton(AF_INET, text.c_str(), b.data()) == 1) return privateIPv4(b.data());
  if (::inet_pton(AF_INET6, text.c_str(), b.data()) == 1) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4 address written the IPv6 way is that IPv4 address.
    if (std::memcmp(b.data(), mapped, 12) == 0) return privateIPv4(b.data() + 12);
    bool zero = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
    bool loopback = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1;
    // Beyond :: and ::1, the masks accept fc00::/7, the unique local addresses, and fe80::/10, the
    // link-local ones. An address starting with fd passes, as 0xfd & 0xfe is 0xfc.
    return zero || loopback || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
  }
  return endsWith(address, ".internal") || endsWith(address, ".local");
}

void to_json(OrderedJson& j, const IngressAddress& a) {
  j = OrderedJson::object();
  j["service"] = a.service;
  j["address"] = a.address;
  // Written only when true, so a reader must take a missing key as false.
  if (a.isPrivate) j["private"] = true;
}

void to_json(OrderedJson& j, const StackClusterOptions& o) {
  // Keeps an empty list as [] so that the form can loop over it without a null check.
  auto list = [](const auto& v) { return v.empty() ? OrderedJson::array() : OrderedJson(v); };
  j = OrderedJson::object();
  j["ingressClasses"] = list(o.ingressClasses);
  j["defaultIngressClass"] = o.defaultIngressClass;
  j["clusterIssuers"] = list(o.clusterIssuers);
  j["storageClasses"] = list(o.storageClasses);
  j["defaultStorageClass"] = o.defaultStorageClass;
  j["ingressAddresses"] = list(o.ingressAddresses);
  j["nodeAddresses"] = list(o.nodeAddresses);
  // Unlike the default classes, which are written even when empty, this key is left out when there
  // is no host.
  if (!o.apiServerHost.empty()) j["apiServerHost"] = o.apiServerHost;
}

// The common first step of Password and Open: finds the stack, checks the page index and opens the
// connection. The index is checked as a signed number before the cast, so -1 is refused and not
// turned into a huge index.
Result<Stacks::AccessPage> Stacks::access(const std::string& cluster, const std::string&, const std::string& id,
                                          int64_t page) {
  TW_ASSIGN(Stack s, find(id));
  if (page < 0 || page >= static_cast<int64_t>(s.access.size())) return Err("no such page");
  TW_ASSIGN(ConnPtr c, kube_.connections().conn(cluster));
  StackAccess a = s.access[static_cast<size_t>(page)];
  return AccessPage{std::move(c), std::move(s), std::move(a)};
}

Result<std::string> Stacks::Password(const CallContext& ctx, std::string cluster, std::string ns, std::string id,
                                     int64_t page) {
  TW_ASSIGN(AccessPage p, access(cluster, ns, id, page));
  // By default the password lies in the Secret named by recordName, under the page's own key. A
  // passwordSecret replaces both.
  std::string secret = recordName(p.stack.id), key = p.page.password;
  if (!p.page.passwordSecret.empty()) {
    // "db-auth/admin" gives Secret db-auth and key admin. Without a slash the key is empty, and
    // the call ends with "this page has no password".
    size_t slash = p.page.passwordSecret.find('/');
    secret = p.page.passwordSecret.substr(0, slash);
    key = slash == std::string::npos ? "" : p.page.passwordSecret.substr(slash + 1);
  }
  if (key.empty()) return Err("this page has no password");
  auto got = p.conn->cs->get(ctx, kSecrets, ns, secret);
  if (!got) return Err(friendlyError(got.error()));
  auto value = got->string({"data", key});
  if (!value) return Err("secret " + secret + " has no " + key);
  // Secret values are base64 in the API, so this returns the decoded text. An undecodable value is
  // an error that names the key but not its content.
  auto bytes = base64Decode(*value);
  if (!bytes) return Err("secret " + secret + " has no readable " + key);
  return std::move(bytes).value();
}

// Turns a service port into a pod and the port to reach on it, since a port forward goes to a pod.
// It matches the service port, turns the selector into a label query and returns the first
// running, ready pod that is not being deleted.
Result<std::pair<std::string, int64_t>> Stacks::servicePod(const CallContext& ctx, const Conn& c,
                                                           const std::string& ns, const std::string& service,
                                                           int64_t port) {
  auto got = c.cs->get(ctx, kServices, ns, service);
  if (!got) return Err(friendlyError(got.error()));
  TW_ASSIGN(Json svc, got->toJson());
  const Json* match = nullptr;
  Json ports = svc.contains("spec") ? svc["spec"].value("ports", Json::array()) : Json::array();
  // The type is tested before the conversion, so an odd entry is passed over. If two entries share
  // a number, for instance over TCP and UDP, the last one decides the target.
  for (const auto& p : ports)
    if (p.is_object() && p.value("port", Json()).is_number_integer() && p["port"].get<int64_t>() == port) match = &p;
  if (!match) return Err("service " + service + " has no port " + std::to_string(port));
  Json selector = svc.contains("spec") ? svc["spec"].value("selector", Json::object()) : Json::object();
  std::string sel;
  if (selector.is_object())
    for (auto it = selector.begin(); it != selector.end(); ++it)
      if (it->is_string()) sel += (sel.empty() ? "" : ",") + it.key() + "=" + it->get<std::string>();
  // An empty label query would match every pod in the namespace, so a Service without a selector
  // must stop here.
  if (sel.empty()) return Err("service " + service + " selects no pods");
  kube::ListOptions opts;
  opts.labelSelector = sel;
  auto pods = c.cs->list(ctx, kPods, ns, opts);
  if (!pods) return Err(friendlyError(pods.error()));
  const Json target = match->value("targetPort", Json());
  for (const auto& pod : pods->items) {
    if (pod.string({"status", "phase"}).value_or("") != "Running") continue;
    // A pod being deleted can still report Running and Ready, but a forward to it would soon
    // break.
    if (pod.string({"metadata", "deletionTimestamp"})) continue;
    auto conds = pod.field({"status", "conditions"});
    bool ready = false;
    if (conds && conds->is_array())
      for (const auto& cd : *conds)
        if (cd.is_object() && cd.value("type", Json()) == "Ready" && cd.value("status", Json()) == "True") ready = true;
    if (!ready) continue;
    if (!target.is_string()) {
      // A missing or zero targetPort means the service port itself, which is the Kubernetes
      // default.
      int64_t n = target.is_number_integer() ? target.get<int64_t>() : 0;
      return std::pair{pod.name(), n ? n : port};
    }
    auto containers = pod.field({"spec", "containers"});
    if (!containers || !containers->is_array()) continue;
    // A named target port is looked up in each pod, because pods behind one Service may give the
    // name different numbers. A ready pod without that name is passed over.
    for (const auto& ct : *containers) {
      if (!ct.is_object() || !ct.contains("ports") || !ct["ports"].is_array()) continue;
      for (const auto& cp : ct["ports"])
        if (cp.is_object() && cp.value("name", Json()) == target && cp.value("containerPort", Json()).is_number_integer())
          return std::pair{pod.name(), cp["containerPort"].get<int64_t>()};
    }
  }
  return Err("no pod of " + service + " is ready yet");
}

// Finds the pod behind the page, reuses or starts a forward to it, renders the page's scheme and
// path, then hands the local address to the browser. Opening the same page again reuses the
// forward as long as the same pod is picked and the forward has no error.
Result<std::string> Stacks::Open(const CallContext& ctx, std::string cluster, std::string ns, std::string id,
                                 int64_t page) {
  TW_ASSIGN(AccessPage p, access(cluster, ns, id, page));
  TW_ASSIGN(auto target, servicePod(ctx, *p.conn, ns, p.page.service, p.page.port));
  const auto& [pod, podPort] = target;
  int64_t local = 0;
  {
    auto& reg = forwardings();
    // Held for the search alone and released before a forward is started, so a slow start does not
    // keep others waiting for the registry.
    std::lock_guard lk(reg.lock);
    for (const auto& [fid, f] : reg.entries) {
      const PortForward& i = f.info;
      if (i.cluster == cluster && i.ns == ns && i.pod == pod && i.remotePort == podPort && i.error.empty()) {
        local = i.localPort;
        break;
      }
    }
  }
  // Zero here means that no usable forward was found.
  if (!local) {
    TW_ASSIGN(PortForward f, kube_.StartPortForward(ctx, cluster, ns, pod, podPort, 0));
    local = f.localPort;
  }
  StackValues previous;
  // Without a readable record the previous values stay empty, and resolveValues gets only the
  // stack and two empty sets.
  if (auto loaded = loadRecord(ctx, *p.conn, ns, p.stack.id); loaded && loaded->record) {
    previous = loaded->record->values;
    // Passwords are kept apart from the record's other values. Laid over them here, they win where
    // a key appears in both.
    for (const auto& [k, v] : loaded->passwords) previous[k] = v;
  }
  StackValues none;
  auto values = resolveValues(&none, &previous, p.stack).first;
  TemplateData data = templateData(ns, p.stack, values);
  // A template that fails to render counts as empty, so the scheme falls back to http and the path
  // to none.
  std::string scheme = trimmed(renderStackTemplate("scheme", p.page.scheme, data).value_or(""));
  std::string path = trimmed(renderStackTemplate("path", p.page.path, data).value_or(""));
  if (scheme.empty()) scheme = "http";
  // The address goes to the system browser: nothing but a web page on this machine.
  if (scheme != "http" && scheme != "https") return Err("the page's scheme must be http or https");
  std::string address = scheme + "://localhost:" + std::to_string(local) + path;
  TW_TRY(kube_.OpenURL(ctx, address));
  return address;
}

// Only a failed connection is an error. Each list after that is optional: one that cannot be read
// leaves its part empty, so a user with few rights still gets a form.
Result<StackClusterOptions> Stacks::ClusterOptions(const CallContext& ctx, std::string cluster) {
  TW_ASSIGN(ConnPtr c, kube_.connections().conn(cluster));
  StackClusterOptions o;
  namesAndDefault(c->cs->list(ctx, kIngressClasses, ""), "ingressclass.kubernetes.io/is-default-class",
                  o.ingressClasses, o.defaultIngressClass);
  namesAndDefault(c->cs->list(ctx, kStorageClasses, ""), "storageclass.kubernetes.io/is-default-class",
                  o.storageClasses, o.defaultStorageClass);
  // Goes through the dynamic client, as ClusterIssuer is not a built-in type.
  if (auto issuers = c->dyn->list(ctx, kClusterIssuers, "")) {
    for (const auto& i : issuers->items) o.clusterIssuers.push_back(i.name());
    std::sort(o.clusterIssuers.begin(), o.clusterIssuers.end());
  }
  // Matched anywhere in "name namespace", so a Service called "controller" in namespace
  // "ingress-nginx" is found by its namespace. Being static, the pattern is compiled once.
  static const RE2 ingressLike("ingress|traefik|nginx|gateway|envoy|haproxy|contour|kong|istio");
  if (auto services = c->cs->list(ctx, kServices, "")) {
    for (const auto& s : services->items) {
      if (s.string({"spec", "type"}).value_or("") != "LoadBalancer") continue;
      if (!RE2::PartialMatch(s.name() + " " + s.namespace_(), ingressLike)) continue;
      auto ingress = s.field({"status", "loadBalancer", "ingress"});
      if (!ingress || !ingress->is_array()) continue;
      for (const auto& e : *ingress) {
        if (!e.is_object()) continue;
        // A load balancer reports a host name or an IP. The name is preferred when both are
        // present, and an entry with neither is skipped.
        std::string address = e.value("hostname", Json()).is_string() ? e["hostname"].get<std::string>() : "";
        if (address.empty() && e.value("ip", Json()).is_string()) address = e["ip"].get<std::string>();
        if (address.empty()) continue;
        // Private addresses are kept here and marked, while the node addresses and API server host
        // below are dropped when private.
        o.ingressAddresses.push_back({s.namespace_() + "/" + s.name(), address, privateAddress(address)});
      }
    }
  }
  if (auto nodes = c->cs->list(ctx, kNodes, "")) {
    for (const auto& n : nodes->items) {
      auto addresses = n.field({"status", "addresses"});
      if (!addresses || !addresses->is_array()) continue;
      for (const auto& a : *addresses) {
        if (!a.is_object() || a.value("type", Json()) != "ExternalIP" || !a.value("address", Json()).is_string())
          continue;
        std::string address = a["address"].get<std::string>();
        if (!privateAddress(address)) o.nodeAddresses.push_back(address);
      }
    }
  }
  if (auto u = http::Url::parse(c->cfg.host); u && !u->host.empty() && !privateAddress(u->host))
    o.apiServerHost = u->host;
  return o;
}

}  // namespace tw
