/*
 * Compares downscale_i420 with a second, plain statement of its sampling rule, on pictures whose
 * samples follow from their position. Each size case builds a source, scales it, checks the sizes
 * and then recomputes where each output sample of the three planes must come from. The remaining
 * tests cover a target equal to the source width and the arguments that must throw.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <rc-codec/packed_i420.h>

#include "desktop/viewer/jpegctl.h"

using kelvora::downscale_i420;

namespace {

// A packed I420 picture in which every sample tells its plane, row and column apart.
std::vector<std::uint8_t> coordinate_picture(std::size_t w, std::size_t h) {
  std::vector<std::uint8_t> out(rc_codec::packed_i420_size(w, h));
  const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) out[y * w + x] = static_cast<std::uint8_t>((y * 31 + x * 7) % 251);
  for (std::size_t y = 0; y < ch; ++y)
    for (std::size_t x = 0; x < cw; ++x) {
      // The added 1 and 2 keep the planes apart even at their origins, which hold 0, 1 and 2.
      out[w * h + y * cw + x] = static_cast<std::uint8_t>((y * 13 + x * 5 + 1) % 241);
      out[w * h + cw * ch + y * cw + x] = static_cast<std::uint8_t>((y * 3 + x * 17 + 2) % 239);
    }
  return out;
}

struct SizeCase {
  std::size_t w, h, tw;
  std::size_t want_h;
};

// The height is h * tw / w rounded down, but at least 1: 1439 * 1920 / 2559 gives 1079, and 4000x1
// gives 1 rather than 0. Going from 7x5 to 3x2 takes luma columns 0, 2, 4 and rows 0, 2.
TEST(ViewerDownscale, SizesAndSamplesFollowTheIntegerNearestNeighbourRule) {
  const SizeCase cases[] = {
      {2560, 1440, 1920, 1080}, {2560, 1600, 1920, 1200}, {2559, 1439, 1920, 1079}, {1921, 1081, 1920, 1080},
      {2001, 301, 1920, 288},   {7, 5, 3, 2},             {3, 3, 2, 2},             {4000, 1, 1920, 1},
      {2560, 3, 1920, 2},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " -> " << c.tw);
    const auto src = coordinate_picture(c.w, c.h);
    const rc_codec::DecodedPicture out = downscale_i420(src, c.w, c.h, c.tw);
    // These must end the test on a mismatch, because the loops below index the output by the
    // expected sizes.
    ASSERT_EQ(out.width, c.tw);
    ASSERT_EQ(out.height, c.want_h);
    ASSERT_EQ(out.i420.size(), rc_codec::packed_i420_size(c.tw, c.want_h));

    const std::size_t tw = c.tw, th = c.want_h;
    // Chroma sides round up and scale by their own ratio: 7x5 to 3x2 maps chroma 4x3 to 2x1.
    const std::size_t scw = (c.w + 1) / 2, sch = (c.h + 1) / 2, dcw = (tw + 1) / 2, dch = (th + 1) / 2;
    // Mismatches are counted, so a wrong rule gives one failure per case instead of millions.
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < th; ++i)
      for (std::size_t j = 0; j < tw; ++j)
        wrong += out.i420[i * tw + j] != src[(i * c.h / th) * c.w + j * c.w / tw];
    for (std::size_t plane = 0; plane < 2; ++plane) {
      const std::uint8_t* s = src.data() + c.w * c.h + plane * scw * sch;
      const std::uint8_t* d = out.i420.data() + tw * th + plane * dcw * dch;
      for (std::size_t i = 0; i < dch; ++i)
        for (std::size_t j = 0; j < dcw; ++j) wrong += d[i * dcw + j] != s[(i * sch / dch) * scw + j * scw / dcw];
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(ViewerDownscale, TargetWidthEqualToTheWidthGivesThePictureUnchanged) {
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{1920, 1080}, {5, 3}, {1, 1}}) {
    const auto src = coordinate_picture(w, h);
    const rc_codec::DecodedPicture out = downscale_i420(src, w, h, w);
    EXPECT_EQ(out.width, w);
    EXPECT_EQ(out.height, h);
    EXPECT_EQ(out.i420, src);
  }
}

// The last call claims 8x8, which needs 64 + 2 * 16 = 96 bytes, while the source holds 24.
TEST(ViewerDownscale, RejectsZeroSizesAndShortBuffers) {
  const auto src = coordinate_picture(4, 4);
  EXPECT_THROW(downscale_i420(src, 0, 4, 2), std::invalid_argument);
  EXPECT_THROW(downscale_i420(src, 4, 0, 2), std::invalid_argument);
  EXPECT_THROW(downscale_i420(src, 4, 4, 0), std::invalid_argument);
  EXPECT_THROW(downscale_i420(src, 8, 8, 4), std::invalid_argument);
}

}  // namespace
