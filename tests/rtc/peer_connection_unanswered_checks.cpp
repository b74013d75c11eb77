// A connection whose ICE connectivity checks go unanswered for a while, while everything else
// still gets through: on a congested link the checks are lost with the media in the bottleneck's
// queue, and one lost check must not end a session whose peer is plainly still there. The program
// moves into a network namespace of its own, so that it can hold back the checks on its own `lo`
// without touching the namespace the other tests share.
#include "peer_connection_harness.h"

#include <gtest/gtest.h>

#include "link_shaper.h"

namespace rtc {
namespace {

using namespace rtc::testing;
using kelvora::shaped::run_tool;

// Holds back every STUN message on `lo`: the filter sends them to a class that lets 8 bits a
// second through a queue of one packet, so past the first nothing arrives. Everything else goes
// through the default class. Classifying needs no action module, which a container may lack.
class StunHold {
 public:
  StunHold() {
    ok_ = tc({"qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "1"}) &&
          tc({"class", "add", "dev", "lo", "parent", "1:", "classid", "1:1", "htb", "rate", "1000mbit"}) &&
          tc({"class", "add", "dev", "lo", "parent", "1:", "classid", "1:2", "htb", "rate", "8bit", "ceil", "8bit",
              "burst", "1b", "cburst", "1b"}) &&
          tc({"qdisc", "add", "dev", "lo", "parent", "1:2", "handle", "20:", "pfifo", "limit", "1"});
  }
  ~StunHold() { tc({"qdisc", "del", "dev", "lo", "root"}); }

  bool ok() const { return ok_; }

  // STUN's magic cookie, 4 bytes into the UDP payload: after a 40-byte IPv6 or a 20-byte IPv4
  // header and the 8-byte UDP header.
  bool hold() {
    return tc({"filter", "add", "dev", "lo", "parent", "1:", "protocol", "ipv6", "prio", "1", "u32", "match", "u32",
               "0x2112a442", "0xffffffff", "at", "52", "flowid", "1:2"}) &&
           tc({"filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "2", "u32", "match", "u32",
               "0x2112a442", "0xffffffff", "at", "32", "flowid", "1:2"});
  }
  bool release() {
    return tc({"filter", "del", "dev", "lo", "parent", "1:", "prio", "1"}) &&
           tc({"filter", "del", "dev", "lo", "parent", "1:", "prio", "2"});
  }

 private:
  static bool tc(std::vector<std::string> args) {
    args.insert(args.begin(), KELVORA_TC);
    return run_tool(args) == 0;
  }
  bool ok_ = false;
};

TEST(UnansweredChecks, AConnectionWhosePeerIsHeardOutlivesChecksLostForLongerThanOneRound) {
  // Before any thread: threads started later live in the new namespace with us.
  if (const auto& why = kelvora::shaped::own_network_namespace()) GTEST_FAIL() << *why;
  StunHold stun;
  ASSERT_TRUE(stun.ok()) << "tc could not set up the loopback's classes";

  boost::asio::thread_pool pool{4};
  auto a = make_peer_connection(pool);
  auto b = make_peer_connection(pool);
  StateLog log_a, log_b;
  log_a.attach(*a);
  log_b.attach(*b);
  Collector at_a(pool.get_executor()), at_b(pool.get_executor());
  auto b_channel = std::make_shared<std::promise<std::shared_ptr<DataChannel>>>();
  b->on_data_channel([&, b_channel](std::shared_ptr<DataChannel> channel) -> boost::asio::awaitable<void> {
    at_b.attach(*channel);
    b_channel->set_value(channel);
    co_return;
  });
  auto channel = run(pool, a->create_data_channel("rc"));
  at_a.attach(*channel);
  auto opened = std::make_shared<std::promise<void>>();
  channel->on_open([opened] { opened->set_value(); });
  std::string offer = run(pool, complete_offer(a));
  std::string answer = run(pool, complete_answer(b, offer));
  run(pool, a->set_remote_description(SessionDescription::parse(answer, SdpType::answer)));
  ASSERT_EQ(opened->get_future().wait_for(60s), std::future_status::ready);
  auto b_future = b_channel->get_future();
  ASSERT_EQ(b_future.wait_for(30s), std::future_status::ready);
  std::shared_ptr<DataChannel> back = b_future.get();

  // 16 s without an answered check: past the 10 s in which a consent check must be answered, plus
  // the up to 6 s until the next check. Both sides go on sending meanwhile and hear each other.
  ASSERT_TRUE(stun.hold()) << "tc filter add failed";
  const auto until = std::chrono::steady_clock::now() + 16s;
  int sent = 0;
  while (std::chrono::steady_clock::now() < until) {
    run(pool, channel->send("a" + std::to_string(sent)));
    run(pool, back->send("b" + std::to_string(sent)));
    ++sent;
    if (log_a.saw(PeerConnectionState::failed) || log_b.saw(PeerConnectionState::failed)) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(stun.release()) << "tc filter del failed";

  ASSERT_FALSE(log_a.saw(PeerConnectionState::failed) || log_b.saw(PeerConnectionState::failed))
      << "the connection failed after " << sent / 10.0 << " s of unanswered checks";
  EXPECT_FALSE(log_a.saw(PeerConnectionState::disconnected));
  EXPECT_FALSE(log_b.saw(PeerConnectionState::disconnected));
  // Every message of the hold arrived, in order, and the link still carries new ones.
  run(pool, channel->send(std::string("after")));
  run(pool, back->send(std::string("after")));
  for (int i = 0; i <= sent; ++i) {
    const std::string expected = i < sent ? "a" + std::to_string(i) : "after";
    DataChannelMessage m = at_b.next(pool, 30s);
    ASSERT_EQ(std::string(m.data.begin(), m.data.end()), expected);
  }
  for (int i = 0; i <= sent; ++i) {
    const std::string expected = i < sent ? "b" + std::to_string(i) : "after";
    DataChannelMessage m = at_a.next(pool, 30s);
    ASSERT_EQ(std::string(m.data.begin(), m.data.end()), expected);
  }
  run(pool, a->close());
  run(pool, b->close());
}

}  // namespace
}  // namespace rtc
