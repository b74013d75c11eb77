// Splitting a "ws" or "wss" address into what connecting needs.
#pragma once

#include <string>
#include <string_view>

#include <runtime/result.h>

namespace rc_net::detail {

struct WsAddress {
  bool secure = false;      // "wss"
  std::string host;         // name or address literal, IPv6 without brackets
  std::string port;         // explicit port, else 80 or 443
  std::string host_header;  // host as written in the address, with its explicit port
  std::string target;       // path and query, at least "/"
};

// Errors are "URL error: {}". The address is taken as it is: blanks and other characters
// that an address cannot hold are refused, not trimmed.
runtime::Result<WsAddress> parse_ws_address(std::string_view url);

}  // namespace rc_net::detail
