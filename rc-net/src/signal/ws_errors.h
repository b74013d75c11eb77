// The error texts of the signalling socket, in the WebSocket client's words.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace rc_net::detail {

inline constexpr const char* kClosedByServer = "signaling connection closed by server";
inline constexpr const char* kStreamEnded = "signaling stream ended";
inline constexpr const char* kAlreadyClosed = "Trying to work with closed connection";
inline constexpr const char* kClosedNormally = "Connection closed normally";

// The close handshake of the peer completed (a close message was received).
bool is_close_received(const boost::system::error_code& ec);
// The connection ended without a close message.
bool is_end_of_stream(const boost::system::error_code& ec);

// "IO error: {}" for transport failures, "TLS error: {}", "WebSocket protocol error: {}" for
// frames the connection refused (oversize messages among them), "HTTP format error: {}".
std::string socket_error_text(const boost::system::error_code& ec);

}  // namespace rc_net::detail
