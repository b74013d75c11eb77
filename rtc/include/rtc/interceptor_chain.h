#pragma once
// The interceptors of one peer connection, bound in the order they were added. Each wraps what the one
// before it returned, so the interceptor added last is the outermost: it sees every outgoing RTP and RTCP
// packet first, and sees incoming packets last (after the ones added before it have looked at them).
#include <memory>
#include <vector>

#include "rtc/interceptor.h"

namespace rtc {

class InterceptorChain final : public Interceptor {
 public:
  explicit InterceptorChain(std::vector<std::shared_ptr<Interceptor>> interceptors)
      : interceptors_(std::move(interceptors)) {}

  std::shared_ptr<RtcpReader> bind_rtcp_reader(std::shared_ptr<RtcpReader> reader) override;
  std::shared_ptr<RtcpWriter> bind_rtcp_writer(std::shared_ptr<RtcpWriter> writer) override;
  std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo& info, std::shared_ptr<RtpWriter> writer) override;
  void unbind_local_stream(const StreamInfo& info) override;
  std::shared_ptr<RtpReader> bind_remote_stream(const StreamInfo& info, std::shared_ptr<RtpReader> reader) override;
  void unbind_remote_stream(const StreamInfo& info) override;
  // Closes every interceptor, also after a failure; returns the first error.
  RtpResult<void> close() override;

 private:
  std::vector<std::shared_ptr<Interceptor>> interceptors_;
};

}  // namespace rtc
