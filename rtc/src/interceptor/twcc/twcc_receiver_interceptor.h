#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "interceptor/interceptor_ticker.h"
#include "interceptor/twcc/twcc_recorder.h"
#include "rtc/twcc_interceptors.h"

namespace rtc::internal {

class TwccReceiverInterceptor final : public NoopInterceptor,
                                      public std::enable_shared_from_this<TwccReceiverInterceptor> {
 public:
  TwccReceiverInterceptor(TwccReceiverOptions options, boost::asio::any_io_executor executor);

  std::shared_ptr<RtcpWriter> bind_rtcp_writer(std::shared_ptr<RtcpWriter> writer) override;
  std::shared_ptr<RtpReader> bind_remote_stream(const StreamInfo& info, std::shared_ptr<RtpReader> reader) override;
  RtpResult<void> close() override;

  // arrival: when the packet came off the transport; without it, now.
  void record_received(uint32_t ssrc, uint8_t extension_id, const RtpPacket& packet,
                       std::optional<std::chrono::steady_clock::time_point> arrival);
  // The periodic work: feedback for what arrived since the last, written through the RTCP writer.
  void send_feedback();

 private:
  TwccReceiverOptions options_;
  boost::asio::any_io_executor executor_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  TwccRecorder recorder_;
  std::shared_ptr<RtcpWriter> writer_;
  InterceptorTickerSlot ticker_;
};

}  // namespace rtc::internal
