#include "rtc/rtcp_packet.h"

#include <gtest/gtest.h>

#include "rtp_test_support.h"

namespace rtc {
namespace {

using test::from_hex;

TEST(RtcpPacket, EveryKindSurvivesACompoundRoundTrip) {
  ReceptionReport rr1{0x01020304, 25, 0x00ABCDEF, 0x0001FFFF, 77, 0x11112222, 0x00010000};
  const std::vector<RtcpPacket> packets = {
      SenderReport{0xAAAA0001, 0xE1234567'89ABCDEFull, 90000, 10, 12000, {rr1}, {}},
      ReceiverReport{0xBBBB0001, {rr1, ReceptionReport{5, 0, 0, 1, 0, 0, 0}}, {1, 2, 3, 4}},
      SourceDescription{{SdesChunk{0xAAAA0001, {SdesItem{sdes_cname, "cname-abc"}}}, SdesChunk{7, {}}}},
      Goodbye{{0xAAAA0001, 0xAAAA0002}, "shutdown"},
      PictureLossIndication{0, 0xAAAA0001},
      FullIntraRequest{1, 0, {FirEntry{0xAAAA0001, 3}}},
      TransportLayerNack{2, 0xAAAA0001, {NackPair{100, 0x8001}}},
      TransportLayerCc{3, 0xAAAA0001, 65535, 3, 0x123456, 9, {TwccRunLengthChunk{twcc_small_delta, 3}},
                       {{twcc_small_delta, 250}, {twcc_small_delta, 0}, {twcc_small_delta, 63750}}},
      UnknownRtcp{204, 5, {1, 2, 3, 4, 5, 6, 7, 8}},  // APP
      UnknownRtcp{206, 15, {0, 0, 0, 1, 0, 0, 0, 0}},  // an application-layer feedback (REMB)
      // A body that is not whole words, as one read from a padded packet: passed on unchanged.
      UnknownRtcp{205, 14, {0, 0, 0, 1, 0x12, 0x34, 0xab, 0xcd, 0x00, 0x53, 0x3f}},
  };
  auto wire = marshal_rtcp(packets);
  ASSERT_TRUE(wire) << wire.error();
  EXPECT_EQ(wire->size() % 4, 0u);
  auto parsed = parse_rtcp(*wire);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ((*parsed)[i], packets[i]) << "member " << i;
}

TEST(RtcpPacket, PictureLossAndFullIntraRequestAreToldApart) {
  // A receiver report, a PLI and a FIR as a peer sends them in one compound packet.
  const auto wire = from_hex("81c90007" "00000001" "aaaa0001" "00000000" "00000000" "00000000" "00000000" "00000000"
                             "81ce0002" "00000000" "aaaa0001"
                             "84ce0004" "00000000" "00000000" "aaaa0001" "07000000");
  auto parsed = parse_rtcp(wire);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ReceiverReport>((*parsed)[0]));
  ASSERT_TRUE(std::holds_alternative<PictureLossIndication>((*parsed)[1]));
  EXPECT_EQ(std::get<PictureLossIndication>((*parsed)[1]).media_ssrc, 0xaaaa0001u);
  ASSERT_TRUE(std::holds_alternative<FullIntraRequest>((*parsed)[2]));
  EXPECT_EQ(std::get<FullIntraRequest>((*parsed)[2]).entries.at(0).sequence_number, 7);
  EXPECT_EQ(destination_ssrcs((*parsed)[2]), std::vector<uint32_t>{0xaaaa0001});
}

TEST(RtcpPacket, PliWithSenderSsrcZeroMatchesTheWire) {
  auto wire = marshal_rtcp({PictureLossIndication{0, 0x1234abcd}});
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, from_hex("81ce0002" "00000000" "1234abcd"));
}

TEST(RtcpPacket, NackPairsNameExactlyTheMissingNumbers) {
  struct Case {
    std::vector<uint16_t> missing;
    std::vector<NackPair> pairs;
  };
  const Case cases[] = {
      {{5}, {{5, 0}}},
      {{5, 6, 21}, {{5, 0x8001}}},
      {{5, 22}, {{5, 0}, {22, 0}}},
      {{65534, 65535, 0, 3}, {{65534, 0x0013}}},  // across the wrap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nack_pairs_from_sequence_numbers(c.missing), c.pairs);
    EXPECT_EQ(sequence_numbers_from_nack_pairs(c.pairs), c.missing);
  }
  auto wire = marshal_rtcp({TransportLayerNack{1, 2, nack_pairs_from_sequence_numbers({65534, 65535, 0, 3})}});
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, from_hex("81cd0003" "00000001" "00000002" "fffe0013"));
}

TEST(RtcpPacket, RejectsMalformedCompoundPackets) {
  const std::vector<std::string> cases = {
      "",
      "81ce00",                        // shorter than a header
      "41ce0002" "00000000" "00000001",  // version 1
      "81ce0003" "00000000" "00000001",  // length past the datagram
      "81ce0002" "00000000" "00000001" "81ce",  // a second member cut short
      "81ce0001" "00000000",           // PLI without its media SSRC
      "81c80001" "00000000",           // sender report without its sender info
      "a1ce0002" "00000000" "00000000",  // padding count of 0
      "a0c80007" "000000000000000000000000" "000000000000000000000000" "09090901",  // sender report padded to a part word
      "a0c90002" "00000000" "09090901",  // receiver report padded to a part word
      "81cd0003" "00000001" "00000002" "fffe",  // NACK with half an item
      "8fcd0004" "00000001" "00000002" "00010010" "00000100",  // feedback whose chunks stop short of 16 symbols
  };
  for (const auto& hex : cases) EXPECT_FALSE(parse_rtcp(from_hex(hex))) << hex;
}

TEST(RtcpPacket, RefusesToBuildWhatTheWireCannotCarry) {
  SenderReport many;
  many.reports.resize(32);
  EXPECT_FALSE(marshal_rtcp({many}));
  EXPECT_FALSE(marshal_rtcp({SourceDescription{{SdesChunk{1, {SdesItem{sdes_cname, std::string(256, 'a')}}}}}}));
  ReceiverReport lost;
  lost.reports.push_back(ReceptionReport{1, 0, 0x1000000, 0, 0, 0, 0});
  EXPECT_FALSE(marshal_rtcp({lost}));
}

}  // namespace
}  // namespace rtc
