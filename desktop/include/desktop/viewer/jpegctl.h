// Shrinking a decoded picture before it is compressed to JPEG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <rc-codec/vp8_decoder.h>

namespace kelvora {

// Nearest-neighbour shrink of a packed I420 picture of width x height to target_width wide.
// The target height is height * target_width / width (integer division), and 1 when that is 0.
// Output luma row i, column j is the source pixel at row i * height / th, column
// j * width / target_width; each chroma plane is sampled the same way with the chroma sizes
// ((w + 1) / 2) x ((h + 1) / 2) of source and output. A target width equal to the width gives
// the picture unchanged. Throws std::invalid_argument when width, height or target_width is 0
// or when the buffer is shorter than a packed I420 picture of width x height.
rc_codec::DecodedPicture downscale_i420(std::span<const std::uint8_t> i420, std::size_t width, std::size_t height,
                                        std::size_t target_width);

}  // namespace kelvora
