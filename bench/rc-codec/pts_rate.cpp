// The output bit rate of Vp8Encoder at 60 frames a second for two ways of stepping the pts: one
// tick of the 1/fps time base per frame (what the interface asks for) and the 3000 ticks per
// frame the encode loop once used. libvpx derives the frame rate it budgets for from the steps.
//
//   bench_rc_codec_pts_rate [frames]   (default 240: four seconds at 60 frames a second)

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "rc-codec/pixel_conversions.h"
#include "rc-codec/vp8_encoder.h"
#include "synthetic_screen.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720, kKbps = 2000;

double measure(int fps, std::int64_t step, int frames, const std::vector<rc_codec::PixelBuffer>& pictures) {
  rc_codec::EncoderConfig config;
  config.cpu_used = -6;
  config.max_intra_pct = 300;
  config.fps = fps;
  rc_codec::Vp8Encoder encoder(kWidth, kHeight, kKbps, config);
  std::size_t bytes = 0;
  for (int f = 0; f < frames; ++f) {
    const bool key = f % (2 * fps) == 0;
    bytes += encoder.encode(pictures[f % pictures.size()], f * step, key).data.size();
  }
  return bytes * 8.0 * fps / frames / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 240;
  std::vector<rc_codec::PixelBuffer> pictures;
  for (unsigned i = 0; i < 16; ++i) {
    pictures.push_back(
        rc_codec::bgra_to_i420(rc_codec_bench::noise_bgra(kWidth, kHeight, i), kWidth, kHeight, 4 * kWidth));
  }
  std::printf("%dx%d noise, target %d kbit/s, %d frames, cpu_used -6\n", kWidth, kHeight, kKbps, frames);
  std::printf("%4s %12s %14s\n", "fps", "pts step", "kbit/s");
  for (int fps : {30, 60}) {
    for (std::int64_t step : {std::int64_t{1}, std::int64_t{3000}}) {
      std::printf("%4d %12ld %14.0f\n", fps, static_cast<long>(step), measure(fps, step, frames, pictures));
    }
  }
}
