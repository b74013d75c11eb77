// A session's flags, waits and operations, on sessions over real peer connections of the stack.
#include <gtest/gtest.h>

#include <regex>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <runtime/spawn.h>

#include "rc-net/peer_connection_factory.h"
#include "rc-net/session.h"
#include "session_test_support.h"

namespace rc_net {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run;

// Checks how a Session reacts to state changed from outside it: tests keep copies of the shared
// cells in a SessionParts, move the parts into the session, then change those cells and watch its
// flags, waits and sends. SessionTest cases use a peer connection that is never negotiated;
// LinkFixture cases join two over loopback and can cut the traffic, so that real transport states
// drive the closed flag. Waits start on the runtime's executor and are joined through run, which
// throws after its limit instead of hanging. Both fixtures close their peer connections in
// TearDown, while the runtime still exists.
class SessionTest : public ::testing::Test {
 protected:
  // Overwrites peer_connection and twcc_feedback in the given parts and leaves the other fields as
  // the caller set them. The connection is also kept in the fixture, so it gets closed even if the
  // test never closes its session.
  std::shared_ptr<Session> unconnected_session(SessionParts parts = {}) {
    auto built = run(rt, build_peer_connection({}));
    EXPECT_TRUE(built.ok());
    parts.peer_connection = built->peer_connection;
    parts.twcc_feedback = built->twcc_feedback;
    connections.push_back(parts.peer_connection);
    return std::make_shared<Session>(std::move(parts));
  }

  void TearDown() override {
    for (auto& pc : connections) run(rt, pc->close());
  }

  // Declared before the connections because members are destroyed in reverse order: the
  // connections are released while the runtime is still there.
  runtime::Runtime rt{4};
  std::vector<std::shared_ptr<rtc::PeerConnection>> connections;
};

TEST_F(SessionTest, WaitClosedReturnsForEveryWaiterOnceClosed) {
  auto session = unconnected_session();
  auto first = runtime::spawn_with_handle(rt.executor(), session->wait_closed());
  auto second = runtime::spawn_with_handle(rt.executor(), session->wait_closed());
  // Gives both waits time to suspend, so that the close has to wake them. Without the pause they
  // might start on a session already closed and return at once.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(session->is_closed());
  EXPECT_TRUE(run(rt, session->close_session()).ok());
  EXPECT_TRUE(session->is_closed());
  EXPECT_TRUE(run(rt, first.join()));
  EXPECT_TRUE(run(rt, second.join()));
  run(rt, session->wait_closed());  // on a closed session: at once
  EXPECT_TRUE(run(rt, session->close_session()).ok());  // a second close completes too
  EXPECT_TRUE(session->is_closed());
  EXPECT_FALSE(session->is_connected());
}

TEST_F(SessionTest, WaitingForTheChannelEndsWhenTheSessionCloses) {
  auto session = unconnected_session();
  auto waiting = runtime::spawn_with_handle(rt.executor(), session->wait_channel_open());
  std::this_thread::sleep_for(50ms);
  (void)run(rt, session->close_session());
  EXPECT_TRUE(run(rt, waiting.join()));
  // The wait ending does not mean that the channel opened; a caller has to look at channel_open()
  // or is_closed() afterwards.
  EXPECT_FALSE(session->channel_open());
  run(rt, session->wait_channel_open());  // and a later wait returns at once
}

TEST_F(SessionTest, WaitingForTheChannelReturnsOnceItOpened) {
  SessionParts parts;
  // The shared cells are copied out before the parts are moved away; the session then reads the
  // same objects that the test writes.
  auto open = parts.channel_open;
  auto notify = parts.channel_open_notify;
  auto session = unconnected_session(std::move(parts));
  auto waiting = runtime::spawn_with_handle(rt.executor(), session->wait_channel_open());
  std::this_thread::sleep_for(50ms);
  // The flag is set before the notification, so a waiter that checks it on waking finds it true.
  open->store(true);
  notify->notify_waiters();
  EXPECT_TRUE(run(rt, waiting.join()));
  // No second notification follows, so this wait can end only because the flag is already set.
  run(rt, session->wait_channel_open());
  EXPECT_FALSE(session->is_closed());
}

TEST_F(SessionTest, OperationsThatLackTheirPartsFailWithTheirTexts) {
  auto session = unconnected_session();
  auto input = run(rt, session->send_input(InputMsg{input::Kf{}}));
  ASSERT_FALSE(input.ok());
  EXPECT_EQ(input.error(), "data channel not ready");
  auto text = run(rt, session->send_text_message("{\"t\":\"hb\"}"));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "data channel not ready");
  EXPECT_EQ(session->current_data_channel().error(), "data channel not ready");

