// RC_PLAYOUT_DELAY and the extension payload it gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "rc-net/playout/playout_delay.h"

namespace rc_net {
namespace {

using Payload = std::array<std::uint8_t, 3>;

TEST(PlayoutDelayValue, ReadsMinAndMaxOrFallsBackToTheDefaults) {
  struct Case {
    // An empty `raw` stands for an unset variable, while an empty `expected` means the delay is
    // switched off; unset therefore gives the defaults and not "off".
    std::optional<std::string> raw;
    std::optional<PlayoutDelay> expected;
  };
  const PlayoutDelay defaults{0, 300};
  // Only the first two fields count, so "20,200,junk" is valid. Order is not checked here:
  // "500,100" stays as it is, and the encoder sorts it out. 4294967296 is one more than 32 bits
  // hold and falls back to the defaults. The literals with \xff are split because the escape would
  // otherwise take in the digits after it.
  const Case cases[] = {
      {std::nullopt, defaults},
      {"off", std::nullopt},
      {"OfF", std::nullopt},
      {" \t off \n", std::nullopt},
      {"\u00A0OFF\u3000", std::nullopt},  // Unicode blanks around it
      {"of f", defaults},
      {"offf", defaults},
      {"20,200", PlayoutDelay{20, 200}},
      {"+20,+200", PlayoutDelay{20, 200}},
      {" 20 ,\t200 ", PlayoutDelay{20, 200}},
      {"20,200,5", PlayoutDelay{20, 200}},
      {"20,200,junk", PlayoutDelay{20, 200}},
      {"0020,0", PlayoutDelay{20, 0}},
      {"500,100", PlayoutDelay{500, 100}},
      {"4294967295,4294967295", PlayoutDelay{4294967295u, 4294967295u}},
      {"", defaults},
      {"20", defaults},
      {"20,", defaults},
      {",200", defaults},
      {"-1,200", defaults},
      {"20,abc", defaults},
      {"20,2 00", defaults},
      {"++20,200", defaults},
      {"+,200", defaults},
      {"4294967296,200", defaults},
      {"99999999999999999999,200", defaults},
      {"\xff" "20,200", defaults},  // not valid Unicode
      {"\xff" "off", defaults},
  };
  for (const auto& c : cases) {
    const auto raw = c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt;
    EXPECT_EQ(playout_delay_from_value(raw), c.expected) << (c.raw ? "\"" + *c.raw + "\"" : "unset");
  }
}

// All the values are set within one process, so a result cached at the first call would fail at
// the second.
TEST(PlayoutDelayValue, EnvironmentIsReadAnewEachTime) {
  ::unsetenv("RC_PLAYOUT_DELAY");
  EXPECT_EQ(playout_delay_from_env(), (PlayoutDelay{0, 300}));
  ::setenv("RC_PLAYOUT_DELAY", "40,80", 1);
  EXPECT_EQ(playout_delay_from_env(), (PlayoutDelay{40, 80}));
  ::setenv("RC_PLAYOUT_DELAY", "Off", 1);
  EXPECT_EQ(playout_delay_from_env(), std::nullopt);
  ::unsetenv("RC_PLAYOUT_DELAY");
}

// Three bytes hold two 12-bit numbers, the minimum first, in units of 10 ms. 20,200 gives 2 and
// 20, that is 0x002 and 0x014, hence 00 20 14. For 500,100 the maximum of 10 rises to the minimum
// of 50: 03 20 32. Values above 40950 ms stop at 0xFFF. The largest 32-bit input also guards the
// rounding, as adding 9 in 32 bits would wrap round to 8.
TEST(PlayoutDelayPayload, TwelveBitTensRoundedUpCappedAndOrdered) {
  struct Case {
    PlayoutDelay delay;
    Payload payload;
  };
  const Case cases[] = {
      {{0, 300}, {0x00, 0x00, 0x1E}},
      {{20, 200}, {0x00, 0x20, 0x14}},
      {{15, 9}, {0x00, 0x20, 0x02}},  // 9 ms rounds up to 1, then rises to the minimum
      {{500, 100}, {0x03, 0x20, 0x32}},
      {{50000, 60000}, {0xFF, 0xFF, 0xFF}},
      {{4294967295u, 4294967295u}, {0xFF, 0xFF, 0xFF}},
      {{0, 0}, {0x00, 0x00, 0x00}},
      {{1, 1}, {0x00, 0x10, 0x01}},
      {{10, 10}, {0x00, 0x10, 0x01}},
      {{11, 11}, {0x00, 0x20, 0x02}},
      {{40950, 0}, {0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encode_playout_delay(c.delay), c.payload) << c.delay.min_ms << "," << c.delay.max_ms;
}

}  // namespace
}  // namespace rc_net
