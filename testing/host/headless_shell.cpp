#include "testing/host/headless_shell.h"

#include <openssl/crypto.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "frontend/assets.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "platform/base/log.h"
#include "platform/shell/bridge.h"
#include "platform/shell/folder_watch.h"
#include "platform/shell/single_instance.h"

namespace tw {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The first value of key, as it stands, without percent-decoding. For "/bridge?a=1&token=xy" and
// "token" the first part is passed over and "xy" returned. A key without "=" and an absent key
// both give an empty string.
std::string queryValue(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view qs = target.substr(q + 1);
  while (!qs.empty()) {
    auto amp = qs.find('&');
    auto part = qs.substr(0, amp);
    auto eq = part.find('=');
    if (part.substr(0, eq) == key) return std::string(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    qs = qs.substr(amp + 1);
  }
  return "";
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so the timing doesn't show how much
// of a guess matched. It needs equal lengths, hence the size check first.
bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A window that exists only as lines in the record. It counts as visible from creation until
// close(), whether or not show() was called. It points back to the Impl, which must outlive it.
class HeadlessWindow : public Window {
 public:
  HeadlessWindow(HeadlessShell::Impl* d, std::string id) : d_(d), id_(std::move(id)) {}
  void show() override;
  void focus() override;
  void close() override;
  bool destroyed() const override { return gone_; }
  bool visible() const override { return !gone_; }
  std::string id() const override { return id_; }
  HeadlessShell::Impl* d_;
  std::string id_;
  std::atomic<bool> gone_{false};
};

}  // namespace

// mu guards the task queue, the quit flag, the record, theme, secrets, windows and the click
// callback. The other callbacks are stored and read without it.
struct HeadlessShell::Impl {
  HeadlessOptions opts;
  Bridge bridge;
  std::function<const Asset*(std::string_view)> find;
  std::unique_ptr<SingleInstance> instance;
  std::vector<std::string> ownArgs;
  std::string ownCwd;
  std::vector<std::function<void()>> ready;
  std::function<void()> allClosed;
  std::function<void(bool)> activate;
  std::function<void(std::vector<std::string>, std::string)> second;
  std::function<void(std::string)> openURL, openFile, click;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> posted;
  bool quit = false;
  std::vector<std::string> record;
  std::string theme = "system";
  std::map<std::string, std::string> secrets;
  std::vector<std::shared_ptr<HeadlessWindow>> windows;

  // Made anew for each shell and given out in the address run() announces. The bridge accepts only
  // connections that bring it back.
  std::string token = randomHex(16);
  // Members are destroyed in reverse order: the acceptor goes before io, which it uses, and io
  // goes before bridge, whose peers may still be held by operations pending in io.
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  int port = 0;

  // Points at the shell's own member, so a function assigned after construction is used as well.
  std::function<void(const std::string&)>* onRecord = nullptr;
  void note(std::string s) {
    // Called before mu is taken, so the callback may call record() without a deadlock; the new
    // line is not in there yet.
    if (onRecord && *onRecord) (*onRecord)(s);
    std::lock_guard g(mu);
    record.push_back(std::move(s));
  }
  // Can be called from other threads; fn runs later on the thread inside run().
  void post(std::function<void()> fn) {
    std::lock_guard g(mu);
    posted.push_back(std::move(fn));
    cv.notify_all();
  }

  void accept();
  void serve(tcp::socket sock);
};

namespace {

void HeadlessWindow::show() { d_->note("window show " + id_); }
void HeadlessWindow::focus() { d_->note("window focus " + id_); }
void HeadlessWindow::close() {
  d_->note("window close " + id_);
  gone_ = true;
}

// One page connection over the WebSocket: reads on the io thread, writes posted there
// by the bridge's delivery thread, which waits for each write.
class Socket : public std::enable_shared_from_this<Socket> {
 public:
  explicit Socket(tcp::socket s) : ws_(std::move(s)) {}
  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  void start(Bridge& bridge, http::request<http::string_body> req) {
    auto self = shared_from_this();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // 16 << 20 is 16777216 bytes, 16 MiB. A longer message fails the read, which closes the
    // connection.
    ws_.read_message_max(16 << 20);
    ws_.async_accept(req, [self, &bridge](beast::error_code ec) {
      if (ec) return;
      // The socket owns its peer and gives it this function. A strong pointer in it could make a
      // circle that keeps both alive; with the weak one, writing after the socket has gone just
      // returns false.
      std::weak_ptr<Socket> weak = self;
      self->peer_ = bridge.connect("main", [weak](std::string batch) {
        auto s = weak.lock();
        return s && s->write(std::move(batch));
      });
      self->read();
    });
  }

 private:
  // Blocks until the io thread has done the write, so it must not be called on that thread, which
  // would wait for itself. Waiting also keeps a single caller to one write at a time, as the
  // WebSocket stream requires. The shared buffer and promise live in the handlers until the write
  // completes.
  bool write(std::string batch) {
    auto p = std::make_shared<std::promise<bool>>();
    auto f = p->get_future();
    auto self = shared_from_this();
    auto buf = std::make_shared<std::string>(std::move(batch));
    asio::post(ws_.get_executor(), [self, p, buf] {
      if (self->closed_) {
        p->set_value(false);
        return;
      }
      self->ws_.text(true);
      self->ws_.async_write(asio::buffer(*buf), [p, buf](beast::error_code ec, size_t) {
        p->set_value(!ec);
      });
    });
    return f.get();
  }

  void read() {
    auto self = shared_from_this();
    ws_.async_read(in_, [self](beast::error_code ec, size_t) {
      if (ec) {
        self->closed_ = true;
        // Closed and dropped on the io thread, after closed_ is set, so writes queued behind this
        // are answered with false instead of touching the broken stream.
        if (self->peer_) self->peer_->close();
        self->peer_.reset();
        return;
      }
      std::string text = beast::buffers_to_string(self->in_.data());
      // Emptied before the next read, which would otherwise append its message to this one.
      self->in_.consume(self->in_.size());
      // Handed over on the io thread before the next read starts, so messages arrive in order. A
      // slow receive() holds up the other connections too.
      if (self->peer_) self->peer_->receive(text);
      self->read();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer in_;
  std::shared_ptr<BridgePeer> peer_;
  // Used only on the io thread, so it needs no lock.
  bool closed_ = false;
};

// One HTTP connection: the page's files, or the upgrade to the bridge.
class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(HeadlessShell::Impl* d, tcp::socket s) : d_(d), stream_(std::move(s)) {}
  void start() { read(); }

 private:
  void read() {
    // Only the pending operation keeps the connection alive: when a handler returns without
    // starting another one, the object is destroyed and its socket closed.
    auto self = shared_from_this();
    // Cleared so nothing of the previous request remains, while buf_ is kept because it may
    // already hold the start of the next one. The 30 seconds begin anew with each request and also
    // limit how long a kept connection may idle.
    req_ = {};
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buf_, req_, [self](beast::error_code ec, size_t) {
      if (ec) return;
      self->handle();
    });
  }

  void handle() {
    std::string target(req_.target());
    std::string path = target.substr(0, target.find('?'));
    if (websocket::is_upgrade(req_)) {
      std::string origin(req_[http::field::origin]);
      std::string want = "http://127.0.0.1:" + std::to_string(d_->port);
      if (path != "/bridge" || !sameSecret(queryValue(target, "token"), d_->token) || origin != want) {
        logLine("testhost", "refused a bridge connection");
        return reply(http::status::forbidden, "text/plain", "forbidden");
      }
      // The TCP socket moves to the Socket. This object starts nothing further and goes away,
      // while the other lives on through its own handlers.
      auto sock = std::make_shared<Socket>(stream_.release_socket());
      sock->start(d_->bridge, std::move(req_));
      return;
    }
    if (req_.method() != http::verb::get && req_.method() != http::verb::head)
      return reply(http::status::method_not_allowed, "text/plain", "method not allowed");
    // Looked up without the query, so the announced "/?token=..." finds the asset for "/". Before
    // serveAssets() was called, everything is "not found".
    const Asset* a = d_->find ? d_->find(path) : nullptr;
    if (!a) return reply(http::status::not_found, "text/plain", "not found");
    reply(http::status::ok, std::string(a->mime), std::string(a->bytes));
  }

  void reply(http::status st, std::string type, std::string body) {
    auto self = shared_from_this();
    // Shared because async_write only refers to the response, which must last until the handler
    // has run.
    auto res = std::make_shared<http::response<http::string_body>>(st, req_.version());
    res->set(http::field::content_type, type);
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    res->keep_alive(req_.keep_alive());
    res->body() = std::move(body);
    // Must follow the body, from whose size it sets Content-Length.
    res->prepare_payload();
    http::async_write(stream_, *res, [self, res](beast::error_code ec, size_t) {
      // A client that doesn't keep the connection sees its end after the answer; otherwise the
      // next request is read on it.
      if (ec || !res->keep_alive()) {
        beast::error_code ignore;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignore);
        return;
      }
      self->read();
    });
  }

  HeadlessShell::Impl* d_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
};

}  // namespace

// Each finished accept starts the next, so there is one pending at a time. A failed one ends the
// chain.
void HeadlessShell::Impl::accept() {
  acceptor->async_accept([this](beast::error_code ec, tcp::socket s) {
    if (ec) return;
    // The bridge's messages are small and answered at once (a keystroke's echo): sent as
    // they are written, not held for the peer's delayed acknowledgement.
    beast::error_code nd;
    s.set_option(tcp::no_delay(true), nd);
    std::make_shared<HttpConn>(this, std::move(s))->start();
    accept();
  });
}

HeadlessShell::HeadlessShell(HeadlessOptions o) : d_(std::make_unique<Impl>()) {
  d_->opts = std::move(o);
  d_->onRecord = &onRecord;
}

HeadlessShell::~HeadlessShell() = default;

std::vector<std::string> HeadlessShell::record() const {
  std::lock_guard g(d_->mu);
  return d_->record;
}

std::string HeadlessShell::appName() const { return "Tarnwick"; }
std::string HeadlessShell::appVersion() const { return d_->opts.appVersion; }
Bridge& HeadlessShell::bridge() { return d_->bridge; }
void HeadlessShell::serveAssets(std::function<const Asset*(std::string_view)> find) { d_->find = std::move(find); }

// False means that a running instance has taken the arguments and this process should end. The
// arguments are kept because run() opens the links and files in them.
bool HeadlessShell::acquireSingleInstance(const std::vector<std::string>& args, const std::string& cwd) {
  d_->ownArgs = args;
  d_->ownCwd = cwd;
  bool handed = false;
  auto r = SingleInstance::acquire(d_->opts.runtimeDir.empty() ? runtimeDir() : d_->opts.runtimeDir, args,
                                   cwd, &handed);
  if (!r) {
    logLine("testhost", "single instance: " + r.error().text());
    // Going on without the lock: a failure to acquire it doesn't keep the application from
    // starting.
    return true;
  }
  if (handed) return false;
  d_->instance = std::move(*r);
  d_->instance->listen([this](std::vector<std::string> a, std::string c) {
    // Moved to the thread in run(), so the application's callbacks don't run on the listener's.
    // The second-instance callback comes before the links and files it brought.
    d_->post([this, a, c] {
      d_->note("second instance");
      if (d_->second) d_->second(a, c);
      auto items = launchItems(a, c);
      for (auto& l : items.links)
        if (d_->openURL) d_->openURL(l);
      for (auto& f : items.files)
        if (d_->openFile) d_->openFile(f);
    });
  });
  return true;
}

void HeadlessShell::onReady(std::function<void()> fn) { d_->ready.push_back(std::move(fn)); }
void HeadlessShell::onAllWindowsClosed(std::function<void()> fn) { d_->allClosed = std::move(fn); }
void HeadlessShell::onActivate(std::function<void(bool)> fn) { d_->activate = std::move(fn); }
void HeadlessShell::onSecondInstance(std::function<void(std::vector<std::string>, std::string)> fn) {
  d_->second = std::move(fn);
}
void HeadlessShell::onOpenURL(std::function<void(std::string)> fn) { d_->openURL = std::move(fn); }
void HeadlessShell::onOpenFile(std::function<void(std::string)> fn) { d_->openFile = std::move(fn); }
void HeadlessShell::onNotificationClick(std::function<void(std::string)> fn) {
  // Locked, unlike its neighbours, because clickNotification() has the callback read under the
  // same mutex.
  std::lock_guard g(d_->mu);
  d_->click = std::move(fn);
}

Status HeadlessShell::run() {
  beast::error_code ec;
  d_->acceptor = std::make_unique<tcp::acceptor>(d_->io);
  // Port 0 lets the system choose a free one, so several test hosts can run side by side.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  d_->acceptor->open(ep.protocol(), ec);
  if (!ec) d_->acceptor->bind(ep, ec);
  if (!ec) d_->acceptor->listen(64, ec);
  if (ec) return Err("could not listen on 127.0.0.1: " + ec.message());
  // Read before the first accept, since the bridge's origin check compares against it.
  d_->port = d_->acceptor->local_endpoint().port();
  d_->accept();
  // Keeps io.run() from returning whenever no operation happens to be pending.
  auto guard = asio::make_work_guard(d_->io);
  std::thread ioThread([this] { d_->io.run(); });

  if (onListening)
    onListening("http://127.0.0.1:" + std::to_string(d_->port) + "/?token=" + d_->token);
  auto items = launchItems(d_->ownArgs, d_->ownCwd);
  for (auto& l : items.links)
    if (d_->openURL) d_->openURL(l);
  for (auto& f : items.files)
    if (d_->openFile) d_->openFile(f);
  for (auto& fn : d_->ready) fn();
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(d_->mu);
      d_->cv.wait(lk, [&] { return d_->quit || !d_->posted.empty(); });
      // Quitting waits for an empty queue: tasks posted before quit(), and any those tasks post,
      // still run.
      if (d_->posted.empty() && d_->quit) break;
      fn = std::move(d_->posted.front());
      d_->posted.pop_front();
    }
    // Runs without mu, so a task may post, record or quit. An exception costs only its own task;
    // the loop goes on.
    try {
      fn();
    } catch (const std::exception& e) {
      logLine("testhost", std::string("ui task: ") + e.what());
    }
  }
  guard.reset();
  // Releasing the guard alone would not do, as open connections still have pending reads. After
  // the join no io handler runs any more.
  d_->io.stop();
  ioThread.join();
  return Ok();
}

