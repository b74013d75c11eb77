// Puts the playout-delay header extension on every RTP packet of a local stream once the peer has
// negotiated it; without it packets pass untouched.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "rc-net/playout/playout_delay.h"
#include "rtc/interceptor.h"

namespace rc_net {

struct PlayoutState {
  // Header-extension id negotiated for the playout delay; 0 while none is.
  std::atomic<unsigned> ext_id{0};
  std::array<std::uint8_t, 3> payload{};
};

// The write of the interceptor's RTP writer: sets the extension when an id is negotiated and the packet's
// header can carry it, and hands the packet on; returns the next writer's result.
rtc::RtpResult<std::size_t> playout_add_extension(const PlayoutState& state, rtc::RtpWriter& next,
                                                  rtc::RtpPacket packet, const rtc::Attributes& attributes);

class PlayoutDelayInterceptor final : public rtc::NoopInterceptor {
 public:
  explicit PlayoutDelayInterceptor(std::shared_ptr<PlayoutState> state) : state_(std::move(state)) {}

  // Learns the negotiated id and says on stderr whether the peer negotiated the extension.
  std::shared_ptr<rtc::RtpWriter> bind_local_stream(const rtc::StreamInfo& info,
                                                    std::shared_ptr<rtc::RtpWriter> writer) override;

  const std::shared_ptr<PlayoutState>& state() const { return state_; }

 private:
  std::shared_ptr<PlayoutState> state_;
};

class PlayoutDelayBuilder final : public rtc::InterceptorBuilder {
 public:
  explicit PlayoutDelayBuilder(PlayoutDelay delay) : delay_(delay) {}
  rtc::RtpResult<std::shared_ptr<rtc::Interceptor>> build(const rtc::InterceptorContext& context) override;

 private:
  PlayoutDelay delay_;
};

}  // namespace rc_net
