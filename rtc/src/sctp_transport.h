#pragma once
// SCTP over DTLS with usrsctp (AF_CONN, RFC 8261), one association per peer connection.
// Reading is driven by usrsctp's upcall and done on the executor; it stops while the messages
// handed upwards and not yet consumed exceed a budget, so the receive window closes and the
// peer is held back. Sending waits for room in the send buffer.
#include "dtls_transport.h"

#include "peer_connection_wait.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

struct socket;

namespace rtc::internal {

// Payload protocol identifiers of WebRTC data channels (RFC 8831).
enum Ppid : uint32_t {
  ppid_dcep = 50,
  ppid_string = 51,
  ppid_binary = 53,
  ppid_string_empty = 56,
  ppid_binary_empty = 57,
};

struct SctpReliability {
  bool ordered = true;
  std::optional<uint16_t> max_retransmits;
  std::optional<uint16_t> max_packet_life_time_ms;
};

struct SctpMessage {
  uint16_t stream = 0;
  uint32_t ppid = 0;
  std::vector<uint8_t> data;
};

enum class SctpState { new_, connecting, connected, closed, failed };

class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
 public:
  struct Callbacks {
    std::function<void(SctpState)> state;              // on the executor
    std::function<void(SctpMessage)> message;           // on the executor, in arrival order
    std::function<void(uint16_t stream)> stream_reset;  // the peer reset its outgoing stream
  };

  // `max_message_size` caps reassembly of received messages; bigger ones are discarded.
  SctpTransport(boost::asio::any_io_executor executor, std::shared_ptr<DtlsTransport> dtls, uint16_t local_port,
                uint16_t remote_port, size_t max_message_size, Callbacks callbacks);
  ~SctpTransport();

  static std::shared_ptr<SctpTransport> create(boost::asio::any_io_executor executor,
                                               std::shared_ptr<DtlsTransport> dtls, uint16_t local_port,
                                               uint16_t remote_port, size_t max_message_size, Callbacks callbacks);

  // Opens the association (both sides connect; SCTP resolves the collision).
  void start();
  // Decrypted data from DTLS (any thread, DTLS lock not held).
  void incoming(std::span<const uint8_t> packet);

  // Sends one whole message; waits while the send buffer is full. Throws std::runtime_error
  // when the association is not up or fails.
  boost::asio::awaitable<void> send(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data,
                                    SctpReliability reliability);
  // One immediate attempt; false when the buffer is full or the association is down.
  bool try_send(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data, SctpReliability reliability);

  // Resets our outgoing stream (closing a data channel).
  void reset_stream(uint16_t stream);
  // Gives back the budget of a message handed upwards.
  void consumed(size_t bytes);

  SctpState state() const { return state_; }
  std::shared_ptr<DtlsTransport> dtls_transport() const { return dtls_; }

  // Aborts the association and closes the socket; no callback runs afterwards.
  void stop();

 private:
  friend struct SctpGlue;
  void on_upcall(int events);
  void read_available();
  void handle_notification(const uint8_t* data, size_t length);
  void set_state(SctpState state);
  int send_raw(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data, SctpReliability reliability);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<DtlsTransport> dtls_;
  uint16_t local_port_, remote_port_;
  size_t max_message_size_;
  Callbacks callbacks_;
  uintptr_t id_ = 0;

  std::mutex mutex_;
  struct socket* socket_ = nullptr;
  std::atomic<SctpState> state_{SctpState::new_};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> read_scheduled_{false};
  std::atomic<size_t> buffered_{0};
  Waiters writable_;

  // Reassembly (on the executor only).
  std::vector<uint8_t> receive_buffer_;
  std::vector<uint8_t> partial_;
  bool partial_oversized_ = false;
  std::vector<uint8_t> partial_notification_;
};

}  // namespace rtc::internal
