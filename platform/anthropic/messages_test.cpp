/*
 * Runs the same parameters and canned replies through our client and through the JavaScript SDK,
 * then compares the requests sent and the messages that come back. Our side talks to a fake server
 * started for the test; a reply is queued with push before the call that uses it, and requests()
 * keeps every request since the start. The SDK's side is a node process behind oracle(), which
 * takes one JSON case and gives back the SDK's requests and message. normal and wireHeaders remove
 * differences that don't matter before the comparison. The Google credential tests use the fake
 * server as the token endpoint, and others check the event parser and the finding of the
 * credentials file alone.
 */
#include "platform/anthropic/messages.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>

#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "testing/fakemessages/fakemessages.h"

namespace tw::anthropic {
namespace {

using fakemessages::FakeMessages;
using fakemessages::Stream;

// The SDK's view of a case (testdata/oracle.mjs).
Json oracle(const Json& input) {
  // mkstemp overwrites the X's in place, so this must be a writable array; afterwards it holds the
  // real file name.
  char path[] = "/tmp/tw-oracle-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  std::string text = dump(input);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // popen gives a pipe in one direction only, so the case goes in as a redirected file and the
  // answer comes back through the pipe.
  std::string cmd = std::string("TW_NODE_MODULES=") + TW_SOURCE_DIR + "/tests/node_modules node " + TW_TESTDATA +
                    "/oracle.mjs < " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for node to finish and gives its exit status. Only then is the input file
  // removed, so it can't vanish before the shell has opened it.
  EXPECT_EQ(pclose(p), 0) << out;
  unlink(path);
  auto j = parseJson(out);
  EXPECT_TRUE(j.ok()) << out;
  // The checks above record a failure without stopping, so output that can't be parsed ends here
  // as a null Json.
  return j.value_or(Json());
}

// null and absent are the same to a reader of the message; the SDK adds parsed_output.
Json normal(Json j) {
  if (j.is_object()) {
    // Starts as an empty object, so that one holding nothing but nulls becomes {} and not null.
    // Nulls inside arrays stay, as dropping them would shift the other elements:
    // {"a":null,"b":[null]} becomes {"b":[null]}.
    Json out = Json::object();
    for (auto& [k, v] : j.items())
      if (!v.is_null() && k != "parsed_output") out[k] = normal(v);
    return out;
  }
  if (j.is_array())
    for (auto& v : j) v = normal(v);
  return j;
}

// Request headers the SDK adds for its own telemetry.
Json wireHeaders(const http::Headers& h) {
  Json out = Json::object();
  for (auto& [k, v] : h) {
    // Header names ignore case and the two clients may spell them differently, so they are
    // compared in lower case.
    std::string l = k;
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // rfind with position 0 is a prefix test. Besides the telemetry, this drops headers that
    // depend on the HTTP library and the connection rather than on the API.
    if (l.rfind("x-stainless", 0) == 0 || l == "user-agent" || l == "host" || l == "content-length" ||
        l == "accept-encoding" || l == "connection")
      continue;
    out[l] = v;
  }
  return out;
}
// The oracle reports headers as a JSON object; this turns them into the fake server's form so that
// both sides go through the same filter.
Json wireHeaders(const Json& h) {
  http::Headers hh;
  for (auto& [k, v] : h.items()) hh.push_back({k, v.get<std::string>()});
  return wireHeaders(hh);
}

// The smallest request the tests need. Whether to stream is not set here, since that is chosen by
// the call.
Json userParams(const std::string& model = "claude-test") {
  return {{"model", model},
          {"max_tokens", 1000},
          {"messages", Json::array({{{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "hi"}}})}}})}};
}

