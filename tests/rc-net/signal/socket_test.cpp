// The signalling socket against the rendezvous test server on 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>
#include <array>
#include <mutex>
#include <condition_variable>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <rendezvous_fixture/rendezvous_process.h>

#include "rc-net/signal/socket.h"
#include "signal/test_support.h"

namespace rc_net {
namespace {

using boost::asio::awaitable;
using rc_net::testing::run;
using rc_net::testing::sleep_for;
using rendezvous_fixture::RendezvousProcess;
using rendezvous_fixture::ServerConfig;
using rendezvous_fixture::scripted;
using namespace std::chrono_literals;

// The message is written back to JSON from its parsed form, so expected strings hold the client's
// own field set and order, not the bytes the server sent: a received peer-joined with "extra":1
// comes out as {"type":"peer-joined"}. A failed read becomes text with the prefix "error: ", which
// keeps it apart from a message of type error that the server sent.
std::string outcome(const runtime::Result<Msg>& r) {
  if (!r) return "error: " + r.error();
  return *serialize_msg(*r);
}

std::string outcome(const runtime::Result<void>& r) { return r ? "ok" : "error: " + r.error(); }

// Opens a socket or fails the test; the texts say what happened.
awaitable<std::optional<SignalSocket>> open_or_fail(std::string url, SignalSocketOptions options = {}) {
  auto s = co_await open_signal_socket(url, options);
  if (!s) {
    // ADD_FAILURE records the failure and carries on. The ASSERT macros contain a plain return,
    // which a coroutine may not have, so the empty optional tells the caller to leave instead.
    ADD_FAILURE() << "opening " << url << ": " << s.error();
    co_return std::nullopt;
  }
  co_return std::move(*s);
}

// Reads `count` messages (or up to the first error) and describes each.
awaitable<std::vector<std::string>> read_messages(SignalSocket& s, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    auto m = co_await next_message(s);
    // The outcome is stored before the error check, so an error is the last entry and the result
    // may be shorter than `count`. For a count of at least 1 there is always a first entry.
    out.push_back(outcome(m));
    if (!m) break;
  }
  co_return out;
}

TEST(SignalSocket, HostAndViewerMeetByCodeAndTheServerRelaysOfferAndAnswer) {
  ServerConfig config;
  // The same server list has to come back inside the config message of both host and viewer, which
  // is what kConfig spells out.
  config.ice_servers_json = R"([{"urls":["turn:127.0.0.1:3478"],"username":"u","credential":"p"}])";
  RendezvousProcess server(config);
  const std::string kConfig =
      R"({"type":"config","ice_servers":[{"urls":["turn:127.0.0.1:3478"],"username":"u","credential":"p"}]})";

  // The lambda is called on the spot, and its coroutine reaches the captured variables through the
  // closure object. That object lives until the end of this statement, so the coroutine has to
  // finish inside run. The server is declared outside and outlives both sockets.
  auto seen = run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto host = co_await open_or_fail(server.url());
    auto viewer = co_await open_or_fail(server.url());
    if (!host || !viewer) co_return out;
    // The spaces around the code are deliberate: the line expected in the server's log still has
    // them, so the client must not trim. The viewer uses the identical text, because the two meet
    // by code.
    const Msg m1 = msg::Hello{"host", " AB12CD "};

    out.push_back(outcome(co_await send_msg(*host, m1)));
    out.push_back(outcome(co_await next_message(*host)));
    // The offer goes out before the viewer is there; the server keeps it for the viewer.
    const Msg m2 = msg::Offer{"v=0\r\no=host\r\n"};

    out.push_back(outcome(co_await send_msg(*host, m2)));
    const Msg m3 = msg::Hello{"viewer", " AB12CD "};

    out.push_back(outcome(co_await send_msg(*viewer, m3)));
    // The viewer's hello brings two messages: first its config, then the offer the server has held
    // since before the viewer came.
    for (auto& m : co_await read_messages(*viewer, 2)) out.push_back(m);
    const Msg m4 = msg::Answer{"v=0\r\no=viewer\r\n"};

    out.push_back(outcome(co_await send_msg(*viewer, m4)));
    for (auto& m : co_await read_messages(*host, 2)) out.push_back(m);  // peer-joined, then the answer
    out.push_back(outcome(co_await close_signal_socket(*viewer)));
    out.push_back(outcome(co_await close_signal_socket(*host)));
    co_return out;
  }());
  ASSERT_TRUE(seen);
  // The eleven entries follow the calls above: host hello and config, offer sent, viewer hello,
  // config and stored offer, answer sent, peer-joined and answer at the host, then the two closes.
  // Moving a call above means moving its entry here.
  EXPECT_EQ(*seen, (std::vector<std::string>{
                       "ok", kConfig, "ok", "ok", kConfig, R"({"type":"offer","sdp":"v=0\r\no=host\r\n"})", "ok",
                       R"({"type":"peer-joined"})", R"({"type":"answer","sdp":"v=0\r\no=viewer\r\n"})", "ok", "ok"}));
  // What the server received is exactly what the client wrote, and each close carried no code.
  EXPECT_TRUE(server.wait_for_line(R"(1 text {"type":"hello","role":"host","code":" AB12CD "})"));
  // The leading number is the connection in the order of opening. The host was opened first and is
  // 1, the viewer is 2, so swapping the two open calls would break these checks.
  EXPECT_TRUE(server.wait_for_line(R"(2 text {"type":"answer","sdp":"v=0\r\no=viewer\r\n"})"));
  EXPECT_TRUE(server.wait_for_line("1 close none"));
  EXPECT_TRUE(server.wait_for_line("2 close none"));
}

