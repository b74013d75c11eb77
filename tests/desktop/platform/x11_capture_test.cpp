// Screen capture of a real X server: pixels, change detection, still screens and the capture
// thread's use of it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <desktop/host/capture/capture.h>
#include <desktop/platform/screen_capture.h>

#include "capture_test_run.h"
#include "platform/test_window.h"
#include "platform/x_server.h"
#include "test_env.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using testing::Bgra;
using testing::CaptureRun;
using testing::pixel_at;
using testing::PrivateXServer;
using testing::TestWindow;

// Waits for frames for at most `limit`, returning the first one.
std::optional<platform::ScreenFrame> wait_frame(platform::ScreenCapturer& capturer, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    platform::NextFrame next = capturer.next_frame(200ms);
    if (auto* frame = std::get_if<platform::ScreenFrame>(&next)) return std::move(*frame);
    if (auto* error = std::get_if<runtime::Error>(&next)) {
      ADD_FAILURE() << "next_frame failed: " << error->text;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

struct ServerVariant {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const ServerVariant& variant, std::ostream* os) { *os << variant.name; }

class ScreenCaptureOnServer : public ::testing::TestWithParam<ServerVariant> {};

TEST_P(ScreenCaptureOnServer, DeliversTheScreenAtOnceThenOnlyChanges) {
  PrivateXServer server(GetParam().args);
  if (!server.ok()) GTEST_SKIP() << server.skip_reason();
  TestWindow window(100, 50, 200, 100);
  window.fill(0, 0, 200, 100, 0xFF2040);
  // The pointer sits on the window: the cursor must not be in the picture.
  XWarpPointer(window.display(), None, DefaultRootWindow(window.display()), 0, 0, 0, 0, 150, 80);
  XSync(window.display(), False);

  auto built = platform::build_screen_capturer({30, false, 1080}, {});
  ASSERT_TRUE(built) << built.error();
  platform::ScreenCapturer& capturer = **built;
  ASSERT_TRUE(capturer.start());

  // The first frame comes at once, the native size of the screen, with opaque alpha.
  auto first = wait_frame(capturer, 2s);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->width, 800u);
  ASSERT_EQ(first->height, 600u);
  ASSERT_EQ(first->bgra.size(), 800u * 600 * 4);
  for (std::size_t y = 80; y < 100; ++y)
    for (std::size_t x = 150; x < 170; ++x)
      ASSERT_EQ(pixel_at(first->bgra, 800, x, y), (Bgra{0x40, 0x20, 0xFF, 255})) << x << "," << y;
  EXPECT_EQ(pixel_at(first->bgra, 800, 100, 50), (Bgra{0x40, 0x20, 0xFF, 255}));
  EXPECT_EQ(pixel_at(first->bgra, 800, 299, 149), (Bgra{0x40, 0x20, 0xFF, 255}));

  // A still screen delivers nothing.
  EXPECT_FALSE(wait_frame(capturer, 500ms)) << "a frame came from a still screen";

  // A change does.
  window.fill(20, 10, 30, 30, 0x00FF00);
  auto changed = wait_frame(capturer, 3s);
  ASSERT_TRUE(changed) << "no frame after the screen changed";
  EXPECT_EQ(pixel_at(changed->bgra, 800, 125, 65), (Bgra{0, 0xFF, 0, 255}));
  EXPECT_EQ(pixel_at(changed->bgra, 800, 150, 80), (Bgra{0x40, 0x20, 0xFF, 255}));
  capturer.stop();
}

// A screen that changes all the time, also while a frame is read, goes on delivering frames, and
// the last change is delivered too once the screen is still.
TEST_P(ScreenCaptureOnServer, AScreenThatKeepsChangingKeepsDelivering) {
  PrivateXServer server(GetParam().args);
  if (!server.ok()) GTEST_SKIP() << server.skip_reason();
  auto built = platform::build_screen_capturer({30, false, 1080}, {});
  ASSERT_TRUE(built) << built.error();
  platform::ScreenCapturer& capturer = **built;
  ASSERT_TRUE(capturer.start());
  ASSERT_TRUE(wait_frame(capturer, 2s));

  std::atomic<bool> stop{false};
  std::atomic<bool> release{false};
  std::atomic<unsigned> painted{0};
  std::thread painter([&] {
    TestWindow window(0, 0, 400, 300);
    for (unsigned i = 1; !stop.load() && i < 20000; ++i) {  // at most about 40 s
      window.fill(0, 0, 400, 300, (i % 2) ? 0x2060A0 : 0xA06020);
      painted.store(i);
      std::this_thread::sleep_for(2ms);
    }
    window.fill(0, 0, 400, 300, 0x10E010);  // the last change
    painted.store(0);
    // Kept on the screen until the test has read it.
    for (int i = 0; !release.load() && i < 3000; ++i) std::this_thread::sleep_for(10ms);
  });
  int frames = 0;
  for (; frames < 30; ++frames) {
    if (!wait_frame(capturer, 5s)) break;
  }
  EXPECT_EQ(frames, 30) << "frames stopped coming while the screen changed";
  stop.store(true);
  std::optional<platform::ScreenFrame> last;
  for (int i = 0; i < 100 && painted.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    auto frame = wait_frame(capturer, 1s);
    if (frame) last = std::move(frame);
    else if (last && pixel_at(last->bgra, 800, 200, 150) == (Bgra{0x10, 0xE0, 0x10, 255})) break;
  }
  release.store(true);
  painter.join();
  capturer.stop();
  ASSERT_TRUE(last.has_value()) << "the last change never came";
  EXPECT_EQ(pixel_at(last->bgra, 800, 200, 150), (Bgra{0x10, 0xE0, 0x10, 255})) << "the last change never came";
}

INSTANTIATE_TEST_SUITE_P(Variants, ScreenCaptureOnServer,
                         ::testing::Values(ServerVariant{"AllExtensions", {}},
                                           ServerVariant{"NoDamage", {"-extension", "DAMAGE"}},
                                           ServerVariant{"NoSharedMemory", {"-extension", "MIT-SHM"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScreenCaptureThread, StoresScreenFramesOnlyWhenTheScreenChanges) {
  PrivateXServer server;
  if (!server.ok()) GTEST_SKIP() << server.skip_reason();
  TestWindow window(0, 0, 64, 64);
  window.fill(0, 0, 64, 64, 0x123456);
  for (const char* synth : {static_cast<const char*>(nullptr), "\xff"}) {
    testing::ScopedEnv env;
    // Unset, or not valid text: the screen is captured.
    if (synth) env.set("RC_SYNTH_CAPTURE", synth);
    else env.unset("RC_SYNTH_CAPTURE");
    CaptureRun run;
    run.start_thread(60, 1080);
    ASSERT_TRUE(run.wait_pulled(1, 3s));
    auto frame = run.take_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 800u);
    EXPECT_EQ(frame->height, 600u);
    EXPECT_EQ(pixel_at(frame->bgra, 800, 10, 10), (Bgra{0x56, 0x34, 0x12, 255}));

    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(run.slot->pulled.load(), 1u) << "a still screen stores no frames";
    window.fill(0, 0, 8, 8, 0xFFFFFF);
    EXPECT_TRUE(run.wait_pulled(2, 3s)) << "a change stores a frame";

    // The thread sees a stop even while the screen stands still.
    run.stop->store(true);
    EXPECT_EQ(run.done.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(run.slot->error.take());
    EXPECT_TRUE(run.log.copy().empty());
  }
}

// Each output resolution on screens of several sizes: the output's width with the screen's aspect
// ratio kept and an even height, never above the screen's own size; the picture is scaled, not
// cut (the left half of the screen stays the left half of the frame).
TEST(ScreenCaptureOutputSize, FramesHaveTheOutputWidthAndTheScreensAspect) {
  struct Case {
    std::uint32_t output_height;
    std::size_t width, height;
  };
  struct Screen {
    const char* geometry;
    unsigned width, height;
    std::vector<Case> cases;
  };
  const Screen screens[] = {
      {"1920x1080x24", 1920, 1080, {{720, 1280, 720}, {1080, 1920, 1080}, {1440, 1920, 1080}}},
      {"2560x1440x24", 2560, 1440, {{720, 1280, 720}, {1080, 1920, 1080}, {1440, 2560, 1440}}},
      // 767 × 1280 / 1366 = 718.7: the nearest even height is 718; unscaled, the odd height stays.
      {"1366x767x24", 1366, 767, {{720, 1280, 718}, {1080, 1366, 767}, {1440, 1366, 767}}},
  };
  for (const Screen& screen : screens) {
    SCOPED_TRACE(screen.geometry);
    PrivateXServer server({}, screen.geometry);
    if (!server.ok()) GTEST_SKIP() << server.skip_reason();
    TestWindow left(0, 0, screen.width / 2, screen.height);
    left.fill(0, 0, screen.width / 2, screen.height, 0xE01020);
    TestWindow right(static_cast<int>(screen.width / 2), 0, screen.width - screen.width / 2, screen.height);
    right.fill(0, 0, screen.width - screen.width / 2, screen.height, 0x1030C0);
    for (const Case& c : screen.cases) {
      SCOPED_TRACE(c.output_height);
      auto built = platform::build_screen_capturer({30, false, c.output_height}, {});
      ASSERT_TRUE(built) << built.error();
      ASSERT_TRUE((*built)->start());
      auto frame = wait_frame(**built, 3s);
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->width, c.width);
      EXPECT_EQ(frame->height, c.height);
      ASSERT_EQ(frame->bgra.size(), frame->width * frame->height * 4);
      // The scaler's fixed-point averages may lose a little of each colour; alpha stays opaque.
      const auto near = [](const Bgra& p, const Bgra& want) {
        return std::abs(p.b - want.b) <= 3 && std::abs(p.g - want.g) <= 3 && std::abs(p.r - want.r) <= 3 && p.a == 255;
      };
      const Bgra red{0x20, 0x10, 0xE0, 255};
      const Bgra blue{0xC0, 0x30, 0x10, 255};
      for (std::size_t y : {std::size_t{0}, c.height / 2, c.height - 1}) {
        for (const auto& [x, want] : {std::pair{std::size_t{2}, red}, std::pair{c.width / 2 - 3, red},
                                      std::pair{c.width / 2 + 3, blue}, std::pair{c.width - 1, blue}}) {
          const Bgra p = pixel_at(frame->bgra, c.width, x, y);
          EXPECT_TRUE(near(p, want)) << p << " at " << x << "," << y << ", not " << want;
        }
      }
      // Later frames, after a change, keep the size.
      left.fill(0, 0, 64, 64, 0x00FF00);
      auto changed = wait_frame(**built, 3s);
      ASSERT_TRUE(changed);
      EXPECT_EQ(changed->width, c.width);
      EXPECT_EQ(changed->height, c.height);
      left.fill(0, 0, 64, 64, 0xE01020);
      (*built)->stop();
    }
  }
}

TEST(ScreenCaptureThread, ResolutionChangeEndsTheRun) {
  PrivateXServer server;
  if (!server.ok()) GTEST_SKIP() << server.skip_reason();
  testing::ScopedEnv env;
  env.unset("RC_SYNTH_CAPTURE");
  CaptureRun run;
  run.start_thread(30, 720);
  ASSERT_TRUE(run.wait_pulled(1, 3s));
  // An 800 × 600 screen is narrower than any output: its own size.
  auto frame = run.take_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->height, 600u);
  run.res->store(1440);
  EXPECT_EQ(run.done.wait_for(2s), std::future_status::ready);
}

TEST(ScreenCaptureThread, LostDisplayEndsTheRunWithAnError) {
  auto server = std::make_unique<PrivateXServer>();
  if (!server->ok()) GTEST_SKIP() << server->skip_reason();
  testing::ScopedEnv env;
  env.unset("RC_SYNTH_CAPTURE");
  CaptureRun run;
  run.start_thread(30, 1080);
  ASSERT_TRUE(run.wait_pulled(1, 3s));
  server.reset();  // the X server goes away; the process must live on
  ASSERT_EQ(run.done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(run.slot->error.take(), std::optional<std::string>("get_next_frame: X display connection lost"));
}

TEST(ScreenCaptureThread, NoDisplayStoresTheBuildError) {
  testing::ScopedEnv env;
  env.unset("RC_SYNTH_CAPTURE").set("DISPLAY", ":59999");
  CaptureRun run;
  run.start_thread(30, 1080);
  ASSERT_EQ(run.done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(run.slot->error.take(), std::optional<std::string>("build failed: cannot open X display :59999"));
  EXPECT_EQ(run.slot->pulled.load(), 0u);
  EXPECT_FALSE(run.slot->frame.take());
}

TEST(CaptureSupported, AnXDisplayIsSupported) {
  PrivateXServer server;
  if (!server.ok()) GTEST_SKIP() << server.skip_reason();
  const platform::CaptureSupport support = platform::capture_supported(platform::probe_desktop());
  EXPECT_TRUE(support.supported) << support.reason;
}

TEST(CaptureSupported, NoXDisplayIsNotSupported) {
  struct Case {
    const char* display;
    const char* wayland;
    const char* reason;
  };
  for (const Case& c : {
           // A WAYLAND_DISPLAY whose socket nobody listens on is no Wayland session.
           Case{nullptr, "wayland-0", "screen capture needs an X11 display (DISPLAY is not set)"},
           Case{nullptr, nullptr, "screen capture needs an X11 display (DISPLAY is not set)"},
           Case{":59999", "wayland-0", "cannot open X display :59999"},
       }) {
    testing::ScopedEnv env;
    if (c.display) env.set("DISPLAY", c.display);
    else env.unset("DISPLAY");
    if (c.wayland) env.set("WAYLAND_DISPLAY", c.wayland);
    else env.unset("WAYLAND_DISPLAY");
    const platform::CaptureSupport support = platform::capture_supported(platform::probe_desktop());
    EXPECT_FALSE(support.supported);
    EXPECT_EQ(support.reason, c.reason);
  }
}

}  // namespace
}  // namespace kelvora
