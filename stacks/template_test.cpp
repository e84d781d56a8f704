// The stack template language against Go's text/template (with the same nine
// functions) as the oracle: tables per construct and function, and generated
// templates; outputs must agree byte for byte, errors must name the same template
// and line.
#include "stacks/template.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/clusters_testing.h"
#include "platform/base/encoding.h"
#include "platform/base/json.h"

namespace tw {
namespace {

using testing_clusters::sh;
using testing_clusters::shellQuote;

// One template to render. The name matters as much as the text: it appears in error messages as
// "template: NAME:LINE", and compareWithGo checks that part.
struct Case {
  std::string name;
  std::string text;
};

// What the Go program reported for one case. compareWithGo reads out only when ok is set and err
// only when it is not.
struct GoResult {
  bool ok = false;
  std::string out;
  std::string err;
};

// The one data set that both engines render from. Values must be strings or booleans, because
// dataFrom calls get<std::string>() on whatever is not a boolean and that throws for a number;
// hence n is the text "1.5". The ctl entry holds bytes that are not valid UTF-8, which a JSON
// string cannot carry, so it travels as base64 behind a "b64:" mark.
Json dataJson() {
  return Json{
      {"Namespace", "shop"}, {"Stack", "demo"},   {"a", "x"},         {"e", ""},
      {"t", true},           {"f", false},        {"s", " Hi <b>&\"q\"\n\t"},
      {"u", "ÄÖü ß ǅ ΣΑΣ İ ﬃ"}, {"n", "1.5"},   {"ml", "a\nb\n"},   {"z", "0"},
      {"ctl", "b64:" + base64Encode("\x01\x7f\u2028 \xff\xc3 end\xe2\x82")},
  };
}

// Builds our engine's view of the same values that Go receives as JSON, so a difference in output
// comes from the engines and not from the input.
TemplateData dataFrom(const Json& j) {
  TemplateData d;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it->is_boolean()) {
      d[it.key()] = TemplateValue::boolean(it->get<bool>());
      continue;
    }
    std::string s = it->get<std::string>();
    // rfind with position 0 matches only at the start, so this is a prefix test. substr(4) drops
    // the four characters of "b64:" before decoding, and a value that does not decode becomes
    // empty text.
    if (s.rfind("b64:", 0) == 0) s = base64Decode(s.substr(4)).value_or("");
    d[it.key()] = TemplateValue::text(s);
  }
  return d;
}

// Runs every case through the Go program; empty when Go could not run.
std::vector<GoResult> goRender(const std::vector<Case>& cases, const Json& data) {
  // mkdtemp overwrites the X characters in place, so the path has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/tw-gotpl-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::filesystem::copy_file(std::string(TW_TESTDATA) + "/gotemplate/main.go", dir + "/main.go");
  {
    // The enclosing block closes the stream, which flushes it, before the shell command below
    // reads the file.
    std::ofstream f(dir + "/cases.jsonl", std::ios::binary);
    for (const auto& c : cases) {
      Json in{{"name", c.name}, {"text", c.text}, {"data", data}};
      // An indent of -1 writes compact JSON with newlines escaped, so each case takes exactly one
      // line even when its template spans several. The replace handler substitutes invalid UTF-8
      // where dump would otherwise throw.
      f << in.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    }
  }
  // The build cache sits inside the temporary directory, so the remove_all below clears it too and
  // the run does not depend on the user's own cache.
  auto r = sh("cd " + shellQuote(dir) + " && GOCACHE=" + shellQuote(dir + "/gocache") +
              " GOFLAGS=-mod=mod go run main.go < cases.jsonl");
  std::vector<GoResult> out;
  size_t start = 0;
  // Reads one JSON object per line, in case order. An unterminated or unparsable line ends the
  // loop, which leaves fewer results than cases; compareWithGo detects a failed run by that count.
  while (start < r.out.size()) {
    size_t nl = r.out.find('\n', start);
    if (nl == std::string::npos) break;
    auto j = parseJson(std::string_view(r.out).substr(start, nl - start));
    start = nl + 1;
    if (!j) break;
    GoResult g;
    g.ok = (*j)["ok"].get<bool>();
    // Rendered output can contain bytes that JSON cannot hold, such as those of ctl, so it comes
    // back as base64.
    g.out = base64Decode((*j)["out"].get<std::string>()).value_or("");
    g.err = (*j)["err"].get<std::string>();
    out.push_back(std::move(g));
  }
  std::filesystem::remove_all(dir);
  return out;
}

