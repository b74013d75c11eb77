// The capture and encode loop end to end: the synthetic capture source, the real VP8 encoder
// and decoder and the real rate controllers, with the loop on a thread of its own.
#include <desktop/host/encode/encode_loop.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <rc-codec/vp8_decoder.h>
#include <runtime/runtime.h>
#include <runtime/select.h>

#include <desktop/ratectl/rate_control_telemetry.h>

#include "capture_test_run.h"
#include "platform/x_server.h"
#include "test_env.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a step of a test may take before the test gives up: the real encoder at full size
// makes a few frames a second at most on a heavily loaded machine.
constexpr auto kPatience = 120s;

bool is_keyframe(const std::vector<std::uint8_t>& vp8) { return !vp8.empty() && (vp8[0] & 1) == 0; }

bool has_line(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// A capture source of one fixed picture, stored again at every period.
void fixed_capture(std::size_t w, std::size_t h, const CaptureRunStart& run) {
  CapturedFrame frame{w, h, std::vector<std::uint8_t>(w * h * 4)};
  for (std::size_t i = 0; i < frame.bgra.size(); ++i) frame.bgra[i] = static_cast<std::uint8_t>((i / 4) * 7 % 251);
  while (!run.stop->load() && run.session_gen->load() == run.gen) {
    run.slot->pulled.fetch_add(1);
    run.slot->frame.store(frame);
    std::this_thread::sleep_for(33ms);
  }
}

// A capture source of one small fixed picture, stored every few milliseconds so that every tick
// finds a new frame while costing the machine next to nothing. `taken` counts the frames the
// loop took out of the slot (a store that finds the slot empty follows a take).
void cheap_capture(const CaptureRunStart& run, std::atomic<std::uint64_t>& taken) {
  CapturedFrame frame{320, 200, std::vector<std::uint8_t>(320 * 200 * 4)};
  for (std::size_t i = 0; i < frame.bgra.size(); ++i) frame.bgra[i] = static_cast<std::uint8_t>((i / 4) * 13 % 241);
  bool stored = false;
  while (!run.stop->load() && run.session_gen->load() == run.gen) {
    if (stored && !run.slot->frame.take()) taken.fetch_add(1);
    run.slot->pulled.fetch_add(1);
    run.slot->frame.store(frame);
    stored = true;
    std::this_thread::sleep_for(4ms);
  }
}

// The encoded-frames-per-second figure of a "[capture] pulled=" line.
double encoded_per_second(const std::string& line) {
  const auto at = line.find(" encoded=");
  return at == std::string::npos ? -1 : std::stod(line.substr(at + 9));
}

// Whether each encode gave a key frame, in order (nothing for a frame the rate control dropped),
// as the loop's on_encoded hook reports them.
class KeyframeLog {
 public:
  std::function<void(const EncodedFrameSeen&)> hook() {
    return [this](const EncodedFrameSeen& f) {
      std::lock_guard lock(mutex_);
      keys_.push_back(f.packet.empty() ? std::nullopt
                                       : std::optional<bool>(is_keyframe({f.packet.begin(), f.packet.end()})));
    };
  }
  std::vector<std::optional<bool>> keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
  }
  std::size_t encodes() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<bool>> keys_;
};

// One encode loop with its shared inputs, its queues and the capture runs it started.
class LoopRig {
 public:
  using Source = std::function<void(const CaptureRunStart&)>;

  LoopRig() {
    env_.unset("RC_FPS").unset("RC_CC").unset("RC_CPU_USED").unset("RC_IDLE_REFINE").unset("RC_MAX_Q");
    env_.unset("RC_KF_MAX_PCT").unset("RC_SCREEN_CONTENT").unset("RC_RELAY_CAP");
    source = [this](const CaptureRunStart& run) {
      synthetic_capture(mode, run.fps, run.height, run.slot, run.stop, run.session_gen, run.gen, run.capture_res,
                        log->fn());
    };
  }
  ~LoopRig() {
    gen->fetch_add(1);
    if (loop_.joinable()) loop_.join();
    if (drain_.joinable()) drain_.join();
    std::lock_guard lock(runs_mutex_);
    for (auto& t : capture_threads_) t.join();
  }

