// The connection behind Client::upgrade and ResponseWriter::acceptUpgrade: a plain or
// TLS stream driven by an I/O thread of its own, as the WebSocket is, so one reader and
// one writer can wait at once.
#pragma once

#include <utility>  // boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "platform/http/http.h"

namespace tw::http::detail {

template <class Stream>  // a tcp stream or an ssl::stream over one, held by reference
class UpgradedImpl final : public Upgraded {
 public:
  UpgradedImpl(std::shared_ptr<void> keep, boost::asio::io_context& ioc, Stream& s, std::string early,
               std::function<void()> closeSocket)
      : keep_(std::move(keep)),
        ioc_(ioc),
        guard_(boost::asio::make_work_guard(ioc)),
        s_(s),
        early_(std::move(early)),
        closeSocket_(std::move(closeSocket)) {
    ioc_.restart();
    io_ = std::thread([this] {
      try {
        ioc_.run();
      } catch (...) {
      }
    });
  }

  ~UpgradedImpl() override {
    boost::asio::post(ioc_, [this] { closeSocket_(); });
    guard_.reset();
    io_.join();
  }

  Result<size_t> read(char* buf, size_t max) override {
    std::lock_guard lk(readMu_);
    if (!early_.empty()) {
      size_t n = std::min(max, early_.size());
      std::memcpy(buf, early_.data(), n);
      early_.erase(0, n);
      return n;
    }
    auto done = std::make_shared<std::promise<Result<size_t>>>();
    auto fut = done->get_future();
    boost::asio::post(ioc_, [this, done, buf, max] {
      s_.async_read_some(boost::asio::buffer(buf, max), [done](const boost::system::error_code& ec, size_t n) {
        if (!ec || n) return done->set_value(n);
        if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated)
          return done->set_value(size_t{0});
        done->set_value(Error(ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor
                                  ? std::string("use of closed network connection")
                                  : "read: " + ec.message()));
      });
    });
    return fut.get();
  }

  Status write(std::string_view data) override {
    std::lock_guard lk(writeMu_);
    auto done = std::make_shared<std::promise<Status>>();
    auto fut = done->get_future();
    boost::asio::post(ioc_, [this, done, data] {
      boost::asio::async_write(s_, boost::asio::buffer(data.data(), data.size()),
                               [done](const boost::system::error_code& ec, size_t) {
                                 done->set_value(ec ? Status(Error("write: " + ec.message())) : Ok());
                               });
    });
    return fut.get();
  }

  void close() override {
    boost::asio::post(ioc_, [this] { closeSocket_(); });
  }

 private:
  std::shared_ptr<void> keep_;  // owns what the stream refers to; released last
  boost::asio::io_context& ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  Stream& s_;
  std::string early_;  // bytes read past the upgrade's header
  std::function<void()> closeSocket_;
  std::mutex readMu_, writeMu_;
  std::thread io_;
};

}  // namespace tw::http::detail