// Each test gets its own fixture object and so its own server, with an empty reply queue and no
// requests counted yet.
class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so the tests can use fake_
    // without checking it.
    auto f = FakeMessages::start();
    ASSERT_TRUE(f.ok()) << f.error().text();
    fake_ = std::move(*f);
  }
  std::shared_ptr<MessagesClient> foundry(std::vector<std::string> fallbacks = {}) {
    // The resource stays empty because a client takes either a resource or a base URL, not both.
    auto c = MessagesClient::foundry("test-key", "", {.fallbackModels = fallbacks, .baseURL = fake_->url() + "/anthropic/"});
    EXPECT_TRUE(c.ok()) << c.error().text();
    return *c;
  }
  Result<Json> streamAll(MessagesClient& c, const Json& params, const FallbackStatePtr& st = nullptr,
                         std::vector<Json>* events = nullptr) {
    // Returns true for every event so the stream is read to its end. When events is given, it
    // receives a copy of each one in order.
    return c.stream(CallContext::background(), params, st, [&](const Json& e) {
      if (events) events->push_back(e);
      return true;
    });
  }
  CallContext ctx = CallContext::background();
  std::unique_ptr<FakeMessages> fake_;
};

TEST(SSE, ParsesHoweverTheBytesAreSplit) {
  // Mixes what the parser has to cope with: a comment line, both CRLF and LF endings, an event
  // with two data lines, and one with no event name and no space after the colon.
  const std::string text =
      ": comment\r\nevent: a\r\ndata: {\"x\":1}\r\n\r\nevent: b\ndata: line1\ndata: line2\n\ndata:nospace\n\n";
  // Two data lines are joined with a newline. The last event has an empty name, which shows that
  // "b" is not carried over from the event before it.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "{\"x\":1}"}, {"b", "line1\nline2"}, {"", "nospace"}};
  // The whole text at once, then in pieces. A step of 1 also cuts between \r and \n and inside the
  // blank line that ends an event.
  for (size_t step : {text.size(), size_t(1), size_t(3), size_t(7)}) {
    SSEParser p;
    std::vector<std::pair<std::string, std::string>> got;
    for (size_t i = 0; i < text.size(); i += step)
      p.feed(std::string_view(text).substr(i, step), [&](std::string_view e, std::string_view d) {
        // Builds strings from the views, so the results don't depend on the parser's buffer once
        // the callback returns.
        got.emplace_back(e, d);
        return true;
      });
    EXPECT_EQ(got, want) << "step " << step;
  }
}

// Recorded streams: ours folds them to the message the SDK folds them to.
TEST_F(MessagesTest, FoldsAsTheSDKDoes) {
  std::vector<Stream> cases;
  // The first case has every kind of block, with an empty thinking delta, a tool input cut in the
  // middle of a key ("clus" + "ter"), and a tool call whose input never gets a piece.
  cases.push_back(Stream("claude-a", 12, 30)
                      .thinking({"Let me ", "look", ""}, "sig-1")
                      .redactedThinking("opaque")
                      .text({"Hé", "llo ", "wörld"})
                      .toolUse("toolu_1", "get_logs", {"{\"clus", "ter\":\"a\",", "\"tail_lines\":5}"})
                      .toolUse("toolu_2", "list_clusters", {})
                      .end("tool_use", 42));
  cases.push_back(Stream("claude-b").text({"cut"}).end("max_tokens", 7));
  // The client here has no fallback models, so a refusal is not retried but comes back as an
  // ordinary message.
  cases.push_back(Stream("claude-c").text({"no"}).refuse("", false, "not this"));
  for (size_t i = 0; i < cases.size(); i++) {
    fake_->push(fakemessages::streamed(cases[i]));
    auto ours = streamAll(*foundry(), userParams());
    ASSERT_TRUE(ours.ok()) << ours.error().text();
    // The SDK gets the very bytes the fake server streamed, so a difference can only come from the
    // way the two sides fold them.
    Json sdk = oracle({{"provider", "foundry"},
                       {"resource", "res"},
                       {"stream", true},
                       {"params", userParams()},
                       {"replies", Json::array({{{"sse", cases[i].bytes()}}})}});
    EXPECT_EQ(normal(*ours), normal(sdk["message"])) << "case " << i << "\nours " << ours->dump() << "\nsdk  "
                                                     << sdk["message"].dump();
  }
}

