// Running connection tasks in tests: a runtime of a few threads, started tasks whose outcome is
// awaited with a generous bound, and polling of shared state with a bound in time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <runtime/result.h>
#include <runtime/runtime.h>
#include <runtime/select.h>
#include <runtime/spawn.h>

namespace kelvora::testing {

using namespace std::chrono_literals;

// A started task and its result text: "ok", "ok <value>" or the error text.
class Started {
 public:
  template <class T>
  Started(runtime::Runtime& rt, runtime::Task<runtime::Result<T>> task)
      : rt_(&rt), handle_(runtime::spawn_with_handle(rt.executor(), describe(std::move(task)))) {}

  // The outcome; "still running" when the task has not ended within `limit`.
  std::string outcome(std::chrono::milliseconds limit = 60s) {
    if (!done_) {
      auto r = runtime::block_on(*rt_, runtime::timeout(limit, handle_.join()));
      if (!r) return "still running";
      done_ = r->value_or("panicked");
    }
    return *done_;
  }

 private:
  template <class T>
  static runtime::Task<std::string> describe(runtime::Task<runtime::Result<T>> task) {
    auto r = co_await std::move(task);
    if (!r) co_return r.error();
    co_return "ok";
  }

  runtime::Runtime* rt_;
  runtime::JoinHandle<std::string> handle_;
  std::optional<std::string> done_;
};

// Polls `condition` every 10 ms for at most `limit`.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

}  // namespace kelvora::testing
