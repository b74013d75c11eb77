// The state of one transport-wide feedback interceptor: the send history of the host's packets by
// unwrapped transport-wide sequence number, and the expansion of the viewer's feedback against it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "rc-net/cc/twcc_feedback.h"
#include "rtc/rtcp_twcc.h"
#include "runtime/mutex.h"
#include "runtime/time.h"

namespace rc_net {

// At most this many sent packets are remembered; beyond it the smallest number is forgotten.
inline constexpr std::size_t twcc_history_cap = 8192;

struct TwccSent {
  std::uint64_t send_us = 0;
  std::uint32_t size = 0;
};

struct TwccHistory {
  std::optional<std::uint64_t> last_seq;  // highest unwrapped number recorded so far
  std::map<std::uint64_t, TwccSent> history;
};

struct TwccState : std::enable_shared_from_this<TwccState> {
  runtime::Mutex<TwccHistory> sent;
  // Header-extension id of the transport-wide sequence number; 0 while none is negotiated.
  std::atomic<unsigned> ext_id{0};
  std::shared_ptr<TwccFeedback> feedback;
  runtime::Clock::time_point start;
};

std::shared_ptr<TwccState> new_twcc_state(std::shared_ptr<TwccFeedback> feedback);

// Places a 16-bit transport-wide number in the cycle nearest to last_seq (a tie goes to the lower one);
// before anything was recorded the number is taken as it is. Sent packets and feedback use the same rule,
// so both sides agree on every number.
std::uint64_t twcc_unwrap(std::optional<std::uint64_t> last_seq, std::uint16_t number);

// Records one sent packet under its unwrapped number (a repeat replaces the entry) and keeps the history
// within twcc_history_cap.
void twcc_record(TwccState& state, std::uint16_t number, std::uint64_t send_us, std::uint32_t size);

// Forgets the packet of that number (one that was never sent after all).
void twcc_forget(TwccState& state, std::uint16_t number);

// A send time as the history keeps it: microseconds since the state's start.
std::uint64_t twcc_send_us(const TwccState& state, runtime::Clock::time_point sent);

// The results of one feedback message: one per reported packet that is in the history, in order.
std::vector<TwccResult> twcc_expand(TwccState& state, const rtc::TransportLayerCc& message);

}  // namespace rc_net
