/*
 * Starts the desktop app: it builds the services one after another, connects them to the shell
 * through callbacks, binds their methods to the bridge for the page, and then runs the shell until
 * it quits. Building and binding happen before the shell runs; reading stored state and starting
 * background work wait for its ready event. Links and files that arrive earlier are held in a
 * queue and opened during that event, in between the initialisation steps they depend on. Hook
 * work that runs on other threads is counted, so that shutdown can wait for it before the services
 * go away.
 */
#include "core/main.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "agents/agents.h"
#include "agents/assistant.h"
#include "agents/stdio_bridge.h"
#include "alerts/alerts.h"
#include "alerts/runbooks.h"
#include "alerts/tray_icon.h"
#include "core/appinfo.h"
#include "core/clusters.h"
#include "core/connections.h"
#include "core/health.h"
#include "core/kube.h"
#include "core/updates.h"
#include "frontend/assets.h"
#include "history/compare.h"
#include "history/report.h"
#include "history/snapshots.h"
#include "history/timeline.h"
#include "platform/base/log.h"
#include "platform/shell/bridge.h"
#include "plugins/plugins.h"
#include "safety/helm.h"
#include "safety/impact.h"
#include "safety/promote.h"
#include "stacks/stacks.h"

namespace tw {

// --- launch queue --------------------------------------------------------------------

LaunchQueue::LaunchQueue(Spawn spawn, std::function<void(const std::string&)> openLink,
                         std::function<void(const std::string&)> openFile,
                         std::function<void()> show)
    : spawn_(std::move(spawn)), openLink_(std::move(openLink)), openFile_(std::move(openFile)),
      show_(std::move(show)) {}

// Before the queue is ready the address is stored; afterwards it is opened in a task of its own,
// so the caller does not wait. spawn_ is called with mu_ held, so a spawn that runs its task at
// once must not lead back into this queue.
void LaunchQueue::link(const std::string& address) {
  std::lock_guard g(mu_);
  if (!isReady_) {
    pendingLinks_.push_back(address);
    return;
  }
  spawn_([this, address] { openLink_(address); });
}

void LaunchQueue::file(const std::string& path) {
  std::lock_guard g(mu_);
  if (!isReady_) {
    pendingFiles_.push_back(path);
    return;
  }
  // The window is brought up after the file has been opened. Files opened from the pending list
  // skip this step, because the start-up sequence shows the window itself.
  spawn_([this, path] {
    openFile_(path);
    show_();
  });
}

// Opens what has piled up, on the calling thread: files first, then the between step, then links.
// With one link and one file waiting, the file opens first even if the link came earlier. The lock
// is held throughout, so a new arrival waits and cannot overtake the pending ones, and a callback
// that calls link, file or ready here would deadlock. between may be empty. Clearing the lists
// keeps a second call from opening anything twice.
void LaunchQueue::becomeReady(const std::function<void()>& between) {
  std::lock_guard g(mu_);
  isReady_ = true;
  for (const auto& f : pendingFiles_) openFile_(f);
  if (between) between();
  for (const auto& l : pendingLinks_) openLink_(l);
  pendingFiles_.clear();
  pendingLinks_.clear();
}

// Waits while becomeReady is working, so true means that the pending items have been dealt with.
bool LaunchQueue::ready() const {
  std::lock_guard g(mu_);
  return isReady_;
}

namespace {

// The names are what the page calls. Test and Reconnect appear under Clusters as well, although
// the connection cache carries them out.
void bindClusters(Bridge& b, Clusters& c) {
  b.declare("Clusters");
  b.bind("Clusters.List", &Clusters::List, &c);
  b.bind("Clusters.State", &Clusters::State, &c);
  b.bind("Clusters.SetTheme", &Clusters::SetTheme, &c);
  b.bind("Clusters.SetActive", &Clusters::SetActive, &c);
  b.bind("Clusters.SetNamespace", &Clusters::SetNamespace, &c);
  b.bind("Clusters.Update", &Clusters::Update, &c);
  b.bind("Clusters.SetHidden", &Clusters::SetHidden, &c);
  b.bind("Clusters.Reorder", &Clusters::Reorder, &c);
  b.bind("Clusters.Remove", &Clusters::Remove, &c);
  b.bind("Clusters.PickFiles", &Clusters::PickFiles, &c);
  b.bind("Clusters.AddFile", &Clusters::AddFile, &c);
  b.bind("Clusters.AddKubeconfig", &Clusters::AddKubeconfig, &c);
  b.bind("Clusters.AddManual", &Clusters::AddManual, &c);
  b.bind("Clusters.Discover", &Clusters::Discover, &c);
  b.bind("Clusters.Health", &Clusters::Health, &c);
  // The connection cache of the registry (the resource service installs it first).
  Connections* conns = nullptr;
  {
    // The lookup needs the registry's lock. The inner block releases it again before install is
    // called.
    auto g = c.lock();
    conns = Connections::of(c, g);
  }
  if (!conns) conns = &Connections::install(c);
  b.bind("Clusters.Test", &Connections::Test, conns);
  b.bind("Clusters.Reconnect", &Connections::Reconnect, conns);
}

// Everything start-up makes, for the life of the process.
class App {
 public:
  // Both arguments are kept as references and must outlive the App.
  App(Shell& shell, const StartupOptions& opts) : shell_(shell), opts_(opts) {}

