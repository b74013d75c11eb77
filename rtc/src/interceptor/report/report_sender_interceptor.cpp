/*
 * Counts what local streams send and periodically writes sender reports that tie wall-clock time
 * to each stream's RTP clock. A wrapped writer updates the stream's record on the way out, and a
 * ticker task, started when the RTCP writer is bound, reads the records to build the reports. Both
 * work on the stream table under one mutex.
 */
#include "interceptor/report/report_sender_interceptor.h"
#include "internal/ntp_time.h"

namespace rtc {
namespace internal {
namespace {

class CountingWriter final : public RtpWriter {
 public:
  CountingWriter(std::weak_ptr<ReportSenderInterceptor> owner, uint32_t ssrc, std::shared_ptr<RtpWriter> next)
      : owner_(std::move(owner)), ssrc_(ssrc), next_(std::move(next)) {}

  RtpResult<size_t> write(RtpPacket packet, const Attributes& attributes) override {
    // Recorded before the packet is moved on, so a packet whose write then fails is still counted.
    if (auto owner = owner_.lock()) owner->record_sent(ssrc_, packet);
    return next_->write(std::move(packet), attributes);
  }

 private:
  std::weak_ptr<ReportSenderInterceptor> owner_;
  uint32_t ssrc_;
  std::shared_ptr<RtpWriter> next_;
};

}  // namespace

std::shared_ptr<RtcpWriter> ReportSenderInterceptor::bind_rtcp_writer(std::shared_ptr<RtcpWriter> writer) {
  {
    std::lock_guard lock(mutex_);
    writer_ = writer;
  }
  std::weak_ptr<ReportSenderInterceptor> self = shared_from_this();
  // Only a weak reference is captured, because the interceptor owns the ticker that stores this
  // callback.
  ticker_.start_once(executor_, options_.interval, [self] {
    if (auto s = self.lock()) s->send_reports();
  });
  return writer;
}

std::shared_ptr<RtpWriter> ReportSenderInterceptor::bind_local_stream(const StreamInfo& info,
                                                                      std::shared_ptr<RtpWriter> writer) {
  {
    std::lock_guard lock(mutex_);
    Stream stream;
    stream.clock_rate = info.clock_rate;
    // Binding an SSRC again resets its counts, and it is left out of reports until it sends once
    // more.
    streams_.insert_or_assign(info.ssrc, stream);
  }
  return std::make_shared<CountingWriter>(weak_from_this(), info.ssrc, std::move(writer));
}

void ReportSenderInterceptor::unbind_local_stream(const StreamInfo& info) {
  std::lock_guard lock(mutex_);
  streams_.erase(info.ssrc);
}

RtpResult<void> ReportSenderInterceptor::close() {
  // Waits for a running tick, which takes mutex_, so the caller must not hold it.
  ticker_.close();
  return {};
}

void ReportSenderInterceptor::record_sent(uint32_t ssrc, const RtpPacket& packet) {
  const auto now = options_.now();
  std::lock_guard lock(mutex_);
  auto it = streams_.find(ssrc);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  s.started = true;
  s.last_rtp_time = packet.header.timestamp;
  s.last_sent = now;
  s.packet_count += 1;
  // Payload bytes only, without headers, as the sender's octet count is defined. The 32-bit sum
  // wraps around.
  s.octet_count += uint32_t(packet.payload.size());
}

std::vector<RtcpPacket> ReportSenderInterceptor::make_reports() {
  const auto now = options_.now();
  std::vector<RtcpPacket> reports;
  std::lock_guard lock(mutex_);
  for (const auto& [ssrc, s] : streams_) {
    // A stream that has sent nothing has no timestamp to extrapolate from.
    if (!s.started) continue;
    // The RTP time of this moment: the last packet's timestamp advanced by the time since it was sent.
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - s.last_sent).count();
    // At 48000 Hz, a packet sent 20 ms ago gives 20000 * 48000 / 1000000 = 960 ticks.
    const int64_t ticks = since * int64_t(s.clock_rate) / 1'000'000;
    SenderReport report;
    report.ssrc = ssrc;
    // Uses the same now as the ticks above, so the NTP and RTP times describe one moment.
    report.ntp_time = to_ntp_time(now);
    // The cast wraps modulo 2^32 as RTP timestamps do: 4294967000 plus 960 becomes 664.
    report.rtp_time = uint32_t(int64_t(s.last_rtp_time) + ticks);
    report.packet_count = s.packet_count;
    report.octet_count = s.octet_count;
    reports.push_back(std::move(report));
  }
  return reports;
}

void ReportSenderInterceptor::send_reports() {
  // Called before locking, since make_reports takes the same non-recursive mutex.
  auto reports = make_reports();
  std::shared_ptr<RtcpWriter> writer;
  {
    std::lock_guard lock(mutex_);
    writer = writer_;
  }
  if (writer && !reports.empty()) (void)writer->write(reports, Attributes{});
}

}  // namespace internal

RtpResult<std::shared_ptr<Interceptor>> ReportSenderBuilder::build(const InterceptorContext& context) {
  return std::shared_ptr<Interceptor>(std::make_shared<internal::ReportSenderInterceptor>(options_, context.executor));
}

}  // namespace rtc
