// The signalling socket: one WebSocket client connection to the rendezvous server.
//
// "wss" addresses run over TLS, verified against the system's trusted roots (OpenSSL's
// default paths, so `SSL_CERT_FILE` and `SSL_CERT_DIR` apply) for the host named in the
// address; "ws" addresses run over plain TCP. Every failure is an error text in the
// WebSocket client's own words. All operations are asynchronous and never block a thread;
// they are cut short by cancelling the awaiting coroutine (for instance with a timer in an
// `||` of the awaitable operators), after which the socket is not used again.
//
// A socket is used by one task at a time, except that one read and one write may be in
// progress together, which is what the split halves are for. A moved-from socket or half
// must not be used.
//
// Build a message in a named variable before `co_await send_msg(socket, m)`: GCC 12 destroys
// a brace-initialised temporary inside a co_await expression twice.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <runtime/result.h>

#include "rc-net/signal/msg.h"

namespace rc_net {

namespace detail {
class SignalConnection;
}

struct SignalSocketOptions {
  // Largest incoming message; a larger one ends the read with an error.
  std::size_t max_message_bytes = 16 * 1024 * 1024;
  // Limit of the opening from the TCP connect to the WebSocket upgrade's answer (the name
  // lookup before it is bounded by the system's resolver).
  std::chrono::milliseconds open_timeout = std::chrono::seconds(15);
};

// An open signalling socket. Dropping it ends the connection without a close message.
class SignalSocket {
 public:
  explicit SignalSocket(std::shared_ptr<detail::SignalConnection> c) : conn_(std::move(c)) {}
  SignalSocket(SignalSocket&&) noexcept = default;
  SignalSocket& operator=(SignalSocket&&) noexcept = default;
  SignalSocket(const SignalSocket&) = delete;
  SignalSocket& operator=(const SignalSocket&) = delete;

  detail::SignalConnection& connection() const { return *conn_; }
  std::shared_ptr<detail::SignalConnection> release() && { return std::move(conn_); }

 private:
  std::shared_ptr<detail::SignalConnection> conn_;
};

// The read half of a split socket.
class SignalStream {
 public:
  explicit SignalStream(std::shared_ptr<detail::SignalConnection> c) : conn_(std::move(c)) {}
  detail::SignalConnection& connection() const { return *conn_; }

 private:
  std::shared_ptr<detail::SignalConnection> conn_;
};

// The write half of a split socket. The connection ends when both halves are dropped.
class SignalSink {
 public:
  explicit SignalSink(std::shared_ptr<detail::SignalConnection> c) : conn_(std::move(c)) {}
  detail::SignalConnection& connection() const { return *conn_; }

 private:
  std::shared_ptr<detail::SignalConnection> conn_;
};

// Opens a socket to the address exactly as given, on the calling coroutine's executor.
// Errors: "URL error: {}", "IO error: {}", "TLS error: {}", "HTTP error: {}" (with the HTTP
// status of a refused upgrade), "HTTP format error: {}", and "timed out opening the signaling
// connection: no {TCP connection | TLS handshake | WebSocket upgrade answer} within {limit}"
// when the server does not answer within `open_timeout`.
boost::asio::awaitable<runtime::Result<SignalSocket>> open_signal_socket(std::string url,
                                                                         SignalSocketOptions options = {});

// Sends one message as one text message and completes when it has been written.
boost::asio::awaitable<runtime::Result<void>> send_msg(SignalSocket& socket, const Msg& m);
boost::asio::awaitable<runtime::Result<void>> send_msg_on_sink(SignalSink& sink, const Msg& m);

// The next message the server sent. Binary messages, pings and pongs are skipped (pings are
// answered by the connection itself). A text that does not read as a message is returned as
// the reader's error, not skipped. A close message gives "signaling connection closed by
// server", the end of the stream "signaling stream ended". No time limit of its own.
boost::asio::awaitable<runtime::Result<Msg>> next_message(SignalSocket& socket);

// The next text message on the read half, unread, with the same errors as `next_message`.
boost::asio::awaitable<runtime::Result<std::string>> next_text(SignalStream& stream);

// Sends a ping with an empty payload.
boost::asio::awaitable<runtime::Result<void>> send_ping(SignalSink& sink);

// Sends a close message without status code or reason and completes once it is written,
// without waiting for the server's answer. Nothing more can be sent on the socket; callers
// usually ignore the result and then drop it.
boost::asio::awaitable<runtime::Result<void>> close_signal_socket(SignalSocket& socket);
boost::asio::awaitable<runtime::Result<void>> close_signal_sink(SignalSink& sink);

// Splits a socket into a read half and a write half sharing the one connection; a send on
// the write half never waits for a read in progress on the read half.
std::pair<SignalStream, SignalSink> split_signal_socket(SignalSocket&& socket);

}  // namespace rc_net
