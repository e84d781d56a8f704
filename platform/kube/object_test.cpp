/*
 * Checks how JSON from an API server becomes objects, lists, watch events and errors, and how
 * these are written back. The cases feed literal text to a parser, compare the exact text that
 * comes out and read single fields from the result. Exact text matters because an object's text is
 * passed on as it stands, so key order, spacing and the place of added fields are all pinned here.
 * Malformed input has to come back from the same parsers as an error value.
 */
#include "platform/kube/object.h"

#include <gtest/gtest.h>

#include "platform/base/encoding.h"
#include "platform/kube/client.h"

namespace tw::kube {
namespace {

TEST(KubeObject, ParseKeepsCompactTextWithoutManagedFields) {
  auto o = KubeObject::parse(R"({ "apiVersion" : "apps/v1", "kind":"Deployment",
    "metadata": {"name":"web","namespace":"prod","uid":"u-1","resourceVersion":"42",
      "managedFields":[{"manager":"kubectl","fieldsV1":{"f:spec":{"f:replicas":{}}}}],
      "labels":{"app.kubernetes.io/name":"web","tier":"front"},
      "annotations":{"note":"a \"quoted\" value\n"}},
    "spec": {"replicas": 3, "paused": false, "template": {"spec": {"containers": [{"name":"c","image":"nginx:1.27"}]}}},
    "status": {"ratio": 1.5e3, "nothing": null}})");
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(o->kind(), "Deployment");
  EXPECT_EQ(o->apiVersion(), "apps/v1");
  EXPECT_EQ(o->name(), "web");
  EXPECT_EQ(o->namespace_(), "prod");
  EXPECT_EQ(o->uid(), "u-1");
  EXPECT_EQ(o->resourceVersion(), "42");
  EXPECT_EQ(o->gvk(), (GVK{"apps", "v1", "Deployment"}));
  EXPECT_EQ(o->text().find("managedFields"), std::string::npos);
  // The first space left in the text has to be the one inside the note's value, which shows that
  // the spaces and line breaks between tokens are gone.
  EXPECT_EQ(o->text().find(" "), o->text().find("a \\\"quoted") + 1);  // only inside strings
  // The text reads back as the same object minus managedFields.
  auto j = o->toJson();
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["spec"]["replicas"], 3);
  EXPECT_FALSE((*j)["metadata"].contains("managedFields"));
  EXPECT_EQ((*j)["metadata"]["annotations"]["note"], "a \"quoted\" value\n");
  EXPECT_EQ((*j)["status"]["ratio"], 1500.0);

  // A step made of digits indexes a list, so "0" is the first container; "1" further down is past
  // the end and reads as absent.
  EXPECT_EQ(o->string({"spec", "template", "spec", "containers", "0", "image"}), "nginx:1.27");
  EXPECT_EQ(o->integer({"spec", "replicas"}), 3);
  EXPECT_EQ(o->boolean({"spec", "paused"}), false);
  EXPECT_EQ(o->string({"spec", "replicas"}), std::nullopt);  // wrong type
  EXPECT_EQ(o->string({"spec", "template", "spec", "containers", "1", "image"}), std::nullopt);
  EXPECT_EQ(o->string({"nope"}), std::nullopt);
  EXPECT_EQ(o->raw({"spec", "template", "spec", "containers"}), R"([{"name":"c","image":"nginx:1.27"}])");
  // A null that is present yields its text, which keeps it apart from an absent path and its
  // nullopt.
  EXPECT_EQ(o->raw({"status", "nothing"}), "null");
  auto labels = o->labels();
  EXPECT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels["app.kubernetes.io/name"], "web");
  EXPECT_EQ(o->annotations()["note"], "a \"quoted\" value\n");
  auto spec = o->field({"spec"});
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ((*spec)["replicas"], 3);
}

TEST(KubeObject, FromJsonAndWithKind) {
  // An empty managedFields array is removed too. The expected text has data before metadata,
  // although data is given last here, because Json orders its keys by name.
  Json j = {{"metadata", {{"name", "a"}, {"namespace", "n"}, {"managedFields", Json::array()}}},
            {"data", {{"k", "v"}}}};
  auto o = KubeObject::fromJson(j);
  EXPECT_EQ(o.name(), "a");
  EXPECT_EQ(o.text(), R"({"data":{"k":"v"},"metadata":{"name":"a","namespace":"n"}})");
  // The two fields go in at the front of the text and the rest stays as it was.
  auto k = o.withKind("ConfigMap", "v1");
  EXPECT_EQ(k.kind(), "ConfigMap");
  EXPECT_EQ(k.text(), R"({"kind":"ConfigMap","apiVersion":"v1","data":{"k":"v"},"metadata":{"name":"a","namespace":"n"}})");
  EXPECT_EQ(k.withKind("Other", "v2").text(), k.text());  // kept when present
  // With no members to follow, the inserted fields must not leave a trailing comma.
  EXPECT_EQ(KubeObject::fromJson(Json::object()).withKind("X", "v1").text(),
            R"({"kind":"X","apiVersion":"v1"})");
  KubeObject empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.text(), "{}");
  EXPECT_EQ(empty.name(), "");
}

