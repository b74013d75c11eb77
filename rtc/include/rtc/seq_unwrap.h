#pragma once
// Unwrapping of 16-bit RTP sequence numbers into a monotonic 64-bit count.
#include <cstdint>
#include <optional>

namespace rtc {

// The unwrapped number for `seq` in the cycle that puts it nearest to `reference` (an unwrapped number):
// late and reordered packets land before it, packets after a wrap after it. Half a cycle away counts as
// before.
inline int64_t unwrap_near(int64_t reference, uint16_t seq) {
  const int16_t diff = int16_t(uint16_t(seq - uint16_t(reference)));
  return reference + diff;
}

// Each number is placed in the cycle that puts it nearest to the highest number seen so far.
class SequenceUnwrapper {
 public:
  int64_t unwrap(uint16_t seq) {
    const int64_t value = peek(seq);
    if (!highest_ || value > *highest_) highest_ = value;
    return value;
  }

  // The value unwrap would give, without remembering it.
  int64_t peek(uint16_t seq) const { return highest_ ? unwrap_near(*highest_, seq) : seq; }

  std::optional<int64_t> highest() const { return highest_; }

 private:
  std::optional<int64_t> highest_;
};

}  // namespace rtc
