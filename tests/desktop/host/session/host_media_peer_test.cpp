// The host media over a real peer session: our host's offer answered by our own viewer in the
// same process over loopback; the synthetic screen arrives as VP8 frames of the captured size,
// and the viewer's close retires the host's generation; frames dropped while the sender is held
// up do not corrupt the pictures after it; an answer that comes late keeps the delay-based
// controller and costs the encoder no frames later. (The viewer's input over the data channel is
// left out here: a viewer that has sent on its channel can crash when its peer connection is let
// go, in the transport's own teardown.)
#include <desktop/host/session/host_media.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include <rc-codec/codec_error.h>
#include <rc-codec/vp8_decoder.h>
#include <rc-net/session_setup.h>
#include <runtime/runtime.h>
#include <runtime/select.h>
#include <runtime/time.h>

#include <desktop/host/session/session_link.h>

#include "quiet_input_sink.h"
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

// A host and our viewer on loopback sharing the synthetic "text" screen, with the options every
// test's host media starts from.
struct PeerRig {
  explicit PeerRig(std::uint32_t capture_height)
      : res(std::make_shared<std::atomic<std::uint32_t>>(capture_height)) {}

  // The host's offer, and our viewer's answer to it.
  void offer() {
    auto offered = runtime::block_on(rt, rc_net::host_offer({}));
    ASSERT_TRUE(offered) << offered.error();
    host.emplace(std::move(offered).value());
  }
  void answer() {
    auto answered = runtime::block_on(rt, rc_net::viewer_answer({}, host->sdp));
    ASSERT_TRUE(answered) << answered.error();
    viewer.emplace(std::move(answered).value());
  }
  void connect() {
    ASSERT_NO_FATAL_FAILURE(offer());
    ASSERT_NO_FATAL_FAILURE(answer());
  }

  HostMediaOptions options() const {
    HostMediaOptions options;
    options.log = testing::shared_log(log);
    options.encode.boost = [](const LogFn&) {};
    options.input_sink = [] { return testing::quiet_input_sink(); };
    return options;
  }

  void apply_answer() {
    auto applied = runtime::block_on(rt, host->session->apply_answer(viewer->sdp));
    ASSERT_TRUE(applied) << applied.error();
  }

  // Both ends close; waits (bounded) for the host's send task to retire generation 1.
  void close_both() {
    (void)runtime::block_on(rt, viewer->session->close_session());
    (void)runtime::block_on(rt, host->session->close_session());
    for (int i = 0; i < 500 && gen->load() == 1; ++i) std::this_thread::sleep_for(20ms);
  }

  // Set before anything else starts.
  struct TextScreen {
    TextScreen() { env.set("RC_SYNTH_CAPTURE", "text").unset("RC_FPS").unset("RC_CC"); }
    testing::ScopedEnv env;
  } screen;
  std::shared_ptr<testing::LogLines> log = std::make_shared<testing::LogLines>();
  // Declared before the sessions: their timers and sockets belong to its io_context, so they must
  // be let go before it is destroyed.
  runtime::Runtime rt{4};
  std::optional<rc_net::SessionSetup> host, viewer;
  SessionGen gen = std::make_shared<std::atomic<std::uint64_t>>(0);
  CaptureRes res;
};

TEST(HostMediaPeer, OurViewerReceivesTheSyntheticScreenAndItsCloseStopsTheHost) {
  PeerRig rig(0);
  ASSERT_NO_FATAL_FAILURE(rig.connect());
  start_host_media(rig.rt.executor(), rig.gen, rig.res, rig.host->session, std::move(rig.host->events), rig.options());
  ASSERT_NO_FATAL_FAILURE(rig.apply_answer());

  const auto samples = runtime::block_on(rig.rt, take_samples(rig.viewer->events, 30, 60s));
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
  rig.close_both();
  EXPECT_EQ(rig.gen->load(), 2u);
  for (int i = 0; i < 500; ++i) {
    const auto lines = rig.log->copy();
    if (std::find(lines.begin(), lines.end(), "[capture] stopped (gen 1)") != lines.end()) break;
    std::this_thread::sleep_for(20ms);
  }
  const auto lines = rig.log->copy();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[capture] stopped (gen 1)"), lines.end());
}


// The host's own link to its session with a hold in front of the video writes: while held, a
// write waits. Records every frame the transport took, in order.
class HeldLink final : public HostLink {
 public:
  explicit HeldLink(std::shared_ptr<HostLink> inner) : inner_(std::move(inner)) {}