  // Starts the loop; with `drain`, a thread takes every frame out of the queue as it comes and,
  // as the transport's feedback interceptor does for its packets, notes that media went out.
  void start(bool drain = true) {
    auto [tx, rx] = make_frame_queue();
    auto [ttx, trx] = make_telemetry_queue();
    telemetry_rx_.emplace(std::move(trx));
    frames_rx_.emplace(std::move(rx));
    options.log = log->fn();
    options.boost = [](const LogFn&) {};
    options.start_capture = [this](CaptureRunStart run) {
      std::lock_guard lock(runs_mutex_);
      heights_.push_back(run.height);
      fps_.push_back(run.fps);
      stops_.push_back(run.stop);
      capture_threads_.emplace_back([this, run] { source(run); });
    };
    EncodeLoopInputs inputs{gen, 1, res, stats, twcc, keyframe, pacing_rate};
    loop_ = std::thread([this, inputs, tx = std::move(tx), ttx = std::move(ttx)]() mutable {
      FrameSender sender(std::move(tx), log->fn());
      capture_encode_loop(inputs, sender, std::move(ttx), options);
      dropped_ = sender.dropped;
    });
    if (drain) {
      drain_ = std::thread([this] {
        while (auto frame = runtime::block_on(rt_, frames_rx_->recv())) {
          rc_net::twcc_note_media_sent(*twcc);
          std::lock_guard lock(frames_mutex_);
          frames_.push_back({std::move(frame->data), frame->duration, Clock::now()});
        }
        drain_ended_.store(true);
      });
    }
  }

  // Waits until `done` holds or `limit` passes.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  bool wait_line(std::string_view prefix, std::chrono::milliseconds limit) {
    return wait_for([&] { return has_line(log->copy(), prefix); }, limit);
  }
  // Ends the loop by moving the generation on; true when it returned within `limit`.
  bool stop_loop(std::chrono::milliseconds limit = kPatience) {
    gen->fetch_add(1);
    const bool ended = wait_line("[capture] stopped (gen 1)", limit);
    if (loop_.joinable()) loop_.join();
    return ended;
  }

  struct Received {
    std::vector<std::uint8_t> data;
    std::chrono::nanoseconds duration;
    Clock::time_point at;
  };
  std::vector<Received> frames() {
    std::lock_guard lock(frames_mutex_);
    return frames_;
  }
  std::size_t frame_count() {
    std::lock_guard lock(frames_mutex_);
    return frames_.size();
  }
  std::vector<std::uint32_t> heights() {
    std::lock_guard lock(runs_mutex_);
    return heights_;
  }
  std::vector<std::uint32_t> run_fps() {
    std::lock_guard lock(runs_mutex_);
    return fps_;
  }
  std::vector<CaptureStop> stops() {
    std::lock_guard lock(runs_mutex_);
    return stops_;
  }
  // The telemetry texts left in the queue (at most eight); only after stop_loop, when the
  // queue has ended and taking from it never waits.
  std::vector<std::string> telemetry() {
    std::vector<std::string> out;
    while (auto text = runtime::block_on(rt_, telemetry_rx_->recv())) out.push_back(*text);
    return out;
  }
  std::uint64_t dropped() const { return dropped_; }
  FrameRx& frames_rx() { return *frames_rx_; }
  bool frames_rx_done() const { return drain_ended_.load(); }
  runtime::Runtime& rt() { return rt_; }

  testing::ScopedEnv env_;
  SessionGen gen = std::make_shared<std::atomic<std::uint64_t>>(1);
  CaptureRes res = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<ViewerStats> stats = std::make_shared<ViewerStats>();
  std::shared_ptr<rc_net::TwccFeedback> twcc = std::make_shared<rc_net::TwccFeedback>();
  std::shared_ptr<std::atomic<bool>> keyframe = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<testing::LogLines> log = std::make_shared<testing::LogLines>();
  std::function<void(std::uint64_t)> pacing_rate;  // empty: none
  std::string mode = "text";
  Source source;
  EncodeLoopOptions options = [] {
    EncodeLoopOptions o;
    o.diag = false;
    return o;
  }();

 private:
  runtime::Runtime rt_{2};
  std::thread loop_;
  std::thread drain_;
  std::optional<FrameRx> frames_rx_;
  std::optional<TelemetryRx> telemetry_rx_;
  std::mutex frames_mutex_;
  std::vector<Received> frames_;
  std::mutex runs_mutex_;
  std::vector<std::uint32_t> heights_;
  std::vector<std::uint32_t> fps_;
  std::vector<CaptureStop> stops_;
  std::vector<std::thread> capture_threads_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> drain_ended_{false};
};


// Decodes every frame in order; returns the sizes of the pictures.
std::vector<std::pair<std::size_t, std::size_t>> decode_all(const std::vector<LoopRig::Received>& frames) {
  rc_codec::Vp8Decoder decoder;
  std::vector<std::pair<std::size_t, std::size_t>> sizes;
  for (const auto& f : frames) {
    const rc_codec::DecodedPicture pic = decoder.decode(f.data, 4096, 4096);
    sizes.emplace_back(pic.width, pic.height);
  }
  return sizes;
}