TEST(SignalSocket, AViewerThatComesFirstGetsTheOfferWhenTheHostSendsIt) {
  RendezvousProcess server;
  auto seen = run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto viewer = co_await open_or_fail(server.url());
    auto host = co_await open_or_fail(server.url());
    if (!host || !viewer) co_return out;
    const Msg viewer_hello = msg::Hello{"viewer", "V1"};
    const Msg host_hello = msg::Hello{"host", "V1"};
    const Msg offer = msg::Offer{"v=0"};
    co_await send_msg(*viewer, viewer_hello);
    for (auto& m : co_await read_messages(*viewer, 1)) out.push_back(m);
    co_await send_msg(*host, host_hello);
    // The viewer is already registered when the host says hello, so the host gets its config and
    // peer-joined one after the other, before it has sent an offer.
    for (auto& m : co_await read_messages(*host, 2)) out.push_back(m);
    co_await send_msg(*host, offer);
    for (auto& m : co_await read_messages(*viewer, 1)) out.push_back(m);
    co_return out;
  }());
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (std::vector<std::string>{R"({"type":"config","ice_servers":[]})",
                                             R"({"type":"config","ice_servers":[]})", R"({"type":"peer-joined"})",
                                             R"({"type":"offer","sdp":"v=0"})"}));
}

TEST(SignalSocket, ServerRefusesASecondHostUnderATakenCode) {
  RendezvousProcess server;
  auto seen = run([&]() -> awaitable<std::vector<std::string>> {
    auto first = co_await open_or_fail(server.url());
    auto second = co_await open_or_fail(server.url());
    if (!first || !second) co_return std::vector<std::string>{};
    const Msg m5 = msg::Hello{"host", "C1"};

    co_await send_msg(*first, m5);
    // Reading the first host's config before the second one speaks makes sure the code is taken by
    // then. The two hellos travel on separate connections, so without this wait either could reach
    // the server first.
    auto a = co_await read_messages(*first, 1);
    const Msg m6 = msg::Hello{"host", "C1"};

    co_await send_msg(*second, m6);
    auto b = co_await read_messages(*second, 1);
    // at(0) has something to return even after a failed read, since read_messages stores the error
    // text as an entry.
    co_return std::vector<std::string>{a.at(0), b.at(0)};
  }());
  ASSERT_TRUE(seen);
  // The refusal arrives as an ordinary message of type error. The read itself succeeds, which is
  // why the text has no "error: " in front.
  EXPECT_EQ(*seen, (std::vector<std::string>{R"({"type":"config","ice_servers":[]})",
                                             R"({"type":"error","reason":"code already in use"})"}));
}

