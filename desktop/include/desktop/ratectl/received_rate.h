// The received rate: bytes of received packets over windows of at least 200 ms, each window's
// rate averaged half and half with the rate before.
#pragma once

#include <cstdint>

#include <desktop/ratectl/gcc_state.h>

namespace kelvora::ratectl {

// Counts one received packet; the first one starts the window at now_ms.
void count_received(GccState& state, std::uint64_t now_ms, const TwccResult& received);

// Closes the window when it has lasted 200 ms, updating state.rx_kbps.
void update_received_rate(GccState& state, std::uint64_t now_ms);

}  // namespace kelvora::ratectl
