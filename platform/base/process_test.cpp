/*
 * Runs real programs such as sh, cat, head and sleep through runProcess and compares output, exit
 * status, error text and elapsed time. Runs expected to succeed go through mustRun; those expected
 * to fail call runProcess directly and look at the error. Whether a grandchild died is read from
 * /proc, so the tests need Linux. Some tests change state of the whole test process, such as the
 * working folder or a signal action, and put it back afterwards.
 */
#include "platform/base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/base/files.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A failed start is recorded but does not end the test; the caller gets a default result with
// exitCode -1. error() is evaluated only when the expectation fails, so it is not touched on
// success.
ProcessResult mustRun(const ProcessSpec& spec, const CallContext& ctx = CallContext::background()) {
  auto r = runProcess(ctx, spec);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : ProcessResult{};
}

ProcessSpec sh(std::string script) { return ProcessSpec{.program = "sh", .args = {"-c", script}}; }

// A process that is gone or only waits to be reaped by someone else.
bool processGone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string line;
  std::getline(f, line);
  // The command name in parentheses may itself hold spaces or ')', so the last ')' counts. In "42
  // (sh) Z 1" it sits at index 6 and the state letter at 8.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls, because a killed process takes a moment to vanish and a grandchild cannot be waited for
// from here.
bool goneWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto until = Steady::now() + limit;
  while (!processGone(pid)) {
    if (Steady::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Process, ArgumentsReachTheProgramExactly) {
  const std::vector<std::string> args = {
      "$(id)", ";", "a\nb", "'single'", "\"double\"", "", " spaced  out ", "`id`", "&& echo x",
      "|", "> /tmp/tw-never", "*", "~", "$HOME", "\\", "--help", "-c", "ünïcødé", "tab\there"};
  // printf repeats its format for each argument and ends each with a NUL, so empty arguments and
  // those with newlines stay distinguishable in the output.
  ProcessSpec spec{.program = "printf", .args = {"%s\\0"}};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto r = mustRun(spec);
  EXPECT_EQ(r.exitCode, 0);
  std::string want;
  for (auto& a : args) want += a + '\0';
  EXPECT_EQ(r.output, want);
  // Would exist if a shell had seen "> /tmp/tw-never" as a redirection.
  EXPECT_FALSE(fileExists("/tmp/tw-never"));
}

TEST(Process, StdoutAndStderrKeepTheirOrder) {
  // Each echo writes at once, so the expected text holds only if both streams share one pipe.
  auto r = mustRun(sh("for i in 1 2 3 4 5 6 7 8; do echo out$i; echo err$i >&2; done; exit 3"));
  EXPECT_EQ(r.output,
            "out1\nerr1\nout2\nerr2\nout3\nerr3\nout4\nerr4\n"
            "out5\nerr5\nout6\nerr6\nout7\nerr7\nout8\nerr8\n");
  EXPECT_EQ(r.exitCode, 3);  // a failing program is a normal result
  EXPECT_EQ(r.signal, 0);
}

TEST(Process, InputIsFedThenClosed) {
  // 3 MiB is far more than a pipe normally holds. cat would stall on its output if the input were
  // written in full before reading began.
  std::string big(3 << 20, 'x');
  // A step of 4099 is no multiple of the usual block sizes, so a lost or swapped block moves the
  // newlines and breaks the comparison.
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = '\n';
  auto r = mustRun(ProcessSpec{.program = "cat", .input = big});
  EXPECT_EQ(r.output.size(), big.size());
  EXPECT_TRUE(r.output == big);
  // A program that never reads its input: no SIGPIPE here, no hang.
  auto t = mustRun(ProcessSpec{.program = "true", .input = big});
  EXPECT_EQ(t.exitCode, 0);
  // Without input the program sees end of file at once.
  auto e = mustRun(ProcessSpec{.program = "wc", .args = {"-c"}});
  EXPECT_EQ(e.output, "0\n");
}

TEST(Process, SignalsOutputCapAndCallback) {
  // $$ is the shell's own pid, so the direct child dies by signal and has no exit code.
  auto k = mustRun(sh("kill -9 $$"));
  EXPECT_EQ(k.exitCode, -1);
  EXPECT_EQ(k.signal, SIGKILL);

  size_t seen = 0;
  // The cap limits only what is collected: 1000 bytes are kept, while the callback counts all
  // 300000.
  ProcessSpec spec{.program = "head", .args = {"-c", "300000", "/dev/zero"}, .maxOutput = 1000};
  spec.onOutput = [&](std::string_view piece) { seen += piece.size(); };
  auto r = mustRun(spec);
  EXPECT_EQ(r.output.size(), 1000u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(seen, 300000u);

  // A throwing callback is contained; the run completes.
  ProcessSpec bad = sh("echo hi");
  bad.onOutput = [](std::string_view) { throw std::runtime_error("boom"); };
  // The piece is stored before the callback runs, so "hi" survives the exception.
  EXPECT_EQ(mustRun(bad).output, "hi\n");
}

TEST(Process, DeadlineKillsChildAndGrandchild) {
  struct Case {
    const char* name;
    std::string script;
    // Lower bound on the run time: the 300 ms deadline alone, or 600 ms when the 300 ms grace
    // period has to pass as well.
    std::chrono::milliseconds atLeast;
  };
  // $! is the pid of the background sleep, the grandchild. An ignored signal stays ignored across
  // exec, so the trap in the second script shields sleep as well as the shell.
  const Case cases[] = {
      {"polite", "sleep 30 & echo $!; wait", 300ms},
      // Both ignore SIGTERM: only the SIGKILL after the grace period ends them.
      {"stubborn", "trap '' TERM; sleep 30 & echo $!; wait; wait", 600ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::string seen;
    ProcessSpec spec = sh(c.script);
    spec.killGrace = 300ms;
    // A run ended by its context returns no output, so the grandchild's pid can only be caught
    // here.
    spec.onOutput = [&](std::string_view p) {
      std::lock_guard lk(mu);
      seen.append(p);
    };
    auto start = Steady::now();
    auto r = runProcess(CallContext::background().withTimeout(300ms), spec);
    auto took = Steady::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "sh: context deadline exceeded");
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, 15s);  // the scripts would run for 30 s
    pid_t grandchild = std::atoi(seen.c_str());
    ASSERT_GT(grandchild, 0) << seen;
    // Shows that the signal reached the group and not just the shell.
    EXPECT_TRUE(goneWithin(grandchild, 1000ms));
  }
}

TEST(Process, CancellationStopsTheRun) {
  auto ctx = CallContext::background().withCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto start = Steady::now();
  // Blocks here while the other thread cancels after 100 ms; the 2 s bound below is far under the
  // 30 s sleep.
  auto r = runProcess(ctx, ProcessSpec{.program = "sleep", .args = {"30"}});
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "sleep: context canceled");
  EXPECT_LT(Steady::now() - start, 2s);

  // An already cancelled context starts nothing.
  auto marker = "/tmp/tw-process-cancelled-" + std::to_string(getpid());
  auto r2 = runProcess(ctx, ProcessSpec{.program = "touch", .args = {marker}});
  EXPECT_FALSE(r2.ok());
  EXPECT_FALSE(fileExists(marker));
}

