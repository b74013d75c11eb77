/*
 * Drives refine_frame_step tick by tick on a hand-moved clock and checks how a still screen is
 * encoded again at finer quantizers until the window ends. StillScreen holds the rate control, the
 * window, the scripted encoder and the clock, and builds a new RefineLoop for each step. A test
 * reports a changed screen with frame, then lets idle ticks pass; the encoder notes the time and
 * settings of the passes it gets, and the returned log lines gather in lines. A finished window
 * stays finished until the next changed screen, so tests that want another one call frame again.
 */
#include "desktop/ratectl/refine.h"

#include <deque>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace kelvora::ratectl {
namespace {

// Stands in for the VP8 encoder so that a test can choose each refinement frame's size and the
// quantizer the encoder reports.
class ScriptedEncoder : public RefineEncoder {
 public:
  // Holds the settings in force when the pass ran, so a refused quantizer or bit rate shows up as
  // the old value here.
  struct Encode {
    std::uint64_t now_ms;
    std::int32_t max_q;
    std::int32_t bitrate;
    std::int64_t pts;
  };

  // Keeps a reference, so the clock must outlive the encoder, and a temporary must not be passed.
  explicit ScriptedEncoder(const std::uint64_t& clock) : clock_(clock) {}

  std::uint64_t width() const override { return w; }
  std::uint64_t height() const override { return h; }
  std::int32_t last_bitrate() const override { return bitrate; }
  // The request is recorded before it can fail, and a failure leaves max_q as it was.
  std::optional<std::string> set_max_q(std::int32_t q) override {
    max_q_calls.push_back(q);
    if (max_q_error) return max_q_error;
    max_q = q;
    return std::nullopt;
  }
  // As with the quantizer, a refused request is still recorded but changes nothing.
  bool set_bitrate(std::int32_t kbps) override {
    bitrate_calls.push_back(kbps);
    if (refuse_bitrate) return false;
    bitrate = kbps;
    return true;
  }
  RefineEncode encode_and_send(std::span<const std::uint8_t> i420, std::int64_t pts, std::int64_t) override {
    encodes.push_back({clock_, max_q, bitrate, pts});
    // With the script used up, passes yield 5000 bytes: within the byte budget and too large to
    // count as a small frame, so frame size then does not end the window.
    if (results.empty()) return {RefineEncode::Kind::Packet, 5000, {}};
    RefineEncode r = results.front();
    results.pop_front();
    return r;
  }
  std::optional<std::int32_t> last_quantizer() const override { return quantizer; }

  void sizes(std::initializer_list<std::uint64_t> list) {
    for (auto s : list) results.push_back({RefineEncode::Kind::Packet, s, {}});
  }

  std::uint64_t w = 1920, h = 1080;
  std::int32_t bitrate = 2500;
  std::int32_t max_q = 63;
  // Coarser than 26, the value that ends a window early, so by default the climb goes on.
  std::optional<std::int32_t> quantizer = 40;
  std::optional<std::string> max_q_error;
  bool refuse_bitrate = false;
  std::deque<RefineEncode> results;
  std::vector<Encode> encodes;
  std::vector<std::int32_t> max_q_calls;
  std::vector<std::int32_t> bitrate_calls;

 private:
  const std::uint64_t& clock_;
};

constexpr std::uint64_t kTick = 33;

// An encode loop's refinement side, ticking every 33 ms on a test clock.
struct StillScreen {
  explicit StillScreen(Controller controller = Controller::DelayBased) : rc(controller) {
    rc.update_cap(1920, 1080, 1080, 1, 5000);
    // A step without feedback keeps the initial 2500 kbit/s and reports a quiet link.
    if (controller == Controller::DelayBased) {
      LoopSnapshot snapshot{};
      snapshot.now_ms = 100;
      rc.delay_step(snapshot, {}, 1);
    }
  }

  // Built anew for each step because the time and the two pointers are read here; a test that
  // flips have_frame or have_encoder sees the effect at the next step. The tests read the advanced
  // pts from the fixture afterwards, so the loop has to refer to that member, not hold a copy.
  RefineLoop loop() {
    return RefineLoop{.now_ms = now,
                      .max_q_base = 63,
                      .last_i420 = have_frame ? &i420 : nullptr,
                      .last_width = 1920,
                      .last_height = 1080,
                      .encoder = have_encoder ? &encoder : nullptr,
                      .pts = pts,
                      .last_q = last_q};
  }

  void take(RateTexts t) {
    for (auto& l : t.log_lines) lines.push_back(std::move(l));
  }

