#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "interceptor/twcc/twcc_recorder.h"
#include "rtc/rtcp_packet.h"
#include "rtp_test_support.h"

namespace rtc {
namespace {

using test::from_hex;

// Arrival time of each reported number, rebuilt from the message as a receiver of feedback does it.
std::map<int64_t, int64_t> arrivals_of(const TransportLayerCc& m, int64_t base) {
  std::map<int64_t, int64_t> out;
  int64_t at = int64_t(m.reference_time) * 64000;
  size_t d = 0;
  const auto symbols = m.status_symbols();
  for (size_t i = 0; i < symbols.size(); ++i) {
    if (symbols[i] == twcc_not_received) continue;
    at += m.recv_deltas.at(d++).delta_us;
    out[base + int64_t(i)] = at;
  }
  EXPECT_EQ(d, m.recv_deltas.size());
  return out;
}

TEST(TwccFeedback, ReadsEveryChunkKindAcrossTheWrap) {
  // Hand-built from the chunk examples of the draft: base 65534, 30 packets, reference time 16 × 64 ms.
  const auto wire = from_hex(
      "afcd000b" "00000001" "00000002" "fffe001e" "00001005"
      "2003"   // run of 3 × symbol 1
      "9f1c"   // one-bit vector 0 1 1 1 1 1 0 0 0 1 1 1 0 0
      "e425"   // two-bit vector 2 1 0 0 2 1 1
      "0008"   // run of 8 × symbol 0, of which 6 are within the count
      "010203" "0405060708090a0b" "ff38" "10" "0400" "1112"
      "0002");  // padding
  auto parsed = parse_rtcp(wire);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 1u);
  const auto& m = std::get<TransportLayerCc>(parsed->front());
  EXPECT_EQ(m.base_sequence_number, 65534);
  EXPECT_EQ(m.packet_status_count, 30);
  EXPECT_EQ(m.reference_time, 16u);
  EXPECT_EQ(m.fb_pkt_count, 5);
  ASSERT_EQ(m.packet_chunks.size(), 4u);
  EXPECT_EQ(std::get<TwccRunLengthChunk>(m.packet_chunks[0]), (TwccRunLengthChunk{1, 3}));
  EXPECT_EQ(std::get<TwccStatusVectorChunk>(m.packet_chunks[1]),
            (TwccStatusVectorChunk{1, {0, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0}}));
  EXPECT_EQ(std::get<TwccStatusVectorChunk>(m.packet_chunks[2]), (TwccStatusVectorChunk{2, {2, 1, 0, 0, 2, 1, 1}}));
  const auto symbols = m.status_symbols();
  ASSERT_EQ(symbols.size(), 30u);
  EXPECT_EQ(symbols.back(), twcc_not_received);
  ASSERT_EQ(m.recv_deltas.size(), 16u);
  EXPECT_EQ(m.recv_deltas[0], (TwccRecvDelta{twcc_small_delta, 250}));
  EXPECT_EQ(m.recv_deltas[11], (TwccRecvDelta{twcc_large_delta, -50000}));
  EXPECT_EQ(m.recv_deltas[13], (TwccRecvDelta{twcc_large_delta, 256000}));
  // Number 65534 + 17 (15 after the wrap) has the negative large delta after eleven small ones.
  const auto arrivals = arrivals_of(m, 65534);
  EXPECT_EQ(arrivals.at(65534), 16 * 64000 + 250);
  EXPECT_FALSE(arrivals.count(65534 + 3));
  EXPECT_EQ(arrivals.at(65534 + 17), 16 * 64000 + (1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10 + 11) * 250 - 50000);
  // Built again it is the same packet.
  auto rebuilt = marshal_rtcp(*parsed);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(*rebuilt, wire);
}

TEST(TwccFeedback, ReadsWhatChromiumSent) {
  std::ifstream in(RTC_TEST_DATA_DIR "/twcc_chromium_feedback.hex");
  ASSERT_TRUE(in) << "test data missing";
  std::string line;
  std::optional<uint16_t> next_base;
  size_t messages = 0, one_bit = 0, two_bit = 0, runs = 0, lost = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      next_base.reset();
      continue;
    }
    const auto wire = from_hex(line);
    auto parsed = parse_rtcp(wire);
    ASSERT_TRUE(parsed) << line << ": " << parsed.error();
    ASSERT_EQ(parsed->size(), 1u);
    const auto& m = std::get<TransportLayerCc>(parsed->front());
    // Chromium reports each number once, the next message starting where the last ended.
    if (next_base) {
      EXPECT_EQ(m.base_sequence_number, *next_base) << line;
    }
    next_base = uint16_t(m.base_sequence_number + m.packet_status_count);
    const auto symbols = m.status_symbols();
    ASSERT_EQ(symbols.size(), m.packet_status_count);
    EXPECT_EQ(size_t(std::count_if(symbols.begin(), symbols.end(), [](uint8_t s) { return s == 1 || s == 2; })),
              m.recv_deltas.size());
    lost += size_t(std::count(symbols.begin(), symbols.end(), twcc_not_received));
    for (const auto& c : m.packet_chunks) {
      if (std::holds_alternative<TwccRunLengthChunk>(c)) {
        ++runs;
      } else if (std::get<TwccStatusVectorChunk>(c).symbol_size == 1) {
        ++one_bit;
      } else {
        ++two_bit;
      }
    }
    auto rebuilt = marshal_rtcp(*parsed);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(*rebuilt, wire) << line;
    ++messages;
  }
  EXPECT_GT(messages, 50u);
  EXPECT_GT(one_bit, 0u);
  EXPECT_GT(two_bit, 0u);
  EXPECT_GT(runs, 0u);
  EXPECT_GT(lost, 0u);
}

