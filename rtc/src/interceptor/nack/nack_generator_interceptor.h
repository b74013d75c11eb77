#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "interceptor/interceptor_ticker.h"
#include "internal/packet_buffer.h"
#include "rtc/nack_interceptors.h"

namespace rtc::internal {

class NackGeneratorInterceptor final : public NoopInterceptor,
                                       public std::enable_shared_from_this<NackGeneratorInterceptor> {
 public:
  NackGeneratorInterceptor(NackGeneratorOptions options, boost::asio::any_io_executor executor);
  ~NackGeneratorInterceptor() override;

  std::shared_ptr<RtcpWriter> bind_rtcp_writer(std::shared_ptr<RtcpWriter> writer) override;
  std::shared_ptr<RtpReader> bind_remote_stream(const StreamInfo& info, std::shared_ptr<RtpReader> reader) override;
  void unbind_remote_stream(const StreamInfo& info) override;
  RtpResult<void> close() override;

  // The periodic work: one NACK per stream with missing packets, written through the RTCP writer.
  void send_nacks();
  using TimePoint = std::chrono::steady_clock::time_point;
  // arrival: when the packet came off the transport; without it, now.
  void record_received(uint32_t ssrc, uint16_t seq, std::optional<TimePoint> arrival);

 private:
  struct Ask {
    TimePoint first;
    TimePoint last;
  };
  struct Stream {
    ReceiveLog log;
    std::map<uint16_t, Ask> asked;  // the numbers in the last NACK, by when they were asked for
    std::chrono::steady_clock::duration round_trip{};
  };

  NackGeneratorOptions options_;
  uint32_t sender_ssrc_;
  boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  std::shared_ptr<RtcpWriter> writer_;
  std::map<uint32_t, Stream> streams_;
  InterceptorTickerSlot ticker_;
};

}  // namespace rtc::internal
