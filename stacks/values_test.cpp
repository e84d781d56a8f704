// Values of a run, generated passwords, component rendering for plans, public links
// and the small helpers beside them.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "platform/base/encoding.h"
#include "stacks/stack.h"

namespace tw {
namespace {

// A parse failure is recorded but does not stop the test, since gtest's ASSERT macros cannot be
// used in a function that returns a value. The caller then goes on with an empty Stack.
Stack stackOf(const std::string& text) {
  auto s = parseStack(text);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
  return s.ok() ? *s : Stack{};
}

// Holds one field or more for each rule of resolveValues(). The showIf links form a chain, chained
// to shown to flag, and a circle between loopA and loopB.
const char* kFields = R"(id: demo
name: Demo
fields:
- {key: name, required: true, default: dflt}
- {key: secret, type: password}
- {key: gen, type: password, generate: true}
- {key: num, type: number, pattern: '^[1-9]$'}
- {key: flag, type: bool, required: true}
- {key: pick, type: select, options: [Small, Large]}
- {key: host, type: domain}
- {key: mail, type: email}
- {key: shown, required: true, showIf: flag}
- {key: chained, required: true, showIf: shown}
- {key: loopA, pattern: '^[0-9]+$', showIf: loopB}
- {key: loopB, pattern: '^[0-9]+$', showIf: loopA}
components:
- name: c
  manifest: 'a: 1'
)";

TEST(ResolveValues, SourcesAndCleaning) {
  Stack s = stackOf(kFields);
  // loopA and loopB get digits that fit their patterns, because a circle with values set is not
  // hidden and would otherwise report errors.
  StackValues prev{{"name", "previous"}, {"secret", "kept"}, {"loopA", "1"}, {"loopB", "2"}};
  StackValues req{{"secret", "  padded  "}, {"host", " Grafana.Example.COM "}, {"mail", "Ops@Example.com"},
                  {"pick", "Small"}, {"num", "3"}};
  auto [v, e] = resolveValues(&req, &prev, s);
  EXPECT_EQ(v["name"], "previous");       // not in the request: the previous value
  EXPECT_EQ(v["secret"], "  padded  ");   // passwords keep their blanks
  EXPECT_EQ(v["host"], "grafana.example.com");
  EXPECT_EQ(v["mail"], "ops@example.com");
  EXPECT_EQ(v["flag"], "false");          // a blank bool is false, never "required"
  EXPECT_EQ(v["gen"].size(), 20u);
  // Every field gets an entry, including hidden ones and those nobody gave a value.
  EXPECT_EQ(v.size(), s.fields.size());
  EXPECT_EQ(e.count("flag"), 0u);
  // flag is false: shown is hidden, and chained (whose showIf names shown) too.
  EXPECT_EQ(e.count("shown"), 0u);
  EXPECT_EQ(e.count("chained"), 0u);
  EXPECT_TRUE(e.empty()) << dump(OrderedJson(e));

  // Given empty text counts as given: neither the previous value nor the default.
  StackValues empty{{"name", ""}, {"gen", ""}, {"flag", ""}, {"shown", ""}, {"loopA", ""}};
  auto [v2, e2] = resolveValues(&empty, &prev, s);
  EXPECT_EQ(v2["name"], "");
  EXPECT_EQ(e2["name"], "required");
  EXPECT_EQ(v2["flag"], "false");
  // A blank password in the request still triggers generation, just as an absent one does.
  EXPECT_EQ(v2["gen"].size(), 20u);
  // Both chains of the two fields that name each other reach the blank loopA.
  EXPECT_EQ(e2.count("loopA"), 0u);
  EXPECT_EQ(e2.count("loopB"), 0u);

  // Two fields naming each other, both with values, stay shown: their errors stay.
  StackValues loop{{"loopA", "a"}, {"loopB", "b"}};
  // The walk from loopA meets only non-empty values and ends at the limit of 12 steps, the number
  // of fields, without marking anything hidden.
  auto [v3, e3] = resolveValues(&loop, nullptr, s);
  EXPECT_EQ(v3["name"], "dflt");  // no request value and no previous one: the default
  EXPECT_EQ(e3["loopA"], "not in the expected form");
  EXPECT_EQ(e3["loopB"], "not in the expected form");
}

// Sends one field per row and looks only at that field's error. Other fields may fail as a side
// effect: with flag set to "true", shown becomes visible and is required.
TEST(ResolveValues, TypeChecks) {
  Stack s = stackOf(kFields);
  // The num rows pin the order of checks: "1.5" is a number and fails on the pattern, while "abc"
  // reports the type error although it fails the pattern too. "1e400" overflows a double and so is
  // no number.
  struct Row {
    const char* key;
    const char* value;
    const char* error;  // "" for none
  } rows[] = {
      {"name", " x ", ""},          {"num", "1.5", "not in the expected form"},
      {"num", "abc", "not a number"}, {"num", "7", ""},
      {"num", "1e400", "not a number"}, {"flag", "yes", "true or false"},
      {"flag", "true", ""},         {"pick", "small", "not one of the options"},
      {"pick", "Large", ""},        {"host", "grafana.example.com.", "not a domain such as app.example.com"},
      {"host", "*.apps.example.com", ""}, {"host", "localhost", "not a domain such as app.example.com"},
      {"mail", "ops@example", "not an email address"}, {"mail", "a b@example.com", "not an email address"},
      {"mail", "ops@example.com", ""},
  };
  for (const auto& r : rows) {
    StackValues req{{r.key, r.value}};
    auto [v, e] = resolveValues(&req, nullptr, s);
    EXPECT_EQ(e.count(r.key) ? e[r.key] : "", r.error) << r.key << "=" << r.value;
    if (std::string(r.key) == "name") {
      EXPECT_EQ(v["name"], "x");
    }
  }
  // Other number forms Go reads.
  for (const char* n : {"1", "-2.5", "+3", "1e3", "0x1p-2", "Inf", "nan", ".5"}) {
    // This stack has no pattern, as the one on num would refuse everything but a single digit from
    // 1 to 9.
    Stack plain = stackOf("id: d\nname: D\nfields:\n- {key: n, type: number}\ncomponents:\n- {name: c, manifest: 'a: 1'}\n");
    StackValues req{{"n", n}};
    EXPECT_TRUE(resolveValues(&req, nullptr, plain).second.empty()) << n;
  }
}

// Checks the fixed form of each password, then tests position by position that the characters are
// as evenly spread as the redraw rule allows.
TEST(GeneratePassword, FormAndUniformity) {
  const std::string alphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  constexpr int kRounds = 100000;
  // Indexed by position in the password, then by index in the alphabet. The row for position 10
  // stays at zero because the dash is not counted.
  std::array<std::array<int, 57>, 20> counts{};
  for (int i = 0; i < kRounds; i++) {
    std::string p = generatePassword();
    ASSERT_EQ(p.size(), 20u);
    ASSERT_EQ(p[10], '-');
    // Rules out a dash after position 10; one before it would fail the alphabet lookup below.
    ASSERT_EQ(p.find('-', 11), std::string::npos);
    ASSERT_NE(p.find_first_of("abcdefghijkmnopqrstuvwxyz"), std::string::npos) << p;
    ASSERT_NE(p.find_first_of("ABCDEFGHJKLMNPQRSTUVWXYZ"), std::string::npos) << p;
    ASSERT_NE(p.find_first_of("23456789"), std::string::npos) << p;
    for (size_t k = 0; k < 20; k++) {
      if (k == 10) continue;
      size_t idx = alphabet.find(p[k]);
      ASSERT_NE(idx, std::string::npos) << p;
      counts[k][idx]++;
    }
  }
  // Chi-square per position over the 57 characters (56 degrees of freedom), against the
  // exact expectation: a password is drawn again when a class is missing, which makes
  // the rarer digits a little more likely. One run in ten million passes 130 by
  // chance, while `% 57` of a byte would give over a thousand.
  const double sizes[3] = {25, 24, 8};
  // The chance that n independent draws all miss a group of the given number of characters.
  auto none = [](double missing, int n) { return std::pow((57 - missing) / 57, n); };
  // Inclusion and exclusion over the 19 free positions: subtract the chance that each class is
  // missing, then add back the pairs, 49 = 25 + 24, 33 = 25 + 8 and 32 = 24 + 8. All three cannot
  // be missing at once. The result is about 0.943, and nearly all of the loss comes from passwords
  // without a digit.
  double pAll = 1 - none(25, 19) - none(24, 19) - none(8, 19) + none(49, 19) + none(33, 19) + none(32, 19);
  // The numbers returned are indexes into sizes: small letters 0, capitals 1, digits 2.
  auto classOf = [&](char c) { return std::islower(static_cast<unsigned char>(c)) ? 0 : std::isupper(static_cast<unsigned char>(c)) ? 1 : 2; };
  for (size_t k = 0; k < 20; k++) {
    if (k == 10) continue;
    double chi = 0;
    for (size_t i = 0; i < 57; i++) {
      int x = classOf(alphabet[i]);
      // Picks the sizes of the two classes that the character at this position does not belong to.
      double y = sizes[(x + 1) % 3], z = sizes[(x + 2) % 3];
      // Given this character, the other 18 draws must still supply both remaining classes, so the
      // same inclusion and exclusion runs over two groups.
      double pRest = 1 - none(y, 18) - none(z, 18) + none(y + z, 18);
      // Scales the even share of about 1754 by how much likelier an accepted password is with this
      // character in place. That gives about 1737 for a letter and 1859 for a digit.
      double expected = kRounds / 57.0 * pRest / pAll;
      chi += (counts[k][i] - expected) * (counts[k][i] - expected) / expected;
    }
    EXPECT_LT(chi, 130.0) << "position " << k;
  }
}

// Covers text without a separator, separators at either end, two in a row, trailing blanks and
// CRLF. "--- x" and "----" do not split, since only white space may follow the three dashes on the
// line.
TEST(SplitYAMLDocs, AsGoSplits) {
  struct Row {
    const char* text;
    std::vector<std::string> docs;
  } rows[] = {
      {"", {""}},
      {"a: 1", {"a: 1"}},
      {"a: 1\n---\nb: 2\n", {"a: 1\n", "\nb: 2\n"}},
      {"---\na: 1\n", {"", "\na: 1\n"}},
      {"a: 1\n---  \t\n\nb: 2", {"a: 1\n", "\nb: 2"}},
      {"a\r\n---\r\nb", {"a\r\n", "\nb"}},
      {"a: 1\n---", {"a: 1\n", ""}},
      {"a: 1\n--- x\n----\n", {"a: 1\n--- x\n----\n"}},
      {"a\n---\n---\nb", {"a\n", "\n", "\nb"}},
  };
  // The pieces Go's regexp.MustCompile(`(?m)^---\s*$`).Split(text, -1) gives.
  for (const auto& r : rows) EXPECT_EQ(splitYAMLDocs(r.text), r.docs) << quote(r.text);
}

// Neither the kind nor the source is set directly: both follow from which parts of the component
// are filled in. The same object is changed step by step, so the order of the blocks matters.
TEST(ComponentSource, DescribesWhereItComesFrom) {
  StackComponent c;
  // An empty repository and version leave no stray spaces, so the source is the chart alone.
  c.helm = StackHelm{"", "oci://r/x", "", ""};
  EXPECT_EQ(c.source(), "oci://r/x");
  EXPECT_EQ(c.kind(), "helm");
  c.helm = StackHelm{"https://charts", "x", "1.2", ""};
  EXPECT_EQ(c.source(), "https://charts x 1.2");
  // With the chart gone the urls describe the component, one per line; once they are cleared too,
  // it falls back to the manifest.
  c.helm.reset();
  c.urls = {"https://a", "https://b"};
  EXPECT_EQ(c.source(), "https://a\nhttps://b");
  EXPECT_EQ(c.kind(), "urls");
  c.urls.clear();
  EXPECT_EQ(c.source(), "manifest");
  EXPECT_EQ(c.kind(), "manifest");
}

// Each component aims at one outcome of planStack(). The order matters, because some checks reach
// components by position: chart at 1, other-ns at 3 and runtime-error last. Of the access entries,
// Inside has no domain and so must never give a public link.
const char* kPlan = R"(id: demo
name: Demo
fields:
- {key: on, type: bool}
- {key: ver, default: "2.0"}
- {key: ns, default: apps}
- {key: d, type: domain}
- {key: tls, type: clusterIssuer}
- {key: push, type: domain}
components:
- name: skipped
  when: "on"
  manifest: '{{ .missing }}'
- name: chart
  helm: {repo: https://charts, chart: app, version: '{{ .ver }}', values: 'image: {tag: {{ quote .ver }}}'}
- name: chart2
  helm: {repo: https://charts, chart: '{{ .ver }}', version: '{{ .ver }}'}
- name: other-ns
  namespace: '{{ .ns }}'
  manifest: "a: 1\n---\nb: [\n"
- name: bad-ns
  namespace: '{{ .ns }}X'
  manifest: 'a: 1'
- name: urls
  urls: ['  https://x/{{ .ver }}/a.yaml ', 'https://x/{{ .missing }}']
- name: raw
  noTemplate: true
  urls: ['https://x/{{ a']
- name: runtime-error
  manifest: '{{ .missing }}'
access:
- {label: Site, service: s, port: 80, domain: d, tls: tls, path: '/{{ .Namespace }}x'}
- {label: Push, service: p, port: 80, domain: push, noOpen: true}
- {label: Inside, service: i, port: 80}
)";

// Works on defaults alone, so ver is "2.0", ns is "apps" and the bool on is "false".
TEST(PlanStack, RendersEachComponent) {
  Stack s = stackOf(kPlan);
  auto [values, errors] = resolveValues(nullptr, nullptr, s);
  // The override for runtime-error stands in for a template that would fail. The one for urls must
  // change nothing, which the overridden flag confirms below.
  auto plan = planStack("shop", values, {{"runtime-error", "x: 1\n"}, {"urls", "ignored"}}, s);
  ASSERT_EQ(plan.size(), s.components.size());
  std::map<std::string, PlannedComponent> by;
  for (const auto& p : plan) by[p.name] = p;
  // The manifest names a missing key, yet no error appears, so a component whose condition is
  // false is not rendered.
  EXPECT_TRUE(by["skipped"].skipped);
  EXPECT_EQ(by["skipped"].error, "");
  EXPECT_EQ(by["skipped"].content, "");

  // The quote function supplies the quotation marks around 2.0 in the rendered values.
  EXPECT_EQ(by["chart"].content, "image: {tag: \"2.0\"}");
  EXPECT_EQ(by["chart"].source, "https://charts app 2.0");
  EXPECT_EQ(by["chart"].ns, "shop");
  // Only the first occurrence of the version as written is replaced.
  EXPECT_EQ(by["chart2"].source, "https://charts 2.0 {{ .ver }}");
  EXPECT_EQ(by["chart2"].content, "");
  EXPECT_EQ(by["chart2"].error, "");

  EXPECT_EQ(by["other-ns"].ns, "apps");
  // Only the start is compared, as the rest of the message is the YAML parser's own text. Its
  // first document is valid, so the error shows that later documents are checked too.
  EXPECT_EQ(by["other-ns"].error.rfind("invalid YAML: ", 0), 0u) << by["other-ns"].error;
  EXPECT_EQ(by["bad-ns"].error, "namespace \"appsX\" is not a valid name");

  // The blanks around the first address are trimmed. The second address fails to render, so it
  // adds an error while the first one is still listed.
  EXPECT_EQ(by["urls"].source, "https://x/2.0/a.yaml");
  EXPECT_NE(by["urls"].error.find("map has no entry for key \"missing\""), std::string::npos) << by["urls"].error;
  EXPECT_FALSE(by["urls"].overridden);
  // With noTemplate the unclosed braces are plain text and not a syntax error.
  EXPECT_EQ(by["raw"].source, "https://x/{{ a");
  EXPECT_EQ(by["raw"].error, "");

  EXPECT_TRUE(by["runtime-error"].overridden);
  EXPECT_EQ(by["runtime-error"].content, "x: 1\n");
  EXPECT_EQ(by["runtime-error"].error, "");
  // An override replaces the rendered text but still has to be valid YAML.
  auto broken = planStack("shop", values, {{"runtime-error", "a: [\n"}}, s);
  EXPECT_EQ(broken.back().error.rfind("invalid YAML: ", 0), 0u);
  auto failed = planStack("shop", values, {}, s);
  // Without the override the template error surfaces, led by the component name, line and column;
  // column 3 is where .missing begins in the manifest.
  EXPECT_EQ(failed.back().error.rfind("template: runtime-error:1:3: executing", 0), 0u) << failed.back().error;

  // A namespace that renders with a trailing newline is refused in quoted form.
  StackValues nl = values;
  nl["ns"] = "apps\n";
  EXPECT_EQ(planStack("shop", nl, {}, s)[3].error, "namespace \"apps\\n\" is not a valid name");
  // A version reaching helm's command line cannot look like an option.
  StackValues dash = values;
  dash["ver"] = "--set=x";
  EXPECT_EQ(planStack("shop", dash, {}, s)[1].error, "the chart version \"--set=x\" cannot begin with - or hold white space");
}

// A link needs a value for its domain field, and its scheme follows from the tls field.
TEST(StackLinks, PublicAddresses) {
  Stack s = stackOf(kPlan);
  EXPECT_TRUE(stackLinks({}, s).empty());
  OrderedJson none = stackLinks({}, s);
  // No links must turn into an empty JSON array, not null.
  EXPECT_EQ(dump(none), "[]");
  auto links = stackLinks({{"d", "site.example.com"}, {"tls", ""}, {"push", "logs.example.com"}}, s);
  ASSERT_EQ(links.size(), 2u);
  // An empty tls value gives http. The path '/{{ .Namespace }}x' shrinks to "/x".
  EXPECT_EQ(links[0].url, "http://site.example.com/x");  // Namespace is empty here
  EXPECT_FALSE(links[0].copy);
  EXPECT_EQ(links[1].url, "http://logs.example.com");
  // noOpen in the access entry comes out as copy on the link.
  EXPECT_TRUE(links[1].copy);
  auto https = stackLinks({{"d", "site.example.com"}, {"tls", "letsencrypt"}}, s);
  // Without a value for push, its link is left out and only Site remains.
  ASSERT_EQ(https.size(), 1u);
  EXPECT_EQ(https[0].url, "https://site.example.com/x");
  OrderedJson j = https[0];
  // Compares the exact text, so it fixes the key order and shows that a false copy is not written.
  EXPECT_EQ(dump(j), R"({"label":"Site","url":"https://site.example.com/x"})");
}

// The key "Stack" is accepted despite its capital letter, and the unknown key "extra" is ignored.
TEST(StackRequest, ReadsFromThePage) {
  auto r = stackRequestFromJson(Json{{"Stack", "demo"}, {"namespace", "shop"}, {"values", {{"a", ""}}}, {"extra", 1}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->stack, "demo");
  EXPECT_EQ(r->ns, "shop");
  // The blank value must survive as an entry, since resolveValues() treats a key that is present
  // but empty differently from an absent one.
  EXPECT_EQ(r->values.count("a"), 1u);
  // Values have to be JSON strings; a number is refused, not converted.
  EXPECT_FALSE(stackRequestFromJson(Json{{"values", {{"a", 1}}}}).ok());
}

}  // namespace
}  // namespace tw