TEST(SignalSocket, PingsPongsAndBinaryMessagesAreSkippedAndPingsAnswered) {
  RendezvousProcess server(scripted(R"([[
    {"ping":"are you there"}, {"send_binary":"\u0001\u0002"}, {"pong":"unasked"},
    {"send":{"type":"config","ice_servers":[]}}, {"expect_pong":true},
    {"send":{"type":"offer","sdp":"x"}}
  ]])"));
  auto seen = run([&]() -> awaitable<std::vector<std::string>> {
    auto s = co_await open_or_fail(server.url());
    if (!s) co_return std::vector<std::string>{};
    // Two reads must step over the ping, the binary message and the unasked pong to return just
    // the config and the offer. No separate call answers the ping; that has to happen while these
    // reads run.
    co_return co_await read_messages(*s, 2);
  }());
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (std::vector<std::string>{R"({"type":"config","ice_servers":[]})", R"({"type":"offer","sdp":"x"})"}));
  // A pong carries the payload of the ping it answers, so finding the ping's text in the log ties
  // the answer to that ping.
  EXPECT_TRUE(server.wait_for_line("1 pong are you there"));
}

TEST(SignalSocket, MessagesComeOneByOneInOrderOfArrivalWithoutFiltering) {
  // Out of order, duplicated and unexpected kinds: the socket hands every one over as it came.
  RendezvousProcess server(scripted(R"([[
    {"send":{"type":"offer","sdp":"o1"}}, {"send":{"type":"peer-joined","extra":1}},
    {"send":{"type":"offer","sdp":"o1"}}, {"send":{"type":"config","ice_servers":[{"urls":["stun:a"],"x":2}]}},
    {"send":{"type":"error","reason":"r"}}
  ]])"));
  auto seen = run([&]() -> awaitable<std::vector<std::string>> {
    auto s = co_await open_or_fail(server.url());
    if (!s) co_return std::vector<std::string>{};
    co_return co_await read_messages(*s, 5);
  }());
  ASSERT_TRUE(seen);
  // The repeated offer appears twice and nothing is reordered. The unknown fields "extra" and "x"
  // do not make a read fail; they are gone here because outcome writes out only what the parsed
  // message holds.
  EXPECT_EQ(*seen, (std::vector<std::string>{
                       R"({"type":"offer","sdp":"o1"})", R"({"type":"peer-joined"})", R"({"type":"offer","sdp":"o1"})",
                       R"({"type":"config","ice_servers":[{"urls":["stun:a"]}]})", R"({"type":"error","reason":"r"})"}));
}

TEST(SignalSocket, HowTheServerEndsAWaitDecidesTheError) {
  struct Case {
    std::string script;
    std::string error;
  };
  // A close message gives one text whatever its code or reason, while a dropped connection gives
  // another. Unreadable text also ends the wait. The columns count from 1: in {"type":"ping"} the
  // value's closing quote is character 14, and in "not json" the parser takes the n for the start
  // of null and stops at the o in column 2. In the last case the missing sdp is reported, not the
  // second object behind it.
  const std::vector<Case> cases = {
      {R"([[{"close":null}]])", "signaling connection closed by server"},
      {R"([[{"close":{"code":1000,"reason":""}}]])", "signaling connection closed by server"},
      {R"([[{"close":{"code":4403,"reason":"go away"}}]])", "signaling connection closed by server"},
      {R"([[{"drop":true}]])", "signaling stream ended"},
      {R"([[{"send_text":"{\"type\":\"ping\"}"}, {"send":{"type":"offer","sdp":"x"}}]])",
       "unknown variant `ping`, expected one of `hello`, `config`, `peer-joined`, `offer`, `answer`, `error`, "
       "`register`, `registered`, `connect`, `incoming-connect`, `consent`, `connect-result` at line 1 column 14"},
      {R"([[{"send_text":"not json"}, {"send":{"type":"offer","sdp":"x"}}]])", "expected ident at line 1 column 2"},
      {R"([[{"send_text":"{\"type\":\"offer\"}{\"type\":\"offer\"}"}]])", "missing field `sdp`"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh server, because a script ends or spoils its connection.
    RendezvousProcess server(scripted(c.script));
    auto seen = run([&]() -> awaitable<std::vector<std::string>> {
      auto s = co_await open_or_fail(server.url());
      if (!s) co_return std::vector<std::string>{};
      co_return co_await read_messages(*s, 2);  // stops at the first error
    }());
    ASSERT_TRUE(seen);
    // A list of exactly one entry shows that the very first read failed. Had it returned a
    // message, that message would stand in front of the error.
    EXPECT_EQ(*seen, std::vector<std::string>{"error: " + c.error}) << c.script;
  }
}

