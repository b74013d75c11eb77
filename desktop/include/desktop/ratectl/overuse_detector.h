// The overuse detector: the delay trend against the adaptive threshold. Above it for a run of
// two evaluations at least 10 ms apart, with the trend not falling, is overuse; below minus the
// threshold is underuse; otherwise normal.
#pragma once

#include <cstdint>

#include <desktop/ratectl/gcc_state.h>

namespace kelvora::ratectl {

// Classifies one trend evaluated at now_ms into state.state.
void detect_overuse(GccState& state, std::uint64_t now_ms, double trend);

}  // namespace kelvora::ratectl