// "template: NAME:LINE" of an error text.
std::string errorPlace(const std::string& err) {
  const std::string prefix = "template: ";
  // A text without the usual prefix has no place to extract, so it is returned whole in
  // parentheses and cannot equal a real place.
  if (err.rfind(prefix, 0) != 0) return "(" + err + ")";
  size_t at = prefix.size();
  // The first colon after the name ends it, and the digits that follow are the line. For
  // "template: t:12: oops" the name starts at 10, the colon is at 11 and end stops at 14, giving
  // "template: t:12". A column or message after that is ignored, so the wording may differ between
  // engines. A name containing a colon would be cut short.
  size_t colon = err.find(':', at);
  if (colon == std::string::npos) return err;
  size_t end = colon + 1;
  while (end < err.size() && std::isdigit(static_cast<unsigned char>(err[end]))) end++;
  return err.substr(0, end);
}

// Renders every case with both engines and compares them pairwise: first whether they succeeded,
// then the output bytes or the place of the error. At most maxReports differences are printed, so
// one broken rule does not flood the log; a single one already fails the test.
void compareWithGo(const std::vector<Case>& cases, size_t maxReports = 20) {
  Json data = dataJson();
  TemplateData td = dataFrom(data);
  auto want = goRender(cases, data);
  // Results are matched to cases by index, so nothing below is meaningful unless the counts agree.
  // ASSERT returns from this helper only, not from the calling test.
  ASSERT_EQ(want.size(), cases.size()) << "go run failed (is golang-go installed?)";
  size_t wrong = 0, rendered = 0;
  for (size_t i = 0; i < cases.size(); i++) {
    rendered += want[i].ok;
    auto got = renderStackTemplate(cases[i].name, cases[i].text, td);
    const GoResult& g = want[i];
    std::string where = "template " + quote(cases[i].text);
    // Past this check both engines rendered or both failed. The branches below rely on that when
    // they read *got or got.error().
    if (g.ok != got.ok()) {
      if (wrong++ < maxReports)
        ADD_FAILURE() << where << ": Go " << (g.ok ? "rendered " + quote(g.out) : "failed: " + g.err)
                      << "; ours " << (got.ok() ? "rendered " + quote(*got) : "failed: " + got.error().text());
      continue;
    }
    if (g.ok && g.out != *got) {
      if (wrong++ < maxReports) ADD_FAILURE() << where << ": Go " << quote(g.out) << ", ours " << quote(*got);
    } else if (!g.ok && errorPlace(g.err) != errorPlace(got.error().text())) {
      if (wrong++ < maxReports)
        ADD_FAILURE() << where << ": Go " << quote(g.err) << ", ours " << quote(got.error().text());
    }
  }
  std::printf("%zu templates: %zu rendered, %zu failed, by both engines alike\n", cases.size(), rendered,
              cases.size() - rendered);
}

