// The capture check of the host commands.
#include <desktop/host/session/host_commands.h>

#include <gtest/gtest.h>

#include "test_env.h"

namespace kelvora {
namespace {

TEST(HostCaptureCheck, TheSyntheticSourceNeedsNoDisplayAndANoDisplayIsExplained) {
  testing::ScopedEnv env;
  env.unset("DISPLAY").unset("WAYLAND_DISPLAY");
  env.set("RC_SYNTH_CAPTURE", "");  // set, even empty: the synthetic source runs
  EXPECT_TRUE(host_capture_check());
  env.unset("RC_SYNTH_CAPTURE");
  const auto none = host_capture_check();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Screen capture isn't available: screen capture needs an X11 display (DISPLAY is not set)");
  env.set("WAYLAND_DISPLAY", "wayland-0");
  const auto wayland = host_capture_check();
  ASSERT_FALSE(wayland);
  EXPECT_NE(wayland.error().find("Wayland"), std::string::npos) << wayland.error();
}

TEST(HostCaptureCheck, AnXDisplayPasses) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (the suite runs one)";
  testing::ScopedEnv env;
  env.unset("RC_SYNTH_CAPTURE");
  const auto ok = host_capture_check();
  EXPECT_TRUE(ok) << ok.error();
}

}  // namespace
}  // namespace kelvora
