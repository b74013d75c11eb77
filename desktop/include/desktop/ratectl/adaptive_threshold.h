// The adaptive threshold of the overuse detector: it follows the trend's magnitude, quickly
// downwards (0.039 per ms) and slowly upwards (0.0087 per ms), not at all for a trend more than
// 15 above it, over at most 100 ms a step, and stays within 6 … 600.
#pragma once

#include <cstdint>

#include <desktop/ratectl/gcc_state.h>

namespace kelvora::ratectl {

// Moves the threshold towards one trend evaluated at now_ms.
void adapt_threshold(GccState& state, std::uint64_t now_ms, double trend);

}  // namespace kelvora::ratectl
