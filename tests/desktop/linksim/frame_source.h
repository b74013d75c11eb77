// The encoder's stand-in: the sizes of the frames a CBR VP8 encoder hands the loop at a target.
//
// A frame's budget is the target over the frame rate (fps / div). Inter frames spread evenly
// around it (seeded); a key frame takes `max_intra_pct` % of the budget, the most libvpx lets
// it take (RC_KF_MAX_PCT, 300 by default). As a CBR encoder's buffer does, what the frames spent
// beyond their budgets (a key frame's excess above all) comes off the inter frames after them,
// a share of 1 / (repay_s × frame rate) of it each, so that over a second or two the mean is the
// target. A new target counts from the next frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "linksim/event_queue.h"

namespace kelvora::linksim {

struct FrameSourceSettings {
  double spread = 0.2;         // inter frames are uniform within ±spread of the budget
  int max_intra_pct = 300;     // a key frame's size, in % of the budget
  double key_fill = 1.0;       // the share of that cap a key frame takes
  double repay_s = 1.0;        // the buffer gives back what was overspent over about this long (0: never)
  double min_share = 0.1;      // no inter frame is smaller than this share of its budget
};

class FrameSource {
 public:
  FrameSource(FrameSourceSettings settings, std::uint64_t seed) : settings_(settings), random_(seed) {}

  // The size in bytes of the next frame at `kbps` and `frame_rate` frames a second.
  std::size_t next(std::int32_t kbps, double frame_rate, bool key);

 private:
  FrameSourceSettings settings_;
  Random random_;
  double debt_bytes_ = 0;     // spent beyond the budgets so far (less: under them)
};

}  // namespace kelvora::linksim
