// The host pipeline's cost per frame: the synthetic capture source's frame, the downscale the
// encode loop chooses, the BGRA to I420 conversion and the VP8 encode, with the loop's encoder
// settings at 30 frames per second and its bit-rate cap as the target. Each stage is timed in
// the thread's CPU time and in wall time; the encoded bytes give the bit rate.
//
//   bench_desktop_host_pipeline [frames per case, default 150]
//
// The capture stage is the synthetic source's per-frame work (the scrolled window of its canvas
// with the moving band), not an X11 read.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <desktop/host/capture/capture.h>
#include <desktop/ratectl/rate_control.h>
#include <rc-codec/pixel_conversions.h>
#include <rc-codec/vp8_encoder.h>

namespace {

using kelvora::PictureSize;

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Stage {
  double cpu = 0;
  double wall = 0;
};

// Times one call into `stage`.
template <class F>
auto timed(Stage& stage, F&& f) {
  const double c0 = thread_cpu_ms();
  const double w0 = wall_ms();
  auto out = f();
  stage.cpu += thread_cpu_ms() - c0;
  stage.wall += wall_ms() - w0;
  return out;
}

struct Case {
  std::int32_t cpu_used;
  std::string mode;
  PictureSize screen;
  std::uint32_t capture_height;  // what the viewer asked for
};

// The encode loop's choice: half when at least twice as wide as the height needs, three
// quarters when wider and a multiple of 8, else as it is.
std::uint64_t max_width_for(std::uint32_t height) { return height == 720 ? 1280 : height == 1440 ? 2560 : 1920; }

void run(const Case& c, int frames) {
  const std::vector<std::uint8_t> canvas = kelvora::draw_synthetic_canvas(c.mode, c.screen);
  kelvora::ratectl::RateControl rc(kelvora::ratectl::Controller::DelayBased);

  std::size_t w = c.screen.width;
  std::size_t h = c.screen.height;
  const std::uint64_t max_w = max_width_for(c.capture_height);
  enum class Scale { None, Half, ThreeQuarters } scale = Scale::None;
  if (w >= 2 * max_w && (w / 2) % 2 == 0 && (h / 2) % 2 == 0) {
    scale = Scale::Half;
    w /= 2;
    h /= 2;
  } else if (w > max_w && w % 8 == 0 && h % 8 == 0 && 3 * w / 4 >= max_w) {
    scale = Scale::ThreeQuarters;
    w = 3 * w / 4;
    h = 3 * h / 4;
  }
  (void)rc.update_cap(w, h, c.capture_height, 1, 5000);
  const std::int32_t target = rc.bitrate_kbps();
  const rc_codec::EncoderConfig config{.cpu_used = c.cpu_used, .max_intra_pct = 300, .fps = 30, .screen_content = 0, .max_q = 0};
  rc_codec::Vp8Encoder encoder(w, h, target, config);

  Stage capture, downscale, convert, encode;
  std::uint64_t bytes = 0;
  int packets = 0;
  for (int k = 0; k < frames; ++k) {
    std::vector<std::uint8_t> bgra =
        timed(capture, [&] { return kelvora::synthetic_frame(canvas, c.screen, static_cast<std::uint64_t>(k)); });
    const std::size_t stride = 4 * c.screen.width;
    rc_codec::PixelBuffer scaled;
    if (scale != Scale::None) {
      scaled = timed(downscale, [&] {
        return scale == Scale::Half ? rc_codec::downscale_bgra_half(bgra, c.screen.width, c.screen.height, stride)
                                    : rc_codec::downscale_bgra_3_4(bgra, c.screen.width, c.screen.height, stride);
      });
    }
    const rc_codec::PixelBuffer i420 = timed(convert, [&] {
      return scale == Scale::None ? rc_codec::bgra_to_i420(bgra, w, h, stride)
                                  : rc_codec::bgra_to_i420(scaled, w, h, 4 * w);
    });
    rc_codec::EncodedPacket packet = timed(encode, [&] { return encoder.encode(i420, k, k % 60 == 0); });
    if (!packet.data.empty()) {
      bytes += packet.data.size();
      packets += 1;
    }
  }
  const double n = frames;
  const double cpu = (capture.cpu + downscale.cpu + convert.cpu + encode.cpu) / n;
  const double kbps = static_cast<double>(bytes) * 8.0 * 30.0 / n / 1000.0;
  std::printf("| %d | %-5s | %zux%zu | %up | %zux%zu | %.2f | %.2f | %.2f | %.2f | %.2f | %.0f%% | %.0f | %d | %.2f | %d/%d |\n",
              c.cpu_used, c.mode.c_str(), c.screen.width, c.screen.height, c.capture_height, w, h, capture.cpu / n, downscale.cpu / n,
              convert.cpu / n, encode.cpu / n, cpu, cpu * 30.0 / 10.0, kbps, target, kbps / target, packets, frames);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 150;
  std::printf("| cpu_used | source | screen | capture | encoded | capture ms | scale ms | convert ms | encode ms | total ms | "
              "CPU of one core at 30 fps | kbit/s | target kbit/s | ratio | packets |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  // -4 is the loop's default speed setting, -6 the one it backs off to after sustained overrun.
  for (const std::int32_t cpu_used : {-4, -6}) {
    for (const char* mode : {"text", "noise"}) {
      run({cpu_used, mode, {1920, 1080}, 1080}, frames);
      run({cpu_used, mode, {2560, 1440}, 1440}, frames);
      run({cpu_used, mode, {2560, 1440}, 1080}, frames);
    }
  }
}
