/*
 * Rebuilds one chunked message at a time: add() decodes the header, checks it before touching any
 * state, files the payload under its index and returns the joined bytes once the count is reached.
 * The map sorts by index, so payloads join in sequence whatever order they arrived in.
 */
#include "peer/chunk_assembly.h"

namespace rc_net {

std::optional<ChunkHeader> read_chunk_header(std::span<const std::uint8_t> m) {
  if (m.size() < chunk_header_size) return std::nullopt;
  ChunkHeader h;
  // Little-endian: bytes 01 02 00 00 give 513. Each byte is widened before its shift, so the top
  // one cannot run into a sign bit.
  h.msg_id = std::uint32_t(m[0]) | std::uint32_t(m[1]) << 8 | std::uint32_t(m[2]) << 16 | std::uint32_t(m[3]) << 24;
  h.index = std::uint16_t(m[4] | m[5] << 8);
  h.count = std::uint16_t(m[6] | m[7] << 8);
  return h;
}

std::optional<std::vector<std::uint8_t>> ChunkAssembly::add(std::span<const std::uint8_t> message) {
  const auto header = read_chunk_header(message);
  if (!header) return std::nullopt;
  const auto payload = message.subspan(chunk_header_size);

  const bool opens = !current_id_ || *current_id_ != header->msg_id;
  // A chunk that cannot belong to a well-formed message changes nothing.
  const std::uint16_t count = opens ? header->count : expected_;
  if (count == 0 || count > chunk_message_max_chunks || header->index >= count) return std::nullopt;

  if (opens) {
    current_id_ = header->msg_id;
    expected_ = header->count;
    chunks_.clear();
    held_bytes_ = 0;
    abandoned_ = false;
  }
  if (abandoned_) return std::nullopt;

  auto& held = chunks_[header->index];
  // A resent chunk's old size comes off first: with 100 bytes held, replacing 40 by 60 gives 120,
  // not 160.
  held_bytes_ -= held.size();
  if (held_bytes_ + payload.size() > chunk_message_max_bytes) {
    chunks_.clear();
    held_bytes_ = 0;
    abandoned_ = true;
    return std::nullopt;
  }
  held.assign(payload.begin(), payload.end());
  held_bytes_ += held.size();

  // Every held index lies below the count, so as many chunks as the count means all of them.
  if (chunks_.size() != expected_) return std::nullopt;
  std::vector<std::uint8_t> whole;
  whole.reserve(held_bytes_);
  for (auto& [index, bytes] : chunks_) whole.insert(whole.end(), bytes.begin(), bytes.end());
  chunks_.clear();
  held_bytes_ = 0;
  return whole;
}

}  // namespace rc_net
