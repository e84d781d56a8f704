/*
 * Feeds list texts to ListReader in pieces of many sizes, with and without worker threads, and
 * checks that the outcome depends on the text alone. readInPieces is the shared driver: it grows
 * one buffer, calls advance after each append and finish at the end. trickyList makes the large
 * inputs, and Json::parse gives the reference results. Items come back in the ObjectList or, when
 * a callback is given, through Handed, which gathers the batches and puts them in order.
 */
#include "platform/kube/internal/list_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/json.h"
#include "platform/kube/internal/mapped_buffer.h"
#include "platform/kube/object.h"

namespace tw::kube::internal {
namespace {

// Feeds text in pieces of `piece` bytes, as a response arrives.
Result<ObjectList> readInPieces(const std::string& text, size_t piece, size_t threads,
                                ListItemsFn onItems = nullptr) {
  MappedBuffer buf;
  ListReader r(threads, std::move(onItems));
  for (size_t at = 0; at < text.size(); at += piece) {
    EXPECT_TRUE(buf.append(std::string_view(text).substr(at, piece)));
    // Each call passes the buffer from its first byte with the size reached so far, not just the
    // new piece. An empty text skips the loop and leaves finish to judge it.
    r.advance(buf.data(), buf.size());
  }
  return r.finish(buf.data(), buf.size(), buf.capacity());
}

// Items whose strings hold every byte the scan must not take for structure, at shifting
// offsets so that escapes fall on the scan's block edges.
std::string trickyList(int n, const std::string& head = R"("kind":"ConfigMapList","apiVersion":"v1",)") {
  std::string body = "{" + head + R"("metadata":{"resourceVersion":"77","continue":"c\"x"},"items":[)";
  for (int i = 0; i < n; ++i) {
    if (i) body += i % 3 ? "," : " ,\n ";
    // The pad is the whole data key, 0 to 66 bytes long, so the escapes after it shift from one
    // item to the next. Item 0 and item 67 both have an empty key.
    std::string pad(static_cast<size_t>(i % 67), 'p');
    body += R"({"metadata":{"name":"cm-)" + std::to_string(i) + R"(","managedFields":[{"m":"{"}]},"data":{")" +
            pad + R"(":"a\\\"}]{[\\","q":"\"\\\\","n":[1,{"x":[]}]}})";
  }
  return body + "]}";
}

TEST(ListReader, PiecesOfAnySizeGiveTheWholeParse) {
  for (int n : {0, 1, 5, 3000}) {
    std::string text = trickyList(n);
    auto j = Json::parse(text);  // the oracle
    for (size_t piece : {size_t(1), size_t(7), size_t(63), size_t(65), size_t(4096), text.size()}) {
      if (n == 3000 && piece < 63) continue;  // slow, and the small lists cover it
      for (size_t threads : {size_t(0), size_t(4)}) {
        SCOPED_TRACE("n=" + std::to_string(n) + " piece=" + std::to_string(piece) + " threads=" + std::to_string(threads));
        auto l = readInPieces(text, piece, threads);
        ASSERT_TRUE(l.ok()) << l.error().text();
        EXPECT_EQ(l->kind, "ConfigMapList");
        EXPECT_EQ(l->apiVersion, "v1");
        EXPECT_EQ(l->resourceVersion, "77");
        EXPECT_EQ(l->continueToken, "c\"x");
        ASSERT_EQ(l->items.size(), size_t(n));
        for (int i = 0; i < n; ++i) {
          auto want = j["items"][i];
          // Without a callback the reader drops managedFields and gives items the kind and
          // apiVersion of the list, so ConfigMapList makes ConfigMap. Both sides are brought level
          // before they are compared.
          want["metadata"].erase("managedFields");
          auto got = Json::parse(l->items[i].text());
          EXPECT_EQ(got["kind"], "ConfigMap");
          EXPECT_EQ(got["apiVersion"], "v1");
          got.erase("kind");
          got.erase("apiVersion");
          ASSERT_EQ(got, want) << i;
        }
      }
    }
  }
}

TEST(ListReader, KindAfterTheItemsStillReachesThem) {
  std::string text = trickyList(2000, "");
  // size() - 1 is the place of the closing brace, so both fields land after the items array and
  // the reader has passed 2000 items before it learns their kind.
  text.insert(text.size() - 1, R"(,"apiVersion":"v1","kind":"ConfigMapList")");
  auto l = readInPieces(text, 1000, 4);
  ASSERT_TRUE(l.ok()) << l.error().text();
  ASSERT_EQ(l->items.size(), 2000u);
  EXPECT_EQ(l->items[1999].kind(), "ConfigMap");
  EXPECT_EQ(l->items[1999].name(), "cm-1999");
}

