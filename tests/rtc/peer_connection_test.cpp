// Two peer connections in one process, on loopback: ICE, DTLS, SCTP and data channels.
#include "peer_connection_core.h"
#include "peer_connection_harness.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <random>
#include <thread>

namespace rtc {
namespace {

using namespace rtc::testing;

class LoopbackPair : public ::testing::Test {
 protected:
  boost::asio::thread_pool pool{4};

  std::shared_ptr<PeerConnection> make(Configuration configuration = {}) {
    return make_peer_connection(pool, std::move(configuration));
  }

  // a offers a channel "rc"; b answers and takes the channel up. Returns once both ends are open.
  void connect(Configuration config_a = {}, Configuration config_b = {}) {
    a = make(std::move(config_a));
    b = make(std::move(config_b));
    log_a.attach(*a);
    log_b.attach(*b);
    auto opened_b = std::make_shared<std::promise<void>>();
    b->on_data_channel([this, opened_b](std::shared_ptr<DataChannel> channel) -> boost::asio::awaitable<void> {
      channel_b = channel;
      collect_b.attach(*channel);
      channel->on_open([opened_b] { opened_b->set_value(); });
      co_return;
    });
    channel_a = run(pool, a->create_data_channel("rc"));
    auto opened_a = std::make_shared<std::promise<void>>();
    channel_a->on_open([opened_a] { opened_a->set_value(); });
    collect_a.attach(*channel_a);
    std::string offer = run(pool, complete_offer(a));
    std::string answer = run(pool, complete_answer(b, offer));
    run(pool, a->set_remote_description(SessionDescription::parse(answer, SdpType::answer)));
    ASSERT_EQ(opened_a->get_future().wait_for(30s), std::future_status::ready);
    ASSERT_EQ(opened_b->get_future().wait_for(30s), std::future_status::ready);
  }

  void TearDown() override {
    if (a) run(pool, a->close());
    if (b) run(pool, b->close());
  }

  std::shared_ptr<PeerConnection> a, b;
  std::shared_ptr<DataChannel> channel_a, channel_b;
  Collector collect_a{pool.get_executor()}, collect_b{pool.get_executor()};
  StateLog log_a, log_b;
};

TEST_F(LoopbackPair, MessagesOfEveryKindTravelBothWays) {
  connect();
  EXPECT_EQ(channel_b->label(), "rc");
  EXPECT_TRUE(channel_b->ordered());
  EXPECT_TRUE(channel_b->reliable());
  EXPECT_EQ(channel_a->id(), channel_b->id());
  EXPECT_EQ(a->connection_state(), PeerConnectionState::connected);

  struct Case {
    bool text;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {true, {'h', 'i'}}, {false, pattern(100, 1)}, {true, {}}, {false, {}}, {false, pattern(65535, 3)},
      {true, std::vector<uint8_t>(65535, 'x')},
  };
  for (auto [from, to, collector] : {std::tuple{channel_a, channel_b, &collect_b}, std::tuple{channel_b, channel_a, &collect_a}}) {
    for (const auto& c : cases) {
      if (c.text) run(pool, from->send(std::string_view(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size())));
      else run(pool, from->send(std::span<const uint8_t>(c.bytes)));
    }
    for (const auto& c : cases) {
      auto message = collector->next(pool);
      EXPECT_EQ(message.is_string, c.text);
      EXPECT_EQ(message.data, c.bytes) << "size " << c.bytes.size();
    }
  }
  auto states = log_a.states();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0], PeerConnectionState::connecting);
  EXPECT_EQ(states[1], PeerConnectionState::connected);
}

TEST_F(LoopbackPair, SelectedPairNamesBothCandidateTypes) {
  connect();
  auto pair = run(pool, a->selected_candidate_pair());
  ASSERT_TRUE(pair);
  std::string text = to_string(*pair);
  EXPECT_TRUE(text.find("127.0.0.1") != std::string::npos || text.find("::1") != std::string::npos) << text;
  EXPECT_TRUE(text.find("host") == 0 || text.find("prflx") == 0) << text;
  EXPECT_EQ(text.find("relay"), std::string::npos) << text;
}

TEST_F(LoopbackPair, ManyMessagesArriveInOrderThroughASlowConsumer) {
  connect();
  // A consumer with room for 8 messages that is not read until everything is sent: the
  // sender is held back by the closed receive window, and nothing is lost or reordered.
  Collector slow(pool.get_executor(), 8);
  slow.attach(*channel_b);
  constexpr int kCount = 400;
  auto sender = boost::asio::co_spawn(pool, [this]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < kCount; ++i) {
      auto bytes = pattern(20000, static_cast<uint8_t>(i));
      bytes[0] = static_cast<uint8_t>(i);
      bytes[1] = static_cast<uint8_t>(i >> 8);
      co_await channel_a->send(std::span<const uint8_t>(bytes));
    }
  }, boost::asio::use_future);
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(sender.wait_for(0s), std::future_status::ready) << "8 MB should not fit in the receiver's buffers";
  for (int i = 0; i < kCount; ++i) {
    auto message = slow.next(pool);
    ASSERT_EQ(message.data.size(), 20000u);
    ASSERT_EQ(message.data[0] | message.data[1] << 8, i);
  }
  ASSERT_EQ(sender.wait_for(30s), std::future_status::ready);
  sender.get();
}

