// The check that the two-process test applies to the viewer's frames: it finds the frame of the
// synthetic pattern that a JPEG shows, and a picture that is not the pattern scores far lower.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <iostream>

#include <desktop/host/capture/capture.h>

#include "text_pattern_match.h"

namespace kelvora::e2e {
namespace {

TEST(TextPatternMatch, FindsTheFrameOfThePatternAndTellsAnotherPictureApart) {
  // A frame of the pattern through a JPEG of moderate quality, and a plain gray picture.
  const PictureSize size = synthetic_picture_size(1080);
  const auto canvas = draw_synthetic_canvas("text", size);
  const std::uint64_t k = 300;
  const auto frame = synthetic_frame(canvas, size, k);
  auto compress = [&](const std::vector<std::uint8_t>& bgra) {
    tjhandle c = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long len = 0;
    EXPECT_EQ(tjCompress2(c, bgra.data(), int(size.width), 0, int(size.height), TJPF_BGRX, &out, &len, TJSAMP_420,
                          70, 0),
              0);
    std::vector<std::uint8_t> jpeg(out, out + len);
    tjFree(out);
    tjDestroy(c);
    return jpeg;
  };
  std::string why;
  auto m = match_text_pattern(compress(frame), why);
  ASSERT_TRUE(m) << why;
  EXPECT_EQ(m->scroll, k % 256);
  EXPECT_EQ(m->band, (7 * k) % (size.height - 40 + 1));
  EXPECT_GE(m->psnr_db, 25.0);

  // A flat picture, and the very frame with its glyphs smeared along the rows: the rows are
  // right, the detail is gone.
  const std::vector<std::uint8_t> gray(frame.size(), 200);
  auto flat = match_text_pattern(compress(gray), why);
  ASSERT_TRUE(flat) << why;
  EXPECT_LT(flat->psnr_db, 15.0);

  std::vector<std::uint8_t> smeared = frame;
  constexpr std::size_t kReach = 8;
  for (std::size_t y = 0; y < size.height; ++y) {
    const std::uint8_t* in = frame.data() + y * size.width * 4;
    std::uint8_t* out = smeared.data() + y * size.width * 4;
    for (std::size_t x = 0; x < size.width; ++x) {
      const std::size_t from = x >= kReach ? x - kReach : 0, to = std::min(size.width - 1, x + kReach);
      unsigned sum = 0;
      for (std::size_t i = from; i <= to; ++i) sum += in[i * 4];
      const auto mean = static_cast<std::uint8_t>(sum / (to - from + 1));
      out[x * 4] = out[x * 4 + 1] = out[x * 4 + 2] = mean;
    }
  }
  auto blurred = match_text_pattern(compress(smeared), why);
  ASSERT_TRUE(blurred) << why;
  std::cout << "[e2e] flat " << flat->psnr_db << " dB, smeared " << blurred->psnr_db << " dB\n";
  EXPECT_LT(blurred->psnr_db, 15.0);
}

}  // namespace
}  // namespace kelvora::e2e
