// Our peer connection against headless Chromium on loopback, both directions, and relay-only
// through a coturn started here. Chromium and coturn are started and stopped by the tests.
#include "chromium_peer.h"
#include "peer_connection_turn.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace rtc {
namespace {

using namespace rtc::testing;

TEST_F(ChromiumPeer, ChromiumAnswersOurOffer) {
  launch();
  pc = make();
  StateLog states;
  states.attach(*pc);
  // Creating the channel before the offer is what puts a data section into it; with no channel and
  // no track there would be nothing to negotiate.
  auto channel = run(pool, pc->create_data_channel("rc"));
  Collector collector(pool.get_executor());
  collector.attach(*channel);
  // The callback shares ownership of the promise, so it stays valid however long the channel keeps
  // the handler. A promise takes one value, so the handler must run once.
  auto opened = std::make_shared<std::promise<void>>();
  channel->on_open([opened] { opened->set_value(); });
  // The offer text carries our candidates with it, so one offer and one answer passed through the
  // server are the whole exchange.
  std::string offer = run(pool, complete_offer(pc));
  server.put("task", nlohmann::json{{"role", "answer"}, {"offer", offer}, {"config", nlohmann::json::object()}}.dump());
  std::string answer = must_take("answer");
  run(pool, pc->set_remote_description(SessionDescription::parse(answer, SdpType::answer)));
  ASSERT_EQ(opened->get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(pc->connection_state(), PeerConnectionState::connected);
  exchange(*channel, collector);
  run(pool, pc->close());
  // The line ends in the label given to create_data_channel, so renaming the channel means
  // changing this too.
  expect_log("close rc");
  EXPECT_TRUE(states.saw(PeerConnectionState::connected));
}

TEST_F(ChromiumPeer, WeAnswerChromiumsOffer) {
  launch();
  pc = make();
  auto arrived = std::make_shared<std::promise<std::shared_ptr<DataChannel>>>();
  auto opened = std::make_shared<std::promise<void>>();
  Collector collector(pool.get_executor());
  // The handler is installed before the page gets its task, so the channel cannot arrive
  // unhandled. Inside it, the collector and the open callback are attached before the channel is
  // handed to the test thread, which may use it at once.
  pc->on_data_channel([&, arrived, opened](std::shared_ptr<DataChannel> channel) -> boost::asio::awaitable<void> {
    collector.attach(*channel);
    channel->on_open([opened] { opened->set_value(); });
    arrived->set_value(channel);
    co_return;
  });
  // No offer is passed along this time: the page makes its own, and our reply goes back under
  // "answer-in", apart from the "answer" key used when the page replies.
  server.put("task", nlohmann::json{{"role", "offer"}, {"config", nlohmann::json::object()}}.dump());
  std::string offer = must_take("offer");
  std::string answer = run(pool, complete_answer(pc, offer));
  server.put("answer-in", answer);
  // Taking the future this late is fine even if the channel has already arrived, since the promise
  // keeps the value.
  auto channel_future = arrived->get_future();
  ASSERT_EQ(channel_future.wait_for(30s), std::future_status::ready);
  auto channel = channel_future.get();
  EXPECT_EQ(channel->label(), "rc");
  ASSERT_EQ(opened->get_future().wait_for(30s), std::future_status::ready);
  exchange(*channel, collector);
  auto pair = run(pool, pc->selected_candidate_pair());
  ASSERT_TRUE(pair);
  EXPECT_EQ(to_string(*pair).find("relay"), std::string::npos);
}

// Both sides get the same server, credentials and relay policy. On loopback a direct path would
// otherwise work, and the test would pass without the relay.
TEST_F(ChromiumPeer, RelayOnlyThroughCoturnOnBothSides) {
  TurnServer turn(dir.path());
  launch();
  Configuration configuration;
  configuration.ice_servers = {IceServer{{turn.url()}, "u", "p"}};
  configuration.ice_transport_policy = IceTransportPolicy::relay;
  pc = make(configuration);
  auto channel = run(pool, pc->create_data_channel("rc"));
  Collector collector(pool.get_executor());
  collector.attach(*channel);
  auto opened = std::make_shared<std::promise<void>>();
  channel->on_open([opened] { opened->set_value(); });
  std::string offer = run(pool, complete_offer(pc));
  // Checked before connecting: a relay candidate proves the allocation on coturn worked, and the
  // absence of host candidates proves the policy filtered our side.
  EXPECT_NE(offer.find("typ relay"), std::string::npos) << offer;
  EXPECT_EQ(offer.find("typ host"), std::string::npos) << offer;
  // nlohmann reads a braced list as an object when each element is a pair starting with a string,
  // else as an array. The extra brace level therefore makes iceServers an array holding one
  // object, and urls an array holding one string.
  nlohmann::json config = {
      {"iceServers", {{{"urls", {turn.url()}}, {"username", "u"}, {"credential", "p"}}}},
      {"iceTransportPolicy", "relay"},
  };
  server.put("task", nlohmann::json{{"role", "answer"}, {"offer", offer}, {"config", config}}.dump());
  std::string answer = must_take("answer");
  run(pool, pc->set_remote_description(SessionDescription::parse(answer, SdpType::answer)));
  ASSERT_EQ(opened->get_future().wait_for(40s), std::future_status::ready);
  // The log line covers the page's view of the chosen pair; the check of pair->local below covers
  // ours.
  expect_log("pair relay");
  auto pair = run(pool, pc->selected_candidate_pair());
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, CandidateType::relay) << to_string(*pair);
  exchange(*channel, collector);
}

// Two of ours, both relay-only: one reaches coturn over TCP, the other over UDP.
TEST(CoturnRelay, OurPeersRelayOverTurnTcpAndUdp) {
  // Locals are destroyed in reverse order, so the pool outlives the peers running on it, and the
  // directory outlives the server that was given its path.
  boost::asio::thread_pool pool{4};
  TempDir dir;
  TurnServer turn(dir.path());
  auto engine = std::make_shared<MediaEngine>();
  engine->register_default_codecs();
  Configuration over_tcp, over_udp;
  // The stun entry could yield server-reflexive candidates at best, which the relay policy leaves
  // out. The relay candidate expected in the offer must therefore come from the TCP URL listed
  // after it.
  over_tcp.ice_servers = {IceServer{{"stun:127.0.0.1:1", turn.tcp_url()}, "u", "p"}};
  over_tcp.ice_transport_policy = IceTransportPolicy::relay;
  over_udp.ice_servers = {IceServer{{turn.url()}, "u", "p"}};
  over_udp.ice_transport_policy = IceTransportPolicy::relay;
  auto a = PeerConnection::create(pool.get_executor(), over_tcp, engine);
  auto b = PeerConnection::create(pool.get_executor(), over_udp, engine);
  Collector collect(pool.get_executor());
  b->on_data_channel([&](std::shared_ptr<DataChannel> channel) -> boost::asio::awaitable<void> {
    collect.attach(*channel);
    co_return;
  });
  auto channel = run(pool, a->create_data_channel("rc"));
  auto opened = std::make_shared<std::promise<void>>();
  channel->on_open([opened] { opened->set_value(); });
  std::string offer = run(pool, complete_offer(a));
  EXPECT_NE(offer.find("typ relay"), std::string::npos) << offer;
  EXPECT_EQ(offer.find("typ host"), std::string::npos) << offer;
  std::string answer = run(pool, complete_answer(b, offer));
  run(pool, a->set_remote_description(SessionDescription::parse(answer, SdpType::answer)));
  ASSERT_EQ(opened->get_future().wait_for(40s), std::future_status::ready);
  // 65535 bytes do not fit one network packet, so the message has to be split, relayed and put
  // together again. The span only views the buffer, which stays alive because run waits for the
  // send to finish.
  auto big = pattern(65535, 1);
  run(pool, channel->send(std::span<const uint8_t>(big)));
  EXPECT_EQ(collect.next(pool).data, big);
  auto pair = run(pool, a->selected_candidate_pair());
  ASSERT_TRUE(pair);
  EXPECT_NE(to_string(*pair).find("relay"), std::string::npos) << to_string(*pair);
  run(pool, a->close());
  run(pool, b->close());
}

// A "turns" server is not used: our ICE library cannot speak TLS, and coturn's TLS port would take the
// TURN requests in the clear. With nothing else configured, relay-only gathering finds no candidate.
TEST(CoturnRelay, TurnsEntriesAreNotUsedInTheClear) {
  boost::asio::thread_pool pool{4};
  TempDir dir;
  TurnServer turn(dir.path(), true);
  auto engine = std::make_shared<MediaEngine>();
  engine->register_default_codecs();
  Configuration over_tls;
  over_tls.ice_servers = {IceServer{{turn.tls_url()}, "u", "p"}};
  over_tls.ice_transport_policy = IceTransportPolicy::relay;
  auto a = PeerConnection::create(pool.get_executor(), over_tls, engine);
  run(pool, a->create_data_channel("rc"));
  // Gathering has to finish here even though it yields no candidate; waiting for a first one would
  // hang the test.
  std::string offer = run(pool, complete_offer(a));
  EXPECT_EQ(offer.find("typ relay"), std::string::npos) << offer;
  // Beside a "turn" entry the "turns" one changes nothing.
  Configuration both = over_tls;
  // Both URLs sit in one IceServer entry, so the skipping has to work per URL: discarding the
  // whole entry would lose the relay candidate expected below. The relay policy comes along with
  // the copy.
  both.ice_servers = {IceServer{{turn.tls_url(), turn.url()}, "u", "p"}};
  auto b = PeerConnection::create(pool.get_executor(), both, engine);
  run(pool, b->create_data_channel("rc"));
  std::string relayed = run(pool, complete_offer(b));
  EXPECT_NE(relayed.find("typ relay"), std::string::npos) << relayed;
  run(pool, a->close());
  run(pool, b->close());
}

}  // namespace
}  // namespace rtc
