// One video stream end to end without a connection: sample track → sending chain → SRTP → datagrams →
// SRTP → receiving chain → frame assembler, with the receiver's NACK and transport-wide feedback going back
// over SRTCP to the sender's chain, which resends the lost packet.
#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/io_context.hpp>

#include "rtc/interceptor_registry.h"
#include "rtc/nack_interceptors.h"
#include "rtc/report_interceptors.h"
#include "rtc/sample_builder.h"
#include "rtc/sample_track.h"
#include "rtc/srtp_session.h"
#include "rtc/twcc_interceptors.h"
#include "rtc/vp8_depacketizer.h"
#include "rtp_test_support.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

// One peer. The queues play the network: the other side's writer appends to them and this side's
// reader takes from the front.
struct Side {
  std::unique_ptr<SrtpSession> srtp;
  std::deque<std::vector<uint8_t>> inbound_rtp, inbound_rtcp;  // protected datagrams from the peer
};

// Both chains are bound with this same description, so the extension id 3 that the sender writes
// is the one the receiver looks up.
StreamInfo video_stream() {
  StreamInfo info;
  info.ssrc = 0x1111;
  info.payload_type = 96;
  info.mime_type = "video/VP8";
  info.clock_rate = 90000;
  info.rtp_header_extensions = {{std::string(transport_cc_extension_uri), 3}};
  info.rtcp_feedback = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  return info;
}

