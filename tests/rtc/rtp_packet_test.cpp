#include "rtc/rtp_packet.h"

#include <gtest/gtest.h>

#include "rtp_test_support.h"

namespace rtc {
namespace {

using test::from_hex;

TEST(RtpPacket, ParsesAndRebuildsEveryHeaderField) {
  // V=2, P, X, CC=1; M, PT 96; seq 0x1234; ts; ssrc; one CSRC; one-byte block with id 1 (2 bytes) and
  // id 2 (3 bytes) and a padding byte; payload 3 bytes; 2 bytes of padding.
  const auto wire = from_hex("b1e01234" "0000abcd" "11223344" "55667788" "bede0002" "11aaaa" "22bbbbbb" "00" "010203" "0002");
  auto p = parse_rtp(wire);
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->header.marker);
  EXPECT_EQ(p->header.payload_type, 96);
  EXPECT_EQ(p->header.sequence_number, 0x1234);
  EXPECT_EQ(p->header.timestamp, 0xabcdu);
  EXPECT_EQ(p->header.ssrc, 0x11223344u);
  EXPECT_EQ(p->header.csrc, std::vector<uint32_t>{0x55667788});
  EXPECT_EQ(p->header.extension_profile, one_byte_extension_profile);
  ASSERT_TRUE(p->header.get_extension(2));
  EXPECT_EQ(std::vector<uint8_t>(p->header.get_extension(2)->begin(), p->header.get_extension(2)->end()),
            (std::vector<uint8_t>{0xbb, 0xbb, 0xbb}));
  EXPECT_FALSE(p->header.get_extension(3));
  EXPECT_EQ(p->payload, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(p->padding_size, 2);
  auto rebuilt = marshal_rtp(*p);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(*rebuilt, wire);
}

TEST(RtpPacket, RejectsMalformedPackets) {
  const std::vector<std::string> cases = {
      "80600001000000000000",          // shorter than the fixed header
      "40600001" "00000000" "00000000",  // version 1
      "81600001" "00000000" "00000000",  // CSRC count past the end
      "90600001" "00000000" "00000000" "bede0002" "1100",  // extension block past the end
      "90600001" "00000000" "00000000" "bede0001" "3aaa0000",  // element longer than its block
      "a0600001" "00000000" "00000000" "0105",  // padding count larger than the packet
      "a0600001" "00000000" "00000000" "0100",  // padding count of 0
  };
  for (const auto& hex : cases) EXPECT_FALSE(parse_rtp(from_hex(hex))) << hex;
}

TEST(RtpPacket, ReadsTwoByteFormAndKeepsOtherProfilesRaw) {
  // Two-byte form with application bits 0x5, ids 1 (0 bytes) and 200 (2 bytes) and a padding byte.
  auto two = parse_rtp(from_hex("90600001" "00000000" "00000000" "10050002" "0100c802abcd" "0000" "ff"));
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->header.extension_profile, 0x1005);
  ASSERT_TRUE(two->header.get_extension(1));
  EXPECT_TRUE(two->header.get_extension(1)->empty());
  ASSERT_TRUE(two->header.get_extension(200));
  EXPECT_EQ((*two->header.get_extension(200))[1], 0xcd);

