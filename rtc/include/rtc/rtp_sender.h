#pragma once
// The sending side of one local track, returned when the track is added to a peer connection.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "rtc/interceptor_io.h"
#include "rtc/rtp_result.h"

namespace rtc {

class SampleTrack;

class RtpSender {
 public:
  virtual ~RtpSender() = default;

  virtual std::shared_ptr<SampleTrack> track() const = 0;

  // Waits until the sender has started sending (the descriptions are applied and SRTP is keyed), then
  // returns the next compound RTCP packet received for this sender, after the interceptor chain has read
  // it. Fails (as a value; only a cancelled wait throws) once the sender can no longer deliver RTCP (the
  // connection closed).
  // Keep reading while the track is sent: the chain's RTCP interceptors (the NACK responder among them)
  // see the peer's RTCP only through this read. Unread, up to 256 compound packets wait; later ones are
  // dropped.
  virtual boost::asio::awaitable<RtpResult<RtcpReadResult>> read_rtcp() = 0;
};

}  // namespace rtc
