#pragma once
// The runtime: one multi-threaded io_context served by a pool of worker threads.
//
//   runtime::Runtime rt;                              // hardware concurrency, at least 2
//   runtime::spawn(rt.executor(), serve());           // spawn.h, included here
//   int n = runtime::block_on(rt, count());           // from the main thread or a test
//
// The other pieces have headers of their own: channel.h, oneshot.h, notify.h, time.h, select.h,
// thread.h, mutex.h, panic.h.

#include "runtime/spawn.h"
#include "runtime/task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace runtime {

class Runtime {
public:
  // Starts `threads` worker threads (at least 2; 0 means the hardware concurrency).
  explicit Runtime(std::size_t threads = 0);

  // Stops the workers and joins them. Tasks still pending are destroyed without running
  // further. Safe to call from one of the workers themselves: that worker is then left to
  // finish its current step and release the pool on its own.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;

  std::size_t thread_count() const noexcept { return thread_count_; }

  // True when called on one of this runtime's worker threads.
  bool on_worker_thread() const;

private:
  struct Pool;
  std::shared_ptr<Pool> pool_;
  std::size_t thread_count_ = 0;
  std::vector<std::thread> threads_;
};

// Runs `task` on the runtime and blocks the calling thread until it has finished; returns its
// result or rethrows its exception. Meant for the main thread and for tests; calling it from a
// worker of the same runtime throws std::logic_error (it would block a worker on itself).
template <class T>
T block_on(Runtime& rt, Task<T> task) {
  if (rt.on_worker_thread()) {
    throw std::logic_error("block_on called on a worker thread of the same runtime");
  }
  std::promise<T> done;
  std::future<T> result = done.get_future();
  boost::asio::co_spawn(
      rt.executor(),
      [](Task<T> inner, std::promise<T> out) -> Task<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(inner);
            out.set_value();
          } else {
            out.set_value(co_await std::move(inner));
          }
        } catch (...) {
          out.set_exception(std::current_exception());
        }
      }(std::move(task), std::move(done)),
      boost::asio::detached);
  return result.get();
}

}  // namespace runtime
