#pragma once
// A notification that wakes every task waiting at that moment and keeps nothing for later.
//
// Because a notification is not remembered, a task that waits for a flag must register before
// it reads the flag:
//
//   auto waiter = notify.prepare();      // registered from here on
//   if (flag.load()) co_return;           // set before we registered: no need to wait
//   co_await waiter.wait();               // set after: this wake-up is not missed
//
// notify_waiters() may be called from any thread (also from plain threads and callbacks).
// wait() reacts to per-operation cancellation (select, timeout) and then throws
// boost::system::system_error with operation_aborted.

#include "runtime/task.h"
#include "runtime/wait_slot.h"

#include <memory>
#include <mutex>
#include <vector>

namespace runtime {

namespace detail {
struct NotifyState {
  std::mutex mutex;
  std::vector<std::shared_ptr<WaitSlot>> waiters;
};
}  // namespace detail

class Notify {
public:
  // A registration made by prepare(). Move-only. Destroying it unregisters it.
  class Waiter {
  public:
    Waiter(Waiter&&) noexcept = default;
    Waiter& operator=(Waiter&& other) noexcept;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter();

    // Completes once notify_waiters() has been called after prepare() (at once when it
    // already was).
    Task<void> wait();

  private:
    friend class Notify;
    Waiter(std::shared_ptr<detail::NotifyState> state, std::shared_ptr<detail::WaitSlot> slot);
    void unregister();

    std::shared_ptr<detail::NotifyState> state_;
    std::shared_ptr<detail::WaitSlot> slot_;
  };

  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Registers a waiter now; a notify_waiters() from this moment on wakes it.
  Waiter prepare();

  // Waits for the next notify_waiters(); registers when the wait starts.
  Task<void> wait();

  // Wakes every waiter registered at this moment. Later waiters are not affected.
  void notify_waiters();

private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace runtime
