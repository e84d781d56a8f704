/*
 * Tests how a user gets from an installed stack to its running pages: the page's password, the pod
 * and port behind a Service, the port forward and URL that Open gives, the cluster's options, and
 * which addresses count as private. The fixture writes the demo stack, replaces the desktop shell
 * with a recording one and clears port forwards around every test. Helpers create Services and
 * Pods in the fake cluster in exact states, and the tests then call the stacks service or
 * servicePod directly. The address tests need no fixture; the larger one runs a small Go program
 * and compares its answers line by line.
 */
#include <random>

#include "platform/http/http.h"
#include "stacks/installs_testing.h"
#include "testing/host/headless_shell.h"

namespace tw {
namespace {

using testing_installs::demoStack;
using testing_installs::eventually;
using testing_installs::InstallsTest;
using testing_installs::sh;
using testing_installs::shellQuote;
using testing_stacks::writeText;
using namespace std::chrono_literals;

class AccessTest : public InstallsTest {
 protected:
  // The base fixture comes first because the lines after it use the kube_ object and the stack
  // directory it prepares.
  void SetUp() override {
    InstallsTest::SetUp();
    writeStack("demo", demoStack());
    shell_ = std::make_unique<HeadlessShell>(HeadlessOptions{});
    kube_->setShell(shell_.get());
    stopForwards();
  }
  // Tears down in reverse: forwards end while the base fixture still stands, and kube_ lets go of
  // its raw shell pointer before shell_ is destroyed with the fixture.
  void TearDown() override {
    stopForwards();
    kube_->setShell(nullptr);
    InstallsTest::TearDown();
  }
  // The registry is the process's: each test starts and ends without forwards.
  void stopForwards() {
    // A failed listing counts as an empty one, and the stop results are dropped, so cleanup cannot
    // fail a test by itself.
    auto list = kube_->PortForwards(ctx);
    for (const auto& f : list.value_or(std::vector<PortForward>{})) (void)kube_->StopPortForward(ctx, f.id);
  }

  // Passing a null selector leaves the field out of the spec, while an empty object is written as
  // {}. The pod selection test needs both forms.
  void service(const std::string& name, Json ports, Json selector = {{"app", "web"}}) {
    Json s = {{"apiVersion", "v1"},
              {"kind", "Service"},
              {"metadata", {{"name", name}, {"namespace", "shop"}}},
              {"spec", {{"ports", ports}}}};
    if (!selector.is_null()) s["spec"]["selector"] = selector;
    create(s.dump());
  }
  // The defaults describe a Running pod with no declared container ports. Every pod carries the
  // label app=web, which is also the default selector of service().
  void pod(const std::string& name, bool ready, Json containerPorts = Json::array(), const std::string& phase = "Running",
           bool deleting = false) {
    Json p = {{"apiVersion", "v1"},
              {"kind", "Pod"},
              {"metadata", {{"name", name}, {"namespace", "shop"}, {"labels", {{"app", "web"}}}}},
              {"spec", {{"containers", Json::array({{{"name", "app"}, {"image", "nginx"}, {"ports", containerPorts}}})}}},
              {"status",
               {{"phase", phase},
                {"conditions", Json::array({{{"type", "Ready"}, {"status", ready ? "True" : "False"}}})}}}};
    // Kubernetes keeps a deleted object that still has a finalizer and just marks it as being
    // deleted. That gives a pod which is Ready and listed, yet on its way out.
    if (deleting) {
      p["metadata"]["finalizers"] = Json::array({"example.com/hold"});
    }
    create(p.dump());
    if (deleting) {
      ASSERT_TRUE(cluster().remove({"", "v1", "pods"}, "shop", name).ok());
    }
  }
  // Filters the shell's record to the entries that start with "open url", so other shell activity
  // does not disturb the counts and comparisons.
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    for (auto& r : shell_->record())
      if (r.rfind("open url", 0) == 0) out.push_back(r);
    return out;
  }

