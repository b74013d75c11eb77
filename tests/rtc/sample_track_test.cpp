/*
 * Drives a SampleTrack with fake frames and checks the RTP packets it hands to its writer. A Wire
 * takes the place of the transport: it records each packet and can fail one write by index. The
 * track sends only between bind and unbind, so the tests bind it, write samples and then read
 * headers and payloads back from the recorded list.
 */
#include "rtc/sample_track.h"

#include <gtest/gtest.h>

#include "rtc/vp8_depacketizer.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

struct Wire {
  std::vector<RtpPacket> packets;
  int fail_at = -1;  // index of a write that fails
  std::shared_ptr<RtpWriter> writer() {
    // The lambda keeps a pointer to this Wire, so the Wire must outlive all use of the writer.
    return make_rtp_writer([this](RtpPacket p, const Attributes&) -> RtpResult<size_t> {
      const int index = int(packets.size());
      // The packet is recorded before the failure check, so a failed write still counts in
      // packets.
      packets.push_back(std::move(p));
      if (index == fail_at) return RtpError{"transport closed"};
      return size_t(1);
    });
  }
};

Sample frame(size_t size, std::chrono::nanoseconds duration) {
  Sample s;
  s.data.assign(size, 0x42);
  s.duration = duration;
  return s;
}

TEST(SampleTrack, PacketisesFramesWithConsecutiveNumbersAndTimestampsFromDurations) {
  SampleTrack track("video", "rc-screen", "video/VP8");
  EXPECT_EQ(track.kind(), "video");
  Wire wire;
  ASSERT_TRUE(track.write_sample(frame(100, 33ms)));  // not bound yet: nothing goes out
  ASSERT_TRUE(track.bind({0xABCD, 96, 90000, "video/vp8", wire.writer()}));
  EXPECT_TRUE(wire.packets.empty());

  ASSERT_TRUE(track.write_sample(frame(3000, 33ms)));
  ASSERT_TRUE(track.write_sample(frame(500, 50ms)));
  // A third of a second is 333333333 ns, just under 30000 ticks at 90 kHz, so rounding each frame
  // down by itself would lose a tick each time.
  ASSERT_TRUE(track.write_sample(frame(500, std::chrono::nanoseconds(1s) / 3)));
  ASSERT_TRUE(track.write_sample(frame(500, std::chrono::nanoseconds(1s) / 3)));
  ASSERT_TRUE(track.write_sample(frame(500, std::chrono::nanoseconds(1s) / 3)));
  // The 3000-byte frame needs three packets under the MTU, the four 500-byte frames one each.
  ASSERT_EQ(wire.packets.size(), 3u + 4u);
  const auto& first = wire.packets.front().header;
  for (size_t i = 0; i < wire.packets.size(); ++i) {
    const auto& p = wire.packets[i];
    EXPECT_EQ(p.header.ssrc, 0xABCDu);
    EXPECT_EQ(p.header.payload_type, 96);
    EXPECT_EQ(p.header.sequence_number, uint16_t(first.sequence_number + i));
    EXPECT_LE(p.header.marshal_size() + p.payload.size(), SampleTrack::default_mtu);
  }
  // Marker on the last packet of each frame only.
  EXPECT_FALSE(wire.packets[0].header.marker);
  EXPECT_FALSE(wire.packets[1].header.marker);
  EXPECT_TRUE(wire.packets[2].header.marker);
  EXPECT_TRUE(wire.packets[3].header.marker);
  // One timestamp per frame, advanced by the previous frame's duration at 90 kHz; thirds of a second add
  // up without drift.
  EXPECT_EQ(wire.packets[1].header.timestamp, first.timestamp);
  EXPECT_EQ(wire.packets[3].header.timestamp - first.timestamp, 2970u);
  EXPECT_EQ(wire.packets[4].header.timestamp - wire.packets[3].header.timestamp, 4500u);
  // From packet 3 to packet 6 lie the 50 ms frame and two thirds of a second: 4500 + 2 * 30000.
  EXPECT_EQ(wire.packets[6].header.timestamp - wire.packets[3].header.timestamp, 4500u + 60000u);
  // Each frame has its own picture id.
  EXPECT_EQ(*parse_vp8_payload_descriptor(wire.packets[3].payload)->picture_id,
            (*parse_vp8_payload_descriptor(wire.packets[0].payload)->picture_id + 1) & 0x7FFF);

  track.unbind();
  ASSERT_TRUE(track.write_sample(frame(100, 33ms)));
  EXPECT_EQ(wire.packets.size(), 7u);
}

TEST(SampleTrack, WritesTheWholeFrameAndReportsTheFirstFailure) {
  SampleTrack track("video", "rc-screen", "video/VP8");
  Wire wire;
  wire.fail_at = 0;
  ASSERT_TRUE(track.bind({1, 96, 90000, "video/VP8", wire.writer()}));
  auto r = track.write_sample(frame(3000, 33ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "transport closed");
  // The first of three writes fails, yet the other two packets still go out.
  EXPECT_EQ(wire.packets.size(), 3u);
}

TEST(SampleTrack, RefusesACodecItCannotPacketise) {
  SampleTrack track("video", "rc-screen", "video/VP8");
  Wire wire;
  EXPECT_FALSE(track.bind({1, 102, 90000, "video/H264", wire.writer()}));
  EXPECT_FALSE(track.bind({1, 96, 90000, "video/VP8", nullptr}));
}

}  // namespace
}  // namespace rtc
