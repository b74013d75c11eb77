#include "signal/connection.h"

#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "rc-net/tls_client.h"
#include "signal/ws_errors.h"

namespace rc_net::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(use_awaitable);

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

// Runs `op` on the strand and hands its result back to the calling coroutine. The result
// travels in an optional because a spawned coroutine's value must be default-constructible.
// (Operations are whole coroutine functions rather than capturing lambdas: GCC 12 mishandles
// lambda temporaries inside co_await expressions.)
template <class T>
using Outcome = std::optional<runtime::Result<T>>;

//
// A cancellation of the caller reaches `op` through a signal of our own that the forwarding
// keeps alive, emitted on the strand. Boost 1.81's own forwarding from the caller's slot posts a
// pointer into that slot, which is freed when `op` ends first: a read cancelled just as it
// ended crashed.
template <class T>
awaitable<runtime::Result<T>> on_strand(asio::any_io_executor strand, awaitable<Outcome<T>> op) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = caller.slot();
  if (slot.is_connected()) {
    slot.assign([signal, strand](asio::cancellation_type type) {
      asio::post(strand, [signal, type] { signal->emit(type); });
    });
  }
  Outcome<T> r = co_await asio::co_spawn(strand, std::move(op), asio::bind_cancellation_slot(signal->slot(), use_awaitable));
  if (slot.is_connected()) slot.clear();
  co_return std::move(*r);
}

std::string handshake_error_text(const boost::system::error_code& ec, const http::response<http::string_body>& res) {
  if (ec == websocket::error::upgrade_declined) {
    std::string reason(res.reason());
    return fmt::format("HTTP error: {}{}{}", res.result_int(), reason.empty() ? "" : " ", reason);
  }
  if (ec.category() == websocket::make_error_code(websocket::error::no_upgrade).category())
    return "HTTP error: " + ec.message();
  return socket_error_text(ec);
}

// How long a close waits for the server's answer before it returns all the same.
constexpr std::chrono::milliseconds kCloseAnswerWait{250};

template <class Stream>
class BeastConnection final : public SignalConnection,
                              public std::enable_shared_from_this<BeastConnection<Stream>> {
 public:
  BeastConnection(asio::any_io_executor strand, std::shared_ptr<ssl::context> tls, std::unique_ptr<Stream> ws)
      : strand_(std::move(strand)), tls_(std::move(tls)), ws_(std::move(ws)) {}

  ~BeastConnection() override {
    // Dropping a connection ends it at once, without a close message.
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  awaitable<runtime::Result<void>> write_text(std::string text) override {
    auto op = do_write(this->shared_from_this(), std::move(text));
    co_return co_await on_strand<void>(strand_, std::move(op));
  }

  awaitable<runtime::Result<std::string>> read_text() override {
    auto op = do_read(this->shared_from_this());
    co_return co_await on_strand<std::string>(strand_, std::move(op));
  }

  awaitable<runtime::Result<void>> ping() override {
    auto op = do_ping(this->shared_from_this());
    co_return co_await on_strand<void>(strand_, std::move(op));
  }

  awaitable<runtime::Result<void>> close() override {
    auto op = do_close(this->shared_from_this());
    co_return co_await on_strand<void>(strand_, std::move(op));
  }

 private:
  using Self = std::shared_ptr<BeastConnection>;

  static awaitable<Outcome<void>> do_write(Self self, std::string text) {
    if (auto refused = self->refuse_use()) co_return runtime::error(*refused);
    self->ws_->text(true);
    auto [ec, n] = co_await self->ws_->async_write(asio::buffer(text), kTuple);
    if (ec) co_return runtime::error(self->failed(ec));
    co_return runtime::Result<void>();
  }

  static awaitable<Outcome<std::string>> do_read(Self self) {
    if (self->server_closed_) co_return runtime::error(kClosedByServer);
    if (self->ended_) co_return runtime::error(kAlreadyClosed);
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws_->async_read(buffer, kTuple);
      if (is_close_received(ec)) {
        self->server_closed_ = true;
        co_return runtime::error(kClosedByServer);
      }
      if (is_end_of_stream(ec)) {
        self->ended_ = true;
        co_return runtime::error(kStreamEnded);
      }
      if (ec) co_return runtime::error(self->failed(ec));
      if (!self->ws_->got_text()) continue;  // binary messages carry nothing for us
      co_return beast::buffers_to_string(buffer.data());
    }
  }

  static awaitable<Outcome<void>> do_ping(Self self) {
    if (auto refused = self->refuse_use()) co_return runtime::error(*refused);
    auto [ec] = co_await self->ws_->async_ping({}, kTuple);
    if (ec) co_return runtime::error(self->failed(ec));
    co_return runtime::Result<void>();
  }

  // Sends the close message and returns once it is written, or at the latest after a short
  // wait for the server's answer: the WebSocket layer's own close orders the frame after any
  // write still under way and answers a close the server sends meanwhile, which a frame written
  // to the stream below could not. A server that stays silent is not waited for; nothing is
  // sent on the connection afterwards and the owner drops it.
  static awaitable<Outcome<void>> do_close(Self self) {
    if (auto refused = self->refuse_use()) co_return runtime::error(*refused);
    self->closing_ = true;
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kCloseAnswerWait;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    self->ws_->set_option(t);
    auto [ec] = co_await self->ws_->async_close(websocket::close_reason(websocket::close_code::none), kTuple);
    self->ended_ = true;
    if (ec && !is_end_of_stream(ec) && ec != beast::error::timeout) co_return runtime::error(socket_error_text(ec));
    co_return runtime::Result<void>();
  }

  // Why the connection cannot be written to any more, if it cannot.
  std::optional<std::string> refuse_use() const {
    if (server_closed_) return std::string(kClosedNormally);
    if (ended_ || closing_) return std::string(kAlreadyClosed);
    return std::nullopt;
  }

  std::string failed(const boost::system::error_code& ec) {
    if (is_close_received(ec)) {
      server_closed_ = true;
      return kClosedNormally;
    }
    ended_ = true;
    return socket_error_text(ec);
  }

  asio::any_io_executor strand_;
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  std::unique_ptr<Stream> ws_;
  bool server_closed_ = false;  // a close message arrived
  bool ended_ = false;          // the connection failed, ended or was closed by us
  bool closing_ = false;        // our close message is on its way
};

