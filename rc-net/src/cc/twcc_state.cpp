#include "rc-net/cc/twcc_state.h"

#include <utility>

#include <rtc/seq_unwrap.h>

namespace rc_net {

std::shared_ptr<TwccState> new_twcc_state(std::shared_ptr<TwccFeedback> feedback) {
  auto state = std::make_shared<TwccState>();
  state->feedback = std::move(feedback);
  state->start = runtime::Clock::now();
  return state;
}

std::uint64_t twcc_unwrap(std::optional<std::uint64_t> last_seq, std::uint16_t number) {
  if (!last_seq) return number;
  // The count starts at the first number, so a number that would unwrap before zero is in the first cycle.
  const std::int64_t nearest = rtc::unwrap_near(std::int64_t(*last_seq), number);
  return std::uint64_t(nearest < 0 ? nearest + 65536 : nearest);
}

void twcc_record(TwccState& state, std::uint16_t number, std::uint64_t send_us, std::uint32_t size) {
  auto guard = state.sent.lock();
  TwccHistory& h = *guard;
  const std::uint64_t seq = twcc_unwrap(h.last_seq, number);
  if (!h.last_seq || seq > *h.last_seq) h.last_seq = seq;
  h.history.insert_or_assign(seq, TwccSent{send_us, size});
  while (h.history.size() > twcc_history_cap) h.history.erase(h.history.begin());
}

void twcc_forget(TwccState& state, std::uint16_t number) {
  auto guard = state.sent.lock();
  TwccHistory& h = *guard;
  if (!h.last_seq) return;
  h.history.erase(twcc_unwrap(h.last_seq, number));
}

std::uint64_t twcc_send_us(const TwccState& state, runtime::Clock::time_point sent) {
  if (sent <= state.start) return 0;
  return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(sent - state.start).count());
}

std::vector<TwccResult> twcc_expand(TwccState& state, const rtc::TransportLayerCc& message) {
  // The chunks' symbols, cut to the packet status count (a shorter list is used as it is).
  const std::vector<std::uint8_t> symbols = message.status_symbols();
  std::vector<TwccResult> results;
  results.reserve(symbols.size());

  auto guard = state.sent.lock();
  const TwccHistory& h = *guard;
  const std::uint64_t base = twcc_unwrap(h.last_seq, message.base_sequence_number);
  std::int64_t arrival = std::int64_t(message.reference_time) * 64000;
  std::size_t next_delta = 0;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const std::uint8_t symbol = symbols[i];
    // Only the two delta symbols have a receive delta on the wire; the reserved symbol counts as received
    // but carries none, so it must not take the delta of the packet after it.
    if (symbol == rtc::twcc_small_delta || symbol == rtc::twcc_large_delta) {
      if (next_delta == message.recv_deltas.size()) break;
      arrival += message.recv_deltas[next_delta++].delta_us;
    }
    const std::uint64_t seq = base + i;
    auto it = h.history.find(seq);
    if (it == h.history.end()) continue;
    results.push_back(TwccResult{seq, it->second.send_us, arrival > 0 ? arrival : 0, it->second.size,
                                 symbol != rtc::twcc_not_received});
  }
  return results;
}

}  // namespace rc_net
