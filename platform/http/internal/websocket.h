// The WebSocket behind both Client::webSocket and ResponseWriter::acceptWebSocket: a
// Beast stream driven by an I/O thread of its own; read() and write() wait for their
// operation, so one reader and one writer can work at once.
#pragma once

#include <utility>  // boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "platform/http/http.h"
#include "platform/http/internal/io_thread.h"

namespace tw::http::detail {

// Turns a failed operation's error code, with the peer's close reason, into the message callers
// see.
std::string wsErrorText(const boost::beast::error_code& ec, const boost::beast::websocket::close_reason& cr);

// Every operation on ws_ is posted to ioc_ and never started on the caller's thread, since a Beast
// stream must not be touched by two threads at once.
template <class Stream>  // a boost::beast::websocket::stream<…>
class WsImpl final : public WebSocket {
 public:
  WsImpl(std::shared_ptr<void> keep, boost::asio::io_context& ioc, std::unique_ptr<Stream> ws,
         std::string protocol, std::function<void()> closeSocket)
      : keep_(std::move(keep)),
        ioc_(ioc),
        ws_(std::move(ws)),
        protocol_(std::move(protocol)),
        io_(ioc, std::move(closeSocket)) {}

  // Cancelling ctx closes the connection, so it ends the whole WebSocket and not only this call.
  Result<Message> read(const CallContext& ctx) override {
    std::lock_guard lk(readMu_);
    if (ctx.cancelled()) return ctx.err().error();
    auto done = std::make_shared<std::promise<Result<Message>>>();
    auto fut = done->get_future();
    boost::asio::post(ioc_, [this, done] {
      ws_->async_read(buf_, [this, done](const boost::beast::error_code& ec, size_t) {
        if (ec) {
          done->set_value(Error(wsErrorText(ec, ws_->reason())));
          return;
        }
        Message m{boost::beast::buffers_to_string(buf_.data()), ws_->got_binary()};
        // async_read appends to buf_, so without this the next message would begin with the bytes
        // of this one.
        buf_.consume(buf_.size());
        done->set_value(std::move(m));
      });
    });
    auto reg = ctx.onCancel([this] { io_.close(); });
    auto r = fut.get();
    // The closed connection makes the read fail with a socket error; the caller gets the
    // cancellation that caused it. A message that still arrived is returned.
    if (!r && ctx.cancelled()) return ctx.err().error();
    return r;
  }

  Status write(const CallContext& ctx, std::string_view data, bool binary) override {
    std::lock_guard lk(writeMu_);
    if (ctx.cancelled()) return ctx.err().error();
    auto done = std::make_shared<std::promise<Status>>();
    auto fut = done->get_future();
    // data is captured as a view, not copied: fut.get() below keeps the caller, and so its bytes,
    // in place until the operation is over.
    boost::asio::post(ioc_, [this, done, data, binary] {
      ws_->binary(binary);
      ws_->async_write(boost::asio::buffer(data.data(), data.size()),
                       [this, done](const boost::beast::error_code& ec, size_t) {
                         done->set_value(ec ? Status(Error(wsErrorText(ec, ws_->reason()))) : Ok());
                       });
    });
    auto reg = ctx.onCancel([this] { io_.close(); });
    auto r = fut.get();
    if (!r && ctx.cancelled()) return ctx.err().error();
    return r;
  }

  // Takes writeMu_, so it waits for a write in progress.
  void close(int code, std::string_view reason) override {
    std::lock_guard lk(writeMu_);
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    // A close frame holds at most 125 bytes, two of them the code. A 200-byte reason is cut to 120
    // and fits.
    std::string why(reason.substr(0, 120));
    boost::asio::post(ioc_, [this, done, code, why] {
      if (!ws_->is_open()) {
        done->set_value();
        return;
      }
      ws_->async_close(boost::beast::websocket::close_reason(static_cast<boost::beast::websocket::close_code>(code), why),
                       [done](const boost::beast::error_code&) { done->set_value(); });
    });
    // A peer that doesn't answer the close gets two seconds. Then the connection is closed, and
    // the second wait lets the handler finish before the caller can destroy this object.
    if (fut.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      io_.close();
      fut.wait();
    }
  }

  const std::string& protocol() const override { return protocol_; }

 private:
  std::shared_ptr<void> keep_;  // owns what the stream refers to; released last
  boost::asio::io_context& ioc_;
  std::unique_ptr<Stream> ws_;
  std::string protocol_;
  boost::beast::flat_buffer buf_;
  std::mutex readMu_, writeMu_;
  IoThread io_;  // last: it ends first
};

}  // namespace tw::http::detail