TEST(EncodeLoop, PacedDecodableFramesWithKeyframesEverySixtyTicks) {
  // Every encode as the loop saw it: its packet (empty when the rate control dropped the frame)
  // and when the loop started on it.
  struct Seen {
    std::vector<std::uint8_t> packet;
    Clock::time_point started;
  };
  std::mutex seen_mutex;
  std::vector<Seen> seen;
  LoopRig rig;
  // A loaded machine can make the real encoder slow enough for the encode-cost back-off, whose new
  // encoder starts with a key frame of its own, or hold up the capture thread long enough for
  // refinement passes; both have tests of their own.
  rig.options.backoff_after = std::chrono::hours(1);
  rig.env_.set("RC_IDLE_REFINE", "off");
  rig.options.on_encoded = [&](const EncodedFrameSeen& f) {
    std::lock_guard lock(seen_mutex);
    seen.push_back({{f.packet.begin(), f.packet.end()}, f.started});
  };
  const auto seen_count = [&] {
    std::lock_guard lock(seen_mutex);
    return seen.size();
  };
  const Clock::time_point before_start = Clock::now();
  rig.start();
  ASSERT_TRUE(rig.wait_for([&] { return seen_count() >= 62; }, kPatience));
  ASSERT_TRUE(rig.stop_loop());
  ASSERT_TRUE(rig.wait_for([&] { return rig.frames_rx_done(); }, 10s));
  const auto frames = rig.frames();
  std::lock_guard lock(seen_mutex);

  // Frames reach the queue in the order they were encoded, each one whole; the only ones missing
  // are those the sender counted as dropped because the queue was full.
  std::vector<const std::vector<std::uint8_t>*> packets;
  for (const Seen& s : seen)
    if (!s.packet.empty()) packets.push_back(&s.packet);
  EXPECT_EQ(frames.size() + rig.dropped(), packets.size());
  std::size_t next = 0;
  std::size_t whole_run = 0;  // the frames before the first one dropped
  std::vector<bool> queued(packets.size(), false);
  for (const auto& f : frames) {
    while (next < packets.size() && *packets[next] != f.data) ++next;
    ASSERT_LT(next, packets.size()) << "a frame that was not encoded, or out of order";
    if (next == whole_run) ++whole_run;
    queued[next] = true;
    ++next;
  }
  // Every frame decodes, up to the first gap a full queue left (when the drain fell behind).
  ASSERT_GE(whole_run, 2u) << "the first two frames always find room";
  const auto sizes = decode_all({frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(whole_run)});
  for (const auto& s : sizes) EXPECT_EQ(s, (std::pair<std::size_t, std::size_t>{1920, 1200}));

  // A key frame starts the stream and every 60th encoded frame after it. A frame the queue
  // refused (a drain held up on a busy machine) makes the next encoded one a key frame too, so a
  // key frame off the period must follow such a drop since the last key frame; without drops
  // the periodic ones are the only ones.
  ASSERT_GE(seen.size(), 62u);
  ASSERT_FALSE(seen[60].packet.empty()) << "a forced key frame is not dropped";
  bool dropped_since_key = false;
  std::size_t packet_index = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].packet.empty()) continue;
    const bool key = is_keyframe(seen[i].packet);
    if (i % 60 == 0) {
      EXPECT_TRUE(key) << "encoded frame " << i;
    } else if (key) {
      EXPECT_TRUE(dropped_since_key) << "a key frame off the period with no drop before it, frame " << i;
    }
    if (key) dropped_since_key = false;
    if (queued[packet_index++] == false) dropped_since_key = true;
  }
  EXPECT_TRUE(is_keyframe(frames[0].data));

  // 30 ticks a second, and no tick early: the loop's n-th tick comes n ticks after it started at
  // the soonest, and each encoded frame comes from a tick of its own. How far apart the frames are
  // beyond that is set by the work of encoding them and by the machine's load; the upper bound on
  // the typical interval is a second, which only a loop paced far too slowly exceeds.
  constexpr Clock::duration tick = std::chrono::microseconds(1'000'000 / 30);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].started - before_start, static_cast<long>(i + 1) * tick) << "encoded frame " << i;
  }
  std::vector<Clock::duration> intervals;
  for (std::size_t i = 1; i < seen.size(); ++i) intervals.push_back(seen[i].started - seen[i - 1].started);
  std::nth_element(intervals.begin(), intervals.begin() + intervals.size() / 2, intervals.end());
  EXPECT_LE(intervals[intervals.size() / 2], 1s);
  for (const auto& f : frames) {
    EXPECT_GE(f.duration, 5ms);
    EXPECT_LE(f.duration, 500ms);
  }
  const auto lines = rig.log->copy();
  EXPECT_TRUE(has_line(lines, "[cc] controller = gcc (delay-based) (RC_CC=unset)"));
  EXPECT_FALSE(has_line(lines, "[capture] RC_FPS="));
  EXPECT_EQ(rig.heights(), std::vector<std::uint32_t>{1080});
}