TEST(SignalSocket, SendingAfterTheConnectionEndedFails) {
  struct Case {
    std::string script;
    std::string send_error;
  };
  // The error depends on how the connection ended: a close message from the server and a bare drop
  // give different texts. The check after our own close, further down, expects the same text as
  // the drop.
  const std::vector<Case> cases = {
      {R"([[{"close":null}]])", "Connection closed normally"},
      {R"([[{"drop":true}]])", "Trying to work with closed connection"},
  };
  for (const auto& c : cases) {
    RendezvousProcess server(scripted(c.script));
    auto seen = run([&]() -> awaitable<std::string> {
      auto s = co_await open_or_fail(server.url());
      if (!s) co_return "";
      // This read is where the socket learns that the server has ended the connection, so its
      // result is not needed. Without it the send could run before the close or drop arrived and
      // still succeed.
      co_await next_message(*s);
      const Msg m7 = msg::Answer{"a"};

      co_return outcome(co_await send_msg(*s, m7));
    }());
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, "error: " + c.send_error) << c.script;
  }
  // After our own close, nothing more goes out either.
  RendezvousProcess server;
  auto seen = run([&]() -> awaitable<std::string> {
    auto s = co_await open_or_fail(server.url());
    if (!s) co_return "";
    co_await close_signal_socket(*s);
    const Msg m8 = msg::Answer{"a"};

    co_return outcome(co_await send_msg(*s, m8));
  }());
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "error: Trying to work with closed connection");
}

TEST(SignalSocket, AMessageAboveTheLimitEndsTheRead) {
  RendezvousProcess server(scripted(R"([[{"send_large":5000}, {"send":{"type":"offer","sdp":"x"}}]])"));
  auto seen = run([&]() -> awaitable<std::vector<std::string>> {
    SignalSocketOptions options;
    // The scripted message is 5000 bytes, 904 above this limit, so it must be refused instead of
    // handed over.
    options.max_message_bytes = 4096;
    auto s = co_await open_or_fail(server.url(), options);
    if (!s) co_return std::vector<std::string>{};
    co_return co_await read_messages(*s, 2);
  }());
  ASSERT_TRUE(seen);
  // The size is checked first so that at(0) cannot throw. One entry also means that the offer
  // behind the large message was not delivered.
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(seen->at(0), "error: WebSocket protocol error: The WebSocket message exceeded the locally configured limit");
}

TEST(SignalSocket, AnAbandonedWaitEndsWithTheCallersTimerAndDropsTheSocket) {
  RendezvousProcess server(scripted(R"([[]])"));  // accepts, then stays silent
  auto seen = run([&]() -> awaitable<std::string> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto s = co_await open_or_fail(server.url());
    if (!s) co_return "";
    auto started = std::chrono::steady_clock::now();
    // The || operator starts both waits, cancels the one that loses and returns only when both
    // have ended. Index 0 means the read finished first, index 1 the timer. A read that ignored
    // cancellation would hold this line up past the 200 ms.
    auto r = co_await (next_message(*s) || sleep_for(200ms));
    auto waited = std::chrono::steady_clock::now() - started;
    if (r.index() == 0) co_return "read ended first: " + outcome(std::get<0>(r));
    if (waited > 10s) co_return "took too long";
    // A socket whose wait was abandoned is not used again; dropping it ends the connection.
    std::optional<SignalSocket> dropped = std::move(s);
    dropped.reset();
    co_return "timer";
  }());
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "timer");
  EXPECT_TRUE(server.wait_for_line("1 gone"));
  // This has to follow the wait for "1 gone". By then the server has seen the connection end, so a
  // close message would already be in the log and a look without waiting is enough.
  EXPECT_FALSE(server.wait_for_line("1 close", 0ms)) << "dropping sends no close message";
}

