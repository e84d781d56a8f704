// Runbook files in a private data folder, and the glob rules checked against Go's
// path.Match as the oracle.
#include "alerts/runbooks.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "core/clusters_testing.h"
#include "platform/base/encoding.h"

namespace tw {
namespace {

using testing_clusters::put;
using testing_clusters::RegistryTest;
using testing_clusters::sh;
using testing_clusters::shellQuote;
using testing_clusters::slurp;

const SysTime kT{std::chrono::seconds(1767225600) + std::chrono::milliseconds(250)};

TEST(RunbookFile, FrontMatterAndTitles) {
  struct Case {
    const char* id;
    const char* content;
    const char* title;
    size_t targets;
    const char* body;
  } cases[] = {
      {"a.md", "---\ntitle: Disk full\ntargets:\n- kind: Deployment\n  name: web\n---\n\nCheck.\n",
       "Disk full", 1, "Check.\n"},
      {"a.md", "---\r\ntitle: CR LF\r\n---\r\nBody\r\n", "CR LF", 0, "Body\r\n"},
      {"a.md", "# Database failover\n\nSteps", "Database failover", 0, "# Database failover\n\nSteps"},
      {"ops/db-failover.md", "Just text\n", "db-failover", 0, "Just text\n"},
      // A broken front matter is cut from the body and ignored.
      {"ops/x.md", "---\ntitle: [unclosed\n---\n# From body\n", "From body", 0, "# From body\n"},
      // A wrong type counts as broken too.
      {"x.md", "---\ntitle: {a: 1}\n---\nbody\n", "x", 0, "body\n"},
      // Nothing between the markers needs one empty line; "---" right after is body.
      {"x.md", "---\n\n---\nbody", "x", 0, "body"},
      {"x.md", "---\n---\nbody", "x", 0, "---\n---\nbody"},
      // The front matter's title is kept as it is; the heading's is trimmed.
      {"x.md", "---\ntitle: ' padded '\n---\n", " padded ", 0, ""},
      {"x.md", "\n\n#  Spaced  \n", "Spaced", 0, "#  Spaced  \n"},
      {"x.md", "#NoSpace\n", "x", 0, "#NoSpace\n"},
      // The closing marker only has to begin the line.
      {"x.md", "---\ntitle: T\n----- more\nbody", "T", 0, "-- more\nbody"},
      // A mapping with no keys is one open target.
      {"x.md", "---\ntitle: T\ntargets:\n- {}\n---\n", "T", 1, ""},
  };
  for (const auto& c : cases) {
    Runbook r = parseRunbook(c.id, c.content, kT);
    EXPECT_EQ(r.title, c.title) << c.content;
    EXPECT_EQ(r.targets.size(), c.targets) << c.content;
    EXPECT_EQ(r.body, c.body) << c.content;
    EXPECT_EQ(r.updated, "2026-01-01T00:00:00Z");
  }
  Runbook r = parseRunbook("a.md", cases[0].content, kT);
  EXPECT_EQ(r.targets[0], (RunbookTarget{"", "", "Deployment", "web"}));
}

TEST(RunbookFile, FormatWritesSortedKeysAndReadsBack) {
  Runbook r{.id = "x.md",
            .title = "true",
            .targets = {{"prod-*", "payments", "Deployment", "ledger-*"}, {"", "ops", "", ""}},
            .body = "\n\n## Check\n"};
  std::string text = formatRunbook(r);
  EXPECT_EQ(text,
            "---\ntargets:\n- cluster: prod-*\n  kind: Deployment\n  name: ledger-*\n  namespace: "
            "payments\n- namespace: ops\ntitle: \"true\"\n---\n\n## Check\n");
  Runbook back = parseRunbook("x.md", text, kT);
  EXPECT_EQ(back.title, "true");
  EXPECT_EQ(back.targets, r.targets);
  EXPECT_EQ(back.body, "## Check\n");
  EXPECT_EQ(formatRunbook(Runbook{.title = "T"}), "---\ntitle: T\n---\n\n");
}

TEST(RunbookFile, SafeName) {
  EXPECT_EQ(safeName("when-ledger-sync-crash-loops"), "when-ledger-sync-crash-loops");
  EXPECT_EQ(safeName("..a/b c.é_d-."), "a-b-c.-_d");
  EXPECT_EQ(safeName("ééé"), "");
  EXPECT_EQ(safeName("x\x01y"), "x-y");
}

// ---------------------------------------------------------------------------
// globs

struct GlobCase {
  std::string pattern, value;
};

// Go's path.Match (with the lower-casing and open patterns of our rule) decides.
std::vector<bool> goMatch(const std::vector<GlobCase>& cases, const std::string& dir) {
  std::string prog = dir + "/match.go";
  put(prog, R"(package main
import ("bufio"; "fmt"; "os"; "path"; "strings")
func main() {
  sc := bufio.NewScanner(os.Stdin)
  for sc.Scan() {
    f := strings.SplitN(sc.Text(), "\t", 2)
    p, v := f[0], f[1]
    if p == "" || p == "*" { fmt.Println("1"); continue }
    ok, err := path.Match(strings.ToLower(p), strings.ToLower(v))
    if ok && err == nil { fmt.Println("1") } else { fmt.Println("0") }
  }
}
)");
  std::string in = dir + "/cases.tsv";
  {
    std::ofstream f(in);
    for (const auto& c : cases) f << c.pattern << "\t" << c.value << "\n";
  }
  auto r = sh("cd " + shellQuote(dir) + " && GOCACHE=" + shellQuote(dir + "/gocache") +
              " GOFLAGS=-mod=mod go run match.go < cases.tsv");
  std::vector<bool> out;
  for (char c : r.out)
    if (c == '0' || c == '1') out.push_back(c == '1');
  return out;
}

TEST(RunbookGlob, AgreesWithGoPathMatch) {
  std::vector<GlobCase> cases = {
      {"", "x"}, {"*", ""}, {"prod-*", "prod-eu"}, {"prod-*", "PROD-EU"}, {"*prod", "team-a/prod"},
      {"*/prod", "team-a/prod"}, {"ledger-*", "ledger-sync"}, {"[a", "a"}, {"[a-c]x", "bx"},
      {"[^a-c]x", "bx"}, {"[]a]", "]"}, {"[a-]", "a"}, {"\\*", "*"}, {"a\\", "a"}, {"?", "é"},
      {"[é]", "é"}, {"a*b*c", "aXbYc"}, {"a*[", "abc"}, {"*x", "abx/"}, {"[\\]]", "]"},
      {"a?c", "a/c"}, {"[/]", "/"}, {"**", "ab"}, {"a*", "a/b"},
  };
  // Random patterns over a small alphabet, so that classes, escapes and stars meet.
  std::mt19937 rng(20261216);
  const std::string pa = "ab/-*?[]^\\", va = "ab/-]*";
  for (int i = 0; i < 3000; i++) {
    GlobCase c;
    int n = int(rng() % 7), m = int(rng() % 6);
    for (int k = 0; k < n; k++) c.pattern += pa[rng() % pa.size()];
    for (int k = 0; k < m; k++) c.value += va[rng() % va.size()];
    cases.push_back(c);
  }
  char tmpl[] = "/tmp/tw-glob-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto want = goMatch(cases, dir);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(want.size(), cases.size()) << "go run failed (is golang-go installed?)";
  int wrong = 0;
  for (size_t i = 0; i < cases.size(); i++) {
    bool got = matchGlob(cases[i].pattern, cases[i].value);
    if (got != want[i] && wrong++ < 10)
      ADD_FAILURE() << "pattern " << quote(cases[i].pattern) << " value " << quote(cases[i].value)
                    << ": ours " << got << ", Go " << want[i];
  }
}

TEST(RunbookGlob, ManyStarsStayFast) {
  // Taking the leftmost fit of each chunk keeps this linear; backtracking would not end.
  std::string p = "*a*a*a*a*a*a*a*a*a*a*a*a*b", v(250, 'a');
  EXPECT_FALSE(matchGlob(p, v));
}

TEST(RunbookMatch, Scores) {
  std::vector<std::string> names{"prod-eu", "ctx-prod"};
  struct Case {
    RunbookTarget t;
    const char *ns, *kind, *name;
    int score;
  } cases[] = {
      {{"", "payments", "deployment", "ledger-*"}, "payments", "Deployment", "ledger-sync", 5},
      {{"", "payments", "", ""}, "payments", "Deployment", "ledger-sync", 2},
      {{"", "", "", "ledger-sync"}, "payments", "", "", -1},
      {{"", "", "Deployment", ""}, "payments", "", "", -1},
      {{"", "payments", "", ""}, "payments", "", "", 2},
      {{"prod-*", "", "", ""}, "", "", "", 1},
      {{"*", "*", "*", "*"}, "", "", "", 0},
      {{"staging", "", "", ""}, "", "", "", -1},
      {{"ctx-prod", "", "", ""}, "", "", "", 2},
      {{"", "pay?ents", "", ""}, "payments", "", "", 2},
      {{"", "payments", "", ""}, "", "Node", "n1", -1},
      {{"", "[a", "", ""}, "[a", "", "", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.t.score(names, c.ns, c.kind, c.name), c.score)
        << c.t.cluster << "|" << c.t.namespace_ << "|" << c.t.kind << "|" << c.t.name;
  // Never the id: a pattern for it matches nothing when the names differ.
  EXPECT_EQ((RunbookTarget{"0123456789abcdef"}).score(names, "", "", ""), -1);
}

// ---------------------------------------------------------------------------
// the folder

class RunbooksTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    clusters_ = make();
    rb_ = std::make_unique<Runbooks>(*clusters_);
    rb_->openFolder = [this](const std::string& p) {
      opened_.push_back(p);
      return Ok();
    };
  }
  std::string folder() { return data_ + "/runbooks"; }
  Runbook save(Runbook r) {
    auto s = rb_->Save(ctx, std::move(r));
    EXPECT_TRUE(s.ok()) << (s ? "" : s.error().text());
    return s ? *s : Runbook{};
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    auto l = rb_->List(ctx);
    for (const auto& r : *l) out.push_back(r.id);
    return out;
  }
  std::unique_ptr<Clusters> clusters_;
  std::unique_ptr<Runbooks> rb_;
  std::vector<std::string> opened_;
};

TEST_F(RunbooksTest, PathOfRefusesWhatIsNotACleanRelativeMarkdownPath) {
  for (const char* bad : {"../x.md", "/x.md", "a//b.md", "a/./b.md", "notes.txt", "", "a/", "x.md/",
                          "a/../x.md"}) {
    auto p = rb_->pathOf(bad);
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_EQ(p.error().text(), "invalid runbook") << bad;
  }
  EXPECT_EQ(*rb_->pathOf("RUNBOOK.MD"), folder() + "/RUNBOOK.MD");
  // Backslashes are separators.
  EXPECT_EQ(*rb_->pathOf("a\\b.md"), folder() + "/a/b.md");
  EXPECT_EQ(*rb_->pathOf("a/b.md"), folder() + "/a/b.md");
  // A link in the folder does not lead out of it.
  std::filesystem::create_directories(folder());
  std::filesystem::create_directories(root_ + "/outside");
  std::filesystem::create_directory_symlink(root_ + "/outside", folder() + "/out");
  EXPECT_FALSE(rb_->pathOf("out/x.md").ok());
  EXPECT_FALSE(rb_->Save(ctx, Runbook{.id = "out/x.md", .title = "T"}).ok());
  EXPECT_FALSE(std::filesystem::exists(root_ + "/outside/x.md"));
}

TEST_F(RunbooksTest, SaveMakesIdsAndReadsBack) {
  EXPECT_EQ(rb_->List(ctx)->size(), 0u);  // the folder does not exist yet
  Runbook a = save({.title = "  When ledger-sync crash loops ", .targets = {{" ", "", "", ""},
                    {"", " payments ", "Deployment", "ledger-sync"}}, .body = "\n\nBody\n"});
  EXPECT_EQ(a.id, "when-ledger-sync-crash-loops.md");
  EXPECT_EQ(a.title, "When ledger-sync crash loops");
  EXPECT_EQ(a.targets, (std::vector<RunbookTarget>{{"", "payments", "Deployment", "ledger-sync"}}));
  EXPECT_EQ(a.body, "Body\n");
  EXPECT_EQ(save({.title = "When ledger-sync crash loops"}).id, "when-ledger-sync-crash-loops-2.md");
  EXPECT_EQ(save({.title = "When ledger-sync crash loops"}).id, "when-ledger-sync-crash-loops-3.md");
  EXPECT_EQ(save({.title = "Ωμέγα"}).id, "runbook.md");
  EXPECT_EQ(save({.title = "Ωμέγα"}).id, "runbook-2.md");
  struct stat st{};
  ASSERT_EQ(::stat((folder() + "/runbook.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Only empty target rows: the title alone, and no targets.
  Runbook e = save({.title = "Empty", .targets = {{}}});
  EXPECT_EQ(slurp(folder() + "/empty.md"), "---\ntitle: Empty\n---\n\n");
  EXPECT_TRUE(e.targets.empty());

  // Overwrite keeps the id; a gone file is made again.
  a.body = "New";
  EXPECT_EQ(save(a).body, "New");
  std::filesystem::remove(folder() + "/" + a.id);
  EXPECT_EQ(save(a).id, a.id);

  auto blank = rb_->Save(ctx, Runbook{.title = " \t"});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().text(), "give the runbook a title");
  auto bad = rb_->Save(ctx, Runbook{.id = "../x.md", .title = "T"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "invalid runbook");

  // Sorted by lower-case title; equal titles in no fixed order.
  auto listed = ids();
  ASSERT_EQ(listed.size(), 6u);
  EXPECT_EQ(listed[0], "empty.md");
  EXPECT_EQ(std::set<std::string>(listed.begin() + 1, listed.begin() + 4),
            (std::set<std::string>{"when-ledger-sync-crash-loops.md", "when-ledger-sync-crash-loops-2.md",
                                   "when-ledger-sync-crash-loops-3.md"}));
  EXPECT_EQ(std::set<std::string>(listed.begin() + 4, listed.end()),
            (std::set<std::string>{"runbook.md", "runbook-2.md"}));
  ASSERT_TRUE(rb_->Delete(ctx, "empty.md").ok());
  EXPECT_FALSE(std::filesystem::exists(folder() + "/empty.md"));
  auto gone = rb_->Get(ctx, "empty.md");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), "this runbook is no longer in the folder");
  EXPECT_FALSE(rb_->Delete(ctx, "empty.md").ok());
}

// Runbooks live in shared folders: a save changes only what the form changed, in the
// file's own text, and refuses front matter it cannot read or edit cleanly.
TEST_F(RunbooksTest, SaveKeepsTheFrontMatterItDoesNotShow) {
  const std::string shared = "---\nowner: team-payments\ntitle: DB failover  # shown on the card\n"
                             "tags: [db, oncall]\ntargets:\n- kind: Deployment\n  name: db\n---\n\n# Steps\n";
  struct Case {
    const char* what;
    std::string file;
    std::function<void(Runbook&)> edit;
    std::string want;   // the file afterwards; empty: check `error` and an unchanged file
    std::string error;
  };
  const std::string unreadable =
      "the front matter of this runbook cannot be read, so saving would lose it: fix it in the file first";
  const std::string uneditable =
      "the front matter of this runbook is written in a form that cannot be changed here without "
      "changing its other keys: edit it in the file";
  std::vector<Case> cases = {
      {"no edit keeps every byte", shared, [](Runbook&) {}, shared, ""},
      {"a new title replaces only its line", shared, [](Runbook& r) { r.title = "Database failover"; },
       "---\nowner: team-payments\ntitle: Database failover\ntags: [db, oncall]\ntargets:\n- kind: Deployment\n"
       "  name: db\n---\n\n# Steps\n",
       ""},
      {"no targets left drops the key alone", shared, [](Runbook& r) { r.targets = {{}}; },
       "---\nowner: team-payments\ntitle: DB failover  # shown on the card\ntags: [db, oncall]\n---\n\n# Steps\n", ""},
      {"a new body keeps the front matter", shared, [](Runbook& r) { r.body = "# Other\n"; },
       "---\nowner: team-payments\ntitle: DB failover  # shown on the card\ntags: [db, oncall]\ntargets:\n"
       "- kind: Deployment\n  name: db\n---\n\n# Other\n",
       ""},
      {"a missing title is added at the end", "---\nowner: x\n---\nBody", [](Runbook& r) { r.title = "T"; },
       "---\nowner: x\ntitle: T\n---\nBody", ""},
      {"line ends stay CR LF", "---\r\nowner: a\r\ntitle: A\r\n---\r\n\r\nBody\r\n",
       [](Runbook& r) { r.title = "B"; }, "---\r\nowner: a\r\ntitle: B\r\n---\r\n\r\nBody\r\n", ""},
      {"unreadable front matter is refused", "---\ntitle: [unclosed\nowner: x\n---\nBody\n",
       [](Runbook& r) { r.title = "T"; }, "", unreadable},
      {"a flow mapping cannot be edited", "---\n{title: A, owner: b}\n---\nBody\n",
       [](Runbook& r) { r.title = "B"; }, "", uneditable},
      {"two spellings of the key cannot be edited", "---\ntitle: A\nTitle: A\nowner: b\n---\nBody\n",
       [](Runbook& r) { r.title = "B"; }, "", uneditable},
  };
  std::filesystem::create_directories(folder());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = folder() + "/shared.md";
    { std::ofstream(path, std::ios::binary) << c.file; }
    auto got = rb_->Get(ctx, "shared.md");
    ASSERT_TRUE(got.ok());
    Runbook r = *got;
    if (r.title.empty()) r.title = "T";
    c.edit(r);
    auto saved = rb_->Save(ctx, r);
    if (c.want.empty()) {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error().text(), c.error);
      EXPECT_EQ(slurp(path), c.file);
      continue;
    }
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    EXPECT_EQ(slurp(path), c.want);
  }