TEST(EncodeLoop, SixtyFramesPerSecondWhenAsked) {
  KeyframeLog keyframes;
  std::atomic<std::uint64_t> taken{0};
  LoopRig rig;
  rig.env_.set("RC_FPS", " 60 ").set("RC_CC", "abr");
  rig.res->store(720);
  // A new frame at every tick at almost no cost, so that only the loop's own pacing sets the
  // rate; the figure is the loop's own count of encoded frames over its own 2 s window.
  rig.source = [&taken](const CaptureRunStart& run) { cheap_capture(run, taken); };
  rig.options.stats_every = 2s;
  rig.options.on_encoded = keyframes.hook();
  rig.start();
  ASSERT_TRUE(rig.wait_for(
      [&] {
        const auto lines = rig.log->copy();
        return keyframes.encodes() >= 122 &&
               std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.starts_with("[capture] pulled="); }) >= 2;
      },
      kPatience));
  ASSERT_TRUE(rig.stop_loop(10s));
  const auto lines = rig.log->copy();
  EXPECT_TRUE(has_line(lines, "[capture] RC_FPS=60"));
  EXPECT_TRUE(has_line(lines, "[cc] controller = abr (loss-based) (RC_CC=abr)"));
  EXPECT_EQ(rig.run_fps(), std::vector<std::uint32_t>{60}) << "the capture run is asked for 60 a second too";
  // Key frames keep their two seconds: every 120th encoded frame at 60 a second. A frame the
  // queue refused (a drain held up on a busy machine) makes the next one a key frame as well.
  {
    const auto keys = keyframes.keys();
    ASSERT_TRUE(keys[0].has_value() && keys[60].has_value() && keys[120].has_value());
    const bool drops = rig.dropped() > 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!keys[i]) continue;
      if (i % 120 == 0) {
        EXPECT_TRUE(*keys[i]) << "encoded frame " << i;
      } else if (!drops) {
        EXPECT_FALSE(*keys[i]) << "encoded frame " << i;
      }
    }
  }
  // A loop paced at 60 ticks a second cannot encode more than about 60 frames a second, whatever
  // the machine; how close to 60 it comes depends on the machine and is not judged here.
  for (const auto& l : lines) {
    if (l.starts_with("[capture] pulled=")) {
      EXPECT_LE(encoded_per_second(l), 62.0) << l;
    }
  }
}

TEST(EncodeLoop, KeyframeRequestForcesTheNextFrame) {
  LoopRig rig;
  rig.start();
  ASSERT_TRUE(rig.wait_for([&] { return rig.frame_count() >= 10; }, kPatience));
  rig.keyframe->store(true);
  ASSERT_TRUE(rig.wait_line("[capture] PLI -> forcing keyframe at frame ", kPatience));
  std::uint64_t n = 0;
  for (const auto& l : rig.log->copy()) {
    if (l.starts_with("[capture] PLI -> forcing keyframe at frame ")) n = std::stoull(l.substr(l.rfind(' ') + 1));
  }
  // Wait for the frames up to the forced one and a little beyond, however slowly they come.
  ASSERT_TRUE(rig.wait_for([&] { return rig.frame_count() > n + 2; }, kPatience));
  ASSERT_TRUE(rig.stop_loop());
  EXPECT_FALSE(rig.keyframe->load()) << "the request is taken";
  ASSERT_GE(n, 10u);
  ASSERT_LT(n, 60u) << "not the periodic keyframe";
  // Frame n (fewer when the encoder's rate control skipped some) is a keyframe, off the
  // periodic spacing.
  const auto frames = rig.frames();
  ASSERT_GT(frames.size(), n);
  bool forced = false;
  for (std::size_t k = 1; k <= n; ++k) forced = forced || is_keyframe(frames[k].data);
  EXPECT_TRUE(forced);
}

TEST(EncodeLoop, GenerationMovingOnStopsLoopAndCapture) {
  LoopRig rig;
  rig.start();
  ASSERT_TRUE(rig.wait_for([&] { return rig.frame_count() >= 3; }, kPatience));
  const auto before = Clock::now();
  ASSERT_TRUE(rig.stop_loop(5s));
  EXPECT_LT(Clock::now() - before, 5s);
  for (const auto& stop : rig.stops()) EXPECT_TRUE(stop->load());
  // The frame queue ends for its receiver once the loop has returned.
  EXPECT_TRUE(rig.wait_for([&] { return rig.frames_rx_done(); }, 10s));
}

TEST(EncodeLoop, ResolutionRequestSwitchesTheCaptureRun) {
  LoopRig rig;
  rig.start();
  ASSERT_TRUE(rig.wait_for([&] { return rig.frame_count() >= 3; }, kPatience));
  rig.res->store(1080);  // the height already running: nothing changes
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.heights(), std::vector<std::uint32_t>{1080});
  rig.res->store(720);
  ASSERT_TRUE(rig.wait_line("[capture] resolution 1080p -> switching", kPatience));
  const std::size_t at_switch = rig.frame_count();
  ASSERT_TRUE(rig.wait_for([&] { return rig.frame_count() >= at_switch + 5; }, kPatience));
  ASSERT_TRUE(rig.stop_loop());
  EXPECT_EQ(rig.heights(), (std::vector<std::uint32_t>{1080, 720}));
  const auto sizes = decode_all(rig.frames());
  EXPECT_EQ(sizes.front(), (std::pair<std::size_t, std::size_t>{1920, 1200}));
  EXPECT_EQ(sizes.back(), (std::pair<std::size_t, std::size_t>{1280, 800}));
  EXPECT_TRUE(rig.stops().front()->load()) << "the first run was told to stop";
}