TEST(SignalSocket, SplitHalvesWriteWhileAReadIsWaiting) {
  RendezvousProcess server;
  auto seen = run([&]() -> awaitable<std::vector<std::string>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto s = co_await open_or_fail(server.url());
    if (!s) co_return std::vector<std::string>{};
    // The socket is moved into its two halves, so `s` must not be used from here on.
    auto [stream, sink] = split_signal_socket(std::move(*s));
    // The read is already waiting when the hello goes out; the config it brings ends the read.
    auto reply = [&]() -> awaitable<std::string> {
      auto t = co_await next_text(stream);
      co_return t ? *t : "error: " + t.error();
    };
    auto speak = [&]() -> awaitable<std::string> {
      // The pause gives the read time to start waiting. The server sends its config only in answer
      // to the hello, so the read cannot end before the write has gone out.
      co_await sleep_for(100ms);
      const Msg m9 = msg::Hello{"viewer", "S1"};

      auto r = co_await send_msg_on_sink(sink, m9);
      co_return outcome(r);
    };
    // Both coroutines run at once and && waits for both. If a write had to wait for the pending
    // read, neither would finish, since the read depends on what the write brings.
    auto [got, sent] = co_await (reply() && speak());
    std::vector<std::string> out{sent, got};
    out.push_back(outcome(co_await send_ping(sink)));
    out.push_back(outcome(co_await close_signal_sink(sink)));
    co_return out;
  }());
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (std::vector<std::string>{"ok", R"({"type":"config","ice_servers":[]})", "ok", "ok"}));
  EXPECT_TRUE(server.wait_for_line("1 ping"));
  EXPECT_TRUE(server.wait_for_line("1 close none"));
}

// A server that completes the WebSocket handshake and from then on only records the raw bytes
// it receives, so it never answers a close message (the rendezvous test server always does).
class DeafServer {
 public:
  // Port 0 lets the system pick a free port, and the acceptor is already listening when its
  // constructor returns, so url() is valid at once. The accept is queued before the thread starts,
  // because io_context::run returns immediately when it has no work.
  DeafServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      ws_.emplace(std::move(s));
      ws_->async_accept([this](boost::system::error_code ec) {
        if (!ec) read_raw();
      });
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DeafServer() {
    // The pending read would keep run going, so it is stopped first. The join must come before the
    // members are destroyed, as the handlers use them through `this`.
    io_.stop();
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws"; }
  // Waits (bounded) until at least `n` bytes came after the handshake; returns what came.
  std::vector<unsigned char> received(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The wait also ends after 20 s with fewer bytes, and more than `n` may have come, so the
    // caller has to check the size before indexing.
    changed_.wait_for(lock, 20s, [&] { return bytes_.size() >= n; });
    return bytes_;
  }

 private:
  void read_raw() {
    // Reading from the TCP socket below the WebSocket stream keeps Beast from seeing any frame.
    // That is why a close message is recorded as bytes and gets no answer.
    ws_->next_layer().socket().async_read_some(boost::asio::buffer(chunk_), [this](boost::system::error_code ec,
                                                                                 std::size_t n) {
      {
        // The lock covers only the append and is released before the notify, so the woken test
        // thread can take it straight away.
        std::lock_guard lock(mutex_);
        bytes_.insert(bytes_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(n));
      }
      changed_.notify_all();
      if (!ec) read_raw();
    });
  }

  // Declared first so that it is destroyed last: the acceptor and the stream below both depend on
  // it.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::beast::websocket::stream<boost::beast::tcp_stream>> ws_;
  std::array<unsigned char, 256> chunk_{};
  // Guards bytes_, which the server thread fills while the test thread reads it in received().
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<unsigned char> bytes_;
  std::thread thread_;
};

// A server that answers the upgrade request with fixed bytes and then ends the connection,
// or, without a reply, accepts the connection and never says anything.
class RawReplyServer {
 public:
  explicit RawReplyServer(std::optional<std::string> reply)
      : reply_(reply.value_or("")), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // No reply and an empty reply are different cases, and reply_ is "" in both. The flag keeps
    // them apart: without a reply the server stays silent, with "" it reads the request, writes
    // nothing and closes.
    acceptor_.async_accept([this, silent = !reply](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      socket_.emplace(std::move(s));
      // Nothing more is queued here, so run returns and the thread ends early. The connection
      // still stays open, because socket_ holds it until this object is destroyed.
      if (silent) return;
      // The request is read up to the blank line that ends its headers before the reply goes out.
      // Closing a TCP socket with unread data can reset the connection, and the client could then
      // lose the reply.
      boost::asio::async_read_until(*socket_, boost::asio::dynamic_buffer(request_), "\r\n\r\n",
                                    [this](boost::system::error_code, std::size_t) {
                                      // The write refers to reply_ without copying it, so the text
                                      // is kept in a member that outlives the operation.
                                      boost::asio::async_write(*socket_, boost::asio::buffer(reply_),
                                                               [this](boost::system::error_code, std::size_t) {
                                                                 boost::system::error_code ignored;
                                                                 socket_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
                                                                 socket_->close(ignored);
                                                               });
                                    });
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RawReplyServer() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws"; }

 private:
  std::string reply_;
  std::string request_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::asio::ip::tcp::socket> socket_;
  std::thread thread_;
};

TEST(SignalSocket, AnUpgradeAnswerThatIsNoUpgradeIsAnHttpError) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "HTTP error: 200 OK"},
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", "HTTP error: 503 Service Unavailable"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "HTTP format error: "},
      {"", "IO error: "},
  };
  for (const auto& [reply, error] : cases) {
    // The string becomes an optional that holds a value, even for "". The last case therefore
    // closes the connection without a word instead of leaving the client waiting.
    RawReplyServer server(reply);
    auto seen = run([&]() -> awaitable<std::string> {
      auto s = co_await open_signal_socket(server.url());
      co_return s ? "opened" : s.error();
    }());
    ASSERT_TRUE(seen);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. It
    // leaves room for the detail that follows "HTTP format error: " and "IO error: ".
    EXPECT_EQ(seen->rfind(error, 0), 0u) << "reply '" << reply << "' gave: " << *seen;
  }
}

