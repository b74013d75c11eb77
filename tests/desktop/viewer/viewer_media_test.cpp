// The viewer's media pipeline: statistics reports, the event loop over a session's events with
// the real decode thread behind it, the bounded queue of undecoded frames, and a decoder that
// cannot start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <rc-codec/packed_i420.h>
#include <rc-codec/vp8_encoder.h>
#include <runtime/panic.h>
#include <runtime/runtime.h>
#include <runtime/spawn.h>

#include "desktop/viewer/viewer_media.h"
#include "viewer/flat_frames.h"
#include "viewer/viewer_loopback_pair.h"
#include "viewer/viewer_test_support.h"

using namespace kelvora;
using namespace kelvora::testing;
using namespace std::chrono_literals;

namespace {

rc_net::RxStatsSnapshot lost(std::uint64_t n) {
  rc_net::RxStatsSnapshot s;
  s.lost = n;
  return s;
}

TEST(ViewerStatsReport, FramesPerSecondLossAndLinkFollowTheWindow) {
  struct Case {
    std::uint32_t frames;
    std::chrono::milliseconds window;
    std::uint64_t lost_before, lost_now;
    ReportedLink link;
    float fps;
    std::uint32_t lost;
    std::optional<std::uint8_t> rl;
  };
  const std::uint64_t big = std::uint64_t{1} << 40;
  const std::vector<Case> cases = {
      {0, 2000ms, 0, 0, ReportedLink::unknown, 0.0f, 0, std::nullopt},
      {60, 2000ms, 5, 12, ReportedLink::direct, 30.0f, 7, 0},
      // A window shorter than 0.1 s is taken as 0.1 s.
      {3, 0ms, 0, 0, ReportedLink::relay, 30.0f, 0, 1},
      {1, 50ms, 0, 0, ReportedLink::unknown, 10.0f, 0, std::nullopt},
      // A counter that went down reports no loss; a huge one is held at the 32-bit maximum.
      {10, 1000ms, 9, 4, ReportedLink::direct, 10.0f, 0, 0},
      {10, 1000ms, 0, big, ReportedLink::direct, 10.0f, std::numeric_limits<std::uint32_t>::max(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    const rc_net::input::Stats s = viewer_stats_report(c.frames, c.window, lost(c.lost_before), lost(c.lost_now), c.link);
    EXPECT_FLOAT_EQ(s.fps, c.fps);
    EXPECT_EQ(s.lost, c.lost);
    EXPECT_EQ(s.jb, 0u);
    EXPECT_EQ(s.rl, c.rl);
    EXPECT_FALSE(s.rtt);
  }
}

// Grey VP8 frames of one size from the real encoder.
struct Frames : FlatFrames {
  Frames() : FlatFrames(160, 96, 2000) {}
};

struct Pipeline {
  Lines log;
  std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>();
  LooseSession session;
  std::optional<rc_net::PeerEventSender> events;
  runtime::Runtime rt{3};

  ViewerMediaOptions options() {
    ViewerMediaOptions o;
    o.log = [this](std::string_view l) { log.add(l); };
    o.decode.log = o.log;
    o.diag = false;
    o.decode.diag = false;
    return o;
  }

  runtime::Result<void> start(ViewerMediaOptions o) {
    auto [tx, rx] = runtime::channel<rc_net::PeerEvent>(rc_net::peer_events_capacity);
    events.emplace(std::move(tx));
    return start_viewer_media(rt.executor(), session.session, std::move(rx), slot, std::move(o));
  }

  void send(rc_net::PeerEvent event) { ASSERT_FALSE(runtime::block_on(rt, events->send(std::move(event)))); }

  std::optional<std::vector<std::uint8_t>> next_jpeg() {
    std::optional<std::vector<std::uint8_t>> got;
    eventually([&] { return (got = slot->pull()).has_value(); });
    return got;
  }
};

TEST(ViewerMedia, PicturesAndDecodedFramesReachTheSlotUntilTheSessionCloses) {
  Pipeline p;
  ASSERT_TRUE(p.start(p.options()));

  const std::vector<std::uint8_t> jpeg = {0xff, 0xd8, 0x01, 0xff, 0xd9};
  p.send(rc_net::peer_event::Picture{jpeg});
  EXPECT_EQ(p.next_jpeg(), jpeg);
  EXPECT_GT(p.slot->last_frame_ms.load(), 0u);

  Frames frames;
  p.send(rc_net::peer_event::Sample{frames.next(40)});
  auto decoded = p.next_jpeg();
  ASSERT_TRUE(decoded);
  EXPECT_EQ((*decoded)[0], 0xff);
  EXPECT_EQ((*decoded)[1], 0xd8);

  // Messages of the host are not acted on.
  p.send(rc_net::peer_event::Input{rc_net::input::Kf{}});

  // Closing the session ends the event loop: it lets go of the event channel.
  close_now(p.rt, p.session.session);
  EXPECT_TRUE(eventually([&] {
    auto ev = rc_net::peer_event::Sample{frames.next(50)};
    return runtime::block_on(p.rt, p.events->send(ev)).has_value();
  }));
}

TEST(ViewerMedia, AFullQueueOfUndecodedFramesKeepsTheNewestAndAsksForAKeyframe) {
  runtime::Runtime rt(2);
  LooseSession session;
  auto [sample_tx, sample_rx] = make_sample_channel(3);
  auto [key_tx, key_rx] = make_keyframe_channel();
  auto [event_tx, event_rx] = runtime::channel<rc_net::PeerEvent>(rc_net::peer_events_capacity);
  ViewerMediaOptions o;
  o.diag = false;
  o.log = [](std::string_view) {};
  auto loop = runtime::spawn_with_handle(
      rt.executor(), viewer_event_loop(std::move(sample_tx), std::move(key_tx), session.session, std::move(event_rx),
                                       std::make_shared<FrameSlot>(), o));
  // Nobody decodes: five frames into a queue of three.
  for (std::uint8_t i = 1; i <= 5; ++i) {
    rc_net::PeerEvent ev = rc_net::peer_event::Sample{std::vector<std::uint8_t>{i}};
    ASSERT_FALSE(runtime::block_on(rt, event_tx.send(std::move(ev))));
  }
  { auto gone = std::move(event_tx); }
  ASSERT_TRUE(runtime::block_on(rt, runtime::timeout(20s, loop.join())));

  std::vector<std::uint8_t> kept;
  while (auto s = sample_rx.try_recv()) kept.push_back(s->at(0));
  EXPECT_EQ(kept, (std::vector<std::uint8_t>{3, 4, 5}));
  int requests = 0;
  while (runtime::block_on(rt, key_rx.recv())) ++requests;  // ends: the loop dropped its sender
  EXPECT_EQ(requests, 2);
}

TEST(ViewerMedia, ADecoderThatCannotStartEndsTheSessionWithALogLine) {
  Pipeline p;
  auto o = p.options();
  o.make_tools = [] { return runtime::Result<DecodeTools>(runtime::error("VP8 decoder init failed: no memory")); };
  auto started = p.start(o);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "VP8 decoder init failed: no memory");
  EXPECT_EQ(p.log.all(), std::vector<std::string>{"[viewer] VP8 decoder init failed: no memory"});
  EXPECT_TRUE(eventually([&] { return p.session.session->is_closed(); }));
}

TEST(ViewerMedia, AFailureOnTheDecodeThreadEndsThatThreadAndTheSessionNotTheProgram) {
  // The panic report of the failed thread, kept for the test and not written to standard error.
  struct PanicRecord {
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();
    runtime::PanicHook previous = runtime::take_panic_hook();
    PanicRecord() { runtime::set_panic_hook([l = lines](const std::string& d) { l->add(d); }); }
    ~PanicRecord() { runtime::set_panic_hook(std::move(previous)); }
  } record;
  Lines& panics = *record.lines;

  Pipeline p;
  auto o = p.options();
  // Any exception other than the codec's, here an allocation failure after a decode.
  o.decode.on_picture = [](const PictureSeen&) { throw std::bad_alloc(); };
  ASSERT_TRUE(p.start(o));
  Frames frames;
  p.send(rc_net::peer_event::Sample{frames.next(40)});

  EXPECT_TRUE(p.log.wait_for("[viewer] decode thread failed - closing the session"));
  EXPECT_TRUE(eventually([&] { return p.session.session->is_closed(); }));
  EXPECT_TRUE(eventually([&] { return !panics.all().empty(); }));
  const auto reports = panics.all();
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports[0].find("bad_alloc"), std::string::npos) << reports[0];
  EXPECT_FALSE(p.slot->pull());
}

using ViewerMediaLink = LoopbackPair;

TEST_F(ViewerMediaLink, StatisticsGoToTheHostAfterEachPeriodWithTheLinkKind) {
  connect();
  runtime::Runtime rt(3);
  Lines log;
  auto session = session_over_a();
  auto [event_tx, event_rx] = runtime::channel<rc_net::PeerEvent>(rc_net::peer_events_capacity);
  ViewerMediaOptions o;
  o.diag = true;
  o.decode.diag = false;
  // The time of the first one-second line, written once it is known.
  std::mutex first_mutex;
  std::optional<runtime::Clock::time_point> first_diag;
  o.log = [&](std::string_view l) {
    if (l.starts_with("[diag1s] viewer ")) {
      std::lock_guard lock(first_mutex);
      if (!first_diag) first_diag = runtime::Clock::now();
    }
    log.add(l);
  };
  o.decode.log = o.log;
  o.stats_period = 600ms;
  o.diag_period = 400ms;
  const auto started = runtime::Clock::now();
  ASSERT_TRUE(start_viewer_media(rt.executor(), session, std::move(event_rx), std::make_shared<FrameSlot>(), o));

  // Two pictures into the first full window.
  rc_net::PeerEvent picture = rc_net::peer_event::Picture{{0xff, 0xd8, 0xff, 0xd9}};
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(runtime::block_on(rt, event_tx.send(picture)));

  // The connection is up, so its pair is known from the first report on.
  std::vector<nlohmann::json> reports;
  for (int i = 0; i < 3; ++i) {
    rtc::DataChannelMessage m = collect_b.next(pool);
    // The first report covers a whole period: it is not sent at the start.
    if (i == 0) {
      EXPECT_GE(runtime::Clock::now() - started, 600ms);
    }
    ASSERT_TRUE(m.is_string);
    reports.push_back(nlohmann::json::parse(m.text()));
  }
  for (const auto& r : reports) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["t"], "n");
    EXPECT_EQ(r["jb"], 0);
    EXPECT_EQ(r["lost"], 0);
    EXPECT_EQ(r["rl"], 0);  // loopback host candidates: direct
    EXPECT_FALSE(r.contains("rtt"));
  }
  double frames = 0;
  for (const auto& r : reports) frames += r["fps"].get<double>();
  EXPECT_GT(frames, 0.0);
  const auto links = log.starting("[viewer] link=");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].rfind("[viewer] link=Direct (canvas) (local) host ", 0), 0u) << links[0];
  EXPECT_NE(links[0].find(" <-> (remote) "), std::string::npos) << links[0];
  close_now(rt, session);
  // Likewise the first one-second line, a period after the start.
  EXPECT_FALSE(log.starting("[diag1s] viewer rtp=").empty());
  std::lock_guard lock(first_mutex);
  ASSERT_TRUE(first_diag);
  EXPECT_GE(*first_diag - started, 400ms);
}

}  // namespace