  runtime::Task<void> wait_channel_open() override { return inner_->wait_channel_open(); }
  runtime::Task<void> wait_closed() override { return inner_->wait_closed(); }
  bool is_closed() const override { return inner_->is_closed(); }
  runtime::Task<runtime::Result<void>> send_video(std::vector<std::uint8_t> data,
                                                  std::chrono::nanoseconds duration) override {
    for (int i = 0; held.load() && i < 12000; ++i) co_await runtime::sleep(5ms);  // at most a minute
    std::vector<std::uint8_t> copy = data;
    runtime::Result<void> result = co_await inner_->send_video(std::move(data), duration);
    if (result) {
      std::lock_guard lock(mutex_);
      sent_.push_back(std::move(copy));
    }
    co_return result;
  }
  runtime::Task<runtime::Result<void>> send_text(std::string text) override { return inner_->send_text(std::move(text)); }
  runtime::Task<void> close() override { return inner_->close(); }
  void request_keyframe() override { inner_->request_keyframe(); }

  std::vector<std::vector<std::uint8_t>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  std::atomic<bool> held{false};

 private:
  std::shared_ptr<HostLink> inner_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> sent_;
};

// Every 4th luma sample of every 4th row of a packed I420 picture: enough to tell a picture from
// a corrupt one, small enough to keep for hundreds of frames.
constexpr std::size_t kSampleStep = 4;
std::vector<std::uint8_t> luma_samples(std::span<const std::uint8_t> i420, std::size_t width, std::size_t height) {
  std::vector<std::uint8_t> out;
  for (std::size_t y = 0; y < height; y += kSampleStep)
    for (std::size_t x = 0; x < width; x += kSampleStep) out.push_back(i420[y * width + x]);
  return out;
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.size())));
}

// Every packet the encoder made, in its order, dropped ones included.
struct Sources {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> packets;
  std::uint64_t encoded = 0;
};

// A viewer whose chain of references is whole decodes each packet to exactly the picture the
// encoder meant (the encoder's own reconstruction, found by decoding every packet in the
// encoder's order); one whose chain was broken by a dropped frame decodes to something else.
// Against the source itself, scrolling text at a starting bit rate reaches only 18 to 30 dB even
// when nothing is wrong, so the encoder's picture is the measure.
constexpr double kPsnrFloor = 45.0;

