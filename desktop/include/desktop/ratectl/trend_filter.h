// The trend filter: delay-variation samples are accumulated and smoothed (weight 0.9 on the
// past), the last 20 smoothed values are kept against the time they were taken, and the delay
// trend is the least-squares slope over them, scaled by their count and 4.
#pragma once

#include <cstdint>
#include <optional>

#include <desktop/ratectl/gcc_state.h>

namespace kelvora::ratectl {

// Adds one delay-variation sample taken at now_ms.
void add_delay_sample(GccState& state, std::uint64_t now_ms, double delay_ms);

// The delay trend; none with fewer than two samples in the window.
std::optional<double> delay_trend(const GccState& state);

}  // namespace kelvora::ratectl
