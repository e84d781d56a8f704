/*
 * Runs the application against a scripted shell and checks what it asks for and in what order.
 * runApp hands its callbacks to ScriptedShell, whose run() plays the event loop on the test's own
 * thread: the ready callbacks, then a hook in which the test acts as user or platform, then the
 * posted tasks. Two records are compared afterwards: the shell's log of requests and the step
 * names that runApp traces. The argument handling of tarnwickMain and the ordering and locking of
 * LaunchQueue are tested directly, without a shell.
 */
#include "core/main.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agents/stdio_bridge.h"
#include "frontend/assets.h"
#include "platform/shell/bridge.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A shell that runs its "UI thread" inline in run() and records what it is asked.
class ScriptedShell : public Shell {
 public:
  std::vector<std::string> log;
  // Guards log and posted where note(), post() and run() touch them. It is not recursive, so no
  // callback may be run while it is held.
  std::mutex mu;
  std::deque<std::function<void()>> posted;
  std::vector<std::function<void()>> ready;
  // The hooks that runApp registers are kept here so that a test can fire them itself, as the
  // platform would.
  std::function<void(std::string)> openURLHook, openFileHook;
  std::function<void(std::vector<std::string>, std::string)> secondHook;
  std::function<void()> allClosed;
  std::function<void(bool)> activate;
  std::function<void(std::string)> click;
  // The answer of acquireSingleInstance; false plays a process that finds another instance already
  // running.
  bool lockFree = true;
  bool quitAsked = false;
  std::string data;
  // Run inside run(), between the ready callbacks and the end of the loop.
  std::function<void()> whileRunning;
  Bridge b;

  void note(std::string s) {
    std::lock_guard g(mu);
    log.push_back(std::move(s));
  }

  // A window reduced to one flag: close() sets it, and both destroyed() and visible() are read
  // from it. An open window therefore always counts as visible, and a closed one stays in `win`
  // until createWindow replaces it.
  struct Win : Window {
    ScriptedShell* s;
    bool gone = false;
    explicit Win(ScriptedShell* sh) : s(sh) {}
    void show() override { s->note("window show"); }
    void focus() override { s->note("window focus"); }
    void close() override { gone = true; }
    bool destroyed() const override { return gone; }
    bool visible() const override { return !gone; }
    std::string id() const override { return "main"; }
  };
  std::shared_ptr<Win> win;

