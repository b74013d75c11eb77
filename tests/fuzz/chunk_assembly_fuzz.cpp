// The data channel's chunk reassembly, fed a run of binary messages. The input is a sequence of
// messages, each a two-byte little-endian length and that many bytes (cut short at the end).
// The state never holds more than its caps, and a rebuilt message stays within the byte cap and
// leaves nothing held.
#include "peer/chunk_assembly.h"

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rc_net::ChunkAssembly assembly;
  std::size_t pos = 0;
  while (pos + 2 <= size) {
    std::size_t length = data[pos] | (static_cast<std::size_t>(data[pos + 1]) << 8);
    pos += 2;
    length = std::min(length, size - pos);
    auto message = fuzz::as_bytes(data + pos, length);
    pos += length;
    auto header = rc_net::read_chunk_header(message);
    FUZZ_CHECK(header.has_value() == (message.size() >= rc_net::chunk_header_size));
    auto whole = assembly.add(message);
    FUZZ_CHECK(assembly.held_chunks() <= rc_net::chunk_message_max_chunks);
    FUZZ_CHECK(assembly.held_bytes() <= rc_net::chunk_message_max_bytes);
    if (whole) {
      FUZZ_CHECK(header.has_value());
      FUZZ_CHECK(whole->size() <= rc_net::chunk_message_max_bytes);
      FUZZ_CHECK(assembly.held_chunks() == 0 && assembly.held_bytes() == 0);
    }
  }
  return 0;
}
