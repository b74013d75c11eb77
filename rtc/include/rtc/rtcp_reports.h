#pragma once
// RTCP sender and receiver reports, source descriptions and goodbyes (RFC 3550).
#include <cstdint>
#include <string>
#include <vector>

namespace rtc {

struct ReceptionReport {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  uint32_t total_lost = 0;            // 24 bits on the wire
  uint32_t last_sequence_number = 0;  // extended highest sequence number received
  uint32_t jitter = 0;
  uint32_t last_sender_report = 0;  // middle 32 bits of the last sender report's NTP time
  uint32_t delay = 0;               // since that report, in units of 1/65536 s
  friend bool operator==(const ReceptionReport&, const ReceptionReport&) = default;
};

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp_time = 0;
  uint32_t rtp_time = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  std::vector<ReceptionReport> reports;
  std::vector<uint8_t> profile_extensions;
  friend bool operator==(const SenderReport&, const SenderReport&) = default;
};

struct ReceiverReport {
  uint32_t ssrc = 0;
  std::vector<ReceptionReport> reports;
  std::vector<uint8_t> profile_extensions;
  friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};

inline constexpr uint8_t sdes_cname = 1;

struct SdesItem {
  uint8_t type = sdes_cname;
  std::string text;
  friend bool operator==(const SdesItem&, const SdesItem&) = default;
};

struct SdesChunk {
  uint32_t source = 0;
  std::vector<SdesItem> items;
  friend bool operator==(const SdesChunk&, const SdesChunk&) = default;
};

struct SourceDescription {
  std::vector<SdesChunk> chunks;
  friend bool operator==(const SourceDescription&, const SourceDescription&) = default;
};

struct Goodbye {
  std::vector<uint32_t> sources;
  std::string reason;
  friend bool operator==(const Goodbye&, const Goodbye&) = default;
};

}  // namespace rtc
