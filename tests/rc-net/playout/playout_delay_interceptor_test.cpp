// The playout-delay interceptor on a local stream: the id it learns, its stderr lines, the packets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "interceptor_harness.h"
#include "rc-net/playout/playout_delay_interceptor.h"
#include "rtc/header_extension.h"

namespace rc_net {
namespace {

// The SSRC is the same as in packet(), so the packets written belong to the stream that was bound.
rtc::StreamInfo stream(std::vector<rtc::StreamHeaderExtension> extensions) {
  rtc::StreamInfo info;
  info.ssrc = 0x77;
  info.mime_type = "video/VP8";
  info.rtp_header_extensions = std::move(extensions);
  return info;
}

// The id is a plain int so that tests can pass values no RTP header can hold, such as 259 or -1.
rtc::StreamHeaderExtension playout(int id) { return {std::string(rtc::playout_delay_extension_uri), id}; }
rtc::StreamHeaderExtension transport_cc(int id) { return {std::string(rtc::transport_cc_extension_uri), id}; }

class PlayoutDelayInterceptorTest : public ::testing::Test {
 protected:
  // The delay of 20,200 ms is what the tests expect on the wire as 00 20 14. One test calls this
  // again by hand to get an interceptor that has learnt no id.
  void SetUp() override {
    auto built = PlayoutDelayBuilder(PlayoutDelay{20, 200}).build({"pc", {}});
    ASSERT_TRUE(built);
    interceptor_ = std::move(built).value();
  }

  // Binds the stream and returns what the binding printed on stderr.
  std::string bind(const rtc::StreamInfo& info) {
    ::testing::internal::CaptureStderr();
    // An arbitrary count that the harness's writer reports; seeing 42 come back shows that the
    // interceptor hands on the next writer's result.
    harness_.rtp_write_bytes = 42;
    writer_ = harness_.local_stream(*interceptor_, info);
    return ::testing::internal::GetCapturedStderr();
  }

  // Equal numbers give equal packets, which lets tests build the expected packet by a second call.
  static rtc::RtpPacket packet(std::uint16_t seq) {
    rtc::RtpPacket p;
    p.header.ssrc = 0x77;
    p.header.sequence_number = seq;
    p.payload = {1, 2, 3, 4};
    return p;
  }

  std::shared_ptr<rtc::Interceptor> interceptor_;
  std::shared_ptr<rtc::RtpWriter> writer_;
  rtc::test::InterceptorHarness harness_;
  // A reference into the harness, so it must be declared after it; clearing it empties the
  // harness's own record.
  std::vector<rtc::RtpPacket>& wire_ = harness_.rtp_out;
};

TEST_F(PlayoutDelayInterceptorTest, NegotiatedIdPutsThePayloadOnEveryPacket) {
  EXPECT_EQ(bind(stream({transport_cc(5), playout(3)})), "[rc-net] playout-delay negotiated as extmap id 3\n");
  ::testing::internal::CaptureStderr();
  for (std::uint16_t seq = 0; seq < 3; ++seq) ASSERT_EQ(*writer_->write(packet(seq), {}), 42u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(wire_.size(), 3u);
  // Whole packets are compared, so a change to anything besides the added element would fail too.
  for (std::uint16_t seq = 0; seq < 3; ++seq) {
    auto expected = packet(seq);
    const std::uint8_t bytes[] = {0x00, 0x20, 0x14};
    ASSERT_TRUE(expected.header.set_extension(3, bytes));
    EXPECT_EQ(wire_[seq], expected);
  }
}

// The packet arrives with 9, 9, 9 under the negotiated id; the interceptor's own value must win
// over what the sender put there.
TEST_F(PlayoutDelayInterceptorTest, AnExistingElementWithTheIdIsReplaced) {
  bind(stream({playout(3)}));
  auto p = packet(1);
  const std::uint8_t old_bytes[] = {9, 9, 9};
  ASSERT_TRUE(p.header.set_extension(3, old_bytes));
  ASSERT_TRUE(writer_->write(p, {}));
  auto carried = wire_.at(0).header.get_extension(3);
  ASSERT_TRUE(carried);
  EXPECT_EQ(std::vector<std::uint8_t>(carried->begin(), carried->end()), (std::vector<std::uint8_t>{0x00, 0x20, 0x14}));
}

// In the second case 259 cut to eight bits is 3, the id of the transport-wide number in the same
// stream; a truncated id would overwrite that element.
TEST_F(PlayoutDelayInterceptorTest, WithoutNegotiationPacketsPassUntouched) {
  struct Case {
    const char* name;
    std::vector<rtc::StreamHeaderExtension> extensions;
  };
  // An id a packet header cannot carry is no negotiation: its low bits would name another extension.
  const Case cases[] = {
      {"not offered", {transport_cc(5)}},
      {"id above 255", {transport_cc(3), playout(259)}},
      {"id 0", {playout(0)}},
      {"negative id", {playout(-1)}},
  };
  for (const auto& c : cases) {
    // A learnt id stays with its interceptor, so each case gets a new one, and the record is
    // emptied to make at(0) this case's packet.
    SetUp();
    wire_.clear();
    EXPECT_EQ(bind(stream(c.extensions)), "[rc-net] playout-delay NOT negotiated by this peer\n") << c.name;
    ASSERT_TRUE(writer_->write(packet(7), {}));
    EXPECT_EQ(wire_.at(0), packet(7)) << c.name;
  }
}

// The id belongs to the interceptor and not to one stream. Of two offered ids both are reported
// and the later one, 4, is used. Binding a stream without the extension prints nothing and keeps
// it, and unbinding does not forget it either.
TEST_F(PlayoutDelayInterceptorTest, AnIdLearntEarlierCountsForAStreamWithoutTheExtension) {
  EXPECT_EQ(bind(stream({playout(3), playout(4)})),
            "[rc-net] playout-delay negotiated as extmap id 3\n[rc-net] playout-delay negotiated as extmap id 4\n");
  EXPECT_EQ(bind(stream({})), "");
  ASSERT_TRUE(writer_->write(packet(1), {}));
  EXPECT_TRUE(wire_.at(0).header.get_extension(4));
  interceptor_->unbind_local_stream(stream({}));
  ASSERT_TRUE(writer_->write(packet(2), {}));
  EXPECT_TRUE(wire_.at(1).header.get_extension(4));
}

TEST_F(PlayoutDelayInterceptorTest, APacketWhoseHeaderCannotCarryTheIdGoesOnWithoutItAndSilently) {
  // Id 20 needs the two-byte form of header extensions, while the packet below already uses the
  // one-byte form, so the element cannot be added. The packet must still go out, equal to what
  // came in.
  bind(stream({playout(20)}));
  auto p = packet(3);
  const std::uint8_t number[] = {0, 1};
  ASSERT_TRUE(p.header.set_extension(5, number));  // the one-byte form: ids up to 14
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(writer_->write(p, {}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(wire_.at(0), p);
}

TEST_F(PlayoutDelayInterceptorTest, ErrorsOfTheNextWriterPassThrough) {
  bind(stream({playout(3)}));
  // Set after the binding, so only the write meets the error, and its text must come back
  // unchanged.
  harness_.rtp_write_error = "socket closed";
  auto result = writer_->write(packet(1), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "socket closed");
}

}  // namespace
}  // namespace rc_net
