// Real VP8 frames from libvpx through the sample track's packetiser, a lossy and reordering link, and the
// frame assembler.
#include <gtest/gtest.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <random>

#include "rtc/sample_builder.h"
#include "rtc/sample_track.h"
#include "rtc/vp8_depacketizer.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

// Frames of a 640x360 picture: a moving gradient with a patch of noise that makes some frames large.
std::vector<std::vector<uint8_t>> encode_frames(int count) {
  const int w = 640, h = 360;
  vpx_codec_enc_cfg_t cfg;
  EXPECT_EQ(vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0), VPX_CODEC_OK);
  cfg.g_w = w;
  cfg.g_h = h;
  // One tick is a thirtieth of a second, so passing f as the timestamp with a duration of 1 below
  // makes a 30 fps stream.
  cfg.g_timebase = {1, 30};
  cfg.rc_target_bitrate = 3000;
  // With no lookahead the encoder holds no frames back, so the loop needs no flush at the end.
  cfg.g_lag_in_frames = 0;
  cfg.g_threads = 1;
  vpx_codec_ctx_t enc;
  EXPECT_EQ(vpx_codec_enc_init(&enc, vpx_codec_vp8_cx(), &cfg, 0), VPX_CODEC_OK);
  vpx_codec_control(&enc, VP8E_SET_CPUUSED, 8);
  vpx_image_t img;
  vpx_img_alloc(&img, VPX_IMG_FMT_I420, w, h, 1);
  // The fixed seed gives the same noise on each run.
  std::mt19937 noise(7);
  std::vector<std::vector<uint8_t>> frames;
  for (int f = 0; f < count; ++f) {
    // Noise fills the top left 160x120 in the first three of every ten frames (0 to 2, 10 to 12
    // and so on). Elsewhere the gradient shifts by 4 a frame and wraps at 256.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        img.planes[0][y * img.stride[0] + x] =
            (x < 160 && y < 120 && f % 10 < 3) ? uint8_t(noise()) : uint8_t(x + y + 4 * f);
    // I420 chroma planes have half the width and height. Rows are addressed through the stride,
    // which may be wider than the picture.
    for (int y = 0; y < h / 2; ++y)
      for (int x = 0; x < w / 2; ++x) {
        img.planes[1][y * img.stride[1] + x] = 128;
        img.planes[2][y * img.stride[2] + x] = uint8_t(2 * f);
      }
    EXPECT_EQ(vpx_codec_encode(&enc, &img, f, 1, 0, VPX_DL_REALTIME), VPX_CODEC_OK);
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&enc, &it))
      if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) {
        // The packet's buffer belongs to the encoder and is valid only until the next encode call,
        // so the bytes are copied out.
        const auto* d = static_cast<const uint8_t*>(pkt->data.frame.buf);
        frames.emplace_back(d, d + pkt->data.frame.sz);
      }
  }
  vpx_img_free(&img);
  vpx_codec_destroy(&enc);
  return frames;
}

// Sends each frame through a real SampleTrack whose bound writer appends to wire, so the result
// holds the packets in sending order. The writer must report success, since write_sample is
// expected to succeed.
std::vector<RtpPacket> packetise(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<RtpPacket> wire;
  SampleTrack track("video", "rc-screen", "video/VP8");
  EXPECT_TRUE(track.bind({0x5eed, 96, 90000, "video/VP8", make_rtp_writer([&](RtpPacket p, const Attributes&) {
                            wire.push_back(std::move(p));
                            return RtpResult<size_t>(size_t(1));
                          })}));
  for (const auto& f : frames) {
    Sample s;
    s.data = f;
    // At the bound 90000 Hz clock, 33 ms is 2970 ticks. The loss test's margin at the end also
    // rests on this length.
    s.duration = 33ms;
    EXPECT_TRUE(track.write_sample(s));
  }
  return wire;
}

// The two vectors run in parallel: data[i] holds the bytes of input frame frames[i].
struct Delivered {
  std::vector<size_t> frames;  // index of each assembled frame in the input
  std::vector<std::vector<uint8_t>> data;
};

