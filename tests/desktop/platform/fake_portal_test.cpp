// What the real headless desktop cannot show, against the fake portal of
// tests/fixtures/wayland/fake_portal (no compositor, its own PipeWire video source): a
// RemoteDesktop without devices gives the picture without control, a start the portal ends
// otherwise than by the user's Cancel is a failure and not a refusal, and a session the portal
// closes under the host ends capture with a clear text and says that the desktop ended it. Run
// by ctest's Wayland.FakePortal; skipped elsewhere.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <desktop/host/capture/screen_consent.h>
#include <desktop/platform/desktop_session.h>
#include <desktop/platform/portal_session.h>
#include <desktop/platform/screen_capture.h>
#include <desktop/platform/xtest_input.h>
#include <runtime/runtime.h>
#include <runtime/select.h>

#include "test_env.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;

// Calls a method of the fake portal's own interface.
void steer_fake_portal(const char* method, GVariant* args = nullptr) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_TRUE(bus) << error->message;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/org/kelvora/FakePortal",
                                                "org.kelvora.FakePortal", method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  ASSERT_TRUE(reply) << method << ": " << error->message;
  g_variant_unref(reply);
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
  EXPECT_TRUE(platform::capture_supported().supported);

  runtime::Result<ScreenConsent> given = runtime::block_on(rt_, ask_screen_consent({std::chrono::seconds(60)}));
  ASSERT_TRUE(given) << given.error();
  ASSERT_TRUE(given->portal());
  EXPECT_FALSE(given->portal()->can_control());
  const auto sink = platform::open_input_sink(given->portal());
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
    ScreenConsentOptions options{std::chrono::seconds(60)};
    options.log = [&lines](std::string_view line) { lines.emplace_back(line); };
    runtime::Result<ScreenConsent> given = runtime::block_on(rt_, ask_screen_consent(options));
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
  runtime::Result<ScreenConsent> given = runtime::block_on(rt_, ask_screen_consent({std::chrono::seconds(60)}));
  ASSERT_TRUE(given) << given.error();
  auto built = platform::build_screen_capturer({30, false, 1080}, given->portal());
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
  auto again = platform::build_screen_capturer({30, false, 1080}, given->portal());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the desktop ended the screen-sharing session");
}

TEST_F(FakePortal, ASessionClosedHereIsNotOneTheDesktopEnded) {
  runtime::Result<ScreenConsent> given = runtime::block_on(rt_, ask_screen_consent({std::chrono::seconds(60)}));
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
