// The program as a user starts it: the window opens on the page, the page reaches the back end
// through the bridge, and closing the window ends the process cleanly.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
// After gtest: the X headers define macros (None, Bool, Status) that clash with it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "program.h"

namespace kelvora::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// An unopenable file gives an empty string rather than an error, so a log that was never written
// shows up as a failed search in the caller.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A connection of the test's own to the display the program runs on.
class XConnection {
 public:
  // The null name makes Xlib take the display from DISPLAY. A failed open leaves dpy_ null, which
  // the destructor accepts but the other methods don't check, so the caller asserts get() first.
  XConnection() : dpy_(XOpenDisplay(nullptr)) {}
  ~XConnection() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  ::Display* get() const { return dpy_; }

  // The viewable top-level window whose _NET_WM_PID is `pid`.
  std::optional<Window> window_of(pid_t pid) {
    const Atom pid_atom = XInternAtom(dpy_, "_NET_WM_PID", False);
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned count = 0;
    // Lists the direct children of the root only, so the program's window has to sit there and not
    // inside a window manager's frame.
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_ret, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
      Atom type;
      int format;
      unsigned long items, rest;
      unsigned char* data = nullptr;
      // Xlib hands back 32-bit properties as an array of unsigned long, eight bytes each on 64-bit
      // Linux, hence the cast. A window without the property still gives Success, but with zero
      // items, so the count is checked before the value is read.
      if (XGetWindowProperty(dpy_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &rest,
                             &data) == Success &&
          data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
        XWindowAttributes attrs;
        // One process can own several top-level windows; those not mapped are passed over, and the
        // caller simply asks again later.
        if (XGetWindowAttributes(dpy_, children[i], &attrs) && attrs.map_state == IsViewable) found = children[i];
      }
      if (data) XFree(data);
    }
    if (children) XFree(children);
    return found;
  }

  // Gives an empty string for a window that has no name set.
  std::string title(Window w) {
    char* name = nullptr;
    std::string out;
    if (XFetchName(dpy_, w, &name) && name) out = name;
    if (name) XFree(name);
    return out;
  }

  // Asks for the close as a window manager does, with a WM_DELETE_WINDOW message, so the program
  // goes through its own shutdown. Destroying the window or killing the client from here would
  // bypass that and leave no exit status worth checking.
  void close(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    // No reply is awaited, so without the flush the message could stay in this client's buffer
    // while the test waits for the exit.
    XFlush(dpy_);
  }

  // Saves what the window shows as a PPM image, for a person to look at.
  void save_picture(Window w, const fs::path& file) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, w, &a)) return;
    XImage* img = XGetImage(dpy_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return;
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << a.width << " " << a.height << "\n255\n";
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) {
        // Takes red from bits 16 to 23, green from 8 to 15 and blue from 0 to 7: a pixel of
        // 0x336699 is written as the bytes 33, 66, 99.
        const unsigned long p = XGetPixel(img, x, y);
        out.put(static_cast<char>((p >> 16) & 0xFF)).put(static_cast<char>((p >> 8) & 0xFF)).put(static_cast<char>(p & 0xFF));
      }
    XDestroyImage(img);
  }

 private:
  ::Display* dpy_;
};

// An empty DISPLAY counts as none, the same as an unset one.
bool has_display() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

// Looks for the bridge's trace of the page's call; both tests that wait on it start the program
// with KELVORA_TRACE_BRIDGE set.
bool page_reached_back_end(const std::string& out) {
  return out.find("[shell] invoke engine_status") != std::string::npos;
}

