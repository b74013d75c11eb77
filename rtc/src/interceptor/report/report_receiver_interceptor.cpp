/*
 * Measures how well remote streams arrive and periodically reports it in an RTCP receiver report.
 * One wrapped reader feeds packet counts, sequence range and jitter into the stream's record,
 * another takes timing from incoming sender reports, and a ticker task turns the records into a
 * single packet. They share the stream table under one mutex. Loss fractions cover the time
 * between successive make_report calls, so the records carry state from one report to the next.
 */
#include <algorithm>
#include <cmath>

#include "interceptor/report/report_receiver_interceptor.h"
#include "internal/ntp_time.h"
#include "internal/rtp_random.h"

namespace rtc {
namespace internal {
namespace {

class StatsReader final : public RtpReader {
 public:
  StatsReader(std::weak_ptr<ReportReceiverInterceptor> owner, uint32_t ssrc, std::shared_ptr<RtpReader> next)
      : owner_(std::move(owner)), ssrc_(ssrc), next_(std::move(next)) {}

  boost::asio::awaitable<RtpResult<RtpReadResult>> read() override {
    auto result = co_await next_->read();
    if (result)
      if (auto owner = owner_.lock()) owner->record_received(ssrc_, result->packet, result->arrival);
    co_return result;
  }

 private:
  std::weak_ptr<ReportReceiverInterceptor> owner_;
  uint32_t ssrc_;
  std::shared_ptr<RtpReader> next_;
};

class SenderReportReader final : public RtcpReader {
 public:
  SenderReportReader(std::weak_ptr<ReportReceiverInterceptor> owner, std::shared_ptr<RtcpReader> next)
      : owner_(std::move(owner)), next_(std::move(next)) {}

  boost::asio::awaitable<RtpResult<RtcpReadResult>> read() override {
    auto result = co_await next_->read();
    if (result)
      if (auto owner = owner_.lock())
        for (const auto& packet : result->packets)
          if (const auto* sr = std::get_if<SenderReport>(&packet)) owner->record_sender_report(*sr);
    co_return result;
  }