  std::string appName() const override { return "Tarnwick"; }
  std::string appVersion() const override { return "0.1.0"; }
  Bridge& bridge() override { return b; }
  void serveAssets(std::function<const Asset*(std::string_view)>) override { note("assets"); }
  bool acquireSingleInstance(const std::vector<std::string>&, const std::string&) override {
    note("lock");
    return lockFree;
  }
  void onReady(std::function<void()> fn) override { ready.push_back(std::move(fn)); }
  void onAllWindowsClosed(std::function<void()> fn) override { allClosed = std::move(fn); }
  void onActivate(std::function<void(bool)> fn) override { activate = std::move(fn); }
  void onSecondInstance(std::function<void(std::vector<std::string>, std::string)> fn) override {
    secondHook = std::move(fn);
  }
  void onOpenURL(std::function<void(std::string)> fn) override { openURLHook = std::move(fn); }
  void onOpenFile(std::function<void(std::string)> fn) override { openFileHook = std::move(fn); }
  void onNotificationClick(std::function<void(std::string)> fn) override {
    note("notification hook");
    click = std::move(fn);
  }
  // Ready callbacks run in the order they were registered, so whileRunning sees the application
  // fully set up. The loop then drains `posted` from the front and returns once it is empty
  // instead of waiting for more, which is what lets runApp come back to the test without a quit.
  Status run() override {
    for (auto& r : ready) r();
    if (whileRunning) whileRunning();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard g(mu);
        if (posted.empty()) break;
        fn = std::move(posted.front());
        posted.pop_front();
      }
      // The task has been moved out and the lock released by now, so a task may itself call post()
      // or note() without deadlocking; whatever it posts is picked up by the next round.
      fn();
    }
    return Ok();
  }
  // Only records the request. The loop ends by running out of tasks, so a test can tell an asked
  // quit from an ordinary end.
  void quit() override { quitAsked = true; }
  void post(std::function<void()> fn) override {
    std::lock_guard g(mu);
    posted.push_back(std::move(fn));
  }
  // Puts all the options that matter into one log line, for example "window create Tarnwick
  // 1360x860 min 900x560 main", so that a single string comparison checks title, size, minimum
  // size and state key.
  std::shared_ptr<Window> createWindow(const WindowOptions& o) override {
    note("window create " + o.title + " " + std::to_string(o.width) + "x" +
         std::to_string(o.height) + " min " + std::to_string(o.minWidth) + "x" +
         std::to_string(o.minHeight) + " " + o.stateKey);
    win = std::make_shared<Win>(this);
    return win;
  }
  std::vector<MenuItem> menu;
  void setApplicationMenu(std::vector<MenuItem> m) override {
    note("set menu");
    menu = std::move(m);
  }
  Status registerUpdater() override { return Ok(); }
  bool canUpdate() const override { return false; }
  void checkForUpdates() override {}
  // With no item offered here the application menu is expected to hold four entries, which the
  // menu test counts.
  std::optional<MenuItem> updateMenuItem() override { return std::nullopt; }
  Result<std::vector<std::string>> openDialog(const CallContext&, const OpenDialogOptions&) override {
    return std::vector<std::string>{};
  }
  Result<std::string> saveDialog(const CallContext&, const SaveDialogOptions&) override {
    return std::string();
  }
  Result<std::string> folderDialog(const CallContext&, const OpenDialogOptions&) override {
    return std::string();
  }
  Result<int> messageDialog(const CallContext&, const MessageDialogOptions&) override { return 0; }
  Status openURL(std::string_view) override { return Ok(); }
  Status revealFile(const std::string&) override { return Ok(); }
  void setThemeSource(std::string_view t) override { note("theme " + std::string(t)); }
  std::string themeSource() const override { return "system"; }
  bool darkMode() const override { return false; }
  std::string dataDir() const override { return data; }
  bool traySupported() const override { return false; }
  Status setTray(const TrayState&) override { return Err(std::string(kNotSupported)); }
  bool notificationsSupported() const override { return false; }
  Status notify(const Notification&) override { return Err(std::string(kNotSupported)); }
  Result<std::optional<std::string>> secretGet(std::string_view) override {
    return Err(std::string(kNotSupported));
  }
  Status secretSet(std::string_view, std::string_view) override {
    return Err(std::string(kNotSupported));
  }
  Status secretDelete(std::string_view) override { return Err(std::string(kNotSupported)); }
};

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters with the name it chose, so the template has to be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/tw-main-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Runs every spawned task at once, in order, on the calling thread.
StartupOptions inlineOptions(std::vector<std::string>& steps, std::mutex& mu) {
  StartupOptions o;
  // The trace keeps references to the caller's `steps` and `mu`, so both must outlive every use of
  // the returned options.
  o.trace = [&](std::string_view s) {
    std::lock_guard g(mu);
    steps.emplace_back(s);
  };
  // Running the hook tasks inline makes their steps land in a fixed order, which the exact
  // comparison of `steps` depends on; with a thread for each task the order could change from run
  // to run.
  o.spawn = [](std::function<void()> fn) { fn(); };
  return o;
}

// Compares the whole traced sequence and the whole list of bound services, so a step or service
// that is added, dropped or moved fails the test and must be entered here too.
TEST(Startup, OrderOfCreationBindingAndReady) {
  TempDir d;
  ScriptedShell shell;
  shell.data = (d.path / "Tarnwick").string();
  std::vector<std::string> steps;
  std::mutex mu;
  auto opts = inlineOptions(steps, mu);
  // Items handed over before ready, as the shell delivers the first command line.
  shell.whileRunning = nullptr;
  std::vector<std::string> readySteps;
  int code = runApp(shell, {}, "/", opts);
  EXPECT_EQ(code, 0);
  // The resource service slots in after the alert monitor once it is wired.
  auto services = shell.b.services();
  // When present, the service takes a different place in each list: its creation step follows
  // "create Alerts", while in the binding order it stands directly after "Clusters".
  bool kube = std::find(services.begin(), services.end(), "Kube") != services.end();
  std::vector<std::string> want = {"lock", "create Clusters", "create Timeline", "create Alerts"};
  if (kube) want.push_back("create Kube");
  for (auto s : {"create Agents", "bind", "setupUpdates", "hooks", "run", "menu", "clusters init",
                 "timeline init", "plugins init", "show main window: create", "alerts start",
                 "agents start"})
    want.push_back(s);
  EXPECT_EQ(steps, want);
  std::vector<std::string> order = {"Clusters"};
  if (kube) order.push_back("Kube");
  for (auto s : {"Helm", "Runbooks", "Alerts", "Agents", "Assistant", "Stacks", "Plugins", "AppInfo"})
    order.push_back(s);
  EXPECT_EQ(services, order);
  EXPECT_TRUE(shell.b.has("AppInfo.About"));
  EXPECT_TRUE(shell.b.has("Plugins.TakePendingOpen"));
  EXPECT_TRUE(shell.b.has("Clusters.List"));
  // The window as made, the menu first among the ready callbacks, the click hook
  // registered by the alert monitor after the window.
  std::vector<std::string> log = shell.log;
  // Gives the position of the first matching log line. A missing line gives log.size(), beyond
  // every real index, so a missing left-hand side cannot pass EXPECT_LT.
  auto at = [&](const std::string& s) {
    return std::find(log.begin(), log.end(), s) - log.begin();
  };
  EXPECT_LT(at("set menu"), at("window create Tarnwick 1360x860 min 900x560 main"));
  EXPECT_LT(at("window create Tarnwick 1360x860 min 900x560 main"), at("notification hook"));
  // Index 0 means that the assets are handed to the shell before any other logged request, the
  // instance lock included.
  EXPECT_EQ(at("assets"), 0);
}

