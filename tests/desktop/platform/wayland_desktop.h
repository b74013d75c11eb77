// What the tests of Wayland sessions use of the desktop that tests/fixtures/wayland/wayland-session
// started around them: whether they run inside it, its Wayland-native test window, and the
// stand-in who answers the portal's dialog. Outside that desktop the tests skip.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "peer_connection_process.h"
#include "wait_until.h"

namespace kelvora::testing {

// Empty inside wayland-session, else why the test cannot run.
inline std::string wayland_desktop_missing() {
  for (const char* name : {"KELVORA_SCREENCAST_TOKEN_FILE", "KELVORA_WAYLAND_TEST_WINDOW", "KELVORA_ANSWER_DIALOG"})
    if (!std::getenv(name))
      return std::string(name) + " is not set: this test runs inside tests/fixtures/wayland/wayland-session (ctest -R Wayland)";
  return {};
}

inline std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The test window (fixtures/wayland/test_window.c): fullscreen red | green over blue | white with
// a black square in the middle; every event it gets is a line of its log.
class WaylandTestWindow {
 public:
  explicit WaylandTestWindow(const std::filesystem::path& dir)
      : log_(dir / "test-window.log"), process_({std::getenv("KELVORA_WAYLAND_TEST_WINDOW")}, log_.string()) {}

  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return wait_line([](const std::string& l) { return l.starts_with("ready "); }, limit).has_value();
  }
  std::vector<std::string> lines() const { return file_lines(log_); }
  // The first line from `from` on that `accept` takes, waiting up to `limit`.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& accept,
                                       std::chrono::milliseconds limit, std::size_t from = 0) const {
    std::optional<std::string> found;
    wait_until([&] {
      const auto all = lines();
      for (std::size_t i = from; i < all.size(); ++i)
        if (accept(all[i])) {
          found = all[i];
          return true;
        }
      return false;
    }, limit);
    return found;
  }
  std::optional<std::string> wait_exact(const std::string& line, std::size_t from = 0,
                                        std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return wait_line([&](const std::string& l) { return l == line; }, limit, from);
  }
  void toggle_animation() { ::kill(process_.pid(), SIGUSR1); }
  std::string log() const {
    std::string all;
    for (const auto& l : lines()) all += l + "\n";
    return all;
  }

 private:
  std::filesystem::path log_;
  rtc::testing::ChildProcess process_;
};

// fixtures/wayland/answer_dialog with "allow", "view" or "refuse", started now: it waits for the
// portal's dialog and answers it.
class DialogAnswer {
 public:
  DialogAnswer(const std::string& how, const std::filesystem::path& dir)
      : log_(dir / ("answer-" + how + ".log")), process_({std::getenv("KELVORA_ANSWER_DIALOG"), how}, log_.string()) {}
  // True once it has answered (clicked and seen the dialog go, or seen nothing new after).
  bool answered(std::chrono::milliseconds limit = std::chrono::seconds(180)) {
    wait_until([&] { return !process_.running(); }, limit);
    return output().find("answer_dialog: answered") != std::string::npos;
  }
  std::string output() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path log_;
  rtc::testing::ChildProcess process_;
};

}  // namespace kelvora::testing
