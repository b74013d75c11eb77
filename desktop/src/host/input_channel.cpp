// The input channel: a queue under one lock with a condition variable for the receiving thread.
#include "desktop/host/input_channel.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace kelvora {
namespace detail {

// Both ends share this state, and each flag tells the other end that its peer has closed. The
// mutex guards the queue and both flags.
struct InputChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<InputMessage> queue;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

InputSender& InputSender::operator=(InputSender&& other) noexcept {
  if (this != &other) {
    // Closing first tells the old channel's receiver that no more input will come.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

InputSender::~InputSender() { close(); }

bool InputSender::send(InputMessage message) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return false;
    state_->queue.push_back(std::move(message));
  }
  // Notified after the lock is released, so the woken receiver does not run straight into it.
  state_->ready.notify_one();
  return true;
}

void InputSender::close() noexcept {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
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
  // The condition is tested before sleeping, so a message or a close that came earlier is not
  // missed. Messages still queued when the sender goes are delivered before nullopt.
  state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->sender_gone; });
  if (state_->queue.empty()) return std::nullopt;
  InputMessage message = std::move(state_->queue.front());
  state_->queue.pop_front();
  return message;
}

void InputReceiver::close() noexcept {
  if (!state_) return;
  // Takes over the queued messages so that they are destroyed after the lock is released.
  std::deque<InputMessage> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    dropped.swap(state_->queue);
  }
  state_.reset();
}

std::pair<InputSender, InputReceiver> make_input_channel() {
  auto state = std::make_shared<detail::InputChannelState>();
  return {InputSender(state), InputReceiver(state)};
}

}  // namespace kelvora