// What a callback was handed, in list order.
struct Handed {
  std::mutex mu;
  std::vector<std::pair<size_t, std::vector<std::string>>> batches;
  unsigned padding = 0;

  ListItemsFn fn() {
    return [this](size_t first, const std::vector<std::string_view>& texts) -> Status {
      // The strings are copied within the call, because the buffer behind the views is a local of
      // readInPieces and is gone when the results are checked.
      std::vector<std::string> copies;
      unsigned seen = 0;
      for (auto t : texts) {
        copies.emplace_back(t);
        // The padding may be read (the sanitizer checks it on heap buffers).
        for (size_t i = 0; i < kListItemPadding; ++i) seen |= static_cast<unsigned char>(t.data()[t.size() + i]);
      }
      std::lock_guard lk(mu);
      padding |= seen;
      batches.emplace_back(first, std::move(copies));
      return Ok();
    };
  }
  // Sorting by first index undoes whatever order the batches came in. A batch must then start
  // where the last one ended: after batches of 3 and 4 items the next has to start at 7, so a gap
  // or an overlap fails the check.
  std::vector<std::string> inOrder() {
    std::sort(batches.begin(), batches.end());
    std::vector<std::string> out;
    for (auto& [first, texts] : batches) {
      EXPECT_EQ(first, out.size());
      for (auto& t : texts) out.push_back(t);
    }
    return out;
  }
};

TEST(ListReader, ItemsToACallbackComeAsTheListCarriedThem) {
  for (int n : {0, 1, 3000}) {
    std::string text = trickyList(n);
    auto j = Json::parse(text);
    for (size_t piece : {size_t(65), size_t(4096), text.size()}) {
      for (size_t threads : {size_t(0), size_t(4)}) {
        SCOPED_TRACE("n=" + std::to_string(n) + " piece=" + std::to_string(piece) + " threads=" + std::to_string(threads));
        Handed h;
        auto l = readInPieces(text, piece, threads, h.fn());
        ASSERT_TRUE(l.ok()) << l.error().text();
        EXPECT_EQ(l->kind, "ConfigMapList");
        EXPECT_EQ(l->resourceVersion, "77");
        // With a callback the returned list carries just the head fields. The items handed over
        // keep managedFields and gain no kind.
        EXPECT_TRUE(l->items.empty());
        auto texts = h.inOrder();
        ASSERT_EQ(texts.size(), size_t(n));
        for (int i = 0; i < n; ++i) ASSERT_EQ(Json::parse(texts[i]), j["items"][i]) << i;  // managedFields kept
      }
    }
  }
  // The same through the whole-text reader the in-memory client uses.
  Handed h;
  auto l = readList(trickyList(5), h.fn());
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ(h.inOrder().size(), 5u);
}

TEST(ListReader, ACallbackErrorFailsTheList) {
  std::string text = trickyList(3000);
  for (size_t threads : {size_t(0), size_t(4)}) {
    auto l = readInPieces(text, 4096, threads, [](size_t first, const std::vector<std::string_view>& texts) -> Status {
      // first + texts.size() is one past the batch's last item, so a batch is refused once it
      // reaches beyond the first 2000 items, however the reader splits them.
      if (first + texts.size() > 2000) return Err("invalid list item: no good");
      return Ok();
    });
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().text(), "invalid list item: no good");
  }
  // So does a bad item the workers write, with its own reason.
  std::string bad = text;
  // The 9 replaced characters are the quoted name. The new text has a broken literal but balanced
  // quotes and brackets, so the error lies within one item and not in the shape of the list.
  bad.replace(bad.find("\"cm-2500\""), 9, "\"cm-2500\",\"x\":tru");
  for (size_t threads : {size_t(0), size_t(4)}) {
    auto l = readInPieces(bad, 4096, threads);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().text().rfind("invalid list item", 0), 0u) << l.error().text();
  }
  // Structural faults still fail before or without the callback.
  auto l = readInPieces(text.substr(0, text.size() / 2), 4096, 4, [](size_t, const auto&) { return Ok(); });
  EXPECT_FALSE(l.ok());
}