TEST(TwccFeedback, RecorderFeedbackReadsBackAsTheArrivals) {
  internal::TwccRecorder recorder(7);
  // Numbers from 65530 across the wrap: some lost, one late (negative delta), one after a pause longer than
  // a large delta can carry, and long runs of loss.
  std::map<int64_t, int64_t> sent;
  int64_t t = 5'000'000;
  for (int64_t n = 65530; n < 65530 + 400; ++n) {
    if (n % 7 == 3 || (n >= 65700 && n < 65760)) continue;  // lost
    t += (n % 11 == 0) ? 70'000 : 1'000;  // now and then a delta too large for one byte
    if (n == 65800) t += 10'000'000;      // a pause: 10 s
    sent[n] = t;
  }
  sent[65650] = sent[65649] - 3000;  // arrived before its predecessor
  for (const auto& [n, at] : sent) recorder.record(0x1234, uint16_t(n), at);
  const auto messages = recorder.build_feedback();
  ASSERT_GE(messages.size(), 2u);  // the pause starts a new message

  std::map<int64_t, int64_t> reported;
  int64_t expected_base = sent.begin()->first;
  uint8_t count = messages.front().fb_pkt_count;
  for (const auto& m : messages) {
    auto wire = marshal_rtcp({m});
    ASSERT_TRUE(wire) << wire.error();
    EXPECT_LE(wire->size(), 1200u);
    auto parsed = parse_rtcp(*wire);
    ASSERT_TRUE(parsed);
    const auto& back = std::get<TransportLayerCc>(parsed->front());
    EXPECT_EQ(back.media_ssrc, 0x1234u);
    EXPECT_EQ(back.sender_ssrc, 7u);
    EXPECT_EQ(back.fb_pkt_count, count++);
    EXPECT_EQ(back.base_sequence_number, uint16_t(expected_base));
    for (const auto& [n, at] : arrivals_of(back, expected_base)) reported[n] = at;
    expected_base += back.packet_status_count;
  }
  EXPECT_EQ(expected_base, sent.rbegin()->first + 1);
  ASSERT_EQ(reported.size(), sent.size());
  for (const auto& [n, at] : sent) {
    ASSERT_TRUE(reported.count(n)) << n;
    EXPECT_LT(std::abs(reported[n] - at), 250 * 2) << n;  // quantised to 250 µs without drifting
  }
  // What was reported is not reported again; a late arrival of a reported number is ignored.
  recorder.record(0x1234, uint16_t(65600), 99'000'000);
  EXPECT_TRUE(recorder.build_feedback().empty());
}

TEST(TwccFeedback, RecorderKeepsABoundedNumberOfArrivalsUntilFeedbackIsBuilt) {
  internal::TwccRecorder recorder(1);
  for (int64_t n = 0; n < 20000; ++n) recorder.record(2, uint16_t(n), 1000 * n);
  const auto messages = recorder.build_feedback();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front().base_sequence_number, uint16_t(20000 - 16384));
  size_t reported = 0;
  for (const auto& m : messages) reported += m.packet_status_count;
  EXPECT_EQ(reported, 16384u);
}

TEST(TwccFeedback, ChunkEncodingPicksTheCompactKind) {
  using internal::encode_twcc_chunks;
  auto kinds = [](const std::vector<TwccChunk>& chunks) {
    std::string s;
    for (const auto& c : chunks)
      s += std::holds_alternative<TwccRunLengthChunk>(c) ? "R" : std::get<TwccStatusVectorChunk>(c).symbol_size == 1 ? "1" : "2";
    return s;
  };
  EXPECT_EQ(kinds(encode_twcc_chunks(std::vector<uint8_t>(100, 1))), "R");
  EXPECT_EQ(kinds(encode_twcc_chunks({1, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 0})), "1");
  EXPECT_EQ(kinds(encode_twcc_chunks({1, 2, 1, 0, 1, 1, 1})), "2");
  EXPECT_EQ(kinds(encode_twcc_chunks({2, 2, 2, 2, 2, 2, 2, 2, 1})), "R1");
  std::vector<uint8_t> long_loss(9000, 0);
  EXPECT_EQ(kinds(encode_twcc_chunks(long_loss)), "RR");  // a run holds at most 8191
}

}  // namespace
}  // namespace rtc
