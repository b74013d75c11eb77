// The feedback interceptor in a peer connection's real interceptor chain, placed as the connection
// factory places it: the stack's defaults, this interceptor, the playout delay, then the stack's
// transport-wide numbering last.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rc-net/cc/twcc_feedback_interceptor.h"
#include "rc-net/playout/playout_delay_interceptor.h"
#include "rtc/header_extension.h"
#include "rtc/interceptor_defaults.h"
#include "rtc/interceptor_registry.h"
#include "rtc/rtcp_packet.h"
#include "rtp_test_support.h"

namespace rc_net {
namespace {

// Both elements ride on the same packet, so the two ids have to differ. The tests use them again
// to look the elements up in the headers that reached the wire.
constexpr std::uint8_t twcc_id = 5;
constexpr std::uint8_t playout_id = 3;

using rtc::test::run_awaitable;

// The flag switches the header extensions alone. The feedback list, transport-cc included, is the
// same either way, so the test without extensions shows that listing the feedback type is not
// enough to get results.
rtc::StreamInfo video_stream(bool negotiated) {
  rtc::StreamInfo info;
  info.ssrc = 0x1234;
  info.payload_type = 96;
  info.mime_type = "video/VP8";
  info.clock_rate = 90000;
  if (negotiated)
    info.rtp_header_extensions = {{std::string(rtc::transport_cc_extension_uri), twcc_id},
                                  {std::string(rtc::playout_delay_extension_uri), playout_id}};
  info.rtcp_feedback = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  return info;
}

// A feedback message saying that `count` packets from `base` arrived 250 µs apart.
rtc::TransportLayerCc all_received(std::uint16_t base, std::uint16_t count) {
  // The reference time is left unset, and the expected arrival times accordingly count from zero:
  // 250, 500, 750 and 1000 for four packets.
  rtc::TransportLayerCc m;
  m.sender_ssrc = 1;
  m.media_ssrc = 0x1234;
  m.base_sequence_number = base;
  m.packet_status_count = count;
  // One run-length chunk gives the whole range the same status. A small-delta status calls for one
  // receive delta per packet, so the deltas assigned next must number `count` as well.
  m.packet_chunks = {rtc::TwccRunLengthChunk{rtc::twcc_small_delta, count}};
  m.recv_deltas.assign(count, rtc::TwccRecvDelta{rtc::twcc_small_delta, 250});
  return m;
}

// Holds one chain with a fake transport at its lower end: written packets collect in wire_, and
// RTCP reads are served from incoming_. A test has to call build() first, because writer_ and
// reader_ are null until then.
class TwccFeedbackChain : public ::testing::Test {
 protected:
  void build(bool negotiated) {
    rtc::InterceptorRegistry registry;
    rtc::add_default_interceptors(registry);
    // The builder shares feedback_ with the fixture, which is how a test sees the results without
    // reaching into the chain. The numbering is added after this interceptor, yet its number must
    // already be in the header when this one looks at a packet, since the number found there is
    // what gets recorded.
    registry.add(std::make_shared<TwccFeedbackBuilder>(feedback_));
    registry.add(std::make_shared<PlayoutDelayBuilder>(PlayoutDelay{20, 200}));
    rtc::add_transport_sequence_numbering(registry);
    auto chain = registry.build({"pc", {}});
    ASSERT_TRUE(chain) << chain.error();
    chain_ = std::move(chain).value();
    writer_ = chain_->bind_local_stream(video_stream(negotiated),
                                        rtc::make_rtp_writer([this](rtc::RtpPacket p, const rtc::Attributes&) {
                                          // Read before the move on the next line, which may leave
                                          // p without its payload.
                                          const std::size_t n = p.payload.size();
                                          wire_.push_back(std::move(p));
                                          return rtc::RtpResult<std::size_t>(n);
                                        }));
    reader_ = chain_->bind_rtcp_reader(rtc::make_rtcp_reader([this]() -> boost::asio::awaitable<rtc::RtpResult<rtc::RtcpReadResult>> {
      // With nothing delivered by arrive(), a read fails instead of waiting. A read does not clear
      // incoming_, so a later read would return the same packets again.
      if (!incoming_) co_return rtc::RtpError{"transport closed"};
      co_return rtc::RtcpReadResult{*incoming_, {}};
    }));
  }

  // Payloads grow by one byte per packet (100, 101, 102, ...), so a result's size tells which
  // packet it belongs to. The RTP sequence numbers start at 1000 on every call.
  void send(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      rtc::RtpPacket p;
      p.header.ssrc = 0x1234;
      p.header.payload_type = 96;
      p.header.sequence_number = std::uint16_t(1000 + i);
      p.payload.assign(100 + i, 0xAB);
      ASSERT_TRUE(writer_->write(std::move(p), {}));
    }
  }