 private:
  std::weak_ptr<ReportReceiverInterceptor> owner_;
  std::shared_ptr<RtcpReader> next_;
};

}  // namespace

// options_ is declared first in the class, so the initializers after it can read it once the
// parameter has been moved from.
ReportReceiverInterceptor::ReportReceiverInterceptor(ReportReceiverOptions options,
                                                     boost::asio::any_io_executor executor)
    : options_(std::move(options)),
      sender_ssrc_(options_.sender_ssrc.value_or(random_rtp_value())),
      executor_(std::move(executor)),
      start_(options_.now()) {}

std::shared_ptr<RtcpReader> ReportReceiverInterceptor::bind_rtcp_reader(std::shared_ptr<RtcpReader> reader) {
  return std::make_shared<SenderReportReader>(weak_from_this(), std::move(reader));
}

std::shared_ptr<RtcpWriter> ReportReceiverInterceptor::bind_rtcp_writer(std::shared_ptr<RtcpWriter> writer) {
  {
    std::lock_guard lock(mutex_);
    // A later binding replaces the writer, and the task already running uses the new one at its
    // next tick.
    writer_ = writer;
  }
  std::weak_ptr<ReportReceiverInterceptor> self = shared_from_this();
  ticker_.start_once(executor_, options_.interval, [self] {
    if (auto s = self.lock()) s->send_reports();
  });
  return writer;
}

std::shared_ptr<RtpReader> ReportReceiverInterceptor::bind_remote_stream(const StreamInfo& info,
                                                                         std::shared_ptr<RtpReader> reader) {
  {
    std::lock_guard lock(mutex_);
    Stream stream;
    stream.clock_rate = info.clock_rate;
    // Binding the same SSRC again starts its statistics afresh, including the sequence base.
    streams_.insert_or_assign(info.ssrc, std::move(stream));
  }
  return std::make_shared<StatsReader>(weak_from_this(), info.ssrc, std::move(reader));
}

void ReportReceiverInterceptor::unbind_remote_stream(const StreamInfo& info) {
  std::lock_guard lock(mutex_);
  streams_.erase(info.ssrc);
}

RtpResult<void> ReportReceiverInterceptor::close() {
  // Call without mutex_ held: a running tick is waited for, and it needs that mutex.
  ticker_.close();
  return {};
}

void ReportReceiverInterceptor::record_received(uint32_t ssrc, const RtpPacket& packet,
                                                std::optional<std::chrono::steady_clock::time_point> arrival) {
  const auto now = arrival.value_or(options_.now());
  std::lock_guard lock(mutex_);
  auto it = streams_.find(ssrc);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  // Unwrapping extends the 16-bit number, so 65535 followed by 0 is a step of one and the minimum
  // and maximum below stay meaningful.
  const int64_t seq = s.unwrapper.unwrap(packet.header.sequence_number);
  if (!s.started) {
    s.started = true;
    s.base_seq = seq;
    s.highest_seq = seq;
  }
  s.highest_seq = std::max(s.highest_seq, seq);
  // A packet older than the first one seen lowers the base. Otherwise it would count as received
  // but not as expected.
  s.base_seq = std::min(s.base_seq, seq);
  // Duplicates count too, so received can exceed expected.
  s.received += 1;
  // Interarrival jitter (RFC 3550 section 6.4.1), in RTP ticks.
  if (s.clock_rate) {
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - start_).count();
    // At 90000 Hz, 20 ms after start_ is 20000 * 90000 / 1000000 = 1800 ticks. The arbitrary
    // origin cancels out when two transits are subtracted.
    const int64_t arrival = since * int64_t(s.clock_rate) / 1'000'000;
    const int64_t transit = arrival - int64_t(packet.header.timestamp);
    if (s.last_transit) {
      // The timestamp is a 32-bit counter: take the difference modulo 2^32.
      const int64_t d = std::abs(int64_t(int32_t(uint32_t(transit - *s.last_transit))));
      // A gain of 1/16 damps single outliers: from 0, a difference of 160 ticks raises the jitter
      // to 10.
      s.jitter += (double(d) - s.jitter) / 16.0;
    }
    s.last_transit = transit;
  }
}

void ReportReceiverInterceptor::record_sender_report(const SenderReport& report) {
  const auto now = options_.now();
  std::lock_guard lock(mutex_);
  auto it = streams_.find(report.ssrc);
  if (it == streams_.end()) return;
  it->second.last_sender_report = ntp_short(report.ntp_time);
  it->second.last_sender_report_at = now;
}

std::optional<ReceiverReport> ReportReceiverInterceptor::make_report() {
  const auto now = options_.now();
  ReceiverReport rr;
  rr.ssrc = sender_ssrc_;
  std::lock_guard lock(mutex_);
  for (auto& [ssrc, s] : streams_) {
    // The count field of an RTCP report has five bits, hence at most 31 blocks. A stream skipped
    // here keeps its interval counters unchanged.
    if (!s.started || rr.reports.size() == 31) continue;
    // Both ends are included: base 10 and highest 19 give 10 expected, and with 8 received the
    // loss is 2.
    const uint64_t expected = uint64_t(s.highest_seq - s.base_seq + 1);
    const int64_t lost = int64_t(expected) - int64_t(s.received);
    const uint64_t expected_interval = expected - s.expected_prior;
    const int64_t received_interval = int64_t(s.received - s.received_prior);
    const int64_t lost_interval = int64_t(expected_interval) - received_interval;
    s.expected_prior = expected;
    s.received_prior = s.received;
    ReceptionReport r;
    r.ssrc = ssrc;
    // The fraction is in 256ths: 2 lost of 10 give 512 / 10 = 51. Duplicates and late packets can
    // make the interval's loss negative, which is reported as 0, and the zero test also prevents a
    // division by zero.
    r.fraction_lost = expected_interval == 0 || lost_interval <= 0
                          ? 0
                          : uint8_t(std::min<int64_t>(255, (lost_interval << 8) / int64_t(expected_interval)));
    // The wire field is a signed 24-bit number, so 0x7FFFFF is its largest value. A negative loss
    // is reported as 0.
    r.total_lost = uint32_t(std::clamp<int64_t>(lost, 0, 0x7FFFFF));
    r.last_sequence_number = uint32_t(s.highest_seq);
    r.jitter = uint32_t(s.jitter);
    // The remote sender subtracts these two values from the time the report reaches it to obtain
    // the round trip. Without a sender report they keep their defaults.
    if (s.last_sender_report_at) {
      r.last_sender_report = s.last_sender_report;
      r.delay = to_ntp_short_duration(now - *s.last_sender_report_at);
    }
    rr.reports.push_back(r);
  }
  if (rr.reports.empty()) return std::nullopt;
  return rr;
}

void ReportReceiverInterceptor::send_reports() {
  // make_report locks mutex_ itself, and that mutex is not recursive, so it must be called before
  // the lock below.
  auto report = make_report();
  std::shared_ptr<RtcpWriter> writer;
  {
    std::lock_guard lock(mutex_);
    writer = writer_;
  }
  if (writer && report) (void)writer->write({RtcpPacket(std::move(*report))}, Attributes{});
}

}  // namespace internal

RtpResult<std::shared_ptr<Interceptor>> ReportReceiverBuilder::build(const InterceptorContext& context) {
  return std::shared_ptr<Interceptor>(
      std::make_shared<internal::ReportReceiverInterceptor>(options_, context.executor));
}

}  // namespace rtc
