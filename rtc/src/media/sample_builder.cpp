#include "rtc/sample_builder.h"

#include "rtc/seq_unwrap.h"

namespace rtc {

SampleBuilder::SampleBuilder(uint16_t max_late, uint32_t clock_rate, std::unique_ptr<Depacketizer> depacketizer)
    : clock_rate_(clock_rate), depacketizer_(std::move(depacketizer)), slots_(max_late ? max_late : 1) {}

void SampleBuilder::set_max_time_delay(std::chrono::milliseconds delay) {
  max_delay_ticks_ = uint32_t(uint64_t(clock_rate_) * uint64_t(delay.count()) / 1000);
}

void SampleBuilder::push(const RtpPacket& packet) {
  const int64_t window = int64_t(slots_.size());
  // The number nearest to the highest pushed so far.
  const int64_t seq = head_ ? unwrap_near(newest_, packet.header.sequence_number)
                            : int64_t(packet.header.sequence_number);
  if (!head_) {
    head_ = seq;
    newest_ = seq;
  }
  if (seq < *head_) return;  // settled already: a late duplicate, or the rest of a frame given up
  bool forced = false;
  if (seq >= *head_ + window) {
    give_up_until(seq - window + 1);
    forced = true;
  }
  if (present(seq)) return;  // duplicate
  Slot& s = slot(seq);
  s = Slot{};
  s.seq = seq;
  s.timestamp = packet.header.timestamp;
  if (packet.payload.empty()) {
    s.padding = true;
  } else {
    auto data = depacketizer_->unpack(packet.payload);
    if (data) {
      s.data.assign(data->begin(), data->end());
      s.frame_start = depacketizer_->is_frame_start(packet.payload);
      s.frame_end = depacketizer_->is_frame_end(packet.header.marker, packet.payload);
    } else {
      s.broken = true;
    }
  }
  if (seq > newest_) newest_ = seq;
  if (seq == newest_ && !s.padding) newest_timestamp_ = s.timestamp;
  // Packets missing before the data that forced the window on are given up with it.
  if (forced) skip_missing();
  assemble_within_delay();
}

std::optional<Sample> SampleBuilder::pop() {
  if (ready_.empty()) return std::nullopt;
  Sample s = std::move(ready_.front());
  ready_.pop_front();
  return s;
}

void SampleBuilder::give_up(int64_t seq) {
  Slot& s = slot(seq);
  if (s.seq != seq) return;
  ++dropped_;
  if (s.padding) ++padding_;
  s = Slot{};
}

void SampleBuilder::give_up_until(int64_t end) {
  const int64_t stop = std::min(end, *head_ + int64_t(slots_.size()));
  for (int64_t seq = *head_; seq < stop; ++seq) give_up(seq);
  if (end > *head_) head_ = end;
}

void SampleBuilder::skip_missing() {
  while (*head_ < newest_ && !present(*head_)) ++*head_;
}

std::optional<int64_t> SampleBuilder::first_media_from_head() {
  for (int64_t seq = *head_; seq <= newest_; ++seq)
    if (present(seq) && !slot(seq).padding) return seq;
  return std::nullopt;
}

void SampleBuilder::assemble_within_delay() {
  for (;;) {
    assemble();
    if (!max_delay_ticks_ || !newest_timestamp_) return;
    // The oldest unfinished frame: the first media packet still waiting.
    const auto first = first_media_from_head();
    if (!first) return;
    const Slot& oldest = slot(*first);
    if (int32_t(*newest_timestamp_ - oldest.timestamp) <= int32_t(*max_delay_ticks_)) return;
    if (*first > *head_ && oldest.frame_start) {
      // Only missing packets (or padding) before a frame's first packet: give those up, the frame may be whole.
      give_up_until(*first);
      continue;
    }
    // Give up the frame, up to its last packet that has arrived.
    const uint32_t timestamp = oldest.timestamp;
    int64_t last = *first;
    for (int64_t seq = *first; seq <= newest_; ++seq) {
      if (!present(seq)) continue;
      const Slot& s = slot(seq);
      if (!s.padding && s.timestamp != timestamp) break;
      last = seq;
    }
    give_up_until(last + 1);
    // Packets still missing before the next frame's first packet belonged to the frame given up.
    if (const auto next = first_media_from_head(); next && slot(*next).frame_start) give_up_until(*next);
  }
}

void SampleBuilder::assemble() {
  while (present(*head_)) {
    const Slot& first = slot(*head_);
    if (first.padding || first.broken || !first.frame_start) {
      // Padding, or data that cannot begin a frame (its start was lost or given up).
      give_up(*head_);
      ++*head_;
      continue;
    }
    std::optional<int64_t> last;
    int64_t last_media = *head_;
    for (int64_t seq = *head_; seq <= newest_; ++seq) {
      if (!present(seq)) break;
      const Slot& s = slot(seq);
      if (s.padding) continue;
      if (s.timestamp != first.timestamp) {
        last = last_media;  // the next frame has begun: this one is whole
        break;
      }
      last_media = seq;
      if (s.frame_end) {
        last = seq;
        break;
      }
    }
    if (!last) return;  // still waiting for a packet
    emit(*head_, *last);
  }
}

void SampleBuilder::emit(int64_t first, int64_t last) {
  Sample sample;
  const uint32_t timestamp = slot(first).timestamp;
  bool broken = false;
  uint64_t media_packets = 0;
  for (int64_t seq = first; seq <= last; ++seq) {
    Slot& s = slot(seq);
    if (s.padding) {
      ++dropped_;
      ++padding_;
    } else {
      broken = broken || s.broken;
      ++media_packets;
      sample.data.insert(sample.data.end(), s.data.begin(), s.data.end());
    }
    s = Slot{};
  }
  head_ = last + 1;
  if (broken) {
    // A malformed payload spoils the frame it belongs to.
    dropped_ += media_packets;
    return;
  }
  sample.packet_timestamp = timestamp;
  if (last_timestamp_ && clock_rate_)
    sample.duration =
        std::chrono::nanoseconds(int64_t(uint32_t(timestamp - *last_timestamp_)) * 1'000'000'000 / clock_rate_);
  last_timestamp_ = timestamp;
  sample.prev_dropped_packets = dropped_;
  sample.prev_padding_packets = padding_;
  dropped_ = 0;
  padding_ = 0;
  ready_.push_back(std::move(sample));
}

}  // namespace rtc