  // The members of a compound packet as the stack's parser delivers them from the wire.
  void arrive(const std::vector<rtc::RtcpPacket>& members) {
    // A failed assertion leaves only this helper, not the test. incoming_ then keeps its former
    // value, and in a fresh fixture the next read reports the closed transport.
    auto bytes = rtc::marshal_rtcp(members);
    ASSERT_TRUE(bytes) << bytes.error();
    auto parsed = rtc::parse_rtcp(*bytes);
    ASSERT_TRUE(parsed) << parsed.error();
    incoming_ = std::move(parsed).value();
  }

  void TearDown() override {
    // The chain is null when build() did not run or stopped at its assertion.
    if (chain_) {
      EXPECT_TRUE(chain_->close());
    }
  }

  std::shared_ptr<TwccFeedback> feedback_ = std::make_shared<TwccFeedback>();
  std::shared_ptr<rtc::InterceptorChain> chain_;
  std::shared_ptr<rtc::RtpWriter> writer_;
  std::shared_ptr<rtc::RtcpReader> reader_;
  std::vector<rtc::RtpPacket> wire_;
  // Empty stands for a closed transport, as opposed to a batch with no packets in it.
  std::optional<std::vector<rtc::RtcpPacket>> incoming_;
};

TEST_F(TwccFeedbackChain, RecordsTheNumbersTheStackWroteAndExpandsEveryFeedbackMessage) {
  build(true);
  send(4);
  ASSERT_EQ(wire_.size(), 4u);
  std::vector<std::uint64_t> numbers;
  for (const auto& p : wire_) {
    auto number = p.header.get_extension(twcc_id);
    ASSERT_TRUE(number && number->size() == 2);
    // The number travels high byte first: bytes 0x01 0x02 would give 0x0102, or 258.
    numbers.push_back(std::uint64_t((*number)[0] << 8 | (*number)[1]));
    auto delay = p.header.get_extension(playout_id);
    ASSERT_TRUE(delay);
    // The playout delay extension packs two 12-bit values in steps of 10 ms. 20 ms becomes 0x002
    // and 200 ms becomes 0x014, which together make the bytes 00 20 14.
    EXPECT_EQ(std::vector<std::uint8_t>(delay->begin(), delay->end()), (std::vector<std::uint8_t>{0x00, 0x20, 0x14}));
  }
  // Sending fills the history only; results come into being when feedback is read.
  EXPECT_EQ(twcc_total(*feedback_), 0u);

  // The same message twice, with a picture-loss request between them, in one compound packet.
  const auto message = all_received(std::uint16_t(numbers.front()), 4);
  arrive({message, rtc::PictureLossIndication{1, 0x1234}, message});
  // Copied before the read, to show that the interceptor hands on the compound packet as it came,
  // picture-loss request included.
  const auto delivered = *incoming_;
  auto batch = run_awaitable(reader_->read());
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->packets, delivered);

  const auto results = drain_twcc(*feedback_);
  // Two messages of four packets make eight results: a repeated message is expanded again rather
  // than recognised as a duplicate, and the picture-loss request adds none.
  ASSERT_EQ(results.size(), 8u);
  EXPECT_EQ(twcc_total(*feedback_), 8u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    EXPECT_EQ(r.seq, numbers[i % 4]);
    EXPECT_EQ(r.size, 100 + i % 4 + 12);  // the payload and the fixed header, not the extensions
    // The running arrival starts over with each message. Result 5 is the second packet of the
    // second message, so it has size 113 and arrival 500, not 1500.
    EXPECT_EQ(r.arrival_us, std::int64_t(250 * (i % 4 + 1)));
    EXPECT_TRUE(r.received);
    // Result 4 goes back to the first packet sent, whose send time may lie before that of result
    // 3, so the order is checked within a message only.
    if (i % 4 != 0) {
      EXPECT_GE(r.send_us, results[i - 1].send_us);
    }
  }
}

// The feedback message is well formed and names three packets, but with no extension negotiated
// nothing was recorded for it to match.
TEST_F(TwccFeedbackChain, APeerWithoutTheExtensionsGetsUntouchedPacketsAndNoResults) {
  build(false);
  send(3);
  for (const auto& p : wire_) EXPECT_TRUE(p.header.extensions.empty());
  arrive({all_received(0, 3)});
  ASSERT_TRUE(run_awaitable(reader_->read()));
  EXPECT_TRUE(drain_twcc(*feedback_).empty());
  EXPECT_EQ(twcc_total(*feedback_), 0u);
}

// arrive() is not called, so the fake transport answers the read with its error.
TEST_F(TwccFeedbackChain, AReadErrorPassesThroughUnchanged) {
  build(true);
  auto batch = run_awaitable(reader_->read());
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error(), "transport closed");
}

}  // namespace
}  // namespace rc_net