// The screen capture of a 2560 × 1440 screen under the loop: each height the viewer asks for
// during the session brings pictures of its own size.
TEST(EncodeLoop, ScreenCaptureSwitchesItsOutputSizeMidSession) {
  testing::PrivateXServer server({}, "2560x1440x24");
  if (!server.ok()) GTEST_SKIP() << server.skip_reason();
  LoopRig rig;
  rig.env_.unset("RC_SYNTH_CAPTURE");
  rig.source = [log = rig.log](const CaptureRunStart& run) {
    capture_thread(run.slot, run.stop, run.session_gen, run.gen, run.capture_res, run.fps, run.height, {},
                   log->fn());
  };
  rig.start();
  // A still screen: every capture run delivers its first frame at once, and nothing after it.
  ASSERT_TRUE(rig.wait_for([&] { return rig.frame_count() >= 1; }, 30s));
  for (const std::uint32_t height : {720u, 1440u}) {
    const std::size_t before = rig.frame_count();
    rig.res->store(height);
    ASSERT_TRUE(rig.wait_for([&] { return rig.frame_count() > before; }, 30s)) << height;
  }
  ASSERT_TRUE(rig.stop_loop());
  EXPECT_EQ(rig.heights(), (std::vector<std::uint32_t>{1080, 720, 1440}));
  auto sizes = decode_all(rig.frames());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::pair<std::size_t, std::size_t>>{{1920, 1080}, {1280, 720}, {2560, 1440}}));
}

TEST(EncodeLoop, CaptureErrorRevertsToTheLastEncodedHeight) {
  LoopRig rig;
  rig.source = [&rig, synth = rig.source](const CaptureRunStart& run) {
    if (run.height == 1440) {
      run.slot->error.store(std::string("get_next_frame: display gone"));
      return;
    }
    synth(run);
  };
  rig.start();
  ASSERT_TRUE(rig.wait_for([&] { return rig.frame_count() >= 3; }, kPatience));
  rig.res->store(1440);
  ASSERT_TRUE(rig.wait_line("[capture] reverting to 1080p", kPatience));
  const std::size_t at_revert = rig.frame_count();
  ASSERT_TRUE(rig.wait_for([&] { return rig.frame_count() >= at_revert + 3; }, kPatience));
  ASSERT_TRUE(rig.stop_loop());
  EXPECT_EQ(rig.res->load(), 1080u);
  EXPECT_EQ(rig.heights(), (std::vector<std::uint32_t>{1080, 1440, 1080}));
  EXPECT_TRUE(has_line(rig.log->copy(), "[capture] get_next_frame: display gone (at 1440p)"));
}

TEST(EncodeLoop, CaptureErrorBeforeAnyFrameStopsTheLoop) {
  LoopRig rig;
  rig.source = [](const CaptureRunStart& run) { run.slot->error.store(std::string("build failed: no display")); };
  rig.start();
  ASSERT_TRUE(rig.wait_line("[capture] stopped (gen 1)", kPatience));
  const auto lines = rig.log->copy();
  EXPECT_TRUE(has_line(lines, "[capture] build failed: no display (at 1080p)"));
  EXPECT_FALSE(has_line(lines, "[capture] reverting"));
  EXPECT_EQ(rig.gen->load(), 1u) << "the loop itself leaves the generation alone";
  EXPECT_EQ(rig.frame_count(), 0u);
}

TEST(EncodeLoop, WideFramesAreScaledForTheCaptureHeight) {
  struct Case {
    std::size_t w, h;
    std::uint32_t height;
    std::size_t out_w, out_h;
  } cases[] = {
      {3840, 2160, 1080, 1920, 1080},  // halved
      {2560, 1440, 1080, 1920, 1080},  // three quarters
      {2560, 1600, 1080, 1920, 1200},
      {1366, 768, 720, 1366, 768},     // not a multiple of 8: as it is
  };
  for (const auto& c : cases) {
    LoopRig rig;
    rig.res->store(c.height);
    rig.source = [c](const CaptureRunStart& run) { fixed_capture(c.w, c.h, run); };
    rig.start();
    ASSERT_TRUE(rig.wait_for([&] { return rig.frame_count() >= 2; }, kPatience)) << c.w << "x" << c.h;
    ASSERT_TRUE(rig.stop_loop());
    EXPECT_EQ(decode_all(rig.frames()).front(), (std::pair<std::size_t, std::size_t>{c.out_w, c.out_h}))
        << c.w << "x" << c.h << " at " << c.height << "p";
  }
}

