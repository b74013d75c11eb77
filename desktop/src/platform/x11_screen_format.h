// The screen formats the capture reads: 32-bit pixels of a true-colour visual, turned into BGRA
// rows with opaque alpha.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>

namespace kelvora::platform {

// Empty when the default screen's format can be read, else why not.
std::string screen_format_error(Display* display);

// Writes image.height rows of 4 * image.width bytes (B, G, R, 255) to out.
void copy_bgra_rows(const XImage& image, std::uint8_t* out);

}  // namespace kelvora::platform
