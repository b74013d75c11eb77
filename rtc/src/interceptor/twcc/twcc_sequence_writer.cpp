/*
 * Stamps outgoing RTP packets with a 16-bit number that runs across streams rather than per SSRC.
 * Binding a local stream wraps its writer; on each write the wrapper takes the next value of the
 * shared counter, puts it in the packet's header extension and passes the packet on.
 */
#include <atomic>

#include "rtc/header_extension.h"
#include "rtc/twcc_interceptors.h"

namespace rtc {
namespace {

class TwccSequenceWriterInterceptor final : public NoopInterceptor {
 public:
  std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo& info, std::shared_ptr<RtpWriter> writer) override;

 private:
  // One counter for the whole connection, shared by every stream's writer.
  std::shared_ptr<std::atomic<uint16_t>> next_ = std::make_shared<std::atomic<uint16_t>>(0);
};

class SequenceWriter final : public RtpWriter {
 public:
  SequenceWriter(uint8_t id, std::shared_ptr<std::atomic<uint16_t>> next, std::shared_ptr<RtpWriter> writer)
      : id_(id), next_(std::move(next)), writer_(std::move(writer)) {}

  RtpResult<size_t> write(RtpPacket packet, const Attributes& attributes) override {
    // The atomic step gives concurrent streams distinct numbers, and 65535 is followed by 0. A
    // number is used up even if setting the extension or the write fails.
    const uint16_t seq = next_->fetch_add(1);
    const uint8_t bytes[2] = {uint8_t(seq >> 8), uint8_t(seq)};
    if (auto ok = packet.header.set_extension(id_, bytes); !ok) return RtpError{ok.error()};
    return writer_->write(std::move(packet), attributes);
  }

 private:
  uint8_t id_;
  std::shared_ptr<std::atomic<uint16_t>> next_;
  std::shared_ptr<RtpWriter> writer_;
};

std::shared_ptr<RtpWriter> TwccSequenceWriterInterceptor::bind_local_stream(const StreamInfo& info,
                                                                            std::shared_ptr<RtpWriter> writer) {
  const int id = info.header_extension_id(transport_cc_extension_uri);
  // Without an id that fits one byte the stream keeps its own writer and consumes no numbers.
  if (id <= 0 || id > 255) return writer;
  return std::make_shared<SequenceWriter>(uint8_t(id), next_, std::move(writer));
}

}  // namespace

RtpResult<std::shared_ptr<Interceptor>> TwccSequenceWriterBuilder::build(const InterceptorContext&) {
  return std::shared_ptr<Interceptor>(std::make_shared<TwccSequenceWriterInterceptor>());
}

}  // namespace rtc
