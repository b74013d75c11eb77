/*
 * Records when packets carrying a transport-wide sequence number arrive and periodically sends the
 * arrivals back as feedback. A reader wrapped around each stream that has the header extension
 * passes arrivals to a single recorder, which a ticker task turns into RTCP packets. A mutex
 * guards the recorder and the writer, and the task starts when the RTCP writer is bound.
 */
#include "interceptor/twcc/twcc_receiver_interceptor.h"
#include "internal/rtp_random.h"
#include "rtc/header_extension.h"

namespace rtc {
namespace internal {
namespace {

class ArrivalReader final : public RtpReader {
 public:
  ArrivalReader(std::weak_ptr<TwccReceiverInterceptor> owner, uint32_t ssrc, uint8_t id,
                std::shared_ptr<RtpReader> next)
      : owner_(std::move(owner)), ssrc_(ssrc), id_(id), next_(std::move(next)) {}

  boost::asio::awaitable<RtpResult<RtpReadResult>> read() override {
    auto result = co_await next_->read();
    if (result)
      if (auto owner = owner_.lock()) owner->record_received(ssrc_, id_, result->packet, result->arrival);
    co_return result;
  }

 private:
  std::weak_ptr<TwccReceiverInterceptor> owner_;
  uint32_t ssrc_;
  uint8_t id_;
  std::shared_ptr<RtpReader> next_;
};

}  // namespace

TwccReceiverInterceptor::TwccReceiverInterceptor(TwccReceiverOptions options, boost::asio::any_io_executor executor)
    : options_(std::move(options)),
      executor_(std::move(executor)),
      start_(options_.now()),
      recorder_(options_.sender_ssrc.value_or(random_rtp_value())) {}

std::shared_ptr<RtcpWriter> TwccReceiverInterceptor::bind_rtcp_writer(std::shared_ptr<RtcpWriter> writer) {
  {
    std::lock_guard lock(mutex_);
    writer_ = writer;
  }
  std::weak_ptr<TwccReceiverInterceptor> self = shared_from_this();
  // The weak reference lets the interceptor be destroyed although its own ticker stores this
  // callback.
  ticker_.start_once(executor_, options_.interval, [self] {
    if (auto s = self.lock()) s->send_feedback();
  });
  return writer;
}

std::shared_ptr<RtpReader> TwccReceiverInterceptor::bind_remote_stream(const StreamInfo& info,
                                                                       std::shared_ptr<RtpReader> reader) {
  const int id = info.header_extension_id(transport_cc_extension_uri);
  // Without a usable extension id there is no number to read, so the stream stays unwrapped. The
  // upper bound keeps the cast to uint8_t lossless.
  if (id <= 0 || id > 255) return reader;
  return std::make_shared<ArrivalReader>(weak_from_this(), info.ssrc, uint8_t(id), std::move(reader));
}

RtpResult<void> TwccReceiverInterceptor::close() {
  // Waits for a running tick, so mutex_ must not be held by the caller.
  ticker_.close();
  return {};
}

void TwccReceiverInterceptor::record_received(uint32_t ssrc, uint8_t extension_id, const RtpPacket& packet,
                                              std::optional<std::chrono::steady_clock::time_point> arrival) {
  const auto payload = packet.header.get_extension(extension_id);
  // The sequence number takes two bytes; a packet with a shorter extension or none is left out of
  // the feedback.
  if (!payload || payload->size() < 2) return;
  // Big-endian: bytes 1 and 2 give 258.
  const uint16_t seq = uint16_t((*payload)[0] << 8 | (*payload)[1]);
  const auto arrival_us =
      std::chrono::duration_cast<std::chrono::microseconds>(arrival.value_or(options_.now()) - start_).count();
  std::lock_guard lock(mutex_);
  // Times are microseconds since start_. A packet that came off the transport before then would be
  // negative and is recorded at 0.
  recorder_.record(ssrc, seq, arrival_us < 0 ? 0 : arrival_us);
}

void TwccReceiverInterceptor::send_feedback() {
  std::vector<RtcpPacket> packets;
  std::shared_ptr<RtcpWriter> writer;
  {
    std::lock_guard lock(mutex_);
    writer = writer_;
    // Leaves before build_feedback, so the recorder is not touched when nothing can be sent.
    if (!writer) return;
    for (auto& m : recorder_.build_feedback()) packets.push_back(std::move(m));
  }
  // One message per write: each is sized to fill a datagram on its own.
  for (const auto& p : packets) (void)writer->write({p}, Attributes{});
}

}  // namespace internal

// The context's executor runs the ticker. If it is empty, the slot starts no task and no periodic
// feedback is sent.
RtpResult<std::shared_ptr<Interceptor>> TwccReceiverBuilder::build(const InterceptorContext& context) {
  return std::shared_ptr<Interceptor>(std::make_shared<internal::TwccReceiverInterceptor>(options_, context.executor));
}

}  // namespace rtc