TEST(Process, MissingProgramAndPathLookup) {
  auto r = runProcess(CallContext::background(), ProcessSpec{.program = "tw-no-such-program"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "exec: \"tw-no-such-program\": executable file not found in $PATH");

  char tmpl[] = "/tmp/tw-path-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ASSERT_TRUE(makeDirs(dir + "/rel").ok());
  // The same name exists in the folder and in its subfolder, so the path returned tells which
  // entry matched.
  for (const char* p : {"/tw-probe", "/rel/tw-probe"}) {
    ASSERT_TRUE(writeFileAtomic(dir + p, "#!/bin/sh\necho probe\n", FileMode::Public).ok());
    ASSERT_EQ(chmod((dir + p).c_str(), 0755), 0);
  }
  ASSERT_TRUE(writeFileAtomic(dir + "/rel/tw-plain", "", FileMode::Public).ok());
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // From inside this folder, "." and "rel" would both find a probe, which gives the case with
  // relative entries something to skip. The old folder must be restored before the tree is
  // removed.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  struct Case {
    std::string path;
    std::string program;
    std::string want;  // "" for not found
  } cases[] = {
      {"", "tw-probe", ""},
      {":.:rel", "tw-probe", ""},       // empty and relative entries are skipped
      {"/nonexistent::" + dir, "tw-probe", dir + "/tw-probe"},
      {dir + "/rel/", "tw-probe", dir + "/rel/tw-probe"},
      {dir + "/rel", "tw-plain", ""},   // not executable
      {dir, "rel", ""},                 // a folder
      {dir, "./tw-probe", "./tw-probe"},  // a name with a slash is taken as it is
  };
  for (auto& c : cases) {
    auto got = lookPath(c.program, Env{"PATH=" + c.path});
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.path << " " << *got;
      EXPECT_EQ(got.error().text(), "exec: \"" + c.program + "\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(got.ok()) << c.path << " " << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_FALSE(lookPath("sh", Env{}).ok());  // no PATH at all
  ASSERT_EQ(chdir(old), 0);

  // PATH holds only the test folder. That is enough because the script names /bin/sh in full and
  // echo is built into the shell.
  auto r2 = runProcess(CallContext::background(),
                       ProcessSpec{.program = "tw-probe", .env = Env{"PATH=" + dir}, .dir = dir + "/rel"});
  ASSERT_TRUE(r2.ok()) << r2.error().text();
  EXPECT_EQ(r2->output, "probe\n");
  // The slash bypasses the lookup and its x-bit test, so the refusal comes from exec and carries
  // the other error text.
  auto r3 = runProcess(CallContext::background(), ProcessSpec{.program = dir + "/rel/tw-plain"});
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().text(), "fork/exec " + dir + "/rel/tw-plain: permission denied");
  auto r4 = runProcess(CallContext::background(),
                       ProcessSpec{.program = "pwd", .dir = dir + "/missing"});
  ASSERT_FALSE(r4.ok());
  EXPECT_EQ(r4.error().text(), "chdir " + dir + "/missing: no such file or directory");
  auto r5 = mustRun(ProcessSpec{.program = "pwd", .dir = dir + "/rel"});
  EXPECT_EQ(r5.output, dir + "/rel\n");
  EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
}

TEST(Process, EnvironmentEdits) {
  // Covers a repeated key, a longer key with the same start, an entry with an empty name and one
  // without '='. The last two must come through every edit unchanged.
  Env env{"A=1", "AB=2", "B=3", "A=4", "=odd", "A"};
  auto with = envWith(env, "A", "x=y");
  EXPECT_EQ(with, (Env{"A=x=y", "AB=2", "B=3", "=odd", "A"}));
  EXPECT_EQ(envWith(Env{"B=1"}, "C", ""), (Env{"B=1", "C="}));
  EXPECT_EQ(envWithout(env, "A"), (Env{"AB=2", "B=3", "=odd", "A"}));
  EXPECT_EQ(envLookup(env, "A"), "1");
  EXPECT_EQ(envLookup(env, "AB"), "2");
  EXPECT_FALSE(envLookup(env, "C").has_value());

  ProcessSpec spec = sh("echo \"$TW_ONE|$TW_TWO\"; env | grep -c '^TW_ONE='");
  // TW_ONE is set twice; grep counts one line, so the second call replaced the first entry instead
  // of adding another.
  spec.env = envWith(envWith(envWith(currentEnv(), "TW_ONE", "a"), "TW_TWO", "b c"), "TW_ONE", "z");
  EXPECT_EQ(mustRun(spec).output, "z|b c\n1\n");
}

TEST(Process, OwnGroupAndNoInheritedDescriptors) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Numbers 0 to 2 are replaced in the child and would exist there anyway, proving nothing.
  ASSERT_GE(leaked, 3);
  // Fields 1 and 5 of the stat line are the pid and the process group. Splitting at spaces works
  // because the name "(sh)" has none.
  auto r = mustRun(sh("test -e /proc/self/fd/" + std::to_string(leaked) +
                      " && echo leaked || echo clean; cut -d' ' -f1,5 /proc/$$/stat"));
  close(leaked);
  std::istringstream in(r.output);
  std::string verdict, pid, pgid;
  in >> verdict >> pid >> pgid;
  EXPECT_EQ(verdict, "clean");
  EXPECT_EQ(pid, pgid);  // the child leads a process group of its own
  EXPECT_NE(pgid, std::to_string(getpgrp()));
}

TEST(Process, IgnoredSignalsAreResetForTheChild) {
  // An ignored signal, unlike a handler, is inherited through exec, so without the reset in
  // runProcess the child would start with SIGPIPE ignored.
  struct sigaction old {}, ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  // With SIGPIPE ignored, `yes` would loop on EPIPE forever instead of dying.
  auto r = mustRun(sh("yes | head -n 2"));
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(r.output, "y\ny\n");
}

}  // namespace
}  // namespace tw
