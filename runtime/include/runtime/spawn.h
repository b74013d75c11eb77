#pragma once
// Starting tasks. The one way to start a task in this program.
//
//   runtime::spawn(ex, serve(session));                       // detached
//   auto handle = runtime::spawn_with_handle(ex, compute());  // awaitable result
//   std::optional<int> r = co_await handle.join();            // empty when it panicked
//   auto listener = runtime::spawn_blocking([&] { return accept_one(fd); });  // a thread of its own
//
// A task that lets an exception escape panics: the exception is described (see panic.h) and
// handed to the panic hook, and only that task ends; the runtime and every other task go on.
// An exception that is not a runtime::Panic is reported with the place where the task was
// spawned.

#include "runtime/oneshot.h"
#include "runtime/panic.h"
#include "runtime/task.h"
#include "runtime/thread.h"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <optional>
#include <source_location>
#include <utility>

namespace runtime {

// Starts `task` on `executor`, detached.
inline void spawn(const Executor& executor, Task<void> task,
                  std::source_location where = std::source_location::current()) {
  boost::asio::co_spawn(executor, std::move(task), [where](std::exception_ptr error) {
    if (error) {
      report_panic(describe_panic(error, where));
    }
  });
}

// The handle of a task started with spawn_with_handle. Move-only. Dropping it leaves the task
// running, detached.
template <class T>
class JoinHandle {
public:
  // Waits for the task to end: its result (std::monostate for void), or empty when it panicked.
  // Cancelling the wait leaves the task running, and a later join() still gets its result.
  Task<std::optional<Value<T>>> join() { return done_.recv(); }

  // Made by spawn_with_handle and spawn_blocking: `done` receives the result, or is closed
  // unsent when the work panicked.
  explicit JoinHandle(OneshotReceiver<Value<T>> done) : done_(std::move(done)) {}

private:
  OneshotReceiver<Value<T>> done_;
};

// Starts `task` on `executor` and returns a handle whose join() yields the result.
template <class T>
JoinHandle<T> spawn_with_handle(const Executor& executor, Task<T> task,
                                std::source_location where = std::source_location::current()) {
  auto [tx, rx] = oneshot<Value<T>>();
  // The panic is reported before `result` is dropped unsent, so a joiner that sees the empty
  // result can rely on the report having been made.
  auto body = [](Task<T> inner, OneshotSender<Value<T>> result, std::source_location at) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(inner);
        result.send(std::monostate{});
      } else {
        result.send(co_await std::move(inner));
      }
    } catch (...) {
      report_panic(describe_panic(std::current_exception(), at));
    }
  };
  spawn(executor, body(std::move(task), std::move(tx), where), where);
  return JoinHandle<T>(std::move(rx));
}

// Runs blocking work (a plain function that may wait on the operating system for long) on a
// thread of its own, outside the worker pool, and returns a handle whose join() a task awaits
// without holding a worker. A panic of `body` is reported like any thread's and join() then
// gives empty. Throws std::system_error when the thread cannot be created.
template <class F>
auto spawn_blocking(F body, std::source_location where = std::source_location::current())
    -> JoinHandle<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  auto [tx, rx] = oneshot<Value<T>>();
  // On a panic the thread reports first and then drops `result`, which wakes the joiner.
  auto run = [body = std::move(body), result = std::move(tx)]() mutable {
    if constexpr (std::is_void_v<T>) {
      body();
      result.send(std::monostate{});
    } else {
      result.send(body());
    }
  };
  spawn_thread("blocking-task", std::move(run), 0, where);  // the thread handle is dropped: detached
  return JoinHandle<T>(std::move(rx));
}

}  // namespace runtime