  // Changed targets are written by the YAML writer; every other key keeps its text.
  { std::ofstream(folder() + "/shared.md", std::ios::binary) << shared; }
  Runbook r = *rb_->Get(ctx, "shared.md");
  r.targets = {{"", "prod", "Deployment", "db"}, {"", "", "StatefulSet", "db-*"}};
  auto saved = rb_->Save(ctx, r);
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(saved->targets, r.targets);
  EXPECT_EQ(saved->title, "DB failover");
  std::string text = slurp(folder() + "/shared.md");
  for (const char* kept : {"---\nowner: team-payments\n", "\ntitle: DB failover  # shown on the card\n",
                           "\ntags: [db, oncall]\n", "\n---\n\n# Steps\n"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept << " in " << text;
}

TEST_F(RunbooksTest, ListSkipsWhatItMustNotRead) {
  std::string f = folder();
  put(f + "/a.md", "# Alpha\n");
  put(f + "/sub/b.MD", "# Beta\n");
  put(f + "/.git/c.md", "# Hidden folder\n");
  put(f + "/.dot.md", "# Dot file\n");
  put(f + "/notes.txt", "# Not markdown\n");
  put(f + "/big.md", "# Big\n" + std::string(2 << 20, 'x'));
  put(root_ + "/outside/secret.md", "# Outside\n");
  std::filesystem::create_symlink(root_ + "/outside/secret.md", f + "/link-out.md");
  std::filesystem::create_symlink(f + "/a.md", f + "/link-in.md");
  std::filesystem::create_directory_symlink(root_ + "/outside", f + "/dir-out");
  ASSERT_EQ(::mkfifo((f + "/fifo.md").c_str(), 0644), 0);
  std::vector<std::string> titles;
  auto listed = rb_->List(ctx);
  for (const auto& r : *listed) titles.push_back(r.id + "=" + r.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"a.md=Alpha", "link-in.md=Alpha", "sub/b.MD=Beta",
                                              ".dot.md=Dot file"}));
  // Get reads past List's size limit, never a FIFO, never out of the folder.
  EXPECT_EQ(rb_->Get(ctx, "big.md")->title, "Big");
  EXPECT_FALSE(rb_->Get(ctx, "fifo.md").ok());
  EXPECT_FALSE(rb_->Get(ctx, "link-out.md").ok());
}

