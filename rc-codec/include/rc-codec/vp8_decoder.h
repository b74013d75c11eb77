#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct vpxs_decoder;

namespace rc_codec {

// A decoded picture as packed I420 of exactly width x height.
struct DecodedPicture {
  std::vector<std::uint8_t> i420;
  std::size_t width = 0;
  std::size_t height = 0;
};

// A VP8 decoder. Errors are thrown as CodecError; the decoder stays usable after any of them.
class Vp8Decoder {
 public:
  // Throws CodecError "vpxs_dec_new failed".
  Vp8Decoder();
  ~Vp8Decoder();
  Vp8Decoder(Vp8Decoder&& other) noexcept;
  Vp8Decoder& operator=(Vp8Decoder&& other) noexcept;
  Vp8Decoder(const Vp8Decoder&) = delete;
  Vp8Decoder& operator=(const Vp8Decoder&) = delete;

  // Decodes one frame whose picture is at most max_width x max_height pixels.
  // Throws CodecError "vpxs_dec_frame failed (<code>)": -1 not VP8, -2 no picture,
  // -3 larger than the bound.
  DecodedPicture decode(std::span<const std::uint8_t> data, std::size_t max_width, std::size_t max_height);

 private:
  vpxs_decoder* handle_ = nullptr;
  std::vector<std::uint8_t> scratch_;  // where the picture is written, sized for the largest bound so far
};

}  // namespace rc_codec
