#include "interceptor/twcc/twcc_recorder.h"

#include <algorithm>

namespace rtc::internal {
namespace {

// Per message, so that one fits a datagram of about 1200 bytes: 16 header bytes, at most 429 bytes of
// chunks for 1500 symbols, at most 700 bytes of deltas.
constexpr size_t max_symbols_per_message = 1500;
constexpr size_t max_delta_bytes_per_message = 700;
constexpr int64_t reference_time_unit_us = 64000;
constexpr int64_t delta_unit_us = 250;
// Arrivals kept while no feedback is built (no RTCP writer bound yet); the oldest go first.
constexpr size_t max_pending_arrivals = 16384;

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::vector<TwccChunk> encode_twcc_chunks(const std::vector<uint8_t>& symbols) {
  std::vector<TwccChunk> chunks;
  size_t i = 0;
  while (i < symbols.size()) {
    size_t run = 1;
    while (i + run < symbols.size() && symbols[i + run] == symbols[i] && run < 0x1FFF) ++run;
    const size_t window = std::min<size_t>(14, symbols.size() - i);
    const bool one_bit =
        std::all_of(symbols.begin() + i, symbols.begin() + i + window, [](uint8_t s) { return s <= 1; });
    if (run >= 14 || (!one_bit && run >= 7)) {
      chunks.push_back(TwccRunLengthChunk{symbols[i], uint16_t(run)});
      i += run;
    } else if (one_bit) {
      chunks.push_back(
          TwccStatusVectorChunk{1, std::vector<uint8_t>(symbols.begin() + i, symbols.begin() + i + window)});
      i += window;
    } else {
      const size_t n = std::min<size_t>(7, symbols.size() - i);
      chunks.push_back(TwccStatusVectorChunk{2, std::vector<uint8_t>(symbols.begin() + i, symbols.begin() + i + n)});
      i += n;
    }
  }
  return chunks;
}

void TwccRecorder::record(uint32_t media_ssrc, uint16_t seq, int64_t arrival_us) {
  media_ssrc_ = media_ssrc;
  const int64_t v = unwrapper_.unwrap(seq);
  if (next_seq_ && v < *next_seq_) return;  // already reported
  arrivals_.emplace(v, arrival_us);         // a duplicate keeps its first arrival
  while (arrivals_.size() > max_pending_arrivals) {
    next_seq_ = arrivals_.begin()->first + 1;
    arrivals_.erase(arrivals_.begin());
  }
}

std::vector<TransportLayerCc> TwccRecorder::build_feedback() {
  std::vector<TransportLayerCc> messages;
  if (arrivals_.empty()) return messages;
  int64_t seq = next_seq_.value_or(arrivals_.begin()->first);
  const int64_t end = arrivals_.rbegin()->first;
  while (seq <= end) {
    // The message starts at seq; its reference time is that of the first received packet in it.
    auto first = arrivals_.lower_bound(seq);
    TransportLayerCc m;
    m.sender_ssrc = sender_ssrc_;
    m.media_ssrc = media_ssrc_;
    m.base_sequence_number = uint16_t(seq);
    m.fb_pkt_count = fb_pkt_count_++;
    const int64_t reference = floor_div(first->second, reference_time_unit_us);
    m.reference_time = uint32_t(reference) & 0xFFFFFF;
    int64_t last_us = reference * reference_time_unit_us;
    std::vector<uint8_t> symbols;
    size_t delta_bytes = 0;
    while (seq <= end && symbols.size() < max_symbols_per_message) {
      auto it = arrivals_.find(seq);
      if (it == arrivals_.end()) {
        symbols.push_back(twcc_not_received);
        ++seq;
        continue;
      }
      const int64_t units = floor_div(it->second - last_us, delta_unit_us);
      uint8_t symbol;
      if (units >= 0 && units <= 255) {
        symbol = twcc_small_delta;
      } else if (units >= -32768 && units <= 32767) {
        symbol = twcc_large_delta;
      } else {
        if (symbols.empty())
          symbol = twcc_large_delta;  // cannot happen: the reference is this packet's
        else
          break;  // the next message takes it, with its own reference time
      }
      const size_t bytes = symbol == twcc_small_delta ? 1 : 2;
      if (delta_bytes + bytes > max_delta_bytes_per_message) break;
      delta_bytes += bytes;
      symbols.push_back(symbol);
      m.recv_deltas.push_back({symbol, units * delta_unit_us});
      last_us += units * delta_unit_us;
      ++seq;
    }
    m.packet_status_count = uint16_t(symbols.size());
    m.packet_chunks = encode_twcc_chunks(symbols);
    messages.push_back(std::move(m));
  }
  next_seq_ = end + 1;
  arrivals_.clear();
  return messages;
}

}  // namespace rtc::internal