TEST_F(LoopbackPair, ConcurrentSendersEachDeliverWholeMessages) {
  connect();
  constexpr int kTasks = 4, kEach = 50;
  std::vector<std::future<void>> senders;
  for (int t = 0; t < kTasks; ++t)
    senders.push_back(boost::asio::co_spawn(pool, [this, t]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        auto bytes = pattern(3000 + t, static_cast<uint8_t>(t));
        co_await channel_a->send(std::span<const uint8_t>(bytes));
      }
    }, boost::asio::use_future));
  for (auto& s : senders) s.get();
  std::map<size_t, int> per_sender;
  for (int i = 0; i < kTasks * kEach; ++i) {
    auto message = collect_b.next(pool);
    int t = static_cast<int>(message.data.size()) - 3000;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kTasks);
    ASSERT_EQ(message.data, pattern(3000 + t, static_cast<uint8_t>(t)));
    ++per_sender[t];
  }
  for (int t = 0; t < kTasks; ++t) EXPECT_EQ(per_sender[t], kEach);
}

TEST_F(LoopbackPair, MessageLargerThanThePeersLimitIsRefused) {
  connect();
  size_t limit = channel_a->max_message_size();
  EXPECT_EQ(limit, 262144u);
  auto big = pattern(limit, 9);
  run(pool, channel_a->send(std::span<const uint8_t>(big)));
  EXPECT_EQ(collect_b.next(pool).data, big);
  auto too_big = pattern(limit + 1, 9);
  try {
    run(pool, channel_a->send(std::span<const uint8_t>(too_big)));
    FAIL() << "a message over the limit was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("larger than the peer's limit"), std::string::npos) << e.what();
  }
  // The channel still works afterwards.
  run(pool, channel_a->send(std::string_view("after")));
  EXPECT_EQ(collect_b.next(pool).text(), "after");
}

TEST_F(LoopbackPair, SendingOnAChannelThatIsNotOpenFails) {
  a = make();
  auto channel = run(pool, a->create_data_channel("rc"));
  EXPECT_EQ(channel->ready_state(), DataChannelState::connecting);
  EXPECT_THROW(run(pool, channel->send(std::string_view("x"))), std::runtime_error);
}

class CloseFromEitherSide : public LoopbackPair, public ::testing::WithParamInterface<bool> {};

