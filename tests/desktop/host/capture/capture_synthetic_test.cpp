// The synthetic capture source: its pictures to the bit, the scroll and band of its frames, and
// the end conditions of a run.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>

#include <desktop/host/capture/capture.h>

#include "capture_test_run.h"
#include "test_env.h"

namespace kelvora {
namespace {
using testing::Bgra;
using testing::CaptureRun;
using testing::pixel_at;

using namespace std::chrono_literals;

// An independent xorshift64* that can jump to the n-th draw of a run.
std::uint32_t reference_draw(std::uint64_t n) {
  // Xorshift maps a zero state to zero, so the state has to start from a nonzero seed.
  std::uint64_t x = 0x5EED1234;
  std::uint32_t r = 0;
  // Each call replays the run from the seed, so its cost grows with n. The bound is inclusive: n =
  // 0 makes one step and returns the first draw.
  for (std::uint64_t i = 0; i <= n; ++i) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    // The draw is the upper half of the 64-bit product. The multiplied value never goes back into
    // x, so the next step continues from the plain state.
    r = static_cast<std::uint32_t>((x * 0x2545F4914F6CDD1DULL) >> 32);
  }
  return r;
}

// The gradient pixel at (x, y) from its two draws, 2 * (y * width + x) and the one after.
Bgra reference_gradient(std::size_t width, std::size_t x, std::size_t y) {
  // Pixels take their draws in row order, two each: at width 1280, pixel (5, 3) uses draws 7690
  // and 7691.
  const std::uint64_t first = 2 * (y * width + x);
  const std::uint32_t r1 = reference_draw(first);
  const std::uint32_t r2 = reference_draw(first + 1);
  const float cy = 50.0f * std::cos(0.011f * static_cast<float>(y));
  float v = 70.0f * std::sin(0.013f * static_cast<float>(x));
  // The sum is built one float addition at a time. Another order could round differently, and
  // after the cut to an integer that can shift a channel by one, which the exact comparison would
  // report.
  v = v + 110.0f;
  v = v + cy;
  v = v + (static_cast<float>(r1 % 41) - 20.0f);
  // The noise adds -20 to 20, so v can fall to about -30 and needs the clamp before it is cut to
  // an integer. At (0, 0) the waves give 160 and the noise -9, hence 151.
  const int g = static_cast<int>(std::fmin(std::fmax(v, 0.0f), 255.0f));
  const int n = static_cast<int>(r2 % 25);
  // Blue loses n and red gains half of it, rounded down. With g = 149 and n = 4 the pixel is 145,
  // 149, 151.
  return {g - n < 0 ? 0 : g - n, g, g + n / 2 > 255 ? 255 : g + n / 2, 255};
}

// A height of 0 and the unlisted 480 both give the 1080 picture. Pictures are 16:10, so they are
// taller than the height asked for.
TEST(SyntheticCapture, PictureSizeFollowsTheCaptureHeight) {
  struct Case {
    std::uint32_t height;
    std::size_t width, picture_height;
  };
  for (const Case& c : {Case{720, 1280, 800}, Case{1440, 2560, 1600}, Case{1080, 1920, 1200}, Case{0, 1920, 1200},
                        Case{480, 1920, 1200}}) {
    const PictureSize size = synthetic_picture_size(c.height);
    EXPECT_EQ(size.width, c.width) << c.height;
    EXPECT_EQ(size.height, c.picture_height) << c.height;
  }
}

// Anchors reference_draw itself, as the noise and gradient tests compare the canvas with it.
TEST(SyntheticCapture, GeneratorMatchesKnownDraws) {
  // First draws of xorshift64* seeded with 0x5EED1234, computed apart from the program.
  const std::uint32_t known[] = {0xa90bf9c3, 0xcb98cd19, 0xe23c71fb, 0x2846c2e6, 0xdd610056, 0x62de1714};
  for (std::uint64_t i = 0; i < 6; ++i) EXPECT_EQ(reference_draw(i), known[i]) << i;
}

TEST(SyntheticCapture, NoiseCanvasIsOneDrawPerByte) {
  const PictureSize size = synthetic_picture_size(720);
  const auto canvas = draw_synthetic_canvas("noise", size);
  // The 256 extra rows leave room for scrolling: the largest offset, 255, plus 800 picture rows
  // still ends inside the canvas.
  ASSERT_EQ(canvas.size(), 1280u * (800 + 256) * 4);
  // Each byte is the low byte of its own draw, 0xa90bf9c3 giving 0xc3. Alpha is noise too, not a
  // fixed 255.
  EXPECT_EQ(pixel_at(canvas, 1280, 0, 0), (Bgra{0xc3, 0x19, 0xfb, 0xe6}));
  EXPECT_EQ(pixel_at(canvas, 1280, 1, 0), (Bgra{0x56, 0x14, static_cast<int>(reference_draw(6) & 0xFF), static_cast<int>(reference_draw(7) & 0xFF)}));
  for (std::size_t offset : {std::size_t{4 * 1280 * 3 + 17}, std::size_t{4 * 1280 * 20 + 4 * 7 + 3}}) {
    EXPECT_EQ(canvas[offset], reference_draw(offset) & 0xFF) << offset;
  }
}

TEST(SyntheticCapture, GradientCanvasMatchesReference) {
  const PictureSize size = synthetic_picture_size(720);
  // Mode names match exactly: a capital letter or a leading space is enough to get the gradient
  // instead of the "still" canvas.
  for (const std::string mode : {"", "Still", " still", "gradient"}) {
    const auto canvas = draw_synthetic_canvas(mode, size);
    ASSERT_EQ(canvas.size(), 1280u * 1056 * 4);
    // Worked out apart from the program for the first pixels.
    EXPECT_EQ(pixel_at(canvas, 1280, 0, 0), (Bgra{151, 151, 151, 255})) << mode;
    EXPECT_EQ(pixel_at(canvas, 1280, 1, 0), (Bgra{145, 149, 151, 255})) << mode;
    EXPECT_EQ(pixel_at(canvas, 1280, 2, 0), (Bgra{161, 179, 188, 255})) << mode;
    for (auto [x, y] : {std::pair<std::size_t, std::size_t>{5, 3}, {700, 1}, {1279, 2}})
      EXPECT_EQ(pixel_at(canvas, 1280, x, y), reference_gradient(1280, x, y)) << mode << " " << x << "," << y;
  }
}

TEST(SyntheticCapture, TextCanvasHasBandsOf18Rows) {
  const PictureSize size = synthetic_picture_size(720);
  for (const std::string mode : {"text", "still"}) {
    const auto canvas = draw_synthetic_canvas(mode, size);
    // First text row worked out apart from the program: the second pixel is a dark "glyph" one.
    EXPECT_EQ(pixel_at(canvas, 1280, 0, 0), (Bgra{235, 235, 235, 255})) << mode;
    EXPECT_EQ(pixel_at(canvas, 1280, 1, 0), (Bgra{35, 35, 35, 255})) << mode;
    EXPECT_EQ(pixel_at(canvas, 1280, 2, 0), (Bgra{235, 235, 235, 255})) << mode;
    // Rows 18..35 are blank, 36 is text again.
    int dark_in_blank = 0;
    int dark_in_text = 0;
    for (std::size_t x = 0; x < 1280; ++x) {
      // Each comparison adds 0 or 1, so one pixel off the background anywhere in the 18 rows fails
      // the test.
      for (std::size_t y = 18; y < 36; ++y) dark_in_blank += pixel_at(canvas, 1280, x, y).g != 235;
      dark_in_text += pixel_at(canvas, 1280, x, 36).g < 60;
    }
    EXPECT_EQ(dark_in_blank, 0) << mode;
    EXPECT_GT(dark_in_text, 100) << mode;
  }
}

TEST(SyntheticCapture, FramesScrollOneRowAndCarryTheBand) {
  const PictureSize size = synthetic_picture_size(720);
  const auto canvas = draw_synthetic_canvas("noise", size);
  const std::size_t row = size.width * 4;
  const auto row_of = [&](const std::vector<std::uint8_t>& image, std::size_t y) {
    return std::vector<std::uint8_t>(image.begin() + static_cast<long>(y * row), image.begin() + static_cast<long>((y + 1) * row));
  };
  // 255 is the last scroll offset, 256 wraps to 0 and 300 gives 44.
  for (std::uint64_t k : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{255}, std::uint64_t{256}, std::uint64_t{300}}) {
    const auto frame = synthetic_frame(canvas, size, k);
    ASSERT_EQ(frame.size(), size.width * size.height * 4);
    // The band moves 7 rows a frame and its top stays within 0 to 760, so all 40 rows fit. For k =
    // 300 it is 2100 % 761 = 578.
    const std::size_t band_top = (7 * k) % (size.height - 40 + 1);
    for (std::size_t y : {std::size_t{0}, std::size_t{39}, std::size_t{40}, std::size_t{400}, std::size_t{799}, band_top,
                          band_top + 39, band_top + 40}) {
      // With the band at its lowest place, band_top + 40 would be 800, one past the last row.
      if (y >= size.height) continue;
      auto expected = row_of(canvas, y + k % 256);
      // The band adds 60 to all four bytes, alpha included, and wraps modulo 256: 200 becomes 4.
      if (y >= band_top && y < band_top + 40)
        for (auto& byte : expected) byte = static_cast<std::uint8_t>(byte + 60);
      EXPECT_EQ(row_of(frame, y), expected) << "k " << k << " row " << y;
    }
  }
}