  std::unique_ptr<HeadlessShell> shell_;
};

TEST_F(AccessTest, PasswordsFromTheRecordOrANamedSecret) {
  // The install has to finish first: its "pass" value is what case 0 later reads back as the
  // page's password.
  ASSERT_EQ(run(request("demo", "shop", {{"pass", "Record-pass-1"}})).state, "done");
  create(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"grafana-admin","namespace":"shop"},
             "data":{"admin-password":"R3JhZmFuYSE="}})");
  struct Case {
    std::string name, ns, stack;
    int64_t page;
    std::string want, error;
  };
  // The number is the page's index in the demo stack. Indexes 0 to 2 exist, so -1 and 3 test both
  // edges of the range. An empty error marks a case that must succeed.
  const std::vector<Case> cases = {
      {"the record's Secret", "shop", "demo", 0, "Record-pass-1", ""},
      {"a named Secret and key", "shop", "demo", 1, "Grafana!", ""},
      {"no password", "shop", "demo", 2, "", "this page has no password"},
      {"index -1", "shop", "demo", -1, "", "no such page"},
      {"index past the end", "shop", "demo", 3, "", "no such page"},
      {"unknown stack", "shop", "nope", 0, "", "there is no stack \"nope\""},
      {"no Secret there", "team", "demo", 1, "", "secrets \"grafana-admin\" not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = stacks_->Password(ctx, id_, c.ns, c.stack, c.page);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      // Looks for the expected text inside the message instead of comparing the whole, which
      // leaves room for words around it.
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
    }
  }
  // Now the Secret exists in "team" but has no entries, so the same call that failed with "not
  // found" above must fail on the missing key instead.
  create(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"grafana-admin","namespace":"team"},"data":{}})");
  auto missing = stacks_->Password(ctx, id_, "team", "demo", 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "secret grafana-admin has no admin-password");
}

TEST_F(AccessTest, ServicePodPicksAReadyPodAndItsPort) {
  struct Case {
    std::string name;
    Json ports;
    std::string pod;
    int64_t port;
    std::string error;
  };
  // web-0 Running but not Ready, web-1 being deleted, web-2 Pending, web-3 ready
  // without named ports, web-4 ready with the named port.
  pod("web-0", false, Json::array({{{"name", "http"}, {"containerPort", 9000}}}));
  pod("web-1", true, Json::array({{{"name", "http"}, {"containerPort", 9001}}}), "Running", true);
  pod("web-2", true, Json::array({{{"name", "http"}, {"containerPort", 9002}}}), "Pending");
  pod("web-3", true);
  // The "metrics" port is listed first on purpose: taking a pod's first port would give 9100,
  // while looking up the name "http" gives 9004.
  pod("web-4", true, Json::array({{{"name", "metrics"}, {"containerPort", 9100}}, {{"name", "http"}, {"containerPort", 9004}}}));
  // Every case asks for service port 80. A missing or zero targetPort falls back to 80 itself. A
  // number is satisfied by web-3, the first usable pod, but the name "http" has to pass over
  // web-3, which declares no ports, and end at web-4. With two entries for port 80 the later one
  // wins, so the result is 2 and not 1.
  const std::vector<Case> cases = {
      {"a numeric targetPort", Json::array({{{"port", 80}, {"targetPort", 8080}}}), "web-3", 8080, ""},
      {"a named targetPort", Json::array({{{"port", 80}, {"targetPort", "http"}}}), "web-4", 9004, ""},
      {"no targetPort", Json::array({{{"port", 80}}}), "web-3", 80, ""},
      {"targetPort 0", Json::array({{{"port", 80}, {"targetPort", 0}}}), "web-3", 80, ""},
      {"the last of two port entries", Json::array({{{"port", 80}, {"targetPort", 1}}, {{"port", 80}, {"targetPort", 2}}}),
       "web-3", 2, ""},
      {"no such port", Json::array({{{"port", 81}}}), "", 0, "service web has no port 80"},
      {"a name no ready pod has", Json::array({{{"port", 80}, {"targetPort", "grpc"}}}), "", 0,
       "no pod of web is ready yet"},
  };
  // The five pods stay while each case replaces the Service. The first removal finds nothing to
  // remove, which is why its status is ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)cluster().remove({"", "v1", "services"}, "shop", "web");
    service("web", c.ports);
    auto got = Stacks::servicePod(ctx, *conn_, "shop", "web", 80);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->first, c.pod);
      EXPECT_EQ(got->second, c.port);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // An empty selector and an absent one must both be refused with the same message, rather than
  // matching every pod in the namespace.
  service("empty", Json::array({{{"port", 80}}}), Json::object());
  EXPECT_EQ(Stacks::servicePod(ctx, *conn_, "shop", "empty", 80).error().text(), "service empty selects no pods");
  service("none", Json::array({{{"port", 80}}}), nullptr);
  EXPECT_EQ(Stacks::servicePod(ctx, *conn_, "shop", "none", 80).error().text(), "service none selects no pods");
  EXPECT_NE(Stacks::servicePod(ctx, *conn_, "shop", "absent", 80).error().text().find("not found"), std::string::npos);
}

