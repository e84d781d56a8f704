// bench_stacks: stack templates.
//
//   bench_stacks [--rounds 10000] [--users 200] [--runs 20]
//
// 1. Every template text of the nine built-in stacks (manifests, addresses, namespaces,
//    Helm values and versions, access schemes and paths, notes), with every field set,
//    parsed and rendered `rounds` times; beside it Go's text/template doing the same with
//    the same nine functions (stacks/testdata/gotemplate, run with `go run`), when Go is
//    installed.
// 2. Catalog of the built-ins and `users` user templates in a private data folder.
// 3. planStack of the Prometheus stack.
// Prints figures (medians for 2 and 3); asserts nothing.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/clusters.h"
#include "core/connections.h"
#include "core/kube.h"
#include "platform/base/json.h"
#include "stacks/builtin.h"
#include "stacks/stacks.h"
#include "stacks/builtin_testing.h"

using namespace tw;
using Steady = std::chrono::steady_clock;

namespace {

// Takes the vector by value, so sorting leaves the caller's samples in order. An even count
// averages the two middle samples: 1, 2, 3, 10 gives 2.5. No samples gives 0, which is what a run
// count of 0 prints.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }


// One template text with its values held twice: `data` feeds renderStackTemplate here, `dataJson`
// carries the same values to the Go program.
struct Text {
  std::string name, text;
  TemplateData data;
  Json dataJson;
};

// Flattens the built-in stacks into one list of texts. A stack that does not parse ends the whole
// process with status 1, so the benchmark never runs on a partial set.
std::vector<Text> builtinTexts() {
  std::vector<Text> out;
  for (const auto& f : builtinStackFiles()) {
    auto s = parseStack(f.bytes);
    if (!s) {
      std::fprintf(stderr, "%s: %s\n", std::string(f.name).c_str(), s.error().text().c_str());
      std::exit(1);
    }
    StackValues req = everythingSet(*s);
    auto [values, errors] = resolveValues(&req, nullptr, *s);
    TemplateData data = templateData(s->ns, *s, values);
    Json dj = Json::object();
    // Booleans stay JSON booleans: as the string "false" a value would be non-empty, and Go's `if`
    // would take it as true, rendering a different branch.
    for (const auto& [k, v] : data) dj[k] = v.kind == TemplateValue::Kind::Bool ? Json(v.b) : Json(v.s);
    // Empty texts are left out, so they don't lower the time per text. Each kept text gets its own
    // copy of its stack's data.
    auto add = [&](const std::string& name, const std::string& text) {
      if (!text.empty()) out.push_back({name, text, data, dj});
    };
    for (const auto& c : s->components) {
      add(c.name, c.manifest);
      add(c.name, c.ns);
      for (const auto& u : c.urls) add(c.name, u);
      if (c.helm) {
        add(c.name, c.helm->values);
        add(c.name, c.helm->version);
      }
    }
    for (const auto& a : s->access) {
      add("scheme", a.scheme);
      add("path", a.path);
    }
    add("notes", s->notes);
  }
  return out;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and reopens it: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10000, users = 200, runs = 20;
  // Options are read in name and value pairs. A last name without a value is ignored, as is a pair
  // with an unknown name.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--users")) users = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
  }

