#pragma once
// Starting tasks. The one way to start a task in this program.
//
//   runtime::spawn(ex, serve(session));                       // detached
//   auto handle = runtime::spawn_with_handle(ex, compute());  // awaitable result
//   std::optional<int> r = co_await handle.join();            // empty when it panicked
//
// A task that lets an exception escape panics: the exception is described (see panic.h) and
// handed to the panic hook, and only that task ends; the runtime and every other task go on.
// An exception that is not a runtime::Panic is reported with the place where the task was
// spawned.

#include "runtime/oneshot.h"
#include "runtime/panic.h"
#include "runtime/task.h"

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

private:
  template <class U>
  friend JoinHandle<U> spawn_with_handle(const Executor&, Task<U>, std::source_location);

  explicit JoinHandle(OneshotReceiver<Value<T>> done) : done_(std::move(done)) {}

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

}  // namespace runtime
