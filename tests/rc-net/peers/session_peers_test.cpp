// The host offer of this code answered by independent peers: headless Chromium (which negotiates the
// transport-wide sequence number and the playout delay) and aiortc (which negotiates neither).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "peer_connection_http.h"
#include "peer_connection_process.h"
#include "peer_connection_turn.h"
#include "peers/chromium_answer_page.h"
#include "rc-net/peer_connection_factory.h"
#include "rc-net/session_setup.h"
#include "session_test_support.h"
#include "vp8_test_frames.h"

namespace rc_net {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run;

// Throws when the channel has ended, because the fatal gtest macros work only in functions
// returning void; gtest reports the exception as a failure of the running test.
PeerEvent next_event(runtime::Runtime& rt, SessionSetup& side, std::chrono::seconds limit = 30s) {
  auto ev = run(rt, side.events.recv(), limit);
  if (!ev) throw std::runtime_error("event channel ended");
  return std::move(*ev);
}

class PeerFixture : public ::testing::Test {
 protected:
  // Both variables belong to the whole process, so a value left by the shell or by an earlier test
  // would change the connections built here.
  void SetUp() override {
    ::unsetenv("RC_FORCE_RELAY");
    ::unsetenv("RC_PLAYOUT_DELAY");
    frames = rtc::testing::encode_vp8_frames(90, 320, 180, 800);
  }
  // The host is still empty when a test fails before its offer is made, hence the check. Closing
  // the session also ends a running stream_video task, whose loop looks at is_closed().
  void TearDown() override {
    if (host) (void)run(rt, host->session->close_session());
  }

  // Sends frames at 30 per second, in a task of its own, until `stop` is set.
  void stream_video() {
    auto session = host->session;
    // The lambda captures nothing and gets its data as parameters: a coroutine copies its
    // parameters into its frame, while captures would die with the temporary lambda at the end of
    // this statement, long before the task is done.
    runtime::spawn(rt.executor(), [](std::shared_ptr<Session> s, std::vector<std::vector<std::uint8_t>> fs,
                                     std::shared_ptr<std::atomic<bool>> stop) -> runtime::Task<void> {
      // The index wraps, so the 90 frames repeat after about three seconds. Setting the flag or
      // closing the session is noticed at the next turn, up to one send and one sleep later.
      for (std::size_t i = 0; !stop->load() && !s->is_closed(); ++i) {
        (void)co_await s->send_video(fs[i % fs.size()], 33ms);
        // The pause comes on top of the time the send takes, so the real rate lies slightly below
        // 30 frames per second.
        co_await runtime::sleep(33ms);
      }
    }(session, frames, stop));
  }

  // Declared first and so destroyed last: the session in `host` and its event channel go away
  // while the runtime they work on still exists.
  runtime::Runtime rt{4};
  rtc::testing::TempDir dir;
  std::vector<std::vector<std::uint8_t>> frames;
  std::optional<SessionSetup> host;
  // Shared with the streaming task, which may look at the flag once more after the fixture is
  // gone.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

class ChromiumViewer : public PeerFixture {
 protected:
  // The order matters: first the sender is told to stop, then the session closes, and the browser
  // is ended last, so the session does not lose its peer before its own close.
  void TearDown() override {
    stop->store(true);
    PeerFixture::TearDown();
    chromium.stop();
  }
  void launch() {
    // The profile and log lie in the test's own directory, which keeps runs apart. The loopback
    // and mDNS switches make Chromium gather loopback addresses and write plain IP addresses
    // instead of .local names into its candidates; the autoplay switch lets the video start
    // without a click.
    chromium.start({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-quic",
                    "--password-store=basic", "--user-data-dir=" + dir.path() + "/profile",
                    "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
                    "--autoplay-policy=no-user-gesture-required", server.url()},
                   dir.path() + "/chromium.log");
  }

