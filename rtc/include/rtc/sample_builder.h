#pragma once
// The frame assembler: RTP packets of one stream in, in any order, whole frames out, in order.
//
// Packets wait in a window of at most max_late sequence numbers. A frame is finished when every packet
// from its first (the depacketizer's frame start) to its last (the marker, or the packet before the next
// frame's first) has arrived. A missing packet is waited for until a newer packet would widen the window
// beyond max_late, or until the newest packet's timestamp is more than the maximum delay past the oldest
// unfinished frame's; then the oldest unfinished data is given up. Every packet given up (including data
// of a frame whose start was lost, malformed payloads and padding-only packets) is counted, and each
// frame reports the counts since the frame before it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "rtc/media_sample.h"
#include "rtc/rtp_depacketizer.h"
#include "rtc/rtp_packet.h"

namespace rtc {

class SampleBuilder {
 public:
  SampleBuilder(uint16_t max_late, uint32_t clock_rate, std::unique_ptr<Depacketizer> depacketizer);

  // Converted to RTP ticks at the clock rate; without it only the window limits the wait.
  void set_max_time_delay(std::chrono::milliseconds delay);

  void push(const RtpPacket& packet);
  // The next finished frame, oldest first.
  std::optional<Sample> pop();

 private:
  struct Slot {
    int64_t seq = -1;  // the unwrapped number held, -1 when empty
    bool padding = false;
    bool broken = false;
    bool frame_start = false;
    bool frame_end = false;
    uint32_t timestamp = 0;
    std::vector<uint8_t> data;
  };

  Slot& slot(int64_t seq) { return slots_[size_t(seq) % slots_.size()]; }
  bool present(int64_t seq) { return slot(seq).seq == seq; }
  void give_up(int64_t seq);
  void give_up_until(int64_t end);
  void skip_missing();
  std::optional<int64_t> first_media_from_head();
  // Emits what is whole, giving up the oldest unfinished frame while it is older than the delay limit.
  void assemble_within_delay();
  void assemble();
  void emit(int64_t first, int64_t last);

  uint32_t clock_rate_;
  std::unique_ptr<Depacketizer> depacketizer_;
  std::optional<uint32_t> max_delay_ticks_;
  std::vector<Slot> slots_;
  std::optional<int64_t> head_;               // the oldest number not yet settled
  int64_t newest_ = 0;                        // the highest number pushed, against which the next number is unwrapped
  std::optional<uint32_t> newest_timestamp_;  // of the highest-numbered media packet
  uint64_t dropped_ = 0;
  uint64_t padding_ = 0;
  std::optional<uint32_t> last_timestamp_;
  std::deque<Sample> ready_;
};

}  // namespace rtc