TEST(SyntheticCapture, RunStoresFramesAndLogsItsLine) {
  CaptureRun run;
  run.start_synthetic("noise", 60, 720);
  ASSERT_TRUE(run.wait_pulled(3));
  std::optional<CapturedFrame> frame = run.slot->frame.take();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 1280u);
  EXPECT_EQ(frame->height, 800u);
  EXPECT_EQ(frame->bgra.size(), 1280u * 800 * 4);
  EXPECT_EQ(run.log.copy(), std::vector<std::string>{"[capture] synthetic capture (noise) 1280x800 @60fps"});
  EXPECT_FALSE(run.slot->error.take());
}

TEST(SyntheticCapture, EachEndConditionEndsTheRunWithinAPeriod) {
  struct Case {
    const char* name;
    std::function<void(CaptureRun&)> change;
  };
  const Case cases[] = {
      {"stop flag", [](CaptureRun& r) { r.stop->store(true); }},
      {"generation", [](CaptureRun& r) { r.gen->store(8); }},
      {"other height", [](CaptureRun& r) { r.res->store(1440); }},
  };
  for (const Case& c : cases) {
    CaptureRun run;
    run.start_synthetic("text", 60, 720);
    ASSERT_TRUE(run.wait_pulled(1)) << c.name;
    // The change comes only after a first pull, so the end is not mistaken for a run that never
    // started.
    c.change(run);
    EXPECT_EQ(run.done.wait_for(2s), std::future_status::ready) << c.name;
  }
}

