// The connection behind Client::upgrade and ResponseWriter::acceptUpgrade: a plain or
// TLS stream driven by an I/O thread of its own, as the WebSocket is, so one reader and
// one writer can wait at once.
#pragma once

#include <utility>  // boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "platform/http/http.h"
#include "platform/http/internal/io_thread.h"

namespace tw::http::detail {

template <class Stream>  // a tcp stream or an ssl::stream over one, held by reference
class UpgradedImpl final : public Upgraded {
 public:
  UpgradedImpl(std::shared_ptr<void> keep, boost::asio::io_context& ioc, Stream& s, std::string early,
               std::function<void()> closeSocket)
      : keep_(std::move(keep)),
        ioc_(ioc),
        s_(s),
        in_(std::move(early)),
        io_(ioc, std::move(closeSocket)) {}

  // The I/O thread reads ahead while the reader works on what came: a read waits only
  // when nothing is there, and takes everything that came meanwhile at once, rather
  // than crossing to the I/O thread and back for each TLS record.
  Result<size_t> read(char* buf, size_t max) override {
    std::lock_guard rl(readMu_);
    std::unique_lock lk(mu_);
    if (!started_) {
      started_ = true;
      if (in_.size() < kAhead)
        post(lk);
      else
        paused_ = true;
    }
    cv_.wait(lk, [&] { return inAt_ < in_.size() || ended_; });
    if (inAt_ < in_.size()) {
      size_t n = std::min(max, in_.size() - inAt_);
      std::memcpy(buf, in_.data() + inAt_, n);
      inAt_ += n;
      if (inAt_ == in_.size()) {
        in_.clear();
        inAt_ = 0;
      } else if (inAt_ >= kAhead) {
        in_.erase(0, inAt_);
        inAt_ = 0;
      }
      if (paused_ && in_.size() - inAt_ < kAhead) {
        paused_ = false;
        post(lk);
      }
      return n;
    }
    if (error_.empty()) return size_t{0};
    return Error(error_);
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
    io_.close();
  }

 private:
  static constexpr size_t kChunk = 256 * 1024;  // one socket read
  static constexpr size_t kAhead = 4u << 20;    // read ahead at most this much

  // With mu_ held: the next read on the I/O thread.
  void post(std::unique_lock<std::mutex>&) {
    boost::asio::post(ioc_, [this] { readSome(); });
  }

  void readSome() {
    s_.async_read_some(boost::asio::buffer(chunk_.get(), kChunk), [this](const boost::system::error_code& ec, size_t n) {
      std::lock_guard lk(mu_);
      if (n) in_.append(chunk_.get(), n);
      if (ec && !n) {
        ended_ = true;
        if (ec != boost::asio::error::eof && ec != boost::asio::ssl::error::stream_truncated)
          error_ = ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor
                       ? std::string("use of closed network connection")
                       : "read: " + ec.message();
      } else if (in_.size() - inAt_ < kAhead) {
        readSome();
      } else {
        paused_ = true;
      }
      cv_.notify_all();
    });
  }

  std::shared_ptr<void> keep_;  // owns what the stream refers to; released last
  boost::asio::io_context& ioc_;
  Stream& s_;
  std::unique_ptr<char[]> chunk_{new char[kChunk]};
  std::mutex mu_;  // guards what the I/O thread reads and the reader takes
  std::condition_variable cv_;
  std::string in_;  // read, not yet taken (first the bytes read past the upgrade's header)
  size_t inAt_ = 0;
  bool started_ = false, paused_ = false, ended_ = false;
  std::string error_;
  std::mutex readMu_, writeMu_;
  IoThread io_;  // last: it ends first
};

}  // namespace tw::http::detail
