#include <gtest/gtest.h>

#include <climits>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "codec_test_frames.h"
#include "rc-codec/codec_error.h"
#include "rc-codec/packed_i420.h"
#include "rc-codec/vp8_decoder.h"
#include "rc-codec/vp8_encoder.h"
#include "rc-codec/vpxs.h"

using namespace rc_codec;
using namespace rc_codec_test;

namespace {

EncoderConfig fast_config(std::int32_t fps = 30) {
  EncoderConfig c;
  c.cpu_used = -6;
  c.max_intra_pct = 300;
  c.fps = fps;
  return c;
}

template <typename F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const CodecError& e) {
    return e.what();
  }
  return "(no error)";
}

// kbit/s of `bytes` spread over `frames` frames at `fps`.
double kbps_of(std::size_t bytes, std::size_t frames, double fps) { return bytes * 8.0 * fps / frames / 1000.0; }

struct RoundTripCase {
  const char* name;
  std::vector<std::uint8_t> (*picture)(std::size_t w, std::size_t h, std::size_t frame);
  std::int32_t kbps;
  double min_psnr;  // dB over all planes, every frame (measured: screen 45 to 51, noise 46 falling to 25)
};

TEST(Vp8Codec, EncodedPicturesDecodeCloseToTheSource) {
  const RoundTripCase cases[] = {
      {"screen", [](std::size_t w, std::size_t h, std::size_t f) { return screen_i420(w, h, f); }, 2000, 38.0},
      {"noise", [](std::size_t w, std::size_t h, std::size_t f) { return noise_i420(w, h, static_cast<unsigned>(f)); },
       6000, 20.0},
  };
  const std::size_t w = 320, h = 240;
  for (const RoundTripCase& c : cases) {
    Vp8Encoder encoder(w, h, c.kbps, fast_config());
    Vp8Decoder decoder;
    std::size_t decoded = 0;
    for (std::size_t f = 0; f < 10; ++f) {
      const auto source = c.picture(w, h, f);
      const EncodedPacket packet = encoder.encode(source, static_cast<std::int64_t>(f), f == 0);
      if (packet.data.empty()) continue;  // dropped by the rate control
      const DecodedPicture picture = decoder.decode(packet.data, 640, 480);
      ASSERT_EQ(picture.width, w);
      ASSERT_EQ(picture.height, h);
      ASSERT_EQ(picture.i420.size(), packed_i420_size(w, h));
      EXPECT_GT(psnr(source, picture.i420), c.min_psnr) << c.name << " frame " << f;
      const auto q = encoder.last_quantizer();
      ASSERT_TRUE(q.has_value());
      EXPECT_GE(*q, 2);
      EXPECT_LE(*q, 63);
      ++decoded;
    }
    EXPECT_GE(decoded, 5u) << c.name;
  }
}

TEST(Vp8Codec, ForcedKeyframeIsAKeyframe) {
  const std::size_t w = 160, h = 96;
  Vp8Encoder encoder(w, h, 800, fast_config());
  Vp8Decoder decoder;
  for (std::size_t f = 0; f < 8; ++f) {
    const bool forced = f == 0 || f == 5;
    const EncodedPacket packet = encoder.encode(screen_i420(w, h, f), static_cast<std::int64_t>(f), forced);
    ASSERT_FALSE(packet.data.empty()) << f;
    EXPECT_EQ(packet.keyframe, forced) << f;
    // A VP8 keyframe starts with a clear "frame type" bit and the start code 9d 01 2a.
    if (forced) {
      EXPECT_EQ(packet.data[0] & 1, 0);
      EXPECT_EQ(packet.data[3], 0x9d);
    }
    decoder.decode(packet.data, w, h);
  }
}

// Noise frames at 640 x 360, 30 per second: 60 at 500 kbit/s, then 60 after set_bitrate(4000).
// Measured: about 590 and 3900 kbit/s (the first second includes the keyframe), a ratio of 6.6.
// Each half must come within a factor of 1.5 of its target.
TEST(Vp8Codec, BitRateChangeTakesEffect) {
  const std::size_t w = 640, h = 360;
  Vp8Encoder encoder(w, h, 500, fast_config());
  std::size_t bytes[2] = {0, 0};
  for (std::size_t f = 0; f < 120; ++f) {
    if (f == 60) encoder.set_bitrate(4000);
    const auto packet =
        encoder.encode(noise_i420(w, h, static_cast<unsigned>(f)), static_cast<std::int64_t>(f), f == 0);
    bytes[f / 60] += packet.data.size();
  }
  const double low = kbps_of(bytes[0], 60, 30), high = kbps_of(bytes[1], 60, 30);
  RecordProperty("kbps_at_500", std::to_string(low));
  RecordProperty("kbps_at_4000", std::to_string(high));
  EXPECT_GT(low, 500 / 1.5);
  EXPECT_LT(low, 500 * 1.5);
  EXPECT_GT(high, 4000 / 1.5);
  EXPECT_LT(high, 4000 * 1.5);
}

