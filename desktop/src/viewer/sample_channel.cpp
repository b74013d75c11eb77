/*
 * A bounded queue of video samples between a sender and a receiver that share one mutex-guarded
 * state. A full queue gives up its oldest sample, so the sender does not wait for room. Each end
 * marks itself gone when it closes: the receiver still drains what is queued before it sees the
 * end, while a later push is refused.
 */
#include "desktop/viewer/sample_channel.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace kelvora {

namespace detail {
struct SampleChannelState {
  // A limit of 0 becomes 1, since push would otherwise take the front of an empty queue.
  explicit SampleChannelState(std::size_t cap) : limit(cap == 0 ? 1 : cap) {}
  const std::size_t limit;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<VideoSample> queue;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

SampleSender& SampleSender::operator=(SampleSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

SampleSender::~SampleSender() { close(); }

bool SampleSender::send(VideoSample sample) const { return push(std::move(sample)) != SampleQueued::closed; }

SampleQueued SampleSender::push(VideoSample sample) const {
  SampleQueued outcome = SampleQueued::queued;
  VideoSample dropped;  // freed outside the lock
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) {
      return SampleQueued::closed;
    }
    if (state_->queue.size() >= state_->limit) {
      dropped = std::move(state_->queue.front());
      state_->queue.pop_front();
      outcome = SampleQueued::dropped_oldest;
    }
    state_->queue.push_back(std::move(sample));
  }
  state_->ready.notify_one();
  return outcome;
}

// Does nothing on a sender that was moved from or already closed, so the destructor may follow
// either.
void SampleSender::close() noexcept {
  if (!state_) {
    return;
  }
  {
    // Changed under the mutex, so a receiver between its check and its wait cannot miss the
    // wake-up.
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
  }
  state_->ready.notify_all();
  state_.reset();
}

SampleReceiver& SampleReceiver::operator=(SampleReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

SampleReceiver::~SampleReceiver() { close(); }

std::optional<VideoSample> SampleReceiver::recv() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return !state_->queue.empty() || !state_->sender_alive; });
  // Empty after the wait means the sender is gone and nothing is left to drain.
  if (state_->queue.empty()) {
    return std::nullopt;
  }
  VideoSample out = std::move(state_->queue.front());
  state_->queue.pop_front();
  return out;
}

// Returns nullopt for an empty queue whether or not the sender is still there.
std::optional<VideoSample> SampleReceiver::try_recv() {
  std::lock_guard lock(state_->mutex);
  if (state_->queue.empty()) {
    return std::nullopt;
  }
  VideoSample out = std::move(state_->queue.front());
  state_->queue.pop_front();
  return out;
}

void SampleReceiver::close() noexcept {
  if (!state_) {
    return;
  }
  // Takes the queued samples out under the lock, to be freed after it is released.
  std::deque<VideoSample> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
  }
  state_.reset();
}

std::pair<SampleSender, SampleReceiver> make_sample_channel(std::size_t limit) {
  auto state = std::make_shared<detail::SampleChannelState>(limit);
  return {SampleSender(state), SampleReceiver(state)};
}

}  // namespace kelvora
