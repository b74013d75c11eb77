// Builds that must fail before any window exists, with a description of why, and the check of
// the display made before Qt starts.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/shell.h"
#include "environment.h"
#include "test_env.h"

// Declared outside the namespaces because it is defined at global scope. Inside kelvora::shell
// this would declare a different function, and the link would fail.
kelvora::shell::AssetTable test_page_assets();

namespace kelvora::shell {
namespace {

// Turns the outcome of a build into text that one EXPECT_EQ can compare. "<built>" equals no
// expected error, so a build that succeeds by surprise shows up as a plain mismatch. Exceptions
// other than ShellError pass through and fail the test.
std::string build_error(Builder& builder, AppContext context) {
  try {
    builder.build(std::move(context));
  } catch (const ShellError& e) {
    return e.what();
  }
  return "<built>";
}

// A Unix socket at `path`: listening, or bound only (what a compositor that went away
// leaves behind).
class UnixSocket {
 public:
  // The steps are chained with &&, so bound_ is true only if the socket was made, bound and, where
  // asked for, set to listen. With `listening` false the file exists but a connection to it is
  // refused, which is how a stale display looks to a client. Callers must check ok() before they
  // rely on the path.
  UnixSocket(const std::filesystem::path& path, bool listening) : path_(path.string()) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             (!listening || ::listen(fd_, 4) == 0);
  }
  // Closing the descriptor leaves the socket's file in place, as bind() created it in the file
  // system.
  ~UnixSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return bound_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// The real check before Qt starts, in environments where no platform can open the window: the
// build fails with what each platform Qt would try lacks, and never gets as far as Qt.
TEST(ShellBuild, FailsWithoutADisplay) {
  // Declared before the two sockets, so it is destroyed after them and the directory outlives
  // their descriptors.
  testing::TempDir dir;
  UnixSocket stale(dir.path() / "wayland-stale", false);
  UnixSocket live(dir.path() / "wayland-live", true);
  ASSERT_TRUE(stale.ok() && live.ok());
  // Read before the loop below unsets DISPLAY. The cases copy the text into strings at once,
  // because changing the environment can invalidate the pointer that getenv returned.
  const char* x_display = std::getenv("DISPLAY");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;  // an empty value unsets the variable
    std::string error;
  };
  // With QT_QPA_PLATFORM unset, Wayland and X11 are both tried and the message joins what each
  // lacks with a semicolon. With it set, the message quotes the setting in parentheses and names
  // only what that platform lacks, even where the other display is there.
  const std::vector<Case> cases = {
      {"neither display", {},
       "no display to open the window on: WAYLAND_DISPLAY is not set; DISPLAY is not set"},
      {"a Wayland socket nobody listens on", {{"WAYLAND_DISPLAY", stale.path()}},
       "no display to open the window on: the Wayland display \"" + stale.path() +
           "\" accepts no connection; DISPLAY is not set"},
      {"X11 asked for where only Wayland is", {{"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", live.path()}},
       "no display to open the window on (QT_QPA_PLATFORM=xcb): DISPLAY is not set"},
      {"Wayland asked for where only X11 is", {{"QT_QPA_PLATFORM", "wayland"}, {"DISPLAY", x_display ? x_display : ":0"}},
       "no display to open the window on (QT_QPA_PLATFORM=wayland): WAYLAND_DISPLAY is not set"},
      {"a platform Qt has no plugin for", {{"QT_QPA_PLATFORM", "no-such-platform"}, {"DISPLAY", x_display ? x_display : ":0"}},
       "no display to open the window on (QT_QPA_PLATFORM=no-such-platform): Qt has no platform plugin "
       "\"no-such-platform\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that settings of one case do not reach the next.
    testing::ScopedEnv env;
    // All three variables are cleared first. Otherwise the display of the machine running the
    // tests could let a build succeed.
    for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) env.unset(name);
    for (const auto& [name, value] : c.env) {
      if (value.empty()) env.unset(name);
      else env.set(name, value);
    }
    Builder builder;
    EXPECT_EQ(build_error(builder, create_app_context(test_page_assets())), c.error);
  }
}

// One row of the table below. An empty `problem` means that some platform can open the window;
// otherwise it holds the exact message expected.
struct DisplayCase {
  const char* name;
  DisplayProbe probe;
  std::optional<std::string> problem;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DisplayCase. Without it a failure would print the bytes of the struct instead of the case's
// name.
void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class DisplayCheck : public ::testing::TestWithParam<DisplayCase> {};

// The facts come in through the probe, so these cases need no display server. Names in
// QT_QPA_PLATFORM are split at semicolons, stripped of arguments after a colon and compared
// without regard to case: "XCB:foo=1" counts as xcb, and ";" leaves no name at all.
// "wayland-egl;wayland" lacks the same variable twice, yet the message states it once.
TEST_P(DisplayCheck, NamesWhatEachPlatformQtTriesLacks) {
  EXPECT_EQ(display_problem(GetParam().probe), GetParam().problem);
}

const std::vector<std::string> kAllPlugins = {"wayland", "wayland-egl", "xcb", "offscreen"};
const std::vector<std::string> kNoWaylandPlugin = {"xcb", "offscreen"};
// The common start of the messages. The quoted platform setting, if there is one, and then a colon
// with the reasons follow it.
const std::string kNone = "no display to open the window on";

// DisplayProbe: QT_QPA_PLATFORM, WAYLAND_DISPLAY, its socket connects, DISPLAY, the X server
// connects, the plugins' keys.
INSTANTIATE_TEST_SUITE_P(
    Platforms, DisplayCheck,
    ::testing::Values(
        DisplayCase{"X11", {"", "", false, ":1", true, kAllPlugins}, std::nullopt},
        DisplayCase{"Wayland", {"", "wayland-0", true, "", false, kAllPlugins}, std::nullopt},
        DisplayCase{"WaylandWithXWayland", {"", "wayland-0", true, ":0", true, kAllPlugins}, std::nullopt},
        // A stale WAYLAND_DISPLAY: Qt falls to X11.
        DisplayCase{"StaleWaylandSocketWithX11", {"", "wayland-0", false, ":1", true, kAllPlugins}, std::nullopt},
        DisplayCase{"StaleWaylandSocketAlone", {"", "wayland-0", false, "", false, kAllPlugins},
                    kNone + ": the Wayland display \"wayland-0\" accepts no connection; DISPLAY is not set"},
        DisplayCase{"NothingSet", {"", "", false, "", false, kAllPlugins},
                    kNone + ": WAYLAND_DISPLAY is not set; DISPLAY is not set"},
        DisplayCase{"XDisplayThatRefuses", {"", "", false, ":9", false, kAllPlugins},
                    kNone + ": WAYLAND_DISPLAY is not set; cannot connect to the X display \":9\""},
        // Without Qt's Wayland plugin only XWayland can show the window.
        DisplayCase{"WaylandWithoutItsPluginButXWayland", {"", "wayland-0", true, ":0", true, kNoWaylandPlugin},
                    std::nullopt},
        DisplayCase{"WaylandWithoutItsPluginAlone", {"", "wayland-0", true, "", false, kNoWaylandPlugin},
                    kNone + ": Qt's Wayland platform plugin is not installed; DISPLAY is not set"},
        DisplayCase{"X11WithoutItsPlugin", {"", "", false, ":1", true, {"wayland"}},
                    kNone + ": WAYLAND_DISPLAY is not set; Qt's X11 platform plugin (xcb) is not installed"},
        // QT_QPA_PLATFORM is what Qt tries, alone.
        DisplayCase{"X11AskedForWhereOnlyWaylandIs", {"xcb", "wayland-0", true, "", false, kAllPlugins},
                    kNone + " (QT_QPA_PLATFORM=xcb): DISPLAY is not set"},
        DisplayCase{"WaylandAskedForWhereOnlyX11Is", {"wayland", "", false, ":1", true, kAllPlugins},
                    kNone + " (QT_QPA_PLATFORM=wayland): WAYLAND_DISPLAY is not set"},
        DisplayCase{"WaylandEglAskedForWithAStaleSocket", {"wayland-egl", "w", false, ":1", true, kAllPlugins},
                    kNone + " (QT_QPA_PLATFORM=wayland-egl): the Wayland display \"w\" accepts no connection"},
        DisplayCase{"AListFallingToX11", {"wayland;xcb", "", false, ":1", true, kAllPlugins}, std::nullopt},
        DisplayCase{"AListWhoseWaylandNamesLackOneSocket", {"wayland-egl;wayland", "", false, ":1", true, kAllPlugins},
                    kNone + " (QT_QPA_PLATFORM=wayland-egl;wayland): WAYLAND_DISPLAY is not set"},
        DisplayCase{"ANameWithArgumentsAndCapitals", {"XCB:foo=1", "", false, ":1", true, kAllPlugins}, std::nullopt},
        DisplayCase{"APlatformWithoutADisplay", {"offscreen", "", false, "", false, kAllPlugins}, std::nullopt},
        DisplayCase{"APlatformQtHasNoPluginFor", {"vnc", "", false, ":1", true, kAllPlugins},
                    kNone + " (QT_QPA_PLATFORM=vnc): Qt has no platform plugin \"vnc\""},
        DisplayCase{"AListOfNothing", {";", "", false, ":1", true, kAllPlugins},
                    kNone + " (QT_QPA_PLATFORM=;): QT_QPA_PLATFORM names no platform"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both builds lack a display as well, yet the errors expected are about the page and the service.
// Those checks must therefore come before the one of the display.
TEST(ShellBuild, FailsForAContextWithoutItsPageOrAnUnknownService) {
  testing::ScopedEnv no_display;  // so that no build can get as far as a window
  for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) no_display.unset(name);
  Builder plain;
  EXPECT_EQ(build_error(plain, create_app_context(AssetTable{})), "the embedded assets hold no index.html for window main");
  Builder unknown;
  // Naming an unknown service is accepted here; the error comes from build().
  unknown.service("tray");
  EXPECT_EQ(build_error(unknown, create_app_context(test_page_assets())), "unknown shell service: tray");
}

TEST(ShellBuild, FailsOffTheMainThread) {
  std::string error;
  // The builder is made and used on the same second thread. join() comes before `error` is read,
  // so the two threads do not touch it at once.
  std::thread([&] {
    Builder builder;
    error = build_error(builder, create_app_context(test_page_assets()));
  }).join();
  EXPECT_EQ(error, "the shell must be built on the process's main thread");
}

TEST(ShellBuild, SharedStateIsRegisteredOncePerType) {
  Builder builder;
  builder.manage(std::make_shared<int>(1));
  // The state is keyed by type, so a second int is refused even though its value differs. The
  // throw comes from manage() itself, before any build.
  EXPECT_THROW(builder.manage(std::make_shared<int>(2)), ShellError);
}

}  // namespace
}  // namespace kelvora::shell
