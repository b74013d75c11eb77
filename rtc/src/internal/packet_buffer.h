#pragma once
// The sent packets a NACK can still be answered from, and the log of received sequence numbers that
// tells which ones are missing.
#include <cstdint>
#include <optional>
#include <vector>

#include "rtc/seq_unwrap.h"
#include "rtc/rtp_packet.h"

namespace rtc::internal {

// The last `size` sent packets by sequence number.
class SendBuffer {
 public:
  explicit SendBuffer(size_t size) : slots_(size ? size : 1) {}

  void add(const RtpPacket& packet);
  // The packet sent with this number, if it is among the last `size`.
  std::optional<RtpPacket> get(uint16_t seq) const;

 private:
  struct Slot {
    int64_t seq = -1;
    RtpPacket packet;
  };
  std::vector<Slot> slots_;
  SequenceUnwrapper unwrapper_;
};

// Which of the last `size` sequence numbers were received.
class ReceiveLog {
 public:
  explicit ReceiveLog(size_t size) : received_(size ? size : 1, false) {}

  void add(uint16_t seq);
  // Numbers not received between the last one received in an unbroken run and the highest received,
  // leaving out the newest skip_last_n, oldest first.
  std::vector<uint16_t> missing(size_t skip_last_n) const;

 private:
  bool received(int64_t v) const { return received_[size_t(v) % received_.size()]; }
  void mark(int64_t v, bool value) { received_[size_t(v) % received_.size()] = value; }

  std::vector<bool> received_;
  SequenceUnwrapper unwrapper_;
  std::optional<int64_t> end_;
  int64_t last_consecutive_ = 0;
};

}  // namespace rtc::internal