TEST(StackTemplate, AgreesWithGoOnEachConstruct) {
  std::vector<std::string> texts = {
      // printing and fields
      "", "plain text", "{{ .Namespace }}", "{{.a}}{{.e}}[{{ .t }}|{{ .f }}]", "{{ . }}",
      "{{ .s }}", "{{ .missing }}", "a\nb\n{{ .missing }}", "{{ .a.b }}", "{{ .t.x }}",
      "{{ .a \"arg\" }}", "{{ .a | .e }}",
      // literals
      "{{ \"str\" }}{{ `raw\\n` }}{{ 'a' }}{{ 1 }}{{ -2 }}{{ 1.5 }}{{ 1e6 }}{{ 123456.0 }}{{ 0.0001 }}{{ 0.00001 }}",
      "{{ 0x1F }}{{ 017 }}{{ 1e21 }}{{ 2.50 }}{{ true }}{{ false }}", "{{ nil }}", "{{ \"a\\tb\\u00e9\\x41\" }}",
      "{{ 99999999999999999999 }}", "{{ 1.2.3 }}", "{{ \"unterminated }}", "{{ 'ab' }}", "{{ 3x }}",
      // conditionals
      "{{ if .t }}yes{{ end }}", "{{ if .f }}yes{{ else }}no{{ end }}", "{{ if .e }}1{{ else if .a }}2{{ else }}3{{ end }}",
      "{{ if .e }}1{{ else if .f }}2{{ end }}", "{{ if .z }}zero text is true{{ end }}", "{{ if 0 }}a{{ else }}b{{ end }}",
      "{{ if 0.0 }}a{{ else }}b{{ end }}", "{{ if . }}map{{ end }}", "{{ if nil }}a{{ end }}", "{{ if .t }}unclosed",
      "{{ if }}x{{ end }}", "{{ end }}", "{{ else }}", "{{ if .t }}a{{ else }}b{{ else }}c{{ end }}",
      "{{ if .missing }}a{{ end }}", "{{ if .t }}{{ .missing }}{{ end }}", "{{ if .f }}{{ .missing }}{{ end }}",
      // not / or / and chains
      "{{ not .t }}{{ not .f }}{{ not .e }}{{ not .a }}", "{{ or .e .f .a }}", "{{ or .e .f }}", "{{ or .e .f .z .a }}",
      "{{ and .a .t .z }}", "{{ and .a .e .missing }}", "{{ or .a .missing }}", "{{ or .e .missing }}",
      "{{ if or .e .f }}a{{ else }}b{{ end }}", "{{ if not (or .e .f) }}none{{ end }}", "{{ or }}", "{{ not }}",
      "{{ not .a .t }}", "{{ and .t }}", "{{ .a | or .e }}", "{{ .e | and .a }}",
      // eq / ne
      "{{ eq .a \"x\" }}{{ eq .a \"y\" }}{{ eq .t true }}{{ ne .a .e }}", "{{ eq .a \"y\" \"x\" }}",
      "{{ eq 1 1 }}{{ eq 1 2 }}{{ eq 1.5 1.5 }}", "{{ eq 1 1.0 }}", "{{ eq .a 1 }}", "{{ eq .a }}", "{{ eq }}",
      "{{ ne 1 }}", "{{ eq nil nil }}", "{{ eq .a nil }}", "{{ eq . . }}",
      // trim markers
      "a  \n {{- .a }} \n b", "a {{ .a -}}  \n\n b", "a \n{{- .a -}}\n b", "x\n{{- if .t }}\n  y\n{{- end }}\nz",
      "{{ .a -}}{{- .a }}", "{{-3}}", "{{- 3}}", "{{3 -}}", "{{- /* c */ -}}", " a {{- /* c */}} b ",
      "{{/* c */}}", "{{ /* c */ }}", "{{/* unclosed }}", "{{/* c */ .a}}", "x\n\n{{- if .f }}a{{- else -}}  \n\n  b  {{- end -}}\n\ny",
      // functions
      "{{ quote .s }}", "{{ quote .u }}", "{{ quote .ctl }}", "{{ quote .t }}", "{{ quote 1.5 }}", "{{ quote nil }}",
      "{{ quote . }}", "{{ quote \"a\\\"b\" }}", "{{ toJson .t }}{{ toJson .s }}{{ toJson .ctl }}", "{{ toJson . }}",
      "{{ toJson 1.5 }}{{ toJson 1e21 }}{{ toJson 0.0000001 }}{{ toJson 3 }}{{ toJson nil }}",
      "{{ b64enc .s }}{{ b64enc .e }}{{ b64enc .t }}", "{{ default \"d\" .e }}{{ default \"d\" .f }}{{ default \"d\" .a }}{{ default \"d\" .t }}",
      "{{ default \"d\" .z }}{{ default \"d\" 0 }}{{ default \"d\" nil }}", "{{ default \"d\" .missing }}", "{{ default \"d\" }}",
      "{{ .e | default \"fb\" }}", "{{ lower .u }}{{ upper .u }}", "{{ lower .ctl }}{{ upper .ctl }}", "{{ upper .t }}",
      "{{ trim .s }}|{{ trim .ml }}|{{ trim \"\\u00a0 x \\u3000\" }}", "{{ indent 2 .ml }}", "{{ indent 2 \"a\\nb\" }}",
      "{{ nindent 2 \"a\\nb\" }}", "{{ indent 0 .ml }}", "{{ indent -1 .ml }}", "{{ nindent -3 .a }}", "{{ indent .a .ml }}",
      "{{ indent 2.0 .a }}", "{{ indent 2.5 .a }}", "{{ indent \"2\" .a }}", "{{ indent nil .a }}", "{{ .ml | indent 4 }}",
      "{{ .ml | nindent 4 | quote }}", "{{ indent 2 }}", "{{ quote }}", "{{ quote .a .a }}", "{{ upper (lower .u) }}",
      "{{ (quote .a) }}", "{{ (.a) }}", "{{ (.Namespace).x }}", "{{ quote (or .e .a) }}", "{{ unknown .a }}",
      // pipelines and parentheses
      "{{ .a | upper | quote }}", "{{ .s | trim | b64enc }}", "{{ .a | \"lit\" }}", "{{ (.a | upper) | lower }}", "{{ ( .a ) }}",
      "{{ (.a }}", "{{ .a) }}", "{{ | .a }}", "{{ .a | }}", "{{ }}", "{{ .a .t }}", "{{ upper | lower }}",
      // odd syntax
      "{{ .a ! }}", "{{ .a = 1 }}", "{{ .a := 1 }}", "{{ @ }}", "{{ .é }}",
      "{{ .a\n}}", "{{\n.missing\n}}", "line1\nline2 {{ .a\nline3", "{{ if .t }}\n{{ else }}\n{{ else }}\n{{ end }}",
      "{{ if .t }}\n\n{{ end }}{{ end }}", "{{ true.x }}", "{{ .a.b.c }}", "{{ \"a\" | .missing }}",
  };
  std::vector<Case> cases;
  for (const auto& t : texts) cases.push_back({"t", t});
  // Other names, with the fault below the first line, so both parts of the place are tested: the
  // first of these must be reported at "notes:2".
  cases.push_back({"notes", "line\n{{ .missing }}"});
  cases.push_back({"access", "a\n\n{{ if .t }}x"});
  compareWithGo(cases);
}

