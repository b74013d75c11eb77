#include "media_streams.h"

#include <exception>

namespace rtc::internal {

namespace {

// The next value of the queue as a read result (its packet or packets, no attributes).
template <class ReadResult, class Queue>
boost::asio::awaitable<RtpResult<ReadResult>> pop(std::shared_ptr<Queue> queue) {
  auto value = co_await queue->pop();
  if (!value) co_return RtpError{media_closed_message};
  co_return ReadResult{std::move(*value), {}};
}

}  // namespace

std::shared_ptr<RtcpReader> queue_rtcp_reader(std::shared_ptr<RtcpQueue> queue) {
  return make_rtcp_reader([queue = std::move(queue)] { return pop<RtcpReadResult>(queue); });
}

std::shared_ptr<RtpReader> queue_rtp_reader(std::shared_ptr<RtpQueue> queue) {
  return make_rtp_reader([queue = std::move(queue)] { return pop<RtpReadResult>(queue); });
}

boost::asio::awaitable<RtpResult<RtcpReadResult>> MediaSender::read_rtcp() {
  auto reader = reader_;  // kept alive for the whole read
  try {
    co_return co_await reader->read();
  } catch (const std::exception& e) {
    co_return error_from(e);
  }
}

boost::asio::awaitable<RtpResult<RtpReadResult>> MediaTrackRemote::read_rtp() {
  auto reader = reader_;
  if (!reader) co_return RtpError{"the track is not bound"};
  try {
    co_return co_await reader->read();
  } catch (const std::exception& e) {
    co_return error_from(e);
  }
}

}  // namespace rtc::internal
