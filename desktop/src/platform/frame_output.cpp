/*
 * Turns captured screen pixels into a tightly packed, opaque frame. The output width picked from
 * the requested height goes into the size calculation, and that size decides between a plain row
 * copy and a libyuv scale. Screens are only ever shrunk, not enlarged.
 */
#include "frame_output.h"

#include <algorithm>
#include <cstring>

#include <libyuv/scale_argb.h>

namespace kelvora::platform {

std::size_t output_width(std::uint32_t output_height) {
  if (output_height == 720) return 1280;
  if (output_height == 1440) return 2560;
  return 1920;
}

FrameSize output_frame_size(std::size_t screen_width, std::size_t screen_height, std::size_t out_width) {
  // Also catches a width of zero before the division below.
  if (screen_width <= out_width) return {screen_width, screen_height};
  // Dividing by twice the width and doubling gives an even height: 3440x1440 into 1920 is 803.7
  // exactly, and becomes 804.
  const std::size_t height = (screen_height * out_width + screen_width) / (2 * screen_width) * 2;
  return {out_width, std::clamp<std::size_t>(height, 2, screen_height)};
}

ScreenFrame output_frame(const std::uint8_t* pixels, std::size_t stride, std::size_t width, std::size_t height,
                         std::size_t out_width) {
  const FrameSize out = output_frame_size(width, height, out_width);
  ScreenFrame frame;
  frame.width = out.width;
  frame.height = out.height;
  frame.bgra.resize(out.width * out.height * 4);
  if (out.width == width && out.height == height) {
    // Copied row by row because stride may be larger than the row's own bytes.
    for (std::size_t y = 0; y < height; ++y) std::memcpy(frame.bgra.data() + y * width * 4, pixels + y * stride, width * 4);
  } else {
    libyuv::ARGBScale(pixels, static_cast<int>(stride), static_cast<int>(width), static_cast<int>(height),
                      frame.bgra.data(), static_cast<int>(out.width * 4), static_cast<int>(out.width),
                      static_cast<int>(out.height), libyuv::kFilterBox);
  }
  // The fourth byte is padding (or was averaged along with the colours): the picture is opaque.
  for (std::size_t i = 3; i < frame.bgra.size(); i += 4) frame.bgra[i] = 255;
  return frame;
}

}  // namespace kelvora::platform
