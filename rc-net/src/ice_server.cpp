/*
 * Converts a signalling ICE server to the peer connection's form, where an absent username or
 * credential becomes empty.
 */
#include "rc-net/peer_connection_factory.h"

namespace rc_net {

rtc::IceServer to_rtc_ice_server(const IceServer& server) {
  rtc::IceServer out;
  out.urls = server.urls;
  out.username = server.username.value_or("");
  out.credential = server.credential.value_or("");
  return out;
}

}  // namespace rc_net
