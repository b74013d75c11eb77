// The encode loop's frame step: refinement on a still screen, else scaling, conversion, the
// cap, the encode-cost back-off, the encoder, keyframes and the 5-second statistics.
#include <fmt/format.h>

#include <rc-codec/codec_error.h>
#include <rc-codec/pixel_conversions.h>

#include <desktop/host/encode/encode_loop_env.h>
#include <desktop/ratectl/loop_steps.h>
#include <desktop/ratectl/rate_control_env.h>

#include "host/encode/encode_loop_state.h"

namespace kelvora::encode_loop_detail {
namespace {

// Does the picture work of a tick: refinement gets its turn first, then a waiting frame is
// checked, scaled, converted to I420 and encoded, and its packet is offered to the frame queue.
// Refinement works from the picture the last converted frame left in last_i420_. After a
// successful encode the frame number, timestamp and cost average move on, and the next frame's
// keyframe and back-off decisions read them. A refused frame is passed over, while an encoder
// failure raises the capture stop flag and ends the loop.
constexpr double kBudgetShare = 0.8;
constexpr std::int32_t kBackoffCpuUsed = -6;
// A setting of -6 or below is already at or past the back-off value, so backing off applies from
// -5 upwards.
constexpr std::int32_t kBackoffFromCpuUsed = -5;
constexpr std::uint64_t kEmptyLogEvery = 300;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The loop's encoder as refinement drives it; its packets go to the frame queue.
class RefineAdapter final : public ratectl::RefineEncoder {
 public:
  RefineAdapter(LoopEncoder& encoder, FrameSender& sender) : enc_(encoder), sender_(sender) {}

  std::uint64_t width() const override { return enc_.width; }
  std::uint64_t height() const override { return enc_.height; }
  std::int32_t last_bitrate() const override { return enc_.last_bitrate; }
  // Codec exceptions become return values in this class, so refinement sees a failure as a result;
  // nullopt here means the encoder took the value.
  std::optional<std::string> set_max_q(std::int32_t q) override {
    try {
      enc_.vp8.set_max_q(q);
      return std::nullopt;
    } catch (const rc_codec::CodecError& e) {
      return std::string(e.what());
    }
  }
  bool set_bitrate(std::int32_t kbps) override {
    try {
      enc_.vp8.set_bitrate(kbps);
      // Recorded after the encoder accepted the rate, so ensure_encoder() notices on the next full
      // frame that refinement left a different one and sets the controller's rate again.
      enc_.last_bitrate = kbps;
      return true;
    } catch (const rc_codec::CodecError&) {
      return false;
    }
  }
  ratectl::RefineEncode encode_and_send(std::span<const std::uint8_t> i420, std::int64_t pts,
                                        std::int64_t duration) override {
    ratectl::RefineEncode out;
    try {
      // A refinement pass can also carry the key frame the viewer is owed after a drop.
      rc_codec::EncodedPacket packet = enc_.vp8.encode(i420, pts, keyframe_owed(sender_), duration);
      if (packet.data.empty()) return out;
      out.kind = ratectl::RefineEncode::Kind::Packet;
      // The size is read before the data is moved out on the next line.
      out.size = packet.data.size();
      (void)send_encoded_frame(sender_, std::move(packet.data), packet.keyframe);
    } catch (const rc_codec::CodecError& e) {
      out.kind = ratectl::RefineEncode::Kind::Error;
      out.error = e.what();
    }
    return out;
  }
  std::optional<std::int32_t> last_quantizer() const override { return enc_.vp8.last_quantizer(); }

