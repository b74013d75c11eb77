/*
 * Folds the interceptors into one: each bind call passes the reader or writer through them in list
 * order, and each gets what the one before it returned. With A then B, the result is B's wrapping
 * of A's wrapping of the original, so a call enters at B first. With no interceptors the argument
 * comes back unchanged.
 */
#include "rtc/interceptor_chain.h"

namespace rtc {

std::shared_ptr<RtcpReader> InterceptorChain::bind_rtcp_reader(std::shared_ptr<RtcpReader> reader) {
  for (const auto& i : interceptors_) reader = i->bind_rtcp_reader(std::move(reader));
  return reader;
}

std::shared_ptr<RtcpWriter> InterceptorChain::bind_rtcp_writer(std::shared_ptr<RtcpWriter> writer) {
  for (const auto& i : interceptors_) writer = i->bind_rtcp_writer(std::move(writer));
  return writer;
}

std::shared_ptr<RtpWriter> InterceptorChain::bind_local_stream(const StreamInfo& info,
                                                               std::shared_ptr<RtpWriter> writer) {
  for (const auto& i : interceptors_) writer = i->bind_local_stream(info, std::move(writer));
  return writer;
}

void InterceptorChain::unbind_local_stream(const StreamInfo& info) {
  for (const auto& i : interceptors_) i->unbind_local_stream(info);
}

std::shared_ptr<RtpReader> InterceptorChain::bind_remote_stream(const StreamInfo& info,
                                                                std::shared_ptr<RtpReader> reader) {
  for (const auto& i : interceptors_) reader = i->bind_remote_stream(info, std::move(reader));
  return reader;
}

void InterceptorChain::unbind_remote_stream(const StreamInfo& info) {
  for (const auto& i : interceptors_) i->unbind_remote_stream(info);
}

RtpResult<void> InterceptorChain::close() {
  // Starts as success and takes only the first failure; later interceptors are still closed after
  // one fails, and their errors are dropped.
  RtpResult<void> first;
  for (const auto& i : interceptors_) {
    auto r = i->close();
    if (!r && first) first = r;
  }
  return first;
}

}  // namespace rtc
