// The input channel: a queue under one lock with a condition variable for the receiving thread.
#include "desktop/host/input/input_channel.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace kelvora {
namespace detail {

struct InputChannelState {
  explicit InputChannelState(std::size_t cap) : limit(cap == 0 ? 1 : cap) {}
  const std::size_t limit;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<InputMessage> queue;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool dropping = false;  // the last message was dropped on a full queue
};

}  // namespace detail

InputSender& InputSender::operator=(InputSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

InputSender::~InputSender() { close(); }

bool InputSender::send(InputMessage message) const { return push(std::move(message)) != InputQueued::closed; }

InputQueued InputSender::push(InputMessage message) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return InputQueued::closed;
    if (state_->queue.size() >= state_->limit) {
      return std::exchange(state_->dropping, true) ? InputQueued::still_full : InputQueued::dropped_full;
    }
    state_->dropping = false;
    state_->queue.push_back(std::move(message));
  }
  state_->ready.notify_one();
  return InputQueued::queued;
}

void InputSender::close() noexcept {
  if (!state_) return;
  std::deque<InputMessage> dropped;  // freed outside the lock
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
    dropped.swap(state_->queue);
  }
  state_->ready.notify_all();
  state_.reset();
}

InputReceiver& InputReceiver::operator=(InputReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

InputReceiver::~InputReceiver() { close(); }

std::optional<InputMessage> InputReceiver::recv() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->sender_gone; });
  if (state_->sender_gone || state_->queue.empty()) return std::nullopt;
  InputMessage message = std::move(state_->queue.front());
  state_->queue.pop_front();
  return message;
}

void InputReceiver::close() noexcept {
  if (!state_) return;
  std::deque<InputMessage> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    dropped.swap(state_->queue);
  }
  state_.reset();
}

std::pair<InputSender, InputReceiver> make_input_channel(std::size_t limit) {
  auto state = std::make_shared<detail::InputChannelState>(limit);
  return {InputSender(state), InputReceiver(state)};
}

}  // namespace kelvora