  const std::uint8_t frame[] = {1, 2, 3};
  auto video = run(rt, session->send_video(frame, 33ms));
  ASSERT_FALSE(video.ok());
  EXPECT_EQ(video.error(), "this session has no outbound video track (viewer side)");

  auto pli = run(rt, session->send_pli());
  ASSERT_FALSE(pli.ok());
  EXPECT_EQ(pli.error(), "no remote video track yet");
  EXPECT_EQ(session->rx_stats_snapshot(), RxStatsSnapshot{});

  EXPECT_FALSE(run(rt, session->link_kind()).has_value());  // no pair selected yet
  EXPECT_FALSE(session->is_connected());
}

TEST_F(SessionTest, SendingOnAChannelThatIsNotOpenGivesTheStacksError) {
  SessionParts parts;
  auto slot = parts.data_channel;
  auto session = unconnected_session(std::move(parts));
  rtc::DataChannelInit defaults;
  auto channel = run(rt, session->peer_connection()->create_data_channel("rc", defaults));
  *slot->lock() = channel;
  // The slot is filled but the connection was never negotiated, so the channel cannot be open. The
  // send gets past the empty-slot check, and its error must differ from that check's text; the
  // stack's own wording is left free.
  auto sent = run(rt, session->send_input(InputMsg{input::Key{36, true}}));
  ASSERT_FALSE(sent.ok());
  EXPECT_FALSE(sent.error().empty());
  EXPECT_NE(sent.error(), "data channel not ready");
}

TEST_F(SessionTest, AnAnswerThatIsNotSdpGivesTheParsersError) {
  auto session = unconnected_session();
  auto applied = run(rt, session->apply_answer("not sdp"));
  ASSERT_FALSE(applied.ok());
  EXPECT_NE(applied.error().find("invalid SDP"), std::string::npos) << applied.error();
}

TEST_F(SessionTest, KeyframeRequestsCollapseIntoOne) {
  auto session = unconnected_session();
  EXPECT_FALSE(session->keyframe_requested()->load());
  session->request_keyframe();
  session->request_keyframe();
  // Both requests set the same flag, so one exchange consumes them together and the next load
  // finds nothing pending.
  EXPECT_TRUE(session->keyframe_requested()->exchange(false));
  EXPECT_FALSE(session->keyframe_requested()->load());
}