TEST_F(AccessTest, OpenForwardsOnceAndAgainAfterAnError) {
  http::ServerConfig cfg;
  // Answers with the requested path, so the curl output proves both that the forward carries
  // traffic and that the path arrives unchanged.
  cfg.handler = [](const http::ServerRequest& r, http::ResponseWriter& w) {
    std::string body = "page " + r.path;
    w.setStatus(200);
    w.setHeader("Content-Length", std::to_string(body.size()));
    w.write(body);
  };
  auto server = http::Server::start(cfg);
  ASSERT_TRUE(server.ok());
  service("web", Json::array({{{"port", 80}, {"targetPort", 8080}}}));
  pod("web-3", true);
  // Joins the fake cluster to the real HTTP server: a forward to port 8080 of web-3 ends at the
  // local port the server was given.
  api_->setPortForwardTarget("shop", "web-3", 8080, static_cast<uint16_t>(http::Url::parse((*server)->url())->port));

  auto first = stacks_->Open(ctx, id_, "shop", "demo", 0);
  ASSERT_TRUE(first.ok()) << first.error().text();
  // rfind with position 0 is a prefix test; the port after it is chosen at run time and cannot be
  // written here.
  EXPECT_EQ(first->rfind("http://localhost:", 0), 0u) << *first;
  auto curl = sh("curl -s --max-time 20 " + shellQuote(*first + "/hello"));
  EXPECT_EQ(curl.out, "page /hello");
  auto second = stacks_->Open(ctx, id_, "shop", "demo", 0);
  ASSERT_TRUE(second.ok());
  // Equal URLs and a single listed forward together show that the second Open reused the running
  // forward.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(kube_->PortForwards(ctx)->size(), 1u);
  // The rendered scheme and path of another page, through the same forward.
  auto admin = stacks_->Open(ctx, id_, "shop", "demo", 1);
  ASSERT_TRUE(admin.ok());
  EXPECT_EQ(*admin, "https" + first->substr(4) + "/shop/");
  // The shell is asked to open a URL on every successful call, including the second one that
  // reused the forward.
  EXPECT_EQ(opened(), (std::vector<std::string>{"open url " + *first, "open url " + *second, "open url " + *admin}));
  auto odd = stacks_->Open(ctx, id_, "shop", "demo", 2);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().text(), "the page's scheme must be http or https");
  // Still three entries, so the page with the refused scheme never reached the shell.
  EXPECT_EQ(opened().size(), 3u);

  // The forward ends with an error: the next Open starts a new one.
  const std::string port = first->substr(first->rfind(':') + 1);
  // The connections are dropped again on every check, until the forward on that port reports an
  // error. Waiting for the error matters, because an Open before it could still find the old
  // forward usable.
  ASSERT_TRUE(eventually([&] {
    api_->dropUpgraded();
    auto list = kube_->PortForwards(ctx);
    for (auto& f : list.value_or(std::vector<PortForward>{}))
      if (std::to_string(f.localPort) == port && !f.error.empty()) return true;
    return false;
  }));
  auto third = stacks_->Open(ctx, id_, "shop", "demo", 0);
  ASSERT_TRUE(third.ok()) << third.error().text();
  EXPECT_NE(*third, *first);
  EXPECT_EQ(sh("curl -s --max-time 20 " + shellQuote(*third + "/again")).out, "page /again");
  // The failed forward stays in the list beside its replacement, hence two entries although one
  // carries traffic.
  EXPECT_EQ(kube_->PortForwards(ctx)->size(), 2u);

  EXPECT_EQ(stacks_->Open(ctx, id_, "shop", "demo", 5).error().text(), "no such page");
}

