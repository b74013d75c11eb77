// Vp8Encoder::encode beside a direct libvpx loop with the same settings on the same frames:
// 1920 x 1080 screen content (scrolling text), realtime CBR at 6000 kbit/s, one thread, a forced
// keyframe every 60 frames. The direct loop hands libvpx the packed I420 frame in place; the
// wrapper copies it into its image and copies each packet out, which is its overhead.
//
//   bench_rc_codec_encoder --benchmark_repetitions=3

#include <benchmark/benchmark.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "paired.h"
#include "rc-codec/pixel_conversions.h"
#include "rc-codec/vp8_encoder.h"
#include "synthetic_screen.h"

namespace {

using namespace rc_codec_bench;

constexpr int kWidth = 1920, kHeight = 1080, kKbps = 6000, kFps = 30, kFrames = 300, kDistinct = 30;

std::shared_ptr<std::vector<rc_codec::PixelBuffer>> screen_frames() {
  auto frames = std::make_shared<std::vector<rc_codec::PixelBuffer>>();
  for (int i = 0; i < kDistinct; ++i) {
    frames->push_back(rc_codec::bgra_to_i420(screen_bgra(kWidth, kHeight, i), kWidth, kHeight, 4 * kWidth));
  }
  return frames;
}

rc_codec::EncoderConfig config(int cpu_used) {
  rc_codec::EncoderConfig c;
  c.cpu_used = cpu_used;
  c.max_intra_pct = 300;
  c.fps = kFps;
  return c;
}

// The same encoder settings, straight on libvpx.
class DirectEncoder {
 public:
  explicit DirectEncoder(int cpu_used) {
    vpx_codec_enc_cfg_t cfg;
    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) throw std::runtime_error("cfg");
    cfg.g_threads = 1;
    cfg.g_w = kWidth;
    cfg.g_h = kHeight;
    cfg.g_timebase = {1, kFps};
    cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
    cfg.g_lag_in_frames = 0;
    cfg.rc_dropframe_thresh = 30;
    cfg.rc_end_usage = VPX_CBR;
    cfg.rc_target_bitrate = kKbps;
    cfg.rc_min_quantizer = 2;
    cfg.rc_max_quantizer = 63;
    cfg.rc_buf_sz = 600;
    cfg.rc_buf_initial_sz = 300;
    cfg.rc_buf_optimal_sz = 400;
    if (vpx_codec_enc_init(&codec_, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) throw std::runtime_error("init");
    vpx_codec_control(&codec_, VP8E_SET_CPUUSED, cpu_used);
    vpx_codec_control(&codec_, VP8E_SET_STATIC_THRESHOLD, 1u);
    vpx_codec_control(&codec_, VP8E_SET_MAX_INTRA_BITRATE_PCT, 300u);
  }
  ~DirectEncoder() { vpx_codec_destroy(&codec_); }

  std::size_t encode(rc_codec::PixelBuffer& i420, std::int64_t pts, bool key) {
    vpx_image_t img;
    vpx_img_wrap(&img, VPX_IMG_FMT_I420, kWidth, kHeight, 1, i420.data());
    if (vpx_codec_encode(&codec_, &img, pts, 1, key ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME) != VPX_CODEC_OK) {
      throw std::runtime_error("encode");
    }
    vpx_codec_iter_t iter = nullptr;
    std::size_t bytes = 0;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&codec_, &iter)) {
      if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) bytes += pkt->data.frame.sz;
    }
    return bytes;
  }

 private:
  vpx_codec_ctx_t codec_{};
};

// Both encoders run side by side over the same frame sequence, each frame timed for both.
void register_pair(int cpu_used, std::shared_ptr<std::vector<rc_codec::PixelBuffer>> frames) {
  const std::string name = "encode/1920x1080_screen/cpu_used" + std::to_string(cpu_used);
  benchmark::RegisterBenchmark(
      name.c_str(),
      [=](benchmark::State& st) {
        rc_codec::Vp8Encoder ours(kWidth, kHeight, kKbps, config(cpu_used));
        DirectEncoder direct(cpu_used);
        std::size_t bytes_ours = 0, bytes_direct = 0;
        run_paired(
            st,
            [&](std::int64_t n) { bytes_ours += ours.encode((*frames)[n % kDistinct], n, n % 60 == 0).data.size(); },
            [&](std::int64_t n) { bytes_direct += direct.encode((*frames)[n % kDistinct], n, n % 60 == 0); });
        if (bytes_ours != bytes_direct) st.SkipWithError("the two encoders produced different output");
        st.counters["kbps"] = bytes_ours * 8.0 * kFps / static_cast<double>(st.iterations()) / 1000.0;
      })
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(kFrames);
}

}  // namespace

int main(int argc, char** argv) {
  auto frames = screen_frames();
  register_pair(-4, frames);
  register_pair(-6, frames);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PairedReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
