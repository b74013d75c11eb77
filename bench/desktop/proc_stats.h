/*
 * Parses a process's status file, then counts the entries of its fd directory; the result is
 * nullopt only when the status file does not open.
 */
#pragma once
// What a process holds, from /proc: its resident memory, descriptors and threads.
#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace kelvora::bench {

struct ProcStats {
  long rss_kb = 0;
  int fds = 0;
  int threads = 0;
};

inline std::optional<ProcStats> proc_stats(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  ProcStats s;
  std::string line;
  while (std::getline(status, line)) {
    // strtol skips the blanks and stops at the unit: "VmRSS:  1234 kB" gives 1234.
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
  }
  // If this directory cannot be opened, fds stays 0 and the other figures are still returned.
  if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++s.fds;
    closedir(dir);
  }
  return s;
}

}  // namespace kelvora::bench
