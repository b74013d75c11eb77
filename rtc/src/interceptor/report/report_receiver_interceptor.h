/*
 * Declares the interceptor that keeps reception statistics per remote stream and turns them into
 * receiver reports. Instances must be owned by a shared_ptr, because the bind methods hand out
 * weak references to the object.
 */
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "interceptor/interceptor_ticker.h"
#include "rtc/seq_unwrap.h"
#include "rtc/report_interceptors.h"

namespace rtc::internal {

class ReportReceiverInterceptor final : public NoopInterceptor,
                                        public std::enable_shared_from_this<ReportReceiverInterceptor> {
 public:
  ReportReceiverInterceptor(ReportReceiverOptions options, boost::asio::any_io_executor executor);

  std::shared_ptr<RtcpReader> bind_rtcp_reader(std::shared_ptr<RtcpReader> reader) override;
  std::shared_ptr<RtcpWriter> bind_rtcp_writer(std::shared_ptr<RtcpWriter> writer) override;
  std::shared_ptr<RtpReader> bind_remote_stream(const StreamInfo& info, std::shared_ptr<RtpReader> reader) override;
  void unbind_remote_stream(const StreamInfo& info) override;
  RtpResult<void> close() override;

  // arrival: when the packet came off the transport; without it, now. The jitter is measured by it.
  void record_received(uint32_t ssrc, const RtpPacket& packet,
                       std::optional<std::chrono::steady_clock::time_point> arrival);
  void record_sender_report(const SenderReport& report);
  // The periodic work: one receiver report, written through the RTCP writer.
  void send_reports();
  // Empty when no bound stream has received a packet. A call also ends the current loss interval,
  // so an extra call shortens what the next report covers.
  std::optional<ReceiverReport> make_report();

 private:
  struct Stream {
    uint32_t clock_rate = 0;
    SequenceUnwrapper unwrapper;
    // Until this is set, base_seq and highest_seq mean nothing.
    bool started = false;
    int64_t base_seq = 0;
    int64_t highest_seq = 0;
    uint64_t received = 0;
    // Totals as of the previous report, from which the next interval is computed.
    uint64_t expected_prior = 0;
    uint64_t received_prior = 0;
    double jitter = 0;
    // Stays empty while the clock rate is zero.
    std::optional<int64_t> last_transit;
    uint32_t last_sender_report = 0;
    std::optional<std::chrono::steady_clock::time_point> last_sender_report_at;
  };
  ReportReceiverOptions options_;
  uint32_t sender_ssrc_;
  boost::asio::any_io_executor executor_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::shared_ptr<RtcpWriter> writer_;
  std::map<uint32_t, Stream> streams_;
  // Declared last and so destroyed first, which stops the task while the other members still
  // exist.
  InterceptorTickerSlot ticker_;
};

}  // namespace rtc::internal
