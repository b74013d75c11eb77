// One WebSocket client connection, plain or over TLS, behind a narrow interface.
//
// Every operation runs on the connection's own strand, so a read and a write may be awaited
// from two tasks on a multi-threaded executor at once.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <runtime/result.h>

#include "rc-net/signal/socket.h"
#include "signal/ws_address.h"

namespace rc_net::detail {

class SignalConnection {
 public:
  virtual ~SignalConnection() = default;

  // Sends one text message.
  virtual boost::asio::awaitable<runtime::Result<void>> write_text(std::string text) = 0;
  // The next text message, skipping binary messages and control frames.
  virtual boost::asio::awaitable<runtime::Result<std::string>> read_text() = 0;
  // Sends a ping with an empty payload.
  virtual boost::asio::awaitable<runtime::Result<void>> ping() = 0;
  // Sends a close message without code or reason; does not wait for the server's answer.
  virtual boost::asio::awaitable<runtime::Result<void>> close() = 0;
};

// Connects and performs the opening handshake.
boost::asio::awaitable<runtime::Result<std::shared_ptr<SignalConnection>>> connect_signal(
    WsAddress address, SignalSocketOptions options);

}  // namespace rc_net::detail