TEST(ListReader, MalformedListsFailWhateverThePieces) {
  std::string big = trickyList(3000);
  std::string badItem = big;
  badItem.replace(badItem.find("\"cm-2500\""), 9, "\"cm-2500\",\"x\":tru");
  // A bare {} fails as well, since a list needs its items field. The byte \xff is an error in the
  // list's own kind, whereas inside an item it would be replaced.
  std::vector<std::string> cases = {
      "[]", "null", "\"x\"", "{", "{\"items\":[", "{\"items\":[{}", "{\"items\":[{},]}", "{\"items\":[,{}]}",
      "{\"items\":[1]}", "{\"items\":[{}] x}", "{\"items\":[{}]} x", "{\"items\":[{}}}", "{\"items\":[{]}",
      "{\"kind\":}", "{\"kind\" \"x\"}", "{\"kind\":\"x\",}", "{,}", "{\"kind\":\"a\" \"b\"}",
      "{\"kind\":tru,\"items\":[]}", "{\"metadata\":[],\"items\":[]}", "{\"items\":{}}", "{\"items\":[{\"a\":1}x]}",
      "{\"kind\":\"\xff\",\"items\":[]}", "{\"metadata\":{\"a\":}}", "{}",
      badItem, big.substr(0, big.size() - 1), big.substr(0, big.size() / 2)};
  for (const auto& text : cases) {
    for (size_t piece : {size_t(1), size_t(3000), text.size()}) {
      if (text.size() > 100000 && piece == 1) continue;
      SCOPED_TRACE(text.substr(0, 60) + " piece=" + std::to_string(piece));
      auto l = readInPieces(text, piece, 4);
      EXPECT_FALSE(l.ok());
    }
  }
}

// Text that is not UTF-8, and lone surrogate escapes, cost only themselves: the item
// stays, its text reads as JSON everywhere, and pairs and plain escapes are kept.
TEST(ListReader, BadTextInOneItemIsReplaced) {
  const std::string list = "{\"kind\":\"PodList\",\"items\":["
                           "{\"metadata\":{\"name\":\"a\"},\"status\":{\"message\":\"x\xff\xfey\"}},"
                           "{\"metadata\":{\"name\":\"b\"},\"status\":{\"message\":\"x\\ud800y \\udc00 \\\\ud800\"}},"
                           "{\"metadata\":{\"name\":\"c\"},\"status\":{\"message\":\"\\ud83d\\ude00 \\\" \xc3\xa9\"}}]}";
  // Each bad byte gives its own U+FFFD, so \xff\xfe becomes two. A lone surrogate gives one, a
  // proper pair becomes a single character, and an escaped backslash followed by ud800 is plain
  // text and stays.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "x\xEF\xBF\xBD\xEF\xBF\xBDy"},
      {"b", "x\xEF\xBF\xBDy \xEF\xBF\xBD \\ud800"},
      {"c", "\xF0\x9F\x98\x80 \" \xc3\xa9"},
  };
  for (size_t piece : {size_t(1), size_t(7), list.size()}) {
    SCOPED_TRACE(piece);
    auto l = readInPieces(list, piece, 2);
    ASSERT_TRUE(l.ok()) << l.error().text();
    ASSERT_EQ(l->items.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(l->items[i].name(), want[i].first);
      auto j = l->items[i].toJson();  // nlohmann refuses both faults
      ASSERT_TRUE(j.ok()) << l->items[i].text();
      EXPECT_EQ((*j)["status"]["message"], want[i].second);
    }
  }
  for (size_t i = 0; i < 2; i++) {
    auto one = KubeObject::parse(i == 0 ? "{\"metadata\":{\"name\":\"\xff\"}}" : R"({"metadata":{"name":"\udbff"}})");
    ASSERT_TRUE(one.ok()) << one.error().text();
    EXPECT_EQ(one->name(), "\xEF\xBF\xBD");
  }
}

// Null items count as none, unknown fields after the items are passed over, and a brace within a
// string closes nothing.
TEST(ListReader, ListsThatAreFine) {
  struct Case {
    std::string text;
    size_t items;
  } cases[] = {
      {R"({"kind":"PodList","apiVersion":"v1","metadata":{},"items":null})", 0},
      {R"({"kind":"PodList","items":[]})", 0},
      {" \n{ \"kind\" : \"PodList\" , \"items\" : [ { } , {\"a\":{}} ] , \"extra\" : [1,{\"b\":\"}\"}] } \n", 2},
      {R"({"kind":"PodList","apiVersion":"v1","metadata":{"remainingItemCount":3,"x":null},"items":[{}],"z":1.5e3})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (size_t piece : {size_t(1), c.text.size()}) {
      auto l = readInPieces(c.text, piece, 2);
      ASSERT_TRUE(l.ok()) << l.error().text();
      EXPECT_EQ(l->items.size(), c.items);
      EXPECT_EQ(l->kind, "PodList");
    }
  }
}

}  // namespace
}  // namespace tw::kube::internal