TEST(StackTemplate, RefusesWhatStackTemplatesDoNotUse) {
  TemplateData d{{"a", TemplateValue::text("x")}};
  for (const char* t : {"{{ range .a }}x{{ end }}", "{{ with .a }}x{{ end }}", "{{ $x := 1 }}", "{{ $ }}",
                        "{{ template \"x\" }}", "{{ define \"x\" }}y{{ end }}", "{{ printf \"%s\" .a }}",
                        "{{ block \"b\" . }}{{ end }}"}) {
    auto r = renderStackTemplate("t", t, d);
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_EQ(r.error().text().rfind("template: t:1: ", 0), 0u) << r.error().text();
  }
}

// Random templates over the constructs above: text with newlines and blanks, fields
// (some missing), literals, functions with right and wrong arity, pipelines,
// conditionals with else and else if, trim markers and comments.
class Generator {
 public:
  // The sequence of mt19937 for a given seed is fixed by the C++ standard, so a failing run can be
  // repeated with the same seed.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string tmpl() {
    std::string out;
    int n = 1 + pick(5);
    for (int i = 0; i < n; i++) out += item(0);
    return out;
  }

 private:
  // Gives 0 to n - 1. n must be positive, since zero would divide by zero. Callers that index a
  // table pass its length as a literal, so adding or removing an entry means changing that number
  // too.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  std::string text() {
    static const char* kTexts[] = {"", "a", " ", "\n", "  \n ", "x y", "\n\n", "k: v\n", "\t"};
    return kTexts[pick(9)];
  }
  // One in four delimiters trims. The blank belongs to the marker: "{{- 3" trims and prints 3,
  // while "{{-3" is the number -3.
  std::string open() { return pick(4) == 0 ? "{{- " : pick(2) ? "{{ " : "{{"; }
  std::string close() { return pick(4) == 0 ? " -}}" : pick(2) ? " }}" : "}}"; }

  std::string operand(int depth) {
    static const char* kFields[] = {".a", ".e", ".t", ".f", ".s", ".u", ".n", ".ml", ".z", ".Namespace", ".ctl", "."};
    static const char* kLits[] = {"\"q\"", "\"\"", "`r`", "1", "0", "-2", "1.5", "true", "false", "nil", "'c'"};
    int k = pick(10);
    // Kept rare because a missing key usually fails the whole template, and then only the error
    // place is compared instead of the output.
    if (pick(40) == 0) return ".missing";
    if (k < 6) return kFields[pick(12)];
    if (k < 8) return kLits[pick(11)];
    // Stops the recursion through pipeline and call. Starting at depth 0, parentheses can be
    // generated at depths 0, 1 and 2, so they nest at most three deep.
    if (depth > 2) return ".a";
    return "(" + pipeline(depth + 1) + ")";
  }

  std::string call(int depth) {
    static const char* kOne[] = {"quote", "toJson", "b64enc", "lower", "upper", "trim", "not"};
    static const char* kMany[] = {"or", "and", "eq", "ne", "default"};
    int k = pick(10);
    std::string s;
    if (k < 4) {
      s = std::string(kOne[pick(7)]) + " " + operand(depth);
    } else if (k < 7) {
      // Mostly the right number of arguments: eq takes two or more, ne and default two.
      int f = pick(5);
      s = kMany[f];
      // One time in six the count is 1 to 3 whatever the function. Otherwise f, the index into
      // kMany, decides: or and and take 1 to 3, eq takes 2 or 3, ne and default take 2.
      int args = pick(6) == 0 ? 1 + pick(3) : f < 2 ? 1 + pick(3) : f == 2 ? 2 + pick(2) : 2;
      for (int i = 0; i < args; i++) s += " " + operand(depth);
    } else if (k < 9) {
      static const char* kCounts[] = {"0", "2", "1", "4", "-1", ".a"};
      // Ten times in twelve this picks one of the first four counts, which are valid; otherwise it
      // picks -1 or the text field .a, both of which must be errors.
      s = std::string(pick(2) ? "indent " : "nindent ") + kCounts[pick(12) < 10 ? pick(4) : 4 + pick(2)] + " " +
          operand(depth);
    } else {
      s = operand(depth);
    }
    return s;
  }

  // A call, followed one time in four by a second stage. The piped value becomes the last argument
  // of that stage, which is why entries such as "indent 2" are written one argument short.
  std::string pipeline(int depth) {
    std::string s = call(depth);
    if (pick(4) == 0) {
      static const char* kStages[] = {"quote", "upper", "trim", "indent 2", "default \"d\"", "or .e", "not", "eq \"x\""};
      s += " | " + std::string(kStages[pick(8)]);
    }
    return s;
  }

  std::string item(int depth) {
    // Values 6 to 8 produce a conditional and can only be drawn at depth 0 or 1, which bounds how
    // deep the ifs nest.
    int k = pick(depth > 1 ? 6 : 9);
    if (k < 2) return text();
    if (k < 5) return open() + pipeline(depth) + close();
    // Go wants a comment directly against the delimiters or trim markers, so a plain blank from
    // open or close turns this into an error that both engines must place alike.
    if (k == 5) return open() + "/* c */" + close();
    std::string s = open() + "if " + pipeline(depth) + close();
    // n is drawn once, in the initialiser; calling pick in the condition would redraw the limit on
    // every round.
    for (int i = 0, n = pick(3); i < n; i++) s += item(depth + 1);
    if (pick(2)) {
      // An else if shares the end of the if it belongs to, so no further end is written for it.
      if (pick(2)) s += open() + "else if " + pipeline(depth) + close() + item(depth + 1);
      s += open() + "else" + close() + item(depth + 1);
    }
    // One conditional in twenty stays unclosed, to test the error at the end of the input.
    if (pick(20) != 0) s += open() + "end" + close();
    return s;
  }

  std::mt19937 rng_;
};

