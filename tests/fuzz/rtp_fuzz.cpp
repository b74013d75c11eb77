// RTP packets and their header extensions: what the reader accepts is written again and reads
// back equal; every element of the extension block can be looked up by its id.
#include <rtc/rtp_packet.h>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto packet = rtc::parse_rtp(fuzz::as_bytes(data, size));
  if (!packet) return 0;
  for (const auto& element : packet->header.extensions) {
    auto found = packet->header.get_extension(element.id);
    if (element.id != 0 && packet->header.extension_profile != 0) FUZZ_CHECK(found.has_value());
  }
  auto written = rtc::marshal_rtp(*packet);
  FUZZ_CHECK(written.ok());
  FUZZ_CHECK(written->size() == packet->header.marshal_size() + packet->payload.size() + packet->padding_size);
  auto again = rtc::parse_rtp(*written);
  FUZZ_CHECK(again.ok());
  // A block that holds no element, and one of profile 0 (the value that stands for "no block"),
  // are not written again; everything else must come back as it was read.
  rtc::RtpPacket expected = *packet;
  if (expected.header.extension_profile == 0 || expected.header.extensions.empty()) {
    expected.header.extension_profile = 0;
    expected.header.extensions.clear();
  }
  FUZZ_CHECK(*again == expected);

  // Setting an element the way the sender stamps its transport-wide number keeps the packet readable.
  rtc::RtpPacket stamped = *packet;
  const std::uint8_t seq[2] = {0x12, 0x34};
  if (stamped.header.set_extension(5, seq).ok()) {
    auto bytes = rtc::marshal_rtp(stamped);
    FUZZ_CHECK(bytes.ok());
    auto read = rtc::parse_rtp(*bytes);
    FUZZ_CHECK(read.ok());
    auto value = read->header.get_extension(5);
    FUZZ_CHECK(value && value->size() == 2 && (*value)[0] == 0x12 && (*value)[1] == 0x34);
  }
  return 0;
}
