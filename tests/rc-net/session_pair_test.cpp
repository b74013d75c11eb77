// A host offer and a viewer answer made by this code, joined in one process over loopback: the session
// comes up, control messages and pictures cross the data channel, every video frame sent arrives as one
// Sample, picture-loss requests become keyframe requests within the throttle, and feedback reaches the
// host's queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <runtime/spawn.h>

#include "peer/setup_guard.h"
#include "rc-net/peer_connection_factory.h"
#include "rc-net/session_setup.h"
#include "session_test_support.h"

namespace rc_net {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run;

// Byte i is seed + 13 * i modulo 256, so seed 1 begins 1, 14, 27. As 13 is odd, the pattern
// repeats only after 256 bytes, which makes shifted or swapped parts visible, and different seeds
// tell frames apart.
std::vector<std::uint8_t> frame_bytes(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = std::uint8_t(seed + i * 13);
  return b;
}

// Puts an 8-byte little-endian header before the payload: four bytes of message id, two of index,
// two of count. chunk(7, 1, 2, ...) begins 07 00 00 00 01 00 02 00.
std::vector<std::uint8_t> chunk(std::uint32_t msg_id, std::uint16_t index, std::uint16_t count,
                                const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> m{std::uint8_t(msg_id), std::uint8_t(msg_id >> 8), std::uint8_t(msg_id >> 16),
                              std::uint8_t(msg_id >> 24), std::uint8_t(index), std::uint8_t(index >> 8),
                              std::uint8_t(count), std::uint8_t(count >> 8)};
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

class SessionPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("RC_FORCE_RELAY");
    ::unsetenv("RC_PLAYOUT_DELAY");
  }

  // Runs the whole exchange: offer, answer, answer applied, channels open. The playout variable is
  // set only after the host's offer has been made and is cleared before the answer is checked, so
  // it affects the viewer alone and does not outlive a failure.
  void connect(const char* viewer_playout = nullptr) {
    auto offered = run(rt, host_offer({}));
    ASSERT_TRUE(offered.ok()) << offered.error();
    host.emplace(std::move(*offered));
    if (viewer_playout) ::setenv("RC_PLAYOUT_DELAY", viewer_playout, 1);
    auto answered = run(rt, viewer_answer({}, host->sdp));
    ::unsetenv("RC_PLAYOUT_DELAY");
    ASSERT_TRUE(answered.ok()) << answered.error();
    viewer.emplace(std::move(*answered));
    auto applied = run(rt, host->session->apply_answer(viewer->sdp));
    ASSERT_TRUE(applied.ok()) << applied.error();
    run(rt, host->session->wait_channel_open());
    run(rt, viewer->session->wait_channel_open());
    // The waits above give no result that is looked at; these checks tell an open channel from a
    // session that closed in the meantime.
    ASSERT_FALSE(host->session->is_closed());
    ASSERT_TRUE(host->session->channel_open());
    ASSERT_TRUE(viewer->session->channel_open());
  }

