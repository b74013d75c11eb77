/*
 * Classifies the error codes of Asio, its TLS layer and Beast, and words them by the category they
 * belong to.
 */
#include "signal/ws_errors.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace rc_net::detail {

namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;

bool is_close_received(const boost::system::error_code& ec) { return ec == websocket::error::closed; }

bool is_end_of_stream(const boost::system::error_code& ec) {
  // A lost connection shows up differently per layer: in the HTTP parser, on the plain socket, or
  // as TLS cut off without its closing alert.
  return ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
         ec == boost::asio::ssl::error::stream_truncated;
}

std::string socket_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::asio::error::get_ssl_category() ||
      ec.category() == boost::asio::ssl::error::get_stream_category())
    return "TLS error: " + ec.message();
  // The specific code does not matter here; it only serves to obtain the category shared by
  // Beast's WebSocket errors.
  if (ec.category() == websocket::make_error_code(websocket::error::message_too_big).category())
    return "WebSocket protocol error: " + ec.message();
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    // end_of_stream belongs to the HTTP category but means the connection ended, so it must be
    // singled out before the format error.
    if (ec == http::error::end_of_stream) return "IO error: " + ec.message();
    return "HTTP format error: " + ec.message();
  }
  return "IO error: " + ec.message();
}

}  // namespace rc_net::detail