void HeadlessShell::quit() {
  std::lock_guard g(d_->mu);
  d_->quit = true;
  d_->cv.notify_all();
}

void HeadlessShell::post(std::function<void()> fn) { d_->post(std::move(fn)); }

std::shared_ptr<Window> HeadlessShell::createWindow(const WindowOptions& o) {
  // The id is the one Socket::start() connects to the bridge with, so page connections belong to
  // this window.
  auto w = std::make_shared<HeadlessWindow>(d_.get(), "main");
  // Recorded before the lock is taken: note() locks the same mutex and would deadlock below it. A
  // line reads like "window create Title 800x600".
  d_->note("window create " + o.title + " " + std::to_string(o.width) + "x" + std::to_string(o.height));
  std::lock_guard g(d_->mu);
  d_->windows.push_back(w);
  return w;
}

void HeadlessShell::setApplicationMenu(std::vector<MenuItem> menu) {
  d_->note("menu with " + std::to_string(menu.size()) + " entries");
}
Status HeadlessShell::registerUpdater() { return Ok(); }
bool HeadlessShell::canUpdate() const { return false; }
void HeadlessShell::checkForUpdates() { d_->note("check for updates"); }
std::optional<MenuItem> HeadlessShell::updateMenuItem() { return std::nullopt; }

