#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace rc_codec_test {

// A BGRA image with `pad` extra bytes after each row's pixels.
struct TestImage {
  std::size_t width;
  std::size_t height;
  std::size_t stride;
  std::vector<std::uint8_t> bytes;
};

// Random pixels, a quarter of the channel values at 0 or 255 so that the clamps and the largest
// sums are reached; the padding holds random bytes that must not matter.
inline TestImage random_image(std::mt19937& rng, std::size_t width, std::size_t height, std::size_t pad) {
  TestImage img{width, height, 4 * width + pad, {}};
  img.bytes.resize(img.stride * height);
  std::uniform_int_distribution<int> byte(0, 255), pick(0, 7);
  for (auto& b : img.bytes) {
    const int k = pick(rng);
    b = static_cast<std::uint8_t>(k == 0 ? 0 : k == 1 ? 255 : byte(rng));
  }
  return img;
}

inline TestImage solid_image(std::size_t width, std::size_t height, std::uint8_t b, std::uint8_t g, std::uint8_t r,
                             std::uint8_t a = 255) {
  TestImage img{width, height, 4 * width, std::vector<std::uint8_t>(4 * width * height)};
  for (std::size_t i = 0; i < width * height; ++i) {
    img.bytes[4 * i] = b;
    img.bytes[4 * i + 1] = g;
    img.bytes[4 * i + 2] = r;
    img.bytes[4 * i + 3] = a;
  }
  return img;
}

}  // namespace rc_codec_test
