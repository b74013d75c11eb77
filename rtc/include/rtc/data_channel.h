#pragma once
// A data channel over the peer connection's SCTP association (DCEP, RFC 8832).
//
// Every handler runs on the peer connection's executor. Messages are handed over one at a
// time: the next message of a channel is delivered only once the handler's awaitable for the
// previous one has finished, and while handlers are slow the SCTP receive window closes, so
// a full queue downstream holds the sender back instead of losing messages.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rtc {

struct DataChannelInit {
  bool ordered = true;
  // Partial reliability; both empty means reliable.
  std::optional<uint16_t> max_retransmits;
  std::optional<uint16_t> max_packet_life_time_ms;
  std::string protocol;
};

struct DataChannelMessage {
  std::vector<uint8_t> data;
  bool is_string = false;
  std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

enum class DataChannelState { connecting, open, closing, closed };

const char* to_string(DataChannelState state);

namespace internal {
struct DataChannelCore;
}

class DataChannel {
 public:
  explicit DataChannel(std::shared_ptr<internal::DataChannelCore> core);
  ~DataChannel();

  std::string label() const;
  std::string protocol() const;
  // The SCTP stream id, known once the DTLS role is settled.
  std::optional<uint16_t> id() const;
  bool ordered() const;
  bool reliable() const;
  DataChannelState ready_state() const;
  // The largest message the peer accepts (its SDP max-message-size).
  size_t max_message_size() const;

  // Runs once when the channel opens; at once (posted) if it is open already.
  void on_open(std::function<void()> handler);
  // Runs for each received message, in order; the next message waits for the awaitable.
  void on_message(std::function<boost::asio::awaitable<void>(DataChannelMessage)> handler);
  // Runs once when the channel has closed (by either side or with the peer connection).
  void on_close(std::function<void()> handler);

  // Sends one whole message. Throws std::runtime_error when the channel is not open, when the
  // message is larger than max_message_size(), or when the association fails; waits while the
  // send buffer is full. Safe to call from several tasks at once.
  boost::asio::awaitable<void> send(std::string_view text);
  boost::asio::awaitable<void> send(std::span<const uint8_t> binary);

  // Resets the channel's stream; on_close runs once the peer has reset its side too.
  void close();

  std::shared_ptr<internal::DataChannelCore> core() const { return core_; }

 private:
  std::shared_ptr<internal::DataChannelCore> core_;
};

}  // namespace rtc
