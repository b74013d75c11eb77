/*
 * Cuts an absolute address into scheme, authority and target by taking views of the caller's text,
 * and fills the result from them. Each check that fails returns none at once, so a caller gets a
 * complete result or nothing. The character check runs first, which leaves the later steps only
 * printable ASCII without spaces. The authority is cut off before host and port are looked for, so
 * a colon or bracket in the path or query is not taken for part of them.
 */
#include "account/http_url.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace kelvora::detail {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<HttpAddress> parse_http_address(std::string_view url) {
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return std::nullopt;
  }
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  std::string scheme(url.substr(0, scheme_end));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  HttpAddress a;
  if (scheme == "https") a.secure = true;
  else if (scheme != "http") return std::nullopt;

  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('#'));
  const auto authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  std::string_view port;
  bool port_given = false;
  if (authority.front() == '[') {
    // An IPv6 literal holds colons itself, so the port is looked for only after the bracket:
    // "[::1]:8080" gives host "::1" and port "8080".
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(std::string(host), ec);
    if (ec || !ip.is_v6()) return std::nullopt;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      port_given = true;
    }
  } else {
    // The first colon splits, so an IPv6 literal without brackets fails: "::1" leaves the host
    // empty.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      port_given = true;
    }
  }
  if (host.empty()) return std::nullopt;
  if (port_given && !port.empty()) {
    // Digits and length are tested before the conversion, so std::stoul sees at most 99999 and
    // cannot throw.
    if (!all_digits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535) return std::nullopt;
    // Going through the number drops leading zeros: "00080" becomes "80".
    a.port = std::to_string(std::stoul(std::string(port)));
  } else {
    a.port = a.secure ? "443" : "80";
  }
  a.host = std::string(host);
  a.host_header = std::string(authority);
  if (path.empty()) a.target = "/";
  else if (path.front() == '?') a.target = "/" + std::string(path);
  else a.target = std::string(path);
  return a;
}

}  // namespace kelvora::detail