  // Sends frames until the viewer's loop has taken the track; then every further frame is one Sample.
  void start_video() {
    // The viewer's remote_ssrc stays 0 until it has taken the track. The loop gives up after 200
    // frames, which is at least 4 s.
    for (int i = 0; i < 200 && viewer->session->remote_ssrc()->load() == 0; ++i) {
      const auto warmup = frame_bytes(100, 0xEE);
      ASSERT_TRUE(run(rt, host->session->send_video(warmup, 33ms)).ok());
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(viewer->session->remote_ssrc()->load(), 0u);
    // Let the warm-up frames drain, then start from an empty channel.
    std::this_thread::sleep_for(300ms);
    // Two levels are unpacked here: an empty outer value means 200 ms went by without an event, so
    // the channel is drained, and an empty inner one means that the channel has ended.
    while (auto ev = run(rt, runtime::timeout(200ms, viewer->events.recv()))) {
      if (!*ev) break;
    }
  }

  // An ended channel becomes an exception, since this function has a value to return and no event
  // to put in it.
  PeerEvent next_event(SessionSetup& side, std::chrono::seconds limit = 20s) {
    auto ev = run(rt, side.events.recv(), limit);
    if (!ev) throw std::runtime_error("event channel ended");
    return std::move(*ev);
  }

  // Either side may be missing when connect() stopped early. A test may have closed its session
  // already, as ClosingOneSideClosesTheOther does, so closing twice has to work.
  void TearDown() override {
    if (host) (void)run(rt, host->session->close_session());
    if (viewer) (void)run(rt, viewer->session->close_session());
  }

  // Declared before the two sessions and so destroyed after them.
  runtime::Runtime rt{4};
  std::optional<SessionSetup> host, viewer;
};

TEST_F(SessionPair, TheOfferCarriesTheChannelTheTrackAndBothExtensions) {
  connect();
  const std::string& offer = host->sdp;
  EXPECT_NE(offer.find("m=application"), std::string::npos);
  EXPECT_NE(offer.find("m=video"), std::string::npos);
  EXPECT_EQ(offer.find("m=audio"), std::string::npos);
  EXPECT_NE(offer.find("VP8/90000"), std::string::npos);
  EXPECT_NE(offer.find("rc-screen video"), std::string::npos) << offer;
  EXPECT_NE(offer.find("transport-wide-cc-extensions-01"), std::string::npos);
  EXPECT_NE(offer.find("/experiments/rtp-hdrext/playout-delay"), std::string::npos);
  EXPECT_NE(offer.find("a=candidate:"), std::string::npos);  // complete: candidates inside the text
  EXPECT_NE(viewer->sdp.find("a=candidate:"), std::string::npos);
  // The track belongs to the sending side: the viewer reports none even though it receives video.
  EXPECT_TRUE(host->session->has_video_track());
  EXPECT_FALSE(viewer->session->has_video_track());
  EXPECT_TRUE(eventually([&] { return host->session->is_connected() && viewer->session->is_connected(); }));
  auto link = run(rt, viewer->session->link_kind());
  ASSERT_TRUE(link);
  // No ICE servers were given to either side, so a relayed pair is not possible.
  EXPECT_EQ(link->kind, LinkKind::Direct) << link->pair;
}

TEST_F(SessionPair, ControlMessagesFlowBothWays) {
  connect();
  const InputMsg key = input::Key{36, true};
  ASSERT_TRUE(run(rt, viewer->session->send_input(key)).ok());
  EXPECT_EQ(next_event(*host), PeerEvent{peer_event::Input{key}});

  // 29.5 has an exact binary form, so it survives the way through text and can be compared for
  // equality.
  const InputMsg stats = input::Stats{29.5f, 3, 40, 1, std::nullopt};
  ASSERT_TRUE(run(rt, viewer->session->send_input(stats)).ok());
  EXPECT_EQ(next_event(*host), PeerEvent{peer_event::Input{stats}});

  // The host's own texts are none of the control messages: the viewer's reception drops them,
  // but for the hello, whose word on control it hands on.
  ASSERT_TRUE(run(rt, host->session->send_text_message("{\"t\":\"hb\"}")).ok());
  ASSERT_TRUE(run(rt, host->session->send_text_message("{\"t\":\"hi\",\"platform\":\"linux\",\"ctl\":false}")).ok());
  ASSERT_TRUE(run(rt, host->session->send_text_message("{\"t\":\"q\"}")).ok());
  // The hello is the first event although "hb" was sent before it, which shows that "hb" produced
  // none. Its "ctl":false arrives as HostHello{false}.
  EXPECT_EQ(next_event(*viewer), PeerEvent{peer_event::HostHello{false}});
  EXPECT_EQ(next_event(*viewer), PeerEvent{peer_event::Input{input::Kf{}}});

  // Binary messages: the viewer rebuilds them from chunks, the host ignores them.
  auto host_channel = host->session->current_data_channel();
  ASSERT_TRUE(host_channel.ok());
  const auto first = frame_bytes(30000, 1), second = frame_bytes(20000, 2);
  // The second half goes out first, so the viewer has to order the chunks by their index and not
  // by arrival. The result is one picture of 50000 bytes.
  run(rt, (*host_channel)->send(std::span<const std::uint8_t>(chunk(7, 1, 2, second))));
  run(rt, (*host_channel)->send(std::span<const std::uint8_t>(chunk(7, 0, 2, first))));
  std::vector<std::uint8_t> whole = first;
  whole.insert(whole.end(), second.begin(), second.end());
  EXPECT_EQ(next_event(*viewer), PeerEvent{peer_event::Picture{whole}});
  // Every text counts as a sign of the host's life, also those that are no control message;
  // the chunks of a picture do not.
  EXPECT_EQ(viewer->session->texts_received(), 3u);

  auto viewer_channel = viewer->session->current_data_channel();
  ASSERT_TRUE(viewer_channel.ok());
  // A complete picture in a single chunk, so the host has no reason to wait for more of it. The
  // channel keeps order, so the text sent next, arriving as the next event, proves that the binary
  // message was ignored.
  run(rt, (*viewer_channel)->send(std::span<const std::uint8_t>(chunk(1, 0, 1, first))));
  const InputMsg text = input::Text{"é"};
  ASSERT_TRUE(run(rt, viewer->session->send_input(text)).ok());
  EXPECT_EQ(next_event(*host), PeerEvent{peer_event::Input{text}});
}

TEST_F(SessionPair, AFullEventChannelHoldsReceptionBackAndLosesNothing) {
  connect();
  auto viewer_session = viewer->session;
  // The session is passed as a parameter because the coroutine outlives the lambda that started
  // it. Nothing reads the host's events until all 300 messages have been sent.
  auto sending = runtime::spawn_with_handle(rt.executor(), [](std::shared_ptr<Session> s) -> runtime::Task<bool> {
    for (std::uint16_t i = 0; i < 300; ++i) {
      const InputMsg msg = input::Key{i, true};
      if (!(co_await s->send_input(msg)).ok()) co_return false;
    }
    co_return true;
  }(viewer_session));
  EXPECT_TRUE(run(rt, sending.join()));  // the channel's own buffers take what the event channel cannot
  // Gives the host's reception time to fill the event channel and stall before the first event is
  // taken.
  std::this_thread::sleep_for(300ms);
  // The key code is the message's number, so a lost, repeated or reordered event fails at its own
  // index.
  for (std::uint16_t i = 0; i < 300; ++i) {
    const InputMsg expected = input::Key{i, true};
    ASSERT_EQ(next_event(*host), PeerEvent{peer_event::Input{expected}}) << i;
  }
}

TEST_F(SessionPair, EveryFrameSentArrivesAsOneSampleAndFeedbackReachesTheHost) {
  connect();
  start_video();
  for (int i = 0; i < 30; ++i) {
    const auto frame = frame_bytes(i % 3 == 0 ? 9000 : 700, std::uint8_t(i));  // some span several packets
    ASSERT_TRUE(run(rt, host->session->send_video(frame, 33ms)).ok());
    // The next frame is sent only after this Sample has come, so the viewer must recognise the end
    // of a frame without a packet of the following one.
    auto event = next_event(*viewer);
    ASSERT_TRUE(std::holds_alternative<peer_event::Sample>(event)) << i;
    EXPECT_EQ(std::get<peer_event::Sample>(event).bytes, frame) << i;
  }
  // A lower bound, since the warm-up frames and the frames split over several packets add to the
  // count.
  EXPECT_GE(viewer->session->rx_stats_snapshot().pkts, 30u);
  EXPECT_EQ(viewer->session->rx_stats_snapshot().lost, 0u);
  // The viewer's transport-wide feedback, read by the host's RTCP task, fills the host's queue.
  auto feedback = host->session->twcc_feedback();
  ASSERT_TRUE(eventually([&] { return twcc_total(*feedback) > 0; }));
  const auto results = drain_twcc(*feedback);
  ASSERT_FALSE(results.empty());
  // The fixed RTP header alone takes 12 bytes, so a larger size shows that the payload is counted
  // as well.
  EXPECT_TRUE(std::any_of(results.begin(), results.end(), [](const TwccResult& r) { return r.received && r.size > 12; }));
  const auto stats = host->session->rx_stats_snapshot();
  // The host receives no video, so the receiving half of the same statistics stays at zero.
  EXPECT_EQ(stats.pkts, 0u);
  EXPECT_EQ(stats.pli_sent, 0u);
}

TEST_F(SessionPair, APliRaisesTheHostsKeyframeRequestAtMostOncePer500Ms) {
  connect();
  start_video();
  ::testing::internal::CaptureStderr();
  // Picture-loss requests may already have passed during the warm-up, so the test compares with
  // the counts read here. start_video() ends with at least 300 + 200 ms of waiting, which also
  // lets the throttle time of such a request run out.
  const auto before = host->session->rx_stats_snapshot().pli_received;
  const auto sent_before = viewer->session->rx_stats_snapshot().pli_sent;
  // Cleared so that finding it set below can only come from a request received after this point.
  host->session->keyframe_requested()->store(false);
  // Each of the five calls succeeds, but only the first sends anything: a throttled request is not
  // an error.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run(rt, viewer->session->send_pli()).ok());
  EXPECT_EQ(viewer->session->rx_stats_snapshot().pli_sent, sent_before + 1);
  ASSERT_TRUE(eventually([&] { return host->session->rx_stats_snapshot().pli_received == before + 1; }));
  EXPECT_TRUE(host->session->keyframe_requested()->load());
  std::this_thread::sleep_for(200ms);
  // Looks again after a pause, because a second request still on its way would have escaped the
  // check above.
  EXPECT_EQ(host->session->rx_stats_snapshot().pli_received, before + 1);

  // With the 200 ms above this makes 600 ms since the burst, more than the 500 ms of the throttle.
  std::this_thread::sleep_for(400ms);  // past the throttle
  ASSERT_TRUE(run(rt, viewer->session->send_pli()).ok());
  ASSERT_TRUE(eventually([&] { return host->session->rx_stats_snapshot().pli_received == before + 2; }));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // The printed totals count from the start of the session, hence the values read before the burst
  // plus one.
  EXPECT_NE(printed.find("[rc-net] keyframe requested (explicit) -> PLI sent (total " + std::to_string(sent_before + 1) + ")\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("[rc-net] PLI received (total " + std::to_string(before + 1) + ") -> keyframe requested\n"),
            std::string::npos)
      << printed;
}

TEST_F(SessionPair, ClosingOneSideClosesTheOther) {
  connect();
  ::testing::internal::CaptureStderr();
  (void)run(rt, host->session->close_session());
  run(rt, viewer->session->wait_closed());
  EXPECT_TRUE(viewer->session->is_closed());
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("[rc-net] transport closed -> session closed\n"), std::string::npos) << printed;
  // The host closed its own session: its transport's report prints nothing more.
  EXPECT_EQ(printed.find("transport closed"), printed.rfind("transport closed"));
}

TEST_F(SessionPair, AViewerWithoutThePlayoutDelayGetsPacketsWithoutIt) {
  ::testing::internal::CaptureStderr();
  // The capture starts before connect() so that it includes whatever is printed while the
  // connection is set up. The "off" reaches the viewer only; the host still offers the extension.
  connect("off");
  EXPECT_EQ(viewer->sdp.find("playout-delay"), std::string::npos);
  start_video();
  const auto frame = frame_bytes(500, 9);
  ASSERT_TRUE(run(rt, host->session->send_video(frame, 33ms)).ok());
  EXPECT_EQ(std::get<peer_event::Sample>(next_event(*viewer)).bytes, frame);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("[rc-net] playout-delay NOT negotiated by this peer\n"), std::string::npos) << printed;
  // Neither side may report an id: the viewer left the extension out and the host found it missing
  // from the answer.
  EXPECT_EQ(printed.find("playout-delay negotiated as"), std::string::npos) << printed;
}

