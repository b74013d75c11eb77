// The per-connection queue of transport-wide feedback results: filled by the feedback interceptor when
// the viewer's feedback arrives, emptied by the host's rate control. The interceptor also notes there
// that the first media packet went out: the rate control's wait for feedback counts from then.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/mutex.h"

namespace rc_net {

// One sent packet that a feedback message reported on.
struct TwccResult {
  std::uint64_t seq = 0;         // unwrapped transport-wide sequence number
  std::uint64_t send_us = 0;     // µs from the interceptor's start to when the packet was recorded
  std::int64_t arrival_us = 0;   // arrival on the viewer's clock (never negative); meaningless when not received
  std::uint32_t size = 0;        // RTP payload bytes + 12
  bool received = false;         // false exactly when the status symbol is "not received"

  friend bool operator==(const TwccResult&, const TwccResult&) = default;
};

// At most this many results wait in the queue; older ones are dropped.
inline constexpr std::size_t twcc_results_cap = 4096;

struct TwccFeedback {
  // Oldest first.
  runtime::Mutex<std::vector<TwccResult>> results;
  // Every result ever produced, including those dropped by the cap and those already drained.
  std::atomic<std::uint64_t> total{0};
  // Set once the first media packet was handed on towards the network.
  std::atomic<bool> media_sent{false};
};

// Takes every queued result out, oldest first.
std::vector<TwccResult> drain_twcc(TwccFeedback& feedback);

// The number of results ever produced. It may already count results that are about to be appended.
std::uint64_t twcc_total(const TwccFeedback& feedback);

// Notes that a media packet was handed on towards the network.
void twcc_note_media_sent(TwccFeedback& feedback);

// Whether any media packet was handed on towards the network yet.
bool twcc_media_sent(const TwccFeedback& feedback);

// Counts the results of one feedback message, then appends them and keeps the newest twcc_results_cap.
void twcc_publish(TwccFeedback& feedback, std::vector<TwccResult> results);

}  // namespace rc_net
