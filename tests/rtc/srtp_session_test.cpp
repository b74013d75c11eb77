/*
 * Checks SrtpSession by passing marshalled RTP and RTCP between two sessions whose keys mirror
 * each other. keys() builds the material, Pair holds the two ends, and rtp_bytes() makes a packet
 * that depends only on its sequence number. A session remembers what it has received, so the order
 * of the unprotect calls within a test matters.
 */
#include "rtc/srtp_session.h"

#include <gtest/gtest.h>

#include "rtc/rtcp_packet.h"
#include "rtc/rtp_packet.h"

namespace rtc {
namespace {

// Each argument fills a 16-byte key, and its 14-byte salt is filled with the value plus one.
// Swapping a and b gives the keys of the other end.
SrtpKeyingMaterial keys(uint8_t a, uint8_t b) {
  return SrtpKeyingMaterial{std::vector<uint8_t>(16, a), std::vector<uint8_t>(14, uint8_t(a + 1)),
                            std::vector<uint8_t>(16, b), std::vector<uint8_t>(14, uint8_t(b + 1))};
}

// Two ends of one DTLS-SRTP association: what one side sends with its local keys, the other receives with
// its remote keys.
struct Pair {
  std::unique_ptr<SrtpSession> offerer = std::move(SrtpSession::create(keys(1, 2))).value();
  std::unique_ptr<SrtpSession> answerer = std::move(SrtpSession::create(keys(2, 1))).value();
};

std::vector<uint8_t> rtp_bytes(uint16_t seq) {
  RtpPacket p;
  p.header.payload_type = 96;
  p.header.sequence_number = seq;
  p.header.timestamp = 3000u * seq;
  p.header.ssrc = 0x1234abcd;
  p.payload.assign(200, uint8_t(seq));
  return *marshal_rtp(p);
}

TEST(SrtpSession, RoundTripsRtpAndRtcpBothWays) {
  Pair pair;
  for (uint16_t seq : {uint16_t(1), uint16_t(2), uint16_t(3)}) {
    const auto plain = rtp_bytes(seq);
    auto protected_rtp = pair.offerer->protect_rtp(plain);
    ASSERT_TRUE(protected_rtp) << protected_rtp.error();
    EXPECT_EQ(protected_rtp->size(), plain.size() + 10);  // the 80-bit tag
    // Bytes 12 to 211 are the payload; SRTP leaves the header readable, and the tag at the end is
    // not compared.
    EXPECT_NE(std::vector<uint8_t>(protected_rtp->begin() + 12, protected_rtp->begin() + 212),
              std::vector<uint8_t>(plain.begin() + 12, plain.end()));
    auto back = pair.answerer->unprotect_rtp(*protected_rtp);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, plain);
  }
  const auto pli = *marshal_rtcp({PictureLossIndication{0, 0x1234abcd}});
  auto protected_rtcp = pair.answerer->protect_rtcp(pli);
  ASSERT_TRUE(protected_rtcp);
  // SRTCP leaves the first eight bytes in clear, so the packet can be told from RTP before
  // decryption.
  EXPECT_TRUE(is_rtcp_packet(*protected_rtcp));
  auto back = pair.offerer->unprotect_rtcp(*protected_rtcp);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, pli);
}

TEST(SrtpSession, RejectsTamperedReplayedAndForeignPackets) {
  Pair pair;
  const auto sent = *pair.offerer->protect_rtp(rtp_bytes(10));
  auto tampered = sent;
  // Byte 40 is in the payload. This copy goes first: its failure must not mark number 10 as seen,
  // or the real packet would then be refused as a replay.
  tampered[40] ^= 0x01;
  EXPECT_FALSE(pair.answerer->unprotect_rtp(tampered));
  ASSERT_TRUE(pair.answerer->unprotect_rtp(sent));
  auto replayed = pair.answerer->unprotect_rtp(sent);
  ASSERT_FALSE(replayed);
  EXPECT_NE(replayed.error().find("replay"), std::string::npos);

  // Protected with keys that are not the peer's.
  auto stranger = std::move(SrtpSession::create(keys(9, 9))).value();
  // Number 11 has not been received before, so this refusal cannot come from the replay check.
  EXPECT_FALSE(pair.answerer->unprotect_rtp(*stranger->protect_rtp(rtp_bytes(11))));

  const auto rtcp = *pair.answerer->protect_rtcp(*marshal_rtcp({PictureLossIndication{0, 1}}));
  ASSERT_TRUE(pair.offerer->unprotect_rtcp(rtcp));
  EXPECT_FALSE(pair.offerer->unprotect_rtcp(rtcp));
}

TEST(SrtpSession, ProtectsARetransmissionAgain) {
  // A NACK is answered with the stored packet under its own sequence number.
  Pair pair;
  const auto plain = rtp_bytes(20);
  auto first = pair.offerer->protect_rtp(plain);
  auto again = pair.offerer->protect_rtp(plain);
  ASSERT_TRUE(first);
  ASSERT_TRUE(again) << again.error();
  // The same key, packet index and plain bytes give the same output.
  EXPECT_EQ(*first, *again);
}

TEST(SrtpSession, RefusesKeysOfTheWrongSize) {
  auto k = keys(1, 2);
  k.remote_salt.pop_back();
  EXPECT_FALSE(SrtpSession::create(k));
  k = keys(1, 2);
  k.local_key.push_back(0);
  EXPECT_FALSE(SrtpSession::create(k));
}

}  // namespace
}  // namespace rtc