// At 60 frames a second the pts advances by one tick of 1/60 s per frame. libvpx budgets bits by
// the pts steps: stepping by 3000 ticks instead made it budget for 30 frames a second and send
// about twice the target (measured 2180 kbit/s for 1000); one tick a frame gives about 1170.
TEST(Vp8Codec, SixtyFramesASecondAtOneTickAFrameMeetTheTarget) {
  const std::size_t w = 640, h = 360;
  Vp8Encoder encoder(w, h, 1000, fast_config(60));
  std::size_t bytes = 0;
  for (std::size_t f = 0; f < 120; ++f) {
    bytes +=
        encoder.encode(noise_i420(w, h, static_cast<unsigned>(f)), static_cast<std::int64_t>(f), f == 0).data.size();
  }
  const double kbps = kbps_of(bytes, 120, 60);
  RecordProperty("kbps_at_1000_60fps", std::to_string(kbps));
  EXPECT_GT(kbps, 1000 / 1.5);
  EXPECT_LT(kbps, 1000 * 1.5);
}

// The host's synthetic screen at 15 frames a second with keyframes forced every 2 s, first at
// 600 kbit/s, where libvpx codes it at the coarsest quantisers, then at 1400 kbit/s. After the climb
// libvpx dropped the quantiser by 10 steps in one frame (48 to 38): a frame of 72 kB, six frame
// budgets, a burst that overflows the queue of a link near the rate. On the host it also coded
// keyframes 8 to 14 steps finer than the frames before them, 110 to 140 kB. Now the quantiser
// falls by at most 4 steps a frame and a forced keyframe is no finer than the frame before it.
TEST(Vp8Codec, QuantiserFallsByFewStepsAFrameAndForcedKeyframesNoFinerThanTheLastFrame) {
  const std::size_t w = 1280, h = 720;
  EncoderConfig config = fast_config();
  config.cpu_used = -4;
  Vp8Encoder encoder(w, h, 600, config);
  const std::size_t budget = 1400 * 1000 / 8 / 15;  // bytes a frame at 1400 kbit/s, 15 frames a second
  std::size_t largest_after_climb = 0;
  for (std::size_t f = 0; f < 120; ++f) {
    if (f == 90) encoder.set_bitrate(1400);
    const std::optional<std::int32_t> q_before = encoder.last_quantizer();
    const bool force = f % 30 == 0;
    const auto packet = encoder.encode(scrolled_noise_i420(w, h, f), static_cast<std::int64_t>(2 * f), force);
    if (force) {
      ASSERT_TRUE(packet.keyframe) << "frame " << f;
    }
    if (f > 90) largest_after_climb = std::max(largest_after_climb, packet.data.size());
    if (f == 0) continue;
    ASSERT_TRUE(q_before && encoder.last_quantizer());
    EXPECT_GE(*encoder.last_quantizer(), *q_before - (force ? 0 : 4)) << "frame " << f;
  }
  RecordProperty("largest_frame_after_climb", std::to_string(largest_after_climb));
  EXPECT_LT(largest_after_climb, 3 * budget);
}

// The host halves the frame rate below 1500 kbit/s and goes back to the full rate above it. Frames
// that each claimed one tick while their pts stepped by two left libvpx budgeting for 15 frames a
// second during the first second at 30: 1.46 times the target (1.3 to 1.5 on the host, on a link
// the target had just been fitted to). With each frame's duration given, it budgets for 30 at once.
TEST(Vp8Codec, SwitchToTheFullFrameRateStaysNearTheTarget) {
  const std::size_t w = 1280, h = 720;
  EncoderConfig config = fast_config();
  config.cpu_used = -4;
  Vp8Encoder encoder(w, h, 1400, config);
  std::int64_t pts = 0;
  std::size_t f = 0;
  for (; f < 90; ++f, pts += 2) {  // 6 s at 15 frames a second
    (void)encoder.encode(scrolled_noise_i420(w, h, f), pts, f % 30 == 0, 2);
  }
  encoder.set_bitrate(1500);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < 30; ++i, ++f, pts += 1) {  // 1 s at 30
    bytes += encoder.encode(scrolled_noise_i420(w, h, f), pts, false, 1).data.size();
  }
  const double kbps = static_cast<double>(bytes) * 8 / 1000;
  RecordProperty("kbps_in_the_second_after_the_switch", std::to_string(kbps));
  EXPECT_LT(kbps, 1.2 * 1500);
}

TEST(Vp8Codec, RateControlDropGivesAnEmptyPacket) {
  // Noise at 50 kbit/s: the rate control drops nearly every frame after the first.
  Vp8Encoder encoder(320, 240, 50, fast_config());
  std::size_t empty = 0;
  for (std::size_t f = 0; f < 10; ++f) {
    const auto packet =
        encoder.encode(noise_i420(320, 240, static_cast<unsigned>(f)), static_cast<std::int64_t>(f), f == 0);
    if (packet.data.empty()) {
      EXPECT_FALSE(packet.keyframe);
      ++empty;
    }
  }
  EXPECT_GT(empty, 0u);
}

