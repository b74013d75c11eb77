#pragma once
// What an interceptor learns about a local or remote RTP stream when it is bound.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rtc {

// A header extension negotiated for the stream: its URI and the id it was given.
struct StreamHeaderExtension {
  std::string uri;
  int id = 0;
  friend bool operator==(const StreamHeaderExtension&, const StreamHeaderExtension&) = default;
};

// An RTCP feedback type negotiated for the stream's codec ("nack", "nack" with "pli", "transport-cc", ...).
struct StreamFeedback {
  std::string type;
  std::string parameter;
  friend bool operator==(const StreamFeedback&, const StreamFeedback&) = default;
};

struct StreamInfo {
  std::string id;
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  std::string mime_type;
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<StreamHeaderExtension> rtp_header_extensions;
  std::vector<StreamFeedback> rtcp_feedback;

  // The id negotiated for this URI (the last entry wins), or 0 when it was not negotiated.
  int header_extension_id(std::string_view uri) const {
    int id = 0;
    for (const auto& e : rtp_header_extensions)
      if (e.uri == uri) id = e.id;
    return id;
  }

  bool has_feedback(std::string_view type, std::string_view parameter = {}) const {
    for (const auto& f : rtcp_feedback)
      if (f.type == type && f.parameter == parameter) return true;
    return false;
  }
};

}  // namespace rtc