TEST_F(AccessTest, ClusterOptionsFromTheFake) {
  create(R"({"apiVersion":"networking.k8s.io/v1","kind":"IngressClass","metadata":{"name":"traefik",
             "annotations":{"ingressclass.kubernetes.io/is-default-class":"true"}},"spec":{}})");
  // The annotation must be exactly "true" to make a class the default. With "yes" here, traefik
  // remains the default although nginx sorts first.
  create(R"({"apiVersion":"networking.k8s.io/v1","kind":"IngressClass","metadata":{"name":"nginx",
             "annotations":{"ingressclass.kubernetes.io/is-default-class":"yes"}},"spec":{}})");
  create(R"({"apiVersion":"storage.k8s.io/v1","kind":"StorageClass","metadata":{"name":"local-path",
             "annotations":{"storageclass.kubernetes.io/is-default-class":"true"}},"provisioner":"x"})");
  create(R"({"apiVersion":"storage.k8s.io/v1","kind":"StorageClass","metadata":{"name":"fast"},"provisioner":"x"})");
  create(R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"traefik","namespace":"kube-system"},
             "spec":{"type":"LoadBalancer","ports":[{"port":80}]}})");
  // A second LoadBalancer Service that gets a public address too, yet must not show up among the
  // ingress addresses below.
  create(R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"web-store","namespace":"shop"},
             "spec":{"type":"LoadBalancer","ports":[{"port":80}]}})");
  // Three entries test the choice within one Service: an IP alone is used, a hostname is preferred
  // over the IP beside it, and an empty entry is skipped.
  auto patched = kubectl(
      "patch service traefik -n kube-system --subresource=status --type=merge -p "
      "'{\"status\":{\"loadBalancer\":{\"ingress\":[{\"ip\":\"10.0.0.5\"},{\"hostname\":\"lb.example.com\",\"ip\":\"34.1.1.1\"},{}]}}}'");
  ASSERT_EQ(patched.rc, 0) << patched.out;
  ASSERT_EQ(kubectl("patch service web-store -n shop --subresource=status --type=merge -p "
                    "'{\"status\":{\"loadBalancer\":{\"ingress\":[{\"ip\":\"34.9.9.9\"}]}}}'")
                .rc,
            0);
  create(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n1"},"status":{"addresses":[
             {"type":"InternalIP","address":"34.0.0.1"},{"type":"ExternalIP","address":"35.1.2.3"},
             {"type":"ExternalIP","address":"192.168.1.4"}]}})");
  create(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n2"},"status":{"addresses":[
             {"type":"ExternalIP","address":"35.1.2.3"}]}})");

  auto o = stacks_->ClusterOptions(ctx, id_);
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(dump(OrderedJson(*o)),
            R"({"ingressClasses":["nginx","traefik"],"defaultIngressClass":"traefik","clusterIssuers":[],)"
            R"("storageClasses":["fast","local-path"],"defaultStorageClass":"local-path",)"
            R"("ingressAddresses":[{"service":"kube-system/traefik","address":"10.0.0.5","private":true},)"
            R"({"service":"kube-system/traefik","address":"lb.example.com"}],)"
            R"("nodeAddresses":["35.1.2.3","35.1.2.3"]})");

  // Lists that cannot be read contribute nothing; only the connection fails the call.
  api_->forbid("ingressclasses.networking.k8s.io");
  api_->forbid("nodes");
  o = stacks_->ClusterOptions(ctx, id_);
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(o->ingressClasses.empty());
  EXPECT_TRUE(o->nodeAddresses.empty());
  EXPECT_EQ(o->storageClasses.size(), 2u);
  EXPECT_FALSE(stacks_->ClusterOptions(ctx, "no-such-cluster").ok());
}

