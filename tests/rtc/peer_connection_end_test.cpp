// How a peer connection ends: whether it was closed, or failed because its peer fell silent or
// because it never connected, nothing of it stays running: its ICE agent's UDP sockets are
// closed and nothing answers a STUN request sent to their old ports; and a connection that has
// both descriptions but never connects fails after its bound, with or without candidate pairs;
// and a connection still held by a task when its runtime shuts down goes with that task.
#include "peer_connection_harness.h"
#include "udp_probe.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <regex>

namespace rtc {
namespace {

using namespace rtc::testing;
using namespace kelvora::udp_probe;

// The description without its candidate lines: a peer that found no address to offer.
std::string without_candidates(const std::string& sdp) {
  return std::regex_replace(sdp, std::regex("a=candidate:[^\r\n]*\r?\n"), "");
}

class ConnectionEnd : public ::testing::Test {
 protected:
  boost::asio::thread_pool pool{4};

  // a offers a channel "rc" and b answers. `offer_edit` and `answer_edit` change the texts on
  // their way; the connections are left to connect (or not) by themselves.
  void negotiate(Configuration config_a, Configuration config_b, std::string (*offer_edit)(const std::string&) = nullptr,
                 std::string (*answer_edit)(const std::string&) = nullptr) {
    before = udp_sockets_of(getpid());
    a = make_peer_connection(pool, std::move(config_a));
    b = make_peer_connection(pool, std::move(config_b));
    log_a.attach(*a);
    log_b.attach(*b);
    b->on_data_channel([](std::shared_ptr<DataChannel>) -> boost::asio::awaitable<void> { co_return; });
    channel = run(pool, a->create_data_channel("rc"));
    std::string offer = run(pool, complete_offer(a));
    if (offer_edit) offer = offer_edit(offer);
    std::string answer = run(pool, complete_answer(b, offer));
    if (answer_edit) answer = answer_edit(answer);
    run(pool, a->set_remote_description(SessionDescription::parse(answer, SdpType::answer)));
    sockets = added(before, udp_sockets_of(getpid()));
    const std::string sdp_a = a->local_description()->sdp(), sdp_b = b->local_description()->sdp();
    agents = {{on_ports(sockets, candidate_ports(sdp_a)), ice_credentials(sdp_a, true)},
              {on_ports(sockets, candidate_ports(sdp_b)), ice_credentials(sdp_b, false)}};
  }

  // The sockets of the two agents on which they answer a connectivity check.
  std::string answering_sockets() const {
    std::vector<UdpSocket> out;
    for (const auto& [on, credentials] : agents)
      for (const auto& s : answering(on, credentials)) out.push_back(s);
    std::sort(out.begin(), out.end());
    return describe(out);
  }

  // Once the agents' teardown on their own threads has had (bounded) time: none of their sockets
  // is open and nothing answers on their ports. Then the pair goes.
  void expect_nothing_left_and_drop() {
    EXPECT_EQ(describe(left_open(getpid(), sockets)), "none") << "still open";
    EXPECT_EQ(answering_sockets(), "none");
    drop();
  }

  // Both connections closed and gone, for the next case.
  void drop() {
    run(pool, a->close());
    run(pool, b->close());
    a.reset();
    b.reset();
  }

