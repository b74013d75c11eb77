#pragma once
// The shared state of one data channel, used by DataChannel (the caller's handle) and by the
// peer connection that routes SCTP messages to it.
#include "rtc/data_channel.h"

#include "peer_connection_wait.h"
#include "sctp_transport.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <deque>
#include <mutex>

namespace rtc::internal {

struct DataChannelCore : std::enable_shared_from_this<DataChannelCore> {
  DataChannelCore(boost::asio::any_io_executor executor, std::string label, std::string protocol,
                  SctpReliability reliability, bool opened_by_peer);

  // Called by the peer connection (on its executor).
  void attach(std::weak_ptr<SctpTransport> sctp, uint16_t stream, size_t remote_max_message_size);
  void set_remote_max_message_size(size_t size);
  void opened();            // DCEP ACK received, or the peer's OPEN accepted
  void release_delivery();  // the on-data-channel handler has finished
  void received(SctpMessage message);
  void closed();            // stream reset on both sides, association gone, or connection closed

  // Called through DataChannel.
  void set_open_handler(std::function<void()> handler);
  void set_message_handler(std::function<boost::asio::awaitable<void>(DataChannelMessage)> handler);
  void set_close_handler(std::function<void()> handler);
  boost::asio::awaitable<void> send(uint32_t ppid, uint32_t empty_ppid, std::span<const uint8_t> data);
  void close();

  boost::asio::awaitable<void> deliver_loop();
  void fire_open_locked(std::unique_lock<std::mutex>& lock);

  boost::asio::any_io_executor executor;
  const std::string label;
  const std::string protocol;
  const SctpReliability reliability;
  const bool opened_by_peer;

  mutable std::mutex mutex;
  std::weak_ptr<SctpTransport> sctp;
  std::optional<uint16_t> stream;
  size_t remote_max_message_size = 65536;
  std::atomic<DataChannelState> state{DataChannelState::connecting};
  bool delivery_held;  // while the on-data-channel handler runs
  bool open_fired = false;
  bool close_fired = false;
  bool reset_sent = false;
  std::function<void()> on_open;
  std::function<boost::asio::awaitable<void>(DataChannelMessage)> on_message;
  std::function<void()> on_close;
  std::deque<SctpMessage> queue;
  Waiters wake;
  // Set by the peer connection: reset the stream and forget the channel.
  std::function<void(uint16_t)> reset_stream;
};

}  // namespace rtc::internal
