// Starts the kelvora program as a child process with its output in a file, and ends it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kelvora::e2e {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
struct ScratchDir {
  ScratchDir() {
    path = std::filesystem::temp_directory_path() /
           ("kelvora-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::filesystem::path path;
};

class Program {
 public:
  // Starts the program's binary with `args`; `env` entries are set (an empty value unsets the
  // variable).
  Program(std::vector<std::string> args, const std::map<std::string, std::string>& env,
          const std::filesystem::path& output);
  // The same with another binary built on the program's start-up.
  Program(const std::filesystem::path& binary, std::vector<std::string> args,
          const std::map<std::string, std::string>& env, const std::filesystem::path& output);
  ~Program();  // ends the child (SIGKILL) if it still runs
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const;  // standard output and standard error so far

  // Waits until `pred(output())` holds or the child ends; true when it held.
  bool wait_for_output(const std::function<bool(const std::string&)>& pred, std::chrono::seconds limit);

  // Waits for the child to end; its exit status, or none on time-out (or a signal: -signal).
  std::optional<int> wait_exit(std::chrono::seconds limit);

  // Kills the child at once (SIGKILL to its own PID) and reaps it.
  void kill();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path output_;
};

}  // namespace kelvora::e2e
