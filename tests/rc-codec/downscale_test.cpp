/*
 * Checks the 3/4 and 1/2 BGRA downscalers on hand-worked pixels and against reference_3_4 and
 * reference_half. The two treat awkward sizes differently: the 3/4 one must throw unless both
 * sides are multiples of 4, while the half one takes odd sizes and drops the last column or row.
 * The final test calls the `_on` variants to run each available kernel level on the same images.
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "pixel_path.h"
#include "pixel_reference.h"
#include "pixel_test_image.h"
#include "rc-codec/pixel_conversions.h"

using namespace rc_codec;
using namespace rc_codec_test;

namespace {

TEST(DownscaleBgra34, OutputSizesAndThePrecondition) {
  for (auto [w, h, ow, oh] : {std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>{4, 4, 3, 3},
                              {8, 4, 6, 3},
                              {2560, 1440, 1920, 1080}}) {
    const TestImage img = solid_image(w, h, 1, 2, 3);
    EXPECT_EQ(downscale_bgra_3_4(img.bytes, w, h, img.stride).size(), 4 * ow * oh) << w << "x" << h;
  }
  // The width breaks the rule here, and the height in the 4 x 6 call below. That call reads the
  // same 96 bytes as six rows of 16, so the buffer is long enough and only the size can be
  // refused.
  const TestImage bad = solid_image(6, 4, 1, 2, 3);
  try {
    downscale_bgra_3_4(bad.bytes, 6, 4, bad.stride);
    FAIL() << "6 x 4 accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "dims must be multiples of 4");
  }
  EXPECT_THROW(downscale_bgra_3_4(bad.bytes, 4, 6, 16), std::invalid_argument);
}

TEST(DownscaleBgra34, RoundsAlongRowsBeforeColumns) {
  // All zero but pixel (1, 1) = 6 on every channel, alpha included. The row pass turns row 1's
  // first group into (3*0 + 6 + 2) >> 2 = 2; the column pass then gives (3*0 + 2 + 2) >> 2 = 1.
  // One combined 2-D filter would give (9*0 + 3*0 + 3*0 + 6 + 8) >> 4 = 0.
  TestImage img = solid_image(4, 4, 0, 0, 0, 0);
  // 4 * 4 skips row 0 and the further 4 skips pixel 0 of row 1.
  for (int c = 0; c < 4; ++c) img.bytes[4 * 4 + 4 + c] = 6;
  const auto out = downscale_bgra_3_4(img.bytes, 4, 4, img.stride);
  ASSERT_EQ(out.size(), 4u * 9);
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 4), (std::vector<std::uint8_t>{1, 1, 1, 1}));
  EXPECT_EQ(out, reference_3_4(img.bytes, 4, 4, img.stride));
}

TEST(DownscaleBgraHalf, OddSizesDropTheLastColumnAndRow) {
  std::mt19937 rng(3);
  const TestImage img = random_image(rng, 5, 3, 8);
  const auto out = downscale_bgra_half(img.bytes, 5, 3, img.stride);
  ASSERT_EQ(out.size(), 4u * 2 * 1);
  EXPECT_EQ(out, reference_half(img.bytes, 4, 2, img.stride));  // only the top-left 4 x 2 pixels
  // Half of width 1 is 0, so the result is empty rather than an error.
  EXPECT_TRUE(downscale_bgra_half(img.bytes, 1, 3, img.stride).empty());
}

TEST(DownscaleBgraHalf, AlphaIsAveragedAndPaddingIgnored) {
  TestImage img = solid_image(2, 2, 0, 0, 0, 0);
  img.bytes[3] = 255;
  img.bytes[7] = 254;  // alpha of the top row: (255 + 254 + 0 + 0 + 2) >> 2 = 127
  EXPECT_EQ(downscale_bgra_half(img.bytes, 2, 2, 8), (PixelBuffer{0, 0, 0, 127}));
  std::mt19937 rng(5);
  TestImage padded = random_image(rng, 40, 6, 12);
  const auto half = downscale_bgra_half(padded.bytes, 40, 6, padded.stride);
  // Only the first four rows go in, since 6 is not a multiple of 4.
  const auto three = downscale_bgra_3_4(padded.bytes, 40, 4, padded.stride);
  // Pixels end at byte 4 * 40 = 160; both results must stay the same after the 12 bytes beyond are
  // flipped.
  for (std::size_t y = 0; y < 6; ++y)
    for (std::size_t p = 160; p < padded.stride; ++p) padded.bytes[y * padded.stride + p] ^= 0xFF;
  EXPECT_EQ(downscale_bgra_half(padded.bytes, 40, 6, padded.stride), half);
  EXPECT_EQ(downscale_bgra_3_4(padded.bytes, 40, 4, padded.stride), three);
}

// Every instruction-set level against the plain formulas, over sizes that place row tails of 1
// to 16 source pixels and whole vector steps everywhere.
TEST(Downscale, EveryKernelLevelMatchesTheFormulas) {
  const std::size_t widths[] = {4, 8, 12, 16, 20, 28, 32, 36, 60, 64, 68, 80, 84, 124, 128, 132, 1924};
  const std::size_t heights[] = {4, 8, 12};
  std::mt19937 rng(99);
  for (detail::PixelPath path : detail::available_pixel_paths()) {
    for (std::size_t w : widths)
      for (std::size_t h : heights) {
        // The 3/4 call reads the top-left w x h pixels, so the extra column acts as more row
        // padding. The pad itself is 0, 4 or 8 bytes: w = 4 gives 4, w = 8 gives 8 and w = 12
        // gives 0.
        const TestImage img = random_image(rng, w + 1, h + 1, (w / 4) % 3 * 4);  // odd sizes for the half
        ASSERT_EQ(detail::downscale_bgra_3_4_on(path, img.bytes, w, h, img.stride),
                  reference_3_4(img.bytes, w, h, img.stride))
            << detail::pixel_path_name(path) << " 3/4 " << w << "x" << h;
        // h + 1 is odd for each height, so the last row is dropped every time. For w = 4 the
        // widths 4, 5 and 3 give 2, 2 and 1 output pixels.
        for (std::size_t hw : {w, w + 1, w - 1}) {
          ASSERT_EQ(detail::downscale_bgra_half_on(path, img.bytes, hw, h + 1, img.stride),
                    reference_half(img.bytes, hw, h + 1, img.stride))
              << detail::pixel_path_name(path) << " half " << hw << "x" << h + 1;
        }
      }
  }
}

}  // namespace
