// Pixel conversions beside libyuv doing the same work on the same image in the same iteration:
// ARGBToI420 for the conversion, ARGBScale with the box filter for the downscalers (libyuv's
// "ARGB" is our BGRA byte order). libyuv writes into a buffer made once; ours returns a new one
// each time, as the encode loop uses it.
//
//   bench_rc_codec_conversions --benchmark_repetitions=5

#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <memory>
#include <string>

#include "paired.h"
#include "pixel_path.h"
#include "rc-codec/packed_i420.h"
#include "rc-codec/pixel_conversions.h"
#include "synthetic_screen.h"

namespace {

using namespace rc_codec_bench;

struct Size {
  int w, h;
};
constexpr Size kSizes[] = {{1920, 1080}, {2560, 1440}};

std::string label(const char* what, Size s) {
  return std::string(what) + "/" + std::to_string(s.w) + "x" + std::to_string(s.h);
}

// Registers one paired benchmark that runs later, from main. The lambda copies the shared_ptr, so
// the source image outlives this call and is made once, outside the timed work.
void register_conversion(Size s) {
  auto src = std::make_shared<std::vector<std::uint8_t>>(noise_bgra(s.w, s.h, 1));
  benchmark::RegisterBenchmark(
      label("bgra_to_i420", s).c_str(),
      [=](benchmark::State& st) {
        // Chroma planes are half size, rounded up so an odd last column or row still gets a
        // sample: 1920x1080 gives 960x540, and a width of 5 would give 3.
        const int cw = (s.w + 1) / 2, ch = (s.h + 1) / 2;
        std::vector<std::uint8_t> out(rc_codec::packed_i420_size(s.w, s.h));
        run_paired(
            st, [&](std::int64_t) { benchmark::DoNotOptimize(rc_codec::bgra_to_i420(*src, s.w, s.h, 4 * s.w)); },
            [&](std::int64_t) {
              std::uint8_t* y = out.data();
              // Y, U and V lie back to back without padding. At 1920x1080, U starts at byte
              // 2073600 and V at 2073600 + 518400 = 2592000.
              libyuv::ARGBToI420(src->data(), 4 * s.w, y, s.w, y + s.w * s.h, cw, y + s.w * s.h + cw * ch, cw, s.w,
                                 s.h);
              // Makes the compiler treat the written buffer as read, so the reference's work
              // counts as used, as DoNotOptimize does for our returned buffer.
              benchmark::ClobberMemory();
            });
      })
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime();
}

// `ours` is called as (pixels, width, height, stride) and chooses its own output size. `out_size`
// reaches only libyuv, so it has to match what `ours` produces or the ratio compares unequal work.
template <typename Ours>
void register_scale(const char* what, Size s, Size out_size, Ours ours) {
  auto src = std::make_shared<std::vector<std::uint8_t>>(noise_bgra(s.w, s.h, 2));
  benchmark::RegisterBenchmark(label(what, s).c_str(),
                               [=](benchmark::State& st) {
                                 std::vector<std::uint8_t> out(4 * out_size.w * out_size.h);
                                 run_paired(
                                     st, [&](std::int64_t) { benchmark::DoNotOptimize(ours(*src, s.w, s.h, 4 * s.w)); },
                                     [&](std::int64_t) {
                                       libyuv::ARGBScale(src->data(), 4 * s.w, s.w, s.h, out.data(), 4 * out_size.w,
                                                         out_size.w, out_size.h, libyuv::kFilterBox);
                                       benchmark::ClobberMemory();
                                     });
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime();
}

// The conversion at 1920 x 1080 at each instruction-set level this processor runs, to show what
// a processor without the widest kernels gets.
void register_levels() {
  const Size s{1920, 1080};
  auto src = std::make_shared<std::vector<std::uint8_t>>(noise_bgra(s.w, s.h, 3));
  // One benchmark per level, all on the same image. Only our side is held to `path`; the libyuv
  // call is the same each time, so it serves as a common yardstick across the levels.
  for (rc_codec::detail::PixelPath path : rc_codec::detail::available_pixel_paths()) {
    const std::string name = label("bgra_to_i420", s) + "/level:" + rc_codec::detail::pixel_path_name(path);
    benchmark::RegisterBenchmark(
        name.c_str(),
        [=](benchmark::State& st) {
          const int cw = (s.w + 1) / 2, ch = (s.h + 1) / 2;
          std::vector<std::uint8_t> out(rc_codec::packed_i420_size(s.w, s.h));
          run_paired(
              st,
              [&](std::int64_t) {
                benchmark::DoNotOptimize(rc_codec::detail::bgra_to_i420_on(path, *src, s.w, s.h, 4 * s.w));
              },
              [&](std::int64_t) {
                std::uint8_t* y = out.data();
                libyuv::ARGBToI420(src->data(), 4 * s.w, y, s.w, y + s.w * s.h, cw, y + s.w * s.h + cw * ch, cw, s.w,
                                   s.h);
                benchmark::ClobberMemory();
              });
        })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (Size s : kSizes) {
    register_conversion(s);
    // Halving gives 960x540 and 1280x720.
    register_scale("downscale_bgra_half", s, {s.w / 2, s.h / 2},
                   [](auto&&... a) { return rc_codec::downscale_bgra_half(a...); });
    // Multiplying before dividing keeps the integer result exact here: 1440x810 and 1920x1080. The
    // generic lambda lets the function be passed as a template argument.
    register_scale("downscale_bgra_3_4", s, {3 * s.w / 4, 3 * s.h / 4},
                   [](auto&&... a) { return rc_codec::downscale_bgra_3_4(a...); });
  }
  register_levels();
  // Takes the library's own flags out of argv, so whatever is left for the next check is a
  // mistyped or unknown argument.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PairedReporter reporter;
  // Runs what was registered above, so registration has to come first. The reporter collects the
  // paired counters and prints its table at the end.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
