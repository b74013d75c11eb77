/*
 * Checks bgra_to_i420 against hand-worked values for small and solid images, and against
 * reference_i420, a per-pixel version of the same formulas, for random ones. The tests index the
 * output as a Y plane of w * h bytes followed by U and then V, each (w + 1) / 2 by (h + 1) / 2.
 * The random generators have fixed seeds, so a failing image comes back on the next run.
 */
#include <gtest/gtest.h>

#include <random>

#include "pixel_path.h"
#include "pixel_reference.h"
#include "pixel_test_image.h"
#include "rc-codec/packed_i420.h"
#include "rc-codec/pixel_conversions.h"

using namespace rc_codec;
using namespace rc_codec_test;

namespace {

// Input channels in BGRA memory order, then the exact output bytes expected; the name only labels
// failures.
struct Colour {
  const char* name;
  std::uint8_t b, g, r;
  std::uint8_t y, u, v;
};

TEST(BgraToI420, SolidColoursGiveTheExpectedYuv) {
  // Blue, worked through: Y = (3736 * 255 + 16384) >> 15 = 29. U comes to 128 + 128 = 256 and is
  // clamped to 255, and V is -21 + 128 = 107, because the shift rounds negative values down.
  const Colour colours[] = {
      {"white", 255, 255, 255, 255, 128, 128}, {"black", 0, 0, 0, 0, 128, 128},   {"blue", 255, 0, 0, 29, 255, 107},
      {"red", 0, 0, 255, 76, 85, 255},         {"green", 0, 255, 0, 150, 44, 21},
  };
  for (const Colour& c : colours) {
    // 40 x 6: long enough rows for the vectorised kernels, and a 1 x 1 for the per-pixel code.
    for (auto [w, h] : {std::pair<std::size_t, std::size_t>{40, 6}, {1, 1}}) {
      const TestImage img = solid_image(w, h, c.b, c.g, c.r);
      const auto out = bgra_to_i420(img.bytes, w, h, img.stride);
      const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
      ASSERT_EQ(out.size(), packed_i420_size(w, h));
      for (std::size_t i = 0; i < w * h; ++i) ASSERT_EQ(out[i], c.y) << c.name << " " << w << "x" << h;
      for (std::size_t i = 0; i < cw * ch; ++i) {
        ASSERT_EQ(out[w * h + i], c.u) << c.name << " " << w << "x" << h;
        ASSERT_EQ(out[w * h + cw * ch + i], c.v) << c.name << " " << w << "x" << h;
      }
    }
  }
}

TEST(BgraToI420, OddSizesHaveTheLargerChromaHalf) {
  // Chroma sizes round up: 5 x 3 gives 15 Y bytes and two planes of 3 x 2, 27 in all.
  for (auto [w, h, size] :
       {std::tuple<std::size_t, std::size_t, std::size_t>{1, 1, 3}, {5, 3, 27}, {3, 5, 27}, {1366, 769, 1576364}}) {
    std::mt19937 rng(static_cast<unsigned>(w * 31 + h));
    const TestImage img = random_image(rng, w, h, 0);
    const auto out = bgra_to_i420(img.bytes, w, h, img.stride);
    EXPECT_EQ(out.size(), size) << w << "x" << h;
    EXPECT_EQ(out, reference_i420(img.bytes, w, h, img.stride)) << w << "x" << h;
  }
}

TEST(BgraToI420, PartialBlocksRoundHalvesUp) {
  // 3 x 1: the first chroma sample averages two pixels, the second one pixel. Blue 10 and 11
  // average to 11 (10.5 rounded up); a single pixel's channels are taken as they are.
  TestImage img = solid_image(3, 1, 0, 0, 0);
  img.bytes[0] = 10;
  img.bytes[4] = 11;
  img.bytes[8] = 200;
  const auto out = bgra_to_i420(img.bytes, 3, 1, img.stride);
  ASSERT_EQ(out.size(), 3u + 2 * 2);
  // The 11 matters here: it gives 6 + 128 = 134, while an average cut down to 10 would give 133.
  EXPECT_EQ(out[3], ref_clamp(((16384 * 11 + 16384) >> 15) + 128));
  EXPECT_EQ(out[4], ref_clamp(((16384 * 200 + 16384) >> 15) + 128));
  // Index 5 is the first V byte, after three Y and two U bytes.
  EXPECT_EQ(out[5], ref_clamp(((-2654 * 11 + 16384) >> 15) + 128));
}

TEST(BgraToI420, OddImageSharesFullBlocksWithItsEvenInterior) {
  std::mt19937 rng(7);
  const TestImage odd = random_image(rng, 37, 21, 0);
  // The top-left 36 x 20 pixels of the odd image, copied without its last column and row.
  TestImage even{36, 20, 36 * 4, {}};
  for (std::size_t y = 0; y < 20; ++y)
    even.bytes.insert(even.bytes.end(), odd.bytes.begin() + y * odd.stride,
                      odd.bytes.begin() + y * odd.stride + 36 * 4);
  const auto a = bgra_to_i420(odd.bytes, 37, 21, odd.stride);
  const auto b = bgra_to_i420(even.bytes, 36, 20, even.stride);
  for (std::size_t i = 0; i < 10; ++i)
    for (std::size_t j = 0; j < 18; ++j) {
      // The odd image has 19 x 11 chroma samples and the even one 18 x 10, so row steps and plane
      // offsets differ. Column 18 and row 10 of the odd image come from partial blocks and are not
      // compared.
      ASSERT_EQ(a[37 * 21 + i * 19 + j], b[36 * 20 + i * 18 + j]) << "U " << i << "," << j;
      ASSERT_EQ(a[37 * 21 + 19 * 11 + i * 19 + j], b[36 * 20 + 18 * 10 + i * 18 + j]) << "V " << i << "," << j;
    }
}

TEST(BgraToI420, BytesPastTheRowAndAlphaAreIgnored) {
  std::mt19937 rng(11);
  TestImage img = random_image(rng, 50, 7, 24);
  const auto before = bgra_to_i420(img.bytes, 50, 7, img.stride);
  for (std::size_t y = 0; y < 7; ++y) {
    // Pixels end at byte 4 * 50 = 200 of each row. XOR with a nonzero value changes every byte it
    // touches.
    for (std::size_t p = 200; p < img.stride; ++p) img.bytes[y * img.stride + p] ^= 0xA5;  // padding
    for (std::size_t x = 0; x < 50; ++x) img.bytes[y * img.stride + 4 * x + 3] ^= 0x5A;    // alpha
  }
  EXPECT_EQ(bgra_to_i420(img.bytes, 50, 7, img.stride), before);
}

TEST(BgraToI420, TooShortABufferIsRefused) {
  std::vector<std::uint8_t> bytes(4 * 10 * 3 - 1);
  EXPECT_THROW(bgra_to_i420(bytes, 10, 3, 40), std::invalid_argument);
  // Here 119 bytes would be enough for two rows; the stride of 36 is what must be refused, being
  // shorter than a row of 4 * 10 bytes.
  EXPECT_THROW(bgra_to_i420(bytes, 10, 2, 36), std::invalid_argument);
}

// Every instruction-set level this processor runs against the plain formulas, over sizes that put
// the block boundaries, odd columns and rows, and row tails of 1 to 16 pixels in every position.
TEST(BgraToI420, EveryKernelLevelMatchesTheFormulas) {
  const std::size_t widths[] = {1,  2,  3,  15, 16, 17, 18, 31, 32,  33,  34,
                                47, 48, 49, 63, 64, 65, 66, 97, 130, 333, 1921};
  const std::size_t heights[] = {1, 2, 3, 4, 5, 8};
  const std::size_t pads[] = {0, 4, 13};
  std::mt19937 rng(20240601);
  for (detail::PixelPath path : detail::available_pixel_paths()) {
    for (std::size_t w : widths)
      for (std::size_t h : heights) {
        // The pad of 13 makes the stride no multiple of 4, so rows also start at odd addresses.
        const TestImage img = random_image(rng, w, h, pads[(w + h) % 3]);
        ASSERT_EQ(detail::bgra_to_i420_on(path, img.bytes, w, h, img.stride),
                  reference_i420(img.bytes, w, h, img.stride))
            << detail::pixel_path_name(path) << " " << w << "x" << h << " stride " << img.stride;
      }
  }
}

// No pixels is a valid input with an empty result, not an error.
TEST(BgraToI420, EmptyImageGivesNoBytes) { EXPECT_TRUE(bgra_to_i420({}, 0, 0, 0).empty()); }

}  // namespace
