// Stack templates: strict reading, the checks with their messages in check order,
// and the defaults they fill in.
#include "stacks/stack.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/base/encoding.h"
#include "stacks/builtin.h"

namespace tw {
namespace {

// An accepted text gives the empty string, so comparing with "" means "no error". Problems found
// while reading carry the prefix "invalid stack: "; those from checkStack come back without it.
std::string errorOf(const std::string& text) {
  auto s = parseStack(text);
  return s.ok() ? "" : s.error().text();
}

const char* kMinimal = R"(id: demo
name: Demo
components:
- name: app
  manifest: |
    apiVersion: v1
    kind: ConfigMap
    metadata: {name: x}
)";

TEST(ParseStack, DefaultsAreFilledIn) {
  auto s = parseStack(kMinimal);
  ASSERT_TRUE(s.ok()) << s.error().text();
  // The namespace falls back to the id and the component's title to its name. needsHelm stays
  // false because the one component is a manifest.
  EXPECT_EQ(s->category, "Other");
  EXPECT_EQ(s->ns, "demo");
  EXPECT_EQ(s->components[0].title, "app");
  EXPECT_FALSE(s->needsHelm);

  // A field with nothing but a key becomes a text field labelled with that key.
  auto f = parseStack(std::string(kMinimal) + "fields:\n- key: size\n");
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->fields[0].type, "text");
  EXPECT_EQ(f->fields[0].label, "size");
}

// The rows cover unknown keys at each level of the record, repeated keys, wrong shapes and broken
// YAML. The "Name" row passes the reader, which compares keys exactly, and is caught by the
// decoder, which ignores case. In the last row the root has no key, which is why its message holds
// two colons in a row.
TEST(ParseStack, StrictReading) {
  struct Row {
    std::string text;
    std::string want;  // the start of the error
  } rows[] = {
      {std::string(kMinimal) + "colour: red\n", "invalid stack: line 9: unknown key \"colour\""},
      {std::string(kMinimal) + "fields:\n- key: a\n  colour: red\n", "invalid stack: line 11: unknown key \"fields[0].colour\""},
      {std::string(kMinimal) + "  colour: red\n", "invalid stack: line 9: unknown key \"components[0].colour\""},
      {"id: demo\nname: D\ncomponents:\n- name: c\n  helm: {chart: x, repo: r, colour: red}\n",
       "invalid stack: line 5: unknown key \"components[0].helm.colour\""},
      {std::string(kMinimal) + "access:\n- {label: A, service: s, port: 1, colour: red}\n",
       "invalid stack: line 10: unknown key \"access[0].colour\""},
      {std::string(kMinimal) + "id: other\n", "invalid stack: line 9: key \"id\" is given twice"},
      {"id: demo\nname: D\ncomponents:\n- name: c\n  name: d\n  manifest: 'a: 1'\n",
       "invalid stack: line 5: key \"name\" is given twice"},
      {std::string(kMinimal) + "tags: yes\n", "invalid stack: line 9: tags: want a list, not a scalar"},
      {std::string(kMinimal) + "name: [a]\n", "invalid stack: line 9"},
      {std::string(kMinimal) + "needsHelm: \"true\"\n", "invalid stack: line 9: needsHelm: want true or false"},
      {std::string(kMinimal) + "access:\n- {label: A, service: s, port: \"80\"}\n", "invalid stack: line 10: access[0].port: want a whole number"},
      {"id: demo\n  bad: [\n", "invalid stack: yaml: line 2"},
      {"id: demo\nname: D\nName: E\n", "invalid stack: line 3: key \"Name\" is given twice"},
      {"- a\n- b\n", "invalid stack: line 1: : want a mapping, not a list"},
  };
  // Only the first want.size() characters are compared, so a row can leave out the tail of a
  // message, such as libyaml's own wording. The streamed text shows the whole error when a row
  // fails.
  for (const auto& r : rows) {
    std::string got = errorOf(r.text);
    EXPECT_EQ(got.substr(0, r.want.size()), r.want) << r.text << "\n got: " << got;
  }
}

// Case is ignored for keys at the top level and inside components, while values keep theirs.
TEST(ParseStack, KeysMatchWithoutRegardToCase) {
  auto s = parseStack("ID: demo\nName: Demo\nComponents:\n- NAME: c\n  Manifest: 'a: 1'\n  noTEMPLATE: true\n");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->id, "demo");
  EXPECT_EQ(s->components[0].name, "c");
  EXPECT_TRUE(s->components[0].noTemplate);
}