  auto other = parse_rtp(from_hex("90600001" "00000000" "00000000" "abcd0001" "01020304" "ff"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->header.get_extension(0));
  EXPECT_FALSE(other->header.set_extension(1, std::vector<uint8_t>{1}));
  EXPECT_EQ(*marshal_rtp(*other), from_hex("90600001" "00000000" "00000000" "abcd0001" "01020304" "ff"));

  // In the one-byte form a byte of id 0 is padding whatever its length bits say.
  auto padded = parse_rtp(from_hex("90600001" "00000000" "00000000" "bede0001" "0111aaaa" "ff"));
  ASSERT_TRUE(padded) << padded.error();
  ASSERT_EQ(padded->header.extensions.size(), 1u);
  EXPECT_EQ(padded->header.extensions[0], (HeaderExtension{1, {0xaa, 0xaa}}));
  EXPECT_TRUE(marshal_rtp(*padded));

  // Profile 0 is a profile like any other: an element is refused and the packet stays writable.
  auto zero = parse_rtp(from_hex("90600001" "00000000" "00000000" "00000000" "ff"));
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->header.set_extension(5, std::vector<uint8_t>{0x12, 0x34}));
  EXPECT_TRUE(marshal_rtp(*zero));
}

struct ExtensionCase {
  const char* name;
  std::optional<uint16_t> existing_form;  // the header already holds an element of this form
  uint8_t id;
  size_t size;
  bool accepted;
  uint16_t form_after;
};

TEST(RtpPacket, SetExtensionChoosesOrKeepsTheForm) {
  const ExtensionCase cases[] = {
      {"fresh id 1 takes one-byte", {}, 1, 2, true, one_byte_extension_profile},
      {"fresh id 14 takes one-byte", {}, 14, 16, true, one_byte_extension_profile},
      {"fresh id 15 takes two-byte", {}, 15, 2, true, two_byte_extension_profile},
      {"fresh id 255 takes two-byte", {}, 255, 3, true, two_byte_extension_profile},
      {"fresh 17 bytes take two-byte", {}, 3, 17, true, two_byte_extension_profile},
      {"fresh empty payload takes two-byte", {}, 3, 0, true, two_byte_extension_profile},
      {"fresh id 0 refused", {}, 0, 2, false, 0},
      {"one-byte form refuses id 15", one_byte_extension_profile, 15, 3, false, one_byte_extension_profile},
      {"one-byte form refuses 17 bytes", one_byte_extension_profile, 2, 17, false, one_byte_extension_profile},
      {"one-byte form takes id 14", one_byte_extension_profile, 14, 3, true, one_byte_extension_profile},
      {"two-byte form takes id 2", two_byte_extension_profile, 2, 3, true, two_byte_extension_profile},
      {"two-byte form refuses 256 bytes", two_byte_extension_profile, 2, 256, false, two_byte_extension_profile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtpPacket p;
    p.payload = {9};
    if (c.existing_form) {
      p.header.extension_profile = *c.existing_form;
      p.header.extensions.push_back({1, {7}});
    }
    const auto before = p.header;
    const std::vector<uint8_t> payload(c.size, 0x5a);
    auto ok = p.header.set_extension(c.id, payload);
    EXPECT_EQ(bool(ok), c.accepted);
    if (!c.accepted) {
      EXPECT_FALSE(ok.error().empty());
      EXPECT_EQ(p.header, before);  // a refusal changes nothing
      continue;
    }
    EXPECT_EQ(p.header.extension_profile, c.form_after);
    // What was set survives the wire.
    auto again = parse_rtp(*marshal_rtp(p));
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->header.get_extension(c.id));
    EXPECT_EQ(again->header.get_extension(c.id)->size(), c.size);
    if (c.existing_form) {
      EXPECT_TRUE(again->header.get_extension(1));
    }
  }
}

TEST(RtpPacket, SetExtensionReplacesTheSameId) {
  RtpPacket p;
  ASSERT_TRUE(p.header.set_extension(3, std::vector<uint8_t>{1, 2}));
  ASSERT_TRUE(p.header.set_extension(5, std::vector<uint8_t>{7}));
  ASSERT_TRUE(p.header.set_extension(3, std::vector<uint8_t>{0, 0, 0x1e}));
  ASSERT_EQ(p.header.extensions.size(), 2u);
  auto again = parse_rtp(*marshal_rtp(p));
  ASSERT_TRUE(again);
  EXPECT_EQ(std::vector<uint8_t>(again->header.get_extension(3)->begin(), again->header.get_extension(3)->end()),
            (std::vector<uint8_t>{0, 0, 0x1e}));
  // 4-byte profile word, 1+3 and 1+1 bytes of elements padded to 8: a header of 12 + 4 + 8 bytes.
  EXPECT_EQ(p.header.marshal_size(), 24u);
}

}  // namespace
}  // namespace rtc
