/*
 * Forks and execs a child whose two output streams go to a file, then follows it by polling: the
 * waits reread that file or probe waitpid without blocking, every 50 ms. The calls share reaped_:
 * once the child has been collected, the system may give its PID to another process, so kill and
 * the destructor then send no signal.
 */
#include "program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelvora::e2e {

Program::Program(std::vector<std::string> args, const std::map<std::string, std::string>& env,
                 const std::filesystem::path& output)
    : Program(KELVORA_BINARY, std::move(args), env, output) {}

Program::Program(const std::filesystem::path& binary, std::vector<std::string> args,
                 const std::map<std::string, std::string>& env, const std::filesystem::path& output)
    : output_(output) {
  args.insert(args.begin(), binary.string());
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // These entries go on top of the environment inherited from the test; a variable not named
    // here keeps its inherited value.
    for (const auto& [name, value] : env) {
      if (value.empty()) ::unsetenv(name.c_str());
      else ::setenv(name.c_str(), value.c_str(), 1);
    }
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // The program gets its output and nothing else of ours: a connection of the harness (to a
    // page's debugging port, say) would otherwise stay open in every program started after it.
    ::close_range(3, ~0U, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
}

Program::~Program() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Program::kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  reaped_ = true;
}

std::string Program::output() const {
  // The child creates this file after the fork, so an early call may find none; the result is then
  // an empty string.
  std::ifstream in(output_);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Program::wait_for_output(const std::function<bool(const std::string&)>& pred,
                              std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred(output())) return true;
    if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      reaped_ = true;
      // The child may have written more between the read above and its exit, so the finished file
      // is read once more.
      return pred(output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<int> Program::wait_exit(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      // An exit with status 3 gives 3, and death by SIGKILL gives -9, so the sign tells the two
      // apart.
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return -WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

}  // namespace kelvora::e2e
