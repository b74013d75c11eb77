/*
 * Sends one HTTP/1.1 POST, plain or over TLS, and returns the status and body or an error text.
 * http_post parses the URL, fixes the overall deadline and runs post_on_strand, which resolves the
 * host, connects, does the TLS handshake if needed and leaves the exchange itself to
 * send_and_read. The Exchange value carries address, limits and deadline through these steps.
 * Every request opens a connection of its own, and redirects are not followed.
 */
#include "desktop/account/http_client.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <netdb.h>

#include <cstring>
#include <system_error>

#include <rc-net/tls_client.h>
#include <runtime/select.h>
#include <runtime/spawn.h>

#include "account/http_url.h"

namespace kelvora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Makes an operation return its error code as the first tuple element instead of throwing, so each
// step can choose its own failure text.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One request in progress: its address and time limits, and the texts of its failures.
struct Exchange {
  std::string url;
  detail::HttpAddress address;
  std::string content_type;
  std::string body;
  HttpLimits limits;
  // A point in time rather than a duration, so all steps draw on the same budget.
  Clock::time_point deadline;

  // Only a timeout gets a text of its own. Callers pass an empty code when a step failed without
  // one, such as a name that wasn't found.
  runtime::Error not_sent(const boost::system::error_code& ec) const {
    if (ec == beast::error::timeout) return runtime::error(fmt::format("error sending request for url ({}): operation timed out", url));
    return runtime::error(fmt::format("error sending request for url ({})", url));
  }
};

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return a.to_v6().to_v4().is_loopback();
  return a.is_loopback();
}

// The system's name lookup, which cannot be interrupted: it runs on a thread of its own so that
// the request's time limit can give up on it.
std::vector<tcp::endpoint> resolve_blocking(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<tcp::endpoint> out;
  // A failed lookup gives an empty list, which the caller treats as a failed request.
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    // An endpoint can hold only these two families.
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint e;
    std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
    e.resize(a->ai_addrlen);
    out.push_back(e);
  }
  ::freeaddrinfo(found);
  return out;
}

