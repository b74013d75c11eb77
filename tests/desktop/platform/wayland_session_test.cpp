// The platform layer in a real headless Wayland desktop (tests/fixtures/wayland): the backend
// decision, one portal session giving the picture of a Wayland-native window and playing the
// viewer's input into it, and a refused dialog. Run by ctest's Wayland.PortalCaptureAndInput;
// skipped elsewhere.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <desktop/host/capture/screen_consent.h>
#include <desktop/host/input/input_injector.h>
#include <desktop/host/session/host_commands.h>
#include <desktop/platform/desktop_session.h>
#include <desktop/platform/portal_session.h>
#include <desktop/platform/screen_capture.h>
#include <desktop/platform/xtest_input.h>
#include <runtime/runtime.h>

#include "platform/wayland_desktop.h"
#include "test_env.h"

namespace kelvora {
namespace {

ScreenConsentOptions answered_within(std::chrono::seconds limit) {
  ScreenConsentOptions options;
  options.answer_limit = limit;
  return options;
}

using namespace std::chrono_literals;
using testing::DialogAnswer;
using testing::WaylandTestWindow;

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c) { return os << c.r << "," << c.g << "," << c.b; }

Rgb at(const platform::ScreenFrame& f, std::size_t x, std::size_t y) {
  const std::uint8_t* p = f.bgra.data() + (y * f.width + x) * 4;
  return {p[2], p[1], p[0]};
}

// The first frame within `limit`.
std::optional<platform::ScreenFrame> next_frame(platform::ScreenCapturer& capturer, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    platform::NextFrame next = capturer.next_frame(100ms);
    if (auto* frame = std::get_if<platform::ScreenFrame>(&next)) return std::move(*frame);
    if (auto* error = std::get_if<runtime::Error>(&next)) {
      ADD_FAILURE() << "next_frame: " << error->text;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

class WaylandSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = testing::wayland_desktop_missing(); !missing.empty()) GTEST_SKIP() << missing;
    env_.set("LOCALAPPDATA", dir_.path().string()).unset("RC_SYNTH_CAPTURE");
  }
  runtime::Result<ScreenConsent> consent(const std::string& how) {
    DialogAnswer answer(how, dir_.path());
    runtime::Result<ScreenConsent> given = runtime::block_on(rt_, ask_screen_consent(platform::probe_desktop(), answered_within(std::chrono::seconds(120))));
    EXPECT_TRUE(answer.answered()) << answer.output();
    std::fputs(answer.output().c_str(), stdout);  // what the dialog's answerer saw and did
    return given;
  }

  testing::ScopedEnv env_;
  testing::TempDir dir_;
  runtime::Runtime rt_{2};
};

TEST_F(WaylandSession, TheSessionSharesThroughItsPortalAndNeverThroughXWayland) {
  const platform::DesktopChoice choice = platform::probe_desktop();
  EXPECT_EQ(choice.backend, platform::ScreenBackend::portal) << choice.reason;
  EXPECT_TRUE(choice.control) << choice.control_reason;
  EXPECT_TRUE(platform::capture_supported(choice).supported);

  // The same desktop seen through its X server alone: XWayland, refused for capture and input.
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the fixture names mutter's XWayland";
  const std::string display = std::getenv("DISPLAY");
  env_.unset("XDG_SESSION_TYPE").unset("WAYLAND_DISPLAY");
  const platform::DesktopChoice x_only = platform::probe_desktop();
  EXPECT_EQ(x_only.backend, platform::ScreenBackend::none);
  EXPECT_NE(x_only.reason.find("the X display " + display + " is XWayland"), std::string::npos) << x_only.reason;
  const auto check = host_capture_check(x_only);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), "Screen capture isn't available: " + x_only.reason);
  EXPECT_FALSE(platform::build_screen_capturer({30, false, 1080}, {x_only, nullptr}));
  const auto xtest = platform::open_xtest_input();
  ASSERT_FALSE(xtest);
  EXPECT_NE(xtest.error().find("XWayland"), std::string::npos) << xtest.error();
}

