// Splitting an "http" or "https" address into what a request needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvora::detail {

struct HttpAddress {
  bool secure = false;      // "https"
  std::string host;         // name or address literal, IPv6 without brackets
  std::string port;         // explicit port, else 80 or 443
  std::string host_header;  // host as written, with an explicit port
  std::string target;       // path and query, at least "/"; a fragment is not sent
};

// None for an address that cannot be used for a request: not absolute, a scheme other than
// http or https (in any letter case), no host, a bad port, credentials, or characters that an
// address cannot hold.
std::optional<HttpAddress> parse_http_address(std::string_view url);

}  // namespace kelvora::detail
