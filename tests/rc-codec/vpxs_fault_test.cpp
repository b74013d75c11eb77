#include <gtest/gtest.h>

#include "codec_test_frames.h"
#include "fault_injection.h"
#include "rc-codec/codec_error.h"
#include "rc-codec/packed_i420.h"
#include "rc-codec/vp8_encoder.h"

using namespace rc_codec;
using namespace rc_codec_test;

namespace {

EncoderConfig config() {
  EncoderConfig c;
  c.cpu_used = -6;
  return c;
}

// A change that libvpx refuses stays unapplied: asking again for the same value reaches libvpx
// again instead of being taken for the value already in force.
TEST(VpxsFaults, RejectedChangeIsNotRememberedAsApplied) {
  Vp8Encoder encoder(64, 64, 500, config());
  const int before = config_set_calls.load();

  reject_config_set = true;
  try {
    encoder.set_bitrate(800);
    FAIL() << "rejection not reported";
  } catch (const CodecError& e) {
    EXPECT_STREQ(e.what(), "vpxs_enc_set_bitrate(800) failed (-2)");
  }
  try {
    encoder.set_max_q(40);
    FAIL() << "rejection not reported";
  } catch (const CodecError& e) {
    EXPECT_STREQ(e.what(), "vpxs_enc_set_max_q(40) failed (-2)");
  }
  reject_config_set = false;

  encoder.set_bitrate(500);  // still the value in force: nothing to do
  EXPECT_EQ(config_set_calls.load(), before);
  encoder.set_bitrate(800);
  encoder.set_max_q(40);
  EXPECT_EQ(config_set_calls.load(), before + 2);
  encoder.set_bitrate(800);  // now applied
  EXPECT_EQ(config_set_calls.load(), before + 2);
}

// A failed growth of the packet buffer leaves no stale pointer behind: the next frame grows the
// buffer afresh (instead of freeing the old one a second time) and the encoder is destroyed cleanly.
TEST(VpxsFaults, FailedPacketBufferGrowthLeavesTheEncoderUsable) {
  const std::size_t w = 64, h = 64;
  auto encoder = std::make_unique<Vp8Encoder>(w, h, 2000, config());
  // A flat keyframe is tiny; a noise keyframe needs a much larger buffer.
  const std::vector<std::uint8_t> flat(packed_i420_size(w, h), 128);
  const auto small = encoder->encode(flat, 0, true);
  ASSERT_FALSE(small.data.empty());
  fail_next_malloc = true;
  try {
    encoder->encode(noise_i420(w, h, 1), 1, true);
    FAIL() << "the failed allocation was not reported";
  } catch (const CodecError& e) {
    EXPECT_STREQ(e.what(), "vpxs_enc_frame failed (-3)");
  }
  EXPECT_FALSE(fail_next_malloc.load()) << "the packet buffer was never grown";
  const auto big = encoder->encode(noise_i420(w, h, 2), 2, true);
  EXPECT_GT(big.data.size(), small.data.size());
  EXPECT_TRUE(big.keyframe);
  encoder.reset();
}

}  // namespace
