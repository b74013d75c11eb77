/*
 * Decodes a JPEG to luma, searches the frames that the pattern can show for the nearest one, and
 * then measures how near it is. The search looks at every fourth column and updates a running sum
 * as the band moves, so the rows are compared once per scroll offset and not again for each band
 * position. The last pass uses every pixel of the winning frame. Pixels are compared one for one
 * without scaling, hence the exact size check.
 */
#include "text_pattern_match.h"

#include <turbojpeg.h>

#include <cmath>
#include <limits>

#include <desktop/host/capture/capture.h>

namespace kelvora::e2e {
namespace {

constexpr std::size_t kScrollCycle = 256;  // the canvas's extra rows: one scroll cycle
constexpr std::size_t kBandRows = 40;
constexpr std::uint8_t kBandLift = 60;     // added (wrapping) to every byte of the band
constexpr std::size_t kSearchStep = 4;     // columns looked at while searching

std::optional<std::vector<std::uint8_t>> decode_luma(const std::vector<std::uint8_t>& jpeg, int& w, int& h,
                                                     std::string& why) {
  tjhandle d = tjInitDecompress();
  int subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &w, &h, &subsamp, &colorspace) != 0) {
    // The error text belongs to the handle, so it is copied into `why` before the handle is
    // destroyed.
    why = std::string("not a JPEG: ") + tjGetErrorStr2(d);
    tjDestroy(d);
    return std::nullopt;
  }
  std::vector<std::uint8_t> luma(static_cast<std::size_t>(w) * h);
  const int rc = tjDecompress2(d, jpeg.data(), jpeg.size(), luma.data(), w, w, h, TJPF_GRAY, 0);
  if (rc != 0) why = std::string("JPEG decode failed: ") + tjGetErrorStr2(d);
  tjDestroy(d);
  if (rc != 0) return std::nullopt;
  return luma;
}

}  // namespace

std::optional<PatternMatch> match_text_pattern(const std::vector<std::uint8_t>& jpeg, std::string& why) {
  PatternMatch m;
  auto luma = decode_luma(jpeg, m.width, m.height, why);
  if (!luma) return std::nullopt;
  const PictureSize size = synthetic_picture_size(1080);
  if (static_cast<std::size_t>(m.width) != size.width || static_cast<std::size_t>(m.height) != size.height) {
    why = "the JPEG is " + std::to_string(m.width) + "x" + std::to_string(m.height) + ", the pattern " +
          std::to_string(size.width) + "x" + std::to_string(size.height);
    return std::nullopt;
  }
  const std::size_t W = size.width, H = size.height;

  // The pattern is gray (blue, green and red alike), so its luma is the blue byte.
  const std::vector<std::uint8_t> bgra = draw_synthetic_canvas("text", size);
  std::vector<std::uint8_t> canvas(W * (H + kScrollCycle));
  for (std::size_t i = 0; i < canvas.size(); ++i) canvas[i] = bgra[i * 4];

  auto row_error = [&](std::size_t y, std::size_t scroll, bool banded, std::size_t step) {
    const std::uint8_t* got = luma->data() + y * W;
    // The largest scroll is 255, so the last row read is H + 254, inside the canvas's H + 256
    // rows.
    const std::uint8_t* want = canvas.data() + (scroll + y) * W;
    std::uint64_t sum = 0;
    for (std::size_t x = 0; x < W; x += step) {
      // The cast wraps the lifted value at 256 as the band does: 210 + 60 = 270 becomes 14.
      const int ref = banded ? static_cast<std::uint8_t>(want[x] + kBandLift) : want[x];
      const int d = int(got[x]) - ref;
      sum += static_cast<std::uint64_t>(d * d);
    }
    return sum;
  };

  // For each scroll offset: the error of every row without and with the band, then the band
  // position that fits best.
  std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> plain(H), lifted(H);
  for (std::size_t scroll = 0; scroll < kScrollCycle; ++scroll) {
    std::uint64_t plain_total = 0;
    for (std::size_t y = 0; y < H; ++y) {
      plain[y] = row_error(y, scroll, false, kSearchStep);
      lifted[y] = row_error(y, scroll, true, kSearchStep);
      plain_total += plain[y];
    }
    // Adding this to plain_total gives the error with the band in place. If the band's rows cost
    // 300 plain and 20 lifted, the window is -280, and a plain total of 1000 becomes 720. It can
    // be negative, hence the signed type.
    std::int64_t window = 0;  // lifted minus plain over the band's rows
    for (std::size_t y = 0; y < kBandRows; ++y) window += std::int64_t(lifted[y]) - std::int64_t(plain[y]);
    for (std::size_t band = 0; band + kBandRows <= H; ++band) {
      if (band > 0) {
        // Moving the band down one row swaps two rows: from band 4 to 5, row 4 leaves and row 44
        // enters.
        window -= std::int64_t(lifted[band - 1]) - std::int64_t(plain[band - 1]);
        window += std::int64_t(lifted[band + kBandRows - 1]) - std::int64_t(plain[band + kBandRows - 1]);
      }
      const std::uint64_t total = static_cast<std::uint64_t>(std::int64_t(plain_total) + window);
      // On a tie the first candidate stays, that is the lowest scroll and then the lowest band.
      if (total < best) {
        best = total;
        m.scroll = scroll;
        m.band = band;
      }
    }
  }

  // The full picture against the best fit.
  std::uint64_t sum = 0;
  for (std::size_t y = 0; y < H; ++y) sum += row_error(y, m.scroll, y >= m.band && y < m.band + kBandRows, 1);
  const double mse = double(sum) / double(W * H);
  // A perfect match would divide by zero, so it counts as infinite. A mean squared error of 650.25
  // gives a ratio of 100, which is 20 dB.
  m.psnr_db = mse == 0 ? std::numeric_limits<double>::infinity() : 10.0 * std::log10(255.0 * 255.0 / mse);
  return m;
}

}  // namespace kelvora::e2e
