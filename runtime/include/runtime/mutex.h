#pragma once
// A blocking lock that guards one value and breaks when a holder fails.
//
//   runtime::Mutex<std::optional<Session>> active;
//   { auto g = active.lock(); *g = std::move(session); }      // short: copy, take, swap, stamp
//
// If a guard is destroyed while an exception is unwinding through its holder (the holder
// failed inside the critical section), the mutex is poisoned for good: every later lock()
// throws runtime::PoisonError, which in a task or thread is a panic of that task or thread in
// turn. lock_unless_poisoned() gives an empty optional instead, for callers that must not fail
// (the log drops its line).
//
// This is an ordinary blocking lock, not an asynchronous one: never hold a guard across a wait
// (co_await), and hold it only briefly.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace runtime {

class PoisonError : public std::runtime_error {
public:
  PoisonError() : std::runtime_error("poisoned lock: another task failed inside") {}
};

template <class T>
class Mutex {
public:
  class Guard {
  public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), unwinding_at_lock_(other.unwinding_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > unwinding_at_lock_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

  private:
    friend class Mutex;
    Guard(Mutex& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), unwinding_at_lock_(std::uncaught_exceptions()) {}

    Mutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_at_lock_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until the lock is free; throws PoisonError when the mutex is poisoned.
  Guard lock() {
    std::unique_lock<std::mutex> held(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) {
      throw PoisonError();
    }
    return Guard(*this, std::move(held));
  }

  // Blocks until the lock is free; empty when the mutex is poisoned (the lock is then released).
  std::optional<Guard> lock_unless_poisoned() {
    std::unique_lock<std::mutex> held(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) {
      return std::nullopt;
    }
    return Guard(*this, std::move(held));
  }

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace runtime
