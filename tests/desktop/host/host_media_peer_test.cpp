// The host media over a real peer session: our host's offer answered by our own viewer in the
// same process over loopback; the synthetic screen arrives as VP8 frames of the captured size,
// and the viewer's close retires the host's generation. (The viewer's input over the data channel
// is left out here: a viewer that has sent on its channel can crash when its peer connection is
// let go, in the transport's own teardown.)
#include <desktop/host/host_media.h>

#include <gtest/gtest.h>

#include <thread>

#include <rc-codec/vp8_decoder.h>
#include <rc-net/session_setup.h>
#include <runtime/runtime.h>
#include <runtime/select.h>
#include <runtime/time.h>

#include "capture_test_run.h"
#include "host/shared_log.h"
#include "test_env.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;

bool is_keyframe(const std::vector<std::uint8_t>& vp8) { return !vp8.empty() && (vp8[0] & 1) == 0; }

// Takes viewer events until `samples` VP8 frames, a keyframe among them, have come or `limit`
// passes.
runtime::Task<std::vector<std::vector<std::uint8_t>>> take_samples(rc_net::PeerEventReceiver& events,
                                                                   std::size_t samples,
                                                                   std::chrono::seconds limit) {
  std::vector<std::vector<std::uint8_t>> out;
  const auto until = runtime::Clock::now() + limit;
  const auto enough = [&] { return out.size() >= samples && std::any_of(out.begin(), out.end(), is_keyframe); };
  while (!enough() && runtime::Clock::now() < until) {
    auto next = co_await runtime::select(events.recv(), runtime::sleep_until(until));
    if (next.index() == 1) break;
    std::optional<rc_net::PeerEvent> event = std::get<0>(std::move(next));
    if (!event) break;
    if (auto* sample = std::get_if<rc_net::peer_event::Sample>(&*event)) out.push_back(std::move(sample->bytes));
  }
  co_return out;
}

TEST(HostMediaPeer, OurViewerReceivesTheSyntheticScreenAndItsCloseStopsTheHost) {
  testing::ScopedEnv env;
  env.set("RC_SYNTH_CAPTURE", "text").unset("RC_FPS").unset("RC_CC");
  auto log = std::make_shared<testing::LogLines>();
  // The sessions outlive the runtime: their peer connections are let go once no worker runs.
  std::optional<rc_net::SessionSetup> host, viewer;
  runtime::Runtime rt{4};
  SessionGen gen = std::make_shared<std::atomic<std::uint64_t>>(0);
  CaptureRes res = std::make_shared<std::atomic<std::uint32_t>>(0);

  auto offered = runtime::block_on(rt, rc_net::host_offer({}));
  ASSERT_TRUE(offered) << offered.error();
  host.emplace(std::move(offered).value());
  auto answered = runtime::block_on(rt, rc_net::viewer_answer({}, host->sdp));
  ASSERT_TRUE(answered) << answered.error();
  viewer.emplace(std::move(answered).value());

  HostMediaOptions options;
  options.log = testing::shared_log(log);
  options.encode.boost = [](const LogFn&) {};
  options.input_sink = [] { return std::unique_ptr<InputSink>(); };
  start_host_media(rt.executor(), gen, res, host->session, std::move(host->events), std::move(options));
  auto applied = runtime::block_on(rt, host->session->apply_answer(viewer->sdp));
  ASSERT_TRUE(applied) << applied.error();

  const auto samples = runtime::block_on(rt, take_samples(viewer->events, 30, 60s));
  ASSERT_GE(samples.size(), 30u);
  // A loaded machine loses packets on loopback too, and a frame after a lost one does not decode
  // until the next keyframe; each keyframe decodes on its own.
  std::size_t keyframes = 0;
  for (const auto& s : samples) {
    if (!is_keyframe(s)) continue;
    rc_codec::Vp8Decoder decoder;
    const rc_codec::DecodedPicture picture = decoder.decode(s, 4096, 4096);
    EXPECT_EQ(picture.width, 1920u);
    EXPECT_EQ(picture.height, 1200u);
    ++keyframes;
  }
  EXPECT_GE(keyframes, 1u);

  // The viewer goes away: the host's send task retires the generation and the loop stops.
  (void)runtime::block_on(rt, viewer->session->close_session());
  (void)runtime::block_on(rt, host->session->close_session());
  for (int i = 0; i < 500 && gen->load() == 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(gen->load(), 2u);
  for (int i = 0; i < 500; ++i) {
    const auto lines = log->copy();
    if (std::find(lines.begin(), lines.end(), "[capture] stopped (gen 1)") != lines.end()) break;
    std::this_thread::sleep_for(20ms);
  }
  const auto lines = log->copy();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[capture] stopped (gen 1)"), lines.end());
}

}  // namespace
}  // namespace kelvora