// Character soup over the language's own characters, for the lexer's corners.
TEST(StackTemplate, AgreesWithGoOnRandomText) {
  // Each character is drawn by position, so repeated ones such as the braces come up more often.
  const std::string alphabet = "{{}}}- /*.|()\"`'\\\naetf if end else or quote 0123456789e+x.-\t";
  std::mt19937 rng(11);
  std::vector<Case> cases;
  for (int i = 0; i < 3000; i++) {
    // Every second text starts inside an action, since random characters seldom form "{{" early
    // enough to reach the action lexer.
    std::string t = i % 2 ? "{{" : "";
    for (int k = 0, n = static_cast<int>(rng() % 24); k < n; k++) t += alphabet[rng() % alphabet.size()];
    cases.push_back({"t", t});
  }
  compareWithGo(cases);
}

TEST(StackTemplate, AgreesWithGoOnGeneratedTemplates) {
  Generator g(20261217);
  std::vector<Case> cases;
  // Every third template gets a different name, so a name fixed in an error message would show up.
  for (int i = 0; i < 5000; i++) cases.push_back({i % 3 ? "t" : "cluster", g.tmpl()});
  compareWithGo(cases);
}

// Expected outputs are written out here, so these basics are checked without Go installed. Note
// that "a\n" indented by 2 gives "  a\n  ": the empty piece after the last newline is indented as
// well.
TEST(StackTemplate, Functions) {
  TemplateData d{{"two", TemplateValue::text("a\nb")},
                 {"nl", TemplateValue::text("a\n")},
                 {"q", TemplateValue::text("say \"hi\"")},
                 {"e", TemplateValue::text("")},
                 {"f", TemplateValue::boolean(false)}};
  struct Row {
    const char* text;
    const char* want;
  } rows[] = {
      {"{{ indent 2 .two }}", "  a\n  b"},
      {"{{ nindent 2 .two }}", "\n  a\n  b"},
      {"{{ indent 2 .nl }}", "  a\n  "},
      {"{{ quote .q }}", "\"say \\\"hi\\\"\""},
      {"{{ default \"x\" .e }}{{ default \"x\" .f }}{{ default \"x\" .q }}", "xxsay \"hi\""},
  };
  for (const auto& r : rows) {
    auto got = renderStackTemplate("t", r.text, d);
    ASSERT_TRUE(got.ok()) << r.text << ": " << got.error().text();
    EXPECT_EQ(*got, r.want) << r.text;
  }
  EXPECT_EQ(indentText(2, "a\nb"), "  a\n  b");
}

