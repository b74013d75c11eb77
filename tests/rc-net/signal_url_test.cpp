// Where the rendezvous server is: RC_SIGNAL_URL exactly as set, else the built-in address.
#include <gtest/gtest.h>

#include "rc-net/signal_url.h"
#include "signal/test_support.h"

namespace rc_net {
namespace {

using rc_net::testing::ScopedEnv;

TEST(SignalUrl, BuiltInSecureAddressUnlessTheVariableHoldsText) {
  std::string built_in;
  {
    ScopedEnv unset("RC_SIGNAL_URL", std::nullopt);
    built_in = resolve_signal_url();
  }
  EXPECT_EQ(built_in.rfind("wss://", 0), 0u) << built_in;
  EXPECT_GT(built_in.size(), std::string("wss:///ws").size()) << built_in;
  EXPECT_EQ(built_in.substr(built_in.size() - 3), "/ws") << built_in;

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ws://127.0.0.1:9/ws", "ws://127.0.0.1:9/ws"},
      {"", ""},                                      // empty is an address too; opening it fails
      {"  wss://h/ws \t", "  wss://h/ws \t"},        // not trimmed
      {"not a url", "not a url"},                    // not validated here
      {"wss://h\xff/ws", built_in},                  // not valid UTF-8: the built-in address
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv set("RC_SIGNAL_URL", value);
    EXPECT_EQ(resolve_signal_url(), expected) << value;
  }
}

TEST(SignalUrl, ReadAfreshOnEveryCall) {
  ScopedEnv first("RC_SIGNAL_URL", "ws://127.0.0.1:1/ws");
  EXPECT_EQ(resolve_signal_url(), "ws://127.0.0.1:1/ws");
  ScopedEnv second("RC_SIGNAL_URL", "ws://127.0.0.1:2/ws");
  EXPECT_EQ(resolve_signal_url(), "ws://127.0.0.1:2/ws");
}

}  // namespace
}  // namespace rc_net