// Checks the menu's shape, then uses its "Plugins…" entry with the window closed and fetches the
// waiting request as the page would, through a bridge connection.
TEST(Startup, MenuHasNoMacOnlyRolesAndNoUpdateItem) {
  ScriptedShell shell;
  std::vector<std::string> steps;
  std::mutex mu;
  auto opts = inlineOptions(steps, mu);
  std::vector<std::string> afterPlugins;
  std::string pending;
  shell.whileRunning = [&] {
    // A failed ASSERT leaves only this lambda, not the test, so the sizes are asserted again after
    // runApp before the menu is indexed there.
    ASSERT_EQ(shell.menu.size(), 4u);
    auto& items = shell.menu[0].submenu;
    ASSERT_EQ(items.size(), 4u);
    // "Plugins…" with the window gone: the window is made again and the request waits
    // for the page.
    shell.win->close();
    // Emptied so that the first entry copied below is the first thing the menu action asked of the
    // shell.
    shell.log.clear();
    items[1].action();
    afterPlugins = shell.log;
    // The callback gathers the replies under `mu` because they may arrive on another thread; the
    // loop below reads them under the same lock.
    auto peer = shell.b.connect("main", [&](std::string batch) {
      std::lock_guard g(mu);
      pending += batch;
      return true;
    });
    peer->receive(R"({"t":"call","id":1,"method":"Plugins.TakePendingOpen","args":[]})");
    // Polls for the reply for about one second at most (500 rounds of 2 ms). The inner scope drops
    // the lock before each sleep, since the callback needs it to append.
    for (int i = 0; i < 500; i++) {
      {
        std::lock_guard g(mu);
        if (pending.find("\"id\":1") != std::string::npos) break;
      }
      std::this_thread::sleep_for(2ms);
    }
  };
  ASSERT_EQ(runApp(shell, {}, "/", opts), 0);
  ASSERT_EQ(shell.menu.size(), 4u);
  EXPECT_EQ(shell.menu[0].label, "Tarnwick");
  EXPECT_EQ(shell.menu[1].role, "editMenu");
  EXPECT_EQ(shell.menu[2].role, "viewMenu");
  EXPECT_EQ(shell.menu[3].role, "windowMenu");
  auto& items = shell.menu[0].submenu;
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].role, "about");
  EXPECT_EQ(items[1].label, "Plugins…");
  EXPECT_TRUE(items[2].separator);
  EXPECT_EQ(items[3].role, "quit");
  ASSERT_FALSE(afterPlugins.empty());
  // rfind with position 0 can match only at the very start, so this tests for a prefix and leaves
  // the title and sizes open.
  EXPECT_EQ(afterPlugins[0].rfind("window create", 0), 0u);
  std::lock_guard g(mu);
  EXPECT_NE(pending.find(R"({"t":"result","id":1,"result":{}})"), std::string::npos) << pending;
}

// Three requests are made, but two show-and-focus pairs are expected: one from the second instance
// and one from activate(false).
TEST(Startup, LaterWindowRequestsShowTheExistingWindow) {
  ScriptedShell shell;
  std::vector<std::string> steps;
  std::mutex mu;
  auto opts = inlineOptions(steps, mu);
  std::vector<std::string> log;
  shell.whileRunning = [&] {
    shell.log.clear();
    shell.secondHook({"x"}, "/");
    shell.activate(true);   // a visible window: nothing
    shell.activate(false);  // none visible: shown
    // Copied before allClosed() so that nothing logged from there on enters the comparison.
    log = shell.log;
    // With nothing watched, closing every window quits (posted to the loop).
    shell.allClosed();
  };
  ASSERT_EQ(runApp(shell, {}, "/", opts), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"window show", "window focus", "window show",
                                           "window focus"}));
  // Checked after runApp has returned, because the quit is posted and takes effect only when run()
  // drains its queue.
  EXPECT_TRUE(shell.quitAsked);
}

// Without the lock runApp still returns 0, but it stops after two steps: no service is bound and
// the ready sequence does not start.
TEST(Startup, ASecondInstanceEndsAtOnce) {
  ScriptedShell shell;
  shell.lockFree = false;
  std::vector<std::string> steps;
  std::mutex mu;
  auto opts = inlineOptions(steps, mu);
  EXPECT_EQ(runApp(shell, {"a.tarnwick"}, "/", opts), 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"lock", "handed over"}));
  EXPECT_TRUE(shell.b.services().empty());
}

