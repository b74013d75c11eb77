// Packets from the network are untrusted: every parser must either read a packet or refuse it, whatever
// the bytes, and the frame assembler must take any packet. Valid packets are cut and bit-flipped at random
// (fixed seeds, a bounded number of rounds).
#include <gtest/gtest.h>

#include <random>

#include "rtc/rtcp_packet.h"
#include "rtc/rtp_packet.h"
#include "rtc/sample_builder.h"
#include "rtc/vp8_depacketizer.h"
#include "rtp_test_support.h"

namespace rtc {
namespace {

// Applies one kind of damage per call: a cut, one to four bit flips, or one to four bytes
// overwritten with random values. The packet is taken by value, so each round starts from the
// intact original, while the shared generator moves on and gives every round new damage.
std::vector<uint8_t> mutate(std::vector<uint8_t> bytes, std::mt19937& rng) {
  switch (rng() % 3) {
    case 0:
      // The + 1 allows the full length too, so a packet may pass through uncut.
      bytes.resize(rng() % (bytes.size() + 1));
      break;
    case 1:
      // The emptiness test guards the modulo by bytes.size(). Two flips may hit the same bit and
      // cancel out.
      for (int i = 0, n = 1 + int(rng() % 4); i < n && !bytes.empty(); ++i) bytes[rng() % bytes.size()] ^= uint8_t(1u << (rng() % 8));
      break;
    default:
      for (int i = 0, n = 1 + int(rng() % 4); i < n && !bytes.empty(); ++i) bytes[rng() % bytes.size()] = uint8_t(rng());
  }
  return bytes;
}

TEST(MalformedInput, RtpAndRtcpParsersReadOrRefuseAnyBytes) {
  RtpPacket rtp;
  rtp.header.ssrc = 1;
  rtp.header.csrc = {2, 3};
  (void)rtp.header.set_extension(1, std::vector<uint8_t>{1, 2});
  (void)rtp.header.set_extension(2, std::vector<uint8_t>{0, 0, 0x1e});
  rtp.payload.assign(40, 7);
  rtp.padding_size = 3;
  const auto rtp_wire = *marshal_rtp(rtp);
  // Several RTCP kinds lie back to back in one buffer, so damage to one length field also shifts
  // where the parser looks for the packets behind it.
  const auto rtcp_wire = *marshal_rtcp({
      SenderReport{1, 2, 3, 4, 5, {ReceptionReport{6, 1, 2, 3, 4, 5, 6}}, {}},
      SourceDescription{{SdesChunk{1, {SdesItem{sdes_cname, "abc"}}}}},
      Goodbye{{1}, "bye"},
      TransportLayerNack{1, 2, {NackPair{3, 4}}},
      TransportLayerCc{1, 2, 65535, 20, 7, 1, {TwccRunLengthChunk{1, 5}, TwccStatusVectorChunk{2, {2, 0, 1, 1, 2, 0, 1}}, TwccStatusVectorChunk{1, std::vector<uint8_t>(14, 1)}},
                       {{1, 250}, {1, 250}, {1, 250}, {1, 250}, {1, 250}, {2, -250}, {1, 0}, {1, 0}, {2, 1000}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}},
      FullIntraRequest{1, 0, {FirEntry{2, 3}}},
  });
  // The undamaged buffer must parse, or the rounds below would mostly exercise the refusal of
  // input that was bad from the start.
  ASSERT_TRUE(parse_rtcp(rtcp_wire));
  std::mt19937 rng(42);
  for (int round = 0; round < 20000; ++round) {
    // Whatever still parses is used further. The results are dropped because either outcome is
    // acceptable; the calls only have to return.
    if (auto p = parse_rtp(mutate(rtp_wire, rng))) {
      (void)p->header.get_extension(1);
      (void)marshal_rtp(*p);
    }
    if (auto packets = parse_rtcp(mutate(rtcp_wire, rng))) {
      for (const auto& p : *packets) {
        // A damaged count or chunk can survive parsing, so expanding the symbols is exercised as
        // well.
        if (const auto* fb = std::get_if<TransportLayerCc>(&p)) (void)fb->status_symbols();
        (void)destination_ssrcs(p);
      }
      (void)marshal_rtcp(*packets);
    }
  }
}

TEST(MalformedInput, TheFrameAssemblerTakesAnyPacket) {
  SampleBuilder builder(64, 90000, std::make_unique<Vp8Depacketizer>());
  builder.set_max_time_delay(std::chrono::milliseconds(300));
  std::mt19937 rng(7);
  uint16_t seq = 65000;
  uint32_t timestamp = 0;
  size_t frames = 0;
  for (int round = 0; round < 20000; ++round) {
    RtpPacket p;
    // Mostly a plausible stream, with jumps, repeats and garbage payloads now and then.
    seq = uint16_t(seq + (rng() % 10 == 0 ? rng() : 1));
    // One packet in eight jumps anywhere in the 32-bit range. The others stay on the timestamp or
    // move on by 3000, about half each, so neighbouring packets often share a frame.
    timestamp += rng() % 8 == 0 ? uint32_t(rng()) : 3000u * (rng() % 2);
    p.header.sequence_number = seq;
    p.header.timestamp = timestamp;
    p.header.marker = rng() % 3 == 0;
    // Lengths run from 0 to 11, so empty payloads are pushed too.
    p.payload.resize(rng() % 12);
    for (auto& b : p.payload) b = uint8_t(rng());
    // About half the payloads get a descriptor that starts a VP8 frame: start bit set, extension
    // bit and partition index cleared. 0xe5, for example, becomes 0x70. Purely random bytes would
    // seldom do so.
    if (!p.payload.empty() && rng() % 2) p.payload[0] = uint8_t(0x10 | (p.payload[0] & 0x60));
    builder.push(p);
    // One push can release several frames, so the builder is drained each time.
    while (auto s = builder.pop()) {
      ++frames;
      EXPECT_FALSE(s->data.empty());
      // Padding packets are counted among the dropped ones, so they can never outnumber them.
      EXPECT_LE(s->prev_padding_packets, s->prev_dropped_packets);
    }
  }
  // Without a single frame the expectations inside the loop would never have run.
  EXPECT_GT(frames, 0u);
}

}  // namespace
}  // namespace rtc