TEST_F(WaylandSession, OnePortalSessionGivesTheWindowsPictureAndPlaysTheViewersInputIntoIt) {
  WaylandTestWindow window(dir_.path());
  ASSERT_TRUE(window.wait_ready()) << window.log();
  runtime::Result<ScreenConsent> given = consent("allow");
  ASSERT_TRUE(given) << given.error();
  const std::shared_ptr<platform::PortalSession> portal = given->portal();
  ASSERT_TRUE(portal);
  const platform::HostedScreen& screen = given->screen();
  EXPECT_TRUE(portal->can_control());
  EXPECT_EQ(portal->stream_size(), (std::pair<int, int>{1280, 720}));

  // The picture: the window's colours, exactly, in BGRA at the monitor's size.
  auto built = platform::build_screen_capturer({30, false, 1080}, screen);
  ASSERT_TRUE(built) << built.error();
  ASSERT_TRUE((*built)->start());
  auto first = next_frame(**built, 30s);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->width, 1280u);
  ASSERT_EQ(first->height, 720u);
  EXPECT_EQ(at(*first, 320, 180), (Rgb{255, 0, 0}));
  EXPECT_EQ(at(*first, 1100, 100), (Rgb{0, 255, 0}));
  EXPECT_EQ(at(*first, 320, 540), (Rgb{0, 0, 255}));
  EXPECT_EQ(at(*first, 960, 540), (Rgb{255, 255, 255}));
  EXPECT_EQ(at(*first, 630, 350), (Rgb{0, 0, 0}));
  EXPECT_EQ(first->bgra[3], 255);

  // A still screen delivers nothing (once what the dialog's going left has come).
  bool quiet = false;
  for (int i = 0; i < 20 && !quiet; ++i) quiet = !next_frame(**built, 1s).has_value();
  EXPECT_TRUE(quiet) << "frames kept coming from a still screen";
  // A moving one does, paced to the frame rate: at most 30 a second; at least a few come, even
  // on a busy machine (counted up to 10 s).
  window.toggle_animation();
  int moving = 0, in_two_seconds = 0;
  const auto moving_from = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::steady_clock::now() - moving_from; };
  while (elapsed() < 2s || (moving < 3 && elapsed() < 10s))
    if (next_frame(**built, 500ms)) {
      ++moving;
      if (elapsed() <= 2s) ++in_two_seconds;
    }
  window.toggle_animation();
  std::printf("[measure] a moving screen through the portal: %d frames in 2 s\n", in_two_seconds);
  EXPECT_GE(moving, 3) << "frames of a moving screen in 10 s";
  EXPECT_LE(in_two_seconds, 62) << "more frames than 30 a second";

  // The input, through the same portal session. The pointer is drawn into the picture.
  auto sink = platform::open_input_sink(screen);
  ASSERT_TRUE(sink) << sink.error();
  InputInjector injector(**sink);
  std::size_t from = window.lines().size();
  injector.inject_input(MouseInput{0.25, 0.25, "move", "left"});
  // A move, or an enter when the pointer was not over the window yet (the dialog was).
  EXPECT_TRUE(window.wait_line([](const std::string& l) { return l == "motion 320.0 180.0" || l == "enter 320.0 180.0"; },
                               20s, from))
      << window.log();
  // The pointer is drawn into the picture (the frames before it may still be the slot's).
  auto pointer_drawn = [](const platform::ScreenFrame& f) {
    int magenta = 0;
    for (std::size_t y = 181; y < 195; ++y)
      for (std::size_t x = 321; x < 335; ++x) magenta += at(f, x, y) == Rgb{255, 0, 255};
    return magenta > 100;
  };
  bool drawn = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !drawn && std::chrono::steady_clock::now() < until;)
    if (auto f = next_frame(**built, 500ms)) drawn = pointer_drawn(*f);
  EXPECT_TRUE(drawn) << "the window's magenta pointer is not drawn at 320,180";

  from = window.lines().size();
  injector.inject_input(KeyInput{4, true});   // KeyH: the first key of the session is not lost
  injector.inject_input(KeyInput{4, false});
  injector.inject_input(MouseInput{0.5, 0.75, "down", "left"});
  injector.inject_input(MouseInput{0.5, 0.75, "up", "left"});
  injector.inject_input(MouseInput{0.5, 0.75, "down", "right"});
  injector.inject_input(MouseInput{0.5, 0.75, "up", "right"});
  injector.inject_input(ScrollInput{0, 3});   // three lines down: one notch
  injector.inject_input(KeyInput{123, true}); // ArrowLeft
  injector.inject_input(KeyInput{123, false});
  // Text by keysym: mutter types only keysyms its keyboard layout has (no é in "us"); one it
  // lacks is dropped and what follows still arrives.
  injector.inject_input(TextInput{"a\xC3\xA9z"});
  EXPECT_TRUE(window.wait_line([](const std::string& l) { return l.starts_with("key 105 0 "); }, 20s, from))
      << window.log();
  // In order per device (the compositor may deliver a wheel's frame after later keys).
  std::vector<std::string> keys, pointer;
  const std::vector<std::string> lines = window.lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.starts_with("key ")) keys.push_back(l);
    if (l.starts_with("button ") || l.starts_with("axis ")) pointer.push_back(l);
  }
  const std::vector<std::string> want_keys = {"key 35 1 h", "key 35 0 h", "key 105 1 Left", "key 105 0 Left"};
  const std::vector<std::string> want_pointer = {"button 272 1", "button 272 0", "button 273 1", "button 273 0",
                                                 "axis 0 10.0"};
  ASSERT_GE(keys.size(), want_keys.size()) << window.log();
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + want_keys.size()), want_keys) << window.log();
  EXPECT_EQ(pointer, want_pointer) << window.log();
  EXPECT_TRUE(window.wait_line([](const std::string& l) { return l.ends_with(" 1 a"); }, 10s, from)) << window.log();
  EXPECT_TRUE(window.wait_line([](const std::string& l) { return l.ends_with(" 1 z"); }, 10s, from)) << window.log();

  // A second capture run (a resolution switch) uses the same session: no dialog, the same screen.
  (*built)->stop();
  auto again = platform::build_screen_capturer({30, false, 720}, screen);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE((*again)->start());
  auto restarted = next_frame(**again, 30s);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(at(*restarted, 1100, 100), (Rgb{0, 255, 0})) << "no dialog over the picture";
  EXPECT_EQ(at(*restarted, 630, 350), (Rgb{0, 0, 0}));

  // The hosting session ends: so does the portal session, and capture with a clear text.
  portal->close();
  const auto until = std::chrono::steady_clock::now() + 10s;
  platform::NextFrame last = platform::NoFrameYet{};
  while (std::chrono::steady_clock::now() < until && !std::holds_alternative<runtime::Error>(last))
    last = (*again)->next_frame(200ms);
  ASSERT_TRUE(std::holds_alternative<runtime::Error>(last));
  EXPECT_EQ(std::get<runtime::Error>(last).text, "the screen-sharing session was closed");
}

TEST_F(WaylandSession, ARefusedDialogIsNotAllowedAndOpensNothing) {
  runtime::Result<ScreenConsent> given = consent("refuse");
  ASSERT_FALSE(given);
  EXPECT_EQ(given.error(), "Screen sharing was not allowed.");
}

}  // namespace
}  // namespace kelvora
