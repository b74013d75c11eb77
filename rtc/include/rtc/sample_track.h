#pragma once
// A local video track written one whole frame at a time. Once the connection binds it to a negotiated
// stream, each sample is cut into RTP packets (RFC 7741 for VP8) with consecutive sequence numbers, the
// stream's SSRC and payload type, a timestamp that advances by the sample's duration at the clock rate,
// and the marker bit on the last packet of the frame; the packets go out through the stream's writer
// (the interceptor chain).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rtc/interceptor_io.h"
#include "rtc/media_sample.h"
#include "rtc/rtp_result.h"
#include "rtc/vp8_packetizer.h"

namespace rtc {

// What the connection hands the track when sending starts.
struct SampleTrackBinding {
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  uint32_t clock_rate = 90000;
  std::string mime_type;  // of the negotiated codec
  std::shared_ptr<RtpWriter> writer;
};

class SampleTrack {
 public:
  // Room for the RTP header's extensions and the SRTP tag within a 1280-byte path.
  static constexpr size_t default_mtu = 1200;

  SampleTrack(std::string id, std::string stream_id, std::string mime_type, size_t mtu = default_mtu);

  const std::string& id() const { return id_; }
  const std::string& stream_id() const { return stream_id_; }
  const std::string& mime_type() const { return mime_type_; }
  std::string kind() const;

  // Fails when the negotiated codec is not one the track can packetise (VP8).
  RtpResult<void> bind(SampleTrackBinding binding);
  void unbind();

  // Packetises and writes one sample. Before the track is bound (and after it is unbound) the sample is
  // not sent and this succeeds. When a packet cannot be written, the rest of the frame is still written
  // and the first error is returned.
  RtpResult<void> write_sample(const Sample& sample);

 private:
  struct Sending {
    SampleTrackBinding binding;
    Vp8Packetizer packetizer;
    uint16_t next_sequence_number;
    uint32_t first_timestamp;
    // The sum of the durations written so far; the timestamp follows it without rounding drift.
    std::chrono::nanoseconds elapsed{0};
  };

  std::string id_;
  std::string stream_id_;
  std::string mime_type_;
  size_t mtu_;
  std::mutex mutex_;
  std::optional<Sending> sending_;
};

}  // namespace rtc
