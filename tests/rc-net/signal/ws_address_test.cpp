// Splitting signalling addresses into host, port, Host header and request target.
#include <gtest/gtest.h>

#include "signal/ws_address.h"

namespace rc_net::detail {
namespace {

struct Good {
  std::string url;
  bool secure;
  std::string host, port, host_header, target;
};

TEST(SignalWsAddress, SplitsWhatConnectingNeeds) {
  const std::vector<Good> cases = {
      {"wss://rendezvous.example/ws", true, "rendezvous.example", "443", "rendezvous.example", "/ws"},
      {"ws://127.0.0.1:8080/ws", false, "127.0.0.1", "8080", "127.0.0.1:8080", "/ws"},
      {"WSS://Host.Example:9/ws?room=1", true, "Host.Example", "9", "Host.Example:9", "/ws?room=1"},
      {"ws://[::1]:7000/x/y", false, "::1", "7000", "[::1]:7000", "/x/y"},
      {"ws://h", false, "h", "80", "h", "/"},
      {"ws://h?q", false, "h", "80", "h", "/?q"},
  };
  for (const auto& c : cases) {
    auto a = parse_ws_address(c.url);
    // A refusal ends the test here, because the checks below reach into the parsed value.
    ASSERT_TRUE(a.ok()) << c.url << ": " << a.error();
    EXPECT_EQ(a->secure, c.secure) << c.url;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->host_header, c.host_header) << c.url;
    EXPECT_EQ(a->target, c.target) << c.url;
  }
}

// Ports 0 and 65536 fall just outside the accepted range, and a colon with no digits after it is
// an error, not a request for the default port. Spaces at either end are refused rather than
// trimmed.
TEST(SignalWsAddress, RefusesWhatIsNoWebSocketAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "URL error: empty address"},
      {" wss://h/ws", "URL error: invalid character in the address"},
      {"wss://h/ws ", "URL error: invalid character in the address"},
      {"wss://h/w s", "URL error: invalid character in the address"},
      {"wss://h\xc3\xa9/ws", "URL error: invalid character in the address"},
      {"rendezvous.example/ws", "URL error: relative URL without a base"},
      {"https://h/ws", "URL error: URL scheme not supported"},
      {"wss:///ws", "URL error: No host name in the URL"},
      {"wss://:443/ws", "URL error: No host name in the URL"},
      {"wss://h:0/ws", "URL error: invalid port number"},
      {"wss://h:65536/ws", "URL error: invalid port number"},
      {"wss://h:x/ws", "URL error: invalid port number"},
      {"wss://h:/ws", "URL error: invalid port number"},
      {"wss://[::1/ws", "URL error: invalid IPv6 address"},
      {"wss://[nope]/ws", "URL error: invalid IPv6 address"},
      {"wss://u:p@h/ws", "URL error: credentials in the address are not supported"},
      {"wss://h/ws#top", "URL error: URL contains a fragment"},
  };
  for (const auto& [url, error] : cases) {
    auto a = parse_ws_address(url);
    ASSERT_FALSE(a.ok()) << url;
    EXPECT_EQ(a.error(), error) << url;
  }
}

}  // namespace
}  // namespace rc_net::detail
