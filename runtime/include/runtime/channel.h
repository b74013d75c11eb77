#pragma once
// Bounded multi-producer, single-consumer channel (and its unbounded form).
//
//   auto [tx, rx] = runtime::channel<Event>(256);
//   if (auto back = co_await tx.send(event)) { /* receiver gone: *back is the event */ }
//   while (auto item = co_await rx.recv()) { ... }   // ends once every Sender is gone
//
// `send` waits while the queue holds `capacity` items and hands the item back when the
// receiver is gone. `recv` returns the items in order and an empty optional once every Sender
// has been dropped and the queue is drained. Dropping the Receiver wakes every waiting sender,
// which then gets its item back, and drops the items still queued.
//
// Both waits react to per-operation cancellation (select, timeout): a cancelled send drops its
// item and queues nothing; a cancelled recv takes nothing out of the queue, so an item that
// arrives afterwards is there for the next recv. A cancelled wait throws
// boost::system::system_error with operation_aborted.
//
// Senders and the Receiver may be used from any thread and any task. A moved-from end must not be
// used again.

#include "runtime/task.h"
#include "runtime/wait_slot.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace runtime {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::vector<std::shared_ptr<WaitSlot>> send_waiters;
  std::vector<std::shared_ptr<WaitSlot>> recv_waiters;

  // Takes every waiter of `list` out, to be fired once the lock is released.
  static std::vector<std::shared_ptr<WaitSlot>> take(std::vector<std::shared_ptr<WaitSlot>>& list) {
    return std::exchange(list, {});
  }

  static void fire_all(std::vector<std::shared_ptr<WaitSlot>>& slots) {
    for (auto& s : slots) {
      WaitSlot::fire(std::move(s));
    }
  }

  // Removes `slot` from `list` (a waiter that leaves without having been woken).
  void forget(std::vector<std::shared_ptr<WaitSlot>>& list, const std::shared_ptr<WaitSlot>& slot) {
    std::lock_guard lock(mutex);
    list.erase(std::remove(list.begin(), list.end(), slot), list.end());
  }
};

}  // namespace detail

// What try_send hands back when it could not queue the item.
template <class T>
struct TrySendError {
  enum class Reason { full, closed };
  Reason reason;
  T item;
};

// A sending end. Copyable: every copy counts as a sender; the channel ends for the receiver
// when the last one is dropped.
template <class T>
class Sender {
public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `item`, waiting while the queue is full. Returns an empty optional once the item is
  // queued, or the item itself when the receiver is gone.
  Task<std::optional<T>> send(T item) const { return send_impl(*this, std::move(item)); }

  // Queues `item` without waiting; on failure the item comes back with the reason.
  std::optional<TrySendError<T>> try_send(T item) const {
    std::vector<std::shared_ptr<detail::WaitSlot>> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) {
        return TrySendError<T>{TrySendError<T>::Reason::closed, std::move(item)};
      }
      if (state_->queue.size() >= state_->capacity) {
        return TrySendError<T>{TrySendError<T>::Reason::full, std::move(item)};
      }
      state_->queue.push_back(std::move(item));
      wake = state_->take(state_->recv_waiters);
    }
    state_->fire_all(wake);
    return std::nullopt;
  }

  // Whether try_send would queue an item now: the receiver is there and the queue has a free
  // place. Only another sender can take that place before this one's next try_send.
  bool has_room() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive && state_->queue.size() < state_->capacity;
  }

  // Whether this sender feeds `receiver`: tells one channel's sender from another's in a shared
  // slot.
  bool pairs_with(const Receiver<T>& receiver) const { return state_ && state_ == receiver.state_; }

private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // The coroutine holds its own copy of the Sender, so the channel counts it as a sender
  // until the send has finished.
  static Task<std::optional<T>> send_impl(Sender self, T item) {
    auto& st = *self.state_;
    for (;;) {
      std::shared_ptr<detail::WaitSlot> slot;
      std::vector<std::shared_ptr<detail::WaitSlot>> wake;
      {
        std::lock_guard lock(st.mutex);
        if (!st.receiver_alive) {
          co_return std::optional<T>(std::move(item));
        }
        if (st.queue.size() < st.capacity) {
          st.queue.push_back(std::move(item));
          wake = st.take(st.recv_waiters);
        } else {
          slot = std::make_shared<detail::WaitSlot>();
          st.send_waiters.push_back(slot);
        }
      }
      if (!slot) {
        st.fire_all(wake);
        co_return std::nullopt;
      }
      detail::Registration reg([&st, slot] { st.forget(st.send_waiters, slot); });
      co_await slot->wait();
      co_await detail::throw_if_cancelled();
    }
  }

  void release() {
    if (!state_) {
      return;
    }
    std::vector<std::shared_ptr<detail::WaitSlot>> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        wake = state_->take(state_->recv_waiters);
      }
    }
    state_->fire_all(wake);
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end. Move-only; one task receives at a time.
template <class T>
class Receiver {
public:
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item, waiting while the queue is empty; an empty optional once every Sender has
  // been dropped and the queue is drained.
  Task<std::optional<T>> recv() { return recv_impl(state_); }

private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  friend class Sender<T>;

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static Task<std::optional<T>> recv_impl(std::shared_ptr<detail::ChannelState<T>> state) {
    auto& st = *state;
    for (;;) {
      std::shared_ptr<detail::WaitSlot> slot;
      std::vector<std::shared_ptr<detail::WaitSlot>> wake;
      std::optional<T> item;
      {
        std::lock_guard lock(st.mutex);
        if (!st.queue.empty()) {
          item.emplace(std::move(st.queue.front()));
          st.queue.pop_front();
          wake = st.take(st.send_waiters);
        } else if (st.senders == 0) {
          co_return std::nullopt;
        } else {
          slot = std::make_shared<detail::WaitSlot>();
          st.recv_waiters.push_back(slot);
        }
      }
      if (!slot) {
        st.fire_all(wake);
        co_return item;
      }
      detail::Registration reg([&st, slot] { st.forget(st.recv_waiters, slot); });
      co_await slot->wait();
      // Woken and cancelled at once: leave the item for the next recv.
      co_await detail::throw_if_cancelled();
    }
  }

  void close() {
    if (!state_) {
      return;
    }
    std::vector<std::shared_ptr<detail::WaitSlot>> wake;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      wake = state_->take(state_->send_waiters);
    }
    state_->fire_all(wake);
    state_.reset();
    // `dropped` is destroyed here, outside the lock.
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Makes a bounded channel holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) {
    throw std::invalid_argument("channel capacity must be at least 1");
  }
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// Makes a channel without a bound: send never waits and try_send fails only when the receiver
// is gone, so plain threads can feed a task with try_send.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace runtime
