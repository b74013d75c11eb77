#include "rc-net/cc/twcc_feedback_interceptor.h"

#include <chrono>
#include <variant>

#include "rtc/header_extension.h"
#include "rtc/pacing.h"

namespace rc_net {
namespace {

class TwccRecordingWriter final : public rtc::RtpWriter {
 public:
  TwccRecordingWriter(std::shared_ptr<TwccState> state, std::shared_ptr<rtc::RtpWriter> next)
      : state_(std::move(state)), next_(std::move(next)) {}
  rtc::RtpResult<std::size_t> write(rtc::RtpPacket packet, const rtc::Attributes& attributes) override {
    return twcc_record_sent(*state_, *next_, std::move(packet), attributes);
  }

 private:
  std::shared_ptr<TwccState> state_;
  std::shared_ptr<rtc::RtpWriter> next_;
};

class TwccFeedbackReader final : public rtc::RtcpReader {
 public:
  TwccFeedbackReader(std::shared_ptr<TwccState> state, std::shared_ptr<rtc::RtcpReader> next)
      : state_(std::move(state)), next_(std::move(next)) {}
  boost::asio::awaitable<rtc::RtpResult<rtc::RtcpReadResult>> read() override {
    return twcc_read_feedback(state_, next_);
  }

 private:
  std::shared_ptr<TwccState> state_;
  std::shared_ptr<rtc::RtcpReader> next_;
};

// A packet header carries ids 1 to 255 only; an id outside that range cannot be the one on the packets.
bool carriable_id(int id) { return id >= 1 && id <= 255; }

// Hands the packet on; once a write went through, the rate control learns that media went out, with
// or without a transport-wide number on it (without one no feedback can ever come, and the wait for
// it must still start).
rtc::RtpResult<std::size_t> pass_on(TwccState& state, rtc::RtpWriter& next, rtc::RtpPacket packet,
                                    const rtc::Attributes& attributes) {
  auto written = next.write(std::move(packet), attributes);
  if (written) twcc_note_media_sent(*state.feedback);
  return written;
}

}  // namespace

rtc::RtpResult<std::size_t> twcc_record_sent(TwccState& state, rtc::RtpWriter& next, rtc::RtpPacket packet,
                                             const rtc::Attributes& attributes) {
  const auto id = std::uint8_t(state.ext_id.load() & 0xFF);
  if (id != 0) {
    auto number = packet.header.get_extension(id);
    if (number && number->size() >= 2) {
      const auto short_number = std::uint16_t((*number)[0] << 8 | (*number)[1]);
      const auto size = std::uint32_t(packet.payload.size() + 12);
      twcc_record(state, short_number, twcc_send_us(state, runtime::Clock::now()), size);
      // A pacer below holds the packet for a while: the send time is the moment it leaves, and a
      // packet it drops unsent was never on the network.
      rtc::Attributes paced = attributes;
      paced.set(rtc::departure_attribute,
                rtc::DepartureHook([weak = state.weak_from_this(), short_number,
                                    size](std::optional<std::chrono::steady_clock::time_point> departed) {
                  auto state = weak.lock();
                  if (!state) return;
                  if (departed) twcc_record(*state, short_number, twcc_send_us(*state, *departed), size);
                  else twcc_forget(*state, short_number);
                }));
      return pass_on(state, next, std::move(packet), paced);
    }
  }
  return pass_on(state, next, std::move(packet), attributes);
}

boost::asio::awaitable<rtc::RtpResult<rtc::RtcpReadResult>> twcc_read_feedback(std::shared_ptr<TwccState> state,
                                                                                std::shared_ptr<rtc::RtcpReader> next) {
  auto batch = co_await next->read();
  if (!batch) co_return std::move(batch);
  for (const auto& packet : batch->packets) {
    const auto* message = std::get_if<rtc::TransportLayerCc>(&packet);
    if (!message) continue;
    // The state lock is let go inside twcc_expand before the queue's lock is taken.
    twcc_publish(*state->feedback, twcc_expand(*state, *message));
  }
  co_return std::move(batch);
}

std::shared_ptr<rtc::RtcpReader> TwccFeedbackInterceptor::bind_rtcp_reader(std::shared_ptr<rtc::RtcpReader> reader) {
  return std::make_shared<TwccFeedbackReader>(state_, std::move(reader));
}

std::shared_ptr<rtc::RtpWriter> TwccFeedbackInterceptor::bind_local_stream(const rtc::StreamInfo& info,
                                                                         std::shared_ptr<rtc::RtpWriter> writer) {
  for (const auto& extension : info.rtp_header_extensions)
    if (extension.uri == rtc::transport_cc_extension_uri && carriable_id(extension.id))
      state_->ext_id.store(unsigned(extension.id));
  return std::make_shared<TwccRecordingWriter>(state_, std::move(writer));
}

rtc::RtpResult<std::shared_ptr<rtc::Interceptor>> TwccFeedbackBuilder::build(const rtc::InterceptorContext&) {
  return std::shared_ptr<rtc::Interceptor>(std::make_shared<TwccFeedbackInterceptor>(new_twcc_state(feedback_)));
}

}  // namespace rc_net
