#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct vpxs_encoder;

namespace rc_codec {

// Encoder settings given at creation.
struct EncoderConfig {
  std::int32_t cpu_used = -4;       // libvpx speed setting (VP8E_SET_CPUUSED)
  std::int32_t max_intra_pct = 0;   // keyframe size cap in percent of a frame's budget; applied only above 0
  std::int32_t fps = 30;            // frames per second; the time base is 1/fps (1/30 when below 1)
  std::int32_t screen_content = 0;  // libvpx screen-content mode 0..2; applied only above 0
  std::int32_t max_q = 0;           // highest quantiser when in 2..63, else 63
};

// One encoded VP8 frame. Empty with keyframe false when the rate control dropped the frame.
struct EncodedPacket {
  std::vector<std::uint8_t> data;
  bool keyframe = false;
};

// A realtime CBR VP8 encoder for one picture size. Errors are thrown as CodecError.
class Vp8Encoder {
 public:
  // Throws CodecError "vpxs_enc_new failed" when libvpx refuses the size or the settings.
  Vp8Encoder(std::size_t width, std::size_t height, std::int32_t bitrate_kbps, const EncoderConfig& config);
  ~Vp8Encoder();
  Vp8Encoder(Vp8Encoder&& other) noexcept;
  Vp8Encoder& operator=(Vp8Encoder&& other) noexcept;
  Vp8Encoder(const Vp8Encoder&) = delete;
  Vp8Encoder& operator=(const Vp8Encoder&) = delete;

  // Encodes packed I420 of the encoder's size (a longer buffer is fine; only its leading bytes
  // are read).
  //
  // `pts_ticks` counts in the encoder's time base, ticks of 1/fps seconds: a frame that follows
  // the previous one after `div` ticks of the frame clock has a pts larger by `div` (0, 1, 2, ...
  // at the full rate; 0, 2, 4, ... at half the rate). libvpx derives the frame rate it budgets
  // bits for from these steps, so any other unit makes the output bit rate miss the target.
  // `duration_ticks` (at least 1) is the step to the next frame's pts: a frame rate that changes
  // from one frame to the next is budgeted for at once only when the duration says so.
  EncodedPacket encode(std::span<const std::uint8_t> i420, std::int64_t pts_ticks, bool force_keyframe,
                       std::int64_t duration_ticks = 1);

  // Changes the target bit rate in place; the same value again is a no-op.
  void set_bitrate(std::int32_t kbps);
  // Changes the highest quantiser (2..63) in place; the same value again is a no-op.
  void set_max_q(std::int32_t q);
  // The quantiser of the last encoded frame (0..63), if libvpx reports one.
  std::optional<std::int32_t> last_quantizer() const;

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }

 private:
  vpxs_encoder* handle_ = nullptr;
  std::size_t width_ = 0;
  std::size_t height_ = 0;
};

}  // namespace rc_codec