TEST(ParseStack, ScalarsStayAsWritten) {
  // The member a scalar is read into decides its meaning: the same plain yes is text for category
  // and true for required. Likewise true stays the text "true" as a user, and off stays "off" as a
  // default even though the field is a bool.
  auto s = parseStack(std::string(kMinimal) +
                      "description: 1.10\nrequires: 0123\ncategory: yes\ntags: [1.0, no, ~]\n"
                      "fields:\n- {key: v, default: 1.10}\n- {key: b, type: bool, default: off, required: yes}\n"
                      "access:\n- {label: 8080, service: svc, port: 0x50, user: true}\n");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->description, "1.10");
  EXPECT_EQ(s->requires_, "0123");
  EXPECT_EQ(s->category, "yes");
  // The plain ~ is null and reads as empty text, but it keeps its place, so the list still has
  // three entries.
  EXPECT_EQ(s->tags, (std::vector<std::string>{"1.0", "no", ""}));
  EXPECT_EQ(s->fields[0].defaultValue, "1.10");
  EXPECT_EQ(s->fields[1].defaultValue, "off");
  EXPECT_TRUE(s->fields[1].required);
  EXPECT_EQ(s->access[0].label, "8080");
  // 0x50 is read as hexadecimal: 5 * 16 = 80.
  EXPECT_EQ(s->access[0].port, 80);
  EXPECT_EQ(s->access[0].user, "true");
}

// Ten short lines would unfold into billions of nodes. The list a holds 11 nodes, b 111, c 1,111
// and d 11,111, and both storing an anchor and expanding an alias are charged. After d the budget
// stands at 24,674, so the seventh alias in e brings it to 102,451, past the limit of 100,000, and
// reading stops there.
TEST(ParseStack, AliasBombFailsFast) {
  std::string t = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; c++) {
    // Ten aliases of the previous list make the next one about ten times as large.
    t += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
         ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
    prev = c;
  }
  // The message starts with the prefix and a line number, so the test searches for the telling
  // part.
  std::string got = errorOf(t);
  EXPECT_NE(got.find("too many aliased nodes"), std::string::npos) << got;
}

