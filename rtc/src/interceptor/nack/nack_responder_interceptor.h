#pragma once
#include <map>
#include <memory>
#include <mutex>

#include "internal/packet_buffer.h"
#include "rtc/nack_interceptors.h"

namespace rtc::internal {

class NackResponderInterceptor final : public NoopInterceptor,
                                       public std::enable_shared_from_this<NackResponderInterceptor> {
 public:
  explicit NackResponderInterceptor(NackResponderOptions options) : options_(options) {}

  std::shared_ptr<RtcpReader> bind_rtcp_reader(std::shared_ptr<RtcpReader> reader) override;
  std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo& info, std::shared_ptr<RtpWriter> writer) override;
  void unbind_local_stream(const StreamInfo& info) override;

  void record_sent(uint32_t ssrc, const RtpPacket& packet);
  // Sends again, through the stream's writer, every packet of the stream that the NACK names and that is
  // still in its buffer.
  void resend(const TransportLayerNack& nack);

 private:
  struct Stream {
    SendBuffer buffer;
    std::shared_ptr<RtpWriter> writer;
  };
  NackResponderOptions options_;
  std::mutex mutex_;
  std::map<uint32_t, Stream> streams_;
};

}  // namespace rtc::internal