  // Declared before the browser process and therefore destroyed after it, so the page's mailbox
  // outlasts the page.
  rtc::testing::MailboxServer server{testing::kChromiumViewerPage};
  rtc::testing::ChildProcess chromium;
};

TEST_F(ChromiumViewer, ControlMessagesArriveAsInputEventsAndFeedbackFillsTheQueue) {
  launch();
  ::testing::internal::CaptureStderr();
  // The browser is already starting at this point. That is no race, because the page awaits the
  // offer before it creates its connection.
  auto offered = run(rt, host_offer({}));
  ASSERT_TRUE(offered.ok()) << offered.error();
  host.emplace(std::move(*offered));
  server.put("offer", host->sdp);
  auto answer = server.take("answer", 60s);
  ASSERT_TRUE(answer) << "Chromium gave no answer";
  // Precondition for the feedback checks below: Chromium has accepted the transport-wide number.
  // The aiortc test asserts the opposite.
  EXPECT_NE(answer->find("transport-wide-cc-extensions-01"), std::string::npos);
  ASSERT_TRUE(run(rt, host->session->apply_answer(*answer)).ok());
  run(rt, host->session->wait_channel_open(), 40s);
  ASSERT_FALSE(host->session->is_closed());

  // The texts Chromium sent, in order; its "hb" is none of the control messages and never arrives.
  const std::vector<InputMsg> expected = {input::Key{36, true}, input::Mouse{0.5, 0.25, "move", "left"},
                                          input::Stats{30.0f, 0, 12, 0, std::nullopt}, input::Kf{}};
  // The page's "n" message with fps 30, lost 0, jb 12 and rl 0 becomes Stats{30, 0, 12, 0,
  // nullopt}, the last field being absent from the JSON, and "q" becomes Kf. An event made from
  // "hb" would show up as a mismatch at the second turn.
  for (const auto& msg : expected) EXPECT_EQ(next_event(rt, *host), PeerEvent{peer_event::Input{msg}});

  stream_video();
  auto feedback = host->session->twcc_feedback();
  // Waiting for 50 results before draining gives the checks below a real sample instead of the
  // first report alone.
  ASSERT_TRUE(eventually([&] { return twcc_total(*feedback) >= 50; }, 30s)) << twcc_total(*feedback);
  const auto results = drain_twcc(*feedback);
  ASSERT_FALSE(results.empty());
  EXPECT_TRUE(std::any_of(results.begin(), results.end(), [](const TwccResult& r) { return r.received; }));
  // A zero is accepted for the first result only. A few hundred packets cannot wrap the 16-bit
  // number, so a later zero would mean that a packet was numbered wrongly.
  for (std::size_t i = 1; i < results.size(); ++i) EXPECT_NE(results[i].seq, 0u);
  // Chromium decodes what it gets: the frames are whole VP8 frames.
  bool decoding = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!decoding && std::chrono::steady_clock::now() < deadline) {
    // Each wait is limited to 5 s so that the deadline is looked at in between; the loop can
    // overrun its 30 s by one such wait at most.
    auto line = server.wait_for("log", "decoded ", 5s);
    // The prefix "decoded " has 8 characters, so "decoded 12" leaves "12", which passes the
    // threshold of 5.
    if (line) decoding = std::stoul(line->substr(8)) >= 5;
  }
  EXPECT_TRUE(decoding);
  EXPECT_TRUE(eventually([&] { return host->session->is_connected(); }));
  stop->store(true);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // The text searched for stops before the number, which leaves the choice of id open.
  EXPECT_NE(printed.find("[rc-net] playout-delay negotiated as extmap id "), std::string::npos) << printed;
}

class AiortcViewer : public PeerFixture {
 protected:
  void TearDown() override {
    stop->store(true);
    PeerFixture::TearDown();
    viewer.stop();
  }
  // Returns what the file holds the first time it can be opened, or nullopt once the limit has
  // passed. It does not wait for the file to grow, so callers that follow a log call it again.
  std::optional<std::string> wait_file(const std::string& name, std::chrono::seconds limit) {
    std::optional<std::string> text;
    eventually([&] {
      std::ifstream in(dir.path() + "/" + name);
      if (!in) return false;
      std::stringstream s;
      s << in.rdbuf();
      text = s.str();
      return true;
    }, limit);
    return text;
  }
  rtc::testing::ChildProcess viewer;
};

TEST_F(AiortcViewer, APeerWithoutEitherExtensionGetsVideoAndSendsControlMessages) {
  viewer.start({"/usr/bin/python3", AIORTC_VIEWER, dir.path()}, dir.path() + "/aiortc.log");
  ::testing::internal::CaptureStderr();
  auto offered = run(rt, host_offer({}));
  ASSERT_TRUE(offered.ok()) << offered.error();
  host.emplace(std::move(*offered));
  {
    // The inner block closes the stream, which flushes the text before the rename below.
    std::ofstream out(dir.path() + "/offer.tmp");
    out << host->sdp;
  }
  // Renaming within one directory makes the offer appear under its final name in one step, so the
  // Python side cannot read half of it.
  std::filesystem::rename(dir.path() + "/offer.tmp", dir.path() + "/offer.sdp");
  auto answer = wait_file("answer.sdp", 60s);
  ASSERT_TRUE(answer) << "aiortc gave no answer";
  // These two checks secure the premise of the test: if the answer named either extension, the
  // zero feedback and the "NOT negotiated" line below would be the wrong expectation.
  EXPECT_EQ(answer->find("transport-wide-cc"), std::string::npos);
  EXPECT_EQ(answer->find("playout-delay"), std::string::npos);
  ASSERT_TRUE(run(rt, host->session->apply_answer(*answer)).ok());
  (void)run(rt, runtime::timeout(40s, host->session->wait_channel_open()));
  // The result of the timed wait above is dropped; this line decides, and prints the viewer's log
  // when the channel did not open.
  ASSERT_TRUE(host->session->channel_open()) << wait_file("aiortc.log", 1s).value_or("");

  const InputMsg space = input::Key{49, true};
  EXPECT_EQ(next_event(rt, *host), PeerEvent{peer_event::Input{space}});
  EXPECT_EQ(next_event(rt, *host), PeerEvent{peer_event::Input{input::Kf{}}});

  stream_video();
  // The log is read afresh on each try. The newline in the pattern makes it match frame 10 itself
  // and not the start of a longer number.
  ASSERT_TRUE(eventually([&] {
    auto log = wait_file("aiortc.log", 1s);
    return log && log->find("frame 10\n") != std::string::npos;
  }, 40s)) << wait_file("aiortc.log", 1s).value_or("");
  // No transport-wide number was written, so no feedback is expected and none is produced.
  EXPECT_EQ(twcc_total(*host->session->twcc_feedback()), 0u);
  EXPECT_FALSE(host->session->is_closed());
  stop->store(true);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("[rc-net] playout-delay NOT negotiated by this peer\n"), std::string::npos) << printed;
  // The refusal line does not contain this text, so the two checks together show that only the
  // refusal was printed.
  EXPECT_EQ(printed.find("negotiated as extmap id"), std::string::npos) << printed;
}