TEST(Vp8Codec, InvalidSizesAreRefused) {
  const std::pair<std::size_t, std::size_t> sizes[] = {
      {0, 240}, {320, 0}, {16384, 16}, {16, 16384}, {std::size_t{INT_MAX} + 1, 16}};
  for (auto [w, h] : sizes) {
    EXPECT_EQ(error_text([&] { Vp8Encoder(w, h, 500, fast_config()); }), "vpxs_enc_new failed") << w << "x" << h;
  }
  EXPECT_NO_THROW(Vp8Encoder(1, 1, 500, fast_config()));
}

TEST(Vp8Codec, InputLengthIsCheckedAgainstThePackedSize) {
  // 1366 x 769: Y 1,050,454 bytes, U and V 683 x 385 each, 1,576,364 in all.
  Vp8Encoder encoder(1366, 769, 2000, fast_config());
  const std::size_t size = packed_i420_size(1366, 769);
  ASSERT_EQ(size, 1576364u);
  std::vector<std::uint8_t> buffer(size - 1, 100);
  EXPECT_EQ(error_text([&] { encoder.encode(buffer, 0, true); }), "i420 too small: 1576363 < 1576364");
  buffer.resize(size + 100, 100);  // longer is fine: only the leading bytes are read
  const auto packet = encoder.encode(buffer, 0, true);
  EXPECT_FALSE(packet.data.empty());
  EXPECT_TRUE(packet.keyframe);
}

TEST(Vp8Codec, BitRateAndQuantiserArguments) {
  Vp8Encoder encoder(64, 64, 500, fast_config());
  EXPECT_NO_THROW(encoder.set_bitrate(500));  // the current value
  EXPECT_NO_THROW(encoder.set_bitrate(900));
  EXPECT_EQ(error_text([&] { encoder.set_bitrate(0); }), "vpxs_enc_set_bitrate(0) failed (-1)");
  EXPECT_EQ(error_text([&] { encoder.set_bitrate(-5); }), "vpxs_enc_set_bitrate(-5) failed (-1)");
  EXPECT_EQ(error_text([&] { encoder.set_max_q(1); }), "vpxs_enc_set_max_q(1) failed (-1)");
  EXPECT_EQ(error_text([&] { encoder.set_max_q(64); }), "vpxs_enc_set_max_q(64) failed (-1)");
  EXPECT_NO_THROW(encoder.set_max_q(2));
  EXPECT_NO_THROW(encoder.set_max_q(63));
}

TEST(Vp8Codec, HighestQuantiserIsObeyed) {
  // Noise at a low rate pushes the quantiser up to whatever the highest allowed is.
  EncoderConfig config = fast_config();
  config.max_q = 20;
  Vp8Encoder encoder(320, 240, 300, config);
  for (std::size_t f = 0; f < 6; ++f) {
    if (f == 3) encoder.set_max_q(30);
    const auto packet =
        encoder.encode(noise_i420(320, 240, static_cast<unsigned>(f)), static_cast<std::int64_t>(f), f == 0);
    if (packet.data.empty()) continue;
    EXPECT_LE(encoder.last_quantizer().value_or(99), f < 3 ? 20 : 30) << f;
  }
}

TEST(Vp8Codec, DecoderReportsCorruptAndOversizedInput) {
  const std::size_t w = 33, h = 17;  // odd: chroma 17 x 9
  Vp8Encoder encoder(w, h, 500, fast_config());
  const auto packet = encoder.encode(screen_i420(w, h), 0, true);
  Vp8Decoder decoder;
  const std::vector<std::uint8_t> garbage(200, 0x5a);
  EXPECT_EQ(error_text([&] { decoder.decode(garbage, 64, 64); }), "vpxs_dec_frame failed (-1)");
  EXPECT_EQ(error_text([&] { decoder.decode(packet.data, 32, 17); }), "vpxs_dec_frame failed (-3)");
  // Still usable after both.
  const DecodedPicture picture = decoder.decode(packet.data, w, h);
  EXPECT_EQ(picture.width, w);
  EXPECT_EQ(picture.height, h);
  EXPECT_EQ(picture.i420.size(), packed_i420_size(w, h));
  EXPECT_EQ(picture.i420.size(), 33u * 17 + 2 * 17 * 9);
}

TEST(Vpxs, NullHandlesAreHarmless) {
  vpxs_enc_free(nullptr);
  vpxs_dec_free(nullptr);
  EXPECT_EQ(vpxs_enc_set_bitrate(nullptr, 500), -1);
  EXPECT_EQ(vpxs_enc_set_max_q(nullptr, 30), -1);
  EXPECT_EQ(vpxs_enc_last_q(nullptr), -1);
  const std::uint8_t* p = nullptr;
  std::size_t len = 0;
  int key = 0;
  std::uint8_t byte = 0;
  EXPECT_EQ(vpxs_enc_frame(nullptr, &byte, 0, 1, 0, &p, &len, &key), -1);
}

TEST(Vp8Codec, MovedFromCodersAreEmptyAndSafe) {
  Vp8Encoder a(64, 64, 500, fast_config());
  Vp8Encoder b = std::move(a);
  EXPECT_FALSE(b.encode(screen_i420(64, 64), 0, true).data.empty());
  Vp8Decoder d;
  Vp8Decoder e = std::move(d);
}

}  // namespace