  ~App() {
    // Hook tasks still running reach into the services: let them end first.
    std::unique_lock lk(tasksMu_);
    // The wait is limited to five seconds, so a hanging task delays the exit but cannot block it.
    // While waiting, the mutex is released, which lets tasks lower the count.
    tasksCv_.wait_for(lk, std::chrono::seconds(5), [&] { return tasks_ == 0; });
  }

  int run(const std::vector<std::string>& args, const std::string& cwd);

 private:
  // Tracing is optional; without a trace function the steps pass silently.
  void trace(std::string_view step) {
    if (opts_.trace) opts_.trace(step);
  }
  // Runs fn on a detached thread, or through opts_.spawn when that is set.
  void spawnTask(std::function<void()> fn) {
    {
      // Counted before the thread starts. If the task counted itself, the destructor could see
      // zero and finish before the task had begun.
      std::lock_guard g(tasksMu_);
      tasks_++;
    }
    auto body = [this, fn = std::move(fn)] {
      // An exception that leaves a thread's function ends the process. Here it is logged, and the
      // count still goes down afterwards.
      try {
        fn();
      } catch (const std::exception& e) {
        logLine("startup", std::string("task: ") + e.what());
      }
      // The notification is sent with the lock held, so the destructor cannot wake and destroy the
      // condition variable while it is still in use here.
      std::lock_guard g(tasksMu_);
      tasks_--;
      tasksCv_.notify_all();
    };
    if (opts_.spawn) opts_.spawn(std::move(body));
    else std::thread(std::move(body)).detach();
  }

  void showMainWindow();
  // Used for two separate Runbooks objects, the one inside Agents and the one bound to the page,
  // so both open folders the same way.
  void wireRunbooks(Runbooks& rb) {
    rb.pickFolder = [this](const CallContext& ctx, const OpenDialogOptions& o) {
      return shell_.folderDialog(ctx, o);
    };
    rb.openFolder = [this](const std::string& path) { return shell_.openFolder(path); };
  }
  void openSnapshotFile(const std::string& path);
  void buildMenu();
  void readySequence();

  Shell& shell_;
  const StartupOptions& opts_;

  // Members are destroyed in reverse order of declaration. clusters_ comes first because Alerts,
  // Kube, Snapshots and others receive it by reference, so it is still there while they are
  // destroyed.
  std::unique_ptr<Clusters> clusters_;
  std::unique_ptr<Timeline> timeline_;
  std::unique_ptr<Alerts> alerts_;
  std::unique_ptr<Kube> kube_;
  std::unique_ptr<Agents> agents_;
  std::unique_ptr<Helm> helm_;
  std::unique_ptr<Runbooks> runbooks_;
  std::unique_ptr<Assistant> assistant_;
  std::unique_ptr<Stacks> stacks_;
  std::unique_ptr<Plugins> plugins_;
  // The page as served, with the registry's origin among its image sources.
  std::string page_;
  // The asset callback hands out a pointer to this object, so it has to live as long as the shell
  // serves pages.
  Asset pageAsset_{};
  std::unique_ptr<AppInfo> appInfo_;
  std::unique_ptr<LaunchQueue> launch_;
  std::unique_ptr<Snapshots> snapshots_;
  std::unique_ptr<Comparer> comparer_;