TEST_F(SessionPair, BothSidesPrintTheNegotiatedPlayoutDelayId) {
  ::testing::internal::CaptureStderr();
  connect();
  // The interceptor prints its line when a stream is bound, so the output is read only after video
  // has flowed.
  start_video();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("[rc-net] playout-delay negotiated as extmap id "), std::string::npos) << printed;
}

// The viewer adopts every channel the host opens, whatever its label; all feed its events, and the one
// adopted last is the one it sends on. Events nobody takes any more are dropped without harm.
TEST(ViewerChannels, EveryOfferedChannelIsAdoptedAndTheLastSends) {
  runtime::Runtime rt(4);
  auto offerer = testing::bare_peer_connection(rt);
  rtc::DataChannelInit defaults;
  // Both channels exist before the offer is made, so the viewer gets them without a second
  // negotiation.
  auto first = run(rt, offerer->create_data_channel("rc", defaults));
  auto second = run(rt, offerer->create_data_channel("other", defaults));
  // Locked because the handlers run on the runtime's threads while the test reads the list from
  // its own.
  auto received = std::make_shared<runtime::Mutex<std::vector<std::string>>>();
  for (auto& channel : {first, second}) {
    channel->on_message([received, label = channel->label()](rtc::DataChannelMessage m) -> boost::asio::awaitable<void> {
      received->lock()->push_back(label + " " + std::string(m.text()));
      co_return;
    });
  }
  const std::string offer = run(rt, testing::complete_offer(offerer));
  auto answered = run(rt, viewer_answer({}, offer));
  ASSERT_TRUE(answered.ok()) << answered.error();
  SessionSetup viewer = std::move(*answered);
  // The offerer has not seen the answer yet, so no connection can exist and the error is certain
  // at this point.
  EXPECT_EQ(viewer.session->current_data_channel().error(), "data channel not ready");
  EXPECT_FALSE(viewer.session->has_video_track());
  run(rt, offerer->set_remote_description(rtc::SessionDescription::parse(viewer.sdp, rtc::SdpType::answer)));
  run(rt, viewer.session->wait_channel_open());
  // The wait above may end with the first channel while the other is still to come, so the test
  // polls until the second has taken over as the sending one.
  ASSERT_TRUE(eventually([&] {
    auto c = viewer.session->current_data_channel();
    return c.ok() && (*c)->label() == "other";
  }));
  // The offerer's end opens separately from the viewer's, and the test is about to send on it.
  ASSERT_TRUE(eventually([&] { return second->ready_state() == rtc::DataChannelState::open; }));

  run(rt, first->send(std::string_view("{\"t\":\"k\",\"code\":1,\"down\":true}")));
  run(rt, second->send(std::string_view("{\"t\":\"k\",\"code\":2,\"down\":false}")));
  // Two channels have no order between them, so both events are collected first and then looked up
  // in either position.
  std::vector<PeerEvent> events;
  for (int i = 0; i < 2; ++i) events.push_back(*run(rt, viewer.events.recv()));
  const InputMsg one = input::Key{1, true}, two = input::Key{2, false};
  EXPECT_NE(std::find(events.begin(), events.end(), PeerEvent{peer_event::Input{one}}), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), PeerEvent{peer_event::Input{two}}), events.end());

  const InputMsg kf = input::Kf{};
  ASSERT_TRUE(run(rt, viewer.session->send_input(kf)).ok());
  ASSERT_TRUE(eventually([&] { return !received->lock()->empty(); }));
  EXPECT_EQ(received->lock()->front(), "other {\"t\":\"q\"}");

  { auto gone = std::move(viewer.events); }
  // The receiving end was moved into the block above and destroyed there, so these 20 messages
  // have no taker. The session must neither block on them nor close.
  for (int i = 0; i < 20; ++i) run(rt, first->send(std::string_view("{\"t\":\"q\"}")));
  ASSERT_TRUE(run(rt, viewer.session->send_input(kf)).ok());
  // Two entries are the request sent before the receiver went away and the one just sent, which
  // shows that sending still works.
  ASSERT_TRUE(eventually([&] { return received->lock()->size() == 2; }));
  EXPECT_FALSE(viewer.session->is_closed());
  (void)run(rt, viewer.session->close_session());
  run(rt, offerer->close());
}

