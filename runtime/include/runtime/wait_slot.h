#pragma once
// Internal building block of every wait in the runtime: a one-time wake-up for one waiting task.
//
// A waiter makes a slot, registers it where the wake-up will come from (a channel, a
// notification), checks its condition, and then awaits the slot. `fire()` may come from any
// thread at any moment, before or during the wait; a wake-up that comes before the wait is kept,
// so none is lost. The wait reacts to Asio per-operation cancellation (terminal, partial and
// total): a cancelled wait throws boost::system::system_error with operation_aborted.

#include "runtime/task.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace runtime::detail {

// The life of a runtime's io_context as threads outside it see it. A wake-up from a plain
// thread posts into the io_context; the runtime must not tear the io_context down in the middle
// of that post, and nothing may post into it afterwards. Wake-ups hold `mutex` shared while they
// touch the io_context; the teardown holds it exclusively and then marks the context gone.
struct ContextLife {
  std::shared_mutex mutex;
  bool gone = false;                               // guarded by mutex
  std::atomic<std::thread::id> torn_down_by{};     // the thread destroying the io_context, meanwhile
};

// Attaches `life` to a runtime's io_context, so that waits on it can find it.
void attach_context_life(boost::asio::execution_context& context, std::shared_ptr<ContextLife> life);

// The life attached to the io_context behind `executor`; null for a context that no Runtime made.
std::shared_ptr<ContextLife> find_context_life(const Executor& executor);

class WaitSlot {
public:
  WaitSlot() = default;
  WaitSlot(const WaitSlot&) = delete;
  WaitSlot& operator=(const WaitSlot&) = delete;
  ~WaitSlot();

  // Marks the slot fired and wakes the task waiting on it, if any. Any thread; never blocks
  // beyond a short internal lock.
  void fire();

  // The same, and lets go of `slot` before the wake-up is complete, so that a plain thread that
  // holds the last reference does not destroy it after its runtime was torn down.
  static void fire(std::shared_ptr<WaitSlot>&& slot);

  bool fired() const;

  // Completes once the slot has been fired (at once when it already was). Throws
  // system_error(operation_aborted) when the wait is cancelled. One task waits at a time.
  Task<void> wait();

  // The same wait, deaf to cancellation.
  Task<void> wait_uncancellable();

private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // Returns the channel to wait on, or null when the slot has already fired.
  Channel* prepare_wait(const Executor& executor);
  void fire_and_release(std::shared_ptr<WaitSlot>& self);

  mutable std::mutex mutex_;
  bool fired_ = false;
  std::unique_ptr<Channel> channel_;           // made by the first wait that has to suspend
  std::shared_ptr<ContextLife> life_;          // of the io_context the channel belongs to
};

// Runs a clean-up when a wait ends in any way (woken, cancelled, or its task destroyed).
template <class F>
class [[nodiscard]] Registration {
public:
  explicit Registration(F f) : f_(std::move(f)) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { f_(); }

private:
  F f_;
};

// Checks whether the calling task has been asked to cancel and, if so, throws
// system_error(operation_aborted). Used after a wake-up, before a wait takes anything out of a
// shared queue, so that a task cancelled at the moment it was woken leaves the item in place.
Task<void> throw_if_cancelled();

}  // namespace runtime::detail
