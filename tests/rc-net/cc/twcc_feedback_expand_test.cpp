// Expansion of one transport-wide feedback message against the send history.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rc-net/cc/twcc_state.h"

namespace rc_net {
namespace {

using rtc::TransportLayerCc;
using rtc::TwccRecvDelta;
using rtc::TwccRunLengthChunk;
using rtc::TwccStatusVectorChunk;

// The tests call twcc_expand directly and compare the vector it returns, so neither a chain nor
// the shared result queue takes part.
class TwccExpand : public ::testing::Test {
 protected:
  // Records the numbers with send time 1000 × number and size 100 + number.
  void record(std::uint16_t first, int count) {
    for (int i = 0; i < count; ++i) {
      // The cast wraps the number at 65536, and the send time and size follow the wrapped value:
      // after 65535 comes number 0 with send time 0 and size 100.
      const auto n = std::uint16_t(first + i);
      twcc_record(*state_, n, 1000u * n, 100u + n);
    }
  }

  // The status count, the chunks and the deltas are passed separately and not checked against each
  // other, so a test can build a message in which they disagree.
  static TransportLayerCc message(std::uint16_t base, std::uint16_t count, std::uint32_t reference_time,
                                  std::vector<rtc::TwccChunk> chunks, std::vector<TwccRecvDelta> deltas) {
    TransportLayerCc m;
    m.base_sequence_number = base;
    m.packet_status_count = count;
    m.reference_time = reference_time;
    m.packet_chunks = std::move(chunks);
    m.recv_deltas = std::move(deltas);
    return m;
  }

  // Two-bit symbols are needed here because one-bit symbols can only say lost or received. 0 is
  // lost, 1 a small delta, 2 a large or negative delta and 3 the reserved value.
  static TwccStatusVectorChunk two_bit(std::vector<std::uint8_t> symbols) { return {2, std::move(symbols)}; }

  std::shared_ptr<TwccState> state_ = new_twcc_state(std::make_shared<TwccFeedback>());
};

// The reference time counts in steps of 64 ms, so 2 starts the arrival at 128000 µs. The first
// delta makes it 129000, the lost packet 101 takes no delta and carries that value along, and 102
// arrives at 129250.
TEST_F(TwccExpand, RunningArrivalAndLostPacketsOfOneMessage) {
  record(100, 3);
  const auto m = message(100, 3, 2, {two_bit({1, 0, 1})}, {{1, 1000}, {1, 250}});
  EXPECT_EQ(twcc_expand(*state_, m), (std::vector<TwccResult>{{100, 100000, 129000, 200, true},
                                                              {101, 101000, 129000, 201, false},
                                                              {102, 102000, 129250, 202, true}}));
}

TEST_F(TwccExpand, OnlyNumbersInTheHistoryGiveResultsButEveryDeltaCounts) {
  record(100, 1);
  // The arrival runs 1000, 3000, 6000. Skipping the delta of 101 would put 102 at 4000 instead.
  record(102, 1);
  // 101 was never recorded: no result for it, yet its delta moves the running arrival.
  const auto m = message(100, 3, 0, {two_bit({1, 1, 1})}, {{1, 1000}, {1, 2000}, {1, 3000}});
  EXPECT_EQ(twcc_expand(*state_, m),
            (std::vector<TwccResult>{{100, 100000, 1000, 200, true}, {102, 102000, 6000, 202, true}}));
}

TEST_F(TwccExpand, StatusListIsCutToTheStatusCount) {
  record(0, 30);
  // The first chunk alone describes 20 packets, but the status count of 7 ends the list inside it.
  // The second chunk, whose five received packets would need deltas, is not reached.
  const auto m = message(0, 7, 0, {TwccRunLengthChunk{0, 20}, TwccRunLengthChunk{1, 5}}, {});
  const auto results = twcc_expand(*state_, m);
  ASSERT_EQ(results.size(), 7u);
  EXPECT_EQ(results.back().seq, 6u);
  for (const auto& r : results) EXPECT_FALSE(r.received);
}

TEST_F(TwccExpand, StopsAtTheFirstReceivedPacketWithoutADelta) {
  record(10, 6);
  // Four received packets but only two deltas: 10, 11 (lost), 12 give results; 13 has no delta.
  const auto m = message(10, 6, 0, {two_bit({1, 0, 2, 1, 0, 1})}, {{1, 500}, {2, 750}});
  const auto results = twcc_expand(*state_, m);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2].seq, 12u);
  EXPECT_EQ(results[2].arrival_us, 1250);
}

