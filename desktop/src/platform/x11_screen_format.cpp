/*
 * Checks whether the default screen stores pixels as 32-bit RGB, and repacks images of that layout
 * into BGRA rows without gaps. The copy tests neither depth nor masks, so it depends on the check
 * having accepted the screen first.
 */
#include "x11_screen_format.h"

#include <cstring>

#include <fmt/format.h>

namespace kelvora::platform {

std::string screen_format_error(Display* d) {
  const int scr = DefaultScreen(d);
  const int depth = DefaultDepth(d, scr);
  const Visual* visual = DefaultVisual(d, scr);
  // Stays 0 when the list is unavailable or has no entry for this depth, which the test below then
  // rejects.
  int bits_per_pixel = 0;
  int count = 0;
  if (XPixmapFormatValues* formats = XListPixmapFormats(d, &count)) {
    for (int i = 0; i < count; ++i)
      if (formats[i].depth == depth) bits_per_pixel = formats[i].bits_per_pixel;
    XFree(formats);
  }
  const bool rgb = visual->red_mask == 0xFF0000 && visual->green_mask == 0x00FF00 && visual->blue_mask == 0x0000FF;
  if ((depth != 24 && depth != 32) || bits_per_pixel != 32 || !rgb)
    return fmt::format("unsupported screen format: depth {}, {} bits per pixel", depth, bits_per_pixel);
  return {};
}

void copy_bgra_rows(const XImage& image, std::uint8_t* out) {
  const std::size_t width = static_cast<std::size_t>(image.width);
  const bool lsb_first = image.byte_order == LSBFirst;
  for (int y = 0; y < image.height; ++y) {
    // Source rows advance by bytes_per_line, which may include padding after the last pixel;
    // output rows are exactly width * 4 bytes apart.
    const auto* src = reinterpret_cast<const std::uint8_t*>(image.data) + static_cast<std::size_t>(y) * image.bytes_per_line;
    std::uint8_t* dst = out + static_cast<std::size_t>(y) * width * 4;
    if (lsb_first) {
      // Memory order is already B, G, R, pad; only the pad byte becomes opaque alpha.
      std::memcpy(dst, src, width * 4);
      for (std::size_t x = 0; x < width; ++x) dst[x * 4 + 3] = 255;
    } else {
      // Here memory order is pad, R, G, B, so the colour bytes are copied in reverse.
      for (std::size_t x = 0; x < width; ++x) {
        dst[x * 4 + 0] = src[x * 4 + 3];
        dst[x * 4 + 1] = src[x * 4 + 2];
        dst[x * 4 + 2] = src[x * 4 + 1];
        dst[x * 4 + 3] = 255;
      }
    }
  }
}

}  // namespace kelvora::platform
