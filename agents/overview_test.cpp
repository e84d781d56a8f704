/*
 * Tests clusterOverview against a test cluster, called directly and through the cluster_overview
 * tool. The fixture writes Kubernetes objects as JSON, and stamp_ drives the cluster's clock, so
 * warning can give an event a chosen age before the overview is taken at clock_'s time. The tests
 * cover the rows and counts of a mixed cluster, the caps together with the tool's text, and which
 * refused lists end the call.
 */
#include "agents/overview.h"

#include <gtest/gtest.h>

#include <string>

#include "agents/agents_testing.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing_agents::AgentsTest;

class OverviewTest : public AgentsTest {
 protected:
  void SetUp() override {
    AgentsTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so this check keeps the
    // next line from using a cluster that was not set up.
    if (HasFatalFailure()) return;
    // The lambda reads stamp_ at each call, so a later change to it reaches the objects created
    // after that.
    cluster().setClock([this] { return stamp_; });
  }

  // Each entry of restarts becomes one container status. initRestarts goes into
  // initContainerStatuses as a bare number, apart from the others, and an empty node leaves
  // nodeName out, as for a pod not yet scheduled.
  void pod(const std::string& ns, const std::string& name, const std::string& node, const std::string& phase,
           std::vector<int> restarts, const std::string& initRestarts = "") {
    std::string statuses;
    for (size_t i = 0; i < restarts.size(); i++)
      statuses += std::string(i ? "," : "") + R"({"name":"c)" + std::to_string(i) + R"(","restartCount":)" +
                  std::to_string(restarts[i]) + "}";
    std::string init = initRestarts.empty() ? ""
                                            : R"(,"initContainerStatuses":[{"name":"i","restartCount":)" +
                                                  initRestarts + "}]";
    create(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")" + name + R"(","namespace":")" + ns +
           R"("},"spec":{)" + (node.empty() ? "" : R"("nodeName":")" + node + R"(",)") +
           R"("containers":[{"name":"c0","image":"x"}]},"status":{"phase":")" + phase +
           R"(","conditions":[{"type":"Ready","status":"True"}],"containerStatuses":[)" + statuses + "]" + init +
           "}}");
  }

  // The event has neither lastTimestamp nor eventTime, so its age rests on creationTimestamp.
  // stamp_ is not put back, so objects created afterwards get the same stamp.
  void warning(int i, std::chrono::nanoseconds ago, const std::string& message = "") {
    stamp_ = testing_kube::fixedTime() - ago;
    create(R"({"apiVersion":"v1","kind":"Event","metadata":{"name":"w)" + std::to_string(i) +
           R"(","namespace":"shop"},"involvedObject":{"kind":"Pod","name":"web-)" + std::to_string(i) +
           R"("},"type":"Warning","reason":"BackOff","message":)" + Json(message.empty() ? "m" + std::to_string(i) : message).dump() + "}");
  }

  Result<Overview> overview() {
    auto c = conns_->conn(id_);
    if (!c) return c.error();
    return clusterOverview(ctx, *(*c)->cs, clock_->now());
  }

  SysTime stamp_ = testing_kube::fixedTime();
};

TEST_F(OverviewTest, TheWholeCluster) {
  // The label that is only the role prefix must not add an empty role, and the os label must not
  // count as one.
  create(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"cp","labels":{"node-role.kubernetes.io/control-plane":"",
    "node-role.kubernetes.io/":"","kubernetes.io/os":"linux"}},"spec":{"unschedulable":true},
    "status":{"allocatable":{"cpu":"3500m","memory":"8Gi"},"conditions":[{"type":"Ready","status":"True"}]}})");
  // No conditions at all, which must read as NotReady.
  create(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n1"},"status":{"allocatable":{"cpu":"4","memory":"1000Mi"}}})");
  create(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n2"}})");
  // 3 + 2 just reaches the threshold of 5.
  pod("shop", "web-1", "n1", "Running", {3, 2});
  // 4 restarts stay below the threshold, and the init container's 9 must not lift them over it.
  pod("shop", "web-2", "n1", "Running", {4}, "9");
  // This pod and the next are finished: they count among shop's 4 pods but not among the 2 on n1.
  pod("shop", "done", "n1", "Succeeded", {});
  pod("shop", "failed", "n1", "Failed", {});
  pod("team", "idle", "", "Pending", {});
  pod("x", "other", "n2", "Running", {0});
  // Neither replicas nor a status, so it is expected as 0 of the default 1.
  create(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop"},
    "spec":{"selector":{"matchLabels":{"a":"w"}},"template":{"metadata":{"labels":{"a":"w"}},"spec":{"containers":[{"name":"c","image":"x"}]}}}})");
  create(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"ok","namespace":"shop"},
    "spec":{"replicas":2,"selector":{"matchLabels":{"a":"o"}},"template":{"metadata":{"labels":{"a":"o"}},"spec":{"containers":[{"name":"c","image":"x"}]}}},
    "status":{"readyReplicas":2}})");
  create(R"({"apiVersion":"apps/v1","kind":"StatefulSet","metadata":{"name":"db","namespace":"shop"},
    "spec":{"replicas":3,"selector":{"matchLabels":{"a":"d"}},"template":{"metadata":{"labels":{"a":"d"}},"spec":{"containers":[{"name":"c","image":"x"}]}}},
    "status":{"readyReplicas":1}})");
  create(R"({"apiVersion":"apps/v1","kind":"DaemonSet","metadata":{"name":"agent","namespace":"ops"},
    "spec":{"selector":{"matchLabels":{"a":"g"}},"template":{"metadata":{"labels":{"a":"g"}},"spec":{"containers":[{"name":"c","image":"x"}]}}},
    "status":{"numberReady":2,"desiredNumberScheduled":3}})");
  // Trimming comes before the cut, so the blanks in front use up none of the 160 bytes and the
  // line holds 160 letters.
  warning(1, 10min, "  " + std::string(200, 'x') + "  ");
  warning(2, 61min);
  create(R"({"apiVersion":"v1","kind":"Event","metadata":{"name":"normal","namespace":"shop"},
    "involvedObject":{"kind":"Pod","name":"web-1"},"type":"Normal","reason":"Pulled","message":"fine"})");

  auto o = overview();
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(o->version.substr(0, 2), "v1");
  ASSERT_EQ(o->nodes.size(), 3u);
  // The conversion goes through to_json for each node, so the comparison also covers key order and
  // the roles left out for n1 and n2.
  OrderedJson nodes = o->nodes;
  EXPECT_EQ(dump(nodes),
            R"([{"name":"cp","state":"Ready, cordoned","roles":"control-plane","cpu":"3500m","memory":"8.0Gi","pods":0},)"
            R"({"name":"n1","state":"NotReady","cpu":"4","memory":"1000Mi","pods":2},)"
            R"({"name":"n2","state":"NotReady","cpu":"0","memory":"0Ki","pods":1}])");
  // The names come out sorted. ops holds a DaemonSet but no pod and must still appear, without
  // byStatus.
  std::string names;
  for (const auto& ns : o->namespaces) names += ns.name + " ";
  EXPECT_EQ(names, "default kube-node-lease kube-public kube-system ops shop team x ");
  for (const auto& ns : o->namespaces) {
    if (ns.name == "shop") {
      EXPECT_EQ(ns.pods, 4);
      EXPECT_EQ(dump(OrderedJson(ns.byStatus)), R"({"Failed":1,"Running":2,"Succeeded":1})");
    }
    if (ns.name == "ops") {
      EXPECT_EQ(dump(OrderedJson(ns)), R"({"name":"ops","pods":0})");
    }
  }
  // Restarts of the regular containers only: 5 is listed, 4 is not.
  EXPECT_EQ(o->podsRestarting, std::vector<std::string>{"shop/web-1: 5 restarts, Running"});
  EXPECT_EQ(o->workloadsNotReady,
            (std::vector<std::string>{"deployment shop/web: 0/1 ready", "statefulset shop/db: 1/3 ready",
                                      "daemonset ops/agent: 2/3 ready"}));
  EXPECT_EQ(o->warningsLastHour, std::vector<std::string>{"shop Pod/web-1 BackOff: " + std::string(160, 'x') + "…"});
  EXPECT_EQ(o->moreWarnings, 0);
}

