// Errors of the WebRTC stack reach callers with the stack's own text. A cancelled wait is not such an
// error: it is thrown on, so that a set-up abandoned by its caller ends as abandoned.
#pragma once

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <runtime/result.h>

namespace rc_net {

inline bool is_cancellation(const std::exception& e) {
  const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
  return system != nullptr && system->code() == boost::asio::error::operation_aborted;
}

// Call inside a catch block: rethrows a cancellation, else gives the stack's text.
inline runtime::Error stack_error(const std::exception& e) {
  if (is_cancellation(e)) throw;
  return runtime::error(e.what());
}

}  // namespace rc_net