std::string tls_failure(const boost::system::error_code& ec, SSL* ssl) {
  std::string text = "TLS error: " + ec.message();
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += fmt::format(": {}", X509_verify_cert_error_string(verify));
  return text;
}

// The error of an opening that ran out of time in `stage`.
std::string open_timed_out(std::chrono::milliseconds limit, const char* stage) {
  const std::string within = limit.count() % 1000 == 0 ? fmt::format("{} s", limit.count() / 1000)
                                                        : fmt::format("{} ms", limit.count());
  return fmt::format("timed out opening the signaling connection: no {} within {}", stage, within);
}

// The whole opening (TCP connect, TLS handshake, WebSocket upgrade) runs under one deadline of
// the TCP stream, which closes the socket when it passes; the stream never times out afterwards.
template <class Stream>
awaitable<runtime::Result<std::shared_ptr<SignalConnection>>> upgrade(asio::any_io_executor strand,
                                                                      std::shared_ptr<ssl::context> tls,
                                                                      std::unique_ptr<Stream> ws,
                                                                      const WsAddress& a,
                                                                      SignalSocketOptions options) {
  ws->read_message_max(options.max_message_bytes);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = websocket::stream_base::none();
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws->set_option(t);
  http::response<http::string_body> res;
  auto [ec] = co_await ws->async_handshake(res, a.host_header, a.target, kTuple);
  if (ec == beast::error::timeout) co_return runtime::error(open_timed_out(options.open_timeout, "WebSocket upgrade answer"));
  if (ec) co_return runtime::error(handshake_error_text(ec, res));
  beast::get_lowest_layer(*ws).expires_never();
  co_return std::shared_ptr<SignalConnection>(
      std::make_shared<BeastConnection<Stream>>(std::move(strand), std::move(tls), std::move(ws)));
}

awaitable<Outcome<std::shared_ptr<SignalConnection>>> connect_on_strand(asio::any_io_executor strand, WsAddress a,
                                                                        SignalSocketOptions options) {
  tcp::resolver resolver(strand);
  auto [rec, endpoints] = co_await resolver.async_resolve(a.host, a.port, kTuple);
  if (rec) co_return runtime::error("IO error: " + rec.message());
  const auto deadline = std::chrono::steady_clock::now() + options.open_timeout;

  if (!a.secure) {
    auto ws = std::make_unique<PlainStream>(strand);
    beast::get_lowest_layer(*ws).expires_at(deadline);
    auto [cec, ep] = co_await beast::get_lowest_layer(*ws).async_connect(endpoints, kTuple);
    if (cec == beast::error::timeout) co_return runtime::error(open_timed_out(options.open_timeout, "TCP connection"));
    if (cec) co_return runtime::error("IO error: " + cec.message());
    co_return co_await upgrade(strand, nullptr, std::move(ws), a, options);
  }

  std::shared_ptr<ssl::context> tls;
  try {
    tls = make_tls_client_context();
  } catch (const boost::system::system_error& e) {
    co_return runtime::error("TLS error: " + e.code().message());
  }
  auto ws = std::make_unique<TlsStream>(strand, *tls);
  SSL* ssl = ws->next_layer().native_handle();
  if (!expect_tls_peer(ssl, a.host)) co_return runtime::error("TLS error: cannot check the certificate for " + a.host);
  beast::get_lowest_layer(*ws).expires_at(deadline);
  auto [cec, ep] = co_await beast::get_lowest_layer(*ws).async_connect(endpoints, kTuple);
  if (cec == beast::error::timeout) co_return runtime::error(open_timed_out(options.open_timeout, "TCP connection"));
  if (cec) co_return runtime::error("IO error: " + cec.message());
  auto [hec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, kTuple);
  if (hec == beast::error::timeout) co_return runtime::error(open_timed_out(options.open_timeout, "TLS handshake"));
  if (hec) co_return runtime::error(tls_failure(hec, ssl));
  co_return co_await upgrade(strand, std::move(tls), std::move(ws), a, options);
}

}  // namespace

awaitable<runtime::Result<std::shared_ptr<SignalConnection>>> connect_signal(WsAddress address,
                                                                            SignalSocketOptions options) {
  auto ex = co_await asio::this_coro::executor;
  asio::any_io_executor strand = asio::make_strand(ex);
  auto op = connect_on_strand(strand, std::move(address), options);
  co_return co_await on_strand<std::shared_ptr<SignalConnection>>(strand, std::move(op));
}

}  // namespace rc_net::detail