TEST_F(OverviewTest, CapsAndTheToolText) {
  share(id_, "read");
  // Starting at 100 gives the names equal width, so name order is creation order. Restarts run
  // from 5 to 35, and the 30th pod, crash-129, has 5 + 29 = 34.
  for (int i = 0; i < 31; i++) pod("shop", "crash-" + std::to_string(100 + i), "", "Running", {5 + i});
  // Ages run from 3600 seconds for m0, on the edge and still counted, down to 3561 for m39, the
  // newest. The 25 lines are m39 to m15, which leaves m14 to m0 as the 15 more.
  for (int i = 0; i < 40; i++) warning(i, std::chrono::seconds(3600 - i));
  // One second past the hour, so it is neither listed nor counted.
  warning(99, 3601s);
  auto o = overview();
  ASSERT_TRUE(o.ok()) << o.error().text();
  ASSERT_EQ(o->podsRestarting.size(), 30u);
  EXPECT_EQ(o->podsRestarting.back(), "shop/crash-129: 34 restarts, Running");
  // The 31st still counts in its namespace.
  for (const auto& ns : o->namespaces)
    if (ns.name == "shop") {
      EXPECT_EQ(ns.pods, 31);
    }
  ASSERT_EQ(o->warningsLastHour.size(), 25u);
  EXPECT_EQ(o->warningsLastHour.front(), "shop Pod/web-39 BackOff: m39");
  EXPECT_EQ(o->warningsLastHour.back(), "shop Pod/web-15 BackOff: m15");
  EXPECT_EQ(o->moreWarnings, 15);

  // The tool writes it indented, markup characters escaped.
  std::string text = run("cluster_overview", {.cluster = id_});
  auto j = parseOrderedJson(text);
  ASSERT_TRUE(j.ok()) << text;
  EXPECT_EQ(text, dumpEscaped(OrderedJson(*o), 2));
  EXPECT_EQ((*j)["moreWarnings"], 15);
}

TEST_F(OverviewTest, RequiredListsFail) {
  share(id_, "read");
  // One list is refused at a time and allowed again at the end of the round, so each error belongs
  // to a single resource.
  for (const char* resource : {"namespaces", "pods", "nodes"}) {
    SCOPED_TRACE(resource);
    api_->forbid(resource);
    auto o = overview();
    ASSERT_FALSE(o.ok());
    EXPECT_TRUE(kube::isForbidden(o.error())) << o.error().text();
    std::string text = run("cluster_overview", {.cluster = id_});
    EXPECT_EQ(text.substr(0, 7), "error: ");
    api_->forbid(resource, false);
  }
  // Optional parts fail quietly.
  api_->forbid("events");
  api_->forbid("deployments.apps");
  // Young enough to be listed, so its absence below comes from the refused events list.
  warning(1, 1min);
  auto o = overview();
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_TRUE(o->warningsLastHour.empty());
  OrderedJson j = *o;
  EXPECT_FALSE(j.contains("warningsLastHour"));
  EXPECT_FALSE(j.contains("moreWarnings"));
  EXPECT_FALSE(j.contains("workloadsNotReady"));
}

}  // namespace
}  // namespace tw