TEST(SyntheticCapture, RequestOf1080KeepsARunAt1080Going) {
  CaptureRun run;
  run.start_synthetic("noise", 60, 1080);
  ASSERT_TRUE(run.wait_pulled(1));
  run.res->store(1080);
  // Read after the store, so the three further pulls are counted from a point where the request is
  // already in place.
  const std::uint64_t before = run.slot->pulled.load();
  EXPECT_TRUE(run.wait_pulled(before + 3));
  EXPECT_EQ(run.done.wait_for(0ms), std::future_status::timeout);
}

TEST(SyntheticCapture, StillModePausesAfterThreeSecondsOfEight) {
  CaptureRun run;
  run.start_synthetic("still", 60, 720);
  ASSERT_TRUE(run.wait_pulled(1));
  // The run's start instant lies before its first frame.
  const auto first = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(first + 1500ms);
  // More than the first frame (at 60 fps about 90; a slow or instrumented build makes fewer).
  EXPECT_GT(run.slot->pulled.load(), 2u) << "frames flow in the first 3 s";
  // The run began before `first`, so by now it is at least 3.3 s old and inside its pause.
  std::this_thread::sleep_until(first + 3300ms);
  const std::uint64_t paused_at = run.slot->pulled.load();
  std::this_thread::sleep_until(first + 4300ms);
  EXPECT_EQ(run.slot->pulled.load(), paused_at) << "no frames from 3 s to 8 s";
  EXPECT_EQ(run.done.wait_for(0ms), std::future_status::timeout) << "the run goes on while paused";
}

TEST(SyntheticCapture, EnvironmentTextChoosesTheModeUntrimmed) {
  struct Case {
    const char* value;
    const char* line;
  };
  for (const Case& c : {Case{"", "[capture] synthetic capture () 1280x800 @30fps"},
                        Case{" still", "[capture] synthetic capture ( still) 1280x800 @30fps"},
                        Case{"noise", "[capture] synthetic capture (noise) 1280x800 @30fps"}}) {
    // Declared before the run, so the run is destroyed first and the variable stays set for its
    // whole life.
    testing::ScopedEnv env;
    env.set("RC_SYNTH_CAPTURE", c.value);
    CaptureRun run;
    run.start_thread(30, 720);
    ASSERT_TRUE(run.wait_pulled(1)) << c.value;
    EXPECT_EQ(run.log.copy(), std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace kelvora