 private:
  LoopEncoder& enc_;
  FrameSender& sender_;
};

// A captured frame after scaling: the scaled pixels, or none when the frame's own are used.
struct ScaledFrame {
  rc_codec::PixelBuffer scaled;
  std::uint64_t w = 0;
  std::uint64_t h = 0;
  std::size_t stride = 0;
  bool is_scaled = false;
};

// Scaling in BGRA, so that conversion and encoding work on the smaller picture: by half when
// the frame is at least twice max_w wide, else by three quarters when it is wider than max_w.
// A scaled frame's own pixels are freed at once.
ScaledFrame scale_frame(CapturedFrame& frame, std::uint64_t max_w) {
  // The stride comes from the buffer size because captured rows may be padded. frame_fits() has
  // already ruled out a height of 0.
  ScaledFrame out{{}, frame.width, frame.height, frame.bgra.size() / frame.height, false};
  const std::uint64_t w = out.w;
  const std::uint64_t h = out.h;
  // I420 halves both dimensions for chroma, so the halved picture must still have even sides. With
  // max_w 1920, 3840x2160 becomes 1920x1080.
  if (w >= 2 * max_w && (w / 2) % 2 == 0 && (h / 2) % 2 == 0) {
    out.scaled = rc_codec::downscale_bgra_half(frame.bgra, w, h, out.stride);
    out.w = w / 2;
    out.h = h / 2;
  } else if (w > max_w && w % 8 == 0 && h % 8 == 0 && 3 * w / 4 >= max_w) {
    // Sides divisible by 8 stay even after 3/4. With max_w 1920, 2560x1440 becomes 1920x1080, but
    // a 2400 wide frame would fall to 1800, below max_w, and keeps its size.
    out.scaled = rc_codec::downscale_bgra_3_4(frame.bgra, w, h, out.stride);
    out.w = 3 * w / 4;
    out.h = 3 * h / 4;
  }
  out.is_scaled = out.w != frame.width;
  if (out.is_scaled) {
    // Scaled rows are packed at 4 bytes a pixel, whatever padding the captured rows had.
    out.stride = 4 * out.w;
    frame.bgra = {};
  }
  return out;
}

// Converts the picture to I420 into `i420`, then frees both pixel buffers.
void convert_frame(CapturedFrame& frame, ScaledFrame& picture, std::vector<std::uint8_t>& i420) {
  {
    const std::span<const std::uint8_t> pixels = picture.is_scaled ? std::span<const std::uint8_t>(picture.scaled)
                                                                   : std::span<const std::uint8_t>(frame.bgra);
    const rc_codec::PixelBuffer converted = rc_codec::bgra_to_i420(pixels, picture.w, picture.h, picture.stride);
    // The assignment reuses the vector's capacity from frame to frame. The span above ends with
    // this block, before the buffers it points into are freed.
    i420.assign(converted.begin(), converted.end());
  }
  picture.scaled = {};
  frame.bgra = {};
}

}  // namespace

std::uint64_t max_width_for(std::uint32_t height) {
  if (height == 720) return 1280;
  if (height == 1440) return 2560;
  return 1920;
}

ratectl::RateTexts EncodeLoop::refine(std::uint64_t now_ms, bool new_frame) {
  // loop holds a pointer to this local, so it must live through the refine_frame_step() call.
  // Before the run's first encoder exists, that pointer is null.
  std::optional<RefineAdapter> adapter;
  if (encoder_) adapter.emplace(*encoder_, sender_);
  ratectl::RefineLoop loop{
      .now_ms = now_ms,
      .max_q_base = max_q_base_,
      .last_i420 = has_last_i420_ ? &last_i420_ : nullptr,
      .last_width = last_width_,
      .last_height = last_height_,
      .encoder = adapter ? &*adapter : nullptr,
      .pts = pts_,
      .last_q = last_q_,
  };
  return ratectl::refine_frame_step(window_, loop, rc_, new_frame, refine_enabled_);
}

Step EncodeLoop::frame_step(std::uint64_t now_ms) {
  std::optional<CapturedFrame> frame = slot_->frame.take();
  // Runs before the new frame is converted, while last_i420_ still holds the previous picture.
  emit(refine(now_ms, frame.has_value()));
  if (!frame) return Step::Next;
  return process_frame(std::move(*frame));
}

Step EncodeLoop::process_frame(CapturedFrame frame) {
  if (!frame_fits(frame)) return Step::Next;
  FrameTimes times;
  times.start = Clock::now();
  ScaledFrame picture = scale_frame(frame, max_width_for(height_));
  times.ds_ms = ms_since(times.start);
  const Clock::time_point t1 = Clock::now();
  convert_frame(frame, picture, last_i420_);
  has_last_i420_ = true;
  times.i420_ms = ms_since(t1);

  // The order matters: keyframe_due() clears the pending request and reads the frame division, so
  // it is evaluated after prepare_encoder() has updated the cap and succeeded.
  if (!prepare_encoder(picture.w, picture.h) || !encode_and_send(picture.w, picture.h, keyframe_due(), times)) {
    stop_->store(true);
    return Step::Stop;
  }
  account_frame(picture.w, picture.h, times);
  return Step::Next;
}

// Both sides are tested before the division, so a height of 0 never divides. A 1920x1080 frame
// needs 7680 bytes a row, 8294400 in all; one byte less gives 7679 and is refused.
bool EncodeLoop::frame_fits(const CapturedFrame& frame) {
  const std::uint64_t w = frame.width;
  const std::uint64_t h = frame.height;
  // Rows are bgra.size() / height bytes apart; a buffer too short to hold every row's pixels
  // is refused here rather than read past.
  if (w >= 2 && h >= 2 && frame.bgra.size() / h >= 4 * w) return true;
  refused_count_ += 1;
  if (refused_count_ == 1 || refused_count_ % kEmptyLogEvery == 0) {
    log(fmt::format("[capture] frame refused #{}: {} bytes cannot hold {}x{} BGRA", refused_count_,
                    frame.bgra.size(), w, h));
  }
  return false;
}

bool EncodeLoop::prepare_encoder(std::uint64_t w, std::uint64_t h) {
  // The cap comes before the bit rate is read, so an encoder made or adjusted for this frame
  // already keeps to it.
  emit(rc_.update_cap(w, h, height_, in_.stats->link.load(), ratectl::relay_cap_from_env()));
  update_pacing();
  const std::int32_t bitrate = rc_.bitrate_kbps();
  const bool backoff_now = backoff_due(Clock::now());
  return ensure_encoder(w, h, bitrate, backoff_now);
}

bool EncodeLoop::keyframe_due() {
  // The exchange clears the request as it reads it, so several requests between two frames lead to
  // one key frame. Frame 0 passes the interval test below, whatever the interval.
  const bool requested = in_.keyframe_requested->exchange(false);
  if (requested) log(fmt::format("[capture] PLI -> forcing keyframe at frame {}", frame_no_));
  return requested || frame_no_ % ratectl::keyframe_interval(kf_base_, rc_.div()) == 0 || keyframe_owed(sender_);
}

bool EncodeLoop::encode_and_send(std::uint64_t w, std::uint64_t h, bool force, FrameTimes& times) {
  // The time taken from here includes the on_encoded hook and the queue hand-over, not the encoder
  // alone.
  const Clock::time_point t2 = Clock::now();
  try {
    // Lasting `div` ticks, the step account_frame moves the pts by: libvpx then budgets for the
    // new frame rate from the first frame after a switch.
    rc_codec::EncodedPacket packet = encoder_->vp8.encode(last_i420_, pts_, force, rc_.div());
    // The hook runs before the packet's data is moved away, and for empty packets too.
    if (options_.on_encoded) {
      options_.on_encoded(EncodedFrameSeen{last_i420_, w, h, packet.data, times.start, Clock::now()});
    }
    if (!packet.data.empty()) {
      (void)send_encoded_frame(sender_, std::move(packet.data), packet.keyframe);
    } else {
      // An empty packet is not a failure: the frame still counts and the timestamp still advances.
      empty_count_ += 1;
      if (empty_count_ == 1 || empty_count_ % kEmptyLogEvery == 0) {
        log(fmt::format("[capture] rc dropped frame #{} (buffer protection)", empty_count_));
      }
    }
  } catch (const rc_codec::CodecError& e) {
    log(fmt::format("[capture] encode failed: {}", e.what()));
    return false;
  }
  times.enc_ms = ms_since(t2);
  last_q_ = encoder_->vp8.last_quantizer();
  return true;
}

void EncodeLoop::account_frame(std::uint64_t w, std::uint64_t h, const FrameTimes& times) {
  const double measured = times.ds_ms + times.i420_ms + times.enc_ms;
  const double cost = options_.frame_cost ? options_.frame_cost(measured) : measured;
  // An average of 0 means nothing was measured yet, so the first cost is taken whole. After that,
  // an average of 10 ms and a cost of 20 ms give 9 + 2 = 11 ms.
  cost_ema_ms_ = cost_ema_ms_ == 0 ? cost : 0.9 * cost_ema_ms_ + 0.1 * cost;
  last_width_ = w;
  last_height_ = h;
  frame_no_ += 1;
  last_encoded_height_ = height_;
  enc_max_ms_ = std::max(enc_max_ms_, times.enc_ms);

  stats_count_ += 1;
  ds_sum_ += times.ds_ms;
  i420_sum_ += times.i420_ms;
  enc_sum_ += times.enc_ms;
  write_stats(Clock::now(), w, h);

  rc_.frame_encoded();
  encoded_once_ = true;
  // The encoder counts time in ticks of 1/fps: a frame every `div` ticks advances it by `div`.
  pts_ += static_cast<std::int64_t>(rc_.div());
}

// Returns true at most once in the loop's life, when the average cost has stayed above 80% of the
// frame budget for backoff_after. At 60 fps the budget is 16.7 ms and the limit 13.3 ms; one check
// at or below the limit restarts the wait.
bool EncodeLoop::backoff_due(Clock::time_point now) {
  if (backed_off_ || cpu_used_ < kBackoffFromCpuUsed || cost_ema_ms_ <= 0) return false;
  const double budget = 1000.0 / fps_;
  if (cost_ema_ms_ <= kBudgetShare * budget) {
    over_budget_since_.reset();
    return false;
  }
  if (!over_budget_since_) over_budget_since_ = now;
  if (now - *over_budget_since_ < options_.backoff_after) return false;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(options_.backoff_after).count();
  log(fmt::format("[capture] encode cost {:.1f}ms of a {:.0f}ms budget for {}s - backing off cpu_used {} -> {}",
                  cost_ema_ms_, budget, secs, cpu_used_, kBackoffCpuUsed));
  cpu_used_ = kBackoffCpuUsed;
  backed_off_ = true;
  return true;
}

bool EncodeLoop::ensure_encoder(std::uint64_t w, std::uint64_t h, std::int32_t bitrate, bool recreate) {
  if (encoder_ && encoder_->width == w && encoder_->height == h && !recreate) {
    // A changed rate is applied to the running encoder. If that fails, last_bitrate keeps its old
    // value, so the next frame tries again, and encoding goes on at the old rate.
    if (bitrate != encoder_->last_bitrate) {
      try {
        encoder_->vp8.set_bitrate(bitrate);
        encoder_->last_bitrate = bitrate;
      } catch (const rc_codec::CodecError& e) {
        log(fmt::format("[capture] set_bitrate({}) failed: {}", bitrate, e.what()));
      }
    }
    return true;
  }
  // The environment settings are read afresh for each encoder, but cpu_used_ comes from the loop
  // because a back-off may have changed it.
  const rc_codec::EncoderConfig config{
      .cpu_used = cpu_used_,
      .max_intra_pct = kf_max_pct_from_env(),
      .fps = static_cast<std::int32_t>(fps_),
      .screen_content = screen_content_from_env(),
      .max_q = ratectl::rc_max_q_from_env(),
  };
  try {
    // Built before the old encoder is released: a throw here leaves encoder_ as it was, and the
    // false result ends the loop.
    rc_codec::Vp8Encoder vp8(w, h, bitrate, config);
    encoder_.reset();
    encoder_.emplace(LoopEncoder{std::move(vp8), w, h, bitrate});
    return true;
  } catch (const rc_codec::CodecError& e) {
    log(fmt::format("[capture] encoder init failed: {}", e.what()));
    return false;
  }
}

}  // namespace kelvora::encode_loop_detail