// Each text goes to all three parsers. The one holding a NUL is built with its length, 11, since a
// string made from the literal alone would stop at the NUL. The 100,000 open brackets must be
// turned down without running out of stack.
TEST(KubeObject, BadInputIsAnErrorNeverACrash) {
  for (std::string bad : std::vector<std::string>{
           "", "[]", "\"x\"", "42", "{", "{\"a\":}", "{\"a\":1,}", "{\"metadata\":{\"name\":\"x\"}",
           "{\"a\":tru}", std::string("{\"a\":\"x\0y\"}", 11),
           std::string(100000, '[')}) {
    SCOPED_TRACE(bad.substr(0, 40));
    EXPECT_FALSE(KubeObject::parse(bad).ok());
    EXPECT_FALSE(parseList(bad).ok());
    EXPECT_FALSE(parseWatchEvent(bad).ok());
  }
  // Text that is not UTF-8 is no error: it is replaced, as every JSON we read.
  auto mended = KubeObject::parse("{\"a\":\"\xff\xfe\"}");
  ASSERT_TRUE(mended.ok());
  // Two bad bytes give two U+FFFD characters, each three bytes long in UTF-8.
  EXPECT_EQ(mended->string({"a"}), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // Field reads on odd paths return nothing.
  auto o = KubeObject::parse(R"({"a":[1,2],"b":{"c":"d"}})");
  ASSERT_TRUE(o.ok());
  // In turn: a word and a negative number as list index, an index too large for 64 bits, a step
  // into a string, an empty key, and no steps at all, which names the object itself.
  for (FieldPath p : std::vector<FieldPath>{{"a", "x"}, {"a", "-1"}, {"a", "99999999999999999999"}, {"b", "c", "d"}, {""}, {}}) {
    EXPECT_EQ(o->string(p), std::nullopt);
  }
}

TEST(ObjectList, ItemsTakeTheListsKindInEitherFieldOrder) {
  // The second text puts items ahead of kind and apiVersion, so a parser reading front to back
  // meets the items before it knows what to fill in.
  const char* orders[] = {
      R"({"kind":"DeploymentList","apiVersion":"apps/v1","metadata":{"resourceVersion":"9"},"items":[{"metadata":{"name":"a","managedFields":[]}},{"kind":"Deployment","metadata":{"name":"b"}}]})",
      R"({"items":[{"metadata":{"name":"a","managedFields":[]}},{"kind":"Deployment","metadata":{"name":"b"}}],"metadata":{"resourceVersion":"9"},"apiVersion":"apps/v1","kind":"DeploymentList"})",
  };
  for (const char* text : orders) {
    auto l = parseList(text);
    ASSERT_TRUE(l.ok()) << l.error().text();
    EXPECT_EQ(l->kind, "DeploymentList");
    EXPECT_EQ(l->resourceVersion, "9");
    ASSERT_EQ(l->items.size(), 2u);
    // An item gets just what it lacks, at its front: the first takes both fields, the second has a
    // kind already and takes apiVersion alone.
    EXPECT_EQ(l->items[0].text(), R"({"kind":"Deployment","apiVersion":"apps/v1","metadata":{"name":"a"}})");
    EXPECT_EQ(l->items[1].text(), R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"b"}})");
    // Written back and read again, the list is the same.
    auto again = parseList(listText(*l));
    ASSERT_TRUE(again.ok());
    ASSERT_EQ(again->items.size(), 2u);
    EXPECT_EQ(again->items[0].text(), l->items[0].text());
  }
  // A null items field counts as an empty list, not as a bad response.
  auto empty = parseList(R"({"kind":"PodList","apiVersion":"v1","metadata":{},"items":null})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->items.empty());
}

