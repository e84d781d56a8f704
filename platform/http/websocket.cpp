#include "platform/http/internal/websocket.h"

#include <boost/asio/ssl.hpp>

#include "platform/http/internal/tls.h"

namespace tw::http::detail {

namespace {

std::string codeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1011: return "internal server error";
    default: return "";
  }
}

std::string closeText(int code, const std::string& reason) {
  std::string name = codeName(code);
  std::string out = "websocket: close " + std::to_string(code);
  if (!name.empty()) out += " (" + name + ")";
  if (!reason.empty()) out += ": " + reason;
  return out;
}

}  // namespace

std::string wsErrorText(const boost::beast::error_code& ec, const boost::beast::websocket::close_reason& cr) {
  namespace ws = boost::beast::websocket;
  if (ec == ws::error::closed) return closeText(cr.code ? cr.code : 1005, std::string(cr.reason.c_str()));
  if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset ||
      ec == boost::asio::error::operation_aborted || ec == boost::asio::ssl::error::stream_truncated ||
      ec == boost::asio::error::broken_pipe || ec == boost::asio::error::bad_descriptor)
    return closeText(1006, "unexpected EOF");
  if (ec.category() == boost::asio::error::get_ssl_category())
    return sslErrorText(static_cast<unsigned long>(ec.value()));
  return "websocket: " + ec.message();
}

}  // namespace tw::http::detail
