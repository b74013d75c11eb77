#pragma once
// A track the remote peer sends, handed to the connection's on-track handler.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "rtc/interceptor_io.h"
#include "rtc/rtp_result.h"

namespace rtc {

class TrackRemote {
 public:
  virtual ~TrackRemote() = default;

  // "video" or "audio".
  virtual std::string kind() const = 0;
  virtual uint32_t ssrc() const = 0;
  virtual uint8_t payload_type() const = 0;

  // The next RTP packet of the track, after SRTP and the receive side of the interceptor chain.
  // Fails (as a value; only a cancelled wait throws) once the connection is closed. Unread, up to 2,048 packets wait; later ones are dropped (as
  // loss on the link would: the NACK generator asks for the missing ones once reading resumes).
  virtual boost::asio::awaitable<RtpResult<RtpReadResult>> read_rtp() = 0;
};

}  // namespace rtc