TEST(WatchEvents, ParseAndWriteBack) {
  auto ev = parseWatchEvent(R"({"type":"MODIFIED","object":{"kind":"Pod","apiVersion":"v1","metadata":{"name":"p","resourceVersion":"5","managedFields":[{}]}}})");
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->type, WatchEventType::Modified);
  EXPECT_EQ(ev->object.resourceVersion(), "5");
  EXPECT_EQ(watchEventText(*ev), R"({"type":"MODIFIED","object":{"kind":"Pod","apiVersion":"v1","metadata":{"name":"p","resourceVersion":"5"}}})");
  // The object comes before its type here. The J delimiter is needed because the message ends in a
  // bracket followed by a quote, which would close a plain raw string.
  auto err = parseWatchEvent(R"J({"object":{"kind":"Status","apiVersion":"v1","status":"Failure","message":"too old resource version: 1 (2)","reason":"Expired","code":410},"type":"ERROR"})J");
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(err->type, WatchEventType::Error);
  EXPECT_TRUE(isGone(err->error));
  EXPECT_EQ(err->error.text(), "too old resource version: 1 (2)");
  EXPECT_FALSE(parseWatchEvent(R"({"type":"SOMETHING","object":{}})").ok());
  EXPECT_FALSE(parseWatchEvent(R"({"type":"ADDED","object":[]})").ok());
  // A stream reader passes over a type it does not know; broken lines still fail.
  auto unknown = parseWatchLine(R"({"type":"NOPE","object":{"kind":"Pod"}})");
  ASSERT_TRUE(unknown.ok()) << unknown.error().text();
  EXPECT_FALSE(unknown->has_value());
  auto known = parseWatchLine(R"({"type":"DELETED","object":{"kind":"Pod","metadata":{"name":"p"}}})");
  ASSERT_TRUE(known.ok() && known->has_value());
  EXPECT_EQ((*known)->type, WatchEventType::Deleted);
  EXPECT_FALSE(parseWatchLine(R"({"object":{}})").ok());
  // An unknown type does not excuse a malformed object.
  EXPECT_FALSE(parseWatchLine(R"({"type":"NOPE","object":[]})").ok());
  EXPECT_FALSE(parseWatchLine("not json").ok());
}

TEST(Errors, SegmentsAndStatusBodies) {
  // A leading dot is fine, but "." and ".." alone would change which path a URL names, as would a
  // slash or a "%2F" decoded to one. 254 characters is over the length limit.
  for (std::string ok : {"default", "kube-system", "a.b", "web-0", "x_y", "...a"}) EXPECT_TRUE(validateSegment("name", ok).ok()) << ok;
  for (std::string bad : std::vector<std::string>{"", ".", "..", "a/b", "/", "a\tb", std::string("\0", 1), "a%2Fb", std::string(254, 'a')})
    EXPECT_FALSE(validateSegment("name", bad).ok()) << quote(bad);
  EXPECT_EQ(validateSegment("namespace", "a/b").error().text(),
            "invalid namespace \"a/b\": must be a single path segment");
  auto e = statusErrorFromBody(404, R"({"kind":"Status","message":"nodes \"n\" not found","reason":"NotFound","code":404})");
  EXPECT_TRUE(isNotFound(e));
  EXPECT_FALSE(isForbidden(e));
  EXPECT_EQ(e.code(), 404);
  // A Status round trip keeps message, reason and code.
  auto back = statusErrorFromBody(0, dump(statusJson(e)));
  // The HTTP status passed in was 0, so the 404 checked below has to come from the body.
  EXPECT_EQ(back.text(), e.text());
  EXPECT_EQ(back.reason(), "NotFound");
  EXPECT_EQ(back.code(), 404);
  // Wrapped errors still answer the predicates.
  EXPECT_TRUE(isNotFound(wrap("could not read", e)));
  // With an empty or unreadable body, the HTTP status alone decides the kind of error.
  EXPECT_TRUE(isGone(statusErrorFromBody(410, "")));
  EXPECT_TRUE(isConflict(statusErrorFromBody(409, "not json")));
}

}  // namespace
}  // namespace tw::kube

namespace tw::kube {
namespace {

TEST(ObjectList, BigListsKeepOrderAndContentWhenWrittenInParallel) {
  std::string body = R"({"kind":"ConfigMapList","apiVersion":"v1","metadata":{"resourceVersion":"1"},"items":[)";
  const int n = 5000;
  // Names and values carry their index, so an item out of place or mixed with another shows up
  // below.
  for (int i = 0; i < n; ++i) {
    if (i) body += ",";
    body += R"({"metadata":{"name":"cm-)" + std::to_string(i) +
            R"(","namespace":"ns","managedFields":[{"manager":"m","fieldsV1":{"f:data":{}}}]},"data":{"k":"v )" +
            std::to_string(i) + R"("}})";
  }
  body += "]}";
  auto l = parseList(body);
  ASSERT_TRUE(l.ok()) << l.error().text();
  ASSERT_EQ(l->items.size(), size_t(n));
  for (int i = 0; i < n; ++i) {
    const auto& it = l->items[i];
    ASSERT_EQ(it.name(), "cm-" + std::to_string(i));
    ASSERT_EQ(it.text(), R"({"kind":"ConfigMap","apiVersion":"v1","metadata":{"name":"cm-)" + std::to_string(i) +
                             R"(","namespace":"ns"},"data":{"k":"v )" + std::to_string(i) + R"("}})");
  }
  // One bad item anywhere fails the whole list.
  std::string bad = body;
  // The nine characters replaced are the name with its quotes. The item then has a valid name
  // followed by a field x with the broken literal tru.
  bad.replace(bad.find("\"cm-4321\""), 9, "\"cm-4321\",\"x\":tru");
  EXPECT_FALSE(parseList(bad).ok());
}

}  // namespace
}  // namespace tw::kube
