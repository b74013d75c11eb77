// The program's transport-wide feedback interceptor. On the way out it records the transport-wide number,
// send time and size of every packet of a local stream (the stack's numbering must run before it) and
// notes in the connection's TwccFeedback that media went out; on the way in it turns every transport-wide
// feedback message into results there.
// It never changes, holds back or drops a packet. When a pacer below the chain holds a packet back, the
// hook it passes along sets the send time to the packet's departure (or forgets a packet dropped unsent).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "rc-net/cc/twcc_feedback.h"
#include "rc-net/cc/twcc_state.h"
#include "rtc/interceptor.h"

namespace rc_net {

// The write of the interceptor's RTP writer: records the packet when it carries the negotiated
// transport-wide number, then hands it on unchanged; a write that went through marks the feedback's
// media_sent, whether the packet carried the number or not.
rtc::RtpResult<std::size_t> twcc_record_sent(TwccState& state, rtc::RtpWriter& next, rtc::RtpPacket packet,
                                             const rtc::Attributes& attributes);

// The read of the interceptor's RTCP reader: reads the next batch and expands every transport-wide
// feedback message in it, in order; returns the batch (or the error) as the next reader gave it.
boost::asio::awaitable<rtc::RtpResult<rtc::RtcpReadResult>> twcc_read_feedback(std::shared_ptr<TwccState> state,
                                                                                std::shared_ptr<rtc::RtcpReader> next);

class TwccFeedbackInterceptor final : public rtc::NoopInterceptor {
 public:
  explicit TwccFeedbackInterceptor(std::shared_ptr<TwccState> state) : state_(std::move(state)) {}

  std::shared_ptr<rtc::RtcpReader> bind_rtcp_reader(std::shared_ptr<rtc::RtcpReader> reader) override;
  // Takes the id of the transport-wide extension from the stream (the last match wins; without one an id
  // learnt earlier stays).
  std::shared_ptr<rtc::RtpWriter> bind_local_stream(const rtc::StreamInfo& info,
                                                    std::shared_ptr<rtc::RtpWriter> writer) override;

  const std::shared_ptr<TwccState>& state() const { return state_; }

 private:
  std::shared_ptr<TwccState> state_;
};

class TwccFeedbackBuilder final : public rtc::InterceptorBuilder {
 public:
  explicit TwccFeedbackBuilder(std::shared_ptr<TwccFeedback> feedback) : feedback_(std::move(feedback)) {}
  rtc::RtpResult<std::shared_ptr<rtc::Interceptor>> build(const rtc::InterceptorContext& context) override;

 private:
  std::shared_ptr<TwccFeedback> feedback_;
};

}  // namespace rc_net