TEST(EncodeLoop, AFrameTooShortForItsRowsIsRefusedAndTheLoopGoesOn) {
  LoopRig rig;
  rig.res->store(720);
  // Two short frames (one byte missing, then a quarter of the rows), then good ones.
  rig.source = [](const CaptureRunStart& run) {
    const std::size_t w = 640, h = 400;
    for (const std::size_t bytes : {w * h * 4 - 1, w * h}) {
      run.slot->pulled.fetch_add(1);
      run.slot->frame.store(CapturedFrame{w, h, std::vector<std::uint8_t>(bytes, 0x40)});
      std::this_thread::sleep_for(100ms);
    }
    fixed_capture(w, h, run);
  };
  rig.start();
  ASSERT_TRUE(rig.wait_for([&] { return rig.frame_count() >= 3; }, kPatience));
  ASSERT_TRUE(rig.stop_loop(10s));
  const auto lines = rig.log->copy();
  EXPECT_TRUE(has_line(lines, "[capture] frame refused #1: 1023999 bytes cannot hold 640x400 BGRA"));
  EXPECT_FALSE(has_line(lines, "[capture] frame refused #2")) << "the first refusal and every 300th are logged";
  const auto frames = rig.frames();
  EXPECT_TRUE(is_keyframe(frames[0].data)) << "the first frame sent is the first good one";
  EXPECT_EQ(decode_all(frames).front(), (std::pair<std::size_t, std::size_t>{640, 400}));
}

TEST(EncodeLoop, FullQueueKeepsTwoFramesAndDropsTheRest) {
  LoopRig rig;
  std::atomic<std::uint64_t> taken{0};
  rig.source = [&taken](const CaptureRunStart& run) { cheap_capture(run, taken); };
  rig.start(/*drain=*/false);
  ASSERT_TRUE(rig.wait_line("[host] video send backlog: 1 frames dropped so far", kPatience));
  // Counted in frames the loop took, not in time: ten more after the first drop.
  const std::uint64_t at_first_drop = taken.load();
  ASSERT_TRUE(rig.wait_for([&] { return taken.load() >= at_first_drop + 10; }, kPatience));
  ASSERT_TRUE(rig.stop_loop(10s));
  // Every frame encoded after the first drop was dropped too (the encoder may skip a few).
  EXPECT_GE(rig.dropped(), 8u);
  const auto lines = rig.log->copy();
  if (rig.dropped() < 150) {
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("[host] video send backlog: "); }),
              1)
        << "one line for the first drop, the next at the 150th";
  }
  std::vector<EncodedFrame> queued;
  while (auto f = runtime::block_on(rig.rt(), rig.frames_rx().recv())) queued.push_back(std::move(*f));
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_TRUE(is_keyframe(queued[0].data)) << "the first two frames wait, later ones are dropped";
  EXPECT_FALSE(is_keyframe(queued[1].data));
}

// A dropped frame breaks the viewer's chain of references: the first frame the queue accepts
// after a drop is a keyframe, long before the periodic one. While the queue stays full (a viewer
// that has not answered yet) no frame is forced to be a key frame: dropped key frames would run
// the encoder's rate control into a debt that it pays back by dropping nearly every frame once
// the viewer is there.
TEST(EncodeLoop, TheFirstFrameAcceptedAfterADropIsAKeyframeAndAFullQueueGetsNone) {
  KeyframeLog keyframes;  // outlives the loop
  LoopRig rig;
  std::atomic<std::uint64_t> taken{0};
  rig.source = [&taken](const CaptureRunStart& run) { cheap_capture(run, taken); };
  rig.options.on_encoded = keyframes.hook();
  rig.start(/*drain=*/false);
  ASSERT_TRUE(rig.wait_line("[host] video send backlog: 1 frames dropped so far", 30s));
  // Well past the first drop (at the third frame), before the periodic key frame at the 60th.
  ASSERT_TRUE(rig.wait_for([&] { return keyframes.encodes() >= 40; }, kPatience));
  {
    const auto keys = keyframes.keys();
    ASSERT_TRUE(keys[0].value_or(false));
    for (std::size_t i = 1; i < 40; ++i) {
      EXPECT_FALSE(keys[i].value_or(false)) << "encoded while the queue was full, frame " << i;
    }
  }
  std::vector<EncodedFrame> got;
  for (int i = 0; i < 3; ++i) {
    auto frame = runtime::block_on(rig.rt(), runtime::timeout(30s, rig.frames_rx().recv()));
    ASSERT_TRUE(frame && *frame) << "frame " << i;
    got.push_back(std::move(**frame));
  }
  ASSERT_TRUE(rig.stop_loop());
  EXPECT_TRUE(is_keyframe(got[0].data)) << "the first frame of the session";
  EXPECT_FALSE(is_keyframe(got[1].data));
  EXPECT_TRUE(is_keyframe(got[2].data)) << "the first frame accepted after the drops";
}