TEST_F(MessagesTest, FoundryRequestIsTheSDKs) {
  fake_->push(fakemessages::streamed(Stream().text({"x"}).end("end_turn")));
  Json params = userParams();
  // Fields beyond the basic ones, to show that they reach the body just as the SDK sends them.
  params["system"] = Json::array({{{"type", "text"}, {"text", "sys"}}});
  params["cache_control"] = {{"type", "ephemeral"}};
  ASSERT_TRUE(streamAll(*foundry(), params).ok());
  Json sdk = oracle({{"provider", "foundry"},
                     {"baseURL", fake_->url() + "/anthropic/"},
                     {"stream", true},
                     {"params", params},
                     {"replies", Json::array({{{"sse", Stream().text({"x"}).end("end_turn").bytes()}}})}});
  auto got = fake_->requests();
  ASSERT_EQ(got.size(), 1u);
  const Json& want = sdk["requests"][0];
  // The recorded target lacks scheme and host, so the server's address is put in front to compare
  // it with the SDK's full URL.
  EXPECT_EQ(fake_->url() + got[0].target, want["url"].get<std::string>());
  EXPECT_EQ(got[0].json(), want["body"]);
  EXPECT_EQ(wireHeaders(got[0].headers), wireHeaders(want["headers"]));

  // From a resource name, the resource's own address.
  auto c = MessagesClient::foundry("k", "my-res", {});
  ASSERT_TRUE(c.ok());
  // wire only builds the request, so the real host name can be checked without a connection.
  auto w = (*c)->wire(ctx, params, true);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->url, "https://my-res.services.ai.azure.com/anthropic/v1/messages");
}

// Stands in for Google's sign-in. The test below compares all headers that wireHeaders keeps and
// doesn't pass this token to the oracle, so the text must agree with what the SDK side sends.
class FixedToken : public TokenSource {
 public:
  Result<std::string> token(const CallContext&) override { return std::string("ya29.test-token"); }
};

TEST_F(MessagesTest, VertexRequestIsTheSDKs) {
  // The global location has a host without a region prefix, while a named region appears in both
  // the host and the path. The model, claude-test, goes into the URL too.
  struct Case {
    std::string region, baseURL, wantURL;
  } cases[] = {
      {"global", "", "https://aiplatform.googleapis.com/v1/projects/proj-1/locations/global/publishers/anthropic/models/claude-test:streamRawPredict"},
      {"europe-west1", "", "https://europe-west1-aiplatform.googleapis.com/v1/projects/proj-1/locations/europe-west1/publishers/anthropic/models/claude-test:streamRawPredict"},
  };
  for (const auto& c : cases) {
    auto v = MessagesClient::vertex(c.region, "proj-1", std::make_shared<FixedToken>(), {});
    ASSERT_TRUE(v.ok());
    auto w = (*v)->wire(ctx, userParams(), true);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->url, c.wantURL);
  }
  fake_->push(fakemessages::streamed(Stream().text({"x"}).end("end_turn")));
  // Our base URL has to end in "/", while the SDK is given the same address without it; the URLs
  // compared below must still come out equal.
  auto v = MessagesClient::vertex("us-east5", "proj-1", std::make_shared<FixedToken>(), {.baseURL = fake_->url() + "/v1/"});
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(streamAll(**v, userParams()).ok());
  Json sdk = oracle({{"provider", "vertex"},
                     {"region", "us-east5"},
                     {"project", "proj-1"},
                     {"baseURL", fake_->url() + "/v1"},
                     {"stream", true},
                     {"params", userParams()},
                     {"replies", Json::array({{{"sse", Stream().text({"x"}).end("end_turn").bytes()}}})}});
  auto got = fake_->requests();
  ASSERT_EQ(got.size(), 1u);
  const Json& want = sdk["requests"][0];
  EXPECT_EQ(fake_->url() + got[0].target, want["url"].get<std::string>());
  EXPECT_EQ(got[0].json(), want["body"]);
  EXPECT_EQ(wireHeaders(got[0].headers), wireHeaders(want["headers"]));
}