TEST(PrivateAddressTest, Examples) {
  struct Case {
    std::string address;
    bool isPrivate;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", true},         {"100.64.0.1", true},       {"127.0.0.1", true},
      {"fe80::1", true},          {"node-1.cluster.internal", true},
      {"printer.local", true},    {"34.120.0.1", false},      {"example.com", false},
      {"172.16.0.1", true},       {"172.32.0.1", false},      {"192.168.0.1", true},
      {"169.254.1.1", true},      {"0.0.0.0", true},          {"::", true},
      {"::1", true},              {"fd00::1", true},          {"2001:db8::1", false},
      {"100.128.0.1", false},     {"::ffff:10.0.0.1", true},  {"node.INTERNAL", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(privateAddress(c.address), c.isPrivate) << c.address;
}

// Go's net package decides the same over generated addresses.
TEST(PrivateAddressTest, AgreesWithGo) {
  // A fixed seed, so a mismatch can be reproduced by running the test again.
  std::mt19937 rng(43);
  auto byte = [&] { return std::to_string(rng() % 256); };
  std::vector<std::string> addresses;
  // First bytes that own a private or special range, plus 34 and 255. The random second byte then
  // falls inside or outside: 172.20.x.x is private, 172.40.x.x is not.
  const std::vector<std::string> firsts = {"10", "100", "127", "169", "172", "192", "0", "34", "255"};
  for (int i = 0; i < 3000; i++) {
    std::string a = firsts[rng() % firsts.size()] + "." + byte() + "." + byte() + "." + byte();
    addresses.push_back(a);
    // One in five is also tried in its IPv6-mapped form, 600 more addresses.
    if (i % 5 == 0) addresses.push_back("::ffff:" + a);
  }
  const std::vector<std::string> prefixes = {"fc", "fd", "fe", "fb", "ff", "20", "00"};
  char buf[64];
  for (int i = 0; i < 2000; i++) {
    // The prefix and one random byte form the first group: "fe" with 0x80, then 1, 2 and 3, gives
    // fe80:1::2:3. The longest result is 20 characters, well within the buffer.
    std::snprintf(buf, sizeof buf, "%s%02x:%x::%x:%x", prefixes[rng() % prefixes.size()].c_str(),
                  static_cast<unsigned>(rng() % 256), static_cast<unsigned>(rng() % 65536),
                  static_cast<unsigned>(rng() % 65536), static_cast<unsigned>(rng() % 65536));
    addresses.push_back(buf);
  }
  // Hand-picked edge forms. Those that Go cannot parse as an IP, such as 1.2.3 or [::1], fall
  // through to the name suffix check.
  for (auto s : {"::", "::1", "::2", "0.0.0.0", "::ffff:0.0.0.0", "a.internal", "b.local", "c.localhost", "1.2.3",
                 "1.2.3.4.5", "01.2.3.4", "fe80::1%eth0", "[::1]", "host"})
    addresses.push_back(s);

  // mkdtemp writes the final name into its argument, so this has to be a writable array.
  char tmpl[] = "/tmp/tw-private-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  writeText(dir + "/main.go", R"(package main

import (
	"bufio"
	"fmt"
	"net"
	"os"
	"strings"
)

func main() {
	_, shared, _ := net.ParseCIDR("100.64.0.0/10")
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		s := in.Text()
		private := false
		if ip := net.ParseIP(s); ip != nil {
			private = ip.IsPrivate() || ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsUnspecified() || shared.Contains(ip)
		} else {
			private = strings.HasSuffix(s, ".internal") || strings.HasSuffix(s, ".local")
		}
		if private {
			fmt.Println(1)
		} else {
			fmt.Println(0)
		}
	}
}
)");
  std::string input;
  for (const auto& a : addresses) input += a + "\n";
  writeText(dir + "/in.txt", input);
  // Go's caches are placed inside the temporary directory, so the removal below takes them along,
  // and it comes before the assertions so that a failed run leaves nothing behind.
  auto r = sh("cd " + shellQuote(dir) + " && GOCACHE=" + shellQuote(dir + "/gocache") + " GOPATH=" +
              shellQuote(dir + "/gopath") + " GOFLAGS=-mod=mod go run main.go < in.txt");
  std::filesystem::remove_all(dir);
  ASSERT_EQ(r.rc, 0) << "go run failed (is golang-go installed?)";
  // Every answer is one digit and a newline, so answer i is at byte i * 2. The size check keeps
  // that indexing within the output.
  ASSERT_EQ(r.out.size(), addresses.size() * 2);
  size_t wrong = 0;
  for (size_t i = 0; i < addresses.size(); i++) {
    bool want = r.out[i * 2] == '1';
    // The counter grows on a mismatch alone. The first 20 are reported one by one, and the final
    // check still shows the full number.
    if (privateAddress(addresses[i]) != want && ++wrong <= 20)
      ADD_FAILURE() << addresses[i] << ": Go says " << (want ? "private" : "public");
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace tw
