// The loss estimate of the delay-based controller and its rule on the rate: the share of
// packets reported lost, over windows of 20 packets or 1 s, blended with weight 0.7 (a second
// with at most four packets halves it). Over 10 % loss cuts the rate (to at most 85 %, more
// for heavier loss), at most once every 300 ms and, after a cut, again only when the packets
// sent after it lost over 10 % themselves; over 2 % holds an increase.
#pragma once

#include <cstdint>

#include <desktop/ratectl/aimd_rate_controller.h>
#include <desktop/ratectl/gcc_state.h>

namespace kelvora::ratectl {

// Counts one reported packet, received or lost, in a step at now_ms.
void count_reported(GccState& state, std::uint64_t now_ms, const TwccResult& record);

// Closes the window when it is full or a second old, updating state.loss and
// state.loss_after_cut.
void update_loss(GccState& state, std::uint64_t now_ms);

// Applies the loss rule to the delay-based decision of a step at now_ms from the target T.
RateDecision apply_loss(GccState& state, std::uint64_t now_ms, std::int32_t cap_kbps, std::int32_t T,
                        RateDecision decision);

}  // namespace kelvora::ratectl
