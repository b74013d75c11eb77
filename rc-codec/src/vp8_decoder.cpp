#include "rc-codec/vp8_decoder.h"

#include <cstddef>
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

Vp8Decoder::Vp8Decoder(Vp8Decoder&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), scratch_(std::move(other.scratch_)) {}

Vp8Decoder& Vp8Decoder::operator=(Vp8Decoder&& other) noexcept {
  if (this != &other) {
    vpxs_dec_free(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    scratch_ = std::move(other.scratch_);
  }
  return *this;
}

DecodedPicture Vp8Decoder::decode(std::span<const std::uint8_t> data, std::size_t max_width, std::size_t max_height) {
  // The picture is written into a buffer sized for the bound, kept from call to call: a fresh
  // zero-filled one for every frame (nearly 10 MB at the viewer's bound) cost more than the
  // decode itself. Only the picture's packed size of it is copied out.
  const std::size_t capacity = packed_i420_size(max_width, max_height);
  if (scratch_.size() < capacity) scratch_.resize(capacity);
  int width = 0;
  int height = 0;
  const int rc = vpxs_dec_frame(handle_, data.data(), data.size(), scratch_.data(), capacity, &width, &height);
  if (rc != 0) throw CodecError("vpxs_dec_frame failed (" + std::to_string(rc) + ")");
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  const auto end = scratch_.begin() + static_cast<std::ptrdiff_t>(packed_i420_size(w, h));
  return DecodedPicture{std::vector<std::uint8_t>(scratch_.begin(), end), w, h};
}

}  // namespace rc_codec
