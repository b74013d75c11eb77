/*
 * Adapts the packet queues to the reader interfaces an interceptor chain ends in, and lets the
 * application read through the finished chain. A read enters at MediaSender or MediaTrackRemote,
 * passes the chain's reader and ends in a queue pop. A pop that yields nothing becomes an error
 * result, and so does a standard exception thrown on the way.
 */
#include "media_streams.h"

#include <exception>

namespace rtc::internal {

namespace {

// The queue is taken by value, so the coroutine frame keeps it alive while the pop is suspended.
boost::asio::awaitable<RtpResult<RtcpReadResult>> pop_rtcp(std::shared_ptr<RtcpQueue> queue) {
  auto packets = co_await queue->pop();
  if (!packets) co_return RtpError{media_closed_message};
  co_return RtcpReadResult{std::move(*packets), {}};
}

boost::asio::awaitable<RtpResult<RtpReadResult>> pop_rtp(std::shared_ptr<RtpQueue> queue) {
  auto received = co_await queue->pop();
  if (!received) co_return RtpError{media_closed_message};
  co_return RtpReadResult{std::move(received->packet), {}, received->arrival};
}

}  // namespace

std::shared_ptr<RtcpReader> queue_rtcp_reader(std::shared_ptr<RtcpQueue> queue) {
  return make_rtcp_reader([queue = std::move(queue)] { return pop_rtcp(queue); });
}

std::shared_ptr<RtpReader> queue_rtp_reader(std::shared_ptr<RtpQueue> queue) {
  return make_rtp_reader([queue = std::move(queue)] { return pop_rtp(queue); });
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