// The parser's own message must reach the caller in the error instead of an exception or a general
// text.
TEST(SessionSetupFailure, AnOfferThatIsNotSdpFailsWithTheParsersText) {
  runtime::Runtime rt(2);
  auto answered = run(rt, viewer_answer({}, "hello"));
  ASSERT_FALSE(answered.ok());
  EXPECT_NE(answered.error().find("invalid SDP"), std::string::npos) << answered.error();
}

// A set-up that fails or is abandoned at a wait leaves no connection open behind it.
TEST(SessionSetupFailure, AFailedOrAbandonedSetUpClosesItsConnection) {
  runtime::Runtime rt(2);
  auto failing = [](std::shared_ptr<rtc::PeerConnection>) -> runtime::Task<runtime::Result<int>> {
    co_return runtime::error("stack said no");
  };
  auto built = run(rt, build_peer_connection({}));
  ASSERT_TRUE(built.ok());
  auto pc = built->peer_connection;
  // The wrapper hands the inner error back unchanged, and the connection is already closed when it
  // returns, as the check below does not wait.
  auto r = run(rt, closing_on_failure(pc, failing(pc)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "stack said no");
  EXPECT_EQ(pc->connection_state(), rtc::PeerConnectionState::closed);

  auto waiting_for_ever = [](std::shared_ptr<rtc::PeerConnection> pc) -> runtime::Task<runtime::Result<int>> {
    rtc::DataChannelInit defaults;
    (void)co_await pc->create_data_channel("rc", defaults);
    // Far longer than the timeout used below, so being abandoned is the only way this task ends
    // within the test.
    co_await runtime::sleep(1h);
    co_return 1;
  };
  auto other = run(rt, build_peer_connection({}));
  ASSERT_TRUE(other.ok());
  auto pc2 = other->peer_connection;
  // The timeout drops the set-up in the middle of its sleep, where no code after the wait gets to
  // run. The connection must be closed all the same, and by the time the timeout returns.
  auto abandoned = run(rt, runtime::timeout(100ms, closing_on_failure(pc2, waiting_for_ever(pc2))));
  EXPECT_FALSE(abandoned.has_value());
  EXPECT_EQ(pc2->connection_state(), rtc::PeerConnectionState::closed);

  // A host offer abandoned while it gathers: the data channel it made is closed with its connection.
  (void)run(rt, runtime::timeout(1ms, host_offer({})));
}

}  // namespace
}  // namespace rc_net
