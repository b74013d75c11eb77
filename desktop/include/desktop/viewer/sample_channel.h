// The hand-over of received VP8 frames from the viewer's event loop to its decode thread: an
// unbounded channel between threads with a blocking receive.
//
//   auto [tx, rx] = make_sample_channel();
//   if (!tx.send(std::move(frame))) { /* the decode thread has ended */ }
//   while (auto frame = rx.recv()) { ...; while (auto more = rx.try_recv()) { ... } }
//
// Sending never waits. The channel ends for the receiver once the sender is dropped and the
// queue is drained; dropping the receiver makes every later send fail and drops what is queued.
#pragma once

#include <cstdint>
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

class SampleReceiver;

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

 private:
  friend std::pair<SampleSender, SampleReceiver> make_sample_channel();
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
  friend std::pair<SampleSender, SampleReceiver> make_sample_channel();
  explicit SampleReceiver(std::shared_ptr<detail::SampleChannelState> state) : state_(std::move(state)) {}
  void close() noexcept;
  std::shared_ptr<detail::SampleChannelState> state_;
};

std::pair<SampleSender, SampleReceiver> make_sample_channel();

}  // namespace kelvora
