#pragma once
// The arrivals of transport-wide numbered packets, turned into feedback messages.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "rtc/seq_unwrap.h"
#include "rtc/rtcp_twcc.h"

namespace rtc::internal {

class TwccRecorder {
 public:
  explicit TwccRecorder(uint32_t sender_ssrc) : sender_ssrc_(sender_ssrc) {}

  // arrival_us: microseconds on any monotonic clock, never negative.
  void record(uint32_t media_ssrc, uint16_t seq, int64_t arrival_us);

  // Feedback for every number from the first not yet reported to the highest received, in as many
  // messages as needed (each fits one datagram; a delta too large for the wire starts a new message).
  // Numbers arriving after they were reported as lost are not reported again.
  std::vector<TransportLayerCc> build_feedback();

 private:
  uint32_t sender_ssrc_;
  uint32_t media_ssrc_ = 0;
  uint8_t fb_pkt_count_ = 0;
  SequenceUnwrapper unwrapper_;
  std::map<int64_t, int64_t> arrivals_;
  std::optional<int64_t> next_seq_;
};

// The chunks that describe these symbols: run-length chunks for long runs, else status vectors.
std::vector<TwccChunk> encode_twcc_chunks(const std::vector<uint8_t>& symbols);

}  // namespace rtc::internal
