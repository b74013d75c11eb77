// The viewer's connects end to end with the real transport on loopback: a host session made
// here sends VP8 frames, and the viewer's back end turns them into JPEGs in its frame slot. The
// code connect meets the host through the rendezvous test server and, when the host goes away
// and comes back under the same code, redials it by itself.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <rc-codec/packed_i420.h>
#include <rc-codec/vp8_encoder.h>
#include <rc-net/session_setup.h>
#include <rc-net/signal/code_flows.h>
#include <rendezvous_fixture/rendezvous_process.h>
#include <runtime/runtime.h>
#include <runtime/select.h>
#include <runtime/spawn.h>

#include "desktop/app/app_state.h"
#include "desktop/connect/active_session.h"
#include "desktop/viewer/viewer_connect.h"
#include "test_env.h"
#include "viewer/flat_frames.h"
#include "viewer/viewer_test_support.h"

using namespace kelvora;
using namespace kelvora::testing;
using namespace std::chrono_literals;

namespace {

// The offer test expects the JPEG to have exactly this size.
constexpr std::size_t kWidth = 320, kHeight = 240;

// Keyframes of a grey picture, so that any one of them can be the first to arrive.
class Keyframes {
 public:
  std::vector<std::uint8_t> next() { return frames_.next(90, true); }

 private:
  FlatFrames frames_{kWidth, kHeight, 2000};
};

// The width and height of a JPEG, or zeros.
std::pair<int, int> jpeg_size(const std::vector<std::uint8_t>& bytes) {
  // Only the header is parsed, which is enough for the size; the subsampling and colorspace are
  // asked for because the call requires them.
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  // A failed parse may leave the outputs partly written, so both are reset.
  if (tjDecompressHeader3(d, bytes.data(), bytes.size(), &w, &h, &subsamp, &colorspace) != 0) w = h = 0;
  tjDestroy(d);
  return {w, h};
}

// Sends frames from the host's session until the viewer's slot holds a JPEG (bounded).
std::optional<std::vector<std::uint8_t>> stream_until_picture(runtime::Runtime& rt, rc_net::Session& host,
                                                              FrameSlot& slot) {
  // Each call has its own encoder, so a stream to a new session does not continue an old one.
  Keyframes frames;
  // At 33 ms a turn, 600 turns give the viewer about 20 seconds before the caller gets nullopt.
  // The result of a send is ignored, since a lost frame is made good by the next keyframe.
  for (int i = 0; i < 600; ++i) {
    const std::vector<std::uint8_t> frame = frames.next();
    (void)runtime::block_on(rt, host.send_video(frame, 33ms));
    // Waits as long as the frame lasts, which paces the stream at about 30 frames a second and
    // gives the viewer time to decode before the slot is read.
    std::this_thread::sleep_for(33ms);
    if (auto jpeg = slot.pull()) return jpeg;
  }
  return std::nullopt;
}

// Diagnostics have two switches, one for the media and one for its decoder, and both must be off.
ViewerMediaOptions quiet_media() {
  ViewerMediaOptions o;
  o.diag = false;
  o.decode.diag = false;
  return o;
}

// The reconnect target starts with an old code so that the test can tell a connect that leaves it
// alone from one that clears it. The refused offer must do the first and the accepted offer the
// second.
TEST(ViewerConnect, APastedOfferIsAnsweredAndTheHostsVideoReachesTheFrameSlot) {
  runtime::Runtime rt(4);
  auto app = std::make_shared<App>();
  *app->reconnect_target.lock() = ReconnectByCode{"OLD123"};

  // A refused offer changes nothing.
  auto refused = runtime::block_on(rt, viewer_connect(app, "v=0 not an offer", quiet_media()));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  EXPECT_TRUE(app->reconnect_target.lock()->has_value());
  EXPECT_EQ(current_session(*app), nullptr);

  // The host side makes the offer, the viewer answers it, and the host must apply that answer
  // before its channel can open.
  auto host = runtime::block_on(rt, rc_net::host_offer({}));
  ASSERT_TRUE(host) << host.error();
  auto answer = runtime::block_on(rt, viewer_connect(app, host->sdp, quiet_media()));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_NE(answer->find("a=candidate"), std::string::npos);  // complete, no trickle
  EXPECT_FALSE(app->reconnect_target.lock()->has_value());     // a manual session is never redialled
  auto viewer = current_session(*app);
  ASSERT_NE(viewer, nullptr);

  auto applied = runtime::block_on(rt, host->session->apply_answer(*answer));
  ASSERT_TRUE(applied) << applied.error();
  // Streaming starts only once the channel is open, so the bounded frame loop is not used up by
  // connection setup.
  ASSERT_TRUE(runtime::block_on(rt, runtime::timeout(60s, host->session->wait_channel_open())));

  auto jpeg = stream_until_picture(rt, *host->session, *app->frame_slot);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg_size(*jpeg), std::make_pair(int(kWidth), int(kHeight)));
  EXPECT_GT(app->frame_slot->last_frame_ms.load(), 0u);

