#pragma once
// ICE candidates as the peer connection reports them, and the pair ICE selected.
#include <cstdint>
#include <string>

namespace rtc {

enum class CandidateType { host, srflx, prflx, relay };

const char* to_string(CandidateType type);

struct Candidate {
  CandidateType type = CandidateType::host;
  std::string transport;  // "udp" or "tcp"
  std::string address;
  uint16_t port = 0;
  uint32_t priority = 0;
};

struct CandidatePair {
  Candidate local;
  Candidate remote;
};

// "host 127.0.0.1:40000 udp <-> prflx 127.0.0.1:50000 udp": both candidate types named,
// so a relayed candidate on either side shows the word "relay".
std::string to_string(const Candidate& candidate);
std::string to_string(const CandidatePair& pair);

}  // namespace rtc
