// The page's events as a test sees them, each as "event payload". The emit function keeps the
// record alive, so that a task that emits after its test has returned still writes somewhere valid.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <desktop/host/session/host_supervisor.h>

namespace kelvora::testing {

struct PageEvents {
  std::mutex mutex;
  std::vector<std::string> seen;

  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

inline PageEmit recording(const std::shared_ptr<PageEvents>& events) {
  return [events](std::string_view event, std::string payload) {
    std::lock_guard lock(events->mutex);
    events->seen.push_back(std::string(event) + " " + payload);
  };
}

}  // namespace kelvora::testing