// A listener whose queue of connections not yet accepted is full, so that the next connect's
// handshake is never answered.
class FullBacklogServer {
 public:
  FullBacklogServer() : acceptor_(io_) {
    const boost::asio::ip::tcp::endpoint any{boost::asio::ip::make_address("127.0.0.1"), 0};
    acceptor_.open(any.protocol());
    acceptor_.bind(any);
    acceptor_.listen(0);  // room for one connection, which the filler takes
    // The connect succeeds though nobody calls accept, because the system completes the handshake
    // for a listening socket by itself. It has to come after listen, and it uses up the one free
    // place.
    filler_.connect(acceptor_.local_endpoint());
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws"; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Kept as a member so that the place in the queue stays taken for as long as the server object
  // lives.
  boost::asio::ip::tcp::socket filler_{io_};
};

TEST(SignalSocket, AnOpeningThatGetsNoAnswerEndsAtItsLimitWithTheStageNamed) {
  // Each of these servers accepts a single connection, so the plain and the TLS case need one
  // each.
  RawReplyServer silent(std::nullopt), silent_tls(std::nullopt);  // accept, then never say anything
  FullBacklogServer full;
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {silent.url(), "timed out opening the signaling connection: no WebSocket upgrade answer within 2500 ms"},
      {"wss" + silent_tls.url().substr(2), "timed out opening the signaling connection: no TLS handshake within 2500 ms"},
      {full.url(), "timed out opening the signaling connection: no TCP connection within 2500 ms"},
  };
  for (const auto& c : cases) {
    auto seen = run([&]() -> awaitable<std::string> {
      using namespace boost::asio::experimental::awaitable_operators;
      SignalSocketOptions options;
      // Long enough that the stages before the silent one finish on a busy machine.
      options.open_timeout = 2500ms;
      // The caller's own limit only keeps a fault from hanging the test.
      auto r = co_await (open_signal_socket(c.url, options) || sleep_for(20s));
      if (r.index() == 1) co_return "still opening after 20 s";
      auto& opened = std::get<0>(r);
      co_return opened ? std::string("opened") : opened.error();
    }());
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, c.error) << c.url;
  }
}

TEST(SignalSocket, AnOpeningEndsWhenTheCallerGivesUpBeforeItsLimit) {
  RawReplyServer server(std::nullopt);
  auto seen = run([&]() -> awaitable<std::string> {
    using namespace boost::asio::experimental::awaitable_operators;
    // The server never answers, so the opening cannot finish by itself and the 300 ms timer wins,
    // provided that the default opening limit is longer. The || returns only once the cancelled
    // opening has ended too.
    auto r = co_await (open_signal_socket(server.url()) || sleep_for(300ms));
    if (r.index() == 0) co_return "open ended first: " + (std::get<0>(r) ? std::string("opened") : std::get<0>(r).error());
    co_return "timer";
  }());
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "timer");
}

