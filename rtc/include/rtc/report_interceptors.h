#pragma once
// RTCP sender and receiver reports (RFC 3550), sent at a fixed interval.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "rtc/interceptor.h"

namespace rtc {

struct ReportSenderOptions {
  std::chrono::milliseconds interval{1000};
  // The wall clock the reports' NTP times come from.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// For each local stream that has sent a packet: a sender report with its packet and octet counts and the
// RTP time that corresponds to the report's NTP time.
class ReportSenderBuilder final : public InterceptorBuilder {
 public:
  explicit ReportSenderBuilder(ReportSenderOptions options = {}) : options_(std::move(options)) {}
  RtpResult<std::shared_ptr<Interceptor>> build(const InterceptorContext& context) override;

 private:
  ReportSenderOptions options_;
};

struct ReportReceiverOptions {
  std::chrono::milliseconds interval{1000};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::optional<uint32_t> sender_ssrc;  // random when not given
};

// For each remote stream that has received a packet: a reception report (loss, extended highest sequence
// number, jitter, and the timing of the last sender report read for it), all in one receiver report.
class ReportReceiverBuilder final : public InterceptorBuilder {
 public:
  explicit ReportReceiverBuilder(ReportReceiverOptions options = {}) : options_(std::move(options)) {}
  RtpResult<std::shared_ptr<Interceptor>> build(const InterceptorContext& context) override;

 private:
  ReportReceiverOptions options_;
};

}  // namespace rtc