TEST_F(TwccExpand, ANegativeSumIsStoredAsZero) {
  record(5, 2);
  // Only the stored value is raised to zero; the sum itself stays negative. It goes from -8000 to
  // -5000, whereas a sum reset to zero would give the second packet 3000.
  const auto m = message(5, 2, 0, {two_bit({2, 1})}, {{2, -8000}, {1, 3000}});
  const auto results = twcc_expand(*state_, m);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].arrival_us, 0);
  EXPECT_EQ(results[1].arrival_us, 0);  // the running sum is -5000
}

TEST_F(TwccExpand, TheReservedSymbolCountsAsReceivedButTakesNoDelta) {
  record(1, 3);
  // The stack delivers deltas only for the two delta symbols, so the 3 must not take the delta of 3.
  const auto m = message(1, 3, 0, {two_bit({1, 3, 1})}, {{1, 1000}, {1, 500}});
  EXPECT_EQ(twcc_expand(*state_, m), (std::vector<TwccResult>{{1, 1000, 1000, 101, true},
                                                              {2, 2000, 1000, 102, true},
                                                              {3, 3000, 1500, 103, true}}));
}

TEST_F(TwccExpand, BaseIsUnwrappedAcrossTheWrap) {
  record(65534, 4);  // recorded as 65534 .. 65537
  // The highest recorded number is 65537 by now. The base 65535 lies two below it and stays in the
  // first cycle, and the next packet continues to 65536 instead of falling back to 0.
  const auto m = message(65535, 2, 0, {TwccRunLengthChunk{1, 2}}, {{1, 250}, {1, 250}});
  const auto results = twcc_expand(*state_, m);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].seq, 65535u);
  EXPECT_EQ(results[1].seq, 65536u);
  EXPECT_EQ(results[1].send_us, 0u);  // recorded as the short number 0
}

TEST_F(TwccExpand, ARepeatedNumberKeepsTheLaterSendTimeAndSize) {
  twcc_record(*state_, 7, 10, 100);
  twcc_record(*state_, 7, 20, 300);
  const auto results = twcc_expand(*state_, message(7, 1, 0, {TwccRunLengthChunk{1, 1}}, {{1, 0}}));
  EXPECT_EQ(results, (std::vector<TwccResult>{{7, 20, 0, 300, true}}));
  // Both records unwrap to the same key, so the second replaces the first and takes no further
  // room in the history.
  EXPECT_EQ(state_->sent.lock()->history.size(), 1u);
}

TEST_F(TwccExpand, HistoryKeepsTheNewestEntriesAndForgetsTheSmallest) {
  // The bound is inclusive, so one packet more than the cap is recorded and number 0 has to go.
  // The message then asks for 0 and 1 and gets a result for 1 alone.
  for (std::uint32_t i = 0; i <= twcc_history_cap; ++i) twcc_record(*state_, std::uint16_t(i), i, 1);
  EXPECT_EQ(state_->sent.lock()->history.size(), twcc_history_cap);
  const auto results = twcc_expand(*state_, message(0, 2, 0, {TwccRunLengthChunk{0, 2}}, {}));
  EXPECT_EQ(results, (std::vector<TwccResult>{{1, 1, 0, 1, false}}));
}

}  // namespace
}  // namespace rc_net
