// Rebuilding binary data-channel messages sent in chunks. Each chunk starts with an 8-byte little-endian
// header: the message number (32 bits), the chunk's index and the message's chunk count (16 bits each);
// the rest is the chunk's payload. The message is the payloads of indexes 0 .. count - 1 in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace rc_net {

struct ChunkHeader {
  std::uint32_t msg_id = 0;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
};

inline constexpr std::size_t chunk_header_size = 8;

// A message may hold at most this many chunks and payload bytes while it is rebuilt; a message that
// announces more chunks is refused, and one that grows beyond the bytes is abandoned.
inline constexpr std::uint16_t chunk_message_max_chunks = 1024;
inline constexpr std::size_t chunk_message_max_bytes = 16 * 1024 * 1024;

// The header of a binary message, or none when it is shorter than the header.
std::optional<ChunkHeader> read_chunk_header(std::span<const std::uint8_t> message);

// The reassembly state of one data channel: one message under assembly at a time. A chunk of another
// message abandons the chunks held; a chunk with a count of 0, a count above the cap or an index outside
// its message's count is ignored; a chunk sent again replaces the earlier copy.
class ChunkAssembly {
 public:
  // Takes one binary message; gives the whole rebuilt message once its last missing chunk arrived.
  std::optional<std::vector<std::uint8_t>> add(std::span<const std::uint8_t> message);

  std::size_t held_chunks() const { return chunks_.size(); }
  std::size_t held_bytes() const { return held_bytes_; }

 private:
  std::map<std::uint16_t, std::vector<std::uint8_t>> chunks_;
  std::optional<std::uint32_t> current_id_;
  std::uint16_t expected_ = 0;
  std::size_t held_bytes_ = 0;
  // The message under assembly outgrew the byte cap: its further chunks are dropped.
  bool abandoned_ = false;
};

}  // namespace rc_net
