// What the real headless desktop cannot show, against the fake portal of
// tests/fixtures/wayland/fake_portal (no compositor, its own PipeWire video source): a
// RemoteDesktop without devices gives the picture without control, a start the portal ends
// otherwise than by the user's Cancel is a failure and not a refusal, and a session the portal
// closes under the host ends capture with a clear text and says that the desktop ended it; the
// pointer follows the stream's size, a session with control needs the monitor's size, and a
// hosting session goes by the decision of its start. Run by ctest's Wayland.FakePortal; skipped
// elsewhere.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <desktop/host/capture/screen_consent.h>
#include <desktop/host/input/input_injector.h>
#include <desktop/platform/desktop_session.h>
#include <desktop/platform/portal_session.h>
#include <desktop/platform/screen_capture.h>
#include <desktop/platform/xtest_input.h>
#include <runtime/runtime.h>
#include <runtime/select.h>

#include "test_env.h"
#include "platform/fake_portal_steer.h"

namespace kelvora {
namespace {

ScreenConsentOptions answered_within(std::chrono::seconds limit) {
  ScreenConsentOptions options;
  options.answer_limit = limit;
  return options;
}

using namespace std::chrono_literals;

using kelvora::testing::steer_fake_portal;

// The absolute pointer positions the fake portal was given since the last call.
std::vector<std::pair<double, double>> pointer_positions() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  std::vector<std::pair<double, double>> out;
  if (!bus) return out;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/org/kelvora/FakePortal",
                                                "org.kelvora.FakePortal", "PointerPositions", nullptr,
                                                G_VARIANT_TYPE("(a(dd))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return out;
  }
  GVariantIter* it = nullptr;
  g_variant_get(reply, "(a(dd))", &it);
  double x = 0, y = 0;
  while (g_variant_iter_next(it, "(dd)", &x, &y)) out.emplace_back(x, y);
  g_variant_iter_free(it);
  g_variant_unref(reply);
  return out;
}

// The next picture of `capturer` that `accept` takes, within 10 s.
std::optional<platform::ScreenFrame> picture_where(platform::ScreenCapturer& capturer,
                                                   const std::function<bool(const platform::ScreenFrame&)>& accept) {
  for (int i = 0; i < 100; ++i) {
    platform::NextFrame next = capturer.next_frame(100ms);
    if (auto* f = std::get_if<platform::ScreenFrame>(&next); f && accept(*f)) return std::move(*f);
    if (std::holds_alternative<runtime::Error>(next)) return std::nullopt;
  }
  return std::nullopt;
}

class FakePortal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KELVORA_WAYLAND_FAKE_PORTAL"))
      GTEST_SKIP() << "KELVORA_WAYLAND_FAKE_PORTAL is not set: this test runs inside tests/fixtures/wayland/wayland-session "
                      "--fake-portal (ctest -R Wayland.FakePortal)";
    env_.set("LOCALAPPDATA", dir_.path().string()).unset("RC_SYNTH_CAPTURE");
  }

  testing::ScopedEnv env_;
  testing::TempDir dir_;
  runtime::Runtime rt_{2};
};

TEST_F(FakePortal, ARemoteDesktopWithoutDevicesSharesThePictureWithoutControl) {
  const platform::DesktopChoice choice = platform::probe_desktop();
  EXPECT_EQ(choice.backend, platform::ScreenBackend::portal) << choice.reason;
  EXPECT_FALSE(choice.control);
  EXPECT_NE(choice.control_reason.find("keyboard and pointer"), std::string::npos) << choice.control_reason;
  EXPECT_TRUE(platform::capture_supported(choice).supported);

  runtime::Result<ScreenConsent> given = runtime::block_on(rt_, ask_screen_consent(platform::probe_desktop(), answered_within(std::chrono::seconds(60))));
  ASSERT_TRUE(given) << given.error();
  ASSERT_TRUE(given->portal());
  EXPECT_FALSE(given->portal()->can_control());
  const auto sink = platform::open_input_sink(given->screen());
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error(), choice.control_reason);
}

