// A channel from one sender to one receiving thread: the receive blocks its thread, sending
// never waits, and the queue has a capacity with a rule for what a full queue does.
//
//   auto [tx, rx] = runtime::blocking_channel<Frame>({.capacity = 64, .when_full = WhenFull::drop_oldest});
//   if (tx.push(std::move(frame)) == Pushed::closed) { /* the receiving thread has ended */ }
//   while (auto frame = rx.recv()) { ... }   // blocks its thread; ends once tx is gone
//
// When full, drop_oldest drops the oldest queued item to make room (the newest are kept) and
// refuse drops the item offered. When the sender goes, drain lets the receiver take what is
// still queued before the end, and discard ends the channel at once and drops what is queued.
// Dropping the receiver makes every later push fail and drops what is queued. Dropped items are
// destroyed outside the channel's lock.
//
// Both ends are move-only; a moved-from end must not be used again. For tasks, runtime/channel.h
// is the channel whose ends wait by suspending.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace runtime {

// What a full queue does with one more item.
enum class WhenFull { drop_oldest, refuse };
// What the receiver gets of the queue once the sender is gone.
enum class OnSenderGone { drain, discard };

struct BlockingChannelOptions {
  std::size_t capacity = std::numeric_limits<std::size_t>::max();  // 0 counts as 1
  WhenFull when_full = WhenFull::refuse;
  OnSenderGone on_sender_gone = OnSenderGone::drain;
};

// What became of an item handed to BlockingSender::push.
enum class Pushed {
  queued,
  dropped_oldest,  // queued; the queue was full and its oldest item was dropped
  dropped_full,    // dropped, the queue is full; the first refusal since the last queued item
  still_full,      // dropped, the queue is full; not the first of its run
  closed,          // dropped, the receiver is gone
};

template <class T>
class BlockingSender;
template <class T>
class BlockingReceiver;

template <class T>
std::pair<BlockingSender<T>, BlockingReceiver<T>> blocking_channel(BlockingChannelOptions options = {});

namespace detail {

template <class T>
struct BlockingChannelState {
  explicit BlockingChannelState(const BlockingChannelOptions& o)
      : capacity(o.capacity == 0 ? 1 : o.capacity), when_full(o.when_full), on_sender_gone(o.on_sender_gone) {}
  const std::size_t capacity;
  const WhenFull when_full;
  const OnSenderGone on_sender_gone;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool refusing = false;  // the last item was refused on a full queue
};

}  // namespace detail

// The only sending end; dropping it ends the channel.
template <class T>
class BlockingSender {
 public:
  BlockingSender(BlockingSender&&) noexcept = default;
  BlockingSender& operator=(BlockingSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  BlockingSender(const BlockingSender&) = delete;
  BlockingSender& operator=(const BlockingSender&) = delete;
  ~BlockingSender() { close(); }

  // Queues the item; false when the receiver is gone. An item the full queue refuses still
  // counts as sent.
  bool send(T item) const { return push(std::move(item)) != Pushed::closed; }

  // Queues the item and says what that took.
  Pushed push(T item) const {
    Pushed outcome = Pushed::queued;
    std::optional<T> dropped;  // freed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return Pushed::closed;
      if (state_->queue.size() >= state_->capacity) {
        if (state_->when_full == WhenFull::refuse) {
          return std::exchange(state_->refusing, true) ? Pushed::still_full : Pushed::dropped_full;
        }
        dropped.emplace(std::move(state_->queue.front()));
        state_->queue.pop_front();
        outcome = Pushed::dropped_oldest;
      }
      state_->refusing = false;
      state_->queue.push_back(std::move(item));
    }
    state_->ready.notify_one();
    return outcome;
  }

 private:
  friend std::pair<BlockingSender, BlockingReceiver<T>> blocking_channel<T>(BlockingChannelOptions);
  explicit BlockingSender(std::shared_ptr<detail::BlockingChannelState<T>> state) : state_(std::move(state)) {}

  void close() noexcept {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      if (state_->on_sender_gone == OnSenderGone::discard) dropped.swap(state_->queue);
    }
    state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::BlockingChannelState<T>> state_;
};

// The receiving end, for one thread.
template <class T>
class BlockingReceiver {
 public:
  BlockingReceiver(BlockingReceiver&&) noexcept = default;
  BlockingReceiver& operator=(BlockingReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  BlockingReceiver(const BlockingReceiver&) = delete;
  BlockingReceiver& operator=(const BlockingReceiver&) = delete;
  ~BlockingReceiver() { close(); }

  // The next item, blocking while the queue is empty; none once the sender is gone and nothing
  // is left to drain.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->sender_gone; });
    return take();
  }

  // The next item if one is queued, without waiting.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take();
  }

  // How many items are queued now.
  std::size_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  friend std::pair<BlockingSender<T>, BlockingReceiver> blocking_channel<T>(BlockingChannelOptions);
  explicit BlockingReceiver(std::shared_ptr<detail::BlockingChannelState<T>> state) : state_(std::move(state)) {}

  // Under the lock.
  std::optional<T> take() {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return out;
  }

  void close() noexcept {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::BlockingChannelState<T>> state_;
};

template <class T>
std::pair<BlockingSender<T>, BlockingReceiver<T>> blocking_channel(BlockingChannelOptions options) {
  auto state = std::make_shared<detail::BlockingChannelState<T>>(options);
  return {BlockingSender<T>(state), BlockingReceiver<T>(state)};
}

}  // namespace runtime
