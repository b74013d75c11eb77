/*
 * Detects which kernel levels the processor supports and checks that an image's rows fit its
 * buffer. The best level is simply the last one detected, so the checks must stay ordered from
 * narrowest to widest.
 */
#include "pixel_path.h"

#include <stdexcept>

namespace rc_codec::detail {

const char* pixel_path_name(PixelPath path) {
  switch (path) {
    case PixelPath::scalar:
      return "scalar";
    case PixelPath::sse2:
      return "sse2";
    case PixelPath::ssse3:
      return "ssse3";
    case PixelPath::avx2:
      return "avx2";
    case PixelPath::avx512:
      return "avx512";
    case PixelPath::avx512vnni:
      return "avx512vnni";
  }
  return "?";
}

std::vector<PixelPath> available_pixel_paths() {
  std::vector<PixelPath> paths{PixelPath::scalar};
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse2")) paths.push_back(PixelPath::sse2);
  if (__builtin_cpu_supports("ssse3")) paths.push_back(PixelPath::ssse3);
  if (__builtin_cpu_supports("avx2")) paths.push_back(PixelPath::avx2);
  // The AVX-512 kernels are compiled for F and BW together, so both must be present; the VNNI ones
  // need these two as well.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
    paths.push_back(PixelPath::avx512);
    if (__builtin_cpu_supports("avx512vnni")) paths.push_back(PixelPath::avx512vnni);
  }
#endif
  return paths;
}

PixelPath best_pixel_path() {
  static const PixelPath best = available_pixel_paths().back();
  return best;
}

void check_bgra_rows(std::span<const std::uint8_t> bgra, std::size_t width, std::size_t height, std::size_t stride) {
  // An empty image passes with any stride and buffer, and height - 1 below cannot wrap.
  if (width == 0 || height == 0) return;
  if (stride < 4 * width) throw std::invalid_argument("bgra stride below 4 * width");
  // The last row needs only its pixels, not a full stride. Width 2, height 3 and stride 12 need 2
  // * 12 + 8 = 32 bytes: with 31, (31 - 8) / 12 = 1 is below 2 and throws. Dividing avoids a
  // product that could wrap.
  if (bgra.size() < 4 * width || (bgra.size() - 4 * width) / stride < height - 1) {
    throw std::invalid_argument("bgra buffer too short for its rows");
  }
}

}  // namespace rc_codec::detail