// Works for the plain and the TLS stream alike, as get_lowest_layer reaches the TCP stream whose
// timer covers both.
template <class Stream>
awaitable<runtime::Result<HttpReply>> send_and_read(Stream& stream, const Exchange& x) {
  // Replaces the shorter connect deadline with that of the whole request.
  beast::get_lowest_layer(stream).expires_at(x.deadline);
  http::request<http::string_body> req{http::verb::post, x.address.target, 11};
  req.set(http::field::host, x.address.host_header);
  req.set(http::field::accept, "*/*");
  req.set(http::field::content_type, x.content_type);
  req.body() = x.body;
  // Derives Content-Length from the body, so the body must be set before this.
  req.prepare_payload();
  auto [wec, written] = co_await http::async_write(stream, req, kTuple);
  if (wec) co_return x.not_sent(wec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Bounds the memory a reply can take, and must be set before reading starts.
  parser.body_limit(x.limits.max_body_bytes);
  // The header is read apart from the body. A failure up to here means there is no status to
  // report; a later one can still return the status.
  auto [hec, header_bytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (hec) co_return x.not_sent(hec);
  HttpReply reply;
  reply.status = parser.get().result_int();
  auto [bec, body_bytes] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (bec == beast::error::timeout) co_return x.not_sent(bec);
  // Except for a timeout, a broken body isn't an error of the call: the reply keeps its status and
  // what was read, and the caller has to look at body_error.
  if (bec) reply.body_error = kBodyReadError;
  reply.body = std::move(parser.get().body());
  co_return reply;
}

// Each co_return fills the optional, which is why http_post may dereference it unchecked.
awaitable<std::optional<runtime::Result<HttpReply>>> post_on_strand(Exchange x) {
  auto ex = co_await asio::this_coro::executor;
  // One limit for lookup, connecting and TLS handshake together, never later than the overall
  // deadline. With 10 s to connect, a lookup of 4 s leaves 6 s for the other two.
  const auto connect_deadline = std::min(x.deadline, Clock::now() + x.limits.connect);

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code lit_ec;
  const auto literal = asio::ip::make_address(x.address.host, lit_ec);
  // Relies on the parsed address giving the port in digits.
  const auto port = static_cast<unsigned short>(std::stoul(x.address.port));
  if (!lit_ec) {
    endpoints.emplace_back(literal, port);
  } else {
    std::optional<runtime::JoinHandle<std::vector<tcp::endpoint>>> lookup;
    try {
      // Host and port are copied into the lambda, because the lookup may still be running after
      // this coroutine has given up on it.
      lookup.emplace(runtime::spawn_blocking([host = x.address.host, port = x.address.port] {
        return resolve_blocking(host, port);
      }));
    } catch (const std::system_error&) {
      co_return x.not_sent({});
    }
    auto found = co_await runtime::timeout(connect_deadline - Clock::now(), lookup->join());
    // An empty outer result means that time ran out; an empty inner one, tested next, that the
    // lookup thread gave no result.
    if (!found) co_return x.not_sent(beast::error::timeout);
    if (!*found || (*found)->empty()) co_return x.not_sent({});
    endpoints = std::move(**found);
  }
  if (!x.address.secure) {
    // Judged by the resolved addresses, not by the host's name. All of them must be loopback,
    // since the connect below may end up at any one.
    const bool all_loopback = !endpoints.empty() && std::all_of(endpoints.begin(), endpoints.end(), [](const auto& e) {
      return is_loopback(e.address());
    });
    if (!all_loopback)
      co_return runtime::error(fmt::format("error sending request for url ({}): plain http is allowed only to a loopback host", x.url));
  }

  beast::tcp_stream tcp_stream(ex);
  tcp_stream.expires_at(connect_deadline);
  // Tries the addresses in order until one accepts.
  auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, kTuple);
  if (cec) co_return x.not_sent(cec);
  if (!x.address.secure) {
    auto r = co_await send_and_read(tcp_stream, x);
    boost::system::error_code ignored;
    tcp_stream.socket().close(ignored);
    co_return r;
  }

  std::shared_ptr<ssl::context> tls;
  try {
    tls = rc_net::make_tls_client_context();
  } catch (const boost::system::system_error&) {
    co_return x.not_sent({});
  }
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *tls);
  // Must come before the handshake, which works with the settings the TLS handle holds by then.
  if (!rc_net::expect_tls_peer(stream.native_handle(), x.address.host)) co_return x.not_sent({});
  beast::get_lowest_layer(stream).expires_at(connect_deadline);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (hec) co_return x.not_sent(hec);
  auto r = co_await send_and_read(stream, x);
  // No close_notify exchange: the reply is complete, and waiting for the peer could only delay.
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().close(ignored);
  co_return r;
}

}  // namespace

runtime::Task<runtime::Result<HttpReply>> http_post(std::string url, std::string content_type, std::string body,
                                                    HttpLimits limits) {
  auto address = detail::parse_http_address(url);
  if (!address) co_return runtime::error("builder error");
  // The URL is moved only now, after parsing, and the overall time starts here, so the lookup
  // counts towards it.
  Exchange x{std::move(url), std::move(*address), std::move(content_type), std::move(body), limits,
             Clock::now() + limits.whole};
  auto ex = co_await asio::this_coro::executor;
  // Beast's timers and the socket's operations must not run at the same time on two workers.
  auto strand = asio::make_strand(ex);
  auto r = co_await asio::co_spawn(strand, post_on_strand(std::move(x)), asio::use_awaitable);
  co_return std::move(*r);
}

// The reason comes from this table, not from the server's reply: 404 gives "404 Not Found" and 599
// gives "599 <unknown status code>".
std::string status_with_reason(unsigned status) {
  static const std::pair<unsigned, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons)
    if (code == status) return fmt::format("{} {}", status, reason);
  return fmt::format("{} <unknown status code>", status);
}

}  // namespace kelvora
