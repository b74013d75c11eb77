// The capacity of the loopback link, limited by a token-bucket filter. The program first moves
// into a network namespace of its own (only `lo`, brought up here): the suite runs every test in
// one shared namespace, and shaping that loopback would slow every other test.
#pragma once

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kelvora::shaped {

#ifndef KELVORA_TC
#define KELVORA_TC "/usr/sbin/tc"
#endif
#ifndef KELVORA_IP
#define KELVORA_IP "/usr/sbin/ip"
#endif

// Runs a tool to its end; its output goes to ours. Returns its exit status (-1: not started).
inline int run_tool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Moves the calling thread, and every thread it starts later, into a new network namespace with
// `lo` up. Call it before any thread is started (a thread started earlier stays where it was).
// Returns the reason when it cannot.
inline std::optional<std::string> enter_own_network_namespace() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("cannot make a network namespace (needs CAP_SYS_ADMIN)");
  if (run_tool({KELVORA_IP, "link", "set", "lo", "up"}) != 0) return std::string("ip link set lo up failed");
  return std::nullopt;
}

// The namespace once per process: the first call enters it, later calls give the same answer.
inline const std::optional<std::string>& own_network_namespace() {
  static const std::optional<std::string> failure = enter_own_network_namespace();
  return failure;
}

// The shaping of `lo`: the first call adds the filter, later ones change its rate in place.
class LinkShaper {
 public:
  LinkShaper() = default;
  LinkShaper(const LinkShaper&) = delete;
  LinkShaper& operator=(const LinkShaper&) = delete;

  // Limits the link to `kbit` kbit/s with a 32 kbit bucket and at most 50 ms of queue.
  bool set_rate_kbit(int kbit) {
    const bool ok = run_tool({KELVORA_TC, "qdisc", added_ ? "change" : "add", "dev", "lo", "root", "tbf", "rate",
                              std::to_string(kbit) + "kbit", "burst", "32kbit", "latency", "50ms"}) == 0;
    added_ = added_ || ok;
    return ok;
  }

 private:
  bool added_ = false;
};

}  // namespace kelvora::shaped