TEST(HostMediaPeer, FramesDroppedWhileTheSenderIsHeldUpLeaveEveryLaterPictureIntact) {
  auto sources = std::make_shared<Sources>();
  PeerRig rig(720);
  // No idle refinement: its passes go to the viewer but not to the encode hook, so the chain
  // decoded here to find the encoder's pictures would lack them. A loaded machine that leaves the
  // capture still for a moment starts such passes.
  rig.screen.env.set("RC_IDLE_REFINE", "0");
  ASSERT_NO_FATAL_FAILURE(rig.connect());
  HostMediaOptions options = rig.options();
  options.encode.on_encoded = [sources](const EncodedFrameSeen& seen) {
    std::lock_guard lock(sources->mutex);
    sources->encoded += 1;
    if (!seen.packet.empty()) sources->packets.emplace_back(seen.packet.begin(), seen.packet.end());
  };
  auto& host = rig.host;
  auto& viewer = rig.viewer;
  auto& rt = rig.rt;
  auto link = std::make_shared<HeldLink>(session_link(host->session));
  start_host_media(rt.executor(), rig.gen, rig.res,
                   HostMediaSession{link, host->session->twcc_feedback(), host->session->keyframe_requested(), {}},
                   std::move(host->events), std::move(options));
  ASSERT_NO_FATAL_FAILURE(rig.apply_answer());

  auto received = runtime::block_on(rt, take_samples(viewer->events, 15, 60s));
  ASSERT_GE(received.size(), 15u);

  // Hold the sender until the encoder has made six more frames: one waits in the write, two in
  // the queue, and the rest are dropped.
  link->held.store(true);
  const auto encoded = [&] {
    std::lock_guard lock(sources->mutex);
    return sources->encoded;
  };
  const std::uint64_t at_hold = encoded();
  for (int i = 0; i < 3000 && encoded() < at_hold + 6; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(encoded(), at_hold + 6);
  const std::size_t sent_at_release = link->sent().size();
  link->held.store(false);

  auto after = runtime::block_on(rt, take_samples(viewer->events, 45, 60s));
  ASSERT_GE(after.size(), 45u);
  received.insert(received.end(), std::make_move_iterator(after.begin()), std::make_move_iterator(after.end()));
  rig.close_both();

  // Decode what the viewer got in order. A frame lost on the way (the transport's own loss, not
  // what is tested here) breaks the chain until the next keyframe: those pictures are not judged.
  const auto sent = link->sent();
  std::lock_guard lock(sources->mutex);
  std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> meant;
  {
    rc_codec::Vp8Decoder reference;
    for (const auto& packet : sources->packets) {
      const rc_codec::DecodedPicture picture = reference.decode(packet, 4096, 4096);
      meant.emplace(packet, luma_samples(picture.i420, picture.width, picture.height));
    }
  }
  rc_codec::Vp8Decoder decoder;
  std::size_t next_sent = 0;
  bool chain = false;
  std::size_t judged_after_release = 0;
  for (std::size_t k = 0; k < received.size(); ++k) {
    const auto& sample = received[k];
    std::size_t j = next_sent;
    while (j < sent.size() && sent[j] != sample) ++j;
    ASSERT_LT(j, sent.size()) << "picture " << k << " was never sent";
    chain = is_keyframe(sample) || (chain && j == next_sent);
    next_sent = j + 1;
    rc_codec::DecodedPicture picture;
    try {
      picture = decoder.decode(sample, 4096, 4096);
    } catch (const rc_codec::CodecError& e) {
      if (chain) ADD_FAILURE() << "picture " << k << " does not decode: " << e.what();
      continue;
    }
    const auto source = meant.find(sample);
    if (!chain || source == meant.end()) continue;
    const double quality = psnr(luma_samples(picture.i420, picture.width, picture.height), source->second);
    EXPECT_GE(quality, kPsnrFloor) << "picture " << k << " (frame " << j << " sent, " << sent_at_release
                                   << " before the release)" << (is_keyframe(sample) ? ", a keyframe" : "");
    if (j >= sent_at_release) ++judged_after_release;
  }
  EXPECT_GE(judged_after_release, 30u) << "too few pictures after the release came whole";
}

bool has_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// On the manual path the answer is pasted long after the media started. Feedback can only come
// once frames flow, so the fall-back's wait starts when the first packet goes out: an answer applied
// twice the fall-back time after the start still gets the delay-based controller. The frames the
// full queue dropped meanwhile cost the encoder nothing later: once the viewer is there, most
// frames it encodes carry a packet (had every dropped frame been forced to be a key frame, its
// rate control would drop nearly every frame for many seconds to pay for them).
TEST(HostMediaPeer, AnAnswerAppliedLateKeepsTheDelayBasedControllerAndTheEncodersFrames) {
  PeerRig rig(720);
  ASSERT_NO_FATAL_FAILURE(rig.offer());
  auto& host = rig.host;
  auto& viewer = rig.viewer;
  auto& rt = rig.rt;

  constexpr auto kFallbackAfter = 3s;
  HostMediaOptions options = rig.options();
  options.encode.fallback_after = kFallbackAfter;
  // No encode-cost back-off on a slow machine: the encoder it makes anew would start its rate
  // control afresh, whatever the frames before cost.
  options.encode.backoff_after = std::chrono::hours(1);
  // Whether each encode gave a packet, with its time.
  struct Encodes {
    std::mutex mutex;
    std::vector<std::pair<std::chrono::steady_clock::time_point, bool>> seen;
  };
  auto encodes = std::make_shared<Encodes>();
  options.encode.on_encoded = [encodes](const EncodedFrameSeen& f) {
    std::lock_guard lock(encodes->mutex);
    encodes->seen.emplace_back(f.encoded, !f.packet.empty());
  };
  const auto twcc = host->session->twcc_feedback();
  start_host_media(rt.executor(), rig.gen, rig.res, host->session, std::move(host->events), std::move(options));
  // As on the manual path: the person carries the offer over and the answer back while the
  // host's media already run.
  std::this_thread::sleep_for(2 * kFallbackAfter);
  ASSERT_NO_FATAL_FAILURE(rig.answer());
  ASSERT_NO_FATAL_FAILURE(rig.apply_answer());

  // Frames and feedback flow; the loop runs on past the fall-back time counted from the first packet.
  ASSERT_GE(runtime::block_on(rt, take_samples(viewer->events, 10, 60s)).size(), 10u);
  const auto flowing = std::chrono::steady_clock::now();
  // Encodes since the frames flowed: a loaded machine may encode only a few a second, and the
  // share that carries a packet is judged over twenty at least.
  const auto encoded_since_flowing = [&] {
    std::lock_guard lock(encodes->mutex);
    return std::count_if(encodes->seen.begin(), encodes->seen.end(), [&](const auto& e) { return e.first >= flowing; });
  };
  while (std::chrono::steady_clock::now() - flowing < kFallbackAfter + 1s ||
         ((rc_net::twcc_total(*twcc) == 0 || encoded_since_flowing() < 20) &&
          std::chrono::steady_clock::now() - flowing < 60s)) {
    (void)runtime::block_on(rt, take_samples(viewer->events, 30, 1s));
  }
  EXPECT_GT(rc_net::twcc_total(*twcc), 0u) << "the viewer's feedback reached the host";
  const auto lines = rig.log->copy();
  EXPECT_TRUE(has_prefix(lines, "[cc] controller = gcc (delay-based)"));
  EXPECT_FALSE(has_prefix(lines, "[cc] no TWCC feedback")) << "fell back to the loss-based controller";

  rig.close_both();
  std::lock_guard lock(encodes->mutex);
  std::size_t after = 0, with_packet = 0;
  for (const auto& [at, packet] : encodes->seen) {
    if (at < flowing) continue;
    ++after;
    if (packet) ++with_packet;
  }
  ASSERT_GE(after, 20u);
  EXPECT_GE(with_packet * 2, after) << with_packet << " of " << after
                                    << " frames encoded once the viewer was there carried a packet";
}

}  // namespace
}  // namespace kelvora
