/*
 * Turns whole encoded frames into RTP packets for one bound writer. Binding checks the codec and
 * creates the sending state; each sample is then split by the packetizer, stamped and written;
 * unbinding discards that state. One mutex covers all three, so unbinding waits for a sample being
 * written.
 */
#include "rtc/sample_track.h"

#include <algorithm>
#include <cctype>

#include "internal/rtp_random.h"
#include "internal/ascii.h"

namespace rtc {
namespace {

using internal::equal_ignoring_case;

constexpr size_t rtp_header_size = 12;

}  // namespace

SampleTrack::SampleTrack(std::string id, std::string stream_id, std::string mime_type, size_t mtu)
    : id_(std::move(id)), stream_id_(std::move(stream_id)), mime_type_(std::move(mime_type)), mtu_(mtu) {}

std::string SampleTrack::kind() const {
  // With no slash, substr takes the whole string.
  const auto slash = mime_type_.find('/');
  return internal::ascii_lowercase(std::string_view(mime_type_).substr(0, slash));
}

RtpResult<void> SampleTrack::bind(SampleTrackBinding binding) {
  if (!equal_ignoring_case(binding.mime_type, "video/VP8"))
    return RtpError{"the sample track cannot packetise " + binding.mime_type};
  if (!binding.writer) return RtpError{"the sample track was bound without a writer"};
  if (binding.clock_rate == 0) return RtpError{"the sample track was bound with a clock rate of 0"};
  std::lock_guard lock(mutex_);
  // A new binding replaces any earlier one and restarts picture id, sequence number and timestamp
  // at random values.
  sending_.emplace(Sending{std::move(binding), Vp8Packetizer(uint16_t(internal::random_rtp_value())),
                           uint16_t(internal::random_rtp_value()), internal::random_rtp_value()});
  return {};
}

void SampleTrack::unbind() {
  std::lock_guard lock(mutex_);
  sending_.reset();
}

RtpResult<void> SampleTrack::write_sample(const Sample& sample) {
  std::lock_guard lock(mutex_);
  // While unbound, samples are dropped and reported as success.
  if (!sending_) return {};
  Sending& s = *sending_;
  // Whole seconds are converted apart so the product stays small. Working from total elapsed time
  // keeps rounding from adding up: 33,333,333 ns at 90000 Hz gives 3000 ticks.
  const int64_t ns = s.elapsed.count();
  // Rounded to the nearest tick.
  const int64_t ticks = ns / 1'000'000'000 * s.binding.clock_rate +
                        (ns % 1'000'000'000 * s.binding.clock_rate + 500'000'000) / 1'000'000'000;
  const uint32_t timestamp = s.first_timestamp + uint32_t(ticks);
  s.elapsed += sample.duration;
  auto payloads = s.packetizer.packetize(sample.data, mtu_ - rtp_header_size);
  RtpResult<void> first_error;
  for (size_t i = 0; i < payloads.size(); ++i) {
    RtpPacket packet;
    packet.header.marker = i + 1 == payloads.size();
    packet.header.payload_type = s.binding.payload_type;
    packet.header.sequence_number = s.next_sequence_number++;
    packet.header.timestamp = timestamp;
    packet.header.ssrc = s.binding.ssrc;
    packet.payload = std::move(payloads[i]);
    auto written = s.binding.writer->write(std::move(packet), Attributes{});
    // A failed packet does not stop the rest of the frame; first_error is true until the first
    // failure, so later ones do not replace it.
    if (!written && first_error) first_error = RtpError{written.error()};
  }
  return first_error;
}

}  // namespace rtc
