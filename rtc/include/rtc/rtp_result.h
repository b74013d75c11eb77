#pragma once
// The result of an operation of the RTP half of the stack: a value, or an error with a text for the caller.
// It is the program's one result type (runtime::Result), named here for the stack's readers and writers.
//
// The RTP half's public awaitables (PeerConnection::write_rtcp, TrackRemote::read_rtp,
// RtpSender::read_rtcp) give every failure as such a value, the way Asio's as_tuple gives an error code
// from each co_await; the one exception they let through is a cancelled wait, so that a caller abandoned
// by its own caller ends as abandoned.
#include <exception>

#include <runtime/result.h>

namespace rtc {

using RtpError = runtime::Error;

template <class T>
using RtpResult = runtime::Result<T>;

// True for what a cancelled wait throws (boost::asio::error::operation_aborted).
bool is_cancellation(const std::exception& e);

// Call inside a catch block: rethrows a cancellation, else gives the exception's text as the error.
RtpError error_from(const std::exception& e);

}  // namespace rtc
