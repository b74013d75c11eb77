/*
 * Separates cancelled asio operations from real failures, which become RtpError values.
 */
#include "rtc/rtp_result.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace rtc {

bool is_cancellation(const std::exception& e) {
  const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
  return system != nullptr && system->code() == boost::asio::error::operation_aborted;
}

RtpError error_from(const std::exception& e) {
  // Rethrows the exception being handled, so callers must be inside a catch block.
  if (is_cancellation(e)) throw;
  return RtpError{e.what()};
}

}  // namespace rtc
