/*
 * Covers both directions of the VP8 RTP payload format. A frame is cut by the packetizer and put
 * together again with the depacketizer and the descriptor parser, then the parser alone is run
 * over a table of hand-written descriptors, including truncated ones.
 */
#include "rtc/vp8_packetizer.h"

#include <gtest/gtest.h>

#include <numeric>

#include "rtc/vp8_depacketizer.h"
#include "rtp_test_support.h"

namespace rtc {
namespace {

using test::from_hex;

TEST(Vp8Packetizer, CutsAFrameWithDescriptorsAndAdvancesThePictureId) {
  std::vector<uint8_t> frame(3000);
  std::iota(frame.begin(), frame.end(), 0);
  // Starts at the largest 15-bit picture id, so the very next frame has to wrap to 0.
  Vp8Packetizer packetizer(0x7FFF);
  const auto payloads = packetizer.packetize(frame, 1188);
  // Two payloads of 1188 bytes hold at most 2376, so 3000 bytes need three even before descriptors
  // are counted.
  ASSERT_EQ(payloads.size(), 3u);
  std::vector<uint8_t> joined;
  Vp8Depacketizer depacketizer;
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_LE(payloads[i].size(), 1188u);
    auto d = parse_vp8_payload_descriptor(payloads[i]);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->start_of_partition, i == 0);
    EXPECT_EQ(depacketizer.is_frame_start(payloads[i]), i == 0);
    EXPECT_EQ(d->partition_index, 0);
    // The id belongs to the frame, so its three payloads share it; it advances only with the next
    // packetize call.
    EXPECT_EQ(d->picture_id, 0x7FFF);
    auto data = depacketizer.unpack(payloads[i]);
    ASSERT_TRUE(data);
    joined.insert(joined.end(), data->begin(), data->end());
  }
  EXPECT_EQ(joined, frame);
  // The picture id wraps at 15 bits.
  EXPECT_EQ(parse_vp8_payload_descriptor(packetizer.packetize(frame, 1188)[0])->picture_id, 0);
  EXPECT_TRUE(packetizer.packetize({}, 1188).empty());
}

TEST(Vp8Depacketizer, ReadsEveryDescriptorForm) {
  // Here size is the length of the descriptor alone, without the frame data after it. Where ok is
  // false, the fields after it are not compared.
  struct Case {
    const char* hex;
    bool ok;
    size_t size;
    std::optional<uint16_t> picture_id;
    bool start;
  };
  const Case cases[] = {
      {"10" "9d", true, 1, {}, true},                   // no extension byte
      {"90" "80" "05" "9d", true, 3, 5, true},           // 7-bit picture id
      {"90" "80" "8123" "9d", true, 4, 0x0123, true},    // 15-bit picture id
      {"81" "f0" "8123" "07" "e5" "9d", true, 6, 0x0123, false},  // picture id, TL0PICIDX, TID/Y/KEYIDX; partition 1
      {"80" "20" "40" "9d", true, 3, {}, false},         // T only
      {"90" "80" "81", false, 0, {}, true},              // 15-bit picture id cut short
      {"90" "40", false, 0, {}, true},                   // TL0PICIDX missing
      {"90" "80" "05", false, 0, {}, true},              // descriptor without frame data
      {"", false, 0, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto payload = from_hex(c.hex);
    auto d = parse_vp8_payload_descriptor(payload);
    ASSERT_EQ(bool(d), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(d->size, c.size);
    EXPECT_EQ(d->picture_id, c.picture_id);
    EXPECT_EQ(d->start_of_partition, c.start);
  }
  // Only the start of partition 0 begins a frame.
  Vp8Depacketizer depacketizer;
  // In the first byte, 0x10 is the start bit and the low bits are the partition index: 0x10 starts
  // partition 0, 0x11 starts partition 1, and 0x00 continues partition 0.
  EXPECT_TRUE(depacketizer.is_frame_start(from_hex("109d")));
  EXPECT_FALSE(depacketizer.is_frame_start(from_hex("119d")));
  EXPECT_FALSE(depacketizer.is_frame_start(from_hex("009d")));
}

}  // namespace
}  // namespace rtc
