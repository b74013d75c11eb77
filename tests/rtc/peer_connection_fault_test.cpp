// Faults below the data channel: a certificate that does not match the SDP fingerprint, and
// datagrams lost under DTLS.
#include "peer_connection_harness.h"

#include <gtest/gtest.h>

#include <random>

namespace rtc {
namespace {

using namespace rtc::testing;

class Faults : public ::testing::Test {
 protected:
  boost::asio::thread_pool pool{4};

  std::shared_ptr<PeerConnection> make(Configuration configuration = {}) {
    return make_peer_connection(pool, std::move(configuration));
  }
};

// Drops the first datagrams (the DTLS handshake's opening flights, so that its retransmission
// timer must act) and then a fixed share, reproducibly.
struct Dropper {
  explicit Dropper(double share, unsigned seed) : share(share), random(seed) {}
  bool operator()() {
    std::lock_guard lock(mutex);
    ++seen;
    bool drop = seen == 1 || std::uniform_real_distribution<double>(0, 1)(random) < share;
    dropped += drop;
    return drop;
  }
  // Read while the transports may still be calling the hook from their own threads.
  size_t dropped_so_far() {
    std::lock_guard lock(mutex);
    return dropped;
  }
  double share;
  std::mt19937 random;
  std::mutex mutex;
  size_t seen = 0, dropped = 0;
};

TEST_F(Faults, CertificateThatDoesNotMatchTheFingerprintFailsTheConnection) {
  auto a = make();
  auto b = make();
  StateLog log_a, log_b;
  log_a.attach(*a);
  log_b.attach(*b);
  auto channel = run(pool, a->create_data_channel("rc"));
  std::atomic<bool> opened{false};
  channel->on_open([&] { opened = true; });
  std::string offer = run(pool, complete_offer(a));
  std::string answer = run(pool, complete_answer(b, offer));
  // Another certificate's digest in place of b's.
  std::string forged = answer;
  const std::string marker = "a=fingerprint:sha-256 ";
  for (size_t at = forged.find(marker); at != std::string::npos; at = forged.find(marker, at + 1)) {
    char& first = forged[at + marker.size()];
    first = first == 'A' ? 'B' : 'A';  // one hex digit of the digest changed
  }
  ASSERT_NE(forged, answer);
  run(pool, a->set_remote_description(SessionDescription::parse(forged, SdpType::answer)));
  EXPECT_TRUE(eventually([&] { return a->connection_state() == PeerConnectionState::failed; }, 20000ms))
      << to_string(a->connection_state());
  EXPECT_TRUE(eventually([&] { return b->connection_state() == PeerConnectionState::failed; }, 40000ms))
      << "the peer is told by an alert: " << to_string(b->connection_state());
  EXPECT_FALSE(opened);
  EXPECT_FALSE(log_a.saw(PeerConnectionState::connected));
  run(pool, a->close());
  run(pool, b->close());
}

TEST_F(Faults, LostDatagramsDelayButDoNotBreakDtlsOrSctp) {
  // Each hook sees both directions of its side, so about a tenth of all datagrams is lost.
  auto drop_a = std::make_shared<Dropper>(0.05, 1);
  auto drop_b = std::make_shared<Dropper>(0.05, 2);
  Configuration config_a, config_b;
  config_a.drop_datagram = [drop_a] { return (*drop_a)(); };
  config_b.drop_datagram = [drop_b] { return (*drop_b)(); };
  auto a = make(config_a);
  auto b = make(config_b);
  Collector collect(pool.get_executor());
  b->on_data_channel([&](std::shared_ptr<DataChannel> channel) -> boost::asio::awaitable<void> {
    collect.attach(*channel);
    co_return;
  });
  auto channel = run(pool, a->create_data_channel("rc"));
  auto opened = std::make_shared<std::promise<void>>();
  channel->on_open([opened] { opened->set_value(); });
  std::string offer = run(pool, complete_offer(a));
  std::string answer = run(pool, complete_answer(b, offer));
  run(pool, a->set_remote_description(SessionDescription::parse(answer, SdpType::answer)));
  ASSERT_EQ(opened->get_future().wait_for(60s), std::future_status::ready);

  constexpr int kCount = 200;
  run(pool, [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < kCount; ++i) {
      auto bytes = pattern(i % 7 == 0 ? 5000 : 300, static_cast<uint8_t>(i));
      bytes[0] = static_cast<uint8_t>(i);
      bytes[1] = static_cast<uint8_t>(i >> 8);
      co_await channel->send(std::span<const uint8_t>(bytes));
    }
  }());
  for (int i = 0; i < kCount; ++i) {
    auto message = collect.next(pool, 60s);
    ASSERT_EQ(message.data[0] | message.data[1] << 8, i);
    auto expected = pattern(i % 7 == 0 ? 5000 : 300, static_cast<uint8_t>(i));
    expected[0] = static_cast<uint8_t>(i);
    expected[1] = static_cast<uint8_t>(i >> 8);
    ASSERT_EQ(message.data, expected);
  }
  EXPECT_GT(drop_a->dropped_so_far() + drop_b->dropped_so_far(), 20u) << "the hook dropped too little to prove anything";
  run(pool, a->close());
  run(pool, b->close());
}

}  // namespace
}  // namespace rtc
