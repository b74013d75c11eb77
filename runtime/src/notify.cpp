/*
 * Wakes the tasks registered at the moment of a notification; one that finds nobody registered is
 * not remembered. A caller registers with prepare(), checks its condition, then awaits the
 * one-time slot, so a notification in between is kept by the slot.
 */
#include "runtime/notify.h"

#include <algorithm>
#include <utility>

namespace runtime {

Notify::Waiter::Waiter(std::shared_ptr<detail::NotifyState> state, std::shared_ptr<detail::WaitSlot> slot)
    : state_(std::move(state)), slot_(std::move(slot)) {}

Notify::Waiter& Notify::Waiter::operator=(Waiter&& other) noexcept {
  if (this != &other) {
    // Otherwise the old slot would stay listed until the next notification.
    unregister();
    state_ = std::move(other.state_);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

Notify::Waiter::~Waiter() { unregister(); }

void Notify::Waiter::unregister() {
  // A moved-from Waiter holds null pointers.
  if (!state_ || !slot_) {
    return;
  }
  std::lock_guard lock(state_->mutex);
  auto& list = state_->waiters;
  // Removes nothing if notify_waiters() already took the slot.
  list.erase(std::remove(list.begin(), list.end(), slot_), list.end());
}

Task<void> Notify::Waiter::wait() {
  // Hold the slot in the coroutine itself, so that moving the Waiter during the wait is safe.
  std::shared_ptr<detail::WaitSlot> slot = slot_;
  co_await slot->wait();
}

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

Notify::Waiter Notify::prepare() {
  auto slot = std::make_shared<detail::WaitSlot>();
  {
    std::lock_guard lock(state_->mutex);
    state_->waiters.push_back(slot);
  }
  return Waiter(state_, std::move(slot));
}

Task<void> Notify::wait() {
  // If the wait is cancelled, the destructor of `waiter` unregisters the slot.
  Waiter waiter = prepare();
  co_await waiter.wait();
}

void Notify::notify_waiters() {
  std::vector<std::shared_ptr<detail::WaitSlot>> woken;
  {
    std::lock_guard lock(state_->mutex);
    // Leaves the shared list empty, so later registrations wait for the next notification.
    woken.swap(state_->waiters);
  }
  // Fired after unlocking, so wake-ups don't hold up prepare() or unregister().
  for (auto& slot : woken) {
    detail::WaitSlot::fire(std::move(slot));
  }
}

}  // namespace runtime
