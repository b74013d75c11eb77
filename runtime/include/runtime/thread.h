#pragma once
// Plain operating-system threads for heavy or blocking work (encoding, capture, decoding,
// credential-store reads), outside the runtime's worker pool.
//
//   auto t = runtime::spawn_thread("capture", [&] { return run_capture(); }, 8 << 20);
//   std::optional<Stats> s = t.join();   // empty when the thread panicked
//
// The thread gets `name` (cut to the 15 bytes the system keeps) and, when `stack_size` is not
// 0, a stack of that many bytes. An exception escaping `body` is a panic: it is reported through
// the panic hook on that thread (a runtime::Panic with its own place, anything else with the
// place of the spawn_thread call) and the thread ends alone.

#include "runtime/panic.h"
#include "runtime/task.h"

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace runtime {

namespace detail {

// The type-erased body of a thread; run() must not throw.
struct ThreadMain {
  virtual ~ThreadMain() = default;
  virtual void run() noexcept = 0;
};

// Creates the thread, which names itself and then runs `main`. Throws std::system_error with
// the system's error text when the thread cannot be created.
pthread_t start_thread(const std::string& name, std::size_t stack_size, std::unique_ptr<ThreadMain> main);

// Joins; throws std::system_error when the system refuses.
void join_thread(pthread_t thread);
void detach_thread(pthread_t thread);

// The name as the system keeps it: at most 15 bytes, not cutting a UTF-8 sequence.
std::string thread_name_for_system(const std::string& name);

// Marks "take the result type from the body" in spawn_thread.
struct ResultOfBody {};

}  // namespace detail

// The handle of a thread started by spawn_thread. Move-only. Dropping it without join()
// detaches the thread.
template <class T>
class ThreadHandle {
public:
  ThreadHandle(ThreadHandle&& other) noexcept
      : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)), result_(std::move(other.result_)) {}
  ThreadHandle& operator=(ThreadHandle&& other) noexcept {
    if (this != &other) {
      detach();
      thread_ = other.thread_;
      joinable_ = std::exchange(other.joinable_, false);
      result_ = std::move(other.result_);
    }
    return *this;
  }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  ~ThreadHandle() { detach(); }

  // Blocks until the thread has ended: its result (std::monostate for void), or empty when it
  // panicked. Call once; never from a task of the runtime (it blocks the worker).
  std::optional<Value<T>> join() {
    if (!joinable_) {
      throw std::logic_error("thread already joined or detached");
    }
    detail::join_thread(thread_);
    joinable_ = false;
    return std::move(*result_);
  }

  bool joinable() const noexcept { return joinable_; }

  // Made by spawn_thread; `result` is filled by the thread before it ends.
  ThreadHandle(pthread_t thread, std::shared_ptr<std::optional<Value<T>>> result)
      : thread_(thread), joinable_(true), result_(std::move(result)) {}

private:

  void detach() noexcept {
    if (joinable_) {
      detail::detach_thread(thread_);
      joinable_ = false;
    }
  }

  pthread_t thread_{};
  bool joinable_ = false;
  std::shared_ptr<std::optional<Value<T>>> result_;
};

// Starts `body` on a new thread (see above). `body` may be move-only. The result type is what
// `body` returns, or `R` when given (spawn_thread<Config>(...); the body's result converts to it).
template <class R = detail::ResultOfBody, class F>
auto spawn_thread(std::string name, F body, std::size_t stack_size = 0,
                  std::source_location where = std::source_location::current())
    -> ThreadHandle<std::conditional_t<std::is_same_v<R, detail::ResultOfBody>, std::invoke_result_t<F&>, R>> {
  using T = std::conditional_t<std::is_same_v<R, detail::ResultOfBody>, std::invoke_result_t<F&>, R>;
  using Slot = std::optional<Value<T>>;

  struct Main final : detail::ThreadMain {
    Main(F f, std::shared_ptr<Slot> s, std::source_location w) : body(std::move(f)), slot(std::move(s)), where(w) {}
    void run() noexcept override {
      try {
        if constexpr (std::is_void_v<T>) {
          body();
          slot->emplace();
        } else {
          slot->emplace(body());
        }
      } catch (...) {
        report_panic(describe_panic(std::current_exception(), where));
      }
    }
    F body;
    std::shared_ptr<Slot> slot;
    std::source_location where;
  };

  auto slot = std::make_shared<Slot>();
  pthread_t thread = detail::start_thread(name, stack_size, std::make_unique<Main>(std::move(body), slot, where));
  return ThreadHandle<T>(thread, std::move(slot));
}

}  // namespace runtime