TEST(AllowPli, AllowsAtMostOnePliPer500Ms) {
  LastPli cell;
  const auto t0 = runtime::Clock::now();
  struct Step {
    std::chrono::microseconds at;
    bool allowed;
  };
  // Times are offsets from t0, passed in so that nothing sleeps. The step at 500'000 is exactly
  // 500 ms after the allowance at 0 and passes; 999'999 is only 499'999 after that one and is
  // refused. If refusals moved the stamp, 500'000 would come 1 microsecond after the last one and
  // fail.
  const Step steps[] = {
      {0us, true}, {499'000us, false}, {499'999us, false}, {500'000us, true}, {999'999us, false}, {1'000'000us, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    EXPECT_EQ(allow_pli(cell, t0 + s.at), s.allowed);
  }
  EXPECT_EQ(**cell.lock(), t0 + 1'000'000us);  // a refusal keeps the stamp; an allowance moves it
}

// Two connections of the stack joined over loopback, with a switch that silences the link.
class LinkFixture : public ::testing::Test {
 protected:
  void connect() {
    rtc::Configuration config;
    // Short limits let a silenced link pass through both states within seconds. The two-second gap
    // leaves room for a 10 ms poll to see disconnected before failed.
    config.disconnected_after = 1000ms;
    config.failed_after = 3000ms;
    // The callback holds its own reference to the flag. Both connections get this config, so one
    // store silences both directions.
    config.drop_datagram = [silent = silent] { return silent->load(); };
    a = testing::bare_peer_connection(rt, config);
    b = testing::bare_peer_connection(rt, config);
    rtc::DataChannelInit defaults;
    (void)run(rt, a->create_data_channel("rc", defaults));
    testing::negotiate(rt, a, b);
    ASSERT_TRUE(eventually([&] { return a->connection_state() == rtc::PeerConnectionState::connected; }));
  }
  void TearDown() override {
    // Either pointer is still null if connect() did not get as far as creating it.
    if (a) run(rt, a->close());
    if (b) run(rt, b->close());
  }

  runtime::Runtime rt{4};
  std::shared_ptr<std::atomic<bool>> silent = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<rtc::PeerConnection> a, b;
};

TEST_F(LinkFixture, AFailedTransportClosesTheSessionOnceAndADisconnectDoesNot) {
  connect();
  SessionParts parts;
  parts.peer_connection = a;
  auto closed = parts.closed;
  auto notify = parts.closed_notify;
  ::testing::internal::CaptureStderr();
  // The handler gets the same flag and notifier that the session holds, so what it sets on a
  // failure is what wait_closed and is_closed see.
  register_state_handler(*a, closed, notify);
  auto session = std::make_shared<Session>(std::move(parts));
  EXPECT_TRUE(session->is_connected());
  auto link = run(rt, session->link_kind());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->kind, LinkKind::Direct);
  // Loopback over either family: "host 127.0.0.1:40000 udp" or "host [::1]:40000 udp".
  const std::string loopback = R"((127\.0\.0\.1|\[::1\]):\d+ udp)";
  // The remote side may be prflx, because ICE can learn an address from an incoming check before
  // it uses the signalled candidate.
  EXPECT_TRUE(std::regex_match(link->pair, std::regex(R"(\(local\) host )" + loopback +
                                                      R"( <-> \(remote\) (host|prflx) )" + loopback)))
      << link->pair;
  auto waiting = runtime::spawn_with_handle(rt.executor(), session->wait_closed());

  silent->store(true);
  ASSERT_TRUE(eventually([&] { return a->connection_state() == rtc::PeerConnectionState::disconnected; }));
  // Has to run between the two limits: once the transport has failed, the session is expected to
  // be closed.
  EXPECT_FALSE(session->is_closed());
  EXPECT_FALSE(session->is_connected());
  ASSERT_TRUE(eventually([&] { return a->connection_state() == rtc::PeerConnectionState::failed; }));
  // Joined before the flag is read, since the state may already say failed while the handler has
  // yet to run.
  EXPECT_TRUE(run(rt, waiting.join()));
  EXPECT_TRUE(session->is_closed());
  (void)run(rt, session->close_session());  // the stack's "closed" now finds the flag set
  // Leaves time for a second line to be printed, so that the exact comparison below would catch
  // it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[rc-net] transport failed -> session closed\n");

  // A handler installed only after the transport failed still closes its session.
  auto late_closed = std::make_shared<std::atomic<bool>>(false);
  auto late_notify = std::make_shared<runtime::Notify>();
  ::testing::internal::CaptureStderr();
  register_state_handler(*b, late_closed, late_notify);
  ASSERT_TRUE(eventually([&] { return late_closed->load(); }));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(printed == "[rc-net] transport failed -> session closed\n" ||
              printed == "[rc-net] transport closed -> session closed\n")
      << printed;
}

TEST_F(LinkFixture, AClosedSessionIsNotConnectedWhileItsTransportStillIs) {
  connect();
  SessionParts parts;
  parts.peer_connection = a;
  // Only the flag is set and no handler is registered, so the transport stays up and
  // is_connected() has to take the flag into account.
  parts.closed->store(true);
  Session session(std::move(parts));
  EXPECT_EQ(a->connection_state(), rtc::PeerConnectionState::connected);
  EXPECT_FALSE(session.is_connected());
}

}  // namespace
}  // namespace rc_net
