#pragma once
// Work an interceptor repeats at a fixed interval on the connection's executor (reports, NACKs, feedback).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

namespace rtc::internal {

class PeriodicTask {
 public:
  // Calls tick every interval until stop() or until the executor's context is gone.
  static std::shared_ptr<PeriodicTask> start(boost::asio::any_io_executor executor,
                                             std::chrono::milliseconds interval, std::function<void()> tick);
  // No tick starts after this returns; a tick already running finishes.
  void stop();

  struct State;
  explicit PeriodicTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// The periodic task of one interceptor: started at most once, never again after close.
class PeriodicTaskSlot {
 public:
  ~PeriodicTaskSlot() { close(); }

  void start_once(const boost::asio::any_io_executor& executor, std::chrono::milliseconds interval,
                  std::function<void()> tick) {
    std::lock_guard lock(mutex_);
    if (closed_ || task_ || !executor) return;
    task_ = PeriodicTask::start(executor, interval, std::move(tick));
  }

  // Call without holding a lock that the tick takes: a tick that is running is waited for.
  void close() {
    std::shared_ptr<PeriodicTask> task;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      task = std::move(task_);
    }
    if (task) task->stop();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<PeriodicTask> task_;
  bool closed_ = false;
};

}  // namespace rtc::internal
