/*
 * Two rings indexed by unwrapped sequence number modulo their size: one keeps sent packets for
 * resending, the other keeps a received flag per number. Unwrapping first lets plain comparisons
 * work across the 16-bit wrap.
 */
#include "internal/packet_buffer.h"

#include <algorithm>

namespace rtc::internal {

void SendBuffer::add(const RtpPacket& packet) {
  const int64_t v = unwrapper_.unwrap(packet.header.sequence_number);
  // A packet this late would overwrite a newer one: with 4 slots and highest 10, number 6 shares
  // slot 2 with 10.
  if (*unwrapper_.highest() - v >= int64_t(slots_.size())) return;
  Slot& slot = slots_[size_t(v) % slots_.size()];
  slot.seq = v;
  slot.packet = packet;
}

std::optional<RtpPacket> SendBuffer::get(uint16_t seq) const {
  if (!unwrapper_.highest()) return std::nullopt;
  const int64_t v = unwrapper_.peek(seq);
  if (v < 0 || v > *unwrapper_.highest() || *unwrapper_.highest() - v >= int64_t(slots_.size())) return std::nullopt;
  const Slot& slot = slots_[size_t(v) % slots_.size()];
  if (slot.seq != v) return std::nullopt;
  return slot.packet;
}

void ReceiveLog::add(uint16_t seq) {
  const int64_t size = int64_t(received_.size());
  const int64_t v = unwrapper_.unwrap(seq);
  if (!end_) {
    end_ = v;
    last_consecutive_ = v;
    mark(v, true);
    return;
  }
  if (v > *end_) {
    if (v - *end_ >= size) {
      std::fill(received_.begin(), received_.end(), false);
    } else {
      // These slots still hold flags from one lap earlier, so skipped numbers must be cleared or
      // they would look received.
      for (int64_t s = *end_ + 1; s < v; ++s) mark(s, false);
    }
    end_ = v;
    mark(v, true);
  } else {
    if (*end_ - v >= size || v <= last_consecutive_) return;
    mark(v, true);
  }
  // Gaps older than the ring are abandoned, since their slots now belong to newer numbers.
  if (*end_ - last_consecutive_ >= size) last_consecutive_ = *end_ - size;
  while (last_consecutive_ < *end_ && received(last_consecutive_ + 1)) ++last_consecutive_;
}

std::vector<uint16_t> ReceiveLog::missing(size_t skip_last_n) const {
  std::vector<uint16_t> out;
  if (!end_) return out;
  const int64_t until = *end_ - int64_t(skip_last_n);
  for (int64_t s = last_consecutive_ + 1; s <= until; ++s)
    if (!received(s)) out.push_back(uint16_t(s));
  return out;
}

}  // namespace rtc::internal
