/*
 * Answers NACKs by sending packets again from a per-stream buffer. Outgoing packets of a stream
 * with nack feedback pass through a writer that records them before forwarding, and incoming RTCP
 * passes through a reader that hands transport-layer NACKs to resend. Both wrappers hold weak
 * references, so once the interceptor is gone they merely forward. The buffers sit in one table
 * guarded by a mutex.
 */
#include "interceptor/nack/nack_responder_interceptor.h"

#include "rtc/pacing.h"

namespace rtc {
namespace internal {
namespace {

class BufferingWriter final : public RtpWriter {
 public:
  BufferingWriter(std::weak_ptr<NackResponderInterceptor> owner, uint32_t ssrc, std::shared_ptr<RtpWriter> next)
      : owner_(std::move(owner)), ssrc_(ssrc), next_(std::move(next)) {}

  RtpResult<size_t> write(RtpPacket packet, const Attributes& attributes) override {
    // Must come before the move below, which gives the packet away. It also means a NACK that
    // arrives quickly finds the packet already recorded.
    if (auto owner = owner_.lock()) owner->record_sent(ssrc_, packet);
    return next_->write(std::move(packet), attributes);
  }

 private:
  std::weak_ptr<NackResponderInterceptor> owner_;
  uint32_t ssrc_;
  std::shared_ptr<RtpWriter> next_;
};

class NackReader final : public RtcpReader {
 public:
  NackReader(std::weak_ptr<NackResponderInterceptor> owner, std::shared_ptr<RtcpReader> next)
      : owner_(std::move(owner)), next_(std::move(next)) {}

  boost::asio::awaitable<RtpResult<RtcpReadResult>> read() override {
    // NACKs are answered within the read, before the caller gets the result, which is passed on
    // whole.
    auto result = co_await next_->read();
    if (result) {
      if (auto owner = owner_.lock())
        for (const auto& packet : result->packets)
          if (const auto* nack = std::get_if<TransportLayerNack>(&packet)) owner->resend(*nack);
    }
    co_return result;
  }

 private:
  std::weak_ptr<NackResponderInterceptor> owner_;
  std::shared_ptr<RtcpReader> next_;
};

}  // namespace

std::shared_ptr<RtcpReader> NackResponderInterceptor::bind_rtcp_reader(std::shared_ptr<RtcpReader> reader) {
  return std::make_shared<NackReader>(weak_from_this(), std::move(reader));
}

std::shared_ptr<RtpWriter> NackResponderInterceptor::bind_local_stream(const StreamInfo& info,
                                                                       std::shared_ptr<RtpWriter> writer) {
  if (!info.has_feedback("nack")) return writer;
  {
    std::lock_guard lock(mutex_);
    // Keeps the writer from below the recording wrapper, so resent packets are not recorded a
    // second time.
    streams_.insert_or_assign(info.ssrc, Stream{SendBuffer(options_.buffer_size), writer});
  }
  return std::make_shared<BufferingWriter>(weak_from_this(), info.ssrc, std::move(writer));
}

void NackResponderInterceptor::unbind_local_stream(const StreamInfo& info) {
  std::lock_guard lock(mutex_);
  streams_.erase(info.ssrc);
}

void NackResponderInterceptor::record_sent(uint32_t ssrc, const RtpPacket& packet) {
  std::lock_guard lock(mutex_);
  if (auto it = streams_.find(ssrc); it != streams_.end()) it->second.buffer.add(packet);
}

void NackResponderInterceptor::resend(const TransportLayerNack& nack) {
  std::vector<RtpPacket> packets;
  std::shared_ptr<RtpWriter> writer;
  {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(nack.media_ssrc);
    if (it == streams_.end()) return;
    // The shared pointer keeps the writer usable if the stream is unbound before the writes, which
    // happen outside the lock.
    writer = it->second.writer;
    // In the standard NACK format, packet ID 100 with bitmask 5 names 100, 101 and 103. Numbers
    // the buffer no longer holds are skipped.
    for (uint16_t seq : sequence_numbers_from_nack_pairs(nack.nacks))
      if (auto packet = it->second.buffer.get(seq)) packets.push_back(std::move(*packet));
  }
  // Marked, so that a pacer below sends them ahead of new media.
  Attributes attributes;
  attributes.set(retransmission_attribute, true);
  for (auto& packet : packets) (void)writer->write(std::move(packet), attributes);
}

}  // namespace internal

RtpResult<std::shared_ptr<Interceptor>> NackResponderBuilder::build(const InterceptorContext&) {
  return std::shared_ptr<Interceptor>(std::make_shared<internal::NackResponderInterceptor>(options_));
}

}  // namespace rtc
