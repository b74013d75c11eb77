#pragma once
// The streams of the media transport: a bounded packet queue filled from libnice's thread, the sender of a
// local track and a track the peer sends.
#include "rtc/interceptor_io.h"
#include "rtc/interceptor_stream_info.h"
#include "rtc/rtp_sender.h"
#include "rtc/sample_track.h"
#include "rtc/track_remote.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace rtc::internal {

inline constexpr const char* media_closed_message = "the peer connection is closed";

// Filled without waiting from any thread; read by any number of coroutines. Once closed, every pending
// and later read ends with nothing.
template <class T>
class PacketQueue {
 public:
  PacketQueue(boost::asio::any_io_executor executor, size_t capacity) : channel_(executor, capacity) {}

  // False when the queue is full or closed: the value is dropped.
  bool push(T value) {
    if (closed_) return false;
    return channel_.try_send(boost::system::error_code{}, std::move(value));
  }

  boost::asio::awaitable<std::optional<T>> pop() {
    if (closed_) co_return std::nullopt;
    auto [ec, value] = co_await channel_.async_receive(boost::asio::experimental::as_tuple(boost::asio::use_awaitable));
    if (ec || closed_) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }

  void close() {
    closed_ = true;
    channel_.cancel();
    channel_.close();
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> channel_;
  std::atomic<bool> closed_{false};
};

// An RTP packet as it came off the transport, with the moment it did.
struct ReceivedRtp {
  RtpPacket packet;
  std::chrono::steady_clock::time_point arrival;
};

using RtcpQueue = PacketQueue<std::vector<RtcpPacket>>;
using RtpQueue = PacketQueue<ReceivedRtp>;

// The end of a chain's RTCP reader: the next compound packet of the queue.
std::shared_ptr<RtcpReader> queue_rtcp_reader(std::shared_ptr<RtcpQueue> queue);
// The end of a chain's remote-stream reader: the next packet with its arrival.
std::shared_ptr<RtpReader> queue_rtp_reader(std::shared_ptr<RtpQueue> queue);

class MediaSender final : public RtpSender {
 public:
  MediaSender(std::shared_ptr<SampleTrack> track, uint32_t ssrc, std::shared_ptr<RtcpQueue> queue,
              std::shared_ptr<RtcpReader> reader)
      : track_(std::move(track)), ssrc_(ssrc), queue_(std::move(queue)), reader_(std::move(reader)) {}

  std::shared_ptr<SampleTrack> track() const override { return track_; }
  boost::asio::awaitable<RtpResult<RtcpReadResult>> read_rtcp() override;

  uint32_t ssrc() const { return ssrc_; }
  const std::shared_ptr<RtcpQueue>& queue() const { return queue_; }
  // Set by the media transport when it binds the stream (under its lock).
  std::optional<StreamInfo> bound;

 private:
  std::shared_ptr<SampleTrack> track_;
  uint32_t ssrc_;
  std::shared_ptr<RtcpQueue> queue_;
  std::shared_ptr<RtcpReader> reader_;  // the chain's, over queue_
};

class MediaTrackRemote final : public TrackRemote {
 public:
  MediaTrackRemote(std::string kind, StreamInfo info, std::shared_ptr<RtpQueue> queue)
      : kind_(std::move(kind)), info_(std::move(info)), queue_(std::move(queue)) {}

  std::string kind() const override { return kind_; }
  uint32_t ssrc() const override { return info_.ssrc; }
  uint8_t payload_type() const override { return info_.payload_type; }
  boost::asio::awaitable<RtpResult<RtpReadResult>> read_rtp() override;

  const StreamInfo& info() const { return info_; }
  const std::shared_ptr<RtpQueue>& queue() const { return queue_; }
  // The chain's reader over the queue; set once, before the track is handed to anyone.
  void set_reader(std::shared_ptr<RtpReader> reader) { reader_ = std::move(reader); }

 private:
  std::string kind_;
  StreamInfo info_;
  std::shared_ptr<RtpQueue> queue_;
  std::shared_ptr<RtpReader> reader_;
};

}  // namespace rtc::internal
