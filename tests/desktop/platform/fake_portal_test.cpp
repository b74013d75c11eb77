// What the real headless desktop cannot show, against the fake portal of
// tests/fixtures/wayland/fake_portal (no compositor, its own PipeWire video source): a
// RemoteDesktop without devices gives the picture without control, and a session the portal
// closes under the host ends capture with a clear text. Run by ctest's Wayland.FakePortal; skipped elsewhere.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <cstdlib>

#include <desktop/host/capture/screen_consent.h>
#include <desktop/platform/desktop_session.h>
#include <desktop/platform/portal_session.h>
#include <desktop/platform/screen_capture.h>
#include <desktop/platform/xtest_input.h>
#include <runtime/runtime.h>

#include "test_env.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;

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

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_TRUE(bus) << error->message;
  GVariant* closed = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/org/kelvora/FakePortal",
                                                 "org.kelvora.FakePortal", "CloseSessions", nullptr, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_TRUE(closed) << error->message;
  g_variant_unref(closed);
  g_object_unref(bus);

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

}  // namespace
}  // namespace kelvora
