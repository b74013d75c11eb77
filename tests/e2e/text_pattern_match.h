// How closely a JPEG that the viewer made shows the host's synthetic "text" picture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvora::e2e {

struct PatternMatch {
  int width = 0, height = 0;
  double psnr_db = 0;     // luma against the best-fitting frame of the pattern
  std::size_t scroll = 0;  // that frame's scroll offset
  std::size_t band = 0;    // and the first row of its bright band
};

// The synthetic "text" source scrolls its canvas by one row a frame and moves a bright band over
// it; the frame in the JPEG is unknown, so every scroll offset and band row is tried and the
// best fit is kept. None when the bytes are not a JPEG of the pattern's size (`why` says).
std::optional<PatternMatch> match_text_pattern(const std::vector<std::uint8_t>& jpeg, std::string& why);

}  // namespace kelvora::e2e