TEST(Startup, McpRunsTheBridgeBeforeAnything) {
  bool made = false;
  // main's argv points to writable strings and ends with a null pointer that argc does not count,
  // hence the arrays and the extra entry.
  char prog[] = "tarnwick", mcp[] = "mcp";
  char* argv[] = {prog, mcp, nullptr};
  testing::internal::CaptureStderr();
  int code = tarnwickMain(2, argv, [&]() -> std::unique_ptr<Shell> {
    made = true;
    return nullptr;
  });
  std::string err = testing::internal::GetCapturedStderr();
  // "mcp" with nothing after it is a usage error: exit code 2 and the usage text on stderr, with
  // the shell factory not called.
  EXPECT_EQ(code, 2);
  EXPECT_FALSE(made);
  EXPECT_EQ(err, std::string(kBridgeUsage) + "\n");

  // "mcp" as the second argument is the application.
  char x[] = "x";
  char* argv2[] = {prog, x, mcp, nullptr};
  code = tarnwickMain(3, argv2, [&]() -> std::unique_ptr<Shell> {
    made = true;
    return nullptr;
  });
  EXPECT_TRUE(made);
}

// --- the launch queue ----------------------------------------------------------------

struct QueueRig {
  // Guards `done` alone, which tasks on several threads append to. `threads` has no lock: it is
  // changed by whichever thread calls link() or file() once the queue is ready.
  std::mutex mu;
  std::vector<std::string> done;
  std::vector<std::thread> threads;
  // Declared last on purpose: the members its callbacks use are built before it and destroyed
  // after it.
  LaunchQueue q{[this](std::function<void()> fn) { threads.emplace_back(std::move(fn)); },
                [this](const std::string& l) { add("link " + l); },
                [this](const std::string& f) { add("file " + f); },
                [this] { add("show"); }};
  void add(std::string s) {
    std::lock_guard g(mu);
    done.push_back(std::move(s));
  }
  // Must run before the rig goes away if anything was spawned, since destroying a std::thread that
  // is still joinable ends the process. It also makes reading `done` without the lock correct.
  void join() {
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

// Links and files are handed over alternately, yet all files come out first, then "between", then
// the links, each kind in its own order. No "show" appears.
TEST(LaunchQueue, BeforeReadyItemsWaitAndRunOnceInOrder) {
  QueueRig r;
  r.q.link("tarnwick://plugins/a");
  r.q.file("/a.tarnwick");
  r.q.link("tarnwick://plugins/b");
  r.q.file("/b.tarnwick");
  EXPECT_TRUE(r.done.empty());
  r.q.becomeReady([&] { r.add("between"); });
  EXPECT_EQ(r.done, (std::vector<std::string>{"file /a.tarnwick", "file /b.tarnwick", "between",
                                              "link tarnwick://plugins/a",
                                              "link tarnwick://plugins/b"}));
  // Queued items are handled on the thread that calls becomeReady, not through spawn.
  EXPECT_TRUE(r.threads.empty());
}

TEST(LaunchQueue, AfterReadyEachRunsOnATaskOfItsOwn) {
  QueueRig r;
  // An empty `between` is allowed and simply skipped.
  r.q.becomeReady(nullptr);
  r.q.link("tarnwick://plugins/x");
  r.q.file("/x.tarnwick");
  EXPECT_EQ(r.threads.size(), 2u);
  r.join();
  // The two tasks may finish in either order, so the entries are sorted before comparing. Two
  // items give three entries because one "show" comes with them.
  std::sort(r.done.begin(), r.done.end());
  EXPECT_EQ(r.done, (std::vector<std::string>{"file /x.tarnwick", "link tarnwick://plugins/x",
                                              "show"}));
}

TEST(LaunchQueue, ItemsDuringTheReadySequenceWaitForIt) {
  QueueRig r;
  r.q.link("tarnwick://plugins/first");
  std::atomic<bool> inside{false};
  std::thread late;
  r.q.becomeReady([&] {
    inside = true;
    // A link handed over while the queued ones are handled waits for the lock.
    late = std::thread([&] { r.q.link("tarnwick://plugins/late"); });
    // Gives the late thread time to reach the queue while becomeReady still holds the lock. Should
    // it start later than that, its link still comes last, so the expected order does not depend
    // on the timing.
    std::this_thread::sleep_for(50ms);
    r.add("between");
  });
  // This join comes first: link() adds to `threads` on the late thread, so only after it has ended
  // may r.join() walk that list.
  late.join();
  r.join();
  EXPECT_EQ(r.done, (std::vector<std::string>{"between", "link tarnwick://plugins/first",
                                              "link tarnwick://plugins/late"}));
}

}  // namespace
}  // namespace tw
