// The page's events as a test sees them, each as "event payload". The emit function keeps the
// record alive, so that a task that emits after its test has returned still writes somewhere valid.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <desktop/host/session/host_supervisor.h>

#include "connect/connect_test_support.h"

namespace kelvora::testing {

struct PageEvents {
  mutable std::mutex mutex;
  std::vector<std::string> seen;

  std::vector<std::string> copy() const {
    std::lock_guard lock(mutex);
    return seen;
  }
  bool has(const std::string& line) const {
    const auto all = copy();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // Waits at most `limit` for `line`.
  bool wait_for(const std::string& line, std::chrono::milliseconds limit) const {
    return eventually([&] { return has(line); }, limit);
  }
  // Every event so far, one a line.
  std::string text() const {
    std::string all;
    for (const auto& l : copy()) all += l + "\n";
    return all;
  }
};

inline PageEmit recording(const std::shared_ptr<PageEvents>& events) {
  return [events](std::string_view event, std::string payload) {
    std::lock_guard lock(events->mutex);
    events->seen.push_back(std::string(event) + " " + payload);
  };
}

}  // namespace kelvora::testing
