// A private Xvfb for one test: screen contents, pointer and keyboard focus are the test's own,
// whatever else runs on the shared display at the same time. Tests skip when the environment
// offers no X at all (DISPLAY unset).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "test_env.h"

namespace kelvora::testing {

class PrivateXServer {
 public:
  // Starts Xvfb with a screen of `screen` (width x height x depth) and the extra arguments (e.g.
  // "-extension", "DAMAGE"), and points DISPLAY at it for the life of the object.
  explicit PrivateXServer(std::vector<std::string> extra_args = {}, std::string screen = "800x600x24") {
    const char* shared = std::getenv("DISPLAY");
    if (!shared || !*shared) {
      skip_reason_ = "DISPLAY is not set: this test needs an X server (Xvfb)";
      return;
    }
    int fds[2];
    if (pipe(fds) != 0) {
      skip_reason_ = "cannot make a pipe for Xvfb";
      return;
    }
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                     "-nolisten", "tcp", "-noreset"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    for (int i = 0; i < 200 && number.find('\n') == std::string::npos; ++i) {  // at most 20 s
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[32];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      stop();
      skip_reason_ = "Xvfb did not start";
      return;
    }
    number.erase(number.find('\n'));
    display_ = ":" + number;
    env_.set("DISPLAY", display_);
  }

  ~PrivateXServer() { stop(); }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  bool ok() const { return skip_reason_.empty(); }
  const std::string& skip_reason() const { return skip_reason_; }
  const std::string& display() const { return display_; }

 private:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  pid_t pid_ = -1;
  std::string display_;
  std::string skip_reason_;
  ScopedEnv env_;
};

}  // namespace kelvora::testing