TEST(SignalSocket, AMessageThatCannotBeWrittenIsNotSent) {
  RendezvousProcess server;
  auto seen = run([&]() -> awaitable<std::vector<std::string>> {
    auto s = co_await open_or_fail(server.url());
    if (!s) co_return std::vector<std::string>{};
    // The byte 0xff cannot occur in UTF-8, and a WebSocket text message must be valid UTF-8.
    const Msg bad = msg::Offer{"v=0\xff"};
    const Msg good = msg::Hello{"host", "U1"};
    std::vector<std::string> out;
    out.push_back(outcome(co_await send_msg(*s, bad)));
    // The same socket is used again to show that the refused message left the connection usable.
    out.push_back(outcome(co_await send_msg(*s, good)));
    co_return out;
  }());
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (std::vector<std::string>{"error: message text is not valid UTF-8", "ok"}));
  EXPECT_TRUE(server.wait_for_line("1 text {\"type\":\"hello\""));
  // Messages on one connection arrive in order, so once the later hello is in the log an earlier
  // offer would be there too. That is why this check needs no waiting time.
  EXPECT_FALSE(server.wait_for_line("offer", 0ms));
}

TEST(SignalSocket, ClosingSendsTheCloseAndReturnsWithoutWaitingForTheAnswer) {
  DeafServer server;
  auto seen = run([&]() -> awaitable<std::vector<std::string>> {
    auto s = co_await open_or_fail(server.url());
    if (!s) co_return std::vector<std::string>{};
    auto started = std::chrono::steady_clock::now();
    auto closed = co_await close_signal_socket(*s);
    std::vector<std::string> out;
    out.push_back(outcome(closed));
    // Far below any wait for an answer that never comes, on however slow a machine.
    if (std::chrono::steady_clock::now() - started > 3s) out.push_back("took too long");
    const Msg after = msg::Answer{"a"};
    // The socket must refuse this by itself: the server has not answered the close, so no word
    // from the other side can have ended the connection.
    out.push_back(outcome(co_await send_msg(*s, after)));
    co_return out;
  }());
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (std::vector<std::string>{"ok", "error: Trying to work with closed connection"}));
  // One masked close frame without payload, and nothing after it.
  const std::vector<unsigned char> bytes = server.received(6);
  // Six bytes are two of header and four of masking key, which a client's frame carries even when
  // its payload is empty. The assertion also guards the indexing below.
  ASSERT_EQ(bytes.size(), 6u);
  // 0x80 marks the final fragment and 0x08 is the close opcode. In the next byte 0x80 is the mask
  // bit, with a payload length of 0.
  EXPECT_EQ(bytes[0], 0x88);
  EXPECT_EQ(bytes[1], 0x80);
}

TEST(SignalSocket, OpeningErrorsUseTheClientsWords) {
  RendezvousProcess server;
  struct Case {
    std::string url;
    std::string error_prefix;
  };
  // The first five fail on the URL itself: empty, a space before or after, a wrong scheme, no
  // host. The next finds nobody listening on port 1. The last two do reach the test server, which
  // does not know the path in one and does not speak TLS in the other.
  const std::vector<Case> cases = {
      {"", "URL error: "},
      {" " + server.url(), "URL error: "},
      {server.url() + " ", "URL error: "},
      {"http://127.0.0.1:" + std::to_string(server.port()) + "/ws", "URL error: URL scheme not supported"},
      {"ws:///ws", "URL error: No host name in the URL"},
      {"ws://127.0.0.1:1/ws", "IO error: Connection refused"},
      {"ws://127.0.0.1:" + std::to_string(server.port()) + "/other", "HTTP error: 404 Not Found"},
      {"wss://127.0.0.1:" + std::to_string(server.port()) + "/ws", "TLS error: "},
  };
  for (const auto& c : cases) {
    auto seen = run([&]() -> awaitable<std::string> {
      auto s = co_await open_signal_socket(c.url);
      co_return s ? "opened" : s.error();
    }());
    ASSERT_TRUE(seen);
    // Only the start is compared, because several expected texts stop after the kind of error and
    // leave the detail open.
    EXPECT_EQ(seen->rfind(c.error_prefix, 0), 0u) << "'" << c.url << "' gave: " << *seen;
  }
}

}  // namespace
}  // namespace rc_net
