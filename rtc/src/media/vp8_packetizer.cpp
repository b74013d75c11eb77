#include "rtc/vp8_packetizer.h"

#include <algorithm>

namespace rtc {
namespace {
constexpr size_t descriptor_size = 4;  // X|S|PID, I, M|picture id high, picture id low
}

std::vector<std::vector<uint8_t>> Vp8Packetizer::packetize(std::span<const uint8_t> frame, size_t max_payload_size) {
  std::vector<std::vector<uint8_t>> payloads;
  if (frame.empty() || max_payload_size <= descriptor_size) return payloads;
  const size_t room = max_payload_size - descriptor_size;
  for (size_t at = 0; at < frame.size(); at += room) {
    const size_t n = std::min(room, frame.size() - at);
    std::vector<uint8_t> p;
    p.reserve(descriptor_size + n);
    p.push_back(uint8_t(0x80 | (at == 0 ? 0x10 : 0)));  // X, S on the first, partition index 0
    p.push_back(0x80);                                  // I: picture id present
    p.push_back(uint8_t(0x80 | (picture_id_ >> 8)));    // M: 15-bit picture id
    p.push_back(uint8_t(picture_id_));
    p.insert(p.end(), frame.begin() + at, frame.begin() + at + n);
    payloads.push_back(std::move(p));
  }
  picture_id_ = (picture_id_ + 1) & 0x7FFF;
  return payloads;
}

}  // namespace rtc