  // The screen changed at `at`.
  void frame(std::uint64_t at, bool enabled = true) {
    // The clock moves before the step runs, since both the loop and the encoder read it.
    now = at;
    RefineLoop l = loop();
    take(refine_frame_step(window, l, rc, true, enabled));
  }

  // Ticks without a new frame until `until` (inclusive) or until `stop` says so.
  template <class Stop>
  void idle_until(std::uint64_t until, Stop stop, bool enabled = true) {
    // Stops short of a tick that would pass the limit: from 1000 to 10000 the last tick is at
    // 9976, as the next would be 10009. The stop condition is tested before the clock moves, so
    // now stays at the tick that met it.
    while (now + kTick <= until && !stop()) {
      now += kTick;
      RefineLoop l = loop();
      take(refine_frame_step(window, l, rc, false, enabled));
    }
  }
  void idle_until(std::uint64_t until, bool enabled = true) {
    idle_until(until, [] { return false; }, enabled);
  }
  void idle_until_passes(std::uint32_t n) {
    // The 20 s limit keeps a test from hanging when the passes do not come; its own checks on the
    // counts then fail.
    idle_until(now + 20'000, [&] { return window.passes >= n; });
  }

  RateControl rc;
  RefineWindow window;
  std::uint64_t now = 0;
  std::int64_t pts = 0;
  std::optional<std::int32_t> last_q;
  // I420 takes one and a half bytes a pixel, 3110400 for this size. The content does not matter,
  // as the scripted encoder ignores it.
  std::vector<std::uint8_t> i420 = std::vector<std::uint8_t>(1920 * 1080 * 3 / 2);
  bool have_frame = true;
  bool have_encoder = true;
  // Bound to this object's clock: the encoder in a copy of the fixture would go on reading the
  // original's time.
  ScriptedEncoder encoder{now};
  std::vector<std::string> lines;
};

class Refine : public ::testing::Test, public StillScreen {};

TEST_F(Refine, StillScreenClimbsTheQualityTableEveryQuarterSecond) {
  frame(1000);
  // Ample time: passes fall on ticks, so the 250 ms spacing becomes eight ticks, 264 ms, and 24
  // passes span 6072 ms.
  idle_until(1000 + 20'000);
  ASSERT_EQ(encoder.encodes.size(), 24u) << "at most 24 passes";
  // The 350 ms wait counts from the first tick without a change, not from the frame itself: 1033 +
  // 350 = 1383, and the first tick from there on is 1396.
  const std::uint64_t idle_since = 1000 + kTick;
  EXPECT_GE(encoder.encodes[0].now_ms, idle_since + 350);
  EXPECT_LT(encoder.encodes[0].now_ms, idle_since + 350 + kTick);
  const std::int32_t expected_q[] = {58, 52, 44, 36, 30, 26, 26, 26};
  for (std::size_t i = 0; i < encoder.encodes.size(); ++i) {
    const auto& e = encoder.encodes[i];
    // From the sixth pass on the quantizer stays at 26, so later indexes share the last entry.
    EXPECT_EQ(e.max_q, expected_q[std::min<std::size_t>(i, 7)]) << i;
    EXPECT_EQ(e.bitrate, i == 0 ? 2500 : 10000) << i;  // then max(T, min(cap, 4 T))
    EXPECT_EQ(e.pts, static_cast<std::int64_t>(i)) << i;  // one tick per pass, like a frame
    if (i > 0) {
      EXPECT_GE(e.now_ms, encoder.encodes[i - 1].now_ms + 250) << i;
      EXPECT_LT(e.now_ms, encoder.encodes[i - 1].now_ms + 250 + kTick) << i;
    }
  }
  // The pass limit is what ends this window, since the reported quantizer stays at 40 and the
  // frames are neither small nor over budget.
  EXPECT_TRUE(window.finished);
  EXPECT_FALSE(window.open);
  // The window ended at the tick after the 24th pass.
  const std::uint64_t window_ms = encoder.encodes.back().now_ms + kTick - encoder.encodes[0].now_ms;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format("[refine] window done: 24 frames 120000B in {}ms (q=Some(40) probe=0kbps adopted=None)",
                                  window_ms));
  EXPECT_EQ(encoder.max_q, 63) << "back to the usual quantizer";
  EXPECT_EQ(encoder.bitrate, 2500) << "back to the target";
  EXPECT_FALSE(last_q.has_value());
  EXPECT_EQ(pts, 24);
}

TEST_F(Refine, LaterPassesStayWithinTheCap) {
  rc.update_cap(1280, 720, 720, 1, 5000);  // cap 6000
  frame(1000);
  idle_until_passes(2);
  ASSERT_EQ(encoder.encodes.size(), 2u);
  // Four times the 2500 target would be 10000, which the cap cuts to 6000.
  EXPECT_EQ(encoder.encodes[1].bitrate, 6000);
}

TEST_F(Refine, OverspentFrameAtTheFirstLevelFinishesTheWindow) {
  rc.adopt_target(300);  // budget max(16000, 50 × 300) = 16000 bytes
  encoder.sizes({20000});
  frame(1000);
  idle_until(10'000);
  // There is no coarser level to fall back to, so the window ends instead of trying again.
  ASSERT_EQ(encoder.encodes.size(), 1u);
  EXPECT_TRUE(window.finished);
  ASSERT_EQ(lines.size(), 1u);
  // The 33 ms are one tick: the overspending is acted on at the tick after the pass.
  EXPECT_EQ(lines[0], "[refine] window done: 1 frames 20000B in 33ms (q=Some(40) probe=0kbps adopted=None OVERSPENT)");
}

// The same 20000 bytes that end a window at a target of 300 fit here, as 50 × 600 gives 30000.
TEST_F(Refine, BudgetGrowsWithTheTarget) {
  rc.adopt_target(600);  // budget 30000 bytes
  encoder.sizes({20000});
  frame(1000);
  idle_until_passes(2);
  EXPECT_EQ(encoder.encodes.size(), 2u);
  EXPECT_FALSE(window.overspent);
}

TEST_F(Refine, OverspentFrameHigherUpRepeatsItsLevel) {
  encoder.sizes({5000, 5000, 200'000});  // budget at 2500: 125000 bytes
  frame(1000);
  idle_until_passes(7);
  ASSERT_EQ(encoder.encodes.size(), 7u);
  std::vector<std::int32_t> qs;
  for (const auto& e : encoder.encodes) qs.push_back(e.max_q);
  // The 200000-byte frame at 44 is over budget, so 44 is repeated. The climb then stops at 30: the
  // seventh pass stays there, where a climb merely delayed by one pass would have reached 26.
  EXPECT_EQ(qs, (std::vector<std::int32_t>{58, 52, 44, 44, 36, 30, 30}));
  // The back step itself counts as the last pass for the spacing.
  EXPECT_GE(encoder.encodes[3].now_ms, encoder.encodes[2].now_ms + kTick + 250);
  EXPECT_TRUE(window.overspent);
  EXPECT_EQ(window.backsteps, 1u);
}

TEST_F(Refine, TwoSmallFramesInARowEndTheWindow) {
  encoder.sizes({1500, 1500});
  frame(1000);
  idle_until(10'000);
  EXPECT_EQ(encoder.encodes.size(), 2u);
  EXPECT_TRUE(window.finished);
  ASSERT_EQ(lines.size(), 1u);
  // A match at position 0 tests the beginning of the line and leaves the duration open.
  EXPECT_EQ(lines[0].rfind("[refine] window done: 2 frames 3000B in ", 0), 0u) << lines[0];
}

TEST_F(Refine, ALargerFrameResetsTheSmallCount) {
  // The 2500-byte frame breaks the run; a plain count of small frames would have ended the window
  // after the third pass.
  encoder.sizes({1500, 2500, 1500, 1500});
  frame(1000);
  idle_until(10'000);
  EXPECT_EQ(encoder.encodes.size(), 4u);
  EXPECT_TRUE(window.finished);
}

TEST_F(Refine, FineQuantizerFinishesAtTheNextTick) {
  encoder.quantizer = 26;
  frame(1000);
  idle_until_passes(1);
  // The idle loop stops at the tick of the pass, so now is the time of that pass.
  const std::uint64_t pass_at = now;
  idle_until(pass_at + kTick);
  EXPECT_TRUE(window.finished);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[refine] window done: 1 frames 5000B in 33ms (q=Some(26) probe=0kbps adopted=None)");
  // Ticking on shows that the finished window does not start again by itself.
  idle_until(10'000);
  EXPECT_EQ(encoder.encodes.size(), 1u);
}

TEST_F(Refine, NewFrameAdoptsTheProbedRate) {
  // Set by hand, because no feedback reaches the controller in this fixture.
  rc.gcc().rx_kbps = 5000;
  frame(1000);
  idle_until_passes(3);
  const std::uint64_t first = encoder.encodes[0].now_ms;
  EXPECT_EQ(window.passes_shown(), 3u);
  // The clock jumps from the third pass, at 528 ms into the window, straight to 800 ms; ticking
  // there would have run a fourth pass at 792 ms. The adopted rate is 0.85 × 5000 = 4250.
  frame(first + 800);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[refine] window done: 3 frames 15000B in 800ms (q=Some(40) probe=5000kbps adopted=Some(4250))");
  EXPECT_EQ(rc.target_kbps(), 4250);
  EXPECT_EQ(rc.gcc().target_kbps, 4250);
  EXPECT_EQ(rc.div(), 1u);
  ASSERT_TRUE(rc.gcc().capacity.has_value());
  // The capacity estimate takes the received rate itself, without the 0.85 applied to the target.
  EXPECT_EQ(rc.gcc().capacity->mean_kbps, 5000);
  EXPECT_EQ(encoder.max_q, 63);
  // The encoder goes back to the target it had; the frame that follows takes the adopted one.
  EXPECT_EQ(encoder.bitrate, 2500);
  EXPECT_EQ(rc.bitrate_kbps(), 4250);
  EXPECT_FALSE(window.open);
  // With the count cleared, the next still period begins at the first level again.
  EXPECT_EQ(window.passes, 0u);
  EXPECT_EQ(window.passes_shown(), 0u);
  EXPECT_FALSE(last_q.has_value());
}

TEST(RefineProbe, AdoptsOnlyAClearlyHigherRateOverALongEnoughWindow) {
  struct Case {
    const char* name;
    std::uint32_t frames;
    std::uint64_t window_ms;
    double rx_kbps;
    std::int32_t cap;  // pixel cap via the frame size
    std::optional<std::int32_t> adopted;
  } cases[] = {
      {"example", 3, 800, 5000, 12000, 4250},
      {"single_frame", 1, 800, 5000, 12000, std::nullopt},
      {"short_window", 2, 499, 5000, 12000, std::nullopt},
      {"two_frames_500ms", 2, 500, 5000, 12000, 4250},
      {"low_rate", 3, 800, 399, 12000, std::nullopt},
      {"not_above_target", 3, 800, 2941, 12000, std::nullopt},  // 0.85 × 2941 = 2499.85
      {"capped", 3, 800, 9000, 6000, 6000},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, so that a rate adopted in one does not raise the target of the
    // next.
    StillScreen f;
    if (c.cap == 6000) f.rc.update_cap(1280, 720, 720, 1, 5000);
    f.rc.gcc().rx_kbps = c.rx_kbps;
    f.frame(1000);
    f.idle_until_passes(c.frames);
    // The window is timed from the first pass and has to outlast the row's passes: two take 264 ms
    // and three take 528 ms. In the capped row 0.85 × 9000 = 7650 is cut to 6000.
    f.frame(f.encoder.encodes[0].now_ms + c.window_ms);
    ASSERT_EQ(f.lines.size(), 1u) << c.name;
    const std::string adopted = c.adopted ? fmt::format("Some({})", *c.adopted) : "None";
    // The closing bracket makes the match exact, and a line marked OVERSPENT would fail it too.
    EXPECT_NE(f.lines[0].find("adopted=" + adopted + ")"), std::string::npos) << c.name << ": " << f.lines[0];
    EXPECT_EQ(f.rc.target_kbps(), c.adopted.value_or(2500)) << c.name;
  }
}

TEST_F(Refine, SwitchedOffNeverRefines) {
  frame(1000, false);
  idle_until(10'000, false);
  EXPECT_TRUE(encoder.encodes.empty());
  // Switched off, passes are not even counted, unlike passes that merely find nothing to encode.
  EXPECT_EQ(window.passes, 0u);
  EXPECT_TRUE(lines.empty());
}

TEST_F(Refine, LosingTheQuietLinkEndsTheWindowAtOnce) {
  frame(1000);
  idle_until_passes(2);
  rc.gcc().quiet = false;
  // One tick is shorter than the spacing between passes, so the window ends on the lost quiet link
  // without waiting for the next pass to fall due.
  idle_until(now + kTick);
  EXPECT_TRUE(window.finished);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[refine] window done: 2 frames 10000B", 0), 0u) << lines[0];
  rc.gcc().quiet = true;
  idle_until(10'000);
  EXPECT_EQ(encoder.encodes.size(), 2u) << "finished until the next new frame";
  frame(11'000);
  idle_until_passes(1);
  EXPECT_EQ(encoder.encodes.size(), 3u);
  EXPECT_EQ(encoder.encodes[2].max_q, 58) << "a new frame starts from the first level";
}

class RefineLossBased : public ::testing::Test, public StillScreen {
 protected:
  // The base constructor then skips the delay step, so no quiet link is reported either.
  RefineLossBased() : StillScreen(Controller::LossBased) {}
};

TEST_F(RefineLossBased, NothingUnderTheLossBasedController) {
  frame(1000);
  idle_until(10'000);
  EXPECT_TRUE(encoder.encodes.empty());
  // The window counts as finished although no pass ran.
  EXPECT_TRUE(window.finished);
}

TEST_F(Refine, PassesWithoutAFrameToRefineSendNothingAndWriteNoLine) {
  struct Variant {
    const char* name;
    bool frame, encoder;
    std::uint64_t enc_width;
  } variants[] = {{"no_kept_frame", false, true, 1920}, {"no_encoder", true, false, 1920}, {"size_changed", true, true, 1280}};
  for (const auto& v : variants) {
    window = RefineWindow{};
    lines.clear();
    encoder.encodes.clear();
    have_frame = v.frame;
    have_encoder = v.encoder;
    // In the last variant the kept frame is 1920 wide and the encoder 1280, so the buffer does not
    // fit the encoder and must not reach it.
    encoder.w = v.enc_width;
    frame(now + 1000);
    idle_until_passes(3);
    // Passes are counted even when nothing can be encoded, so they keep their spacing.
    EXPECT_EQ(window.passes, 3u) << v.name;
    EXPECT_TRUE(window.open) << v.name;
    EXPECT_TRUE(encoder.encodes.empty()) << v.name;
    frame(now + 100);
    // The window was open, but with no frame sent its end writes no line.
    EXPECT_TRUE(lines.empty()) << v.name;
    EXPECT_FALSE(window.open) << v.name;
  }
}

TEST_F(Refine, EncoderRefusalsAreLoggedOrIgnoredAndThePassGoesOn) {
  encoder.max_q_error = "vpxs_enc_set_max_q(58) failed (-2)";
  encoder.refuse_bitrate = true;
  // The script covers two passes, an error and an empty result; the third gets the default packet.
  encoder.results.push_back({RefineEncode::Kind::Error, 0, "boom"});
  encoder.results.push_back({RefineEncode::Kind::NoPacket, 0, {}});
  frame(1000);
  idle_until_passes(3);
  ASSERT_EQ(encoder.encodes.size(), 3u);
  EXPECT_EQ(encoder.bitrate, 2500) << "a refused bit rate keeps the old one";
  // Three passes make two requests, because the first pass keeps the current bit rate. A refusal
  // does not stop later passes from asking again.
  EXPECT_EQ(encoder.bitrate_calls, (std::vector<std::int32_t>{10000, 10000}));
  // The scripted error text names 58 throughout; the number in the prefix is the one really asked
  // for. The refused bit rate and the missing packet leave no line.
  EXPECT_EQ(lines, (std::vector<std::string>{"[refine] set_max_q(58) failed: vpxs_enc_set_max_q(58) failed (-2)",
                                             "[refine] encode failed: boom",
                                             "[refine] set_max_q(52) failed: vpxs_enc_set_max_q(58) failed (-2)",
                                             "[refine] set_max_q(44) failed: vpxs_enc_set_max_q(58) failed (-2)"}));
  EXPECT_EQ(window.frames, 1u) << "only the third pass gave a packet";
  EXPECT_EQ(pts, 3) << "every pass steps the pts, with or without a packet";
  lines.clear();
  frame(now + 100);
  // Ending the window still asks for the usual quantizer, although the earlier requests failed.
  EXPECT_EQ(lines.front(), "[refine] set_max_q(63) failed: vpxs_enc_set_max_q(58) failed (-2)");
}

TEST_F(Refine, FrameDivisionDoublesThePtsStep) {
  rc.adopt_target(1000);  // div 2: a frame every second tick
  frame(1000);
  idle_until_passes(2);
  ASSERT_EQ(encoder.encodes.size(), 2u);
  // The first pass goes out at 0 and moves the pts to 2; the second uses 2 and leaves 4.
  EXPECT_EQ(encoder.encodes[1].pts, 2);
  EXPECT_EQ(pts, 4);
}

TEST_F(Refine, ClearingAtCaptureStartForgetsTheWindowWithoutEndingIt) {
  frame(1000);
  idle_until_passes(2);
  // Replacing the window drops its open flag and its two counted frames, so the next changed
  // screen finds nothing to end and no summary is written.
  window = RefineWindow{};
  EXPECT_FALSE(window.open);
  frame(now + 100);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace kelvora::ratectl
