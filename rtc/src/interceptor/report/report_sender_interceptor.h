/*
 * Declares the interceptor that counts outgoing packets per local stream and reports them in RTCP
 * sender reports. It must be owned by a shared_ptr, since binding hands out weak references to it.
 */
#pragma once
#include <map>
#include <memory>
#include <mutex>

#include "interceptor/interceptor_ticker.h"
#include "rtc/report_interceptors.h"

namespace rtc::internal {

class ReportSenderInterceptor final : public NoopInterceptor,
                                      public std::enable_shared_from_this<ReportSenderInterceptor> {
 public:
  ReportSenderInterceptor(ReportSenderOptions options, boost::asio::any_io_executor executor)
      : options_(std::move(options)), executor_(std::move(executor)) {}

  std::shared_ptr<RtcpWriter> bind_rtcp_writer(std::shared_ptr<RtcpWriter> writer) override;
  std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo& info, std::shared_ptr<RtpWriter> writer) override;
  void unbind_local_stream(const StreamInfo& info) override;
  RtpResult<void> close() override;

  void record_sent(uint32_t ssrc, const RtpPacket& packet);
  // The periodic work: the sender reports, written through the RTCP writer.
  void send_reports();
  // Changes no counters, so calling it again is harmless to later reports.
  std::vector<RtcpPacket> make_reports();

 private:
  struct Stream {
    uint32_t clock_rate = 0;
    bool started = false;
    uint32_t last_rtp_time = 0;
    // Wall-clock time, because it is compared with the clock that supplies the report's NTP time.
    std::chrono::system_clock::time_point last_sent;
    uint32_t packet_count = 0;
    uint32_t octet_count = 0;
  };
  ReportSenderOptions options_;
  boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  std::shared_ptr<RtcpWriter> writer_;
  std::map<uint32_t, Stream> streams_;
  // Destroyed before the members above, so the task is stopped first.
  InterceptorTickerSlot ticker_;
};

}  // namespace rtc::internal
