#pragma once
// Work an interceptor repeats at a fixed interval on the connection's executor (reports, NACKs, feedback).
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace rtc::internal {

class InterceptorTicker {
 public:
  // Calls tick every interval until stop(). The executor's context must outlive the task (its timer
  // belongs to that context).
  static std::shared_ptr<InterceptorTicker> start(boost::asio::any_io_executor executor,
                                                  std::chrono::milliseconds interval, std::function<void()> tick);
  // No tick starts after this returns; a tick already running finishes.
  void stop();

  struct State;
  explicit InterceptorTicker(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// The periodic task of one interceptor: started at most once, never again after close.
class InterceptorTickerSlot {
 public:
  ~InterceptorTickerSlot() { close(); }

  void start_once(const boost::asio::any_io_executor& executor, std::chrono::milliseconds interval,
                  std::function<void()> tick) {
    std::lock_guard lock(mutex_);
    if (closed_ || task_ || !executor) return;
    task_ = InterceptorTicker::start(executor, interval, std::move(tick));
  }

  // Call without holding a lock that the tick takes: a tick that is running is waited for.
  void close() {
    std::shared_ptr<InterceptorTicker> task;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      task = std::move(task_);
    }
    if (task) task->stop();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<InterceptorTicker> task_;
  bool closed_ = false;
};

}  // namespace rtc::internal
