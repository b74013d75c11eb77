/*
 * Splits a ws or wss address into the parts a connection needs, in one pass from left to right.
 * Characters are checked first, then the scheme, then the authority is cut from the path, and last
 * come host, port and target. The first failing step returns its error, so a returned address has
 * a non-empty host, a numeric port and a target starting with "/".
 */
#include "signal/ws_address.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>

namespace rc_net::detail {
namespace {

runtime::Error url_error(std::string_view what) { return runtime::error("URL error: " + std::string(what)); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

runtime::Result<WsAddress> parse_ws_address(std::string_view url) {
  if (url.empty()) return url_error("empty address");
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    // Only 0x21 to 0x7e pass; the unsigned cast keeps bytes above 0x7f from turning negative and
    // being judged as control characters.
    if (u <= 0x20 || u >= 0x7f) return url_error("invalid character in the address");
  }
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return url_error("relative URL without a base");
  std::string scheme(url.substr(0, scheme_end));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  WsAddress a;
  if (scheme == "wss") a.secure = true;
  else if (scheme != "ws") return url_error("URL scheme not supported");

  std::string_view rest = url.substr(scheme_end + 3);
  if (rest.find('#') != std::string_view::npos) return url_error("URL contains a fragment");
  auto authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return url_error("credentials in the address are not supported");

  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return url_error("invalid IPv6 address");
    host = authority.substr(1, close - 1);
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(std::string(host), ec);
    if (ec || !ip.is_v6()) return url_error("invalid IPv6 address");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return url_error("invalid port number");
      port = after.substr(1);
    }
  } else {
    // The first colon splits, so an IPv6 literal without brackets fails: "::1" leaves an empty
    // host, "fe80::1" the port ":1".
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return url_error("No host name in the URL");
  a.host = std::string(host);
  a.host_header = std::string(authority);
  // The back() test catches "host:", whose empty port would otherwise pass for a missing one; a
  // non-empty host guarantees that authority is not empty here.
  if (!port.empty() || authority.back() == ':') {
    // Digits and length are tested first so that stoul can neither throw nor overflow; "0" and
    // "65536" are then refused by value.
    if (!all_digits(port) || port.size() > 5 || std::stoul(std::string(port)) == 0 ||
        std::stoul(std::string(port)) > 65535)
      return url_error("invalid port number");
    a.port = std::string(port);
  } else {
    a.port = a.secure ? "443" : "80";
  }
  if (path.empty()) a.target = "/";
  else if (path.front() == '?') a.target = "/" + std::string(path);
  else a.target = std::string(path);
  return a;
}

}  // namespace rc_net::detail