TEST_F(FakePortal, AStartThePortalEndsOtherwiseIsAFailureAndACancelARefusal) {
  struct Case {
    std::uint32_t response;
    std::string_view text;
    bool reason_logged;
  };
  for (const Case& c : {Case{2, platform::kSharingFailed, true}, Case{1, platform::kSharingNotAllowed, false}}) {
    SCOPED_TRACE(c.response);
    steer_fake_portal("AnswerStartWith", g_variant_new("(u)", c.response));
    std::vector<std::string> lines;
    ScreenConsentOptions options = answered_within(std::chrono::seconds(60));
    options.log = [&lines](std::string_view line) { lines.emplace_back(line); };
    runtime::Result<ScreenConsent> given = runtime::block_on(rt_, ask_screen_consent(platform::probe_desktop(), options));
    ASSERT_FALSE(given);
    EXPECT_EQ(given.error(), c.text);
    const bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("[capture] the desktop could not start the screen sharing: ") && l.find("response 2") != std::string::npos;
    });
    EXPECT_EQ(logged, c.reason_logged) << ::testing::PrintToString(lines);
  }
  steer_fake_portal("AnswerStartWith", g_variant_new("(u)", 0u));
}

TEST_F(FakePortal, ASessionClosedUnderTheHostEndsCaptureWithAClearText) {
  runtime::Result<ScreenConsent> given = runtime::block_on(rt_, ask_screen_consent(platform::probe_desktop(), answered_within(std::chrono::seconds(60))));
  ASSERT_TRUE(given) << given.error();
  auto built = platform::build_screen_capturer({30, false, 1080}, given->screen());
  ASSERT_TRUE(built) << built.error();
  ASSERT_TRUE((*built)->start());
  // The fake portal's grey source, changing every frame, at its own size.
  std::optional<platform::ScreenFrame> first;
  for (int i = 0; i < 100 && !first; ++i) {
    platform::NextFrame next = (*built)->next_frame(100ms);
    if (auto* f = std::get_if<platform::ScreenFrame>(&next)) first = std::move(*f);
    ASSERT_FALSE(std::holds_alternative<runtime::Error>(next)) << std::get<runtime::Error>(next).text;
  }
  ASSERT_TRUE(first) << "no picture from the fake portal's stream";
  EXPECT_EQ(first->width, 64u);
  EXPECT_EQ(first->height, 48u);

  const std::shared_ptr<platform::PortalSession> portal = given->portal();
  EXPECT_FALSE(portal->ended_by_desktop());
  // The host waits on the desktop's end beside its session; it hears of it as it happens.
  auto heard = std::async(std::launch::async, [&] {
    return runtime::block_on(rt_, runtime::timeout(30s, desktop_ended_sharing(portal)));
  });
  steer_fake_portal("CloseSessions");
  ASSERT_EQ(heard.wait_for(30s), std::future_status::ready);
  const std::optional<std::string> reason = heard.get();
  ASSERT_TRUE(reason) << "the end of the sharing was never heard of";
  EXPECT_EQ(*reason, "the desktop ended the screen-sharing session");
  EXPECT_EQ(portal->ended_by_desktop(), reason);

  std::optional<std::string> ended;
  for (int i = 0; i < 100 && !ended; ++i) {
    platform::NextFrame next = (*built)->next_frame(100ms);
    if (auto* e = std::get_if<runtime::Error>(&next)) ended = e->text;
  }
  ASSERT_TRUE(ended) << "capture went on after the portal closed the session";
  EXPECT_EQ(*ended, "the desktop ended the screen-sharing session");
  // A new capture run of that hosting session cannot start on the closed session.
  auto again = platform::build_screen_capturer({30, false, 1080}, given->screen());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the desktop ended the screen-sharing session");
}

