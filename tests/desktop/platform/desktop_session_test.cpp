// The choice of backend from what was seen of the session, and the look at WAYLAND_DISPLAY.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <desktop/platform/desktop_session.h>

#include "test_env.h"

namespace kelvora::platform {
namespace {

// GNOME 43's portal: ScreenCast 4 with monitors and windows, RemoteDesktop 1 with every device.
constexpr PortalProbe kGnome{true, 4, 3, 7, 1, 7};

struct Case {
  const char* name;
  SessionProbe probe;
  ScreenBackend backend;
  bool control;
  const char* reason;  // a part of the reason (of the control's when there is a backend)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Decision : public ::testing::TestWithParam<Case> {};

TEST_P(Decision, ChoosesByWhatWasSeen) {
  const Case& c = GetParam();
  const DesktopChoice choice = choose_desktop(c.probe);
  EXPECT_EQ(choice.backend, c.backend);
  EXPECT_EQ(choice.control, c.control);
  const std::string& reason = c.backend == ScreenBackend::none ? choice.reason : choice.control_reason;
  EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  if (c.backend == ScreenBackend::portal) {
    EXPECT_EQ(choice.portal.screencast_version, c.probe.portal.screencast_version);
  }
}

const char* const kNoPortal = "this Wayland session offers no screen-sharing portal.";

INSTANTIATE_TEST_SUITE_P(
    Sessions, Decision,
    ::testing::Values(
        Case{"X11", {"x11", false, ":1", "", false, "", {}}, ScreenBackend::x11, true, ""},
        Case{"X11WithoutSessionType", {"", false, ":1", "", false, "", {}}, ScreenBackend::x11, true, ""},
        // A WAYLAND_DISPLAY left over from another session does not make this one a Wayland one.
        Case{"StaleWaylandDisplayOnX11", {"", false, ":1", "", false, "", {}}, ScreenBackend::x11, true, ""},
        Case{"NoDisplayAtAll", {"", false, "", "", false, "", {}}, ScreenBackend::none, false,
             "screen capture needs an X11 display (DISPLAY is not set)"},
        Case{"XDisplayThatDoesNotOpen", {"x11", false, ":9", "cannot open X display :9", false, "", {}},
             ScreenBackend::none, false, "cannot open X display :9"},
        Case{"XDisplayOfAnotherFormat", {"", false, ":1", "", false, "unsupported screen format: depth 16", {}},
             ScreenBackend::none, false, "unsupported screen format"},
        // XWayland seen without the session's variables: its root is not the screen.
        Case{"XWaylandAlone", {"", false, ":0", "", true, "", {}}, ScreenBackend::none, false,
             "the X display :0 is XWayland"},
        Case{"XWaylandOfAnX11Session", {"x11", false, ":0", "", true, "", {}}, ScreenBackend::none, false, "XWayland"},
        Case{"WaylandWithGnomePortal", {"wayland", true, ":0", "", false, "", kGnome}, ScreenBackend::portal, true, ""},
        // A live WAYLAND_DISPLAY is a Wayland session even without XDG_SESSION_TYPE; its XWayland
        // is not looked at.
        Case{"WaylandDisplayThatConnects", {"", true, ":0", "", true, "", kGnome}, ScreenBackend::portal, true, ""},
        Case{"WaylandSessionTypeAlone", {"wayland", false, "", "", false, "", kGnome}, ScreenBackend::portal, true, ""},
        Case{"WaylandWithoutPortal", {"wayland", true, ":0", "", true, "", {}}, ScreenBackend::none, false, kNoPortal},
        Case{"WaylandPortalWithoutScreenCast", {"wayland", true, "", "", false, "", {true, 0, 0, 0, 1, 7}},
             ScreenBackend::none, false, kNoPortal},
        Case{"WaylandScreenCastOfWindowsOnly", {"wayland", true, "", "", false, "", {true, 4, 2, 7, 1, 7}},
             ScreenBackend::none, false, kNoPortal},
        // Capture alone: no RemoteDesktop, or one whose backend offers no devices (a portal that
        // fell back to another desktop's backend), or only a keyboard.
        Case{"WaylandScreenCastAlone", {"wayland", true, "", "", false, "", {true, 4, 1, 3, 0, 0}},
             ScreenBackend::portal, false, "no remote keyboard and pointer"},
        Case{"WaylandRemoteDesktopWithoutDevices", {"wayland", true, "", "", false, "", {true, 4, 1, 3, 1, 0}},
             ScreenBackend::portal, false, "no remote keyboard and pointer"},
        Case{"WaylandRemoteDesktopKeyboardOnly", {"wayland", true, "", "", false, "", {true, 4, 1, 3, 2, 1}},
             ScreenBackend::portal, false, "no remote keyboard and pointer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WaylandDisplay, ConnectsOnlyToASocketThatListens) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", dir.path().string());
  env.unset("WAYLAND_DISPLAY");
  EXPECT_FALSE(wayland_display_connects()) << "unset";
  env.set("WAYLAND_DISPLAY", "wayland-7");
  EXPECT_FALSE(wayland_display_connects()) << "stale: no socket";

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir.path() / "wayland-7").string();
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_FALSE(wayland_display_connects()) << "stale: a socket nobody listens on";
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(wayland_display_connects()) << "by name in XDG_RUNTIME_DIR";
  env.unset("XDG_RUNTIME_DIR");
  EXPECT_FALSE(wayland_display_connects()) << "a name without XDG_RUNTIME_DIR";
  env.set("WAYLAND_DISPLAY", path);
  EXPECT_TRUE(wayland_display_connects()) << "an absolute path";
  ::close(fd);
}

}  // namespace
}  // namespace kelvora::platform
