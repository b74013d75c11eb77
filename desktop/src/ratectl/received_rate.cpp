// The received rate of the delay-based controller.
#include "desktop/ratectl/received_rate.h"

namespace kelvora::ratectl {
namespace {

constexpr std::uint64_t kRateWindowMs = 200;

}  // namespace

void count_received(GccState& s, std::uint64_t now_ms, const TwccResult& r) {
  s.rate_bytes += r.size;
  // The window opens with the first received packet, so the time before it does not lower the
  // rate.
  if (!s.rate_started) {
    s.rate_started = true;
    s.rate_start_ms = now_ms;
  }
}

void update_received_rate(GccState& s, std::uint64_t now_ms) {
  if (!s.rate_started || now_ms < s.rate_start_ms || now_ms - s.rate_start_ms < kRateWindowMs) return;
  // Bits per millisecond equal kbit/s: 50,000 bytes in 200 ms give 2000. The first rate is taken
  // whole and later ones averaged in, so 1000 followed by 2000 gives 1500.
  const double rate = static_cast<double>(s.rate_bytes) * 8.0 / static_cast<double>(now_ms - s.rate_start_ms);
  s.rx_kbps = s.rx_kbps <= 0 ? rate : 0.5 * s.rx_kbps + 0.5 * rate;
  s.rate_bytes = 0;
  s.rate_start_ms = now_ms;
}

}  // namespace kelvora::ratectl