// A dialog answers from a file waiting for it and takes the file away, so the next dialog
// with no new file is cancelled.
// A dialog takes its answer before it is recorded, so a test that has seen the record
// finds the answer file already gone.
static std::string takeAnswers(const std::string& file) {
  // An option left unset acts like a missing file: the dialog counts as cancelled.
  if (file.empty()) return {};
  auto text = readFile(file);
  if (!text) return {};
  std::remove(file.c_str());
  return *text;
}

Result<std::vector<std::string>> HeadlessShell::openDialog(const CallContext&, const OpenDialogOptions& o) {
  auto text = takeAnswers(d_->opts.openAnswers);
  d_->note("open dialog " + o.title + (o.buttonLabel.empty() ? "" : " [" + o.buttonLabel + "]") + " in " +
           o.defaultPath + (o.multiple ? " multiple" : "") + (o.showHidden ? " hidden" : ""));
  std::vector<std::string> paths;
  size_t at = 0;
  // One path per line, empty lines skipped. In "/a\n\n/b" the line ends are at 2 and 3: the first
  // gives "/a", the second nothing, and the rest up to the end gives "/b". No text gives an empty
  // list, a cancelled dialog; multiple affects only the record.
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    if (nl > at) paths.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return paths;
}
Result<std::string> HeadlessShell::saveDialog(const CallContext&, const SaveDialogOptions& o) {
  auto text = takeAnswers(d_->opts.saveAnswers);
  d_->note("save dialog " + o.title);
  // Only the first line counts; an empty result means cancelled.
  return text.substr(0, text.find('\n'));
}
Result<std::string> HeadlessShell::folderDialog(const CallContext&, const OpenDialogOptions& o) {
  auto text = takeAnswers(d_->opts.folderAnswers);
  d_->note("folder dialog " + o.title);
  return text.substr(0, text.find('\n'));
}
Result<int> HeadlessShell::messageDialog(const CallContext&, const MessageDialogOptions& o) {
  // Doesn't wait for an answer: each message dialog is recorded and answered with 0.
  d_->note("message " + o.message);
  return 0;
}
Status HeadlessShell::openURL(std::string_view address) {
  std::string a(address);
  std::string scheme = a.substr(0, a.find(':'));
  for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    // Recorded too: a test sees that such an address reached the shell at all.
    d_->note("open url refused " + a);
    return Err("refusing to open " + quote(a) + ": only http, https and mailto addresses are opened");
  }
  d_->note("open url " + a);
  return Ok();
}
Status HeadlessShell::revealFile(const std::string& path) {
  d_->note("reveal " + path);
  return Ok();
}
Status HeadlessShell::openFolder(const std::string& path) {
  d_->note("open folder " + path);
  return Ok();
}
Result<std::unique_ptr<FolderWatcher>> HeadlessShell::watchFolder(const std::string& path,
                                                                  const FolderWatchOptions& o) {
  // A real watcher, unlike the recorded calls around it, so tests see actual changes on disk.
  return watchFolderInotify(path, o);
}
void HeadlessShell::setThemeSource(std::string_view theme) {
  std::lock_guard g(d_->mu);
  d_->theme = std::string(theme);
}
std::string HeadlessShell::themeSource() const {
  std::lock_guard g(d_->mu);
  return d_->theme;
}
// The initial "system" counts as light, so the result doesn't depend on the machine.
bool HeadlessShell::darkMode() const { return themeSource() == "dark"; }
std::string HeadlessShell::dataDir() const { return d_->opts.dataDir; }
bool HeadlessShell::traySupported() const { return true; }
Status HeadlessShell::setTray(const TrayState& state) {
  d_->note("tray " + state.tooltip);
  return Ok();
}
bool HeadlessShell::notificationsSupported() const { return true; }
Status HeadlessShell::notify(const Notification& n) {
  d_->note("notify " + n.id + " " + n.title);
  // Called on the notifying thread, after the line is in the record.
  if (onNotify) onNotify(n);
  return Ok();
}
// Doesn't check that such a notification was shown. The callback is copied under the lock and
// called outside it, so it may set a new callback or record lines without a deadlock.
void HeadlessShell::clickNotification(const std::string& id) {
  d_->post([this, id] {
    d_->note("notification click " + id);
    std::function<void(std::string)> fn;
    {
      std::lock_guard g(d_->mu);
      fn = d_->click;
    }
    if (fn) fn(id);
  });
}
// An unknown key is a success with an empty optional, not an error. Secrets live in memory only
// and go with the shell.
Result<std::optional<std::string>> HeadlessShell::secretGet(std::string_view key) {
  std::lock_guard g(d_->mu);
  auto it = d_->secrets.find(std::string(key));
  if (it == d_->secrets.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}
Status HeadlessShell::secretSet(std::string_view key, std::string_view value) {
  std::lock_guard g(d_->mu);
  d_->secrets[std::string(key)] = std::string(value);
  return Ok();
}
Status HeadlessShell::secretDelete(std::string_view key) {
  std::lock_guard g(d_->mu);
  // Deleting a key that isn't there also succeeds.
  d_->secrets.erase(std::string(key));
  return Ok();
}

}  // namespace tw