  // 1. parse and render
  auto texts = builtinTexts();
  // Total output size, printed beside Go's own count so that the two renderings can be compared.
  size_t bytes = 0;
  auto t0 = Steady::now();
  for (int r = 0; r < rounds; r++) {
    for (const auto& t : texts) {
      // Takes the raw text each time, so every round pays for parsing as well as rendering.
      auto out = renderStackTemplate(t.name, t.text, t.data);
      if (!out) {
        std::fprintf(stderr, "%s: %s\n", t.name.c_str(), out.error().text().c_str());
        return 1;
      }
      bytes += out->size();
    }
  }
  double ours = ms(Steady::now() - t0);
  // Milliseconds times 1000 over the number of renders: 500 ms for 50 texts x 10000 rounds is 1 us
  // per text.
  std::printf("parse+render %zu built-in texts x %d rounds: %.0f ms (%.2f us per text), %zu bytes out\n",
              texts.size(), rounds, ours, ours * 1000 / (double(texts.size()) * rounds), bytes);

  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/tw-bench-stacks-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  {
    // The enclosing block closes the stream, so every line is on disk before the Go program reads
    // the file.
    std::ofstream f(dir + "/cases.jsonl");
    for (const auto& t : texts) f << dump(Json{{"name", t.name}, {"text", t.text}, {"data", t.dataJson}}) << "\n";
  }
  std::filesystem::copy_file(std::string(TW_SOURCE_DIR) + "/stacks/testdata/gotemplate/main.go", dir + "/main.go");
  // The build cache sits in the temporary directory and goes away with it. Build errors are sent
  // to stdout, so they reach the pipe, and the program runs only if the build succeeds.
  std::string cmd = "cd " + shellQuote(dir) + " && GOCACHE=" + shellQuote(dir + "/gocache") +
                    " go build -o gotpl main.go 2>&1 && ./gotpl -bench " + std::to_string(rounds) + " cases.jsonl";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string goOut;
  char buf[512];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) goOut.append(buf, n);
  if (p) ::pclose(p);
  long long goNs = 0, goBytes = 0;
  // Two leading numbers, nanoseconds then bytes, mean that Go ran. Any other output, such as a
  // build error, is printed as the reason it did not.
  if (std::sscanf(goOut.c_str(), "%lld %lld", &goNs, &goBytes) == 2) {
    std::printf("Go text/template, the same: %.0f ms, %lld bytes out; ours/Go = %.2f\n", goNs / 1e6, goBytes,
                ours / (goNs / 1e6));
  } else {
    std::printf("Go text/template: not run (%s)\n", goOut.c_str());
  }

  // 2. Catalog with user templates
  std::string data = dir + "/data";
  std::filesystem::create_directories(data + "/stacks");
  std::string base(findBuiltinStack("stacks/prometheus.yaml")->bytes);
  for (int i = 0; i < users; i++) {
    std::string t = base;
    // 14 is the length of "id: prometheus". Each copy needs its own id, here the same as its file
    // name; the built-in text must contain that string, or replace throws.
    t.replace(t.find("id: prometheus"), 14, "id: user-" + std::to_string(i));
    std::ofstream(data + "/stacks/user-" + std::to_string(i) + ".yaml") << t;
  }
  ::setenv("HOME", dir.c_str(), 1);
  ::unsetenv("KUBECONFIG");
  Clusters clusters(data);
  Kube kube(clusters, Connections::install(clusters));
  Stacks stacks(kube);
  // A fixed answer in place of a real lookup, so the figures don't depend on whether this machine
  // has Helm.
  stacks.helmFound = [] { return false; };
  CallContext ctx;
  std::vector<double> cat;
  size_t listed = 0;
  // One Stacks object serves all runs, and the median keeps a slow first call from dominating.
  for (int r = 0; r < runs; r++) {
    auto t = Steady::now();
    auto c = stacks.Catalog(ctx);
    cat.push_back(ms(Steady::now() - t));
    listed = c.stacks.size();
  }
  std::printf("Catalog, 9 built-in + %d user templates (%zu listed): median %.2f ms\n", users, listed, median(cat));

  // 3. planStack of the Prometheus stack
  auto prom = stacks.find("prometheus");
  auto [values, errors] = resolveValues(nullptr, nullptr, *prom);
  std::vector<double> plans;
  // One plan is short, so it gets 50 times the samples: 1000 with the default 20 runs.
  for (int r = 0; r < runs * 50; r++) {
    auto t = Steady::now();
    auto plan = planStack("monitoring", values, {}, *prom);
    plans.push_back(ms(Steady::now() - t));
    if (plan.empty()) return 1;
  }
  std::printf("planStack of the Prometheus stack: median %.3f ms\n", median(plans));
  std::filesystem::remove_all(dir);
  return 0;
}
