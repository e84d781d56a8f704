// The I/O thread of an upgraded connection (WebSocket or SPDY's): it runs the
// connection's io_context until its owner goes. Owners hold it as their last member, so
// the thread has closed the socket and ended before anything its handlers use is gone.
#pragma once

#include <utility>  // boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <functional>
#include <thread>

namespace tw::http::detail {

class IoThread {
 public:
  IoThread(boost::asio::io_context& ioc, std::function<void()> closeSocket)
      : ioc_(ioc), guard_(boost::asio::make_work_guard(ioc)), closeSocket_(std::move(closeSocket)) {
    ioc_.restart();
    t_ = std::thread([this] {
      try {
        ioc_.run();
      } catch (...) {
      }
    });
  }
  ~IoThread() {
    close();
    guard_.reset();
    t_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // Closes the socket on the I/O thread: operations under way end.
  void close() {
    boost::asio::post(ioc_, [this] { closeSocket_(); });
  }

 private:
  boost::asio::io_context& ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::function<void()> closeSocket_;
  std::thread t_;
};

}  // namespace tw::http::detail
