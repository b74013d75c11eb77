/*
 * Resizes a packed I420 picture to a given width by nearest neighbour, keeping the aspect ratio.
 * The sizes are checked first, then the three planes are sampled one by one into a single new
 * packed buffer.
 */
#include "desktop/viewer/jpegctl.h"

#include <stdexcept>

#include <rc-codec/packed_i420.h>

namespace kelvora {

namespace {

// Samples one plane of sw x sh into dst (dw x dh) by integer nearest neighbour.
void sample_plane(const std::uint8_t* src, std::size_t sw, std::size_t sh, std::uint8_t* dst, std::size_t dw,
                  std::size_t dh) {
  for (std::size_t i = 0; i < dh; ++i) {
    // Rounding down keeps the row below sh: with sh 1080 and dh 720, the last row 719 reads source
    // row 1078.
    const std::uint8_t* row = src + (i * sh / dh) * sw;
    std::uint8_t* out = dst + i * dw;
    for (std::size_t j = 0; j < dw; ++j) {
      out[j] = row[j * sw / dw];
    }
  }
}

}  // namespace

rc_codec::DecodedPicture downscale_i420(std::span<const std::uint8_t> i420, std::size_t width, std::size_t height,
                                        std::size_t target_width) {
  if (width == 0 || height == 0 || target_width == 0) {
    throw std::invalid_argument("downscale_i420: width, height and target width must not be 0");
  }
  if (i420.size() < rc_codec::packed_i420_size(width, height)) {
    throw std::invalid_argument("downscale_i420: buffer shorter than the picture");
  }
  // 1920x1080 at width 1280 gives 720; a very wide, flat picture could round down to 0 and gets
  // one row.
  std::size_t th = height * target_width / width;
  if (th == 0) {
    th = 1;
  }
  const std::size_t tw = target_width;
  rc_codec::DecodedPicture out;
  out.width = tw;
  out.height = th;
  out.i420.resize(rc_codec::packed_i420_size(tw, th));

  // Chroma sizes round up, so a 5x3 picture has 3x2 chroma planes; the offsets below need the
  // planes to follow each other without padding.
  const std::size_t scw = (width + 1) / 2, sch = (height + 1) / 2;
  const std::size_t dcw = (tw + 1) / 2, dch = (th + 1) / 2;
  const std::uint8_t* sy = i420.data();
  const std::uint8_t* su = sy + width * height;
  const std::uint8_t* sv = su + scw * sch;
  std::uint8_t* dy = out.i420.data();
  std::uint8_t* du = dy + tw * th;
  std::uint8_t* dv = du + dcw * dch;
  sample_plane(sy, width, height, dy, tw, th);
  sample_plane(su, scw, sch, du, dcw, dch);
  sample_plane(sv, scw, sch, dv, dcw, dch);
  return out;
}

}  // namespace kelvora