TEST_F(RunbooksTest, FolderSettingAndDialogs) {
  auto f = rb_->Folder(ctx);
  EXPECT_EQ(f->path, folder());
  EXPECT_TRUE(f->isDefault);
  ASSERT_TRUE(rb_->Reveal(ctx).ok());
  EXPECT_TRUE(std::filesystem::is_directory(folder()));
  EXPECT_EQ(opened_, std::vector<std::string>{folder()});

  std::string team = root_ + "/team";
  auto set = rb_->SetFolder(ctx, team);
  EXPECT_EQ(set->path, team);
  EXPECT_FALSE(set->isDefault);
  EXPECT_NE(slurp(clusters_->storePath()).find("\"runbookDir\""), std::string::npos);
  save({.title = "In the team folder"});
  EXPECT_TRUE(std::filesystem::exists(team + "/in-the-team-folder.md"));

  // The dialog: cancelled keeps the folder, a pick sets it, a failure is returned.
  OpenDialogOptions seen;
  Result<std::string> answer = std::string();
  rb_->pickFolder = [&](const CallContext&, const OpenDialogOptions& o) {
    seen = o;
    return answer;
  };
  EXPECT_EQ(rb_->ChooseFolder(ctx)->path, team);
  EXPECT_EQ(seen.title, "Choose the folder of your runbooks");
  EXPECT_EQ(seen.buttonLabel, "Use this folder");
  EXPECT_EQ(seen.defaultPath, team);
  EXPECT_TRUE(seen.createFolders);
  answer = root_ + "/picked";
  EXPECT_EQ(rb_->ChooseFolder(ctx)->path, root_ + "/picked");
  answer = Err("no display");
  EXPECT_FALSE(rb_->ChooseFolder(ctx).ok());

  auto back = rb_->SetFolder(ctx, "");
  EXPECT_EQ(back->path, folder());
  EXPECT_TRUE(back->isDefault);
}

