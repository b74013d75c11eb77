/*
 * Ties the message format to the connection: sending serializes a Msg and writes it as text,
 * receiving reads a text and parses it. A socket can be used whole or split into a reading and a
 * writing half, which then share one connection. Failures come back as results from the step that
 * failed.
 */
#include "rc-net/signal/socket.h"

#include "signal/connection.h"
#include "signal/ws_address.h"

namespace rc_net {

using boost::asio::awaitable;

awaitable<runtime::Result<SignalSocket>> open_signal_socket(std::string url, SignalSocketOptions options) {
  auto address = detail::parse_ws_address(url);
  if (!address) co_return std::move(address).take_error();
  auto conn = co_await detail::connect_signal(std::move(*address), options);
  if (!conn) co_return std::move(conn).take_error();
  co_return SignalSocket(std::move(*conn));
}

namespace {

// Serializing comes first, so a message with invalid UTF-8 fails before anything is written.
awaitable<runtime::Result<void>> send_on(detail::SignalConnection& c, const Msg& m) {
  auto text = serialize_msg(m);
  if (!text) co_return std::move(text).take_error();
  co_return co_await c.write_text(std::move(*text));
}

}  // namespace

awaitable<runtime::Result<void>> send_msg(SignalSocket& socket, const Msg& m) {
  co_return co_await send_on(socket.connection(), m);
}

awaitable<runtime::Result<void>> send_msg_on_sink(SignalSink& sink, const Msg& m) {
  co_return co_await send_on(sink.connection(), m);
}

// A text that does not parse is returned as an error too, but nothing here closes the connection
// for it.
awaitable<runtime::Result<Msg>> next_message(SignalSocket& socket) {
  auto text = co_await socket.connection().read_text();
  if (!text) co_return std::move(text).take_error();
  co_return deserialize_msg(*text);
}

// Hands over the text unparsed, so a malformed message does not end the keep-alive's reading.
awaitable<runtime::Result<std::string>> next_text(SignalStream& stream) {
  co_return co_await stream.connection().read_text();
}

awaitable<runtime::Result<void>> send_ping(SignalSink& sink) { co_return co_await sink.connection().ping(); }

awaitable<runtime::Result<void>> close_signal_socket(SignalSocket& socket) {
  co_return co_await socket.connection().close();
}

awaitable<runtime::Result<void>> close_signal_sink(SignalSink& sink) { co_return co_await sink.connection().close(); }

std::pair<SignalStream, SignalSink> split_signal_socket(SignalSocket&& socket) {
  auto conn = std::move(socket).release();
  return {SignalStream(conn), SignalSink(conn)};
}

}  // namespace rc_net