TEST_F(FakePortal, ThePointerFollowsTheStreamsSizeAndControlNeedsTheMonitorsSize) {
  steer_fake_portal("OfferDevices", g_variant_new("(b)", TRUE));
  struct Case {
    const char* what;
    int reported_width, reported_height;  // -1: the picture's own size in pixels
    std::pair<double, double> before, after;  // a quarter of the way in, at 64x48 and at 128x96 pixels
  };
  for (const Case& c : {Case{"the monitor's size", -1, -1, {16, 12}, {32, 24}},
                        Case{"a monitor scaled by two", 32, 24, {8, 6}, {16, 12}}}) {
    SCOPED_TRACE(c.what);
    steer_fake_portal("ReportSize", g_variant_new("(ii)", c.reported_width, c.reported_height));
    steer_fake_portal("ResizeSource", g_variant_new("(ii)", 64, 48));
    runtime::Result<ScreenConsent> given =
        runtime::block_on(rt_, ask_screen_consent(platform::probe_desktop(), answered_within(60s)));
    ASSERT_TRUE(given) << given.error();
    ASSERT_TRUE(given->portal()->can_control());
    auto built = platform::build_screen_capturer({30, false, 1080}, given->screen());
    ASSERT_TRUE(built) << built.error();
    ASSERT_TRUE((*built)->start());
    ASSERT_TRUE(picture_where(**built, [](const platform::ScreenFrame& f) { return f.width == 64; }));
    auto sink = platform::open_input_sink(given->screen());
    ASSERT_TRUE(sink) << sink.error();
    InputInjector injector(**sink);
    (void)pointer_positions();  // the player's own first move, by nothing
    injector.inject_input(MouseInput{0.25, 0.25, "move", "left"});
    EXPECT_EQ(pointer_positions(), (std::vector<std::pair<double, double>>{c.before}));

    // A new mode: the stream's size changes, and with it the pointer's space.
    steer_fake_portal("ResizeSource", g_variant_new("(ii)", 128, 96));
    ASSERT_TRUE(picture_where(**built, [](const platform::ScreenFrame& f) { return f.width == 128 && f.height == 96; }))
        << "the stream never came at its new size";
    injector.inject_input(MouseInput{0.25, 0.25, "move", "left"});
    EXPECT_EQ(pointer_positions(), (std::vector<std::pair<double, double>>{c.after}));
    (*built)->stop();
  }

  // A portal that gives no size for the monitor: where the pointer would go is unknown, so the
  // start fails, with the reason in the log.
  steer_fake_portal("ResizeSource", g_variant_new("(ii)", 64, 48));
  steer_fake_portal("ReportSize", g_variant_new("(ii)", 0, 0));
  std::vector<std::string> lines;
  ScreenConsentOptions options = answered_within(60s);
  options.log = [&lines](std::string_view line) { lines.emplace_back(line); };
  runtime::Result<ScreenConsent> unsized = runtime::block_on(rt_, ask_screen_consent(platform::probe_desktop(), options));
  ASSERT_FALSE(unsized);
  EXPECT_EQ(unsized.error(), platform::kSharingFailed);
  EXPECT_EQ(lines, std::vector<std::string>{"[capture] the desktop could not start the screen sharing: the "
                                            "screen-sharing portal gave no size of the screen"});
  steer_fake_portal("ReportSize", g_variant_new("(ii)", -1, -1));
  steer_fake_portal("OfferDevices", g_variant_new("(b)", FALSE));
}

TEST_F(FakePortal, AHostingSessionGoesByTheDecisionOfItsStart) {
  const platform::DesktopChoice decided = platform::probe_desktop();
  runtime::Result<ScreenConsent> given = runtime::block_on(rt_, ask_screen_consent(decided, answered_within(60s)));
  ASSERT_TRUE(given) << given.error();
  // The portal out of reach for a fresh look (a portal restarting, a bus that hiccups): the
  // session's capture runs and its player go by what was decided, not by what a look says now.
  env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvora-bus");
  ASSERT_EQ(platform::probe_desktop().backend, platform::ScreenBackend::none);
  auto built = platform::build_screen_capturer({30, false, 720}, given->screen());
  ASSERT_TRUE(built) << built.error();
  ASSERT_TRUE((*built)->start());
  EXPECT_TRUE(picture_where(**built, [](const platform::ScreenFrame&) { return true; }));
  const auto sink = platform::open_input_sink(given->screen());
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error(), decided.control_reason);
}

TEST_F(FakePortal, ASessionClosedHereIsNotOneTheDesktopEnded) {
  runtime::Result<ScreenConsent> given = runtime::block_on(rt_, ask_screen_consent(platform::probe_desktop(), answered_within(std::chrono::seconds(60))));
  ASSERT_TRUE(given) << given.error();
  const std::shared_ptr<platform::PortalSession> portal = given->portal();
  portal->close();
  for (int i = 0; i < 100 && !portal->ended(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(portal->ended());
  EXPECT_FALSE(portal->ended_by_desktop()) << *portal->ended_by_desktop();
  // Whoever waits on the desktop's end goes on waiting.
  EXPECT_FALSE(runtime::block_on(rt_, runtime::timeout(300ms, desktop_ended_sharing(portal))));
}

}  // namespace
}  // namespace kelvora
