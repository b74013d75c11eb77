// The real window under a window manager: the test starts its own Xvfb with openbox on it, so
// that size limits, maximizing and fullscreen are what a desktop would make of them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/shell/shell.h"

// Measures the shell's real window from outside with xdotool and xprop while its page waits for an
// answer. The test skips when a tool is missing, brings up the display, then calls run_window,
// which blocks in the app's run loop. The `checked` command starts a worker thread that resizes
// the window, records each settled size and only then replies; the `report` command stores the
// page's own findings and exits with 0. Both write into one Observed under a mutex, and the test
// reads it after the loop has ended and the workers are joined.
extern char** environ;
kelvora::shell::AssetTable window_page_assets();

namespace kelvora::shell {
namespace {

using nlohmann::json;

// Runs the command through the shell and collects its standard output. A failed popen and a
// command that prints nothing both give an empty string, and the exit status is dropped, so
// callers judge by the text alone.
std::string output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
    pclose(pipe);
  }
  return out;
}

bool on_path(const std::string& program) { return !output("command -v " + program + " 2>/dev/null").empty(); }

// The argv pointers refer to the strings in `args`, which is taken by value and so outlives the
// spawn call. Returns -1 when the spawn fails, a value stop() ignores.
pid_t start(std::vector<std::string> args, int display_fd = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The child finds the pipe's write end at descriptor 3, the number the Xvfb command line names
  // after -displayfd.
  if (display_fd >= 0) posix_spawn_file_actions_adddup2(&actions, display_fd, 3);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Asks with SIGTERM, polls for about 5 seconds (50 × 100 ms), then uses SIGKILL. The waitpid calls
// also reap the child, so no zombie stays behind. The check for pid <= 0 matters because kill(-1)
// would signal every process the user may signal.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// An Xvfb of its own with openbox managing it; DISPLAY points at it while it lives.
class ManagedDisplay {
 public:
  // Every early return leaves ready_ false, which the test asserts on.
  ManagedDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    xvfb_ = start({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"}, fds[1]);
    // The parent must give up its write end before reading: otherwise an Xvfb that dies without
    // writing its number would never produce end of file, and the read loop would hang.
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return;
    if (const char* old = std::getenv("DISPLAY")) saved_ = old;
    // Set before openbox starts, because openbox, xprop and xdotool all take the display from the
    // environment they inherit.
    setenv("DISPLAY", (":" + number).c_str(), 1);
    openbox_ = start({"openbox", "--sm-disable"});
    // A window manager that follows EWMH sets this property on the root window, so finding it
    // means openbox has taken charge. Tries up to 100 times, 100 ms apart.
    for (int i = 0; i < 100 && !ready_; ++i) {
      ready_ = output("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos;
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~ManagedDisplay() {
    // openbox goes first, while the server it is connected to still runs.
    stop(openbox_);
    stop(xvfb_);
    if (saved_.empty()) unsetenv("DISPLAY");
    else setenv("DISPLAY", saved_.c_str(), 1);
  }
  bool ready() const { return ready_; }

 private:
  pid_t xvfb_ = -1, openbox_ = -1;
  std::string saved_;
  bool ready_ = false;
};

struct Geometry {
  int width = 0, height = 0;
};

// Parses lines such as WIDTH=980 and HEIGHT=680 into {980, 680}. A window that cannot be found
// prints neither, which leaves 0 × 0.
Geometry geometry(const std::string& id) {
  std::string out = output("xdotool getwindowgeometry --shell " + id + " 2>/dev/null");
  Geometry g;
  std::smatch m;
  if (std::regex_search(out, m, std::regex("WIDTH=(\\d+)"))) g.width = std::stoi(m[1]);
  if (std::regex_search(out, m, std::regex("HEIGHT=(\\d+)"))) g.height = std::stoi(m[1]);
  return g;
}

// Waits until the window's size satisfies `done`; the last size seen.
template <class F>
Geometry settle(const std::string& id, F done) {
  Geometry g;
  // Running out of tries is no error here: the caller gets whatever size there is, and the test's
  // expectations report it.
  for (int i = 0; i < 100; ++i) {
    g = geometry(id);
    if (done(g)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let a late configure arrive
  // Measured again rather than returning `g`, so a change during the pause is seen.
  return geometry(id);
}

// The strings hold raw xprop output. exit_code stays -1 until the run loop returns, and page stays
// null if no report comes.
struct Observed {
  int exit_code = -1;
  std::string window_id;
  Geometry opened, shrunk, enlarged, restored;
  std::string state_at_open;
  std::string hints;
  std::string actions;
  json page;
};

Observed run_window() {
  Observed o;
  std::mutex mutex;
  std::vector<std::thread> workers;
  Builder builder;
  builder.setup([&](AppHandle app) {
    // The thread is detached, so it holds its own copy of the app handle. Exit code 3 tells a
    // timeout from the 0 of a finished report.
    std::thread([app] {  // bounded whatever the page does
      std::this_thread::sleep_for(std::chrono::minutes(2));
      app.exit(3);
    }).detach();
  });
  builder.invoke_handler([&](Invocation& inv) -> bool {
    if (inv.command == "checked") {
      // Measuring takes seconds, so the handler returns at once and the reply follows later
      // through a copied responder.
      workers.emplace_back([&, responder = inv.responder] {
        std::string id;
        for (int i = 0; i < 100 && id.empty(); ++i) {
          // Matches this process and the exact title, so no other window is picked up. The line
          // break that ends the output is trimmed below, since the id is pasted into further
          // commands.
          id = output("xdotool search --onlyvisible --pid " + std::to_string(getpid()) + " --name '^Kelvora$' 2>/dev/null | head -n 1");
          while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
          if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        Observed seen;
        seen.window_id = id;
        seen.opened = settle(id, [](Geometry g) { return g.width == 980 && g.height == 680; });
        seen.state_at_open = output("xprop -id " + id + " _NET_WM_STATE 2>&1");
        seen.hints = output("xprop -id " + id + " WM_NORMAL_HINTS 2>&1");
        (void)output("xdotool windowsize " + id + " 300 200");
        // 300 × 200 lies below the minimum of 640 × 480. Waiting for any width under 980 lets the
        // limited size through instead of the requested one.
        seen.shrunk = settle(id, [](Geometry g) { return g.width < 980; });
        seen.actions = output("xprop -id " + id + " _NET_WM_ALLOWED_ACTIONS 2>&1");
        (void)output("xdotool windowsize " + id + " 1700 950");
        seen.enlarged = settle(id, [](Geometry g) { return g.width > 1500; });
        (void)output("xdotool windowsize " + id + " 800 600");
        // Coming from 1700 wide, any width under 1500 shows that the window has left its enlarged
        // size.
        seen.restored = settle(id, [&](Geometry g) { return g.width < 1500; });
        {
          // Copied field by field: assigning `seen` whole would also overwrite page and exit_code,
          // which are filled elsewhere.
          std::lock_guard lock(mutex);
          o.window_id = seen.window_id;
          o.opened = seen.opened;
          o.state_at_open = seen.state_at_open;
          o.hints = seen.hints;
          o.actions = seen.actions;
          o.shrunk = seen.shrunk;
          o.enlarged = seen.enlarged;
          o.restored = seen.restored;
        }
        // Sent last, so the page has no answer until the outside measurements are complete. The
        // screen size must match the one given to Xvfb.
        responder.json(json{{"width", seen.restored.width},
                            {"height", seen.restored.height},
                            {"screen_width", 1920},
                            {"screen_height", 1080}}
                           .dump());
      });
      return true;
    }
    if (inv.command == "report") {
      {
        std::lock_guard lock(mutex);
        o.page = inv.args;
      }
      inv.responder.json("null");
      inv.app.exit(0);
      return true;
    }
    return false;
  });
  o.exit_code = builder.build(create_app_context(window_page_assets()))->run();
  // The workers refer to `o` and `mutex` in this stack frame, so they must end before it returns.
  for (auto& w : workers)
    if (w.joinable()) w.join();
  return o;
}

TEST(ShellWindowManaged, KeepsItsSizeLimitsAndGoesFullscreenForThePage) {
  for (const char* program : {"Xvfb", "openbox", "xdotool", "xprop"})
    if (!on_path(program)) GTEST_SKIP() << program << " is not installed";
  // Must exist before the window is created and outlive it, as it sets DISPLAY and owns the
  // server.
  ManagedDisplay display;
  ASSERT_TRUE(display.ready()) << "openbox did not start on the test's own Xvfb";
  Observed o = run_window();
  ASSERT_EQ(o.exit_code, 0) << o.page.dump();
  ASSERT_FALSE(o.window_id.empty());

  // Opens at 980 × 680 where the system puts it, neither maximized nor fullscreen.
  EXPECT_EQ(o.opened.width, 980);
  EXPECT_EQ(o.opened.height, 680);
  EXPECT_EQ(o.state_at_open.find("FULLSCREEN"), std::string::npos) << o.state_at_open;
  EXPECT_EQ(o.state_at_open.find("MAXIMIZED"), std::string::npos) << o.state_at_open;
  EXPECT_NE(o.hints.find("program specified minimum size: 640 by 480"), std::string::npos) << o.hints;
  EXPECT_EQ(o.hints.find("maximum size"), std::string::npos) << "no largest size: " << o.hints;
  // Cannot be made smaller than 640 × 480; can be maximized, and grows without a limit.
  EXPECT_EQ(o.shrunk.width, 640);
  EXPECT_EQ(o.shrunk.height, 480);
  EXPECT_NE(o.actions.find("_NET_WM_ACTION_MAXIMIZE_HORZ"), std::string::npos) << o.actions;
  EXPECT_NE(o.actions.find("_NET_WM_ACTION_MAXIMIZE_VERT"), std::string::npos) << o.actions;
  EXPECT_NE(o.actions.find("_NET_WM_ACTION_FULLSCREEN"), std::string::npos) << o.actions;
  EXPECT_EQ(o.enlarged.width, 1700);
  EXPECT_EQ(o.enlarged.height, 950);
  EXPECT_EQ(o.restored.width, 800);
  EXPECT_EQ(o.restored.height, 600);

  // The page's fullscreen through the page API, with the resized events it hears.
  const json& page = o.page;
  // `page` is const, so operator[] cannot add a missing key; each key read below has to be in the
  // report.
  ASSERT_FALSE(page.contains("crashed")) << page.dump();
  EXPECT_EQ(page["before"], false);
  EXPECT_EQ(page["full"]["is"], true);
  // The JSON library writes object keys in alphabetical order and without spaces, hence height
  // before width in the searched text.
  EXPECT_NE(page["full"]["sizes"].dump().find(R"({"height":1080,"width":1920})"), std::string::npos) << page.dump();
  EXPECT_EQ(page["back"]["is"], false);
  // Compares with the size measured from outside, so the page and the window manager have to
  // agree.
  json windowed = {{"height", o.restored.height}, {"width", o.restored.width}};
  EXPECT_NE(page["back"]["sizes"].dump().find(windowed.dump()), std::string::npos) << page.dump();
}

}  // namespace
}  // namespace kelvora::shell