  // Guards window_, since showMainWindow is called from shell callbacks as well as from tasks on
  // other threads.
  std::mutex windowMu_;
  std::shared_ptr<Window> window_;

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;
};

// Reuses the window while it exists and makes a new one once it has been destroyed. The lock
// covers both the check and the creation, so two calls at the same time cannot open two windows.
void App::showMainWindow() {
  std::lock_guard g(windowMu_);
  if (window_ && !window_->destroyed()) {
    trace("show main window: existing");
    window_->show();
    window_->focus();
    return;
  }
  trace("show main window: create");
  WindowOptions o;
  o.title = "Tarnwick";
  o.url = "/";
  o.width = 1360;
  o.height = 860;
  o.minWidth = 900;
  o.minHeight = 560;
  o.titleBar = "hidden";
  o.titleBarHeight = 44;
  o.backgroundLight = "#f7f8fa";
  o.backgroundDark = "#0d0f13";
  o.stateKey = "main";
  window_ = shell_.createWindow(o);
}

void App::openSnapshotFile(const std::string& path) {
  trace("open file " + path);
  logLine("startup", "snapshot file " + path);
  snapshots_->openSnapshotFile(path);
}

// Passed to setupUpdates as a callback, which decides when the menu is built. The plugins entry
// uses plugins_, so that service has to exist before then.
void App::buildMenu() {
  trace("menu");
  shell_.setApplicationMenu(applicationMenu(shell_, [this] {
    // The page takes the request at load when no window was there to hear the event.
    plugins_->openPage(PluginsRequest{});
  }));
}

// Runs on the shell's ready event. The clusters come first because the timeline is given their
// directory. Failures of the clusters or the timeline are logged and start-up goes on.
void App::readySequence() {
  trace("clusters init");
  if (auto st = clusters_->init(); !st) logLine("clusters", st.error().text());
  // Pending links end in plugins_->openPluginsURL, so the plugins are initialised in the step
  // between files and links.
  launch_->becomeReady([this] {
    trace("timeline init");
    if (auto st = timeline_->init(clusters_->dir()); !st)
      logLine("timeline", st.error().text());
    trace("plugins init");
    plugins_->init();
  });
  showMainWindow();
  trace("alerts start");
  alerts_->start();
  trace("agents start");
  agents_->start();
}

// Returns 0 after an orderly end or when another instance takes over, and 1 when the update setup
// or the shell fails.
int App::run(const std::vector<std::string>& args, const std::string& cwd) {
  if (const Asset* page = findAsset("/index.html")) {
    page_ = withImageOrigin(page->bytes, defaultRegistry().url);
    pageAsset_ = {page->path, page->mime, page_};
  }
  // The test is on the path of the asset found, not on the one requested, so any address that
  // resolves to the index page gets the changed copy.
  shell_.serveAssets([this](std::string_view path) {
    const Asset* a = findAsset(path);
    return a && a->path == "/index.html" ? &pageAsset_ : a;
  });
  trace("lock");
  // Comes before any service is built. A second launch passes its arguments and directory to the
  // running instance and leaves with 0.
  if (!shell_.acquireSingleInstance(args, cwd)) {
    trace("handed over");
    return 0;
  }
  Bridge& bridge = shell_.bridge();

  // Creation, in order.
  trace("create Clusters");
  clusters_ = std::make_unique<Clusters>(shell_.dataDir());
  clusters_->pickFiles = [this](const CallContext& ctx, const OpenDialog& d) {
    OpenDialogOptions o;
    o.title = d.title;
    o.buttonLabel = d.buttonLabel;
    o.defaultPath = d.directory;
    o.multiple = d.multiple;
    o.showHidden = d.showHidden;
    return shell_.openDialog(ctx, o);
  };
  clusters_->applyTheme = [this](const std::string& theme) { shell_.setThemeSource(theme); };

  trace("create Timeline");
  timeline_ = std::make_unique<Timeline>();
  // The callbacks capture the bridge by reference. It belongs to the shell, which outlives the
  // App.
  timeline_->tell = [&bridge](const std::string& id) {
    bridge.broadcast("timeline:changed", OrderedJson(id));
  };

  trace("create Alerts");
  alerts_ = std::make_unique<Alerts>(*clusters_, *timeline_, [this] { showMainWindow(); });
  alerts_->publish = [&bridge](const OrderedJson& state) {
    bridge.broadcast("alerts:changed", state);
  };
  alerts_->broadcastOpen = [&bridge](const OrderedJson& req) { bridge.broadcast("open-object", req); };
  alerts_->notificationsSupported = [this] { return shell_.notificationsSupported(); };
  alerts_->notify = [this](const Notification& n) { return shell_.notify(n); };
  // An unsupported tray comes back as an error, so Alerts can tell it from a tray that was set.
  alerts_->setTray = [this](const TrayState& t) -> Status {
    if (!shell_.traySupported()) return Err(std::string(kNotSupported));
    return shell_.setTray(t);
  };
  alerts_->removeTray = [this] { shell_.removeTray(); };
  alerts_->trayIcon = writeTrayIcon(shell_.dataDir());
  alerts_->quit = [this] { shell_.quit(); };
  alerts_->onNotificationClick = [this](std::function<void(std::string)> fn) {
    shell_.onNotificationClick(std::move(fn));
  };
  // The registry lock is held from the lookup of the cache to the end of the connection request,
  // and is passed along to both. TW_ASSIGN returns early with the error if no connection can be
  // had.
  alerts_->client = [this](const std::string& id) -> Result<kube::ClientPtr> {
    auto g = clusters_->lock();
    Connections* conns = Connections::of(*clusters_, g);
    if (!conns) return Err("no connections");
    TW_ASSIGN(ConnPtr c, conns->conn(g, id));
    return c->cs;
  };

  trace("create Kube");
  {
    // Kube, Snapshots and Comparer must share one connection cache. It is looked up first and
    // installed if absent, and bindClusters later finds this same one.
    Connections* conns = nullptr;
    {
      auto g = clusters_->lock();
      conns = Connections::of(*clusters_, g);
    }
    if (!conns) conns = &Connections::install(*clusters_);
    kube_ = std::make_unique<Kube>(*clusters_, *conns);
    snapshots_ = std::make_unique<Snapshots>(*clusters_, *conns, timeline_.get());
    comparer_ = std::make_unique<Comparer>(*clusters_, *conns);
  }
  snapshots_->saveDialog = [this](const CallContext& ctx, const SaveDialogOptions& o) {
    return shell_.saveDialog(ctx, o);
  };
  snapshots_->openDialog = [this](const CallContext& ctx, const OpenDialogOptions& o) {
    return shell_.openDialog(ctx, o);
  };
  snapshots_->message = [this](const MessageDialogOptions& o) {
    (void)shell_.messageDialog(CallContext::background(), o);
  };
  snapshots_->reveal = [this](const std::string& path) { return shell_.revealFile(path); };
  snapshots_->opened = [&bridge](const Cluster& c) { bridge.broadcast("snapshot:opened", OrderedJson(c)); };
  snapshots_->install();

  trace("create Agents");
  agents_ = std::make_unique<Agents>(*kube_, *clusters_, *comparer_, *timeline_, [this] { showMainWindow(); });
  // Each publish sends both the pending approvals and the activity, so the page gets the two lists
  // together.
  agents_->publish = [&bridge, agents = agents_.get()] {
    bridge.broadcast("agents:approvals", agents->pendingJson());
    bridge.broadcast("agents:activity", OrderedJson(agents->activity()));
  };
  wireRunbooks(agents_->runbooks());
  agents_->showNotification = [this](const Notification& n) { alerts_->showNotification(n); };
  agents_->version = shell_.appVersion();

  // Binding, in order.
  trace("bind");
  bindClusters(bridge, *clusters_);
  // Promotion, impact, reports and the shell are put into kube_ before bindKube opens it to the
  // page.
  installPromotion(*kube_);
  safety::installImpact(*kube_);
  installReports(*kube_, timeline_.get(), safety::reportAnalyses());
  kube_->setShell(&shell_);
  bindKube(bridge, *kube_);
  snapshots_->bindTo(bridge);
  comparer_->bindTo(bridge);
  helm_ = std::make_unique<Helm>(*kube_);
  helm_->bindTo(bridge);
  // Separate from the runbooks inside Agents, which were connected above.
  runbooks_ = std::make_unique<Runbooks>(*clusters_);
  wireRunbooks(*runbooks_);
  runbooks_->bindTo(bridge);
  alerts_->bindTo(bridge);
  agents_->bindTo(bridge);
  assistant_ = std::make_unique<Assistant>(*agents_, *clusters_);
  // The key is fetched from the shell's secret store when it is asked for and is not kept in this
  // class. Reading, storing and deleting use the same entry name.
  assistant_->key = [this]() { return shell_.secretGet(Assistant::kKeyEntry); };
  assistant_->storeKey = [this](std::string_view v) { return shell_.secretSet(Assistant::kKeyEntry, v); };
  assistant_->deleteKey = [this]() { return shell_.secretDelete(Assistant::kKeyEntry); };
  assistant_->bindTo(bridge);
  stacks_ = std::make_unique<Stacks>(*kube_);
  stacks_->openFolder = [this](const std::string& path) { return shell_.openFolder(path); };
  stacks_->publish = [&bridge](const OrderedJson& jobs) { bridge.broadcast("stacks:changed", jobs); };
  stacks_->bindTo(bridge);
  plugins_ = std::make_unique<Plugins>(*clusters_, defaultRegistry(), [this] { showMainWindow(); });
  plugins_->publishOpen = [&bridge](const PluginsRequest& r) { bridge.broadcast("plugins:open", r); };
  plugins_->publishChanged = [&bridge](const std::string& id) {
    bridge.broadcast("plugins:changed", OrderedJson(id));
  };
  plugins_->setShell(&shell_);
  plugins_->bindTo(bridge);

  trace("setupUpdates");
  appInfo_ = std::make_unique<AppInfo>(shell_);
  // Unlike a failed cluster or timeline initialisation, a failure here ends the start, before any
  // hook is registered.
  if (auto st = setupUpdates(shell_, bridge, *appInfo_, [this] { buildMenu(); }); !st) {
    logLine("tarnwick", st.error().text());
    return 1;
  }
  if (opts_.bindExtra) opts_.bindExtra(bridge);

  trace("hooks");
  // Created before the hooks below, because the handlers for links and files use launch_ without
  // checking it.
  launch_ = std::make_unique<LaunchQueue>(
      [this](std::function<void()> fn) { spawnTask(std::move(fn)); },
      [this](const std::string& link) {
        trace("open link " + link);
        plugins_->openPluginsURL(link);
      },
      [this](const std::string& path) { openSnapshotFile(path); }, [this] { showMainWindow(); });
  // With clusters still being watched, the app keeps running without a window. Otherwise it quits,
  // and the quit is posted so that it happens after this handler rather than inside it.
  shell_.onAllWindowsClosed([this] {
    if (clusters_->watchTargets().empty()) shell_.post([this] { shell_.quit(); });
  });
  shell_.onActivate([this](bool anyVisible) {
    if (!anyVisible) showMainWindow();
  });
  // The second launch's arguments are ignored here; it just brings the window forward.
  shell_.onSecondInstance([this](std::vector<std::string>, std::string) {
    spawnTask([this] { showMainWindow(); });
  });
  shell_.onOpenURL([this](std::string address) { launch_->link(address); });
  shell_.onOpenFile([this](std::string path) { launch_->file(path); });
  shell_.onReady([this] { readySequence(); });

  trace("run");
  // Blocks until the shell ends. The timeline is saved before the result is looked at, so that
  // happens after a failure too.
  Status st = shell_.run();
  // An orderly quit keeps the last known states of the last seconds, so they are not
  // reported again as changed while closed.
  timeline_->saveSnapshots();
  if (!st) {
    logLine("tarnwick", st.error().text());
    return 1;
  }
  return 0;
}

}  // namespace

int runApp(Shell& shell, const std::vector<std::string>& args, const std::string& cwd,
           const StartupOptions& options) {
  // The App is a local object, so its destructor has waited for tasks and released the services
  // before control returns to the owner of the shell.
  App app(shell, options);
  return app.run(args, cwd);
}

// With "mcp" as first argument the process acts as a bridge, gets the arguments after that word
// and returns before a shell is made. Otherwise it collects the arguments and the working
// directory, makes the shell and runs the app.
int tarnwickMain(int argc, char** argv,
                 const std::function<std::unique_ptr<Shell>()>& makeShell) {
  // Before anything else: no shell, no lock, no data folder, no settings.
  if (argc >= 2 && std::string_view(argv[1]) == "mcp")
    return runBridge(std::vector<std::string>(argv + 2, argv + argc));
  // Leaves out the program name. The check on argc keeps the start from passing the end when the
  // argument list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string cwd;
  // Given a null buffer, getcwd allocates one itself, which has to be freed here. If it fails, cwd
  // stays empty and the start continues.
  if (char* d = ::getcwd(nullptr, 0)) {
    cwd = d;
    std::free(d);
  }
  auto shell = makeShell();
  if (!shell) return 1;
  return runApp(*shell, args, cwd);
}

}  // namespace tw