  // The viewer reports its reception to the host.
  bool stats = false;
  // Other events may come before the first stats message, so up to 50 are read and skipped. An
  // empty outer value means the 10 s ran out and an empty inner one that no more events come;
  // either ends the loop and fails the check below.
  for (int i = 0; i < 50 && !stats; ++i) {
    auto event = runtime::block_on(rt, runtime::timeout(10s, host->events.recv()));
    if (!event || !*event) break;
    if (auto* input = std::get_if<rc_net::peer_event::Input>(&**event))
      stats = std::holds_alternative<rc_net::input::Stats>(input->msg);
  }
  EXPECT_TRUE(stats);

  // net_stop must close the viewer's own session, not merely forget it, which the kept pointer
  // shows.
  runtime::block_on(rt, net_stop(app));
  EXPECT_TRUE(viewer->is_closed());
  (void)runtime::block_on(rt, host->session->close_session());
}

// Viewer media whose decoder cannot start, as on a machine without one.
ViewerMediaOptions media_without_decoder() {
  // The error text is checked by the callers, so it must come through the connect unchanged.
  ViewerMediaOptions o = quiet_media();
  o.make_tools = []() -> runtime::Result<DecodeTools> { return runtime::error("no VP8 decoder here"); };
  return o;
}

// The offer itself is good, so the connect gets as far as starting the media. Its failure must
// then undo the install, or the app would be left with an active session that shows no picture.
TEST(ViewerConnect, AMediaStartThatFailsAfterTheInstallLeavesNoSessionActive) {
  runtime::Runtime rt(4);
  auto app = std::make_shared<App>();
  auto host = runtime::block_on(rt, rc_net::host_offer({}));
  ASSERT_TRUE(host) << host.error();
  auto answer = runtime::block_on(rt, viewer_connect(app, host->sdp, media_without_decoder()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "no VP8 decoder here");
  EXPECT_EQ(current_session(*app), nullptr);
  (void)runtime::block_on(rt, host->session->close_session());
}

// The host's side of a code session: meets the viewer, then holds its session.
runtime::Task<runtime::Result<rc_net::MetSession>> host_meets(std::string url, std::string code) {
  // The strings are taken by value so that they live in the coroutine's frame: the spawned task
  // goes on after the caller's temporaries are gone.
  co_return co_await rc_net::host_by_code(std::move(url), std::move(code));
}

TEST(ViewerConnect, ACodeSessionIsSupervisedAndRedialledWhenTheHostComesBack) {
  runtime::Runtime rt(4);
  rendezvous_fixture::RendezvousProcess server;
  ScopedEnv env;
  // The viewer finds the rendezvous server through this variable, while the host is given the URL
  // directly. It must be set before the connect.
  env.set("RC_SIGNAL_URL", server.url());
  auto app = std::make_shared<App>();
  Lines events, log;
  // The callbacks refer to the local `events` and `log`, so supervision has to be stopped by
  // net_stop before this test ends.
  ViewerSupervisorEnv supervision =
      viewer_supervisor_env(app, [&events](std::string_view e) { events.add(e); });
  supervision.log = [&log](std::string_view l) { log.add(l); };
  // No timing set here is longer than a second, which makes the 60 s and 120 s limits below wide
  // margins rather than expected waits.
  supervision.timings.tick = 100ms;
  supervision.timings.zombie_quiet = 1s;
  supervision.timings.first_wait = 200ms;
  supervision.timings.max_wait = 1s;
  const std::string code = "K7Q2ZP";

  auto host = runtime::spawn_with_handle(rt.executor(), host_meets(server.url(), code));
  // Waiting for the host's hello fixes the order: the host is at the server before the viewer asks
  // for the code.
  ASSERT_TRUE(server.wait_for_line(R"(text {"type":"hello","role":"host","code":"K7Q2ZP"})"));
  // The blanks and the line break around the code must be trimmed; the stored target is compared
  // with the bare code below.
  auto joined = runtime::block_on(rt, runtime::timeout(120s, viewer_connect_signal(app, supervision, "  K7Q2ZP\n")));
  ASSERT_TRUE(joined && *joined) << (joined ? joined->error() : "timed out");
  {
    // The block ends the lock on the target, which must be free again when net_stop empties it.
    auto target = app->reconnect_target.lock();
    ASSERT_TRUE(target->has_value());
    EXPECT_EQ(std::get<ReconnectByCode>(**target).code, code);
  }
  auto first_host = runtime::block_on(rt, runtime::timeout(120s, host.join()));
  // Three layers are checked in turn: the time limit, the join of the task, and the result of the
  // meeting itself.
  ASSERT_TRUE(first_host && *first_host && (**first_host).ok());
  rc_net::MetSession host_side = std::move(***first_host);
  // Keeping this pointer also keeps the old session's address from being reused, so the later
  // comparison really shows a new session.
  auto first_viewer = current_session(*app);
  ASSERT_TRUE(runtime::block_on(rt, runtime::timeout(60s, host_side.session->wait_channel_open())));
  ASSERT_TRUE(stream_until_picture(rt, *host_side.session, *app->frame_slot));

  // The host goes away; it comes back under the same code and waits for the viewer.
  (void)runtime::block_on(rt, host_side.session->close_session());
  // The new host starts before the loss is awaited, so that a redial finds someone under the code.
  auto again = runtime::spawn_with_handle(rt.executor(), host_meets(server.url(), code));
  ASSERT_TRUE(events.wait_for("link-lost", 60000ms));
  ASSERT_TRUE(events.wait_for("link-restored", 120000ms)) << ::testing::PrintToString(log.all());
  // The exact list matters: redial attempts that fail in between must not repeat "link-lost".
  EXPECT_EQ(events.all(), (std::vector<std::string>{"link-lost", "link-restored"}));
  EXPECT_TRUE(log.has("[reconnect] session died - auto-reconnect engaged"));
  auto restored = current_session(*app);
  EXPECT_NE(restored, first_viewer);
  EXPECT_TRUE(first_viewer->is_closed());

  auto second_host = runtime::block_on(rt, runtime::timeout(120s, again.join()));
  ASSERT_TRUE(second_host && *second_host && (**second_host).ok());
  rc_net::MetSession host_again = std::move(***second_host);
  ASSERT_TRUE(runtime::block_on(rt, runtime::timeout(60s, host_again.session->wait_channel_open())));
  EXPECT_TRUE(stream_until_picture(rt, *host_again.session, *app->frame_slot));

  // The viewer stops first. If the host closed first, supervision could take it for a lost link
  // and redial.
  runtime::block_on(rt, net_stop(app));
  (void)runtime::block_on(rt, host_again.session->close_session());
}

// Here the connect goes through the rendezvous and fails at the media start. The code must not
// stay behind as a reconnect target, or supervision would redial a session that cannot show
// anything.
TEST(ViewerConnect, ACodeSessionWhoseMediaCannotStartIsTakenOutAndNotRedialled) {
  runtime::Runtime rt(4);
  rendezvous_fixture::RendezvousProcess server;
  ScopedEnv env;
  env.set("RC_SIGNAL_URL", server.url());
  auto app = std::make_shared<App>();
  Lines events;
  ViewerSupervisorEnv supervision = viewer_supervisor_env(app, [&events](std::string_view e) { events.add(e); });
  std::shared_ptr<rc_net::Session> installed;
  // Wraps the real media start to note which session is active at that moment, then makes it fail.
  // The slot is captured as its own copy, the other locals by reference.
  supervision.start_media = [&, slot = app->frame_slot](const runtime::Executor& executor,
                                                        std::shared_ptr<rc_net::Session> session,
                                                        rc_net::PeerEventReceiver peer_events) {
    installed = current_session(*app);
    return start_viewer_media(executor, std::move(session), std::move(peer_events), slot, media_without_decoder());
  };

  auto host = runtime::spawn_with_handle(rt.executor(), host_meets(server.url(), "K7Q2ZM"));
  ASSERT_TRUE(server.wait_for_line(R"(text {"type":"hello","role":"host","code":"K7Q2ZM"})"));
  auto joined = runtime::block_on(rt, runtime::timeout(120s, viewer_connect_signal(app, supervision, "K7Q2ZM")));
  ASSERT_TRUE(joined && !*joined) << "the connect fails";
  EXPECT_EQ(joined->error(), "no VP8 decoder here");
  ASSERT_NE(installed, nullptr) << "the session was the active one when its media started";
  EXPECT_EQ(current_session(*app), nullptr);
  EXPECT_FALSE(app->reconnect_target.lock()->has_value());
  EXPECT_TRUE(installed->is_closed());
  // The failure is told by the connect's result alone; the page gets no "link-lost" for a link it
  // never had.
  EXPECT_TRUE(events.all().empty());

  auto host_side = runtime::block_on(rt, runtime::timeout(120s, host.join()));
  // The host's meeting may or may not have completed by the time the viewer gave up, so both are
  // accepted and only a real session is closed.
  if (host_side && *host_side && (**host_side).ok()) (void)runtime::block_on(rt, (***host_side).session->close_session());
}

TEST(ViewerConnect, AStopWhileTheCodeConnectWaitsAnswersCancelledAndInstallsNothing) {
  runtime::Runtime rt(4);
  rendezvous_fixture::RendezvousProcess server;
  ScopedEnv env;
  env.set("RC_SIGNAL_URL", server.url());
  auto app = std::make_shared<App>();
  *app->reconnect_target.lock() = ReconnectByCode{"OLD123"};
  Lines events;
  auto supervision = viewer_supervisor_env(app, [&events](std::string_view e) { events.add(e); });

  // No host under this code: the viewer waits for an offer that never comes.
  auto joining = runtime::spawn_with_handle(rt.executor(), viewer_connect_signal(app, supervision, "NOHOST"));
  // The stop must come while the connect is waiting, so the test first sees the viewer's hello at
  // the server.
  ASSERT_TRUE(server.wait_for_line(R"(text {"type":"hello","role":"viewer","code":"NOHOST"})"));
  runtime::block_on(rt, net_stop(app));
  auto joined = runtime::block_on(rt, runtime::timeout(60s, joining.join()));
  // The task must finish normally within the limit; the cancellation is an error in its result,
  // not a failed join.
  ASSERT_TRUE(joined && *joined);
  ASSERT_FALSE(**joined);
  EXPECT_EQ((**joined).error(), "cancelled");
  EXPECT_EQ(current_session(*app), nullptr);
  EXPECT_FALSE(app->reconnect_target.lock()->has_value());  // emptied by the stop, not set again
  EXPECT_TRUE(events.all().empty());
}

}  // namespace