TEST(Window, OpensThePageAndClosesCleanly) {
  if (!has_display()) GTEST_SKIP() << "no DISPLAY: this test needs an X server (scripts/test starts Xvfb)";
  ScratchDir tmp;
  const fs::path log = tmp.path / "x.log";
  // RC_DIAG is passed empty, so the diag line looked for in the log has to come from the --diag
  // flag.
  Program kelvora({"--log-file", log.string(), "--diag"},
                  {{"LOCALAPPDATA", tmp.path.string()}, {"KELVORA_TRACE_BRIDGE", "1"}, {"RC_DIAG", ""}},
                  tmp.path / "out.txt");

  ASSERT_TRUE(kelvora.wait_for_output(page_reached_back_end, 120s)) << kelvora.output();

  XConnection display;
  ASSERT_NE(display.get(), nullptr);
  std::optional<Window> window;
  // Up to 300 tries, 100 ms apart, give the window about 30 seconds to become viewable.
  for (int i = 0; i < 300 && !window; ++i) {
    window = display.window_of(kelvora.pid());
    if (!window) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(window) << "no viewable window of the program";
  EXPECT_EQ(display.title(*window), "Kelvora");
  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(display.get(), *window, &attrs));
  EXPECT_EQ(attrs.width, 980);
  EXPECT_EQ(attrs.height, 680);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(display.get(), *window, &hints, &supplied));
  // The minimum sizes mean something only when this flag is set.
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 640);
  EXPECT_EQ(hints.min_height, 480);
  if (const char* dir = std::getenv("KELVORA_E2E_SHOTS")) {
    std::this_thread::sleep_for(2s);  // let the page paint its reply
    display.save_picture(*window, fs::path(dir) / "window.ppm");
  }

  display.close(*window);
  // Waiting for the exit also puts the reading of the log after the program's last write to it.
  EXPECT_EQ(kelvora.wait_exit(60s), 0) << kelvora.output();

  const std::string text = read_file(log);
  EXPECT_NE(text.find("] --- launch: Kelvora v0.2.17 (linux) unix="), std::string::npos) << text;
  EXPECT_NE(text.find("] [boot] Kelvora v0.2.17 linux build unknown\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] [boot] diag on (RC_DIAG=1) - per-second [diag1s] forensics\n"), std::string::npos) << text;
  EXPECT_NE(kelvora.output().find("[boot] Kelvora v0.2.17 linux build unknown\n"), std::string::npos)
      << "the boot line is also written to standard error";
}

TEST(Window, UnwritableLogPathDoesNotStopTheProgram) {
  if (!has_display()) GTEST_SKIP() << "no DISPLAY: this test needs an X server (scripts/test starts Xvfb)";
  ScratchDir tmp;
  // Nothing can create a folder under /proc/self, not even root, so the log's path fails whoever
  // runs the test.
  Program kelvora({"--log-file", "/proc/self/no-such-folder/x.log"},
                  {{"LOCALAPPDATA", tmp.path.string()}, {"KELVORA_TRACE_BRIDGE", "1"}}, tmp.path / "out.txt");
  EXPECT_TRUE(kelvora.wait_for_output(page_reached_back_end, 120s)) << kelvora.output();
}

// Where no platform of Qt's can open the window, the program says why and ends with its status
// for a failed start (101), never in Qt's abort (134).
TEST(Startup, ShellFailureEndsWithStatus101AndIsLogged) {
  ScratchDir tmp;
  // A Wayland socket nobody listens on, as a compositor that went away leaves it.
  const std::string stale = (tmp.path / "wayland-stale").string();
  // bind alone creates the socket's file; as listen is never called, a client that connects to it
  // is refused.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, stale.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The last case needs some X display named, to show that QT_QPA_PLATFORM=wayland keeps it from
  // being used; ":0" stands in where the test has none.
  const char* x_display = std::getenv("DISPLAY");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"neither display", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}},
       "no display to open the window on: WAYLAND_DISPLAY is not set; DISPLAY is not set"},
      {"a stale Wayland socket alone", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", stale}, {"QT_QPA_PLATFORM", ""}},
       "no display to open the window on: the Wayland display \"" + stale + "\" accepts no connection; DISPLAY is not set"},
      {"Wayland asked for on an X display",
       {{"DISPLAY", x_display ? x_display : ":0"}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", "wayland"}},
       "no display to open the window on (QT_QPA_PLATFORM=wayland): WAYLAND_DISPLAY is not set"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own numbered folder, from 1 up, so one case's log can't satisfy the next
    // one's checks.
    const fs::path app_data = tmp.path / std::to_string(++n);
    fs::create_directories(app_data);
    auto env = c.env;
    env["LOCALAPPDATA"] = app_data.string();
    // With no log file named, the log is looked for at its default place under LOCALAPPDATA.
    env["RC_LOG_FILE"] = "";
    Program kelvora({}, env, app_data / "out.txt");
    EXPECT_EQ(kelvora.wait_exit(120s), 101) << kelvora.output();
    const std::string said = "error while running the Kelvora shell: " + c.reason;
    EXPECT_NE(kelvora.output().find(said), std::string::npos) << kelvora.output();
    // These words belong to Qt's own message when no platform plugin loads, so finding them would
    // mean Qt gave up before the program's check did.
    EXPECT_EQ(kelvora.output().find("could be initialized"), std::string::npos) << kelvora.output();
    const std::string log = read_file(app_data / "Kelvora" / "logs" / "kelvora.log");
    EXPECT_NE(log.find("] PANIC: "), std::string::npos) << log;
    EXPECT_NE(log.find(said), std::string::npos) << log;
  }
  ::close(fd);
}

}  // namespace
}  // namespace kelvora::e2e
