#pragma once

#include <cstddef>

namespace rc_codec {

// Bytes of a packed I420 picture: the Y plane of width x height bytes, then the U and V planes of
// ((width + 1) / 2) x ((height + 1) / 2) bytes each, rows without gaps. 1920 x 1080 gives 3,110,400.
constexpr std::size_t packed_i420_size(std::size_t width, std::size_t height) {
  return width * height + ((height + 1) / 2) * 2 * ((width + 1) / 2);
}

}  // namespace rc_codec