// One row per message, in the order the checks run.
TEST(CheckStack, MessagesInCheckOrder) {
  // with() appends to a stack that is valid by itself, so the appended part is what fails. comp()
  // supplies the head up to the components key, and its argument must be the list items. good
  // gives a component one valid source, which lets a row reach the checks that follow.
  auto with = [](const std::string& extra) { return std::string(kMinimal) + extra; };
  auto comp = [](const std::string& body) { return "id: demo\nname: Demo\ncomponents:\n" + body; };
  const std::string good = "  manifest: 'a: 1'\n";
  // The first three rows have no components either, yet expect the message about the id, the name
  // or the namespace. That pins the order: moving the components check ahead of these would break
  // them.
  struct Row {
    std::string text;
    std::string want;
  } rows[] = {
      {"id: Demo\nname: x\n", "id \"Demo\": use lowercase letters, digits and dashes, up to 40"},
      {"id: demo\nname: '  '\n", "give the stack a name"},
      {"id: demo\nname: D\nnamespace: Bad_NS\n", "namespace \"Bad_NS\" is not a valid name"},
      {with("fields:\n- key: 1a\n"), "field key \"1a\": use letters, digits and _, starting with a letter"},
      {with("fields:\n- key: Namespace\n"), "field key \"Namespace\" is taken by the app"},
      {with("fields:\n- key: Stack\n"), "field key \"Stack\" is taken by the app"},
      {with("fields:\n- key: a\n- key: a\n"), "field \"a\" is there twice"},
      {with("fields:\n- {key: a, type: colour}\n"),
       "field \"a\": type \"colour\" is not text, password, number, bool, select, domain, email, ingressClass, clusterIssuer or storageClass"},
      {with("fields:\n- {key: a, type: select}\n"), "field \"a\": a select needs options"},
      {with("fields:\n- {key: a, pattern: '(x'}\n"), "field \"a\": pattern: missing ): (x"},
      {with("fields:\n- {key: a, showIf: a}\n"), "field \"a\": showIf must name another field"},
      {with("fields:\n- {key: a, showIf: b}\n"), "field \"a\": showIf must name another field"},
      {"id: demo\nname: Demo\n", "a stack needs components"},
      {comp("- name: " + std::string(54, 'a') + "\n" + good),
       "component name \"" + std::string(54, 'a') + "\": use lowercase letters, digits and dashes, up to 53"},
      {comp("- name: Web\n" + good), "component name \"Web\": use lowercase letters, digits and dashes, up to 53"},
      {comp("- name: web\n" + good + "- name: web\n" + good), "component \"web\" is there twice"},
      {comp("- name: web\n  helm: {repo: r}\n"), "component \"web\": give the chart"},
      {comp("- name: web\n  helm: {chart: c}\n"), "component \"web\": give the chart's repo, or an oci:// chart"},
      {comp("- name: web\n  helm: {chart: --set=x, repo: r}\n"), "component \"web\": the chart and repo cannot begin with -"},
      {comp("- name: web\n  helm: {chart: c, repo: -r}\n"), "component \"web\": the chart and repo cannot begin with -"},
      {comp("- name: web\n  helm: {chart: c, repo: r}\n" + good), "component \"web\": give one of helm, urls or manifest"},
      {comp("- name: web\n"), "component \"web\": give one of helm, urls or manifest"},
      {comp("- name: web\n  manifest: '  \n'\n"), "component \"web\": give one of helm, urls or manifest"},
      {comp("- name: web\n  when: x\n" + good), "component \"web\": when must name a bool field"},
      {"id: demo\nname: D\nfields:\n- {key: x}\ncomponents:\n- name: web\n  when: x\n" + good,
       "component \"web\": when must name a bool field"},
      {comp("- name: web\n  timeout: 10\n" + good), "component \"web\": timeout \"10\" is not a duration like 10m"},
      {comp("- name: web\n  manifest: '{{ .a '\n"), "component \"web\": template: web:1: unclosed action"},
      {comp("- name: web\n  namespace: '{{ if }}'\n" + good), "component \"web\": template: web:1: missing value for if"},
      {comp("- name: web\n  helm: {chart: c, repo: r, version: '{{ end }}'}\n"), "component \"web\": template: web:1: unexpected {{end}}"},
      {with("access:\n- {label: UI, service: svc}\n"), "access \"UI\": give the service and its port"},
      {with("access:\n- {label: UI, port: 80}\n"), "access \"UI\": give the service and its port"},
      {with("access:\n- {label: UI, service: s, port: 80, password: p}\n"), "access \"UI\": password must name a password field"},
      {with("access:\n- {label: UI, service: s, port: 80, passwordSecret: s}\n"), "access \"UI\": passwordSecret is secret/key"},
      {with("access:\n- {label: UI, service: s, port: 80, domain: d}\n"), "access \"UI\": domain must name a domain field"},
      {with("access:\n- {label: UI, service: s, port: 80, noOpen: true}\n"), "access \"UI\": noOpen needs a domain"},
      {with("fields:\n- {key: d, type: domain}\naccess:\n- {label: UI, service: s, port: 80, domain: d, tls: d}\n"),
       "access \"UI\": tls must name a clusterIssuer field"},
      {with("access:\n- {label: UI, service: s, port: 80, path: '{{ .x'}\n"), "access \"UI\": template: access:1: unclosed action"},
      {with("notes: \"a\\n{{ if .x }}\"\n"), "notes: template: notes:2: unexpected EOF"},
  };
  // Here the whole message must match, not just its start.
  for (const auto& r : rows) EXPECT_EQ(errorOf(r.text), r.want) << r.text;
}

TEST(CheckStack, EdgeCases) {
  // 40 characters is the longest id allowed and 41 the first length refused. The other bad ids
  // have a dash at the start, a dash at the end, and an upper-case letter.
  std::string id40(40, 'a'), id41(41, 'a');
  auto idText = [](const std::string& id) { return "id: " + id + "\nname: D\ncomponents:\n- name: c\n  manifest: 'a: 1'\n"; };
  EXPECT_EQ(errorOf(idText(id40)), "");
  for (const auto& bad : {id41, std::string("-ab"), std::string("ab-"), std::string("aB")})
    EXPECT_EQ(errorOf(idText(bad)), "id " + quote(bad) + ": use lowercase letters, digits and dashes, up to 40");

  auto comp = [](const std::string& body) { return "id: demo\nname: Demo\ncomponents:\n" + body; };
  // 53 characters is the longest component name; the table above holds the row with 54.
  EXPECT_EQ(errorOf(comp("- name: " + std::string(53, 'a') + "\n  manifest: 'a: 1'\n")), "");
  // A Helm chart given as an oci:// reference needs no repo, and sets needsHelm.
  auto oci = parseStack(comp("- name: c\n  helm: {chart: 'oci://registry/charts/x'}\n"));
  ASSERT_TRUE(oci.ok()) << oci.error().text();
  EXPECT_TRUE(oci->needsHelm);
  // noTemplate texts are not parsed as templates.
  EXPECT_EQ(errorOf(comp("- name: c\n  noTemplate: true\n  urls: ['https://x/{{ a']\n")), "");
  // A lower-case "namespace" field is allowed; showIf may name any type.
  EXPECT_EQ(errorOf("id: demo\nname: D\nfields:\n- {key: namespace}\n- {key: p, type: password, showIf: namespace}\n"
                    "components:\n- name: c\n  manifest: 'a: 1'\n"),
            "");
  // The text's needsHelm stays as given.
  auto given = parseStack(std::string(kMinimal) + "needsHelm: true\n");
  // The sole component is a manifest, so the checks have no reason of their own to set needsHelm;
  // they must not reset it either.
  ASSERT_TRUE(given.ok());
  EXPECT_TRUE(given->needsHelm);
}

