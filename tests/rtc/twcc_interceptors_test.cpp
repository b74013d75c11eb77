/*
 * Checks transport-wide congestion control from both ends. The sending half binds several streams
 * to one writer interceptor and reads the stamped numbers back from the packets the harness
 * captured. The receiving half feeds numbered packets through a remote stream, calls send_feedback
 * by hand and inspects the RTCP that comes out. Time is a local variable behind options.now, so
 * arrival deltas are exact and no test sleeps.
 */
#include "rtc/twcc_interceptors.h"

#include <gtest/gtest.h>

#include <deque>

#include "interceptor/twcc/twcc_receiver_interceptor.h"
#include "interceptor_harness.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

// A twcc_id of 0 stands for a stream that did not negotiate the extension: the header extension
// list then stays empty.
StreamInfo stream(uint32_t ssrc, int twcc_id) {
  StreamInfo info;
  info.ssrc = ssrc;
  info.clock_rate = 90000;
  if (twcc_id) info.rtp_header_extensions = {{std::string(transport_cc_extension_uri), twcc_id}};
  return info;
}

// Reads the number as two big-endian bytes, so 0x01 0x02 gives 258. A missing extension or one of
// another length gives nullopt, which compares unequal to any expected number.
std::optional<uint16_t> number(const RtpPacket& p, uint8_t id) {
  auto e = p.header.get_extension(id);
  if (!e || e->size() != 2) return std::nullopt;
  return uint16_t((*e)[0] << 8 | (*e)[1]);
}

TEST(TwccSequenceWriter, NumbersEveryPacketOfTheConnectionWithOneCounter) {
  auto writer_interceptor = std::move(TwccSequenceWriterBuilder().build({"pc", {}})).value();
  test::InterceptorHarness harness;
  auto& wire = harness.rtp_out;
  auto bottom = harness.rtp_writer();
  auto a = writer_interceptor->bind_local_stream(stream(1, 3), bottom);
  auto b = writer_interceptor->bind_local_stream(stream(2, 15), bottom);  // id 15: the two-byte form
  auto plain = writer_interceptor->bind_local_stream(stream(3, 0), bottom);
  // Without the extension the interceptor hands back the very writer it was given, so such a
  // stream adds no step and uses up no number.
  EXPECT_EQ(plain, bottom);
  ASSERT_TRUE(a->write(RtpPacket{}, {}));
  ASSERT_TRUE(b->write(RtpPacket{}, {}));
  ASSERT_TRUE(a->write(RtpPacket{}, {}));
  ASSERT_EQ(wire.size(), 3u);
  EXPECT_EQ(number(wire[0], 3), 0);
  EXPECT_EQ(number(wire[1], 15), 1);
  EXPECT_EQ(wire[1].header.extension_profile, two_byte_extension_profile);
  EXPECT_EQ(number(wire[2], 3), 2);

  // A packet already in the one-byte form cannot take id 15: the write fails and says why.
  RtpPacket one_byte;
  ASSERT_TRUE(one_byte.header.set_extension(1, std::vector<uint8_t>{1}));
  EXPECT_FALSE(b->write(one_byte, {}));
}

TEST(TwccReceiver, SendsFeedbackForWhatArrived) {
  auto now = std::chrono::steady_clock::time_point(10s);
  TwccReceiverOptions options;
  // The lambda holds now by reference, so each later change to the variable moves the receiver's
  // clock.
  options.now = [&] { return now; };
  options.sender_ssrc = 8;
  auto built = std::move(TwccReceiverBuilder(options).build({"pc", {}})).value();
  auto& receiver = dynamic_cast<internal::TwccReceiverInterceptor&>(*built);
  test::InterceptorHarness harness;
  auto& sent = harness.rtcp_out;
  harness.rtcp_out_of(receiver);
  auto reader = harness.remote_stream(receiver, stream(0x42, 4));
  // Transport-wide numbers 65534, 65535, 0 and 2 (1 is lost), 2 ms apart; and a packet without one.
  for (uint16_t n : {65534, 65535, 0, 2}) {
    RtpPacket p;
    p.header.ssrc = 0x42;
    // Network byte order: 65534 becomes 0xFF 0xFE.
    const uint8_t bytes[2] = {uint8_t(n >> 8), uint8_t(n)};
    ASSERT_TRUE(p.header.set_extension(4, bytes));
    ASSERT_TRUE(harness.receive(*reader, p));
    now += 2ms;
  }
  // This packet has no number to report, so the feedback below must look as if it had never come.
  ASSERT_TRUE(harness.receive(*reader, RtpPacket{}));

  receiver.send_feedback();
  ASSERT_EQ(sent.size(), 1u);
  const auto& fb = std::get<TransportLayerCc>(sent[0].at(0));
  EXPECT_EQ(fb.sender_ssrc, 8u);
  EXPECT_EQ(fb.media_ssrc, 0x42u);
  EXPECT_EQ(fb.base_sequence_number, 65534);
  // One symbol for each number from the base on, across the wrap: 65534, 65535, 0, 1, 2. The 0
  // marks the lost number 1, and a 1 marks a packet that arrived with a small delta.
  EXPECT_EQ(fb.status_symbols(), (std::vector<uint8_t>{1, 1, 1, 0, 1}));
  ASSERT_EQ(fb.recv_deltas.size(), 4u);
  EXPECT_EQ(fb.recv_deltas[1].delta_us, 2000);
  // Only received packets have a delta, so index 3 is number 2. It is measured from number 0, the
  // arrival before it, and the clock moved 2 ms between them.
  EXPECT_EQ(fb.recv_deltas[3].delta_us, 2000);
  EXPECT_TRUE(marshal_rtcp(sent[0]));

  sent.clear();
  receiver.send_feedback();  // nothing new
  EXPECT_TRUE(sent.empty());
}

// The feedback reports when packets came off the transport: packets that waited in the receive
// queue and were read together keep their arrival times 5 ms apart.
TEST(TwccReceiver, ReportsWhenPacketsArrivedNotWhenTheyWereRead) {
  const auto start = std::chrono::steady_clock::time_point(10s);
  auto now = start;
  TwccReceiverOptions options;
  options.now = [&] { return now; };
  auto built = std::move(TwccReceiverBuilder(options).build({"pc", {}})).value();
  now = start + 100ms;  // all four are read then
  auto& receiver = dynamic_cast<internal::TwccReceiverInterceptor&>(*built);
  test::InterceptorHarness harness;
  harness.rtcp_out_of(receiver);
  auto reader = harness.remote_stream(receiver, stream(0x42, 4));
  for (uint16_t n = 0; n < 4; ++n) {
    RtpPacket p;
    p.header.ssrc = 0x42;
    const uint8_t bytes[2] = {0, uint8_t(n)};
    ASSERT_TRUE(p.header.set_extension(4, bytes));
    // Arrivals are 40, 45, 50 and 55 ms after start while the clock stands at 100 ms. Stamping
    // from the clock would make the later deltas 0.
    harness.arrival = start + 40ms + n * 5ms;
    ASSERT_TRUE(harness.receive(*reader, p));
  }
  receiver.send_feedback();
  ASSERT_EQ(harness.rtcp_out.size(), 1u);
  const auto& fb = std::get<TransportLayerCc>(harness.rtcp_out[0].at(0));
  ASSERT_EQ(fb.recv_deltas.size(), 4u);
  // Starts at 1 because the first delta counts from the feedback's reference time, not from
  // another packet.
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(fb.recv_deltas[i].delta_us, 5000) << i;
}

}  // namespace
}  // namespace rtc