TEST(EncodeLoop, FallsBackToLossBasedWithoutFeedback) {
  LoopRig rig;
  rig.start();
  ASSERT_TRUE(rig.wait_line("[cc] no TWCC feedback after 5000ms - falling back to abr", kPatience));
  ASSERT_TRUE(rig.wait_for([&] { return rig.frame_count() > 60u; }, kPatience));
  ASSERT_TRUE(rig.stop_loop());
  const auto texts = rig.telemetry();
  EXPECT_NE(std::find(texts.begin(), texts.end(), std::string(ratectl::kFallbackText)), texts.end());
  // The loop went on encoding under the loss-based controller.
  EXPECT_GT(rig.frame_count(), 60u);
}

TEST(EncodeLoop, SetsThePacingRateFromItsTargetWheneverTheTargetChanges) {
  LoopRig rig;
  rig.env_.set("RC_RELAY_CAP", "3000");
  std::mutex mutex;
  std::vector<std::uint64_t> rates;
  rig.pacing_rate = [&](std::uint64_t bps) {
    std::lock_guard lock(mutex);
    rates.push_back(bps);
  };
  const auto count = [&] {
    std::lock_guard lock(mutex);
    return rates.size();
  };
  rig.start();
  ASSERT_TRUE(rig.wait_for([&] { return rig.frame_count() > 3u; }, kPatience));
  // The viewer reports a relayed link: the cap, and with it the target, comes down.
  rig.stats->link.store(2);
  ASSERT_TRUE(rig.wait_line("[cc] link=relay -> cap 3000", kPatience));
  ASSERT_TRUE(rig.wait_for([&] { return count() >= 2u; }, kPatience));
  const std::size_t frames = rig.frame_count();
  ASSERT_TRUE(rig.wait_for([&] { return rig.frame_count() > frames + 10; }, kPatience));
  ASSERT_TRUE(rig.stop_loop());
  std::lock_guard lock(mutex);
  EXPECT_EQ(rates.front(), 12000u * 2000u) << "2 × the 1080p cap, the target the loop starts at";
  EXPECT_LE(rates.back(), 3000u * 2000u) << "2 × a target under the relayed cap";
  EXPECT_EQ(rates.back() % 2000, 0u) << "2 × a target in kbit/s";
  for (std::size_t i = 1; i < rates.size(); ++i) EXPECT_NE(rates[i], rates[i - 1]) << "set only when the target changed";
}

TEST(EncodeLoop, StatisticsAndDiagnosticsLines) {
  LoopRig rig;
  rig.options.diag = true;
  rig.options.stats_every = 1s;
  rig.start();
  ASSERT_TRUE(rig.wait_line("[capture] pulled=", kPatience));
  ASSERT_TRUE(rig.wait_line("[diag1s] host pulled=", kPatience));
  ASSERT_TRUE(rig.stop_loop());
  for (const auto& l : rig.log->copy()) {
    if (l.starts_with("[capture] pulled=")) {
      EXPECT_NE(l.find(" encoded="), std::string::npos) << l;
      EXPECT_TRUE(l.ends_with(" size=1920x1200")) << l;
    }
    if (l.starts_with("[diag1s] host")) {
      EXPECT_NE(l.find(" enc="), std::string::npos) << l;
      EXPECT_NE(l.find(" prio="), std::string::npos) << l;
    }
  }
}

// The back-off judges the smoothed work time per frame against the tick; the work time is forced
// here (what the real encoder takes depends on the machine and its load), the frames are real.
TEST(EncodeLoop, SustainedEncodeOverrunBacksOffOnce) {
  struct Case {
    const char* cpu_used;  // RC_CPU_USED, or nullptr for the default -4
    double cost_ms;        // every frame's work time as the loop sees it
    const char* line;      // the back-off line, or nullptr when none may come
  };
  // At 30 frames a second the budget is 33.3 ms, and 80 % of it is 26.7 ms.
  const Case cases[] = {
      {nullptr, 30.0,
       "[capture] encode cost 30.0ms of a 33ms budget for 1s - backing off cpu_used -4 -> -6"},
      {"-5", 40.0, "[capture] encode cost 40.0ms of a 33ms budget for 1s - backing off cpu_used -5 -> -6"},
      {nullptr, 26.0, nullptr},  // below 80 % of the budget
      {"-6", 40.0, nullptr},     // already at the faster setting
      {"-16", 40.0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cpu_used ? c.cpu_used : "default") + " " + std::to_string(c.cost_ms));
    LoopRig rig;
    rig.env_.set("RC_CC", "abr");
    if (c.cpu_used) rig.env_.set("RC_CPU_USED", c.cpu_used);
    std::atomic<std::uint64_t> taken{0};
    rig.source = [&taken](const CaptureRunStart& run) { cheap_capture(run, taken); };
    rig.options.backoff_after = 1s;
    rig.options.frame_cost = [cost = c.cost_ms](double) { return cost; };
    rig.start();
    const auto started = Clock::now();
    if (c.line) {
      ASSERT_TRUE(rig.wait_line("[capture] encode cost ", kPatience));
    }
    // Well past the sustained time, with frames still coming after any back-off: there is no
    // second one, and the re-created encoder goes on encoding.
    const std::size_t before = rig.frame_count();
    ASSERT_TRUE(rig.wait_for([&] { return rig.frame_count() >= before + 30 && Clock::now() - started >= 3s; }, kPatience));
    ASSERT_TRUE(rig.stop_loop());
    std::vector<std::string> backoffs;
    for (const auto& l : rig.log->copy())
      if (l.starts_with("[capture] encode cost ")) backoffs.push_back(l);
    if (c.line) EXPECT_EQ(backoffs, std::vector<std::string>{c.line});
    else EXPECT_TRUE(backoffs.empty()) << backoffs.front();
  }
}