// Both of ours relay-only through coturn: the switch's line is printed for each connection built, the
// offer holds relayed candidates only, and the link reads as relayed.
class CoturnRelay : public PeerFixture {};

TEST_F(CoturnRelay, RelayOnlyOnBothSidesGivesARelayedLink) {
  rtc::testing::TurnServer turn(dir.path());
  const std::vector<rtc::IceServer> servers{to_rtc_ice_server(IceServer{{turn.url()}, "u", "p"})};
  ::setenv("RC_FORCE_RELAY", "1", 1);
  ::testing::internal::CaptureStderr();
  // The switch stays set across both set-ups and is removed before the outcome is judged; SetUp
  // clears it again for the next test should this one return early.
  auto offered = run(rt, host_offer(servers));
  ASSERT_TRUE(offered.ok()) << offered.error();
  host.emplace(std::move(*offered));
  auto answered = run(rt, viewer_answer(servers, host->sdp));
  ::unsetenv("RC_FORCE_RELAY");
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answered.ok()) << answered.error();
  SessionSetup viewer = std::move(*answered);
  // The dash is spelled as its three UTF-8 bytes. The space after \x94 also ends the escape, which
  // would swallow a following hex digit.
  const std::string line = "[rc-net] RC_FORCE_RELAY=1 \xE2\x80\x94 relay (TURN) candidates only\n";
  // Compared as a whole: one line per connection, and nothing else may be printed during the two
  // set-ups.
  EXPECT_EQ(printed, line + line);
  EXPECT_NE(host->sdp.find("typ relay"), std::string::npos) << host->sdp;
  EXPECT_EQ(host->sdp.find("typ host"), std::string::npos) << host->sdp;
  ASSERT_TRUE(run(rt, host->session->apply_answer(viewer.sdp)).ok());
  run(rt, viewer.session->wait_channel_open(), 40s);
  const InputMsg kf = input::Kf{};
  ASSERT_TRUE(run(rt, viewer.session->send_input(kf)).ok());
  EXPECT_EQ(next_event(rt, *host), PeerEvent{peer_event::Input{kf}});
  auto link = run(rt, viewer.session->link_kind());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->kind, LinkKind::Relay) << link->pair;
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(link->pair.rfind("(local) relay ", 0), 0u) << link->pair;
  (void)run(rt, viewer.session->close_session());
}

}  // namespace
}  // namespace rc_net