TEST_F(MessagesTest, PlainHTTPOnlyForThisMachine) {
  for (std::string url : {"http://example.com/anthropic/", "http://10.0.0.1/anthropic/"}) {
    auto c = MessagesClient::foundry("k", "", {.baseURL = url});
    ASSERT_FALSE(c.ok()) << url;
    EXPECT_EQ(c.error().text(), "the address must begin with https://");
  }
  // Only the building of the client is checked; no request goes out, so nothing needs to listen on
  // port 1.
  EXPECT_TRUE(MessagesClient::foundry("k", "", {.baseURL = "http://127.0.0.1:1/anthropic/"}).ok());
  EXPECT_TRUE(MessagesClient::foundry("k", "", {.baseURL = "http://localhost:1/anthropic/"}).ok());
}

TEST_F(MessagesTest, APIErrorsCarryTheStatusAndAreNeverResent) {
  struct Case {
    // What the server answers, then the status and text the error must carry. The third error
    // arrives inside a stream that has already begun, so there is no HTTP error status to report
    // and apiStatus gives 0.
    fakemessages::Reply reply;
    int status;
    std::string text;
  } cases[] = {
      {fakemessages::apiError(404, "not_found_error", "model: nope"), 404, "model: nope"},
      {fakemessages::apiError(529, "overloaded_error", "Overloaded"), 529, "Overloaded"},
      {fakemessages::streamed(Stream().text({"a"}).error("overloaded_error", "Overloaded mid-stream")), 0,
       "Overloaded mid-stream"},
  };
  for (const auto& c : cases) {
    // The count runs on through the whole test, so each round compares with its own start. A
    // second sending would make it before + 2.
    size_t before = fake_->count();
    fake_->push(c.reply);
    auto r = streamAll(*foundry(), userParams());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(apiStatus(r.error()), c.status);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(fake_->count(), before + 1);
  }
  // Events of the wrong shape fail the stream; nothing throws.
  Json odd[] = {{{"type", "content_block_start"}, {"index", 0}, {"content_block", 5}},
                {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", 5}}}}};
  // A number where the block object belongs, and a number where the delta's text belongs. Both
  // come after a valid text block, so the fold is already under way when they arrive.
  for (const auto& ev : odd) {
    fake_->push(fakemessages::streamed(Stream().text({"a"}).raw(ev).end("end_turn")));
    auto r = streamAll(*foundry(), userParams());
    ASSERT_FALSE(r.ok()) << ev.dump();
    // Only the start of the text is fixed; what follows it is the detail of the failure.
    EXPECT_EQ(r.error().text().rfind("a stream event could not be read: ", 0), 0u) << r.error().text();
  }
  // A connection that breaks off mid-stream fails; the request is not sent again.
  size_t before = fake_->count();
  auto broken = fakemessages::streamed(Stream().text({"a", "b"}));
  // The stream has no closing events and the connection is dropped, so the message so far must not
  // be returned as if it were complete.
  broken.drop = true;
  fake_->push(broken);
  auto r = streamAll(*foundry(), userParams());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(isAPIError(r.error()));
  EXPECT_EQ(fake_->count(), before + 1);
}

// The refusal fallback sends what the SDK's middleware sends: the beta, the credit
// token, the partial answer as prefill, and later requests pinned to the fallback.
TEST_F(MessagesTest, StreamedRefusalFallbackAsTheSDKs) {
  Stream a = Stream("claude-a").text({"Part"}).refuse("credit-1", true);
  Stream b = Stream("claude-b", 20).text({"Full answer"}).end("end_turn", 9);
  // Replies are used in the order they are pushed: the refusal answers the first request, the full
  // answer the fallback's hop.
  fake_->push(fakemessages::streamed(a));
  fake_->push(fakemessages::streamed(b));
  auto state = std::make_shared<FallbackState>();
  std::vector<Json> events;
  auto c = foundry({"claude-b"});
  auto ours = streamAll(*c, userParams("claude-a"), state, &events);
  ASSERT_TRUE(ours.ok()) << ours.error().text();
  // The index points into fallbackModels, so 0 is claude-b; it was -1 before the refusal.
  EXPECT_EQ(state->index.load(), 0);
  Json sdk = oracle({{"provider", "foundry"},
                     {"baseURL", fake_->url() + "/anthropic/"},
                     {"stream", true},
                     {"fallbacks", {"claude-b"}},
                     {"params", userParams("claude-a")},
                     {"replies", Json::array({{{"sse", a.bytes()}}, {{"sse", b.bytes()}}})}});
  EXPECT_EQ(sdk["pinned"], 0);
  auto got = fake_->requests();
  ASSERT_EQ(got.size(), 2u);
  // Both counts are checked before the loop, since it indexes both lists up to 2.
  ASSERT_EQ(sdk["requests"].size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(got[i].json(), sdk["requests"][i]["body"]) << i;
    // The beta must be on the first request too, before there is any refusal.
    EXPECT_EQ(got[i].header("anthropic-beta"), kFallbackBeta);
    EXPECT_EQ(wireHeaders(got[i].headers), wireHeaders(sdk["requests"][i]["headers"])) << i;
  }
  // The second request hands back the token that came with the refusal.
  EXPECT_EQ(got[1].json()["fallback_credit_token"], Json({{"token", "credit-1"}, {"mode", "best_effort"}}));
  Json sdkMsg = normal(sdk["message"]);
  Json ourMsg = normal(*ours);
  sdkMsg["usage"].erase("iterations");
  EXPECT_EQ(ourMsg["content"], sdkMsg["content"]);
  EXPECT_EQ(ourMsg["stop_reason"], "end_turn");
  bool sawSeam = false;
  // The place where the two answers meet is marked by a block of type "fallback", and the caller's
  // callback must see it start.
  for (const auto& e : events)
    if (e.value("type", "") == "content_block_start" && e["content_block"].value("type", "") == "fallback") sawSeam = true;
  EXPECT_TRUE(sawSeam);

  // The next request of the conversation goes to the fallback at once, with the seam
  // block of the history left out.
  Json next = userParams("claude-a");
  // The content goes back exactly as it was folded, with the fallback block still in it; the
  // client has to take it out before sending.
  next["messages"].push_back({{"role", "assistant"}, {"content", ourMsg["content"]}});
  next["messages"].push_back({{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "more"}}})}});
  fake_->push(fakemessages::streamed(Stream("claude-b").text({"ok"}).end("end_turn")));
  // The same state object is what links this request to the earlier refusal. With a new one the
  // client would start again at claude-a.
  ASSERT_TRUE(streamAll(*c, next, state).ok());
  Json sdk2 = oracle({{"provider", "foundry"},
                      {"baseURL", fake_->url() + "/anthropic/"},
                      {"stream", true},
                      {"fallbacks", {"claude-b"}},
                      {"pinned", 0},
                      {"params", next},
                      {"replies", Json::array({{{"sse", Stream("claude-b").text({"ok"}).end("end_turn").bytes()}}})}});
  got = fake_->requests();
  // Two requests from the first turn and one from this turn. A fourth would mean that claude-a had
  // been asked again.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].json(), sdk2["requests"][0]["body"]);
  // The parameters still name claude-a; the pinned fallback replaces it in the body.
  EXPECT_EQ(got[2].json()["model"], "claude-b");
}

