// Process priority through nice values: Linux keeps a nice value per thread, so raising the
// process means raising each of its threads.
#include <desktop/platform/priority.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kelvora::platform {

bool raise_process_priority() {
  bool all_ok = true;
  bool any = false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const long tid = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0') continue;
    any = true;
    // A thread that ended since the listing is no failure.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kAboveNormalNice) != 0 && errno != ESRCH) all_ok = false;
  }
  if (!any || ec) {
    // No /proc: raise at least the calling thread.
    return setpriority(PRIO_PROCESS, 0, kAboveNormalNice) == 0;
  }
  return all_ok;
}

std::uint32_t priority_class_for_nice(int nice) {
  if (nice >= 15) return kIdlePriorityClass;
  if (nice >= 1) return kBelowNormalPriorityClass;
  if (nice == 0) return kNormalPriorityClass;
  if (nice >= -9) return kAboveNormalPriorityClass;
  return kHighPriorityClass;
}

std::uint32_t process_priority_class() {
  const int policy = sched_getscheduler(0);
  if (policy == SCHED_FIFO || policy == SCHED_RR) return kRealtimePriorityClass;
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  if (nice == -1 && errno != 0) return 0;
  return priority_class_for_nice(nice);
}

}  // namespace kelvora::platform
