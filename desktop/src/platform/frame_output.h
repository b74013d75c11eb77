// The size a captured screen is delivered at, and the copy or scale of its pixels into that size:
// the same for every capture backend.
#pragma once

#include <cstddef>
#include <cstdint>

#include <desktop/platform/screen_capture.h>

namespace kelvora::platform {

// The output's width for an output height: 720 -> 1280, 1440 -> 2560, anything else 1920.
std::size_t output_width(std::uint32_t output_height);

struct FrameSize {
  std::size_t width = 0;
  std::size_t height = 0;
};

// A screen wider than the output becomes the output's width with its aspect ratio kept, the
// height rounded to the nearest even number; a screen no wider keeps its own size.
FrameSize output_frame_size(std::size_t screen_width, std::size_t screen_height, std::size_t out_width);

// `height` rows of `width` pixels in memory order B, G, R, and a fourth byte that is not looked
// at, `stride` bytes apart, as an opaque frame of the output size (copied, or scaled with a box
// filter when the screen is wider than the output).
ScreenFrame output_frame(const std::uint8_t* pixels, std::size_t stride, std::size_t width, std::size_t height,
                         std::size_t out_width);

}  // namespace kelvora::platform