  // Both connections "connected", on a machine however loaded (their bound set long enough).
  ::testing::AssertionResult both_connect() const {
    if (eventually([&] { return both(PeerConnectionState::connected); }, kConnectWait)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not connected: " << to_string(a->connection_state()) << " / "
                                         << to_string(b->connection_state());
  }
  static constexpr std::chrono::seconds kConnectWait{120};

  bool both(PeerConnectionState state) const { return a->connection_state() == state && b->connection_state() == state; }

  void TearDown() override {
    if (a) run(pool, a->close());
    if (b) run(pool, b->close());
  }

  std::vector<UdpSocket> before, sockets;
  std::vector<std::pair<std::vector<UdpSocket>, IceCredentials>> agents;  // a's, then b's
  std::shared_ptr<PeerConnection> a, b;
  std::shared_ptr<DataChannel> channel;
  StateLog log_a, log_b;
};

// Every way a live connection ends, for the side that ends it and for its peer: afterwards
// neither holds a UDP socket of its agent, and nothing answers on their ports.
TEST_F(ConnectionEnd, NothingOfAnEndedConnectionStaysRunning) {
  enum class End { offerer_closes, answerer_closes, peer_falls_silent };
  for (const End end : {End::offerer_closes, End::answerer_closes, End::peer_falls_silent}) {
    SCOPED_TRACE(end == End::offerer_closes ? "the offerer closes" : end == End::answerer_closes ? "the answerer closes"
                                                                                                  : "the peer falls silent");
    auto silent = std::make_shared<std::atomic<bool>>(false);
    Configuration config;
    // Long enough that the idle channel's heartbeats (every second or so) keep a live pair live
    // on a loaded machine.
    config.disconnected_after = 1000ms;
    config.failed_after = 3000ms;
    config.drop_datagram = [silent] { return silent->load(); };
    config.connect_timeout = kConnectWait;
    negotiate(config, config);
    ASSERT_TRUE(both_connect());
    ASSERT_FALSE(agents[0].first.empty() || agents[1].first.empty()) << "each agent holds UDP sockets: " << describe(sockets);
    EXPECT_EQ(answering_sockets(), describe(sockets)) << "the live agents answer on every port";

    switch (end) {
      case End::offerer_closes:
        run(pool, a->close());
        break;
      case End::answerer_closes:
        run(pool, b->close());
        break;
      case End::peer_falls_silent:
        // Nothing above ICE gets through any more, either way; the agents' own checks still do,
        // so the agents would go on answering each other if nothing ended them.
        silent->store(true);
        ASSERT_TRUE(eventually([&] { return both(PeerConnectionState::failed); }, 30s));
        break;
    }
    // The peer of a closing side hears its goodbye; a silent one fails by itself.
    const PeerConnectionState over = end == End::peer_falls_silent ? PeerConnectionState::failed : PeerConnectionState::closed;
    ASSERT_TRUE(eventually([&] { return both(over); }, 30s));
    expect_nothing_left_and_drop();
  }
}

// Closing returns once the agent is gone: the closer's sockets are closed when the close has
// returned, not some time later on the agent's own thread.
TEST_F(ConnectionEnd, CloseReturnsOnceTheAgentsSocketsAreClosed) {
  Configuration config;
  config.connect_timeout = kConnectWait;
  negotiate(config, config);
  ASSERT_TRUE(both_connect());
  run(pool, a->close());
  run(pool, b->close());
  EXPECT_EQ(describe(still_open(getpid(), sockets)), "none");
}

// A connection whose descriptions are both applied but that never connects fails at its bound,
// and its agent goes with it: with no candidate pair at all (neither side offered an address),
// and with pairs that ICE connects while nothing above ICE ever gets through.
TEST_F(ConnectionEnd, AConnectionThatNeverConnectsFailsAtItsBound) {
  for (const bool with_pairs : {false, true}) {
    SCOPED_TRACE(with_pairs ? "ICE connects, DTLS never does" : "no candidate pair");
    Configuration config;
    config.connect_timeout = 3000ms;
    if (with_pairs) config.drop_datagram = [] { return true; };
    const auto applied = std::chrono::steady_clock::now();
    if (with_pairs) {
      negotiate(config, config);
    } else {
      negotiate(config, config, without_candidates, without_candidates);
    }
    std::this_thread::sleep_for(1000ms);
    EXPECT_NE(a->connection_state(), PeerConnectionState::failed) << "failed before its bound";
    EXPECT_NE(a->connection_state(), PeerConnectionState::connected);
    ASSERT_TRUE(eventually([&] { return both(PeerConnectionState::failed); }, 60s))
        << to_string(a->connection_state()) << " / " << to_string(b->connection_state());
    EXPECT_GE(std::chrono::steady_clock::now() - applied, config.connect_timeout);
    EXPECT_FALSE(log_a.saw(PeerConnectionState::connected));
    expect_nothing_left_and_drop();
  }
}

// The bound ends only a connection that never connected: one that connected and then loses its
// peer for a while is the supervision's to judge. The pair has to connect within the bound, which
// a loaded machine can stretch: a pair that did not is tried again with twice the bound.
TEST_F(ConnectionEnd, AConnectionThatConnectedOutlivesTheBound) {
  for (auto bound = 1000ms; bound <= 64000ms; bound *= 2) {
    log_a = {};
    log_b = {};
    Configuration config;
    config.connect_timeout = bound;
    negotiate(config, config);
    const auto applied = std::chrono::steady_clock::now();  // both bounds run from before this
    const bool in_time = eventually(
        [&] { return log_a.saw(PeerConnectionState::connected) && log_b.saw(PeerConnectionState::connected); }, bound);
    if (in_time) {
      std::this_thread::sleep_until(applied + bound + 1500ms);
      EXPECT_TRUE(both(PeerConnectionState::connected))
          << to_string(a->connection_state()) << " / " << to_string(b->connection_state());
      return;
    }
    drop();
  }
  FAIL() << "the pair never connected within its bound, up to 64 s";
}

// A task that holds the last reference to a connection and never finishes, as a session still
// being set up at exit does: it parks on a channel of its own.
using Parking = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
boost::asio::awaitable<void> hold_until_shutdown(std::shared_ptr<PeerConnection> connection,
                                                 std::shared_ptr<DataChannel> channel, std::shared_ptr<Parking> parked) {
  (void)connection;
  (void)channel;
  co_await parked->async_receive(boost::asio::use_awaitable);
}

// The runtime's shutdown abandons every task waiting on one of its channels, first the one that
// waited last. Here that is the task holding the connection, on a strand, so it goes at once,
// while the delivery task of the connection's data channel still waits on the same runtime:
// closing the data channel must not wake that abandoned waiter. The runtime had channels before
// the connection came, as a program's runtime has.
TEST(ConnectionRuntimeEnd, AConnectionHeldByATaskGoesWithItsRuntime) {
  auto runtime = std::make_unique<boost::asio::thread_pool>(2);
  auto before = std::make_shared<Parking>(runtime->get_executor(), 0);
  auto connection = make_peer_connection(*runtime);
  auto channel = run(*runtime, connection->create_data_channel("rc"));
  auto parked = std::make_shared<Parking>(runtime->get_executor(), 0);
  {
    // The strand goes before its runtime does; the holder keeps its own copy.
    auto strand = boost::asio::make_strand(*runtime);
    boost::asio::co_spawn(strand, hold_until_shutdown(std::move(connection), std::move(channel), parked),
                          boost::asio::detached);
    // Behind the holder on its strand: once this has run, the holder has parked.
    boost::asio::post(strand, boost::asio::use_future).wait();
  }
  // No channel may outlive its runtime: the parked one is the holder's alone from here.
  before.reset();
  parked.reset();
  runtime->stop();
  runtime->join();
  runtime.reset();
}

}  // namespace
}  // namespace rtc