// Feedback for a link that carries everything on time: every packet received, a steady delay.
void publish_quiet_feedback(rc_net::TwccFeedback& feedback, std::atomic<bool>& stop) {
  const Clock::time_point start = Clock::now();
  std::uint64_t seq = 0;
  while (!stop.load()) {
    const auto us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    std::vector<rc_net::TwccResult> results;
    for (int i = 0; i < 10; ++i) {
      const std::uint64_t send = us + static_cast<std::uint64_t>(i) * 2000;
      results.push_back({seq++, send, static_cast<std::int64_t>(send + 20000), 1200, true});
    }
    rc_net::twcc_publish(feedback, std::move(results));
    std::this_thread::sleep_for(20ms);
  }
}

// The feedback publisher on a thread of its own, stopped and joined at the end of the scope.
class QuietFeedback {
 public:
  explicit QuietFeedback(rc_net::TwccFeedback& feedback)
      : thread_([this, &feedback] { publish_quiet_feedback(feedback, stop_); }) {}
  ~QuietFeedback() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(EncodeLoop, StillScreenIsRefined) {
  LoopRig rig;
  rig.mode = "still";  // frames for 3 s, then a still screen
  QuietFeedback feedback(*rig.twcc);
  rig.start();
  ASSERT_TRUE(rig.wait_line("[refine] window done: ", kPatience));
  feedback.stop();
  ASSERT_TRUE(rig.stop_loop());
  const auto lines = rig.log->copy();
  EXPECT_FALSE(has_line(lines, "[cc] no TWCC feedback")) << "feedback kept the delay-based controller";
  EXPECT_FALSE(has_line(lines, "[refine] encode failed"));
  // Refinement frames went out after the last captured frame and still decode.
  decode_all(rig.frames());
}

TEST(EncodeLoop, RefinementOffMakesNoPasses) {
  // A screen that changes for ten frames, each stored once the loop has encoded the one before,
  // and then stands still: counted, so that a slow machine cannot blur where the moving ends.
  constexpr std::size_t kMoving = 10;
  std::atomic<std::size_t> encoded{0};
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> still{false};
  LoopRig rig;
  rig.env_.set("RC_IDLE_REFINE", " off ");
  rig.options.on_encoded = [&](const EncodedFrameSeen& f) {
    if (!f.packet.empty()) sent.fetch_add(1);
    encoded.fetch_add(1);
  };
  rig.source = [&](const CaptureRunStart& run) {
    const std::size_t w = 640, h = 400;
    for (std::size_t k = 0; k < kMoving && !run.stop->load(); ++k) {
      CapturedFrame frame{w, h, std::vector<std::uint8_t>(w * h * 4)};
      for (std::size_t i = 0; i < frame.bgra.size(); ++i) {
        frame.bgra[i] = static_cast<std::uint8_t>((i / 4 + k * 37) * 7 % 251);
      }
      run.slot->pulled.fetch_add(1);
      run.slot->frame.store(std::move(frame));
      const auto until = Clock::now() + kPatience;
      while (encoded.load() <= k && !run.stop->load() && Clock::now() < until) std::this_thread::sleep_for(2ms);
    }
    still.store(true);
    while (!run.stop->load() && run.session_gen->load() == run.gen) std::this_thread::sleep_for(10ms);
  };
  QuietFeedback feedback(*rig.twcc);
  rig.start();
  ASSERT_TRUE(rig.wait_for([&] { return still.load() && rig.frame_count() == sent.load(); }, kPatience));
  EXPECT_EQ(encoded.load(), kMoving);
  const std::size_t still_count = rig.frame_count();
  // Well past the idle time after which a pass would come, and past several passes' spacing; the
  // loop reads the same clock, so a slow machine only gives it more ticks to go wrong in.
  std::this_thread::sleep_for(1500ms);
  feedback.stop();
  ASSERT_TRUE(rig.stop_loop());
  EXPECT_EQ(rig.frame_count(), still_count);
  EXPECT_EQ(encoded.load(), kMoving);
  EXPECT_FALSE(has_line(rig.log->copy(), "[refine]"));
}

}  // namespace
}  // namespace kelvora
