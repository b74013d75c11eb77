// The hand-over of received VP8 frames from the viewer's event loop to its decode thread: a
// channel between threads with a blocking receive, optionally bounded.
//
//   auto [tx, rx] = make_sample_channel();
//   if (!tx.send(std::move(frame))) { /* the decode thread has ended */ }
//   while (auto frame = rx.recv()) { ...; while (auto more = rx.try_recv()) { ... } }
//
// Sending never waits. A bounded channel that is full drops its oldest frame to make room, so
// the newest frames are the ones kept. The channel ends for the receiver once the sender is dropped and the
// queue is drained; dropping the receiver makes every later send fail and drops what is queued.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kelvora {

// One VP8 frame as received.
using VideoSample = std::vector<std::uint8_t>;

namespace detail {
struct SampleChannelState;
}

class SampleSender;
class SampleReceiver;

// What became of a frame handed to SampleSender::push.
enum class SampleQueued {
  queued,          // queued
  dropped_oldest,  // queued; the queue was full and its oldest frame was dropped
  closed,          // dropped: the receiver is gone
};

std::pair<SampleSender, SampleReceiver> make_sample_channel(std::size_t limit);

// The only sending end. Move-only; dropping it closes the channel.
class SampleSender {
 public:
  SampleSender(SampleSender&&) noexcept = default;
  SampleSender& operator=(SampleSender&& other) noexcept;
  SampleSender(const SampleSender&) = delete;
  SampleSender& operator=(const SampleSender&) = delete;
  ~SampleSender();

  // Queues the frame; false (the frame is dropped) when the receiver is gone.
  bool send(VideoSample sample) const;
  // Queues the frame and says what that took.
  SampleQueued push(VideoSample sample) const;

 private:
  friend std::pair<SampleSender, SampleReceiver> make_sample_channel(std::size_t limit);
  explicit SampleSender(std::shared_ptr<detail::SampleChannelState> state) : state_(std::move(state)) {}
  void close() noexcept;
  std::shared_ptr<detail::SampleChannelState> state_;
};

// The receiving end, for one thread. Move-only.
class SampleReceiver {
 public:
  SampleReceiver(SampleReceiver&&) noexcept = default;
  SampleReceiver& operator=(SampleReceiver&& other) noexcept;
  SampleReceiver(const SampleReceiver&) = delete;
  SampleReceiver& operator=(const SampleReceiver&) = delete;
  ~SampleReceiver();

  // The next frame, blocking while the queue is empty; none once the sender is gone and the
  // queue is drained.
  std::optional<VideoSample> recv();
  // The next frame if one is queued, without waiting.
  std::optional<VideoSample> try_recv();

 private:
  friend std::pair<SampleSender, SampleReceiver> make_sample_channel(std::size_t limit);
  explicit SampleReceiver(std::shared_ptr<detail::SampleChannelState> state) : state_(std::move(state)) {}
  void close() noexcept;
  std::shared_ptr<detail::SampleChannelState> state_;
};

// An unbounded channel.
inline std::pair<SampleSender, SampleReceiver> make_sample_channel() {
  return make_sample_channel(std::numeric_limits<std::size_t>::max());
}

}  // namespace kelvora