// Pushes the packets one by one and pops until nothing is ready, because one packet can close a
// gap and release several frames. Each result is looked up by content, only among the inputs after
// the last match, so a repeated or out-of-order frame fails as surely as a damaged one.
Delivered assemble(const std::vector<std::vector<uint8_t>>& frames, const std::vector<RtpPacket>& link) {
  SampleBuilder builder(2048, 90000, std::make_unique<Vp8Depacketizer>());
  builder.set_max_time_delay(300ms);
  Delivered out;
  size_t next = 0;
  for (const auto& p : link) {
    builder.push(p);
    while (auto s = builder.pop()) {
      auto it = std::find(frames.begin() + next, frames.end(), s->data);
      EXPECT_NE(it, frames.end()) << "an assembled frame equals no input frame that follows the last one";
      if (it == frames.end()) continue;
      // A match at index 4 sets next to 5 and records 4.
      next = size_t(it - frames.begin()) + 1;
      out.frames.push_back(next - 1);
      out.data.push_back(s->data);
    }
  }
  return out;
}

TEST(Vp8Libvpx, ReorderedAndDuplicatedPacketsGiveEveryFrameBackIntactAndDecodable) {
  const auto frames = encode_frames(60);
  auto wire = packetise(frames);
  ASSERT_GT(wire.size(), frames.size() * 2);  // most frames span several packets
  std::mt19937 rng(1);
  // About one packet in four trades places with one that is 1 to 4 positions later, and min keeps
  // the partner inside the vector near the end.
  for (size_t i = 0; i + 1 < wire.size(); ++i)
    if (rng() % 4 == 0) std::swap(wire[i], wire[std::min(wire.size() - 1, i + 1 + rng() % 4)]);
  std::vector<RtpPacket> link;
  for (const auto& p : wire) {
    link.push_back(p);
    if (rng() % 20 == 0) link.push_back(p);
  }
  const auto out = assemble(frames, link);
  // Comparing with the full list 0 to 59 rules out missing, repeated and reordered frames at once.
  std::vector<size_t> every(frames.size());
  for (size_t i = 0; i < every.size(); ++i) every[i] = i;
  EXPECT_EQ(out.frames, every);

  vpx_codec_ctx_t dec;
  ASSERT_EQ(vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK);
  // Decoding runs in order on a single decoder, since inter frames refer to the ones before them.
  for (const auto& f : out.data) EXPECT_EQ(vpx_codec_decode(&dec, f.data(), unsigned(f.size()), nullptr, 0), VPX_CODEC_OK);
  vpx_codec_destroy(&dec);
}

TEST(Vp8Libvpx, WithLossEveryAssembledFrameIsAnInputFrameAndEveryWholeOneArrives) {
  const auto frames = encode_frames(90);
  const auto wire = packetise(frames);
  for (unsigned seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<RtpPacket> link;
    std::vector<size_t> lost_per_frame(frames.size(), 0);
    size_t frame = 0;
    for (const auto& p : wire) {
      if (rng() % 12 == 0) {
        ++lost_per_frame[frame];
      } else {
        link.push_back(p);
      }
      // The marker ends a frame, so the count moves on after the packet has been charged to its
      // own frame. Dropped packets pass here too; otherwise a lost marker would shift the later
      // counts.
      if (p.header.marker) ++frame;
    }
    // Reordering comes after the loss, because the per-frame count relies on the original sending
    // order.
    for (size_t i = 0; i + 1 < link.size(); ++i)
      if (rng() % 5 == 0) std::swap(link[i], link[std::min(link.size() - 1, i + 1 + rng() % 3)]);
    const auto out = assemble(frames, link);
    // Frames more than 300 ms before the end are no longer held up by an older gap.
    for (size_t k = 0; k + 10 < frames.size(); ++k) {
      // The last k checked is 79 of 90. Ten frames follow it, and 10 x 33 ms = 330 ms is just
      // beyond the 300 ms delay set in assemble.
      const bool delivered = std::find(out.frames.begin(), out.frames.end(), k) != out.frames.end();
      // Holds both ways: a frame that lost a packet must not appear, and a whole one must.
      EXPECT_EQ(delivered, lost_per_frame[k] == 0) << "frame " << k;
    }
  }
}

}  // namespace
}  // namespace rtc
