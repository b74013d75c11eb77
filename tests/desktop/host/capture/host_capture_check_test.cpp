// The capture check of the host commands, and the look at the session hosting starts with.
#include <desktop/host/session/host_commands.h>

#include <gtest/gtest.h>

#include <runtime/runtime.h>

#include "test_env.h"

namespace kelvora {
namespace {

TEST(HostCaptureCheck, TheSyntheticSourceNeedsNoDisplayAndANoDisplayIsExplained) {
  testing::ScopedEnv env;
  runtime::Runtime rt{1};
  env.unset("DISPLAY").unset("WAYLAND_DISPLAY").unset("XDG_SESSION_TYPE");
  env.set("RC_SYNTH_CAPTURE", "");  // set, even empty: the synthetic source runs
  EXPECT_TRUE(runtime::block_on(rt, decide_hosting()));
  env.unset("RC_SYNTH_CAPTURE");
  const auto none = runtime::block_on(rt, decide_hosting());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Screen capture isn't available: screen capture needs an X11 display (DISPLAY is not set)");
  // A WAYLAND_DISPLAY that names no live socket is not a Wayland session.
  env.set("WAYLAND_DISPLAY", "kelvora-no-such-display");
  EXPECT_EQ(runtime::block_on(rt, decide_hosting()).error(), none.error());
  // A Wayland session whose bus offers no portal (here: no bus at all).
  env.set("XDG_SESSION_TYPE", "wayland").set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvora-bus");
  const auto wayland = runtime::block_on(rt, decide_hosting());
  ASSERT_FALSE(wayland);
  EXPECT_EQ(wayland.error(), "Screen capture isn't available: this Wayland session offers no screen-sharing portal.");
}

TEST(HostCaptureCheck, AnXDisplayPasses) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (the suite runs one)";
  testing::ScopedEnv env;
  runtime::Runtime rt{1};
  env.unset("RC_SYNTH_CAPTURE").unset("XDG_SESSION_TYPE").unset("WAYLAND_DISPLAY");
  const auto decided = runtime::block_on(rt, decide_hosting());
  ASSERT_TRUE(decided) << decided.error();
  EXPECT_EQ(decided->backend, platform::ScreenBackend::x11);
  EXPECT_TRUE(host_capture_check(*decided));
}

}  // namespace
}  // namespace kelvora