TEST_F(RunbooksTest, ForMatchesByNamesAndOrdersByScore) {
  put(defaultConfig(),
      "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: https://x\n"
      "users:\n- name: u\n  user:\n    token: t\n"
      "contexts:\n- name: prod-eu\n  context:\n    cluster: c\n    user: u\n"
      "- name: team-a/prod\n  context:\n    cluster: c\n    user: u\n");
  std::string eu, team;
  {
    auto g = clusters_->lock();
    for (const auto& c : clusters_->list(g).clusters) (c.context == "prod-eu" ? eu : team) = c.id;
  }
  ASSERT_FALSE(eu.empty());
  ASSERT_FALSE(team.empty());
  save({.title = "B ns only", .targets = {{"", "payments", "", ""}}});
  save({.title = "A ns only", .targets = {{"", "payments", "", ""}}});
  save({.title = "Exact", .targets = {{"", "", "", "nomatch"}, {"", "payments", "deployment", "ledger-*"}}});
  save({.title = "Prod", .targets = {{"prod-*", "", "", ""}}});
  save({.title = "Slash", .targets = {{"*/prod", "", "", ""}}});
  save({.title = "Everything"});
  put(folder() + "/open.md", "---\ntitle: Open\ntargets:\n- {}\n---\n");

  auto titles = [&](const std::string& id, const char* ns, const char* kind, const char* name) {
    std::vector<std::string> out;
    auto hits = rb_->For(ctx, id, ns, kind, name);
    for (const auto& r : *hits) out.push_back(r.title);
    return out;
  };
  EXPECT_EQ(titles(eu, "payments", "Deployment", "ledger-sync"),
            (std::vector<std::string>{"Exact", "A ns only", "B ns only", "Prod", "Open"}));
  EXPECT_EQ(titles(team, "payments", "", ""),
            (std::vector<std::string>{"A ns only", "B ns only", "Slash", "Open"}));
  EXPECT_EQ(titles(team, "", "Node", "n1"), (std::vector<std::string>{"Slash", "Open"}));
}

}  // namespace
}  // namespace tw