// A missing key is an error even as an argument of default, which replaces empty values but not
// absent ones. The message has to name the key in quotes.
TEST(StackTemplate, MissingKeysAndBadCountsAreErrors) {
  TemplateData d{{"a", TemplateValue::text("x")}};
  for (const char* t : {"{{ .nope }}", "{{ default \"x\" .nope }}"}) {
    auto r = renderStackTemplate("c", t, d);
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_NE(r.error().text().find("\"nope\""), std::string::npos) << r.error().text();
  }
  auto neg = renderStackTemplate("c", "{{ indent -4 .a }}", d);
  ASSERT_FALSE(neg.ok());
  EXPECT_NE(neg.error().text().find("error calling indent"), std::string::npos) << neg.error().text();
}

TEST(StackTemplate, HugeOutputStopsWithAnError) {
  // A thousand newlines make 1001 lines; at 100000 spaces each that is about 100 MB, above the 64
  // MiB limit.
  TemplateData d{{"a", TemplateValue::text(std::string(1000, '\n'))}};
  auto r = renderStackTemplate("c", "{{ indent 100000 .a }}", d);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("64 MiB"), std::string::npos) << r.error().text();
  // This count still fits a signed 64-bit integer, but multiplied by 1001 lines it does not, so a
  // size check that simply multiplied could wrap to a small number. Any error is accepted here.
  auto big = renderStackTemplate("c", "{{ indent 9000000000000000000 .a }}", d);
  EXPECT_FALSE(big.ok());
}

