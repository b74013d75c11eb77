// Unwrapping of transport-wide numbers, for sent packets and for feedback bases alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "rc-net/cc/twcc_state.h"

namespace rc_net {
namespace {

// last_seq is the highest unwrapped number so far, and none before the first packet, when a number
// is taken as it stands.
struct UnwrapCase {
  const char* name;
  std::optional<std::uint64_t> last_seq;
  std::uint16_t number;
  std::uint64_t expected;
};

// The candidates are the number plus multiples of 65536, and the one closest to last_seq wins. For
// 65000 and 10 they are 10 and 65546, at distances 64990 and 546. For 98304 and 0 both 65536 and
// 131072 are 32768 away, so the lower is taken. For 5 and 65535 the closest would be -1, which
// does not exist, so the number stays in the first cycle.
TEST(TwccUnwrap, PlacesEachNumberInTheNearestCycle) {
  const UnwrapCase cases[] = {
      {"nothing recorded yet", std::nullopt, 10, 10},
      {"late packet of the current cycle", 100, 90, 90},
      {"late packet just before the last wrap", 65540, 65530, 65530},
      {"feedback base just before the last wrap", 70000, 65530, 65530},
      {"base after a wrap the history has not reached", 65000, 10, 65546},
      {"exactly half a cycle below stays in the current cycle", 65535, 32767, 32767},
      {"just over half a cycle below goes to the next cycle", 65535, 32766, 98302},
      {"a tie between two cycles goes to the lower", 98304, 0, 65536},
      {"exactly half a cycle above, in the first cycle", 0, 32768, 32768},
      {"exactly half a cycle above goes to the lower cycle", 65636, 32868, 32868},
      {"just under half a cycle above stays ahead", 65636, 32867, 98403},
      {"no cycle below zero", 5, 65535, 65535},
  };
  for (const auto& c : cases) EXPECT_EQ(twcc_unwrap(c.last_seq, c.number), c.expected) << c.name;
}

// Records the numbers in order and returns the unwrapped keys of the history and the final last_seq.
struct Recorded {
  std::vector<std::uint64_t> keys;
  std::optional<std::uint64_t> last_seq;
};

// Send time and size are fixed, as only the keys matter here. The keys come out in ascending
// order, not in the order of recording.
Recorded record_all(const std::vector<std::uint16_t>& numbers) {
  auto state = new_twcc_state(std::make_shared<TwccFeedback>());
  for (std::uint16_t n : numbers) twcc_record(*state, n, 0, 100);
  Recorded out;
  // Held until the function returns, so the keys and last_seq are read from the same state.
  auto guard = state->sent.lock();
  for (const auto& [seq, sent] : guard->history) out.keys.push_back(seq);
  out.last_seq = guard->last_seq;
  return out;
}

TEST(TwccRecord, UnwrapsSentNumbersAgainstTheHighestRecorded) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> numbers;
    std::vector<std::uint64_t> keys;
    std::uint64_t last_seq;
  };
  // In the long case, 4 raises last_seq to 65540. The late 65530 is ten below it and keeps its own
  // key without lowering last_seq, and 5 then becomes 65541. In the last case 32766 is 32769 below
  // 65535 but only 32767 below the next cycle's 98302, so it counts as newer.
  const Case cases[] = {
      {"across a wrap", {65534, 65535, 0, 1}, {65534, 65535, 65536, 65537}, 65537},
      {"a late packet leaves last_seq alone", {100, 90}, {90, 100}, 100},
      {"a late packet from before the wrap stays in its cycle",
       {65534, 65535, 0, 4, 65530, 5},
       {65530, 65534, 65535, 65536, 65540, 65541},
       65541},
      {"exactly half a cycle below", {65535, 32767}, {32767, 65535}, 65535},
      {"just over half a cycle below", {65535, 32766}, {65535, 98302}, 98302},
  };
  for (const auto& c : cases) {
    const Recorded r = record_all(c.numbers);
    EXPECT_EQ(r.keys, c.keys) << c.name;
    EXPECT_EQ(r.last_seq, c.last_seq) << c.name;
  }
}

}  // namespace
}  // namespace rc_net