TEST(SampleTrackPipeline, FramesArriveWholeAndALostPacketIsResentOnNack) {
  boost::asio::io_context io;
  const std::vector<uint8_t> k1(16, 1), s1(14, 2), k2(16, 3), s2(14, 4);
  // The key pairs are crossed: the first key and salt of one side are the second of the other, so
  // each can open what the other protected.
  Side host{std::move(SrtpSession::create({k1, s1, k2, s2})).value(), {}, {}};
  Side viewer{std::move(SrtpSession::create({k2, s2, k1, s1})).value(), {}, {}};

  // Sender.
  InterceptorRegistry host_registry;
  host_registry.add(std::make_shared<NackResponderBuilder>());
  host_registry.add(std::make_shared<ReportSenderBuilder>());
  host_registry.add(std::make_shared<TwccSequenceWriterBuilder>());
  // Both chains share this executor, so their background work advances only while the test runs
  // io.
  auto host_chain = std::move(host_registry.build({"host", io.get_executor()})).value();
  int sent = 0;
  auto host_transport = make_rtp_writer([&](RtpPacket p, const Attributes&) -> RtpResult<size_t> {
    auto wire = marshal_rtp(p);
    if (!wire) return RtpError{wire.error()};
    auto protected_rtp = host.srtp->protect_rtp(*wire);
    if (!protected_rtp) return RtpError{protected_rtp.error()};
    // Resent packets pass through here and are counted too, so only the fifth write is lost and
    // its resend gets through. The writer still reports success, which leaves the NACK as the only
    // sign of the loss.
    if (++sent != 5) viewer.inbound_rtp.push_back(*protected_rtp);  // the link loses the 5th packet
    return protected_rtp->size();
  });
  auto host_rtcp_reader = host_chain->bind_rtcp_reader(make_rtcp_reader([&]() -> boost::asio::awaitable<RtpResult<RtcpReadResult>> {
    // An empty queue is an error rather than a wait, so a read always finishes. Callers check the
    // queue first.
    if (host.inbound_rtcp.empty()) co_return RtpError{"no RTCP"};
    auto plain = host.srtp->unprotect_rtcp(host.inbound_rtcp.front());
    // Popped before the result is checked, so a datagram that fails to open does not stay at the
    // front and block the next ones.
    host.inbound_rtcp.pop_front();
    if (!plain) co_return RtpError{plain.error()};
    auto packets = parse_rtcp(*plain);
    if (!packets) co_return RtpError{packets.error()};
    co_return RtcpReadResult{std::move(packets).value(), {}};
  }));
  SampleTrack track("video", "rc-screen", "video/VP8");
  ASSERT_TRUE(track.bind({0x1111, 96, 90000, "video/VP8", host_chain->bind_local_stream(video_stream(), host_transport)}));

  // Receiver.
  InterceptorRegistry viewer_registry;
  NackGeneratorOptions nack;
  // Shorter than the 10 ms step of the wait loop below, so the test does not wait long for either
  // report.
  nack.interval = 5ms;
  viewer_registry.add(std::make_shared<NackGeneratorBuilder>(nack));
  viewer_registry.add(std::make_shared<ReportReceiverBuilder>());
  TwccReceiverOptions twcc;
  twcc.interval = 5ms;
  viewer_registry.add(std::make_shared<TwccReceiverBuilder>(twcc));
  auto viewer_chain = std::move(viewer_registry.build({"viewer", io.get_executor()})).value();
  // Called from the viewer's periodic work while io runs; what it queues is read later through the
  // host's RTCP reader.
  viewer_chain->bind_rtcp_writer(make_rtcp_writer([&](const std::vector<RtcpPacket>& packets, const Attributes&) -> RtpResult<size_t> {
    auto wire = marshal_rtcp(packets);
    if (!wire) return RtpError{wire.error()};
    auto protected_rtcp = viewer.srtp->protect_rtcp(*wire);
    if (!protected_rtcp) return RtpError{protected_rtcp.error()};
    host.inbound_rtcp.push_back(*protected_rtcp);
    return protected_rtcp->size();
  }));
  auto viewer_reader = viewer_chain->bind_remote_stream(video_stream(), make_rtp_reader([&]() -> boost::asio::awaitable<RtpResult<RtpReadResult>> {
    if (viewer.inbound_rtp.empty()) co_return RtpError{"no RTP"};
    auto plain = viewer.srtp->unprotect_rtp(viewer.inbound_rtp.front());
    viewer.inbound_rtp.pop_front();
    if (!plain) co_return RtpError{plain.error()};
    auto packet = parse_rtp(*plain);
    if (!packet) co_return RtpError{packet.error()};
    co_return RtpReadResult{std::move(packet).value(), {}, {}};
  }));
  SampleBuilder assembler(2048, 90000, std::make_unique<Vp8Depacketizer>());
  // Four frames of 33 ms span about 100 ms, well under this limit, so the incomplete frame is
  // still waiting when the resend arrives.
  assembler.set_max_time_delay(300ms);
  std::vector<std::vector<uint8_t>> assembled;
  // An ASSERT in here leaves only the lambda, not the whole test.
  auto receive_all = [&] {
    while (!viewer.inbound_rtp.empty()) {
      // The read runs on an io_context of its own, so draining the queue does not advance the
      // timers on io.
      auto r = test::run_awaitable(viewer_reader->read());
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(r->packet.header.get_extension(3)) << "every packet carries its transport-wide number";
      assembler.push(r->packet);
      while (auto s = assembler.pop()) assembled.push_back(s->data);
    }
  };

  std::vector<std::vector<uint8_t>> frames;
  for (int f = 0; f < 4; ++f) {
    // Sizes are 1500, 2200, 2900 and 3600 bytes, each frame filled with its own value, so a
    // mixed-up or shortened frame shows in the final comparison.
    frames.emplace_back(size_t(1500 + 700 * f), uint8_t(f + 1));
    Sample s;
    s.data = frames.back();
    s.duration = 33ms;
    ASSERT_TRUE(track.write_sample(s));
  }
  receive_all();
  // The fourth frame is complete but has to wait behind the third, so only the first two come out.
  ASSERT_EQ(assembled.size(), 2u);  // frames of 2, 2, 3 and 4 packets: the 5th begins the third

  // The viewer's periodic work sends a NACK and transport-wide feedback; the host's reader answers it.
  bool nack_seen = false, feedback_seen = false;
  // At most 500 steps of up to 10 ms, so a missing report fails the test after about 5 s instead
  // of hanging it.
  for (int i = 0; i < 500 && !(nack_seen && feedback_seen); ++i) {
    io.run_one_for(10ms);
    // The queue is emptied before the flags are tested again, so a NACK that was seen has already
    // gone through the host's chain.
    while (!host.inbound_rtcp.empty()) {
      auto batch = test::run_awaitable(host_rtcp_reader->read());
      ASSERT_TRUE(batch) << batch.error();
      for (const auto& p : batch->packets) {
        nack_seen = nack_seen || std::holds_alternative<TransportLayerNack>(p);
        feedback_seen = feedback_seen || std::holds_alternative<TransportLayerCc>(p);
      }
    }
  }
  EXPECT_TRUE(nack_seen);
  EXPECT_TRUE(feedback_seen);
  receive_all();
  // Equality covers order as well as content: the third frame, completed by the resend, must come
  // out before the fourth.
  EXPECT_EQ(assembled, frames);
  // The chains are closed while the sessions and queues that their writers hold by reference still
  // exist.
  ASSERT_TRUE(host_chain->close());
  ASSERT_TRUE(viewer_chain->close());
}

}  // namespace
}  // namespace rtc