// Three ways to nest: parentheses, ifs inside ifs, and a long else if chain, which counts as
// nesting although a single end closes it. Each must meet the depth limit before recursion can
// exhaust the stack.
TEST(StackTemplate, DeepNestingIsAnErrorNotACrash) {
  TemplateData d{{"a", TemplateValue::text("x")}};
  std::string parens = "{{ " + std::string(100000, '(') + ".a" + std::string(100000, ')') + " }}";
  std::string ifs;
  // No end is ever written, so the depth error must be raised while descending, before the parser
  // can complain about the unclosed ifs.
  for (int i = 0; i < 100000; i++) ifs += "{{ if .a }}";
  std::string elseIfs = "{{ if .a }}";
  for (int i = 0; i < 100000; i++) elseIfs += "{{ else if .a }}";
  elseIfs += "{{ end }}";
  for (const auto& t : {parens, ifs, elseIfs}) {
    auto r = renderStackTemplate("t", t, d);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("nesting deeper than 1000 levels"), std::string::npos) << r.error().text();
  }
  // Well below the limit of 1000, so ordinary nesting must still render. value_or turns an error
  // into empty text, which fails the comparison with "x".
  std::string fine = "{{ " + std::string(200, '(') + ".a" + std::string(200, ')') + " }}";
  EXPECT_EQ(renderStackTemplate("t", fine, d).value_or(""), "x");
}

// Random strings over the language's own characters reach the lexer's and parser's
// corners; each gives a text or an error, never a crash.
TEST(StackTemplate, RandomTextNeverCrashes) {
  TemplateData d{{"a", TemplateValue::text("x\ny")}, {"t", TemplateValue::boolean(true)}};
  // Bytes are drawn singly, so the two bytes of é are usually split and the engine sees invalid
  // UTF-8. The $ and := characters are here because this test does not compare with Go.
  const std::string alphabet = "{{}}- /*.|()\"`'\\\nabtif end else $:=0123456789e+x\xc3\xa9\xff";
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; i++) {
    std::string t;
    for (int k = 0, n = static_cast<int>(rng() % 40); k < n; k++) t += alphabet[rng() % alphabet.size()];
    auto r = renderStackTemplate("t", t, d);
    if (!r.ok()) {
      // Whatever the input, a failure must carry the template name in the usual form; only the
      // prefix is checked, as the line varies.
      EXPECT_EQ(r.error().text().rfind("template: t:", 0), 0u) << quote(t) << ": " << r.error().text();
    }
  }
}

// Parsing once and executing with different data must give independent results, so execute may not
// leave anything from the first run in the parsed template.
TEST(StackTemplate, ParsedTemplateRunsMoreThanOnce) {
  auto t = parseStackTemplate("t", "{{ .a }}-{{ upper .a }}");
  ASSERT_TRUE(t.ok());
  TemplateData d1{{"a", TemplateValue::text("x")}}, d2{{"a", TemplateValue::text("y")}};
  EXPECT_EQ(t->execute(d1).value_or(""), "x-X");
  EXPECT_EQ(t->execute(d2).value_or(""), "y-Y");
  EXPECT_EQ(t->name(), "t");
}

}  // namespace
}  // namespace tw
