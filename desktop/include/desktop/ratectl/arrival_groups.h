// Arrival groups: received packets, in send order, are grouped by send time (a group spans at
// most 5 ms from its first send); when a group closes, the change of one-way delay between it
// and the group before gives one delay-variation sample for the trend filter.
#pragma once

#include <optional>

#include <desktop/ratectl/gcc_state.h>

namespace kelvora::ratectl {

// Takes one received packet into the current group. When the packet opens a new group, returns
// the delay variation in ms between the group it closed and the one before that; none when
// there is no earlier group, the arrival went backwards or the step is 2 s or more.
std::optional<double> group_packet(GccState& state, const TwccResult& received);

}  // namespace kelvora::ratectl
