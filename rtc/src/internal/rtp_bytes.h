/*
 * Converts integers to and from network byte order, independent of the host's. Reads and set_u16
 * work at an offset and check no bounds, so the caller must make sure that the whole field lies
 * inside the buffer; the put functions append and grow it.
 */
#pragma once
// Big-endian reads and writes for the RTP and RTCP wire formats.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rtc::internal::rtp_bytes {

inline uint16_t read_u16(std::span<const uint8_t> d, size_t at) { return uint16_t(d[at] << 8 | d[at + 1]); }
inline uint32_t read_u24(std::span<const uint8_t> d, size_t at) {
  return uint32_t(d[at]) << 16 | uint32_t(d[at + 1]) << 8 | d[at + 2];
}
// Bytes are widened to unsigned before shifting, because a top byte of 0x80 or more shifted by 24
// would not fit a signed int.
inline uint32_t read_u32(std::span<const uint8_t> d, size_t at) {
  return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | d[at + 3];
}
inline uint64_t read_u64(std::span<const uint8_t> d, size_t at) {
  return uint64_t(read_u32(d, at)) << 32 | read_u32(d, at + 4);
}

inline void put_u8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
inline void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
// The top 8 bits of v are dropped.
inline void put_u24(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  put_u16(out, uint16_t(v >> 16));
  put_u16(out, uint16_t(v));
}
inline void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  put_u32(out, uint32_t(v >> 32));
  put_u32(out, uint32_t(v));
}
// Overwrites two bytes already in the buffer, for a field whose value is known only after later
// bytes are written.
inline void set_u16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = uint8_t(v >> 8);
  out[at + 1] = uint8_t(v);
}

}  // namespace rtc::internal::rtp_bytes
