#include "rc-codec/vp8_decoder.h"

#include <string>
#include <utility>

#include "rc-codec/codec_error.h"
#include "rc-codec/packed_i420.h"
#include "rc-codec/vpxs.h"

namespace rc_codec {

Vp8Decoder::Vp8Decoder() : handle_(vpxs_dec_new()) {
  if (!handle_) throw CodecError("vpxs_dec_new failed");
}

Vp8Decoder::~Vp8Decoder() { vpxs_dec_free(handle_); }

Vp8Decoder::Vp8Decoder(Vp8Decoder&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Vp8Decoder& Vp8Decoder::operator=(Vp8Decoder&& other) noexcept {
  if (this != &other) {
    vpxs_dec_free(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DecodedPicture Vp8Decoder::decode(std::span<const std::uint8_t> data, std::size_t max_width, std::size_t max_height) {
  // A fresh buffer sized for the bound; only the picture's packed size of it is kept.
  std::vector<std::uint8_t> out(packed_i420_size(max_width, max_height));
  int width = 0;
  int height = 0;
  const int rc = vpxs_dec_frame(handle_, data.data(), data.size(), out.data(), out.size(), &width, &height);
  if (rc != 0) throw CodecError("vpxs_dec_frame failed (" + std::to_string(rc) + ")");
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  out.resize(packed_i420_size(w, h));
  return DecodedPicture{std::move(out), w, h};
}

}  // namespace rc_codec
