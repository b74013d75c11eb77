// The video receive loop's sequence tracking: a forward jump in the RTP sequence numbers opens (or
// widens) a gap and counts its packets as lost, a late packet (a resend) fills it again, and a gap
// that late packets leave unhealed too long asks for a key frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace rc_net {

class SeqGapTracker {
 public:
  using Clock = std::chrono::steady_clock;

  // What one arrival changed.
  struct Seen {
    std::int64_t lost_change = 0;  // packets newly missing (a jump), or -1 for a late one that filled a gap
    bool gap_opened = false;       // no gap was open before this arrival
  };

  Seen observe(std::uint16_t seq, Clock::time_point now) {
    Seen seen;
    if (!expected_) {
      expected_ = std::uint16_t(seq + 1);
      return seen;
    }
    const auto diff = std::int16_t(std::uint16_t(seq - *expected_));
    if (diff == 0) {
      expected_ = std::uint16_t(seq + 1);
    } else if (diff > 0) {
      if (!since_) {
        since_ = now;
        seen.gap_opened = true;
      }
      missing_ += std::uint32_t(diff);
      seen.lost_change = diff;
      expected_ = std::uint16_t(seq + 1);
    } else if (missing_ > 0) {
      --missing_;
      seen.lost_change = -1;
      if (missing_ == 0) since_.reset();
    }
    return seen;
  }

  // A gap has been open for at least `wait` at `now`.
  bool unhealed(Clock::duration wait, Clock::time_point now) const { return since_ && now - *since_ >= wait; }

  // Packets still missing from the open gap.
  std::uint32_t missing() const { return missing_; }

  // The key frame asked for replaces what the gap held: it is closed.
  void close() {
    since_.reset();
    missing_ = 0;
  }

 private:
  std::optional<std::uint16_t> expected_;
  std::optional<Clock::time_point> since_;
  std::uint32_t missing_ = 0;
};

}  // namespace rc_net
