#pragma once
// Helpers shared by the runtime tests.

#include "runtime/panic.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace runtime_test {

// Installs a panic hook that records every description for the life of the object, and puts
// the previous hook back afterwards.
class PanicRecorder {
public:
  PanicRecorder() : previous_(runtime::take_panic_hook()) {
    runtime::set_panic_hook([this](const std::string& d) {
      std::lock_guard lock(mutex_);
      reports_.push_back(d);
      changed_.notify_all();
    });
  }
  ~PanicRecorder() { runtime::set_panic_hook(std::move(previous_)); }

  // Waits (at most `limit`) until at least `count` reports have arrived; returns them.
  std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return reports_.size() >= count; });
    return reports_;
  }

  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

private:
  runtime::PanicHook previous_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reports_;
};

}  // namespace runtime_test