// Empty texts, empty lists and false flags are left out, such as hint, tags, access and needsHelm.
// The description is the exception here: it is written even when empty.
TEST(StackJson, OmitsEmptyKeys) {
  auto s = parseStack(std::string(kMinimal) + "fields:\n- {key: a, required: true}\n");
  ASSERT_TRUE(s.ok());
  // The assignment goes through to_json for Stack. The expected text is compared as a whole, so it
  // fixes the order of the keys as well as their values.
  OrderedJson j = *s;
  EXPECT_EQ(dump(j),
            R"({"id":"demo","name":"Demo","category":"Other","description":"","namespace":"demo","fields":[{"key":"a","label":"a","type":"text","required":true}],"components":[{"name":"app","title":"app","manifest":"apiVersion: v1\nkind: ConfigMap\nmetadata: {name: x}\n"}]})");
}

// Damaged templates (bytes dropped, doubled or replaced) give a record or an error,
// never a crash; the sanitizer build runs this too.
TEST(ParseStack, DamagedTextsNeverCrash) {
  // The seed is fixed and the C++ standard defines the engine's output, so a failing round comes
  // back on the next run as long as the built-in files are the same.
  std::mt19937 rng(20261217);
  const std::string noise = "{}[]:-|>&*!%@`'\"\n\t #.\x00\xff\xc3";
  size_t parsed = 0;
  for (int i = 0; i < 3000; i++) {
    const auto& files = builtinStackFiles();
    std::string t(files[rng() % files.size()].bytes);
    // One to four damages are put on top of one another in the same text.
    for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; k++) {
      size_t at = rng() % t.size();
      // The cases drop up to 8 bytes, insert a copy of up to 16 bytes in front of the original, or
      // overwrite a single byte.
      switch (rng() % 3) {
        case 0: t.erase(at, 1 + rng() % 8); break;
        case 1: t.insert(at, t.substr(at, 1 + rng() % 16)); break;
        default: t[at] = noise[rng() % noise.size()];
      }
    }
    auto r = parseStack(t);
    parsed += r.ok();
    if (r.ok()) {
      // A damaged text that still passes the checks can hold odd values, so it also goes through
      // value resolution, planning and links. Their results are dropped: reaching the end without
      // a crash is what counts.
      auto [values, errors] = resolveValues(nullptr, nullptr, *r);
      planStack(r->ns, values, {}, *r);
      stackLinks(values, *r);
    } else {
      EXPECT_FALSE(r.error().text().empty());
    }
  }
  // If no damaged text parsed, the calls after parsing would never have run and the test would
  // prove little.
  EXPECT_GT(parsed, 0u);
}

TEST(Durations, AsGoReadsThem) {
  using std::chrono::nanoseconds;
  // A bare number needs a unit, so "10" fails while "0" passes. There is no unit for days, and a
  // number needs a digit and at most one point. 1h30m is 5,400 seconds, and the micro sign is
  // given as its two UTF-8 bytes, so that row reads 2 microseconds, or 2,000 ns.
  struct Row {
    const char* text;
    int64_t ns;
    bool ok;
  } rows[] = {
      {"10m", 600000000000, true}, {"90s", 90000000000, true}, {"1h30m", 5400000000000, true},
      {"0", 0, true},              {"-1.5s", -1500000000, true}, {"300ms", 300000000, true},
      {"2\xc2\xb5s", 2000, true},  {"10", 0, false},           {"", 0, false},
      {"1d", 0, false},            {".s", 0, false},           {"1.5.2s", 0, false},
  };
  for (const auto& r : rows) {
    auto d = parseDuration(r.text);
    EXPECT_EQ(d.ok(), r.ok) << r.text;
    // The value can be read only from a successful result, so a row whose outcome is already wrong
    // stops at the check above.
    if (d.ok() && r.ok) {
      EXPECT_EQ(d->count(), r.ns) << r.text;
    }
  }
}

}  // namespace
}  // namespace tw