TEST_P(CloseFromEitherSide, BothSidesEndClosedAndPendingWaitsEnd) {
  connect();
  bool a_closes = GetParam();
  auto closer = a_closes ? a : b;
  auto other = a_closes ? b : a;
  auto other_channel = a_closes ? channel_b : channel_a;
  auto closed_event = std::make_shared<std::promise<void>>();
  other_channel->on_close([closed_event] { closed_event->set_value(); });
  auto other_log = a_closes ? &log_b : &log_a;

  run(pool, closer->close());
  run(pool, closer->close());  // a second close is harmless
  EXPECT_EQ(closer->connection_state(), PeerConnectionState::closed);
  EXPECT_EQ(closed_event->get_future().wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return other->connection_state() == PeerConnectionState::closed; }));
  EXPECT_TRUE(eventually([&] { return other_log->saw(PeerConnectionState::closed); }));
  EXPECT_THROW(run(pool, other_channel->send(std::string_view("late"))), std::runtime_error);
  EXPECT_THROW(run(pool, closer->gathering_complete()), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Sides, CloseFromEitherSide, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Offerer" : "Answerer"; });

// Closing a peer connection returns only once its ICE thread has left its loop. That thread ran
// the DTLS handshake and gives back what OpenSSL keeps for it when it leaves; had the close not
// waited, a program that exits right after it could run OpenSSL's clean-up at exit first, and
// that state would be lost with the thread (LeakSanitizer saw it on a loaded machine). Here a's
// ICE thread is still busy with a task of its own loop when the close begins.
TEST_F(LoopbackPair, CloseReturnsOnlyOnceTheIceThreadHasLeftItsLoop) {
  struct Busy {
    std::atomic<bool> armed{false};
    std::promise<void> started;
    std::atomic<bool> finished{false};
  };
  auto busy = std::make_shared<Busy>();
  Configuration config_a;
  // Called for each datagram a sends or receives; on a's ICE thread the loop's context is the
  // thread's default one, and there the first call once armed gives that loop a task of 300 ms.
  config_a.drop_datagram = [busy] {
    GMainContext* loop = g_main_context_get_thread_default();
    if (loop && busy->armed.exchange(false)) {
      GSource* task = g_idle_source_new();
      g_source_set_priority(task, G_PRIORITY_HIGH);
      g_source_set_callback(
          task,
          [](gpointer p) -> gboolean {
            auto* b = static_cast<Busy*>(p);
            b->started.set_value();
            std::this_thread::sleep_for(300ms);
            b->finished = true;
            return G_SOURCE_REMOVE;
          },
          busy.get(), nullptr);
      g_source_attach(task, loop);
      g_source_unref(task);
    }
    return false;
  };
  connect(std::move(config_a));
  busy->armed = true;
  run(pool, channel_b->send(std::string_view("wake")));
  ASSERT_EQ(busy->started.get_future().wait_for(30s), std::future_status::ready);
  run(pool, a->close());
  EXPECT_TRUE(busy->finished) << "the close returned while the ICE thread was still in its loop";
}

TEST_F(LoopbackPair, ClosingAChannelClosesItOnBothSides) {
  connect();
  auto closed_a = std::make_shared<std::promise<void>>();
  auto closed_b = std::make_shared<std::promise<void>>();
  channel_a->on_close([closed_a] { closed_a->set_value(); });
  channel_b->on_close([closed_b] { closed_b->set_value(); });
  channel_b->close();
  EXPECT_EQ(closed_b->get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(closed_a->get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(channel_a->ready_state(), DataChannelState::closed);
  EXPECT_EQ(a->connection_state(), PeerConnectionState::connected);
}

TEST_F(LoopbackPair, ChannelsOpenedByTheAnswererReachTheOfferer) {
  connect();
  auto arrived = std::make_shared<std::promise<std::shared_ptr<DataChannel>>>();
  Collector collect(pool.get_executor());
  a->on_data_channel([arrived, &collect](std::shared_ptr<DataChannel> channel) -> boost::asio::awaitable<void> {
    collect.attach(*channel);
    arrived->set_value(channel);
    co_return;
  });
  DataChannelInit unordered;
  unordered.ordered = false;
  auto second = run(pool, b->create_data_channel("second", unordered));
  auto opened = std::make_shared<std::promise<void>>();
  second->on_open([opened] { opened->set_value(); });
  ASSERT_EQ(opened->get_future().wait_for(20s), std::future_status::ready);
  auto future = arrived->get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  auto remote = future.get();
  EXPECT_EQ(remote->label(), "second");
  EXPECT_FALSE(remote->ordered());
  EXPECT_NE(*remote->id() % 2, *channel_a->id() % 2) << "the two DTLS roles use stream ids of opposite parity";
  run(pool, second->send(std::string_view("hello")));
  EXPECT_EQ(collect.next(pool).text(), "hello");
}

TEST_F(LoopbackPair, OpenHandlerRegisteredLateRunsAtOnce) {
  connect();
  auto ran = std::make_shared<std::promise<void>>();
  channel_b->on_open([ran] { ran->set_value(); });
  EXPECT_EQ(ran->get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(LoopbackPair, DataChannelHandlerFinishesBeforeAnythingIsDelivered) {
  a = make();
  b = make();
  // Held on the heap: the channel's handlers outlive this test body.
  struct Seen {
    std::atomic<bool> handler_done{false};
    std::atomic<bool> opened{false};
    std::atomic<bool> early{false};
    std::atomic<bool> message_before_open{false};
    std::promise<void> got;
  };
  auto seen = std::make_shared<Seen>();
  b->on_data_channel([seen](std::shared_ptr<DataChannel> channel) -> boost::asio::awaitable<void> {
    channel->on_open([seen] {
      if (!seen->handler_done) seen->early = true;
      seen->opened = true;
    });
    channel->on_message([seen](DataChannelMessage) -> boost::asio::awaitable<void> {
      if (!seen->handler_done) seen->early = true;
      if (!seen->opened) seen->message_before_open = true;
      seen->got.set_value();
      co_return;
    });
    // Wait long enough for the peer's first message to arrive meanwhile.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 500ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    seen->handler_done = true;
  });
  channel_a = run(pool, a->create_data_channel("rc"));
  channel_a->on_open([this] {
    boost::asio::co_spawn(pool, channel_a->send(std::string_view("first")), boost::asio::detached);
  });
  std::string offer = run(pool, complete_offer(a));
  std::string answer = run(pool, complete_answer(b, offer));
  run(pool, a->set_remote_description(SessionDescription::parse(answer, SdpType::answer)));
  ASSERT_EQ(seen->got.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(seen->early);
  EXPECT_FALSE(seen->message_before_open) << "the channel must be seen open before its first message";
}

// What the media half builds on: SRTP keys exported in opposite orientation on the two sides,
// and protected RTP/RTCP datagrams told apart from DTLS and handed over as they are.
TEST_F(LoopbackPair, SrtpKeysMatchCrosswiseAndRtpDatagramsAreHandedOver) {
  connect();
  auto dtls_a = a->core()->dtls_transport();
  auto dtls_b = b->core()->dtls_transport();
  ASSERT_TRUE(dtls_a && dtls_b);
  auto keys_a = dtls_a->srtp_keying_material();
  auto keys_b = dtls_b->srtp_keying_material();
  ASSERT_TRUE(keys_a && keys_b);
  EXPECT_EQ(keys_a->local_key.size(), 16u);
  EXPECT_EQ(keys_a->local_salt.size(), 14u);
  EXPECT_EQ(keys_a->local_key, keys_b->remote_key);
  EXPECT_EQ(keys_a->local_salt, keys_b->remote_salt);
  EXPECT_EQ(keys_a->remote_key, keys_b->local_key);
  EXPECT_NE(keys_a->local_key, keys_a->remote_key);
  EXPECT_NE(dtls_a->role(), dtls_b->role());

  auto got = std::make_shared<std::promise<std::vector<uint8_t>>>();
  auto once = std::make_shared<std::atomic<bool>>(false);
  b->core()->set_srtp_receiver([got, once](std::span<const uint8_t> packet) {
    if (!once->exchange(true)) got->set_value({packet.begin(), packet.end()});
  });
  std::vector<uint8_t> rtp = pattern(200, 3);
  rtp[0] = 0x80;  // version 2
  rtp[1] = 96;
  ASSERT_TRUE(dtls_a->send_srtp(rtp));
  auto future = got->get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), rtp);
  // The data channel is unaffected by the RTP datagram in between.
  run(pool, channel_a->send(std::string_view("still here")));
  EXPECT_EQ(collect_b.next(pool).text(), "still here");
}

// This process's descriptors by what they point to ("socket", "pipe", "anon_inode:[eventfd]" or
// the path), each with how many.
std::map<std::string, int> descriptor_kinds() {
  std::map<std::string, int> kinds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return kinds;
  const int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    char target[512];
    const ssize_t n = readlinkat(own, e->d_name, target, sizeof target - 1);
    if (n < 0) continue;
    std::string kind(target, static_cast<size_t>(n));
    if (kind.rfind("socket:", 0) == 0) kind = "socket";
    if (kind.rfind("pipe:", 0) == 0) kind = "pipe";
    ++kinds[kind];
  }
  closedir(dir);
  return kinds;
}

// "+1 anon_inode:[eventfd]": the kinds of `now` above their count in `before`.
std::string above(const std::map<std::string, int>& before, const std::map<std::string, int>& now) {
  std::string out;
  for (const auto& [kind, n] : now) {
    auto it = before.find(kind);
    const int more = n - (it == before.end() ? 0 : it->second);
    if (more > 0) out += (out.empty() ? "+" : ", +") + std::to_string(more) + " " + kind;
  }
  return out;
}

// A pair that has ended gives back every descriptor it took (its UDP sockets, the wake-up and
// timer descriptors of its agent's main contexts, whatever DTLS and SCTP opened), so that a
// program that reconnects many times holds no more than after its first session. The first
// pair opens what the libraries keep for the life of the process (the SCTP stack's sockets,
// GLib's worker context when the first agent closes): the level is taken once it has ended.
TEST_F(LoopbackPair, AnEndedPairGivesBackEveryDescriptorItTook) {
  auto end_pair = [&] {
    run(pool, a->close());
    run(pool, b->close());
    channel_a.reset();
    channel_b.reset();
    a.reset();
    b.reset();
  };
  // The agent's teardown runs on its own thread after the close: wait until the count has held
  // still for a while, bounded.
  auto settled = [] {
    auto last = descriptor_kinds();
    auto since = std::chrono::steady_clock::now();
    const auto deadline = since + 60s;
    while (std::chrono::steady_clock::now() - since < 1500ms && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      auto now = descriptor_kinds();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      }
    }
    return last;
  };

  connect();
  end_pair();
  const auto level = settled();
  for (int round = 1; round <= 2; ++round) {
    connect();
    ASSERT_FALSE(above(level, descriptor_kinds()).empty()) << "a live pair holds descriptors of its own";
    end_pair();
    std::map<std::string, int> now;
    EXPECT_TRUE(eventually([&] { return above(level, now = descriptor_kinds()).empty(); }, 30000ms))
        << "after pair " << round + 1 << ", above the level after the first: " << above(level, now);
  }
}

}  // namespace
}  // namespace rtc
