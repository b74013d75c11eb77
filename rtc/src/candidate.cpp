/*
 * Builds readable text for ICE candidates and candidate pairs, each candidate as type, address,
 * port and transport.
 */
#include "rtc/candidate.h"

namespace rtc {

const char* to_string(CandidateType type) {
  switch (type) {
    case CandidateType::host: return "host";
    case CandidateType::srflx: return "srflx";
    case CandidateType::prflx: return "prflx";
    case CandidateType::relay: return "relay";
  }
  return "host";
}

std::string to_string(const Candidate& c) {
  // A colon marks an IPv6 address, which is bracketed to keep the port apart: "host [::1]:5000
  // udp".
  bool v6 = c.address.find(':') != std::string::npos;
  std::string address = v6 ? "[" + c.address + "]" : c.address;
  return std::string(to_string(c.type)) + " " + address + ":" + std::to_string(c.port) + " " + c.transport;
}

std::string to_string(const CandidatePair& pair) { return to_string(pair.local) + " <-> " + to_string(pair.remote); }

}  // namespace rtc
