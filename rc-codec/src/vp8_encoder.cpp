/*
 * Wraps the C encoder handle in a move-only-style owner that turns its error codes into
 * CodecError. The size given at construction fixes how many bytes each encode call reads, while
 * bit rate and quantiser limit can change between frames. A moved-from object holds a null handle,
 * which the C functions reject or, when freeing, ignore.
 */
#include "rc-codec/vp8_encoder.h"

#include <climits>
#include <string>
#include <utility>

#include "rc-codec/codec_error.h"
#include "rc-codec/packed_i420.h"
#include "rc-codec/vpxs.h"

namespace rc_codec {

Vp8Encoder::Vp8Encoder(std::size_t width, std::size_t height, std::int32_t bitrate_kbps, const EncoderConfig& config)
    : width_(width), height_(height) {
  // Checked before the casts to int, which could otherwise turn a huge size into a different valid
  // one.
  if (width > INT_MAX || height > INT_MAX) throw CodecError("vpxs_enc_new failed");
  handle_ = vpxs_enc_new(static_cast<int>(width), static_cast<int>(height), bitrate_kbps, config.cpu_used,
                         config.max_intra_pct, config.fps, config.screen_content, config.max_q);
  if (!handle_) throw CodecError("vpxs_enc_new failed");
}

Vp8Encoder::~Vp8Encoder() { vpxs_enc_free(handle_); }

Vp8Encoder::Vp8Encoder(Vp8Encoder&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), width_(other.width_), height_(other.height_) {}

Vp8Encoder& Vp8Encoder::operator=(Vp8Encoder&& other) noexcept {
  // Without this test, self-assignment would free the handle it is about to keep.
  if (this != &other) {
    vpxs_enc_free(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    width_ = other.width_;
    height_ = other.height_;
  }
  return *this;
}

EncodedPacket Vp8Encoder::encode(std::span<const std::uint8_t> i420, std::int64_t pts_ticks, bool force_keyframe,
                                 std::int64_t duration_ticks) {
  const std::size_t need = packed_i420_size(width_, height_);
  // The C call gets a bare pointer and cannot check the length itself. A 5 x 3 picture takes 15 +
  // 2 * (3 * 2) = 27 bytes; surplus bytes are ignored.
  if (i420.size() < need) {
    throw CodecError("i420 too small: " + std::to_string(i420.size()) + " < " + std::to_string(need));
  }
  const std::uint8_t* packet = nullptr;
  std::size_t len = 0;
  int keyframe = 0;
  const int rc = vpxs_enc_frame(handle_, i420.data(), pts_ticks, duration_ticks, force_keyframe ? 1 : 0, &packet, &len,
                                 &keyframe);
  // 1 is not an error: libvpx produced no packet for this frame, as when rate control drops it,
  // and the caller gets an empty one.
  if (rc == 1) return {};
  if (rc != 0) throw CodecError("vpxs_enc_frame failed (" + std::to_string(rc) + ")");
  // The bytes lie in a buffer the encoder reuses for its next packet, so they are copied out here.
  return EncodedPacket{std::vector<std::uint8_t>(packet, packet + len), keyframe != 0};
}

void Vp8Encoder::set_bitrate(std::int32_t kbps) {
  const int rc = vpxs_enc_set_bitrate(handle_, kbps);
  if (rc != 0) {
    throw CodecError("vpxs_enc_set_bitrate(" + std::to_string(kbps) + ") failed (" + std::to_string(rc) + ")");
  }
}

// Values outside 2 to 63 are refused and throw; after a failure the previous limit stays in force.
void Vp8Encoder::set_max_q(std::int32_t q) {
  const int rc = vpxs_enc_set_max_q(handle_, q);
  if (rc != 0) {
    throw CodecError("vpxs_enc_set_max_q(" + std::to_string(q) + ") failed (" + std::to_string(rc) + ")");
  }
}

std::optional<std::int32_t> Vp8Encoder::last_quantizer() const {
  const int q = vpxs_enc_last_q(handle_);
  if (q < 0) return std::nullopt;
  return q;
}

}  // namespace rc_codec
