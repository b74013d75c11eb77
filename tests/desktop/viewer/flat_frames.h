// VP8 frames of flat grey pictures from the real encoder at its fastest setting: one luma level
// over the whole picture and mid-grey chroma, so a decoded picture tells which frame it shows.
// The first frame is a keyframe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <rc-codec/packed_i420.h>
#include <rc-codec/vp8_encoder.h>

namespace kelvora::testing {

class FlatFrames {
 public:
  static rc_codec::EncoderConfig fastest() {
    rc_codec::EncoderConfig c;
    c.cpu_used = -8;
    return c;
  }

  FlatFrames(std::size_t width, std::size_t height, std::int32_t kbps, const rc_codec::EncoderConfig& config = fastest())
      : width_(width), height_(height), encoder_(width, height, kbps, config) {}

  // The next frame at `level`; a keyframe when asked for or when it is the first.
  std::vector<std::uint8_t> next(std::uint8_t level, bool keyframe = false) {
    std::vector<std::uint8_t> picture(rc_codec::packed_i420_size(width_, height_), 128);
    std::fill(picture.begin(), picture.begin() + static_cast<std::ptrdiff_t>(width_ * height_), level);
    const bool key = keyframe || pts_ == 0;
    rc_codec::EncodedPacket packet = encoder_.encode(picture, pts_, key);
    ++pts_;
    return std::move(packet.data);
  }

 private:
  std::size_t width_, height_;
  rc_codec::Vp8Encoder encoder_;
  std::int64_t pts_ = 0;
};

}  // namespace kelvora::testing
