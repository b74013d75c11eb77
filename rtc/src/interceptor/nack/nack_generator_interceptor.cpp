/*
 * Finds gaps in received RTP streams and asks the sender for the missing packets. A reader wrapped
 * around each stream with nack feedback notes sequence numbers in that stream's log as packets are
 * read. A periodic task compares the log with earlier requests and writes NACKs through the bound
 * RTCP writer. Both sides meet in the stream table under one mutex. Binding the RTCP writer is
 * what starts the task, so nothing is requested before that.
 */
#include "interceptor/nack/nack_generator_interceptor.h"
#include "internal/rtp_random.h"

namespace rtc {
namespace internal {
namespace {

class LoggingReader final : public RtpReader {
 public:
  LoggingReader(std::weak_ptr<NackGeneratorInterceptor> owner, uint32_t ssrc, std::shared_ptr<RtpReader> next)
      : owner_(std::move(owner)), ssrc_(ssrc), next_(std::move(next)) {}

  boost::asio::awaitable<RtpResult<RtpReadResult>> read() override {
    auto result = co_await next_->read();
    if (result)
      if (auto owner = owner_.lock())
        owner->record_received(ssrc_, result->packet.header.sequence_number, result->arrival);
    co_return result;
  }

 private:
  std::weak_ptr<NackGeneratorInterceptor> owner_;
  uint32_t ssrc_;
  std::shared_ptr<RtpReader> next_;
};

}  // namespace

NackGeneratorInterceptor::NackGeneratorInterceptor(NackGeneratorOptions options, boost::asio::any_io_executor executor)
    : options_(options),
      sender_ssrc_(options.sender_ssrc.value_or(random_rtp_value())),
      executor_(std::move(executor)) {}

NackGeneratorInterceptor::~NackGeneratorInterceptor() = default;

std::shared_ptr<RtcpWriter> NackGeneratorInterceptor::bind_rtcp_writer(std::shared_ptr<RtcpWriter> writer) {
  {
    std::lock_guard lock(mutex_);
    writer_ = writer;
  }
  std::weak_ptr<NackGeneratorInterceptor> self = shared_from_this();
  // The task holds a weak reference: the interceptor owns the ticker, and a strong one would form
  // a cycle that keeps both alive.
  ticker_.start_once(executor_, options_.interval, [self] {
    if (auto s = self.lock()) s->send_nacks();
  });
  return writer;
}

std::shared_ptr<RtpReader> NackGeneratorInterceptor::bind_remote_stream(const StreamInfo& info,
                                                                        std::shared_ptr<RtpReader> reader) {
  if (!info.has_feedback("nack")) return reader;
  {
    std::lock_guard lock(mutex_);
    // Binding an SSRC again discards its log and pending requests. The tick interval serves as the
    // round-trip estimate until a requested packet arrives.
    streams_.insert_or_assign(info.ssrc, Stream{ReceiveLog(options_.log_size), {}, options_.interval});
  }
  return std::make_shared<LoggingReader>(weak_from_this(), info.ssrc, std::move(reader));
}

void NackGeneratorInterceptor::unbind_remote_stream(const StreamInfo& info) {
  std::lock_guard lock(mutex_);
  streams_.erase(info.ssrc);
}

RtpResult<void> NackGeneratorInterceptor::close() {
  // Do not hold mutex_ here: this waits for a running tick, and send_nacks takes that mutex.
  ticker_.close();
  return {};
}

void NackGeneratorInterceptor::record_received(uint32_t ssrc, uint16_t seq, std::optional<TimePoint> arrival) {
  const TimePoint now = arrival.value_or(options_.now());
  std::lock_guard lock(mutex_);
  auto it = streams_.find(ssrc);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  s.log.add(seq);
  if (auto asked = s.asked.find(seq); asked != s.asked.end()) {
    // Smoothed as TCP smooths its round trip (RFC 6298, gain 1/8), to the packet's arrival: the
    // time it then waited for the track's reader is no part of the trip.
    const auto sample = now - asked->second.first;
    // The sample runs from the first request, even if it was repeated. An estimate of 100 ms and a
    // sample of 60 ms give 95 ms.
    s.round_trip += (sample - s.round_trip) / 8;
    s.asked.erase(asked);
  }
}

void NackGeneratorInterceptor::send_nacks() {
  std::vector<RtcpPacket> nacks;
  std::shared_ptr<RtcpWriter> writer;
  {
    std::lock_guard lock(mutex_);
    writer = writer_;
    if (!writer) return;
    const TimePoint now = options_.now();
    for (auto& [ssrc, s] : streams_) {
      const auto missing = s.log.missing(options_.skip_last_n);
      std::map<uint16_t, Ask> asked;
      std::vector<uint16_t> ask;
      for (uint16_t seq : missing) {
        // A number is requested as soon as it is reported missing, then again only once a round
        // trip has passed since the last request. With an estimate of 250 ms and a tick every 100
        // ms, one requested at 0 is repeated at 300.
        auto before = s.asked.find(seq);
        if (before == s.asked.end()) {
          asked.emplace(seq, Ask{now, now});
          ask.push_back(seq);
        } else if (now - before->second.last >= s.round_trip) {
          asked.emplace(seq, Ask{before->second.first, now});
          ask.push_back(seq);
        } else {
          asked.emplace(seq, before->second);
        }
      }
      s.asked = std::move(asked);  // numbers no longer missing are forgotten
      if (ask.empty()) continue;
      nacks.push_back(TransportLayerNack{sender_ssrc_, ssrc, nack_pairs_from_sequence_numbers(ask)});
    }
  }
  // Written after mutex_ is released, so packets can still be recorded while the writer works.
  if (!nacks.empty()) (void)writer->write(nacks, Attributes{});
}

}  // namespace internal

RtpResult<std::shared_ptr<Interceptor>> NackGeneratorBuilder::build(const InterceptorContext& context) {
  return std::shared_ptr<Interceptor>(std::make_shared<internal::NackGeneratorInterceptor>(options_, context.executor));
}

}  // namespace rtc
