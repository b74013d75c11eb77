#include "rc-net/playout/playout_delay_interceptor.h"

#include <cstdio>

#include <fmt/core.h>

#include "rtc/header_extension.h"

namespace rc_net {
namespace {

class PlayoutDelayWriter final : public rtc::RtpWriter {
 public:
  PlayoutDelayWriter(std::shared_ptr<PlayoutState> state, std::shared_ptr<rtc::RtpWriter> next)
      : state_(std::move(state)), next_(std::move(next)) {}
  rtc::RtpResult<std::size_t> write(rtc::RtpPacket packet, const rtc::Attributes& attributes) override {
    return playout_add_extension(*state_, *next_, std::move(packet), attributes);
  }

 private:
  std::shared_ptr<PlayoutState> state_;
  std::shared_ptr<rtc::RtpWriter> next_;
};

}  // namespace

rtc::RtpResult<std::size_t> playout_add_extension(const PlayoutState& state, rtc::RtpWriter& next,
                                                  rtc::RtpPacket packet, const rtc::Attributes& attributes) {
  const auto id = std::uint8_t(state.ext_id.load() & 0xFF);
  // The packet is our own copy already; the stack leaves the header as it was when it refuses the
  // element, so a refused packet goes on exactly as it was given.
  if (id != 0) (void)packet.header.set_extension(id, state.payload);
  return next.write(std::move(packet), attributes);
}

std::shared_ptr<rtc::RtpWriter> PlayoutDelayInterceptor::bind_local_stream(const rtc::StreamInfo& info,
                                                                         std::shared_ptr<rtc::RtpWriter> writer) {
  for (const auto& extension : info.rtp_header_extensions) {
    // A packet header carries ids 1 to 255 only; any other id would land on a different extension.
    if (extension.uri != rtc::playout_delay_extension_uri || extension.id < 1 || extension.id > 255) continue;
    state_->ext_id.store(unsigned(extension.id));
    fmt::print(stderr, "[rc-net] playout-delay negotiated as extmap id {}\n", extension.id);
  }
  if (state_->ext_id.load() == 0) fmt::print(stderr, "[rc-net] playout-delay NOT negotiated by this peer\n");
  return std::make_shared<PlayoutDelayWriter>(state_, std::move(writer));
}

rtc::RtpResult<std::shared_ptr<rtc::Interceptor>> PlayoutDelayBuilder::build(const rtc::InterceptorContext&) {
  auto state = std::make_shared<PlayoutState>();
  state->payload = encode_playout_delay(delay_);
  return std::shared_ptr<rtc::Interceptor>(std::make_shared<PlayoutDelayInterceptor>(std::move(state)));
}

}  // namespace rc_net
