// Rebuilding chunked binary messages: order, repeats, interleaving and the limits on what one message
// may hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "peer/chunk_assembly.h"

namespace rc_net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lays out an 8-byte header before the payload, each field low byte first: four bytes of message
// number, two of index, two of count. chunk(7, 0, 1, p) starts with 7 0 0 0 0 0 1 0.
Bytes chunk(std::uint32_t msg_id, std::uint16_t index, std::uint16_t count, const Bytes& payload) {
  Bytes m{std::uint8_t(msg_id), std::uint8_t(msg_id >> 8), std::uint8_t(msg_id >> 16), std::uint8_t(msg_id >> 24),
          std::uint8_t(index),  std::uint8_t(index >> 8),  std::uint8_t(count),         std::uint8_t(count >> 8)};
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Step {
  Bytes message;
  // No value and an empty message differ: {} means the step completes nothing, Bytes{} means it
  // completes a message of zero bytes, as the empty payloads case needs.
  std::optional<Bytes> completes;  // the message rebuilt by this step, if any
};

TEST(ChunkAssembly, RebuildsMessagesFromTheirChunks) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Bytes hundred(100, 0xAB);
  // In the abandoning case, number 6 throws away "a", so index 1 of number 5 opens that message
  // afresh with "c", and index 0 then completes it as "dc". Where a chunk is refused, a valid one
  // follows to show that what was held before is still there.
  const Case cases[] = {
      {"one chunk, payload only", {{chunk(7, 0, 1, hundred), hundred}}},
      {"message number 0 opens the first message", {{chunk(0, 0, 1, text("x")), text("x")}}},
      {"in order", {{chunk(1, 0, 3, text("ab")), {}}, {chunk(1, 1, 3, text("cd")), {}}, {chunk(1, 2, 3, text("e")), text("abcde")}}},
      {"out of order", {{chunk(2, 1, 2, text("world")), {}}, {chunk(2, 0, 2, text("hello ")), text("hello world")}}},
      {"a repeated index keeps the later payload", {{chunk(3, 0, 2, text("old")), {}}, {chunk(3, 0, 2, text("new")), {}}, {chunk(3, 1, 2, text("!")), text("new!")}}},
      {"empty payloads", {{chunk(4, 0, 2, {}), {}}, {chunk(4, 1, 2, {}), Bytes{}}}},
      {"a new number abandons the held chunks",
       {{chunk(5, 0, 2, text("a")), {}}, {chunk(6, 0, 2, text("b")), {}}, {chunk(5, 1, 2, text("c")), {}},
        {chunk(5, 0, 2, text("d")), text("dc")}}},
      {"later chunks' count is not looked at", {{chunk(8, 0, 2, text("a")), {}}, {chunk(8, 1, 9, text("b")), text("ab")}}},
      {"the completed number collects a new copy", {{chunk(9, 0, 1, text("a")), text("a")}, {chunk(9, 0, 1, text("b")), text("b")}}},
      {"shorter than the header", {{Bytes{1, 2, 3, 4, 5, 6, 7}, {}}, {Bytes{}, {}}, {chunk(10, 0, 1, text("z")), text("z")}}},
      {"a count of 0 is refused and changes nothing",
       {{chunk(11, 0, 2, text("a")), {}}, {chunk(12, 0, 0, text("x")), {}}, {chunk(11, 1, 2, text("b")), text("ab")}}},
      {"an index outside the count is refused",
       {{chunk(13, 0, 2, text("a")), {}}, {chunk(13, 5, 2, text("x")), {}}, {chunk(13, 1, 2, text("b")), text("ab")}}},
      {"an opening chunk whose index is outside its own count is refused",
       {{chunk(14, 3, 2, text("x")), {}}, {chunk(14, 0, 1, text("y")), text("y")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One assembler serves all steps of a case, since each step's result depends on what the
    // earlier ones left held; a new one per case keeps message numbers from meeting across cases.
    ChunkAssembly assembly;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      EXPECT_EQ(assembly.add(c.steps[i].message), c.steps[i].completes);
    }
  }
}

TEST(ChunkAssembly, RefusesMoreChunksThanTheCap) {
  ChunkAssembly assembly;
  EXPECT_FALSE(assembly.add(chunk(1, 0, chunk_message_max_chunks + 1, text("a"))));
  EXPECT_EQ(assembly.held_chunks(), 0u);
  // At the cap itself a message completes.
  for (std::uint16_t i = 0; i + 1 < chunk_message_max_chunks; ++i) ASSERT_FALSE(assembly.add(chunk(2, i, chunk_message_max_chunks, {1})));
  // The loop stops one index short of the end, so this chunk is the only one still outstanding.
  auto whole = assembly.add(chunk(2, chunk_message_max_chunks - 1, chunk_message_max_chunks, {1}));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), chunk_message_max_chunks);
}

TEST(ChunkAssembly, AbandonsAMessageThatOutgrowsTheByteCap) {
  ChunkAssembly assembly;
  // 65,535 less the 8 header bytes leaves 65,527.
  const Bytes big(65527, 0x11);  // the largest payload one 65,535-byte message carries
  // The highest count allowed keeps the message from completing before its bytes reach the cap.
  const std::uint16_t count = chunk_message_max_chunks;
  std::uint16_t index = 0;
  while ((index + 1) * big.size() <= chunk_message_max_bytes) ASSERT_FALSE(assembly.add(chunk(3, index++, count, big)));
  EXPECT_LE(assembly.held_bytes(), chunk_message_max_bytes);
  // The loop ended because the total including this index no longer fits, so this is the first
  // chunk to go over.
  EXPECT_FALSE(assembly.add(chunk(3, index++, count, big)));  // one more would pass the cap
  EXPECT_EQ(assembly.held_chunks(), 0u);
  EXPECT_EQ(assembly.held_bytes(), 0u);
  // The rest of that message is dropped too, however it goes on.
  EXPECT_FALSE(assembly.add(chunk(3, 0, count, text("a"))));
  // Index 0 would normally open a message. Holding nothing shows that the abandoned number is
  // remembered, unlike a completed number, which may be collected again.
  EXPECT_EQ(assembly.held_chunks(), 0u);
  // The next message is rebuilt as usual.
  EXPECT_EQ(assembly.add(chunk(4, 0, 1, text("ok"))), text("ok"));
}

}  // namespace
}  // namespace rc_net
