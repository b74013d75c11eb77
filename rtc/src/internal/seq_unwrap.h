#pragma once
// Unwrapping of 16-bit RTP sequence numbers into a monotonic 64-bit count.
#include <cstdint>
#include <optional>

namespace rtc::internal {

// Each number is placed in the cycle that puts it nearest to the highest number seen so far, so late and
// reordered packets land before it and packets after a wrap land after it.
class SequenceUnwrapper {
 public:
  int64_t unwrap(uint16_t seq) {
    const int64_t value = peek(seq);
    if (!highest_ || value > *highest_) highest_ = value;
    return value;
  }

  // The value unwrap would give, without remembering it.
  int64_t peek(uint16_t seq) const {
    if (!highest_) return seq;
    const int16_t diff = int16_t(uint16_t(seq - uint16_t(*highest_)));
    return *highest_ + diff;
  }

  std::optional<int64_t> highest() const { return highest_; }

 private:
  std::optional<int64_t> highest_;
};

}  // namespace rtc::internal