TEST_F(MessagesTest, CreateWithRefusalFallbackAsTheSDKs) {
  // Without streaming, the refusal is an ordinary reply: stop_reason says so, and the credit token
  // lies in stop_details.
  Json refused = {{"id", "m1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-a"},
                  {"content", Json::array()}, {"stop_reason", "refusal"},
                  {"stop_details", {{"type", "refusal"}, {"category", "cyber"}, {"fallback_credit_token", "tok"}}},
                  {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
  Json served = {{"id", "m2"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-b"},
                 {"content", Json::array({{{"type", "text"}, {"text", "ready"}}})}, {"stop_reason", "end_turn"},
                 {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
  fake_->push(fakemessages::message(refused));
  fake_->push(fakemessages::message(served));
  auto state = std::make_shared<FallbackState>();
  // The client made here lives only until the end of this statement; the result and the state
  // outlive it.
  auto ours = foundry({"claude-b"})->create(ctx, userParams("claude-a"), state);
  ASSERT_TRUE(ours.ok()) << ours.error().text();
  Json sdk = oracle({{"provider", "foundry"},
                     {"baseURL", fake_->url() + "/anthropic/"},
                     {"stream", false},
                     {"fallbacks", {"claude-b"}},
                     {"params", userParams("claude-a")},
                     {"replies", Json::array({{{"body", dump(refused)}}, {{"body", dump(served)}}})}});
  auto got = fake_->requests();
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < 2; i++) EXPECT_EQ(got[i].json(), sdk["requests"][i]["body"]) << i;
  // Here the whole message is compared, usage included, whereas the streamed test compares content
  // and stop reason.
  EXPECT_EQ(normal(*ours), normal(sdk["message"]));
  EXPECT_EQ(state->index.load(), 0);
}

// ---- Google credentials

TEST_F(MessagesTest, AuthorizedUserTokensAreCached) {
  GoogleCredentials g{"", dump(Json{{"type", "authorized_user"},
                                    {"client_id", "cid"},
                                    {"client_secret", "csecret"},
                                    {"refresh_token", "rtok"},
                                    {"token_uri", fake_->url() + "/token"}})};
  // Two different tokens are queued so that a missed cache would show up as "ya29.two" in the
  // second call.
  fake_->tokens({"ya29.one", "ya29.two"});
  auto src = googleTokenSource(g);
  ASSERT_TRUE(src.ok()) << src.error().text();
  EXPECT_EQ((*src)->token(ctx).value_or(""), "ya29.one");
  EXPECT_EQ((*src)->token(ctx).value_or(""), "ya29.one");
  auto reqs = fake_->tokenRequests();
  ASSERT_EQ(reqs.size(), 1u);
  // The form fields are in alphabetical order, and the test compares the exact text, so a change
  // of order fails here.
  EXPECT_EQ(reqs[0].body, "client_id=cid&client_secret=csecret&grant_type=refresh_token&refresh_token=rtok");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");

  // A token that expires within the minute is fetched again.
  fake_->tokens({"ya29.short"}, 30);
  auto src2 = googleTokenSource(g);
  ASSERT_TRUE(src2.ok());
  EXPECT_EQ((*src2)->token(ctx).value_or(""), "ya29.short");
  // Both calls give the same text, so the token alone doesn't show a second fetch; the count below
  // does. It is 3: one from the first source and two from this one.
  EXPECT_EQ((*src2)->token(ctx).value_or(""), "ya29.short");
  EXPECT_EQ(fake_->tokenRequests().size(), 3u);

  GoogleCredentials remote{"", dump(Json{{"type", "authorized_user"}, {"token_uri", "http://example.com/token"}})};
  // The token address is checked when the source is made, before token() is ever called, so the
  // refresh token can't go out over plain HTTP.
  auto bad = googleTokenSource(remote);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "the address must begin with https://");
}

// Makes a fresh key for the test, returning the private half as unencrypted PEM and storing the
// public half in publicPem, which must not be null.
std::string newRSAKey(std::string* publicPem) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  // data points into the BIO's own memory, so the text must be copied into a string before
  // BIO_free.
  long n = BIO_get_mem_data(b, &data);
  std::string pem(data, n);
  BIO_free(b);
  // A new BIO, as writing to the old one would put the public key after the private one.
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, key);
  n = BIO_get_mem_data(b, &data);
  publicPem->assign(data, n);
  BIO_free(b);
  EVP_PKEY_free(key);
  return pem;
}

bool verifyRS256(const std::string& publicPem, const std::string& signing, const std::string& sig) {
  // This BIO reads from publicPem without copying it, so the string has to outlive it.
  BIO* b = BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Success is exactly 1. A wrong signature gives 0 and other failures may give a negative number,
  // which would count as true without the comparison.
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(signing.data()), signing.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

TEST_F(MessagesTest, ServiceAccountSignsItsAssertion) {
  std::string pub;
  std::string priv = newRSAKey(&pub);
  std::string uri = fake_->url() + "/token";
  GoogleCredentials g{"proj", dump(Json{{"type", "service_account"},
                                        {"client_email", "sa@proj.iam.gserviceaccount.com"},
                                        {"private_key_id", "kid-1"},
                                        {"private_key", priv},
                                        {"token_uri", uri}})};
  auto src = googleTokenSource(g);
  ASSERT_TRUE(src.ok());
  ASSERT_TRUE((*src)->token(ctx).ok());
  auto reqs = fake_->tokenRequests();
  ASSERT_EQ(reqs.size(), 1u);
  // The grant type is form-encoded, so each ":" appears as "%3A". The assertion is the last field,
  // and everything after the prefix is the JWT.
  const std::string prefix = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
  ASSERT_EQ(reqs[0].body.rfind(prefix, 0), 0u) << reqs[0].body;
  std::string jwt = reqs[0].body.substr(prefix.size());
  // A JWT is header.claims.signature. For "h.c.s" d1 is 1 and d2 is 3, so the claims are substr(2,
  // 1), the signature starts at 4 and the signed text is "h.c".
  size_t d1 = jwt.find('.'), d2 = jwt.rfind('.');
  ASSERT_NE(d1, d2);
  // A part that can't be decoded or parsed becomes a null Json, and the comparison below then
  // fails with a readable message.
  Json header = parseJson(base64URLDecode(jwt.substr(0, d1)).value_or("")).value_or(Json());
  Json claims = parseJson(base64URLDecode(jwt.substr(d1 + 1, d2 - d1 - 1)).value_or("")).value_or(Json());
  EXPECT_EQ(header, Json({{"alg", "RS256"}, {"kid", "kid-1"}, {"typ", "JWT"}}));
  EXPECT_EQ(claims["iss"], "sa@proj.iam.gserviceaccount.com");
  // The audience is the token address itself, so it changes with the fake server's address.
  EXPECT_EQ(claims["aud"], uri);
  EXPECT_EQ(claims["scope"], "https://www.googleapis.com/auth/cloud-platform");
  // Both times are in seconds, so the assertion is valid for one hour.
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 3600);
  // The signature covers the encoded text as sent. Dumping the parsed JSON again could give other
  // bytes and fail.
  EXPECT_TRUE(verifyRS256(pub, jwt.substr(0, d2), base64URLDecode(jwt.substr(d2 + 1)).value_or("")));
}

TEST(GoogleCredentialsFile, FoundThroughTheEnvironment) {
  // The random suffix keeps runs that share the temporary directory apart.
  std::string dir = ::testing::TempDir() + "/gcloud-" + randomHex(4);
  ASSERT_TRUE(makeDirs(dir).ok());
  ASSERT_TRUE(writeFileAtomic(dir + "/application_default_credentials.json",
                              R"({"type":"authorized_user","quota_project_id":"qp"})").ok());
  ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  ::unsetenv("GOOGLE_CLOUD_PROJECT");
  ::setenv("CLOUDSDK_CONFIG", dir.c_str(), 1);
  // GOOGLE_APPLICATION_CREDENTIALS had to be cleared first because it comes before the directory
  // in CLOUDSDK_CONFIG. The file names no project but the quota project, so that is the one
  // expected.
  auto c = findGoogleCredentials(CallContext::background());
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->projectId, "qp");
  ::setenv("CLOUDSDK_CONFIG", (dir + "/none").c_str(), 1);
  // With CLOUDSDK_CONFIG set, a missing file is an error; the search doesn't go on to the home
  // directory.
  EXPECT_FALSE(findGoogleCredentials(CallContext::background()).ok());
  ::unsetenv("CLOUDSDK_CONFIG");
}

}  // namespace
}  // namespace tw::anthropic
