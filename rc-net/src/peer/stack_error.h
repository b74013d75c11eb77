// Errors of the WebRTC stack reach callers with the stack's own text. A cancelled wait is not such an
// error: it is thrown on, so that a set-up abandoned by its caller ends as abandoned.
#pragma once

#include <exception>

#include <rtc/rtp_result.h>
#include <runtime/result.h>

namespace rc_net {

// Call inside a catch block: rethrows a cancellation, else gives the stack's text.
inline runtime::Error stack_error(const std::exception& e) { return rtc::error_from(e); }

}  // namespace rc_net
