#pragma once
// The codecs and RTP header extensions a peer connection offers and answers, per media kind.
// The video m-line of the SDP is made from this table.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

enum class MediaKind { audio, video };
enum class RtpTransceiverDirection { sendrecv, sendonly, recvonly, inactive };

const char* to_string(MediaKind kind);
const char* to_string(RtpTransceiverDirection direction);

struct RtcpFeedback {
  std::string type;       // "nack", "ccm", "goog-remb", "transport-cc"
  std::string parameter;  // "", "pli", "fir"
  bool operator==(const RtcpFeedback&) const = default;
};

struct RtpCodecParameters {
  std::string mime_type;  // "video/VP8"
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<RtcpFeedback> rtcp_feedback;
  uint8_t payload_type = 0;
};

struct RtpHeaderExtension {
  std::string uri;
  MediaKind kind = MediaKind::video;
  // No value: usable in both directions.
  std::optional<RtpTransceiverDirection> direction;
};

class MediaEngine {
 public:
  // VP8 at payload type 96, clock rate 90000, with the feedback types goog-remb, ccm fir,
  // nack and nack pli.
  void register_default_codecs();
  // Throws std::invalid_argument for a payload type already taken or out of 96..127.
  void register_codec(const RtpCodecParameters& codec, MediaKind kind);
  // Adds a feedback type to every codec of the kind (once).
  void register_feedback(const RtcpFeedback& feedback, MediaKind kind);
  // Registers an extension by URI; registering the same URI and kind twice changes nothing.
  void register_header_extension(const std::string& uri, MediaKind kind,
                                 std::optional<RtpTransceiverDirection> direction = std::nullopt);

  std::vector<RtpCodecParameters> codecs(MediaKind kind) const;
  std::vector<RtpHeaderExtension> header_extensions(MediaKind kind) const;

 private:
  mutable std::mutex mutex_;
  std::vector<RtpCodecParameters> video_codecs_;
  std::vector<RtpCodecParameters> audio_codecs_;
  std::vector<RtpHeaderExtension> extensions_;
};

}  // namespace rtc
