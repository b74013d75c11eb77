#pragma once
// One-shot channel: one value, sent at most once.
//
//   auto [tx, rx] = runtime::oneshot<int>();
//   tx.send(7);                        // false when the receiver is gone
//   std::optional<int> v = co_await rx.recv();   // empty when the sender was dropped unsent
//
// As a cancel handle (`runtime::cancel_pair()`): the holder of the CancelSender "fires" it with
// send({}) or drops it; either way the task awaiting the CancelReceiver wakes. recv() then says
// which: a value when fired, empty when dropped.
//
// recv() reacts to per-operation cancellation (select, timeout) and takes nothing when
// cancelled; a value sent afterwards is there for the next recv(). Both ends are move-only and
// may be used from any thread; a moved-from receiver must not be used again.

#include "runtime/task.h"
#include "runtime/wait_slot.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace runtime {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped unsent
  bool receiver_alive = true;
  std::shared_ptr<WaitSlot> waiter;

  std::shared_ptr<WaitSlot> finish_sender() {
    sender_done = true;
    return std::move(waiter);
  }
};

}  // namespace detail

template <class T>
class OneshotSender {
public:
  OneshotSender(OneshotSender&& other) noexcept : state_(std::move(other.state_)) {}
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  // Dropping an unsent sender closes the channel and wakes the receiver.
  ~OneshotSender() { close(); }

  // Hands `value` to the receiver. Returns false when the receiver is gone or when this sender
  // has already sent; the sender is used up either way.
  bool send(T value) {
    if (!state_) {
      return false;
    }
    std::shared_ptr<detail::WaitSlot> wake;
    bool delivered = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_alive) {
        state_->value.emplace(std::move(value));
        delivered = true;
      }
      wake = state_->finish_sender();
    }
    if (wake) {
      detail::WaitSlot::fire(std::move(wake));
    }
    state_.reset();
    return delivered;
  }

  // Whether this sender is still unused and belongs to the same channel as `receiver`: tells
  // one holder's cancel from another's in a shared slot.
  bool pairs_with(const OneshotReceiver<T>& receiver) const { return state_ && state_ == receiver.state_; }

private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();

  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) {
      return;
    }
    std::shared_ptr<detail::WaitSlot> wake;
    {
      std::lock_guard lock(state_->mutex);
      wake = state_->finish_sender();
    }
    if (wake) {
      detail::WaitSlot::fire(std::move(wake));
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
  OneshotReceiver(OneshotReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { close(); }

  // Waits for the sender to send or be dropped. The value when it was sent (once: a later
  // recv() gives empty), empty when the sender was dropped unsent.
  Task<std::optional<T>> recv() { return recv_impl(state_); }

private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  friend class OneshotSender<T>;

  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  static Task<std::optional<T>> recv_impl(std::shared_ptr<detail::OneshotState<T>> state) {
    auto& st = *state;
    for (;;) {
      std::shared_ptr<detail::WaitSlot> slot;
      {
        std::lock_guard lock(st.mutex);
        if (st.sender_done) {
          co_return std::exchange(st.value, std::nullopt);
        }
        slot = std::make_shared<detail::WaitSlot>();
        st.waiter = slot;
      }
      detail::Registration reg([&st, slot] {
        std::lock_guard lock(st.mutex);
        if (st.waiter == slot) {
          st.waiter.reset();
        }
      });
      co_await slot->wait();
      co_await detail::throw_if_cancelled();
    }
  }

  void close() {
    if (!state_) {
      return;
    }
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->value);
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// A cancel handle: a one-shot channel of an empty message.
using CancelSender = OneshotSender<std::monostate>;
using CancelReceiver = OneshotReceiver<std::monostate>;

inline std::pair<CancelSender, CancelReceiver> cancel_pair() { return oneshot<std::monostate>(); }

}  // namespace runtime
